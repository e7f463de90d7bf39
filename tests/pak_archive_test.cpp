// extract_archive in-process, with faults injected into its reads, writes,
// copies and closes: each fault gives its one message, leaves no partial or
// temporary file, and keeps the old file that the entry was to replace.
#include "cli/messages.h"
#include "file_system_double.h"
#include "naming/name_encoding.h"
#include "pak/copy.h"
#include "pak/create.h"
#include "pak/pak_archive.h"
#include "pak/platform.h"
#include "pak_writer.h"
#include "test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace pakrend;
using namespace pak_test;
using fs_path = std::filesystem::path;

enum class Call { none, pread, write, copy, close };

// Real system calls, except the `at`-th call of kind `call` (counted from 1):
//   pread: fails with error_number, or returns 0 (the file ended) when it is 0;
//   write: stores half of what it is asked, and the next write fails;
//   copy:  copies `short_copy` bytes, and the next copy fails;
// after which every call is real again.
//   close: closes the descriptor and then reports failure.
// There is no pipe to splice through: a large entry moves by the kernel's
// copy, then the buffer, as where splice is refused.
struct FaultyIo final : pak::Io {
    Call call = Call::none;
    int at = 0;
    int error_number = 0;
    std::size_t short_copy = 0;
    int counts[5] = {};
    int copies = 0; // every copy_file_range, the faulty ones included
    bool tripped = false;

    bool fires(Call c)
    {
        if (tripped && (c == Call::write || c == Call::copy) && c == call)
            return true; // the call after the short one
        return c == call && ++counts[static_cast<int>(c)] == at;
    }

    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (!fires(Call::pread))
            return Io::pread(fd, buffer, size, offset);
        errno = error_number;
        return error_number == 0 ? 0 : -1;
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (!fires(Call::write))
            return Io::write(fd, buffer, size);
        if (tripped) {
            call = Call::none;
            errno = error_number;
            return -1;
        }
        tripped = true;
        return Io::write(fd, buffer, size / 2);
    }
    ssize_t copy_file_range(int in, std::uint64_t offset, int out, std::size_t size) override
    {
        ++copies;
        if (!fires(Call::copy))
            return Io::copy_file_range(in, offset, out, size);
        if (tripped) {
            call = Call::none;
            errno = error_number;
            return -1;
        }
        tripped = true;
        return Io::copy_file_range(in, offset, out, std::min(size, short_copy));
    }
    int close(int fd) override
    {
        const int result = Io::close(fd);
        if (!fires(Call::close))
            return result;
        errno = error_number;
        return -1;
    }
    int open_pipe(int[2], std::size_t&) override { return ENOSYS; }
};

struct Outcome {
    std::string err; // the message, or "" for success
    Files files;     // everything in the directory, data.pak included
};

// Extracts dir/data.pak into `dir` through `io`.
Outcome extract_in(const std::filesystem::path& dir, const pak::ExtractOptions& options,
                   pak::Io& io = pak::system_io())
{
#ifdef _WIN32
    int fd = -1, directory = -1;
    EXPECT_EQ(pak::platform::open_file(utf8_path(dir / "data.pak"), fd), 0);
    EXPECT_EQ(pak::platform::open_directory(utf8_path(dir), directory), 0);
#else
    const int fd = ::open((dir / "data.pak").c_str(), O_RDONLY);
    const int directory = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
#endif
    const pak::Error error = pak::extract_archive(fd, directory, options, io);
    pak::platform::close_file(fd);
    pak::platform::close_file(directory);
    return {cli::failure_text(error, "data.pak"), tree(dir)};
}

pak::ExtractOptions with_jobs(unsigned jobs, bool make_dirs = false)
{
    pak::ExtractOptions options;
    options.jobs = jobs;
    options.make_dirs = make_dirs;
    return options;
}

// data.pak in a fresh directory, extracted through `io`.
struct Extraction {
    TempDir dir;
    std::string archive;
    explicit Extraction(const std::vector<Entry>& entries) : archive(build_archive(entries))
    {
        write_file(dir / "data.pak", archive);
    }
    std::string run(pak::Io& io, unsigned jobs = 1)
    {
        return extract_in(dir.path(), with_jobs(jobs), io).err;
    }
};

