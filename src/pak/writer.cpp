#include "pak/writer.h"

#include "pak/name_rules.h"
#include "pak/path_components.h"
#include "pak/stop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pakrend::pak {

namespace {

// Temporary names made so far in this process, so that no two are alike.
std::atomic<std::uint64_t> temporaries{0};

// The directories swept of what killed runs left, by identity, so that each
// is listed once a run, whichever writer and thread comes first.
std::mutex swept_mutex;
std::vector<platform::FileId> swept;

Error interrupted()
{
    return Error::fault(Action::write, Reason::interrupted);
}

// `error`, which a fill or a close returned without a path, for `name`.
Error for_name(Error error, std::string_view name)
{
    if (error.path.empty() && error.reason != Reason::interrupted &&
        (error.action == Action::open || error.action == Action::write))
        error.path = name;
    return error;
}

} // namespace

// Where a name lands: the directories opened on the way to it (closed with
// it), the last of them its parent, and its last component; and the
// directories made for it, each with the descriptor of the one it was made
// in, so that taking one back never goes through a path.
struct Tree::Place {
    FileSystem* file_system = nullptr;
    std::vector<int> held;
    int parent = -1;
    std::string leaf;
    struct MadeDirectory {
        int parent;       // the descriptor of the directory it was made in
        std::string leaf;
        std::size_t held; // where its own descriptor is in `held`, or none
    };
    static constexpr std::size_t none = ~std::size_t{0};
    std::vector<MadeDirectory> made;     // in the order made
    std::vector<std::string> made_paths; // the same, by path beneath the root

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place()
    {
        for (auto directory = held.rbegin(); directory != held.rend(); ++directory)
            if (*directory >= 0)
                file_system->close_directory(*directory);
    }

    // Removes the directories made for this name, deepest first; one that
    // another entry has written into meanwhile is not empty, and stays.
    // Each is closed first: Windows removes no directory that is open.
    void remove_made()
    {
        for (auto directory = made.rbegin(); directory != made.rend(); ++directory) {
            if (directory->held != none) {
                file_system->close_directory(held[directory->held]);
                held[directory->held] = -1;
            }
            file_system->remove_directory(directory->parent, directory->leaf);
        }
        made.clear();
        made_paths.clear();
    }
};

int Tree::open_parts(std::string_view directory_part, Place& place, bool make, bool walk) const
{
    // Resolved afresh for every name, never kept: an earlier entry may have
    // replaced a linked directory with a file, and another process may have
    // moved the directory since.
    const bool beneath = !walk && resolution_ == Resolution::beneath;
    if (beneath) {
        int directory = -1;
        const int result = file_system_.open_beneath(root_, std::string(directory_part), directory);
        if (result == 0) {
            place.held.push_back(directory);
            place.parent = directory;
            return 0;
        }
        if (result != ENOSYS && !(result == ENOENT && make))
            return result;
    }
    // One component at a time: where the system cannot resolve beneath in
    // one call, for undoing, and to make what is missing. Each component is
    // first looked up as any name is, so that links inside are followed (if
    // they are at all) and links outside are refused; only a component that
    // does not exist is made, inside the directory reached so far, which is
    // beneath already.
    int current = root_;
    const int result = for_each_component(directory_part, [&](std::string_view part,
                                                              std::string_view prefix) {
        int next = -1;
        int found = ENOSYS; // not asked beneath
        bool made_here = false;
        if (beneath)
            found = file_system_.open_beneath(root_, std::string(prefix), next);
        if (found == ENOSYS)
            found = file_system_.open_directory(current, part, next);
        if (found == ENOENT && make) {
            const int made = file_system_.make_directory(current, part, directory_mode_);
            if (made == 0)
                made_here = true;
            else if (made != EEXIST) { // EEXIST: another thread made it first
                return made;
            }
            found = file_system_.open_directory(current, part, next);
        }
        if (made_here) {
            place.made.push_back({current, std::string(part), found == 0 ? place.held.size() : Place::none});
            place.made_paths.emplace_back(prefix);
        }
        if (found != 0)
            return found;
        place.held.push_back(next);
        current = next;
        return 0;
    });
    place.parent = current;
    return result;
}

