/*
 * Decides by name which entries are taken. include() and exclude() prepare each pattern once,
 * folding its case if asked and working out the folder it may name, so that takes() and
 * takes_path() need only fold the name and compare. Both rely on matched_by(), which tries the
 * glob, then the folder. An include that matches sets its flag in matched_, which unmatched()
 * reads and forget() clears. The vectors have no lock: add patterns before several threads start
 * asking.
 */
#include "naming/selection.h"

#include "pak/path_components.h"

namespace pakrend::naming {

namespace {

// Folds A to Z alone, whatever the locale, so the bytes of a UTF-8 sequence pass unchanged.
std::string lower_case(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Whether `byte` is in the class that starts after the "[" at `pattern[at]`;
// `end` is set past its "]". False, with `end` at npos, when it has none.
bool in_class(std::string_view pattern, std::size_t at, unsigned char byte, std::size_t& end)
{
    std::size_t i = at + 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated)
        ++i;
    bool found = false;
    for (bool first = true; i < pattern.size(); first = false) {
        // A "]" in first place is a member, not the end: "[]a]" takes "]" or "a".
        if (pattern[i] == ']' && !first) {
            end = i + 1;
            return found != negated;
        }
        unsigned char low = static_cast<unsigned char>(pattern[i]);
        if (low == '\\' && i + 1 < pattern.size())
            low = static_cast<unsigned char>(pattern[++i]);
        ++i;
        unsigned char high = low;
        // A "-" just before the closing "]" is a plain byte, so "[a-]" takes "a" or "-". A
        // backward range such as "[z-a]" takes nothing.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            high = static_cast<unsigned char>(pattern[i + 1]);
            if (high == '\\' && i + 2 < pattern.size())
                high = static_cast<unsigned char>(pattern[++i + 1]);
            i += 2;
        }
        // A hit does not end the scan: the caller needs `end`, and without a closing "]" there is
        // no class at all.
        if (low <= byte && byte <= high)
            found = true;
    }
    end = std::string_view::npos;
    return false;
}

} // namespace

bool matches(std::string_view pattern, std::string_view name)
{
    // The usual backtracking over the last "*": linear for one star, and
    // never worse than pattern length times name length.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                star = p++;
                resume = n;
                continue;
            }
            std::size_t next = p + 1;
            bool one;
            if (c == '?') {
                one = true;
            } else if (c == '[') {
                std::size_t end;
                one = in_class(pattern, p, static_cast<unsigned char>(name[n]), end);
                if (end == std::string_view::npos)
                    one = name[n] == '['; // no class: a plain "["
                else
                    next = end;
            } else if (c == '\\' && p + 1 < pattern.size()) {
                one = name[n] == pattern[p + 1];
                next = p + 2;
            } else {
                one = name[n] == c;
            }
            if (one) {
                p = next;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos)
            return false;
        // The last star swallows one more byte and the rest is tried again. For "*ab" on "aab",
        // the first try fails at the second "a"; `resume` goes from 0 to 1, and "ab" then fits.
        p = star + 1;
        n = ++resume;
    }
    // The name is used up; stars left over match nothing, so "a*" takes "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

Selection::Pattern Selection::pattern(std::string given) const
{
    Pattern out;
    out.glob = ignore_case_ ? lower_case(given) : given;
    // Without wildcards, the text it stands for, as a folder: its escapes
    // undone and the separators that end it dropped.
    bool literal = true;
    std::string text;
    for (std::size_t i = 0; i < out.glob.size() && literal; ++i) {
        const char c = out.glob[i];
        if (c == '*' || c == '?' || c == '[')
            literal = false;
        else if (c == '\\' && i + 1 < out.glob.size())
            text += out.glob[++i];
        else
            text += c;
    }
    // A pattern of separators alone ends up empty here, which matched_by() treats as naming no
    // folder.
    while (!text.empty() && pak::separators().find(text.back()) != std::string_view::npos)
        text.pop_back();
    if (literal)
        out.folder = std::move(text);
    out.given = std::move(given);
    return out;
}

bool Selection::matched_by(const Pattern& pattern, std::string_view name) const
{
    if (matches(pattern.glob, name))
        return true;
    // The byte after the folder must be a separator, so "scr" does not take "scr2/a".
    const std::string& folder = pattern.folder;
    return !folder.empty() && name.size() > folder.size() && name.substr(0, folder.size()) == folder &&
           pak::separators().find(name[folder.size()]) != std::string_view::npos;
}

void Selection::include(std::string given)
{
    includes_.push_back(pattern(std::move(given)));
    // Flag i belongs to includes_[i], so both vectors must grow together. An atomic cannot be
    // moved, hence the pointer.
    matched_.push_back(std::make_unique<std::atomic<bool>>(false));
}

void Selection::exclude(std::string given)
{
    excludes_.push_back(pattern(std::move(given)));
}

bool Selection::takes(std::string_view stored_name) const
{
    std::string folded;
    if (ignore_case_)
        folded = lower_case(std::string(stored_name));
    const std::string_view name = ignore_case_ ? std::string_view(folded) : stored_name;
    // An include that matches counts as matched even when an exclude then
    // leaves the entry out: the name was there.
    bool included = includes_.empty() && !only_included_;
    // No break at the first match: each include that fits must be marked, or unmatched() would
    // list it.
    for (std::size_t i = 0; i < includes_.size(); ++i) {
        if (matched_by(includes_[i], name)) {
            matched_[i]->store(true, std::memory_order_relaxed);
            included = true;
        }
    }
    if (!included)
        return false;
    for (const Pattern& pattern : excludes_)
        if (matched_by(pattern, name))
            return false;
    return true;
}

bool Selection::takes_path(std::string_view stored_path, bool folder) const
{
    std::string folded;
    if (ignore_case_)
        folded = lower_case(std::string(stored_path));
    const std::string_view path = ignore_case_ ? std::string_view(folded) : stored_path;
    const std::size_t slash = path.rfind('/');
    // With ".git", "a/.git" matches by its last component but "a/.git/config" does not, so a
    // caller must not descend into a folder refused here.
    const auto match = [&](const Pattern& pattern) {
        return matched_by(pattern, path) || (slash != std::string_view::npos &&
                                             pattern.given.find('/') == std::string::npos &&
                                             matched_by(pattern, path.substr(slash + 1)));
    };
    // Excludes come first, so unlike in takes(), a path left out here marks no include as matched.
    for (const Pattern& pattern : excludes_)
        if (match(pattern))
            return false;
    if (folder)
        return true;
    bool included = includes_.empty() && !only_included_;
    for (std::size_t i = 0; i < includes_.size(); ++i) {
        if (match(includes_[i])) {
            matched_[i]->store(true, std::memory_order_relaxed);
            included = true;
        }
    }
    return included;
}

std::vector<std::string> Selection::unmatched() const
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < includes_.size(); ++i)
        if (!matched_[i]->load())
            out.push_back(includes_[i].given);
    return out;
}

// Clears the flags but keeps the patterns, so the selection can be used again.
void Selection::forget()
{
    for (const auto& flag : matched_)
        flag->store(false);
}

} // namespace pakrend::naming
