// The progress line of a long extraction: entries and bytes done of the
// total, the rate and the time left, drawn by a thread of its own from the
// walk's tally, so the walk itself only counts.
#pragma once

#include "pak/pak_archive.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace pakrend::cli {

// "120/3000 entries  1.2/30.0 MiB  4.5 MiB/s  0:06 left": what the line
// says after `elapsed` of a run.
std::string progress_text(std::uint64_t entries_done, std::uint64_t entries, std::uint64_t bytes_done,
                          std::uint64_t bytes, std::chrono::duration<double> elapsed);

class ProgressLine {
public:
    // Shows nothing for the first second; then, `in_place`, the line
    // rewritten four times a second on the terminal, else a line a second.
    ProgressLine(const pak::Tally& tally, bool in_place);
    ~ProgressLine(); // as finish
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Stops drawing and erases the line, so that what is printed next
    // stands alone.
    void finish();

private:
    void run();

    const pak::Tally& tally_;
    const bool in_place_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace pakrend::cli
