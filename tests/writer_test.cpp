// The writer: names resolved beneath one directory, existing objects replaced
// rather than written through, and nothing partial left by a failure at any
// call.
#include "cli/messages.h"
#include "file_system_double.h"
#include "pak/pak_archive.h"
#include "pak/platform.h"
#include "pak/writer.h"
#include "pak_writer.h"
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <utility>
#include <gtest/gtest.h>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace pakrend;
using namespace pak_test;
using pak::Action;
using pak::Reason;
namespace fs = std::filesystem;

// root/work is the output directory, holding the archive; root/outside must
// never change, whatever stands in work under an entry's name.
struct Rooted {
    TempDir root;
    fs::path work = root / "work";
    fs::path outside = root / "outside";
    int directory = -1;
    int archive = -1;
#ifdef _WIN32
    pak::platform::FileStatus archive_stat;
#else
    struct stat archive_stat {};
#endif

    Rooted()
    {
        fs::create_directory(work);
        fs::create_directory(outside);
        fs::create_directory(work / "sub");
        write_file(work / "data.pak", "NEW DATA");
        write_file(outside / "victim", "outside, untouched");
#ifdef _WIN32
        // C runtime descriptors over handles, as pakrend opens them.
        EXPECT_EQ(pak::platform::open_directory(utf8_path(work), directory), 0);
        EXPECT_EQ(pak::platform::open_file(utf8_path(work / "data.pak"), archive), 0);
        EXPECT_EQ(pak::platform::status(archive, archive_stat), 0);
#else
        directory = ::open(work.c_str(), O_PATH | O_DIRECTORY);
        archive = ::open((work / "data.pak").c_str(), O_RDONLY);
        EXPECT_GE(directory, 0);
        EXPECT_GE(archive, 0);
        EXPECT_EQ(::fstat(archive, &archive_stat), 0);
#endif
    }
    ~Rooted()
    {
        pak::platform::close_file(directory);
        pak::platform::close_file(archive);
    }
    pak::Error write(pak::Writer& writer, const std::string& name)
    {
        return writer.write(name, archive, 0, 8).error; // "NEW DATA"
    }
    pak::Writer writer(pak::Resolution resolution)
    {
        pak::WriterOptions options;
        options.resolution = resolution;
        options.protected_files = {{archive_id(), Reason::overwrites_archive}};
        return pak::Writer(directory, options);
    }
    pak::platform::FileId archive_id() const
    {
#ifdef _WIN32
        return archive_stat.id;
#else
        return {static_cast<std::uint64_t>(archive_stat.st_dev),
                static_cast<std::uint64_t>(archive_stat.st_ino)};
#endif
    }
};

struct Existing {
    const char* what;
    std::function<void(Rooted&)> plant; // what stands in work before the write
    std::string name;
    // The outcome under each resolution: an error (Action::none for success)
    // and what work holds afterwards, besides data.pak and sub/.
    pak::Error beneath, walk;
    Files left_beneath, left_walk;
};

pak::Error ok() { return {}; }

