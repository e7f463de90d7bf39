// The calls Linux and the other Unix systems share.
#include "pak/platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pakrend::pak::platform {

static_assert(sizeof(off_t) >= 8, "offsets past 2 GiB need a 64-bit off_t");

const int current_directory = AT_FDCWD;

int status(int fd, FileStatus& out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0)
            return errno;
        out.size = static_cast<std::uint64_t>(end);
    }
    out.regular = S_ISREG(st.st_mode);
    out.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

int identify(const std::string& path, FileId& id)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

int open_file(const std::string& path, int& fd)
{
    return open_file_at(AT_FDCWD, path, fd);
}

int open_file_at(int directory, const std::string& path, int& fd)
{
    fd = ::openat(directory, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int open_directory(const std::string& path, int& fd)
{
    fd = ::open(path.c_str(), directory_flags);
    return fd < 0 ? errno : 0;
}

ssize_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

ssize_t write_some(int fd, const void* buffer, std::size_t size)
{
    return ::write(fd, buffer, size);
}

int close_file(int fd)
{
    return ::close(fd);
}

bool is_link(int directory, const std::string& path)
{
    struct stat st;
    return ::fstatat(directory, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

void remove_directory(int directory, const std::string& path)
{
    ::unlinkat(directory, path.c_str(), AT_REMOVEDIR);
}

std::string case_folded(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool may_be_short_name(std::string_view)
{
    return false;
}

void report_write_signals_as_errors()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace pakrend::pak::platform
