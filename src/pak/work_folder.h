// An extraction into a work folder that keeps a record (record.h): what the
// run wrote, hashed and stamped into the record at its end, whatever ended
// it; and what the folder holds now against its record (--status).
#pragma once

#include "pak/content_hash.h"
#include "pak/copy.h"
#include "pak/error.h"
#include "pak/folder_record.h"
#include "pak/file_system.h"
#include "pak/io.h"
#include "pak/pak_archive.h"
#include "pak/reader.h"
#include "pak/record.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <functional>
#include <vector>

namespace pakrend::pak {

// The hash of every entry of an archive and the archive's identity, worked
// out on threads of their own (the entries' bytes are read again from the
// archive, which the walk has just brought into the page cache, so that an
// entry the kernel copies is hashed too), while the walk writes.
//
// Entries a walk copies through a buffer are hashed there, as they pass
// (EntryHashes is then the walk's CopyWatcher), and the threads take only
// the others; complete() hashes whatever the walk did not copy.
class EntryHashes final : public CopyWatcher {
public:
    EntryHashes() = default;
    ~EntryHashes();
    EntryHashes(const EntryHashes&) = delete;
    EntryHashes& operator=(const EntryHashes&) = delete;

    // Starts hashing the entries of `reader` (which must outlive this) on
    // up to `threads` threads: with `watched_up_to`, only those larger,
    // the others being left to the walk's copy. With `only` (indices in
    // table order), those entries alone are ever hashed: what an --include
    // leaves is never read.
    // With `into` (a list of a file for every entry, in table order), each
    // hash is kept as that file's rather than apart.
    void start(const Reader& reader, Io& io, unsigned threads, std::uint64_t watched_up_to = 0,
               const std::vector<std::uint32_t>* only = nullptr, RecordedFiles* into = nullptr);
    // Waits for the threads: 0, or the errno of a read that failed.
    int wait();
    // Waits, and hashes every entry not hashed yet: 0, or an errno.
    int complete();

    void copied(std::uint64_t offset, std::uint64_t size, const ContentHash& hash) override;

    const ContentHash& of(std::uint32_t index) const { return into_ ? (*into_)[index].hash : hashes_[index]; }

private:
    void work();
    ContentHash& slot(std::uint32_t index) { return into_ ? (*into_)[index].hash : hashes_[index]; }
    // The k-th entry in the order of places (none listed: table order).
    std::uint32_t placed(std::size_t k) const { return by_place_.empty() ? static_cast<std::uint32_t>(k) : by_place_[k]; }

