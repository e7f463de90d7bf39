// In-process: --create and --create --like through the test doubles, so that
// any call they make can fail, or change an input, at a chosen moment, on one
// thread and on several.
#include "cli/messages.h"
#include "file_system_double.h"
#include "pak/create.h"
#include "pak/pak_archive.h"
#include "pak/platform.h"
#include "pak_writer.h"
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace pakrend;
using namespace pak_test;
namespace fs = std::filesystem;

enum class IoCall { pread, write, pwrite, copy, count };

// The system's calls, but the `fail_at`-th of `fail_call` fails with EIO;
// `before_read`, when set, runs before every pread with its descriptor;
// `fault`, when set, is asked before every call with the descriptors it
// reads from and writes to (-1 where it has none), and an error number it
// gives fails the call.
struct FailingIo final : pak::Io {
    IoCall fail_call = IoCall::count;
    int fail_at = 0;
    std::atomic<int> counts[static_cast<int>(IoCall::count)] = {};
    std::function<void(int fd)> before_read;
    std::function<int(IoCall, int from, int to)> fault;

    bool fails(IoCall call, int from, int to)
    {
        int error_number = fault ? fault(call, from, to) : 0;
        if (++counts[static_cast<int>(call)] == fail_at && call == fail_call)
            error_number = EIO;
        if (error_number == 0)
            return false;
        errno = error_number;
        return true;
    }
    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (before_read)
            before_read(fd);
        return fails(IoCall::pread, fd, -1) ? -1 : Io::pread(fd, buffer, size, offset);
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        return fails(IoCall::write, -1, fd) ? -1 : Io::write(fd, buffer, size);
    }
    ssize_t pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset) override
    {
        return fails(IoCall::pwrite, -1, fd) ? -1 : Io::pwrite(fd, buffer, size, offset);
    }
    ssize_t copy_file_range_at(int in, std::uint64_t offset, int out, std::uint64_t out_offset,
                               std::size_t size) override
    {
        return fails(IoCall::copy, in, out) ? -1 : Io::copy_file_range_at(in, offset, out, out_offset, size);
    }
};

// A work folder `src` (files in folders, one of them past the size read in
// one piece, lowered to 4 KiB) and the archive of it, `orig.pak`, as extraction would have
// left them, beside an older `new.pak`.
struct Work {
    TempDir dir;
    std::vector<Entry> entries = {
        {"a.txt", "alpha"}, {"b/c.dat", std::string(3000, 'c')}, {"b/d/e", ""},
        {"big", std::string(5000, 'B')}, {"z", "last"},
    };
    int directory = -1;

    Work()
    {
        // Enough files for several runs of them at once on many threads.
        for (int i = 0; i < 16; ++i)
            entries.insert(entries.end() - 1, {"m/" + std::to_string(10 + i), std::string(i * 7, 'm')});
        for (const Entry& entry : entries) {
            fs::create_directories((dir / "src" / entry.name).parent_path());
            write_file(dir / "src" / entry.name, entry.data);
        }
        write_file(dir / "orig.pak", build_archive(entries));
        write_file(dir / "new.pak", "an older archive");
        EXPECT_EQ(pak::open_output_directory(utf8_path(dir / "src"), directory), 0);
    }
    ~Work() { pak::close_file(directory); }

    pak::Error create(pak::FileSystem& file_system, pak::Io& io, unsigned jobs, bool like)
    {
        pak::CreateOptions options;
        options.directory = directory;
        options.naming.file_system = &file_system;
        options.naming.jobs = jobs;
        options.naming.kernel_above = 4096;
        options.run_most = 2; // runs of two inputs: a dozen runs, shared among the threads
        const std::string out = utf8_path(dir / "new.pak");
        if (!like)
            return pak::create_archive(out, {"."}, options, io);
        int original = -1;
        EXPECT_EQ(pak::open_archive(utf8_path(dir / "orig.pak"), original), 0);
        pak::Error error = pak::rebuild_archive(out, original, options, io);
        pak::close_file(original);
        return error;
    }

