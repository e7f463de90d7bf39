// End-to-end: "-rename" and the names it writes.
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace pak_test;

// Stored name, then the name written under -rename.
const std::vector<std::pair<std::string, std::string>> rule = {
    {"bg01.edt", "bg01_edt.edt"},
#ifdef _WIN32 // where names ignore case, BG01.EDT would be bg01.edt's file
    {"BG02.EDT", "BG02_EDT.EDT"},
#else
    {"BG01.EDT", "BG01_EDT.EDT"},
#endif
    {"pic.Ed8", "pic_Ed8.Ed8"},
    {"face.sal", "face_sal.sal"}, {"a.b.edt", "a.b_edt.edt"},   {".edt", "_edt.edt"},
    {"sub/s.edt", "sub/s_edt.edt"}, {"d.v/name", "d.v/name"},   {"map.edt.bak", "map.edt.bak"},
    {"x.edt2", "x.edt2"},
#ifndef _WIN32 // a name Windows refuses, for the trailing dot it would drop
    {"ends.", "ends."},
#endif
    {"nodot", "nodot"},           {"x.bmp", "x.bmp"},
};

std::string rule_archive()
{
    std::vector<Entry> entries;
    for (const auto& [stored, written] : rule)
        entries.push_back({stored, "data of " + stored});
    return build_archive(entries);
}

// Runs pakrend on the rule's archive with `args` after the archive's path,
// and returns the files it wrote (the archive and the two directories left
// out).
Files extract_rule(const std::vector<std::string>& options)
{
    TempDir dir;
    write_file(dir / "data.pak", rule_archive());
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory(dir / "d.v");
    std::vector<std::string> args = {"data.pak"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult run = run_pakrend(dir.path(), args);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    Files files = tree(dir.path());
    files.erase("data.pak");
    files.erase("sub/");
    files.erase("d.v/");
    return files;
}

Files expected(bool renamed)
{
    Files files;
    for (const auto& [stored, written] : rule)
        files[renamed ? written : stored] = "data of " + stored;
    return files;
}

TEST(Rename, WritesTheExtensionIntoImageNames)
{
    EXPECT_EQ(extract_rule({"-rename"}), expected(true));
    EXPECT_EQ(extract_rule({"-rename2", "more", "args"}), expected(true));
}

TEST(Rename, IsOffUnlessTheThirdArgumentBeginsWithIt)
{
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-Rename"}, {"-renam"}, {""}, {"x", "-rename"}})
        EXPECT_EQ(extract_rule(options), expected(false)) << (options.empty() ? "" : options[0]);
}

TEST(Rename, FailureMessagesShowTheRewrittenName)
{
    const struct {
        std::string stored;
        std::string archive_name;
        std::string err;
    } cases[] = {
        {"nodir/x.edt", "data.pak", "Could not open nodir/x_edt.edt (No such file or directory)\n"},
        {"../x.edt", "data.pak", "Could not write ../x_edt.edt (path leaves the current directory)\n"},
        // Renamed, the entry's name is the archive's.
        {"x.edt", "x_edt.edt", "Could not write x_edt.edt (would overwrite the archive)\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string archive = build_archive({{c.stored, "x"}});
        write_file(dir / c.archive_name, archive);
        const RunResult run = run_pakrend(dir.path(), {c.archive_name, "-rename"});
        EXPECT_EQ(run.exit_status, failure_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(tree(dir.path()), (Files{{c.archive_name, archive}}));
    }
}

} // namespace
