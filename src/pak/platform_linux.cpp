// Linux: openat2 with RESOLVE_BENEATH, copy_file_range, splice, the file
// system's type, renameat2, the CPU affinity mask.
#include "pak/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace pakrend::pak::platform {

namespace {

enum Openat2 { unknown, usable, absent };
std::atomic<int> openat2{unknown};

long call_openat2(int directory, const char* path, std::uint64_t flags)
{
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return ::syscall(SYS_openat2, directory, path, &how, sizeof how);
}

// Whether openat2 is there, asked once by a call that nothing else could
// refuse: the current directory, beneath itself. ENOSYS: a kernel before
// 5.6. EPERM: a container's seccomp filter that refuses system calls it
// does not know. Either way the component walk does the job. Any other
// answer means the call is there: an EPERM from a later call is that
// call's, and is reported as any error is.
bool openat2_usable()
{
    int known = openat2.load(std::memory_order_acquire);
    if (known == unknown) {
        const long probe = call_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (probe >= 0)
            ::close(static_cast<int>(probe));
        known = probe < 0 && (errno == ENOSYS || errno == EPERM) ? absent : usable;
        openat2.store(known, std::memory_order_release);
    }
    return known == usable;
}

} // namespace

const int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool follows_links_beneath()
{
    return openat2_usable();
}

int open_beneath(int directory, const std::string& path, int& fd, bool file)
{
    if (!openat2_usable())
        return ENOSYS;
    const std::uint64_t flags = file ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC : O_PATH | O_DIRECTORY | O_CLOEXEC;
    // EAGAIN: a rename elsewhere raced the resolution; it is safe to retry.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const long result = call_openat2(directory, path.c_str(), flags);
        if (result >= 0) {
            fd = static_cast<int>(result);
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR)
            return errno;
    }
    return EAGAIN;
}

bool copies_in_kernel()
{
    return true;
}

ssize_t copy_range_at(int in, std::uint64_t offset, int out, std::uint64_t out_offset, std::size_t size)
{
    auto from = static_cast<loff_t>(offset);
    auto to = static_cast<loff_t>(out_offset);
    return ::copy_file_range(in, &from, out, &to, size, 0);
}

ssize_t copy_range(int in, std::uint64_t offset, int out, std::size_t size)
{
    auto from = static_cast<loff_t>(offset);
    return ::copy_file_range(in, &from, out, nullptr, size, 0);
}

int file_system(int fd, FileSystem& out)
{
    struct stat st;
    struct statfs fs;
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0)
        return errno;
    out = FileSystem{};
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.regular = S_ISREG(st.st_mode);
    out.block_size = fs.f_bsize > 0 ? static_cast<std::uint64_t>(fs.f_bsize) : 0;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
        out.kind = FileSystemKind::ext;
        break;
    case XFS_SUPER_MAGIC:
        out.kind = FileSystemKind::xfs;
        break;
    case BTRFS_SUPER_MAGIC:
        out.kind = FileSystemKind::btrfs;
        break;
    case TMPFS_MAGIC:
        out.kind = FileSystemKind::tmpfs;
        break;
    default:
        break;
    }
    return 0;
}

int open_pipe(int ends[2], std::size_t& capacity)
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    // Past the system's limit for one pipe (or the user's for all), the pipe
    // keeps what it had: slower, never wrong.
    const int grown = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(capacity, 1u << 30)));
    const int held = grown > 0 ? grown : ::fcntl(ends[1], F_GETPIPE_SZ);
    capacity = held > 0 ? static_cast<std::size_t>(held) : 4096;
    return 0;
}

ssize_t splice_from(int in, std::uint64_t offset, int pipe, std::size_t size)
{
    auto from = static_cast<loff_t>(offset);
    return ::splice(in, &from, pipe, nullptr, size, SPLICE_F_MOVE);
}

ssize_t splice_to(int pipe, int out, std::size_t size)
{
    return ::splice(pipe, nullptr, out, nullptr, size, SPLICE_F_MOVE);
}

int create_unnamed(int directory, unsigned mode, int& fd)
{
    fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0)
        return 0;
    // EISDIR: a kernel before 3.11, which knows no O_TMPFILE and takes it
    // for O_DIRECTORY; EOPNOTSUPP: a file system that cannot make one.
    return errno == EISDIR ? ENOSYS : errno;
}

bool names_through_proc(int fd)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    struct stat there, here;
    return ::stat(self.c_str(), &there) == 0 && ::fstat(fd, &here) == 0 && there.st_dev == here.st_dev &&
           there.st_ino == here.st_ino;
}

int name_unnamed(int fd, int directory, const char* leaf)
{
    // Linux 6.10 lets the opener name the file by its descriptor; before,
    // that takes CAP_DAC_READ_SEARCH (ENOENT without it), and the file is
    // named through /proc instead.
    if (::linkat(fd, "", directory, leaf, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), directory, leaf, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int rename_without_replacing(int directory, const char* from, const char* to)
{
    if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link is made only
    // where no name is, too.
    if (::linkat(directory, from, directory, to, 0) != 0)
        return errno;
    ::unlinkat(directory, from, 0);
    return 0;
}

int hold_file(int directory, const char* leaf)
{
    return ::openat(directory, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    if (offset > most || length > most)
        return;
    // Only ever sooner than the system would: nothing to fail.
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

unsigned usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace pakrend::pak::platform
