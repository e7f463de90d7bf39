// End-to-end: the record an extraction keeps in its folder (.pakrend), the
// naming options taken from it, --status, and every refusal of a record
// or of a run, each leaving the folder exactly as it was.
#include "pak/content_hash.h"
#include "pak/platform.h"
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

constexpr int failure = failure_status;

// A fresh directory holding archives, and a work folder `work` in it.
struct Folder {
    TempDir dir;
    void archive(const std::string& name, const std::vector<Entry>& entries) const
    {
        write_file(dir / name, build_archive(entries));
    }
    RunResult run(const std::vector<std::string>& args) const { return run_pakrend(dir.path(), args); }
    Files work(bool with_record = false) const { return tree(dir / "work", "", with_record); }
    std::string record() const { return read_file(dir / "work/.pakrend/record"); }
};

TEST(Record, OnlyTheOptionFormsExtractionIntoAFolderKeepsOne)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}, {"sub/b.edt", "2"}});
    fs::create_directories(f.dir / "plain");
    expect_run(run_pakrend(f.dir / "plain", {"../data.pak", "-rename"}), failure, "",
               "Could not open sub/b_edt.edt (No such file or directory)\n");
    EXPECT_FALSE(fs::exists(f.dir / "plain/.pakrend")); // the first form, byte for byte as ever
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-l", "data.pak", "-C", "work"},
                                               {"-t", "data.pak", "-C", "work"},
                                               {"-O", "data.pak", "-C", "work"},
                                               {"--no-record", "data.pak", "-C", "work"}}) {
        f.run(args);
        EXPECT_FALSE(fs::exists(f.dir / "work/.pakrend")) << args[0];
    }
    fs::remove_all(f.dir / "work");
    expect_run(f.run({"data.pak", "-C", "work", "-rename"}), 0, "", "");
    const std::string record = f.record();
    EXPECT_EQ(record.rfind("pakrend record 1\nnaming\t-rename\t-\narchive\t", 0), 0u) << record;
    EXPECT_NE(record.find("\tdata.pak\nfile\t"), std::string::npos);
    EXPECT_NE(record.find("\ta\n"), std::string::npos);
    EXPECT_NE(record.find("\tsub/b_edt.edt\n"), std::string::npos);
    expect_run(f.run({"--status", "-C", "work"}), 0, "", "");
}

TEST(Record, StatusTellsEveryFileThatNeedsTellingAndWritesNothing)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}, {"b", "2"}, {"c/d", "3"}, {"e", "4"}, {"f", "5"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/a", "edited");
    write_file(f.dir / "work/b", "2"); // written again with the same bytes: not an edit
    fs::remove(f.dir / "work/c/d");
    write_file(f.dir / "work/mine", "my own");
    write_file(f.dir / "work/e", "4 and more");
    write_file(f.dir / "work/e.pakrend-new", "the archive's");
    write_file(f.dir / "work/c/.pakrend-4000000-1", "left by a killed run");
    write_file(f.dir / "work/.pakrend-4000000-naming-2-3", "");
    const Files before = f.work(true);
    expect_run(f.run({"--status", "-C", "work"}), 0, "edited a\ndeleted c/d\nconflict e\nadded mine\n", "");
    EXPECT_EQ(f.work(true), before);
    // Removing the archive's version resolves the conflict: an edit is left.
    fs::remove(f.dir / "work/e.pakrend-new");
    expect_run(f.run({"--status", "-C", "work"}), 0, "edited a\ndeleted c/d\nedited e\nadded mine\n", "");
    fs::create_directories(f.dir / "none");
    expect_run(f.run({"--status", "-C", "none"}), failure, "",
               "pakrend: none holds no record (none/.pakrend/record): no extraction in the option form has "
               "been made into it\n");
    expect_run(f.run({"--status", "data.pak"}), failure, "",
               "pakrend: --status takes no archive: it tells what the folder of -C holds (see pakrend --help)\n");
}

TEST(Record, TheNamingOptionsComeFromTheRecordAndAContraryOneIsRefused)
{
    Folder f;
    f.archive("orig.pak", {{"bg.edt", "1"}});
    f.archive("patch.pak", {{"bg.edt", "2"}, {"new.sal", "3"}});
    expect_run(f.run({"orig.pak", "-C", "work", "-rename"}), 0, "", "");
    expect_run(f.run({"patch.pak", "-C", "work"}), 0, "", "");
    EXPECT_EQ(f.work(), (Files{{"bg_edt.edt", "2"}, {"new_sal.sal", "3"}}));

    Folder g;
    g.archive("orig.pak", {{"bg.edt", "1"}});
    expect_run(g.run({"orig.pak", "-C", "work"}), 0, "", "");
    const Files before = g.work(true);
    expect_run(g.run({"orig.pak", "-C", "work", "-rename"}), failure, "",
               "pakrend: work was extracted with neither -rename nor --name-encoding, which its record keeps; "
               "give those or none (or --no-record)\n");
    expect_run(g.run({"orig.pak", "-C", "work", "--name-encoding=CP932"}), failure, "",
               "pakrend: work was extracted with neither -rename nor --name-encoding, which its record keeps; "
               "give those or none (or --no-record)\n");
    EXPECT_EQ(g.work(true), before);

    // An encoding is one by any case of its name, as the converter reads
    // it; another is refused, naming the recorded one.
    Folder h;
    h.archive("orig.pak", {{"\x83\x65.txt", "1"}});
    h.archive("patch.pak", {{"\x83\x65.txt", "2"}});
    expect_run(run_pakrend(h.dir.path(), {"orig.pak", "-C", "work", "--name-encoding=CP932"}, false, utf8_locale()),
               0, "", "");
    expect_run(run_pakrend(h.dir.path(), {"patch.pak", "-C", "work", "--name-encoding=cp932"}, false, utf8_locale()),
               0, "", "");
    EXPECT_EQ(h.work(), (Files{{"\xe3\x83\x86.txt", "2"}}));
    expect_run(run_pakrend(h.dir.path(), {"-C", "work", "--create=new.pak", "--like=patch.pak", "--name-encoding=Cp932"},
                           false, utf8_locale()),
               0, "", "");
    EXPECT_EQ(read_file(h.dir / "new.pak"), read_file(h.dir / "patch.pak"));
    expect_run(run_pakrend(h.dir.path(), {"patch.pak", "-C", "work", "--name-encoding=UTF-8"}, false, utf8_locale()),
               failure, "",
               "pakrend: work was extracted with --name-encoding=CP932, which its record keeps; give those or none "
               "(or --no-record)\n");
}

