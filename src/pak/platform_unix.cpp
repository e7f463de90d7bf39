// The calls Linux and the other Unix systems share.
#include "pak/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pakrend::pak::platform {

static_assert(sizeof(off_t) >= 8, "offsets past 2 GiB need a 64-bit off_t");

const int current_directory = AT_FDCWD;

int status(int fd, FileStatus& out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0)
            return errno;
        out.size = static_cast<std::uint64_t>(end);
    }
    out.regular = S_ISREG(st.st_mode);
    out.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    out.times = true;
    out.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    out.changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}

int identify(const std::string& path, FileId& id)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

int expand_wildcards(int, const std::string& operand, std::vector<std::string>& paths)
{
    paths.push_back(operand);
    return 0;
}

int open_file(const std::string& path, int& fd)
{
    return open_file_at(AT_FDCWD, path, fd);
}

int open_file_at(int directory, const std::string& path, int& fd)
{
    fd = ::openat(directory, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int open_directory(const std::string& path, int& fd)
{
    fd = ::open(path.c_str(), directory_flags);
    return fd < 0 ? errno : 0;
}

void make_directories(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    ::mkdir(path.c_str(), 0777);
}

ssize_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

ssize_t write_some(int fd, const void* buffer, std::size_t size)
{
    return ::write(fd, buffer, size);
}

ssize_t write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset)
{
    return ::pwrite(fd, buffer, size, static_cast<off_t>(offset));
}

int close_file(int fd)
{
    return ::close(fd);
}

std::string case_folded(std::string name)
{
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

bool may_be_short_name(std::string_view)
{
    return false;
}

int hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free number, which is `fd`: those below it
        // are open, and no other thread runs yet.
        if (::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY) < 0)
            return errno;
    }
    return 0;
}

void report_write_signals_as_errors()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and those that report a fault of the
// process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS, SIGEMT): after one of those nothing in the process can be
// trusted to clean up, and a debugger or a core dump should see it as it
// happened. SIGPIPE and SIGXFSZ are ignored before this, so that a write
// reports them as errors.
std::vector<int> terminating_signals()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,
                                SIGALRM, SIGUSR1, SIGUSR2,   SIGXCPU,
                                SIGVTALRM, SIGPROF};
#ifdef SIGIO
    signals.push_back(SIGIO); // SIGPOLL on Linux
#elif defined(SIGPOLL)
    signals.push_back(SIGPOLL);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGLOST
    signals.push_back(SIGLOST);
#endif
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        signals.push_back(signal_number);
#endif
    return signals;
}

} // namespace

namespace {

// The thread that receives the signals, and what it waits for: one per
// process.
struct Receiver {
    sigset_t stops;  // the signals that are a stop
    sigset_t waited; // those, and `wake`
    void (*on_signal)(int) = nullptr;
    pthread_t thread{};
    bool running = false;
    std::atomic<bool> closing{false};
};
Receiver receiver;

// What the process sends the receiving thread to end it: a signal ignored
// by default, which pakrend has no other use for, so that no stop is ever
// taken for it.
constexpr int wake = SIGURG;

void* receive(void*)
{
    for (;;) {
        int signal_number = 0;
        if (::sigwait(&receiver.waited, &signal_number) != 0)
            continue;
        if (signal_number != wake) {
            receiver.on_signal(signal_number);
            continue;
        }
        if (!receiver.closing.load())
            continue; // someone else's SIGURG: nothing to do
        // Every signal sent before the process asked is either handed on
        // already or still pending: the pending ones are handed on now.
        sigset_t pending;
        ::sigpending(&pending);
        for (const int stop : terminating_signals()) {
            if (::sigismember(&receiver.stops, stop) != 1 || ::sigismember(&pending, stop) != 1)
                continue;
            sigset_t one;
            ::sigemptyset(&one);
            ::sigaddset(&one, stop);
            if (::sigwait(&one, &signal_number) == 0)
                receiver.on_signal(signal_number);
        }
        return nullptr;
    }
}

} // namespace

int receive_terminating_signals(void (*on_signal)(int))
{
    ::sigemptyset(&receiver.stops);
    for (const int signal_number : terminating_signals()) {
        struct sigaction previous {};
        // A signal the caller ignores (nohup's SIGHUP) stays ignored: one
        // that is blocked and waited for would be received instead.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            ::sigaddset(&receiver.stops, signal_number);
    }
    receiver.waited = receiver.stops;
    ::sigaddset(&receiver.waited, wake);
    receiver.on_signal = on_signal;
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &receiver.waited, &before);
    // pthread_create rather than std::thread, which throws where no thread
    // can be had (a process limit, or an address space too small for its
    // stack): the caller says so and ends.
    if (const int error_number = ::pthread_create(&receiver.thread, nullptr, receive, nullptr)) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return error_number;
    }
    receiver.running = true;
    return 0;
}

void stop_receiving_signals()
{
    if (!receiver.running)
        return;
    receiver.closing.store(true);
    ::pthread_kill(receiver.thread, wake);
    ::pthread_join(receiver.thread, nullptr);
    receiver.running = false;
}

void let_signals_act()
{
    // Never given a handler, they end the process as soon as they reach
    // this thread, the only one left to take them.
    ::pthread_sigmask(SIG_UNBLOCK, &receiver.stops, nullptr);
}

void die_of(int signal_number)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    // Sent to this thread, where it is blocked, and taken as soon as it is
    // unblocked: the receiving thread never sees it.
    ::raise(signal_number);
    sigset_t unblock;
    ::sigemptyset(&unblock);
    ::sigaddset(&unblock, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::_exit(128 + signal_number); // not reached: the default action ends the process
}

int try_lock(int fd)
{
    // flock, not fcntl's locks: those belong to the process and vanish when
    // any descriptor of the file is closed.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

long process_id()
{
    return static_cast<long>(::getpid());
}

bool process_gone(long id)
{
    // EPERM: it runs, as another user's.
    return id > 0 && ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

} // namespace pakrend::pak::platform