TEST(ExtractFaults, EachGivesOneMessageAndLosesNothing)
{
    const struct {
        const char* what;
        Call call;
        int at;
        int error_number;
        const char* err;
    } cases[] = {
        // Reads: the header, the table, then one per entry (a, b, c).
        {"the table cannot be read", Call::pread, 2, EIO, "Could not read data.pak (Input/output error)\n"},
        {"an entry cannot be read", Call::pread, 4, EIO, "Could not read data.pak (Input/output error)\n"},
        {"the archive shrinks", Call::pread, 4, 0, "Could not read data.pak (unexpected end of file)\n"},
        {"the disk fills in the middle of an entry", Call::write, 2, ENOSPC,
         "Could not write b (No space left on device)\n"},
        {"the file size limit", Call::write, 2, EFBIG, "Could not write b (File too large)\n"},
        {"a close fails", Call::close, 2, EIO, "Could not write b (Input/output error)\n"},
    };
    for (const auto& c : cases) {
        for (const bool old_file : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (old_file ? ", replacing" : ""));
            Extraction x({{"a", "first"}, {"b", "second entry"}, {"c", "third"}});
            if (old_file)
                write_file(x.dir / "b", "old contents of b");
            FaultyIo io;
            io.call = c.call;
            io.at = c.at;
            io.error_number = c.error_number;
            EXPECT_EQ(x.run(io), c.err);

            Files left = {{"data.pak", x.archive}};
            if (c.at > 2 || c.call != Call::pread)
                left["a"] = "first"; // the entries before the fault are written
            if (old_file)
                left["b"] = "old contents of b";
            EXPECT_EQ(tree(x.dir.path()), left);
        }
    }
}

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(ExtractFaults, AKernelCopyThatStopsShortIsFinishedThroughTheBuffer)
{
    // Two entries past the buffer's size. The kernel copies 1000 bytes of
    // the first and then fails; the rest must resume at byte 1000. A
    // refusal (as between file systems it cannot copy across) keeps the
    // second entry, on the same file system, from being offered to the
    // kernel again; any other error does not.
    if (!pak::platform::copies_in_kernel())
        GTEST_SKIP() << "this system has no in-kernel copy; every entry moves through the buffer";
    const std::string big = pattern(pak::buffer_cap + 4097);
    for (const auto& [error_number, copies] : {std::pair{EXDEV, 2}, std::pair{EIO, 3}}) {
        SCOPED_TRACE(std::strerror(error_number));
        Extraction x({{"one", big}, {"two", big.substr(1)}});
        FaultyIo io;
        io.call = Call::copy;
        io.at = 1;
        io.error_number = error_number;
        io.short_copy = 1000;
        EXPECT_EQ(x.run(io), "");
        EXPECT_TRUE(read_file(x.dir / "one") == big);
        EXPECT_TRUE(read_file(x.dir / "two") == big.substr(1));
        EXPECT_EQ(io.copies, copies);
    }
}

} // namespace

namespace {

// Closes `fd` through `io`, and reports EIO if the file was `fail_size`
// bytes long: a fault that hits one entry's file whichever thread closes it.
int close_failing_at_size(pak::Io& io, int fd, std::uint64_t fail_size)
{
    pak::platform::FileStatus st;
    const bool failing = pak::platform::status(fd, st) == 0 && st.size == fail_size;
    const int result = io.Io::close(fd);
    if (!failing)
        return result;
    errno = EIO;
    return -1;
}

// Faults chosen by what is moved rather than by the order of calls, so that
// they hit the same entry whatever thread writes it: a read of the data at
// `bad_offset` fails with EIO, a write of bytes that begin with "FULL"
// fails with ENOSPC, and the close of a file `bad_close_size` bytes long
// fails with EIO; each only after a pause, so that other threads are busy
// with later entries when it comes.
struct EntryFaultIo final : pak::Io {
    std::uint64_t bad_offset = ~std::uint64_t{0};
    std::uint64_t bad_close_size = ~std::uint64_t{0};

