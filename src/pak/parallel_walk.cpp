// The walk on several threads: entries are handed out in table order from a
// shared counter; new names are created at once, and a replacement is put in
// place only in its turn, when every entry before it is written. When an
// entry fails, or a signal stops the run, what later entries left is taken
// back, which leaves exactly what the walk in table order would have left.
#include "pak/copy.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/stop.h"
#include "pak/walk.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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
    ParallelWalk(const Walk& walk, std::vector<bool> replace_only, std::vector<bool> skipped,
                 std::uint32_t limit, Error limit_error, bool name_apart)
        : walk_(walk), replace_only_(std::move(replace_only)), skipped_(std::move(skipped)),
          limit_(limit), limit_error_(std::move(limit_error)), name_apart_(name_apart), failed_(limit),
          done_(limit, pending)
    {
    }

    Error run(unsigned jobs)
    {
        // A stop wakes the threads waiting for room to park or to hand a
        // file for naming, and the naming thread.
        const OnStop wake([this] {
            std::lock_guard lock(mutex_);
            wake_room(true);
        });
        const bool beneath = platform::follows_links_beneath() &&
                             walk_.writer_options.resolution == Resolution::beneath;
        parked_limit_ = std::min(parked_per_thread * jobs, beneath ? parked_at_most : parked_at_most_walking);
        for_naming_limit_ = beneath ? for_naming_at_most : for_naming_at_most_walking;
        std::thread namer;
        if (name_apart_) {
            try {
                namer = std::thread([this] { name_files(); });
            } catch (const std::system_error&) {
                name_apart_ = false; // each thread names its own
            }
        }
        std::vector<std::thread> threads;
        threads.reserve(jobs);
        try {
            for (unsigned i = 0; i < jobs; ++i)
                threads.emplace_back([this] { work(); });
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
        // Replacements still parked come after an entry that failed, or a
        // stop: their temporary files go with them; so do files never
        // named, which leave nothing.
        parked_.clear();
        for_naming_.clear();

        if (stop_requested()) {
            // Every entry below the watermark is written; the walk in table
            // order, stopped at that entry, would have left no more.
            undo_from(watermark_);
            return Error::fault(Action::write, Reason::interrupted);
        }
        const std::uint32_t failed = failed_.load();
        if (failed == limit_)
            return std::move(limit_error_); // the table's own fault, or success
        undo_from(failed);
        // A full disk, a quota or a descriptor limit may have been reached
        // only because other threads took their share first: the entry that
        // failed, and those after it, are written again in table order, and
        // whatever fails then is the walk's own outcome.
        if (error_.reason == Reason::system && is_shortage(error_.error_number))
            return extract_in_order(walk_, failed);
        return std::move(error_);
    }

private:
    // Entry `index`'s output name, made again where it is needed rather
    // than held for every entry; it converted before the threads started.
    std::string name_of(std::uint32_t index) const
    {
        Entry entry;
        (void)walk_.reader.entry(index, entry);
        std::string name;
        (void)output_name(walk_.options, index, entry.name, name);
        return name;
    }

    // Takes away what entries from `failed` on left: their new files, then
    // the directories made for them, deepest first. A directory an earlier
    // entry wrote into is not empty, and stays, as it would have.
    void undo_from(std::uint32_t failed)
    {
        Writer writer(walk_.directory, walk_.writer_options, walk_.io, walk_.file_system);
        for (const std::uint32_t index : created_)
            if (index > failed)
                writer.undo_file(name_of(index));
        std::vector<std::string> made;
        for (const auto& [index, path] : made_directories_)
            if (index >= failed)
                made.push_back(path);
        const auto depth = [](const std::string& path) {
            return std::count_if(path.begin(), path.end(),
                                 [](char c) { return separators().find(c) != std::string_view::npos; });
        };
        std::stable_sort(made.begin(), made.end(),
                         [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
        for (const std::string& path : made)
            writer.undo_directory(path);
    }

    // Wakes the threads waiting for room among the parked replacements,
    // once half of it is free (so that each wakes to park several), or,
    // with `all`, whatever is parked (an entry failed, or a stop was asked
    // for). With the mutex held.
    void wake_room(bool all)
    {
        if (room_waiters_ > 0 && (all || parked_.size() <= parked_limit_ / 2))
            room_.notify_all();
        if (all)
            wake_naming();
    }

    // What a thread that writes or names entries notes of them, for the
    // walk to take back.
    struct Left {
        std::vector<std::uint32_t> created;
        std::vector<std::pair<std::uint32_t, std::string>> made;

        void note(std::uint32_t index, Written& written)
        {
            if (written.made.file)
                created.push_back(index);
            for (std::string& directory : written.made.directories)
                made.emplace_back(index, std::move(directory));
        }
    };

    void work()
    {
        Writer writer(walk_.directory, walk_.writer_options, walk_.io, walk_.file_system);
        Left left;
        std::string name;
        for (;;) {
            const std::uint32_t index = next_.fetch_add(1);
            if (index >= limit_ || index > failed_.load() || stop_requested())
                break;
            if (skipped_[index]) {
                complete(writer, index, skipped); // not taken
                continue;
            }
            Entry entry;
            (void)walk_.reader.entry(index, entry); // checked before the start
            (void)output_name(walk_.options, index, entry.name, name);
            WriteMode mode{replace_only_[index], /*parallel=*/true};
            mode.name_apart = name_apart_.load(std::memory_order_relaxed);
            Written written = writer.write(name, walk_.reader.fd(), entry.offset, entry.size, mode);
            left.note(index, written);
            if (written.status == Written::Status::unnamed) {
                hand_for_naming(index, entry, std::move(written.staged));
                continue;
            }
            if (!settle(writer, index, entry, std::move(written), /*may_wait=*/true))
                break;
        }
        keep_note(left);
    }

    void keep_note(const Left& left)
    {
        std::lock_guard lock(mutex_);
        created_.insert(created_.end(), left.created.begin(), left.created.end());
        made_directories_.insert(made_directories_.end(), left.made.begin(), left.made.end());
    }

    // What follows an entry's write, or its naming: a replacement is left
    // for the thread that passes the entry before it to put in place (or
    // put in place now, in its turn), and the outcome is recorded. False
    // when the entry failed.
    bool settle(Writer& writer, std::uint32_t index, const Entry& entry, Written written, bool may_wait)
    {
        if (written.status == Written::Status::staged) {
            if (park(index, written.staged, entry, may_wait))
                return true;
            written = writer.commit(std::move(written.staged)); // its turn has come
        }
        if (written.status == Written::Status::failed) {
            fail(index, std::move(written.error));
            return false;
        }
        count_done(walk_.options, entry);
        complete(writer, index, written.status);
        return true;
    }

    // Hands an unnamed file to the naming thread. The thread that made it
    // waits only while more than for_naming_limit_ wait to be named.
    void hand_for_naming(std::uint32_t index, const Entry& entry, StagedFile file)
    {
        std::unique_lock lock(naming_mutex_);
        for_naming_.push_back({index, entry, std::move(file)});
        if (for_naming_.size() == 1)
            naming_.notify_one(); // it sleeps only when there is none
        if (for_naming_.size() > for_naming_limit_) {
            ++naming_room_waiters_;
            naming_room_.wait(lock, [&] {
                return for_naming_.size() <= for_naming_limit_ / 2 || failed_.load() < limit_ ||
                       stop_requested();
            });
            --naming_room_waiters_;
        }
    }

    // The naming thread: gives the unnamed files their names, in the order
    // handed, until every thread that writes is done. A file of an entry
    // past one that failed, or made before a stop, is dropped unnamed, and
    // leaves nothing. Once a name is found taken, the output is no longer
    // taken to be new: the threads look at each name again as they create
    // it, so that a run over earlier output writes no file in vain.
    void name_files()
    {
        Writer writer(walk_.directory, walk_.writer_options, walk_.io, walk_.file_system);
        Left left;
        std::vector<ForNaming> batch;
        for (;;) {
            {
                std::unique_lock lock(naming_mutex_);
                naming_.wait(lock, [&] { return !for_naming_.empty() || writers_done_ || stop_requested(); });
                if (for_naming_.empty() || stop_requested())
                    break;
                batch.swap(for_naming_);
                if (naming_room_waiters_ > 0)
                    naming_room_.notify_all();
            }
            for (ForNaming& item : batch) {
                if (stop_requested() || item.index > failed_.load())
                    continue;
                Written written = writer.name(std::move(item.file));
                left.note(item.index, written);
                if (!written.made.file)
                    name_apart_.store(false, std::memory_order_relaxed);
                // Never waits for room to park: the threads it would wait
                // for may be waiting for it.
                settle(writer, item.index, item.entry, std::move(written), /*may_wait=*/false);
            }
            batch.clear();
        }
        keep_note(left);
    }

    // Once every thread that writes is done: lets the naming thread name
    // what is left, and waits for it.
    void end_naming(std::thread& namer)
    {
        if (!namer.joinable())
            return;
        {
            std::lock_guard lock(naming_mutex_);
            writers_done_ = true;
            naming_.notify_all();
        }
        namer.join();
    }

    // Wakes whatever waits on the naming: on a failure or a stop. With
    // mutex_ held (naming_mutex_ is always taken after it, never before).
    void wake_naming()
    {
        std::lock_guard lock(naming_mutex_);
        naming_.notify_all();
        naming_room_.notify_all();
    }

    // Hands a replacement whose turn has not come to whichever thread
    // passes the entry before it, and returns true; false when its turn has
    // come, and this thread puts it in place. Each parked replacement holds
    // a descriptor or more, so while more than parked_limit_ are parked
    // this thread waits (`may_wait`) before it takes another entry; but
    // only after parking its own, so that putting replacements in place
    // never waits for a thread to wake.
    bool park(std::uint32_t index, StagedFile& staged, const Entry& entry, bool may_wait)
    {
        std::unique_lock lock(mutex_);
        if (watermark_ >= index)
            return false;
        parked_.emplace(index, Parked{std::move(staged), entry});
        if (may_wait && parked_.size() > parked_limit_) {
            ++room_waiters_;
            room_.wait(lock, [&] {
                return parked_.size() <= parked_limit_ / 2 || failed_.load() < limit_ || stop_requested();
            });
            --room_waiters_;
        }
        return true;
    }

    void complete(Writer& writer, std::uint32_t index, Written::Status status)
    {
        complete(writer, index, static_cast<unsigned char>(static_cast<unsigned char>(status) + 1));
    }

    void complete(Writer& writer, std::uint32_t index, unsigned char outcome)
    {
        std::unique_lock lock(mutex_);
        done_[index] = outcome;
        const std::uint32_t before = watermark_;
        for (;;) {
            // Entries below the watermark are final: they are reported, in
            // table order, as they pass it.
            for (; watermark_ < limit_ && done_[watermark_] != pending; ++watermark_) {
                if (Progress* progress = walk_.options.progress; progress && done_[watermark_] != skipped)
                    tell(*progress, static_cast<Written::Status>(done_[watermark_] - 1), name_of(watermark_));
            }
            // A replacement parked at the watermark is this thread's to put
            // in place now: nothing before it is pending.
            const auto next = parked_.find(watermark_);
            if (next == parked_.end() || stop_requested())
                break;
            const std::uint32_t at = next->first;
            Parked parked = std::move(next->second);
            parked_.erase(next);
            lock.unlock();
            Written written = writer.commit(std::move(parked.staged));
            if (written.status != Written::Status::failed)
                count_done(walk_.options, parked.entry);
            lock.lock();
            if (written.status == Written::Status::failed) {
                record_failure(at, std::move(written.error));
                break;
            }
            done_[at] = static_cast<unsigned char>(static_cast<unsigned char>(written.status) + 1);
        }
        if (watermark_ != before)
            wake_room(false);
    }

    void fail(std::uint32_t index, Error error)
    {
        std::lock_guard lock(mutex_);
        record_failure(index, std::move(error));
    }

    // With the mutex held.
    void record_failure(std::uint32_t index, Error error)
    {
        if (index < failed_.load()) {
            failed_.store(index);
            error_ = std::move(error);
        }
        wake_room(true);
    }

    // Each entry's outcome: pending, skipped, or its Written::Status + 1.
    static constexpr unsigned char pending = 0;
    static constexpr unsigned char skipped = 0xff;

    const Walk& walk_;
    std::vector<bool> replace_only_;
    std::vector<bool> skipped_; // not taken by the selection
    std::uint32_t limit_; // entries from here on are not written: the table is damaged there
    Error limit_error_;   // what is wrong there, or success when limit_ is the end
    std::atomic<bool> name_apart_; // new files are made unnamed, and named by name_files

    std::atomic<std::uint32_t> next_{0};
    std::atomic<std::uint32_t> failed_; // the lowest entry that failed, or limit_

    std::mutex mutex_; // guards what follows
    struct Parked {
        StagedFile staged;
        Entry entry;
    };
    std::map<std::uint32_t, Parked> parked_; // replacements waiting for their turn, by entry
    std::size_t parked_limit_ = 0;           // parked_per_thread a thread, parked_at_most in all
    std::condition_variable room_;           // parked_ has room again
    unsigned room_waiters_ = 0;
    std::vector<unsigned char> done_;
    std::uint32_t watermark_ = 0; // every entry below it is written
    Error error_;                 // entry failed_'s
    std::vector<std::uint32_t> created_;
    std::vector<std::pair<std::uint32_t, std::string>> made_directories_; // in the order made

    std::mutex naming_mutex_; // guards what follows
    struct ForNaming {
        std::uint32_t index;
        Entry entry;
        StagedFile file;
    };
    std::vector<ForNaming> for_naming_;   // unnamed files, in the order handed
    std::size_t for_naming_limit_ = for_naming_at_most;
    std::condition_variable naming_;      // for_naming_ has a file, or writers_done_
    std::condition_variable naming_room_; // for_naming_ has room again
    unsigned naming_room_waiters_ = 0;
    bool writers_done_ = false;
};

// What the threads must know of the names before they start, found in one
// pass that holds no name: which entries write a name an earlier entry
// writes too (so that they only ever replace it, in their turn), and
// whether the names can be trusted to the threads at all. They cannot when
// one name is a directory of another ("d", "d/x": which one fails depends on
// which comes first), nor when a directory part is a symbolic link in the
// target (then two different names may be one file, which no comparison of
// names sees), nor when a name may be the short name of another on Windows.
//
// Names are compared by 64-bit hashes of the form the file system may
// compare them in (canonical, case folded), never as strings: two names
// whose hashes agree are taken as one, which at worst makes the walk
// slower (a replacement where a new file would do, or table order), never
// wrong.
struct NamePlan {
    std::vector<bool> replace_only;
    std::vector<bool> skipped; // not taken by the selection
    bool independent = true;
};

std::uint64_t hash_of(std::string_view text)
{
    return std::hash<std::string_view>{}(text);
}

// Calls `each(prefix)` for every directory part of `path` ("a", "a/b" of
// "a/b/c"), the path's components being joined by "/".
template <typename Each>
void for_each_directory_part(std::string_view path, Each each)
{
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        each(path.substr(0, slash));
}

// Hashes noted once each, in no order, held to at most `cap`: past that
// the set gives up, and says so.
template <typename Item>
class Distinct {
public:
    explicit Distinct(std::size_t cap) : cap_(cap) {}

    // Notes `item`; false once more than `cap` distinct items were noted.
    bool note(const Item& item)
    {
        items_.push_back(item);
        if (items_.size() <= 2 * cap_ + 64)
            return true;
        compact();
        return items_.size() <= cap_;
    }
    const std::vector<Item>& sorted()
    {
        compact();
        return items_;
    }

private:
    static std::uint64_t hash(std::uint64_t item) { return item; }
    static std::uint64_t hash(const std::pair<std::uint64_t, std::uint32_t>& item) { return item.first; }
    void compact()
    {
        std::sort(items_.begin(), items_.end());
        items_.erase(std::unique(items_.begin(), items_.end(),
                                 [](const Item& a, const Item& b) { return hash(a) == hash(b); }),
                     items_.end());
    }

    std::size_t cap_;
    std::vector<Item> items_;
};

NamePlan plan_names(const Walk& walk, std::uint32_t limit)
{
    NamePlan plan;
    plan.replace_only.assign(limit, false);
    plan.skipped.assign(limit, false);
    // Archives hold far fewer directories than files; one that holds more
    // than a quarter as many (a hostile one, say) is written in table order
    // rather than cost more memory here.
    const std::size_t cap = limit / 4 + 16;
    std::vector<std::uint64_t> keys(limit); // entry i's folded name, hashed
    Distinct<std::uint64_t> folded_parts(cap); // directory parts of the folded names, hashed
    Distinct<std::pair<std::uint64_t, std::uint32_t>> parts(cap); // the same of the plain names, and an entry with it
    std::string name, plain, folded, last_directory;
    for (std::uint32_t index = 0; index < limit; ++index) {
        Entry entry;
        (void)walk.reader.entry(index, entry); // checked by the caller
        (void)output_name(walk.options, index, entry.name, name);
        if (!taken(walk.options, name)) {
            plan.skipped[index] = true; // not written: no one's alias

            continue;
        }
        canonical_into(name, plain);
        folded.assign(plain);
        folded = platform::case_folded(std::move(folded));
        if (platform::may_be_short_name(folded))
            plan.independent = false;
        keys[index] = hash_of(folded);
        // Consecutive entries mostly share their directory: its parts are
        // noted once for a run of them.
        const std::size_t slash = plain.rfind('/');
        const std::string_view directory =
            slash == std::string::npos ? std::string_view() : std::string_view(plain).substr(0, slash);
        if (directory.empty() || directory == last_directory)
            continue;
        last_directory = directory;
        bool held = true;
        for_each_directory_part(folded, [&](std::string_view part) { held = folded_parts.note(hash_of(part)) && held; });
        for_each_directory_part(plain, [&](std::string_view part) { held = parts.note({hash_of(part), index}) && held; });
        if (!held)
            plan.independent = false;
        if (!plan.independent)
            return plan;
    }
    if (!plan.independent)
        return plan;

    const std::vector<std::uint64_t>& directories = folded_parts.sorted();
    for (std::uint32_t index = 0; index < limit; ++index)
        if (!plan.skipped[index] && std::binary_search(directories.begin(), directories.end(), keys[index]))
            return plan.independent = false, plan;

    // Of the entries with one key, all but the first only ever replace.
    // Each key gives its low bits to the entry's index, so that sorting the
    // keys in place sorts the entries by key, and among one key in table
    // order: what the keys lose is at worst a replacement too many.
    const int index_bits = std::bit_width(limit);
    const std::uint64_t index_mask = (std::uint64_t{1} << index_bits) - 1;
    for (std::uint32_t index = 0; index < limit; ++index)
        keys[index] = (keys[index] & ~index_mask) | index;
    std::sort(keys.begin(), keys.end());
    std::size_t first = 0; // the first entry taken of the run of one key
    for (std::size_t i = 1; i < keys.size(); ++i) {
        const std::uint32_t index = static_cast<std::uint32_t>(keys[i] & index_mask);
        if ((keys[i] & ~index_mask) != (keys[first] & ~index_mask) ||
            plan.skipped[keys[first] & index_mask])
            first = i;
        else if (!plan.skipped[index])
            plan.replace_only[index] = true;
    }
    keys = {};

    // Each distinct directory part is asked about once, by its name found
    // again from an entry that has it.
    for (const auto& part_of : parts.sorted()) {
        const std::uint64_t hash = part_of.first;
        Entry entry;
        (void)walk.reader.entry(part_of.second, entry);
        (void)output_name(walk.options, part_of.second, entry.name, name);
        canonical_into(name, plain);
        bool link = false;
        int unknown = 0;
        for_each_directory_part(plain, [&](std::string_view part) {
            if (!link && unknown == 0 && hash_of(part) == hash)
                unknown = walk.file_system.is_link(walk.directory, std::string(part), link);
        });
        // A part that cannot be looked at may be a link: table order is
        // right either way.
        if (link || unknown != 0)
            return plan.independent = false, plan;
    }
    return plan;
}

} // namespace

Error extract_in_parallel(const Walk& walk)
{
    const Reader& reader = walk.reader;
    // The whole table is checked first, and every name converted: a fault
    // ends the walk there, and the threads never go past it.
    std::uint32_t limit = 0;
    Error limit_error;
    std::uint64_t total = 0;
    std::uint64_t largest_buffered = 0;
    std::string name;
    for (; limit < reader.file_count(); ++limit) {
        Entry entry;
        if ((limit_error = reader.entry(limit, entry)) ||
            (limit_error = output_name(walk.options, limit, entry.name, name)))
            break;
        total += entry.size;
        if (entry.size <= buffer_cap)
            largest_buffered = std::max(largest_buffered, entry.size);
    }
    unsigned jobs = walk.options.jobs != 0 ? walk.options.jobs
                                           : default_jobs(limit, total, largest_buffered);
    jobs = std::min({jobs, max_jobs, std::max<std::uint32_t>(limit, 1)});
    if (jobs <= 1)
        return extract_in_order(walk);
    NamePlan plan = plan_names(walk, limit);
    // With a base, an entry's rule depends on what stands when it comes,
    // which an earlier entry of the same name changes: such archives go in
    // table order.
    const bool repeats = std::find(plan.replace_only.begin(), plan.replace_only.end(), true) !=
                         plan.replace_only.end();
    if (!plan.independent || (walk.options.base && repeats))
        return extract_in_order(walk);
    // Each thread's buffer is its share of the budget, also when an entry
    // the kernel will not copy moves through it.
    Walk shared{walk.reader, walk.directory, walk.options, walk.io, walk.file_system, walk.writer_options};
    shared.writer_options.buffer_limit = std::min(buffer_cap, buffer_budget / jobs);
    // Entries this small cost mostly the creation of their names, which the
    // kernel serializes in each directory: one thread names them all.
    const bool name_apart = limit > 0 && total / limit < tiny_entry;
    ParallelWalk parallel(shared, std::move(plan.replace_only), std::move(plan.skipped), limit,
                          std::move(limit_error), name_apart);
    return parallel.run(jobs);
}

} // namespace pakrend::pak
