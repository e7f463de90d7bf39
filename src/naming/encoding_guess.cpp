/*
 * Judges names by their byte patterns alone, without converting them. mostly_shift_jis sets plain
 * ASCII names aside and puts each other name to looks_like_shift_jis, which first rules out UTF-8
 * through is_utf8. splits_shift_jis_letter stands apart: it takes its text to be Shift-JIS and
 * does not check that.
 */
#include "naming/encoding_guess.h"

#include <algorithm>
#include <cstdint>

namespace pakrend::naming {

bool is_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t least; // the smallest code point of that length
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2, least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps text[i + k]
        // in bounds.
        if (text.size() - i < length)
            return false;
        // Keeps the lead's payload bits: five, four or three for lengths 2, 3 and 4. E8 A1 A8
        // gives 8, then 0x221, then 0x8868.
        std::uint32_t code = lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3f);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

bool looks_like_shift_jis(std::string_view stored)
{
    if (is_utf8(stored))
        return false; // ASCII, or UTF-8, which is far likelier to be meant
    bool double_byte = false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto byte = static_cast<unsigned char>(stored[i]);
        if (byte < 0x80 || (byte >= 0xa1 && byte <= 0xdf))
            continue; // ASCII, or a half-width katakana
        const bool lead = (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
        if (!lead || i + 1 == stored.size())
            return false;
        // Steps over the trail, so that a trail such as 5C is not judged again as a character of
        // its own.
        const auto trail = static_cast<unsigned char>(stored[++i]);
        if (trail < 0x40 || trail == 0x7f || trail > 0xfc)
            return false;
        double_byte = true;
    }
    return double_byte;
}

bool mostly_shift_jis(const std::vector<std::string>& names)
{
    std::size_t shift_jis = 0, not_ascii = 0;
    for (const std::string& name : names) {
        if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            continue;
        ++not_ascii;
        shift_jis += looks_like_shift_jis(name) ? 1 : 0;
    }
    // A strict majority: 2 of 4 is not enough, 3 of 5 is. With no names but ASCII ones it is 0 >
    // 0, false.
    return shift_jis * 2 > not_ascii;
}

bool splits_shift_jis_letter(std::string_view stored)
{
    for (std::size_t i = 0; i + 1 < stored.size(); ++i) {
        const auto byte = static_cast<unsigned char>(stored[i]);
        if (byte < 0x80 || (byte >= 0xa1 && byte <= 0xdf))
            continue; // ASCII, or a half-width katakana
        if (stored[i + 1] == '\\')
            return true;
        // Without this step, 83 83 5C would pair the second 83 with the backslash, which here is a
        // real one.
        ++i; // a lead byte and its trail
    }
    return false;
}

} // namespace pakrend::naming
