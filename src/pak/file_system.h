// The file-system operations the writer, the planner and --create are
// built on, and nothing more: most work on a directory held open and a leaf
// name in it.
// What to create, what to replace, what to refuse and what to undo is the
// writer's (writer.h), and whether a new file is made unnamed is its
// UnnamedFiles' (unnamed_files.h); how each system does a call is the
// implementation's (file_system_unix.cpp, file_system_windows.cpp). Tests put
// a double in its place to fail any call at the k-th time, or to change the
// directory between two calls.
//
// A call decides nothing but how to make the system do what it is asked,
// with two exceptions, each because only the layer can tell: `discard`
// leaves a name that is no longer its file's (the file has none), and on
// Windows `rename` tries again for about a second while another program (a
// virus scanner, an indexer) holds the file open, which Windows answers as
// it answers a lasting refusal. (How, not whether: on Unix the file a
// `rename` replaces is freed on threads of the layer's own.)
//
// Directories and files are int descriptors on every system (on Windows, C
// runtime descriptors over handles). Every call returns 0 or the errno of
// what failed: the shape of the system calls below, so that the double
// fails a call as the system would.
#pragma once

#include "pak/platform.h"

#include <string>
#include <string_view>
#include <vector>

namespace pakrend::pak {

// What stands under a name, without following it if it is a link.
struct Standing {
    enum class Kind { none, file, directory, link, other } kind = Kind::none;
    platform::FileId id;     // of what stands there: the link itself, for a link
    platform::FileId target; // for a link, what it leads to, when that can be told
    bool target_is_directory = false;
    bool target_is_file = false; // a regular file, so that it may be opened to read
    std::uint64_t size = 0; // of a file
    bool set_id = false;    // a set-user-ID or set-group-ID file
    // Its last modification and status change, as the system counts them
    // (nanoseconds since 1970; on Windows, 100 ns since 1601, and no status
    // change): for the record's stamps, compared, never shown.
    std::int64_t modified = 0, changed = 0;
    // Windows: the name is another file's short (8.3) name, so that file
    // would be the one replaced.
    bool short_name = false;
};

class FileSystem {
public:
    // Opens the directory `leaf` in `parent`, following no link: ELOOP when
    // `leaf` is one (or, on Windows, a reparse point that stands for another
    // name), ENOTDIR when it is no directory.
    virtual int open_directory(int parent, std::string_view leaf, int& directory) = 0;
    // Opens the directory `path` beneath `root` in one call, following links
    // only while they stay beneath: EXDEV for one that leads out, ENOSYS
    // where the system cannot, and the caller walks the components instead.
    virtual int open_beneath(int root, const std::string& path, int& directory) = 0;
    virtual int close_directory(int directory) = 0;
    // Makes the directory `leaf` in `parent` with the permission bits
    // `mode`, less the umask (none on Windows).
    virtual int make_directory(int parent, std::string_view leaf, unsigned mode) = 0;

    // Creates the file `leaf` in `parent` exclusively, with the permission
    // bits `mode` less the umask (none on Windows), for writing: EEXIST for
    // anything that stands there, a dangling link included. On Windows the file is marked for deletion until `keep`, so
    // that nothing, not even a killed process, leaves it unfinished. With
    // `unnamed` (O_TMPFILE on Linux) the file is made in `parent` with no
    // name at all, whatever stands under `leaf`, until `keep` gives it
    // `leaf`: nothing can see it unfinished, and nothing is left of it
    // whatever ends the process. EOPNOTSUPP where this file system makes no
    // unnamed file, ENOSYS where this system never does.
    virtual int create(int parent, std::string_view leaf, int& fd, unsigned mode, bool unnamed = false) = 0;
    // Whether the system shows the unnamed file `fd` so that `keep` can name
    // it whatever the kernel allows by descriptor (/proc on Linux); false
    // also where that cannot be told.
    virtual bool shows_unnamed(int fd) = 0;
    // Marks a file from `create` as complete, before it is closed; an
    // `unnamed` one is given `leaf` in `parent` here, only where nothing
    // stands (EEXIST when something stands there now).
    virtual int keep(int parent, std::string_view leaf, int fd, bool unnamed = false) = 0;
    // Starts writing out what was written to the file `fd`, without
    // waiting for it, where the system can (nothing elsewhere): for a
    // replacement, before the rename over the old file, which on ext4
    // would do it under the directory's lock. Only the `length` bytes from
    // `offset` (0: to the end), where they are written and others are not.
    virtual void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length) = 0;
    // Closes a file from `create` and removes it from `parent`, unless it
    // has no name there (an unnamed one, or one another process removed).
    virtual int discard(int parent, std::string_view leaf, int fd) = 0;

