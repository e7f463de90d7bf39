#include "pak/file_io.h"
#include "pak/pak_archive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace pak {

PakHeader decode_header(const unsigned char* bytes)
{
    PakHeader header{};
    std::memcpy(header.reserved.data(), bytes, header.reserved.size());
    header.entry_count = load_le32(bytes + entry_count_offset);
    return header;
}

PakEntry decode_entry(const unsigned char* bytes)
{
    PakEntry entry{};
    std::memcpy(entry.name.data(), bytes, name_size);
    entry.data_offset = load_le32(bytes + data_offset_offset);
    return entry;
}

std::string_view entry_name(const PakEntry& entry)
{
    // The field need not hold a NUL; the name then fills it, and nothing past
    // its 28 bytes is looked at.
    const char* begin = entry.name.data();
    const char* end = std::find(begin, begin + name_size, '\0');
    return {begin, static_cast<std::size_t>(end - begin)};
}

PakEntry EntryTable::record(std::uint32_t index) const
{
    return decode_entry(bytes_.get() + std::uint64_t{index} * record_size);
}

struct TableReader {
    static TableResult read(int archive, std::uint64_t archive_size)
    {
        TableResult result;
        auto fail = [&result](ArchiveFault fault, int error_number = 0) {
            result.error = {fault, error_number};
            return std::move(result);
        };

        unsigned char header_bytes[header_size];
        const IoResult header_read = read_at(archive, header_bytes, header_size, 0);
        if (header_read.error_number != 0)
            return fail(ArchiveFault::io_error, header_read.error_number);
        if (header_read.done < header_size)
            return fail(ArchiveFault::truncated);

        const PakHeader header = decode_header(header_bytes);
        if (header.entry_count == 0)
            return fail(ArchiveFault::damaged_table); // not even a closing record

        // At most 2^32 - 1 records of 32 bytes: the sum cannot wrap in 64
        // bits. The table must fit in the file before any of it is
        // allocated, or a count of 0xFFFFFFFF would ask for 128 GiB.
        const std::uint64_t table_size = std::uint64_t{header.entry_count} * record_size;
        if (header_size + table_size > archive_size)
            return fail(ArchiveFault::truncated);

        if (table_size > SIZE_MAX)
            return fail(ArchiveFault::no_memory); // only on a 32-bit host
        std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[table_size]);
        if (!bytes)
            return fail(ArchiveFault::no_memory);
        const IoResult table_read = read_at(archive, bytes.get(), table_size, header_size);
        if (table_read.error_number != 0)
            return fail(ArchiveFault::io_error, table_read.error_number);
        if (table_read.done < table_size)
            return fail(ArchiveFault::truncated); // the file shrank since it was measured

        result.table.bytes_ = std::move(bytes);
        result.table.entry_count_ = header.entry_count;
        return result;
    }
};

TableResult read_entry_table(int archive, std::uint64_t archive_size)
{
    return TableReader::read(archive, archive_size);
}

} // namespace pak
