// End-to-end: --create, and --create --like rebuilding an original around
// the files extraction made of it.
#include "pak/platform.h"
#include "pak_writer.h"
#include "test_support.h"

#include <functional>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;
namespace fs = std::filesystem;

constexpr int failure = failure_status;

// An archive with every byte the reader never interprets chosen: the 12
// header bytes, each name field whole (bytes after the NUL too), the closing
// record's name field, a gap between the table and the first entry, and a
// tail after the last.
struct Shape {
    const char* what;
    std::string header = std::string(12, '\0');
    std::vector<std::pair<std::string, std::string>> entries; // 28-byte name field (or shorter, NUL-padded), data
    std::string closing = std::string(28, '\0');
    std::string gap, tail;

    std::string bytes() const
    {
        std::string out;
        put_header(out, static_cast<std::uint32_t>(entries.size() + 1), header);
        std::uint32_t offset = static_cast<std::uint32_t>(16 + 32 * (entries.size() + 1) + gap.size());
        for (const auto& [field, data] : entries) {
            put_record(out, field, offset); // bytes 0-27: the name field as given
            offset += static_cast<std::uint32_t>(data.size());
        }
        put_record(out, closing, offset);
        out += gap;
        for (const auto& entry : entries)
            out += entry.second;
        return out + tail;
    }
};

std::string field(const std::string& name, const std::string& junk)
{
    std::string f = name;
    f.push_back('\0');
    f += junk;
    f.resize(28, '\0');
    return f;
}

std::vector<Shape> shapes()
{
    const std::string zeros(12, '\0');
    const std::string zeros28(28, '\0');
    return {
        {"empty", zeros, {}, zeros28, "", ""},
        {"one entry", zeros, {{"a", "alpha"}}, zeros28, "", ""},
        {"28-byte names", zeros, {{std::string(28, 'n'), "full"}, {std::string(27, 'm'), "27"}}, zeros28, "", ""},
        {"junk everywhere", std::string("\x01PAK\xff\xfe\0\x07zz!!", 12),
         {{field("x.dat", "junk\x01\x02"), "x"}, {field("y", std::string("\0\xff", 2)), "yy"}},
         field("end", "closing junk"), "GAP BYTES", "TAIL BYTES"},
        {"a gap only", zeros, {{"a", "1"}}, zeros28, std::string(1000, 'g'), ""},
        {"a tail only", zeros, {{"a", "1"}}, zeros28, "", std::string(1000, 't')},
        {"directories", zeros, {{"sub/a", "1"}, {"sub/deeper/b", "2"}, {"c", "3"}}, zeros28, "", ""},
        {"images renamed", zeros, {{"bg01.edt", "e"}, {"bg01.sal", "s"}, {"ICON.ED8", "8"}}, zeros28, "", ""},
        {"an empty entry", zeros, {{"empty", ""}, {"after", "after"}}, zeros28, "", ""},
        {"names extraction takes as one", zeros,
         {{"x", "one"}, {"./x", "two"}, {"sub/y", "three"}, {"sub//y", "four"}, {"x", "five"}},
         zeros28, "", ""},
    };
}

TEST(Create, ExtractThenRebuildGivesTheSameBytes)
{
    // On one thread, and on eight that read the files out of order.
    for (const Shape& shape : shapes()) {
        for (const bool rename : {false, true}) {
            const Shape& s = shape;
            const char* jobs = rename ? "-j8" : "-j1";
            SCOPED_TRACE(std::string(s.what) + (rename ? ", renamed" : "") + ", " + jobs);
            TempDir dir;
            write_file(dir / "orig.pak", s.bytes());
            fs::create_directory(dir / "work");
            std::vector<std::string> extract = {"-p", "-C", "work", "orig.pak"};
            std::vector<std::string> rebuild = {jobs, "-C", "work", "--create=new.pak", "--like=orig.pak"};
            if (rename) {
                extract.push_back("-rename");
                rebuild.push_back("-rename");
            }
            expect_run(run_pakrend(dir.path(), extract), 0, "");
            expect_run(run_pakrend(dir.path(), rebuild), 0, "");
            EXPECT_TRUE(read_file(dir / "new.pak") == s.bytes());
        }
    }
}

