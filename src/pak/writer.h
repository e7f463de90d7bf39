// Turning entries into files beneath one directory: every rule of it, for
// every system, over the operations of file_system.h.
//
//   - Containment: a name is resolved beneath the directory it was given,
//     and one whose resolution would leave it (an absolute name, a ".."
//     component, a linked directory part leading outside) is refused.
//   - No writing through: a new name is created exclusively, and an existing
//     one (file, link, FIFO, device) is replaced whole by a file written
//     under a temporary name beside it and renamed over it once complete, so
//     that no existing inode is ever opened for writing. An existing
//     directory is "Is a directory"; with keep_existing, whatever stands is
//     left as it is.
//   - Protected files (the archives, the inputs of a new archive) are never
//     replaced, whatever name leads to them.
//   - Nothing partial survives: a failed or stopped entry's file or
//     temporary file is removed, and so are the directories made for it,
//     each by the descriptor of the directory it was made in.
#pragma once

#include "pak/copy.h"
#include "pak/error.h"
#include "pak/file_system.h"
#include "pak/io.h"
#include "pak/pak_archive.h"
#include "pak/platform.h"
#include "pak/unnamed_files.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pakrend::pak {

// How directory parts are resolved beneath the output directory.
enum class Resolution {
    // In one call, following links among the directory parts while they
    // stay beneath (openat2 with RESOLVE_BENEATH). Where the system cannot,
    // as component_walk.
    beneath,
    // One component at a time, refusing every linked directory part.
    component_walk,
};

// A file no output may replace, and why.
struct Protected {
    platform::FileId id;
    Reason reason; // overwrites_archive or overwrites_input
};

struct WriterOptions {
    bool keep_existing = false; // leave whatever stands under a name, and skip the entry
    bool make_dirs = false;     // create missing directories of a name
    // The permission bits of the files and directories made, less the umask.
    unsigned file_mode = 0600;
    unsigned directory_mode = 0700;
    Resolution resolution = Resolution::beneath;
    std::vector<Protected> protected_files;
    std::uint64_t buffer_limit = buffer_cap; // the most one write's buffer holds
    std::atomic<std::uint64_t>* moving = nullptr; // see Copier
    std::uint64_t kernel_above = buffer_cap; // see Copier
    CopyWatcher* watcher = nullptr;          // see Copier
    // Whether a leaf shaped like a leftover temporary (temporary_owner) is
    // a name of the folder's own (an entry's, a recorded file's), which the
    // sweep leaves whoever made it; asked only of a leftover found. None:
    // every leftover of a process that is gone goes.
    std::function<bool(std::string_view leaf)> spared;
    // Every file written has its status in Made::status, not only a new
    // one of a write on several threads: a record stamps it with that.
    bool status_of_written = false;
};

// Whether what stands under an entry's name may be left as it is when it
// holds the entry's bytes: only a regular file (not a link, whose target is
// someone else's) with no set-user-ID or set-group-ID bit (left, it would
// keep that bit, which no file an extraction makes has). Anything else is
// replaced, bytes and all. The one rule for a plain extraction (Writer) and
// for an update's judgement of a name (work_folder.h) alike.
inline bool may_be_left(const Standing& standing)
{
    return standing.kind == Standing::Kind::file && !standing.set_id;
}

// Names resolved beneath one directory, which the caller holds open, as the
// writer resolves them; for reading what extraction wrote.
class Tree {
public:
    // Directories it makes get the permission bits `directory_mode`, less
    // the umask.
    Tree(int root, FileSystem& file_system, Resolution resolution, unsigned directory_mode = 0700)
        : root_(root), file_system_(file_system), resolution_(resolution), directory_mode_(directory_mode)
    {
    }

    // Opens the file `name` beneath the root for reading, following no link
    // in its last component.
    Error open_for_reading(std::string_view name, int& fd) const;
    // Opens the file `path` beneath the root for reading, following links
    // while they stay beneath (where the system can tell; elsewhere none).
    Error open_beneath(const std::string& path, int& fd) const;

