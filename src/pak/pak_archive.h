// The .pak archive: its byte layout, the reading of its entry table, and the
// extraction of its entries.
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
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace pak {

inline constexpr std::uint64_t header_size = 16;
inline constexpr std::uint64_t entry_count_offset = 12;
inline constexpr std::uint64_t record_size = 32;
inline constexpr std::size_t name_size = 28;
inline constexpr std::uint64_t data_offset_offset = 28;

struct PakHeader {
    std::array<unsigned char, 12> reserved; // kept, never interpreted
    std::uint32_t entry_count;
};

struct PakEntry {
    std::array<char, name_size> name; // not NUL-terminated when all 28 bytes are used
    std::uint32_t data_offset;
};

// Reads a little-endian 32-bit integer from four bytes, whatever the host.
constexpr std::uint32_t load_le32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
           std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
}

PakHeader decode_header(const unsigned char* bytes); // header_size bytes
PakEntry decode_entry(const unsigned char* bytes);   // record_size bytes

// The stored name: the field's bytes up to its first NUL, or the whole field.
std::string_view entry_name(const PakEntry& entry);

// Why an archive could not be read.
enum class ArchiveFault {
    none,
    io_error,      // a read failed; error_number says why
    truncated,     // the archive ends before what its header or table promise
    damaged_table, // no closing record, or a record whose data ends before it starts
    no_memory,     // the table fits in the file but not in memory
};

struct ArchiveError {
    ArchiveFault fault = ArchiveFault::none;
    int error_number = 0; // for io_error
};

// The entry table exactly as stored, decoded one record at a time, so that it
// costs no more memory than its bytes in the file.
class EntryTable {
public:
    std::uint32_t entry_count() const { return entry_count_; }
    PakEntry record(std::uint32_t index) const; // index < entry_count()

private:
    friend struct TableReader;
    std::unique_ptr<unsigned char[]> bytes_;
    std::uint32_t entry_count_ = 0;
};

struct TableResult {
    EntryTable table;
    ArchiveError error; // fault is none when the table was read
};

// Reads the header and the whole entry table from `archive`, a descriptor
// open for reading whose file holds `archive_size` bytes. Nothing is
// allocated for the table until it is known to fit in the file, so a hostile
// entry_count costs no memory.
TableResult read_entry_table(int archive, std::uint64_t archive_size);

// Writes every stored file of `archive` into the current directory, in table
// order, and returns 0 when every byte of every entry was written. On the
// first fault it prints one message naming `archive_path` or the output, and
// returns -1 at once; outputs written before stay as written. The caller owns
// `archive` and closes it.
int extract_archive(int archive, const char* archive_path, bool rename_images);

} // namespace pak
