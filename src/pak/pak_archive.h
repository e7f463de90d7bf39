// Extracting, listing and checking a whole archive: what the command line
// calls. The rooms behind it: layout.h (the byte layout), reader.h (the
// table, checked), walk.h (the walk in table order and on several threads),
// writer.h (every rule of turning an entry into a file, over
// file_system.h), copy.h (moving the bytes), error.h (what any of them
// returns when something fails).
#pragma once

#include "pak/error.h"
#include "pak/io.h"
#include "pak/layout.h"
#include "pak/platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pakrend::naming {
class NameEncoding;
class Selection;
}

namespace pakrend::pak {

class FileSystem;
class CopyWatcher;
class Reader;

// What a three-way update against a work folder's record decided for each
// output name before the walk (work_folder.h): the entries it leaves as
// they are, and those written beside the user's file.
class UpdatePlan {
public:
    // Whether the entry of output name `name` is left out of the walk.
    virtual bool leaves(std::string_view name) const = 0;
    // Whether entry `index` (of the archive's table) is left out for a
    // later entry of its name: the update writes each name once, by its
    // last entry, as a plain extraction leaves it.
    virtual bool leaves_entry(std::uint32_t index) const = 0;
    // `name`, or the name beside the user's file the entry goes to.
    virtual void place(std::string& name) const = 0;
    // The entry's own name for `name` as placed: what --include and
    // --exclude match, wherever the entry goes.
    virtual std::string_view origin(std::string_view name) const = 0;
    // Whether a file found under `name` is to be replaced by the entry, its
    // bytes known to differ from the entry's: the walk writes it beside and
    // renames it over the file, without trying to create the name or
    // reading the file again.
    virtual bool replaces(std::string_view name) const = 0;
protected:
    ~UpdatePlan() = default;
};

// Told of each entry as its outcome becomes final, in table order.
class Progress {
public:
    virtual void written(std::string_view name) = 0;
    virtual void kept(std::string_view name) = 0; // an existing name, left as it was
    // The status of the file a walk wrote for entry `index` (of the
    // archive's table), stated from its descriptor once its bytes and its
    // name were in place (`new_file`: made for the name, not put in place
    // of a file that stood there): on the thread that wrote it, in no
    // order, before its outcome is told. Always for a new file a walk on
    // several threads made; for every other file written only where
    // `stamps_written` asks, and never for one whose status could not be
    // taken so.
    virtual void made(std::uint32_t index, const platform::FileStatus& file, bool new_file)
    {
        (void)index;
        (void)file;
        (void)new_file;
    }
    // Whether made() is to be told of every file written, not only of the
    // new files of a walk on several threads: a status more per file.
    virtual bool stamps_written() const { return false; }
protected:
    ~Progress() = default;
};

// How far an extraction has come, for another thread to read while it
// runs: the entries taken and their bytes in all, set once the table is
// read, and how many are done. Bytes still moving into an entry's file are
// counted in `moving` as they go, so that a large entry shows progress too.
struct Tally {
    std::atomic<std::uint64_t> entries = 0, bytes = 0;
    std::atomic<std::uint64_t> entries_done = 0, bytes_done = 0;
    std::atomic<std::uint64_t> moving = 0;
};

struct ExtractOptions {
    bool rename_images = false;
    // The encoding of stored names, converted to the locale's; none: the
    // names are used as the bytes they are.
    const naming::NameEncoding* encoding = nullptr;
    // The names look like Shift-JIS but are read in another encoding (with
    // none given, in Windows' code page): under Windows rules, a name whose
    // 0x5C ends a Shift-JIS letter is refused rather than split into
    // folders at it (Reason::split_letter).
    bool shift_jis_suspected = false;
    // Threads that write entries: 1 is the plain walk in table order; 0
    // chooses a number from the usable CPUs and the archive's shape.
    unsigned jobs = 1;
    bool keep_existing = false; // an existing name is left as it is, and the entry skipped
    bool make_dirs = false;     // missing directories of a name are created
    // The permission bits of the files and directories made, less the
    // umask: 0600 and 0700 unless asked (the option form asks for 0666 and
    // 0777, as tar and unzip give).
    unsigned file_mode = 0600;
    unsigned directory_mode = 0700;
    Progress* progress = nullptr;
    Tally* tally = nullptr; // none: nothing is counted
    // The entries taken, by output name; none: every one.
    const naming::Selection* selection = nullptr;
    // A three-way update decided before the walk; none: every entry taken
    // is written by the writer's rules.
    const UpdatePlan* plan = nullptr;
    // Told of the entries copied through a buffer, with their hash (see
    // CopyWatcher); none: nothing is hashed.
    CopyWatcher* watcher = nullptr;
    // The archive's table, read already from the same descriptor (by the
    // work folder's record, which names every entry before the walk): not
    // read and held a second time. None: the walk reads it.
    const Reader* reader = nullptr;
    // Other archives no entry may replace (those of one command line), by
    // path; the one being read never is.
    std::vector<std::string> protected_archives;
    // Files of the folder's own that a run's sweep of leftover temporary
    // files must leave though they are named like one (the recorded ones),
    // by name beneath the directory; the archive's own names are always left.
    std::vector<std::string> own_temporary_names;
    // The file system written to; null for the system's own (tests put a
    // double here).
    FileSystem* file_system = nullptr;
    // Entries past this size move by the kernel's data paths (see Copier);
    // the fuzzer lowers it so that small archives take them too.
    std::uint64_t kernel_above = std::uint64_t{8} << 20;
};

// A name as the file system takes it: "." and empty components dropped, so
// that "./x" and "x", "sub//x" and "sub/x" are one name.
std::string canonical(std::string_view name);
void canonical_into(std::string_view name, std::string& out); // the same, into `out`
// What tells the files extraction writes apart: the canonical name, and on
// Windows without case ("A.txt" and "a.txt" are one file there).
std::string file_key(std::string_view name);

// The name entry `index`, stored as `stored`, is written under: converted
// from its encoding, then renamed. Refused, under the name it would have,
// where options.shift_jis_suspected says.
Error output_name(const ExtractOptions& options, std::uint32_t index, std::string_view stored,
                  std::string& out);

// The most threads a run will use, whatever is asked.
inline constexpr unsigned max_jobs = 64;

// The paths an operand stands for: on Windows, whose shells leave it to the
// program, a last component holding * or ? matched in its folder (relative
// to `directory`), in byte order, ENOENT when nothing matches; elsewhere
// the operand itself.
int expand_operand(int directory, const std::string& operand, std::vector<std::string>& paths);

// What main opens by the paths it is given: an archive, read-only and
// without waiting (a FIFO fails its first read rather than block), and an
// output directory. Each returns 0 or the errno; close_file closes either.
int open_archive(const std::string& path, int& fd);
// Whether opening `path` would open a device, not a file: on Windows, a
// component such as con.pak; elsewhere never.
bool names_device(const std::string& path);
int open_output_directory(const std::string& path, int& fd);
// Makes the directory `path` as given and its missing parents, as mkdir -p
// does (the umask decides their modes); what fails shows when it is opened.
void make_output_directory(const std::string& path);
void close_file(int fd);
// The current directory, as a directory descriptor (AT_FDCWD).
int current_directory();

// Writes every stored file of `archive` (a descriptor open for reading, which
// the caller keeps and closes) beneath the directory `directory` (a
// descriptor, or current_directory()). A stop request (stop.h) ends it
// early, with Reason::interrupted, having removed what was in flight.
//
// An entry whose name exists replaces what stands there, unless it holds
// the entry's bytes already (or keep_existing keeps it). A three-way update
// is decided before the walk (`plan`), which leaves out the entries it
// does not write and sends those in conflict beside. Returns success when
// every byte of every entry was written; otherwise the first fault in table order, having left the
// entries before it as written, nothing for the entry at fault or any after
// it, and every file those were to replace as it was. The outcome is the
// same whatever the number of threads.
Error extract_archive(int archive, int directory, const ExtractOptions& options,
                      Io& io = system_io());

// Told of each entry of a listing, in table order.
class Listing {
public:
    virtual void entry(std::string_view output_name, const Entry& entry) = 0;
protected:
    ~Listing() = default;
};

// Reads `archive` and gives `listing` each entry, under the name extraction
// would write it under, up to the first fault, which it returns.
Error list_archive(int archive, const ExtractOptions& options, Listing& listing,
                   Io& io = system_io());

// Checks all that extraction would check of `archive` without writing: the
// table, every entry within the file, every name convertible and every name
// taken safe. Each entry that passes is given to `checked`, when there is one.
Error test_archive(int archive, const ExtractOptions& options, Listing* checked = nullptr,
                   Io& io = system_io());

// The stored names of the first `most` entries of `archive`, as their bytes.
Error sample_names(int archive, std::size_t most, std::vector<std::string>& names, Io& io = system_io());

// Two entries taken whose output names differ, but not once the case of
// their letters is folded (ASCII letters, and on Windows every letter
// Windows folds): where a folder ignores case, they are one file, and the
// later replaces the earlier.
struct CaseAlias {
    std::string earlier, later; // canonical output names
};
Expected<std::vector<CaseAlias>> case_aliases(int archive, const ExtractOptions& options,
                                              Io& io = system_io());

// Whether the names `a` and `b` beneath `directory` are one file now.
bool one_file(int directory, const std::string& a, const std::string& b);

// Writes the bytes of every entry taken, in table order, to `out` (standard
// output's descriptor), and nothing to disk, telling progress of each one
// written. A failure to write there is an Error with Action::write and no
// path.
Error write_entries_to(int archive, int out, const ExtractOptions& options, Io& io = system_io());

// Checks the archive a target was extracted from (--base=OLD; a descriptor
// the caller keeps open) as extraction would read it under `naming` (its
// renaming and name conversion): the faults extraction would find in its
// table and its names, or success. The update compares with it through
// the work folder (folder_record.h).
Error check_base(int archive, const ExtractOptions& naming, Io& io = system_io());

// Whether entry `index`, named `name` (its output name), is taken.
bool taken(const ExtractOptions& options, std::uint32_t index, std::string_view name);

} // namespace pakrend::pak
