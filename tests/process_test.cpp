// End-to-end: pakrend as a process among others. Its standard descriptors
// closed by whoever started it, signals that come once every entry is
// written or while names wait to be printed, and a process limit that
// leaves no thread to receive them. pakrend is held where it matters by
// its standard output, a pipe the test leaves full (HeldPakrend).
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

#ifdef _WIN32

TEST(StandardDescriptors, ClosedOnesAreHeldSoThatNoFileTakesTheirNumber)
{
    GTEST_SKIP() << "the C runtime keeps descriptors 0, 1 and 2 whether or not there are handles";
}

TEST(Signals, OneWhileTheLastNamesAreFlushedEndsTheRunByIt)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Signals, AStopNamesEveryFileItLeaves)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Signals, ASecondOneWhileNamesWaitEndsTheRunAtOnce)
{
    GTEST_SKIP() << no_signals_here;
}

TEST(Signals, WithoutAThreadToReceiveThemNothingIsWritten)
{
    GTEST_SKIP() << no_rlimits_here;
}

TEST(Sandbox, ComesBeforeTheFirstEntryIsReadOrWritten)
{
    GTEST_SKIP() << "Windows has no sandbox pakrend uses";
}

TEST(Leftovers, AKilledRunsTemporariesGoWithTheNextReplacementThereAndNeverIntoAnArchive)
{
    GTEST_SKIP() << "no process that is known to be gone can be made here";
}

TEST(Leftovers, ANameOfTheArchiveOrOfTheRecordIsNeverSweptThoughNamedLikeOne)
{
    GTEST_SKIP() << "no process that is known to be gone can be made here";
}

#else

// `count` entries under names of 24 bytes, more than a pipe holds.
std::vector<Entry> many_entries(int count)
{
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        char name[29];
        std::snprintf(name, sizeof name, "dir/file-%010d.dat", i);
        entries.push_back({name, "bytes of " + std::to_string(i)});
    }
    return entries;
}

std::string names_of(const std::vector<Entry>& entries)
{
    std::string names;
    for (const Entry& entry : entries)
        names += entry.name + "\n";
    return names;
}

// The archive and what extracting all of it into out/ leaves.
Files extracted(const std::vector<Entry>& entries, const std::string& archive)
{
    Files files = {{"data.pak", archive}, {"out/", ""}, {"out/dir/", ""}};
    for (const Entry& entry : entries)
        files["out/" + entry.name] = entry.data;
    return files;
}

