// A file system for tests: the system's own, except that any call can fail
// at the k-th time, and a hook can change the directory (or hold a thread)
// just before a call, so that what another process or a signal might do at
// that moment happens there every time.
#pragma once

#include "pak/file_system.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

namespace pak_test {

enum class FsCall {
    open_directory, make_directory, create, keep, inspect, open_for_reading, rename, remove_file, remove_directory,
    is_link, identify, read_names, open_file_beneath, open_user_directory, status, count
};

struct FileSystemDouble final : pakrend::pak::FileSystem {
    pakrend::pak::FileSystem& real = pakrend::pak::system_file_system();

    // The `fail_at`-th call of `fail_call` (counted from 1) fails with
    // `error_number` and does nothing.
    FsCall fail_call = FsCall::count;
    int fail_at = 0;
    int error_number = EIO;
    // Called before each call with its kind and leaf; may change the
    // directory, or block.
    std::function<void(FsCall, std::string_view leaf)> before;
    // Called after each inspect that found something, with what it found;
    // may change it (a coarser clock, say).
    std::function<void(std::string_view leaf, pakrend::pak::Standing&)> seen;
    // Asked with the descriptor of each status call; an error number it
    // gives fails that call (a status of one file, at a chosen moment).
    std::function<int(int fd)> status_fault;
    // Called after each status call that succeeded, with what it gave; may
    // change it, as `seen` does for inspect.
    std::function<void(pakrend::pak::platform::FileStatus&)> stated;
    // Windows' answers, for the rules that only Windows needs: every
    // existing name is another file's short name.
    bool short_names = false;

    std::atomic<int> counts[static_cast<int>(FsCall::count)] = {};

    // Asked before each call with its kind and leaf; an error number it
    // gives fails that call (a full disk for one file, say).
    std::function<int(FsCall, std::string_view leaf)> refuse;

    bool fails(FsCall call, std::string_view leaf)
    {
        if (before)
            before(call, leaf);
        if (const int fault = refuse ? refuse(call, leaf) : 0) {
            error_number = fault;
            return true;
        }
        return ++counts[static_cast<int>(call)] == fail_at && call == fail_call;
    }

    int open_directory(int parent, std::string_view leaf, int& directory) override
    {
        return fails(FsCall::open_directory, leaf) ? error_number : real.open_directory(parent, leaf, directory);
    }
    int open_beneath(int root, const std::string& path, int& directory) override
    {
        return real.open_beneath(root, path, directory);
    }
    int close_directory(int directory) override { return real.close_directory(directory); }
    int make_directory(int parent, std::string_view leaf, unsigned mode) override
    {
        return fails(FsCall::make_directory, leaf) ? error_number : real.make_directory(parent, leaf, mode);
    }
    // An unnamed file's create counts as a create, given the name it is for.
    int create(int parent, std::string_view leaf, int& fd, unsigned mode, bool unnamed) override
    {
        return fails(FsCall::create, leaf) ? error_number : real.create(parent, leaf, fd, mode, unnamed);
    }
    // With `hide_unnamed`, as a system without /proc: nothing shows that an
    // unnamed file can be named.
    bool hide_unnamed = false;
    bool shows_unnamed(int fd) override { return !hide_unnamed && real.shows_unnamed(fd); }
    int keep(int parent, std::string_view leaf, int fd, bool unnamed) override
    {
        return fails(FsCall::keep, leaf) ? error_number : real.keep(parent, leaf, fd, unnamed);
    }
    void start_writing_out(int fd, std::uint64_t offset, std::uint64_t length) override
    {
        real.start_writing_out(fd, offset, length);
    }
    int discard(int parent, std::string_view leaf, int fd) override { return real.discard(parent, leaf, fd); }
    int inspect(int parent, std::string_view leaf, pakrend::pak::Standing& out) override
    {
        if (fails(FsCall::inspect, leaf))
            return error_number;
        const int result = real.inspect(parent, leaf, out);
        if (short_names && out.kind != pakrend::pak::Standing::Kind::none)
            out.short_name = true;
        if (seen && result == 0 && out.kind != pakrend::pak::Standing::Kind::none)
            seen(leaf, out);
        return result;
    }
    int rename(int parent, std::string_view from, std::string_view to, bool replace) override
    {
        return fails(FsCall::rename, to) ? error_number : real.rename(parent, from, to, replace);
    }
    int remove_file(int parent, std::string_view leaf) override
    {
        return fails(FsCall::remove_file, leaf) ? error_number : real.remove_file(parent, leaf);
    }
    int remove_directory(int parent, std::string_view leaf) override
    {
        return fails(FsCall::remove_directory, leaf) ? error_number : real.remove_directory(parent, leaf);
    }
    int read_names(int directory, std::vector<std::string>& names,
                   std::vector<pakrend::pak::Standing::Kind>* kinds) override
    {
        return fails(FsCall::read_names, "") ? error_number : real.read_names(directory, names, kinds);
    }
    int open_for_reading(int parent, std::string_view leaf, int& fd) override
    {
        return fails(FsCall::open_for_reading, leaf) ? error_number : real.open_for_reading(parent, leaf, fd);
    }
    int open_file_beneath(int root, const std::string& path, int& fd) override
    {
        return fails(FsCall::open_file_beneath, path) ? error_number : real.open_file_beneath(root, path, fd);
    }
    int is_link(int directory, const std::string& path, bool& link) override
    {
        return fails(FsCall::is_link, path) ? error_number : real.is_link(directory, path, link);
    }
    int identify(const std::string& path, pakrend::pak::platform::FileId& id) override
    {
        return fails(FsCall::identify, path) ? error_number : real.identify(path, id);
    }
    int open_user_directory(const std::string& path, int& directory) override
    {
        return fails(FsCall::open_user_directory, path) ? error_number : real.open_user_directory(path, directory);
    }
    int status(int fd, pakrend::pak::platform::FileStatus& out) override
    {
        if (fails(FsCall::status, ""))
            return error_number;
        if (const int fault = status_fault ? status_fault(fd) : 0)
            return fault;
        const int result = real.status(fd, out);
        if (stated && result == 0)
            stated(out);
        return result;
    }
    int close_file(int fd) override { return real.close_file(fd); }
};

} // namespace pak_test
