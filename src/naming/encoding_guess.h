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

// Whether more than half of `names` look like Shift-JIS.
bool mostly_shift_jis(const std::vector<std::string>& names);

} // namespace pakrend::naming
