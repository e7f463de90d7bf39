#include "pak/work_folder.h"

#include "naming/selection.h"
#include "pak/name_rules.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/writer.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

namespace pakrend::pak {

namespace {

// What one hashing thread reads at a time: enough to take many small
// entries in one read, small enough to cost little memory on each thread.
constexpr std::size_t hash_buffer = std::size_t{128} << 10;
// A share of the entries for one thread to take at a time: about this many
// bytes, or this many entries, whichever comes first.
constexpr std::uint64_t share_bytes = std::uint64_t{4} << 20;
constexpr std::uint32_t share_entries = 512;

// Runs `each(first, end)` over [0, count) in shares on up to `threads`
// threads, this one among them.
void in_shares(std::size_t count, unsigned threads, std::size_t share,
               const std::function<void(std::size_t, std::size_t)>& each)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            const std::size_t first = next.fetch_add(share);
            if (first >= count)
                return;
            each(first, std::min(count, first + share));
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(threads, (count + share - 1) / share);
    for (std::size_t i = 1; i < wanted; ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

unsigned helper_threads()
{
    return std::clamp(platform::usable_cpus(), 1u, 8u);
}

// The directory of a name beneath `root`, opened for one thread's run of
// names that share it, and closed when the next name has another.
class DirectoryCache {
public:
    DirectoryCache(int root, FileSystem& file_system) : root_(root), file_system_(file_system) {}
    ~DirectoryCache() { drop(); }
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;

    // The directory that holds `name`, and its leaf: 0, or an errno.
    int parent_of(std::string_view name, int& parent, std::string_view& leaf)
    {
        const std::size_t slash = last_separator(name);
        leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
        if (slash == std::string_view::npos) {
            parent = root_;
            return 0;
        }
        const std::string_view part = name.substr(0, slash);
        if (held_ >= 0 && part == part_) {
            parent = held_;
            return 0;
        }
        drop();
        int result = file_system_.open_beneath(root_, std::string(part), held_);
        if (result == ENOSYS) {
            // One component at a time, refusing links, where the system
            // cannot resolve beneath in one call.
            int current = root_;
            result = for_each_component(part, [&](std::string_view component, std::string_view) {
                int next = -1;
                const int opened = file_system_.open_directory(current, component, next);
                if (current != root_)
                    file_system_.close_directory(current);
                current = opened == 0 ? next : root_;
                return opened;
            });
            held_ = result == 0 && current != root_ ? current : -1;
            if (result == 0 && current == root_)
                held_ = -1;
        }
        if (result != 0) {
            held_ = -1;
            return result;
        }
        part_ = part;
        parent = held_;
        return 0;
    }

    // What stands under `name`, as FileSystem::inspect tells: 0, or an
    // errno (of its folder's opening too).
    int inspect(std::string_view name, Standing& out)
    {
        int parent = -1;
        std::string_view leaf;
        if (const int result = parent_of(name, parent, leaf))
            return result;
        return file_system_.inspect(parent, leaf, out);
    }

private:
    void drop()
    {
        if (held_ >= 0)
            file_system_.close_directory(held_);
        held_ = -1;
    }

    int root_;
    FileSystem& file_system_;
    int held_ = -1;
    std::string part_;
};

// The hash of the file `name` beneath `root`: 0, or an errno.
int hash_file(int root, FileSystem& file_system, Io& io, std::string_view name, std::uint64_t size,
              ContentHash& out)
{
    DirectoryCache directories(root, file_system);
    int parent = -1;
    std::string_view leaf;
    if (const int result = directories.parent_of(name, parent, leaf))
        return result;
    int fd = -1;
    if (const int result = file_system.open_for_reading(parent, leaf, fd))
        return result;
    auto buffer = std::make_unique<unsigned char[]>(hash_buffer);
    const int result = hash_range(io, fd, 0, size, buffer.get(), hash_buffer, out);
    unsigned char extra = 0;
    // A file that grew since it was inspected is not the one hashed.
    const bool longer = result == 0 && read_at(io, fd, &extra, 1, size).done != 0;
    io.close(fd);
    if (longer)
        out = {};
    return result;
}

} // namespace

EntryHashes::~EntryHashes()
{
    wait();
}

void EntryHashes::start(const Reader& reader, Io& io, unsigned threads, std::uint64_t watched_up_to,
                        const std::vector<std::uint32_t>* only, RecordedFiles* into)
{
    reader_ = &reader;
    io_ = &io;
    const std::uint32_t count = reader.file_count();
    into_ = into && into->size() == count ? into : nullptr;
    if (!into_)
        hashes_.assign(count, ContentHash{});
    hashed_ = std::make_unique<std::atomic<unsigned char>[]>(count);
    if (only) {
        // The entries left out count as hashed, so that no one takes them.
        for (std::uint32_t index = 0; index < count; ++index)
            hashed_[index].store(1, std::memory_order_relaxed);
        for (const std::uint32_t index : *only)
            hashed_[index].store(0, std::memory_order_relaxed);
    }
    watched_up_to_ = watched_up_to;
    if (watched_up_to > 0) {
        const auto place = [&](std::uint32_t index) {
            Entry entry;
            (void)reader.entry(index, entry); // a damaged one sorts as empty; the walk reports it
            return std::pair(entry.offset, entry.size);
        };
        const auto before = [&](std::uint32_t a, std::uint32_t b) { return place(a) < place(b); };
        bool in_order = true;
        auto previous = count > 0 ? place(0) : std::pair<std::uint64_t, std::uint64_t>();
        for (std::uint32_t i = 1; in_order && i < count; ++i) {
            const auto here = place(i);
            in_order = !(here < previous);
            previous = here;
        }
        if (!in_order) {
            by_place_.resize(count);
            for (std::uint32_t i = 0; i < count; ++i)
                by_place_[i] = i;
            std::sort(by_place_.begin(), by_place_.end(), before);
        }
    }
    next_ = 0;
    error_ = 0;
    // No more threads than entries they would hash: none at all where the
    // walk's copy hashes every entry taken.
    std::uint32_t theirs = 0;
    for (std::uint32_t index = 0; index < count && theirs < threads; ++index) {
        Entry entry;
        theirs += !hashed_[index].load(std::memory_order_relaxed) && !reader.entry(index, entry) &&
                  (watched_up_to == 0 || entry.size > watched_up_to);
    }
    const unsigned wanted = std::min<unsigned>(threads, theirs);
    for (unsigned i = 0; i < wanted; ++i)
        threads_.emplace_back([this] { work(); });
}

int EntryHashes::wait()
{
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    return error_;
}

void EntryHashes::copied(std::uint64_t offset, std::uint64_t size, const ContentHash& hash)
{
    const auto place = [&](std::uint32_t index) {
        Entry entry;
        (void)reader_->entry(index, entry);
        return std::pair(entry.offset, entry.size);
    };
    const std::pair wanted(offset, size);
    const std::size_t count = reader_->file_count();
    // The walk copies in table order, mostly: the entry after the last one
    // found is tried first, and looked for only when it is not the one.
    std::size_t at = std::min(after_last_.load(std::memory_order_relaxed), count);
    std::pair<std::uint64_t, std::uint64_t> here;
    if (at == count || (here = place(placed(at))) != wanted || (at > 0 && !(place(placed(at - 1)) < wanted))) {
        std::size_t low = 0, high = count; // the first at or after `wanted`
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (place(placed(middle)) < wanted)
                low = middle + 1;
            else
                high = middle;
        }
        at = low;
        here = at < count ? place(placed(at)) : here;
    }
    // `here` is the place of entry `at`, each looked at once.
    for (; at < count && here == wanted; ++at) {
        if (take(placed(at)))
            slot(placed(at)) = hash;
        if (at + 1 < count)
            here = place(placed(at + 1));
    }
    after_last_.store(at, std::memory_order_relaxed);
}

int EntryHashes::complete()
{
    if (const int error_number = wait())
        return error_number;
    if (!reader_)
        return 0;
    std::vector<std::uint32_t> missing;
    for (std::uint32_t index = 0; index < reader_->file_count(); ++index)
        if (!hashed_[index].load())
            missing.push_back(index);
    std::atomic<int> failed{0};
    in_shares(missing.size(), helper_threads(), 64, [&](std::size_t first, std::size_t end) {
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[hash_buffer]);
        for (std::size_t k = first; k < end; ++k) {
            Entry entry;
            if (reader_->entry(missing[k], entry) || !take(missing[k]))
                continue;
            if (const int result = hash_range(*io_, reader_->fd(), entry.offset, entry.size, buffer.get(),
                                              hash_buffer, slot(missing[k])))
                failed = result;
        }
    });
    return failed;
}