TEST(Create, AnEditedFileChangesOnlyItsBytesAndTheOffsetsAfterIt)
{
    Shape s{"edited", "HEADER BYTES", {{field("a", "j1"), "first"}, {"b", "second"}, {"c", "third"}},
            field("", "close"), "gap", "tail"};
    TempDir dir;
    write_file(dir / "orig.pak", s.bytes());
    expect_run(run_pakrend(dir.path(), {"-C", ".", "orig.pak"}), 0, "");
    write_file(dir / "b", "the second entry, translated and longer");
    expect_run(run_pakrend(dir.path(), {"-c", "new.pak", "--like", "orig.pak"}), 0, "");
    s.entries[1].second = "the second entry, translated and longer";
    EXPECT_EQ(read_file(dir / "new.pak"), s.bytes());
}

TEST(Create, OfEntriesUnderOneNameOnlyTheLastTakesTheFile)
{
    // Extraction left the last one's bytes under the name; the earlier ones
    // keep their own, so an unedited rebuild is the original, and an edit
    // goes to the entry whose bytes the file held.
    Shape s{"twice", std::string(12, '\0'),
            {{"same", "first"}, {"./same", "middle"}, {"other", "o"}, {"same", "last one"}},
            std::string(28, '\0'), "", ""};
    TempDir dir;
    write_file(dir / "orig.pak", s.bytes());
    expect_run(run_pakrend(dir.path(), {"orig.pak"}), 0, "");
    expect_run(run_pakrend(dir.path(), {"-c", "new.pak", "--like=orig.pak"}), 0, "");
    EXPECT_EQ(read_file(dir / "new.pak"), s.bytes());
    write_file(dir / "same", "edited");
    expect_run(run_pakrend(dir.path(), {"-c", "new.pak", "--like=orig.pak"}), 0, "");
    s.entries[3].second = "edited";
    EXPECT_EQ(read_file(dir / "new.pak"), s.bytes());
}

TEST(Create, KeepMissingTakesTheOriginalsBytes)
{
    Shape s{"missing", std::string(12, '\0'), {{"a", "first"}, {"gone", "original bytes"}, {"c", "third"}},
            std::string(28, '\0'), "", ""};
    TempDir dir;
    write_file(dir / "orig.pak", s.bytes());
    expect_run(run_pakrend(dir.path(), {"orig.pak"}), 0, "");
    fs::remove(dir / "gone");
    write_file(dir / "a", "edited");
    expect_run(run_pakrend(dir.path(), {"-c", "new.pak", "--like=orig.pak"}), failure,
               "Could not open gone (No such file or directory; --keep-missing keeps orig.pak's bytes)\n");
    EXPECT_FALSE(fs::exists(dir / "new.pak"));
    // Read beneath -C: the message says where it was looked for.
    fs::create_directory(dir / "work");
    expect_run(run_pakrend(dir.path(), {"-C", "work", "-c", "new.pak", "--like=orig.pak"}), failure,
               "Could not open work/a (No such file or directory; --keep-missing keeps orig.pak's bytes)\n");
    EXPECT_FALSE(fs::exists(dir / "new.pak"));
    expect_run(run_pakrend(dir.path(), {"-c", "new.pak", "--like=orig.pak", "--keep-missing"}), 0, "");
    s.entries[0].second = "edited";
    EXPECT_EQ(read_file(dir / "new.pak"), s.bytes());
}