    int close(int fd) override
    {
        pak::platform::FileStatus st;
        if (pak::platform::status(fd, st) == 0 && st.size == bad_close_size)
            pause();
        return close_failing_at_size(*this, fd, bad_close_size);
    }

    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (offset != bad_offset)
            return Io::pread(fd, buffer, size, offset);
        pause();
        errno = EIO;
        return -1;
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (size < 4 || std::memcmp(buffer, "FULL", 4) != 0)
            return Io::write(fd, buffer, size);
        pause();
        errno = ENOSPC;
        return -1;
    }
    static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
};

// The offset of entry `index`'s data in an archive that build_archive made.
std::uint64_t data_offset(const std::vector<Entry>& entries, std::size_t index)
{
    std::uint64_t offset = 16 + 32 * (entries.size() + 1);
    for (std::size_t i = 0; i < index; ++i)
        offset += entries[i].data.size();
    return offset;
}

// Extracts `entries` (with `old` files standing there first) through `io`
// with `jobs` threads.
Outcome extract_with(const std::vector<Entry>& entries, const Files& old, pak::Io& io, unsigned jobs)
{
    Extraction x(entries);
    std::filesystem::create_directory(x.dir / "sub");
    for (const auto& [name, bytes] : old)
        write_file(x.dir / name, bytes);
    Outcome outcome = extract_in(x.dir.path(), with_jobs(jobs), io);
    outcome.files.erase("data.pak");
    return outcome;
}

// Holds the read of entry 0's bytes until `parked` other replacements are
// written (so they wait, parked, for entry 0), and fails the close of the
// temporary file that holds `fail_size` bytes, as it is put in place.
struct HoldFirstFailOneCommit final : pak::Io {
    std::uint64_t first;
    int parked;
    std::uint64_t fail_size;
    std::atomic<int> writes{0};
    HoldFirstFailOneCommit(std::uint64_t f, int p, std::uint64_t s) : first(f), parked(p), fail_size(s) {}

    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        const ssize_t result = Io::write(fd, buffer, size);
        ++writes;
        return result;
    }
    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        while (offset == first && writes.load() < parked)
            std::this_thread::yield();
        return Io::pread(fd, buffer, size, offset);
    }
    int close(int fd) override { return close_failing_at_size(*this, fd, fail_size); }
};

TEST(ParallelExtract, APutInPlaceThatFailsEndsTheChainOfParkedReplacements)
{
    // Entries 1 to 10 wait, parked, for entry 0; entry 0 done, they are put
    // in place in order, and putting entry 5's fails. Entries before it
    // are replaced, it and those after keep their old bytes, as the walk in
    // table order would leave them.
    std::vector<Entry> entries;
    Files old;
    for (int i = 0; i < 12; ++i) {
        entries.push_back({"e" + std::to_string(i), std::string(100 + i, 'n')});
        old[entries.back().name] = std::string(100 + i, 'o');
    }
    for (const unsigned jobs : {2u, 4u}) {
        HoldFirstFailOneCommit io(data_offset(entries, 0), 10, 105);
        const Outcome outcome = extract_with(entries, old, io, jobs);
        EXPECT_EQ(outcome.err, "Could not write e5 (Input/output error)\n") << jobs;
        Files expected = old;
        expected["sub/"] = "";
        for (int i = 0; i < 5; ++i)
            expected[entries[i].name] = entries[i].data;
        EXPECT_EQ(outcome.files, expected) << jobs;
    }
}

