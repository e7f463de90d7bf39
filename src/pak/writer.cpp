#include "pak/writer.h"

#include "pak/path_components.h"
#include "pak/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pakrend::pak {

namespace {

constexpr mode_t new_file_mode = S_IRUSR | S_IWUSR; // 0600, for every file made

// What the signal handler knows of each writer: the file it has created and
// not yet finished, by its directory's descriptor and its name there. The
// handler may only make system calls, so the name sits in a fixed buffer.
enum : int {
    idle,     // nothing of this writer's is on disk unfinished
    creating, // an exclusive create is under way: whether it made a file is not known yet
    written,  // `leaf` in `parent` is this writer's and unfinished
};

struct InFlight {
    std::atomic<bool> taken{false};
    std::atomic<int> state{idle};
    int parent = -1;
    char leaf[max_leaf_size + 1] = {};
};

constexpr int max_slots = 64;
InFlight in_flight[max_slots];
// A signal that arrived while a create was under way, to be acted on once it
// is known whether the create made a file.
std::atomic<int> pending_signal{0};

// Removes every unfinished file and ends the process by `signal_number`, as
// its default action would have. Only async-signal-safe calls.
[[noreturn]] void die_of(int signal_number)
{
    for (InFlight& slot : in_flight)
        if (slot.state.load() == written)
            ::unlinkat(slot.parent, slot.leaf, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &default_action, nullptr);
    sigset_t unblock;
    ::sigemptyset(&unblock);
    ::sigaddset(&unblock, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number); // not reached: the default action ends the process
}

extern "C" void on_terminating_signal(int signal_number)
{
    for (InFlight& slot : in_flight) {
        if (slot.state.load() == creating) {
            // Removing by name now could remove a file that the create found
            // already there; the writer finishes the create and then dies.
            pending_signal.store(signal_number);
            return;
        }
    }
    die_of(signal_number);
}

int take_slot()
{
    for (int i = 0; i < max_slots; ++i) {
        bool expected = false;
        if (in_flight[i].taken.compare_exchange_strong(expected, true))
            return i;
    }
    return -1; // more writers than slots: this one's files are not cleaned up on a signal
}

// Marks the start of an exclusive create of `leaf` in `parent`.
void begin_create(int slot, int parent, const char* leaf)
{
    if (slot < 0)
        return;
    InFlight& entry = in_flight[slot];
    entry.parent = parent;
    std::strncpy(entry.leaf, leaf, max_leaf_size); // leaf is at most max_leaf_size bytes
    entry.state.store(creating);
}

// Marks the end of the create, and acts on a signal that arrived during it.
void end_create(int slot, bool created)
{
    if (slot < 0)
        return;
    in_flight[slot].state.store(created ? written : idle);
    if (const int signal_number = pending_signal.load())
        die_of(signal_number);
}

void finish(int slot)
{
    if (slot >= 0)
        in_flight[slot].state.store(idle);
}

// Creates `leaf` in `parent` exclusively: never through a link, never into
// an existing file, FIFO or device. Returns the descriptor, or -1 with errno.
int create_exclusive(int slot, int parent, const char* leaf)
{
    begin_create(slot, parent, leaf);
    const int fd = ::openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            new_file_mode);
    const int error_number = errno;
    end_create(slot, fd >= 0);
    errno = error_number;
    return fd;
}

// Opens directory `path` beneath `directory` one component at a time,
// following no link. Returns 0 and the descriptor, or an errno; ELOOP for a
// component that is a symbolic link.
int open_by_components(int directory, const std::string& path, int& fd)
{
    int current = ::openat(directory, ".", platform::directory_flags);
    if (current < 0)
        return errno;
    const int result = for_each_component(path, [&](std::string_view part_view, std::string_view) {
        const std::string part(part_view);
        const int next =
            ::openat(current, part.c_str(), platform::directory_flags | O_NOFOLLOW);
        int error_number = errno;
        if (next < 0 && error_number == ENOTDIR) {
            // With O_NOFOLLOW a link is no directory (O_PATH reaches the
            // link itself): tell a link from a file.
            struct stat st;
            if (::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error_number = ELOOP;
        }
        ::close(current);
        current = next;
        return next < 0 ? error_number : 0;
    });
    if (result != 0)
        return result;
    fd = current;
    return 0;
}

} // namespace

Writer::Writer(int directory, platform::FileId archive, Io& io, Resolution resolution,
               WriterOptions options)
    : directory_(directory), archive_(archive), io_(io), resolution_(resolution), options_(options), copier_(io), slot_(take_slot()),
      pid_(static_cast<long>(::getpid()))
{
}

