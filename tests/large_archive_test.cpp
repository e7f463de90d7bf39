// Archives past 2 GiB, built as sparse files: a few bytes written far out,
// the rest holes that read as zeros and take no disk.
#include "pak_writer.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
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
    // More than one read or write call can move. The output is a FIFO read
    // here, so that no gigabytes reach the disk, and every byte is checked.
    const std::uint64_t data_start = 16 + 2 * 32;
    const std::uint64_t size = 2 * gib + 4096 + 7;
    TempDir dir;
    write_sparse(dir / "data.pak",
                 {{0, table({{"big", static_cast<std::uint32_t>(data_start)},
                             {"", static_cast<std::uint32_t>(data_start + size)}})},
                  {data_start, "head"},
                  {data_start + size - 4, "tail"}});
    ASSERT_EQ(::mkfifo((dir / "big").c_str(), 0600), 0);

    std::uint64_t received = 0;
    bool bytes_right = true;
    std::thread reader([&] {
        const int fd = ::open((dir / "big").c_str(), O_RDONLY);
        if (fd < 0) {
            bytes_right = false;
            return;
        }
        static const char zeros[1 << 16] = {};
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got;) {
                // Everything but the first and last four bytes is a hole.
                const std::uint64_t at = received + static_cast<std::uint64_t>(i);
                if (at < 4 || at >= size - 4) {
                    const char expected = at < 4 ? "head"[at] : "tail"[at - (size - 4)];
                    bytes_right = bytes_right && buffer[static_cast<std::size_t>(i)] == expected;
                    ++i;
                    continue;
                }
                const std::uint64_t run = std::min<std::uint64_t>(static_cast<std::uint64_t>(got - i),
                                                                  size - 4 - at);
                bytes_right = bytes_right && std::memcmp(buffer.data() + i, zeros, run) == 0;
                i += static_cast<ssize_t>(run);
            }
            received += static_cast<std::uint64_t>(got);
        }
        ::close(fd);
    });
    const RunResult run = run_pakrend(dir.path(), {"data.pak"});
    reader.join();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(received, size);
    EXPECT_TRUE(bytes_right);
}

} // namespace
