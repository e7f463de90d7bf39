// The least a program can do to write what `pakrend -C ROOT --create=OUT
// FOLDER` writes for a flat folder: list it once, open each file once, take
// its size from the descriptor, read it in one call and close it, and write
// the archive in large pieces at known offsets, on THREADS threads, into a
// new file renamed over OUT once complete (a rebuild that kept no older
// archive on a failure would lose it; writing over OUT in place would not
// pay what the rename over it costs). No checks, no stop: the floor pakrend
// is measured against.
// Every size is needed before the first offset is known, and a process may
// not hold 50,000 files open: the sizes are taken by name first (one fstatat
// each), and each file opened once, afterwards, to be read.
//
//   create_floor OUT ROOT FOLDER [THREADS]
//
// Each name is stored as FOLDER/NAME (FOLDER "." stores NAME alone, as
// `pakrend -C ROOT/FOLDER --like` does for an archive of that folder). The
// work is split in two passes of equal runs of the sorted names: each thread
// measures its run, every offset is then known, and each thread opens and
// reads its run into a buffer of at most 1 MiB at a time and writes it with
// one pwrite (a file past 1 MiB goes by copy_file_range at its offset),
// each piece then started out to the disk (sync_file_range) where OUT
// stands already, as pakrend does: the rename over an older file is what
// writes a new one out at once, and a new name forces no such write.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t piece = 1 << 20;

struct File {
    std::string name;
    int fd = -1;
    std::uint64_t size = 0, offset = 0;
};

[[noreturn]] void die(const char* what, const std::string& name)
{
    std::fprintf(stderr, "create_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(1);
}

void put_le32(unsigned char* at, std::uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void pwrite_all(int out, const unsigned char* bytes, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const ssize_t put = ::pwrite(out, bytes, size, static_cast<off_t>(offset));
        if (put <= 0)
            die("write", "the archive");
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
}

// Whether OUT stands already, so that the new archive is renamed over it.
bool replaces = false;

// Starts writing out what was just written, without waiting, where the new
// archive replaces OUT: else the rename over it (ext4 writes a file renamed
// over another out first) would write out the whole archive, on one thread,
// after the last byte. Where the name is new, starting the writes only
// makes the run wait for them (three files of 700 MiB took 1.5 times as
// long).
void write_out(int out, std::uint64_t offset, std::uint64_t size)
{
    if (replaces && size > 0)
        ::sync_file_range(out, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void measure(int folder, std::vector<File>& files, std::size_t first, std::size_t last)
{
    for (std::size_t i = first; i < last; ++i) {
        File& file = files[i];
        struct stat st;
        if (::fstatat(folder, file.name.c_str(), &st, 0) != 0)
            die("measure", file.name);
        file.size = static_cast<std::uint64_t>(st.st_size);
    }
}

void copy(int folder, int out, std::vector<File>& files, std::size_t first, std::size_t last)
{
    std::vector<unsigned char> buffer(piece);
    std::size_t held = 0;
    std::uint64_t at = 0;
    // What this thread wrote and has not yet started out, from `pending`
    // to `written` (its run is one stretch of the archive), started 4 MiB
    // at a time.
    std::uint64_t pending = first < last ? files[first].offset : 0, written = pending;
    const auto start_out = [&](bool all) {
        if (written - pending >= 4 * piece || (all && written > pending)) {
            write_out(out, pending, written - pending);
            pending = written;
        }
    };
    const auto flush = [&] {
        if (held > 0) {
            pwrite_all(out, buffer.data(), held, at);
            written = at + held;
            start_out(false);
        }
        held = 0;
    };
    for (std::size_t i = first; i < last; ++i) {
        File& file = files[i];
        file.fd = ::openat(folder, file.name.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0)
            die("open", file.name);
        if (file.size > piece) {
            flush();
            loff_t from = 0, to = static_cast<loff_t>(file.offset);
            for (std::uint64_t left = file.size; left > 0;) {
                const ssize_t moved = ::copy_file_range(file.fd, &from, out, &to, left, 0);
                if (moved <= 0)
                    die("copy", file.name);
                left -= static_cast<std::uint64_t>(moved);
            }
            written = file.offset + file.size;
            start_out(false);
        } else {
            if (held + file.size > piece)
                flush();
            if (held == 0)
                at = file.offset;
            if (::pread(file.fd, buffer.data() + held, file.size, 0) != static_cast<ssize_t>(file.size))
                die("read", file.name);
            held += file.size;
        }
        ::close(file.fd);
    }
    flush();
    start_out(true);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: create_floor OUT ROOT FOLDER [THREADS]\n");
        return 2;
    }
    const std::string out_path = argv[1], root = argv[2], folder_name = argv[3];
    const unsigned threads = argc == 5 ? static_cast<unsigned>(std::max(1, std::atoi(argv[4]))) : 1;
    const std::string folder_path = root + "/" + folder_name;
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = folder < 0 ? nullptr : ::fdopendir(::dup(folder));
    if (!listing)
        die("open", folder_path);
    std::vector<File> files;
    while (const dirent* found = ::readdir(listing))
        if (found->d_type == DT_REG)
            files.push_back({found->d_name});
    ::closedir(listing);
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });

    const std::size_t count = files.size();
    const auto run = [&](unsigned t) { return count * t / threads; };
    const auto in_threads = [&](auto work) {
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back([&, t] { work(run(t), run(t + 1)); });
        work(run(0), run(1));
        for (std::thread& thread : pool)
            thread.join();
    };
    in_threads([&](std::size_t first, std::size_t last) { measure(folder, files, first, last); });

    std::vector<unsigned char> table(16 + 32 * (count + 1), 0);
    put_le32(table.data() + 12, count + 1);
    std::uint64_t offset = table.size();
    const std::string prefix = folder_name == "." ? "" : folder_name + "/";
    for (std::size_t i = 0; i <= count; ++i) {
        unsigned char* record = table.data() + 16 + 32 * i;
        if (i < count) {
            const std::string stored = prefix + files[i].name;
            std::memcpy(record, stored.data(), std::min<std::size_t>(stored.size(), 28));
            files[i].offset = offset;
            offset += files[i].size;
        }
        put_le32(record + 28, i < count ? files[i].offset : offset);
    }
    struct stat standing;
    replaces = ::lstat(out_path.c_str(), &standing) == 0;
    const std::string new_path = out_path + ".new";
    const int out = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        die("open", new_path);
    pwrite_all(out, table.data(), table.size(), 0);
    in_threads([&](std::size_t first, std::size_t last) { copy(folder, out, files, first, last); });
    if (::close(out) != 0)
        die("close", new_path);
    // The older OUT held (O_PATH: not opened) is freed as the process ends,
    // not in the rename.
    (void)::open(out_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::rename(new_path.c_str(), out_path.c_str()) != 0)
        die("rename", out_path);
    return 0;
}
