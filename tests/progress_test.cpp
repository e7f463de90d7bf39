// End-to-end: the progress line. pakrend runs with standard error on a
// pseudo-terminal (or a pipe) and standard output, with -v, on a pipe this
// test does not read: once the pipe is full the walk waits in its printer,
// so the run lasts until the progress line has been seen, however fast the
// machine is. Then the test reads the rest, and the screen must be left
// clear.
#include "cli/console.h"
#include "cli/progress.h"
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <cctype>
#include <functional>
#include <string_view>
#include <thread>
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

TEST(ProgressText, SaysEntriesBytesRateAndTimeLeft)
{
    using std::chrono::duration;
    const struct {
        std::uint64_t entries_done, entries, bytes_done, bytes;
        double seconds;
        std::string text;
    } cases[] = {
        {300, 3000, 3 << 20, 30 << 20, 2, "300/3000 entries  3.0/30.0 MiB  1.5 MiB/s  0:18 left"},
        // The time left from the less complete of entries and bytes.
        {120, 3000, 3 << 20, 30 << 20, 2, "120/3000 entries  3.0/30.0 MiB  1.5 MiB/s  0:48 left"},
        {2999, 3000, 3 << 20, 30 << 20, 2, "2999/3000 entries  3.0/30.0 MiB  1.5 MiB/s  0:18 left"},
        {0, 10, 0, 500, 1, "0/10 entries  0/500 B  0 B/s  -:-- left"},
        // Only empty entries: the time left from the entries.
        {5, 10, 0, 0, 1, "5/10 entries  0/0 B  0 B/s  0:01 left"},
        {1, 2, 3ull << 30, 6ull << 30, 3600, "1/2 entries  3.0/6.0 GiB  873.8 KiB/s  1:00:00 left"},
        // A large entry's moving bytes never show past the total.
        {0, 1, 900, 800, 1, "0/1 entries  800/800 B  800 B/s  -:-- left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pakrend::cli::progress_text(c.entries_done, c.entries, c.bytes_done, c.bytes,
                                              duration<double>(c.seconds)),
                  c.text);
}

#ifdef _WIN32

TEST(Progress, ShowsOnATerminalAndIsClearedAtTheEnd)
{
    GTEST_SKIP() << "no pseudo-terminals here";
}

#else

// 10,000 entries whose -v lines are more than a pipe holds.
std::string long_archive()
{
    std::vector<Entry> entries;
    for (int i = 0; i < 10000; ++i) {
        char name[29];
        std::snprintf(name, sizeof name, "dir/file-%010d.dat", i);
        entries.push_back({name, std::string(100, 'x')});
    }
    return build_archive(entries);
}

// Whether `text` holds a whole progress line of an archive of 10,000
// entries: "N/10000 entries  D/T UNIT  R UNIT/s  M:SS left". (No
// std::regex: GCC 12's own headers warn of it under the sanitizers.)
bool has_progress_line(std::string_view text)
{
    constexpr std::string_view entries = "/10000 entries  ";
    for (std::size_t at = text.find(entries); at != std::string_view::npos; at = text.find(entries, at + 1)) {
        if (at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1])))
            continue;
        const std::string_view rest = text.substr(at + entries.size());
        const std::size_t rate = rest.find("/s  ");
        const std::size_t left = rest.find(" left");
        const std::size_t end = rest.find_first_of("\r\n");
        if (rate != std::string_view::npos && left != std::string_view::npos && rate < left &&
            (end == std::string_view::npos || left < end) && rest.substr(0, rate).find("B  ") != std::string_view::npos)
            return true;
    }
    return false;
}

struct HeldRun {
    std::string first;  // what standard error showed until a whole progress line was there
    std::string rest;   // what it showed after
    std::string out;    // standard output
    int status = -1;
};

