#include "pak/layout.h"

#include <algorithm>
#include <cstring>

namespace pakrend::pak {

PakHeader decode_header(const unsigned char* bytes)
{
    PakHeader header{};
    std::memcpy(header.reserved.data(), bytes, header.reserved.size());
    header.entry_count = load_le32(bytes + entry_count_offset);
    return header;
}

PakEntry decode_entry(const unsigned char* bytes)
{
    // The field need not hold a NUL; the name then fills it, and nothing
    // past its 28 bytes is looked at.
    const char* begin = reinterpret_cast<const char*>(bytes);
    const char* end = std::find(begin, begin + name_size, '\0');
    return {{begin, static_cast<std::size_t>(end - begin)}, load_le32(bytes + data_offset_offset)};
}

} // namespace pakrend::pak