TEST(ParallelExtract, FailsExactlyAsTheWalkInTableOrderDoes)
{
    // 40 entries; the one at fault is the first, one in the middle or the
    // last, while other threads write the entries after it. Half of the
    // later names have old files, which must keep their contents; or none
    // has, and every file is named apart from where it is written.
    constexpr std::size_t count = 40;
    for (const bool over_old : {true, false})
    for (const std::size_t at : {std::size_t{0}, count / 2, count - 1}) {
        for (const char* fault : {"read", "write", "close", "refused", "missing directory", "damaged record"}) {
            SCOPED_TRACE(std::string(fault) + " at entry " + std::to_string(at) + (over_old ? ", over old files" : ""));
            std::vector<Entry> entries;
            Files old;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string name = "e" + std::to_string(i);
                entries.push_back({i % 7 == 3 ? "sub/" + name : name, "data of " + name});
                if (over_old && i % 2 == 1)
                    old[entries.back().name] = "old " + name;
            }
            const std::string fault_name = fault;
            EntryFaultIo io;
            if (fault_name == "read")
                io.bad_offset = data_offset(entries, at);
            else if (fault_name == "write")
                entries[at].data = "FULL " + entries[at].data;
            else if (fault_name == "close")
                io.bad_close_size = (entries[at].data += std::string(100, '.')).size();
            else if (fault_name == "refused")
                entries[at].name = "../" + entries[at].name;
            else if (fault_name == "missing directory")
                entries[at].name = "nodir/" + entries[at].name;
            std::vector<Entry> stored = entries;

            const auto run = [&](unsigned jobs) {
                if (fault_name != "damaged record")
                    return extract_with(stored, old, io, jobs);
                // Entry `at` ends before it starts: the next record's
                // offset is one less than its own.
                Extraction x(stored);
                std::string archive = x.archive;
                const std::uint64_t next_record = 16 + 32 * (at + 1) + 28;
                const auto before = static_cast<std::uint32_t>(data_offset(stored, at) - 1);
                for (int b = 0; b < 4; ++b)
                    archive[next_record + b] = static_cast<char>(before >> (8 * b));
                TempDir dir;
                write_file(dir / "data.pak", archive);
                std::filesystem::create_directory(dir / "sub");
                for (const auto& [name, bytes] : old)
                    write_file(dir / name, bytes);
                Outcome outcome = extract_in(dir.path(), with_jobs(jobs), io);
                outcome.files.erase("data.pak");
                return outcome;
            };
            const Outcome in_order = run(1);
            ASSERT_NE(in_order.err, "");
            // What the walk in table order leaves: the entries before the
            // fault, and the old files of the rest.
            Files expected = old;
            expected["sub/"] = "";
            for (std::size_t i = 0; i < at; ++i)
                expected[entries[i].name] = entries[i].data;
            EXPECT_EQ(in_order.files, expected);
            for (const unsigned jobs : {2u, 8u}) {
                const Outcome parallel = run(jobs);
                EXPECT_EQ(parallel.err, in_order.err) << jobs << " threads";
                EXPECT_EQ(parallel.files, in_order.files) << jobs << " threads";
            }
        }
    }
}

TEST(ParallelExtract, TheLaterOfTwoEntriesWithOneNameWins)
{
    // Stored twice, reached twice through "./" and "//", and with an old
    // file in the way; each pair side by side, so that two threads take
    // its entries at the same moment and the later one often starts first.
    constexpr int pairs = 300;
    std::vector<Entry> entries;
    Files old;
    Files expected = {{"sub/", ""}};
    for (int pair = 0; pair < pairs; ++pair) {
        const std::string r = std::to_string(pair);
        std::string first = "twice" + r, second = first;
        if (pair % 3 == 1) {
            first = "sub/dotted" + r;
            second = "./sub//dotted" + r;
        } else if (pair % 3 == 2) {
            first = second = "old" + r;
            old[first] = "old contents";
        }
        entries.push_back({first, "first " + r});
        entries.push_back({second, "second " + r});
        expected[first] = "second " + r;
    }
    for (const unsigned jobs : {1u, 2u, 8u}) {
        const Outcome outcome = extract_with(entries, old, pak::system_io(), jobs);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.files, expected) << jobs << " threads";
    }
}

} // namespace

namespace {

// Fixtures whose outcome threads could get wrong by taking entries out of
// order: each run many times with 8 threads, and compared with the walk in
// table order, files and message alike.
struct Dependent {
    const char* what;
    std::vector<Entry> entries;
    std::function<void(const fs_path&)> plant;
    bool make_dirs;
};

void expect_as_in_table_order(const std::vector<Dependent>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = [&](unsigned jobs) {
            Extraction x(c.entries);
            c.plant(x.dir.path());
            return extract_in(x.dir.path(), with_jobs(jobs, c.make_dirs));
        };
        const Outcome in_order = run(1);
        for (int attempt = 0; attempt < 40; ++attempt) {
            const Outcome parallel = run(8);
            ASSERT_EQ(parallel.err, in_order.err) << "attempt " << attempt;
            ASSERT_EQ(parallel.files, in_order.files) << "attempt " << attempt;
        }
    }
}