TEST(Record, ADamagedForeignOrHandEditedRecordIsRefusedAndNothingWritten)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}});
    f.archive("other.pak", {{"a", "other"}, {"b", "2"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    const std::string good = f.record();
    std::string edited = good;
    edited.replace(edited.find("\ta\n"), 3, "\tz\n");
    const struct {
        std::string record;
        std::string err;
    } cases[] = {
        {"", "pakrend: cannot read the record work/.pakrend/record (line 1: not a record of pakrend's); move it "
             "away to start a new one, or give --no-record\n"},
        {good.substr(0, good.size() / 2),
         "pakrend: cannot read the record work/.pakrend/record (line 4: the record ends before its end line); "
         "move it away to start a new one, or give --no-record\n"},
        {"pakrend record 9\n", "pakrend: the record work/.pakrend/record is of version 9, which this pakrend "
                               "does not read; give --no-record, or use the pakrend that wrote it\n"},
        {edited, "pakrend: the record work/.pakrend/record was changed by hand (its checksum does not match); "
                 "move it away to start a new one, or give --no-record\n"},
    };
    for (const auto& c : cases) {
        write_file(f.dir / "work/.pakrend/record", c.record);
        const Files before = f.work(true);
        expect_run(f.run({"other.pak", "-C", "work"}), failure, "", c.err);
        expect_run(f.run({"--status", "-C", "work"}), failure, "", c.err);
        EXPECT_EQ(f.work(true), before);
    }
    // --no-record leaves the record alone and extracts as ever.
    expect_run(f.run({"other.pak", "-C", "work", "--no-record"}), 0, "", "");
    EXPECT_EQ(f.record(), edited);
    EXPECT_EQ(f.work(), (Files{{"a", "other"}, {"b", "2"}}));
}

#ifndef _WIN32
// orig.pak and patch.pak of 200 entries of one byte each, other bytes in
// each: every file fits under limit_file_size, and their record does not,
// nor the journal of an update from one to the other.
void archives_of_small_files(const Folder& f)
{
    std::vector<Entry> orig, patch;
    for (int i = 0; i < 200; ++i) {
        orig.push_back({"f" + std::to_string(i), "x"});
        patch.push_back({"f" + std::to_string(i), "y"});
    }
    f.archive("orig.pak", orig);
    f.archive("patch.pak", patch);
}

void limit_file_size()
{
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}
#endif

// A run that wrote files and could not keep its record fails; and the next
// run does not take the folder for one never extracted into, which would
// replace every edit made since.
TEST(Record, ARunThatCannotKeepItsRecordFailsAndTheNextIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << no_rlimits_here;
#else
    Folder f;
    archives_of_small_files(f);
    const RunResult run = run_pakrend(f.dir.path(), {"orig.pak", "-C", "work"}, false, limit_file_size);
    expect_run(run, failure, "", "Could not write work/.pakrend/record (File too large)\n");
    EXPECT_EQ(f.work(true).count(".pakrend/record"), 0u);
    write_file(f.dir / "work/f1", "my translation");
    const Files before = f.work(true);
    const std::string refused =
        "pakrend: work holds no record (work/.pakrend/record): a run wrote into it and could not keep one, so its "
        "files cannot be told from edits; move its .pakrend away to extract into it anew, or give --no-record\n";
    expect_run(f.run({"patch.pak", "-C", "work"}), failure, "", refused);
    EXPECT_EQ(f.work(true), before);
    // --status has nothing to compare with, and says why as the extraction
    // does: not a folder never extracted into.
    expect_run(f.run({"--status", "-C", "work"}), failure, "", refused);
#endif
}

// An update stores its journal before it writes anything: one that cannot
// (here the journal of 200 names is over the limit on file size, each file
// under it) writes nothing, and says why.
TEST(Record, AnUpdateThatCannotStoreItsJournalWritesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << no_rlimits_here;
#else
    Folder f;
    archives_of_small_files(f);
    expect_run(f.run({"orig.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/f1", "my translation");
    const Files before = f.work(true);
    const RunResult run = run_pakrend(f.dir.path(), {"patch.pak", "-C", "work"}, false, limit_file_size);
    expect_run(run, failure, "", "Could not write .pakrend/journal (File too large)\n");
    EXPECT_EQ(f.work(true), before);
#endif
}

TEST(Record, AnEntryThatWouldWriteIntoTheRecordIsRefusedBeforeAnythingIsWritten)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}});
    f.archive("bad.pak", {{"b", "2"}, {"./.pakrend/record", "forged"}});
    const std::string refused = "Could not write ./.pakrend/record (the folder's record is kept there)\n";
    fs::create_directories(f.dir / "work");
    expect_run(f.run({"bad.pak", "-C", "work"}), failure, "", refused);
    EXPECT_EQ(f.work(true), Files{}); // not even a record folder
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    const Files before = f.work(true);
    expect_run(f.run({"bad.pak", "-C", "work"}), failure, "", refused);
    EXPECT_EQ(f.work(true), before);
    // Without a record there is nothing to protect, and nothing is refused.
    fs::create_directories(f.dir / "loose");
    expect_run(f.run({"bad.pak", "-C", "loose", "--no-record"}), 0, "", "");
}

TEST(Record, TwoRunsOnOneFolderNeverMixARecord)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    const Files before = f.work(true);
    // Another run holds the folder: this one says so and writes nothing.
    int lock = -1;
    ASSERT_EQ(pakrend::pak::platform::open_file(utf8_path(f.dir / "work/.pakrend/lock"), lock), 0);
    ASSERT_EQ(pakrend::pak::platform::try_lock(lock), 0);
    expect_run(f.run({"data.pak", "-C", "work"}), failure, "",
               "pakrend: work is in use by another pakrend run (work/.pakrend/record is locked)\n");
    pakrend::pak::platform::close_file(lock);
    EXPECT_EQ(f.work(true), before);
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
}

// Two names that are one file (here through a link among the folders):
// the file holds the later entry's bytes, and the record says so of both.
TEST(Record, TwoNamesOfOneFileAreRecordedWithTheBytesItHolds)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    if (!pakrend::pak::platform::follows_links_beneath())
        GTEST_SKIP() << "this system cannot tell a link that stays beneath the folder: every link is refused";
    Folder f;
    f.archive("data.pak", {{"real/x", "earlier"}, {"other", "o"}, {"link/x", "later"}});
    fs::create_directories(f.dir / "work/real");
    fs::create_directory_symlink("real", f.dir / "work/link");
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    ASSERT_EQ(read_file(f.dir / "work/real/x"), "later");
    const std::string later = "file\t" + pakrend::pak::hash_bytes("later").hex() + "\t5\t0\t";
    const std::string record = f.record();
    for (const char* name : {"link/x", "real/x"}) {
        const std::size_t at = record.find(std::string("\t") + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        const std::size_t line = record.rfind('\n', at) + 1;
        EXPECT_EQ(record.compare(line, later.size(), later), 0) << record.substr(line, at - line);
    }
    // The link is a folder of the record's names, and link/x the file it
    // leads to: nothing to tell.
    expect_run(f.run({"--status", "-C", "work"}), 0, "", "");
#endif
}

// --status judges a recorded name beneath a symbolic link as the next
// update does, through the link while it stays beneath the folder: the
// link is then a folder, not a file of the user's, and the name is the
// file it leads to. A link the update does not follow (one leading out)
// is told as added, and the names beneath it as deleted: the update finds
// them gone, and the link standing where the archive has a folder.
TEST(Record, StatusJudgesANameBeneathALinkAsTheUpdateDoes)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    if (!pakrend::pak::platform::follows_links_beneath())
        GTEST_SKIP() << "this system cannot tell a link that stays beneath the folder: every link is refused";
    Folder f;
    f.archive("data.pak", {{"link/x", "1"}, {"link/y", "2"}, {"real/z", "3"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    // The folder link moved into real, and a link left in its place.
    fs::rename(f.dir / "work/link/x", f.dir / "work/real/x");
    fs::remove_all(f.dir / "work/link");
    fs::create_directory_symlink("real", f.dir / "work/link");
    const std::string left = "pakrend: left 1 file deleted; --status lists them, --overwrite replaces them\n";
    for (int run = 0; run < 2; ++run) {
        expect_run(f.run({"--status", "-C", "work"}), 0, "deleted link/y\nadded real/x\n", "");
        expect_run(f.run({"data.pak", "-C", "work"}), 0, "", left);
    }
    write_file(f.dir / "work/real/x", "edited");
    expect_run(f.run({"--status", "-C", "work"}), 0, "edited link/x\ndeleted link/y\nadded real/x\n", "");
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "",
               "pakrend: kept 1 edited file and left 1 file deleted; --status lists them, --overwrite replaces "
               "them\n");
    fs::remove(f.dir / "work/link");
    fs::create_directories(f.dir / "outside");
    write_file(f.dir / "outside/x", "1");
    fs::create_directory_symlink("../outside", f.dir / "work/link");
    expect_run(f.run({"--status", "-C", "work"}), 0, "added link\ndeleted link/x\ndeleted link/y\nadded real/x\n",
               "");
    expect_run(f.run({"data.pak", "-C", "work"}), 1, "",
               "Conflict link/x (a file here stands for one of its folders; data.pak has a folder; its version is "
               "link.pakrend-new/x)\n"
               "Conflict link/y (a file here stands for one of its folders; data.pak has a folder; its version is "
               "link.pakrend-new/y)\n");
    EXPECT_TRUE(fs::exists(f.dir / "outside/x") && !fs::exists(f.dir / "outside/y"));
#endif
}

TEST(Record, ANewArchiveOfTheFolderLeavesOutTheRecordAndTheConflictVersions)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}, {"sub/b", "2"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/sub/b.pakrend-new", "theirs");
    expect_run(f.run({"-C", "work", "--create=new.pak", "."}), 0, "", "");
    expect_run(f.run({"-l", "new.pak"}), 0, "a\nsub/b\n", "");
    // A work folder below the top keeps its own record, which is left out
    // too, as is one named as an operand; a folder of that name holding no
    // record nor lock is the user's.
    expect_run(f.run({"data.pak", "-C", "work/sub/inner"}), 0, "", "");
    fs::create_directories(f.dir / "work/notes/.pakrend");
    write_file(f.dir / "work/notes/.pakrend/mine", "notes");
    for (const char* operand : {".", "sub"}) {
        SCOPED_TRACE(operand);
        expect_run(f.run({"-C", "work", "--create=new.pak", operand}), 0, "", "");
        expect_run(f.run({"-l", "new.pak"}), 0,
                   std::string(operand) == "." ? "a\nnotes/.pakrend/mine\nsub/b\nsub/inner/a\nsub/inner/sub/b\n"
                                               : "sub/b\nsub/inner/a\nsub/inner/sub/b\n",
                   "");
    }
    expect_run(f.run({"-C", "work", "--create=new.pak", "sub/inner/.pakrend", "a"}), 0, "", "");
    expect_run(f.run({"-l", "new.pak"}), 0, "a\n", "");
}

