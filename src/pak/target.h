// Where an extraction writes, and what the folder's record makes of the run:
// the current directory, or -C DIR, made (as the option form makes the
// folders of entries' names) and opened once an archive has opened, so that
// a run that opens none leaves nothing behind. The option form's extraction
// keeps a record there (folder_record.h), taken with the directory, and
// takes its naming options from it. Without one (--no-record), --base=OLD
// stands for the record for this run: the update follows the same rules,
// and nothing is recorded.
//
// Nothing here prints: what refuses a run is a value (TargetRefusal), and
// what the end of a run has to tell another (TargetEnd), which the command
// line says.
#pragma once

#include "naming/name_encoding.h"
#include "pak/error.h"
#include "pak/folder_record.h"
#include "pak/pak_archive.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pakrend::pak {

// What the command line asks of the target.
struct TargetOptions {
    std::string directory;     // -C DIR; empty: the current directory
    bool make_dirs = false;    // DIR made when it is missing
    bool record = false;       // a record kept: the option form's extraction, without --no-record
    bool update = false;       // an update, against the record or against --base standing for one
    bool rename_images = false; // the naming options as given (none: the record's)
    std::string name_encoding;
    bool overwrite = false;    // --overwrite: plain extraction's rule for every entry taken
};

// Why the target refuses the run, or none.
struct TargetRefusal {
    enum class Kind {
        none,
        unopened,         // the directory cannot be opened: error_number
        record,           // its record cannot be taken: record
        contrary_naming,  // a naming option given is not the record's: rename_images, encoding
        unknown_encoding, // the record names an encoding this system cannot convert: encoding
        unreadable_base,  // OLD of --base cannot be read: error
        wrong_base,       // OLD does not agree with the record: latest
    } kind = Kind::none;
    int error_number = 0;
    RecordFault record;
    Error error;
    bool rename_images = false; // the record's naming options
    std::string encoding;
    std::string latest; // the archive the folder was last extracted from, as it was given
    explicit operator bool() const { return kind != Kind::none; }
};

// Checks the naming options given (`rename_images`, `name_encoding`)
// against those of a folder whose record was read: a contrary one (-rename
// where the record has none, another encoding) refuses the run. Otherwise,
// where the record names an encoding and none is given, that encoding is
// made in `made`.
TargetRefusal check_naming(const WorkFolder& folder, bool rename_images, const std::string& name_encoding,
                           std::unique_ptr<naming::NameEncoding>& made);

// What the end of a run has to tell.
struct TargetEnd {
    RecordFault stored;       // the record could not be kept
    std::uint64_t kept = 0;   // edited files kept, over every archive of the run, where the archive has them
    std::uint64_t dropped = 0; // edited files kept that the archive no longer has
    std::uint64_t deleted = 0; // deleted files left deleted
    std::uint64_t unknown = 0; // files no record knew, kept where the archive has other bytes
    bool recorded = false;    // a record is kept (else --base stood for one)
    bool conflicts = false;   // some update left a conflict
};

class Target {
public:
    static constexpr int failed = -2; // no descriptor is this, nor AT_FDCWD

    explicit Target(TargetOptions options);

    // Opens the directory and takes its record, the first time only: a
    // later call refuses nothing, and descriptor() tells.
    TargetRefusal open();
    // The directory's descriptor once open() has been called, or `failed`
    // after a refusal.
    int descriptor() const { return fd_; }

    // --base=OLD, opened at `fd` and read as `path`: with a record, what
    // the update compares with comes from it, or from OLD in a folder
    // without one.
    void set_base(int fd, std::string path)
    {
        base_fd_ = fd;
        base_path_ = std::move(path);
    }

    // The naming options of the folder's record, in `options`; and, the
    // first time, OLD of --base checked against the record (or taken as
    // it).
    TargetRefusal prepare(ExtractOptions& options);

    // The record, once the directory is open and while the run keeps one
    // or updates against --base.
    WorkFolder* folder() { return updating() ? &work_ : nullptr; }
    const WorkFolder* folder() const { return updating() ? &work_ : nullptr; }

    // One archive's extraction begins: the options its walk takes, told
    // through the record (and planned by it, in an update); or why the
    // record refuses the archive, before anything is written.
    Expected<ExtractOptions> begin(int archive, const std::string& archive_path, const ExtractOptions& options);
    // Set once an extraction has begun to write.
    bool walked() const { return walked_; }
    // Whether the update leaves every entry of the archive begun as it is:
    // nothing to walk.
    bool leaves_all() const;
    // The archive's extraction ended, however it did: what the update
    // noted of it, and not told yet (valid until the next archive begins).
    std::span<const UpdateNotice> finish_archive();

    // The record kept, if the run keeps one: its end, or a signal's. A
    // run that wrote nothing into a folder without a record takes back the
    // record folder it made.
    RecordFault keep();
    // The end of the run: the record kept, or, when nothing was written,
    // the record folder this run made taken back; and what it has to tell.
    TargetEnd finish();

private:
    bool updating() const { return options_.update && opened_ && fd_ != failed; }

    TargetOptions options_;
    bool opened_ = false;
    int fd_ = -1;
    bool walked_ = false;
    std::size_t told_ = 0;
    int base_fd_ = -1;
    std::string base_path_;
    bool base_adopted_ = false;
    WorkFolder work_;
    std::unique_ptr<naming::NameEncoding> encoding_;
};

} // namespace pakrend::pak
