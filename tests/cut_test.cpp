// A valid archive cut at every length: each cut either extracts a prefix of
// the entries exactly, or stops with "unexpected end of file" having written
// exactly the entries that fit, and never anything else.
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace pak_test;

TEST(CutArchive, EveryPrefixDegradesCleanly)
{
    const std::vector<Entry> entries = {
        {"one", "first entry"}, {"empty", ""}, {"three.edt", "third\r\n"}, {"four", "4"}};
    const std::string archive = build_archive(entries);
    const std::uint64_t table_end = 16 + 32 * (entries.size() + 1);

    for (std::size_t length = 0; length <= archive.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const std::string cut = archive.substr(0, length);
        TempDir dir;
        write_file(dir / "data.pak", cut);
        const RunResult run = run_pakrend(dir.path(), {"data.pak"});

        // Which entries end within the cut, given that the table survived.
        Files expected = {{"data.pak", cut}};
        bool complete = length >= table_end;
        std::uint64_t end = table_end;
        for (const Entry& entry : entries) {
            if (!complete)
                break;
            end += entry.data.size();
            if (end > length) {
                complete = false;
                break;
            }
            expected[entry.name] = entry.data;
        }
        EXPECT_EQ(run.exit_status, complete ? 0 : failure_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, complete ? "" : "Could not read data.pak (unexpected end of file)\n");
        EXPECT_EQ(tree(dir.path()), expected);
    }
}

} // namespace
