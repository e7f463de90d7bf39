// What differs between the systems pakrend runs on, in one place. The
// reader, the writer and the copy call these; each platform has a file of
// its own, chosen by CMake: platform_linux.cpp, platform_posix.cpp (other
// Unix systems) and platform_windows.cpp, the first two with the calls they
// share in platform_unix.cpp, the last two with the answers of a system
// without Linux's data paths in platform_no_kernel_paths.cpp.
//
// Files are named by int descriptors everywhere; on Windows they are C
// runtime descriptors, each wrapping a HANDLE.
#pragma once

#include "pak/process.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace pakrend::pak::platform {

// Tells one file from another: device and inode, or on Windows the
// volume's serial number and the file's index on it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileId&) const = default;
};

struct FileStatus {
    std::uint64_t size = 0; // a block device's by seeking to its end, since st_size is 0
    bool regular = false;
    // Its last modification and status change, counted as Standing counts
    // them, where the system gives them (`times`; Windows keeps no status
    // change, 0 as in Standing): a file written and stated then is stamped
    // for a record with no second look at its name.
    bool times = false;
    FileId id;
    std::int64_t modified = 0, changed = 0;
};

// The descriptor that stands for the current directory (AT_FDCWD).
extern const int current_directory;

// Each returns 0, or the errno of what failed.
int status(int fd, FileStatus& out);
int identify(const std::string& path, FileId& id); // following links
// Read-only, and without waiting: a FIFO opens at once (and fails its first
// read as not seekable) rather than wait for a writer forever.
int open_file(const std::string& path, int& fd);
int open_file_at(int directory, const std::string& path, int& fd);
int open_directory(const std::string& path, int& fd);
// The paths an operand stands for. On Windows, whose shells leave that to
// programs, a last component holding * or ? is matched against the names
// in its folder (beneath `directory` when the path is relative), the
// matches in byte order, each path given as the operand's folder part and
// the name; ENOENT when nothing matches. Elsewhere the shell has done it,
// and the operand stands for itself.
int expand_wildcards(int directory, const std::string& operand, std::vector<std::string>& paths);
// Makes the directory `path` (a user's path, as given) and its missing
// parents; what stands already is fine.
void make_directories(const std::string& path);

// As pread(2), write(2), pwrite(2) and close(2). On Windows write_at
// leaves the file's position after what it wrote.
ssize_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
ssize_t write_some(int fd, const void* buffer, std::size_t size);
ssize_t write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset);
int close_file(int fd);

// Windows: whether `path` beneath `directory` is any reparse point; what
// cannot be told is taken for one. (file_system.h asks it; the Unix file
// system looks itself.)
bool is_link(int directory, const std::string& path);

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the
// null device, the wrong way round (standard input for writing, the other
// two for reading), as the C library does for a set-user-ID program: a read
// or write through it fails as it did while it was closed, and no file opened
// later can take its number and receive what is printed there. On Windows
// the C runtime keeps the three numbers whether or not there are handles
// behind them. 0, or the errno of what failed.
int hold_standard_descriptors();

// Lets a file size limit or a closed pipe fail a write with EFBIG or EPIPE,
// which is reported, rather than kill the process mid-entry.
void report_write_signals_as_errors();

// Blocks every signal whose default action ends the process (but SIGKILL,
// SIGSTOP and those that report a fault of the process) and is not ignored,
// in this thread and so in every thread started after it, and starts a
// thread that receives them and calls `on_signal` with each, outside any
// signal handler. On Windows, a console control handler calls it for
// Ctrl+C, Ctrl+Break and closing the console. Returns 0, or the errno when
// that thread cannot be started, having unblocked the signals again.
int receive_terminating_signals(void (*on_signal)(int));

// Returns once the thread receive_terminating_signals started has called
// `on_signal` with every signal sent before this call, and ended; later
// ones wait, blocked, until let_signals_act lets them act as they would by
// default (ending the process) in the calling thread. Nothing on Windows.
void stop_receiving_signals();
void let_signals_act();

// Ends the process by `signal_number` as its default action would (on
// Windows, with the exit status of Ctrl+C).
[[noreturn]] void die_of(int signal_number);

// Takes an exclusive lock on the open file `fd` without waiting: 0, or
// EWOULDBLOCK when another process holds one. The lock ends with the
// process, however it ends.
int try_lock(int fd);

