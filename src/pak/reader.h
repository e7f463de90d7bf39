// Reading an archive: the header and table, checked against the file, and a
// walk over the stored files that yields each one checked.
#pragma once

#include "pak/error.h"
#include "pak/io.h"
#include "pak/layout.h"
#include "pak/platform.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace pakrend::pak {

// The entry table exactly as stored, decoded a record at a time, so that it
// costs no more memory than its bytes in the file.
class EntryTable {
public:
    std::uint32_t entry_count() const { return entry_count_; }
    PakEntry record(std::uint32_t index) const; // index < entry_count()
    // The record's 32 bytes as stored, those after the name's NUL included.
    const unsigned char* record_bytes(std::uint32_t index) const;
    const PakHeader& header() const { return header_; }

private:
    friend Error read_entry_table(Io&, int, std::uint64_t, EntryTable&);
    std::unique_ptr<unsigned char[]> bytes_;
    std::uint32_t entry_count_ = 0;
    PakHeader header_{};
};

// Reads the header and the whole table from `archive`, whose file holds
// `archive_size` bytes. Nothing is allocated for the table until it is known
// to fit in the file, so a hostile entry_count costs no memory.
Error read_entry_table(Io& io, int archive, std::uint64_t archive_size, EntryTable& table);

class Reader {
public:
    // Measures `archive` (a block device by seeking to its end, since its
    // st_size is 0) and reads its table. The reader borrows the descriptor.
    Error open(int archive, Io& io = system_io());

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    platform::FileId id() const { return id_; }

    // entry_count - 1: the closing record names no file.
    std::uint32_t file_count() const { return table_.entry_count() - 1; }

    // Stored file `index` (below file_count()), or the fault of its record:
    // data that ends before it starts, or past the end of the archive.
    Error entry(std::uint32_t index, Entry& out) const;

    const EntryTable& table() const { return table_; }

private:
    EntryTable table_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    platform::FileId id_;
};

} // namespace pakrend::pak
