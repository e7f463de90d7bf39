// Walking the components of a relative path, the one way every part of
// pakrend splits a name at its slashes.
#pragma once

#include <string_view>

namespace pakrend::pak {

// Calls `each(part, prefix)` for every component of `path` but empty ones
// and ".", `prefix` being the path up to and with that component (both views
// into `path`); stops at the first nonzero result, which it returns.
template <typename Each>
int for_each_component(std::string_view path, Each each)
{
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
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