    const Reader* reader_ = nullptr;
    Io* io_ = nullptr;
    std::vector<ContentHash> hashes_;
    RecordedFiles* into_ = nullptr;
    // Which entries are hashed, each set once by whoever hashed it; and the
    // entries in the order of their bytes' place, to find those a copy
    // passed (entries of one place hold one set of bytes), unless that is
    // table order (archives hold their data in table order, mostly).
    std::unique_ptr<std::atomic<unsigned char>[]> hashed_;
    std::vector<std::uint32_t> by_place_;
    std::atomic<std::size_t> after_last_{0}; // in by_place_, just past the entries a copy last passed
    std::uint64_t watched_up_to_ = 0;
    bool take(std::uint32_t index) { unsigned char none = 0; return hashed_[index].compare_exchange_strong(none, 1); }
    std::atomic<std::uint32_t> next_{0};
    std::atomic<int> error_{0};
    std::vector<std::thread> threads_;
};

// What the record knows an archive by, whatever its path: the hash of its
// header and of its whole table (every entry's name, place and size), which
// costs no entry's bytes. The bytes of each name are known by the name's
// own hash, so that an archive is told apart by content where it matters
// (WorkFolder::is_latest) without reading the entries a run leaves out.
ContentHash archive_identity(const EntryTable& table);

// What a three-way update does with a name the new archive has, decided
// once for the name by its last entry (what a plain extraction leaves).
enum class Judgement : unsigned char {
    write,        // the file is as recorded (or gone, or asked to be replaced): the entry is written
    unchanged,    // the file holds the entry's bytes already and may be left (writer.h): left, stamped anew
    keep_edited,  // edited here, and the archive leaves it as it was: kept
    stay_deleted, // deleted here: left deleted (dpkg's rule for a removed configuration file)
    conflict,     // edited here (or not the record's), and the archive changes it: written beside
    held,         // a conflict whose version has no free place beside: not written, the base left as it was
};

// The rules, in order, for a name whose last entry has `entry` (hash, size):
// `base` is what the record says the name was last given (none: unknown);
// `standing` what is there now, `blocked` when a directory part of the
// name is not a directory; `trusted` whether the stamp alone says the file
// is the recorded one; `file_hash` hashes the file, asked only when needed
// (false when it cannot be read). With `overwrite`, plain extraction's rule.
Judgement judge(const RecordedFile* base, const Standing& standing, bool blocked, bool trusted,
                const ContentHash& entry_hash, std::uint64_t entry_size, bool overwrite,
                const std::function<bool(ContentHash&)>& file_hash);

// One archive's extraction into a recorded folder: told of every outcome
// (it stands as the walk's Progress, passing each on), and at the end puts
// into the record what the files now hold. In a folder whose record knows
// files, a three-way update: the plan (an UpdatePlan for the walk) is
// decided in begin, for every name at once. So is it, where judge_found()
// asks, in a folder whose record knows no file but that holds anything
// besides the record: what stands there is judged against a record that
// knows no name.
class RecordedRun final : public Progress, public UpdatePlan {
public:
    RecordedRun(Record& record, int directory, FileSystem& file_system, Io& io);
    ~RecordedRun();

    // Before begin: whether files found in a folder whose record knows
    // none are judged (a record is kept, and neither -k nor --overwrite
    // says what becomes of them).
    void judge_found(bool judge) { judge_found_ = judge; }
    // Before begin: the conflicts' versions the run's earlier archives
    // wrote, by name beside, with the hash and size of their bytes. A file
    // beside that still holds them is the run's own, and a later archive's
    // version replaces it, as the run ends with the last archive's bytes
    // where nothing is edited; finish adds this archive's.
    using Versions = std::unordered_map<std::string, std::pair<ContentHash, std::uint64_t>>;
    void versions_written(Versions* versions) { versions_ = versions; }

    // Before the walk: reads `archive`'s table, names the entries taken as
    // `options` does, and starts hashing; in an update, waits for the
    // hashes and judges every name. Refuses, before anything is written,
    // an entry whose name would write into the record.
    Error begin(int archive, const std::string& archive_path, const ExtractOptions& options,
                bool overwrite);
    bool updating() const { return updating_; }
    // Adds to `journal` each entry the update's walk is to write (judged
    // write), with its bytes' hash and size, and this archive's line.
    void journal(Journal& journal) const;
    // Whether the update leaves every entry taken as it is: the walk has
    // nothing to do (the table was checked whole in begin).
    bool leaves_all() const { return updating_ && whole_table_ && left_out_.size() == distinct_; }
    // What the walk tells the hashes of what it copies (a first extraction).
    CopyWatcher* watcher() { return updating_ || !begun_ ? nullptr : &hashes_; }
    const Reader* reader() const { return begun_ ? &reader_ : nullptr; }
    // After the walk, however it ended: the hashes and stamps of what was
    // written, in the record; the notices of the update in `tally`.
    void finish(UpdateTally& tally);

    bool leaves(std::string_view name) const override;
    bool leaves_entry(std::uint32_t index) const override;
    void place(std::string& name) const override;
    std::string_view origin(std::string_view name) const override;
    bool replaces(std::string_view name) const override;

    void pass_to(Progress* inner) { inner_ = inner; }

