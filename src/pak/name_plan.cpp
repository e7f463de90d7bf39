// The plan of the names for the parallel walk: see name_plan.h.
//
// Names are compared by 64-bit hashes of the form the file system may
// compare them in (canonical, case folded), never as strings: two names
// whose hashes agree are taken as one, which at worst makes the walk
// slower (a replacement where a new file would do, or table order), never
// wrong.
#include "pak/name_plan.h"

#include "pak/platform.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace pakrend::pak {

namespace {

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

// Of the entries with one key, all but the first taken only ever replace.
// Each key gives its low bits to the entry's index, so that sorting the
// keys in place sorts the entries by key, and among one key in table
// order: what the keys lose is at worst a replacement too many.
void mark_repeats(std::vector<std::uint64_t> keys, NamePlan& plan)
{
    const auto limit = static_cast<std::uint32_t>(keys.size());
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
}

// Whether a directory part of the names is a symbolic link in the target,
// or cannot be looked at.
// Each distinct part (by its hash, with an entry that has it) is asked
// about once, by its name found again from that entry.
bool any_part_is_a_link(const Walk& walk, const NamedEntries& entries,
                        const std::vector<std::pair<std::uint64_t, std::uint32_t>>& parts)
{
    std::string plain;
    for (const auto& part_of : parts) {
        const std::uint64_t hash = part_of.first;
        canonical_into(entries[part_of.second].name, plain);
        bool link = false;
        int unknown = 0;
        for_each_directory_part(plain, [&](std::string_view part) {
            if (!link && unknown == 0 && hash_of(part) == hash)
                unknown = walk.file_system.is_link(walk.directory, std::string(part), link);
        });
        // A part that cannot be looked at may be a link: table order is
        // right either way.
        if (link || unknown != 0)
            return true;
    }
    return false;
}

} // namespace

NamePlan plan_names(const Walk& walk, const NamedEntries& entries)
{
    const std::uint32_t limit = entries.count();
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
    std::string plain, folded, last_directory;
    for (std::uint32_t index = 0; index < limit; ++index) {
        const std::string_view name = entries[index].name;
        if (!taken(walk.options, index, name)) {
            plan.skipped[index] = true; // not written: no one's alias
            continue;
        }
        if (walk.options.plan && walk.options.plan->replaces(name))
            plan.replace_only[index] = true; // a file stands, and is replaced in its turn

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

    mark_repeats(std::move(keys), plan);

    if (any_part_is_a_link(walk, entries, parts.sorted()))
        plan.independent = false;
    return plan;
}

} // namespace pakrend::pak
