#include "pak/pak_archive.h"

#include "naming/image_names.h"
#include "naming/name_encoding.h"
#include "pak/copy.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/reader.h"
#include "pak/writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace pakrend::pak {

// A name as the file system will take it: "." and empty components dropped,
// so that "./x", "x" and "sub//x", "sub/x" are seen as one name.
std::string canonical(std::string_view name)
{
    std::string out;
    for_each_component(name, [&](std::string_view part, std::string_view) {
        if (!out.empty())
            out += '/';
        out += part;
        return 0;
    });
    return out;
}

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

WriterOptions writer_options(const ExtractOptions& options)
{
    return {options.keep_existing, options.make_dirs};
}

void report(Progress* progress, std::string_view name, bool kept)
{
    if (!progress)
        return;
    if (kept)
        progress->kept(name);
    else
        progress->written(name);
}

// The walk in table order, from entry `from` on.
Error extract_in_order(const Reader& reader, int directory, const ExtractOptions& options, Io& io,
                       std::uint32_t from = 0)
{
    Writer writer(directory, reader.id(), io, Resolution::beneath,
                  writer_options(options));
    std::string name;
    for (std::uint32_t index = from; index < reader.file_count(); ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        if (Error error = output_name(options, index, entry.name, name))
            return error;
        Turn turn;
        if (Error error = writer.write(name, reader.fd(), entry.offset, entry.size, &turn))
            return error;
        report(options.progress, name, turn.kept);
    }
    return success();
}

// The thread count when none is asked for, from what the benchmark measured:
// creating files in one directory serializes in the kernel, so many tiny
// entries gain nothing past two threads; entries copied inside the kernel
// gain up to a thread each; in between, eight threads is where more stopped
// helping. Buffered entries cost a buffer each per thread, kept within
// memory_budget.
unsigned default_jobs(std::uint32_t entries, std::uint64_t total_bytes, std::uint64_t largest_buffered)
{
    constexpr std::uint64_t tiny_entry = 16 << 10;
    constexpr std::uint64_t memory_budget = std::uint64_t{32} << 20;
    const std::uint64_t mean = entries == 0 ? 0 : total_bytes / entries;
    unsigned jobs = mean < tiny_entry ? 2 : mean > buffer_cap ? std::min<std::uint32_t>(entries, 8) : 8;
    if (largest_buffered > 0)
        jobs = static_cast<unsigned>(std::min<std::uint64_t>(jobs, std::max<std::uint64_t>(1, memory_budget / largest_buffered)));
    return std::max(1u, std::min(jobs, platform::usable_cpus()));
}

// Entries below `limit` are handed out in table order from a shared counter.
// New names are created at once; a replacement waits for its turn (every
// entry before it written), so that when an entry fails, every later
// entry's old file is still there. The new files of later entries are then
// removed, which leaves exactly what the walk in table order would have left.
class ParallelWalk final : public Ordering {
public:
    ParallelWalk(const Reader& reader, int directory, Io& io, const ExtractOptions& options,
                 std::vector<std::string> names, std::vector<bool> replace_only, std::uint32_t limit,
                 Error limit_error)
        : reader_(reader), directory_(directory), io_(io), options_(options),
          names_(std::move(names)), replace_only_(std::move(replace_only)), limit_(limit),
          limit_error_(std::move(limit_error)), failed_(limit), done_(limit, pending)
    {
    }

    Error run(unsigned jobs)
    {
        std::vector<std::thread> threads;
        threads.reserve(jobs);
        try {
            for (unsigned i = 0; i < jobs; ++i)
                threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No more threads to be had (a process limit): those started do
            // the work, or, with none, the walk in table order.
            if (threads.empty())
                return extract_in_order(reader_, directory_, options_, io_);
        }
        for (std::thread& thread : threads)
            thread.join();

        const std::uint32_t failed = failed_.load();
        if (failed == limit_)
            return std::move(limit_error_); // the table's own fault, or success
        undo_from(failed);
        // A full disk, a quota or a descriptor limit may have been reached
        // only because other threads took their share first: the entry that
        // failed, and those after it, are written again in table order, and
        // whatever fails then is the walk's own outcome.
        if (error_.reason == Reason::system && is_shortage(error_.error_number))
            return extract_in_order(reader_, directory_, options_, io_, failed);
        return std::move(error_);
    }