Error Tree::resolve(std::string_view name, Place& place, bool make, bool walk) const
{
    place.file_system = &file_system_;
    place.parent = root_;
    if (Error error = check_output_name(name))
        return error;
    const std::size_t slash = last_separator(name);
    place.leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (slash == std::string_view::npos)
        return success();
    const int result = open_parts(name.substr(0, slash), place, make, walk);
    if (result == EXDEV || result == ELOOP) // an escape, or a link the walk refuses
        return Error::fault(Action::write, Reason::leaves_directory, name);
    if (result != 0)
        return Error::system(Action::open, result, name);
    return success();
}

Error Tree::open_for_reading(std::string_view name, int& fd) const
{
    Place place;
    if (Error error = resolve(name, place, false))
        return error;
    if (const int result = file_system_.open_for_reading(place.parent, place.leaf, fd))
        return Error::system(Action::open, result, name);
    return success();
}

Error Tree::inspect(std::string_view name, Standing& standing) const
{
    Place place;
    if (Error error = resolve(name, place, false))
        return error;
    if (const int result = file_system_.inspect(place.parent, place.leaf, standing))
        return Error::system(Action::open, result, name);
    return success();
}

Error Tree::read_names(std::string_view name, std::vector<std::string>& names,
                       std::vector<Standing::Kind>* kinds) const
{
    if (name.empty()) {
        if (const int result = file_system_.read_names(root_, names, kinds))
            return Error::system(Action::open, result, ".");
        return success();
    }
    Place place;
    if (Error error = resolve(name, place, false))
        return error;
    int directory = -1;
    if (const int result = file_system_.open_directory(place.parent, place.leaf, directory))
        return Error::system(Action::open, result, name);
    const int result = file_system_.read_names(directory, names, kinds);
    file_system_.close_directory(directory);
    if (result != 0)
        return Error::system(Action::open, result, name);
    return success();
}

Error Tree::open_beneath(const std::string& path, int& fd) const
{
    if (resolution_ == Resolution::beneath) {
        const int result = file_system_.open_file_beneath(root_, path, fd);
        if (result == 0)
            return success();
        if (result == EXDEV)
            return Error::fault(Action::write, Reason::leaves_directory, path);
        if (result != ENOSYS)
            return Error::system(Action::open, result, path);
    }
    // The component walk, which refuses every link, the last component's
    // too.
    Error error = open_for_reading(path, fd);
    if (error.reason == Reason::system && error.error_number == ELOOP)
        return Error::fault(Action::write, Reason::leaves_directory, path);
    return error;
}

