// The walk on several threads: entries are handed out in table order from a
// shared counter; new names are created at once, and a replacement is put in
// place only in its turn, when every entry before it is written. When an
// entry fails, or a signal stops the run, what later entries left is taken
// back, which leaves exactly what the walk in table order would have left.
//
// One entry's way through it: NamedEntries checked it and named it before
// any thread started, and plan_names (name_plan.h) said whether it only
// replaces; a thread takes its index from the counter and writes it. What
// the write returns goes one of three ways: final (written, kept, ...), to
// OrderedCompletion::complete; a replacement staged before its turn, parked
// there for the thread that makes the entry before it final, which puts it
// in place; a new file made unnamed (tiny entries), handed through the
// NamingQueue to the naming thread, which names it and then goes the same
// two ways. The completion tells each outcome in table order.
//
// Locks, and the order they are taken in. Each part below holds its own and
// takes no other while it does: the completion's (ordered_completion.h)
// and the naming queue's (naming_queue.h) are never held together; neither
// is held while a file is written, named, put in place or dropped, while an
// outcome is told (the -v lines go to standard output, which can block),
// or while a name is converted (NamedEntries converted them all before the
// threads started). Only a stop takes one under another: its listeners'
// lock (stop.cpp), held while OnStop's wake takes the completion's, then
// the queue's, one after the other. Below all of them, and holding none of
// the walk's, the writer's calls take the file system's own (on Windows,
// file_system_windows.cpp) and a told outcome the console's
// (src/cli/console.cpp).
#include "pak/copy.h"
#include "pak/name_plan.h"
#include "pak/named_entries.h"
#include "pak/naming_queue.h"
#include "pak/ordered_completion.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/stop.h"
#include "pak/walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pakrend::pak {