void EntryHashes::work()
{
    // Not cleared: only what is read into it is ever looked at.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[hash_buffer]);
    const std::uint32_t count = reader_->file_count();
    // What the buffer holds: the archive's bytes from `held_at`.
    std::uint64_t held_at = 0, held = 0;
    for (;;) {
        // A share: consecutive entries, ending at about share_bytes, so that
        // three large entries go to three threads and a run of small ones
        // is read in a few calls.
        std::uint32_t first = next_.load();
        std::uint32_t end;
        do {
            if (first >= count)
                return;
            std::uint64_t bytes = 0;
            end = first;
            while (end < count && end - first < share_entries && bytes < share_bytes) {
                Entry entry;
                if (!reader_->entry(end, entry))
                    bytes += entry.size;
                ++end;
            }
        } while (!next_.compare_exchange_weak(first, end));
        for (std::uint32_t index = first; index < end; ++index) {
            Entry entry;
            if (reader_->entry(index, entry))
                continue; // the walk reports it
            if (watched_up_to_ > 0 && entry.size <= watched_up_to_)
                continue; // hashed as the walk copies it
            if (!take(index))
                continue;
            if (entry.size > hash_buffer / 2) {
                if (const int result =
                        hash_range(*io_, reader_->fd(), entry.offset, entry.size, buffer.get(), hash_buffer, slot(index)))
                    error_ = result;
                continue;
            }
            if (entry.offset < held_at || entry.offset + entry.size > held_at + held) {
                held_at = entry.offset;
                const std::uint64_t most = std::min<std::uint64_t>(hash_buffer, reader_->size() - entry.offset);
                const Transfer read = read_at(*io_, reader_->fd(), buffer.get(), static_cast<std::size_t>(most), held_at);
                held = read.done;
                if (read.error_number != 0 || held < entry.size) {
                    error_ = read.error_number != 0 ? read.error_number : EIO;
                    held = 0;
                    continue;
                }
            }
            Hasher hasher;
            hasher.update(buffer.get() + (entry.offset - held_at), static_cast<std::size_t>(entry.size));
            slot(index) = hasher.finish();
        }
    }
}

ContentHash archive_identity(const EntryTable& table)
{
    Hasher hasher;
    unsigned char header[header_size];
    std::copy(table.header().reserved.begin(), table.header().reserved.end(), header);
    for (int i = 0; i < 4; ++i)
        header[entry_count_offset + i] = static_cast<unsigned char>(table.entry_count() >> (8 * i));
    hasher.update(header, sizeof header);
    for (std::uint32_t i = 0; i < table.entry_count(); ++i)
        hasher.update(table.record_bytes(i), record_size);
    return hasher.finish();
}

Judgement judge(const RecordedFile* base, const Standing& standing, bool blocked, bool trusted,
                const ContentHash& entry_hash, std::uint64_t entry_size, bool overwrite,
                const std::function<bool(ContentHash&)>& file_hash)
{
    using J = Judgement;
    const bool entry_is_base = base && base->hash == entry_hash && base->size == entry_size;
    if (blocked)
        return J::conflict; // a file where the archive now has a folder
    switch (standing.kind) {
    case Standing::Kind::none:
        return base && !overwrite ? J::stay_deleted : J::write;
    case Standing::Kind::directory:
        return J::conflict; // a folder where the archive now has a file
    case Standing::Kind::file:
        break;
    default:
        // A link or a device: nothing an archive wrote, so an edit, kept
        // where the archive leaves the name as it was.
        return overwrite ? J::write : entry_is_base ? J::keep_edited : J::conflict;
    }
    ContentHash hash;
    bool hashed = false, readable = true;
    const auto holds = [&](const ContentHash& wanted, std::uint64_t size) {
        if (standing.size != size || !readable)
            return false;
        if (!hashed) {
            readable = file_hash(hash);
            hashed = true;
        }
        return readable && hash == wanted;
    };
    // A file that holds the entry's bytes is left only where a plain
    // extraction would leave it: a set-user-ID one is written anew, which
    // loses none of its bytes.
    const J holding = may_be_left(standing) ? J::unchanged : J::write;
    if (base && (trusted || holds(base->hash, base->size)))
        return entry_is_base ? holding : J::write;
    if (holds(entry_hash, entry_size))
        return holding; // edited into the archive's bytes, or never recorded
    if (overwrite)
        return J::write;
    return entry_is_base ? J::keep_edited : J::conflict;
}

bool RecordedRun::leaves(std::string_view name) const
{
    return !left_out_.empty() && left_out_.count(canonical(name)) != 0;
}

bool RecordedRun::leaves_entry(std::uint32_t index) const
{
    if (distinct_ == files_.size())
        return false; // no name stands twice
    const std::size_t k = at_of(index);
    return k < last_of_name_.size() && last_of_name_[k] != k;
}

std::size_t RecordedRun::at_of(std::uint32_t index) const
{
    if (taken_.empty())
        return index;
    const auto at = std::lower_bound(taken_.begin(), taken_.end(), index);
    return at != taken_.end() && *at == index ? static_cast<std::size_t>(at - taken_.begin()) : files_.size();
}

void RecordedRun::place(std::string& name) const
{
    if (beside_.empty())
        return;
    if (const auto at = beside_.find(canonical(name)); at != beside_.end())
        name = at->second;
}

bool RecordedRun::replaces(std::string_view name) const
{
    return !replaced_.empty() && replaced_.count(canonical(name)) != 0;
}

std::string_view RecordedRun::origin(std::string_view name) const
{
    if (origin_.empty())
        return name;
    const auto at = origin_.find(std::string(name));
    return at == origin_.end() ? name : std::string_view(at->second);
}

