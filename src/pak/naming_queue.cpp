// NamingQueue: see naming_queue.h.
#include "pak/naming_queue.h"

#include "pak/stop.h"

namespace pakrend::pak {

void NamingQueue::hand(ForNaming item)
{
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(item));
    if (waiting_.size() == 1)
        handed_.notify_one(); // the naming thread sleeps only when there is none
    // The item is queued before its thread waits, so the queue can pass the limit: with a limit of
    // 8, the ninth file goes in and its thread sleeps until 4 or fewer are left.
    if (waiting_.size() > limit_) {
        ++room_waiters_;
        room_.wait(lock, [&] { return waiting_.size() <= limit_ / 2 || released_ || stop_requested(); });
        --room_waiters_;
    }
}

bool NamingQueue::take(std::vector<ForNaming>& batch)
{
    std::unique_lock lock(mutex_);
    handed_.wait(lock, [&] { return !waiting_.empty() || finished_ || stop_requested(); });
    if (waiting_.empty() || stop_requested())
        return false;
    // Whatever the batch still held would land in the queue, hence it must come in empty.
    batch.swap(waiting_);
    if (room_waiters_ > 0)
        room_.notify_all();
    return true;
}

void NamingQueue::release()
{
    const std::lock_guard lock(mutex_);
    released_ = true;
    room_.notify_all();
    // Lets take() see a stop; released_ alone does not end its wait.
    handed_.notify_all();
}

void NamingQueue::finish()
{
    const std::lock_guard lock(mutex_);
    finished_ = true;
    handed_.notify_all();
}

void NamingQueue::drop()
{
    // Declared before the lock, so destroyed after it: the files go with the mutex free.
    std::vector<ForNaming> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
}

} // namespace pakrend::pak
