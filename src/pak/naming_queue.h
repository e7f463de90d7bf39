// New files made unnamed and filled by the threads that write, waiting for
// the one thread that names them (see WriteMode::name_apart), in the order
// handed. It holds a lock of its own, never while another is taken, and
// never while a file is named or dropped.
#pragma once

#include "pak/named_entries.h"
#include "pak/writer.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace pakrend::pak {

// A file complete but unnamed, for its entry's name.
struct ForNaming {
    NamedEntry entry;
    StagedFile file;
};

class NamingQueue {
public:
    // Each file waiting holds its descriptor and its directory's (every
    // directory's on its way, where names are resolved by the component
    // walk): past `limit`, a thread that hands one waits until half are
    // taken.
    explicit NamingQueue(std::size_t limit) : limit_(limit) {}

    // Hands `item` to the naming thread; waits for room (see above), or
    // until release().
    void hand(ForNaming item);

    // The naming thread's: moves every file waiting into `batch` (empty),
    // waiting for one if none is. False, with nothing moved, once finish()
    // was called and none is left, or once a stop was asked for.
    bool take(std::vector<ForNaming>& batch);

    // No thread that hands waits any more: an entry failed, or a stop was
    // asked for (which take() also sees).
    void release();

    // Nothing more will be handed.
    void finish();

    // Once the naming thread is done: drops the files still waiting, which
    // leave nothing.
    void drop();

private:
    const std::size_t limit_;
    std::mutex mutex_; // guards what follows
    std::vector<ForNaming> waiting_;
    std::condition_variable handed_; // waiting_ has a file, or finished_, or a stop
    std::condition_variable room_;   // waiting_ has room again, or released_
    unsigned room_waiters_ = 0;
    bool finished_ = false;
    bool released_ = false;
};

} // namespace pakrend::pak