// What can stand in the way on every system.
std::vector<Existing> existing_cases()
{
    using pak::Error;
    const Files written = {{"x", "NEW DATA"}};
    return {
        {"nothing", [](Rooted&) {}, "x", ok(), ok(), written, written},
        {"a longer file", [](Rooted& r) { write_file(r.work / "x", "old and longer contents"); },
         "x", ok(), ok(), written, written},
        {"a hard link to a file outside",
         [](Rooted& r) { fs::create_hard_link(r.outside / "victim", r.work / "x"); }, "x", ok(),
         ok(), written, written},
        {"a directory", [](Rooted& r) { fs::create_directory(r.work / "x"); }, "x",
         Error::system(Action::open, EISDIR, "x"), Error::system(Action::open, EISDIR, "x"),
         {{"x/", ""}}, {{"x/", ""}}},
        {"a missing directory", [](Rooted&) {}, "nodir/z",
         Error::system(Action::open, ENOENT, "nodir/z"),
         Error::system(Action::open, ENOENT, "nodir/z"), {}, {}},
        {"a hard link to the archive",
         [](Rooted& r) { fs::create_hard_link(r.work / "data.pak", r.work / "x"); }, "x",
         Error::fault(Action::write, Reason::overwrites_archive, "x"),
         Error::fault(Action::write, Reason::overwrites_archive, "x"), {{"x", "NEW DATA"}},
         {{"x", "NEW DATA"}}},
        {"the archive's own name", [](Rooted&) {}, "data.pak",
         Error::fault(Action::write, Reason::overwrites_archive, "data.pak"),
         Error::fault(Action::write, Reason::overwrites_archive, "data.pak"), {}, {}},
        {"a trailing slash", [](Rooted&) {}, "sub/", Error::system(Action::open, EISDIR, "sub/"),
         Error::system(Action::open, EISDIR, "sub/"), {}, {}},
#ifdef _WIN32
        {"a backslash between components", [](Rooted&) {}, "sub\\x", ok(), ok(),
         {{"sub/x", "NEW DATA"}}, {{"sub/x", "NEW DATA"}}},
        {"a trailing backslash", [](Rooted&) {}, "sub\\", Error::system(Action::open, EISDIR, "sub\\"),
         Error::system(Action::open, EISDIR, "sub\\"), {}, {}},
#endif
    };
}

#ifndef _WIN32
// What only POSIX systems can put in the way: symbolic links, a FIFO and a
// device.
std::vector<Existing> existing_posix_cases()
{
    using pak::Error;
    const Files written = {{"x", "NEW DATA"}};
    return {
        {"a link to a file outside",
         [](Rooted& r) { fs::create_symlink("../outside/victim", r.work / "x"); }, "x", ok(), ok(),
         written, written},
        {"a dangling link outside",
         [](Rooted& r) { fs::create_symlink("../outside/new", r.work / "x"); }, "x", ok(), ok(),
         written, written},
        {"a link to a device", [](Rooted& r) { fs::create_symlink("/dev/full", r.work / "x"); },
         "x", ok(), ok(), written, written},
        {"a FIFO", [](Rooted& r) { ASSERT_EQ(::mkfifo((r.work / "x").c_str(), 0600), 0); }, "x",
         ok(), ok(), written, written},
        {"a linked directory leading outside",
         [](Rooted& r) { fs::create_symlink("../outside", r.work / "out"); }, "out/z",
         Error::fault(Action::write, Reason::leaves_directory, "out/z"),
         Error::fault(Action::write, Reason::leaves_directory, "out/z"),
         {{"out", "-> ../outside"}}, {{"out", "-> ../outside"}}},
        {"a linked directory staying inside",
         [](Rooted& r) { fs::create_symlink("sub", r.work / "in"); }, "in/z", ok(),
         Error::fault(Action::write, Reason::leaves_directory, "in/z"),
         {{"in", "-> sub"}, {"sub/z", "NEW DATA"}}, {{"in", "-> sub"}}},
        {"a link to the archive", [](Rooted& r) { fs::create_symlink("data.pak", r.work / "x"); },
         "x", Error::fault(Action::write, Reason::overwrites_archive, "x"),
         Error::fault(Action::write, Reason::overwrites_archive, "x"), {{"x", "-> data.pak"}},
         {{"x", "-> data.pak"}}},
    };
}
#endif

void expect_error(const pak::Error& actual, const pak::Error& expected, const char* what)
{
    EXPECT_EQ(actual.action, expected.action) << what;
    EXPECT_EQ(actual.reason, expected.reason) << what;
    EXPECT_EQ(actual.error_number, expected.error_number) << what;
    if (expected) {
        EXPECT_EQ(actual.path, expected.path) << what;
    }
}