Writer::~Writer()
{
    if (slot_ >= 0)
        in_flight[slot_].taken.store(false);
}

// Where a name lands: its directory, as a descriptor, and its last component.
struct Writer::Place {
    int parent = -1;
    bool owned = false; // parent was opened for this name, and is closed with it
    char leaf[max_leaf_size + 1] = {};

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place()
    {
        if (owned)
            ::close(parent);
    }
};

Error Writer::open_parent(std::string_view directory_part, int& parent, Turn* turn) const
{
    // Resolved afresh for every name, never kept: an earlier entry may have
    // replaced a linked directory with a file, and another process may have
    // moved the directory since.
    const std::string path(directory_part);
    int fd = -1;
    int result = -1;
    if (resolution_ == Resolution::beneath) {
        result = platform::open_beneath(directory_, path, fd);
        if (result == EXDEV) // RESOLVE_BENEATH's answer to an escape
            return Error::fault(Action::write, Reason::leaves_directory);
    }
    if (result == -1) {
        result = open_by_components(directory_, path, fd);
        if (result == ELOOP)
            return Error::fault(Action::write, Reason::leaves_directory);
    }
    if (result == ENOENT && options_.make_dirs)
        result = make_directories(path, fd, turn);
    if (result == EXDEV || result == ELOOP)
        return Error::fault(Action::write, Reason::leaves_directory);
    if (result != 0)
        return Error::system(Action::open, result);
    parent = fd;
    return success();
}

int Writer::make_directories(const std::string& path, int& fd, Turn* turn) const
{
    // Each component is first looked up beneath the output directory, as
    // any name is, so that links inside are followed and links outside are
    // refused; only a component that does not exist is made, inside the
    // directory reached so far, which is beneath already.
    int current = ::openat(directory_, ".", platform::directory_flags);
    if (current < 0)
        return errno;
    const int result = for_each_component(path, [&](std::string_view part_view,
                                                    std::string_view prefix_view) {
        const std::string part(part_view);
        const std::string prefix(prefix_view);
        int next = -1;
        int found = -1;
        if (resolution_ == Resolution::beneath)
            found = platform::open_beneath(directory_, prefix, next);
        if (found == -1)
            found = open_by_components(directory_, prefix, next);
        if (found == ENOENT) {
            if (::mkdirat(current, part.c_str(), S_IRWXU) == 0) {
                if (turn)
                    turn->made_directories.push_back(prefix);
            } else if (errno != EEXIST) { // EEXIST: another thread made it first
                found = errno;
                ::close(current);
                current = -1;
                return found;
            }
            next = ::openat(current, part.c_str(), platform::directory_flags | O_NOFOLLOW);
            found = next >= 0 ? 0 : errno;
        }
        ::close(current);
        current = next;
        return found;
    });
    if (result != 0) {
        if (current >= 0)
            ::close(current);
        return result;
    }
    fd = current;
    return 0;
}

Error Writer::fill_and_close(int fd, const Fill& fill)
{
    Error error = fill(fd);
    // A failed close can be the first sign of a full disk (NFS reports it
    // only there), so it counts as a failed write.
    if (io_.close(fd) != 0 && !error)
        error = Error::system(Action::write, errno);
    return error;
}

Error Writer::resolve(std::string_view name, Place& place, Turn* turn) const
{
    if (Error error = check_output_name(name))
        return error;
    const std::size_t slash = last_separator(name);
    const std::string_view leaf_view = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::memcpy(place.leaf, leaf_view.data(), leaf_view.size());
    place.leaf[leaf_view.size()] = '\0';

    place.parent = directory_;
    if (slash != std::string_view::npos) {
        if (Error error = open_parent(name.substr(0, slash), place.parent, turn)) {
            error.path = name;
            return error;
        }
        place.owned = true;
    }
    return success();
}

