#include "pak/name_rules.h"

#include <algorithm>
#include <cerrno>

namespace pakrend::pak {

namespace {

char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_drive_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Windows opens a device for these names whatever follows the first dot,
// and whatever spaces end what comes before it.
bool is_device_name(std::string_view part)
{
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(std::begin(devices), std::end(devices), upper) != std::end(devices))
        return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT"))
        return false;
    // A digit, or a superscript one, two or three (in UTF-8), which Windows
    // takes for digits here.
    const std::string_view number = std::string_view(upper).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
           number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

bool windows_part_allowed(std::string_view part)
{
    if (part.back() == '.' || part.back() == ' ')
        return false;
    for (const char c : part)
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view(":<>\"|?*").find(c) != std::string_view::npos)
            return false;
    return !is_device_name(part);
}

} // namespace

bool leaves_directory(std::string_view name, NameRules rules)
{
    const std::string_view split_at = separators(rules);
    if (!name.empty() && split_at.find(name.front()) != std::string_view::npos)
        return true; // absolute; under Windows rules also "\\server\" and "\\?\"
    if (rules == NameRules::windows && name.size() >= 2 && is_drive_letter(name[0]) && name[1] == ':')
        return true;
    return for_each_component(
               name, [](std::string_view part, std::string_view) { return part == ".." ? 1 : 0; },
               rules) != 0;
}

bool names_windows_device(std::string_view name)
{
    return for_each_component(
               name, [](std::string_view part, std::string_view) { return is_device_name(part) ? 1 : 0; },
               NameRules::windows) != 0;
}

bool windows_name_allowed(std::string_view name)
{
    return for_each_component(
               name,
               [](std::string_view part, std::string_view) { return windows_part_allowed(part) ? 0 : 1; },
               NameRules::windows) == 0;
}

Error check_output_name(std::string_view name, NameRules rules)
{
    if (name.empty()) // as open(2) answers
        return Error::system(Action::open, ENOENT, name);
    if (leaves_directory(name, rules))
        return Error::fault(Action::write, Reason::leaves_directory, name);
    // As open(2) answers for any name with a trailing slash and O_CREAT.
    if (separators(rules).find(name.back()) != std::string_view::npos)
        return Error::system(Action::open, EISDIR, name);
    const std::size_t slash = last_separator(name, rules);
    const std::size_t leaf = slash == std::string_view::npos ? name.size() : name.size() - slash - 1;
    // "." and "x/." name a directory, which no entry can be written as:
    // said here, so that -t refuses what extraction would.
    if (name.substr(name.size() - leaf) == ".")
        return Error::system(Action::open, EISDIR, name);
    if (rules == NameRules::windows && names_windows_device(name))
        return Error::fault(Action::write, Reason::device_name, name);
    if (rules == NameRules::windows && !windows_name_allowed(name))
        return Error::fault(Action::write, Reason::not_allowed_on_windows, name);
    if (leaf > max_leaf_size)
        return Error::system(Action::open, ENAMETOOLONG, name);
    return success();
}

} // namespace pakrend::pak
