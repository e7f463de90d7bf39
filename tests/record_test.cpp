// The work folder's record: its hash, its text read back exactly, every
// damage refused for what it is, the racy-stamp rule (alone, and kept by an
// update through the file-system double), its storage (written whole,
// locked), and the hashes a first extraction puts into it.
#include "file_system_double.h"
#include "naming/selection.h"
#include "pak/content_hash.h"
#include "pak/folder_record.h"
#include "pak/pak_archive.h"
#include "pak/reader.h"
#include "pak/record.h"
#include "pak/work_folder.h"
#include "pak_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>

namespace pak = pakrend::pak;
using pak_test::TempDir;

namespace {

TEST(ContentHash, DependsOnTheBytesNotOnHowTheyAreCut)
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 7 + i / 13);
    const pak::ContentHash whole = pak::hash_bytes(bytes);
    for (std::size_t cut : {1u, 5u, 31u, 32u, 33u, 64u, 999u}) {
        pak::Hasher hasher;
        for (std::size_t at = 0; at < bytes.size(); at += cut)
            hasher.update(bytes.data() + at, std::min(cut, bytes.size() - at));
        EXPECT_EQ(hasher.finish(), whole) << "pieces of " << cut;
    }
}

TEST(ContentHash, TellsApartWhatAComparisonOfHashesMustTell)
{
    // A zero tail from a shorter input, one bit anywhere, two words swapped.
    const std::string base(64, 'a');
    std::string flipped = base;
    flipped[40] ^= 1;
    std::string swapped = base;
    swapped.replace(0, 8, "bbbbbbbb");
    std::string swapped_back = base;
    swapped_back.replace(8, 8, "bbbbbbbb");
    const std::vector<std::string> inputs = {"", std::string(1, '\0'), std::string(2, '\0'),
                                             std::string(32, '\0'), std::string(33, '\0'),
                                             base, flipped, swapped, swapped_back};
    for (std::size_t i = 0; i < inputs.size(); ++i)
        for (std::size_t j = i + 1; j < inputs.size(); ++j)
            EXPECT_FALSE(pak::hash_bytes(inputs[i]) == pak::hash_bytes(inputs[j])) << i << " and " << j;
    pak::ContentHash back;
    const pak::ContentHash hash = pak::hash_bytes(base);
    ASSERT_TRUE(pak::ContentHash::from_hex(hash.hex(), back));
    EXPECT_EQ(back, hash);
    EXPECT_FALSE(pak::ContentHash::from_hex(hash.hex().substr(1), back));
    EXPECT_FALSE(pak::ContentHash::from_hex("0123456789ABCDEF0123456789abcdef", back));
}

// Whether this system's status of an open file gives its times: where it
// does not (Windows), the files a run writes are not stamped, and are read
// again next time.
bool open_files_show_times()
{
    TempDir dir;
    pak_test::write_file(dir / "f", "f");
    int fd = -1;
    pakrend::pak::platform::FileStatus status;
    if (pakrend::pak::platform::open_file(pak_test::utf8_path(dir / "f"), fd) != 0)
        return false;
    const bool times = pakrend::pak::platform::status(fd, status) == 0 && status.times;
    pakrend::pak::platform::close_file(fd);
    return times;
}

// Stamps older than any record's time, on every system.
pak::Record sample_record()
{
    pak::Record record;
    record.rename_images = true;
    record.encoding = "CP932";
    record.archives.push_back({pak::hash_bytes("orig"), 1234, "orig\t.pak"});
    record.archives.push_back({pak::hash_bytes("patch"), 99, "dir\\patch.pak"});
    pak::RecordedFiles files;
    files.add("scr/b\nnew line", pak::hash_bytes("b"), 1, 1);
    pak::Stamp stamp{true, 2, {7, 8}, 100000000123456789, 100000000123456790};
    files.add("a_edt.edt", pak::hash_bytes("aa"), 2, 0, stamp);
    files.add("\xe6\x97\xa5\\x", pak::hash_bytes(""), 0, 1, {true, 0, {9, 8}, 1, 2}); // on another device
    record.update(std::move(files));
    return record;
}

TEST(Record, ReadsBackExactlyWhatItWrote)
{
    const pak::Record record = sample_record();
    const std::string text = pak::format_record(record);
    pak::Record back;
    ASSERT_FALSE(pak::parse_record(text, back));
    EXPECT_EQ(pak::format_record(back), text);
    EXPECT_TRUE(back.rename_images);
    EXPECT_EQ(back.encoding, "CP932");
    ASSERT_EQ(back.archives.size(), 2u);
    EXPECT_EQ(back.archives[0].path, "orig\t.pak");
    ASSERT_EQ(back.files.size(), 3u);
    EXPECT_EQ(back.files.name(back.files[0]), "a_edt.edt"); // sorted by name, bytewise
    EXPECT_EQ(back.files.name(back.files[1]), "scr/b\nnew line");
    EXPECT_FALSE(back.files.stamp(back.files[1]).known);
    EXPECT_EQ(back.files.stamp(back.files[0]), (pak::Stamp{true, 2, {7, 8}, 100000000123456789, 100000000123456790}));
    EXPECT_EQ(back.files.stamp(back.files[2]), (pak::Stamp{true, 0, {9, 8}, 1, 2}));
    ASSERT_NE(back.find("\xe6\x97\xa5\\x"), nullptr);
    EXPECT_EQ(back.find("\xe6\x97\xa5\\x")->archive, 1u);
    EXPECT_EQ(back.find("nothing"), nullptr);
    // Every control and the backslash are escaped: one item, one line.
    EXPECT_NE(text.find("orig\\011.pak"), std::string::npos);
    EXPECT_NE(text.find("scr/b\\012new line"), std::string::npos);
    EXPECT_NE(text.find("\xe6\x97\xa5\\134x"), std::string::npos);
}