TEST(ParallelExtract, NamesThatDependOnEachOtherEndAsInTableOrder)
{
    expect_as_in_table_order({
        {"a file, then a name inside it", {{"a", "1"}, {"d", "file"}, {"d/x", "inside"}},
         [](const fs_path&) {}, false},
        {"the same, making directories", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "file"}, {"d/x", "inside"}},
         [](const fs_path&) {}, true},
        {"a name inside, then the file", {{"d/x", "inside"}, {"d", "file"}}, [](const fs_path&) {}, true},
        {"names that differ in case", {{"Same", "first"}, {"same", "second"}, {"SAME", "third"}},
         [](const fs_path&) {}, false},
    });
}

TEST(ParallelExtract, NamesThatDependOnEachOtherEndAsInTableOrderThroughALinkedDirectory)
{
#ifdef _WIN32
    GTEST_SKIP() << "one file by two names through a linked directory: " << no_links_here;
#else
    expect_as_in_table_order({
        {"one file by two names through a linked directory",
         {{"real/x", "first"}, {"link/x", "second"}},
         [](const fs_path& d) { std::filesystem::create_directory(d / "real");
                                std::filesystem::create_directory_symlink("real", d / "link"); }, false},
        {"the same, with a failure between",
         {{"real/x", "first"}, {"bad", "in the way"}, {"link/x", "second"}},
         [](const fs_path& d) { std::filesystem::create_directory(d / "real");
                                std::filesystem::create_directory(d / "bad");
                                std::filesystem::create_directory_symlink("real", d / "link"); }, false},
    });
#endif
}

TEST(ParallelExtract, ADirectoryPartThatCannotBeLookedAtIsTakenForALink)
{
    // Before the threads start, each directory part of the names is asked
    // whether it is a link. Where the k-th asking fails, the part may be
    // one: the archive is written in table order, on the calling thread
    // (the threads' outcome could differ), and nothing further is asked.
    const std::vector<Entry> entries = {{"d1/a", "1"}, {"d2/b", "2"}, {"d3/c", "3"}, {"e", "4"}};
    Files expected = {{"data.pak", build_archive(entries)}, {"d1/", ""}, {"d1/a", "1"}, {"d2/", ""},
                      {"d2/b", "2"}, {"d3/", ""}, {"d3/c", "3"}, {"e", "4"}};
    for (int k = 0; k <= 3; ++k) {
        SCOPED_TRACE(k == 0 ? "no call fails" : "call " + std::to_string(k) + " fails");
        Extraction x(entries);
        FileSystemDouble file_system;
        file_system.fail_call = FsCall::is_link;
        file_system.fail_at = k;
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> on_threads{false};
        file_system.before = [&](FsCall call, std::string_view) {
            if (call == FsCall::create && std::this_thread::get_id() != caller)
                on_threads = true;
        };
        pak::ExtractOptions options = with_jobs(4, /*make_dirs=*/true);
        options.file_system = &file_system;
        const Outcome outcome = extract_in(x.dir.path(), options);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.files, expected);
        EXPECT_EQ(file_system.counts[static_cast<int>(FsCall::is_link)], k == 0 ? 3 : k);
        EXPECT_EQ(on_threads, k == 0);
    }
}

TEST(ParallelExtract, NothingIsLeftOfTheDirectoriesMadeForEntriesFromTheFault)
{
    // Entry 1 cannot be read; the directories -p made for it and for every
    // entry after it, nested or not, are taken away again, with 1 thread or 8.
    std::vector<Entry> entries = {{"ok", "1"}, {"new/deep/bad", "unreadable"}};
    for (int i = 0; i < 30; ++i)
        entries.push_back({"d" + std::to_string(i % 5) + "/e" + std::to_string(i) + "/f", "later"});
    for (const unsigned jobs : {1u, 8u}) {
        EntryFaultIo io;
        io.bad_offset = data_offset(entries, 1);
        Extraction x(entries);
        const Outcome outcome = extract_in(x.dir.path(), with_jobs(jobs, /*make_dirs=*/true), io);
        EXPECT_EQ(outcome.err, "Could not read data.pak (Input/output error)\n");
        EXPECT_EQ(outcome.files, (Files{{"data.pak", x.archive}, {"ok", "1"}})) << jobs;
    }
}

} // namespace

