#include "pak/file_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace pak {

static_assert(sizeof(off_t) >= 8, "offsets past 2 GiB need a 64-bit off_t");

namespace {

// Linux moves at most this much in one call (read, write or copy); asking for
// more is allowed but capping the request keeps ssize_t arithmetic obviously
// in range.
constexpr std::size_t max_transfer = 0x7ffff000;

} // namespace

IoResult read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    IoResult result;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (result.done < size) {
        const std::size_t want = std::min(size - result.done, max_transfer);
        const ssize_t got = ::pread(fd, bytes + result.done, want,
                                    static_cast<off_t>(offset + result.done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.error_number = errno;
            return result;
        }
        if (got == 0)
            return result; // end of file
        result.done += static_cast<std::size_t>(got);
    }
    return result;
}

IoResult copy_in_kernel(int in, std::uint64_t offset, std::size_t size, int out)
{
    IoResult result;
    while (result.done < size) {
        auto from = static_cast<loff_t>(offset + result.done);
        const std::size_t want = std::min(size - result.done, max_transfer);
        const ssize_t moved = ::copy_file_range(in, &from, out, nullptr, want, 0);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            result.error_number = errno;
            return result;
        }
        if (moved == 0)
            return result; // the input ended, or a file system that copies nothing
        result.done += static_cast<std::size_t>(moved);
    }
    return result;
}

IoResult write_all(int fd, const void* buffer, std::size_t size)
{
    IoResult result;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (result.done < size) {
        const std::size_t want = std::min(size - result.done, max_transfer);
        const ssize_t put = ::write(fd, bytes + result.done, want);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            result.error_number = errno;
            return result;
        }
        if (put == 0) {
            // A regular file that takes no bytes and names no error has no
            // room left; say so rather than loop forever.
            result.error_number = ENOSPC;
            return result;
        }
        result.done += static_cast<std::size_t>(put);
    }
    return result;
}

} // namespace pak
