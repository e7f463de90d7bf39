// What the threads of the parallel walk must know of the names before they
// start, found in one pass that holds no name: which entries write a name
// an earlier entry writes too (so that they only ever replace it, in their
// turn, as do those whose files an update replaces), and whether the names
// can be trusted to the threads at all. They cannot when one name is a
// directory of another ("d", "d/x": which one fails depends on which comes
// first), nor when a directory part is a symbolic link in the target (then
// two different names may be one file, which no comparison of names sees),
// nor when a name may be the short name of another on Windows.
#pragma once

#include "pak/named_entries.h"
#include "pak/walk.h"

#include <vector>

namespace pakrend::pak {

struct NamePlan {
    std::vector<bool> replace_only;
    std::vector<bool> skipped; // not taken by the selection
    bool independent = true;
};

// The plan for `entries`, written beneath walk.directory under walk.options.
NamePlan plan_names(const Walk& walk, const NamedEntries& entries);

} // namespace pakrend::pak
