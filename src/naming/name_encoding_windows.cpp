// Names converted by Windows itself: from a code page to UTF-16, and on to
// UTF-8. The C runtime of mingw has no iconv.
#include "naming/name_encoding.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <windows.h>

namespace pakrend::naming {

namespace {

// The code page an encoding's name stands for, or 0. Names are compared
// without case, hyphens or underscores, so "Shift_JIS", "SHIFT-JIS" and
// "shiftjis" are one.
unsigned code_page_of(const std::string& encoding)
{
    std::string key;
    for (const char c : encoding)
        if (c != '-' && c != '_')
            key += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static constexpr struct {
        const char* name;
        unsigned code_page;
    } names[] = {
        {"SHIFTJIS", 932}, {"SJIS", 932},      {"MSKANJI", 932},   {"WINDOWS31J", 932},
        {"EUCJP", 20932},  {"GBK", 936},       {"GB2312", 936},    {"GB18030", 54936},
        {"BIG5", 950},     {"EUCKR", 949},     {"UHC", 949},       {"UTF8", CP_UTF8},
        {"ASCII", 20127},  {"USASCII", 20127}, {"LATIN1", 28591},  {"KOI8R", 20866},
        {"KOI8U", 21866},
    };
    for (const auto& known : names)
        if (key == known.name)
            return known.code_page;
    std::string_view number = key;
    for (const std::string_view prefix : {"WINDOWS", "CP", "IBM", "ISO8859"}) {
        if (number.starts_with(prefix)) {
            number.remove_prefix(prefix.size());
            if (prefix == "ISO8859") { // ISO-8859-N is code page 28590 + N
                unsigned part = 0;
                const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), part);
                return error == std::errc() && end == number.data() + number.size() && part >= 1 &&
                               part <= 15
                           ? 28590 + part
                           : 0;
            }
            break;
        }
    }
    unsigned code_page = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code_page);
    if (error != std::errc() || end != number.data() + number.size())
        return 0;
    return code_page;
}

// Code pages for which MultiByteToWideChar and WideCharToMultiByte take no
// flags at all: their bytes cannot be checked.
bool takes_no_flags(unsigned code_page)
{
    return (code_page >= 50220 && code_page <= 50229) || (code_page >= 57002 && code_page <= 57011) ||
           code_page == 65000 || code_page == 42;
}

// Code pages that hold every character, for which WideCharToMultiByte takes
// WC_ERR_INVALID_CHARS and no default character, rather than
// WC_NO_BEST_FIT_CHARS.
bool holds_everything(unsigned code_page)
{
    return code_page == CP_UTF8 || code_page == 54936;
}

} // namespace

bool NameEncoding::same(const std::string& a, const std::string& b)
{
    const unsigned code_page = code_page_of(a);
    if (code_page != 0)
        return code_page == code_page_of(b);
    return same_without_case(a, b);
}

NameEncoding::NameEncoding(const std::string& encoding) : encoding_(encoding)
{
    const unsigned code_page = code_page_of(encoding);
    if (code_page != 0 && IsValidCodePage(code_page))
        code_page_ = code_page;
    else
        error_number_ = EINVAL; // as iconv_open answers
}

NameEncoding::~NameEncoding() = default;

std::unique_ptr<NameEncoding> NameEncoding::system_default()
{
    return std::make_unique<NameEncoding>("CP" + std::to_string(GetACP()));
}

bool NameEncoding::ok() const
{
    return code_page_ != 0;
}

bool NameEncoding::convert(std::string_view stored, std::string& out) const
{
    // A name is at most 28 bytes, so fixed buffers are enough: each byte is
    // at most one UTF-16 unit, and each unit at most 3 bytes of UTF-8.
    wchar_t wide[64];
    char utf8[3 * 64];
    if (stored.size() > 64)
        return false;
    if (stored.empty()) {
        out.clear();
        return true;
    }
    const DWORD flags = takes_no_flags(code_page_) ? 0 : MB_ERR_INVALID_CHARS;
    const int units = MultiByteToWideChar(code_page_, flags, stored.data(),
                                          static_cast<int>(stored.size()), wide, 64);
    if (units <= 0)
        return false;
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, units, utf8,
                                          sizeof utf8, nullptr, nullptr);
    if (bytes <= 0)
        return false;
    out.assign(utf8, static_cast<std::size_t>(bytes));
    return true;
}

bool NameEncoding::convert_back(std::string_view name, std::string& stored) const
{
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                          static_cast<int>(name.size()), nullptr, 0);
    if (units <= 0)
        return name.empty() ? (stored.clear(), true) : false;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), units);
    // No "best fit": a character the code page lacks fails rather than
    // turn into a look-alike (or a "\\" or "..") that names another file.
    BOOL lossy = FALSE;
    // These take no default character to report a loss with.
    const bool unchecked = holds_everything(code_page_) || takes_no_flags(code_page_);
    const DWORD flags = holds_everything(code_page_) ? WC_ERR_INVALID_CHARS
                        : takes_no_flags(code_page_) ? 0
                                                     : WC_NO_BEST_FIT_CHARS;
    const int bytes = WideCharToMultiByte(code_page_, flags, wide.data(), units, nullptr, 0, nullptr,
                                          unchecked ? nullptr : &lossy);
    if (bytes <= 0 || lossy)
        return false;
    stored.assign(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(code_page_, flags, wide.data(), units, stored.data(), bytes, nullptr,
                        unchecked ? nullptr : &lossy);
    return !lossy;
}

} // namespace pakrend::naming
