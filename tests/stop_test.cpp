// Signals as a stop: several workers are held in the middle of their
// entries when a signal comes; the process must end killed by it, with
// nothing left of any unfinished entry and every file it was to replace as
// it was. And a signal ignored at the start stays ignored.
#include "file_system_double.h"
#include "pak/copy.h"
#include "pak/create.h"
#include "pak/folder_record.h"
#include "pak/pak_archive.h"
#include "pak/platform.h"
#include "pak/stop.h"
#include "pak_writer.h"
#include "test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#ifndef _WIN32
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace pakrend;
using namespace pak_test;

#ifdef _WIN32

TEST(Stop, AKilledUpdateLeavesNoWriteOfItsOwnTakenForAnEdit)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, ASignalWhileWorkersAreMidEntryLeavesNothingOfThem)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, AnIgnoredSignalStaysIgnored)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, AFailureOrAStopWakesAThreadWaitingForRoomToPark)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, AKilledRunLeavesNoPartOfALargeEntry)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, AKilledCreateLeavesNoArchive)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, ASignalWhileFilesWaitToBeNamedLeavesNoneOfThem)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Stop, ACopyStopsBetweenItsPieces)
{
    GTEST_SKIP() << no_signals_here;
}

#else

// Holds every write until `workers` threads are inside one (each with its
// file or temporary file created and nothing of it written), then sends
// `signal_number` to the process, and lets them go on only once the stop
// has been seen: the signal always comes with every worker mid-entry.
struct HoldAllThenSignal final : pak::Io {
    int workers;
    int signal_number;
    std::atomic<int> inside{0};
    HoldAllThenSignal(int w, int s) : workers(w), signal_number(s) {}

    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (inside.fetch_add(1) + 1 == workers)
            ::kill(::getpid(), signal_number);
        while (!pak::stop_requested())
            std::this_thread::yield();
        return Io::write(fd, buffer, size / 2 + 1);
    }
};

// Moves half of what the `kill_at`-th write, pwrite, copy or splice into an output asks
// for (counted together, from 1), then kills the process with SIGKILL,
// which nothing can catch or clean up after. With `buffered`, the kernel
// refuses every splice and copy, and the bytes move through the buffer.
struct KillMidEntry final : pak::Io {
    int kill_at;
    bool buffered;
    int calls = 0;
    KillMidEntry(int k, bool b) : kill_at(k), buffered(b) {}

    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (++calls == kill_at) {
            Io::write(fd, buffer, size / 2);
            ::kill(::getpid(), SIGKILL);
        }
        return Io::write(fd, buffer, size);
    }
    ssize_t pwrite(int fd, const void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (++calls == kill_at) {
            Io::pwrite(fd, buffer, size / 2, offset);
            ::kill(::getpid(), SIGKILL);
        }
        return Io::pwrite(fd, buffer, size, offset);
    }
    ssize_t copy_file_range_at(int in, std::uint64_t offset, int out, std::uint64_t out_offset,
                               std::size_t size) override
    {
        if (buffered) {
            errno = EXDEV;
            return -1;
        }
        if (++calls == kill_at) {
            Io::copy_file_range_at(in, offset, out, out_offset, size / 2);
            ::kill(::getpid(), SIGKILL);
        }
        return Io::copy_file_range_at(in, offset, out, out_offset, size);
    }
    ssize_t splice_to(int pipe, int out, std::size_t size) override
    {
        if (++calls == kill_at) {
            Io::splice_to(pipe, out, size / 2);
            ::kill(::getpid(), SIGKILL);
        }
        return Io::splice_to(pipe, out, size);
    }
    ssize_t copy_file_range(int in, std::uint64_t offset, int out, std::size_t size) override
    {
        if (buffered) {
            errno = EXDEV;
            return -1;
        }
        if (++calls == kill_at) {
            Io::copy_file_range(in, offset, out, size / 2);
            ::kill(::getpid(), SIGKILL);
        }
        return Io::copy_file_range(in, offset, out, size);
    }
    int open_pipe(int ends[2], std::size_t& capacity) override
    {
        return buffered ? ENOSYS : Io::open_pipe(ends, capacity);
    }
};

