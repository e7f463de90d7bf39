// Walking the components of a relative path, the one way every part of
// pakrend splits a name at its separators.
#pragma once

#include <string_view>

namespace pakrend::pak {

// Whose rules a name is checked and split by. On Windows "\" separates
// components as "/" does, and more names are refused (see check_output_name).
enum class NameRules { posix, windows };
#ifdef _WIN32
inline constexpr NameRules native_rules = NameRules::windows;
#else
inline constexpr NameRules native_rules = NameRules::posix;
#endif

constexpr std::string_view separators(NameRules rules = native_rules)
{
    return rules == NameRules::windows ? std::string_view("/\\") : std::string_view("/");
}

// Where the directory part of `name` ends: its last separator, or npos.
constexpr std::size_t last_separator(std::string_view name, NameRules rules = native_rules)
{
    return name.find_last_of(separators(rules));
}

// Calls `each(part, prefix)` for every component of `path` but empty ones
// and ".", `prefix` being the path up to and with that component (both views
// into `path`); stops at the first nonzero result, which it returns.
template <typename Each>
int for_each_component(std::string_view path, Each each, NameRules rules = native_rules)
{
    const std::string_view split_at = separators(rules);
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find_first_of(split_at, start);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        const std::string_view prefix = path.substr(0, slash);
        start = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (const int result = each(part, prefix))
            return result;
    }
    return 0;
}

} // namespace pakrend::pak