TEST(Record, AnUpdateReplacesByNameAndTheLastOfANameCounts)
{
    pak::Record record = sample_record();
    pak::RecordedFiles updates;
    updates.add("b", pak::hash_bytes("first"), 5, 0);
    updates.add("a_edt.edt", pak::hash_bytes("new"), 3, 1);
    updates.add("b", pak::hash_bytes("second"), 6, 0);
    record.update(std::move(updates));
    ASSERT_EQ(record.files.size(), 4u);
    EXPECT_EQ(record.find("a_edt.edt")->hash, pak::hash_bytes("new"));
    EXPECT_EQ(record.find("b")->hash, pak::hash_bytes("second"));
    pak::Record back;
    EXPECT_FALSE(pak::parse_record(pak::format_record(record), back)); // still in order
}

// A record with its checksum made right again after `change`, as a
// careful hand (or another program) would leave it.
std::string resealed(std::string text, const std::function<void(std::string&)>& change)
{
    if (const std::size_t end = text.rfind("end\t"); end != std::string::npos)
        text.erase(end);
    change(text);
    return text + "end\t" + pak::hash_bytes(text).hex() + "\n";
}

TEST(Record, RefusesEveryDamageForWhatItIs)
{
    const std::string good = pak::format_record(sample_record());
    using Kind = pak::RecordFault::Kind;
    struct Case {
        const char* what;
        std::string text;
        Kind kind;
        std::string detail;
    };
    std::string edited = good;
    edited[edited.find("-rename")] = '+';
    const std::vector<Case> cases = {
        {"empty", "", Kind::damaged, "line 1: not a record of pakrend's"},
        {"another file", "hello\n", Kind::damaged, "line 1: not a record of pakrend's"},
        {"another version", "pakrend record 2\nwhatever\n", Kind::other_version, "2"},
        {"edited by hand", edited, Kind::edited, ""},
        {"no end line", good.substr(0, good.rfind("end\t")), Kind::damaged,
         "line 8: the record ends before its end line"},
        {"no final newline", good.substr(0, good.size() - 1), Kind::damaged,
         "line 8: the record ends before its end line"},
        {"a short checksum", good.substr(0, good.size() - 2) + "\n", Kind::damaged, "line 8: a damaged end line"},
        {"an unknown line", resealed(good, [](std::string& t) { t += "extra\tline\n"; }), Kind::damaged,
         "line 8: unexpected line"},
        {"files out of order", resealed(good, [](std::string& t) { t += "file\t" + std::string(32, '0') + "\t0\t0\t-\ta\n"; }),
         Kind::damaged, "line 8: files out of order"},
        {"an archive index past the archives",
         resealed(good, [](std::string& t) { t += "file\t" + std::string(32, '0') + "\t0\t2\t-\tzz\n"; }),
         Kind::damaged, "line 8: bad file line"},
        {"a stamp of four fields",
         resealed(good, [](std::string& t) { t += "file\t" + std::string(32, '0') + "\t0\t0\t1:2:3:4\tzz\n"; }),
         Kind::damaged, "line 8: bad file line"},
        {"an escape of a byte never escaped",
         resealed(good, [](std::string& t) { t += "file\t" + std::string(32, '0') + "\t0\t0\t-\tz\\141\n"; }),
         Kind::damaged, "line 8: bad file line"},
        {"a leading zero", resealed(good, [](std::string& t) { t += "file\t" + std::string(32, '0') + "\t01\t0\t-\tzz\n"; }),
         Kind::damaged, "line 8: bad file line"},
        {"no naming line", resealed("pakrend record 1\n", [](std::string&) {}), Kind::damaged, "line 2: no naming line"},
    };
    for (const Case& c : cases) {
        pak::Record out;
        const pak::RecordFault fault = pak::parse_record(c.text, out);
        EXPECT_EQ(fault.kind, c.kind) << c.what;
        EXPECT_EQ(fault.detail, c.detail) << c.what;
    }
    // Cut at every length, a record is refused, never half read.
    for (std::size_t length = 0; length < good.size(); ++length) {
        pak::Record out;
        EXPECT_TRUE(pak::parse_record(good.substr(0, length), out)) << length;
    }
}