void RecordedRun::plan(bool overwrite, bool whole)
{
    using J = Judgement;
    const std::size_t count = files_.size();
    // Each name is judged once, by its last entry: the entries sorted by
    // name, and in table order within one (archives mostly list their
    // names sorted already), the last of each run stands for the name.
    std::vector<std::uint32_t> names(count);
    for (std::size_t k = 0; k < count; ++k)
        names[k] = static_cast<std::uint32_t>(k);
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
        const int order = name(a).compare(name(b));
        return order < 0 || (order == 0 && a < b);
    };
    if (!std::is_sorted(names.begin(), names.end(), before))
        std::sort(names.begin(), names.end(), before);
    last_of_name_.resize(count);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count;) {
        std::size_t end = i + 1;
        while (end < count && name(names[end]) == name(names[i]))
            ++end;
        for (std::size_t j = i; j < end; ++j)
            last_of_name_[names[j]] = names[end - 1];
        names[kept++] = names[end - 1];
        i = end;
    }
    names.resize(kept);
    distinct_ = names.size();
    // Whether the archive has an entry of that name.
    const auto has_name = [&](std::string_view wanted) {
        const auto at = std::lower_bound(names.begin(), names.end(), wanted,
                                         [&](std::uint32_t k, std::string_view key) { return name(k) < key; });
        return at != names.end() && name(*at) == wanted;
    };

    // The directory parts that are not directories (a file, where the
    // archive now has a folder), shortest first. A link is one unless it
    // leads to a directory beneath, as the walk follows it: one to a file,
    // a dangling one or one leading out stands here as a file would.
    std::vector<std::string> prefixes;
    for (std::uint32_t k : names) {
        const std::string_view whole_name = name(k);
        for (std::size_t slash = whole_name.find('/'); slash != std::string_view::npos;
             slash = whole_name.find('/', slash + 1))
            prefixes.emplace_back(whole_name.substr(0, slash));
    }
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    std::unordered_set<std::string> blocked;
    {
        DirectoryCache directories(directory_, file_system_);
        for (const std::string& prefix : prefixes) {
            Standing standing;
            if (directories.inspect(prefix, standing) != 0 || standing.kind == Standing::Kind::none ||
                standing.kind == Standing::Kind::directory)
                continue;
            int followed = -1;
            if (standing.kind == Standing::Kind::link && file_system_.open_beneath(directory_, prefix, followed) == 0) {
                file_system_.close_directory(followed);
                continue;
            }
            blocked.insert(prefix);
        }
    }
    const auto blocking = [&](std::string_view whole_name) -> std::size_t {
        if (blocked.empty())
            return std::string_view::npos;
        for (std::size_t slash = whole_name.find('/'); slash != std::string_view::npos;
             slash = whole_name.find('/', slash + 1))
            if (blocked.count(std::string(whole_name.substr(0, slash))))
                return slash;
        return std::string_view::npos;
    };

    // Where a conflict's version goes: beside the file, or beside the
    // file that stands for one of its folders.
    const auto beside_of = [&](std::string_view whole_name) {
        const std::size_t slash = blocking(whole_name);
        return slash == std::string_view::npos
                   ? std::string(whole_name) + conflict_suffix
                   : std::string(whole_name.substr(0, slash)) + conflict_suffix + std::string(whole_name.substr(slash));
    };
    // Whether the archive itself writes the place beside (an entry of
    // that name, of one of its folders, or beneath it).
    const auto written_by_entry = [&](const std::string& beside) {
        if (has_name(beside) || std::binary_search(prefixes.begin(), prefixes.end(), beside))
            return true;
        for (std::size_t slash = beside.find('/'); slash != std::string::npos; slash = beside.find('/', slash + 1))
            if (has_name(std::string_view(beside).substr(0, slash)))
                return true;
        return false;
    };

    judged_.assign(count, J::write);
    bases_.assign(count, nullptr);
    // The stamps of files found unchanged on a device new to the list,
    // set once the threads are done.
    std::mutex new_devices;
    std::vector<std::pair<std::uint32_t, Stamp>> on_new_devices;
    std::vector<char> beside_there(count, 0);
    stale_beside_.assign(count, 0);
    std::vector<UpdateNotice::Held> held(count, UpdateNotice::Held::no);
    std::vector<char> folder_here(count, 0);
    std::vector<char> file_here(count, 0);
    in_shares(names.size(), helper_threads(), 256, [&](std::size_t first, std::size_t end) {
        DirectoryCache directories(directory_, file_system_);
        for (std::size_t i = first; i < end; ++i) {
            const std::uint32_t k = names[i];
            const std::string_view whole_name = name(k);
            const RecordedFile* base = bases_[k] = record_.find(whole_name);
            Standing standing;
            const bool is_blocked = blocking(whole_name) != std::string_view::npos;
            int parent = -1;
            std::string_view leaf;
            if (!is_blocked && directories.parent_of(whole_name, parent, leaf) == 0)
                file_system_.inspect(parent, leaf, standing);
            Entry entry;
            (void)reader_.entry(index_of(k), entry);
            const bool trusted = base && unchanged_by_stamp(record_.files.stamp(*base), standing, record_.written_at);
            judged_[k] = judge(base, standing, is_blocked, trusted, hashes_.of(index_of(k)), entry.size, overwrite,
                               [&](ContentHash& out) {
                                   return hash_file(directory_, file_system_, io_, whole_name, standing.size, out) == 0;
                               });
            if (judged_[k] == J::unchanged && !files_.try_set_stamp(files_[k], stamp_of(standing))) {
                const std::lock_guard lock(new_devices);
                on_new_devices.emplace_back(k, stamp_of(standing));
            }
            folder_here[k] = standing.kind == Standing::Kind::directory;
            file_here[k] = standing.kind == Standing::Kind::file;
            if (judged_[k] == J::conflict) {
                // The place beside is free when nothing stands there, or a
                // file with the entry's bytes already; anything else there
                // may be the user's (a merge under way) and is kept.
                const std::string beside_name = beside_of(whole_name);
                Standing beside;
                const int found = directories.parent_of(beside_name, parent, leaf);
                // So is one that holds the version an earlier archive of
                // this run wrote there.
                const auto holds = [&](const ContentHash& wanted) {
                    ContentHash hash;
                    return hash_file(directory_, file_system_, io_, beside_name, beside.size, hash) == 0 &&
                           hash == wanted;
                };
                const auto own = versions_ ? versions_->find(beside_name) : Versions::const_iterator();
                const bool free =
                    found == ENOENT ||
                    (found == 0 && file_system_.inspect(parent, leaf, beside) == 0 &&
                     (beside.kind == Standing::Kind::none ||
                      (beside.kind == Standing::Kind::file &&
                       ((beside.size == entry.size && holds(hashes_.of(index_of(k)))) ||
                        (versions_ && own != versions_->end() && own->second.second == beside.size &&
                         holds(own->second.first))))));
                held[k] = written_by_entry(beside_name)  ? UpdateNotice::Held::beside_is_entry
                          : record_.find(beside_name)    ? UpdateNotice::Held::beside_is_recorded
                          : free                         ? UpdateNotice::Held::no
                                                         : UpdateNotice::Held::beside_stands;
                if (held[k] != UpdateNotice::Held::no)
                    judged_[k] = J::held;
            }
            if (overwrite && (judged_[k] == J::write || judged_[k] == J::unchanged)) {
                Standing beside;
                const std::string new_name = std::string(whole_name) + conflict_suffix;
                stale_beside_[k] = is_conflict_version(record_, new_name) && !written_by_entry(new_name) &&
                                   directories.inspect(new_name, beside) == 0 &&
                                   beside.kind == Standing::Kind::file && beside.size == entry.size;
            }
            if (judged_[k] == J::keep_edited) {
                Standing beside;
                const std::string new_name = std::string(whole_name) + conflict_suffix;
                beside_there[k] = is_conflict_version(record_, new_name) &&
                                  directories.inspect(new_name, beside) == 0 && beside.kind != Standing::Kind::none;
            }
        }
    });
    for (const auto& [k, stamp] : on_new_devices)
        files_.set_stamp(files_[k], stamp);
    for (std::size_t k = 0; k < count; ++k)
        judged_[k] = judged_[last_of_name_[k]];

    for (std::uint32_t k : names) {
        const std::string_view key = name(k);
        switch (judged_[k]) {
        case J::write:
            if (file_here[k])
                replaced_.insert(key);
            break;
        case J::unchanged:
            left_out_.insert(key);
            break;
        case J::keep_edited:
            left_out_.insert(key);
            if (beside_there[k])
                notices_.push_back({k, UpdateNotice::Kind::unresolved});
            break;
        case J::stay_deleted: {
            left_out_.insert(key);
            Entry entry;
            (void)reader_.entry(index_of(k), entry);
            const RecordedFile* base = bases_[k];
            if (!(base->hash == hashes_.of(index_of(k))) || base->size != entry.size)
                notices_.push_back({k, UpdateNotice::Kind::deleted_changed});
            break;
        }
        case J::conflict:
        case J::held: {
            const bool written_beside = judged_[k] == J::conflict;
            if (written_beside) {
                const std::string& beside = beside_[std::string(key)] = beside_of(key);
                origin_[beside] = key;
            }
            else
                // Not written: its base stays as it was, so that the next
                // run finds the conflict again.
                left_out_.insert(key);
            using Clash = UpdateNotice::Clash;
            notices_.push_back({k, UpdateNotice::Kind::conflict,
                                blocking(key) != std::string_view::npos ? Clash::file_here
                                : folder_here[k]                       ? Clash::folder_here
                                : !bases_[k]                           ? Clash::unknown
                                                                       : Clash::none,
                                held[k], written_beside ? std::string() : beside_of(key)});
            break;
        }
        }
    }

    // Files the archive's predecessor wrote that it lacks: an edited one is
    // told (it stays). The predecessor is the recorded archive most of the
    // names came from. Only when every entry is taken and the whole table
    // was read: an entry past a cut is the archive's still.
    if (!whole)
        return;
    std::vector<std::uint32_t> from(record_.archives.size(), 0);
    for (std::uint32_t k : names)
        if (const RecordedFile* base = bases_[k])
            ++from[base->archive];
    if (from.empty())
        return;
    const auto predecessor = static_cast<std::uint32_t>(std::max_element(from.begin(), from.end()) - from.begin());
    if (from[predecessor] == 0)
        return;
    DirectoryCache directories(directory_, file_system_);
    // Both in the order of names: the archive's walked beside the record's.
    auto in_archive = names.begin();
    for (const RecordedFile& file : record_.files) {
        const std::string_view file_name = record_.files.name(file);
        while (in_archive != names.end() && name(*in_archive) < file_name)
            ++in_archive;
        if (file.archive != predecessor || (in_archive != names.end() && name(*in_archive) == file_name))
            continue;
        Standing standing;
        if (directories.inspect(file_name, standing) != 0 || standing.kind == Standing::Kind::none)
            continue; // gone: nothing to tell
        if (unchanged_by_stamp(record_.files.stamp(file), standing, record_.written_at))
            continue;
        ContentHash hash;
        if (standing.kind == Standing::Kind::file && standing.size == file.size &&
            hash_file(directory_, file_system_, io_, file_name, file.size, hash) == 0 && hash == file.hash)
            continue;
        dropped_.emplace_back(file_name);
    }
}