// Runs `body` in a child process and returns its wait status. A child
// still running after a minute hangs, and is killed: SIGKILL in the status
// says so (an alarm cannot, once the signals are a stop).
template <typename Body>
int in_child(Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const struct rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        body();
        ::_exit(0);
    }
    int status = 0;
    for (int tenths = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++tenths) {
        if (tenths == 600)
            ::kill(pid, SIGKILL);
        ::usleep(100000);
    }
    return status;
}

// In a child: extracts `archive_name` of `dir` into `dir/work` through
// `file_system` as the option form does, the folder's record taken, the
// update planned against it and the copies watched for it. `failed` is the
// child's exit status where the run could not start (3 to 5), else 0 with
// the walk's error.
struct RecordedExtraction {
    int failed = 0;
    pak::Error error;
};
RecordedExtraction extract_recorded(const std::filesystem::path& dir, const std::string& archive_name,
                                    FileSystemDouble& file_system, pak::WorkFolder& folder, bool make_dirs)
{
    int archive = -1, directory = -1;
    if (pak::open_archive((dir / archive_name).string(), archive) != 0 ||
        pak::open_output_directory((dir / "work").string(), directory) != 0)
        return {3, {}};
    if (folder.open(directory, false, &file_system))
        return {4, {}};
    pak::ExtractOptions options;
    options.make_dirs = make_dirs;
    options.file_system = &file_system;
    if (folder.begin(archive, archive_name, options, nullptr))
        return {5, {}};
    pak::ExtractOptions walked = options;
    walked.progress = folder.progress();
    walked.plan = folder.plan();
    walked.watcher = folder.watcher();
    return {0, pak::extract_archive(archive, directory, walked)};
}

TEST(Stop, AStoppedRunKeepsARecordOfExactlyWhatItWrote)
{
    // A run stopped after its k-th file (a first extraction, then an
    // update), then the same archive again by the built pakrend: no false
    // conflict, nothing kept as an edit, and the folder as the archive has
    // it, clean by its record.
    const std::vector<Entry> orig = {{"a", "1"}, {"b", "2"}, {"sub/c", "3"}, {"d", "4"}, {"e", "5"}};
    const std::vector<Entry> patch = {{"a", "1 new"}, {"b", "2"}, {"sub/c", "3 new"}, {"d", "4 new"}, {"f", "6"}};
    for (const bool updating : {false, true}) {
        for (int k : {1, 3, 5}) {
            SCOPED_TRACE((updating ? "an update stopped after file " : "a first extraction stopped after file ") +
                         std::to_string(k));
            TempDir dir;
            write_file(dir / "orig.pak", build_archive(orig));
            write_file(dir / "patch.pak", build_archive(patch));
            const std::string archive_name = updating ? "patch.pak" : "orig.pak";
            if (updating) {
                ASSERT_EQ(run_pakrend(dir.path(), {"orig.pak", "-C", "work"}).exit_status, 0);
            }
            std::filesystem::create_directories(dir / "work");
            const int status = in_child([&] {
                FileSystemDouble file_system;
                std::atomic<int> kept{0};
                file_system.before = [&](FsCall call, std::string_view leaf) {
                    // The entries' files, not the record's own.
                    if (call == FsCall::keep && leaf != "lock" && leaf.rfind("record", 0) != 0 && ++kept == k)
                        pak::request_stop(SIGTERM);
                };
                pak::WorkFolder folder;
                const RecordedExtraction run = extract_recorded(dir.path(), archive_name, file_system, folder, true);
                if (run.failed)
                    ::_exit(run.failed);
                folder.finish();
                if (folder.store())
                    ::_exit(6);
                // The stop after the last file comes when nothing is left.
                ::_exit(run.error && run.error.reason != pak::Reason::interrupted ? 7 : 0);
            });
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            expect_run(run_pakrend(dir.path(), {archive_name, "-C", "work"}), 0, "", "");
            Files expected;
            for (const Entry& entry : updating ? patch : orig)
                expected[entry.name] = entry.data;
            expected["sub/"] = "";
            if (updating)
                expected["e"] = "5"; // dropped by the patch, not edited: left
            EXPECT_EQ(tree(dir / "work"), expected);
            expect_run(run_pakrend(dir.path(), {"--status", "-C", "work"}), 0, "", "");
        }
    }
}

