// The file system on Linux and other Unix systems: the *at calls on
// directory descriptors. What differs between them (openat2, renameat2) is in
// their platform files.
#include "pak/file_system.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pakrend::pak {

namespace {


platform::FileId id_of(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether the file open as `fd` has no name (one made unnamed, not yet
// named, or one whose last name was removed).
bool has_no_name(int fd, struct stat& st)
{
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// What a directory's entry says of a name, where the file system says it.
Standing::Kind kind_of(unsigned char type)
{
    switch (type) {
    case DT_UNKNOWN: return Standing::Kind::none;
    case DT_REG: return Standing::Kind::file;
    case DT_DIR: return Standing::Kind::directory;
    case DT_LNK: return Standing::Kind::link;
    default: return Standing::Kind::other;
    }
}

// Files renamed over, each held by a descriptor that reaches it without
// opening it (platform::hold_file) until a thread of their own closes it.
// Whatever drops the last reference to a replaced file frees it: its blocks
// go back to the file system (and are discarded, on a disk mounted so),
// which on ext4 costs more than the rename itself, and a walk puts its
// replacements in place one after another, in table order. Closed here,
// the freeing runs beside the renames that follow; whatever is still held
// when the process ends, the system closes as it ends. In a child of a
// fork (which has none of these threads), where no thread can be had and
// where many wait, the renaming thread closes its own.
class Retired {
public:
    static Retired& instance()
    {
        static Retired* retired = new Retired; // never destroyed: its thread may wait on it to the end
        return *retired;
    }

    void hand(int fd)
    {
        if (::getpid() == owner_) {
            std::unique_lock lock(mutex_);
            if (!started_) {
                started_ = true;
                for (unsigned i = 0; i < threads; ++i) {
                    try {
                        std::thread([this] { close_handed(); }).detach();
                        running_ = true;
                    } catch (const std::system_error&) {
                        break;
                    }
                }
            }
            if (running_ && waiting_.size() < most_waiting) {
                waiting_.push_back(fd);
                handed_.notify_one();
                return;
            }
        }
        ::close(fd);
    }

private:
    // Few, beside the descriptors a walk holds (parked replacements, files
    // waiting to be named) under the usual limit of 1024.
    static constexpr std::size_t most_waiting = 64;
    // Freeing files serializes in the file system's journal: past four
    // threads it gained little (bench/README.md, "Over a recorded tree").
    const unsigned threads = std::min(4u, platform::usable_cpus());

    void close_handed()
    {
        // Signals are for the thread that takes them as a stop (stop.h),
        // never for one that only closes files.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::vector<int> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                handed_.wait(lock, [&] { return !waiting_.empty(); });
                // A share of what waits, so that the others take the rest.
                const std::size_t share = (waiting_.size() + threads - 1) / threads;
                batch.assign(waiting_.end() - static_cast<std::ptrdiff_t>(share), waiting_.end());
                waiting_.resize(waiting_.size() - share);
            }
            for (const int fd : batch)
                ::close(fd);
            batch.clear();
        }
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_; // guards what follows
    std::condition_variable handed_;
    std::vector<int> waiting_;
    bool started_ = false, running_ = false;
};

class UnixFileSystem final : public FileSystem {
public:
    int open_directory(int parent, std::string_view leaf, int& directory) override
    {
        const std::string name(leaf);
        directory = ::openat(parent, name.c_str(), platform::directory_flags | O_NOFOLLOW);
        if (directory >= 0)
            return 0;
        const int error_number = errno;
        if (error_number == ENOTDIR) {
            // With O_NOFOLLOW a link is no directory (O_PATH reaches the
            // link itself): tell a link from a file.
            struct stat st;
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return ELOOP;
        }
        return error_number;
    }

    int open_beneath(int root, const std::string& path, int& directory) override
    {
        return platform::open_beneath(root, path, directory);
    }

    int close_directory(int directory) override { return ::close(directory) == 0 ? 0 : errno; }

    int make_directory(int parent, std::string_view leaf, unsigned mode) override
    {
        return ::mkdirat(parent, std::string(leaf).c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    }

    int create(int parent, std::string_view leaf, int& fd, unsigned mode, bool unnamed) override
    {
        if (unnamed)
            return platform::create_unnamed(parent, mode, fd);
        fd = ::openat(parent, std::string(leaf).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
        return fd >= 0 ? 0 : errno;
    }

    bool shows_unnamed(int fd) override { return platform::names_through_proc(fd); }

    int keep(int parent, std::string_view leaf, int fd, bool unnamed) override
    {
        return unnamed ? platform::name_unnamed(fd, parent, std::string(leaf).c_str()) : 0;
    }

    void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length) override
    {
        platform::start_writing_out(fd, offset, length);
    }

    int discard(int parent, std::string_view leaf, int fd) override
    {
        // An unnamed file goes with its descriptor; so does one whose name
        // another process removed, and the name, if anything stands there
        // now, is not ours.
        struct stat st;
        const int result =
            has_no_name(fd, st) ? 0 : ::unlinkat(parent, std::string(leaf).c_str(), 0) == 0 ? 0 : errno;
        ::close(fd);
        return result;
    }

    int inspect(int parent, std::string_view leaf, Standing& out) override
    {
        const std::string name(leaf);
        out = {};
        struct stat st;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        out.id = id_of(st);
        out.size = static_cast<std::uint64_t>(st.st_size);
        out.set_id = (st.st_mode & (S_ISUID | S_ISGID)) != 0;
        out.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        out.changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode))
            out.kind = Standing::Kind::file;
        else if (S_ISDIR(st.st_mode))
            out.kind = Standing::Kind::directory;
        else if (S_ISLNK(st.st_mode))
            out.kind = Standing::Kind::link;
        else
            out.kind = Standing::Kind::other;
        struct stat target;
        if (out.kind == Standing::Kind::link && ::fstatat(parent, name.c_str(), &target, 0) == 0) {
            out.target = id_of(target);
            out.target_is_directory = S_ISDIR(target.st_mode);
            out.target_is_file = S_ISREG(target.st_mode);
        }
        return 0;
    }

    int rename(int parent, std::string_view from, std::string_view to, bool replace) override
    {
        const std::string old_name(from), new_name(to);
        if (!replace)
            return platform::rename_without_replacing(parent, old_name.c_str(), new_name.c_str());
        const int replaced = platform::hold_file(parent, new_name.c_str());
        const int result = ::renameat(parent, old_name.c_str(), parent, new_name.c_str()) == 0 ? 0 : errno;
        if (replaced >= 0)
            Retired::instance().hand(replaced);
        return result;
    }

    int remove_file(int parent, std::string_view leaf) override
    {
        return ::unlinkat(parent, std::string(leaf).c_str(), 0) == 0 ? 0 : errno;
    }

    int remove_directory(int parent, std::string_view leaf) override
    {
        return ::unlinkat(parent, std::string(leaf).c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }

    int read_names(int directory, std::vector<std::string>& names,
                   std::vector<Standing::Kind>* kinds) override
    {
        // A descriptor of its own to read from: the one held may be O_PATH,
        // and closedir closes what it is given.
        const int readable = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable < 0)
            return errno;
        DIR* listing = ::fdopendir(readable);
        if (!listing) {
            const int error_number = errno;
            ::close(readable);
            return error_number;
        }
        int error_number = 0;
        for (;;) {
            errno = 0;
            const dirent* found = ::readdir(listing);
            if (!found) {
                error_number = errno;
                break;
            }
            const std::string_view name = found->d_name;
            if (name == "." || name == "..")
                continue;
            names.emplace_back(name);
            if (kinds)
                kinds->push_back(kind_of(found->d_type));
        }
        ::closedir(listing);
        return error_number;
    }

    int is_link(int directory, const std::string& path, bool& link) override
    {
        struct stat st;
        link = false;
        if (::fstatat(directory, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
        link = S_ISLNK(st.st_mode);
        return 0;
    }

    int identify(const std::string& path, platform::FileId& id) override
    {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return errno;
        id = id_of(st);
        return 0;
    }

    int open_for_reading(int parent, std::string_view leaf, int& fd) override
    {
        fd = ::openat(parent, std::string(leaf).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 ? 0 : errno;
    }

    int open_file_beneath(int root, const std::string& path, int& fd) override
    {
        return platform::open_beneath(root, path, fd, /*file=*/true);
    }

    int open_user_directory(const std::string& path, int& directory) override
    {
        return platform::open_directory(path, directory);
    }

    int status(int fd, platform::FileStatus& out) override
    {
        if (fd != platform::current_directory)
            return platform::status(fd, out);
        // The current directory has no descriptor of its own to state:
        // state it by name.
        struct stat st;
        if (::stat(".", &st) != 0)
            return errno;
        out.size = static_cast<std::uint64_t>(st.st_size);
        out.regular = S_ISREG(st.st_mode);
        out.id = id_of(st);
        return 0;
    }

    int close_file(int fd) override { return platform::close_file(fd); }

};

} // namespace

FileSystem& system_file_system()
{
    static UnixFileSystem file_system;
    return file_system;
}

} // namespace pakrend::pak
