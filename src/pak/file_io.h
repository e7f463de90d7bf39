// Whole transfers on descriptors. One read or write call moves at most about
// 2 GiB on Linux, and may move less than asked for other reasons, so these
// loop until the whole request is done or a call fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pak {

struct IoResult {
    std::size_t done = 0; // bytes moved
    int error_number = 0; // 0 unless a call failed
};

// Reads `size` bytes at `offset`. A result with done < size and no error
// means the file ended first.
IoResult read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// Writes `size` bytes at the descriptor's position. Succeeds only when every
// byte was written; otherwise error_number says why.
IoResult write_all(int fd, const void* buffer, std::size_t size);

// Copies up to `size` bytes from `in` at `offset` to `out` at its position,
// inside the kernel (copy_file_range). Stops early, without error, when the
// kernel copies nothing; a failed call's errno is left in error_number.
IoResult copy_in_kernel(int in, std::uint64_t offset, std::size_t size, int out);

} // namespace pak
