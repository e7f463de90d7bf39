// End-to-end: the built pakrend run in a fresh directory. Every test checks
// the exit status, that standard output stays empty, standard error byte for
// byte, and exactly the files left behind.
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace pak_test;
using Files = std::map<std::string, std::string>;

constexpr int failure = 255; // main's -1 as the exit status shows it

const char usage[] =
    "pakrend, v1.0 by hollvane\n\n"
    "usage: %s <input.pak> [-rename]\n\n"
    "The -rename flag causes EDT, ED8 and SAL image names to be disambiguated.\n";

std::string usage_for(const std::string& program)
{
    std::string text = usage;
    text.replace(text.find("%s"), 2, program);
    return text;
}

// A fresh directory holding `archive` as data.pak.
struct Workspace {
    TempDir dir;
    explicit Workspace(const std::string& archive) { write_file(dir / "data.pak", archive); }
    RunResult run(std::vector<std::string> args = {"data.pak"}) const
    {
        return run_pakrend(dir.path(), args);
    }
    // The files left behind, the archive included.
    Files files() const { return tree(dir.path()); }
};

void expect_run(const RunResult& run, int status, const std::string& err)
{
    EXPECT_EQ(run.exit_status, status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err);
}

TEST(CommandLine, WithoutAnArchivePrintsUsage)
{
    TempDir dir;
    expect_run(run_pakrend(dir.path(), {}), failure, usage_for(PAKREND_PATH));
    expect_run(run_pakrend(dir.path(), {}, /*empty_argv=*/true), failure, usage_for("pakrend"));
    EXPECT_EQ(tree(dir.path()), Files{});
}

TEST(CommandLine, AnArchiveThatCannotBeOpenedIsReported)
{
    TempDir dir;
    expect_run(run_pakrend(dir.path(), {"missing.pak"}), failure,
               "Could not open missing.pak (No such file or directory)\n");
    // An option given first is taken as the archive's path.
    expect_run(run_pakrend(dir.path(), {"-rename", "missing.pak"}), failure,
               "Could not open -rename (No such file or directory)\n");
    EXPECT_EQ(tree(dir.path()), Files{});
}

