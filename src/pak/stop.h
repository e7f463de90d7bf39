// Stopping a run early, as a signal asks: no file-system work is done in a
// signal handler. The signals that end a process are received in one place
// and turned into a request that the walk and the writer check between
// system calls; each then removes what it has in flight and returns, and the
// caller ends the process as the signal would have.
#pragma once

#include <functional>

namespace pakrend::pak {

// Makes every signal whose default action ends the process (but for SIGKILL
// and SIGSTOP, which cannot be caught, and those that report a fault of the
// process itself, after which nothing is safe) a stop request. A signal that
// is ignored stays ignored (nohup's SIGHUP). Call once, before any other
// thread starts: the others inherit the signals blocked. On Windows, Ctrl+C,
// Ctrl+Break and closing the console do the same. Returns 0, or the errno
// when no thread can be had to receive them (a process limit), and then
// leaves every signal as it was: the caller must not go on to write.
int stop_on_terminating_signals();

// Lets a file size limit or a closed pipe fail a write with EFBIG or EPIPE,
// which is reported, rather than kill the process mid-entry.
void report_write_signals_as_errors();

// Whether a stop was asked for: an atomic load, cheap enough for every call.
bool stop_requested();

// Asks for a stop as signal `signal_number` would.
void request_stop(int signal_number);

// Ends the process as the signal that asked for the stop would have ended
// it, so that the shell sees it: killed by that signal (on Windows, the exit
// status of Ctrl+C).
[[noreturn]] void end_as_stopped();

// Says that nothing is in flight any more: every file of the run is in
// place or taken back, and only what is printed remains to be flushed. A
// first signal is still a stop, for end_if_stopped to see once the flush is
// done, so that every file left is named; a second one ends the process at
// once, since nothing is left to take back.
void settle();

// Ends the process as end_as_stopped does if any signal sent before this
// call asked for a stop; from then on, until the process exits, a signal
// ends it at once, as by default. Called last, from the main thread.
void end_if_stopped();

// While it lives, `wake` is called (on the receiving thread) when a stop is
// asked for: for code that waits on a condition variable, which must also
// wake for a stop.
class OnStop {
public:
    explicit OnStop(std::function<void()> wake);
    ~OnStop();
    OnStop(const OnStop&) = delete;
    OnStop& operator=(const OnStop&) = delete;

private:
    friend void request_stop(int);
    std::function<void()> wake_;
};

} // namespace pakrend::pak
