// The header and entry table as read from a descriptor.
#include "pak/pak_archive.h"
#include "pak_writer.h"
#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using pak::ArchiveFault;
using namespace pak_test;

// Opens `bytes` as a file and reads its table.
pak::TableResult read_table_of(const std::string& bytes)
{
    TempDir dir;
    write_file(dir / "a.pak", bytes);
    const int fd = ::open((dir / "a.pak").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    pak::TableResult result = pak::read_entry_table(fd, bytes.size());
    ::close(fd);
    return result;
}

TEST(EntryTable, ReadsEveryRecordInOrder)
{
    // Header bytes 0-11 carry no meaning, whatever they hold.
    std::string bytes;
    put_header(bytes, 3, "\xff\xfeJUNK\x01\x02\x03\x04\x05\x06");
    put_record(bytes, "first", 112);
    put_record(bytes, "second", 0x80000001u); // a data_offset with its top bit set
    put_record(bytes, "", 0xffffffffu);

    const pak::TableResult result = read_table_of(bytes);
    ASSERT_EQ(result.error.fault, ArchiveFault::none);
    ASSERT_EQ(result.table.entry_count(), 3u);
    EXPECT_EQ(pak::entry_name(result.table.record(0)), "first");
    EXPECT_EQ(result.table.record(0).data_offset, 112u);
    EXPECT_EQ(pak::entry_name(result.table.record(1)), "second");
    EXPECT_EQ(result.table.record(1).data_offset, 0x80000001u);
    EXPECT_EQ(result.table.record(2).data_offset, 0xffffffffu);
}

struct BadTable {
    const char* what;
    std::string bytes;
    ArchiveFault fault;

    friend void PrintTo(const BadTable& t, std::ostream* os) { *os << t.what; }
};

class EntryTableFaults : public ::testing::TestWithParam<BadTable> {};

TEST_P(EntryTableFaults, AreReportedWithoutReadingPastTheFile)
{
    const pak::TableResult result = read_table_of(GetParam().bytes);
    EXPECT_EQ(result.error.fault, GetParam().fault) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryTableFaults,
    ::testing::Values(
        BadTable{"empty file", "", ArchiveFault::truncated},
        BadTable{"15 of the 16 header bytes", header_and_records(1, {}).substr(0, 15), ArchiveFault::truncated},
        BadTable{"entry_count 0: no closing record", header_and_records(0, {}), ArchiveFault::damaged_table},
        BadTable{"count 1 but no record", header_and_records(1, {}), ArchiveFault::truncated},
        BadTable{"count 2, one and a half records",
                 header_and_records(2, {}) + std::string(48, 'x'), ArchiveFault::truncated},
        // Found by comparing with the file's size: nothing is allocated.
        BadTable{"count 0xFFFFFFFF", header_and_records(0xffffffffu, {}) + std::string(64, 'x'),
                 ArchiveFault::truncated}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(EntryTable, ADirectoryGivesItsReadError)
{
    TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const pak::TableResult result = pak::read_entry_table(fd, 4096);
    ::close(fd);
    EXPECT_EQ(result.error.fault, ArchiveFault::io_error);
    EXPECT_EQ(result.error.error_number, EISDIR);
}

TEST(EntryName, EndsAtTheFirstNulOrTheFieldsEnd)
{
    const struct {
        std::string field; // all 28 bytes of the name field
        std::string name;
    } cases[] = {
        {std::string(28, '\0'), ""},
        {std::string("abc\0zzzzzzzzzzzzzzzzzzzzzzzz", 28), "abc"}, // bytes after the NUL ignored
        {std::string(27, 'n') + '\0', std::string(27, 'n')},
        {std::string(28, 'n'), std::string(28, 'n')}, // no NUL: all 28 bytes, none beyond
    };
    for (const auto& c : cases) {
        // The record is followed by 'X' bytes that must never join the name.
        const std::string bytes = c.field + std::string("\x10\0\0\0", 4) + "XXXX";
        const pak::PakEntry entry = pak::decode_entry(reinterpret_cast<const unsigned char*>(bytes.data()));
        EXPECT_EQ(pak::entry_name(entry), c.name);
        EXPECT_EQ(entry.data_offset, 16u);
    }
}

} // namespace
