#include "pak/output_file.h"

#include <cerrno>
#include <fcntl.h>

namespace pak {

bool leaves_current_directory(std::string_view name)
{
    if (!name.empty() && name.front() == '/')
        return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            slash = name.size();
        if (name.substr(start, slash - start) == "..")
            return true;
        start = slash + 1;
    }
    return false;
}

OutputFile open_output(const char* name, const struct stat& archive)
{
    constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR; // 0600

    // Most outputs do not exist yet. Creating them exclusively costs one call
    // and proves the file is new: it cannot be the archive, and has nothing
    // to cut away.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd >= 0)
        return {OutputOpen::opened, fd};
    if (errno != EEXIST)
        return {OutputOpen::failed, -1};

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    struct stat existing;
    if (::stat(name, &existing) == 0) {
        if (existing.st_dev == archive.st_dev && existing.st_ino == archive.st_ino) {
            return {OutputOpen::is_archive, -1};
        }
        // Stale bytes past the entry's end would corrupt the result. An
        // empty file is not truncated: on ext4 a truncate makes the close
        // flush the file to disk.
        if (existing.st_size > 0)
            flags |= O_TRUNC;
    }
    fd = ::open(name, flags, new_file_mode);
    if (fd < 0)
        return {OutputOpen::failed, -1};
    return {OutputOpen::opened, fd};
}

} // namespace pak
