// The few data-moving system calls of extraction, behind one small interface,
// so that tests can make any of them fail at a chosen moment in-process: a
// read error on the k-th read, a full disk in the middle of an entry, a close
// that fails, an in-kernel copy that stops short, a splice refused. The
// question that chooses between the data paths (which file system holds the
// output) is here too, so that tests can take every path on any disk. Opening, renaming and
// removing files are not here: the writer does those on real directories,
// and tests watch what they leave.
#pragma once

#include "pak/platform.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace pakrend::pak {

// Each call behaves like the system call it is named after: it returns what
// that call returns and leaves errno as that call would.
class Io {
public:
    virtual ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset);
    virtual ssize_t write(int fd, const void* buffer, std::size_t size);
    // At `offset`, not the position (a new archive's table, once its
    // offsets are known).
    virtual ssize_t pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset);
    // copy_file_range from `in` at `offset` to `out` at its position.
    virtual ssize_t copy_file_range(int in, std::uint64_t offset, int out, std::size_t size);
    // The same, to `out` at `out_offset` (a new archive's large inputs,
    // each copied by its own thread).
    virtual ssize_t copy_file_range_at(int in, std::uint64_t offset, int out, std::uint64_t out_offset,
                                       std::size_t size);
    virtual int close(int fd);
    // The pipe and the two halves of a splice, as in platform.h.
    virtual int open_pipe(int ends[2], std::size_t& capacity);
    virtual ssize_t splice_from(int in, std::uint64_t offset, int pipe, std::size_t size);
    virtual ssize_t splice_to(int pipe, int out, std::size_t size);
    // platform::file_system: 0, or the errno.
    virtual int file_system(int fd, platform::FileSystem& out);

protected:
    ~Io() = default;
};

// The real system calls.
Io& system_io();

// Whole transfers over an Io. One call moves at most about 2 GiB on Linux and
// may move less than asked for other reasons, so these loop until the whole
// request is done or a call fails. EINTR is retried.
struct Transfer {
    std::size_t done = 0; // bytes moved
    int error_number = 0; // 0 unless a call failed
};

// Reads `size` bytes at `offset`. done < size with no error: the file ended.
Transfer read_at(Io& io, int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Writes all `size` bytes at the descriptor's position (or, with `at`, at
// offset *at), or says why not.
Transfer write_all(Io& io, int fd, const void* buffer, std::size_t size, const std::uint64_t* at = nullptr);

// Copies up to `size` bytes from `in` at `offset` to `out` inside the kernel.
// Stops early, without error, when the kernel copies nothing.
Transfer copy_in_kernel(Io& io, int in, std::uint64_t offset, std::size_t size, int out);

} // namespace pakrend::pak
