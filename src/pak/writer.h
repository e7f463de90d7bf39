// Turning entries into files beneath one directory, and nothing else.
//
// The writer owns every output policy:
//   - containment: a name is resolved beneath the directory it was given,
//     and one whose resolution would leave it (an absolute name, a ".."
//     component, a linked directory part leading outside) is refused;
//   - no writing through: a new name is created exclusively, and an existing
//     one (file, link, FIFO, device) is replaced whole by a file written
//     under a temporary name beside it and renamed over it once complete, so
//     that no existing inode is ever opened for writing;
//   - the archive is never replaced, whatever name leads to it;
//   - nothing partial survives: a failed entry's file or temporary file is
//     removed, and so is the one being written when SIGINT, SIGTERM or
//     SIGHUP arrives (see remove_partial_output_on_signals).
#pragma once

#include "pak/copy.h"
#include "pak/error.h"
#include "pak/io.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace pakrend::pak {

// True when `name` is absolute or has a ".." component. "..x", "x..y", "./x"
// and "sub/x" are fine.
bool leaves_directory(std::string_view name);

// How directory parts are resolved beneath the output directory.
enum class Resolution {
    // openat2 with RESOLVE_BENEATH: links among the directory parts are
    // followed while they stay beneath. Falls back to component_walk when
    // the kernel lacks openat2 (before Linux 5.6).
    beneath,
    // One openat per component with O_NOFOLLOW: every linked directory part
    // is refused.
    component_walk,
};

class Writer {
public:
    // `directory` is a descriptor (or AT_FDCWD) that the caller keeps open;
    // `archive_device` and `archive_inode` identify the archive, which no
    // output may replace.
    Writer(int directory, dev_t archive_device, ino_t archive_inode, Io& io = system_io(),
           Resolution resolution = Resolution::beneath);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes `size` bytes at `offset` of `archive` as the file `name`. On
    // failure nothing is left for it, and a file it was to replace keeps its
    // old content.
    Error write(std::string_view name, int archive, std::uint64_t offset, std::uint64_t size);

private:
    Error open_parent(std::string_view directory_part, int& parent);
    Error replace(int parent, const char* leaf, const struct stat& existing, std::string_view name,
                  int archive,
                  std::uint64_t offset, std::uint64_t size);
    Error fill(int fd, int archive, std::uint64_t offset, std::uint64_t size);

    int directory_;
    dev_t archive_device_;
    ino_t archive_inode_;
    Io& io_;
    Resolution resolution_;
    Copier copier_;
    int slot_;                 // this writer's place in the signal handler's table
    long pid_;                 // part of every temporary name
    std::string cached_part_;  // the directory part whose descriptor is cached_fd_
    int cached_fd_ = -1;
    std::uint64_t temporaries_ = 0; // temporary names made so far
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the file each
// writer is in the middle of writing, then let the signal end the process as
// it would have, so that the shell sees it.
void remove_partial_output_on_signals();

// The prefix of every temporary file: hidden, and named after the tool so
// that a user who finds one (left by SIGKILL or a crash) knows what it is.
inline constexpr char temporary_prefix[] = ".pakrend-";

} // namespace pakrend::pak