// What `fd` has to give; empty at its end. A minute with nothing at all
// is a run that waits for a line that never comes: the test fails rather
// than hang.
std::string read_some(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 60000) == 0)
        throw std::runtime_error("nothing came for a minute");
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Runs pakrend in `dir` with standard error on a pseudo-terminal, or with
// `pty` false on a pipe, and standard output held as above: until a whole
// progress line shows, or, `quiet`, for a second and a half, longer than
// pakrend waits before it draws one.
// With `then`, standard output is read that far, and held again until
// another progress line shows.
HeldRun held_run(const fs::path& dir, const std::vector<std::string>& args, bool pty, bool quiet = false,
                 std::size_t then = 0, unsigned short columns = 0,
                 const std::function<bool(std::string_view)>& shown = has_progress_line)
{
    int err_parent = -1, err_child = -1;
    std::string terminal;
    if (pty) {
        err_parent = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (err_parent < 0 || ::grantpt(err_parent) != 0 || ::unlockpt(err_parent) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal = ::ptsname(err_parent);
        if (columns > 0) {
            const winsize size{24, columns, 0, 0};
            ::ioctl(err_parent, TIOCSWINSZ, &size);
        }
    } else {
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe");
        err_parent = ends[0];
        err_child = ends[1];
    }
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe");
    PakrendArgv command(args);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (pty)
            err_child = ::open(terminal.c_str(), O_RDWR);
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (err_child < 0 || nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(out[1], 1) < 0 ||
            ::dup2(err_child, 2) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::execv(command.argv[0], command.argv.data());
        ::_exit(127);
    }
    if (err_child >= 0)
        ::close(err_child);
    ::close(out[1]);
    HeldRun run;
    // pakrend waits on its full standard output meanwhile.
    if (quiet)
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    while (!quiet && !shown(run.first)) {
        const std::string more = read_some(err_parent);
        if (more.empty())
            break;
        run.first += more;
    }
    if (then > 0) {
        while (run.out.size() < then) {
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, std::min(sizeof buffer, then - run.out.size()));
            if (got <= 0)
                break;
            run.out.append(buffer, static_cast<std::size_t>(got));
        }
        // The first archive is done: its line is erased (a carriage
        // return, blanks, a carriage return), and the next one drawn once
        // the second has lasted a second.
        std::string seen;
        const auto drawn_again = [&] {
            // "\r", blanks, "\r": the first line erased.
            for (std::size_t at = seen.find("\r "); at != std::string::npos; at = seen.find("\r ", at + 1)) {
                const std::size_t blanks_end = seen.find_first_not_of(' ', at + 1);
                if (blanks_end != std::string::npos && seen[blanks_end] == '\r')
                    return has_progress_line(std::string_view(seen).substr(blanks_end));
            }
            return false;
        };
        while (!drawn_again()) {
            const std::string more = read_some(err_parent);
            if (more.empty())
                break;
            seen += more;
        }
        run.rest = seen;
    }
    for (std::string more; !(more = read_some(out[0])).empty();)
        run.out += more;
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The child's end is closed: what it left, then EIO (or end of file).
    for (std::string more; !(more = read_some(err_parent)).empty();)
        run.rest += more;
    ::close(err_parent);
    // -v says first whether pakrend is confined (a terminal ends the line
    // with a carriage return too); the rest is the progress line's.
    std::string note = sandbox_note();
    if (pty)
        note.insert(note.size() - 1, "\r");
    std::string& start = run.first.empty() ? run.rest : run.first;
    if (start.rfind(note, 0) == 0)
        start.erase(0, note.size());
    else
        ADD_FAILURE() << "standard error does not begin with " << note;
    return run;
}

// What a terminal shows of `bytes`: each "\r" back to the line's start,
// later characters over earlier ones.
std::vector<std::string> screen(const std::string& bytes)
{
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& current = lines.back();
            if (current.size() <= column)
                current.resize(column + 1, ' ');
            current[column++] = c;
        }
    }
    return lines;
}

std::string expected_names()
{
    std::string names;
    for (int i = 0; i < 10000; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "dir/file-%010d.dat\n", i);
        names += name;
    }
    return names;
}

// A run on a terminal that named every entry, its line drawn in place (a
// carriage return first, no line end) and cleared at the end (nothing
// stands on the screen).
void expect_drawn_in_place_and_cleared(const HeldRun& run)
{
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_names());
    EXPECT_EQ(run.first.front(), '\r');
    EXPECT_EQ(run.first.find('\n'), std::string::npos);
    for (const std::string& shown : screen(run.first + run.rest))
        EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << shown;
}

TEST(Progress, ShowsOnATerminalAndIsClearedAtTheEnd)
{
    TempDir dir;
    write_file(dir / "data.pak", long_archive());
    const HeldRun run = held_run(dir.path(), {"-v", "-C", "out", "data.pak"}, true);
    expect_drawn_in_place_and_cleared(run);
    EXPECT_EQ(tree(dir / "out").size(), 10001u); // dir/ and its files
}

TEST(Progress, NeverWrapsOnANarrowTerminal)
{
    // 40 columns: the line is cut to 39, so that a carriage return still
    // reaches its start, and it is erased whole at the end.
    TempDir dir;
    write_file(dir / "data.pak", long_archive());
    const auto row_filled = [](std::string_view text) {
        const std::size_t start = text.rfind('\r');
        return start != std::string_view::npos && text.size() - start - 1 >= 39 &&
               text.find("/10000 entries", start) != std::string_view::npos;
    };
    const HeldRun run =
        held_run(dir.path(), {"-v", "-C", "out", "data.pak"}, true, false, 0, 40, row_filled);
    EXPECT_EQ(run.status, 0);
    for (std::size_t start = run.first.find('\r'); start != std::string::npos;
         start = run.first.find('\r', start + 1)) {
        const std::size_t end = run.first.find('\r', start + 1);
        EXPECT_LE((end == std::string::npos ? run.first.size() : end) - start - 1, 39u);
    }
    for (const std::string& shown : screen(run.first + run.rest))
        EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << shown;
}