// An archive may hold names of a work folder's record below, or a folder
// named as a conflict's version: the files the folder's record knows of
// them are stored as any other, edited or not, and only those.
TEST(Record, ANewArchiveOfTheFolderStoresTheRecordedFilesNamedAsPakrendsOwn)
{
    Folder f;
    f.archive("data.pak",
              {{"v.pakrend-new/z", "Z"}, {"x/.pakrend/lock", "L"}, {"x/.pakrend/record", "R"}, {"x/y", "Y"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/x/.pakrend/record", "edited");
    write_file(f.dir / "work/x/.pakrend/journal", "not the archive's");
    write_file(f.dir / "work/v.pakrend-new/added", "mine");
    const std::string x = "x/.pakrend/lock\nx/.pakrend/record\nx/y\n";
    for (const auto& [operand, listed] : std::vector<std::pair<std::string, std::string>>{
             {".", "v.pakrend-new/added\nv.pakrend-new/z\n" + x},
             {"x", x},
             {"x/.pakrend", "x/.pakrend/lock\nx/.pakrend/record\n"}}) {
        SCOPED_TRACE(operand);
        expect_run(f.run({"-C", "work", "--create=new.pak", operand}), 0, "", "");
        expect_run(f.run({"-l", "new.pak"}), 0, listed, "");
    }
    expect_run(f.run({"-O", "new.pak", "--include=x/.pakrend/record"}), 0, "edited", "");
}

} // namespace

namespace {

// "テスト.edt" in Shift-JIS, and the name -rename gives it in UTF-8.
const std::string sjis_image = "\x83\x65\x83\x58\x83\x67.edt";
const std::string utf8_image = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88_edt.edt";

// A name in UTF-8 as a path on every system (a narrow string is read in
// Windows' code page there).
fs::path u8(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

RunResult run_utf8(const Folder& f, const std::vector<std::string>& args)
{
    return run_pakrend(f.dir.path(), args, false, utf8_locale());
}

// A conflict's version is written beside only where that place is free:
// nothing stands there, or a file with its bytes already. What stands
// there else (the user's merge of an earlier conflict, or the version an
// earlier conflict wrote) is kept, and the next run finds the conflict
// again once it is gone.
TEST(Update, AConflictsVersionNeverReplacesWhatStandsBesideIt)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        Files beside;
    };
    const std::vector<Case> cases = {
        {"the earlier version, merged by hand",
         [](const fs::path& at) { write_file(at, "2 merged"); },
         {{"a.pakrend-new", "2 merged"}}},
        {"the earlier version, untouched", [](const fs::path&) {}, {{"a.pakrend-new", "2"}}},
        {"a folder of the user's",
         [](const fs::path& at) {
             fs::remove(at);
             fs::create_directories(at);
             write_file(at / "notes", "mine");
         },
         {{"a.pakrend-new/", ""}, {"a.pakrend-new/notes", "mine"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.archive("v1.pak", {{"a", "1"}, {"b", "1"}});
        f.archive("v2.pak", {{"a", "2"}, {"b", "1"}});
        f.archive("v4.pak", {{"a", "4"}, {"b", "4"}});
        expect_run(f.run({"v1.pak", "-C", "work"}), 0, "", "");
        write_file(f.dir / "work/a", "mine");
        expect_run(f.run({"v2.pak", "-C", "work"}), 1, "",
                   "Conflict a (edited here; v2.pak changes it; its version is a.pakrend-new)\n");
        c.make(f.dir / "work/a.pakrend-new");
        expect_run(f.run({"v4.pak", "-C", "work"}), 1, "",
                   "Conflict a (edited here; v4.pak changes it; a.pakrend-new stands and is kept: its version is "
                   "not written)\n");
        Files expected = {{"a", "mine"}, {"b", "4"}};
        expected.insert(c.beside.begin(), c.beside.end());
        EXPECT_EQ(f.work(), expected);
        expect_run(f.run({"--status", "-C", "work"}), 0, "conflict a\n", "");
        // Once it is gone, the same archive finds the conflict again.
        fs::remove_all(f.dir / "work/a.pakrend-new");
        expect_run(f.run({"v4.pak", "-C", "work"}), 1, "",
                   "Conflict a (edited here; v4.pak changes it; its version is a.pakrend-new)\n");
        EXPECT_EQ(f.work(), (Files{{"a", "mine"}, {"a.pakrend-new", "4"}, {"b", "4"}}));
    }
}

// Of several archives in one run, the last has the last word, in conflict
// as anywhere: the version an earlier archive of the run wrote beside is
// the run's own, and a later archive's replaces it, as it does the file
// where nothing is edited. One that stood before the run is kept (above).
TEST(Update, TheLastArchiveOfARunGivesAConflictItsVersionAndItsBase)
{
    Folder f;
    f.archive("o.pak", {{"a.txt", "A1"}, {"b", "1"}});
    f.archive("q.pak", {{"a.txt", "Q"}, {"x", "X"}});
    f.archive("o2.pak", {{"a.txt", "A2"}, {"b", "2"}});
    expect_run(f.run({"o.pak", "q.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/a.txt", "mine");
    expect_run(f.run({"o2.pak", "q.pak", "-C", "work"}), 1, "",
               "Conflict a.txt (edited here; o2.pak changes it; its version is a.txt.pakrend-new)\n"
               "Conflict a.txt (edited here; q.pak changes it; its version is a.txt.pakrend-new)\n");
    EXPECT_EQ(f.work(), (Files{{"a.txt", "mine"}, {"a.txt.pakrend-new", "Q"}, {"b", "2"}, {"x", "X"}}));
    expect_run(f.run({"--status", "-C", "work"}), 0, "conflict a.txt\n", "");
    // The version taken: the file is as recorded, and the rebuild is q.pak.
    fs::rename(f.dir / "work/a.txt.pakrend-new", f.dir / "work/a.txt");
    expect_run(f.run({"--status", "-C", "work"}), 0, "", "");
    expect_run(f.run({"-C", "work", "--create=r.pak", "--like=q.pak"}), 0, "", "");
    EXPECT_EQ(read_file(f.dir / "r.pak"), read_file(f.dir / "q.pak"));
}

// An archive with an entry of the very name a conflict's version would
// take: the entry is written as any other, and the conflict says where
// its version is not.
TEST(Update, AnEntryNamedAsAConflictsVersionIsNotOverwrittenByIt)
{
    for (const bool entry_first : {false, true}) {
        SCOPED_TRACE(entry_first ? "the entry first" : "the entry after the conflict");
        Folder f;
        f.archive("v1.pak", {{"a", "1"}});
        std::vector<Entry> patch = {{"a", "2"}, {"x", "x"}};
        patch.insert(entry_first ? patch.begin() : patch.end(), Entry{"a.pakrend-new", "the archive's own"});
        f.archive("patch.pak", patch);
        expect_run(f.run({"v1.pak", "-C", "work"}), 0, "", "");
        write_file(f.dir / "work/a", "mine");
        expect_run(f.run({"patch.pak", "-C", "work"}), 1, "",
                   "Conflict a (edited here; patch.pak changes it; patch.pak has an entry a.pakrend-new: its version "
                   "is not written)\n");
        EXPECT_EQ(f.work(), (Files{{"a", "mine"}, {"a.pakrend-new", "the archive's own"}, {"x", "x"}}));
    }
}

// An archive may hold a name that ends as a conflict's version would: its
// file is the folder's like any other, never taken for a version beside
// the file it is named after.
TEST(Update, AnEntryNamedAsAConflictsVersionIsAFileOfTheFoldersOwn)
{
    Folder f;
    f.archive("orig.pak", {{"a.txt", "1"}, {"a.txt.pakrend-new", "game text"}});
    f.archive("patch.pak", {{"a.txt", "2"}, {"a.txt.pakrend-new", "game text 2"}});
    expect_run(f.run({"orig.pak", "-C", "work"}), 0, "", "");
    expect_run(f.run({"--status", "-C", "work"}), 0, "", "");
    expect_run(f.run({"-C", "work", "--create=new.pak", "--like=orig.pak"}), 0, "", "");
    EXPECT_EQ(read_file(f.dir / "new.pak"), read_file(f.dir / "orig.pak"));
    expect_run(f.run({"-C", "work", "--create=new.pak", "."}), 0, "", "");
    EXPECT_EQ(read_file(f.dir / "new.pak"), read_file(f.dir / "orig.pak"));
    write_file(f.dir / "work/a.txt", "mine");
    expect_run(f.run({"orig.pak", "-C", "work"}), 0, "",
               "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
    write_file(f.dir / "work/a.txt.pakrend-new", "my translation");
    expect_run(f.run({"patch.pak", "-C", "work"}), 1, "",
               "Conflict a.txt (edited here; patch.pak changes it; patch.pak has an entry a.txt.pakrend-new: its "
               "version is not written)\n"
               "Conflict a.txt.pakrend-new (edited here; patch.pak changes it; its version is "
               "a.txt.pakrend-new.pakrend-new)\n");
    EXPECT_EQ(f.work(), (Files{{"a.txt", "mine"},
                               {"a.txt.pakrend-new", "my translation"},
                               {"a.txt.pakrend-new.pakrend-new", "game text 2"}}));
    expect_run(f.run({"--status", "-C", "work"}), 0, "edited a.txt\nconflict a.txt.pakrend-new\n", "");
    expect_run(f.run({"-C", "work", "--create=new.pak", "--like=patch.pak"}), 1, "",
               "Conflict a.txt.pakrend-new (unresolved: new.pak takes this file, not "
               "a.txt.pakrend-new.pakrend-new)\n");

    // Such a file the user deleted stays deleted: a conflict of the name it
    // is named after writes no version there, though the archive has none.
    Folder g;
    g.archive("orig.pak", {{"a.txt", "1"}, {"a.txt.pakrend-new", "game text"}});
    g.archive("patch.pak", {{"a.txt", "2"}});
    expect_run(g.run({"orig.pak", "-C", "work"}), 0, "", "");
    write_file(g.dir / "work/a.txt", "mine");
    fs::remove(g.dir / "work/a.txt.pakrend-new");
    expect_run(g.run({"patch.pak", "-C", "work"}), 1, "",
               "Conflict a.txt (edited here; patch.pak changes it; the record has a file a.txt.pakrend-new: its "
               "version is not written)\n");
    EXPECT_EQ(g.work(), (Files{{"a.txt", "mine"}}));
    expect_run(g.run({"--status", "-C", "work"}), 0, "edited a.txt\ndeleted a.txt.pakrend-new\n", "");

    // So is a folder of such a name that holds the archive's files: its
    // files are the folder's like any other, edited or not.
    Folder h;
    h.archive("orig.pak", {{"v", "1"}, {"v.pakrend-new/z", "game text"}});
    expect_run(h.run({"orig.pak", "-C", "work"}), 0, "", "");
    expect_run(h.run({"--status", "-C", "work"}), 0, "", "");
    write_file(h.dir / "work/v.pakrend-new/z", "mine");
    expect_run(h.run({"--status", "-C", "work"}), 0, "edited v.pakrend-new/z\n", "");
}

TEST(Update, TheTranslatorsLoopWithTheShortCommands)
{
    Folder f;
    f.archive("orig.pak", {{sjis_image, "image 1"}, {"scr/a.txt", "a 1"}, {"scr/b.txt", "b 1"},
                           {"c.txt", "c 1"}, {"drop.txt", "d 1"}});
    expect_run(run_utf8(f, {"orig.pak", "-C", "work", "--name-encoding=CP932", "-rename"}), 0, "", "");
    // The translator's work: two files edited, one deleted, one added.
    write_file(f.dir / "work" / u8(utf8_image), "image translated");
    write_file(f.dir / "work/scr/a.txt", "a translated");
    write_file(f.dir / "work/drop.txt", "d translated");
    fs::remove(f.dir / "work/c.txt");
    write_file(f.dir / "work/notes.txt", "mine");
    expect_run(run_utf8(f, {"--status", "-C", "work"}), 0,
               "deleted c.txt\nedited drop.txt\nadded notes.txt\nedited scr/a.txt\nedited " + utf8_image + "\n", "");

    // The patch changes the image and b, keeps a, drops drop.txt, changes
    // the deleted c.txt and adds an image.
    f.archive("patch.pak", {{sjis_image, "image 2"}, {"scr/a.txt", "a 1"}, {"scr/b.txt", "b 2"},
                            {"c.txt", "c 2"}, {"new.sal", "new"}});
    expect_run(run_utf8(f, {"patch.pak", "-C", "work"}), 1, "",
               "Left deleted c.txt (patch.pak changes it)\n"
               "Conflict " + utf8_image + " (edited here; patch.pak changes it; its version is " + utf8_image +
                   ".pakrend-new)\n"
               "Kept drop.txt (edited here; patch.pak no longer has it)\n"
               "pakrend: kept 2 edited files and left 1 file deleted; --status lists them, --overwrite replaces those "
               "the archive still has\n");
    EXPECT_EQ(f.work(), (Files{{"drop.txt", "d translated"},
                               {"new_sal.sal", "new"},
                               {"notes.txt", "mine"},
                               {"scr/", ""},
                               {"scr/a.txt", "a translated"},
                               {"scr/b.txt", "b 2"},
                               {utf8_image, "image translated"},
                               {utf8_image + ".pakrend-new", "image 2"}}));
    expect_run(run_utf8(f, {"--status", "-C", "work"}), 0,
               "deleted c.txt\nedited drop.txt\nadded notes.txt\nedited scr/a.txt\nconflict " + utf8_image + "\n", "");

    // The rebuild takes the translator's file, and says so while the
    // conflict stands.
    const std::string rebuild_err = "Conflict " + utf8_image + " (unresolved: new.pak takes this file, not " +
                                    utf8_image + ".pakrend-new)\n";
    expect_run(run_utf8(f, {"-C", "work", "--create=new.pak", "--like=patch.pak", "--keep-missing"}), 1, "",
               rebuild_err);
    EXPECT_EQ(read_file(f.dir / "new.pak"),
              build_archive({{sjis_image, "image translated"}, {"scr/a.txt", "a translated"}, {"scr/b.txt", "b 2"},
                             {"c.txt", "c 2"}, {"new.sal", "new"}}));
    fs::remove(f.dir / "new.pak");
    expect_run(run_utf8(f, {"-C", "work", "--create=new.pak", "--like=orig.pak", "--keep-missing"}), 1, "",
               "pakrend: warning: orig.pak is not what work was last extracted from (patch.pak)\n" + rebuild_err);
    fs::remove(f.dir / "new.pak");
    // Known by its table and the bytes the folder took from it, whatever
    // its path: a copy is that archive; one of the same table with other
    // bytes for a name is not.
    fs::copy_file(f.dir / "patch.pak", f.dir / "copy.pak");
    expect_run(run_utf8(f, {"-C", "work", "--create=new.pak", "--like=copy.pak", "--keep-missing"}), 1, "",
               rebuild_err);
    fs::remove(f.dir / "new.pak");
    f.archive("same-table.pak", {{sjis_image, "image 2"}, {"scr/a.txt", "a 1"}, {"scr/b.txt", "b X"},
                                 {"c.txt", "c 2"}, {"new.sal", "new"}});
    expect_run(run_utf8(f, {"-C", "work", "--create=new.pak", "--like=same-table.pak", "--keep-missing"}), 1, "",
               "pakrend: warning: same-table.pak is not what work was last extracted from (patch.pak)\n" +
                   rebuild_err);
    fs::remove(f.dir / "new.pak");
    // A run that takes nothing from an archive does not make it the latest.
    expect_run(run_utf8(f, {"orig.pak", "-C", "work", "--include=nomatch"}), failure, "",
               "pakrend: no entry of orig.pak matches 'nomatch'\n");
    expect_run(run_utf8(f, {"-C", "work", "--create=new.pak", "--like=patch.pak", "--keep-missing"}), 1, "",
               rebuild_err);
    fs::remove(f.dir / "new.pak");
    // Merged by hand, and resolved by removing the archive's version.
    write_file(f.dir / "work" / u8(utf8_image), "image 2 translated");
    fs::remove(f.dir / "work" / u8(utf8_image + ".pakrend-new"));
    expect_run(run_utf8(f, {"-C", "work", "--create=new.pak", "--like=patch.pak", "--keep-missing"}), 0, "", "");
    fs::remove(f.dir / "new.pak");

    // A second patch: the image as the first had it, b changed again.
    f.archive("patch2.pak", {{sjis_image, "image 2"}, {"scr/a.txt", "a 1"}, {"scr/b.txt", "b 3"},
                             {"c.txt", "c 2"}, {"new.sal", "new"}});
    expect_run(run_utf8(f, {"patch2.pak", "-C", "work"}), 0, "",
               "pakrend: kept 2 edited files and left 1 file deleted; --status lists them, --overwrite replaces them\n");
    EXPECT_EQ(read_file(f.dir / "work/scr/b.txt"), "b 3");
    EXPECT_EQ(read_file(f.dir / "work" / u8(utf8_image)), "image 2 translated");
}

// A folder that holds files and no record (made before there was one, by
// the first form, or with --no-record) is judged as an update against a
// record that knows no name: a file with other bytes than the entry's is
// kept, its version written beside, and one with the entry's bytes left.
// --overwrite, -k, --no-record and the first form extract as they always
// have; so does the option form into an empty folder.
TEST(Update, AFirstExtractionIntoAFolderThatHoldsFilesKeepsThem)
{
    const std::vector<Entry> orig = {{"a", "A1"}, {"b", "B1"}, {"c", "C1"}, {"sub/d", "D1"}};
    const std::vector<Entry> patch = {{"a", "A2"}, {"b", "B2"}, {"c", "C1"}, {"sub/d", "D2"}, {"e", "E2"}};
    const Files edited = {{"a", "translated"}, {"b", "B1"}, {"c", "C1"}, {"mine", "my own"},
                          {"sub/", ""},        {"sub/d", "D1"}};
    const Files replaced = {{"a", "A2"},   {"b", "B2"},     {"c", "C1"},   {"e", "E2"},
                            {"mine", "my own"}, {"sub/", ""}, {"sub/d", "D2"}};
    Files kept_edited = edited;
    kept_edited.insert({{"e", "E2"}});
    const std::string conflicts = "Conflict a (a file here no record knows; patch.pak has other bytes; its version is "
                                  "a.pakrend-new)\n"
                                  "Conflict b (a file here no record knows; patch.pak has other bytes; its version is "
                                  "b.pakrend-new)\n"
                                  "Conflict sub/d (a file here no record knows; patch.pak has other bytes; its version "
                                  "is sub/d.pakrend-new)\n"
                                  "pakrend: kept 3 files no record knew; --status lists them, --overwrite replaces "
                                  "them\n";
    Files beside = kept_edited;
    beside.insert({{"a.pakrend-new", "A2"}, {"b.pakrend-new", "B2"}, {"sub/d.pakrend-new", "D2"}});
    const struct {
        const char* what;
        std::vector<std::string> args; // run in the folder above work, or in work for the first form
        bool in_work;
        int status;
        std::string err;
        Files left;
        const char* status_out; // --status afterwards; null: no record there
    } cases[] = {
        {"the option form", {"patch.pak", "-C", "work"}, false, 1, conflicts, beside,
         "conflict a\nconflict b\nadded mine\nconflict sub/d\n"},
        {"--overwrite", {"patch.pak", "-C", "work", "--overwrite"}, false, 0, "", replaced, "added mine\n"},
        {"-k", {"patch.pak", "-C", "work", "-k"}, false, 0, "", kept_edited,
         "added a\nadded b\nadded c\nadded mine\nadded sub/d\n"},
        {"--no-record", {"patch.pak", "-C", "work", "--no-record"}, false, 0, "", replaced, nullptr},
        {"the first form", {"../patch.pak"}, true, 0, "", replaced, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.archive("orig.pak", orig);
        f.archive("patch.pak", patch);
        expect_run(f.run({"orig.pak", "-C", "work", "--no-record"}), 0, "", "");
        write_file(f.dir / "work/a", "translated");
        write_file(f.dir / "work/mine", "my own");
        ASSERT_EQ(f.work(true), edited);
        expect_run(c.in_work ? run_pakrend(f.dir / "work", c.args) : f.run(c.args), c.status, "", c.err);
        EXPECT_EQ(f.work(), c.left);
        EXPECT_EQ(fs::exists(f.dir / "work/.pakrend"), c.status_out != nullptr);
        if (c.status_out)
            expect_run(f.run({"--status", "-C", "work"}), 0, c.status_out, "");
    }

    // Afterwards the record holds the patch as every name's base: the same
    // patch again keeps what is kept and tells the conflicts still there.
    Folder f;
    f.archive("orig.pak", orig);
    f.archive("patch.pak", patch);
    expect_run(f.run({"orig.pak", "-C", "work", "--no-record"}), 0, "", "");
    write_file(f.dir / "work/a", "translated");
    expect_run(f.run({"patch.pak", "-C", "work"}), 1, "", "Conflict a (a file here no record knows; patch.pak has other "
                                                         "bytes; its version is a.pakrend-new)\n"
                                                         "Conflict b (a file here no record knows; patch.pak has other "
                                                         "bytes; its version is b.pakrend-new)\n"
                                                         "Conflict sub/d (a file here no record knows; patch.pak has "
                                                         "other bytes; its version is sub/d.pakrend-new)\n"
                                                         "pakrend: kept 3 files no record knew; --status lists them, "
                                                         "--overwrite replaces them\n");
    fs::remove(f.dir / "work/b.pakrend-new"); // merged: b stays as it is
    fs::remove(f.dir / "work/sub/d.pakrend-new");
    write_file(f.dir / "work/sub/d", "D2");
    expect_run(f.run({"patch.pak", "-C", "work"}), 1, "",
               "Conflict a (unresolved: a.pakrend-new is still there)\n"
               "pakrend: kept 2 edited files; --status lists them, --overwrite replaces them\n");
    expect_run(f.run({"--status", "-C", "work"}), 0, "conflict a\nedited b\n", "");

    // An empty folder, or a new one, is a first extraction as ever.
    for (const char* folder : {"empty", "new"}) {
        SCOPED_TRACE(folder);
        if (std::string(folder) == "empty")
            fs::create_directories(f.dir / folder);
        expect_run(f.run({"patch.pak", "-C", folder}), 0, "", "");
        EXPECT_EQ(tree(f.dir / folder), (Files{{"a", "A2"}, {"b", "B2"}, {"c", "C1"}, {"e", "E2"},
                                               {"sub/", ""}, {"sub/d", "D2"}}));
        expect_run(f.run({"--status", "-C", folder}), 0, "", "");
    }
}

// A link in place of a recorded file is an edit like any other: kept where
// the archive leaves the name as it was (the same archive again), a
// conflict where it changes it, and replaced, its target untouched, with
// --overwrite.
TEST(Update, ALinkInPlaceOfARecordedFileIsAnEditLikeAnyOther)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    for (const char* target : {"y", "nowhere"}) {
        SCOPED_TRACE(target);
        Folder f;
        f.archive("one.pak", {{"x", "1"}, {"z", "z"}});
        f.archive("two.pak", {{"x", "2"}, {"z", "z"}});
        expect_run(f.run({"one.pak", "-C", "work"}), 0, "", "");
        fs::remove(f.dir / "work/x");
        write_file(f.dir / "work/y", "1");
        fs::create_symlink(target, f.dir / "work/x");
        const Files mine = f.work();
        expect_run(f.run({"--status", "-C", "work"}), 0, "edited x\nadded y\n", "");
        expect_run(f.run({"one.pak", "-C", "work"}), 0, "",
                   "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
        EXPECT_EQ(f.work(), mine);
        expect_run(f.run({"two.pak", "-C", "work"}), 1, "",
                   "Conflict x (edited here; two.pak changes it; its version is x.pakrend-new)\n");
        fs::remove(f.dir / "work/x.pakrend-new");
        expect_run(f.run({"two.pak", "-C", "work", "--overwrite"}), 0, "", "");
        EXPECT_EQ(f.work(), (Files{{"x", "2"}, {"y", "1"}, {"z", "z"}}));
    }
#endif
}

// A directory part of a new name that is a link the update cannot follow
// to a folder beneath (one to a file, a dangling one, one leading out) is
// a file here that stands for one of the archive's folders, as a regular
// file is: a conflict, its version written beside, the link left as it is,
// and the entries after it written; never a stop half-way.
TEST(Update, ALinkWhereTheArchiveHasAFolderIsAConflictUnlessItLeadsToOneBeneath)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string d;
    } cases[] = {
        {"a regular file", [](const fs::path& at) { write_file(at / "d", "mine"); }, "mine"},
        {"a link to a file", [](const fs::path& at) { fs::create_symlink("a", at / "d"); }, "-> a"},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at / "d"); }, "-> nowhere"},
        {"a link leading out", [](const fs::path& at) { fs::create_directory_symlink("../outside", at / "d"); },
         "-> ../outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.archive("one.pak", {{"a", "1"}});
        f.archive("two.pak", {{"a", "1"}, {"d/x", "2"}, {"e", "3"}});
        fs::create_directories(f.dir / "outside");
        expect_run(f.run({"one.pak", "-C", "work"}), 0, "", "");
        c.make(f.dir / "work");
        expect_run(f.run({"two.pak", "-C", "work"}), 1, "",
                   "Conflict d/x (a file here stands for one of its folders; two.pak has a folder; its version is "
                   "d.pakrend-new/x)\n");
        EXPECT_EQ(f.work(), (Files{{"a", "1"}, {"d", c.d}, {"d.pakrend-new/", ""}, {"d.pakrend-new/x", "2"}, {"e", "3"}}));
        EXPECT_TRUE(fs::is_empty(f.dir / "outside"));
    }
#endif
}

// Two archives of one header and table with other bytes (a patch that
// keeps every size) are two archives of the record, each with its own line
// and path: a rebuild like the one the folder was last extracted from is
// not warned about, and one like the other is, whatever the folder took
// from each (some names with --include; all but a conflict held back).
// Where an --include leaves a recorded name out, unread, the path tells.
TEST(Update, ArchivesOfOneTableAndOtherBytesAreToldApart)
{
    const std::vector<Entry> first = {{"a", "1"}, {"b", "1"}};
    const std::vector<Entry> second = {{"a", "2"}, {"b", "2"}};
    ASSERT_EQ(build_archive(first).substr(0, 16 + 3 * 32), build_archive(second).substr(0, 16 + 3 * 32));
    const auto lines_of = [](const std::string& record) {
        std::string lines;
        for (std::size_t at = record.find("\narchive\t"); at != std::string::npos;
             at = record.find("\narchive\t", at + 1))
            lines += record.substr(record.rfind('\t', record.find('\n', at + 1)) + 1,
                                   record.find('\n', at + 1) - record.rfind('\t', record.find('\n', at + 1)));
        return lines;
    };
    const std::string not_latest = "pakrend: warning: first.pak is not what work was last extracted from (second.pak)\n";

    Folder f;
    f.archive("first.pak", first);
    f.archive("second.pak", second);
    expect_run(f.run({"first.pak", "-C", "work", "--include=a"}), 0, "", "");
    expect_run(f.run({"second.pak", "-C", "work", "--include=b"}), 0, "", "");
    EXPECT_EQ(lines_of(f.record()), "first.pak\nsecond.pak\n");
    expect_run(f.run({"-C", "work", "--create=new.pak", "--like=second.pak"}), 0, "", "");
    expect_run(f.run({"-C", "work", "--create=new.pak", "--like=first.pak"}), 0, "", not_latest);
    // The same archive again, another name: one line still.
    expect_run(f.run({"first.pak", "-C", "work", "--include=b", "--overwrite"}), 0, "", "");
    expect_run(f.run({"first.pak", "-C", "work", "--include=a"}), 0, "", "");
    EXPECT_EQ(lines_of(f.record()), "second.pak\nfirst.pak\n");
    expect_run(f.run({"-C", "work", "--create=new.pak", "--like=first.pak"}), 0, "", "");

    Folder g;
    g.archive("first.pak", first);
    g.archive("second.pak", second);
    expect_run(g.run({"first.pak", "-C", "work"}), 0, "", "");
    write_file(g.dir / "work/a", "mine");
    write_file(g.dir / "work/a.pakrend-new", "my merge");
    expect_run(g.run({"second.pak", "-C", "work"}), 1, "",
               "Conflict a (edited here; second.pak changes it; a.pakrend-new stands and is kept: its version is not "
               "written)\n");
    EXPECT_EQ(lines_of(g.record()), "first.pak\nsecond.pak\n");
    const std::string unresolved = "Conflict a (unresolved: new.pak takes this file, not a.pakrend-new)\n";
    expect_run(g.run({"-C", "work", "--create=new.pak", "--like=second.pak"}), 1, "", unresolved);
    expect_run(g.run({"-C", "work", "--create=new.pak", "--like=first.pak"}), 1, "", not_latest + unresolved);

    // The other bytes under the same path: another archive all the same.
    Folder h;
    h.archive("first.pak", first);
    expect_run(h.run({"first.pak", "-C", "work"}), 0, "", "");
    h.archive("first.pak", second);
    expect_run(h.run({"first.pak", "-C", "work"}), 0, "", "");
    EXPECT_EQ(lines_of(h.record()), "first.pak\nfirst.pak\n");
}

TEST(Update, OverwriteGetsAnOriginalBack)
{
    Folder f;
    f.archive("data.pak", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/a", "edited");
    write_file(f.dir / "work/c", "edited too");
    fs::remove(f.dir / "work/b");
    expect_run(f.run({"data.pak", "-C", "work"}), 0, "",
               "pakrend: kept 2 edited files and left 1 file deleted; --status lists them, --overwrite replaces them\n");
    expect_run(f.run({"data.pak", "-C", "work", "--overwrite", "--include=a", "--include=b"}), 0, "", "");
    EXPECT_EQ(f.work(), (Files{{"a", "1"}, {"b", "2"}, {"c", "edited too"}}));
    expect_run(f.run({"--status", "-C", "work"}), 0, "edited c\n", "");
}

// --overwrite of a name in conflict puts the archive's bytes in its file:
// the conflict's version beside it goes where it holds exactly those
// bytes, so that nothing is lost, and stays where it holds anything else.
TEST(Update, OverwriteOfAConflictTakesItsVersionAwayOnlyWhereItHoldsTheArchivesBytes)
{
    Folder f;
    f.archive("v1.pak", {{"a", "1"}, {"b", "1"}, {"c", "1"}});
    f.archive("v2.pak", {{"a", "two"}, {"b", "two"}, {"c", "two"}});
    expect_run(f.run({"v1.pak", "-C", "work"}), 0, "", "");
    for (const char* name : {"a", "b", "c"})
        write_file(f.dir / "work" / name, "mine");
    expect_run(f.run({"v2.pak", "-C", "work"}), 1, "",
               "Conflict a (edited here; v2.pak changes it; its version is a.pakrend-new)\n"
               "Conflict b (edited here; v2.pak changes it; its version is b.pakrend-new)\n"
               "Conflict c (edited here; v2.pak changes it; its version is c.pakrend-new)\n");
    write_file(f.dir / "work/b.pakrend-new", "TWO"); // a merge under way, of the same size
    write_file(f.dir / "work/c", "two"); // the archive's version taken by hand
    expect_run(f.run({"v2.pak", "-C", "work", "--overwrite"}), 0, "", "");
    EXPECT_EQ(f.work(), (Files{{"a", "two"}, {"b", "two"}, {"b.pakrend-new", "TWO"}, {"c", "two"}}));
    expect_run(f.run({"--status", "-C", "work"}), 0, "conflict b\n", "");
    expect_run(f.run({"-C", "work", "--create=new.pak", "--like=v2.pak"}), 1, "",
               "Conflict b (unresolved: new.pak takes this file, not b.pakrend-new)\n");
}

// An archive cut short is read up to its first entry past the cut: the
// entries after it are still the archive's, never told as dropped.
TEST(Update, ACutArchiveDropsNoEntryItsTableStillHas)
{
    Folder f;
    f.archive("v1.pak", {{"a", "a 1"}, {"b", "b 1"}, {"c", "c 1"}});
    std::string cut = build_archive({{"a", "a 2"}, {"b", "b 2"}, {"c", "c 2"}});
    cut.resize(cut.size() - 4); // into b's bytes
    write_file(f.dir / "cut.pak", cut);
    expect_run(f.run({"v1.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/c", "mine");
    expect_run(f.run({"cut.pak", "-C", "work"}), failure, "", "Could not read cut.pak (unexpected end of file)\n");
    EXPECT_EQ(f.work(), (Files{{"a", "a 2"}, {"b", "b 1"}, {"c", "mine"}}));
    // Once an archive whole drops it, the edit is kept, told and counted,
    // with no word of --overwrite, which has nothing to replace it with.
    f.archive("v3.pak", {{"a", "a 2"}, {"b", "b 1"}});
    expect_run(f.run({"v3.pak", "-C", "work"}), 0, "",
               "Kept c (edited here; v3.pak no longer has it)\npakrend: kept 1 edited file; --status lists them\n");
}

TEST(Update, AWrongBaseIsRefusedAndLeavesTheFolderAsItWas)
{
    Folder f;
    f.archive("orig.pak", {{"a", "1"}, {"b", "2"}});
    f.archive("new.pak", {{"a", "edited"}, {"b", "2"}});
    f.archive("patch.pak", {{"a", "1 patched"}, {"b", "2"}});
    expect_run(f.run({"orig.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/a", "edited");
    const Files before = f.work(true);
    // The rebuilt archive is a natural guess, and would revert every edit.
    expect_run(f.run({"patch.pak", "-C", "work", "--base=new.pak"}), failure, "",
               "pakrend: new.pak is not what work was extracted from (its record says orig.pak); without --base, "
               "the update compares with the record\n");
    EXPECT_EQ(f.work(true), before);
    // The right one agrees with the record, and changes nothing.
    expect_run(f.run({"patch.pak", "-C", "work", "--base=orig.pak"}), 1, "",
               "Conflict a (edited here; patch.pak changes it; its version is a.pakrend-new)\n");
}

// A set-user-ID or set-group-ID file is never left for holding the entry's
// bytes: an update replaces it as a plain extraction does, with the mode of
// any new file, whether it is as recorded, edited into the archive's bytes
// or unknown to the record. Its bytes are the archive's: nothing is kept.
TEST(Update, ASetIdFileIsReplacedThoughItHoldsTheEntrysBytes)
{
#ifdef _WIN32
    GTEST_SKIP() << no_modes_here;
#else
    const struct {
        const char* what;
        std::vector<Entry> first;
        std::vector<Entry> update;
        const char* mine; // what the user writes into a before the update, if anything
        mode_t mode;
    } cases[] = {
        {"as recorded, set-user-ID", {{"a", "program"}, {"b", "b"}}, {{"a", "program"}, {"b", "b"}}, nullptr, 04755},
        {"as recorded, set-group-ID", {{"a", "program"}, {"b", "b"}}, {{"a", "program"}, {"b", "b"}}, nullptr, 02755},
        {"edited into the archive's bytes", {{"a", "1"}, {"b", "b"}}, {{"a", "program"}, {"b", "b"}}, "program", 04755},
        {"unknown to the record", {{"b", "b"}}, {{"a", "program"}, {"b", "b"}}, "program", 04755},
    };
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.archive("first.pak", c.first);
        f.archive("update.pak", c.update);
        expect_run(f.run({"first.pak", "-C", "work"}), 0, "", "");
        if (c.mine)
            write_file(f.dir / "work/a", c.mine);
        ASSERT_EQ(::chmod((f.dir / "work/a").c_str(), c.mode), 0);
        expect_run(f.run({"update.pak", "-C", "work"}), 0, "", "");
        struct stat st;
        ASSERT_EQ(::stat((f.dir / "work/a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        EXPECT_EQ(f.work(), (Files{{"a", "program"}, {"b", "b"}}));
        expect_run(f.run({"--status", "-C", "work"}), 0, "", "");
    }
#endif
}

// An entry left out by --exclude or --include is not written, so a name it
// could not be written under (leading out of the folder) is no fault of the
// run's: the entries after it are judged against the record as any other.
TEST(Update, AnEntryLeftOutDoesNotTurnTheUpdateOffForTheEntriesAfterIt)
{
    Folder f;
    f.archive("orig.pak", {{"a", "1"}, {"c", "3"}});
    f.archive("patch.pak", {{"a", "1"}, {"../evil", "2"}, {"c", "3 patched"}});
    expect_run(f.run({"orig.pak", "-C", "work"}), 0, "", "");
    write_file(f.dir / "work/a", "edited a");
    write_file(f.dir / "work/c", "edited c");
    expect_run(f.run({"patch.pak", "-C", "work", "--exclude=../evil"}), 1, "",
               "Conflict c (edited here; patch.pak changes it; its version is c.pakrend-new)\n"
               "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
    EXPECT_EQ(f.work(), (Files{{"a", "edited a"}, {"c", "edited c"}, {"c.pakrend-new", "3 patched"}}));
}

// The rules that are judged by name, in a folder with a record, in one
// without (--base), and with no record kept at all (--no-record --base),
// each the same; on one thread and on several, where the later copy of a
// name is written while an earlier may still be.
TEST(Update, RepeatedNamesDeletedFilesAndFoldersAreJudgedAlikeWithOrWithoutARecord)
{
    enum class Kept { record, base, none };
    for (const char* jobs : {"-j1", "-j4"})
    for (const Kept kept : {Kept::record, Kept::base, Kept::none}) {
        SCOPED_TRACE(std::string(jobs) + (kept == Kept::record ? " with a record"
                                          : kept == Kept::base ? " with --base, without a record"
                                                               : " with --base and --no-record"));
        Folder f;
        f.archive("orig.pak", {{"a", "X"}, {"b", "b"}, {"a", "Y"}, {"gone", "g"}, {"dir/x", "x"}, {"file", "f"}});
        f.archive("patch.pak", {{"a", "X"}, {"b", "b"}, {"a", "Y"}, {"gone", "g2"}, {"dir", "now a file"},
                                {"file/y", "now a folder"}});
        std::vector<std::string> first = {"orig.pak", "-C", "work"};
        if (kept != Kept::record)
            first.push_back("--no-record");
        expect_run(f.run(first), 0, "", "");
        fs::remove(f.dir / "work/gone");
        std::vector<std::string> base = {jobs};
        if (kept != Kept::record)
            base.push_back("--base=orig.pak");
        if (kept == Kept::none)
            base.push_back("--no-record");
        const std::string left_deleted =
            kept == Kept::none ? "pakrend: left 1 file deleted\n"
                               : "pakrend: left 1 file deleted; --status lists them, --overwrite replaces them\n";
        // The same archive again: a is judged by its last copy, never by the
        // first this run wrote; a deleted file stays deleted.
        std::vector<std::string> again = {"orig.pak", "-C", "work"};
        again.insert(again.end(), base.begin(), base.end());
        expect_run(f.run(again), 0, "", left_deleted);
        EXPECT_EQ(read_file(f.dir / "work/a"), "Y");
        // A name stored twice, the base's bytes in neither copy: the later
        // copy is written, as a plain extraction leaves it, and nothing
        // conflicts.
        f.archive("twice.pak", {{"x", "A"}, {"x", "B"}, {"y", "Y"}});
        f.archive("once.pak", {{"x", "OLD"}, {"y", "Y"}});
        std::vector<std::string> once = {"once.pak", "-C", "twice"};
        if (kept != Kept::record)
            once.push_back("--no-record");
        expect_run(f.run(once), 0, "", "");
        // -v names what the update writes: a name once, by its last copy,
        // and so is its version beside an edit.
        std::vector<std::string> twice = {"twice.pak", "-C", "twice", jobs, "-v"};
        if (kept != Kept::record)
            twice.push_back("--base=once.pak");
        if (kept == Kept::none)
            twice.push_back("--no-record");
        expect_run(f.run(twice), 0, "x\n", sandbox_note());
        EXPECT_EQ(tree(f.dir / "twice", "", kept == Kept::none), (Files{{"x", "B"}, {"y", "Y"}}));
        write_file(f.dir / "twice/x", "mine");
        f.archive("thrice.pak", {{"x", "C"}, {"y", "Y"}, {"x", "D"}});
        std::vector<std::string> thrice = {"thrice.pak", "-C", "twice", jobs, "-v"};
        if (kept != Kept::record)
            thrice.push_back("--base=twice.pak");
        if (kept == Kept::none)
            thrice.push_back("--no-record");
        expect_run(f.run(thrice), 1, "x.pakrend-new\n",
                   sandbox_note() + "Conflict x (edited here; thrice.pak changes it; its version is x.pakrend-new)\n");
        EXPECT_EQ(tree(f.dir / "twice", "", kept == Kept::none),
                  (Files{{"x", "mine"}, {"x.pakrend-new", "D"}, {"y", "Y"}}));
        // A file that becomes a folder, and a folder a file: conflicts,
        // written beside, and the update goes on.
        std::vector<std::string> patch = {"patch.pak", "-C", "work"};
        patch.insert(patch.end(), base.begin(), base.end());
        expect_run(f.run(patch), 1, "",
                   "Conflict dir (a folder here; patch.pak has a file; its version is dir.pakrend-new)\n"
                   "Conflict file/y (a file here stands for one of its folders; patch.pak has a folder; its version "
                   "is file.pakrend-new/y)\n"
                   "Left deleted gone (patch.pak changes it)\n" +
                       left_deleted);
        // Nothing recorded with --no-record.
        EXPECT_EQ(f.work(kept == Kept::none), (Files{{"a", "Y"},
                                   {"b", "b"},
                                   {"dir/", ""},
                                   {"dir/x", "x"},
                                   {"dir.pakrend-new", "now a file"},
                                   {"file", "f"},
                                   {"file.pakrend-new/", ""},
                                   {"file.pakrend-new/y", "now a folder"}}));
        if (kept != Kept::record)
            continue;
        // The folder that holds its file is no deleted file: a conflict,
        // and an edit once its version beside is removed.
        expect_run(f.run({"--status", "-C", "work"}), 0, "conflict dir\nconflict file\ndeleted gone\n", "");
        fs::remove(f.dir / "work/dir.pakrend-new");
        expect_run(f.run({"--status", "-C", "work"}), 0, "edited dir\nconflict file\ndeleted gone\n", "");
        // The file that was to become a folder, removed with its conflict's
        // version: the folder's file is deleted too, and stays so, as any
        // file whose conflict is removed with it. --overwrite makes the
        // folder, and the record forgets the file.
        fs::remove(f.dir / "work/file");
        fs::remove_all(f.dir / "work/file.pakrend-new");
        expect_run(f.run({"patch.pak", "-C", "work", jobs}), 1, "",
                   "Conflict dir (a folder here; patch.pak has a file; its version is dir.pakrend-new)\n"
                   "pakrend: left 2 files deleted; --status lists them, --overwrite replaces them\n");
        EXPECT_FALSE(fs::exists(f.dir / "work/file"));
        expect_run(f.run({"--status", "-C", "work"}), 0,
                   "conflict dir\ndeleted file\ndeleted file/y\ndeleted gone\n", "");
        expect_run(f.run({"patch.pak", "-C", "work", jobs, "--overwrite", "--include=file/y"}), 0, "", "");
        EXPECT_EQ(read_file(f.dir / "work/file/y"), "now a folder");
        expect_run(f.run({"--status", "-C", "work"}), 0, "conflict dir\ndeleted gone\n", "");
    }
}

} // namespace

namespace {

// A file that the patch turns into a folder, or a folder into a file, is a
// conflict like any other: the update writes the archive's version beside
// (x.pakrend-new, or x.pakrend-new/y) and records its bytes as the name's
// base; --status tells it as "conflict x", whether the file was the
// archive's or the user's own; the rebuild, where what stands cannot be
// taken for the archive's entry, takes the version beside, names the
// conflict truly and ends with 1, every other entry as ever. With the
// version removed, the rebuild fails and says how to get it back.
TEST(Update, AFileTurnedIntoAFolderOrBackIsRebuiltFromTheVersionBeside)
{
    const struct {
        const char* what;
        std::vector<Entry> orig, patch, rebuilt;
        std::string mine; // a file of the user's own at x, where not empty
        std::string update, rebuild, gone;
        Files resolved; // the archive's version taken by hand
    } cases[] = {
        {"a file where the patch has a folder",
         {{"e", "e"}, {"x", "1"}},
         {{"e", "e"}, {"x/y", "2"}, {"x/w", "22"}, {"z", "4"}},
         {{"e", "mine"}, {"x/y", "2"}, {"x/w", "22"}, {"z", "4"}},
         "",
         "Conflict x/w (a file here stands for one of its folders; patch.pak has a folder; its version is "
         "x.pakrend-new/w)\n"
         "Conflict x/y (a file here stands for one of its folders; patch.pak has a folder; its version is "
         "x.pakrend-new/y)\n",
         "Conflict x (unresolved: a file here, where patch.pak has a folder; new.pak takes x.pakrend-new, not this "
         "file)\n",
         "Could not open x/y (Not a directory)\n"
         "pakrend: x is a file here, where patch.pak has a folder, and no x.pakrend-new stands beside it: extracting "
         "patch.pak into work again writes its version there, for the rebuild to take\n",
         {{"e", "mine"}, {"x/", ""}, {"x/y", "2"}, {"x/w", "22"}, {"z", "4"}}},
        {"a file of the user's own where the patch has a folder",
         {{"e", "e"}},
         {{"e", "e"}, {"x/y", "2"}, {"z", "4"}},
         {{"e", "mine"}, {"x/y", "2"}, {"z", "4"}},
         "my x",
         "Conflict x/y (a file here stands for one of its folders; patch.pak has a folder; its version is "
         "x.pakrend-new/y)\n",
         "Conflict x (unresolved: a file here, where patch.pak has a folder; new.pak takes x.pakrend-new, not this "
         "file)\n",
         "Could not open x/y (Not a directory)\n"
         "pakrend: x is a file here, where patch.pak has a folder, and no x.pakrend-new stands beside it: extracting "
         "patch.pak into work again writes its version there, for the rebuild to take\n",
         {{"e", "mine"}, {"x/", ""}, {"x/y", "2"}, {"z", "4"}}},
        {"a folder where the patch has a file",
         {{"e", "e"}, {"x/y", "2"}},
         {{"e", "e"}, {"x", "1"}, {"z", "4"}},
         {{"e", "mine"}, {"x", "1"}, {"z", "4"}},
         "",
         "Conflict x (a folder here; patch.pak has a file; its version is x.pakrend-new)\n",
         "Conflict x (unresolved: a folder here, where patch.pak has a file; new.pak takes x.pakrend-new, not this "
         "folder)\n",
         "Could not add x (not a regular file)\n"
         "pakrend: x is a folder here, where patch.pak has a file, and no x.pakrend-new stands beside it: extracting "
         "patch.pak into work again writes its version there, for the rebuild to take\n",
         {{"e", "mine"}, {"x", "1"}, {"z", "4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.archive("orig.pak", c.orig);
        f.archive("patch.pak", c.patch);
        expect_run(f.run({"orig.pak", "-C", "work"}), 0, "", "");
        write_file(f.dir / "work/e", "mine");
        if (!c.mine.empty())
            write_file(f.dir / "work/x", c.mine);
        expect_run(f.run({"patch.pak", "-C", "work"}), 1, "",
                   c.update + "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
        expect_run(f.run({"--status", "-C", "work"}), 0, "edited e\nconflict x\n", "");
        const std::vector<std::string> rebuild = {"-C", "work", "--create=new.pak", "--like=patch.pak"};
        expect_run(f.run(rebuild), 1, "", c.rebuild);
        EXPECT_EQ(read_file(f.dir / "new.pak"), build_archive(c.rebuilt));
        // The version removed: nothing to take, and nothing written.
        fs::remove(f.dir / "new.pak");
        const Files before = f.work();
        fs::remove_all(f.dir / "work/x.pakrend-new");
        const Files without = f.work(true);
        expect_run(f.run(rebuild), failure, "", c.gone);
        EXPECT_FALSE(fs::exists(f.dir / "new.pak"));
        EXPECT_EQ(f.work(true), without);
        // As the message says: the patch again writes the version back.
        expect_run(f.run({"patch.pak", "-C", "work"}), 1, "",
                   c.update + "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
        EXPECT_EQ(f.work(), before);
        // The archive's version taken by hand: the record knew its bytes,
        // so the next patch takes its new ones, with no false conflict.
        fs::remove_all(f.dir / "work/x");
        fs::rename(f.dir / "work/x.pakrend-new", f.dir / "work/x");
        std::vector<Entry> next = c.patch;
        for (Entry& entry : next)
            entry.data += "+";
        f.archive("next.pak", next);
        expect_run(f.run({"next.pak", "-C", "work"}), 1, "",
                   "Conflict e (edited here; next.pak changes it; its version is e.pakrend-new)\n");
        Files after = c.resolved;
        for (auto& [name, data] : after)
            if (name != "e" && name.back() != '/')
                data += "+";
        after["e.pakrend-new"] = "e+";
        EXPECT_EQ(f.work(), after);
    }
}

} // namespace
