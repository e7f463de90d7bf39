// End-to-end: the built pakrend run in a fresh directory. Every test checks
// the exit status, that standard output stays empty, standard error byte for
// byte, and exactly the files left behind.
#include "pak/platform.h"
#include "pak_writer.h"
#include "test_support.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace pak_test;

constexpr int failure = failure_status; // main's -1 as the exit status shows it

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

TEST(CommandLine, WithoutAnArchivePrintsUsage)
{
    TempDir dir;
    expect_run(run_pakrend(dir.path(), {}), failure, usage_for(PAKREND_PATH));
    EXPECT_EQ(tree(dir.path()), Files{});
}

TEST(CommandLine, WithoutAnArchivePrintsUsageEvenWithNoArgv0)
{
#ifdef _WIN32
    GTEST_SKIP() << "with no argv[0]: " << no_empty_argv_here;
#else
    TempDir dir;
    expect_run(run_pakrend(dir.path(), {}, /*empty_argv=*/true), failure, usage_for("pakrend"));
    EXPECT_EQ(tree(dir.path()), Files{});
#endif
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
#ifdef _WIN32
    // Stored names are text in the ANSI code page there.
    const std::string high_written = ansi_to_utf8(high_name);
#else
    const std::string high_written = high_name;
#endif
    Files expected = {
        {"readme.txt", "hello\n"}, {"empty", ""},     {"bytes.bin", binary},
        {full_name, "28"},         {std::string(27, 'n'), "27"},
        {high_written, "high bytes"}, {"dotted", "dot slash"},
    };
    expected["data.pak"] = read_file(ws.dir / "data.pak");
    EXPECT_EQ(ws.files(), expected);

#ifndef _WIN32 // no mode bits there
    struct stat st;
    ASSERT_EQ(::stat((ws.dir / "readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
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

TEST(Extract, AFileThatHoldsTheEntrysBytesAlreadyIsLeftAsItIs)
{
    // Re-extracting over earlier output: an identical regular file keeps its
    // inode, links, mode and times; one that differs (if only in a byte),
    // a set-user-ID one and a link to an identical file are replaced, as
    // any existing name is. In both forms (the second with the plain
    // extraction's rule: --overwrite, or no record), on one thread and on
    // several.
#ifdef _WIN32
    GTEST_SKIP() << no_modes_here << "; " << no_links_here;
#else
    namespace fs = std::filesystem;
    const std::vector<Entry> entries = {{"same", "the same bytes"}, {"linked", "linked bytes"},
                                        {"differs", "new content!"}, {"setuid", "program"},
                                        {"link", "the same bytes"}, {"empty", ""}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"data.pak"}, {"-j", "1", "-v", "--overwrite", "data.pak"},
          {"-j", "4", "-v", "--no-record", "data.pak"}}) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "the first form");
        Workspace ws(build_archive(entries));
        write_file(ws.dir / "same", "the same bytes");
        write_file(ws.dir / "linked", "linked bytes");
        fs::create_hard_link(ws.dir / "linked", ws.dir / "other-name");
        write_file(ws.dir / "differs", "old content!"); // the same size
        write_file(ws.dir / "setuid", "program");
        write_file(ws.dir / "target", "the same bytes");
        fs::create_symlink("target", ws.dir / "link");
        write_file(ws.dir / "empty", "");
        ASSERT_EQ(::chmod((ws.dir / "same").c_str(), 0644), 0);
        ASSERT_EQ(::chmod((ws.dir / "setuid").c_str(), 04755), 0);
        const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        struct stat before[3];
        int i = 0;
        for (const char* name : {"same", "linked", "empty"}) {
            ASSERT_EQ(::utimensat(AT_FDCWD, (ws.dir / name).c_str(), old_times, 0), 0);
            ASSERT_EQ(::stat((ws.dir / name).c_str(), &before[i++]), 0);
        }

        const bool verbose = args.size() > 1;
        expect_run(ws.run(args), 0, verbose ? "same\nlinked\ndiffers\nsetuid\nlink\nempty\n" : "",
                   verbose ? sandbox_note() : "");
        i = 0;
        for (const char* name : {"same", "linked", "empty"}) {
            struct stat after;
            ASSERT_EQ(::stat((ws.dir / name).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before[i].st_ino) << name;
            EXPECT_EQ(after.st_mode, before[i].st_mode) << name;
            EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << name;
            EXPECT_EQ(after.st_nlink, before[i].st_nlink) << name;
            ++i;
        }
        // A replacement has the mode of any new file: 0600 in the first
        // form, 0666 less the umask in the option form.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        struct stat st;
        ASSERT_EQ(::stat((ws.dir / "setuid").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, verbose ? 0666u & ~mask : 0600u);
        Files expected = {{"data.pak", build_archive(entries)}, {"other-name", "linked bytes"},
                          {"target", "the same bytes"}};
        for (const Entry& entry : entries)
            expected[entry.name] = entry.data;
        EXPECT_EQ(ws.files(), expected); // "link" is a file now, its target untouched
    }
#endif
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

// Each case named after what it shows: "second entry runs past the end"
// becomes Damaged/ExtractFailure.StopsWithOneMessage/SecondEntryRunsPastTheEnd.
std::string case_name(const ::testing::TestParamInfo<Failure>& info)
{
    return test_name(info.param.what);
}

INSTANTIATE_TEST_SUITE_P(Damaged, ExtractFailure, ::testing::ValuesIn(failures()), case_name);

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

TEST(ExtractFailure, AFileSizeLimitIsAFailedWrite)
{
#ifdef _WIN32
    GTEST_SKIP() << no_rlimits_here;
#else
    // Under a 4 KiB limit the kernel sends SIGXFSZ and fails the write with
    // EFBIG; pakrend reports it rather than die. Neither the new file nor
    // the temporary file for a replaced one is left, and the old file stays.
    for (const bool old_file : {false, true}) {
        SCOPED_TRACE(old_file ? "replacing" : "new");
        Workspace ws(build_archive({{"a", "1"}, {"big", std::string(8192, 'b')}, {"c", "3"}}));
        if (old_file)
            write_file(ws.dir / "big", "old contents");
        const RunResult run = run_pakrend(ws.dir.path(), {"data.pak"}, false, [] {
            const struct rlimit limit = {4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        expect_run(run, failure, "Could not write big (File too large)\n");
        Files left = {{"data.pak", read_file(ws.dir / "data.pak")}, {"a", "1"}};
        if (old_file)
            left["big"] = "old contents";
        EXPECT_EQ(ws.files(), left);
    }
#endif
}

TEST(ExtractFailure, AFullDiskIsAFailedWrite)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no mount namespaces or tmpfs to fill";
#else
    // A 64 KiB tmpfs, mounted in a mount namespace of this test's own
    // process (each test runs in a process of its own), so nothing outside
    // sees it. The archive lies outside it.
    TempDir archive_dir;
    const std::string archive = build_archive({{"a", "1"}, {"big", std::string(256 << 10, 'b')}, {"c", "3"}});
    write_file(archive_dir / "data.pak", archive);
    TempDir dir;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    for (const bool old_file : {false, true}) {
        SCOPED_TRACE(old_file ? "replacing" : "new");
        if (old_file)
            write_file(dir / "big", "old contents");
        expect_run(run_pakrend(dir.path(), {(archive_dir / "data.pak").string()}), failure,
                   "Could not write big (No space left on device)\n");
        Files left = {{"a", "1"}};
        if (old_file)
            left["big"] = "old contents";
        EXPECT_EQ(tree(dir.path()), left);
        std::filesystem::remove(dir / "a");
    }
    ::umount2(dir.path().c_str(), MNT_DETACH);
#endif
}

// The directory an extraction runs in (work) sits beside one it must never
// touch (outside).
struct Neighbourhood {
    TempDir root;
    std::filesystem::path work = root / "work";
    std::filesystem::path outside = root / "outside";
    Neighbourhood()
    {
        std::filesystem::create_directory(work);
        std::filesystem::create_directory(outside);
        write_file(outside / "victim", "not yours");
    }
    Files outside_files() const { return tree(outside); }
};

// Something standing in work under an entry's name before the run.
struct InTheWay {
    std::string name;
    std::string data; // the entry's bytes, which replace it
    std::function<void(const Neighbourhood&)> plant;
};

// Extracts one archive with an entry for each of `in_the_way`, in turn, into
// work where each already stands: every one is replaced by its entry, and
// nothing outside changes.
void expect_replaced(const Neighbourhood& n, const std::vector<InTheWay>& in_the_way)
{
    std::vector<Entry> entries;
    for (const InTheWay& w : in_the_way)
        entries.push_back({w.name, w.data});
    const std::string archive = build_archive(entries);
    write_file(n.work / "data.pak", archive);
    for (const InTheWay& w : in_the_way)
        w.plant(n);
    if (::testing::Test::HasFatalFailure())
        return;

    expect_run(run_pakrend(n.work, {"data.pak"}), 0, "");
    Files expected = {{"data.pak", archive}};
    for (const InTheWay& w : in_the_way)
        expected[w.name] = w.data;
    EXPECT_EQ(tree(n.work), expected);
    EXPECT_EQ(n.outside_files(), (Files{{"victim", "not yours"}}));
}

const InTheWay hard_link{"hard", "3", [](const Neighbourhood& at) {
                             std::filesystem::create_hard_link(at.outside / "victim",
                                                               at.work / "hard");
                         }};

TEST(Extract, ExistingNamesAreReplacedNotWrittenThrough)
{
    Neighbourhood n;
    expect_replaced(n, {hard_link});
}

TEST(Extract, ExistingNamesAreReplacedNotWrittenThroughLinksFifosAndDevices)
{
#ifdef _WIN32
    GTEST_SKIP() << "links, FIFOs, devices and set-user-ID files in the way: " << no_links_here
                 << "; " << no_fifos_here << "; " << no_modes_here;
#else
    // All in one archive, the hard link among them.
    namespace fs = std::filesystem;
    Neighbourhood n;
    expect_replaced(
        n, {{"link", "1",
             [](const Neighbourhood& at) {
                 fs::create_symlink("../outside/victim", at.work / "link");
             }},
            {"dangling", "2",
             [](const Neighbourhood& at) {
                 fs::create_symlink("../outside/new", at.work / "dangling");
             }},
            hard_link,
            {"fifo", "4",
             [](const Neighbourhood& at) { // opening it would hang
                 ASSERT_EQ(::mkfifo((at.work / "fifo").c_str(), 0600), 0);
             }},
            {"device", "5",
             [](const Neighbourhood& at) { fs::create_symlink("/dev/full", at.work / "device"); }},
            {"setuid", "6", [](const Neighbourhood& at) {
                 write_file(at.work / "setuid", "program");
                 ASSERT_EQ(::chmod((at.work / "setuid").c_str(), 04755), 0);
             }}});
    struct stat st;
    ASSERT_EQ(::stat((n.work / "setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

TEST(Extract, ALinkedDirectoryThatStaysInsideIsFollowed)
{
#ifdef _WIN32
    GTEST_SKIP() << "on Windows every link or junction among the directory parts is refused";
#endif
    if (!pakrend::pak::platform::follows_links_beneath())
        GTEST_SKIP() << "without openat2 every linked directory part is refused";
    Workspace ws(build_archive({{"inside/x", "7"}}));
    std::filesystem::create_directory(ws.dir / "sub");
    std::filesystem::create_symlink("sub", ws.dir / "inside");
    expect_run(ws.run(), 0, "");
    EXPECT_EQ(read_file(ws.dir / "sub/x"), "7");
}

TEST(ExtractFailure, ALinkedDirectoryLeadingOutsideIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#endif
    Neighbourhood n;
    const std::string archive = build_archive({{"a", "1"}, {"out/z", "x"}});
    write_file(n.work / "data.pak", archive);
    std::filesystem::create_symlink("../outside", n.work / "out");
    expect_run(run_pakrend(n.work, {"data.pak"}), failure,
               "Could not write out/z (path leaves the current directory)\n");
    EXPECT_EQ(tree(n.work), (Files{{"data.pak", archive}, {"a", "1"}, {"out", "-> ../outside"}}));
    EXPECT_EQ(n.outside_files(), (Files{{"victim", "not yours"}}));
}

TEST(ExtractFailure, ControlBytesInANameArePrintedEscaped)
{
    Workspace ws(build_archive({{"q/\x1b]2;pwned\x07", "x"}, {"x\ny", "x"}}));
#ifdef _WIN32
    // Control bytes are no part of a Windows name: refused before any lookup.
    expect_run(ws.run(), failure, "Could not write q/\\033]2;pwned\\a (name not allowed on Windows)\n");
#else
    expect_run(ws.run(), failure, "Could not open q/\\033]2;pwned\\a (No such file or directory)\n");
#endif
}

TEST(ExtractFailure, ANameIsPrintedAsStoredWhenItHoldsNoControl)
{
    // A backslash, and the 0x5C that ends "表" (95 5C) and "ソ" (83 5C) in
    // Shift-JIS, are printed as the bytes they are.
    for (const std::string& name : {std::string("nodir/\x95\x5c\x8e\xa6.txt"), std::string("nodir/\x83\x5c.txt"),
                                   std::string("nodir/a\\b")}) {
        Workspace ws(build_archive({{"a", "1"}, {name, "2"}}));
#ifdef _WIN32
        // Read in the ANSI code page, as Windows reads any stored name.
        const std::string shown = ansi_to_utf8(name);
#else
        const std::string shown = name;
#endif
        expect_run(ws.run(), failure, "Could not open " + shown + " (No such file or directory)\n");
        EXPECT_EQ(ws.files(), (Files{{"data.pak", build_archive({{"a", "1"}, {name, "2"}})}, {"a", "1"}}));
    }
}

TEST(ExtractFailure, APipeAsTheArchive)
{
    // A FIFO cannot be read at offsets. With no writer, opening it must not
    // wait for one; with an archive waiting in it, the answer is the same.
#ifdef _WIN32
    GTEST_SKIP() << no_fifos_here;
#else
    for (const bool fed : {false, true}) {
        TempDir dir;
        ASSERT_EQ(::mkfifo((dir / "p.pak").c_str(), 0600), 0);
        int writer = -1;
        if (fed) {
            writer = ::open((dir / "p.pak").c_str(), O_RDWR); // does not block on Linux
            const std::string bytes = build_archive({{"a", "1"}});
            ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        expect_run(run_pakrend(dir.path(), {"p.pak"}), failure, "Could not read p.pak (Illegal seek)\n");
        if (writer >= 0)
            ::close(writer);
    }
#endif
}

TEST(Extract, AnArchiveOnABlockDevice)
{
    // A block device's st_size is 0: its size comes from seeking to its end.
    // A loop device over a file holding an archive stands in for a disk.
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no loop devices to stand in for a disk";
#else
    TempDir dir;
    std::string archive = build_archive({{"a", "on a disk"}});
    archive.resize(64 << 10, '\0'); // a loop device's size is whole sectors
    write_file(dir / "disk.img", archive);
    const std::string attach = "losetup --find --show " + (dir / "disk.img").string() + " 2>/dev/null";
    FILE* pipe = ::popen(attach.c_str(), "r");
    char device[256] = {};
    const bool attached = pipe && std::fgets(device, sizeof device, pipe) != nullptr;
    if (pipe)
        ::pclose(pipe);
    if (!attached)
        GTEST_SKIP() << "no loop device can be set up here";
    std::string path(device);
    path.erase(path.find_last_not_of('\n') + 1);
    TempDir out;
    expect_run(run_pakrend(out.path(), {path}), 0, "");
    EXPECT_EQ(tree(out.path()), (Files{{"a", "on a disk"}}));
    EXPECT_EQ(std::system(("losetup -d " + path).c_str()), 0);
#endif
}

// Extracts an archive whose one entry is named link.pak, where link.pak is
// already the archive under another name: a hard link, or a symbolic link
// leading to it. It stays as it was, and so does the archive.
void expect_archive_kept_through(bool hard)
{
    const std::string archive = build_archive({{"link.pak", "overwritten"}});
    Workspace ws(archive);
    if (hard)
        std::filesystem::create_hard_link(ws.dir / "data.pak", ws.dir / "link.pak");
    else
        std::filesystem::create_symlink("data.pak", ws.dir / "link.pak");
    expect_run(ws.run(), failure, "Could not write link.pak (would overwrite the archive)\n");
    EXPECT_EQ(ws.files(), (Files{{"data.pak", archive},
                                 {"link.pak", hard ? archive : "-> data.pak"}}));
}

TEST(ExtractFailure, TheArchiveThroughAnotherName)
{
    expect_archive_kept_through(/*hard=*/true);
}

TEST(ExtractFailure, TheArchiveThroughASymbolicLink)
{
#ifdef _WIN32
    GTEST_SKIP() << "the symbolic link: " << no_links_here;
#else
    expect_archive_kept_through(/*hard=*/false);
#endif
}

} // namespace

namespace {

TEST(CommandLine, JobsComeBeforeTheArchive)
{
    // -j N, -jN, --jobs=N and --jobs N, then the usual arguments: the same
    // files, whatever the number of threads.
    const std::vector<Entry> entries = {{"a.edt", "1"}, {"b", "2"}, {"c", "3"}, {"a.edt", "4"}};
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-j", "1"}, {"-j8"}, {"--jobs=3"}, {"--jobs", "2"}, {"-j", "2", "--"}}) {
        Workspace ws(build_archive(entries));
        std::vector<std::string> args = options;
        args.push_back("data.pak");
        args.push_back("-rename");
        expect_run(ws.run(args), 0, "");
        EXPECT_EQ(ws.files(), (Files{{"data.pak", build_archive(entries)}, {"a_edt.edt", "4"},
                                     {"b", "2"}, {"c", "3"}}));
    }
}

TEST(CommandLine, ABadJobCountIsRefusedBeforeAnythingIsOpened)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-j", "0", "data.pak"}, "pakrend: invalid number of threads '0' (1 to 64) (see pakrend --help)\n"},
        {{"-j65", "data.pak"}, "pakrend: invalid number of threads '65' (1 to 64) (see pakrend --help)\n"},
        {{"--jobs=x", "data.pak"}, "pakrend: invalid number of threads 'x' (1 to 64) (see pakrend --help)\n"},
        {{"-j"}, "pakrend: option '-j' needs an argument (see pakrend --help)\n"},
    };
    for (const auto& c : cases) {
        Workspace ws(build_archive({{"a", "1"}}));
        expect_run(ws.run(c.args), failure, c.err);
        EXPECT_EQ(ws.files().size(), 1u);
    }
}

} // namespace
