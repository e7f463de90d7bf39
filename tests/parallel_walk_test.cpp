// The walk on several threads, where what the threads do to each other
// matters: a thread held where the others must go on without it, and the
// naming thread given up once a name is found taken. Each hold is a
// condition another thread meets, checked through the test double; the
// deadline only turns a thread that never comes into a failure. And the
// books the threads keep of their failures.
#include "cli/messages.h"
#include "file_system_double.h"
#include "pak/ordered_completion.h"
#include "pak/pak_archive.h"
#include "pak_writer.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pakrend;
using namespace pak_test;

// Extracts dir/data.pak into dir; returns the message, or "" for success.
std::string extract(const std::filesystem::path& dir, const pak::ExtractOptions& options)
{
    int archive = -1, directory = -1;
    EXPECT_EQ(pak::open_archive(utf8_path(dir / "data.pak"), archive), 0);
    EXPECT_EQ(pak::open_output_directory(utf8_path(dir), directory), 0);
    const pak::Error error = pak::extract_archive(archive, directory, options);
    pak::close_file(archive);
    pak::close_file(directory);
    return cli::failure_text(error, "data.pak");
}

// Waits until `met` holds, or for at most 10 seconds: false when it never
// did.
template <typename Condition>
bool wait_until(Condition met)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!met()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Told of each entry, as -v tells it; the first telling is held until
// `release` says.
struct HeldProgress final : pak::Progress {
    std::function<bool()> release;
    bool released_in_time = false;
    std::mutex mutex;
    std::vector<std::string> told;

    void written(std::string_view name) override
    {
        bool first = false;
        {
            const std::lock_guard lock(mutex);
            first = told.empty();
            told.emplace_back(name);
        }
        if (first)
            released_in_time = wait_until(release);
    }
    void kept(std::string_view name) override { written(name); }
};

TEST(ParallelWalk, AnOutcomeToldSlowlyHoldsNoOtherThread)
{
    // The first entry's -v line cannot be written (standard output is a
    // pipe no one reads, say) until every entry's file is complete: the
    // other thread must go on writing them meanwhile, and the lines still
    // come in table order. Entries of 20 KiB, so that no naming thread
    // takes part.
    TempDir dir;
    std::vector<Entry> entries;
    for (int i = 0; i < 12; ++i)
        entries.push_back({"e" + std::to_string(i), std::string(20 << 10, static_cast<char>('a' + i))});
    write_file(dir / "data.pak", build_archive(entries));
    FileSystemDouble file_system;
    const auto kept = [&] { return file_system.counts[static_cast<int>(FsCall::keep)].load(); };
    HeldProgress progress;
    progress.release = [&] { return kept() == static_cast<int>(entries.size()); };
    pak::ExtractOptions options;
    options.jobs = 2;
    options.file_system = &file_system;
    options.progress = &progress;
    EXPECT_EQ(extract(dir.path(), options), "");
    EXPECT_TRUE(progress.released_in_time) << kept() << " files complete while the first line waited";
    std::vector<std::string> in_table_order;
    for (const Entry& entry : entries)
        in_table_order.push_back(entry.name);
    EXPECT_EQ(progress.told, in_table_order);
}

TEST(ParallelWalk, ANameFoundTakenTurnsTheNamingThreadOff)
{
    // A run over earlier output, on two threads, of entries small enough
    // for a naming thread. The first entry's file is made unnamed, without
    // a look at its name, and its name is then found taken: from there on
    // the threads look before they make a file, and replace the old ones
    // without first writing files to be named in vain. Every other entry
    // is held at its first create until the first is in place, so that
    // only the one entry each thread has under way by then is still made
    // for the naming thread.
    TempDir dir;
    if (!unnamed_files_in(dir.path()))
        GTEST_SKIP() << no_unnamed_files_here;
    std::vector<Entry> entries = {{"x", "the first entry"}};
    for (int i = 0; i < 20; ++i)
        entries.push_back({"e" + std::to_string(i), "bytes of e" + std::to_string(i)});
    write_file(dir / "data.pak", build_archive(entries));
    Files expected = {{"data.pak", build_archive(entries)}};
    for (const Entry& entry : entries) {
        write_file(dir / entry.name, "old");
        expected[entry.name] = entry.data;
    }
    constexpr unsigned jobs = 2;
    FileSystemDouble file_system;
    std::atomic<bool> first_in_place = false, held_in_time = true;
    std::atomic<int> named_in_vain = 0;
    file_system.before = [&](FsCall call, std::string_view leaf) {
        if (call == FsCall::rename && leaf == "x")
            first_in_place = true;
        if (call == FsCall::create && leaf.starts_with("e") && !wait_until([&] { return first_in_place.load(); }))
            held_in_time = false;
        if (call == FsCall::keep && leaf.starts_with("e"))
            ++named_in_vain; // an unnamed file for a name that stands
    };
    pak::ExtractOptions options;
    options.jobs = jobs;
    options.file_system = &file_system;
    EXPECT_EQ(extract(dir.path(), options), "");
    EXPECT_TRUE(held_in_time);
    EXPECT_LE(named_in_vain.load(), static_cast<int>(jobs));
    EXPECT_EQ(tree(dir.path()), expected);
}