namespace {

// A limit that threads sharing a resource may reach where one alone would
// not.
bool is_shortage(int error_number)
{
    switch (error_number) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

// The thread count when none is asked for, from what the benchmark measured:
// creating files in one directory serializes in the kernel, so many tiny
// entries gain nothing past two threads; entries copied inside the kernel
// gain up to a thread each; in between, eight threads is where more stopped
// helping. Buffered entries cost a buffer each per thread: as many threads
// as buffers of the largest fit in buffer_budget, so that none moves in
// pieces.
constexpr std::uint64_t tiny_entry = 16 << 10;

unsigned default_jobs(std::uint32_t entries, std::uint64_t total_bytes, std::uint64_t largest_buffered)
{
    const std::uint64_t mean = entries == 0 ? 0 : total_bytes / entries;
    unsigned jobs = mean < tiny_entry ? 2 : mean > buffer_cap ? std::min<std::uint32_t>(entries, 8) : 8;
    if (largest_buffered > 0)
        jobs = static_cast<unsigned>(std::min<std::uint64_t>(jobs, std::max<std::uint64_t>(1, buffer_budget / largest_buffered)));
    return std::max(1u, std::min(jobs, platform::usable_cpus()));
}

// How many replacements may wait for their turn, a thread, and in all: each
// holds its temporary file's descriptor and its directory's, well within
// the usual limit of 1024. Over existing names on eight threads, 1, 4 and
// 16 a thread took 1.25, 1.10 and 0.98 times what a plain loop of the same
// system calls takes (bench/README.md, "Replacing on several threads").
// Where names are resolved by the component walk, a replacement holds a
// descriptor for every directory on its way, and far fewer may wait (some
// systems allow a process 256 descriptors).
constexpr std::size_t parked_per_thread = 16;
constexpr std::size_t parked_at_most = 256;
constexpr std::size_t parked_at_most_walking = 32;

// How many unnamed files may wait for the naming thread: each holds its
// descriptor, and its directory's (every directory's on its way, where
// names are resolved by the component walk). Past this, a thread that made
// one waits until half are named; the naming thread is then the walk's
// bottleneck.
constexpr std::size_t for_naming_at_most = 64;
constexpr std::size_t for_naming_at_most_walking = 16;

class ParallelWalk {
public:
    ParallelWalk(const Walk& walk, const NamedEntries& entries, NamePlan plan, unsigned jobs, bool name_apart)
        : walk_(walk), entries_(entries), plan_(std::move(plan)), jobs_(jobs), name_apart_(name_apart),
          completion_(entries.count(), parked_limit(walk, jobs), teller(walk, entries)),
          naming_(beneath(walk) ? for_naming_at_most : for_naming_at_most_walking)
    {
    }

    Error run()
    {
        // A stop wakes the threads waiting for room to park or to hand a
        // file for naming, and the naming thread.
        const OnStop wake([this] {
            completion_.wake();
            naming_.release();
        });
        // What each thread left, in a slot of its own: the writing
        // threads', then the naming thread's.
        std::vector<Left> left(jobs_ + 1);
        std::thread namer;
        if (name_apart_) {
            try {
                namer = std::thread([this, &left] { name_files(left[jobs_]); });
            } catch (const std::system_error&) {
                name_apart_ = false; // each thread names its own
            }
        }
        std::vector<std::thread> threads;
        threads.reserve(jobs_);
        try {
            for (unsigned i = 0; i < jobs_; ++i)
                threads.emplace_back([this, &slot = left[i]] { work(slot); });
        } catch (const std::system_error&) {
            // No more threads to be had (a process limit): those started do
            // the work, or, with none, the walk in table order.
            if (threads.empty()) {
                end_naming(namer);
                return extract_in_order(walk_);
            }
        }
        for (std::thread& thread : threads)
            thread.join();
        end_naming(namer);
        return outcome(left);
    }

private:
    static bool beneath(const Walk& walk)
    {
        return platform::follows_links_beneath() && walk.writer_options.resolution == Resolution::beneath;
    }
    static std::size_t parked_limit(const Walk& walk, unsigned jobs)
    {
        return std::min(parked_per_thread * jobs, beneath(walk) ? parked_at_most : parked_at_most_walking);
    }
    static OrderedCompletion::Tell teller(const Walk& walk, const NamedEntries& entries)
    {
        Progress* progress = walk.options.progress;
        if (!progress)
            return {};
        return [progress, &entries](std::uint32_t index, Outcome outcome) {
            tell(*progress, outcome, entries[index].name);
        };
    }

    // What a thread that writes or names entries notes of them, for the
    // walk to take back.
    struct Left {
        std::vector<std::pair<std::uint32_t, platform::FileId>> created;
        std::vector<std::pair<std::uint32_t, std::string>> made; // in the order made

        void note(std::uint32_t index, Written& written, Progress* progress)
        {
            if (written.made.file) {
                created.emplace_back(index, written.made.status.id);
                if (progress)
                    tell_made(*progress, index, written);
            }
            for (std::string& directory : written.made.directories)
                made.emplace_back(index, std::move(directory));
        }
    };

    // A writing thread: takes entries in table order until none is left,
    // one fails before the next, or a stop.
    void work(Left& left)
    {
        Writer writer(walk_.directory, walk_.writer_options, walk_.io, walk_.file_system);
        for (;;) {
            const std::uint32_t index = next_.fetch_add(1);
            if (index >= entries_.count() || completion_.past_failure(index) || stop_requested())
                break;
            if (plan_.skipped[index]) {
                finish(writer, index, Outcome::skipped);
                continue;
            }
            const NamedEntry named = entries_[index];
            const WriteMode mode{.replace_only = plan_.replace_only[index],
                                 .parallel = true,
                                 .name_apart = name_apart_.load(std::memory_order_relaxed)};
            Written written =
                writer.write(named.name, walk_.reader.fd(), named.entry.offset, named.entry.size, mode);
            left.note(index, written, walk_.options.progress);
            if (written.status == Written::Status::unnamed) {
                naming_.hand({named, std::move(written.staged)});
                continue;
            }
            if (!settle(writer, named, std::move(written), /*may_wait=*/true))
                break;
        }
    }

    // The naming thread: gives the unnamed files their names, in the order
    // handed, until every thread that writes is done. A file of an entry
    // past one that failed, or made before a stop, is dropped unnamed, and
    // leaves nothing. Once a name is found taken, the output is no longer
    // taken to be new: the threads look at each name again as they create
    // it, so that a run over earlier output writes no file in vain.
    void name_files(Left& left)
    {
        Writer writer(walk_.directory, walk_.writer_options, walk_.io, walk_.file_system);
        std::vector<ForNaming> batch;
        while (naming_.take(batch)) {
            for (ForNaming& item : batch) {
                if (stop_requested() || completion_.past_failure(item.entry.index))
                    continue;
                Written written = writer.name(std::move(item.file));
                left.note(item.entry.index, written, walk_.options.progress);
                if (!written.made.file)
                    name_apart_.store(false, std::memory_order_relaxed);
                // Never waits for room to park: the threads it would wait
                // for may be waiting for it.
                settle(writer, item.entry, std::move(written), /*may_wait=*/false);
            }
            batch.clear();
        }
    }

    // Once every thread that writes is done: lets the naming thread name
    // what is left, and waits for it.
    void end_naming(std::thread& namer)
    {
        if (!namer.joinable())
            return;
        naming_.finish();
        namer.join();
    }

    // What follows an entry's write, or its naming: a replacement is parked
    // for the thread that makes the entry before it final (or put in place
    // now, in its turn), and the outcome is recorded. False when the entry
    // failed.
    bool settle(Writer& writer, const NamedEntry& named, Written written, bool may_wait)
    {
        if (written.status == Written::Status::staged) {
            Parked parked{named, std::move(written.staged)};
            if (completion_.park(parked, may_wait))
                return true;
            written = writer.commit(std::move(parked.staged)); // its turn has come
            if (walk_.options.progress)
                tell_made(*walk_.options.progress, named.index, written);
        }
        if (written.status == Written::Status::failed) {
            fail(named.index, std::move(written.error));
            return false;
        }
        count_done(walk_.options, named.entry);
        finish(writer, named.index, outcome_of(written.status));
        return true;
    }

    // Makes entry `index`'s outcome final, then puts in place, one after
    // another, the parked replacements whose turn that brings.
    void finish(Writer& writer, std::uint32_t index, Outcome outcome)
    {
        for (std::optional<Parked> turn = completion_.complete(index, outcome); turn;) {
            Written written = writer.commit(std::move(turn->staged));
            if (written.status == Written::Status::failed) {
                fail(turn->entry.index, std::move(written.error));
                return;
            }
            if (walk_.options.progress)
                tell_made(*walk_.options.progress, turn->entry.index, written);
            count_done(walk_.options, turn->entry.entry);
            turn = completion_.complete(turn->entry.index, outcome_of(written.status));
        }
    }

    void fail(std::uint32_t index, Error error)
    {
        completion_.fail(index, std::move(error));
        naming_.release();
    }

    // Once every thread is done: the walk's outcome, having taken back what
    // entries from the failure (or the stop) on left.
    Error outcome(const std::vector<Left>& left)
    {
        // Replacements still parked come after an entry that failed, or a
        // stop: their temporary files go with them; so do files never
        // named, which leave nothing. Both before the undo, which removes
        // only directories left empty.
        completion_.drop_parked();
        naming_.drop();
        if (stop_requested()) {
            // Every entry below the watermark is written; the walk in table
            // order, stopped at that entry, would have left no more.
            undo_from(left, completion_.watermark());
            return Error::fault(Action::write, Reason::interrupted);
        }
        const std::uint32_t failed = completion_.first_failure();
        if (failed == entries_.count())
            return entries_.fault(); // the table's own fault, or success
        undo_from(left, failed);
        Error error = completion_.take_error();
        // A full disk, a quota or a descriptor limit may have been reached
        // only because other threads took their share first: the entry that
        // failed, and those after it, are written again in table order, and
        // whatever fails then is the walk's own outcome.
        if (error.reason == Reason::system && is_shortage(error.error_number))
            return extract_in_order(walk_, failed);
        return error;
    }

    // Takes away what entries from `failed` on left: their new files, then
    // the directories made for them, deepest first. A directory an earlier
    // entry wrote into is not empty, and stays, as it would have.
    void undo_from(const std::vector<Left>& left, std::uint32_t failed)
    {
        Writer writer(walk_.directory, walk_.writer_options, walk_.io, walk_.file_system);
        std::vector<std::string> made;
        for (const Left& thread : left) {
            for (const auto& [index, id] : thread.created)
                if (index > failed)
                    writer.undo_file(entries_[index].name, id);
            for (const auto& [index, path] : thread.made)
                if (index >= failed)
                    made.push_back(path);
        }
        const auto depth = [](const std::string& path) {
            return std::count_if(path.begin(), path.end(),
                                 [](char c) { return separators().find(c) != std::string_view::npos; });
        };
        std::stable_sort(made.begin(), made.end(),
                         [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
        for (const std::string& path : made)
            writer.undo_directory(path);
    }

    const Walk& walk_;
    const NamedEntries& entries_;
    const NamePlan plan_;
    const unsigned jobs_;
    std::atomic<bool> name_apart_; // new files are made unnamed, and named by name_files
    std::atomic<std::uint32_t> next_{0}; // the next entry to take
    OrderedCompletion completion_;
    NamingQueue naming_;
};

} // namespace

Error extract_in_parallel(const Walk& walk)
{
    // The whole table is checked first, and every name converted: a fault
    // ends the walk there, and the threads never go past it.
    const NamedEntries entries(walk.reader, walk.options);
    const std::uint32_t count = entries.count();
    std::uint64_t total = 0;
    std::uint64_t largest_buffered = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
        const Entry entry = entries[index].entry;
        total += entry.size;
        if (entry.size <= buffer_cap)
            largest_buffered = std::max(largest_buffered, entry.size);
    }
    unsigned jobs = walk.options.jobs != 0 ? walk.options.jobs : default_jobs(count, total, largest_buffered);
    jobs = std::min({jobs, max_jobs, std::max<std::uint32_t>(count, 1)});
    if (jobs <= 1)
        return extract_in_order(walk);
    NamePlan plan = plan_names(walk, entries);
    if (!plan.independent)
        return extract_in_order(walk);
    // Each thread's buffer is its share of the budget, also when an entry
    // the kernel will not copy moves through it.
    Walk shared{walk.reader, walk.directory, walk.options, walk.io, walk.file_system, walk.writer_options};
    shared.writer_options.buffer_limit = std::min(buffer_cap, buffer_budget / jobs);
    // Entries this small cost mostly the creation of their names, which the
    // kernel serializes in each directory: one thread names them all.
    const bool name_apart = count > 0 && total / count < tiny_entry;
    return ParallelWalk(shared, entries, std::move(plan), jobs, name_apart).run();
}

} // namespace pakrend::pak
