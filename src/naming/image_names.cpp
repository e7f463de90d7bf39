#include "naming/image_names.h"

#include <array>

namespace pakrend::naming {

namespace {

// The image extensions, in the order they are compared.
constexpr std::array<std::string_view, 3> image_extensions{"edt", "ed8", "sal"};

constexpr char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares ignoring the case of ASCII letters only: strcasecmp would follow
// the locale, and a name's bytes above 127 must never match a letter.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

} // namespace

std::string disambiguate_image_name(std::string_view name)
{
    // A dot in a directory part leaves a "/" in the would-be extension, which
    // then matches none of the three, so "d.v/name" stays as it is.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::string(name);
    const std::string_view base = name.substr(0, dot);
    const std::string_view extension = name.substr(dot + 1);
    for (const std::string_view image : image_extensions) {
        if (equal_ignoring_ascii_case(extension, image)) {
            std::string renamed;
            renamed.reserve(name.size() + 1 + extension.size());
            renamed.append(base).append("_").append(extension).append(".").append(extension);
            return renamed;
        }
    }
    return std::string(name);
}

} // namespace pakrend::naming
