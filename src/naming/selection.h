// Which entries a run takes: shell patterns matched against the output
// name (after renaming and name conversion), as tar and unzip take them: a
// pattern without wildcards that names a folder takes everything beneath
// it, and case may be ignored.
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
    // With `ignore_case`, ASCII letters match in either case ("*.edt" takes
    // ICON00.EDT).
    explicit Selection(bool ignore_case = false) : ignore_case_(ignore_case) {}

    void include(std::string pattern);
    void exclude(std::string pattern);
    // Only included entries are taken, though no include may be given (a
    // list of names that is empty takes nothing).
    void only_included() { only_included_ = true; }
    bool everything() const { return includes_.empty() && excludes_.empty() && !only_included_; }

    // Whether an entry named `name` is taken: it is matched by some include
    // (or there is none, and not only_included()) and by no exclude. A
    // pattern matches a name as matches() says, and a pattern without
    // wildcards also every name beneath it as a folder ("scr" and "scr/"
    // take "scr/s000.dat"). Notes the includes that matched (even when an
    // exclude then leaves the entry out); safe from several threads at once.
    bool takes(std::string_view name) const;
    // The same for a path that is to go into a new archive, where a
    // pattern with no "/" also matches the path's last component, as
    // archivers that create take it ("--exclude=.git" leaves out every .git
    // folder); a folder is only left out (by an exclude), never taken by an
    // include, since the files beneath it are what an include takes.
    bool takes_path(std::string_view path, bool folder) const;

    // The includes that have matched no name since the last forget().
    std::vector<std::string> unmatched() const;
    void forget();

private:
    struct Pattern {
        std::string given;  // as the user gave it, for unmatched()
        std::string glob;   // in one case, with ignore_case_
        std::string folder; // without wildcards: the folder it may name, unescaped; else empty
    };
    Pattern pattern(std::string given) const;
    bool matched_by(const Pattern& pattern, std::string_view name) const;

    bool ignore_case_;
    bool only_included_ = false;
    std::vector<Pattern> includes_;
    std::vector<Pattern> excludes_;
    std::vector<std::unique_ptr<std::atomic<bool>>> matched_; // one for each include
};

} // namespace pakrend::naming