// A complete temporary file beside the name it is to replace, still open
// (on Windows still marked for deletion), with the directories on the way
// held. Dropped uncommitted, it is removed.
class Staged {
public:
    Staged(std::unique_ptr<Tree::Place> place, std::string temporary, int fd, bool unnamed,
           std::string name, bool parallel)
        : place(std::move(place)), temporary(std::move(temporary)), fd(fd), unnamed(unnamed),
          name(std::move(name)), parallel(parallel)
    {
    }
    // A new file made unnamed, complete, for its own name (name_apart).
    Staged(std::unique_ptr<Tree::Place> place, int fd, std::string name, bool parallel, int archive,
           std::uint64_t offset, std::uint64_t size)
        : place(std::move(place)), fd(fd), unnamed(true), name(std::move(name)), parallel(parallel),
          archive(archive), offset(offset), size(size)
    {
    }
    ~Staged()
    {
        if (fd >= 0)
            place->file_system->discard(place->parent, temporary, fd);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    std::unique_ptr<Tree::Place> place;
    std::string temporary;
    int fd;
    bool unnamed; // the temporary is named only at the commit
    std::string name;
    bool parallel; // written as one of several at once
    bool replaces = true; // the rename may go over what stands by then
    // For a new file's own name, where its bytes are, to write them again
    // should the name be taken by the time it is named.
    int archive = -1;
    std::uint64_t offset = 0, size = 0;
};

void DropStaged::operator()(Staged* staged) const
{
    delete staged;
}

Written::Written() = default;
Written::~Written() = default;
Written::Written(Written&&) noexcept = default;
Written& Written::operator=(Written&&) noexcept = default;

Writer::Writer(int directory, WriterOptions options, Io& io, FileSystem& file_system)
    : tree_(directory, file_system, options.resolution, options.directory_mode), options_(std::move(options)), io_(io),
      file_system_(file_system), unnamed_files_(file_system),
      copier_(io, options_.buffer_limit, options_.moving, options_.kernel_above, options_.watcher)
{
}

Writer::~Writer() = default;

Written Writer::write(std::string_view name, int archive, std::uint64_t offset, std::uint64_t size,
                      WriteMode mode)
{
    const Source source{archive, offset, size};
    mode.unnamed = mode.unnamed || size > options_.kernel_above;
    return write_from(
        name, [&](int fd) { return copier_.copy(archive, offset, size, fd); }, mode, &source);
}

Written Writer::failed(Error error, Tree::Place& place, WriteMode mode)
{
    Written out;
    out.error = std::move(error);
    // Several entries at once: another may be about to write into a
    // directory made for this one, so the walk removes them once all stop.
    if (mode.parallel)
        out.made.directories = std::move(place.made_paths);
    else
        place.remove_made();
    return out;
}

Written Writer::write_with(std::string_view name, const Fill& fill, WriteMode mode)
{
    return write_from(name, fill, mode, nullptr);
}

Written Writer::write_from(std::string_view name, const Fill& fill, WriteMode mode, const Source* source)
{
    auto place = std::make_unique<Tree::Place>();
    if (stop_requested())
        return failed(interrupted(), *place, mode);
    if (Error error = tree_.resolve(name, *place, options_.make_dirs))
        return failed(std::move(error), *place, mode);
    if (!mode.replace_only)
        return create_new(name, std::move(place), fill, mode, source);
    Standing standing;
    if (const int result = file_system_.inspect(place->parent, place->leaf, standing))
        return failed(Error::system(Action::open, result, name), *place, mode);
    Decision decision = decide(name, *place, &standing, mode, source);
    // Nothing stands yet (an earlier entry writes the name, and has not
    // yet): what appears before the rename is kept or replaced, as decided.
    if (standing.kind == Standing::Kind::none)
        return write_beside(name, std::move(place), fill, mode, decision.kind == Decision::Kind::replace);
    return settle(name, std::move(place), std::move(decision), fill, mode);
}

Error Writer::fill_and_close(int parent, const std::string& leaf, int fd, const Fill& fill,
                             bool unnamed, bool* name_taken, platform::FileStatus* status)
{
    Error error = fill(fd);
    if (!error && stop_requested())
        error = interrupted();
    if (!error) {
        if (const int result = file_system_.keep(parent, leaf, fd, unnamed)) {
            if (result == EEXIST && name_taken)
                *name_taken = true;
            error = Error::system(Action::write, result);
        }
    }
    if (!error && status) {
        if (const int result = file_system_.status(fd, *status))
            error = Error::system(Action::write, result);
    }
    if (error) {
        file_system_.discard(parent, leaf, fd);
        return error;
    }
    // A failed close can be the first sign of a full disk (NFS reports it
    // only there), so it counts as a failed write.
    if (io_.close(fd) != 0) {
        error = Error::system(Action::write, errno);
        file_system_.remove_file(parent, leaf);
    }
    return error;
}

Written Writer::create_new(std::string_view name, std::unique_ptr<Tree::Place> place,
                           const Fill& fill, WriteMode mode, const Source* source)
{
    // Most outputs do not exist yet: an exclusive create makes the file and
    // proves it new, so it can be neither a protected file nor anyone's old
    // data. Asked to (mode.unnamed) and where it can, the file has no name
    // until it is complete, and is then named only where nothing stands.
    for (int attempt = 0;; ++attempt) {
        if (stop_requested())
            return failed(interrupted(), *place, mode);
        int fd = -1;
        // A large entry (mode.unnamed) is named here, once the name was
        // seen free: written in vain, it would cost more than the naming
        // thread saves.
        const bool apart = mode.name_apart && !mode.unnamed && source && attempt == 0;
        bool unnamed = mode.unnamed || apart;
        int result = unnamed_files_.create(place->parent, place->leaf, fd, options_.file_mode, unnamed,
                                           /*look_first=*/!apart);
        if (result == 0 && unnamed && apart)
            return held_for_naming(name, std::move(place), fd, fill, mode, *source);
        if (result == 0) {
            bool name_taken = false;
            Written out;
            Error error = fill_and_close(place->parent, place->leaf, fd, fill, unnamed, &name_taken,
                                         mode.parallel || options_.status_of_written ? &out.made.status : nullptr);
            if (!error) {
                out.status = Written::Status::written;
                out.made.file = true;
                out.made.directories = std::move(place->made_paths);
                return out;
            }
            if (!name_taken)
                return failed(for_name(std::move(error), name), *place, mode);
            result = EEXIST; // made while this one was written: as if it had stood before
        }
        if (result != EEXIST)
            return failed(Error::system(Action::open, result, name), *place, mode);
        Decision decision = decide(name, *place, nullptr, mode, source);
        if (decision.kind != Decision::Kind::gone)
            return settle(name, std::move(place), std::move(decision), fill, mode);
        // Gone between the two calls: try the create again, a few times.
        if (attempt == 8)
            return failed(Error::system(Action::open, ENOENT, name), *place, mode);
    }
}

Written Writer::held_for_naming(std::string_view name, std::unique_ptr<Tree::Place> place, int fd,
                                const Fill& fill, WriteMode mode, const Source& source)
{
    Error error = fill(fd);
    if (!error && stop_requested())
        error = interrupted();
    if (error) {
        file_system_.discard(place->parent, place->leaf, fd);
        return failed(for_name(std::move(error), name), *place, mode);
    }
    // The directories made for it are the walk's to know now, and to take
    // back should it fail; the naming reports none.
    Written out;
    out.status = Written::Status::unnamed;
    out.made.directories = std::move(place->made_paths);
    place->made.clear();
    out.staged.reset(new Staged(std::move(place), fd, std::string(name), mode.parallel, source.archive,
                                source.offset, source.size));
    return out;
}

Written Writer::name(StagedFile unnamed)
{
    const WriteMode mode{.parallel = unnamed->parallel};
    Tree::Place& place = *unnamed->place;
    if (stop_requested())
        return failed(interrupted(), place, mode);
    const int fd = unnamed->fd;
    unnamed->fd = -1;
    bool name_taken = false;
    Written out;
    Error error = fill_and_close(place.parent, place.leaf, fd, [](int) { return success(); },
                                 /*unnamed=*/true, &name_taken, &out.made.status);
    if (!error) {
        out.status = Written::Status::written;
        out.made.file = true;
        return out;
    }
    if (!name_taken)
        return failed(for_name(std::move(error), unnamed->name), place, mode);
    // Something stands there now: the entry goes the way of one whose name
    // stood before, its bytes written again if it replaces it.
    const Source source{unnamed->archive, unnamed->offset, unnamed->size};
    return create_new(
        unnamed->name, std::move(unnamed->place),
        [&](int out) { return copier_.copy(source.archive, source.offset, source.size, out); },
        {.parallel = mode.parallel, .unnamed = source.size > options_.kernel_above}, &source);
}

// Whether the file under the place's name already holds the entry's bytes:
// one that may be left (may_be_left) of the entry's size, read through. An
// error when the archive fails, and when the file cannot be opened for want
// of descriptors or memory.
Expected<bool> Writer::holds_already(std::string_view name, const Tree::Place& place,
                                     const Standing& standing, const Source& source)
{
    if (!may_be_left(standing) || standing.size != source.size)
        return false;
    int fd = -1;
    if (const int result = file_system_.open_for_reading(place.parent, place.leaf, fd)) {
        // A file that cannot be read is not the same; but out of
        // descriptors or memory, which other threads may hold for a moment,
        // nothing is known, and the entry fails as a shortage (retried in
        // table order) rather than replace a file that may be the same,
        // breaking its links, or call it a conflict.
        if (result == EMFILE || result == ENFILE || result == ENOMEM)
            return Error::system(Action::open, result, name);
        return false;
    }
    Expected<bool> same = copier_.same_bytes(source.archive, source.offset, source.size, fd);
    io_.close(fd);
    return same;
}

Writer::Decision Writer::decide(std::string_view name, const Tree::Place& place, const Standing* seen,
                                WriteMode mode, const Source* source)
{
    using Kind = Decision::Kind;
    if (options_.keep_existing)
        return {Kind::keep};
    Standing looked; // what a create found standing, looked at only now that it matters
    if (!seen) {
        if (const int result = file_system_.inspect(place.parent, place.leaf, looked))
            return {Kind::refuse, Error::system(Action::open, result, name)};
        if (looked.kind == Standing::Kind::none)
            return {Kind::gone};
        seen = &looked;
    }
    const Standing& standing = *seen;
    if (standing.kind == Standing::Kind::none)
        return {Kind::replace};
    if (standing.kind == Standing::Kind::directory)
        return {Kind::refuse, Error::system(Action::open, EISDIR, name)};
    if (standing.short_name)
        return {Kind::refuse, Error::fault(Action::write, Reason::short_name, name)};
    // A protected file under another name, or a link that leads to one:
    // replacing the name would not touch its bytes, but what is extracted
    // would no longer sit beside the archive it came from, and a new
    // archive would lose its own input.
    for (const Protected& file : options_.protected_files)
        if (standing.id == file.id || (standing.kind == Standing::Kind::link && standing.target == file.id))
            return {Kind::refuse, Error::fault(Action::write, file.reason, name)};
    if (!source) // bytes made by a fill: nothing to compare
        return {Kind::replace};
    // A file that holds the entry's bytes already is left as it is: its
    // inode, links, mode and times. Not when an earlier entry writes the
    // name too (replace_only): what stands may then be about to change.
    if (!mode.replace_only) {
        Expected<bool> same = holds_already(name, place, standing, *source);
        if (!same.ok())
            return {Kind::refuse, std::move(same.error())};
        if (same.value())
            return {Kind::unchanged};
    }
    return {Kind::replace};
}

Written Writer::settle(std::string_view name, std::unique_ptr<Tree::Place> place, Decision decision,
                       const Fill& fill, WriteMode mode)
{
    Written out;
    switch (decision.kind) {
    case Decision::Kind::keep: out.status = Written::Status::kept; return out;
    case Decision::Kind::refuse: return failed(std::move(decision.error), *place, mode);
    case Decision::Kind::unchanged: out.status = Written::Status::unchanged; return out;
    case Decision::Kind::gone: // the caller's to create again, so never here
        return failed(Error::system(Action::open, ENOENT, name), *place, mode);
    case Decision::Kind::replace: break;
    }
    return write_beside(name, std::move(place), fill, mode, /*replaces=*/true);
}

Written Writer::write_beside(std::string_view name, std::unique_ptr<Tree::Place> place, const Fill& fill,
                             WriteMode mode, bool replaces)
{
    sweep(place->parent);
    std::string temporary;
    int fd = -1;
    bool unnamed = mode.unnamed;
    for (;;) {
        if (stop_requested())
            return failed(interrupted(), *place, mode);
        temporary = temporary_prefix + std::to_string(platform::process_id()) + "-" +
                    std::to_string(temporaries.fetch_add(1));
        unnamed = mode.unnamed;
        const int result = unnamed_files_.create(place->parent, temporary, fd, options_.file_mode, unnamed);
        if (result == 0)
            break;
        if (result != EEXIST)
            return failed(Error::system(Action::open, result, name), *place, mode);
    }
    Error error = fill(fd);
    if (!error && stop_requested())
        error = interrupted();
    if (error) {
        file_system_.discard(place->parent, temporary, fd);
        return failed(for_name(std::move(error), name), *place, mode);
    }
    // Written out now, on this thread, rather than by the rename over the
    // old file, which holds the directory's lock and comes in turn (a large
    // entry's, left to the system, is written out as it will).
    if (!mode.unnamed)
        file_system_.start_writing_out(fd, 0, 0);
    StagedFile staged(new Staged(std::move(place), std::move(temporary), fd, unnamed,
                                 std::string(name), mode.parallel));
    staged->replaces = replaces;
    if (!mode.parallel)
        return commit(std::move(staged));
    Written out;
    out.status = Written::Status::staged;
    out.made.directories = staged->place->made_paths;
    out.staged = std::move(staged);
    return out;
}

void Writer::sweep(int parent)
{
    // A run killed between naming a complete replacement under its
    // temporary name and renaming it over the old file (a few milliseconds)
    // leaves it there, named after a process that is gone. Nothing else
    // bears such a name but a file of the folder's own under it (an
    // archive may hold any name), which is spared; a temporary of a process
    // that still runs (another pakrend writing here) is its own.
    platform::FileStatus status;
    if (file_system_.status(parent, status) != 0)
        return;
    {
        std::lock_guard lock(swept_mutex);
        if (std::find(swept.begin(), swept.end(), status.id) != swept.end())
            return;
        swept.push_back(status.id);
    }
    std::vector<std::string> names;
    if (file_system_.read_names(parent, names) != 0)
        return;
    for (const std::string& leaf : names) {
        const long owner = temporary_owner(leaf);
        if (owner == 0 || owner == platform::process_id() || !platform::process_gone(owner) ||
            (options_.spared && options_.spared(leaf)))
            continue;
        Standing standing;
        if (file_system_.inspect(parent, leaf, standing) == 0 && standing.kind == Standing::Kind::file)
            file_system_.remove_file(parent, leaf);
    }
}

Written Writer::commit(StagedFile staged)
{
    const WriteMode mode{.parallel = staged->parallel};
    Tree::Place& place = *staged->place;
    if (stop_requested())
        return failed(interrupted(), place, mode);
    const int fd = staged->fd;
    staged->fd = -1;
    platform::FileStatus complete;
    if (Error error = fill_and_close(place.parent, staged->temporary, fd, [](int) { return success(); },
                                     staged->unnamed, nullptr, options_.status_of_written ? &complete : nullptr))
        return failed(for_name(std::move(error), staged->name), place, mode);
    const int result = file_system_.rename(place.parent, staged->temporary, place.leaf, staged->replaces);
    Written out;
    if (result == 0) {
        out.status = Written::Status::written;
        if (options_.status_of_written)
            out.made.status = status_once_named(place, complete);
        return out;
    }
    file_system_.remove_file(place.parent, staged->temporary);
    if (result == EEXIST && !staged->replaces) {
        out.status = Written::Status::kept; // made meanwhile, and decided to be kept
        return out;
    }
    return failed(Error::system(Action::write, result, staged->name), place, mode);
}

platform::FileStatus Writer::status_once_named(const Tree::Place& place, const platform::FileStatus& complete)
{
    // The rename changed the file's status change time (on Linux), so the
    // status taken of the complete file before it is not the one its name
    // shows. The name is looked at at once, and its status taken only
    // where it is still that file, with the size and modification time it
    // had: a file put there since, or written to, has none. (The descriptor
    // is closed before the rename, which is where a full disk on a network
    // file system shows, so that a failed close leaves the old file.)
    Standing standing;
    platform::FileStatus named;
    if (complete.times && file_system_.inspect(place.parent, place.leaf, standing) == 0 &&
        standing.kind == Standing::Kind::file && standing.id == complete.id && standing.size == complete.size &&
        standing.modified == complete.modified) {
        named = complete;
        named.changed = standing.changed;
    }
    return named;
}

void Writer::undo_file(std::string_view name, const platform::FileId& id)
{
    // Another process may have put a file of its own under the name since
    // (a rename over it): that one stays.
    Tree::Place place;
    Standing standing;
    if (!tree_.resolve(name, place, false, /*walk=*/true) &&
        file_system_.inspect(place.parent, place.leaf, standing) == 0 && standing.kind == Standing::Kind::file &&
        standing.id == id)
        file_system_.remove_file(place.parent, place.leaf);
}

void Writer::undo_directory(std::string_view path)
{
    Tree::Place place;
    if (!tree_.resolve(path, place, false, /*walk=*/true))
        file_system_.remove_directory(place.parent, place.leaf);
}

} // namespace pakrend::pak