TEST(ParallelWalk, NamesAreThoseOfTheWalkInTableOrderWhereverTheFirstChangedOneIs)
{
    // Names are converted once, before the threads start, and held from
    // the first that is not the table's own bytes: -rename changes only
    // the image's, first, in the middle or last, or none.
    for (const int image_at : {0, 5, 11, -1}) {
        SCOPED_TRACE("the image at " + std::to_string(image_at));
        TempDir dir;
        std::vector<Entry> entries;
        for (int i = 0; i < 12; ++i)
            entries.push_back({i == image_at ? "BG01.EDT" : "e" + std::to_string(i) + ".txt", "bytes " + std::to_string(i)});
        write_file(dir / "data.pak", build_archive(entries));
        Files expected = {{"data.pak", build_archive(entries)}};
        for (const Entry& entry : entries)
            expected[entry.name == "BG01.EDT" ? "BG01_EDT.EDT" : entry.name] = entry.data;
        pak::ExtractOptions options;
        options.jobs = 2;
        options.rename_images = true;
        EXPECT_EQ(extract(dir.path(), options), "");
        EXPECT_EQ(tree(dir.path()), expected);
    }
}

TEST(ParallelWalk, ANameWrittenTwiceEndsWithTheLaterEntryWhateverStoodThere)
{
    // x already holds the later entry's bytes. The earlier entry replaces
    // it, so the later one must be written again rather than found
    // unchanged: what stands when it is looked at is about to change. The
    // earlier entry is held before it puts its file in place until the
    // later one, on another thread, has looked at the name. Its file goes through the buffer and,
    // when past the size the kernel copies, made unnamed.
    for (const std::uint64_t kernel_above : {pak::ExtractOptions{}.kernel_above, std::uint64_t{16} << 10}) {
        SCOPED_TRACE(kernel_above);
        TempDir dir;
        const std::vector<Entry> entries = {{"x", std::string(64 << 10, 'A')}, {"x", "B"}};
        write_file(dir / "data.pak", build_archive(entries));
        write_file(dir / "x", "B");
        FileSystemDouble file_system;
        std::mutex mutex;
        std::vector<std::thread::id> lookers; // the threads that looked at x
        const auto looked_elsewhere = [&] {
            const std::lock_guard lock(mutex);
            return std::find_if(lookers.begin(), lookers.end(), [](std::thread::id id) {
                       return id != std::this_thread::get_id();
                   }) != lookers.end();
        };
        std::atomic<bool> first_put = true, held_in_time = true;
        file_system.before = [&](FsCall call, std::string_view leaf) {
            if (leaf != "x")
                return;
            if (call == FsCall::inspect) {
                const std::lock_guard lock(mutex);
                lookers.push_back(std::this_thread::get_id());
            }
            if ((call == FsCall::rename || call == FsCall::keep) && first_put.exchange(false) &&
                !wait_until(looked_elsewhere))
                held_in_time = false;
        };
        pak::ExtractOptions options;
        options.jobs = 8;
        options.kernel_above = kernel_above;
        options.file_system = &file_system;
        EXPECT_EQ(extract(dir.path(), options), "");
        EXPECT_TRUE(held_in_time);
        const std::string x = read_file(dir / "x");
        EXPECT_TRUE(x == "B") << "x holds " << x.size() << " bytes";
    }
}

TEST(OrderedCompletion, TheLowestEntryThatFailedIsTheWalksFailureWhicheverIsRecordedLast)
{
    // Threads record their failures in whatever order they come to them: a
    // later entry's may come last, after the walk already failed at an
    // earlier one. The walk fails at the lowest (its message, and the entry
    // the undo starts from), as it would in table order.
    for (const bool later_last : {true, false}) {
        SCOPED_TRACE(later_last);
        pak::OrderedCompletion completion(4, 8, {});
        const auto fail = [&](std::uint32_t index, const char* name) {
            completion.fail(index, pak::Error::system(pak::Action::open, EACCES, name));
        };
        if (later_last) {
            fail(1, "d1/b");
            fail(2, "d2/c");
        } else {
            fail(2, "d2/c");
            fail(1, "d1/b");
        }
        EXPECT_EQ(completion.first_failure(), 1u);
        EXPECT_FALSE(completion.past_failure(1));
        EXPECT_TRUE(completion.past_failure(2));
        EXPECT_EQ(cli::failure_text(completion.take_error(), "data.pak"),
                  cli::failure_text(pak::Error::system(pak::Action::open, EACCES, "d1/b"), "data.pak"));
    }
}

} // namespace
