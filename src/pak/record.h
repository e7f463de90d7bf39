// The record a work folder keeps of what pakrend wrote into it, in the
// folder `.pakrend` at its top: the naming options, the archives extracted
// into it, and for every name the bytes it was last written with (their
// hash) and the file's stamp, which tells without reading the file that it
// has not changed since. This file owns the record's text, its checks, and
// its storage: read whole, written whole (a temporary file renamed over the
// old record), and held by a lock so that two runs never mix one.
//
// The layout, version 1: plain text, one line per item, fields separated by
// one tab, every line ending in a newline.
//
//   pakrend record 1
//   naming  RENAME  ENCODING       RENAME "-rename" or "-"; ENCODING or "-"
//   archive HASH  SIZE  PATH       once per archive, oldest first (two of one
//                                  table with other bytes: a line each)
//   file    HASH  SIZE  ARCHIVE  STAMP  NAME
//   end     HASH
//
// HASH is 32 hexadecimal digits (content_hash.h): for an archive, of its
// header and whole table (work_folder.h, archive_identity), which tells it
// whatever its path without reading an entry; for a file, of the bytes the
// name was last given by an archive, so that with its archive's table the
// record knows that archive by the content it took from it. SIZE is their number. ARCHIVE counts the archive lines from 0.
// STAMP is "-" when the file is not known to hold those bytes (a
// conflict, a file kept), else SIZE:DEVICE:FILE:MODIFIED:CHANGED, the
// file's size, identity and times as the system gives them. PATH and NAME
// are bytes with every byte below 0x20, 0x7f and the backslash written as
// a backslash and three octal digits. Files are sorted by name, bytewise.
// The end line's HASH is of every byte before it: a record changed by hand
// is refused, never half believed.
//
// The journal, `.pakrend/journal`, version 1: what an update is about to
// write, stored whole (as the record is) before it writes anything, and
// removed once the record is stored. A run killed half-way, or one whose
// record cannot be stored (a full disk), leaves it beside the record it
// read; a later run then takes a file holding the bytes the journal names
// for it as the tool's own, as recorded with those bytes and no stamp, not
// as an edit. Lines as the record's:
//
//   pakrend journal 1
//   record  HASH                   the end line's HASH of the record read
//   archive HASH  SIZE  PATH       as the record's, once per archive
//   write   HASH  SIZE  ARCHIVE  NAME   each file to be written (by its
//                                  name's last entry), in table order; a
//                                  name two archives of one run write comes
//                                  once for each. ARCHIVE counts its
//                                  archive lines from 0
//   end     HASH
//
// A journal of another record (that record was stored, its journal not
// removed) is of no use, and ignored.
//
// A file written is stamped from the descriptor of the file the run wrote,
// once its bytes and its name are in place, never from what stands under
// its name later, which may be an edit saved since.
//
// A stamp is trusted only when the file's modification time is before the
// record's own (git's rule for its index): a file changed within the same
// tick of the clock as the record was written, and left the same size,
// shows the same stamp, so such a file is read again. Such a stamp is
// dropped as the record is read (RecordFolder::load), so that a record
// stored later never carries it into a time that would trust it.
#pragma once

#include "pak/content_hash.h"
#include "pak/folder_record.h"
#include "pak/file_system.h"
#include "pak/io.h"
#include "pak/platform.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pakrend::pak {

// The folder beneath a work folder that holds its record, and the names in it.
inline constexpr char record_folder[] = ".pakrend";
inline constexpr char record_file[] = "record";
inline constexpr char record_lock[] = "lock";
inline constexpr char journal_file[] = "journal";
inline constexpr int record_version = 1;
inline constexpr int journal_version = 1;

// What tells, without reading a file, that it is the one recorded.
struct Stamp {
    bool known = false;
    std::uint64_t size = 0;
    platform::FileId id;
    std::int64_t modified = 0, changed = 0;
    bool operator==(const Stamp&) const = default;
};

// The stamp of what stands (a file), as inspect gave it.
Stamp stamp_of(const Standing& standing);