// The record keeps a stamp only of a file that holds the recorded bytes,
// so of their size: a stamp of another size (a file that changed between
// its writing and its stamp) is read as none, and the file is read again,
// never trusted for bytes of a size it cannot have.
TEST(Record, AStampOfAnotherSizeThanTheFilesIsNone)
{
    const std::string text = resealed(pak::format_record(sample_record()), [](std::string& t) {
        t += "file\t" + pak::hash_bytes("abc").hex() + "\t3\t0\t2:7:8:1:2\t\xf0z\n"; // last by name
    });
    pak::Record back;
    ASSERT_FALSE(pak::parse_record(text, back));
    const pak::RecordedFile* file = back.find("\xf0z");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(back.files.stamp(*file).known);
    pak::Standing standing;
    standing.kind = pak::Standing::Kind::file;
    standing.size = 2;
    standing.id = {7, 8};
    standing.modified = 1;
    standing.changed = 2;
    EXPECT_FALSE(pak::unchanged_by_stamp(back.files.stamp(*file), standing, 100));
    pak::RecordedFiles files;
    files.add("a", pak::hash_bytes("abc"), 3, 0, pak::stamp_of(standing));
    EXPECT_FALSE(files.stamp(files[0]).known);
}

TEST(Record, ALargeRecordIsReadInPiecesAsInOne)
{
    // Tens of thousands of files, their lines all of one length, read in
    // pieces on several threads: read back exactly; and damaged, the first
    // bad line in order is the fault, with its number, wherever the pieces
    // begin. Two lines swapped at the start of any piece the reader may cut
    // (a share of the files' bytes, to the next line) are out of order
    // only across the cut.
    pak::Record record;
    record.archives.push_back({pak::hash_bytes("big"), 1, "big.pak"});
    pak::RecordedFiles files;
    for (int i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%07d", i);
        files.add(name, pak::hash_bytes(name), 2048, 0);
    }
    record.update(std::move(files));
    const std::string good = pak::format_record(record);
    pak::Record back;
    ASSERT_FALSE(pak::parse_record(good, back));
    EXPECT_EQ(pak::format_record(back), good);

    const std::size_t first = good.find("\nfile\t") + 1, end = good.rfind("end\t");
    const auto line_at = [&](std::size_t offset) { return std::count(good.begin(), good.begin() + offset, '\n') + 1; };
    std::vector<std::size_t> starts; // of lines: where pieces may begin, and a few more
    for (std::size_t pieces = 2; pieces <= 8; ++pieces)
        for (std::size_t i = 1; i < pieces; ++i)
            starts.push_back(good.find('\n', first + (end - first) / pieces * i) + 1);
    starts.push_back(good.rfind('\n', end - 2) + 1); // the last file line
    for (const std::size_t start : starts) {
        const std::size_t length = good.find('\n', start) + 1 - start;
        pak::Record out;
        std::string swapped = good;
        std::swap_ranges(swapped.begin() + static_cast<std::ptrdiff_t>(start - length),
                         swapped.begin() + static_cast<std::ptrdiff_t>(start),
                         swapped.begin() + static_cast<std::ptrdiff_t>(start));
        pak::RecordFault fault = pak::parse_record(resealed(swapped, [](std::string&) {}), out);
        EXPECT_EQ(fault.detail, "line " + std::to_string(line_at(start)) + ": files out of order");
        if (start != starts.front() && start != starts.back())
            continue;
        std::string bad = good;
        bad[start + 5] = 'x'; // into the hash
        fault = pak::parse_record(resealed(bad, [](std::string&) {}), out);
        EXPECT_EQ(fault.detail, "line " + std::to_string(line_at(start)) + ": bad file line");
    }
}

TEST(Record, AJournalReadsBackExactlyAndIsRefusedWhereDamaged)
{
    pak::Journal journal;
    journal.record = pak::hash_bytes("the record");
    journal.archives.push_back({pak::hash_bytes("patch"), 99, "dir\\patch\t.pak"});
    journal.writes.add("b", pak::hash_bytes("b"), 1, 0);
    journal.writes.add("a\nnew line", pak::hash_bytes("aa"), 2, 0); // in table order, not sorted
    journal.writes.add("b", pak::hash_bytes("b2"), 2, 0);            // a name written twice
    const std::string text = pak::format_journal(journal);
    pak::Journal back;
    ASSERT_FALSE(pak::parse_journal(text, back));
    EXPECT_EQ(pak::format_journal(back), text);
    EXPECT_EQ(back.record, journal.record);
    ASSERT_EQ(back.writes.size(), 3u);
    EXPECT_EQ(back.writes.name(back.writes[1]), "a\nnew line");
    struct Case {
        std::string text;
        pak::RecordFault::Kind kind;
    };
    std::string edited = text;
    edited[edited.find("\t99\t") + 1] = '8';
    for (const Case& c : {Case{edited, pak::RecordFault::Kind::edited},
                          Case{"pakrend journal 2\nrecord\t-\n", pak::RecordFault::Kind::other_version},
                          Case{text.substr(0, text.size() - 10), pak::RecordFault::Kind::damaged},
                          Case{"pakrend record 1\n", pak::RecordFault::Kind::damaged}}) {
        const pak::RecordFault fault = pak::parse_journal(c.text, back);
        EXPECT_EQ(fault.kind, c.kind) << c.text;
        EXPECT_TRUE(fault.journal);
    }
}

