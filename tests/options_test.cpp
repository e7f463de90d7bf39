// End-to-end: the option form. Every test checks the exit status, standard
// output and standard error byte for byte, and the files left behind.
#include "pak/platform.h"
#include "pak_writer.h"
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

constexpr int failure = failure_status;

// A fresh directory holding `archive` as data.pak.
struct Workspace {
    TempDir dir;
    std::string archive;
    explicit Workspace(std::string bytes) : archive(std::move(bytes))
    {
        write_file(dir / "data.pak", archive);
    }
    RunResult run(const std::vector<std::string>& args) const { return run_pakrend(dir.path(), args); }
    // What the run left besides data.pak.
    Files files() const
    {
        Files files = tree(dir.path());
        files.erase("data.pak");
        return files;
    }
};

TEST(Options, HelpAndVersionGoToStandardOutput)
{
    TempDir dir;
    for (const char* help : {"-h", "--help"}) {
        const RunResult run = run_pakrend(dir.path(), {help});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("usage: pakrend ARCHIVE [-rename]\n"
                                "       pakrend [OPTION]... [--] ARCHIVE...\n", 0), 0u);
        for (const char* option : {"--list", "--test", "--to-stdout", "--include=GLOB", "--exclude=GLOB", "--directory=DIR", "--keep-existing",
                                   "--make-dirs", "--no-make-dirs", "--verbose", "--jobs=N", "--rename",
                                   "--name-encoding=ENC", "--version"})
            EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    for (const char* version : {"-V", "--version"})
        expect_run(run_pakrend(dir.path(), {version}), 0, "pakrend " PAKREND_VERSION "\n", "");
    EXPECT_EQ(tree(dir.path()), Files{});
}

TEST(Options, UsageErrorsTouchNothing)
{
    Workspace ws(build_archive({{"a", "1"}}));
    expect_run(ws.run({"-l", "--bogus", "data.pak"}), failure, "",
               "pakrend: unknown option '--bogus' (see pakrend --help)\n");
    expect_run(ws.run({"-v", "-C"}), failure, "",
               "pakrend: option '-C' needs an argument (see pakrend --help)\n");
    expect_run(ws.run({"-v"}), failure, "", "pakrend: no archive named (see pakrend --help)\n");
    expect_run(ws.run({"--name-encoding=NO-SUCH", "data.pak"}), failure, "",
               "pakrend: unknown name encoding 'NO-SUCH' (see pakrend --help)\n");
    EXPECT_EQ(ws.files(), Files{});
}

TEST(Options, ListShowsTheNamesExtractionWouldWrite)
{
    Workspace ws(build_archive({{"bg01.edt", "image"}, {"empty", ""}, {"x\x1b]2;t\x07", "ctl"}}));
    expect_run(ws.run({"-l", "data.pak"}), 0, "bg01.edt\nempty\nx\\033]2;t\\a\n", "");
    expect_run(ws.run({"--list", "--rename", "-v", "data.pak"}), 0,
               "      Size      Offset  Name\n"
               "----------  ----------  ----\n"
               "         5         144  bg01_edt.edt\n"
               "         0         149  empty\n"
               "         3         149  x\\033]2;t\\a\n"
               "----------              ----\n"
               "         8              3 files\n",
               "");
    EXPECT_EQ(ws.files(), Files{});
}

TEST(Options, ListStopsAtADamagedEntry)
{
    // The second entry runs past the end of the file.
    Workspace ws(header_and_records(3, {{"a", 112}, {"b", 113}, {"", 200}}) + "ab");
    expect_run(ws.run({"-l", "data.pak"}), failure, "a\n",
               "Could not read data.pak (unexpected end of file)\n");
}

TEST(Options, TestChecksWithoutWriting)
{
    const struct {
        std::string archive;
        std::string err;
    } cases[] = {
        {build_archive({{"a", "1"}, {"sub/b", "2"}}), ""},
        {build_archive({{"a", "1"}, {"../b", "2"}}), "Could not write ../b (path leaves the current directory)\n"},
        // An empty name is shown as '' (the first form shows nothing).
        {build_archive({{"a", "1"}, {"", "2"}}), "Could not open '' (No such file or directory)\n"},
        // A name that can only be a directory: refused as extraction refuses it.
        {build_archive({{"a", "1"}, {"d/.", "2"}}), "Could not open d/. (Is a directory)\n"},
        {build_archive({{"a", "1"}, {".", "2"}}), "Could not open . (Is a directory)\n"},
        {header_and_records(3, {{"a", 112}, {"b", 113}, {"", 200}}) + "ab",
         "Could not read data.pak (unexpected end of file)\n"},
    };
    for (const auto& c : cases) {
        Workspace ws(c.archive);
        expect_run(ws.run({"-t", "data.pak"}), c.err.empty() ? 0 : failure, "", c.err);
        EXPECT_EQ(ws.files(), Files{});
        // Extraction gives the same message, having written what came before.
        if (c.err.find("Could not open") == 0) {
            expect_run(ws.run({"-p", "data.pak"}), failure, "", c.err);
            EXPECT_EQ(ws.files(), (Files{{"a", "1"}}));
        }
    }
}