TEST(StandardDescriptors, ClosedOnesAreHeldSoThatNoFileTakesTheirNumber)
{
    const std::vector<Entry> entries = many_entries(3000);
    const std::string archive = build_archive(entries);
    // All three closed: the archive and the output files would take 0, 1
    // and 2, and -v names and messages would land in them. Writing to the
    // closed standard output still fails, as it would have.
    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        write_file(dir / "data.pak", archive);
        const RunResult run = run_pakrend(dir.path(), {"-v", jobs, "-C", "out", "data.pak"}, false, [] {
            ::close(0);
            ::close(1);
            ::close(2);
        });
        EXPECT_EQ(run.exit_status, failure_status);
        EXPECT_EQ(tree(dir.path()), extracted(entries, archive));
    }
    // Standard input and error closed: while pakrend writes, both are the
    // null device, and nothing of the archive or the output took them.
    TempDir dir;
    write_file(dir / "data.pak", archive);
    HeldPakrend held(dir.path(), {"-v", "-C", "out", "data.pak"}, [] {
        ::close(0);
        ::close(2);
    });
    held.wait_until_held();
    for (const int fd : {0, 2})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(held.pid()) + "/fd/" + std::to_string(fd)),
                  "/dev/null")
            << "descriptor " << fd;
    const int status = held.finish();
    ASSERT_TRUE(WIFEXITED(status)) << "killed by " << strsignal(WTERMSIG(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(held.out, names_of(entries));
    EXPECT_EQ(tree(dir.path()), extracted(entries, archive));
}

TEST(Signals, OneWhileTheLastNamesAreFlushedEndsTheRunByIt)
{
    // Every entry is written, and pakrend waits to flush its -v names into
    // a pipe that is full: a SIGTERM then must end it by that signal, once
    // every name is out, not with 0 as though it never came.
    TempDir dir;
    const std::vector<Entry> entries = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
    write_file(dir / "data.pak", build_archive(entries));
    const std::string filler(4096, '.');
    HeldPakrend held(dir.path(), {"-v", "-C", "out", "data.pak"}, {}, filler, 4096);
    held.wait_until_held();
    ::kill(held.pid(), SIGTERM);
    const int status = held.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(held.out, filler + "a\nb\nc\n");
    EXPECT_EQ(tree(dir / "out"), (Files{{"a", "first"}, {"b", "second"}, {"c", "third"}}));
}

TEST(Signals, ASecondOneWhileNamesWaitEndsTheRunAtOnce)
{
    // As above, but standard output is never read again: after the first
    // signal pakrend still waits to flush its names; a second, with every
    // file in place and nothing to take back, ends it at once. (With the
    // folder's record, which is written after the names, the second waits
    // for it too.)
    TempDir dir;
    write_file(dir / "data.pak", build_archive({{"a", "first"}}));
    HeldPakrend held(dir.path(), {"-v", "--no-record", "-C", "out", "data.pak"}, {}, std::string(4096, '.'), 4096);
    held.wait_until_held();
    ::kill(held.pid(), SIGTERM);
    ::kill(held.pid(), SIGINT);
    int status = 0;
    for (int tenths = 0; ::waitpid(held.pid(), &status, WNOHANG) == 0; ++tenths) {
        ASSERT_LT(tenths, 600) << "a second signal did not end the run";
        ::usleep(100000);
    }
    held.forget();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_TRUE(WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT) << strsignal(WTERMSIG(status));
    EXPECT_EQ(tree(dir / "out"), (Files{{"a", "first"}}));
}

TEST(Signals, AStopNamesEveryFileItLeaves)
{
    // SIGTERM while -v names fill standard output: pakrend stops, and
    // every file it leaves is named, none that it took back.
    const std::vector<Entry> entries = many_entries(5000);
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        write_file(dir / "data.pak", build_archive(entries));
        HeldPakrend held(dir.path(), {"-v", jobs, "-C", "out", "data.pak"});
        held.wait_until_held();
        ::kill(held.pid(), SIGTERM);
        const int status = held.finish();
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        Files left = tree(dir / "out");
        left.erase("dir/");
        ASSERT_LT(left.size(), entries.size());
        const std::vector<Entry> written(entries.begin(), entries.begin() + static_cast<long>(left.size()));
        EXPECT_EQ(held.out, names_of(written)); // those, in table order
        for (const Entry& entry : written)
            EXPECT_EQ(left[entry.name], entry.data) << entry.name;
    }
}

TEST(Signals, WithoutAThreadToReceiveThemNothingIsWritten)
{
    // A process limit reached (ulimit -u): no thread can receive signals,
    // so a signal could not be a stop. pakrend says so and writes nothing,
    // rather than abort or run where a signal would leave part of a file.
    TempDir dir;
    write_file(dir / "data.pak", build_archive({{"a", "first"}}));
    fs::permissions(dir.path(), fs::perms::all); // for the user below
    const RunResult run = run_pakrend(dir.path(), {"data.pak"}, false, [] {
        // As root the limit holds only for another user; the count of
        // that user's processes is at least this one, so none can start.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        const struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_NPROC, &none);
        // LeakSanitizer checks at the end from a thread of its own.
        const char* options = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":detect_leaks=0").c_str(), 1);
    });
    expect_run(run, failure_status,
               "Could not start a thread to receive signals (Resource temporarily unavailable)\n");
    EXPECT_EQ(tree(dir.path()), (Files{{"data.pak", build_archive({{"a", "first"}})}}));
}

