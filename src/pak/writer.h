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
//     removed, and so is the one being written when a signal such as
//     SIGINT or SIGTERM ends the process (see
//     remove_partial_output_on_signals).
//
// writer.cpp does this on directory descriptors and the *at calls (Linux and
// other Unix systems); writer_windows.cpp on handles, under the same
// interface.
#pragma once

#include "pak/copy.h"
#include "pak/error.h"
#include "pak/io.h"
#include "pak/name_rules.h"
#include "pak/platform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace pakrend::pak {

// How directory parts are resolved beneath the output directory.
enum class Resolution {
    // openat2 with RESOLVE_BENEATH: links among the directory parts are
    // followed while they stay beneath. Falls back to component_walk when
    // the kernel lacks openat2 (before Linux 5.6).
    beneath,
    // One openat per component with O_NOFOLLOW: every linked directory part
    // is refused. Windows always resolves this way, refusing every symbolic
    // link or junction among the directory parts.
    component_walk,
};

// Where one write stands in a walk that writes several entries at once, so
// that the result is the same as writing them one after another.
class Ordering {
public:
    // Blocks until every entry before `index` has been written, and returns
    // true; or returns false once an entry before it has failed.
    virtual bool wait_for_turn(std::uint32_t index) = 0;

protected:
    ~Ordering() = default;
};

struct Turn {
    Ordering* ordering = nullptr;
    std::uint32_t index = 0;
    // An earlier entry writes the same name: never create it directly, so
    // that this entry can only replace it after the earlier one is done.
    bool replace_only = false;
    bool created = false; // set by write: the name was new and is now this entry's file
    bool kept = false;    // set by write: the name existed and, as asked, was left as it was
    std::vector<std::string> made_directories; // set by write: what it created, in order
};

struct WriterOptions {
    bool keep_existing = false; // leave an existing name as it is, and skip the entry
    bool make_dirs = false;     // create missing directories of a name, mode 0700
};

#ifdef _WIN32
struct MadeFile; // a file the writer has made and not finished
#endif

class Writer {
public:
    // `directory` is a descriptor (or platform::current_directory) that the
    // caller keeps open; `archive` identifies the archive, which no output
    // may replace.
    Writer(int directory, platform::FileId archive, Io& io = system_io(),
           Resolution resolution = Resolution::beneath, WriterOptions options = {});
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes `size` bytes at `offset` of `archive` as the file `name`. On
    // failure nothing is left for it, and a file it was to replace keeps its
    // old content. With a `turn`, an existing name is replaced only in its
    // turn (Reason::cancelled when that never comes).
    Error write(std::string_view name, int archive, std::uint64_t offset, std::uint64_t size,
                Turn* turn = nullptr);

    // The same, with the file's bytes written by `fill`, given the new
    // file's descriptor (positioned at its start), which it must not close.
    using Fill = std::function<Error(int fd)>;
    Error write_with(std::string_view name, const Fill& fill, Turn* turn = nullptr);

    // Opens the file `name` beneath the directory for reading, as extraction
    // would have resolved it, following no link in its last component.
    Error open_for_reading(std::string_view name, int& fd) const;

    // Removes the file `name`, which this run created: for a later entry's
    // file when an earlier one failed.
    void remove(std::string_view name);

private:
    struct Place;
    Error resolve(std::string_view name, Place& place, Turn* turn = nullptr) const;
    Error create_or_replace(std::string_view name, const Fill& fill, Turn* turn);
#ifdef _WIN32
    Error fill_and_close(const MadeFile& made, const std::wstring& path, const Fill& fill);
    Error replace(const Place& place, std::string_view name, const Fill& fill, Turn* turn);
    std::wstring root_; // the directory's path, in the \\?\ form
#else
    Error fill_and_close(int fd, const Fill& fill);
    Error open_parent(std::string_view directory_part, int& parent, Turn* turn) const;
    int make_directories(const std::string& path, int& fd, Turn* turn) const;
    int commit(int parent, const char* temporary, const char* leaf) const;
    Error replace(int parent, const char* leaf, const struct stat* existing, std::string_view name,
                  const Fill& fill, Turn* turn);
#endif

    int directory_;
    platform::FileId archive_;
    Io& io_;
    Resolution resolution_;
    WriterOptions options_;
    Copier copier_;
    int slot_;                 // this writer's place in the signal handler's table
    long pid_;                 // part of every temporary name
    std::uint64_t temporaries_ = 0; // temporary names made so far
};

// Installs handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT and every other
// signal that ends a process by default and can be caught (but those that
// report a fault of the process), which remove the file each writer is in the
// middle of writing, then let the signal end the process as it would have, so
// that the shell sees it. A signal that was ignored stays ignored. On Windows,
// a console control handler does the same for Ctrl+C, Ctrl+Break and closing
// the console (the process then ends with STATUS_CONTROL_C_EXIT).
void remove_partial_output_on_signals();

// The prefix of every temporary file: hidden, and named after the tool so
// that a user who finds one (left by SIGKILL or a crash) knows what it is.
inline constexpr char temporary_prefix[] = ".pakrend-";

} // namespace pakrend::pak