// Writes each case's name over what it plants, under both resolutions, and
// checks the outcome, what work holds, and that outside is untouched.
void expect_replaced_inside(const std::vector<Existing>& cases)
{
    for (const pak::Resolution resolution :
         {pak::Resolution::beneath, pak::Resolution::component_walk}) {
        // Where the system cannot resolve beneath in one call, the writer
        // walks the components, as with component_walk.
        const bool beneath =
            resolution == pak::Resolution::beneath && pak::platform::follows_links_beneath();
        for (const Existing& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (beneath ? ", beneath" : ", component walk"));
            Rooted r;
            c.plant(r);
            pak::Writer writer = r.writer(resolution);
            expect_error(r.write(writer, c.name), beneath ? c.beneath : c.walk, c.what);

            Files left = beneath ? c.left_beneath : c.left_walk;
            left["data.pak"] = "NEW DATA";
            left["sub/"] = "";
            EXPECT_EQ(tree(r.work), left);
            EXPECT_EQ(tree(r.outside), (Files{{"victim", "outside, untouched"}}));
#ifndef _WIN32
            struct stat st;
            if (::lstat((r.work / "x").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_ino != r.archive_stat.st_ino) {
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            }
#endif
        }
    }
}

TEST(Writer, ReplacesWhatExistsAndNeverLeavesItsDirectory)
{
    expect_replaced_inside(existing_cases());
}

TEST(Writer, ReplacesWhatExistsAndNeverLeavesItsDirectoryThroughLinksFifosAndDevices)
{
#ifdef _WIN32
    GTEST_SKIP() << "links, FIFOs and devices in the way: " << no_links_here << "; " << no_fifos_here;
#else
    expect_replaced_inside(existing_posix_cases());
#endif
}

TEST(Writer, ALinkedDirectoryWithAnAbsoluteTargetIsRefusedThoughInside)
{
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#endif
    for (const pak::Resolution resolution :
         {pak::Resolution::beneath, pak::Resolution::component_walk}) {
        Rooted r;
        fs::create_symlink(r.work / "sub", r.work / "abs");
        pak::Writer writer = r.writer(resolution);
        expect_error(r.write(writer, "abs/z"),
                     pak::Error::fault(Action::write, Reason::leaves_directory, "abs/z"), "abs/z");
        EXPECT_FALSE(fs::exists(r.work / "sub/z"));
    }
}

TEST(Writer, EachNameIsResolvedAfreshAfterTheEntriesBefore)
{
    // "lnk" leads to sub until the second entry replaces it with a file;
    // from then on "lnk/b" names a path through a file.
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#endif
    for (const pak::Resolution resolution :
         {pak::Resolution::beneath, pak::Resolution::component_walk}) {
        Rooted r;
        fs::create_symlink("sub", r.work / "lnk");
        pak::Writer writer = r.writer(resolution);
        if (resolution == pak::Resolution::beneath && pak::platform::follows_links_beneath()) {
            EXPECT_FALSE(r.write(writer, "lnk/a")); // the walk refuses every linked part
        }
        EXPECT_FALSE(r.write(writer, "lnk"));
        expect_error(r.write(writer, "lnk/b"), pak::Error::system(Action::open, ENOTDIR, "lnk/b"),
                     "lnk/b");
        EXPECT_FALSE(fs::exists(r.work / "sub/b"));
    }
}