TEST(Record, AStampIsTrustedOnlyForAFileChangedBeforeTheRecordWasWritten)
{
    pak::Standing now;
    now.kind = pak::Standing::Kind::file;
    now.size = 10;
    now.id = {1, 2};
    now.modified = 5000;
    now.changed = 5000;
    const pak::Stamp recorded = pak::stamp_of(now);
    EXPECT_TRUE(pak::unchanged_by_stamp(recorded, now, 5001));
    // Written in the same tick as the record (a clock that counts seconds,
    // say): a change then shows no new stamp, so the file must be read.
    EXPECT_FALSE(pak::unchanged_by_stamp(recorded, now, 5000));
    EXPECT_FALSE(pak::unchanged_by_stamp(recorded, now, 4000));
    for (auto change : std::vector<std::function<void(pak::Standing&)>>{
             [](pak::Standing& s) { s.size = 11; }, [](pak::Standing& s) { s.id.file = 3; },
             [](pak::Standing& s) { s.modified = 4999; }, [](pak::Standing& s) { s.changed = 5002; },
             [](pak::Standing& s) { s.kind = pak::Standing::Kind::link; }}) {
        pak::Standing other = now;
        change(other);
        EXPECT_FALSE(pak::unchanged_by_stamp(recorded, other, 9000));
    }
    EXPECT_FALSE(pak::unchanged_by_stamp(pak::Stamp{}, now, 9000));
}

// One extraction of `archive` into the folder `work` as the option form
// makes it, every call through `file_system`: the record read, the update
// judged, the walk, the record stored. What the update told.
pak::UpdateTally extract_recorded(const std::filesystem::path& archive, const std::filesystem::path& work,
                                  pak::FileSystem& file_system, const pakrend::naming::Selection* selection = nullptr,
                                  unsigned jobs = 1)
{
    int fd = -1, directory = -1;
    EXPECT_EQ(pak::open_archive(pak_test::utf8_path(archive), fd), 0);
    EXPECT_EQ(pak::open_output_directory(pak_test::utf8_path(work), directory), 0);
    pak::UpdateTally tally;
    {
        pak::WorkFolder folder;
        EXPECT_FALSE(folder.open(directory, false, &file_system));
        pak::ExtractOptions options;
        options.file_system = &file_system;
        options.selection = selection;
        options.jobs = jobs;
        EXPECT_FALSE(folder.begin(fd, archive.filename().string(), options, nullptr));
        pak::ExtractOptions walked = options;
        walked.progress = folder.progress();
        walked.plan = folder.plan();
        walked.watcher = folder.watcher();
        if (!folder.leaves_all()) {
            EXPECT_FALSE(pak::extract_archive(fd, directory, walked));
        }
        folder.finish();
        tally = folder.tally();
        EXPECT_FALSE(folder.store());
    }
    pak::close_file(directory);
    pak::close_file(fd);
    return tally;
}

TEST(WorkFolder, AFileEditedInTheTickTheRecordWasWrittenInIsStillSeenAsEdited)
{
    // A clock that does not move between the extraction, the writing of the
    // record and an edit (all in one tick of a coarse clock): a file edited
    // in place to bytes of its own size then shows the very stamp the record
    // holds. It is read all the same, and found edited: kept where the
    // archive leaves it as it was, a conflict where the archive changes it.
    struct Case {
        const char* archive;
        std::uint64_t kept, conflicts;
        const char* beside; // the archive's version written beside, if any
    };
    for (const Case& c : {Case{"orig.pak", 1, 0, nullptr}, Case{"patch.pak", 0, 1, "a new"}}) {
        SCOPED_TRACE(c.archive);
        TempDir dir;
        pak_test::write_file(dir / "orig.pak", pak_test::build_archive({{"a", "orig"}, {"b", "b"}}));
        pak_test::write_file(dir / "patch.pak", pak_test::build_archive({{"a", "a new"}, {"b", "b"}}));
        std::filesystem::create_directories(dir / "work");
        pak_test::FileSystemDouble file_system;
        std::vector<pak::Standing> seen_a; // what each look at `a` saw
        constexpr std::int64_t tick = 1'700'000'000'000'000'000;
        file_system.seen = [&](std::string_view leaf, pak::Standing& standing) {
            standing.modified = standing.changed = tick;
            if (leaf == "a")
                seen_a.push_back(standing);
        };
        file_system.stated = [&](pak::platform::FileStatus& status) { status.modified = status.changed = tick; };
        extract_recorded(dir / "orig.pak", dir / "work", file_system);
        pak::Record extracted;
        ASSERT_FALSE(pak::parse_record(pak_test::read_file(dir / "work/.pakrend/record"), extracted));
        ASSERT_NE(extracted.find("a"), nullptr);
        pak_test::write_file(dir / "work/a", "edit"); // in place: the same file, the same size
        const pak::UpdateTally tally = extract_recorded(dir / c.archive, dir / "work", file_system);
        ASSERT_FALSE(seen_a.empty());
        // Nothing tells the edit (where the file was stamped at all).
        if (open_files_show_times()) {
            EXPECT_TRUE(pak::stamp_of(seen_a.front()) == extracted.files.stamp(*extracted.find("a")));
        }
        EXPECT_EQ(tally.kept, c.kept);
        EXPECT_EQ(tally.conflicts, c.conflicts);
        pak_test::Files expected = {{"a", "edit"}, {"b", "b"}};
        if (c.beside)
            expected["a.pakrend-new"] = c.beside;
        EXPECT_EQ(pak_test::tree(dir / "work"), expected);
    }
}

