// A small .pak writer for tests and the sample archive. The tool itself
// writes no archives; this exists so that every test archive is built from
// readable fields rather than kept as an opaque binary file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pak_test {

// Appends `value` as four little-endian bytes.
inline void put_le32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The 16-byte header: 12 bytes that are never interpreted, then entry_count.
inline void put_header(std::string& out, std::uint32_t entry_count,
                       std::string_view reserved = std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12))
{
    std::string field(reserved.substr(0, 12));
    field.resize(12, '\0');
    out += field;                // bytes 0-11: not interpreted
    put_le32(out, entry_count);  // bytes 12-15: entry_count, the closing record included
}

// One 32-byte record: the name padded with NULs to 28 bytes (a 28-byte name
// fills the field with no NUL), then data_offset.
inline void put_record(std::string& out, std::string_view name, std::uint32_t data_offset)
{
    std::string field(name.substr(0, 28));
    field.resize(28, '\0');
    out += field;               // bytes 0-27: name
    put_le32(out, data_offset); // bytes 28-31: data_offset, absolute
}

// A header claiming `entry_count` records, followed by `records` as given
// (name, data_offset): for tables that disagree with their count or their
// data, which build_archive never writes.
inline std::string header_and_records(
    std::uint32_t entry_count, const std::vector<std::pair<std::string, std::uint32_t>>& records)
{
    std::string out;
    put_header(out, entry_count);
    for (const auto& [name, offset] : records)
        put_record(out, name, offset);
    return out;
}

struct Entry {
    std::string name;
    std::string data;
};

// A well-formed archive: header, one record per entry plus the closing
// record, then the data of each entry back to back in table order.
inline std::string build_archive(const std::vector<Entry>& entries)
{
    const auto count = static_cast<std::uint32_t>(entries.size() + 1);
    std::string out;
    put_header(out, count);
    std::uint64_t offset = 16 + 32 * std::uint64_t{count};
    for (const Entry& entry : entries) {
        put_record(out, entry.name, static_cast<std::uint32_t>(offset));
        offset += entry.data.size();
    }
    put_record(out, "", static_cast<std::uint32_t>(offset)); // closing record: end of the data
    for (const Entry& entry : entries)
        out += entry.data;
    return out;
}

} // namespace pak_test
