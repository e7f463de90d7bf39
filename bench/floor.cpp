// The least work that leaves the same files as pakrend: the archive is mapped
// (so its bytes are already in memory, straight from the page cache) and each
// entry costs an open, one write or in-kernel copy, and a close. No checks:
// the benchmark only feeds it archives it made itself.
//
//   floor write ARCHIVE [THREADS]   write(2) from the mapping
//   floor copy ARCHIVE [THREADS]    copy_file_range(2) from the archive
// With THREADS, that many threads take the entries in table order from a
// shared counter; each does the same least work for the entries it takes.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Writes entry `i`; false when a call failed.
bool write_entry(const unsigned char* bytes, int archive, bool copy, std::uint32_t i)
{
    const unsigned char* record = bytes + 16 + 32 * std::size_t{i};
    const std::uint64_t begin = le32(record + 28);
    std::uint64_t left = le32(record + 32 + 28) - begin;
    const std::string name(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<const char*>(record), 28));
    const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0)
        return false;
    if (copy) {
        loff_t from = static_cast<loff_t>(begin);
        while (left > 0) {
            const ssize_t moved = ::copy_file_range(archive, &from, out, nullptr, left, 0);
            if (moved <= 0)
                return false;
            left -= static_cast<std::uint64_t>(moved);
        }
    } else {
        const unsigned char* from = bytes + begin;
        while (left > 0) {
            const ssize_t moved = ::write(out, from, left);
            if (moved <= 0)
                return false;
            from += moved;
            left -= static_cast<std::uint64_t>(moved);
        }
    }
    return ::close(out) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc != 3 && argc != 4) ||
        (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "copy") != 0)) {
        std::fprintf(stderr, "usage: floor write|copy ARCHIVE [THREADS]\n");
        return 2;
    }
    const bool copy = std::strcmp(argv[1], "copy") == 0;
    const unsigned threads = argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    const int archive = ::open(argv[2], O_RDONLY);
    struct stat st;
    if (archive < 0 || ::fstat(archive, &st) != 0 || threads < 1)
        return 1;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, archive, 0);
    if (mapped == MAP_FAILED)
        return 1;
    const auto* bytes = static_cast<const unsigned char*>(mapped);

    const std::uint32_t count = le32(bytes + 12);
    std::atomic<std::uint32_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (std::uint32_t i; (i = next.fetch_add(1)) + 1 < count;)
            if (!write_entry(bytes, archive, copy, i))
                ok = false;
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    return ok ? 0 : 1;
}