TEST(WorkFolder, AStampTheOldRecordCouldNotTrustIsNotTrustedByTheNextOne)
{
    // `a` is edited in place within the tick of the clock the record was
    // written in, so that it shows the stamp the record holds. A run that
    // leaves `a` unread (an --include of `b`) then stores the record again,
    // a tick later: the stamp it carries must not be trusted under the new
    // record's time, and the patch that changes `a` finds it edited.
    TempDir dir;
    pak_test::write_file(dir / "orig.pak", pak_test::build_archive({{"a", "orig"}, {"b", "b"}}));
    pak_test::write_file(dir / "patch.pak", pak_test::build_archive({{"a", "new!"}, {"b", "b"}}));
    std::filesystem::create_directories(dir / "work");
    pak_test::FileSystemDouble file_system;
    constexpr std::int64_t first_tick = 1'700'000'000'000'000'000;
    std::int64_t tick = first_tick; // the clock, as every file but `a` shows it
    file_system.seen = [&](std::string_view leaf, pak::Standing& standing) {
        standing.modified = standing.changed = leaf == "a" ? first_tick : tick;
    };
    file_system.stated = [&](pak::platform::FileStatus& status) { status.modified = status.changed = tick; };
    extract_recorded(dir / "orig.pak", dir / "work", file_system);
    pak_test::write_file(dir / "work/a", "MINE"); // in place, in the same tick
    pakrend::naming::Selection only_b;
    only_b.include("b");
    extract_recorded(dir / "orig.pak", dir / "work", file_system, &only_b);
    tick += 1'000'000'000;
    const pak::UpdateTally tally = extract_recorded(dir / "patch.pak", dir / "work", file_system);
    EXPECT_EQ(tally.conflicts, 1u);
    EXPECT_EQ(pak_test::tree(dir / "work"), (pak_test::Files{{"a", "MINE"}, {"a.pakrend-new", "new!"}, {"b", "b"}}));
}

TEST(WorkFolder, AnEditSavedWhileTheRunGoesOnIsStillSeenAsEdited)
{
    // The user saves `a` (in place, the same size) once the run has written
    // it and before it has written `b`: the record must not take the edit
    // for the archive's bytes, in a first extraction as in an update, on
    // one thread or several (which put the replacements in place in table
    // order).
    struct Case {
        bool updating;
        unsigned jobs;
    };
    for (const auto [updating, jobs] : {Case{false, 1}, Case{true, 1}, Case{true, 4}}) {
        SCOPED_TRACE((updating ? "an update on " : "a first extraction on ") + std::to_string(jobs) + " threads");
        TempDir dir;
        pak_test::write_file(dir / "orig.pak", pak_test::build_archive({{"a", "orig"}, {"b", "b"}}));
        pak_test::write_file(dir / "patch.pak", pak_test::build_archive({{"a", "new!"}, {"b", "b new"}}));
        std::filesystem::create_directories(dir / "work");
        pak_test::FileSystemDouble file_system;
        if (updating)
            extract_recorded(dir / "orig.pak", dir / "work", file_system);
        std::atomic<bool> saved{false};
        file_system.before = [&](pak_test::FsCall call, std::string_view leaf) {
            if ((call == pak_test::FsCall::create || call == pak_test::FsCall::rename) && leaf == "b" &&
                !saved.exchange(true))
                pak_test::write_file(dir / "work/a", "MINE");
        };
        extract_recorded(dir / (updating ? "patch.pak" : "orig.pak"), dir / "work", file_system, nullptr, jobs);
        ASSERT_TRUE(saved);
        pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"--status", "-C", "work"}), 0, "edited a\n", "");
    }
}