    // What stands under `name` beneath the root, its last component not
    // followed.
    Error inspect(std::string_view name, Standing& standing) const;
    // The names in the directory `name` beneath the root (the root itself
    // when `name` is empty), its last component not followed.
    Error read_names(std::string_view name, std::vector<std::string>& names,
                     std::vector<Standing::Kind>* kinds = nullptr) const;

    struct Place; // a name's directory, held open, and its last component
    // Resolves the directory part of `name`: by `resolution_`, or, for
    // undoing, with `walk` by the component walk. With `make`, missing
    // directories are made, and noted in the place.
    Error resolve(std::string_view name, Place& place, bool make, bool walk = false) const;

    int root() const { return root_; }
    FileSystem& file_system() const { return file_system_; }

private:
    int open_parts(std::string_view directory_part, Place& place, bool make, bool walk) const;

    int root_;
    FileSystem& file_system_;
    Resolution resolution_;
    unsigned directory_mode_;
};

// What a write left that was not there before, for a walk that must take
// it back: the entry's file when its name was new, and the directories made
// for it, by their paths beneath the root, in the order made.
struct Made {
    bool file = false;
    // The file's status once named, for a write on several threads
    // (WriteMode::parallel): the walk takes the name back only while it
    // still names this file (its id), not one another process put there
    // since, and a record stamps the file with it. With
    // WriterOptions::status_of_written, of every file written (status
    // `written`), a replacement's too (`file` false), taken once it was put
    // in place; `times` false where it could not be taken so.
    platform::FileStatus status;
    std::vector<std::string> directories;
};

// A replacement written in full beside its name, not yet put in place. It
// is removed when dropped uncommitted.
class Staged;
struct DropStaged {
    void operator()(Staged* staged) const;
};
using StagedFile = std::unique_ptr<Staged, DropStaged>;

// How one entry is to be written.
struct WriteMode {
    // An earlier entry writes the same name: never create it directly, so
    // that this entry replaces it only after the earlier one is done.
    bool replace_only = false;
    // Several entries are written at once: a replacement is staged rather
    // than put in place, and the directories made for a failed entry are
    // left for the walk to remove once no other entry can be writing into
    // them.
    bool parallel = false;
    // The file (or a replacement's temporary) has no name until it is
    // complete, where the file system can: nothing is left of it whatever
    // ends the process. Asked for large entries and new archives, the files
    // a stop is likely to catch; for small ones it measured slower (ext4
    // keeps unnamed files on a list of its own), and they are written in a
    // moment.
    bool unnamed = false;
    // Several entries at once, most of them small: a new file (but a large
    // entry's, which is named as above) is made unnamed without looking at
    // its name first, filled, and returned
    // (Status::unnamed) for `name` to give it its name, on whichever thread
    // does that for the walk. Creating names in one directory serializes in
    // the kernel; one thread that only names, while the others make and
    // fill, keeps that lock busy without threads waiting on each other for
    // it. Where the file system makes no unnamed file, the entry is written
    // as without it.
    bool name_apart = false;
};

// What became of one write.
struct Written {
    enum class Status {
        written, // the name is now the entry's file
        kept,    // something stood under the name and, as asked, was left
        unchanged, // a file stood under the name with the entry's bytes already, and was left
        staged,  // complete beside the name, waiting for commit
        unnamed, // complete without a name (name_apart), waiting for name
        failed,
    };
    Written();
    ~Written();
    Written(Written&&) noexcept;
    Written& operator=(Written&&) noexcept;

    Status status = Status::failed;
    Error error; // for failed
    Made made;   // for written and staged; for failed in a parallel walk, the directories
    StagedFile staged;
};

class Writer {
public:
    // `directory` is a descriptor (or platform::current_directory) that the
    // caller keeps open.
    Writer(int directory, WriterOptions options, Io& io = system_io(),
           FileSystem& file_system = system_file_system());
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes `size` bytes at `offset` of `archive` as the file `name`. On
    // failure nothing is left for it, and a file it was to replace keeps its
    // old content.
    Written write(std::string_view name, int archive, std::uint64_t offset, std::uint64_t size,
                  WriteMode mode = {});