TEST(Progress, ShowsNoneWhereItsFirstPartCannotFit)
{
    // Straight to a terminal of 1, 10 and 17 columns, in a child process
    // whose controlling terminal it is: on one column every character
    // would wrap; on 10, "120/3000 entries" cut to 9 would be another
    // number. Neither shows. 17 columns hold it, and the row's last column
    // is left free.
    const std::string line = "120/3000 entries  1.2/30.0 MiB  4.5 MiB/s  0:06 left";
    for (const unsigned short columns : {1, 10, 17}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_TRUE(terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
        const winsize size{24, columns, 0, 0};
        ::ioctl(terminal, TIOCSWINSZ, &size);
        const std::string name = ::ptsname(terminal);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            const int fd = ::open(name.c_str(), O_RDWR); // the controlling terminal now
            if (fd < 0 || ::dup2(fd, 2) < 0)
                ::_exit(127);
            pakrend::cli::begin_status();
            pakrend::cli::put_status(line, true, line.find("  "));
            pakrend::cli::end_status();
            std::fflush(stderr);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string shown;
        for (std::string more; !(more = read_some(terminal)).empty();)
            shown += more;
        ::close(terminal);
        if (columns < 17)
            EXPECT_EQ(shown, "");
        else
            EXPECT_EQ(shown, "\r120/3000 entries\r" + std::string(16, ' ') + "\r");
    }
}

TEST(Progress, ShowsAgainForALaterArchive)
{
    // The first archive's names are read once its line has shown, then no
    // more: the second archive waits on the full pipe in its turn, and its
    // own line must show.
    TempDir dir;
    write_file(dir / "one.pak", long_archive());
    write_file(dir / "two.pak", long_archive());
    // Without the record, which would find the second archive written
    // already, and write nothing.
    HeldRun run = held_run(dir.path(), {"-v", "--no-record", "-C", "out", "one.pak", "two.pak"}, true, false,
                           expected_names().size());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected_names() + expected_names());
    EXPECT_TRUE(has_progress_line(run.rest)) << run.rest;
    for (const std::string& shown : screen(run.first + run.rest))
        EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << shown;
}

TEST(Progress, ShowsForANewArchiveAndARebuildAndIsClearedAtTheEnd)
{
    // --progress with --create of a folder and with --create --like, each
    // held as an extraction is: the files named with -v, as they go in,
    // fill the pipe. Both rebuild the archive the folder came from.
    TempDir dir;
    const std::string archive = long_archive();
    write_file(dir / "data.pak", archive);
    expect_run(run_pakrend(dir.path(), {"--no-record", "-C", "work", "data.pak"}), 0, "", "");
    const std::vector<std::vector<std::string>> runs = {
        {"--progress", "-v", "-C", "work", "--create=new.pak", "dir"},
        {"--progress", "-v", "-C", "work", "--create=like.pak", "--like=data.pak"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args.back());
        const HeldRun run = held_run(dir.path(), args, true);
        expect_drawn_in_place_and_cleared(run);
    }
    EXPECT_EQ(read_file(dir / "new.pak"), archive);
    EXPECT_EQ(read_file(dir / "like.pak"), archive);
}

TEST(Progress, ShowsAsLinesWhenAskedAwayFromATerminalAndNeverWhenNot)
{
    TempDir dir;
    write_file(dir / "data.pak", long_archive());
    const HeldRun asked = held_run(dir.path(), {"--progress", "-v", "-C", "out", "data.pak"}, false);
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, expected_names());
    // Whole lines, no carriage return, nothing to clear.
    EXPECT_EQ(asked.first.find('\r'), std::string::npos);
    EXPECT_EQ(asked.first.back(), '\n');
    EXPECT_EQ((asked.first + asked.rest).find('\r'), std::string::npos);
    // --no-progress on a terminal, and a pipe without --progress: nothing.
    for (const bool pty : {true, false}) {
        const std::vector<std::string> args =
            pty ? std::vector<std::string>{"--no-progress", "-v", "-C", "again", "data.pak"}
                : std::vector<std::string>{"-v", "-C", "again", "data.pak"};
        const RunResult quiet = [&] {
            const HeldRun held = held_run(dir.path(), args, pty, /*quiet=*/true);
            return RunResult{held.status, held.out, held.first + held.rest};
        }();
        expect_run(quiet, 0, expected_names(), "");
        fs::remove_all(dir / "again");
    }
}

#endif

} // namespace