TEST(Options, DirectoryIsWhereEverythingGoesAndStays)
{
    Workspace ws(build_archive({{"a", "1"}, {"out/z", "2"}}));
    fs::create_directories(ws.dir / "target");
    fs::create_directories(ws.dir / "outside");
    expect_run(ws.run({"-C", "target", "-p", "data.pak"}), 0, "", "");
    // The folder's record goes into DIR too, and nowhere else.
    EXPECT_TRUE(fs::is_regular_file(ws.dir / "target/.pakrend/record"));
    fs::remove_all(ws.dir / "target/.pakrend");
    EXPECT_EQ(ws.files(), (Files{{"outside/", ""}, {"target/", ""}, {"target/a", "1"},
                                 {"target/out/", ""}, {"target/out/z", "2"}}));
    // Without --no-make-dirs a missing target is made, with its parents,
    // and so are the entries' folders, as in the first form they are not.
    expect_run(ws.run({"data.pak", "-C", "new/deeper"}), 0, "", "");
    EXPECT_TRUE(fs::is_regular_file(ws.dir / "new/deeper/.pakrend/record"));
    fs::remove_all(ws.dir / "new/deeper/.pakrend");
    EXPECT_EQ(tree(ws.dir / "new"), (Files{{"deeper/", ""}, {"deeper/a", "1"}, {"deeper/out/", ""},
                                           {"deeper/out/z", "2"}}));
    expect_run(ws.run({"--no-make-dirs", "-C", "missing", "data.pak"}), failure, "",
               "Could not open missing (No such file or directory)\n");
    fs::create_directories(ws.dir / "flat");
    expect_run(ws.run({"--no-make-dirs", "-C", "flat", "data.pak"}), failure, "",
               "Could not open out/z (No such file or directory)\n");
    EXPECT_EQ(tree(ws.dir / "flat"), (Files{{"a", "1"}}));
    TempDir plain;
    write_file(plain / "data.pak", build_archive({{"a", "1"}, {"out/z", "2"}}));
    expect_run(run_pakrend(plain.path(), {"data.pak"}), failure, "",
               "Could not open out/z (No such file or directory)\n");
    expect_run(run_pakrend(plain.path(), {"data.pak", "-rename"}), failure, "",
               "Could not open out/z (No such file or directory)\n");
}

TEST(Options, DirectoryIsWhereEverythingGoesAndStaysThoughALinkInItLeadsOut)
{
#ifdef _WIN32
    GTEST_SKIP() << "a link in DIR that leads out: " << no_links_here;
#else
    // Containment holds for DIR: a link in it that leads out is refused
    // by the plain extraction's rule (--overwrite: an update judges it a
    // conflict before anything is written).
    Workspace ws(build_archive({{"a", "1"}, {"out/z", "2"}}));
    fs::create_directories(ws.dir / "target");
    fs::create_directories(ws.dir / "outside");
    fs::create_directory_symlink("../outside", ws.dir / "target/out");
    expect_run(ws.run({"--directory=target", "--overwrite", "data.pak"}), failure, "",
               "Could not write out/z (path leaves the current directory)\n");
    EXPECT_TRUE(fs::is_regular_file(ws.dir / "target/.pakrend/record")); // of what was written
    fs::remove_all(ws.dir / "target/.pakrend");
    EXPECT_EQ(ws.files(), (Files{{"outside/", ""}, {"target/", ""}, {"target/a", "1"},
                                 {"target/out", "-> ../outside"}}));
#endif
}

// Something that stands under an entry's name before a --keep-existing run.
struct Kept {
    std::string name;
    std::string data; // the entry's bytes, never written
    std::function<void(const fs::path&)> plant;
    Files left; // what the name holds afterwards
};

const Kept kept_file{"edited", "2",
                     [](const fs::path& dir) { write_file(dir / "edited", "my translation"); },
                     {{"edited", "my translation"}}};
const Kept kept_directory{"dir", "4",
                          [](const fs::path& dir) { fs::create_directory(dir / "dir"); },
                          {{"dir/", ""}}};

// Extracts, with -k, an archive of "new", each of `kept` in turn and "new"
// again, into a directory where each of `kept` already stands: only the first
// "new" is written, and everything else is kept as it was.
void expect_kept(const std::vector<Kept>& kept)
{
    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        std::vector<Entry> entries = {{"new", "1"}};
        std::string err;
        Files left = {{"new", "1"}};
        for (const Kept& k : kept) {
            entries.push_back({k.name, k.data});
            err += "Kept " + k.name + " (already exists)\n";
            left.insert(k.left.begin(), k.left.end());
        }
        entries.push_back({"new", "5"});
        err += "Kept new (already exists)\n";
        Workspace ws(build_archive(entries));
        for (const Kept& k : kept)
            k.plant(ws.dir.path());
        expect_run(ws.run({"-k", "-v", jobs, "data.pak"}), 0, "new\n", sandbox_note() + err);
        EXPECT_EQ(ws.files(), left);
    }
}

TEST(Options, KeepExistingLeavesWhatIsThere)
{
    expect_kept({kept_file, kept_directory});
}

TEST(Options, KeepExistingLeavesWhatIsThereEvenALink)
{
#ifdef _WIN32
    GTEST_SKIP() << "a link kept as it is: " << no_links_here;
#else
    // The link leads to the kept file, between the file and the directory.
    const Kept link{"link", "3",
                    [](const fs::path& dir) { fs::create_symlink("edited", dir / "link"); },
                    {{"link", "-> edited"}}};
    expect_kept({kept_file, link, kept_directory});
#endif
}

TEST(Options, MakeDirsCreatesMissingDirectoriesInsideOnly)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    // A linked directory that stays inside is followed where the system can
    // resolve beneath in one call, and refused like any other elsewhere (by
    // the plain extraction's rule, --overwrite: an update judges a link
    // that leads out a conflict before anything is written).
    const bool follows = pakrend::pak::platform::follows_links_beneath();
    Workspace ws(build_archive({{"a/b/c", "1"}, {"a/d", "2"}, {"in/e", "3"}, {"out/f", "4"}}));
    fs::create_directory(ws.dir / "real");
    fs::create_directory_symlink("real", ws.dir / "in");
    fs::create_directory(ws.dir.path().parent_path() / (ws.dir.path().filename().string() + "-out"));
    fs::create_directory_symlink("../" + ws.dir.path().filename().string() + "-out", ws.dir / "out");
    expect_run(ws.run({"-p", "--overwrite", "data.pak"}), failure, "",
               follows ? "Could not write out/f (path leaves the current directory)\n"
                       : "Could not write in/e (path leaves the current directory)\n");
    Files files = ws.files();
    files.erase("out");
    Files expected = {{"a/", ""}, {"a/b/", ""}, {"a/b/c", "1"}, {"a/d", "2"}, {"real/", ""},
                      {"in", "-> real"}};
    if (follows)
        expected["real/e"] = "3";
    EXPECT_EQ(files, expected);
    fs::remove_all(ws.dir.path().parent_path() / (ws.dir.path().filename().string() + "-out"));
#endif
}