TEST(Create, FilesGoInAsGivenAndComeBackOut)
{
    TempDir dir;
    fs::create_directories(dir / "src/sub");
    const Files files = {{"one.txt", "1\r\n"}, {"sub/two.bin", std::string("\0\xff", 2)},
                         {std::string(28, 'f'), "a name that fills its field"}, {"empty", ""}};
    std::vector<std::string> args = {"-C", "src", "--create", "new.pak"};
    for (const auto& [name, bytes] : files) {
        write_file(dir / "src" / name, bytes);
        args.push_back(name);
    }
    expect_run(run_pakrend(dir.path(), args), 0, "");
    // A header of zeros, the table, then the data back to back.
    std::vector<Entry> entries;
    for (const auto& [name, bytes] : files)
        entries.push_back({name, bytes});
    EXPECT_EQ(read_file(dir / "new.pak"), build_archive(entries));
    fs::create_directory(dir / "back");
    expect_run(run_pakrend(dir.path(), {"-p", "-C", "back", "new.pak"}), 0, "");
    Files expected = files;
    expected["sub/"] = "";
    EXPECT_EQ(tree(dir / "back"), expected);
}

TEST(Create, AFolderStandsForEveryFileBeneathItInByteOrder)
{
    TempDir dir;
    const Files inside = {{"scr/b.dat", "b"}, {"scr/a.txt", "a"},     {"scr/a/z", "z"},
                          {"scr/a0", "0"},    {"scr/Z", "upper"},     {"scr/deep/er/x", "x"},
                          {"scr/empty/", ""}, {"top", "top"}};
    for (const auto& [path, bytes] : inside) {
        if (path.back() == '/')
            fs::create_directories(dir / "src" / path);
        else {
            fs::create_directories((dir / "src" / path).parent_path());
            write_file(dir / "src" / path, bytes);
        }
    }
    // Byte order of the whole paths: "." (0x2e) before "/" (0x2f) before
    // "0", capitals before small letters; empty folders add nothing.
    const std::vector<Entry> scr = {{"scr/Z", "upper"},   {"scr/a.txt", "a"}, {"scr/a/z", "z"}, {"scr/a0", "0"},
                                    {"scr/b.dat", "b"}, {"scr/deep/er/x", "x"}};
    std::vector<Entry> scr_then_top = scr;
    scr_then_top.push_back({"top", "top"});
    const struct {
        std::vector<std::string> operands;
        std::vector<Entry> entries;
    } cases[] = {
        {{"scr"}, scr},
        {{"scr/", "top"}, scr_then_top},            // a trailing slash is not stored
        {{"top", "scr/a/z", "scr/empty"}, {{"top", "top"}, {"scr/a/z", "z"}}},
        {{"."}, scr_then_top},                       // under their own paths, not ./scr/...
        {{"scr/deep"}, {{"scr/deep/er/x", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operands.front());
        std::vector<std::string> args = {"-C", "src", "--create=" + utf8_path(dir / "new.pak")};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        expect_run(run_pakrend(dir.path(), args), 0, "");
        EXPECT_EQ(read_file(dir / "new.pak"), build_archive(c.entries));
    }
    // The archive made inside the folder it is made of, made again: the
    // older one is what is replaced, not one of its files. Named as a file,
    // it is still refused.
    expect_run(run_pakrend(dir / "src", {"--create=scr.pak", "scr"}), 0, "");
    expect_run(run_pakrend(dir / "src", {"--create=scr/again.pak", "."}), 0, "");
    expect_run(run_pakrend(dir / "src", {"--create=scr/again.pak", "."}), 0, "");
    std::vector<Entry> with_first = scr;
    with_first.insert(with_first.begin(), {"scr.pak", build_archive(scr)}); // "." before "/"
    with_first.push_back({"top", "top"});
    EXPECT_EQ(read_file(dir / "src/scr/again.pak"), build_archive(with_first));
    expect_run(run_pakrend(dir / "src", {"--create=scr.pak", "scr.pak"}), failure,
               "Could not write scr.pak (would overwrite an input)\n");
}

TEST(Create, NamesAreStoredInTheEncodingAsked)
{
    // "テスト" in UTF-8 on disk, stored in Shift-JIS (code page 932).
    const std::string utf8 = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
    const std::string sjis = "\x83\x65\x83\x58\x83\x67";
    TempDir dir;
    fs::create_directories(dir / "work/scr");
    const auto u8 = [](const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); };
    write_file(dir / "work/scr" / u8(utf8), "jp");
    write_file(dir / "work/plain", "p");
    expect_run(run_pakrend(dir.path(), {"-C", "work", "--create=new.pak", "--name-encoding=CP932", "plain", "scr"},
                           false, utf8_locale()),
               0, "");
    EXPECT_EQ(read_file(dir / "new.pak"), build_archive({{"plain", "p"}, {"scr/" + sjis, "jp"}}));
    expect_run(run_pakrend(dir.path(), {"-C", "back", "--name-encoding=CP932", "new.pak"}, false, utf8_locale()), 0, "");
    EXPECT_EQ(tree(dir / "back"), (Files{{"plain", "p"}, {"scr/", ""}, {"scr/" + utf8, "jp"}}));
    // A name the encoding cannot hold, or holds only as another name's
    // bytes (the wave dash U+301C is stored as 81 60, which reads back as
    // the fullwidth tilde U+FF5E): nothing written.
    for (const std::string name : {"caf\xc3\xa9", "a\xe3\x80\x9c"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dir / "work/odd");
        fs::create_directories(dir / "work/odd");
        write_file(dir / "work/odd" / u8(name), "odd");
        expect_run(run_pakrend(dir.path(), {"-C", "work", "--create=other.pak", "--name-encoding=CP932", "odd"},
                               false, utf8_locale()),
                   failure, "", "Could not add odd/" + name + " (name not representable in the archive's encoding)\n");
        EXPECT_FALSE(fs::exists(dir / "other.pak"));
    }
}

TEST(Create, TakesTheConventionsOfArchiversThatCreate)
{
    // --exclude and --include on the stored paths, a pattern with no "/"
    // on each one's last component too, so that a folder it names is not
    // walked into; -v prints each stored name, in table order, whatever
    // the threads; a leading "./" is not stored.
    TempDir dir;
    for (const std::string path : {".git/config", "scr/.git/HEAD", "scr/a.txt", "scr/b.dat", "top.txt"}) {
        fs::create_directories((dir / "src" / path).parent_path());
        write_file(dir / "src" / path, path);
    }
    const auto entries = [](std::vector<std::string> paths) {
        std::vector<Entry> out;
        for (const std::string& path : paths)
            out.push_back({path, path});
        return out;
    };
    const struct {
        std::vector<std::string> args;
        std::vector<Entry> entries;
        std::string out;
    } cases[] = {
        {{"--exclude=.git", "."}, entries({"scr/a.txt", "scr/b.dat", "top.txt"}), ""},
        {{"--exclude=scr/.git", "--exclude=*.dat", "."}, entries({".git/config", "scr/a.txt", "top.txt"}), ""},
        {{"--include=*.txt", "."}, entries({"scr/a.txt", "top.txt"}), ""},
        {{"--include=scr/*", "--exclude=.git", "scr", "top.txt"}, entries({"scr/a.txt", "scr/b.dat"}), ""},
        {{"-v", "./scr/a.txt", ".//top.txt", "./scr/"}, entries({"scr/a.txt", "top.txt", "scr/.git/HEAD", "scr/a.txt", "scr/b.dat"}),
         "scr/a.txt\ntop.txt\nscr/.git/HEAD\nscr/a.txt\nscr/b.dat\n"},
        {{"-v", "-j8", "--exclude=.git", "."}, entries({"scr/a.txt", "scr/b.dat", "top.txt"}),
         "scr/a.txt\nscr/b.dat\ntop.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        std::vector<std::string> args = {"-C", "src", "--create=new.pak"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // -v says first whether pakrend is confined.
        expect_run(run_pakrend(dir.path(), args), 0, c.out, c.args.front() == "-v" ? sandbox_note() : "");
        EXPECT_EQ(read_file(dir / "new.pak"), build_archive(c.entries));
    }
    // An include that takes nothing is told, and fails the run; the archive
    // holds what the rest took.
    expect_run(run_pakrend(dir.path(), {"-C", "src", "--create=new.pak", "--include=*.png", "--include=*.dat", "."}),
               failure, "", "pakrend: no entry of new.pak matches '*.png'\n");
    EXPECT_EQ(read_file(dir / "new.pak"), build_archive(entries({"scr/b.dat"})));
}

TEST(Create, ANameTooLongOnceConvertedSaysSo)
{
    // 27 bytes in UTF-8, 38 in UTF-7.
    const std::string name = "caf" + std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                                  "\xc3\xa9\xc3\xa9\xc3\xa9");
    TempDir dir;
    write_file(dir.path() / fs::path(std::u8string(name.begin(), name.end())), "x");
    const RunResult run =
        run_pakrend(dir.path(), {"--create=new.pak", "--name-encoding=UTF-7", name}, false, utf8_locale());
    if (run.err.find("unknown name encoding") != std::string::npos)
        GTEST_SKIP() << "no UTF-7 conversion here";
    expect_run(run, failure, "", "Could not add " + name + " (name longer than 28 bytes in the archive's encoding)\n");
    EXPECT_FALSE(fs::exists(dir / "new.pak"));
}

TEST(Create, LinksInTheWorkFolderAreFollowedWhileTheyStayInside)
{
    // One rule for a rebuild and a new archive alike: a link to a file or a
    // folder is followed where it stays beneath the folder read from, and
    // refused where it leads out (or, where the system cannot tell,
    // always).
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    const bool follows = pakrend::pak::platform::follows_links_beneath();
    const struct {
        const char* what;
        std::function<void(const fs::path& work)> link;
        std::string err; // when followed
    } cases[] = {
        {"a file link inside",
         [](const fs::path& work) {
             write_file(work / "real-a", "edited a");
             fs::remove(work / "a");
             fs::create_symlink("real-a", work / "a");
         },
         ""},
        {"a folder link inside",
         [](const fs::path& work) {
             fs::rename(work / "sub", work / "real-sub");
             write_file(work / "real-sub/b", "edited b");
             fs::create_directory_symlink("real-sub", work / "sub");
         },
         ""},
        {"a file link leading out",
         [](const fs::path& work) {
             write_file(work / "../outside", "secret");
             fs::remove(work / "a");
             fs::create_symlink("../outside", work / "a");
         },
         "Could not add a (path leaves the current directory)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::vector<Entry> original = {{"a", "first"}, {"sub/b", "second"}};
        write_file(dir / "orig.pak", build_archive(original));
        fs::create_directory(dir / "work");
        expect_run(run_pakrend(dir.path(), {"-p", "-C", "work", "orig.pak"}), 0, "");
        c.link(dir / "work");
        const std::vector<Entry> edited = {{"a", read_file(dir / "work/a")}, {"sub/b", read_file(dir / "work/sub/b")}};
        for (const bool like : {true, false}) {
            SCOPED_TRACE(like ? "--like" : "--create");
            fs::remove(dir / "new.pak");
            const RunResult run = run_pakrend(dir.path(), like ? std::vector<std::string>{"-C", "work", "--create=new.pak", "--like=orig.pak"}
                                                              : std::vector<std::string>{"-C", "work", "--create=new.pak", "a", "sub/b"});
            if (!follows || !c.err.empty()) {
                // Where links cannot be told apart, every one is refused.
                const bool folder_link = !follows && std::string(c.what) == "a folder link inside";
                std::string err = "Could not add " + std::string(folder_link ? "sub/b" : "a") +
                                  " (path leaves the current directory)\n";
                // A link an update cannot follow stands where the archive
                // has a folder as a file would: the rebuild like it says so.
                if (folder_link && like)
                    err += "pakrend: sub is a file here, where orig.pak has a folder, and no sub.pakrend-new stands "
                           "beside it: extracting orig.pak into work again writes its version there, for the "
                           "rebuild to take\n";
                expect_run(run, failure, err);
                EXPECT_FALSE(fs::exists(dir / "new.pak"));
            } else {
                expect_run(run, 0, "");
                EXPECT_EQ(read_file(dir / "new.pak"), build_archive(edited));
            }
        }
    }
#endif
}

TEST(Create, VerboseNamesTheFilesARebuildTakes)
{
    // -v prints each file read, as the work folder names it, in table
    // order; an entry that keeps the original's bytes (a missing file with
    // --keep-missing, or an earlier entry of a name used twice) prints
    // nothing.
    Shape s{"verbose", std::string(12, '\0'), {{"same", "1"}, {"b", "2"}, {"./same", "3"}, {"gone", "4"}},
            std::string(28, '\0'), "", ""};
    TempDir dir;
    write_file(dir / "orig.pak", s.bytes());
    fs::create_directory(dir / "work");
    expect_run(run_pakrend(dir.path(), {"-C", "work", "orig.pak"}), 0, "");
    fs::remove(dir / "work/gone");
    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        expect_run(run_pakrend(dir.path(), {jobs, "-v", "-C", "work", "--create=new.pak", "--like=orig.pak",
                                            "--keep-missing"}),
                   0, "b\nsame\n", sandbox_note());
        EXPECT_EQ(read_file(dir / "new.pak"), s.bytes());
    }
}

struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string err;
};

