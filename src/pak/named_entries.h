// The entries of a table checked and named once, for a walk that comes back
// to them: the walk on several threads plans by their names, writes them,
// reports them in table order and takes back what they left, each of which
// would otherwise read the record and convert its name again.
#pragma once

#include "pak/error.h"
#include "pak/layout.h"
#include "pak/pak_archive.h"
#include "pak/reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pakrend::pak {

// One entry whose data lies within the archive, with the name it is
// written under (converted from its encoding, then renamed).
struct NamedEntry {
    std::uint32_t index;
    Entry entry;
    std::string_view name; // lives as long as the NamedEntries that gave it
};

class NamedEntries {
public:
    // Checks the entries of `reader` in table order, up to the first whose
    // record is damaged or whose name does not convert, and names each.
    // Both are borrowed for as long as this lives.
    NamedEntries(const Reader& reader, const ExtractOptions& options);

    // How many entries passed: those from here on are never written.
    std::uint32_t count() const { return count_; }
    // What is wrong with entry count(), or success when it is the end.
    const Error& fault() const { return fault_; }

    // Entry `index`, below count(). It cannot fail: the constructor checked
    // it, and stopped at the first it could not.
    NamedEntry operator[](std::uint32_t index) const;

private:
    const Reader& reader_;
    std::uint32_t count_ = 0;
    Error fault_;
    void hold_names_before(std::uint32_t end);

    // The output names, one after another, where any differs from what
    // the table stores; else the table's own bytes are the names, and
    // nothing is held. Entry i's name ends at ends_[i] and begins where
    // entry i - 1's ends.
    std::string names_;
    std::vector<std::uint64_t> ends_; // 64 bits: 2^32 names of up to 28 bytes pass 32
};

} // namespace pakrend::pak
