// The sandbox: a child process confines itself to one directory and one
// file to read, then tries what pakrend's own code should never do. The
// kernel must refuse each outside the directory, and allow each inside.
#include "pak/process.h"
#include "test_support.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

#ifdef _WIN32

// The test keeps one name on both platforms, so on Windows it shows up in the results as skipped
// instead of being absent.
TEST(Sandbox, RefusesWhatLiesOutsideAndAllowsWhatLiesBeneath)
{
    GTEST_SKIP() << "Windows has no sandbox pakrend uses";
}

#else

// errno of a call that returned -1, or 0.
int outcome(long result)
{
    // errno means something only after a failure; a successful call may leave an older value
    // there, so success is reported as 0.
    return result < 0 ? errno : 0;
}

// The confinement is applied in a forked child, which leaves the parent free to read the child's
// log and inspect the whole tree afterwards.
TEST(Sandbox, RefusesWhatLiesOutsideAndAllowsWhatLiesBeneath)
{
    if (sandbox_note().find("sandbox on") == std::string::npos)
        GTEST_SKIP() << "this kernel cannot confine a process: " << sandbox_note();
    // Adding 4 steps over "ABI " to the number, and stoi stops at the first character that is not
    // a digit. The number decides which of the later checks run.
    const int abi = std::stoi(sandbox_note().substr(sandbox_note().find("ABI ") + 4));
    TempDir root;
    fs::create_directories(root / "target/sub");
    fs::create_directories(root / "outside");
    write_file(root / "target/old", "old");
    write_file(root / "outside/kept", "kept");
    write_file(root / "archive", "archive bytes");
    write_file(root / "secret", "secret");

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // Each check as "what: errno", for the parent to compare.
        std::string log;
        const auto check = [&log](const char* what, long result) {
            log += std::string(what) + ": " + std::to_string(outcome(result)) + "\n";
        };
        // Both directories are opened before confinement, so the checks below also show that
        // holding a descriptor for "outside" gives no right to change anything there.
        const int target = ::open((root / "target").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int outside = ::open((root / "outside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        pakrend::pak::Confinement confinement;
        confinement.writable = {target};
        confinement.readable = {(root / "archive").string()};
        // _exit ends the child without running destructors or test teardown, which belong to the
        // parent. Status 2 means the setup failed, 3 that the log was not fully sent.
        if (target < 0 || outside < 0 || !pakrend::pak::confine(confinement).on)
            ::_exit(2);
        // Gives 3, the bytes written, on success and -1 on failure. O_EXCL makes an existing file
        // an error, so success proves a new one was created.
        const auto write_new = [](int directory, const char* name) {
            const int fd = ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                return -1L;
            const long written = ::write(fd, "new", 3);
            ::close(fd);
            return written;
        };
        check("create inside", write_new(target, "sub/new"));
        check("write inside", ::open((root / "target/old").c_str(), O_WRONLY | O_CLOEXEC));
        // The order matters: this moves the file made by "create inside", and the unlink below
        // removes it, so neither name remains in the final tree.
        check("rename inside", ::renameat(target, "sub/new", target, "renamed"));
        check("mkdir inside", ::mkdirat(target, "made", 0700));
        check("unlink inside", ::unlinkat(target, "renamed", 0));
        check("read the archive", ::open((root / "archive").c_str(), O_RDONLY | O_CLOEXEC));
        check("create outside", write_new(outside, "new"));
        check("write outside", ::open((root / "outside/kept").c_str(), O_WRONLY | O_CLOEXEC));
        check("rename outside", ::renameat(outside, "kept", outside, "moved"));
        // The source is writable but the destination is not, so this must fail and leave "old" in
        // place.
        check("move out", ::renameat(target, "old", outside, "old"));
        check("mkdir outside", ::mkdirat(outside, "made", 0700));
        check("unlink outside", ::unlinkat(outside, "kept", 0));
        check("read outside", ::open((root / "secret").c_str(), O_RDONLY | O_CLOEXEC));
        if (abi >= 3)
            check("truncate outside", ::truncate((root / "outside/kept").c_str(), 0));
        // Signal 0 delivers nothing; kill only checks whether sending would be permitted.
        if (abi >= 6)
            check("signal the parent", ::kill(::getppid(), 0));
        const bool sent = ::write(ends[1], log.data(), log.size()) == static_cast<ssize_t>(log.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(ends[1]);
    std::string log;
    char buffer[4096];
    // Reading ends when every write end is closed, which is why the parent closed its own first.
    // Draining the pipe before waitpid also keeps a child with a long log from blocking.
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        log.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not confine itself";
    const std::string denied = std::to_string(EACCES);
    std::string expected = "create inside: 0\nwrite inside: 0\nrename inside: 0\nmkdir inside: 0\n"
                           "unlink inside: 0\nread the archive: 0\n";
    for (const char* what : {"create outside", "write outside", "rename outside", "move out", "mkdir outside",
                             "unlink outside", "read outside"})
        expected += std::string(what) + ": " + denied + "\n";
    // The same thresholds as in the child, so both logs have equal lines.
    if (abi >= 3)
        expected += "truncate outside: " + denied + "\n";
    // A refused signal gives EPERM, where the refused file operations give EACCES.
    if (abi >= 6)
        expected += "signal the parent: " + std::to_string(EPERM) + "\n";
    EXPECT_EQ(log, expected);
    // The tree confirms the log: "made" exists only under target, and the outside files keep their
    // contents.
    EXPECT_EQ(tree(root.path()), (Files{{"archive", "archive bytes"},
                                        {"outside/", ""},
                                        {"outside/kept", "kept"},
                                        {"secret", "secret"},
                                        {"target/", ""},
                                        {"target/made/", ""},
                                        {"target/old", "old"},
                                        {"target/sub/", ""}}));
}

#endif

} // namespace