void RecordedRun::remove_stale_versions(std::size_t stop_at)
{
    // An earlier conflict's version that holds exactly the bytes the file
    // now holds from the archive loses nothing when it goes; one that
    // holds anything else (the user's merge under way) stays. Looked at
    // again now: the user may have changed it since the plan.
    if (stale_beside_.empty())
        return; // not planned
    DirectoryCache directories(directory_, file_system_);
    for (std::size_t k = 0; k < stop_at && k < stale_beside_.size(); ++k) {
        if (!stale_beside_[k] || last_of_name_[k] != k ||
            !(outcomes_[k] == Outcome::written || judged_[k] == Judgement::unchanged))
            continue;
        Entry entry;
        (void)reader_.entry(index_of(k), entry); // read once in begin
        const std::string new_name = std::string(name(k)) + conflict_suffix;
        int parent = -1;
        std::string_view leaf;
        Standing beside;
        ContentHash hash;
        if (directories.parent_of(new_name, parent, leaf) == 0 && file_system_.inspect(parent, leaf, beside) == 0 &&
            beside.kind == Standing::Kind::file && beside.size == entry.size &&
            hash_file(directory_, file_system_, io_, new_name, entry.size, hash) == 0 &&
            hash == hashes_.of(index_of(k)))
            file_system_.remove_file(parent, leaf);
    }
}

RecordedRun::RecordedRun(Record& record, int directory, FileSystem& file_system, Io& io)
    : record_(record), directory_(directory), file_system_(file_system), io_(io)
{
}

RecordedRun::~RecordedRun() = default;

Error RecordedRun::begin(int archive, const std::string& archive_path, const ExtractOptions& options,
                         bool overwrite)
{
    archive_path_ = archive_path;
    if (Error error = reader_.open(archive, io_))
        return error;
    identity_ = archive_identity(reader_.table());
    // Named in shares on several threads, each entry taken straight into
    // its place among the record's files (the file of entry i at i), each
    // share's names into a buffer the list takes whole; then, where an
    // entry is not taken or cannot be named, put together in table order
    // up to the first that cannot be named, which the walk reports, having
    // written what comes before it.
    struct Named {
        std::string names;
        std::uint32_t looked_at = 0; // entries, up to the first that cannot be named or goes into the record
        // With a selection, which takes few entries as often as many: the
        // files of the entries taken, and their indices.
        std::vector<RecordedFile> files;
        std::vector<std::uint32_t> taken;
        bool fault = false;      // an entry of the share cannot be named: the last looked at
        std::string into_record; // the name of the share's first entry that would write into the record
    };
    const std::uint32_t count = reader_.file_count();
    // Few enough shares that each has a buffer of names of its own.
    const std::uint32_t naming_share = std::max<std::uint32_t>(4096, count / 0x8000 + 1);
    std::vector<Named> named((count + naming_share - 1) / naming_share);
    const bool selecting = options.selection || options.plan; // else every entry named is taken
    std::vector<RecordedFile>& files = files_.files();
    if (!selecting)
        files.resize(count);
    in_shares(named.size(), helper_threads(), 1, [&](std::size_t first, std::size_t end) {
        std::string name, key;
        for (std::size_t share = first; share < end; ++share) {
            Named& out = named[share];
            const auto from = static_cast<std::uint32_t>(share * naming_share);
            // Room for names of the longest an entry stores, set aside at
            // once: a buffer grown as it fills would leave each smaller one
            // it outgrew behind on this thread's heap.
            if (!selecting)
                out.names.reserve(std::size_t{std::min(naming_share, count - from)} * (name_size + 4));
            for (std::uint32_t index = from; index < count && index - from < naming_share; ++index) {
                Entry entry;
                if (reader_.entry(index, entry) || output_name(options, index, entry.name, name)) {
                    out.fault = true;
                    break;
                }
                if (!taken(options, index, name)) {
                    ++out.looked_at;
                    continue;
                }
                if (check_output_name(name)) {
                    out.fault = true;
                    break;
                }
                if (writes_into_record(name)) {
                    out.into_record = name;
                    break;
                }
                canonical_into(name, key);
                RecordedFile& file = selecting ? out.files.emplace_back() : files[index];
                if (selecting)
                    out.taken.push_back(index);
                file.name_at = std::uint64_t{share} << 32 | out.names.size();
                file.name_size = std::min(key.size(), RecordedFiles::name_most);
                file.size = entry.size;
                out.names += key;
                ++out.looked_at;
            }
        }
    });
    whole_table_ = true;
    bool every_one = true; // every entry taken, in place
    for (Named& share : named) {
        if (!share.into_record.empty()) {
            files_ = RecordedFiles{};
            return Error::fault(Action::write, Reason::into_record, share.into_record);
        }
        every_one = every_one && !selecting && !share.fault;
        // The share's buffer is the one its entries name: there are fewer
        // shares than a list has buffers.
        files_.take_names(std::move(share.names));
    }
    if (!every_one) {
        // The entries taken, in order, up to the first that cannot be
        // named, and listed: each share's, or those in place before it.
        std::size_t kept = 0;
        if (selecting) {
            std::size_t taken_count = 0;
            for (const Named& part : named)
                taken_count += part.files.size();
            files.reserve(taken_count);
            taken_.reserve(taken_count);
        }
        for (std::size_t share = 0; share < named.size(); ++share) {
            Named& part = named[share];
            const auto from = static_cast<std::uint32_t>(share * naming_share);
            if (selecting) {
                files.insert(files.end(), part.files.begin(), part.files.end());
                taken_.insert(taken_.end(), part.taken.begin(), part.taken.end());
                part.files = {};
            } else {
                for (std::uint32_t index = from; index < from + part.looked_at; ++index) {
                    files[kept++] = files[index];
                    taken_.push_back(index);
                }
            }
            if (part.fault) {
                whole_table_ = false;
                break;
            }
        }
        if (!selecting) {
            files.resize(kept);
            files.shrink_to_fit();
        }
    }
    named = {};
    outcomes_.assign(files_.size(), Outcome::none);
    begun_ = true;
    // A folder whose record knows files: every name judged against it now,
    // before anything is written, which needs the new entries' hashes. A
    // first extraction hashes what it copies as it goes, and the threads
    // the entries the kernel moves.
    // Only the entries taken are hashed: the archive is known by its table.
    updating_ = !record_.files.empty() || (judge_found_ && holds_files());
    const std::vector<std::uint32_t>* only = every_one ? nullptr : &taken_;
    // The folder's device, in the table before any file is stamped: the
    // threads that stamp files set none of their own.
    platform::FileStatus folder;
    const bool folder_known = file_system_.status(directory_, folder) == 0;
    if (folder_known) {
        device_ = folder.id.device;
        device_index_ = files_.device_index(device_);
        stamping_ = true;
    }
    if (updating_) {
        hashes_.start(reader_, io_, helper_threads(), 0, only, every_one ? &files_ : nullptr);
        if (const int error_number = hashes_.complete())
            return Error::system(Action::read, error_number);
        plan(overwrite, !options.selection && whole_table_);
    } else {
        hashes_.start(reader_, io_, helper_threads(), options.kernel_above, only, every_one ? &files_ : nullptr);
    }
    find_same_line();
    return success();
}