// Runs each refused --create in a directory holding what the cases name, and
// checks that no archive is left and an existing one is kept.
void expect_refused(const std::vector<Refusal>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "ok", "ok");
        write_file(dir / "orig.pak", build_archive({{"ok", "ok"}}));
        fs::create_directory(dir / "dir");
        fs::create_hard_link(dir / "ok", dir / "ok-too");
#ifdef _WIN32
        write_file(dir / "huge", "");
        fs::resize_file(dir / "huge", std::uintmax_t{1} << 32);
#else
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(::truncate((dir / "ok").c_str(), 2), 0);
        {
            const int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0); // sparse: no disk
            ::close(fd);
        }
#endif
        const bool existed = std::string(c.what) == "itself as an input";
        if (existed)
            write_file(dir / "new.pak", "an older archive");
        expect_run(run_pakrend(dir.path(), c.args), failure, c.err);
        if (existed)
            EXPECT_EQ(read_file(dir / "new.pak"), "an older archive");
        else
            EXPECT_FALSE(fs::exists(dir / "new.pak"));
        for (const auto& item : fs::directory_iterator(dir.path()))
            EXPECT_NE(item.path().filename().string().rfind(".pakrend-", 0), 0u) << item.path();
        EXPECT_EQ(read_file(dir / "orig.pak"), build_archive({{"ok", "ok"}}));
    }
}

