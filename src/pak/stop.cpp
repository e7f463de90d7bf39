#include "pak/stop.h"

#include "pak/platform.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace pakrend::pak {

namespace {

std::atomic<int> stop_signal{0}; // the signal that asked, or 0
std::atomic<bool> settled{false}; // nothing is in flight: see settle

std::mutex listeners_mutex; // guards listeners
std::vector<OnStop*> listeners;

} // namespace

void report_write_signals_as_errors()
{
    platform::report_write_signals_as_errors();
}

int stop_on_terminating_signals()
{
    return platform::receive_terminating_signals(request_stop);
}

bool stop_requested()
{
    return stop_signal.load(std::memory_order_relaxed) != 0;
}

void request_stop(int signal_number)
{
    int before = 0;
    if (!stop_signal.compare_exchange_strong(before, signal_number)) {
        // A second signal once nothing is in flight: nothing is left to do
        // before the process dies.
        if (settled.load())
            platform::die_of(signal_number);
        return;
    }
    std::lock_guard lock(listeners_mutex);
    for (OnStop* listener : listeners)
        listener->wake_();
}

void end_as_stopped()
{
    platform::die_of(stop_signal.load());
}

void settle()
{
    settled.store(true);
}

void end_if_stopped()
{
    platform::stop_receiving_signals();
    if (stop_requested())
        end_as_stopped();
    platform::let_signals_act();
}

OnStop::OnStop(std::function<void()> wake) : wake_(std::move(wake))
{
    std::lock_guard lock(listeners_mutex);
    listeners.push_back(this);
}

OnStop::~OnStop()
{
    std::lock_guard lock(listeners_mutex);
    listeners.erase(std::find(listeners.begin(), listeners.end(), this));
}

} // namespace pakrend::pak
