#include "pak/reader.h"

#include "pak/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace pakrend::pak {

PakEntry EntryTable::record(std::uint32_t index) const
{
    return decode_entry(record_bytes(index));
}

const unsigned char* EntryTable::record_bytes(std::uint32_t index) const
{
    return bytes_.get() + std::uint64_t{index} * record_size;
}

Error read_entry_table(Io& io, int archive, std::uint64_t archive_size, EntryTable& table)
{
    unsigned char header_bytes[header_size];
    const Transfer header_read = read_at(io, archive, header_bytes, header_size, 0);
    if (header_read.error_number != 0)
        return Error::system(Action::read, header_read.error_number);
    if (header_read.done < header_size)
        return Error::fault(Action::read, Reason::truncated);

    const PakHeader header = decode_header(header_bytes);
    if (header.entry_count == 0)
        return Error::fault(Action::read, Reason::damaged_table); // not even a closing record

    // At most 2^32 - 1 records of 32 bytes: the sum cannot wrap in 64 bits.
    // The table must fit in the file before any of it is allocated, or a
    // count of 0xFFFFFFFF would ask for 128 GiB.
    const std::uint64_t table_size = std::uint64_t{header.entry_count} * record_size;
    if (header_size + table_size > archive_size)
        return Error::fault(Action::read, Reason::truncated);
    if (table_size > SIZE_MAX)
        return Error::system(Action::read, ENOMEM); // only on a 32-bit host

    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[table_size]);
    if (!bytes)
        return Error::system(Action::read, ENOMEM);
    const Transfer table_read = read_at(io, archive, bytes.get(), table_size, header_size);
    if (table_read.error_number != 0)
        return Error::system(Action::read, table_read.error_number);
    if (table_read.done < table_size)
        return Error::fault(Action::read, Reason::truncated); // the file shrank since it was measured

    table.bytes_ = std::move(bytes);
    table.entry_count_ = header.entry_count;
    table.header_ = header;
    return success();
}

Error Reader::open(int archive, Io& io)
{
    platform::FileStatus st;
    if (const int error_number = platform::status(archive, st))
        return Error::system(Action::read, error_number);
    if (Error error = read_entry_table(io, archive, st.size, table_))
        return error;
    fd_ = archive;
    size_ = st.size;
    id_ = st.id;
    return success();
}

Error Reader::entry(std::uint32_t index, Entry& out) const
{
    // The next record exists: index is below entry_count - 1.
    const PakEntry record = table_.record(index);
    const std::uint64_t begin = record.data_offset;
    const std::uint64_t end = table_.record(index + 1).data_offset;
    if (end < begin)
        return Error::fault(Action::read, Reason::damaged_table);
    if (end > size_)
        return Error::fault(Action::read, Reason::truncated);
    out = {record.name, begin, end - begin};
    return success();
}

} // namespace pakrend::pak