Error Writer::open_for_reading(std::string_view name, int& fd) const
{
    Place place;
    if (Error error = resolve(name, place))
        return error;
    fd = ::openat(place.parent, place.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Error::system(Action::open, errno, name);
    return success();
}

Error Writer::create_or_replace(std::string_view name, const Fill& fill, Turn* turn)
{
    Place place;
    if (Error error = resolve(name, place, turn))
        return error;
    const int parent = place.parent;
    const char* leaf = place.leaf;

    struct stat existing;
    if (turn && turn->replace_only) {
        const bool exists = ::fstatat(parent, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT)
            return Error::system(Action::open, errno, name);
        if (exists && options_.keep_existing) {
            turn->kept = true;
            return success();
        }
        return replace(parent, leaf, exists ? &existing : nullptr, name, fill, turn);
    }

    // Most outputs do not exist yet: one exclusive create makes the file and
    // proves it new, so it can be neither the archive nor anyone's old data.
    for (int attempt = 0;; ++attempt) {
        const int fd = create_exclusive(slot_, parent, leaf);
        if (fd >= 0) {
            Error error = fill_and_close(fd, fill);
            if (error) {
                ::unlinkat(parent, leaf, 0);
                error.path = name;
            } else if (turn) {
                turn->created = true;
            }
            finish(slot_);
            return error;
        }
        if (errno != EEXIST)
            return Error::system(Action::open, errno, name);
        if (options_.keep_existing) {
            if (turn)
                turn->kept = true;
            return success();
        }

        if (::fstatat(parent, leaf, &existing, AT_SYMLINK_NOFOLLOW) == 0)
            return replace(parent, leaf, &existing, name, fill, turn);
        // Gone between the two calls: try the create again, a few times.
        if (errno != ENOENT || attempt == 8)
            return Error::system(Action::open, errno, name);
    }
}

Error Writer::replace(int parent, const char* leaf, const struct stat* existing,
                      std::string_view name, const Fill& fill, Turn* turn)
{
    if (existing) {
        if (S_ISDIR(existing->st_mode))
            return Error::system(Action::open, EISDIR, name);
        auto is_archive = [this](const struct stat& st) {
            return platform::FileId{static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino)} == archive_;
        };
        // The archive under another name, or a link that leads to it:
        // replacing the name would not touch the archive's bytes, but what
        // is extracted would no longer sit beside the archive it came from.
        struct stat target;
        if (is_archive(*existing) ||
            (S_ISLNK(existing->st_mode) && ::fstatat(parent, leaf, &target, 0) == 0 &&
             is_archive(target)))
            return Error::fault(Action::write, Reason::overwrites_archive, name);
    }

    char temporary[sizeof temporary_prefix + 48];
    int fd = -1;
    while (fd < 0) {
        std::snprintf(temporary, sizeof temporary, "%s%ld-%d-%llu", temporary_prefix, pid_, slot_,
                      static_cast<unsigned long long>(temporaries_++));
        fd = create_exclusive(slot_, parent, temporary);
        if (fd < 0 && errno != EEXIST)
            return Error::system(Action::open, errno, name);
    }
    Error error = fill_and_close(fd, fill);
    // Replacements take effect in table order, so that an earlier entry's
    // failure leaves every later entry's old file as it was.
    if (!error && turn && turn->ordering && !turn->ordering->wait_for_turn(turn->index))
        error = Error::fault(Action::write, Reason::cancelled);
    if (!error) {
        const int result = commit(parent, temporary, leaf);
        if (result == EEXIST && options_.keep_existing && turn) {
            turn->kept = true; // an earlier entry made the name meanwhile
            error = Error::fault(Action::write, Reason::cancelled);
        } else if (result != 0) {
            error = Error::system(Action::write, result);
        }
    }
    if (error) {
        ::unlinkat(parent, temporary, 0);
        error.path = name;
        if (turn && turn->kept)
            error = success();
    }
    finish(slot_);
    return error;
}

// Puts the finished temporary file in place of `leaf`: over whatever is
// there, or, when existing names are kept, only if none is there.
int Writer::commit(int parent, const char* temporary, const char* leaf) const
{
    if (!options_.keep_existing)
        return ::renameat(parent, temporary, parent, leaf) == 0 ? 0 : errno;
    return platform::rename_without_replacing(parent, temporary, leaf);
}

void Writer::remove(std::string_view name)
{
    Place place;
    if (!resolve(name, place))
        ::unlinkat(place.parent, place.leaf, 0);
}

void remove_partial_output_on_signals()
{
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    action.sa_flags = SA_RESTART;
    // Every signal whose default action ends the process, but for SIGKILL
    // and SIGSTOP, which cannot be caught, and those that report a fault of
    // the process itself (SIGSEGV and the like), after which nothing is safe.
    const int signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                           SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR};
    ::sigemptyset(&action.sa_mask);
    for (const int signal_number : signals)
        ::sigaddset(&action.sa_mask, signal_number);
    for (const int signal_number : signals) {
        struct sigaction previous {};
        // A signal the caller ignores (nohup's SIGHUP) stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            ::sigaction(signal_number, &action, nullptr);
    }
}

} // namespace pakrend::pak
