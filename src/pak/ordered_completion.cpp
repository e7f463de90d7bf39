// OrderedCompletion: see ordered_completion.h.
#include "pak/ordered_completion.h"

#include "pak/stop.h"

namespace pakrend::pak {

OrderedCompletion::OrderedCompletion(std::uint32_t count, std::size_t parked_limit, Tell tell)
    : count_(count), parked_limit_(parked_limit), tell_(std::move(tell)), failed_(count),
      outcomes_(count, Outcome::pending)
{
}

bool OrderedCompletion::park(Parked& parked, bool may_wait)
{
    const std::uint32_t index = parked.entry.index;
    std::unique_lock lock(mutex_);
    if (watermark_ >= index)
        return false;
    parked_.emplace(index, std::move(parked));
    if (may_wait && parked_.size() > parked_limit_) {
        ++room_waiters_;
        room_.wait(lock, [&] {
            return parked_.size() <= parked_limit_ / 2 || failed_.load() < count_ || stop_requested();
        });
        --room_waiters_;
    }
    return true;
}

std::optional<Parked> OrderedCompletion::complete(std::uint32_t index, Outcome outcome)
{
    std::optional<Parked> turn;
    bool tells = false;
    {
        const std::lock_guard lock(mutex_);
        outcomes_[index] = outcome;
        const std::uint32_t before = watermark_;
        for (; watermark_ < count_ && outcomes_[watermark_] != Outcome::pending; ++watermark_)
            if (tell_ && outcomes_[watermark_] != Outcome::skipped)
                untold_.emplace_back(watermark_, outcomes_[watermark_]);
        // A replacement parked at the watermark is the caller's to put in
        // place now: nothing before it is pending.
        if (const auto next = parked_.find(watermark_); next != parked_.end() && !stop_requested()) {
            turn = std::move(next->second);
            parked_.erase(next);
        }
        // Once half the room is free, so that each thread wakes to park
        // several.
        if (watermark_ != before && room_waiters_ > 0 && parked_.size() <= parked_limit_ / 2)
            room_.notify_all();
        tells = !untold_.empty() && !telling_;
        telling_ = telling_ || tells;
    }
    if (tells)
        tell_untold();
    return turn;
}

// Tells what is untold, until nothing is: other threads may add to it
// meanwhile, and leave it to this one.
void OrderedCompletion::tell_untold()
{
    std::vector<std::pair<std::uint32_t, Outcome>> batch;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (untold_.empty()) {
                telling_ = false;
                return;
            }
            batch.swap(untold_);
        }
        for (const auto& [index, outcome] : batch)
            tell_(index, outcome);
        batch.clear();
    }
}

void OrderedCompletion::fail(std::uint32_t index, Error error)
{
    const std::lock_guard lock(mutex_);
    if (index < failed_.load()) {
        failed_.store(index);
        error_ = std::move(error);
    }
    room_.notify_all();
}

void OrderedCompletion::wake()
{
    const std::lock_guard lock(mutex_);
    room_.notify_all();
}

void OrderedCompletion::drop_parked()
{
    std::map<std::uint32_t, Parked> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped.swap(parked_);
    }
}

} // namespace pakrend::pak
