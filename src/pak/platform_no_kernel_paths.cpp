// What systems without Linux's data paths answer (Windows, and other Unix
// systems through platform_posix.cpp): no in-kernel copy, no splice, no
// unnamed files, and no file system worth telling apart. Every large entry
// then moves through the buffer, and every new file is made under its name
// (on Windows, marked for deletion until it is complete instead).
#include "pak/platform.h"

#include <cerrno>

namespace pakrend::pak::platform {

bool copies_in_kernel()
{
    return false;
}

ssize_t copy_range(int, std::uint64_t, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

ssize_t copy_range_at(int, std::uint64_t, int, std::uint64_t, std::size_t)
{
    errno = ENOSYS;
    return -1;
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

int create_unnamed(int, unsigned, int&)
{
    return ENOSYS;
}

int name_unnamed(int, int, const char*)
{
    return EOPNOTSUPP;
}

bool names_through_proc(int)
{
    return false;
}

} // namespace pakrend::pak::platform
