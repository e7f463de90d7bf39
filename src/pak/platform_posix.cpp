// Other Unix systems (macOS, the BSDs), and Linux built with
// -DPAKREND_PORTABLE=ON: only POSIX calls. Names are resolved by the
// writer's component walk, which refuses every linked directory part, and
// data moves through the buffer.
#include "pak/platform.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace pakrend::pak::platform {

#ifdef O_SEARCH
const int directory_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
const int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool follows_links_beneath()
{
    return false;
}

int open_beneath(int, const std::string&, int&, bool)
{
    return -1;
}

bool copies_in_kernel()
{
    return false;
}

ssize_t copy_range(int, std::uint64_t, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

int create_unnamed(int, unsigned, int&)
{
    return EOPNOTSUPP;
}

int name_unnamed(int, int, const char*)
{
    return EOPNOTSUPP;
}

bool names_through_proc(int)
{
    return false;
}

int rename_without_replacing(int directory, const char* from, const char* to)
{
    // link(2) fails where a name already is, which rename(2) never does.
    if (::linkat(directory, from, directory, to, 0) != 0)
        return errno;
    ::unlinkat(directory, from, 0);
    return 0;
}

int file_system(int fd, FileSystem& out)
{
    FileStatus st;
    if (const int error = status(fd, st))
        return error;
    out = FileSystem{};
    out.device = st.id.device;
    out.regular = st.regular;
    return 0;
}

int open_pipe(int[2], std::size_t&)
{
    return ENOSYS;
}

ssize_t splice_from(int, std::uint64_t, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

ssize_t splice_to(int, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

unsigned usable_cpus()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace pakrend::pak::platform