TEST(Writer, AReplacedFileGetsModeSixHundred)
{
#ifdef _WIN32
    GTEST_SKIP() << no_modes_here;
#else
    Rooted r;
    write_file(r.work / "x", "set-user-ID program");
    ASSERT_EQ(::chmod((r.work / "x").c_str(), 04755), 0);
    pak::Writer writer = r.writer(pak::Resolution::beneath);
    ASSERT_FALSE(r.write(writer, "x"));
    struct stat st;
    ASSERT_EQ(::stat((r.work / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(r.work / "x"), "NEW DATA");
#endif
}

} // namespace

// What the writer decides, each through the file-system double, so that
// what another process or a failing disk might do happens at the same
// moment every time.
namespace {

using pak::Written;

pak::ExtractOptions through(FileSystemDouble& file_system, unsigned jobs)
{
    pak::ExtractOptions options;
    options.jobs = jobs;
    options.make_dirs = true;
    options.file_system = &file_system;
    return options;
}

// Extracts dir/data.pak into dir; returns the message, or "" for success.
std::string extract(const fs::path& dir, const pak::ExtractOptions& options, pak::Io& io = pak::system_io())
{
    int archive = -1, directory = -1;
    EXPECT_EQ(pak::open_archive(utf8_path(dir / "data.pak"), archive), 0);
    EXPECT_EQ(pak::open_output_directory(utf8_path(dir), directory), 0);
    const pak::Error error = pak::extract_archive(archive, directory, options, io);
    pak::close_file(archive);
    pak::close_file(directory);
    return cli::failure_text(error, "data.pak");
}

// Fails every write of data that begins with "FAIL", with EFBIG.
struct FailMarkedWrites final : pak::Io {
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (size >= 4 && std::memcmp(buffer, "FAIL", 4) == 0) {
            errno = EFBIG;
            return -1;
        }
        return Io::write(fd, buffer, size);
    }
};

TEST(WriterRules, AFailedCallAtAnyPointLeavesTheEntriesBeforeItAndNothingElse)
{
    // Each kind of call fails at its first, second or third use. Whatever
    // fails, and wherever, the directory holds the entries before the one
    // at fault, written whole, and the old file of every later one; no
    // temporary file and no directory made for the entry at fault.
    const std::vector<Entry> entries = {
        {"a", "new a"}, {"d/e/b", "new b"}, {"old", "new old"}, {"d/f/c", "new c"}, {"old2", "new old2"}};
    const Files old = {{"old", "old contents"}, {"old2", "old contents 2"}};
    // On two threads, the new names are given by the walk's naming thread;
    // which entry a count reaches then varies, but not what is left.
    for (const unsigned jobs : {1u, 2u})
    for (const FsCall call : {FsCall::create, FsCall::keep, FsCall::make_directory, FsCall::inspect,
                              FsCall::rename, FsCall::open_directory}) {
        for (int at = 1; at <= 3; ++at) {
            SCOPED_TRACE("call " + std::to_string(static_cast<int>(call)) + " failing at " + std::to_string(at) +
                         ", " + std::to_string(jobs) + " threads");
            TempDir dir;
            write_file(dir / "data.pak", build_archive(entries));
            for (const auto& [name, bytes] : old)
                write_file(dir / name, bytes);
            FileSystemDouble file_system;
            file_system.fail_call = call;
            file_system.fail_at = at;
            const std::string err = extract(dir.path(), through(file_system, jobs));
            Files expected = old;
            expected["data.pak"] = build_archive(entries);
            if (err.empty()) { // the call was not made that often
                for (const Entry& entry : entries)
                    expected[entry.name] = entry.data;
                expected["d/"] = expected["d/e/"] = expected["d/f/"] = "";
            } else {
                for (const Entry& entry : entries) {
                    if (err.find(" " + entry.name + " ") != std::string::npos)
                        break;
                    expected[entry.name] = entry.data;
                    for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
                         slash = entry.name.find('/', slash + 1))
                        expected[entry.name.substr(0, slash + 1)] = "";
                }
                EXPECT_NE(err.find("(Input/output error)"), std::string::npos) << err;
            }
            EXPECT_EQ(tree(dir.path()), expected) << err;
        }
    }
}

TEST(WriterRules, UndoingNeverFollowsADirectorySwappedForALink)
{
    // -p made d1/d2 for the entry d1/d2/x; while that entry is written,
    // another process moves d1 away and puts a link to a directory outside
    // in its place, which holds a d2 of its own. The entry then fails: the
    // directories made for it are taken back where they were made, and the
    // d2 outside stays. On one thread the writer undoes them at once, by
    // the descriptors it holds; on two the walk does, after the threads end.
#ifdef _WIN32
    GTEST_SKIP() << no_links_here;
#else
    for (const unsigned jobs : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(jobs) + " threads");
        TempDir root;
        const fs::path work = root / "work", outside = root / "outside";
        fs::create_directories(work);
        fs::create_directories(outside / "d2");
        const std::vector<Entry> entries = {{"d1/d2/x", "FAIL here"}, {"other", "fine"}};
        write_file(work / "data.pak", build_archive(entries));
        FileSystemDouble file_system;
        bool swapped = false; // at the first create for x: one made unnamed, or one refused that
        file_system.before = [&](FsCall call, std::string_view leaf) {
            if (call == FsCall::create && leaf == "x" && !std::exchange(swapped, true)) {
                fs::rename(work / "d1", work / "moved");
                fs::create_directory_symlink("../outside", work / "d1");
            }
        };
        FailMarkedWrites io;
        EXPECT_EQ(extract(work, through(file_system, jobs), io), "Could not write d1/d2/x (File too large)\n");
        EXPECT_EQ(tree(outside), (Files{{"d2/", ""}}));
        // The walk finds d1 by name, a link now, so the d2 it made stays
        // where d1 went: the undo can fail, but never reach outside.
        Files left = {{"data.pak", build_archive(entries)}, {"d1", "-> ../outside"}, {"moved/", ""}};
        if (jobs > 1)
            left["moved/d2/"] = "";
        EXPECT_EQ(tree(work), left);
    }