TEST(Create, RefusesAndLeavesNoArchive)
{
    expect_refused({
        {"a name too long", {"-c", "new.pak", "ok", std::string(29, 'n')},
         "Could not add " + std::string(29, 'n') + " (name longer than 28 bytes)\n"},
        {"an absolute name", {"-c", "new.pak", "ok", "/etc/hostname"},
         "Could not add /etc/hostname (absolute path; give it relative to the folder read from)\n"},
        {"a parent directory", {"-c", "new.pak", "../x"}, "Could not add ../x (path leaves the current directory)\n"},
        // Too long is told first, whatever else is wrong with the name.
        {"a long parent directory", {"-c", "new.pak", "../" + std::string(26, 'n')},
         "Could not add ../" + std::string(26, 'n') + " (name longer than 28 bytes)\n"},
        {"a missing file", {"-c", "new.pak", "ok", "missing"}, "Could not open missing (No such file or directory)\n"},
        {"past 4 GiB", {"-c", "new.pak", "ok", "huge"}, "Could not write new.pak (archive too large for the format)\n"},
        {"itself as an input", {"-c", "new.pak", "ok", "new.pak"}, "Could not write new.pak (would overwrite an input)\n"},
        {"over its original", {"-c", "orig.pak", "--like", "orig.pak"}, "Could not write orig.pak (would overwrite an input)\n"},
        {"over a hard link to an input", {"-c", "ok-too", "ok"}, "Could not write ok-too (would overwrite an input)\n"},
    });
}