    // Takes away what entries from `failed` on left: their new files, then
    // the directories made for them, deepest first. A directory an earlier
    // entry wrote into is not empty, and stays, as it would have.
    void undo_from(std::uint32_t failed)
    {
        Writer writer(directory_, reader_.id(), io_);
        for (const std::uint32_t index : created_)
            if (index > failed)
                writer.remove(names_[index]);
        std::vector<std::string> made;
        for (const auto& [index, path] : made_directories_)
            if (index >= failed)
                made.push_back(path);
        const auto depth = [](const std::string& path) {
            return std::count_if(path.begin(), path.end(),
                                 [](char c) { return separators().find(c) != std::string_view::npos; });
        };
        std::sort(made.begin(), made.end(),
                  [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
        for (const std::string& path : made)
            platform::remove_directory(directory_, path);
    }

    bool wait_for_turn(std::uint32_t index) override
    {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return watermark_ >= index || failed_.load() < index; });
        return watermark_ >= index;
    }

private:
    void work()
    {
        Writer writer(directory_, reader_.id(), io_, Resolution::beneath,
                      writer_options(options_));
        std::vector<std::uint32_t> created;
        std::vector<std::pair<std::uint32_t, std::string>> made;
        for (;;) {
            const std::uint32_t index = next_.fetch_add(1);
            if (index >= limit_ || index > failed_.load())
                break;
            Entry entry;
            (void)reader_.entry(index, entry); // checked before the start
            Turn turn;
            turn.ordering = this;
            turn.index = index;
            turn.replace_only = replace_only_[index];
            Error error = writer.write(names_[index], reader_.fd(), entry.offset, entry.size, &turn);
            if (turn.created)
                created.push_back(index);
            for (std::string& directory : turn.made_directories)
                made.emplace_back(index, std::move(directory));
            if (error) {
                fail(index, std::move(error));
                break;
            }
            complete(index, turn.kept);
        }
        std::lock_guard lock(mutex_);
        created_.insert(created_.end(), created.begin(), created.end());
        made_directories_.insert(made_directories_.end(), made.begin(), made.end());
    }

    void complete(std::uint32_t index, bool kept)
    {
        std::lock_guard lock(mutex_);
        done_[index] = kept ? kept_existing : written;
        const std::uint32_t before = watermark_;
        // Entries below the watermark are final: they are reported, in
        // table order, as they pass it.
        for (; watermark_ < limit_ && done_[watermark_] != pending; ++watermark_)
            report(options_.progress, names_[watermark_], done_[watermark_] == kept_existing);
        if (watermark_ != before)
            turn_.notify_all();
    }

    void fail(std::uint32_t index, Error error)
    {
        std::lock_guard lock(mutex_);
        if (index < failed_.load()) {
            failed_.store(index);
            error_ = std::move(error);
        }
        turn_.notify_all();
    }

    enum : unsigned char { pending, written, kept_existing };

    const Reader& reader_;
    int directory_;
    Io& io_;
    const ExtractOptions& options_;
    std::vector<std::string> names_;
    std::vector<bool> replace_only_;
    std::uint32_t limit_; // entries from here on are not written: the table is damaged there
    Error limit_error_;   // what is wrong there, or success when limit_ is the end

    std::atomic<std::uint32_t> next_{0};
    std::atomic<std::uint32_t> failed_; // the lowest entry that failed, or limit_

    std::mutex mutex_; // guards what follows
    std::condition_variable turn_;
    std::vector<unsigned char> done_;
    std::uint32_t watermark_ = 0; // every entry below it is written
    Error error_;                 // entry failed_'s
    std::vector<std::uint32_t> created_;
    std::vector<std::pair<std::uint32_t, std::string>> made_directories_; // in the order made
};

