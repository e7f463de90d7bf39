// Linux: openat2 with RESOLVE_BENEATH, copy_file_range, renameat2, the CPU
// affinity mask.
#include "pak/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace pakrend::pak::platform {

namespace {

// Set once openat2 has answered that it is not there.
std::atomic<bool> kernel_lacks_openat2{false};

} // namespace

const int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool follows_links_beneath()
{
    return !kernel_lacks_openat2.load();
}

int open_beneath(int directory, const std::string& path, int& fd, bool file)
{
    if (kernel_lacks_openat2.load())
        return -1;
    struct open_how how {};
    how.flags = file ? O_RDONLY | O_NONBLOCK | O_CLOEXEC : O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced the resolution; it is safe to retry.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const long result = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
        if (result >= 0) {
            fd = static_cast<int>(result);
            return 0;
        }
        // ENOSYS: a kernel before 5.6. EPERM: a container's seccomp
        // filter that refuses system calls it does not know. Either way the
        // component walk does the job.
        if (errno == ENOSYS || errno == EPERM) {
            kernel_lacks_openat2.store(true);
            return -1;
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

ssize_t copy_range(int in, std::uint64_t offset, int out, std::size_t size)
{
    auto from = static_cast<loff_t>(offset);
    return ::copy_file_range(in, &from, out, nullptr, size, 0);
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

unsigned usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace pakrend::pak::platform
