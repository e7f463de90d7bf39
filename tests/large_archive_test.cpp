// Archives past 2 GiB, built as sparse files: a few bytes written far out,
// the rest holes that read as zeros and take no disk.
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fstream>
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Writes `pieces` (offset, bytes) into `path`, leaving holes between them.
void write_sparse(const std::filesystem::path& path,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces)
{
#ifdef _WIN32
    // Marked sparse where the file system can be told (NTFS); under wine the
    // holes are those of the host's file system.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    for (const auto& [offset, bytes] : pieces) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at));
        ASSERT_EQ(written, bytes.size());
    }
    ASSERT_TRUE(CloseHandle(file));
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : pieces)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
#endif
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
#ifdef _WIN32
    if (std::filesystem::space(dir.path()).available < size + gib)
        GTEST_SKIP() << "needs 3 GiB of free disk for the output";
#else
    struct statvfs fs_stat;
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs_stat), 0);
    if (std::uint64_t{fs_stat.f_bavail} * fs_stat.f_frsize < size + gib)
        GTEST_SKIP() << "needs 3 GiB of free disk for the output";
#endif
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
#ifdef _WIN32
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), size);
    std::ifstream in(dir / "big", std::ios::binary);
    ASSERT_TRUE(in);
    const auto read_at = [&in](char* buffer, std::size_t want, std::uint64_t from) {
        in.seekg(static_cast<std::streamoff>(from));
        in.read(buffer, static_cast<std::streamsize>(want));
        return static_cast<std::size_t>(in.gcount());
    };
#else
    const int fd = ::open((dir / "big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
#endif
    for (const auto& [at, bytes] : marks) {
        // Each mark with a zero byte of the holes on either side.
        std::string got(bytes.size() + 2, 'x');
        const std::uint64_t from = at == 0 ? 0 : at - 1;
        const std::size_t want = at == 0 || at + bytes.size() == size ? bytes.size() + 1 : got.size();
        got.resize(want);
#ifdef _WIN32
        ASSERT_EQ(read_at(got.data(), want, from), want);
#else
        ASSERT_EQ(::pread(fd, got.data(), want, static_cast<off_t>(from)), static_cast<ssize_t>(want));
#endif
        std::string expected = bytes;
        if (at != 0)
            expected.insert(expected.begin(), '\0');
        if (at + bytes.size() != size)
            expected.push_back('\0');
        EXPECT_EQ(got, expected) << "at " << at;
    }
#ifdef _WIN32
    in.close();
#else
    ::close(fd);
#endif
    std::filesystem::remove(dir / "big");
}

} // namespace