bool RecordedRun::holds_files() const
{
    // One look at the top of the folder: an empty one (or one that holds
    // only the record's folder) keeps a first extraction's fast path. One
    // that cannot be listed is judged, name by name.
    std::vector<std::string> names;
    if (file_system_.read_names(directory_, names) != 0)
        return true;
    return std::any_of(names.begin(), names.end(), [](const std::string& name) { return !writes_into_record(name); });
}

void RecordedRun::journal(Journal& journal) const
{
    if (!updating_)
        return;
    std::optional<std::uint32_t> archive;
    for (std::size_t k = 0; k < files_.size(); ++k) {
        if (judged_[k] != Judgement::write || last_of_name_[k] != k)
            continue;
        if (!archive) {
            journal.archives.push_back({identity_, reader_.size(), archive_path_});
            archive = static_cast<std::uint32_t>(journal.archives.size() - 1);
        }
        journal.writes.add(name(k), hashes_.of(index_of(k)), files_[k].size, *archive);
    }
}

void RecordedRun::find_same_line()
{
    // The recorded archives of this identity, newest first: this archive is
    // the first whose files it holds the bytes of, by the last entry of each
    // name. Where it leaves some of them out, their bytes here are not read
    // (an --include reads no entry it leaves out), and the path must be the
    // same too; so must it for an archive no file is left of. One whose
    // bytes this archive is seen not to hold is another archive.
    std::vector<std::uint32_t> lines;
    for (auto i = static_cast<std::uint32_t>(record_.archives.size()); i-- > 0;)
        if (record_.archives[i].identity == identity_ && record_.archives[i].size == reader_.size())
            lines.push_back(i);
    if (lines.empty())
        return;
    std::vector<std::size_t> files(record_.archives.size(), 0), held(record_.archives.size(), 0);
    std::vector<char> differs(record_.archives.size(), 0);
    for (const RecordedFile& file : record_.files)
        ++files[file.archive];
    if (updating_) {
        for (std::size_t k = 0; k < files_.size(); ++k) {
            const RecordedFile* base = bases_[k];
            if (last_of_name_[k] != k || !base)
                continue;
            Entry entry;
            if (!reader_.entry(index_of(k), entry) && entry.size == base->size && hashes_.of(index_of(k)) == base->hash)
                ++held[base->archive];
            else
                differs[base->archive] = 1;
        }
    }
    for (const std::uint32_t line : lines) {
        if (!differs[line] &&
            ((files[line] > 0 && held[line] == files[line]) || record_.archives[line].path == archive_path_)) {
            same_line_ = line;
            return;
        }
    }
}

void RecordedRun::told(std::string_view name, Outcome outcome)
{
    // Told in table order, once for each entry taken, up to the first that
    // fails: the next one is the one told of.
    const std::string key = canonical(name);
    for (std::size_t at = cursor_; at < files_.size(); ++at) {
        if (updating_ && last_of_name_[at] != at)
            continue; // left out for the name's last entry
        const bool beside = updating_ && judged_[at] == Judgement::conflict;
        if (beside ? beside_.at(std::string(this->name(at))) == key : this->name(at) == key) {
            outcomes_[at] = outcome;
            cursor_ = at + 1;
            return;
        }
    }
}

void RecordedRun::written(std::string_view name)
{
    told(name, Outcome::written);
    if (inner_)
        inner_->written(name);
}

void RecordedRun::made(std::uint32_t index, const platform::FileStatus& file, bool new_file)
{
    if (!new_file)
        replaced_one_.store(true, std::memory_order_relaxed);
    // Each thread tells of entries of its own: each stamp has its own
    // place.
    const std::size_t k = at_of(index);
    if (stamping_ && k < files_.size() && file.regular && file.id.device == device_ && files_[k].size == file.size) {
        RecordedFile& made = files_[k];
        made.file_id = file.id.file;
        made.modified = file.modified;
        made.changed = file.changed;
        made.device = device_index_;
    }
    if (inner_)
        inner_->made(index, file, new_file);
}

void RecordedRun::kept(std::string_view name)
{
    told(name, Outcome::kept);
    if (inner_)
        inner_->kept(name);
}