// Whether the threads can be trusted to reach the walk's outcome for these
// names. They cannot when one name is a directory of another ("d", "d/x":
// which one fails depends on which comes first), nor when a directory part
// is a symbolic link in the target (then two different names may be one
// file, which no comparison of names sees), nor when a name may be the
// short name of another on Windows.
bool names_are_independent(int directory, const std::vector<std::string>& keys,
                           const std::vector<std::string>& names)
{
    std::unordered_set<std::string> folded_parts;
    std::unordered_set<std::string> parts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t slash = keys[i].find('/'); slash != std::string::npos;
             slash = keys[i].find('/', slash + 1))
            folded_parts.insert(keys[i].substr(0, slash));
        const std::string plain = canonical(names[i]);
        for (std::size_t slash = plain.find('/'); slash != std::string::npos;
             slash = plain.find('/', slash + 1))
            parts.insert(plain.substr(0, slash));
    }
    for (const std::string& key : keys)
        if (folded_parts.count(key) || platform::may_be_short_name(key))
            return false;
    for (const std::string& part : parts)
        if (platform::is_link(directory, part))
            return false;
    return true;
}

} // namespace

Error output_name(const ExtractOptions& options, std::uint32_t index, std::string_view stored,
                  std::string& out)
{
    std::string converted;
    std::string_view name = stored;
    if (options.encoding) {
        // A converted name may also hold a NUL (UTF-7 can say one), which
        // the file system would take as its end.
        if (!options.encoding->convert(stored, converted) ||
            converted.find('\0') != std::string::npos) {
            Error error = Error::fault(Action::read, Reason::bad_name, stored);
            error.entry = index;
            return error;
        }
        name = converted;
    }
    out = options.rename_images ? naming::disambiguate_image_name(name) : std::string(name);
    return success();
}

Error extract_archive(int archive, int directory, const ExtractOptions& options, Io& io)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    if (options.jobs == 1 || reader.file_count() < 2)
        return extract_in_order(reader, directory, options, io);

    // The whole table is checked first, and every name converted: a fault
    // ends the walk there, and the threads never go past it.
    std::uint32_t limit = 0;
    Error limit_error;
    std::uint64_t total = 0;
    std::uint64_t largest_buffered = 0;
    std::vector<std::string> names;
    std::vector<std::string> keys; // the names as the file system may compare them
    std::vector<bool> replace_only;
    std::unordered_set<std::string> seen;
    names.reserve(reader.file_count());
    replace_only.reserve(reader.file_count());
    for (; limit < reader.file_count(); ++limit) {
        Entry entry;
        std::string name;
        if ((limit_error = reader.entry(limit, entry)) ||
            (limit_error = output_name(options, limit, entry.name, name)))
            break;
        total += entry.size;
        if (entry.size <= buffer_cap)
            largest_buffered = std::max(largest_buffered, entry.size);
        keys.push_back(platform::case_folded(canonical(name)));
        replace_only.push_back(!seen.insert(keys.back()).second);
        names.push_back(std::move(name));
    }
    unsigned jobs = options.jobs != 0 ? options.jobs : default_jobs(limit, total, largest_buffered);
    jobs = std::min({jobs, max_jobs, std::max<std::uint32_t>(limit, 1)});
    if (jobs <= 1 || !names_are_independent(directory, keys, names))
        return extract_in_order(reader, directory, options, io);
    ParallelWalk walk(reader, directory, io, options, std::move(names), std::move(replace_only),
                      limit, std::move(limit_error));
    return walk.run(jobs);
}

namespace {

// Reads `archive` and hands `each` every entry with its output name, up to
// the first fault, which it returns; or the first error `each` returns.
template <typename Each>
Error for_each_named_entry(int archive, const ExtractOptions& options, Io& io, Each each)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    std::string name;
    for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        if (Error error = output_name(options, index, entry.name, name))
            return error;
        if (Error error = each(name, entry))
            return error;
    }
    return success();
}

} // namespace

Error list_archive(int archive, const ExtractOptions& options, Listing& listing, Io& io)
{
    return for_each_named_entry(archive, options, io, [&](const std::string& name, const Entry& entry) {
        listing.entry(name, entry);
        return success();
    });
}

Error test_archive(int archive, const ExtractOptions& options, Io& io)
{
    return for_each_named_entry(archive, options, io, [](const std::string& name, const Entry&) {
        return check_output_name(name);
    });
}

} // namespace pakrend::pak
