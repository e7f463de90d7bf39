/*
 * Forwards each data-moving call to the platform layer and builds whole transfers on top of them.
 * The virtual methods add nothing of their own, so a return value and its errno reach the caller
 * as the platform left them. The free functions take an Io by reference and loop over its single
 * calls, so a substitute Io drives the same loops as the real one. Each loop keeps its progress in
 * a local Transfer, whose byte count sets both the next buffer position or offset and the size
 * still to ask for.
 */
#include "pak/io.h"

#include "pak/platform.h"

#include <algorithm>
#include <cerrno>

namespace pakrend::pak {

namespace {

// Linux moves at most this much in one call; capping the request keeps the
// ssize_t arithmetic obviously in range.
constexpr std::size_t max_transfer = 0x7ffff000;

// Io's destructor is protected, so a plain Io cannot be a static object; this empty subclass can,
// and inherits every forwarding method.
class SystemIo final : public Io {};

} // namespace

ssize_t Io::pread(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    return platform::read_at(fd, buffer, size, offset);
}

ssize_t Io::write(int fd, const void* buffer, std::size_t size)
{
    return platform::write_some(fd, buffer, size);
}

ssize_t Io::pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset)
{
    return platform::write_at(fd, buffer, size, offset);
}

ssize_t Io::copy_file_range(int in, std::uint64_t offset, int out, std::size_t size)
{
    return platform::copy_range(in, offset, out, size);
}

ssize_t Io::copy_file_range_at(int in, std::uint64_t offset, int out, std::uint64_t out_offset, std::size_t size)
{
    return platform::copy_range_at(in, offset, out, out_offset, size);
}

int Io::close(int fd)
{
    return platform::close_file(fd);
}

int Io::open_pipe(int ends[2], std::size_t& capacity)
{
    return platform::open_pipe(ends, capacity);
}

ssize_t Io::splice_from(int in, std::uint64_t offset, int pipe, std::size_t size)
{
    return platform::splice_from(in, offset, pipe, size);
}

ssize_t Io::splice_to(int pipe, int out, std::size_t size)
{
    return platform::splice_to(pipe, out, size);
}

int Io::file_system(int fd, platform::FileSystem& out)
{
    return platform::file_system(fd, out);
}

Io& system_io()
{
    // Built on the first call and shared by all callers; it holds no data, so sharing it carries
    // no state between them.
    static SystemIo io;
    return io;
}

Transfer read_at(Io& io, int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    Transfer result;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (result.done < size) {
        // A request of 0xC0000000 bytes asks for 0x7ffff000 first and, if all of that arrives, for
        // the remaining 0x40001000.
        const std::size_t want = std::min(size - result.done, max_transfer);
        const ssize_t got = io.pread(fd, bytes + result.done, want, offset + result.done);
        if (got < 0) {
            // An interrupted call moved nothing, so `done` stands and the same range is asked for
            // again.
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

Transfer write_all(Io& io, int fd, const void* buffer, std::size_t size, const std::uint64_t* at)
{
    Transfer result;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (result.done < size) {
        const std::size_t want = std::min(size - result.done, max_transfer);
        // `*at` stays fixed and `done` supplies the advance; without `at`, the descriptor's own
        // position moves with each write.
        const ssize_t put = at ? io.pwrite(fd, bytes + result.done, want, *at + result.done)
                               : io.write(fd, bytes + result.done, want);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            // Bytes written before the failure stay counted: 4 of 10 written, then an error, gives
            // done 4 with its errno.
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

Transfer copy_in_kernel(Io& io, int in, std::uint64_t offset, std::size_t size, int out)
{
    Transfer result;
    while (result.done < size) {
        const std::size_t want = std::min(size - result.done, max_transfer);
        // Only the input offset is passed; `out` advances by itself, so after an early stop it
        // stands just past the `done` bytes, and the rest starts at `offset + done` in the input.
        const ssize_t moved = io.copy_file_range(in, offset + result.done, out, want);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            result.error_number = errno;
            return result;
        }
        // Unlike in write_all, zero is no error here, so a caller must compare `done` with `size`.
        if (moved == 0)
            return result; // the input ended, or a file system that copies nothing
        result.done += static_cast<std::size_t>(moved);
    }
    return result;
}

} // namespace pakrend::pak
