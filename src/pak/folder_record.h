// A work folder's record, as the command line uses it: taken and locked
// for a run, its naming options read, each archive's extraction noted, and
// kept at the end, whatever ended the run; or the folder compared with it
// (--status). The record itself, its layout and storage: record.h; what an
// extraction notes: work_folder.h.
#pragma once

#include "pak/error.h"
#include "pak/pak_archive.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pakrend::pak {

// What is wrong with a record, or none.
struct RecordFault {
    enum class Kind {
        none,
        damaged,       // not a record of pakrend's, or cut short
        other_version, // a record of a version this pakrend does not read
        edited,        // its checksum does not match: changed by hand
        in_use,        // another run holds the folder
        unkept,        // the record folder holds no record: a run wrote files and could not keep one
        system,        // a call failed: error_number
    } kind = Kind::none;
    std::string detail; // for damaged, what, with the line number; for other_version, the version
    int error_number = 0;
    bool journal = false; // of the journal beside the record (record.h), not of the record

    explicit operator bool() const { return kind != Kind::none; }
};

// What a file of a recorded folder is now, for --status.
struct FolderState {
    enum class Kind { edited, conflict, deleted, added };
    Kind kind;
    std::string name;
    // Where the archive turned a file into a folder or back: a folder
    // stands where the record has a file, or a file `where` stands for one
    // of the folders of the recorded `name`. For a conflict, what stands
    // against the kind of its version beside (a folder for a file, a file
    // for a folder), `where` being `name`: the rebuild takes the version.
    enum class Clash { none, folder_here, file_here } clash = Clash::none;
    std::string where = {};
};

// What an update against the record has to tell, besides what it wrote.
struct UpdateNotice {
    enum class Kind {
        conflict,        // edited here, changed by the archive: its version written beside
        unresolved,      // an earlier conflict's version is still beside the file
        deleted_changed, // deleted here, and the archive changes it: left deleted
        dropped_edited,  // edited here, and the archive no longer has it: kept
    } kind;
    std::string name;
    std::string beside;  // for conflict: where the archive's version went (or would have gone)
    // For conflict: a folder stands where the archive has a file, or a
    // file where it has a folder, rather than an edited file; or a file
    // stands that nothing the update compares with knows (the folder's
    // record, or --base), so that no one can say it was edited.
    enum class Clash { none, folder_here, file_here, unknown } clash = Clash::none;
    std::string archive; // the archive's path, as given
    // For conflict: why its version was not written after all. A file
    // beside is never written over one that does not hold its bytes
    // already (it is the user's, or an older version the user may be
    // merging), nor where the archive has an entry of that name, nor where
    // the record has a file of that name (gone or not: the folder's own).
    enum class Held { no, beside_stands, beside_is_entry, beside_is_recorded } held = Held::no;
};

// What the updates of a run told, over every archive of it.
struct UpdateTally {
    std::vector<UpdateNotice> notices;
    std::uint64_t kept = 0;    // edited files the archives leave as they were, kept
    std::uint64_t dropped = 0; // edited files the archives no longer have, kept (each told)
    std::uint64_t deleted = 0; // deleted files left deleted
    std::uint64_t unknown = 0; // files no record knew, kept where the archive has other bytes
    std::uint64_t conflicts = 0;
};

// The suffix of an archive's version of a file in conflict, written beside it.
inline constexpr char conflict_suffix[] = ".pakrend-new";

// The paths of the record and its journal beneath a work folder, for
// messages.
inline constexpr char record_path[] = ".pakrend/record";
inline constexpr char journal_path[] = ".pakrend/journal";

class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // Takes the folder `directory` for an extraction: its record folder
    // made when missing and locked, its record read. With `look_only`
    // (--status), nothing is made or locked.
    RecordFault open(int directory, bool look_only = false, FileSystem* file_system = nullptr);
    // Takes the folder `directory` for an update that keeps no record
    // (--no-record --base): nothing is made, read, locked or stored; what
    // --base gives each name stands for the record, for this run only.
    void open_unrecorded(int directory, FileSystem* file_system = nullptr);
    bool recorded() const; // a record was read
    // Whether the folder has a record folder that holds no record: a run
    // wrote files there and could not keep one (RecordFault::Kind::unkept).
    bool unkept() const;
    bool rename_images() const;
    const std::string& encoding() const; // empty: none
    // The naming options of a folder extracted into for the first time.
    void set_naming(bool rename_images, const std::string& encoding);

    // One archive's extraction: `begin` before the walk (refusing, before
    // anything is written, an entry that would write into the record), the
    // walk told through progress() (which passes everything on to
    // `inner`), `finish` after it, however it ended.
    //
    // In a folder whose record knows files, the extraction is a three-way
    // update against it: `begin` decides for every name and plan() says
    // what (see work_folder.h); with `overwrite`, plain extraction's rule
    // for every entry taken. Its notices are told in tally() once the
    // archive is finished.
    Error begin(int archive, const std::string& archive_path, const ExtractOptions& options, Progress* inner,
                bool overwrite = false);
    Progress* progress();
    const UpdatePlan* plan() const; // none: a first extraction
    bool leaves_all() const;        // the update has nothing to write: no walk needed
    CopyWatcher* watcher();         // for ExtractOptions::watcher
    const Reader* reader() const;   // for ExtractOptions::reader: the archive's, read in begin
    void finish();
    const UpdateTally& tally() const;

    // Writes the record whole. A run that wrote nothing into a folder
    // without a record calls `abandon` instead, which takes back the record
    // folder it made: no record is kept of nothing.
    RecordFault store();
    void abandon();
    // Whether a record is to be kept: the folder keeps one, and one was
    // there or this run wrote a file.
    bool worth_keeping() const;

    // The recorded names, sorted, that are named as pakrend's own files: a
    // last component named like a leftover temporary file, or a conflict's
    // version, or a folder named as a work folder's record or a conflict's
    // version (ExtractOptions::own_temporary_names, CreateOptions::own_file).
    std::vector<std::string> named_as_pakrends() const;

    // The folder against its record, sorted by name; writes nothing.
    Error status(std::vector<FolderState>& out);

    // --base=OLD (`archive`, read under `naming`). In a folder whose record
    // knows files, OLD must agree with it: `agrees` false when a name OLD
    // has is recorded with other bytes, or none is recorded at all. In a
    // folder without, what OLD gives each name becomes what the update
    // compares with, as a record would say.
    Error adopt_base(int archive, const std::string& path, const ExtractOptions& naming, bool& agrees);
    // Whether `archive` (read under `naming`) is, by its content, the
    // archive the folder was last extracted from: the same table, and the
    // same bytes for every name the folder took from that one. And that
    // one's path, as it was given.
    Error is_latest(int archive, const ExtractOptions& naming, bool& latest);
    std::string latest_path() const;

private:
    // Takes the files a journal names, holding its bytes, as recorded.
    void adopt_journal();

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace pakrend::pak