TEST(Stop, AKilledUpdateLeavesNoWriteOfItsOwnTakenForAnEdit)
{
    // An update killed (SIGKILL: nothing runs after it, the record is not
    // stored) after its k-th file, in a folder with one edit of the
    // user's: --status lists that edit alone, and going back to the old
    // archive keeps it alone, every file the killed run wrote taken for
    // the tool's own. Where nothing was written yet, the journal is all
    // that run left.
    const std::vector<Entry> orig = {{"a", "1"}, {"b", "2"}, {"sub/c", "3"}, {"d", "4"}, {"e", "5"}};
    const std::vector<Entry> patch = {{"a", "1 new"}, {"b", "2"}, {"sub/c", "3 new"}, {"d", "4 new"}, {"f", "6"}};
    for (int k : {0, 1, 3}) { // a, sub/c and d are written in turn (b is kept), then f
        SCOPED_TRACE("killed after file " + std::to_string(k));
        TempDir dir;
        write_file(dir / "orig.pak", build_archive(orig));
        write_file(dir / "patch.pak", build_archive(patch));
        ASSERT_EQ(run_pakrend(dir.path(), {"orig.pak", "-C", "work"}).exit_status, 0);
        write_file(dir / "work/b", "mine");
        const int status = in_child([&] {
            FileSystemDouble file_system;
            int made = 0;
            // Before the file of the next entry (or its replacement's
            // temporary) is made: the k before it are in place, and
            // nothing of it is there yet.
            file_system.before = [&](FsCall call, std::string_view leaf) {
                if (call == FsCall::create && leaf != "lock" && leaf.rfind("journal", 0) != 0 &&
                    leaf.rfind("record", 0) != 0 && made++ == k)
                    ::kill(::getpid(), SIGKILL);
            };
            pak::WorkFolder folder;
            const RecordedExtraction run = extract_recorded(dir.path(), "patch.pak", file_system, folder, false);
            ::_exit(run.failed ? run.failed : 6); // never 6: the last file is made after the kill
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(std::filesystem::exists(dir / "work/.pakrend/journal"), true);
        expect_run(run_pakrend(dir.path(), {"--status", "-C", "work"}), 0, "edited b\n", "");
        expect_run(run_pakrend(dir.path(), {"orig.pak", "-C", "work"}), 0, "",
                   "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
        Files expected;
        for (const Entry& entry : orig)
            expected[entry.name] = entry.data;
        expected["b"] = "mine";
        expected["sub/"] = "";
        EXPECT_EQ(tree(dir / "work"), expected);
        EXPECT_FALSE(std::filesystem::exists(dir / "work/.pakrend/journal")); // the record stored, it is done
    }
}

TEST(Stop, ASignalWhileWorkersAreMidEntryLeavesNothingOfThem)
{
    // Into an empty directory, and over existing names; with directories
    // made for the entries in flight; on one thread and on four. Entries
    // after those in flight are never written.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGIO, SIGRTMIN + 1}) {
        for (const int jobs : {1, 4}) {
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(std::string(strsignal(signal_number)) + ", " + std::to_string(jobs) +
                             " threads" + (existing ? ", over existing names" : ""));
                TempDir dir;
                std::vector<Entry> entries;
                Files old;
                for (int i = 0; i < jobs + 3; ++i) {
                    const std::string name = existing ? "e" + std::to_string(i)
                                                      : "new" + std::to_string(i) + "/e";
                    entries.push_back({name, std::string(1000 + i, 'a' + i)});
                    if (existing)
                        old[name] = "old " + name;
                }
                write_file(dir / "data.pak", build_archive(entries));
                for (const auto& [name, bytes] : old)
                    write_file(dir / name, bytes);

                const int status = in_child([&] {
                    pak::report_write_signals_as_errors();
                    pak::stop_on_terminating_signals();
                    HoldAllThenSignal io(jobs, signal_number);
                    int archive = -1, directory = -1;
                    if (pak::open_archive((dir / "data.pak").string(), archive) != 0 ||
                        pak::open_output_directory(dir.path().string(), directory) != 0)
                        ::_exit(3);
                    pak::ExtractOptions options;
                    options.jobs = static_cast<unsigned>(jobs);
                    options.make_dirs = true;
                    const pak::Error error = pak::extract_archive(archive, directory, options, io);
                    if (error.reason == pak::Reason::interrupted)
                        pak::end_as_stopped();
                    ::_exit(error ? 2 : 1); // neither is right: the run was to be stopped
                });
                EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
                EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signal_number);
                Files left = old;
                left["data.pak"] = build_archive(entries);
                EXPECT_EQ(tree(dir.path()), left);
            }
        }
    }
}

