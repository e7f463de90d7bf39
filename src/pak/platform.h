// What differs between the systems pakrend runs on, in one place. The
// reader, the writer and the copy call these; each platform has a file of
// its own (platform_linux.cpp, platform_posix.cpp), chosen by CMake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace pakrend::pak::platform {

// open(2) flags for a descriptor that only names a directory, to resolve
// other names from: O_PATH on Linux, a read-only directory elsewhere.
extern const int directory_flags;

// Whether open_beneath can follow links that stay beneath the directory.
// Without it, every linked directory part is refused.
bool follows_links_beneath();

// Opens directory `path` beneath `directory` in one call, following links
// only while they stay beneath. Returns 0 and the descriptor, an errno
// (EXDEV for an escape), or -1 when this system cannot do it, and the caller
// walks the components itself.
int open_beneath(int directory, const std::string& path, int& fd);

// Whether copy_range can copy inside the kernel here.
bool copies_in_kernel();

// Copies `size` bytes of `in` at `offset` to `out` at its position inside
// the kernel, as copy_file_range(2); -1 with ENOSYS where there is no such
// call.
ssize_t copy_range(int in, std::uint64_t offset, int out, std::size_t size);

// Renames `from` to `to` in `directory` only if `to` does not exist: 0, or
// the errno (EEXIST when it does).
int rename_without_replacing(int directory, const char* from, const char* to);

// The CPUs this process may run on.
unsigned usable_cpus();

} // namespace pakrend::pak::platform
