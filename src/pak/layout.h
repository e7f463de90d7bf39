// The .pak archive's byte layout, and the decoding of its header and
// records.
//
// An archive is a header, a table of records, then the entries' data. Every
// integer is unsigned, 32 bits wide and little-endian; every offset counts
// bytes from the start of the file.
//
//   header (16 bytes)
//     0   12  not interpreted: no signature or version is checked
//     12   4  entry_count: records in the table, the closing one included
//   table (entry_count records of 32 bytes, from offset 16)
//     0   28  name: the bytes up to the first NUL, or all 28 when none is
//     28   4  data_offset: absolute offset of the entry's first byte
//   data: anywhere, located by data_offset
//
// Record i below entry_count - 1 names a stored file; its data runs from its
// own data_offset up to the next record's, so the data of consecutive records
// is contiguous. The last record only closes the table: its data_offset ends
// the data of the one before it, and its name is never read. An archive
// therefore holds entry_count - 1 files.
//
// reader.h checks the table against the file and yields each entry checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pakrend::pak {

inline constexpr std::uint64_t header_size = 16;
inline constexpr std::uint64_t entry_count_offset = 12;
inline constexpr std::uint64_t record_size = 32;
inline constexpr std::size_t name_size = 28;
inline constexpr std::uint64_t data_offset_offset = 28;

struct PakHeader {
    std::array<unsigned char, 12> reserved; // kept, never interpreted
    std::uint32_t entry_count;
};

// One record of the table. `name` views the record's own bytes, so it lives
// as long as the table that holds them.
struct PakEntry {
    std::string_view name; // up to the field's first NUL, or all 28 bytes
    std::uint32_t data_offset;
};

// Reads a little-endian 32-bit integer from four bytes, whatever the host.
constexpr std::uint32_t load_le32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
           std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
}

PakHeader decode_header(const unsigned char* bytes); // header_size bytes
PakEntry decode_entry(const unsigned char* bytes);   // record_size bytes; name views them

// A stored file whose bounds have been checked: its data lies within the
// archive. `name` views the table's bytes.
struct Entry {
    std::string_view name;
    std::uint64_t offset;
    std::uint64_t size;
};

} // namespace pakrend::pak