void RecordedRun::finish(UpdateTally& tally)
{
    if (!begun_)
        return;
    begun_ = false;

    using J = Judgement;
    // Where the walk ended: the first entry it was to write and did not
    // tell of. What the update decided without writing counts only before
    // it, as it would have been told.
    std::size_t stop_at = files_.size();
    if (updating_) {
        for (std::size_t k = 0; k < files_.size(); ++k) {
            if ((judged_[k] == J::write || judged_[k] == J::conflict) && outcomes_[k] == Outcome::none &&
                last_of_name_[k] == k) {
                stop_at = k;
                break;
            }
        }
        for (std::size_t k = 0; k < stop_at; ++k) {
            if (judged_[k] == J::conflict && outcomes_[k] == Outcome::written && versions_)
                (*versions_)[beside_.at(std::string(name(k)))] = {hashes_.of(index_of(k)), files_[k].size};
            if (judged_[k] == J::conflict && outcomes_[k] == Outcome::written)
                // The user's file is not the archive's, and neither is a
                // file that stands for one of the name's folders: the
                // name's base is the version written beside, so that the
                // folder taken from there by hand takes the next patch.
                outcomes_[k] = Outcome::based;
            else if (judged_[k] == J::keep_edited || judged_[k] == J::stay_deleted)
                outcomes_[k] = last_of_name_[k] == k ? Outcome::based : Outcome::none;
            else if (judged_[k] == J::held)
                outcomes_[k] = Outcome::none;
        }
        for (const Told& told : notices_) {
            if (told.k >= stop_at)
                continue;
            UpdateNotice notice{told.kind, std::string(name(told.k)), {}, told.clash, archive_path_, told.held};
            if (told.kind == UpdateNotice::Kind::conflict) {
                notice.beside = told.held == UpdateNotice::Held::no ? beside_.at(notice.name) : told.beside;
                ++tally.conflicts;
                tally.unknown += told.clash == UpdateNotice::Clash::unknown;
            } else if (told.kind == UpdateNotice::Kind::unresolved) {
                notice.beside = notice.name + conflict_suffix;
                ++tally.conflicts;
            }
            tally.notices.push_back(std::move(notice));
        }
        for (std::size_t k = 0; k < stop_at; ++k) {
            if (last_of_name_[k] != k)
                continue;
            tally.kept += judged_[k] == J::keep_edited;
            tally.deleted += judged_[k] == J::stay_deleted;
        }
        remove_stale_versions(stop_at);
        if (stop_at == files_.size()) {
            tally.dropped += dropped_.size();
            for (std::string& name : dropped_)
                tally.notices.push_back(
                    {UpdateNotice::Kind::dropped_edited, std::move(name), {}, UpdateNotice::Clash::none, archive_path_});
        }
    }
    // A hash that could not be worked out leaves its file out of the
    // record: a later run then sees a file it does not know, a conflict,
    // never an edit taken for the archive's bytes.
    const bool hashed = hashes_.complete() == 0;
    if (!hashed)
        return;
    // An archive the run took nothing from (an --include that matched
    // none) is not what the folder was last extracted from.
    if (files_.empty())
        return;
    const std::uint32_t archive = record_.archive({identity_, reader_.size(), archive_path_},
                                                  [&](std::uint32_t line) { return line == same_line_; });
    // The entries the record takes a file of, by name: of two entries of
    // one name the later counts, as on disk. One written is stamped now;
    // one found unchanged has the stamp it was found with; one left or in
    // conflict has the new bytes as its base, and its file is not known to
    // hold them.
    std::vector<std::uint32_t> order;
    const auto found_unchanged = [&](std::size_t k) {
        return updating_ && k < stop_at && judged_[k] == J::unchanged && last_of_name_[k] == k;
    };
    // Most of those found unchanged are as recorded already, stamp and
    // all: nothing to update.
    const auto as_recorded = [&](std::size_t k) {
        const RecordedFile* base = bases_[k];
        return base && base->hash == hashes_.of(index_of(k)) && base->size == files_[k].size && base->archive == archive &&
               record_.files.stamp(*base) == files_.stamp(files_[k]);
    };
    for (std::size_t k = 0; k < files_.size(); ++k)
        if (found_unchanged(k) ? !as_recorded(k) : outcomes_[k] == Outcome::written || outcomes_[k] == Outcome::based)
            order.push_back(static_cast<std::uint32_t>(k));
    const auto by_name = [&](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); };
    if (!std::is_sorted(order.begin(), order.end(), by_name))
        std::stable_sort(order.begin(), order.end(), by_name); // a name's entries stay in table order
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || name(order[i + 1]) != name(order[i]))
            order[distinct++] = order[i];
    order.resize(distinct);

    // Each file written has the stamp the walk took of it from its
    // descriptor once it was in place (made), or none: never one of what
    // stands under its name now, which may be an edit saved since. It
    // holds what it held then, unless another name of the same file (a
    // link among the folders, a folder that ignores case) was written
    // after it, replacing it. A run where no file written replaced one
    // that stood has no two names of one file, and its stamps stand; in
    // any other, every name written is looked at again, but only to find
    // such names: a name that shows another file written by this run takes
    // that one's bytes and stamp, and one that shows a file this run did
    // not write (put there since) has no stamp.
    const bool look_again = replaced_one_.load(std::memory_order_relaxed);
    std::mutex inspected_lock;
    std::vector<std::pair<std::uint32_t, platform::FileId>> inspected;
    in_shares(order.size(), helper_threads(), 1024, [&](std::size_t first, std::size_t end) {
        DirectoryCache directories(directory_, file_system_);
        std::vector<std::pair<std::uint32_t, platform::FileId>> looked_at;
        for (std::size_t i = first; i < end; ++i) {
            const std::uint32_t k = order[i];
            RecordedFile& file = files_[k];
            file.hash = hashes_.of(index_of(k));
            file.archive = archive;
            if (found_unchanged(k))
                continue; // stamped as it was found
            if (outcomes_[k] != Outcome::written) {
                files_.set_stamp(file, {}); // what was written is beside, or nothing
                continue;
            }
            Standing standing;
            if (look_again && directories.inspect(name(k), standing) == 0 && standing.kind == Standing::Kind::file)
                looked_at.emplace_back(k, standing.id);
            else if (look_again)
                files_.set_stamp(file, {});
        }
        const std::lock_guard lock(inspected_lock);
        inspected.insert(inspected.end(), looked_at.begin(), looked_at.end());
    });
    if (look_again) {
        // The files written that still stand under their own names, by
        // their identity.
        std::vector<std::pair<platform::FileId, std::uint32_t>> standing;
        for (const auto& [k, id] : inspected) {
            const RecordedFile& file = files_[k];
            if (file.device != RecordedFiles::no_device && files_.stamp(file).id == id)
                standing.emplace_back(id, k);
        }
        const auto by_id = [](const auto& a, const auto& b) {
            return a.first.device != b.first.device ? a.first.device < b.first.device : a.first.file < b.first.file;
        };
        std::sort(standing.begin(), standing.end(), by_id);
        for (const auto& [k, id] : inspected) {
            RecordedFile& file = files_[k];
            if (file.device != RecordedFiles::no_device && files_.stamp(file).id == id)
                continue;
            const auto at = std::lower_bound(standing.begin(), standing.end(), std::pair(id, std::uint32_t{0}), by_id);
            if (at != standing.end() && at->first == id) {
                const RecordedFile& latest = files_[at->second];
                file.hash = latest.hash;
                file.size = latest.size;
                files_.set_stamp(file, files_.stamp(latest));
            } else {
                files_.set_stamp(file, {});
            }
        }
    }
    inspected = {};
    // A name recorded as a file that is now a folder of a file written in
    // place (the user's file gone, the archive's folder made) is no longer
    // a file of the folder's: --status would call the folder an edit.
    std::vector<std::string> folders;
    if (updating_)
        for (const std::uint32_t k : order)
            if (outcomes_[k] == Outcome::written)
                for (std::size_t slash = name(k).find('/'); slash != std::string_view::npos;
                     slash = name(k).find('/', slash + 1))
                    if (record_.find(name(k).substr(0, slash)))
                        folders.emplace_back(name(k).substr(0, slash));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    // The files taken moved into the order of their names, in place: each
    // to its place, the others after them, and dropped.
    {
        constexpr std::uint32_t none = 0xffffffff;
        std::vector<std::uint32_t> place(files_.size(), none);
        for (std::size_t i = 0; i < order.size(); ++i)
            place[order[i]] = static_cast<std::uint32_t>(i);
        order = {};
        std::vector<RecordedFile>& files = files_.files();
        for (std::size_t k = 0; k < files.size(); ++k)
            while (place[k] != none && place[k] != k) {
                const std::uint32_t to = place[k];
                std::swap(files[k], files[to]);
                std::swap(place[k], place[to]);
            }
        files.resize(distinct);
    }
    record_.update(std::move(files_));
    std::vector<std::string_view> folder_names(folders.begin(), folders.end());
    record_.forget(folder_names);
}