#endif
}

// Holds the write of data that begins with "FAIL" until `ready` says so,
// then fails it with EFBIG.
struct FailMarkedWritesOnce final : pak::Io {
    std::function<bool()> ready;
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (size >= 4 && std::memcmp(buffer, "FAIL", 4) == 0) {
            while (!ready())
                std::this_thread::yield();
            errno = EFBIG;
            return -1;
        }
        return Io::write(fd, buffer, size);
    }
};

TEST(WriterRules, UndoingLeavesAFileAnotherProcessPutUnderANameMadeByTheRun)
{
    // Two threads: the second entry's file is made and named while the
    // first is held; another process then renames a file of its own over
    // that name, and the first entry fails. The walk takes back what the
    // entries after the fault made, but the name is no longer the file it
    // made: the other process's file stays. Tiny entries are named by the
    // walk's naming thread, larger ones where they are written.
#ifdef _WIN32
    // Windows refuses to rename a file over one that is still open, as the
    // second entry's is while it is written, so another program cannot put
    // its file there at the moment this needs.
    GTEST_SKIP() << "no file can be renamed over one still open";
#endif
    for (const std::size_t size : {std::size_t{10}, std::size_t{40000}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        TempDir dir;
        const std::vector<Entry> entries = {{"a", "FAIL" + std::string(size, 'a')}, {"b", std::string(size, 'b')}};
        write_file(dir / "data.pak", build_archive(entries));
        FailMarkedWritesOnce io;
        io.ready = [&] {
            if (!fs::exists(dir / "b"))
                return false;
            write_file(dir / "theirs", "another process's file");
            fs::rename(dir / "theirs", dir / "b");
            return true;
        };
        pak::ExtractOptions options;
        options.jobs = 2;
        EXPECT_EQ(extract(dir.path(), options, io), "Could not write a (File too large)\n");
        EXPECT_EQ(tree(dir.path()), (Files{{"data.pak", build_archive(entries)}, {"b", "another process's file"}}));
    }
}

TEST(WriterRules, KeepingExistingNamesHoldsForANameThatAppearsBeforeTheCommit)
{
    // A replacement staged while nothing stood under its name; then an
    // earlier entry (or another process) makes the name. Under -k the
    // commit must leave that file, and no temporary.
    Rooted r;
    pak::WriterOptions options;
    options.keep_existing = true;
    pak::Writer writer(r.directory, options);
    Written staged = writer.write("x", r.archive, 0, 8, {.replace_only = true, .parallel = true});
    ASSERT_EQ(staged.status, Written::Status::staged);
    write_file(r.work / "x", "made meanwhile");
    const Written committed = writer.commit(std::move(staged.staged));
    EXPECT_EQ(committed.status, Written::Status::kept);
    EXPECT_EQ(tree(r.work), (Files{{"data.pak", "NEW DATA"}, {"sub/", ""}, {"x", "made meanwhile"}}));
}

TEST(WriterRules, ANameTakenWhileTheNewFileIsWrittenIsTreatedAsOneThatStoodBefore)
{
    // The name was free when the entry's file was made, unnamed; another
    // process takes it before the file is complete and named. The entry
    // then goes as over a file that stood there: replaced, or kept under
    // -k, and nothing is left beside it. On one thread, x is a large entry;
    // on two, one of many small ones, named by the walk's naming thread,
    // and those after it are still written.
    for (const unsigned jobs : {1u, 2u}) {
        for (const bool keep_existing : {false, true}) {
            SCOPED_TRACE(std::to_string(jobs) + " threads, " + (keep_existing ? "-k" : "replacing"));
            TempDir dir;
            if (!unnamed_files_in(dir.path()))
                GTEST_SKIP() << no_unnamed_files_here;
            std::vector<Entry> entries = {{"x", "the entry's bytes"}};
            for (int i = 0; jobs > 1 && i < 20; ++i)
                entries.push_back({"e" + std::to_string(i), "bytes of e" + std::to_string(i)});
            write_file(dir / "data.pak", build_archive(entries));
            FileSystemDouble file_system;
            std::atomic<bool> named_late = false;
            file_system.before = [&](FsCall call, std::string_view leaf) {
                if (call == FsCall::keep && leaf == "x" && !named_late.exchange(true))
                    write_file(dir / "x", "made meanwhile");
            };
            pak::ExtractOptions options = through(file_system, jobs);
            options.keep_existing = keep_existing;
            if (jobs == 1)
                options.kernel_above = 0; // every entry large: made unnamed
            EXPECT_EQ(extract(dir.path(), options), "");
            EXPECT_TRUE(named_late);
            Files expected = {{"data.pak", build_archive(entries)}};
            for (const Entry& entry : entries)
                expected[entry.name] = entry.data;
            if (keep_existing)
                expected["x"] = "made meanwhile";
            EXPECT_EQ(tree(dir.path()), expected);
        }
    }
}

TEST(WriterRules, ANameThatVanishesOnceFoundTakenIsCreatedAgainAsNew)
{
    // The create finds x taken; by the time it is looked at, another
    // process has removed it. The entry's file is then made as a new one,
    // by an exclusive create (the entry's own, which an undo takes back),
    // never renamed over whatever may stand there by then. A name that
    // keeps coming and going fails after a few tries.
    for (const bool keeps_coming_back : {false, true}) {
        SCOPED_TRACE(keeps_coming_back ? "keeps coming back" : "vanishes once");
        Rooted r;
        write_file(r.work / "x", "old");
        FileSystemDouble file_system;
        std::atomic<int> vanished = 0;
        file_system.before = [&](FsCall call, std::string_view leaf) {
            if (leaf != "x")
                return;
            if (call == FsCall::inspect && (keeps_coming_back || vanished == 0)) {
                ++vanished;
                fs::remove(r.work / "x");
            }
            if (call == FsCall::create && keeps_coming_back)
                write_file(r.work / "x", "another process's");
        };
        pak::Writer writer(r.directory, pak::WriterOptions{}, pak::system_io(), file_system);
        const Written written = writer.write("x", r.archive, 0, 8);
        if (keeps_coming_back) {
            EXPECT_EQ(cli::failure_text(written.error, "data.pak"),
                      cli::failure_text(pak::Error::system(Action::open, ENOENT, "x"), "data.pak"));
            EXPECT_EQ(tree(r.work), (Files{{"data.pak", "NEW DATA"}, {"sub/", ""}}));
            continue;
        }
        EXPECT_FALSE(written.error);
        EXPECT_EQ(vanished.load(), 1);
        EXPECT_TRUE(written.made.file);
        EXPECT_EQ(tree(r.work), (Files{{"data.pak", "NEW DATA"}, {"sub/", ""}, {"x", "NEW DATA"}}));
    }
}

TEST(WriterRules, WhatUnnamedFilesCostIsLearnedOnce)
{
    // Two new files asked unnamed, three ways. A file system that refuses
    // the first is not asked again: both are made under their names. Where
    // nothing shows that such files can be named, one is named once to see
    // (and removed): both are then made unnamed; or, where that fails, both
    // under their names, and the naming is not tried again.
    TempDir dir;
    if (!unnamed_files_in(dir.path()))
        GTEST_SKIP() << no_unnamed_files_here;
    struct Case {
        const char* what;
        FsCall fail_call;
        int fail_error;
        bool hide_unnamed;
        bool unnamed;  // what both files were made as
        int creates;   // every create, the probe's included
        int namings;   // keep calls that named something: the probe's
    };
    const Case cases[] = {
        {"refused by the file system", FsCall::create, EOPNOTSUPP, false, false, 3, 0},
        {"named once to see", FsCall::count, 0, true, true, 3, 1},
        {"the naming fails", FsCall::keep, EPERM, true, false, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        int directory = -1;
        ASSERT_EQ(pak::platform::open_directory(utf8_path(out.path()), directory), 0);
        FileSystemDouble file_system;
        file_system.fail_call = c.fail_call;
        file_system.fail_at = 1;
        file_system.error_number = c.fail_error;
        file_system.hide_unnamed = c.hide_unnamed;
        pak::UnnamedFiles unnamed_files(file_system);
        for (const char* name : {"a", "b"}) {
            int fd = -1;
            bool unnamed = true;
            ASSERT_EQ(unnamed_files.create(directory, name, fd, 0600, unnamed), 0) << name;
            EXPECT_EQ(unnamed, c.unnamed) << name;
            file_system.discard(directory, name, fd);
        }
        EXPECT_EQ(file_system.counts[static_cast<int>(FsCall::create)], c.creates);
        EXPECT_EQ(file_system.counts[static_cast<int>(FsCall::keep)], c.namings);
        EXPECT_EQ(tree(out.path()), Files{});
        // A name that stands is seen before any file is made for it.
        write_file(out / "c", "stands");
        int fd = -1;
        bool unnamed = true;
        EXPECT_EQ(unnamed_files.create(directory, "c", fd, 0600, unnamed), EEXIST);
        EXPECT_EQ(file_system.counts[static_cast<int>(FsCall::create)], c.creates + (c.unnamed ? 0 : 1));
        pak::platform::close_file(directory);
    }
}

TEST(WriterRules, AFileThatCannotBeReadForWantOfDescriptorsIsNotTakenForADifferentOne)
{
    // x holds the entry's bytes already, and has a second name. Reading it
    // to compare fails once for want of descriptors (other threads held
    // them): x must not be replaced, which would part it from its link. On
    // one thread that is the run's failure; on several, a shortage, and
    // the walk in table order tries again and finds x the same.
    for (const unsigned jobs : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(jobs) + " threads");
        TempDir dir;
        const std::vector<Entry> entries = {{"x", "the same bytes"}, {"z", "new"}};
        write_file(dir / "data.pak", build_archive(entries));
        write_file(dir / "x", "the same bytes");
        std::error_code linked;
        fs::create_hard_link(dir / "x", dir / "y", linked);
        if (linked)
            GTEST_SKIP() << "no hard links here";
        FileSystemDouble file_system;
        file_system.fail_call = FsCall::open_for_reading;
        file_system.fail_at = 1;
        file_system.error_number = EMFILE;
        EXPECT_EQ(extract(dir.path(), through(file_system, jobs)),
                  jobs == 1 ? "Could not open x (Too many open files)\n" : "");
#ifndef _WIN32 // wine counts one link for every file
        EXPECT_EQ(fs::hard_link_count(dir / "x"), 2u);
#endif
        EXPECT_EQ(read_file(dir / "x"), "the same bytes");
        EXPECT_EQ(read_file(dir / "y"), "the same bytes");
    }
}

TEST(WriterRules, WindowsRulesHoldWhereverTheFileSystemGivesTheirAnswers)
{
    // A name that is another file's short name is refused (and kept under
    // -k); so the rule is the same on every system, only Windows ever says so.
    for (const bool keep : {false, true}) {
        Rooted r;
        write_file(r.work / "LONGFI~1.TXT", "the long file's bytes");
        FileSystemDouble file_system;
        file_system.short_names = true;
        pak::WriterOptions options;
        options.keep_existing = keep;
        pak::Writer writer(r.directory, options, pak::system_io(), file_system);
        const Written written = writer.write("LONGFI~1.TXT", r.archive, 0, 8);
        if (keep) {
            EXPECT_EQ(written.status, Written::Status::kept);
        } else {
            EXPECT_EQ(written.status, Written::Status::failed);
            expect_error(written.error, pak::Error::fault(Action::write, Reason::short_name, "LONGFI~1.TXT"),
                         "short name");
        }
        EXPECT_EQ(read_file(r.work / "LONGFI~1.TXT"), "the long file's bytes");
    }
}

} // namespace