    // Nothing but the work, the original and one archive: no temporary.
    void expect_left(const std::string& archive)
    {
        Files expected = {{"orig.pak", build_archive(entries)}, {"new.pak", archive}};
        for (const Entry& entry : entries)
            expected["src/" + entry.name] = entry.data;
        expected["src/"] = expected["src/b/"] = expected["src/b/d/"] = expected["src/m/"] = "";
        const Files left = tree(dir.path());
        EXPECT_TRUE(left == expected) << (left.count("new.pak") && left.at("new.pak") != expected["new.pak"]
                                              ? "new.pak differs"
                                              : "other files differ");
    }
};

TEST(CreateArchive, AFailedCallLeavesTheOlderArchiveAsItWas)
{
    // Every kind of call either of them makes, failed the first and the
    // third time it is made, on one thread and on 64 (runs of two files, so
    // several written at once): the run says so,
    // and the older archive is as it was; or the call was not made that
    // often, and the new archive is right.
    for (const bool like : {false, true})
    for (const unsigned jobs : {1u, 64u})
    for (int kind = 0; kind < static_cast<int>(FsCall::count) + static_cast<int>(IoCall::count); ++kind)
    for (const int at : {1, 3}) {
        if (like && jobs == 1)
            continue; // the same code as a new archive's, there
        const bool file_system_call = kind < static_cast<int>(FsCall::count);
        SCOPED_TRACE(std::string(like ? "--like" : "--create") + ", " + (file_system_call ? "file system" : "io") +
                     " call " + std::to_string(kind) + " failing at " + std::to_string(at) + ", " +
                     std::to_string(jobs) + " threads");
        Work work;
        FileSystemDouble file_system;
        FailingIo io;
        if (file_system_call) {
            file_system.fail_call = static_cast<FsCall>(kind);
            file_system.fail_at = at;
        } else {
            io.fail_call = static_cast<IoCall>(kind - static_cast<int>(FsCall::count));
            io.fail_at = at;
        }
        const pak::Error error = work.create(file_system, io, jobs, like);
        if (error) {
            EXPECT_NE(cli::failure_text(error, "orig.pak").find("(Input/output error)"), std::string::npos)
                << cli::failure_text(error, "orig.pak");
            work.expect_left("an older archive");
        } else {
            work.expect_left(build_archive(work.entries));
        }
    }
}

TEST(CreateArchive, AFailureAroundTheKernelsCopyIsToldOfTheFileThatFailed)
{
    // The kernel's copy of a large input does not say whether the input or
    // the archive failed, and the input's status after it is what shows
    // that it grew: a bad block of the input is the input's read error, a
    // full disk the archive's, and a status that cannot be taken fails
    // the run.
    enum class Fault { unreadable_input, full_disk, status_after_copy };
    struct Case {
        const char* what;
        Fault fault;
    };
    const Case cases[] = {
        {"the input cannot be read", Fault::unreadable_input},
        {"the disk is full", Fault::full_disk},
        {"the input's status after its copy", Fault::status_after_copy},
    };
    for (const bool like : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(like ? "--like, " : "--create, ") + c.what);
        Work work;
        pak::platform::FileId big;
        ASSERT_EQ(pak::platform::identify(utf8_path(work.dir / "src/big"), big), 0);
        const auto is_big = [&](int fd) {
            pak::platform::FileStatus st;
            return fd >= 0 && pak::platform::status(fd, st) == 0 && st.id == big;
        };
        FileSystemDouble file_system;
        FailingIo io;
        std::atomic<bool> copied{false}; // the kernel was asked to copy big
        io.fault = [&](IoCall call, int from, int to) {
            if (call == IoCall::copy && is_big(from))
                copied = true;
            if (c.fault == Fault::unreadable_input)
                return is_big(from) ? EIO : 0;
            if (c.fault == Fault::full_disk)
                return copied && to >= 0 ? ENOSPC : 0;
            return 0;
        };
        if (c.fault == Fault::status_after_copy)
            file_system.status_fault = [&](int fd) { return copied && is_big(fd) ? EIO : 0; };
        const pak::Error error = work.create(file_system, io, 4, like);
        EXPECT_TRUE(copied);
        const std::string told = cli::failure_text(error, "orig.pak");
        if (c.fault == Fault::full_disk) // the archive by its whole path, as the system shows it
            EXPECT_TRUE(told.starts_with("Could not write ") && told.ends_with("new.pak (No space left on device)\n"))
                << told;
        else
            EXPECT_EQ(told, "Could not add big (Input/output error)\n");
        work.expect_left("an older archive");
    }
}

