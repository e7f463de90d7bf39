// Every text that pakrend prints, and one function per kind of message.
//
// Messages (failures, warnings, what was kept or left) go to standard error.
// Standard output carries only what was asked for: --help and --version,
// a listing (-l), the OK lines of -t, and with -v the names written; -O's
// bytes go there from the walk, not from here. The texts themselves live in
// messages.cpp, so that they can be reviewed on one screen.
#pragma once

#include "pak/error.h"
#include "pak/folder_record.h"
#include "pak/pak_archive.h"
#include "pak/process.h"

#include <cstdint>

#include <string>
#include <string_view>

namespace pakrend::cli {

// How a name stored in an archive is printed. Shift-JIS, the usual encoding
// of these archives, has letters whose second byte is 0x5C, the backslash:
// doubling that byte would print another name, so it is doubled only where
// it cannot be part of a letter.
enum class NameStyle {
    // The first form: a name prints exactly as stored. Only one that holds a
    // control is escaped, and then as in `raw`.
    as_stored,
    // The option form, a name as its stored bytes: controls escaped, and a
    // backslash doubled when the name is UTF-8 as a whole, so that every
    // printed name reads back to one stored name.
    raw,
    // The option form, a name converted by --name-encoding (or from
    // Windows' code page): the locale's text, every backslash doubled.
    converted,
};

// The banner and usage text, shown when no archive is named. `program` may be
// null or empty (an empty argument vector); the usage line then shows
// "pakrend".
void report_usage(const char* program);

// "pakrend: WHAT (see pakrend --help)", for options that cannot be used.
void report_usage_error(const std::string& what);

// --help and --version, on standard output.
void print_help();
void print_version();

// A listing on standard output: one escaped name a line, or with `verbose`
// each entry's size and offset in columns too, and a total line. With
// `heading`, the archive's path comes first (for one of several archives).
class ListPrinter final : public pak::Listing {
public:
    ListPrinter(bool verbose, const char* heading, NameStyle style = NameStyle::raw);
    void entry(std::string_view output_name, const pak::Entry& entry) override;
    void finish(bool complete); // the total line, when the listing is complete

private:
    bool verbose_;
    NameStyle style_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
};

// What -t tells of each archive: with `verbose`, "ARCHIVE: OK (N entries,
// B bytes)" on standard output for one that passed.
class TestPrinter final : public pak::Listing {
public:
    explicit TestPrinter(bool verbose) : verbose_(verbose) {}
    void entry(std::string_view output_name, const pak::Entry& entry) override;
    void passed(const std::string& archive_path);

private:
    bool verbose_;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
};

// What extraction tells as it goes, with -v: each name written on standard
// output (on standard error, `names_to_error`, when the entries' bytes go
// to standard output), and a name kept (-k) on standard error.
class ExtractPrinter final : public pak::Progress {
public:
    explicit ExtractPrinter(bool verbose, NameStyle style = NameStyle::raw, bool names_to_error = false)
        : verbose_(verbose), style_(style), names_to_error_(names_to_error)
    {
    }
    void start(const std::string& archive_path) { archive_ = archive_path; }
    void written(std::string_view name) override;
    void kept(std::string_view name) override;

private:
    bool verbose_;
    NameStyle style_;
    bool names_to_error_;
    std::string archive_;
};

// What is wrong with the record of `folder` (as given with -C; empty for
// the current directory), naming the record; `writing` when it could not
// be kept.
void report_record_fault(const std::string& folder, const pak::RecordFault& fault, bool writing = false);

// A naming option contrary to those the folder's record keeps.
void report_contrary_naming(const std::string& folder, bool rename_images, const std::string& encoding);

// What an update against the record tells besides what it wrote, on
// standard error: "Conflict NAME (edited here; ARCHIVE changes it; its
// version is BESIDE)", "Conflict NAME (unresolved: BESIDE is still
// there)", "Left deleted NAME (ARCHIVE changes it)", "Kept NAME (edited
// here; ARCHIVE no longer has it)".
void report_update_notice(const pak::UpdateNotice& notice);

// The one line of a run that kept edited files (`kept` that the archive
// leaves as they were, `dropped` that it no longer has), files no record
// knew (where the archive has other bytes) or left deleted ones: "pakrend:
// kept N edited files, K files no record knew and left M files deleted;
// --status lists them, --overwrite replaces them", where some were
// dropped "..., --overwrite replaces those the archive still has", or
// no word of --overwrite where all were. Without a record (--no-record --base), neither --status nor --overwrite
// can follow, and the line names neither.
void report_kept(std::uint64_t kept, std::uint64_t dropped, std::uint64_t deleted, std::uint64_t unknown,
                 bool recorded);

// --base=OLD that does not agree with the folder's record, which was last
// extracted from `latest`.
void report_wrong_base(const std::string& base, const std::string& folder, const std::string& latest);

// A rebuild: "pakrend: warning: ORIG is not what DIR was last extracted
// from (LATEST)", and "Conflict NAME (unresolved: OUT takes this file, not
// NAME.pakrend-new)".
void report_not_latest(const std::string& original, const std::string& folder, const std::string& latest);
void report_unresolved(const std::string& name, const std::string& out);
// Where a folder stands in place of ORIG's file NAME (`folder_here`), or a
// file NAME in place of ORIG's folder: "Conflict NAME (unresolved: a folder
// here, where ORIG has a file; OUT takes NAME.pakrend-new, not this
// folder)", or with "file" and "folder" the other way round; and, where
// that version is gone and the rebuild failed, "pakrend: NAME is a folder
// here, where ORIG has a file, and no NAME.pakrend-new stands beside it:
// extracting ORIG into DIR again writes its version there, for the
// rebuild to take".
void report_unresolved_beside(const std::string& name, bool folder_here, const std::string& original,
                              const std::string& out);
void report_version_gone(const std::string& name, bool folder_here, const std::string& original,
                         const std::string& folder);

// --status in a folder without a record.
void report_no_record(const std::string& folder);

// One line of --status on standard output: "edited NAME", "conflict NAME",
// "deleted NAME" or "added NAME".
void print_folder_state(const pak::FolderState& state);

// "pakrend: no entry of ARCHIVE matches 'PATTERN'", for an --include that
// took nothing.
void report_unmatched(const std::string& archive_path, const std::string& pattern);

// "pakrend: LATER replaces EARLIER: here they are one file", for two
// entries whose names differ only in case (where a folder ignores case).
void report_case_alias(const std::string& earlier, const std::string& later, NameStyle style);

// "pakrend: OPERAND is no archive, but names entries of ARCHIVE;
// --include=OPERAND takes only those", after OPERAND could not be opened;
// OPERAND quoted there as it would be typed where it holds a wildcard.
void report_include_hint(const std::string& operand, const std::string& archive_path);

// "pakrend: the names in ARCHIVE look like Shift-JIS; --name-encoding=CP932
// may be meant", once, where the system's code page is another.
void report_encoding_hint(const std::string& archive_path);

// "Could not write standard output (TEXT)", for a write to it that failed.
void report_output_failure(int error_number);

// With -v, once: "pakrend: sandbox on (Landlock ABI N)", or "pakrend:
// sandbox off (WHY)": --no-sandbox (not `asked`), none on this system (a
// kernel without Landlock too), Landlock turned off at boot, or the reason
// the kernel gave.
void report_sandbox(const pak::Confined& confined, bool asked);

// "Could not start a thread to receive signals (TEXT)": without it a signal
// could not be a stop, so nothing is written.
void report_thread_failure(int error_number);

// "Could not open PATH (the name of a device on Windows)".
void report_device(const std::string& path);

// "Could not open PATH (TEXT)", TEXT being the message for `error_number`.
void report_open_failure(const char* path, int error_number);

// The one message for a failed extraction: "Could not open OUTPUT (...)",
// "Could not read ARCHIVE (...)" or "Could not write OUTPUT (...)". A
// `format` ("a ZIP archive") says what the archive that could not be read
// looks like instead: "(unexpected end of file; it looks like a ZIP archive)".
// An output name is printed in `style`.
void report_failure(const pak::Error& error, const char* archive_path, std::string_view format = {},
                    NameStyle style = NameStyle::raw);

// A file a rebuild takes an entry's data from is missing: "Could not open
// DIR/NAME (No such file or directory; --keep-missing keeps ORIG's
// bytes)", DIR being the -C folder the files are read from, if any.
void report_missing_for_rebuild(const pak::Error& error, const std::string& directory,
                                const std::string& original, NameStyle style);

// The text of a message for `error`, line end included.
std::string failure_text(const pak::Error& error, std::string_view archive_path,
                         std::string_view format = {}, NameStyle style = NameStyle::raw);

// `text` with every control written as a visible escape, so that nothing
// printed can move the cursor, retitle the terminal or forge a line: a C0
// control (0x00-0x1F, 0x7F) as \n, \t and the like or \ooo in octal, and,
// when `text` is UTF-8 as a whole, a C1 control (U+0080-U+009F) as the
// octal of its two bytes (\302\233). Every other byte is kept, so UTF-8
// and Shift-JIS names print as they are. For a path the user gave.
std::string visible(std::string_view text);

// The same for a name stored in an archive (or to be stored), printed in
// `style` (see NameStyle).
std::string visible_name(std::string_view name, NameStyle style = NameStyle::raw);

} // namespace pakrend::cli
