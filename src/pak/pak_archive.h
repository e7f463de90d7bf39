// The .pak archive: its byte layout, and extraction of a whole archive.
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
// The modules: reader.h reads and checks the table, writer.h turns an entry
// into a file beneath a directory, copy.h moves the bytes, error.h is what
// any of them returns when something fails.
#pragma once

#include "pak/error.h"
#include "pak/io.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pakrend::naming {
class NameEncoding;
}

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

// Told of each entry as its outcome becomes final, in table order.
class Progress {
public:
    virtual void written(std::string_view name) = 0;
    virtual void kept(std::string_view name) = 0; // an existing name, left as it was
protected:
    ~Progress() = default;
};

struct ExtractOptions {
    bool rename_images = false;
    // The encoding of stored names, converted to the locale's; none: the
    // names are used as the bytes they are.
    const naming::NameEncoding* encoding = nullptr;
    // Threads that write entries: 1 is the plain walk in table order; 0
    // chooses a number from the usable CPUs and the archive's shape.
    unsigned jobs = 1;
    bool keep_existing = false; // an existing name is left as it is, and the entry skipped
    bool make_dirs = false;     // missing directories of a name are created
    Progress* progress = nullptr;
};

// A name as the file system takes it: "." and empty components dropped, so
// that "./x" and "x", "sub//x" and "sub/x" are one name.
std::string canonical(std::string_view name);

// The name entry `index`, stored as `stored`, is written under: converted
// from its encoding, then renamed.
Error output_name(const ExtractOptions& options, std::uint32_t index, std::string_view stored,
                  std::string& out);

// The most threads a run will use, whatever is asked.
inline constexpr unsigned max_jobs = 64;

// Writes every stored file of `archive` (a descriptor open for reading, which
// the caller keeps and closes) beneath the directory `directory` (a
// descriptor, or AT_FDCWD). Returns success when every byte of every entry
// was written; otherwise the first fault in table order, having left the
// entries before it as written, nothing for the entry at fault or any after
// it, and every file those were to replace as it was. The outcome is the
// same whatever the number of threads.
Error extract_archive(int archive, int directory, const ExtractOptions& options,
                      Io& io = system_io());

// Told of each entry of a listing, in table order.
class Listing {
public:
    virtual void entry(std::string_view output_name, const Entry& entry) = 0;
protected:
    ~Listing() = default;
};

// Reads `archive` and gives `listing` each entry, under the name extraction
// would write it under, up to the first fault, which it returns.
Error list_archive(int archive, const ExtractOptions& options, Listing& listing,
                   Io& io = system_io());

// Checks all that extraction would check of `archive` without writing: the
// table, every entry within the file, every name convertible and safe.
Error test_archive(int archive, const ExtractOptions& options, Io& io = system_io());

} // namespace pakrend::pak