TEST(Leftovers, AKilledRunsTemporariesGoWithTheNextReplacementThereAndNeverIntoAnArchive)
{
    // A run killed between naming a complete replacement under its
    // temporary name and renaming it over the old file leaves that file.
    // The next run that replaces a file in that folder removes what a
    // process that is gone left there, and only that, whether the folder
    // is named or is the current directory; --create walking the folder
    // never takes in a temporary, whoever left it.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
    const Files kept = {{".pakrend-" + alive + "-3", "another run's, writing now"},
                        {".pakrend-" + dead + "-notes", "the user's"}};
    const struct {
        const char* from; // where pakrend runs, in the test's folder
        std::vector<std::string> args;
    } forms[] = {
        {".", {"-C", "work", "--no-record", "data.pak"}},
        {"work", {"--no-record", "../data.pak"}},
        {"work", {"../data.pak"}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(testing::PrintToString(form.args));
        TempDir dir;
        write_file(dir / "data.pak", build_archive({{"a", "new a"}}));
        fs::create_directories(dir / "work");
        write_file(dir / "work/a", "old a");
        for (const auto& [name, bytes] : kept)
            write_file(dir / "work" / name, bytes);
        write_file(dir / "work" / (".pakrend-" + dead + "-7"), "a complete replacement");
        write_file(dir / "work" / (".pakrend-" + dead + "-naming-1-2"), "");
        expect_run(run_pakrend(dir / form.from, form.args), 0, "", "");
        Files left = kept;
        left["a"] = "new a";
        EXPECT_EQ(tree(dir / "work"), left);
    }
    TempDir dir;
    fs::create_directories(dir / "work");
    write_file(dir / "work/a", "new a");
    for (const auto& [name, bytes] : kept)
        write_file(dir / "work" / name, bytes);
    expect_run(run_pakrend(dir.path(), {"-C", "work", "--create=new.pak", "."}), 0, "", "");
    expect_run(run_pakrend(dir.path(), {"-l", "new.pak"}), 0, ".pakrend-" + dead + "-notes\na\n", "");
}

TEST(Leftovers, ANameOfTheArchiveOrOfTheRecordIsNeverSweptThoughNamedLikeOne)
{
    // An archive may hold any name, that of a leftover temporary too: the
    // sweep leaves a file of the folder's own, the user's edit of it or one
    // the record knows from an archive that no longer has it, and takes
    // only what a killed run left.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string entry = ".pakrend-" + std::to_string(gone) + "-1";
    const std::string recorded = ".pakrend-" + std::to_string(gone) + "-2";
    const std::string leftover = ".pakrend-" + std::to_string(gone) + "-3";
    TempDir dir;
    write_file(dir / "v1.pak", build_archive({{entry, "game text"}, {"a", "1"}, {recorded, "old"}}));
    write_file(dir / "v2.pak", build_archive({{entry, "game text"}, {"a", "2"}}));
    expect_run(run_pakrend(dir.path(), {"v1.pak", "-C", "work"}), 0, "", "");
    write_file(dir / "work" / entry, "my translation");
    write_file(dir / "work" / recorded, "my notes");
    write_file(dir / "work" / leftover, "a complete replacement");
    expect_run(run_pakrend(dir.path(), {"v2.pak", "-C", "work"}), 0, "",
               "Kept " + recorded + " (edited here; v2.pak no longer has it)\n"
               "pakrend: kept 2 edited files; --status lists them, --overwrite replaces those the archive still "
               "has\n");
    EXPECT_EQ(tree(dir / "work"),
              (Files{{entry, "my translation"}, {recorded, "my notes"}, {"a", "2"}}));
    expect_run(run_pakrend(dir.path(), {"--status", "-C", "work"}), 0,
               "edited " + entry + "\nedited " + recorded + "\n", "");
    // A rebuild whose new archive replaces an older one in the folder
    // itself sweeps there too, and leaves the same.
    write_file(dir / "work" / leftover, "a complete replacement");
    write_file(dir / "work/new.pak", "an older archive");
    expect_run(run_pakrend(dir / "work", {"--create=new.pak", "--like=../v2.pak"}), 0, "", "");
    EXPECT_EQ(tree(dir / "work"), (Files{{entry, "my translation"},
                                         {recorded, "my notes"},
                                         {"a", "2"},
                                         {"new.pak", build_archive({{entry, "my translation"}, {"a", "2"}})}}));
    // A new archive of the folder stores them as the files they are; only
    // what a killed run left stays out.
    write_file(dir / "work" / leftover, "a complete replacement");
    expect_run(run_pakrend(dir.path(), {"-C", "work", "--create=all.pak", "."}), 0, "", "");
    expect_run(run_pakrend(dir.path(), {"-l", "all.pak"}), 0, entry + "\n" + recorded + "\na\nnew.pak\n", "");
    // Without a record, the original's names are left all the same.
    expect_run(run_pakrend(dir.path(), {"v2.pak", "-C", "plain", "--no-record"}), 0, "", "");
    write_file(dir / "plain" / leftover, "a complete replacement");
    write_file(dir / "plain/new.pak", "an older archive");
    expect_run(run_pakrend(dir / "plain", {"--create=new.pak", "--like=../v2.pak"}), 0, "", "");
    EXPECT_EQ(tree(dir / "plain"),
              (Files{{entry, "game text"}, {"a", "2"}, {"new.pak", read_file(dir / "v2.pak")}}));
}

// The system calls of `args` run in `dir` under strace, one a line, or
// nothing where there is no strace.
std::vector<std::string> system_calls(const fs::path& dir, const std::vector<std::string>& args)
{
    TempDir capture;
    // LeakSanitizer cannot work under ptrace, and would fail the run.
    std::string command = "cd '" + dir.string() + "' && ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -o '" + (capture / "log").string() +
                          "' -e trace=landlock_restrict_self,openat,openat2,pread64,mkdirat,linkat,renameat2,"
                          "unlinkat,copy_file_range,splice '" PAKREND_PATH "'";
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " >/dev/null 2>&1";
    std::vector<std::string> lines;
    if (std::system(command.c_str()) != 0 || !fs::exists(capture / "log"))
        return lines; // the run, which the test then finds empty, failed
    std::string log = read_file(capture / "log");
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        lines.push_back(log.substr(at, end - at));
    }
    return lines;
}

