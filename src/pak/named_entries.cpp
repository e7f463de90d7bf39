// NamedEntries: see named_entries.h.
#include "pak/named_entries.h"

#include <cassert>

namespace pakrend::pak {

NamedEntries::NamedEntries(const Reader& reader, const ExtractOptions& options) : reader_(reader)
{
    std::string name;
    for (; count_ < reader.file_count(); ++count_) {
        Entry entry;
        if ((fault_ = reader.entry(count_, entry)) || (fault_ = output_name(options, count_, entry.name, name)))
            return;
        // Names are held from the first that is not the table's own bytes,
        // whatever made it differ (an encoding, -rename, an update's plan),
        // and then the names before it too.
        if (ends_.empty() && name == entry.name)
            continue;
        if (ends_.empty())
            hold_names_before(count_);
        names_ += name;
        ends_.push_back(names_.size());
    }
}

void NamedEntries::hold_names_before(std::uint32_t end)
{
    ends_.reserve(reader_.file_count());
    for (std::uint32_t index = 0; index < end; ++index) {
        Entry entry;
        [[maybe_unused]] const bool checked = !reader_.entry(index, entry); // by the constructor
        assert(checked);
        names_ += entry.name; // its output name: the table's bytes
        ends_.push_back(names_.size());
    }
}

NamedEntry NamedEntries::operator[](std::uint32_t index) const
{
    assert(index < count_);
    Entry entry;
    [[maybe_unused]] const bool checked = !reader_.entry(index, entry);
    assert(checked);
    if (ends_.empty())
        return {index, entry, entry.name};
    const std::uint64_t begin = index == 0 ? 0 : ends_[index - 1];
    return {index, entry, std::string_view(names_).substr(begin, ends_[index] - begin)};
}

} // namespace pakrend::pak