    void written(std::string_view name) override;
    void kept(std::string_view name) override;
    void made(std::uint32_t index, const platform::FileStatus& file, bool new_file) override;
    bool stamps_written() const override { return true; }

private:
    enum class Outcome : unsigned char { none, written, kept, based };
    void told(std::string_view name, Outcome outcome);
    void plan(bool overwrite, bool whole);

    Record& record_;
    int directory_;
    FileSystem& file_system_;
    Io& io_;
    Progress* inner_ = nullptr;
    Reader reader_;
    std::string archive_path_;
    // The archive's identity (archive_identity), and which recorded archive
    // of that identity it is, by the bytes the folder took from that one
    // (decided in begin; none: it is recorded as a new one).
    ContentHash identity_;
    std::optional<std::uint32_t> same_line_;
    void find_same_line();
    EntryHashes hashes_;
    // The entries taken, in table order, by index; and for each, from the
    // start, the file the record is to keep of it (`files_`, which holds
    // the output names, canonical, and takes the hashes and stamps as they
    // come), so that the end of the run puts the record together in place;
    // and what became of each, as the walk tells.
    // (`taken_` is empty where every entry is taken: entry k is the k-th.)
    std::string_view name(std::size_t k) const { return files_.name(files_[k]); }
    std::uint32_t index_of(std::size_t k) const { return taken_.empty() ? static_cast<std::uint32_t>(k) : taken_[k]; }
    std::vector<std::uint32_t> taken_;
    RecordedFiles files_;
    std::vector<Outcome> outcomes_;
    // Each file written is stamped in `files_` with the status the walk
    // took of it from its descriptor once it was in place (made). A file
    // of another size than its entry's, or on another device than the
    // folder's, is not stamped. `replaced_one_`: some file written was put in place
    // of one that stood, which may have been another name's of this run.
    bool stamping_ = false;
    std::atomic<bool> replaced_one_{false};
    std::uint64_t device_ = 0; // the folder's
    std::uint32_t device_index_ = RecordedFiles::no_device; // its place in files_' table
    std::size_t cursor_ = 0;
    bool begun_ = false;

    // The update: each entry's judgement (of the last entry of its name;
    // those found unchanged are stamped in `files_`), the names the walk
    // leaves out, those whose files it replaces and those written beside,
    // by canonical name (the first two as views of the names in `files_`);
    // what it has to tell.
    bool updating_ = false;
    bool judge_found_ = false;
    Versions* versions_ = nullptr;
    bool holds_files() const;
    bool whole_table_ = false; // every entry's record read and named in begin
    std::size_t distinct_ = 0;  // names taken
    std::vector<Judgement> judged_;
    std::vector<const RecordedFile*> bases_; // per entry judged, its name's file in the record, if any
    std::unordered_set<std::string_view> left_out_;
    std::unordered_set<std::string_view> replaced_;
    std::unordered_map<std::string, std::string> beside_;
    std::unordered_map<std::string, std::string> origin_; // beside_ the other way
    std::vector<std::uint32_t> last_of_name_; // per entry taken, the last entry taken of its name
    std::size_t at_of(std::uint32_t index) const; // entry `index`'s place among those taken (none: their count)
    struct Told {
        std::uint32_t k;
        UpdateNotice::Kind kind;
        UpdateNotice::Clash clash = UpdateNotice::Clash::none;
        UpdateNotice::Held held = UpdateNotice::Held::no;
        std::string beside = {}; // for a conflict held: where its version would have gone
    };
    std::vector<Told> notices_;
    std::vector<std::string> dropped_; // edited files of the archive's predecessor it lacks
    // With --overwrite, per entry judged: an earlier conflict's version
    // stands beside it, of the entry's size; once the entry's bytes are in
    // the file, the version goes where it holds exactly those.
    std::vector<char> stale_beside_;
    void remove_stale_versions(std::size_t stop_at);
};

// Compares the folder `directory` with its record, reading only the files
// whose stamps do not tell; `out` sorted by name. Writes nothing.
Error folder_status(const Record& record, int directory, FileSystem& file_system, Io& io,
                    std::vector<FolderState>& out);

} // namespace pakrend::pak