TEST(Sandbox, ComesBeforeTheFirstEntryIsReadOrWritten)
{
    // Extraction (over a --base), --create and --like: the process is
    // confined before it reads an archive's table or makes, writes, names
    // or removes anything.
    if (sandbox_note().find("sandbox on") == std::string::npos)
        GTEST_SKIP() << "this kernel cannot confine a process: " << sandbox_note();
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no strace to see the system calls";
    TempDir dir;
    const std::vector<Entry> entries = {{"sub/a", "first"}, {"b", std::string(20000, 'b')}};
    write_file(dir / "data.pak", build_archive(entries));
    write_file(dir / "old.pak", build_archive({{"b", "old b"}}));
    fs::create_directories(dir / "out");
    write_file(dir / "out/b", "old b");
    const std::vector<std::vector<std::string>> commands = {
        {"-C", "out", "--base=old.pak", "--no-record", "data.pak"}, // the folder's record, opened with it, aside
        {"-C", "out", "--create=new.pak", "b", "sub"},
        {"-C", "out", "--create=rebuilt.pak", "--like=data.pak"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[2]);
        const std::vector<std::string> calls = system_calls(dir.path(), args);
        std::size_t confined = calls.size(), first_work = calls.size();
        std::vector<std::string> archives; // " = N" of each archive opened to read
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string& call = calls[i];
            const auto is = [&call](const char* name) { return call.find(std::string(" ") + name + "(") != std::string::npos; };
            const auto has = [&call](const char* text) { return call.find(text) != std::string::npos; };
            const std::size_t result = call.rfind(" = ");
            if (is("landlock_restrict_self") && has(" = 0") && confined == calls.size())
                confined = i;
            if (is("openat") && has(".pak\"") && !has("O_PATH") && result != std::string::npos)
                archives.push_back(call.substr(result + 3));
            bool work = is("mkdirat") || is("linkat") || is("renameat2") || is("unlinkat") ||
                        is("copy_file_range") || is("splice") ||
                        ((is("openat") || is("openat2")) &&
                         (has("O_WRONLY") || has("O_RDWR") || has("O_CREAT") || has("O_TMPFILE")));
            for (const std::string& fd : archives)
                work = work || has((" pread64(" + fd + ",").c_str());
            if (work && first_work == calls.size())
                first_work = i;
        }
        ASSERT_LT(first_work, calls.size()) << "no work seen";
        ASSERT_LT(confined, calls.size()) << "never confined";
        EXPECT_LT(confined, first_work) << calls[first_work];
    }
    EXPECT_EQ(read_file(dir / "out/b"), std::string(20000, 'b'));
    EXPECT_EQ(read_file(dir / "rebuilt.pak"), build_archive(entries));
}

#endif

} // namespace