    // The same, with the file's bytes written by `fill`, given the new
    // file's descriptor (positioned at its start), which it must not close.
    using Fill = std::function<Error(int fd)>;
    Written write_with(std::string_view name, const Fill& fill, WriteMode mode = {});

    // Puts a staged replacement in place: written, kept (keep_existing, and
    // an earlier entry made the name meanwhile) or failed.
    Written commit(StagedFile staged);
    // Names a file that write returned unnamed: written; or, when something
    // took the name meanwhile, what the entry does over a name that stands
    // (kept, unchanged, staged, written or failed), as if it had stood
    // before.
    Written name(StagedFile unnamed);

    // Takes back what an entry this run wrote left, found again by the
    // component walk, so that a directory part changed into a link since
    // can at most make it fail: its file, while the name is still the file
    // `id` (Made::status), and one directory made for it.
    void undo_file(std::string_view name, const platform::FileId& id);
    void undo_directory(std::string_view path);

    const Tree& tree() const { return tree_; }

private:
    // Where an entry's bytes are, when they are an archive's.
    struct Source {
        int archive;
        std::uint64_t offset, size;
    };
    Written write_from(std::string_view name, const Fill& fill, WriteMode mode, const Source* source);
    // The status of a replacement just renamed into `place`, from that of
    // its complete file: none where the name no longer shows that file.
    platform::FileStatus status_once_named(const Tree::Place& place, const platform::FileStatus& complete);
    Written create_new(std::string_view name, std::unique_ptr<Tree::Place> place, const Fill& fill,
                       WriteMode mode, const Source* source);
    Written held_for_naming(std::string_view name, std::unique_ptr<Tree::Place> place, int fd,
                            const Fill& fill, WriteMode mode, const Source& source);
    // The one decision for a name under which something stands, in order:
    // keep it (keep_existing); refuse a directory, another file's short
    // name, a protected file; leave a file that holds the entry's bytes
    // already (unless an earlier entry writes the name too); else replace
    // it. (A three-way update is decided before the walk, and leaves out
    // of it what it does not write: see UpdatePlan.) Asked with
    // nothing standing, it says what becomes of whatever appears there
    // before the entry's file is put in place: kept, or replaced. `seen` is
    // what stands, or null where a create found the name taken: what
    // stands is then looked at only past the first case, and where nothing
    // stands any more, the name is `gone`, to be created again.
    struct Decision {
        enum class Kind { keep, refuse, unchanged, replace, gone } kind;
        Error error = {}; // for refuse
    };
    Decision decide(std::string_view name, const Tree::Place& place, const Standing* seen, WriteMode mode,
                    const Source* source);
    Expected<bool> holds_already(std::string_view name, const Tree::Place& place, const Standing& standing,
                                 const Source& source);
    // Does what `decide` said of what stands under the place's name.
    Written settle(std::string_view name, std::unique_ptr<Tree::Place> place, Decision decision,
                   const Fill& fill, WriteMode mode);
    // Writes the entry under a temporary name beside its own, and stages it
    // (parallel) or commits it; `replaces` is whether the rename may go
    // over what stands then. The first time in a run that a temporary is
    // made in a directory, what killed runs left there goes (sweep).
    void sweep(int parent);
    Written write_beside(std::string_view name, std::unique_ptr<Tree::Place> place, const Fill& fill,
                         WriteMode mode, bool replaces);
    // Fills the file from `create` and marks it complete (names it, when
    // `unnamed`), or discards it; `*name_taken` is set when something took
    // its name meanwhile, and `*status` to the file's once it is named.
    Error fill_and_close(int parent, const std::string& leaf, int fd, const Fill& fill,
                         bool unnamed = false, bool* name_taken = nullptr, platform::FileStatus* status = nullptr);
    Written failed(Error error, Tree::Place& place, WriteMode mode);

    Tree tree_;
    WriterOptions options_;
    Io& io_;
    FileSystem& file_system_;
    UnnamedFiles unnamed_files_;
    Copier copier_;
};

} // namespace pakrend::pak