// As pak::confine (process.h): Landlock on Linux, nothing elsewhere.
Confined confine(const Confinement& confinement);

// This process's ID, for temporary names.
long process_id();

// Whether no process with the ID `id` runs (any more) on this system.
bool process_gone(long id);

// `name` as a file system that ignores case sees it: ASCII letters in one
// case, and on Windows every letter Windows folds. Treating two names as one
// is never wrong, only slower.
std::string case_folded(std::string name);

// Whether `name` may be another name's alias in ways no comparison of names
// sees: on Windows, a component with a "~", which may be the short (8.3)
// name of another file ("LONGNA~1.TXT" for "longname.txt").
bool may_be_short_name(std::string_view name);

// Whether copy_range can copy inside the kernel here.
bool copies_in_kernel();

// Copies `size` bytes of `in` at `offset` to `out` at its position inside
// the kernel, as copy_file_range(2); -1 with ENOSYS where there is no such
// call.
ssize_t copy_range(int in, std::uint64_t offset, int out, std::size_t size);
// The same, to `out` at `out_offset` rather than its position.
ssize_t copy_range_at(int in, std::uint64_t offset, int out, std::uint64_t out_offset, std::size_t size);

// The file systems whose data paths differ enough to choose between them
// (the copy's table says how); every other one is `other`.
enum class FileSystemKind { other, ext, xfs, btrfs, tmpfs };

struct FileSystem {
    FileSystemKind kind = FileSystemKind::other;
    std::uint64_t block_size = 0;
    std::uint64_t device = 0; // as FileId::device
    bool regular = false;     // the descriptor is a regular file's
};

// The file system that holds `fd`: 0, or the errno of what failed.
int file_system(int fd, FileSystem& out);

// A pipe, both ends closed on exec, grown towards `capacity` bytes where the
// system lets it: 0 and `capacity` set to what it holds, or the errno (ENOSYS
// where there is no splice to fill it with).
int open_pipe(int ends[2], std::size_t& capacity);

// As splice(2): from `in` at `offset` into the pipe's write end, and from the
// pipe's read end into `out` at its position; -1 with ENOSYS where there is
// no such call.
ssize_t splice_from(int in, std::uint64_t offset, int pipe, std::size_t size);
ssize_t splice_to(int pipe, int out, std::size_t size);

// The CPUs this process may run on.
unsigned usable_cpus();

// For the writer on directory descriptors (Linux and other Unix systems).

// open(2) flags for a descriptor that only names a directory, to resolve
// other names from: O_PATH on Linux, a read-only directory elsewhere.
extern const int directory_flags;

// Whether open_beneath can follow links that stay beneath the directory.
// Without it, every linked directory part is refused.
bool follows_links_beneath();

// Opens `path` beneath `directory` in one call, following links only while
// they stay beneath: a directory to resolve names from, or with `file` a
// file to read. Returns 0 and the descriptor, or an errno: EXDEV for an
// escape, ENOSYS when this system cannot do it, and the caller walks the
// components itself.
int open_beneath(int directory, const std::string& path, int& fd, bool file = false);

// Creates a file with no name in `directory`, for writing, with `mode`: 0,
// or the errno (EOPNOTSUPP where the file system cannot, ENOSYS where the
// system never can).
int create_unnamed(int directory, unsigned mode, int& fd);

// Gives the unnamed file `fd` the name `leaf` in `directory`, only where
// nothing stands: 0, or the errno (EEXIST when something does).
int name_unnamed(int fd, int directory, const char* leaf);

// Whether /proc shows the open file `fd`, so that name_unnamed can name it
// whatever the kernel allows by descriptor.
bool names_through_proc(int fd);

// Renames `from` to `to` in `directory` only if `to` does not exist: 0, or
// the errno (EEXIST when it does).
int rename_without_replacing(int directory, const char* from, const char* to);

// A descriptor that keeps the file `leaf` in `directory` (a link itself,
// not followed) from being freed while it is open, got without opening the
// file (O_PATH): or -1, where the system cannot or nothing stands there.
int hold_file(int directory, const char* leaf);

// Starts writing out to the disk what was written to `fd` in the `length`
// bytes from `offset` (0: to its end), without waiting for it; nothing
// where the system cannot.
void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length);

} // namespace pakrend::pak::platform
