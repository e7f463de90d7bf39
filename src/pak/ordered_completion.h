// Entries finished on several threads, made final in table order: how far
// the table is final (the watermark), each entry's outcome, the
// replacements that wait for their turn, the lowest entry that failed, and
// the report of each outcome in table order. It holds a lock of its own,
// never while another is taken, and never while it tells or while a
// replacement is put in place: it only keeps the books, and says whose turn
// has come.
#pragma once

#include "pak/error.h"
#include "pak/named_entries.h"
#include "pak/walk.h"
#include "pak/writer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pakrend::pak {

// A replacement complete beside its name, waiting for its turn.
struct Parked {
    NamedEntry entry;
    StagedFile staged;
};

class OrderedCompletion {
public:
    // Told of entry `index`'s final outcome (never pending or skipped), in
    // table order, by one thread at a time, holding no lock.
    using Tell = std::function<void(std::uint32_t index, Outcome outcome)>;

    // For `count` entries. A thread that parks a replacement while more
    // than `parked_limit` are parked waits (see park). `tell` may be empty.
    OrderedCompletion(std::uint32_t count, std::size_t parked_limit, Tell tell);

    // Leaves `parked` (taken from it) for whichever thread makes the entry
    // before it final, and returns true; false, leaving it, when its turn
    // has come: the caller puts it in place. Each parked replacement holds a
    // descriptor or more, so with `may_wait`, while more than the limit are
    // parked, this waits until half are put in place (or an entry fails, or
    // a stop): but only after parking, so that putting replacements in
    // place never waits for a thread to wake.
    bool park(Parked& parked, bool may_wait);

    // Records entry `index`'s final outcome, and tells every outcome that
    // became final in table order through it. Returns the parked
    // replacement whose turn came with it, if any: the caller puts it in
    // place and completes it (or fails it) in turn.
    std::optional<Parked> complete(std::uint32_t index, Outcome outcome);

    // Records that entry `index` failed, with `error`; the lowest such
    // entry is the walk's failure. Wakes the threads waiting for room.
    void fail(std::uint32_t index, Error error);

    // Whether an entry before `index` failed: then `index` is not written.
    bool past_failure(std::uint32_t index) const { return index > failed_.load(); }

    // Wakes the threads waiting for room: a stop was asked for.
    void wake();

    // Once every thread is done: the lowest entry that failed (or count),
    // its error, how far the table is final, and the replacements still
    // parked, dropped (their temporary files go with them).
    std::uint32_t first_failure() const { return failed_.load(); }
    Error take_error() { return std::move(error_); }
    std::uint32_t watermark() const { return watermark_; }
    void drop_parked();

private:
    void tell_untold();

    const std::uint32_t count_;
    const std::size_t parked_limit_;
    const Tell tell_;
    std::atomic<std::uint32_t> failed_; // read without the lock, by threads taking entries

    std::mutex mutex_; // guards what follows
    std::vector<Outcome> outcomes_;
    std::uint32_t watermark_ = 0; // every entry below it is final
    std::map<std::uint32_t, Parked> parked_; // by entry
    std::condition_variable room_;           // parked_ has room again
    unsigned room_waiters_ = 0;
    Error error_; // entry failed_'s
    // Outcomes final but not yet told, in table order, and whether a
    // thread is telling them: only one does at a time, outside the lock.
    std::vector<std::pair<std::uint32_t, Outcome>> untold_;
    bool telling_ = false;
};

} // namespace pakrend::pak