TEST(CreateArchive, SeveralThreadsReadAtOnceAndTheArchiveIsTheSame)
{
    // The first input read waits until another thread reads one too: the
    // tests above that ask for 64 threads do share the inputs among them.
    // (The original's table is read before any thread starts.)
    for (const bool like : {false, true}) {
        SCOPED_TRACE(like ? "--like" : "--create");
        Work work;
        pak::platform::FileId original;
        ASSERT_EQ(pak::platform::identify(utf8_path(work.dir / "orig.pak"), original), 0);
        FileSystemDouble file_system;
        FailingIo io;
        std::mutex mutex;
        std::condition_variable read;
        std::set<std::thread::id> readers;
        bool held = false; // the first read of an input, once
        io.before_read = [&](int fd) {
            pak::platform::FileStatus st;
            if (pak::platform::status(fd, st) == 0 && st.id == original)
                return;
            std::unique_lock lock(mutex);
            readers.insert(std::this_thread::get_id());
            read.notify_all();
            if (!std::exchange(held, true))
                read.wait_for(lock, std::chrono::seconds(30), [&] { return readers.size() > 1; });
        };
        EXPECT_FALSE(work.create(file_system, io, 64, like));
        EXPECT_GT(readers.size(), 1u);
        work.expect_left(build_archive(work.entries));
    }
}

TEST(CreateArchive, AnInputThatChangesSizeWhileItIsReadIsRefused)
{
    // Another program changes one input after it was measured: before it
    // is opened (as the first file is read), or after, as its own bytes
    // are read, while other threads read the others.
#ifdef _WIN32
    GTEST_SKIP() << "on Windows no other program may write a file pakrend has open to read";
#endif
    for (const bool before_open : {false, true})
    for (const unsigned jobs : {1u, 64u})
    for (const bool grows : {true, false}) {
        SCOPED_TRACE(std::string(before_open ? "before it is opened, " : "as it is read, ") +
                     (grows ? "grows, " : "shrinks, ") + std::to_string(jobs) + " threads");
        Work work;
        const fs::path changed = work.dir / "src/b/c.dat";
        pak::platform::FileId id;
        ASSERT_EQ(pak::platform::identify(utf8_path(before_open ? work.dir / "src/a.txt" : changed), id), 0);
        FileSystemDouble file_system;
        FailingIo io;
        std::atomic<bool> done{false};
        io.before_read = [&](int fd) {
            pak::platform::FileStatus st;
            if (pak::platform::status(fd, st) == 0 && st.id == id && !done.exchange(true))
                write_file(changed, grows ? std::string(3001, 'c') : "c");
        };
        const pak::Error error = work.create(file_system, io, jobs, false);
        EXPECT_EQ(cli::failure_text(error, "new.pak"), "Could not add b/c.dat (changed while being read)\n");
        EXPECT_EQ(read_file(work.dir / "new.pak"), "an older archive");
    }
}

TEST(CreateArchive, ALinkToAFifoIsRefusedUnopened)
{
    // Opening a device may act on it, and a FIFO's writer would see a
    // reader: what a link leads to is looked at first, whether the link is
    // named, found in a folder or named by the original.
#ifdef _WIN32
    GTEST_SKIP() << no_fifos_here;
#else
    for (const bool like : {false, true}) {
        SCOPED_TRACE(like ? "--like" : "--create");
        Work work;
        fs::remove(work.dir / "src/z");
        ASSERT_EQ(::mkfifo((work.dir / "fifo").c_str(), 0600), 0);
        fs::create_symlink("../fifo", work.dir / "src/z");
        FileSystemDouble file_system;
        std::set<std::string> opened;
        std::mutex mutex;
        file_system.before = [&](FsCall call, std::string_view leaf) {
            if (call == FsCall::open_file_beneath || call == FsCall::open_for_reading) {
                std::lock_guard lock(mutex);
                opened.insert(std::string(leaf));
            }
        };
        FailingIo io;
        const pak::Error error = work.create(file_system, io, 4, like);
        EXPECT_EQ(cli::failure_text(error, "orig.pak"), "Could not add z (not a regular file)\n");
        EXPECT_EQ(opened.count("z"), 0u);
        EXPECT_EQ(opened.count("a.txt"), 1u); // what is opened is seen
        EXPECT_EQ(read_file(work.dir / "new.pak"), "an older archive");
    }
#endif
}

} // namespace
