// Helpers shared by the tests: a fresh directory per test, reading and
// writing whole files, and running the built pakrend inside a directory.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pak_test {

// A new empty directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A case's description as a GoogleTest name: letters and digits only, each
// word capitalized ("a tab" becomes "ATab").
std::string test_name(std::string_view what);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// `path` in UTF-8, with the system's own separators: what pakrend and the
// platform layer take for a path.
std::string utf8_path(const std::filesystem::path& path);

// Every regular file below `dir`, by its path relative to `dir` (in UTF-8,
// with "/" between components on every system), with its bytes; directories
// appear with a trailing "/" and no bytes, symbolic links as "-> target". A
// file named `skip` is left out unread, and so is every work folder's
// record (a .pakrend folder with its lock) unless `with_record`.
using Files = std::map<std::string, std::string>;
Files tree(const std::filesystem::path& dir, const std::string& skip = "", bool with_record = false);

struct RunResult {
    // The process's exit status, or -1 if it did not exit. On Windows the
    // exit code as a signed 32-bit value: -1 is 0xFFFFFFFF.
    int exit_status = -1;
    std::string out;
    std::string err;
};

// What a run that failed with a message exits with: main's -1, which POSIX
// shows as 255 and Windows as the exit code 0xFFFFFFFF.
#ifdef _WIN32
inline constexpr int failure_status = -1;
#else
inline constexpr int failure_status = 255;
#endif

// Checks a run's exit status, standard output and standard error, each byte
// for byte. Without `out`, standard output must be empty, as it always is in
// the form without options.
void expect_run(const RunResult& run, int status, const std::string& out, const std::string& err);
void expect_run(const RunResult& run, int status, const std::string& err);

// Runs the built pakrend with `args` (argv[1] onward) in `dir`. With
// `empty_argv`, the program starts with argc 0 and no argv[0] at all.
// `in_child` runs in the new process just before pakrend starts (to set a
// resource limit, say). Neither can be done on Windows, where asking for
// them throws std::logic_error; tests that need them skip there.
RunResult run_pakrend(const std::filesystem::path& dir, const std::vector<std::string>& args,
                      bool empty_argv = false, const std::function<void()>& in_child = {});

#ifndef _WIN32
// The argument vector of the built pakrend with `args` for execv: pointers
// into `words`, which the caller keeps alive until the exec (after a fork,
// nothing may be allocated).
struct PakrendArgv {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit PakrendArgv(const std::vector<std::string>& args);
};

// pakrend started in `dir` with standard output on a pipe that the test
// reads only when it asks: once the pipe is full, pakrend waits in its
// write, so a test holds it at a point of its run without sleeping.
// Standard error goes to a file. `prefill` bytes are put in the pipe
// first; `pipe_size`, when not 0, is asked for as the pipe's capacity.
class HeldPakrend {
public:
    HeldPakrend(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const std::function<void()>& in_child = {}, const std::string& prefill = "",
                int pipe_size = 0);
    ~HeldPakrend(); // kills a pakrend still running
    HeldPakrend(const HeldPakrend&) = delete;
    HeldPakrend& operator=(const HeldPakrend&) = delete;

    int pid() const { return pid_; }
    // Returns once a thread of pakrend is in a write to standard output
    // that waits for room in the pipe.
    void wait_until_held();
    // Reads standard output to its end, waits for pakrend and returns its
    // wait status; `out` and `err` then hold what it printed.
    int finish();
    // For a test that has waited for pakrend itself.
    void forget() { pid_ = -1; }
    std::string out, err;

private:
    int pid_ = -1;
    int read_end_ = -1;
    TempDir capture_;
};
#endif

// What -v says first on standard error of a run with the sandbox: that it
// is on, and with which ABI, where the kernel confines a process (as a
// child confined here finds); otherwise why not.
const std::string& sandbox_note();

// For `in_child`: a UTF-8 locale for pakrend; on Windows none at all, since
// names go to and come from UTF-16 whatever the locale.
std::function<void()> utf8_locale();

// Whether files can be made unnamed in `dir` (and are, for new entries):
// a run killed mid-entry can then leave nothing of it.
bool unnamed_files_in(const std::filesystem::path& dir);
inline constexpr char no_unnamed_files_here[] =
    "files cannot be made unnamed here: a new file has its name while it is written";

#ifdef _WIN32
// `bytes` read in the ANSI code page (GetACP), as UTF-8: the name Windows
// gives a stored name when no --name-encoding is asked for.
std::string ansi_to_utf8(std::string_view bytes);

// Why tests skip on Windows what they cannot set up there, each said once.
inline constexpr char no_links_here[] =
    "symbolic links cannot be made here: mingw's std::filesystem has none on Windows, and wine "
    "makes neither symbolic links (CreateSymbolicLinkW creates nothing) nor junctions";
inline constexpr char no_fifos_here[] = "Windows has no FIFOs";
inline constexpr char no_modes_here[] = "Windows files have no mode bits to check or set";
inline constexpr char no_rlimits_here[] =
    "Windows has no resource limits: a file size limit cannot be set for pakrend";
inline constexpr char no_signals_here[] =
    "Windows has no signals such as SIGINT or SIGTERM, and a Ctrl+C event cannot be sent to a "
    "process under wine";
inline constexpr char no_empty_argv_here[] =
    "a Windows process always gets a command line: it cannot start with no argv[0]";
#endif

} // namespace pak_test