TEST(WorkFolder, AnUpdateOnAFullDiskLeavesNoWriteOfItsOwnTakenForAnEdit)
{
    // The disk full for the record at the end of an update (which fails),
    // or for the journal before it (which writes nothing): the folder's one
    // edit (`b`) is all --status lists, and going back to the old archive
    // keeps it alone. A journal that cannot be stored leaves the folder
    // exactly as it was.
    for (const char* full_for : {"record", "journal"}) {
        SCOPED_TRACE(std::string("the disk full for the ") + full_for);
        TempDir dir;
        pak_test::write_file(dir / "orig.pak", pak_test::build_archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
        pak_test::write_file(dir / "patch.pak", pak_test::build_archive({{"a", "1 new"}, {"b", "2"}, {"c", "3 new"}}));
        pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"orig.pak", "-C", "work"}), 0, "", "");
        pak_test::write_file(dir / "work/b", "mine");
        const pak_test::Files before = pak_test::tree(dir / "work", "", /*with_record=*/true);
        pak_test::FileSystemDouble file_system;
        file_system.refuse = [&](pak_test::FsCall call, std::string_view leaf) {
            return call == pak_test::FsCall::create && leaf.rfind(std::string(full_for) + ".new-", 0) == 0 ? ENOSPC : 0;
        };
        int fd = -1, directory = -1;
        ASSERT_EQ(pak::open_archive(pak_test::utf8_path(dir / "patch.pak"), fd), 0);
        ASSERT_EQ(pak::open_output_directory(pak_test::utf8_path(dir / "work"), directory), 0);
        {
            pak::WorkFolder folder;
            ASSERT_FALSE(folder.open(directory, false, &file_system));
            pak::ExtractOptions options;
            options.file_system = &file_system;
            const pak::Error begun = folder.begin(fd, "patch.pak", options, nullptr);
            if (std::string_view(full_for) == "journal") {
                EXPECT_EQ(begun.action, pak::Action::write);
                EXPECT_EQ(begun.error_number, ENOSPC);
                EXPECT_EQ(begun.path, ".pakrend/journal");
                folder.abandon(); // as a run that wrote nothing
            } else {
                ASSERT_FALSE(begun);
                pak::ExtractOptions walked = options;
                walked.progress = folder.progress();
                walked.plan = folder.plan();
                walked.watcher = folder.watcher();
                EXPECT_FALSE(pak::extract_archive(fd, directory, walked));
                folder.finish();
                EXPECT_EQ(folder.store().error_number, ENOSPC);
            }
        }
        pak::close_file(directory);
        pak::close_file(fd);
        if (std::string_view(full_for) == "journal") {
            EXPECT_EQ(pak_test::tree(dir / "work", "", /*with_record=*/true), before);
        }
        pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"--status", "-C", "work"}), 0, "edited b\n", "");
        pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"orig.pak", "-C", "work"}), 0, "",
                             "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
        EXPECT_EQ(pak_test::tree(dir / "work"), (pak_test::Files{{"a", "1"}, {"b", "mine"}, {"c", "3"}}));
    }
}

TEST(WorkFolder, AJournalCountsOnlyBesideTheRecordItWasWrittenFor)
{
    // A file holding the bytes the journal names for it is the tool's own
    // where the journal is of the record there; one of another record (a
    // record stored since, its journal not removed) tells nothing, and the
    // file is an edit like any other.
    for (const bool of_this_record : {true, false}) {
        SCOPED_TRACE(of_this_record ? "of this record" : "of another record");
        TempDir dir;
        pak_test::write_file(dir / "orig.pak", pak_test::build_archive({{"a", "1"}, {"b", "2"}}));
        pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"orig.pak", "-C", "work"}), 0, "", "");
        pak::Record record;
        ASSERT_FALSE(pak::parse_record(pak_test::read_file(dir / "work/.pakrend/record"), record));
        pak::Journal journal;
        journal.record = of_this_record ? record.sealed : pak::hash_bytes("another record");
        journal.archives.push_back({pak::hash_bytes("patch"), 99, "patch.pak"});
        journal.writes.add("a", pak::hash_bytes("1 new"), 5, 0);
        pak_test::write_file(dir / "work/.pakrend/journal", pak::format_journal(journal));
        pak_test::write_file(dir / "work/a", "1 new");
        pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"--status", "-C", "work"}), 0,
                             of_this_record ? "" : "edited a\n", "");
    }
}