Error folder_status(const Record& record, int directory, FileSystem& file_system, Io& io,
                    std::vector<FolderState>& out)
{
    out.clear();
    // Every file in the folder, by its path, but the record's own folder
    // and the archives' versions written beside conflicts.
    std::vector<std::string> found;
    std::vector<Standing> standing;
    std::unordered_set<std::string> folders;
    const std::function<Error(int, const std::string&)> walk = [&](int at, const std::string& prefix) -> Error {
        std::vector<std::string> names;
        if (const int result = file_system.read_names(at, names))
            return Error::system(Action::open, result, prefix.empty() ? "." : prefix);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            if (prefix.empty() && writes_into_record(name))
                continue;
            // Nor the temporary files a killed run left (the next run
            // that writes there takes them away), unless the record knows
            // the name as a file of its own.
            if (is_conflict_version(record, path) || (temporary_owner(name) != 0 && !record.find(path)))
                continue;
            Standing what;
            if (const int result = file_system.inspect(at, name, what))
                return Error::system(Action::open, result, path);
            if (what.kind == Standing::Kind::directory) {
                folders.insert(path);
                int inner = -1;
                if (const int result = file_system.open_directory(at, name, inner))
                    return Error::system(Action::open, result, path);
                Error error = walk(inner, path);
                file_system.close_directory(inner);
                if (error)
                    return error;
                continue;
            }
            found.push_back(path);
            standing.push_back(what);
        }
        return success();
    };
    if (Error error = walk(directory, ""))
        return error;
    // The walk follows no link; an update looks a name up through the
    // links among its folders while they stay beneath (DirectoryCache).
    // A recorded name beneath a link found is looked up so too: where it
    // resolves, the link is a folder of the record's names, not a file of
    // the user's, and the name is what stands where it leads.
    std::unordered_set<std::string> followed;
    {
        std::vector<std::string> links;
        for (std::size_t i = 0; i < found.size(); ++i)
            if (standing[i].kind == Standing::Kind::link)
                links.push_back(found[i]);
        DirectoryCache directories(directory, file_system);
        for (const std::string& link : links) {
            const std::string beneath = link + "/";
            for (auto file = std::lower_bound(record.files.begin(), record.files.end(), beneath,
                                              [&](const RecordedFile& at, const std::string& key) {
                                                  return record.files.name(at) < key;
                                              });
                 file != record.files.end() && record.files.name(*file).starts_with(beneath); ++file) {
                const std::string_view file_name = record.files.name(*file);
                int parent = -1;
                std::string_view leaf;
                if (directories.parent_of(file_name, parent, leaf) != 0)
                    continue; // not followed: deleted, as the update leaves it
                followed.insert(link);
                Standing what;
                if (file_system.inspect(parent, leaf, what) != 0 || what.kind == Standing::Kind::none)
                    continue;
                if (what.kind == Standing::Kind::directory) {
                    folders.emplace(file_name);
                    continue;
                }
                found.emplace_back(file_name);
                standing.push_back(what);
            }
        }
    }
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return found[a] < found[b]; });

    // The recorded names that are there, whose stamps do not tell: read.
    std::vector<std::size_t> to_read;
    std::map<std::string_view, std::size_t> present;
    for (std::size_t i : order)
        present.emplace(found[i], i);
    for (const RecordedFile& file : record.files) {
        const auto at = present.find(record.files.name(file));
        if (at == present.end())
            continue;
        if (!unchanged_by_stamp(record.files.stamp(file), standing[at->second], record.written_at))
            to_read.push_back(at->second);
    }
    std::vector<char> edited(found.size(), 0);
    in_shares(to_read.size(), helper_threads(), 16, [&](std::size_t first, std::size_t end) {
        for (std::size_t k = first; k < end; ++k) {
            const std::size_t i = to_read[k];
            const RecordedFile* file = record.find(found[i]);
            ContentHash hash;
            edited[i] = standing[i].kind != Standing::Kind::file || standing[i].size != file->size ||
                        hash_file(directory, file_system, io, found[i], file->size, hash) != 0 ||
                        !(hash == file->hash);
        }
    });

    // One line per name that needs telling, in the order of names. A
    // folder where the record has a file (the archive turned a folder into
    // a file) is no deleted file: a conflict while the archive's version
    // stands beside it, and an edit once that is removed. A recorded name
    // beneath a file here (the archive turned that file into a folder) is
    // that file's conflict while the version stands beside the file, the
    // file the user's own or not; else it is gone.
    DirectoryCache directories(directory, file_system);
    const auto beside_of = [&](const std::string& name, Standing& beside) {
        const std::string new_name = name + conflict_suffix;
        return is_conflict_version(record, new_name) && directories.inspect(new_name, beside) == 0 &&
               beside.kind != Standing::Kind::none;
    };
    using Clash = FolderState::Clash;
    std::unordered_set<std::string> in_conflict;
    const auto conflict = [&](const std::string& name, bool folder, const Standing& beside) {
        if (!in_conflict.insert(name).second)
            return;
        const bool folder_beside = beside.kind == Standing::Kind::directory;
        const Clash clash = folder && !folder_beside ? Clash::folder_here
                            : !folder && folder_beside ? Clash::file_here
                                                       : Clash::none;
        out.push_back({FolderState::Kind::conflict, name, clash, clash == Clash::none ? std::string() : name});
    };
    for (const RecordedFile& file : record.files) {
        const std::string file_name(record.files.name(file));
        const auto at = present.find(file_name);
        const bool folder = at == present.end() && folders.count(file_name) != 0;
        Standing beside;
        if (at == present.end() && !folder) {
            std::string part;
            for (std::size_t slash = file_name.find('/'); part.empty() && slash != std::string::npos;
                 slash = file_name.find('/', slash + 1))
                if (present.count(std::string_view(file_name).substr(0, slash)) &&
                    !followed.count(file_name.substr(0, slash)))
                    part = file_name.substr(0, slash);
            if (!part.empty() && beside_of(part, beside))
                conflict(part, false, beside);
            else
                out.push_back({FolderState::Kind::deleted, file_name, part.empty() ? Clash::none : Clash::file_here,
                               part});
            continue;
        }
        if (beside_of(file_name, beside))
            conflict(file_name, folder, beside);
        else if (folder)
            out.push_back({FolderState::Kind::edited, file_name, Clash::folder_here, file_name});
        else if (edited[at->second])
            out.push_back({FolderState::Kind::edited, file_name});
    }
    for (std::size_t i : order)
        if (!record.find(found[i]) && !followed.count(found[i]) && !in_conflict.count(found[i]))
            out.push_back({FolderState::Kind::added, found[i]});
    std::stable_sort(out.begin(), out.end(), [](const FolderState& a, const FolderState& b) { return a.name < b.name; });
    return success();
}

} // namespace pakrend::pak

namespace pakrend::pak {

namespace {

// Tells `each` of every entry of `reader` in table order, with its
// canonical output name under `naming`; the first entry that cannot be
// read or named is the error.
Error each_output_name(const Reader& reader, const ExtractOptions& naming,
                       const std::function<void(std::uint32_t, const Entry&, std::string)>& each)
{
    std::string name;
    for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        if (Error error = output_name(naming, index, entry.name, name))
            return error;
        each(index, entry, canonical(name));
    }
    return success();
}

} // namespace

struct WorkFolder::State {
    FileSystem* file_system = nullptr;
    Io& io = system_io();
    int directory = -1;
    std::unique_ptr<RecordFolder> folder;
    Record record;
    // What the runs into the folder since its record was last stored are
    // about to write, or have: a journal a killed run left (its lines kept,
    // as they still tell the files on disk), and this run's updates.
    Journal journal;
    bool recorded = false;
    bool made = false; // the record folder was made by this run
    std::unique_ptr<RecordedRun> run;
    UpdateTally tally;
    RecordedRun::Versions versions; // the conflicts' versions this run wrote
};

WorkFolder::WorkFolder() : state_(std::make_unique<State>()) {}
WorkFolder::~WorkFolder() = default;

RecordFault WorkFolder::open(int directory, bool look_only, FileSystem* file_system)
{
    State& state = *state_;
    state.file_system = file_system ? file_system : &system_file_system();
    state.directory = directory;
    state.folder = std::make_unique<RecordFolder>(*state.file_system, state.io);
    if (!look_only) {
        // Made now, before its record is read, so that the lock is held
        // from the first look: a run that read the record before another
        // stored its own would store over it.
        Standing standing;
        state.file_system->inspect(directory, record_folder, standing);
        state.made = standing.kind == Standing::Kind::none;
    }
    if (RecordFault fault = state.folder->open(directory, !look_only))
        return fault;
    if (RecordFault fault = state.folder->load(state.record, state.recorded))
        return fault;
    if (state.recorded) {
        bool found = false;
        if (RecordFault fault = state.folder->load_journal(state.journal, found))
            return fault;
        if (found && state.journal.record == state.record.sealed)
            adopt_journal();
        else
            state.journal = Journal{}; // none, or one of a record stored since
        state.journal.record = state.record.sealed;
    }
    // A run that wrote files takes its record folder back only when it
    // keeps no record. One left without a record is a run that could not
    // keep it (the disk full, the process killed): its files cannot be told
    // from edits, so the folder is not taken for one never extracted into.
    RecordFault fault;
    if (!look_only && !state.made && !state.recorded)
        fault.kind = RecordFault::Kind::unkept;
    return fault;
}

void WorkFolder::open_unrecorded(int directory, FileSystem* file_system)
{
    State& state = *state_;
    state.file_system = file_system ? file_system : &system_file_system();
    state.directory = directory;
}

bool WorkFolder::recorded() const
{
    return state_->recorded;
}

bool WorkFolder::unkept() const
{
    return state_->folder && state_->folder->exists() && !state_->recorded;
}

bool WorkFolder::rename_images() const
{
    return state_->record.rename_images;
}

const std::string& WorkFolder::encoding() const
{
    return state_->record.encoding;
}

void WorkFolder::set_naming(bool rename_images, const std::string& encoding)
{
    state_->record.rename_images = rename_images;
    state_->record.encoding = encoding;
}

