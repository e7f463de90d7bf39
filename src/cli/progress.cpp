/*
 * Draws the state of a run from a second thread. That thread sleeps on `wake_` until its next
 * deadline, loads the tally's counters, turns them into text with progress_text and hands the text
 * to the console. It shares `finished_`, guarded by `mutex_`, with whoever calls finish; the tally
 * is held by reference, so it must outlive the line.
 */
#include "cli/progress.h"

#include "cli/console.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace pakrend::cli {

namespace {

// Bytes in the unit that suits `total`, with one decimal.
std::string in_unit(std::uint64_t bytes, std::uint64_t total, const char*& unit)
{
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double scale = 1;
    std::size_t i = 0;
    // The unit follows `total`, not `bytes`, so that both halves of "1.2/30.0 MiB" share it: a
    // total of 31457280 passes 1024 and 1048576 and stops at MiB. From 1024 TiB up the unit stays
    // TiB.
    while (i + 1 < std::size(units) && static_cast<double>(total) >= 1024 * scale) {
        scale *= 1024;
        ++i;
    }
    unit = units[i];
    char text[32];
    if (i == 0)
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / scale);
    return text;
}

std::string duration(double seconds)
{
    // Rounds to the nearest second, so 59.6 gives "1:00" and 3725 gives "1:02:05". `seconds` must
    // not be negative, as the cast is to an unsigned type.
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

} // namespace

std::string progress_text(std::uint64_t entries_done, std::uint64_t entries, std::uint64_t bytes_done,
                          std::uint64_t bytes, std::chrono::duration<double> elapsed)
{
    bytes_done = std::min(bytes_done, bytes);
    const char* unit = "";
    const std::string done = in_unit(bytes_done, bytes, unit);
    const std::string total = in_unit(bytes, bytes, unit);
    const double seconds = elapsed.count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
    const char* rate_unit = "";
    const std::string per_second = in_unit(static_cast<std::uint64_t>(rate), static_cast<std::uint64_t>(rate), rate_unit);
    // The time left from the less complete of the bytes and the entries:
    // many tiny entries after a large one take their own time.
    double fraction = 1;
    if (bytes > 0)
        fraction = std::min(fraction, static_cast<double>(bytes_done) / static_cast<double>(bytes));
    if (entries > 0)
        fraction = std::min(fraction, static_cast<double>(std::min(entries_done, entries)) /
                                          static_cast<double>(entries));
    // With a quarter done after 10 seconds, 10 * 0.75 / 0.25 leaves 30. Nothing done would divide
    // by zero, so -1 stands for unknown and prints as "-:--".
    const double left = fraction > 0 ? seconds * (1 - fraction) / fraction : -1;
    char text[160];
    std::snprintf(text, sizeof text, "%llu/%llu entries  %s/%s %s  %s %s/s  %s left",
                  static_cast<unsigned long long>(std::min(entries_done, entries)),
                  static_cast<unsigned long long>(entries), done.c_str(), total.c_str(), unit,
                  per_second.c_str(), rate_unit, left < 0 ? "-:--" : duration(left).c_str());
    return text;
}

ProgressLine::ProgressLine(const pak::Tally& tally, bool in_place)
    : tally_(tally), in_place_(in_place), start_(std::chrono::steady_clock::now())
{
    begin_status();
    try {
        // Started in the body, once `mutex_`, `wake_` and `finished_` are built, because run uses
        // them at once.
        thread_ = std::thread(&ProgressLine::run, this);
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): the run goes on without
        // a line.
    }
}

ProgressLine::~ProgressLine()
{
    finish();
}

void ProgressLine::finish()
{
    {
        // The lock ends with this block, before the join: run needs the mutex to return from its
        // wait, so joining under it would deadlock. A second call, such as the destructor's,
        // returns here.
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (in_place_)
        end_status();
}

void ProgressLine::run()
{
    using namespace std::chrono_literals;
    const auto every = in_place_ ? 250ms : 1000ms;
    // Held while drawing and released only while waiting. Deadlines count from `start_`, so the
    // time spent drawing does not add up.
    std::unique_lock lock(mutex_);
    // A run that ends within its first second shows nothing.
    for (auto next = start_ + 1s; !wake_.wait_until(lock, next, [&] { return finished_; }); next += every) {
        const auto relaxed = std::memory_order_relaxed;
        const std::uint64_t bytes_done = tally_.bytes_done.load(relaxed) + tally_.moving.load(relaxed);
        const std::string text = progress_text(tally_.entries_done.load(relaxed), tally_.entries.load(relaxed),
                                               bytes_done, tally_.bytes.load(relaxed),
                                               std::chrono::steady_clock::now() - start_);
        // "120/3000 entries" shows whole or not at all: cut, it is another number.
        put_status(text, in_place_, text.find("  "));
    }
}

} // namespace pakrend::cli