TEST(RecordFolder, StoresWholeLoadsBackAndLocks)
{
    TempDir dir;
    int root = -1;
    ASSERT_EQ(pakrend::pak::platform::open_directory(pak_test::utf8_path(dir.path()), root), 0);
    {
        pak::RecordFolder folder(pak::system_file_system(), pak::system_io());
        ASSERT_FALSE(folder.open(root, false));
        EXPECT_FALSE(folder.exists()); // looked at, not made
        EXPECT_FALSE(std::filesystem::exists(dir / ".pakrend"));
        ASSERT_FALSE(folder.open(root, true));
        pak::Record record;
        bool found = true;
        ASSERT_FALSE(folder.load(record, found));
        EXPECT_FALSE(found);
        ASSERT_FALSE(folder.store(sample_record()));
        ASSERT_FALSE(folder.store(sample_record())); // over the old one
        // A second run on the folder finds it in use.
        pak::RecordFolder second(pak::system_file_system(), pak::system_io());
        EXPECT_EQ(second.open(root, true).kind, pak::RecordFault::Kind::in_use);
    }
    EXPECT_EQ(pak_test::tree(dir.path(), "", /*with_record=*/true),
              (pak_test::Files{{".pakrend/", ""},
                               {".pakrend/lock", ""},
                               {".pakrend/record", pak::format_record(sample_record())}}));
    pak::RecordFolder again(pak::system_file_system(), pak::system_io());
    ASSERT_FALSE(again.open(root, true)); // the first let go
    pak::Record record;
    bool found = false;
    ASSERT_FALSE(again.load(record, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(pak::format_record(record), pak::format_record(sample_record()));
    EXPECT_NE(record.written_at, 0);
    pak_test::write_file(dir / ".pakrend/record", "pakrend record 7\n");
    EXPECT_EQ(again.load(record, found).kind, pak::RecordFault::Kind::other_version);
    pakrend::pak::platform::close_file(root);
}

TEST(Record, KnowsTheNamesThatWouldWriteIntoIt)
{
    EXPECT_TRUE(pak::writes_into_record(".pakrend/record"));
    EXPECT_TRUE(pak::writes_into_record("./.pakrend/x"));
    EXPECT_TRUE(pak::writes_into_record(".pakrend"));
    EXPECT_FALSE(pak::writes_into_record("a/.pakrend/x"));
    EXPECT_FALSE(pak::writes_into_record(".pakrend-x"));
    EXPECT_FALSE(pak::writes_into_record("x.pakrend-new"));
}

} // namespace

// Refuses every read of the bytes in [from, to): the entries a run must
// never read.
struct UntouchedIo final : pak::Io {
    std::uint64_t from = 0, to = 0;
    std::atomic<int> touched{0};
    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (offset < to && offset + size > from) {
            ++touched;
            errno = EIO;
            return -1;
        }
        return pak::Io::pread(fd, buffer, size, offset);
    }
};