TEST(Options, FilesAndFoldersAreMadeWithTheUmasksModesAsTarMakesThem)
{
#ifdef _WIN32
    GTEST_SKIP() << no_modes_here;
#else
    // 0666 and 0777 less the umask, new names and replacements (by the
    // plain extraction's rule, --overwrite) alike, on one thread and on
    // several; the first form makes files 0600 and no folder.
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
        for (const char* jobs : {"-j1", "-j4"}) {
            SCOPED_TRACE(std::to_string(mask) + jobs);
            Workspace ws(build_archive({{"a/b/c", "1"}, {"d", "2"}, {"e", "3"}, {"f", "4"}}));
            write_file(ws.dir / "e", "old");
            ASSERT_EQ(::chmod((ws.dir / "e").c_str(), 0600), 0);
            expect_run(run_pakrend(ws.dir.path(), {jobs, "--overwrite", "data.pak"}, false, [mask] { ::umask(mask); }),
                       0, "", "");
            for (const char* name : {"a", "a/b"}) {
                struct stat st;
                ASSERT_EQ(::stat((ws.dir / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << name;
            }
            for (const char* name : {"a/b/c", "d", "e"}) {
                struct stat st;
                ASSERT_EQ(::stat((ws.dir / name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << name;
            }
        }
        // So is an archive --create writes, new or rebuilt.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--create=new.pak", "d"}, {"--create=new.pak", "--like=data.pak"}}) {
            Workspace ws(build_archive({{"d", "2"}}));
            write_file(ws.dir / "d", "2");
            expect_run(run_pakrend(ws.dir.path(), args, false, [mask] { ::umask(mask); }), 0, "", "");
            struct stat st;
            ASSERT_EQ(::stat((ws.dir / "new.pak").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << args[1];
        }
    }
    Workspace ws(build_archive({{"d", "2"}}));
    expect_run(run_pakrend(ws.dir.path(), {"data.pak"}, false, [] { ::umask(0); }), 0, "");
    struct stat st;
    ASSERT_EQ(::stat((ws.dir / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

TEST(Options, MakeDirsWithThreadsUndoesTheDirectoriesOfLaterEntries)
{
    // Entry 1 fails; threads may have made later entries' directories
    // already, and must take them away again.
    std::vector<Entry> entries = {{"ok", "1"}, {"../bad", "2"}};
    for (int i = 0; i < 40; ++i)
        entries.push_back({"d" + std::to_string(i) + "/x/y", "later"});
    Workspace ws(build_archive(entries));
    expect_run(ws.run({"-p", "-j8", "data.pak"}), failure, "",
               "Could not write ../bad (path leaves the current directory)\n");
    EXPECT_EQ(ws.files(), (Files{{"ok", "1"}}));
}

TEST(Options, VerbosePrintsEachNameInTableOrder)
{
    std::vector<Entry> entries;
    std::string names;
    for (int i = 0; i < 50; ++i) {
        entries.push_back({"f" + std::to_string(i) + ".edt", std::string(i * 100, 'x')});
        names += "f" + std::to_string(i) + "_edt.edt\n";
    }
    for (const char* jobs : {"-j1", "-j8"}) {
        Workspace ws(build_archive(entries));
        expect_run(ws.run({"-v", jobs, "data.pak", "-rename"}), 0, names, sandbox_note());
    }
}

TEST(Options, NameEncodingConvertsShiftJisToTheLocale)
{
    // "テスト" in Shift-JIS (code page 932), then a byte pair that is not.
    const std::string sjis = "\x83\x65\x83\x58\x83\x67";
    const std::string utf8 = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
    {
        Workspace ws(build_archive({{sjis + ".edt", "1"}, {"plain", "2"}}));
        EXPECT_EQ(run_pakrend(ws.dir.path(), {"--name-encoding=CP932", "data.pak", "-rename"}, false,
                              utf8_locale())
                      .exit_status,
                  0);
        EXPECT_EQ(ws.files(), (Files{{utf8 + "_edt.edt", "1"}, {"plain", "2"}}));
        expect_run(run_pakrend(ws.dir.path(), {"-l", "--name-encoding=CP932", "data.pak"}, false,
                               utf8_locale()),
                   0, utf8 + ".edt\nplain\n", "");
    }
    Workspace ws(build_archive({{"first", "1"}, {"x\x83\xff", "2"}}));
    expect_run(run_pakrend(ws.dir.path(), {"--name-encoding=CP932", "data.pak"}, false, utf8_locale()),
               failure, "", "Could not read data.pak (the name of entry 2 does not convert: x\\203\\377)\n");
    EXPECT_EQ(ws.files(), (Files{{"first", "1"}}));
}

TEST(Options, SeveralArchivesInTurnUntilOneFails)
{
    TempDir dir;
    write_file(dir / "one.pak", build_archive({{"a", "1"}}));
    write_file(dir / "two.pak", build_archive({{"b", "2"}}));
    write_file(dir / "bad.pak", build_archive({{"../c", "3"}}));
    expect_run(run_pakrend(dir.path(), {"-v", "one.pak", "two.pak"}), 0, "a\nb\n", sandbox_note());
    expect_run(run_pakrend(dir.path(), {"-v", "-C", ".", "bad.pak", "two.pak"}), failure, "",
               sandbox_note() + "Could not write ../c (path leaves the current directory)\n");
    expect_run(run_pakrend(dir.path(), {"-l", "one.pak", "two.pak"}), 0,
               "one.pak:\na\ntwo.pak:\nb\n", "");
}

TEST(Options, ListAndTestTellOfEveryArchiveThoughOneFails)
{
    TempDir dir;
    write_file(dir / "one.pak", build_archive({{"a", "1"}, {"b", "22"}}));
    write_file(dir / "two.pak", build_archive({{"c", ""}}));
    write_file(dir / "bad.pak", build_archive({{"../c", "3"}}));
    write_file(dir / "cut.pak", header_and_records(3, {{"a", 112}, {"b", 113}, {"", 200}}) + "ab");
    const std::vector<std::string> archives = {"one.pak", "bad.pak", "missing.pak", "cut.pak", "two.pak"};
    const std::string failures = "Could not write ../c (path leaves the current directory)\n"
                                 "Could not open missing.pak (No such file or directory)\n"
                                 "Could not read cut.pak (unexpected end of file)\n";
    std::vector<std::string> args = {"-tv"};
    args.insert(args.end(), archives.begin(), archives.end());
    expect_run(run_pakrend(dir.path(), args), failure,
               "one.pak: OK (2 entries, 3 bytes)\ntwo.pak: OK (1 entry, 0 bytes)\n", failures);
    args[0] = "-t";
    expect_run(run_pakrend(dir.path(), args), failure, "", failures);
    args[0] = "-l";
    expect_run(run_pakrend(dir.path(), args), failure,
               "one.pak:\na\nb\nbad.pak:\n../c\ncut.pak:\na\ntwo.pak:\nc\n",
               "Could not open missing.pak (No such file or directory)\n"
               "Could not read cut.pak (unexpected end of file)\n");
    // Sound archives alone: status 0. Extraction still ends at the first failure.
    expect_run(run_pakrend(dir.path(), {"-t", "one.pak", "two.pak"}), 0, "", "");
    expect_run(run_pakrend(dir.path(), {"-C", "out", "one.pak", "missing.pak", "two.pak"}), failure, "",
               "Could not open missing.pak (No such file or directory)\n");
    EXPECT_EQ(tree(dir / "out"), (Files{{"a", "1"}, {"b", "22"}}));
}

TEST(Options, AnArchiveThatCannotBeReadIsSaidToLookLikeTheFormatItIs)
{
    // The first bytes of each format, padded with zeros: an entry count of
    // 0 at bytes 12-15, which our reader refuses as a damaged table.
    const auto padded = [](std::string bytes) {
        bytes.resize(std::max<std::size_t>(bytes.size(), 300), '\0');
        return bytes;
    };
    std::string tar = padded("");
    tar.replace(257, 6, "ustar\0", 6);
    std::string pe = padded("MZ");
    pe[0x3c] = '\x80';
    pe.replace(0x80, 4, "PE\0\0", 4);
    const struct {
        std::string bytes;
        std::string looks_like; // empty: no hint
    } cases[] = {
        {padded("PK\x03\x04"), "a ZIP archive"},
        {padded("PK\x05\x06"), "a ZIP archive"},
        {padded("7z\xbc\xaf\x27\x1c"), "a 7z archive"},
        {padded("Rar!\x1a\x07\x01"), "a RAR archive"},
        {padded("\x1f\x8b\x08"), "a gzip file"},
        {padded("BZh9"), "a bzip2 file"},
        {padded("\xfd" "7zXZ"), "an xz file"},
        {padded("\x28\xb5\x2f\xfd"), "a zstd file"},
        {tar, "a tar archive"},
        {padded("\x89PNG\r\n\x1a\n"), "a PNG image"},
        {padded("\x7f" "ELF\x02"), "an ELF executable"},
        {pe, "a Windows executable"},
        {padded("MZ"), ""}, // no PE header where it says
        {"PK\x03", ""}, // too short to tell, and to be one of ours
        {padded("pakrend"), ""},
        // A count of 5 entries, whose table runs past the end.
        {std::string("PK\x03\x04\0\0\0\0\0\0\0\0\x05\0\0\0", 16) + "zip", "a ZIP archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.looks_like);
        Workspace ws(c.bytes);
        const std::string hint = c.looks_like.empty() ? "" : "; it looks like " + c.looks_like;
        const std::string reason = c.bytes.size() < 300 ? "unexpected end of file" : "damaged entry table";
        const std::string read = "Could not read data.pak (" + reason + hint + ")\n";
        expect_run(ws.run({"-t", "data.pak"}), failure, "", read);
        expect_run(ws.run({"-C", "out", "data.pak"}), failure, "", read);
        // The first form keeps its own texts.
        expect_run(ws.run({"data.pak"}), failure, "", "Could not read data.pak (" + reason + ")\n");
        EXPECT_EQ(ws.files(), (Files{{"out/", ""}}));
    }
    // Only an archive that cannot be read is second-guessed: a sound one
    // whose first bytes happen to be a signature reads, and one that fails
    // for another reason is told as it is.
    std::string zip_like = build_archive({{"a", "1"}});
    zip_like.replace(0, 4, "PK\x03\x04");
    Workspace sound(zip_like);
    expect_run(sound.run({"-tv", "data.pak"}), 0, "data.pak: OK (1 entry, 1 byte)\n", "");
    std::string escaping = build_archive({{"../a", "1"}});
    escaping.replace(0, 4, "PK\x03\x04");
    Workspace leaves(escaping);
    expect_run(leaves.run({"-t", "data.pak"}), failure, "",
               "Could not write ../a (path leaves the current directory)\n");
}

TEST(Options, NoEntryReplacesAnArchiveStillToBeRead)
{
    // a.pak holds an entry named like the archive after it, and one named
    // like a hard link to it: extracting it in its place would lose the
    // later archive's own entries. So with the plain extraction's rule
    // (--overwrite); without it, the archive there is a file no record
    // knows, kept, and the entry written beside it.
    for (const char* name : {"b.pak", "linked.pak"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string a = build_archive({{"first", "1"}, {name, "not an archive"}});
        const std::string b = build_archive({{"inside b", "2"}});
        write_file(dir / "a.pak", a);
        write_file(dir / "b.pak", b);
        fs::create_hard_link(dir / "b.pak", dir / "linked.pak");
        expect_run(run_pakrend(dir.path(), {"-j", "1", "--overwrite", "a.pak", "b.pak"}), failure, "",
                   "Could not write " + std::string(name) + " (would overwrite the archive)\n");
        EXPECT_EQ(tree(dir.path()), (Files{{"a.pak", a}, {"b.pak", b}, {"linked.pak", b}, {"first", "1"}}));
        fs::remove(dir / "first");
        fs::remove_all(dir / ".pakrend");
        expect_run(run_pakrend(dir.path(), {"-j", "1", "a.pak", "b.pak"}), 1, "",
                   "Conflict " + std::string(name) + " (a file here no record knows; a.pak has other bytes; its "
                   "version is " + name + ".pakrend-new)\n"
                   "pakrend: kept 1 file no record knew; --status lists them, --overwrite replaces them\n");
        EXPECT_EQ(tree(dir.path()), (Files{{"a.pak", a}, {"b.pak", b}, {"linked.pak", b}, {"first", "1"},
                                           {std::string(name) + ".pakrend-new", "not an archive"}, {"inside b", "2"}}));
    }
}

TEST(Options, StandardOutputThatCannotBeWrittenIsAFailure)
{
    // A full device: one message naming standard output, and 255, after
    // the work itself (-v still writes every file). A reader that went
    // away (a closed pipe, as `| head` leaves): 255, quietly.
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full and no closed pipe to hand pakrend.exe under wine";
#else
    const auto full = [] {
        const int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, 1);
    };
    const auto closed_pipe = [] {
        int ends[2];
        if (::pipe(ends) == 0) {
            ::close(ends[0]);
            ::dup2(ends[1], 1);
        }
    };
    const std::vector<std::vector<std::string>> commands = {
        {"-l", "data.pak"}, {"-lv", "data.pak"}, {"-v", "--no-record", "data.pak"}, {"-O", "data.pak"}, {"--help"}, {"--version"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        for (const bool pipe : {false, true}) {
            Workspace ws(build_archive({{"a", "1"}, {"b", "2"}}));
            const RunResult run = run_pakrend(ws.dir.path(), args, false, pipe ? closed_pipe : full);
            EXPECT_EQ(run.exit_status, failure);
            // Extraction says first whether it is confined.
            const std::string note = args[0] == "-v" ? sandbox_note() : "";
            EXPECT_EQ(run.err, pipe ? note : note + "Could not write standard output (No space left on device)\n");
            EXPECT_EQ(ws.files(), args[0] == "-v" ? (Files{{"a", "1"}, {"b", "2"}}) : Files{});
        }
    }
#endif
}

TEST(Options, ListedNamesReadBackToOneStoredNameAndCannotDriveTheTerminal)
{
    // A backslash prints as \\, so that "a\\nb" and "a", newline, "b"
    // differ; an 8-bit CSI (0x9B, which ISO-8859-1 makes U+009B) prints
    // escaped once the name is UTF-8, and as its byte when it is not.
    Workspace ws(build_archive({{"a\\nb", "1"}, {"a\nb", "2"}, {"x\x9b" "2J", "3"}}));
    expect_run(run_pakrend(ws.dir.path(), {"-l", "--name-encoding=ISO-8859-1", "data.pak"}, false, utf8_locale()),
               0, "a\\\\nb\na\\nb\nx\\302\\2332J\n", "");
#ifdef _WIN32
    // Windows reads the stored bytes in its ANSI code page (in 1252, 0x9B is
    // U+203A, no control).
    const std::string raw = ansi_to_utf8("x\x9b");
#else
    const std::string raw = "x\x9b";
#endif
    expect_run(run_pakrend(ws.dir.path(), {"-l", "data.pak"}), 0, "a\\\\nb\na\\nb\n" + raw + "2J\n", "");
}

TEST(Options, AShiftJisTrailByteIsNoBackslashWhenPrinted)
{
    // "表示" in Shift-JIS is 95 5C 8E A6: its 0x5C is part of a letter. As
    // stored bytes it prints as it is; converted, it is no backslash at all;
    // a backslash of a converted name is doubled.
    const std::string sjis = "nodir/\x95\x5c\x8e\xa6.txt";
    const std::string utf8 = "nodir/\xe8\xa1\xa8\xe7\xa4\xba.txt";
    Workspace ws(build_archive({{sjis, "1"}, {"a\\b", "2"}}));
    const auto run = [&](std::vector<std::string> args) {
        args.push_back("data.pak");
        return run_pakrend(ws.dir.path(), args, false, utf8_locale());
    };
    expect_run(run({"-l", "--name-encoding=CP932"}), 0, utf8 + "\na\\\\b\n", "");
    expect_run(run({"--no-make-dirs", "--name-encoding=CP932"}), failure, "",
               "Could not open " + utf8 + " (No such file or directory)\n");
#ifndef _WIN32
    const std::string hint =
        "pakrend: the names in data.pak look like Shift-JIS; --name-encoding=CP932 may be meant\n";
    expect_run(run({"-l"}), 0, sjis + "\na\\\\b\n", hint);
    expect_run(run({"--no-make-dirs"}), failure, "",
               hint + "Could not open " + sjis + " (No such file or directory)\n");
#endif
    EXPECT_EQ(ws.files(), Files{});
}

TEST(Options, ShiftJisNamesAreHintedAtOnceOnEverySystem)
{
    // Among many ASCII names (which say nothing of the encoding), the few
    // that are not are Shift-JIS: one line, for the first archive it fits.
    // Not for names that are UTF-8, with an encoding given, nor in the
    // first form.
    const std::string sjis = "\x83\x65\x83\x58\x83\x67"; // "テスト"
    std::vector<Entry> entries;
    for (int i = 0; i < 20; ++i)
        entries.push_back({"scr/s" + std::to_string(i) + ".dat", "s"});
    entries.push_back({sjis + ".edt", "j"});
    Workspace ws(build_archive(entries));
    write_file(ws.dir / "also.pak", build_archive({{sjis + ".sal", "k"}}));
    write_file(ws.dir / "utf8.pak", build_archive({{"\xe3\x83\x86.edt", "u"}, {"plain", "p"}}));
    const std::string hint =
        "pakrend: the names in data.pak look like Shift-JIS; --name-encoding=CP932 may be meant\n";
    RunResult run = ws.run({"-t", "utf8.pak", "data.pak", "also.pak"});
    expect_run(run, 0, "", hint);
    run = ws.run({"-t", "--name-encoding=CP932", "data.pak"});
    expect_run(run, 0, "", "");
    run = ws.run({"-t", "utf8.pak"});
    expect_run(run, 0, "", "");
    write_file(ws.dir / "data.pak", build_archive({{sjis, "j"}}));
    run = ws.run({"data.pak"});
    expect_run(run, 0, "", "");
}

TEST(Options, NamesThatDifferInCaseAndAreOneFileAreSaid)
{
    // Where a folder ignores case (Windows; a case-insensitive folder
    // elsewhere), "README" and "readme" are one file: the later replaces
    // the earlier, and it is said, after the run. Here they are two files,
    // unless a link makes them one: "x" leads to "X".
#ifdef _WIN32
    GTEST_SKIP() << no_links_here << "; WindowsNames.NamesThatDifferOnlyInCaseAreOneFile tells the case";
#else
    const bool follows = pakrend::pak::platform::follows_links_beneath();
    if (!follows)
        GTEST_SKIP() << "a linked directory inside is refused here";
    const std::string archive =
        build_archive({{"README", "1"}, {"X/f", "2"}, {"readme", "3"}, {"x/f", "4"}, {"X/F", "5"}});
    const auto linked = [&] {
        auto ws = std::make_unique<Workspace>(archive);
        fs::create_directory(ws->dir / "X");
        fs::create_directory_symlink("X", ws->dir / "x");
        return ws;
    };
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        auto ws = linked();
        expect_run(ws->run({jobs, "data.pak"}), 0, "", "pakrend: x/f replaces X/f: here they are one file\n");
        EXPECT_EQ(ws->files(), (Files{{"README", "1"}, {"readme", "3"}, {"X/", ""}, {"X/f", "4"}, {"X/F", "5"},
                                      {"x", "-> X"}}));
        // Not with -k, which keeps the earlier and says so with -v; nor in
        // the first form.
        expect_run(linked()->run({jobs, "-k", "data.pak"}), 0, "", "");
        expect_run(linked()->run({"data.pak"}), 0, "", "");
    }
#endif
}

TEST(Options, IncludeAndExcludeChooseByTheNameListingShows)
{
    // Patterns match the output name (after -rename and name conversion);
    // "*" also matches "/". An include that takes nothing of an archive is
    // reported once the rest is done, and the run ends with 255.
    const std::string sjis = "\x83\x65\x83\x58\x83\x67"; // "テスト" in Shift-JIS
    const std::string utf8 = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
    const std::vector<Entry> entries = {{"scr/s000.dat", "script 0"}, {"scr/s001.dat", "script 1"},
                                        {"bg00.edt", "image 0"},      {sjis + ".txt", "text"},
                                        {"readme", "hello"}};
    const Files scripts = {{"scr/", ""}, {"scr/s000.dat", "script 0"}, {"scr/s001.dat", "script 1"}};
    const struct {
        std::vector<std::string> selection;
        std::string names; // as -l prints them, of the entries taken
        std::string bytes; // what -O writes
        Files files;       // what extraction writes
        std::string err;
    } cases[] = {
        {{"--include=*.dat"}, "scr/s000.dat\nscr/s001.dat\n", "script 0script 1", scripts, ""},
        {{"--include=scr*1*"}, "scr/s001.dat\n", "script 1", {{"scr/", ""}, {"scr/s001.dat", "script 1"}}, ""},
        {{"--exclude=scr/*", "--exclude=??????"}, "bg00_edt.edt\n" + utf8 + ".txt\n", "image 0text",
         {{"bg00_edt.edt", "image 0"}, {utf8 + ".txt", "text"}}, ""},
        {{"--include=*_edt.edt"}, "bg00_edt.edt\n", "image 0", {{"bg00_edt.edt", "image 0"}}, ""}, // renamed
        {{"--include=bg00.edt"}, "", "", {}, "pakrend: no entry of data.pak matches 'bg00.edt'\n"},
        {{"--include=" + utf8 + "*"}, utf8 + ".txt\n", "text", {{utf8 + ".txt", "text"}}, ""}, // converted
        {{"--include=[rs]*", "--exclude=*[!0].dat", "--include=x"}, "scr/s000.dat\nreadme\n",
         "script 0hello", {{"scr/", ""}, {"scr/s000.dat", "script 0"}, {"readme", "hello"}},
         "pakrend: no entry of data.pak matches 'x'\n"},
        // A folder, named without wildcards, stands for everything beneath it.
        {{"--include=scr"}, "scr/s000.dat\nscr/s001.dat\n", "script 0script 1", scripts, ""},
        {{"--include=scr/", "--exclude=scr/s001.dat"}, "scr/s000.dat\n", "script 0",
         {{"scr/", ""}, {"scr/s000.dat", "script 0"}}, ""},
        {{"--include=sc"}, "", "", {}, "pakrend: no entry of data.pak matches 'sc'\n"},
        // Case, ignored for ASCII letters.
        {{"--ignore-case", "--include=*.EDT", "--include=SCR/", "--exclude=*1.DAT"},
         "scr/s000.dat\nbg00_edt.edt\n", "script 0image 0",
         {{"scr/", ""}, {"scr/s000.dat", "script 0"}, {"bg00_edt.edt", "image 0"}}, ""},
        {{"--include=*.EDT"}, "", "", {}, "pakrend: no entry of data.pak matches '*.EDT'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection[0]);
        Workspace ws(build_archive(entries));
        const auto run = [&](std::vector<std::string> args) {
            args.insert(args.end(), {"--name-encoding=CP932", "data.pak", "-rename"});
            args.insert(args.end(), c.selection.begin(), c.selection.end());
            return run_pakrend(ws.dir.path(), args, false, utf8_locale());
        };
        const int status = c.err.empty() ? 0 : failure;
        expect_run(run({"-l"}), status, c.names, c.err);
        expect_run(run({"-t"}), status, "", c.err);
        expect_run(run({"-O"}), status, c.bytes, c.err);
        EXPECT_EQ(ws.files(), Files{});
        for (const char* jobs : {"-j1", "-j4"}) {
            TempDir out;
            expect_run(run({jobs, "-v", "-C", utf8_path(out.path())}), status, c.names, sandbox_note() + c.err);
            EXPECT_EQ(tree(out.path()), c.files) << jobs;
        }
    }
}

TEST(Options, FilesFromTakesThePatternsOfAListFileOrOfStandardInput)
{
    // One pattern a line, with either line end; blank lines are none; an
    // empty list takes nothing (as an include that matched nothing is not
    // reported for it, there is none).
    const std::vector<Entry> entries = {{"scr/s000.dat", "0"}, {"scr/s001.dat", "1"}, {"ICON00.EDT", "i"},
                                        {"readme", "r"}};
    const struct {
        std::string list;
        std::vector<std::string> more;
        std::string names, err;
    } cases[] = {
        {"scr/s001.dat\r\n\r\nreadme\n", {}, "scr/s001.dat\nreadme\n", ""},
        {"scr\n*.edt", {"--ignore-case"}, "scr/s000.dat\nscr/s001.dat\nICON00.EDT\n", ""},
        {"readme\nmissing\n", {"--include=ICON*"}, "ICON00.EDT\nreadme\n",
         "pakrend: no entry of data.pak matches 'missing'\n"},
        {"", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        Workspace ws(build_archive(entries));
        write_file(ws.dir / "list", c.list);
        std::vector<std::string> args = {"-l", "--files-from=list", "data.pak"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const RunResult run = ws.run(args);
        expect_run(run, c.err.empty() ? 0 : failure, c.names, c.err);
#ifndef _WIN32
        // The same from standard input.
        const fs::path list = ws.dir / "list";
        args[1] = "--files-from=-";
        expect_run(run_pakrend(ws.dir.path(), args, false, [&list] {
                       const int fd = ::open(list.c_str(), O_RDONLY);
                       ::dup2(fd, 0);
                   }),
                   c.err.empty() ? 0 : failure, c.names, c.err);
#endif
    }
    // Standard input at its end (the tests give Windows' pakrend NUL): an
    // empty list.
    Workspace ws(build_archive(entries));
    expect_run(ws.run({"-C", "out", "--files-from=-", "data.pak"}), 0, "", "");
    EXPECT_EQ(ws.files(), (Files{{"out/", ""}}));
    // A list that cannot be read ends the run before anything is made.
    expect_run(ws.run({"-C", "new", "--files-from=absent", "data.pak"}), failure, "",
               "Could not open absent (No such file or directory)\n");
    EXPECT_EQ(ws.files(), (Files{{"out/", ""}}));
    expect_run(ws.run({"--create=x.pak", "--files-from=list", "data.pak"}), failure, "",
               "pakrend: --files-from does not go with --create (see pakrend --help)\n");
}

TEST(Options, AnOperandThatNamesEntriesOfTheArchiveBeforeItIsHintedAtAsAnInclude)
{
    Workspace ws(build_archive({{"scr/s000.dat", "0"}, {"readme", "r"}}));
    const std::string missing = "Could not open scr/s000.dat (No such file or directory)\n";
    const std::string hint =
        "pakrend: scr/s000.dat is no archive, but names entries of data.pak; --include=scr/s000.dat takes "
        "only those\n";
    expect_run(ws.run({"-l", "data.pak", "scr/s000.dat"}), failure, "data.pak:\nscr/s000.dat\nreadme\n", missing + hint);
    expect_run(ws.run({"-l", "data.pak", "scr"}), failure, "data.pak:\nscr/s000.dat\nreadme\n",
               "Could not open scr (No such file or directory)\npakrend: scr is no archive, but names entries "
               "of data.pak; --include=scr takes only those\n");
#ifndef _WIN32
    // A pattern (quoted, as the shell did not expand it) is hinted at as it
    // would be typed again, quoted.
    expect_run(ws.run({"-l", "data.pak", "scr/*"}), failure, "data.pak:\nscr/s000.dat\nreadme\n",
               "Could not open scr/* (No such file or directory)\npakrend: scr/* is no archive, but names entries "
               "of data.pak; --include='scr/*' takes only those\n");
    expect_run(ws.run({"-l", "data.pak", "scr/s00[0']*"}), failure, "data.pak:\nscr/s000.dat\nreadme\n",
               "Could not open scr/s00[0']* (No such file or directory)\npakrend: scr/s00[0']* is no archive, but "
               "names entries of data.pak; --include='scr/s00[0'\\'']*' takes only those\n");
#endif
    // Nothing to hint at: no entry of that name, or no archive before it.
    expect_run(ws.run({"-l", "data.pak", "other"}), failure, "data.pak:\nscr/s000.dat\nreadme\n",
               "Could not open other (No such file or directory)\n");
    expect_run(ws.run({"-l", "scr/s000.dat", "data.pak"}), failure, "data.pak:\nscr/s000.dat\nreadme\n", missing);
    expect_run(ws.run({"-C", "out", "data.pak", "readme"}), failure, "",
               "Could not open readme (No such file or directory)\npakrend: readme is no archive, but names "
               "entries of data.pak; --include=readme takes only those\n");
    EXPECT_EQ(ws.files(), (Files{{"out/", ""}, {"out/scr/", ""}, {"out/scr/s000.dat", "0"}, {"out/readme", "r"}}));
}

TEST(Options, DirectoryIsMadeOnlyOnceAnArchiveHasOpened)
{
    Workspace ws(build_archive({{"a", "1"}}));
    expect_run(ws.run({"-C", "y", "missing.pak"}), failure, "",
               "Could not open missing.pak (No such file or directory)\n");
    expect_run(ws.run({"-C", "y/z", "missing.pak", "data.pak"}), failure, "",
               "Could not open missing.pak (No such file or directory)\n");
    EXPECT_EQ(ws.files(), Files{});
    expect_run(ws.run({"-C", "y", "data.pak", "missing.pak"}), failure, "",
               "Could not open missing.pak (No such file or directory)\n");
    EXPECT_EQ(ws.files(), (Files{{"y/", ""}, {"y/a", "1"}}));
}

TEST(Options, ToStdoutWritesTheEntriesBytesInTableOrderAndNothingElse)
{
    // Line ends and NULs as they are, and an entry past the buffer's size
    // (copied inside the kernel when standard output is a file).
    std::string big(9 << 20, 'b');
    big[12345] = '\r';
    const std::vector<Entry> entries = {{"a", "line\r\nend\n"}, {"sub/b", std::string("\0\x1a", 2)},
                                        {"big", big}, {"empty", ""}};
    Workspace ws(build_archive(entries));
    const RunResult run = ws.run({"-O", "data.pak"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out == "line\r\nend\n" + std::string("\0\x1a", 2) + big) << run.out.size();
    EXPECT_EQ(ws.files(), Files{});
    expect_run(ws.run({"--to-stdout", "--include=sub/*", "data.pak"}), 0, std::string("\0\x1a", 2), "");
    // -v names each entry on standard error, as tar does.
    expect_run(ws.run({"-Ov", "--include=sub/*", "--include=empty", "data.pak"}), 0, std::string("\0\x1a", 2),
               "sub/b\nempty\n");
}

TEST(Options, BaseUpdatesWhatWasNotEditedAndKeepsWhatWas)
{
    // old.pak was extracted into work, some files were edited there; the
    // patch new.pak is applied with --base=old.pak, then the archive is
    // rebuilt around the work folder. Each name holds one case. Without a
    // record (--no-record), OLD stands for one, for this run only: the rules
    // of an update against a record (see record_e2e_test.cpp), and nothing
    // recorded.
    const std::vector<Entry> old_entries = {
        {"absent", "old a"},        {"equal-to-new", "old b"}, {"equal-to-old", "old c"},
        {"edited-same", "same d"},  {"edited", "old e"},       {"edited-removed", "old f"},
        {"link", "old g"}};
    const std::vector<Entry> new_entries = {
        {"absent", "new a"},       {"equal-to-new", "new b"}, {"equal-to-old", "new c"},
        {"edited-same", "same d"}, {"edited", "new e"},       {"unknown", "new h"},
        {"link", "new g"},         {"added", "new i"}};
    const std::string conflicts = "Conflict edited (edited here; new.pak changes it; its version is edited.pakrend-new)\n"
                                  "Conflict link (edited here; new.pak changes it; its version is link.pakrend-new)\n"
                                  "Conflict unknown (a file here no record knows; new.pak has other bytes; its "
                                  "version is unknown.pakrend-new)\n";
    const std::string kept = "Kept edited-removed (edited here; new.pak no longer has it)\n"
                             "pakrend: kept 2 edited files, 1 file no record knew and left 1 file deleted\n";
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        TempDir dir;
        write_file(dir / "old.pak", build_archive(old_entries));
        write_file(dir / "new.pak", build_archive(new_entries));
        fs::create_directories(dir / "work");
        write_file(dir / "work/equal-to-new", "new b");
        write_file(dir / "work/equal-to-old", "old c");
        write_file(dir / "work/edited-same", "translated d");
        write_file(dir / "work/edited", "translated e");
        write_file(dir / "work/edited-removed", "translated f");
        write_file(dir / "work/unknown", "mine h");
#ifndef _WIN32
        write_file(dir / "elsewhere", "old g");
        fs::create_symlink("../elsewhere", dir / "work/link");
#else
        write_file(dir / "work/link", "translated g"); // no links here: an edited file instead
#endif
        expect_run(run_pakrend(dir.path(), {jobs, "-v", "-C", "work", "new.pak", "--base=old.pak", "--no-record"}), 1,
                   "equal-to-old\nedited.pakrend-new\nunknown.pakrend-new\nlink.pakrend-new\nadded\n",
                   sandbox_note() + "Left deleted absent (new.pak changes it)\n" + conflicts + kept);
        Files work = tree(dir / "work", "", /*with_record=*/true);
        const Files expected = {{"equal-to-new", "new b"},
                                {"equal-to-old", "new c"},
                                {"edited-same", "translated d"},
                                {"edited", "translated e"},
                                {"edited.pakrend-new", "new e"},
                                {"edited-removed", "translated f"},
                                {"unknown", "mine h"},
                                {"unknown.pakrend-new", "new h"},
#ifndef _WIN32
                                {"link", "-> ../elsewhere"},
#else
                                {"link", "translated g"},
#endif
                                {"link.pakrend-new", "new g"},
                                {"added", "new i"}};
        EXPECT_EQ(work, expected);
        // Run again: what is left is left, and the same conflicts are told.
        expect_run(run_pakrend(dir.path(), {jobs, "-C", "work", "new.pak", "--base=old.pak", "--no-record"}), 1, "",
                   "Left deleted absent (new.pak changes it)\n" + conflicts + kept);
        EXPECT_EQ(tree(dir / "work", "", true), expected);
#ifndef _WIN32
        fs::remove(dir / "work/link");
        fs::remove(dir / "work/link.pakrend-new");
        write_file(dir / "work/link", "old g");
        expect_run(run_pakrend(dir.path(), {jobs, "-C", "work", "new.pak", "--base=old.pak", "--no-record"}), 1, "",
                   "Left deleted absent (new.pak changes it)\n"
                   "Conflict edited (edited here; new.pak changes it; its version is edited.pakrend-new)\n"
                   "Conflict unknown (a file here no record knows; new.pak has other bytes; its version is "
                   "unknown.pakrend-new)\n" +
                       kept);
        EXPECT_EQ(read_file(dir / "work/link"), "new g"); // not edited: replaced
        EXPECT_FALSE(fs::exists(dir / "work/link.pakrend-new"));
#endif
        // The rebuild around the work folder keeps the translations.
        write_file(dir / "work/absent", "new a");
        expect_run(run_pakrend(dir.path(), {"-C", "work", "--create=rebuilt.pak", "--like=new.pak"}), 0, "", "");
        std::vector<Entry> rebuilt = new_entries;
        for (Entry& entry : rebuilt)
            entry.data = read_file(dir / "work" / entry.name);
        EXPECT_EQ(read_file(dir / "rebuilt.pak"), build_archive(rebuilt));
    }
    // A directory under a name is a conflict, its version written beside
    // (an --include taking the entry by its name, not the place beside);
    // a damaged base is an error.
    TempDir dir;
    write_file(dir / "old.pak", build_archive({{"absent", "old a"}}));
    write_file(dir / "new.pak", build_archive({{"absent", "new a"}}));
    write_file(dir / "bad.pak", build_archive(old_entries).substr(0, 40));
    fs::create_directories(dir / "work/absent");
    expect_run(run_pakrend(dir.path(), {"-C", "work", "new.pak", "--base=old.pak", "--no-record", "--include=absent"}),
               1, "", "Conflict absent (a folder here; new.pak has a file; its version is absent.pakrend-new)\n");
    EXPECT_EQ(tree(dir / "work", "", true), (Files{{"absent/", ""}, {"absent.pakrend-new", "new a"}}));
    expect_run(run_pakrend(dir.path(), {"-C", "work", "new.pak", "--base=bad.pak", "--no-record"}), failure, "",
               "Could not read bad.pak (unexpected end of file)\n");
    expect_run(run_pakrend(dir.path(), {"-l", "new.pak", "--base=old.pak"}), failure, "",
               "pakrend: --base does not go with --list (see pakrend --help)\n");
}

} // namespace
