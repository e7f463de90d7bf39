#include "pak/pak_archive.h"

#include "naming/image_names.h"
#include "pak/copy.h"
#include "pak/reader.h"
#include "pak/writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace pakrend::pak {

namespace {

std::string output_name(std::string_view stored, bool rename_images)
{
    return rename_images ? naming::disambiguate_image_name(stored) : std::string(stored);
}

Error extract_in_order(const Reader& reader, int directory, bool rename_images, Io& io)
{
    Writer writer(directory, reader.device(), reader.inode(), io);
    std::string renamed;
    for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        std::string_view name = entry.name;
        if (rename_images) {
            renamed = naming::disambiguate_image_name(name);
            name = renamed;
        }
        if (Error error = writer.write(name, reader.fd(), entry.offset, entry.size))
            return error;
    }
    return success();
}

unsigned usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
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
    return std::max(1u, std::min(jobs, usable_cpus()));
}

// Entries below `limit` are handed out in table order from a shared counter.
// New names are created at once; a replacement waits for its turn (every
// entry before it written), so that when an entry fails, every later
// entry's old file is still there. The new files of later entries are then
// removed, which leaves exactly what the walk in table order would have left.
class ParallelWalk final : public Ordering {
public:
    ParallelWalk(const Reader& reader, int directory, Io& io, std::vector<std::string> names,
                 std::vector<bool> replace_only, std::uint32_t limit)
        : reader_(reader), directory_(directory), io_(io), names_(std::move(names)),
          replace_only_(std::move(replace_only)), limit_(limit), failed_(limit), done_(limit, false)
    {
    }

    Error run(unsigned jobs)
    {
        std::vector<std::thread> threads;
        threads.reserve(jobs);
        for (unsigned i = 0; i < jobs; ++i)
            threads.emplace_back([this] { work(); });
        for (std::thread& thread : threads)
            thread.join();

        const std::uint32_t failed = failed_.load();
        if (failed < limit_) {
            Writer writer(directory_, reader_.device(), reader_.inode(), io_);
            for (const std::uint32_t index : created_)
                if (index > failed)
                    writer.remove(names_[index]);
            return std::move(error_);
        }
        if (limit_ < reader_.file_count()) {
            Entry entry;
            return reader_.entry(limit_, entry); // the table's own fault, found before the start
        }
        return success();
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
        Writer writer(directory_, reader_.device(), reader_.inode(), io_);
        std::vector<std::uint32_t> created;
        for (;;) {
            const std::uint32_t index = next_.fetch_add(1);
            if (index >= limit_ || index > failed_.load())
                break;
            Entry entry;
            (void)reader_.entry(index, entry); // checked before the start
            Turn turn{this, index, replace_only_[index]};
            Error error = writer.write(names_[index], reader_.fd(), entry.offset, entry.size, &turn);
            if (turn.created)
                created.push_back(index);
            if (error) {
                fail(index, std::move(error));
                break;
            }
            complete(index);
        }
        std::lock_guard lock(mutex_);
        created_.insert(created_.end(), created.begin(), created.end());
    }

    void complete(std::uint32_t index)
    {
        std::lock_guard lock(mutex_);
        done_[index] = true;
        const std::uint32_t before = watermark_;
        while (watermark_ < limit_ && done_[watermark_])
            ++watermark_;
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

    const Reader& reader_;
    int directory_;
    Io& io_;
    std::vector<std::string> names_;
    std::vector<bool> replace_only_;
    std::uint32_t limit_; // entries from here on are not written: the table is damaged there

    std::atomic<std::uint32_t> next_{0};
    std::atomic<std::uint32_t> failed_; // the lowest entry that failed, or limit_

    std::mutex mutex_; // guards what follows
    std::condition_variable turn_;
    std::vector<bool> done_;
    std::uint32_t watermark_ = 0; // every entry below it is written
    Error error_;                 // entry failed_'s
    std::vector<std::uint32_t> created_;
};

// A name as the file system will take it: "." and empty components dropped,
// so that "./x", "x" and "sub//x", "sub/x" are seen as one name.
std::string canonical(std::string_view name)
{
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos)
            slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        start = slash + 1;
    }
    return out;
}

} // namespace

Error extract_archive(int archive, int directory, const ExtractOptions& options, Io& io)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    if (options.jobs == 1 || reader.file_count() < 2)
        return extract_in_order(reader, directory, options.rename_images, io);

    // The whole table is checked first: a bad record ends the walk there,
    // and the threads never go past it.
    std::uint32_t limit = 0;
    std::uint64_t total = 0;
    std::uint64_t largest_buffered = 0;
    std::vector<std::string> names;
    std::vector<bool> replace_only;
    std::unordered_set<std::string> seen;
    names.reserve(reader.file_count());
    replace_only.reserve(reader.file_count());
    for (; limit < reader.file_count(); ++limit) {
        Entry entry;
        if (reader.entry(limit, entry))
            break;
        total += entry.size;
        if (entry.size <= buffer_cap)
            largest_buffered = std::max(largest_buffered, entry.size);
        names.push_back(output_name(entry.name, options.rename_images));
        replace_only.push_back(!seen.insert(canonical(names.back())).second);
    }
    unsigned jobs = options.jobs != 0 ? options.jobs : default_jobs(limit, total, largest_buffered);
    jobs = std::min({jobs, max_jobs, std::max<std::uint32_t>(limit, 1)});
    if (jobs <= 1)
        return extract_in_order(reader, directory, options.rename_images, io);
    ParallelWalk walk(reader, directory, io, std::move(names), std::move(replace_only), limit);
    return walk.run(jobs);
}

} // namespace pakrend::pak
