// Archives past 2 GiB, built as sparse files: a few bytes written far out,
// the rest holes that read as zeros and take no disk.
#include "pak_writer.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace pak_test;
using Files = std::map<std::string, std::string>;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Writes `pieces` (offset, bytes) into `path`, leaving holes between them.
void write_sparse(const std::filesystem::path& path,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : pieces)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
}

// A table whose count is its own number of records.
std::string table(const std::vector<std::pair<std::string, std::uint32_t>>& records)
{
    return header_and_records(static_cast<std::uint32_t>(records.size()), records);
}

TEST(LargeArchive, DataPastTwoGibIsReadFromTheRightOffset)
{
    // A signed 32-bit seek would turn these offsets negative.
    const std::uint32_t above_2g = 0x80000000u;
    const std::uint32_t near_4g = 0xfffffff0u;
    const struct {
        std::vector<std::pair<std::string, std::uint32_t>> records;
        std::vector<std::pair<std::uint64_t, std::string>> data;
        Files written;
    } cases[] = {
        {{{"a", above_2g}, {"b", above_2g + 3}, {"", above_2g + 7}},
         {{above_2g, "AAAbbbb"}},
         {{"a", "AAA"}, {"b", "bbbb"}}},
        // The last byte a 32-bit offset can end at.
        {{{"c", near_4g}, {"", 0xffffffffu}}, {{near_4g, "CCCCCCCCCCCCCCC"}}, {{"c", "CCCCCCCCCCCCCCC"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::pair<std::uint64_t, std::string>> pieces = c.data;
        pieces.insert(pieces.begin(), {0, table(c.records)});
        write_sparse(dir / "data.pak", pieces);
        const RunResult run = run_pakrend(dir.path(), {"data.pak"});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(tree(dir.path(), "data.pak"), c.written);
    }
}

TEST(LargeArchive, AnEntryLargerThanTwoGibIsWrittenWhole)
{
    // More than one read, write or copy call can move. The output is a real
    // file of 2 GiB and a few KiB, checked at its ends, around the 2 GiB
    // mark and at the largest single transfer, then removed.
    const std::uint64_t data_start = 16 + 2 * 32;
    const std::uint64_t size = 2 * gib + 4096 + 7;
    TempDir dir;
    struct statvfs fs_stat;
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs_stat), 0);
    if (std::uint64_t{fs_stat.f_bavail} * fs_stat.f_frsize < size + gib)
        GTEST_SKIP() << "needs 3 GiB of free disk for the output";
    const std::vector<std::pair<std::uint64_t, std::string>> marks = {
        {0, "head"}, {0x7ffff000 - 2, "at most one call"}, {2 * gib - 3, "2 GiB"},
        {size - 4, "tail"}};
    std::vector<std::pair<std::uint64_t, std::string>> pieces = {
        {0, table({{"big", static_cast<std::uint32_t>(data_start)},
                   {"", static_cast<std::uint32_t>(data_start + size)}})}};
    for (const auto& [at, bytes] : marks)
        pieces.push_back({data_start + at, bytes});
    write_sparse(dir / "data.pak", pieces);

    const RunResult run = run_pakrend(dir.path(), {"data.pak"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const int fd = ::open((dir / "big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    for (const auto& [at, bytes] : marks) {
        // Each mark with a zero byte of the holes on either side.
        std::string got(bytes.size() + 2, 'x');
        const std::uint64_t from = at == 0 ? 0 : at - 1;
        const std::size_t want = at == 0 || at + bytes.size() == size ? bytes.size() + 1 : got.size();
        got.resize(want);
        ASSERT_EQ(::pread(fd, got.data(), want, static_cast<off_t>(from)), static_cast<ssize_t>(want));
        std::string expected = bytes;
        if (at != 0)
            expected.insert(expected.begin(), '\0');
        if (at + bytes.size() != size)
            expected.push_back('\0');
        EXPECT_EQ(got, expected) << "at " << at;
    }
    ::close(fd);
    std::filesystem::remove(dir / "big");
}

} // namespace