TEST(Create, RefusesAndLeavesNoArchiveForAFifo)
{
#ifdef _WIN32
    GTEST_SKIP() << "a FIFO as an input: " << no_fifos_here;
#else
    expect_refused({
        {"a FIFO", {"-c", "new.pak", "fifo"}, "Could not add fifo (not a regular file)\n"},
        {"a folder holding a FIFO", {"-c", "new.pak", "."}, "Could not add fifo (not a regular file)\n"},
    });
#endif
}

TEST(Create, AFailedWriteKeepsTheOlderArchive)
{
    // Under a 4 KiB file size limit the new archive cannot be written: the
    // older one stays as it was, and no temporary file is left.
#ifdef _WIN32
    GTEST_SKIP() << no_rlimits_here;
#else
    TempDir dir;
    write_file(dir / "big", std::string(8192, 'b'));
    write_file(dir / "new.pak", "an older archive");
    const RunResult run = run_pakrend(dir.path(), {"-c", "new.pak", "big"}, false, [] {
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    expect_run(run, failure, "Could not write new.pak (File too large)\n");
    EXPECT_EQ(tree(dir.path()), (Files{{"big", std::string(8192, 'b')}, {"new.pak", "an older archive"}}));
#endif
}

TEST(Create, InputsAreReadBeneathTheirDirectory)
{
    // Links in -C DIR that lead out of it, as the last component or a
    // directory part, absolute or relative, are refused as extraction
    // refuses them; a link that stays inside is followed where the system
    // can tell (openat2), and refused where it cannot.
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    TempDir dir;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "secret");
    write_file(dir / "secret/key", "secret");
    write_file(dir / "work/ok", "ok");
    fs::create_symlink("../secret/key", dir / "work/key");
    fs::create_directory_symlink("../secret", dir / "work/sub");
    fs::create_symlink("/etc/hostname", dir / "work/abs");
    fs::create_symlink("ok", dir / "work/in");
    for (const std::string name : {"key", "sub/key", "abs"}) {
        SCOPED_TRACE(name);
        expect_run(run_pakrend(dir.path(), {"--create", "out.pak", "-C", "work", "ok", name}), failure,
                   "Could not add " + name + " (path leaves the current directory)\n");
        expect_run(run_pakrend(dir / "work", {"--create", "../out.pak", "ok", name}), failure,
                   "Could not add " + name + " (path leaves the current directory)\n");
        EXPECT_FALSE(fs::exists(dir / "out.pak"));
    }
    // Found in a folder, the same links are refused the same way; the
    // first in byte order is told.
    expect_run(run_pakrend(dir.path(), {"--create", "out.pak", "-C", "work", "."}), failure,
               "Could not add abs (path leaves the current directory)\n");
    EXPECT_FALSE(fs::exists(dir / "out.pak"));
    const RunResult inside = run_pakrend(dir.path(), {"--create", "out.pak", "-C", "work", "in"});
    if (pakrend::pak::platform::follows_links_beneath()) {
        expect_run(inside, 0, "");
        EXPECT_EQ(read_file(dir / "out.pak"), build_archive({{"in", "ok"}}));
    } else {
        expect_run(inside, failure, "Could not add in (path leaves the current directory)\n");
    }
#endif
}

} // namespace