// A file as the record keeps it, in 64 bytes: the name is in the buffer of
// its list (RecordedFiles), the stamp's device in the list's short table
// (a folder's files are on a few devices), and the stamp's size is the
// file's own, since a stamp is kept only of a file that holds the recorded
// bytes. What a record needs for each file is this and the name's bytes.
struct RecordedFile {
    ContentHash hash; // of the bytes an archive last gave it
    std::uint64_t size = 0;
    // The stamp, but for its device and size; `device` none: no stamp.
    std::uint64_t file_id = 0;
    std::int64_t modified = 0, changed = 0;
    std::uint64_t name_at : 48 = 0;  // in the list's buffers: which one, above 32 bits, and where in it
    std::uint64_t name_size : 16 = 0;
    std::uint32_t archive = 0; // index into Record::archives
    std::uint32_t device = 0xffffffff;
};

// Files of a record, the names in a few buffers rather than each in a
// string of its own. A list is moved whole, never copied by accident.
class RecordedFiles {
public:
    static constexpr std::uint32_t no_device = 0xffffffff;
    // The longest name a list holds: far above any an archive can give.
    static constexpr std::size_t name_most = 0xffff;

    RecordedFiles() = default;
    RecordedFiles(RecordedFiles&&) = default;
    RecordedFiles& operator=(RecordedFiles&&) = default;
    RecordedFiles(const RecordedFiles&) = delete;
    RecordedFiles& operator=(const RecordedFiles&) = delete;

    // Adds a file of `name` (at most name_most bytes). A stamp of another
    // size than the file's is not kept: it cannot be of a file that holds
    // the recorded bytes.
    RecordedFile& add(std::string_view name, const ContentHash& hash, std::uint64_t size, std::uint32_t archive,
                      const Stamp& stamp = {});
    // Adds `file` of list `from`, name, stamp and all.
    void add_from(const RecordedFiles& from, const RecordedFile& file);
    // Takes `names` (at most 4 GiB) as a buffer of names of its own, as
    // they are: where it starts, for add_named. The list's names stay
    // where they are as it grows.
    std::uint64_t take_names(std::string names);
    // Adds a file whose name is in a buffer taken: `name_size` bytes at
    // `name_at` (a start take_names gave, and an offset from it).
    RecordedFile& add_named(std::uint64_t name_at, std::size_t name_size, std::uint64_t size);

    std::string_view name(const RecordedFile& file) const
    {
        return std::string_view(names_[file.name_at >> 32]).substr(file.name_at & 0xffffffff, file.name_size);
    }
    Stamp stamp(const RecordedFile& file) const;
    // Sets the stamp of `file`, a file of this list (not to be called on
    // several threads at once when the stamp's device may be new).
    void set_stamp(RecordedFile& file, const Stamp& stamp);
    // As set_stamp, but only where the stamp's device is in the table
    // already: false, and nothing set, where it is not. It changes nothing
    // but `file`, so that threads may stamp files of their own at once.
    bool try_set_stamp(RecordedFile& file, const Stamp& stamp);
    // The index of `device` in the table, added when new.
    std::uint32_t device_index(std::uint64_t device);

    std::size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    void reserve(std::size_t files, std::size_t name_bytes);
    RecordedFile& operator[](std::size_t i) { return files_[i]; }
    const RecordedFile& operator[](std::size_t i) const { return files_[i]; }
    std::vector<RecordedFile>::const_iterator begin() const { return files_.begin(); }
    std::vector<RecordedFile>::const_iterator end() const { return files_.end(); }
    // The files themselves, to be sorted, kept or dropped in place.
    std::vector<RecordedFile>& files() { return files_; }
    // Whether the files are in the order of their names, bytewise.
    bool sorted() const;

private:
    std::deque<std::string> names_; // never moved as more are added: views of them stay good
    std::vector<RecordedFile> files_;
    std::vector<std::uint64_t> devices_;
};

struct RecordedArchive {
    ContentHash identity;
    std::uint64_t size = 0;
    std::string path; // as given on the command line
};