TEST(Extract, WritesEveryEntryByteForByte)
{
    const std::string binary("\r\n\0\x1a\xff\n\r", 7); // no line-end translation
    const std::string full_name(28, 'N');               // a name field with no NUL
    const std::string high_name = "caf\xc3\xa9\xff.bin";
    Workspace ws(build_archive({
        {"readme.txt", "hello\n"},
        {"empty", ""},
        {"bytes.bin", binary},
        {full_name, "28"},
        {std::string(27, 'n'), "27"},
        {high_name, "high bytes"},
        {"./dotted", "dot slash"},
    }));
    // Arguments after the archive that are not "-rename" change nothing.
    expect_run(ws.run({"data.pak", "ignored", "-rename"}), 0, "");
    Files expected = {
        {"readme.txt", "hello\n"}, {"empty", ""},     {"bytes.bin", binary},
        {full_name, "28"},         {std::string(27, 'n'), "27"},
        {high_name, "high bytes"}, {"dotted", "dot slash"},
    };
    expected["data.pak"] = read_file(ws.dir / "data.pak");
    EXPECT_EQ(ws.files(), expected);

    struct stat st;
    ASSERT_EQ(::stat((ws.dir / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Extract, LargeEntriesAreCopiedExactly)
{
    // Sizes on both sides of the point where entries stop moving through one
    // buffer of their size and are copied by the kernel instead.
    std::string bytes((8u << 20) + 2, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    const std::vector<Entry> entries = {{"small", bytes.substr(0, 4096)},
                                        {"at_cap", bytes.substr(1, 8u << 20)},
                                        {"past_cap", bytes.substr(1, (8u << 20) + 1)}};
    Workspace ws(build_archive(entries));
    expect_run(ws.run(), 0, "");
    for (const Entry& entry : entries)
        EXPECT_TRUE(read_file(ws.dir / entry.name) == entry.data) << entry.name;
}

TEST(Extract, AnArchiveOfOnlyTheClosingRecordWritesNothing)
{
    Workspace ws(build_archive({}));
    expect_run(ws.run(), 0, "");
    EXPECT_EQ(ws.files().size(), 1u);
}

TEST(Extract, ExistingFilesAreReplacedWholly)
{
    // The second "same" is shorter than the first and than the old file:
    // nothing of either may survive past its end.
    Workspace ws(build_archive({{"same", "first version"}, {"same", "second"}, {"old", "new"}}));
    write_file(ws.dir / "old", "a much longer stale file");
    expect_run(ws.run(), 0, "");
    EXPECT_EQ(read_file(ws.dir / "same"), "second");
    EXPECT_EQ(read_file(ws.dir / "old"), "new");
}

TEST(Extract, EntriesInSubdirectoriesThatExist)
{
    Workspace ws(build_archive({{"sub/x", "in sub"}, {"..x", "dots"}, {"x..y", "dots"}}));
    std::filesystem::create_directory(ws.dir / "sub");
    expect_run(ws.run(), 0, "");
    EXPECT_EQ(read_file(ws.dir / "sub/x"), "in sub");
    EXPECT_EQ(read_file(ws.dir / "..x"), "dots");
    EXPECT_EQ(read_file(ws.dir / "x..y"), "dots");
}

// A damaged or hostile archive, or an output that cannot be written: the run
// stops at the first fault with one message, and leaves exactly the files
// written before it.
struct Failure {
    const char* what;
    std::string archive;
    std::string err;
    Files left; // besides data.pak

    friend void PrintTo(const Failure& f, std::ostream* os) { *os << f.what; }
};

std::string with_records(std::uint32_t count,
                         const std::vector<std::pair<std::string, std::uint32_t>>& records,
                         const std::string& data)
{
    return header_and_records(count, records) + data;
}

std::vector<Failure> failures()
{
    // Three records from offset 16: the data starts at 16 + 3 * 32 = 112.
    return {
        {"header cut short", std::string(10, '\0'), "Could not read data.pak (unexpected end of file)\n", {}},
        {"no closing record", with_records(0, {}, "abc"),
         "Could not read data.pak (damaged entry table)\n", {}},
        {"table cut short", with_records(3, {{"a", 112}, {"b", 113}}, ""),
         "Could not read data.pak (unexpected end of file)\n", {}},
        {"a count no file could hold", with_records(0xffffffffu, {{"a", 112}}, "abc"),
         "Could not read data.pak (unexpected end of file)\n", {}},
        {"second entry ends before it starts",
         with_records(4, {{"a", 144}, {"b", 145}, {"c", 144}, {"", 146}}, "ab"),
         "Could not read data.pak (damaged entry table)\n", {{"a", "a"}}},
        {"negative size found before the end of file", // b starts far past the end
         with_records(2, {{"b", 0xfffffff0u}, {"", 80}}, "b"),
         "Could not read data.pak (damaged entry table)\n", {}},
        {"second entry runs past the end",
         with_records(3, {{"a", 112}, {"b", 113}, {"", 200}}, "ab"),
         "Could not read data.pak (unexpected end of file)\n", {{"a", "a"}}},
        {"missing directory", build_archive({{"a", "1"}, {"nodir/b", "2"}, {"c", "3"}}),
         "Could not open nodir/b (No such file or directory)\n", {{"a", "1"}}},
        {"empty name", build_archive({{"", "x"}, {"c", "3"}}),
         "Could not open  (No such file or directory)\n", {}},
        {"absolute name", build_archive({{"a", "1"}, {"/tmp/pakrend-escape", "x"}}),
         "Could not write /tmp/pakrend-escape (path leaves the current directory)\n", {{"a", "1"}}},
        {"parent directory", build_archive({{"../escape", "x"}}),
         "Could not write ../escape (path leaves the current directory)\n", {}},
        {"parent inside", build_archive({{"sub/../../escape", "x"}}),
         "Could not write sub/../../escape (path leaves the current directory)\n", {}},
        {"only dots", build_archive({{"..", "x"}}),
         "Could not write .. (path leaves the current directory)\n", {}},
        {"the archive itself", build_archive({{"a", "1"}, {"data.pak", "overwritten"}}),
         "Could not write data.pak (would overwrite the archive)\n", {{"a", "1"}}},
    };
}

class ExtractFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ExtractFailure, StopsWithOneMessage)
{
    const Failure& f = GetParam();
    Workspace ws(f.archive);
    expect_run(ws.run(), failure, f.err);
    Files left = f.left;
    left["data.pak"] = f.archive; // never changed
    EXPECT_EQ(ws.files(), left) << f.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractFailure, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ExtractFailure, ADirectoryAsTheArchive)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "pak.d");
    expect_run(run_pakrend(dir.path(), {"pak.d"}), failure, "Could not read pak.d (Is a directory)\n");
    EXPECT_EQ(tree(dir.path()), (Files{{"pak.d/", ""}}));
}

TEST(ExtractFailure, AnOutputThatIsADirectory)
{
    Workspace ws(build_archive({{"d", "x"}}));
    std::filesystem::create_directory(ws.dir / "d");
    expect_run(ws.run(), failure, "Could not open d (Is a directory)\n");
}

TEST(ExtractFailure, AFullDiskIsAFailedWrite)
{
    // /dev/full takes no byte: every write fails as on a full disk.
    Workspace ws(build_archive({{"a", "1"}, {"full", "lost"}, {"c", "3"}}));
    std::filesystem::create_symlink("/dev/full", ws.dir / "full");
    expect_run(ws.run(), failure, "Could not write full (No space left on device)\n");
    EXPECT_EQ(read_file(ws.dir / "a"), "1");
    EXPECT_FALSE(std::filesystem::exists(ws.dir / "c"));
}

TEST(ExtractFailure, TheArchiveThroughAnotherName)
{
    // A hard link is the same file under another name.
    const std::string archive = build_archive({{"link.pak", "overwritten"}});
    Workspace ws(archive);
    std::filesystem::create_hard_link(ws.dir / "data.pak", ws.dir / "link.pak");
    expect_run(ws.run(), failure, "Could not write link.pak (would overwrite the archive)\n");
    EXPECT_EQ(read_file(ws.dir / "data.pak"), archive);
}

} // namespace
