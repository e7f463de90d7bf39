// What stored names' bytes suggest of their encoding, for a hint when none
// is given: Windows reads names in its own code page, and a Shift-JIS
// archive on a Western system comes out garbled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pakrend::naming {

// Whether `text` is UTF-8 as a whole: no stray continuation byte, no
// overlong form, no surrogate, nothing past U+10FFFF. ASCII is.
bool is_utf8(std::string_view text);

// Whether `stored` is Shift-JIS (code page 932) as a whole, holds at least
// one character of two bytes (which plain ASCII or single-byte Western
// names never do), and is not UTF-8.
bool looks_like_shift_jis(std::string_view stored);

// Whether more than half of the `names` that are not plain ASCII look like
// Shift-JIS: ASCII names say nothing of the encoding, however many they are.
bool mostly_shift_jis(const std::vector<std::string>& names);

// Whether, read as Shift-JIS, `stored` holds a letter whose second byte is
// 0x5C, the byte of "\" in ASCII ("表" is 95 5C, "ソ" 83 5C): where "\"
// separates folders, reading it in another code page splits the name there.
bool splits_shift_jis_letter(std::string_view stored);

} // namespace pakrend::naming