    virtual int inspect(int parent, std::string_view leaf, Standing& out) = 0;
    // Renames `from` to `to` in `parent`: over whatever stands there, or,
    // without `replace`, only where nothing does (EEXIST).
    virtual int rename(int parent, std::string_view from, std::string_view to, bool replace) = 0;
    virtual int remove_file(int parent, std::string_view leaf) = 0;
    // Removes the directory `leaf` in `parent` if it is empty.
    virtual int remove_directory(int parent, std::string_view leaf) = 0;

    // The names in `directory`, "." and ".." left out, in no set order;
    // with `kinds`, beside each what the directory itself says stands there
    // (none where it does not say), so that a walk need not look at each.
    virtual int read_names(int directory, std::vector<std::string>& names,
                           std::vector<Standing::Kind>* kinds = nullptr) = 0;

    // Whether `path` beneath `directory` (components joined by '/') is a
    // symbolic link (or, on Windows, any reparse point), not following its
    // last component; a path that names nothing is none.
    virtual int is_link(int directory, const std::string& path, bool& link) = 0;
    // The file a user's `path` names, following links.
    virtual int identify(const std::string& path, platform::FileId& id) = 0;

    // Opens the file `leaf` in `parent` for reading, following no link.
    virtual int open_for_reading(int parent, std::string_view leaf, int& fd) = 0;
    // Opens the file `path` beneath `root` for reading in one call,
    // following links only while they stay beneath: EXDEV for one that
    // leads out, ENOSYS where the system cannot.
    virtual int open_file_beneath(int root, const std::string& path, int& fd) = 0;

    // For what --create reads and where it writes (added for it): the
    // directory `path` as a user gave it, relative to the current directory,
    // links followed; what an open descriptor is; and closing a file opened
    // to read.
    virtual int open_user_directory(const std::string& path, int& directory) = 0;
    virtual int status(int fd, platform::FileStatus& out) = 0;
    virtual int close_file(int fd) = 0;

protected:
    ~FileSystem() = default;
};

// This system's file system.
FileSystem& system_file_system();

// The prefix of every temporary file: hidden, and named after the tool so
// that a user who finds one (left by SIGKILL or a crash) knows what it is.
inline constexpr char temporary_prefix[] = ".pakrend-";

// The digits at the start of `rest`, taken off it.
inline std::string_view take_digits(std::string_view& rest)
{
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    const std::string_view taken = rest.substr(0, digits);
    rest.remove_prefix(digits);
    return taken;
}

// The process that made the temporary file `leaf`, or 0 when `leaf` is no
// such name: ".pakrend-PID-N" (a replacement or a new archive) or
// ".pakrend-PID-naming-N-T" (a probe), in digits. Never one of the user's
// files; one left by a process that is gone was left by a kill.
inline long temporary_owner(std::string_view leaf)
{
    const std::string_view prefix = temporary_prefix;
    if (leaf.substr(0, prefix.size()) != prefix)
        return 0;
    std::string_view rest = leaf.substr(prefix.size());
    const std::string_view owner = take_digits(rest);
    if (owner.empty() || owner.size() > 10 || rest.substr(0, 1) != "-")
        return 0;
    rest.remove_prefix(1);
    constexpr std::string_view probe = "naming-";
    const bool probing = rest.substr(0, probe.size()) == probe;
    if (probing)
        rest.remove_prefix(probe.size());
    if (take_digits(rest).empty())
        return 0;
    if (probing) {
        if (rest.substr(0, 1) != "-")
            return 0;
        rest.remove_prefix(1);
        if (take_digits(rest).empty())
            return 0;
    }
    if (!rest.empty())
        return 0;
    long id = 0;
    for (const char digit : owner)
        id = id * 10 + (digit - '0');
    return id;
}

} // namespace pakrend::pak
