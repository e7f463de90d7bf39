// Which entries a run takes: shell patterns matched against the output
// name (the one -l prints, after renaming and name conversion).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pakrend::naming {

// Whether `name` matches the shell pattern `pattern`, byte by byte: `*` any
// run of bytes, "/" included; `?` any one byte; `[abc]`, `[a-z]` one of
// those bytes, `[!...]` or `[^...]` one byte not among them; `\` takes the
// next byte as it is. A `[` with no closing `]` is itself.
bool matches(std::string_view pattern, std::string_view name);

class Selection {
public:
    void include(std::string pattern);
    void exclude(std::string pattern);
    bool everything() const { return includes_.empty() && excludes_.empty(); }

    // Whether an entry named `name` is taken: it matches some include (or
    // there is none) and no exclude. Notes the includes that matched (even
    // when an exclude then leaves the entry out); safe from several threads
    // at once.
    bool takes(std::string_view name) const;

    // The includes that have matched no name since the last forget().
    std::vector<std::string> unmatched() const;
    void forget();

private:
    std::vector<std::string> includes_;
    std::vector<std::string> excludes_;
    std::vector<std::unique_ptr<std::atomic<bool>>> matched_; // one for each include
};

} // namespace pakrend::naming