TEST(Stop, AnIgnoredSignalStaysIgnored)
{
    // As under nohup: SIGHUP is ignored before pakrend starts. Sent to the
    // thread that extracts, it must neither wait there (blocked, as the
    // signals pakrend receives are) nor stop the run.
    TempDir dir;
    const std::vector<Entry> entries = {{"a", "first"}, {"b", "second"}};
    write_file(dir / "data.pak", build_archive(entries));
    const int status = in_child([&] {
        std::signal(SIGHUP, SIG_IGN);
        pak::report_write_signals_as_errors();
        pak::stop_on_terminating_signals();
        ::raise(SIGHUP);
        sigset_t pending;
        ::sigpending(&pending);
        if (sigismember(&pending, SIGHUP) || pak::stop_requested())
            ::_exit(4);
        int archive = -1;
        if (pak::open_archive((dir / "data.pak").string(), archive) != 0)
            ::_exit(3);
        int directory = -1;
        if (pak::open_output_directory(dir.path().string(), directory) != 0)
            ::_exit(3);
        pak::ExtractOptions options;
        options.jobs = 2;
        ::_exit(pak::extract_archive(archive, directory, options) ? 2 : 0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tree(dir.path()), (Files{{"data.pak", build_archive(entries)}, {"a", "first"}, {"b", "second"}}));
}

// Holds the read of the archive at `first` (entry 0's bytes, read to
// compare with the file there) until the other thread has written
// `writes_wanted` replacements, more than may be parked, and sleeps waiting
// for room (the only place it can sleep then: this thread holds no lock);
// then fails that read, or has the process signalled.
struct HoldUntilTheOtherWaits final : pak::Io {
    std::uint64_t first;
    int writes_wanted;
    bool stop;
    std::atomic<int> writes{0};
    std::atomic<pid_t> writer{0};
    HoldUntilTheOtherWaits(std::uint64_t f, int w, bool s) : first(f), writes_wanted(w), stop(s) {}

    static bool sleeping(pid_t thread)
    {
        std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')'); // the state follows the name
        return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        writer = static_cast<pid_t>(::syscall(SYS_gettid));
        ++writes;
        return Io::write(fd, buffer, size);
    }
    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (offset != first)
            return Io::pread(fd, buffer, size, offset);
        while (writes.load() < writes_wanted || !sleeping(writer.load()))
            std::this_thread::yield();
        if (!stop) {
            errno = EIO;
            return -1;
        }
        ::kill(::getpid(), SIGTERM);
        while (!pak::stop_requested())
            std::this_thread::yield();
        return Io::pread(fd, buffer, size, offset);
    }
};

TEST(Stop, AFailureOrAStopWakesAThreadWaitingForRoomToPark)
{
    // Two threads over 60 existing names: one is held at entry 0 while the
    // other replaces the rest ahead of their turn, parks more than it may,
    // and waits. Entry 0 then fails, or a signal comes: the waiting thread
    // must wake and end, every file keeps its old bytes, and no temporary
    // is left. A thread left asleep would hang the run (ended here by an
    // alarm).
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a signal" : "a failure");
        TempDir dir;
        std::vector<Entry> entries;
        Files left;
        for (int i = 0; i < 60; ++i) {
            const std::string name = "e" + std::to_string(i);
            entries.push_back({name, "new " + std::to_string(1000 + i)});
            left[name] = "old " + std::to_string(1000 + i); // the same size: read to compare
        }
        write_file(dir / "data.pak", build_archive(entries));
        for (const auto& [name, bytes] : left)
            write_file(dir / name, bytes);
        left["data.pak"] = build_archive(entries);
        const std::uint64_t first = 16 + 32 * (entries.size() + 1);
        const int status = in_child([&] {
            ::alarm(20);
            pak::stop_on_terminating_signals();
            HoldUntilTheOtherWaits io(first, 16 * 2 + 1, stop);
            int archive = -1, directory = -1;
            if (pak::open_archive((dir / "data.pak").string(), archive) != 0 ||
                pak::open_output_directory(dir.path().string(), directory) != 0)
                ::_exit(3);
            pak::ExtractOptions options;
            options.jobs = 2;
            const pak::Error error = pak::extract_archive(archive, directory, options, io);
            if (error.reason == pak::Reason::interrupted)
                pak::end_as_stopped();
            ::_exit(error.action == pak::Action::read && error.error_number == EIO ? 0 : 2);
        });
        if (stop) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), SIGTERM);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "killed by " << strsignal(WTERMSIG(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(tree(dir.path()), left);
    }
}

