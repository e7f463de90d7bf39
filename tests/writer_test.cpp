// The writer: names resolved beneath one directory, existing objects replaced
// rather than written through, and nothing partial left by a signal.
#include "pak/platform.h"
#include "pak/writer.h"
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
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