Error WorkFolder::begin(int archive, const std::string& archive_path, const ExtractOptions& options, Progress* inner,
                        bool overwrite)
{
    State& state = *state_;
    state.run = std::make_unique<RecordedRun>(state.record, state.directory, *state.file_system, state.io);
    state.run->pass_to(inner);
    state.run->judge_found(state.folder && !options.keep_existing && !overwrite);
    state.run->versions_written(&state.versions);
    if (Error error = state.run->begin(archive, archive_path, options, overwrite))
        return error;
    // An update of a folder whose record was read names in the journal
    // what it is about to write, before it writes any of it. A folder with
    // no record file yet needs none: a run that cannot keep its record
    // there leaves a record folder without one, which is refused.
    if (!state.recorded || !state.folder)
        return success();
    const std::size_t journaled = state.journal.writes.size();
    state.run->journal(state.journal);
    if (state.journal.writes.size() == journaled)
        return success();
    if (RecordFault fault = state.folder->store_journal(state.journal)) {
        state.run.reset(); // nothing is written
        return Error::system(Action::write, fault.error_number, journal_path);
    }
    return success();
}

void WorkFolder::adopt_journal()
{
    // A file that holds the bytes the journal names for it was written by
    // the run that left the journal (killed, or unable to store its
    // record): as recorded with those bytes, from that run's archive, and
    // with no stamp, so that it is read next time. Anything else under
    // such a name is judged against the record as ever.
    State& state = *state_;
    const Journal& journal = state.journal;
    DirectoryCache directories(state.directory, *state.file_system);
    std::vector<std::uint32_t> adopted; // indices into journal.writes
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < journal.writes.size(); ++i) {
        const RecordedFile& write = journal.writes[i];
        const std::string_view name = journal.writes.name(write);
        if (seen.count(name))
            continue;
        const RecordedFile* recorded = state.record.find(name);
        if (recorded && recorded->hash == write.hash && recorded->size == write.size)
            continue;
        Standing standing;
        ContentHash hash;
        if (directories.inspect(name, standing) == 0 && standing.kind == Standing::Kind::file &&
            standing.size == write.size &&
            hash_file(state.directory, *state.file_system, state.io, name, write.size, hash) == 0 && hash == write.hash) {
            adopted.push_back(static_cast<std::uint32_t>(i));
            seen.insert(name);
        }
    }
    // Archive by archive, in the journal's order: the last becomes the
    // latest, as it would have had its run ended well.
    for (std::uint32_t line = 0; line < journal.archives.size(); ++line) {
        RecordedFiles updates;
        for (const std::uint32_t i : adopted)
            if (journal.writes[i].archive == line)
                updates.add(journal.writes.name(journal.writes[i]), journal.writes[i].hash, journal.writes[i].size, 0);
        if (updates.empty())
            continue;
        const std::uint32_t archive = state.record.archive(journal.archives[line]);
        for (RecordedFile& file : updates.files())
            file.archive = archive;
        state.record.update(std::move(updates));
    }
}

const UpdatePlan* WorkFolder::plan() const
{
    return state_->run && state_->run->updating() ? state_->run.get() : nullptr;
}

bool WorkFolder::leaves_all() const
{
    return state_->run && state_->run->leaves_all();
}

const Reader* WorkFolder::reader() const
{
    return state_->run ? state_->run->reader() : nullptr;
}

CopyWatcher* WorkFolder::watcher()
{
    return state_->run ? state_->run->watcher() : nullptr;
}

const UpdateTally& WorkFolder::tally() const
{
    return state_->tally;
}

Progress* WorkFolder::progress()
{
    return state_->run.get();
}

void WorkFolder::finish()
{
    if (state_->run)
        state_->run->finish(state_->tally);
    state_->run.reset();
}

bool WorkFolder::worth_keeping() const
{
    return state_->folder && (state_->recorded || !state_->record.files.empty());
}

RecordFault WorkFolder::store()
{
    finish();
    if (!state_->folder)
        return {};
    return state_->folder->store(state_->record);
}

void WorkFolder::abandon()
{
    State& state = *state_;
    state.run.reset();
    if (!state.made)
        return;
    state.folder.reset(); // closes and lets go of the lock
    int folder = -1;
    if (state.file_system->open_directory(state.directory, record_folder, folder) == 0) {
        state.file_system->remove_file(folder, record_lock);
        state.file_system->close_directory(folder);
    }
    state.file_system->remove_directory(state.directory, record_folder);
}

Error WorkFolder::adopt_base(int archive, const std::string& path, const ExtractOptions& naming, bool& agrees)
{
    State& state = *state_;
    agrees = true;
    Reader reader;
    if (Error error = reader.open(archive, state.io))
        return error;
    EntryHashes hashes;
    hashes.start(reader, state.io, helper_threads());
    if (const int error_number = hashes.wait())
        return Error::system(Action::read, error_number);
    RecordedFiles files;
    if (Error error = each_output_name(reader, naming, [&](std::uint32_t index, const Entry& entry, std::string name) {
            files.add(name, hashes.of(index), entry.size, 0);
        }))
        return error;
    Record base;
    base.update(std::move(files)); // the last entry of a name counts, as extraction leaves it
    if (!state.record.files.empty()) {
        std::size_t matched = 0;
        for (const RecordedFile& file : base.files) {
            const RecordedFile* recorded = state.record.find(base.files.name(file));
            if (!recorded)
                continue;
            if (!(recorded->hash == file.hash) || recorded->size != file.size) {
                agrees = false;
                return success();
            }
            ++matched;
        }
        agrees = matched > 0;
        return success();
    }
    const std::uint32_t index = state.record.archive({archive_identity(reader.table()), reader.size(), path});
    for (RecordedFile& file : base.files.files())
        file.archive = index;
    state.record.update(std::move(base.files));
    return success();
}

Error WorkFolder::is_latest(int archive, const ExtractOptions& naming, bool& latest)
{
    State& state = *state_;
    latest = false;
    if (state.record.archives.empty())
        return success();
    Reader reader;
    if (Error error = reader.open(archive, state.io))
        return error;
    const RecordedArchive& last = state.record.archives.back();
    if (!(last.identity == archive_identity(reader.table())) || last.size != reader.size())
        return success();
    // The same table: the bytes of every name the folder last took from
    // that archive must be the same too, by the last entry of the name.
    const auto latest_index = static_cast<std::uint32_t>(state.record.archives.size() - 1);
    std::unordered_map<const RecordedFile*, std::uint32_t> entry_of;
    if (Error error = each_output_name(reader, naming, [&](std::uint32_t index, const Entry&, std::string name) {
            const RecordedFile* file = state.record.find(name);
            if (file && file->archive == latest_index)
                entry_of[file] = index;
        }))
        return error;
    std::vector<std::uint32_t> only;
    only.reserve(entry_of.size());
    for (const auto& [file, index] : entry_of)
        only.push_back(index);
    EntryHashes hashes;
    hashes.start(reader, state.io, helper_threads(), 0, &only);
    if (const int error_number = hashes.complete())
        return Error::system(Action::read, error_number);
    latest = std::all_of(entry_of.begin(), entry_of.end(), [&](const auto& pair) {
        return hashes.of(pair.second) == pair.first->hash;
    });
    return success();
}

std::string WorkFolder::latest_path() const
{
    return state_->record.archives.empty() ? std::string() : state_->record.archives.back().path;
}

namespace {

// Whether a folder of `name` is named as pakrend's own: the record folder
// of a work folder below, or a conflict's version (the archive's version
// of a folder).
bool in_folder_named_as_pakrends(std::string_view name)
{
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
        const std::string_view folder = name.substr(0, slash);
        const std::string_view leaf = folder.substr(folder.rfind('/') + 1);
        if (writes_into_record(leaf) || is_conflict_version(leaf))
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> WorkFolder::named_as_pakrends() const
{
    std::vector<std::string> names;
    for (const RecordedFile& file : state_->record.files) {
        const std::string_view name = state_->record.files.name(file);
        if (temporary_owner(name.substr(name.rfind('/') + 1)) != 0 || is_conflict_version(name) ||
            in_folder_named_as_pakrends(name))
            names.emplace_back(name);
    }
    return names;
}

Error WorkFolder::status(std::vector<FolderState>& out)
{
    return folder_status(state_->record, state_->directory, *state_->file_system, state_->io, out);
}

} // namespace pakrend::pak