TEST(Stop, AKilledRunLeavesNoPartOfALargeEntry)
{
    // SIGKILL halfway through the second entry's bytes, however they move
    // (the threshold for large entries lowered, so that a small archive
    // shows it): the first entry is there whole, and of the second nothing
    // at all, neither under its name nor beside it; a file it was to
    // replace keeps its old bytes.
    if (!unnamed_files_in(TempDir().path()))
        GTEST_SKIP() << no_unnamed_files_here;
    for (const bool buffered : {false, true}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(buffered ? "through the buffer" : "by the kernel") +
                         (existing ? ", over an existing name" : ""));
            TempDir dir;
            const std::vector<Entry> entries = {
                {"a", "first"}, {"sub/b", std::string(1000, 'b')}, {"c", "third"}};
            write_file(dir / "data.pak", build_archive(entries));
            Files left = {{"data.pak", build_archive(entries)}, {"a", "first"}, {"sub/", ""}};
            if (existing) {
                std::filesystem::create_directory(dir / "sub");
                write_file(dir / "sub/b", "old b");
                left["sub/b"] = "old b";
            }
            const int status = in_child([&] {
                KillMidEntry io(2, buffered);
                int archive = -1, directory = -1;
                if (pak::open_archive((dir / "data.pak").string(), archive) != 0 ||
                    pak::open_output_directory(dir.path().string(), directory) != 0)
                    ::_exit(3);
                pak::ExtractOptions options;
                options.make_dirs = true;
                options.kernel_above = 0;
                const pak::Error error = pak::extract_archive(archive, directory, options, io);
                ::_exit(error ? 2 : 1); // never reached: the run was killed
            });
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            EXPECT_EQ(tree(dir.path()), left);
        }
    }
}

