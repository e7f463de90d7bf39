// The header and entry table as read from a descriptor, and the checked walk
// over the stored files.
#include "pak/platform.h"
#include "pak/reader.h"
#include "pak_writer.h"
#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace pakrend;
using pak::Action;
using pak::Reason;
using namespace pak_test;

// Opens `bytes` as a file and reads it with a Reader.
struct Opened {
    TempDir dir;
    int fd = -1;
    pak::Reader reader;
    pak::Error error;

    explicit Opened(const std::string& bytes)
    {
        write_file(dir / "a.pak", bytes);
#ifdef _WIN32
        EXPECT_EQ(pak::platform::open_file(utf8_path(dir / "a.pak"), fd), 0);
#else
        fd = ::open((dir / "a.pak").c_str(), O_RDONLY);
#endif
        EXPECT_GE(fd, 0);
        error = reader.open(fd);
    }
    ~Opened() { pak::platform::close_file(fd); }
};

TEST(Reader, ReadsEveryRecordInOrder)
{
    // Header bytes 0-11 carry no meaning, whatever they hold.
    std::string bytes;
    put_header(bytes, 4, "\xff\xfeJUNK\x01\x02\x03\x04\x05\x06");
    put_record(bytes, "first", 144);              // 144: the data starts after 4 records
    put_record(bytes, std::string(28, 'n'), 147); // a name field with no NUL
    put_record(bytes, "empty", 150);
    put_record(bytes, "", 150);                   // closing record
    bytes += "abcdef";

    const Opened opened(bytes);
    ASSERT_FALSE(opened.error);
    ASSERT_EQ(opened.reader.file_count(), 3u);
    const struct {
        std::string name;
        std::uint64_t offset;
        std::uint64_t size;
    } expected[] = {{"first", 144, 3}, {std::string(28, 'n'), 147, 3}, {"empty", 150, 0}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        pak::Entry entry{};
        ASSERT_FALSE(opened.reader.entry(i, entry));
        EXPECT_EQ(entry.name, expected[i].name);
        EXPECT_EQ(entry.offset, expected[i].offset);
        EXPECT_EQ(entry.size, expected[i].size);
    }
}

struct BadTable {
    const char* what;
    std::string bytes;
    Reason reason;
};

TEST(Reader, RefusesTablesThatDoNotFitOrClose)
{
    const BadTable cases[] = {
        {"empty file", "", Reason::truncated},
        {"15 of the 16 header bytes", header_and_records(1, {}).substr(0, 15), Reason::truncated},
        {"entry_count 0: no closing record", header_and_records(0, {}), Reason::damaged_table},
        {"count 1 but no record", header_and_records(1, {}), Reason::truncated},
        {"count 2, one and a half records", header_and_records(2, {}) + std::string(48, 'x'),
         Reason::truncated},
        // Found by comparing with the file's size: nothing is allocated.
        {"count 0xFFFFFFFF", header_and_records(0xffffffffu, {}) + std::string(64, 'x'),
         Reason::truncated},
    };
    for (const BadTable& c : cases) {
        const Opened opened(c.bytes);
        EXPECT_EQ(opened.error.action, Action::read) << c.what;
        EXPECT_EQ(opened.error.reason, c.reason) << c.what;
    }
}

TEST(Reader, FindsABadRecordWhenTheWalkReachesIt)
{
    // Four records from offset 16: the data starts at 16 + 4 * 32 = 144.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::uint32_t>> records;
        Reason second; // the fault of entry 1; entry 0 is always fine
    } cases[] = {
        {"ends before it starts", {{"a", 144}, {"b", 146}, {"c", 145}, {"", 146}},
         Reason::damaged_table},
        {"runs past the end", {{"a", 144}, {"b", 145}, {"c", 147}, {"", 147}}, Reason::truncated},
        {"ends near 4 GiB", {{"a", 144}, {"b", 145}, {"c", 0xfffffff0u}, {"", 0}},
         Reason::truncated},
    };
    for (const auto& c : cases) {
        const Opened opened(header_and_records(4, c.records) + "ab");
        ASSERT_FALSE(opened.error) << c.what;
        pak::Entry entry{};
        EXPECT_FALSE(opened.reader.entry(0, entry)) << c.what;
        const pak::Error error = opened.reader.entry(1, entry);
        EXPECT_EQ(error.action, Action::read) << c.what;
        EXPECT_EQ(error.reason, c.second) << c.what;
    }
}

TEST(Reader, ADirectoryGivesItsReadError)
{
    TempDir dir;
#ifdef _WIN32
    // As pakrend opens an archive: a directory opens, and fails its read.
    int fd = -1;
    ASSERT_EQ(pak::platform::open_file(utf8_path(dir.path()), fd), 0);
#else
    const int fd = ::open(dir.path().c_str(), O_RDONLY);
#endif
    ASSERT_GE(fd, 0);
    pak::Reader reader;
    const pak::Error error = reader.open(fd);
    pak::platform::close_file(fd);
    EXPECT_EQ(error.action, Action::read);
    EXPECT_EQ(error.reason, Reason::system);
    EXPECT_EQ(error.error_number, EISDIR);
}

TEST(DecodeEntry, TheNameEndsAtTheFirstNulOrTheFieldsEnd)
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
        const pak::PakEntry entry =
            pak::decode_entry(reinterpret_cast<const unsigned char*>(bytes.data()));
        EXPECT_EQ(entry.name, c.name);
        EXPECT_EQ(entry.data_offset, 16u);
    }
}

} // namespace