// A first extraction with --include on four threads, its large entries
// moved by the kernel and so hashed on the hashing threads, the rest as the
// copy passes them: every name taken is recorded with its bytes' hash, the
// entries left out are never read, and a later update judges by those
// hashes (an edit the patch leaves alone is kept, the changed entry
// written, the entry never taken written as new).
TEST(RecordedRun, RecordsTheHashesOfWhatIsTakenAndReadsNothingElse)
{
    TempDir dir;
    const auto bytes = [](int seed, std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<char>((i * 131 + i / 4096 + static_cast<std::size_t>(seed) * 7) & 0xff);
        return out;
    };
    const std::vector<pak_test::Entry> orig = {{"big1", bytes(1, 300'001)},
                                               {"left/out", bytes(2, 200'000)},
                                               {"big2", bytes(3, 700'000)},
                                               {"small", "tiny"},
                                               {"left/too", "x"}};
    pak_test::write_file(dir / "orig.pak", pak_test::build_archive(orig));
    std::filesystem::create_directories(dir / "work");
    int archive = -1, directory = -1;
    ASSERT_EQ(pak::open_archive((dir / "orig.pak").string(), archive), 0);
    ASSERT_EQ(pak::open_output_directory((dir / "work").string(), directory), 0);
    UntouchedIo io;
    {
        pak::Reader reader;
        ASSERT_FALSE(reader.open(archive));
        pak::Entry out;
        ASSERT_FALSE(reader.entry(1, out));
        io.from = out.offset;
        io.to = out.offset + out.size;
    }
    pakrend::naming::Selection selection;
    selection.exclude("left");
    pak::ExtractOptions options;
    options.make_dirs = true;
    options.jobs = 4;
    options.kernel_above = 64 << 10; // the large entries take the kernel's paths
    options.selection = &selection;
    pak::Record record;
    {
        pak::RecordedRun run(record, directory, pak::system_file_system(), io);
        ASSERT_FALSE(run.begin(archive, "orig.pak", options, false));
        pak::ExtractOptions walked = options;
        walked.progress = &run;
        walked.watcher = run.watcher();
        ASSERT_FALSE(pak::extract_archive(archive, directory, walked, io));
        pak::UpdateTally tally;
        run.finish(tally);
    }
    EXPECT_EQ(io.touched, 0);
    ASSERT_EQ(record.files.size(), 3u);
    for (const pak_test::Entry& entry : orig) {
        const pak::RecordedFile* file = record.find(entry.name);
        if (entry.name.rfind("left/", 0) == 0) {
            EXPECT_EQ(file, nullptr) << entry.name;
            continue;
        }
        ASSERT_NE(file, nullptr) << entry.name;
        EXPECT_EQ(file->hash, pak::hash_bytes(entry.data)) << entry.name;
        EXPECT_EQ(file->size, entry.data.size()) << entry.name;
        // The stamp each file was given as it was made is the one its
        // name shows now (none where an open file's status has no times).
        pak::Standing standing;
        ASSERT_EQ(pak::system_file_system().inspect(directory, entry.name, standing), 0);
        EXPECT_EQ(record.files.stamp(*file), open_files_show_times() ? pak::stamp_of(standing) : pak::Stamp{})
            << entry.name;
    }
    {
        pak::RecordFolder folder(pak::system_file_system(), pak::system_io());
        ASSERT_FALSE(folder.open(directory, true));
        ASSERT_FALSE(folder.store(record));
    }
    pak::close_file(archive);
    pak::close_file(directory);

    std::vector<pak_test::Entry> patch = orig;
    patch[0].data = bytes(4, 300'001);
    pak_test::write_file(dir / "patch.pak", pak_test::build_archive(patch));
    pak_test::write_file(dir / "work/big2", "edited");
    pak_test::expect_run(pak_test::run_pakrend(dir.path(), {"patch.pak", "-C", "work"}), 0, "",
                         "pakrend: kept 1 edited file; --status lists them, --overwrite replaces them\n");
    pak_test::Files expected;
    for (const pak_test::Entry& entry : patch)
        expected[entry.name] = entry.data;
    expected["big2"] = "edited";
    expected["left/"] = "";
    EXPECT_EQ(pak_test::tree(dir / "work"), expected);
}

// The stamp of each file written is the one the walk took of it from its
// descriptor once it was in place (made), never one of what its name shows
// at the end, which may be an edit saved since; a file told of without one
// has none. Only where some file written replaced one that stood (which may
// have been another name's of this run: a link among the folders, a folder
// that ignores case) are the names looked at again, and then only to find
// a name that shows another file of this run, whose bytes and stamp it
// takes, or a file the run did not write, which gets no stamp.
TEST(RecordedRun, StampsEachFileWrittenWithTheStatusTheWalkTookOfIt)
{
    enum class Then { nothing, a_is_b, a_is_another };
    struct Case {
        const char* what;
        bool b_told, b_new;
        Then then;
        const char* a_bytes; // what the record says `a` holds
        int a_stamp;         // whose: 0 a's, 1 b's, -1 none
        int b_stamp;
    };
    for (const Case& c : {
             Case{"both new, a edited since", true, true, Then::a_is_another, "1", 0, 1},
             Case{"b written without a status", false, true, Then::nothing, "1", 0, -1},
             Case{"b replaced a file, a is b now", true, false, Then::a_is_b, "2", 1, 1},
             Case{"b replaced a file, a put there since", true, false, Then::a_is_another, "1", -1, 1},
             Case{"b replaced a file, a as written", true, false, Then::nothing, "1", 0, 1},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        pak_test::write_file(dir / "data.pak", pak_test::build_archive({{"a", "1"}, {"b", "2"}}));
        std::filesystem::create_directories(dir / "work");
        int archive = -1, directory = -1;
        ASSERT_EQ(pak::open_archive((dir / "data.pak").string(), archive), 0);
        ASSERT_EQ(pak::open_output_directory((dir / "work").string(), directory), 0);
        pak::Record record;
        pak::platform::FileStatus made[2];
        {
            pak::RecordedRun run(record, directory, pak::system_file_system(), pak::system_io());
            pak::ExtractOptions options;
            options.make_dirs = true;
            ASSERT_FALSE(run.begin(archive, "data.pak", options, false));
            for (int i = 0; i < 2; ++i) {
                const std::string name(1, static_cast<char>('a' + i));
                pak_test::write_file(dir / "work" / name, std::to_string(i + 1));
                int fd = -1;
                ASSERT_EQ(pak::platform::open_file((dir / "work" / name).string(), fd), 0);
                ASSERT_EQ(pak::platform::status(fd, made[i]), 0);
                pak::platform::close_file(fd);
            }
            if (!made[0].times)
                GTEST_SKIP() << "this system's status of an open file has no times: nothing is stamped from it";
            run.made(0, made[0], true);
            if (c.b_told)
                run.made(1, made[1], c.b_new);
            if (c.then == Then::a_is_b) {
                std::filesystem::remove(dir / "work/a");
                std::filesystem::create_hard_link(dir / "work/b", dir / "work/a");
            } else if (c.then == Then::a_is_another) {
                std::filesystem::rename(dir / "work/a", dir / "work/a-old"); // the old one's identity stays taken
                pak_test::write_file(dir / "work/a", "3");
            }
            run.written("a");
            run.written("b");
            pak::UpdateTally tally;
            run.finish(tally);
        }
        const auto stamp = [&](int whose) {
            return whose < 0 ? pak::Stamp{}
                             : pak::Stamp{true, 1, made[whose].id, made[whose].modified, made[whose].changed};
        };
        const pak::RecordedFile* a = record.find("a");
        const pak::RecordedFile* b = record.find("b");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->hash, pak::hash_bytes(c.a_bytes));
        EXPECT_EQ(record.files.stamp(*a), stamp(c.a_stamp));
        EXPECT_EQ(b->hash, pak::hash_bytes("2"));
        EXPECT_EQ(record.files.stamp(*b), stamp(c.b_stamp));
        pak::close_file(archive);
        pak::close_file(directory);
    }
}
