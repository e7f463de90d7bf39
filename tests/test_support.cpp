/*
 * Gives the tests scratch directories, byte-exact file access, runs of the built pakrend and
 * snapshots of what a run left behind. A plain run captures both output streams in files of its
 * own temporary directory, waits for the process, then loads them into a RunResult that expect_run
 * compares. The held variant puts standard output on a pipe instead, so a test constructs it, may
 * wait until the pipe is full, and then drains and reaps it with finish. Process handling and
 * temporary directories have separate Windows and POSIX versions; the tree snapshot and file
 * helpers are shared.
 */
#include "test_support.h"

#include "pak/platform.h"
#include "pak/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <random>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pak_test {

#ifdef _WIN32

namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. The length is passed explicitly, so no terminator is counted or written.
std::wstring widen(std::string_view utf8)
{
    // MultiByteToWideChar fails on a length of 0, which would be reported below as bad UTF-8.
    if (utf8.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
    if (size <= 0)
        throw std::runtime_error("not UTF-8: " + std::string(utf8));
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), size);
    return out;
}

// The reverse of widen, but lenient: without an error flag, an unpaired surrogate is replaced
// instead of failing the call, so this can serve in error messages.
std::string narrow(std::wstring_view utf16)
{
    if (utf16.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// One argument as the C runtime and CommandLineToArgvW read it back: in
// quotes when it is empty or holds a space, tab or quote; a quote escaped
// with a backslash, and the backslashes before a quote (or before the
// closing one) doubled. Other backslashes are taken as they are.
std::wstring quoted(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    // Each round takes a run of backslashes and the one character after it. The loop has no
    // condition of its own; it ends at the break, once the argument is used up.
    for (auto c = arg.begin();; ++c) {
        std::size_t backslashes = 0;
        for (; c != arg.end() && *c == L'\\'; ++c)
            ++backslashes;
        if (c == arg.end()) {
            out.append(2 * backslashes, L'\\');
            break;
        }
        // Doubled for the run itself, plus one that escapes the quote: one backslash and a quote
        // in the argument come out as three backslashes and a quote.
        if (*c == L'"')
            out.append(2 * backslashes + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        out += *c;
    }
    return out + L'"';
}

// A handle the child inherits, on `path` opened as CreateFileW would.
HANDLE inheritable(const wchar_t* path, DWORD access, DWORD disposition)
{
    // The TRUE marks the handle inheritable; it reaches the child only because CreateProcessW is
    // also told to inherit handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with this value, not with a null handle.
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + narrow(path) + " for the child");
    return handle;
}

} // namespace

TempDir::TempDir()
{
    // A name no other test process can pick at the same moment: this
    // process's id, a count and a random number, created exclusively.
    static unsigned made = 0;
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / ("pakrend-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(made++) + "-" + std::to_string(random()));
        std::error_code error;
        // For a name already taken, create_directory returns false and sets no error, so the loop
        // goes on to the next candidate. A real failure, such as a missing parent, sets the error
        // and ends the search at once.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
        if (error)
            throw std::runtime_error("cannot create " + utf8_path(candidate) + ": " + error.message());
    }
    throw std::runtime_error("no unused name for a temporary directory in " + utf8_path(base));
}

#else

TempDir::TempDir()
{
    // mkdtemp overwrites the six X in place and creates the directory in the same step, so it
    // needs a writable buffer, which afterwards holds the real name.
    std::string pattern = (fs::temp_directory_path() / "pakrend-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

#endif

TempDir::~TempDir()
{
    // The overloads taking an error code are used because a destructor must not throw; a failed
    // cleanup goes unreported.
    std::error_code ignored;
    // Tests may leave read-only files or directories; make them removable.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string utf8_path(const fs::path& path)
{
    // u8string gives UTF-8 on every system, while string() on Windows would convert to the ANSI
    // code page. Its characters are char8_t, hence the copy into a plain string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void write_file(const fs::path& path, const std::string& bytes)
{
    // Binary mode keeps Windows from turning each line feed into a carriage return and line feed,
    // which would break byte comparisons.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + utf8_path(path));
}

std::string test_name(std::string_view what)
{
    std::string name;
    bool upper = true;
    // Only a space starts a new word. Other punctuation vanishes without capitalizing what
    // follows, so "8.3 name" gives "83Name". Two descriptions that differ only in punctuation
    // would therefore give the same name.
    for (const char c : what) {
        if (c == ' ') {
            upper = true;
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            // The casts to unsigned char matter: toupper and isalnum are undefined for negative
            // values, which a plain char may hold.
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return name;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + utf8_path(path));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result is a sorted map, so comparisons do not depend on the order in which the file system
// lists entries.
Files tree(const fs::path& dir, const std::string& skip, bool with_record)
{
    Files files;
    // The iterator is kept by hand, since the body has to call disable_recursion_pending on it.
    for (auto at = fs::recursive_directory_iterator(dir); at != fs::recursive_directory_iterator(); ++at) {
        const fs::directory_entry& item = *at;
        if (!with_record && item.path().filename() == ".pakrend" && item.is_directory() &&
            fs::exists(item.path() / "lock")) {
            // The continue alone would leave out only the folder's own line; its contents would
            // still be visited.
            at.disable_recursion_pending();
            continue;
        }
        // lexically: fs::relative would resolve a link to what it points at
#ifdef _WIN32
        const std::u8string relative = item.path().lexically_relative(dir).generic_u8string();
        const std::string name(relative.begin(), relative.end());
#else
        const std::string name = item.path().lexically_relative(dir).string();
#endif
        // This compares the whole relative path, so "data.pak" leaves out the file at the top but
        // not "work/data.pak".
        if (name == skip)
            continue;
        // Links must be tested first: is_directory and read_file both follow them, so a link would
        // otherwise be recorded as its target.
        if (item.is_symlink())
            files[name] = "-> " + fs::read_symlink(item.path()).string();
        else if (item.is_directory())
            files[name + "/"] = "";
        else
            files[name] = read_file(item.path());
    }
    return files;
}

void expect_run(const RunResult& run, int status, const std::string& out, const std::string& err)
{
    // EXPECT rather than ASSERT, so a wrong status still shows the output and error text that
    // explain it.
    EXPECT_EQ(run.exit_status, status);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
}

void expect_run(const RunResult& run, int status, const std::string& err)
{
    expect_run(run, status, "", err);
}

std::function<void()> utf8_locale()
{
#ifdef _WIN32
    // An empty function tests false, so run_pakrend treats it as no in_child and does not throw.
    return {};
#else
    // Meant to run in the forked child, so the test process keeps its own environment.
    return [] { ::setenv("LC_ALL", "C.UTF-8", 1); };
#endif
}

#ifdef _WIN32

// Goes by way of UTF-16: in code page 1252 the byte E9 becomes U+00E9, which narrow writes as C3
// A9. Bytes the code page does not define make it throw.
std::string ansi_to_utf8(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    const int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0)
        throw std::runtime_error("not text in code page " + std::to_string(GetACP()));
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        wide.data(), size);
    return narrow(wide);
}

RunResult run_pakrend(const fs::path& dir, const std::vector<std::string>& args, bool empty_argv,
                      const std::function<void()>& in_child)
{
    if (empty_argv || in_child)
        throw std::logic_error("a Windows process has no empty argv and runs no code before main");
    // Standard output and error go to files beside `dir`, not in it, so that
    // they never show among the files the run left behind.
    TempDir capture;
    const fs::path out_path = capture / "stdout";
    const fs::path err_path = capture / "stderr";

    // argv[0] is read up to the next space, or within quotes, backslashes
    // and all; the program's path holds no quote.
    const std::string program = PAKREND_PATH;
    std::wstring application = widen(program);
    for (wchar_t& c : application)
        if (c == L'/')
            c = L'\\';
    std::wstring command = widen(program);
    if (command.find_first_of(L" \t") != std::wstring::npos)
        command = L"\"" + command + L"\"";
    for (const std::string& arg : args)
        command += L" " + quoted(widen(arg));

    // wine now and then fails to start a process at all (error 1359 while
    // it is busy): such a start, which ran nothing, is tried again.
    PROCESS_INFORMATION process{};
    // Every attempt opens its three handles anew, because the previous ones were closed, and
    // CREATE_ALWAYS empties the capture files again.
    for (int attempt = 1;; ++attempt) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
        startup.hStdOutput = inheritable(out_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
        startup.hStdError = inheritable(err_path.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
        const std::wstring directory = dir.wstring();
        // No console: the standard streams are the files above. (With a
        // hidden one, wine's console host would hold them and `dir` open
        // past the end of pakrend, and they could not be removed.)
        const BOOL started = CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                                            DETACHED_PROCESS, nullptr, directory.c_str(), &startup,
                                            &process);
        // Read before the CloseHandle calls, which may overwrite the thread's last error.
        const DWORD start_error = GetLastError();
        CloseHandle(startup.hStdInput);
        CloseHandle(startup.hStdOutput);
        CloseHandle(startup.hStdError);
        if (started)
            break;
        if (attempt == 5)
            throw std::runtime_error("CreateProcessW failed: error " + std::to_string(start_error));
        // The pauses grow by 200 ms: 200, 400, 600 and 800, so about two seconds pass before the
        // fifth and last attempt.
        Sleep(200 * attempt);
    }
    CloseHandle(process.hThread);
    // The exit code and the capture files are final only once the process has ended.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL known = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);

    RunResult result;
    result.exit_status = known ? static_cast<int>(code) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

#else

RunResult run_pakrend(const fs::path& dir, const std::vector<std::string>& args, bool empty_argv,
                      const std::function<void()>& in_child)
{
    // Standard output and error go to files beside `dir`, not in it, so that
    // they never show among the files the run left behind.
    TempDir capture;
    const fs::path out_path = capture / "stdout";
    const fs::path err_path = capture / "stderr";

    // Built before the fork, so the child need not allocate. The pointers borrow from program and
    // args, which both outlive the exec; execv does not modify the strings, hence the const_cast.
    std::vector<char*> argv;
    std::string program = PAKREND_PATH;
    // With empty_argv the vector holds just the closing null, and args is ignored.
    if (!empty_argv) {
        argv.push_back(program.data());
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The capture files are opened before chdir, and pakrend is looked up after it, so a
        // relative PAKREND_PATH would be resolved from dir.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed setup shows up as exit status 127. _exit skips the exit handlers and stream
        // buffers copied from the test process, which would otherwise run or be flushed twice.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        // Called after the redirection and chdir, so a limit set here cannot hinder them, and
        // whatever it prints lands in the captured output.
        if (in_child)
            in_child();
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal arriving in the test process can interrupt the wait; only other errors are
    // failures.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");

    RunResult result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

#endif

#ifndef _WIN32

PakrendArgv::PakrendArgv(const std::vector<std::string>& args) : words{PAKREND_PATH}
{
    // All words must be in place before any pointer is taken, since growing the vector moves the
    // strings. For the same reason words must not change afterwards.
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
}

HeldPakrend::HeldPakrend(const fs::path& dir, const std::vector<std::string>& args,
                         const std::function<void()>& in_child, const std::string& prefill, int pipe_size)
{
    int ends[2];
    if (::pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe_size > 0)
        ::fcntl(ends[1], F_SETPIPE_SZ, pipe_size);
    // Nothing reads the pipe yet, so prefill has to fit its capacity or this write would block.
    // These bytes also come first in what finish collects in out.
    if (!prefill.empty() && ::write(ends[1], prefill.data(), prefill.size()) != static_cast<ssize_t>(prefill.size()))
        throw std::runtime_error("the pipe does not hold what is put in it first");
    // The argument vector and the error path are prepared here because the child should not
    // allocate after the fork.
    PakrendArgv command(args);
    const std::string err_path = (capture_ / "stderr").string();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(err);
        if (in_child)
            in_child();
        ::execv(command.argv[0], command.argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    // The test's copy of the write end is closed by now; while it stayed open, the reads in finish
    // would never see the end of the output.
    read_end_ = ends[0];
}

HeldPakrend::~HeldPakrend()
{
    // A positive pid_ means a child not yet reaped. The -1 set elsewhere must not reach kill,
    // where it addresses every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0)
        ::close(read_end_);
}

void HeldPakrend::wait_until_held()
{
    // /proc/PID/task/TID/syscall: the number of the call a thread waits in,
    // then its arguments; write(1, ...) is "1 0x1 ..." on x86-64.
    const std::string waiting = std::to_string(SYS_write) + " 0x1 ";
    for (int tries = 0;; ++tries) {
        std::error_code error;
        // Any thread may be the one writing, so all are checked. If the process has gone, the
        // error code leaves the range empty and the waitpid below finds out why.
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
            std::ifstream file(task.path() / "syscall");
            std::string line;
            std::getline(file, line);
            // A prefix match; the space after 0x1 keeps descriptor 0x10 from matching.
            if (line.rfind(waiting, 0) == 0)
                return;
        }
        int status = 0;
        // WNOHANG returns 0 while pakrend runs. Once it returns the pid, the child is reaped, so
        // pid_ is cleared to keep the destructor from killing or waiting for it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pakrend ended before it waited on its output");
        }
        if (tries == 60000) // a minute: a run that never fills its output
            throw std::runtime_error("pakrend never waited on its output");
        ::usleep(1000);
    }
}

int HeldPakrend::finish()
{
    char buffer[65536];
    // The output is drained before waiting: a pakrend blocked on a full pipe could not exit, and
    // waitpid would never return. A read of 0 means every write end is closed.
    for (ssize_t got; (got = ::read(read_end_, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("read failed");
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    pid_ = -1;
    err = read_file(capture_ / "stderr");
    // This is the raw wait status, unlike RunResult::exit_status: on Linux an exit with 255 is
    // 65280 here, so callers need WIFEXITED and WEXITSTATUS.
    return status;
}

#endif

const std::string& sandbox_note()
{
    // Worked out on the first call and kept for the life of the process. If the probe throws,
    // nothing is stored and the next call tries again.
    static const std::string note = [] {
#ifdef _WIN32
        return std::string("pakrend: sandbox off (none on this system)\n");
#else
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child == 0) {
            // Confinement is tried in a forked child so that the test process itself stays
            // unconfined; the three results come back through the pipe.
            const pakrend::pak::Confined confined = pakrend::pak::confine({});
            const int answer[3] = {confined.on, confined.abi, confined.error_number};
            ::_exit(::write(ends[1], answer, sizeof answer) == sizeof answer ? 0 : 1);
        }
        ::close(ends[1]);
        int answer[3] = {0, 0, 0};
        // With the write end closed in this process, a child that dies early gives a short read
        // instead of a hang.
        const bool read_whole = ::read(ends[0], answer, sizeof answer) == sizeof answer;
        ::close(ends[0]);
        ::waitpid(child, nullptr, 0);
        if (!read_whole)
            throw std::runtime_error("the confined child said nothing");
        if (answer[0])
            return "pakrend: sandbox on (Landlock ABI " + std::to_string(answer[1]) + ")\n";
        if (answer[2] == ENOSYS)
            return std::string("pakrend: sandbox off (none on this system)\n");
        if (answer[2] == EOPNOTSUPP)
            return std::string("pakrend: sandbox off (Landlock is turned off in this kernel)\n");
        return "pakrend: sandbox off (" + std::string(std::strerror(answer[2])) + ")\n";
#endif
    }();
    return note;
}

bool unnamed_files_in(const std::filesystem::path& dir)
{
    namespace platform = pakrend::pak::platform;
    int directory = -1, fd = -1;
    // A directory that cannot be opened counts as one without unnamed files.
    if (platform::open_directory(utf8_path(dir), directory) != 0)
        return false;
    const int result = platform::create_unnamed(directory, 0600, fd);
    platform::close_file(directory);
    // The descriptor is valid only on success. The file never had a name, so closing it leaves
    // nothing in the directory.
    if (result == 0)
        platform::close_file(fd);
    return result == 0;
}

} // namespace pak_test
