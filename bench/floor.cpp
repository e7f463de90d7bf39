// The least work that leaves the same files as pakrend: the archive is mapped
// (so its bytes are already in memory, straight from the page cache) and each
// entry costs an open, one write or in-kernel copy, and a close. No checks:
// the benchmark only feeds it archives it made itself.
//
//   floor write ARCHIVE [THREADS]   write(2) from the mapping
//   floor copy ARCHIVE [THREADS]    copy_file_range(2) from the archive
//   floor splice ARCHIVE [THREADS]  splice(2) through a 1 MiB pipe per thread
//   floor tmpfile ARCHIVE [THREADS] write(2) into an unnamed file (O_TMPFILE),
//                                   then link it under its name
//   floor replace ARCHIVE [THREADS] over files that stand under the entries'
//                                   names: the exclusive create that finds
//                                   each, a stat, a read of it to compare,
//                                   then a temporary written and renamed
//                                   over it (run where the files differ)
//   floor memcpy ARCHIVE [THREADS]  no files: each entry's bytes memcpy'd from
//                                   the mapping into a buffer of 64 MiB a
//                                   thread, for the memory's own bandwidth
// With THREADS, that many threads take the entries in table order from a
// shared counter; each does the same least work for the entries it takes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>
#include <cstdio>
#include <cerrno>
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

enum class Mode { write, copy, splice, tmpfile, replace, memcpy };

volatile unsigned char sink;

// Moves `left` bytes at `from` of the archive into `out` through a pipe,
// which the kernel fills with the archive's page-cache pages and empties
// into the output's in pieces as large as the pipe.
bool splice_entry(int archive, loff_t from, std::uint64_t left, int out, const int pipe_ends[2])
{
    while (left > 0) {
        const ssize_t in = ::splice(archive, &from, pipe_ends[1], nullptr, left, SPLICE_F_MOVE);
        if (in <= 0)
            return false;
        for (ssize_t drained = 0; drained < in;) {
            const ssize_t put = ::splice(pipe_ends[0], nullptr, out, nullptr,
                                         static_cast<std::size_t>(in - drained), SPLICE_F_MOVE);
            if (put <= 0)
                return false;
            drained += put;
        }
        left -= static_cast<std::uint64_t>(in);
    }
    return true;
}

// Writes entry `i`; false when a call failed.
bool write_entry(const unsigned char* bytes, int archive, Mode mode, std::uint32_t i,
                 const int pipe_ends[2])
{
    const unsigned char* record = bytes + 16 + 32 * std::size_t{i};
    const std::uint64_t begin = le32(record + 28);
    std::uint64_t left = le32(record + 32 + 28) - begin;
    if (mode == Mode::memcpy) {
        thread_local std::vector<unsigned char> buffer(std::size_t{64} << 20);
        for (const unsigned char* from = bytes + begin; left > 0;) {
            const std::size_t now = std::min<std::uint64_t>(left, buffer.size());
            std::memcpy(buffer.data(), from, now);
            sink = buffer[now - 1]; // the copy is used, so it is made
            from += now;
            left -= now;
        }
        return true;
    }
    const std::string name(reinterpret_cast<const char*>(record), strnlen(reinterpret_cast<const char*>(record), 28));
    if (mode == Mode::replace) {
        thread_local std::vector<unsigned char> there;
        struct stat st;
        if (::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0 || errno != EEXIST ||
            ::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const int old = ::open(name.c_str(), O_RDONLY);
        there.resize(left);
        const bool same = old >= 0 && ::pread(old, there.data(), left, 0) == static_cast<ssize_t>(left) &&
                          std::memcmp(there.data(), bytes + begin, left) == 0;
        ::close(old);
        if (same)
            return true;
        const std::string temporary = ".floor-" + std::to_string(i);
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (out < 0 || ::write(out, bytes + begin, left) != static_cast<ssize_t>(left))
            return false;
        return ::close(out) == 0 && ::rename(temporary.c_str(), name.c_str()) == 0;
    }
    const int out = mode == Mode::tmpfile ? ::open(".", O_WRONLY | O_TMPFILE, 0600)
                                          : ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0)
        return false;
    if (mode == Mode::splice) {
        if (!splice_entry(archive, static_cast<loff_t>(begin), left, out, pipe_ends))
            return false;
    } else if (mode == Mode::copy) {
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
    if (mode == Mode::tmpfile) {
        const std::string self = "/proc/self/fd/" + std::to_string(out);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return false;
    }
    return ::close(out) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string word = argc >= 2 ? argv[1] : "";
    const Mode mode = word == "copy"     ? Mode::copy
                      : word == "splice"  ? Mode::splice
                      : word == "tmpfile" ? Mode::tmpfile
                      : word == "memcpy"  ? Mode::memcpy
                      : word == "replace" ? Mode::replace
                                          : Mode::write;
    if ((argc != 3 && argc != 4) || (mode == Mode::write && word != "write")) {
        std::fprintf(stderr, "usage: floor write|copy|splice|tmpfile|replace|memcpy ARCHIVE [THREADS]\n");
        return 2;
    }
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
        int pipe_ends[2] = {-1, -1};
        if (mode == Mode::splice &&
            (::pipe2(pipe_ends, O_CLOEXEC) != 0 || ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20) < 0))
            ok = false;
        for (std::uint32_t i; ok && (i = next.fetch_add(1)) + 1 < count;)
            if (!write_entry(bytes, archive, mode, i, pipe_ends))
                ok = false;
        if (pipe_ends[0] >= 0) {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    return ok ? 0 : 1;
}