struct Record {
    bool rename_images = false;
    std::string encoding; // empty: names used as their bytes
    std::vector<RecordedArchive> archives; // oldest first; the last is the latest
    RecordedFiles files;                   // sorted by name
    // The record file's own modification time when it was read, and its
    // end line's hash.
    std::int64_t written_at = 0;
    ContentHash sealed;

    const RecordedFile* find(std::string_view name) const;
    // Whether the record knows a file beneath the folder `folder`.
    bool knows_beneath(std::string_view folder) const;
    // Puts `updates` in place of the files of their names, adding the new
    // ones; among updates of one name the last counts.
    void update(RecordedFiles updates);
    // Forgets the files recorded under `folders` (sorted, unique): names
    // that are folders now, of files written beneath them.
    void forget(const std::vector<std::string_view>& folders);
    // The index of the archive of that identity (and size), added when
    // new; it becomes the latest. Of several of one identity (one header
    // and table, other bytes), the newest that `same` takes for this one:
    // added when it takes none.
    std::uint32_t archive(const RecordedArchive& archive,
                          const std::function<bool(std::uint32_t)>& same = nullptr);
};

// The record as text, and the text read back, checked line by line. The
// text may also be given out in pieces, in order, to `sink`.
std::string format_record(const Record& record);
void format_record(const Record& record, const std::function<void(std::string_view)>& sink);
RecordFault parse_record(std::string_view text, Record& out);

// What an update is about to write (the journal, above).
struct Journal {
    ContentHash record; // the end line's hash of the record the run read
    std::vector<RecordedArchive> archives;
    RecordedFiles writes; // in table order; `archive` counts `archives`
};
std::string format_journal(const Journal& journal);
RecordFault parse_journal(std::string_view text, Journal& out);

// Whether `now`, what stands under a recorded name, is the file the stamp
// was taken of, unchanged: the same stamp, and a modification time before
// `record_written` (see above).
bool unchanged_by_stamp(const Stamp& recorded, const Standing& now, std::int64_t record_written);

// A work folder's `.pakrend`, held open, and locked while an extraction
// uses it.
class RecordFolder {
public:
    RecordFolder(FileSystem& file_system, Io& io) : file_system_(file_system), io_(io) {}
    ~RecordFolder();
    RecordFolder(const RecordFolder&) = delete;
    RecordFolder& operator=(const RecordFolder&) = delete;

    // Opens `.pakrend` in `directory`: with `make`, made when missing and
    // locked (in_use when another run holds the lock). Without `make`, a
    // folder that is not there leaves exists() false and is no fault.
    RecordFault open(int directory, bool make);
    bool exists() const { return folder_ >= 0; }

    // Reads the record: `found` false when the folder holds none.
    RecordFault load(Record& record, bool& found);
    // Writes the record whole, in place of the old one, and then removes
    // the journal.
    RecordFault store(const Record& record);
    // Writes the journal whole, in place of any other; reads it back
    // (`found` false when there is none).
    RecordFault store_journal(const Journal& journal);
    RecordFault load_journal(Journal& journal, bool& found);

private:
    // Writes `name` whole from what `format` gives out: under a temporary
    // name first (`temporary_prefix` and the process ID), then renamed.
    RecordFault store_whole(const char* name, const char* temporary_prefix,
                            const std::function<void(const std::function<void(std::string_view)>&)>& format);
    RecordFault load_whole(const char* name, std::string& text, bool& found, Standing& standing);

    FileSystem& file_system_;
    Io& io_;
    int folder_ = -1;
    int lock_ = -1;
};

// Whether output name `name` would write into a work folder's record.
bool writes_into_record(std::string_view name);
// Whether `name` is named as an archive's version of a file in conflict,
// written beside it (NAME.pakrend-new).
bool is_conflict_version(std::string_view name);
// Whether `name` is such a version in a folder of that record: named so,
// and neither a file the record knows as one of its own nor a folder of
// such files (an archive may hold such a name, and its file is then the
// folder's like any other).
bool is_conflict_version(const Record& record, std::string_view name);

} // namespace pakrend::pak