TEST(Stop, AKilledCreateLeavesNoArchive)
{
    // SIGKILL while --create writes the new archive, halfway through the
    // inputs' bytes: neither the archive nor a temporary is left, and
    // an archive of that name from before keeps its bytes.
    if (!unnamed_files_in(TempDir().path()))
        GTEST_SKIP() << no_unnamed_files_here;
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing archive" : "a new archive");
        TempDir dir;
        write_file(dir / "one", std::string(3000, '1'));
        write_file(dir / "two", "second input");
        Files left = {{"one", std::string(3000, '1')}, {"two", "second input"}};
        if (existing) {
            write_file(dir / "new.pak", "the archive before");
            left["new.pak"] = "the archive before";
        }
        const int status = in_child([&] {
            KillMidEntry io(1, /*buffered=*/true); // the inputs' write (both in one), before the table's
            pak::CreateOptions options;
            if (pak::open_output_directory(dir.path().string(), options.directory) != 0)
                ::_exit(3);
            const pak::Error error =
                pak::create_archive((dir / "new.pak").string(), {"one", "two"}, options, io);
            ::_exit(error ? 2 : 1); // never reached: the run was killed
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ(tree(dir.path()), left);
    }
}

#endif


#ifndef _WIN32
TEST(Stop, ASignalWhileFilesWaitToBeNamedLeavesNoneOfThem)
{
    // Many small new entries on two threads, named by the walk's naming
    // thread. That thread is held in its third naming until both writing
    // threads sleep, more files waiting for it than may; then a signal
    // comes. The sleeping threads must wake and end (a hang is killed, and
    // fails), and what is left is the entries before some point of the
    // table, whole: nothing of the files made but not yet named.
    TempDir dir;
    if (!unnamed_files_in(dir.path()))
        GTEST_SKIP() << no_unnamed_files_here;
    std::vector<Entry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back({"e" + std::to_string(i), "bytes of entry " + std::to_string(i)});
    write_file(dir / "data.pak", build_archive(entries));
    const int status = in_child([&] {
        pak::stop_on_terminating_signals();
        FileSystemDouble file_system;
        std::atomic<pid_t> writers[2] = {0, 0};
        std::atomic<int> namings{0};
        file_system.before = [&](FsCall call, std::string_view) {
            const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
            if (call == FsCall::create) {
                pid_t none = 0;
                if (writers[0].load() != self && !writers[0].compare_exchange_strong(none, self) && none != self)
                    writers[1] = self;
            }
            if (call != FsCall::keep || ++namings != 3)
                return;
            while (writers[1].load() == 0 || !HoldUntilTheOtherWaits::sleeping(writers[0]) ||
                   !HoldUntilTheOtherWaits::sleeping(writers[1]))
                std::this_thread::yield();
            ::kill(::getpid(), SIGTERM);
            while (!pak::stop_requested())
                std::this_thread::yield();
        };
        int archive = -1, directory = -1;
        if (pak::open_archive((dir / "data.pak").string(), archive) != 0 ||
            pak::open_output_directory(dir.path().string(), directory) != 0)
            ::_exit(3);
        pak::ExtractOptions options;
        options.jobs = 2;
        options.file_system = &file_system;
        const pak::Error error = pak::extract_archive(archive, directory, options);
        if (error.reason == pak::Reason::interrupted)
            pak::end_as_stopped();
        ::_exit(2);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    Files left = tree(dir.path());
    EXPECT_EQ(left["data.pak"], build_archive(entries));
    left.erase("data.pak");
    Files expected;
    for (std::size_t i = 0; i < left.size() && i < entries.size(); ++i)
        expected[entries[i].name] = entries[i].data;
    EXPECT_EQ(left, expected); // a prefix of the table
    EXPECT_LT(left.size(), entries.size());
}

// Asks for a stop in the first piece that an entry's bytes move in, through
// the buffer (`buffered`: a write) or the kernel's copy (which it claims
// to have made, without moving a byte: no archive of several 64 MiB pieces
// is needed), and counts the pieces.
struct StopInFirstPiece final : pak::Io {
    std::atomic<int> pieces{0};
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (++pieces == 1)
            pak::request_stop(SIGTERM);
        return Io::write(fd, buffer, size);
    }
    ssize_t copy_file_range(int, std::uint64_t, int, std::size_t size) override
    {
        if (++pieces == 1)
            pak::request_stop(SIGTERM);
        return static_cast<ssize_t>(size);
    }
    int file_system(int, pak::platform::FileSystem& out) override
    {
        out = {};
        out.regular = true; // and of no kind measured: the kernel's copy goes first
        return 0;
    }
};

TEST(Stop, ACopyStopsBetweenItsPieces)
{
    // A stop asked for while the first piece moves: the copy must end
    // before the next piece, interrupted, however the bytes move. A
    // large entry would otherwise go on to its end after the signal.
    TempDir dir;
    write_file(dir / "archive", std::string(64, 'a'));
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "through the buffer" : "by the kernel's copy");
        const int status = in_child([&] {
            StopInFirstPiece io;
            const int archive = ::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC);
            const int output = ::open((dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (archive < 0 || output < 0)
                ::_exit(3);
            // Through the buffer, 16-byte pieces of 64 bytes; by the kernel,
            // three 64 MiB pieces, the buffer never reached.
            const std::uint64_t size = buffered ? 64 : std::uint64_t{3} << 26;
            pak::Copier copier(io, /*buffer_limit=*/16, nullptr, /*kernel_above=*/buffered ? size : 0);
            const pak::Error error = copier.copy(archive, 0, size, output);
            ::_exit(error.reason == pak::Reason::interrupted && io.pieces == 1 ? 0 : 2);
        });
        ASSERT_TRUE(WIFEXITED(status)) << "killed by " << strsignal(WTERMSIG(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
#endif

} // namespace