namespace {

// Fails the first write of data that begins with "FULL" with ENOSPC, once:
// a disk that other threads had filled for a moment.
struct FullOnce final : pak::Io {
    std::atomic<bool> done{false};
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (size >= 4 && std::memcmp(buffer, "FULL", 4) == 0 && !done.exchange(true)) {
            errno = ENOSPC;
            return -1;
        }
        return Io::write(fd, buffer, size);
    }
};

TEST(ParallelExtract, AShortageMetAmongThreadsIsTriedAgainInTableOrder)
{
    // The disk is full once, for one entry in the middle, while other
    // threads write: that entry and those after it are written again, one
    // after another, and the run succeeds as the walk in table order would.
    std::vector<Entry> entries;
    for (int i = 0; i < 20; ++i)
        entries.push_back({"e" + std::to_string(i), (i == 10 ? "FULL " : "data ") + std::to_string(i)});
    Files expected;
    for (const Entry& entry : entries)
        expected[entry.name] = entry.data;
    for (const unsigned jobs : {2u, 8u}) {
        FullOnce io;
        Extraction x(entries);
        const Outcome outcome = extract_in(x.dir.path(), with_jobs(jobs), io);
        EXPECT_EQ(outcome.err, "") << jobs << " threads";
        Files files = outcome.files;
        files.erase("data.pak");
        EXPECT_EQ(files, expected) << jobs << " threads";
    }
}

TEST(OutputName, AConvertedNameHoldingANulIsRefused)
{
    // UTF-7 can say U+0000 ("+AAA-"), which the file system would take as
    // the name's end: "a" would be written for "a\0b".
    naming::NameEncoding utf7("UTF-7");
    if (!utf7.ok())
        GTEST_SKIP() << "no UTF-7 conversion here";
    pak::ExtractOptions options;
    options.encoding = &utf7;
    std::string name;
    const pak::Error error = pak::output_name(options, 3, "a+AAA-b", name);
    EXPECT_EQ(error.reason, pak::Reason::bad_name);
    EXPECT_EQ(error.entry, 3u);
    EXPECT_FALSE(pak::output_name(options, 0, "plain", name));
    EXPECT_EQ(name, "plain");
}

} // namespace

namespace {

// The kernel refuses every copy and every splice (as between file systems it
// cannot copy across); the largest write any thread makes is noted.
struct NoKernelCopy final : pak::Io {
    std::atomic<std::size_t> largest{0};
    int open_pipe(int[2], std::size_t&) override { return ENOSYS; }
    ssize_t copy_file_range(int, std::uint64_t, int, std::size_t) override
    {
        errno = EXDEV;
        return -1;
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        std::size_t seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
        return Io::write(fd, buffer, size);
    }
};

TEST(ParallelExtract, TheThreadsBuffersStayWithinTheirBudgetWhicheverWayTheDataMoves)
{
    // Eight threads: entries that would be buffered whole at 5 MiB, and one
    // past the cap that the kernel will not copy, all move through buffers
    // of 32 MiB / 8 at most. One thread keeps its 8 MiB buffer.
    std::vector<Entry> entries;
    for (int i = 0; i < 7; ++i)
        entries.push_back({"e" + std::to_string(i), pattern((5 << 20) + i)});
    entries.push_back({"big", pattern(pak::buffer_cap + 1)});
    for (const unsigned jobs : {1u, 8u}) {
        NoKernelCopy io;
        Extraction x(entries);
        EXPECT_EQ(x.run(io, jobs), "");
        EXPECT_LE(io.largest.load(), std::min(pak::buffer_cap, pak::buffer_budget / jobs)) << jobs;
        for (const Entry& entry : entries)
            EXPECT_TRUE(read_file(x.dir / entry.name) == entry.data) << entry.name;
    }
}

} // namespace
