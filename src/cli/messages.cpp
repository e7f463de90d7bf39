/*
 * Turns the program's results and errors into lines for the terminal: usage and help, listings,
 * progress of tests and extractions, and messages on failures, conflicts and records. Names and
 * paths from outside pass through visible or visible_name, which both end in escaped, so a control
 * character in them shows as an escape. A pak::Error gets its wording from reason_text, its layout
 * from line and its verb from failure_text, whose result report_failure prints. ListPrinter and
 * TestPrinter add up counts in entry, so their closing calls, finish and passed, have to come
 * after the last entry.
 */
#include "cli/messages.h"

#include "cli/console.h"
#include "naming/encoding_guess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pakrend::cli {

namespace {

#ifdef _WIN32
// Both names are macros holding string literals, not constants, because print_help joins them to
// the literals around them at compile time.
#define CONVERTED_TO "Unicode for Windows"
// An exit status of -1 reaches a POSIX parent as its low eight bits, 255, while Windows hands on
// the whole number; the help shows what a script will see.
#define FAILURE_STATUS "-1"
#else
#define CONVERTED_TO "the locale's encoding"
#define FAILURE_STATUS "255"
#endif

// The values go through C varargs, so each must have exactly the type its conversion names. That
// is why callers cast to unsigned long long for %llu; a std::string cannot be passed.
template <typename... Values>
std::string formatted(const char* format, Values... values)
{
    // snprintf cuts what does not fit. The longest text, the total of ListPrinter::finish with two
    // 20-digit numbers, takes 29 + 61 = 90 characters. Names and paths have no such bound, so
    // callers append them outside this function.
    char text[128]; // enough for the numbers of a listing
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// For a system error the pointer is to strerror's own storage, which a later strerror call may
// overwrite, so the text should be copied at once, as line does. The switch has no default label,
// which lets compiler warnings point out a reason added to the enum but not given a text here.
const char* reason_text(const pak::Error& error)
{
    switch (error.reason) {
    case pak::Reason::system:
        return std::strerror(error.error_number);
    case pak::Reason::truncated:
        return "unexpected end of file";
    case pak::Reason::damaged_table:
        return "damaged entry table";
    case pak::Reason::leaves_directory:
        return "path leaves the current directory";
    case pak::Reason::overwrites_archive:
        return "would overwrite the archive";
    case pak::Reason::name_too_long:
        return "name longer than 28 bytes";
    case pak::Reason::name_too_long_encoded:
        return "name longer than 28 bytes in the archive's encoding";
    case pak::Reason::absolute_path:
        return "absolute path; give it relative to the folder read from";
    case pak::Reason::not_regular_file:
        return "not a regular file";
    case pak::Reason::changed:
        return "changed while being read";
    case pak::Reason::too_large:
        return "archive too large for the format";
    case pak::Reason::overwrites_input:
        return "would overwrite an input";
    case pak::Reason::overlapping_data:
        return "its data overlaps its table, so it cannot be rebuilt";
    case pak::Reason::not_allowed_on_windows:
        return "name not allowed on Windows";
    case pak::Reason::short_name:
        return "the short name of another file";
    case pak::Reason::device_name:
        return "the name of a device on Windows";
    case pak::Reason::split_letter:
        return "its \\ is the second byte of a Shift-JIS letter";
    case pak::Reason::unstorable_name:
        return "name not representable in the archive's encoding";
    case pak::Reason::bad_name:
        break; // its own text, in failure_text
    case pak::Reason::interrupted:
        break; // the signal ends the process instead
    case pak::Reason::into_record:
        return "the folder's record is kept there";
    }
    return "unknown error";
}

// A name from an archive, or one that goes into one. The option form shows
// an empty one as '', where the first form keeps its text with nothing.
std::string shown_name(std::string_view name, NameStyle style)
{
    if (name.empty() && style != NameStyle::as_stored)
        return "''";
    return visible_name(name, style);
}

// `path` is a name from an archive, or one that goes into one, with `name`;
// else a path the user gave.
std::string line(const char* format_verb, std::string_view path, const char* reason, bool name = false,
                 NameStyle style = NameStyle::raw)
{
    // The verb carries its own trailing space, as in "Could not open ", and the result ends in a
    // newline, so it can be printed as it stands. `style` has an effect only when `name` is true.
    std::string text = format_verb;
    text += name ? shown_name(path, style) : visible(path);
    text += " (";
    // The reason is added without escaping. Bytes taken from an archive must be made printable
    // before they get here, as failure_text does with escaped_bytes.
    text += reason;
    text += ")\n";
    return text;
}

// Every byte that is not printable ASCII as \ooo: for a name whose bytes are
// not valid text, so printing them as they are would show nothing useful.
std::string escaped_bytes(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so that one in the output can only be the start of an
        // escape: the bytes 0x83 0x5c come out as \203\134.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            // A backslash, three digits and the terminator; the largest byte, 0xff, gives \377.
            // Padding to three digits keeps a digit that follows apart from the escape: byte 1 and
            // then the character 2 give \0012.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        }
    }
    return out;
}

} // namespace

// `program` may be null or empty; the fixed name then stands in for it.
void report_usage(const char* program)
{
    // This banner is a fixed literal and does not follow PAKREND_VERSION, which print_version
    // shows.
    put(stderr, "pakrend, v1.0 by hollvane\n\n");
    // Linux 5.18 and later start a program given no arguments at all with an
    // empty argv[0], so an empty name is taken as no name.
    if (program == nullptr || *program == '\0')
        program = "pakrend";
    put(stderr, "usage: " + visible(program) + " <input.pak> [-rename]\n\n");
    put(stderr, "The -rename flag causes EDT, ED8 and SAL image names to be disambiguated.\n");
}

// The whole of `what` is escaped, so it can quote an argument just as it was typed.
void report_usage_error(const std::string& what)
{
    put(stderr, "pakrend: " + visible(what) + " (see pakrend --help)\n");
}

// The help is one literal, laid out by hand to a fixed column, and is not derived from the option
// parser: a change to an option or its default has to be repeated here. It goes to stdout, where
// the usage texts for a wrong call go to stderr.
void print_help()
{
    put(stdout,
        "usage: pakrend ARCHIVE [-rename]\n"
        "       pakrend [OPTION]... [--] ARCHIVE...\n"
        "       pakrend --create=OUT [OPTION]... [--] FILE...\n"
        "       pakrend --create=OUT --like=ORIG [OPTION]...\n"
        "       pakrend --status [-C DIR]\n"
        "\n"
        "Writes every file stored in a .pak ARCHIVE into the current directory.\n"
        "\n"
        "In the first form, an argument after ARCHIVE that begins with -rename turns\n"
        "renaming on and anything after it is ignored. The second form is taken when\n"
        "any argument is one of the options below or --: options and archives in any\n"
        "order (-- ends the options), the archives handled in order; an operand that\n"
        "begins with -rename turns renaming on for all of them. It makes the missing\n"
        "directories of entry names, and DIR, as the first form does not.\n"
        "\n"
        "  -l, --list               list the entries instead (with -v: sizes, offsets)\n"
        "  -t, --test               check the archives without writing anything\n"
        "                           (with -v: a line for each sound one)\n"
        "  -O, --to-stdout          write the entries' bytes on standard output instead\n"
        "      --include=GLOB       take only entries whose name (after -rename and\n"
        "                           --name-encoding) matches GLOB (*, ?, [...]; *\n"
        "                           matches / too), or, without wildcards, lies\n"
        "                           beneath the folder GLOB; repeatable\n"
        "      --exclude=GLOB       leave out entries whose name matches GLOB\n"
        "      --files-from=FILE    take only entries matched by a pattern of FILE,\n"
        "                           one a line (- for standard input)\n"
        "      --ignore-case        --include, --exclude and --files-from match\n"
        "                           ASCII letters in either case\n"
        "  -C, --directory=DIR      extract into DIR instead of the current directory\n"
        "  -k, --keep-existing      leave names that already exist as they are\n"
        "  -p, --make-dirs          create the missing directories of entry names\n"
        "                           (the default of this form)\n"
        "      --no-make-dirs       do not: a missing directory is an error\n"
        "  -v, --verbose            print each name written on standard output\n"
        "                           (with -O, on standard error)\n"
        "  -j, --jobs=N             write with N threads, 1 to 64 (default: chosen)\n"
        "      --progress           show how far an extraction is, once it has\n"
        "                           lasted a second (by default only on a terminal)\n"
        "      --no-progress        never show it\n"
        "      --rename             the same as -rename: EDT, ED8 and SAL images get\n"
        "                           their extension in the base name as well\n"
        "                           (bg01.edt is written as bg01_edt.edt)\n"
        "      --name-encoding=ENC  stored names are in ENC, such as CP932; they are\n"
        "                           converted to " CONVERTED_TO " (with\n"
        "                           --create alone: stored converted to ENC)\n"
        "      --no-record          neither read nor keep the record that extraction\n"
        "                           keeps in DIR/.pakrend\n"
        "      --status             tell which files of DIR are edited, in conflict,\n"
        "                           deleted or added since extraction, and exit\n"
        "      --overwrite          in a folder with a record: replace edited files\n"
        "                           and write deleted ones again (with --include,\n"
        "                           only those taken)\n"
        "      --base=OLD           a three-way update: OLD is the archive the target\n"
        "                           was extracted from; a file edited since that the\n"
        "                           new archive changes is kept (a conflict, exit 1),\n"
        "                           one not edited takes the new bytes\n"
        "  -c, --create=OUT         write the archive OUT holding each FILE, stored\n"
        "                           under its path as given (read beneath -C DIR);\n"
        "                           a folder: every file beneath it, in byte order\n"
        "      --like=ORIG          with --create: ORIG rebuilt, its entries' data\n"
        "                           taken from the files extraction made of it\n"
        "                           (with the same -rename and --name-encoding)\n"
        "      --keep-missing       with --like: an entry whose file is missing\n"
        "                           keeps ORIG's bytes\n"
        "      --no-sandbox         do not confine pakrend to the target and the\n"
        "                           archives (Landlock on Linux; -v says if it is)\n"
        "  -h, --help               show this help and exit\n"
        "  -V, --version            show the version and exit\n"
        "\n"
        "Exit status: 0 when everything succeeded, 1 with conflicts of an update,\n"
        FAILURE_STATUS " after a message.\n");
}

void print_version()
{
    // PAKREND_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    put(stdout, "pakrend " PAKREND_VERSION "\n");
}

// A null heading means none is printed. The column titles belong to the verbose form and are
// printed here, ahead of the first entry, so they appear for an empty archive as well.
ListPrinter::ListPrinter(bool verbose, const char* heading, NameStyle style) : verbose_(verbose), style_(style)
{
    if (heading)
        put(stdout, visible(heading) + ":\n");
    if (verbose_)
        put(stdout, "      Size      Offset  Name\n----------  ----------  ----\n");
}

// Prints `output_name`, the name the caller chose for the entry, and takes just the numbers from
// `entry`. The counts go up in the plain form too, though finish shows them only in the verbose
// one.
void ListPrinter::entry(std::string_view output_name, const pak::Entry& entry)
{
    ++files_;
    bytes_ += entry.size;
    // Ten is a minimum width that matches the column titles: a number of eleven digits pushes the
    // rest of its line to the right and loses nothing. The name is joined on afterwards because
    // the buffer in formatted would cut a long one.
    if (verbose_)
        put(stdout, formatted("%10llu  %10llu  ", static_cast<unsigned long long>(entry.size),
                              static_cast<unsigned long long>(entry.offset)) +
                        visible_name(output_name, style_) + "\n");
    else
        put(stdout, visible_name(output_name, style_) + "\n");
}

// With `complete` false no total is printed, as it would pass off a part of the archive as the
// whole.
void ListPrinter::finish(bool complete)
{
    // The 14 spaces after the ten-wide size put the file count at column 24, under the names,
    // which start after 10 + 2 + 10 + 2. Entries of 100, 20 and 3 bytes end in a line with 123 and
    // "3 files".
    if (verbose_ && complete)
        put(stdout, formatted("----------              ----\n%10llu              %llu file%s\n",
                              static_cast<unsigned long long>(bytes_),
                              static_cast<unsigned long long>(files_), files_ == 1 ? "" : "s"));
}

// Prints nothing; the name is not needed. Neither this nor passed sets the totals back to zero, so
// they run on if one printer serves several archives.
void TestPrinter::entry(std::string_view, const pak::Entry& entry)
{
    ++files_;
    bytes_ += entry.size;
}

// Only the verbose form says anything about a sound archive. One entry of one byte gives "a.pak:
// OK (1 entry, 1 byte)", an empty archive "0 entries, 0 bytes".
void TestPrinter::passed(const std::string& archive_path)
{
    if (verbose_)
        put(stdout, visible(archive_path) +
                        formatted(": OK (%llu entr%s, %llu byte%s)\n", static_cast<unsigned long long>(files_),
                                  files_ == 1 ? "y" : "ies", static_cast<unsigned long long>(bytes_),
                                  bytes_ == 1 ? "" : "s"));
}

void ExtractPrinter::written(std::string_view name)
{
    // Names move to stderr when stdout carries the entries' own bytes, which they would otherwise
    // be mixed into.
    if (verbose_)
        put(names_to_error_ ? stderr : stdout, visible_name(name, style_) + "\n");
}

void ExtractPrinter::kept(std::string_view name)
{
    if (!verbose_)
        return;
    // stdout may be buffered while stderr is not. Without the flush, this line could show up ahead
    // of names written before it when both go to the same place.
    std::fflush(stdout);
    put(stderr, "Kept " + visible_name(name, style_) + " (already exists)\n");
}

namespace {

// The record of the folder `folder` (as the user named it; empty for the
// current directory), as a path to show.
std::string record_of(const std::string& folder)
{
    // The empty folder is a case of its own because "" + "/" would turn the path into one from the
    // root. The folder "out" gives "out/" followed by record_path.
    return visible(folder.empty() ? std::string(pak::record_path) : folder + "/" + pak::record_path);
}

// The current directory is named "." here, as an empty string would leave a gap in the sentence.
std::string folder_shown(const std::string& folder)
{
    return visible(folder.empty() ? std::string(".") : folder);
}

} // namespace

// Prints one message for the fault, about the journal or the record as `fault.journal` says.
// `fault.detail` is used for a damaged file or another version, and `fault.error_number` and
// `writing` for a system error alone, so the other kinds need not set them.
void report_record_fault(const std::string& folder, const pak::RecordFault& fault, bool writing)
{
    using Kind = pak::RecordFault::Kind;
    // The journal's path is built by the same rule as in record_of, including the empty folder.
    const std::string record =
        fault.journal ? visible(folder.empty() ? std::string(pak::journal_path) : folder + "/" + pak::journal_path)
                      : record_of(folder);
    const std::string the = fault.journal ? "the journal " : "the record ";
    switch (fault.kind) {
    case Kind::none:
        // No fault, no output: a caller may pass on a result without testing it first.
        return;
    case Kind::damaged:
        put(stderr, "pakrend: cannot read " + the + record + " (" + visible(fault.detail) +
                        "); move it away to start a new one, or give --no-record\n");
        return;
    case Kind::other_version:
        put(stderr, "pakrend: " + the + record + " is of version " + visible(fault.detail) +
                        ", which this pakrend does not read; give --no-record, or use the pakrend that wrote it\n");
        return;
    case Kind::edited:
        put(stderr, "pakrend: " + the + record +
                        " was changed by hand (its checksum does not match); move it away to start a new one, or "
                        "give --no-record\n");
        return;
    case Kind::in_use:
        put(stderr, "pakrend: " + folder_shown(folder) + " is in use by another pakrend run (" + record +
                        " is locked)\n");
        return;
    case Kind::unkept:
        put(stderr, "pakrend: " + folder_shown(folder) + " holds no record (" + record +
                        "): a run wrote into it and could not keep one, so its files cannot be told from edits; "
                        "move its .pakrend away to extract into it anew, or give --no-record\n");
        return;
    case Kind::system:
        // strerror is called here with the number stored in the fault, not with errno, which may
        // have changed since.
        put(stderr, std::string(writing ? "Could not write " : "Could not open ") + record + " (" +
                        std::strerror(fault.error_number) + ")\n");
        return;
    }
}

// `rename_images` and `encoding` are the choices the folder's record holds, not those of the
// present run. True and "CP932" give "-rename --name-encoding=CP932"; false and an empty encoding
// give the "neither" wording.
void report_contrary_naming(const std::string& folder, bool rename_images, const std::string& encoding)
{
    std::string options;
    if (rename_images)
        options = "-rename";
    // The std::string in the middle is what makes the sum work, since two plain literals cannot be
    // added. The blank comes in only after -rename.
    if (!encoding.empty())
        options += (options.empty() ? "" : " ") + std::string("--name-encoding=") + visible(encoding);
    if (options.empty())
        options = "neither -rename nor --name-encoding";
    put(stderr, "pakrend: " + folder_shown(folder) + " was extracted with " + options +
                    ", which its record keeps; give those or none (or --no-record)\n");
}

// Prints one line to stderr for one file the update did not simply bring up to date. `clash` and
// `held` are read for a conflict only; `beside` is read for a conflict and for an unresolved one.
void report_update_notice(const pak::UpdateNotice& notice)
{
    using Kind = pak::UpdateNotice::Kind;
    const std::string name = visible_name(notice.name);
    const std::string archive = visible(notice.archive);
    switch (notice.kind) {
    case Kind::conflict: {
        using Clash = pak::UpdateNotice::Clash;
        // The last branch takes whatever clash is not tested above it, so a value added to the
        // enum would silently read as "edited here" until it gets its own test.
        const std::string why = notice.clash == Clash::folder_here ? "a folder here; " + archive + " has a file"
                                : notice.clash == Clash::file_here ? "a file here stands for one of its folders; " + archive + " has a folder"
                                : notice.clash == Clash::unknown   ? "a file here no record knows; " + archive + " has other bytes"
                                                                   : "edited here; " + archive + " changes it";
        using Held = pak::UpdateNotice::Held;
        const std::string beside = visible_name(notice.beside);
        // "Its version" is the archive's version of the file. The three tested cases are those
        // where it could not be written because the name beside is taken; the last branch names
        // the file that now holds it.
        const std::string where = notice.held == Held::beside_stands ? beside + " stands and is kept: its version is not written"
                                  : notice.held == Held::beside_is_entry
                                      ? archive + " has an entry " + beside + ": its version is not written"
                                  : notice.held == Held::beside_is_recorded
                                      ? "the record has a file " + beside + ": its version is not written"
                                      : "its version is " + beside;
        put(stderr, "Conflict " + name + " (" + why + "; " + where + ")\n");
        return;
    }
    case Kind::unresolved:
        put(stderr, "Conflict " + name + " (unresolved: " + visible_name(notice.beside) + " is still there)\n");
        return;
    case Kind::deleted_changed:
        put(stderr, "Left deleted " + name + " (" + archive + " changes it)\n");
        return;
    case Kind::dropped_edited:
        put(stderr, "Kept " + name + " (edited here; " + archive + " no longer has it)\n");
        return;
    }
}

// Sums up a run in one sentence. With kept 2, dropped 1, deleted 1 and unknown 0 it reads "kept 3
// edited files and left 1 file deleted; --status lists them, --overwrite replaces those the
// archive still has". At least one count must be above zero, or there is nothing to form the
// sentence from.
void report_kept(std::uint64_t kept, std::uint64_t dropped, std::uint64_t deleted, std::uint64_t unknown,
                 bool recorded)
{
    const auto files = [](std::uint64_t count, const char* what) {
        return std::to_string(count) + " " + what + (count == 1 ? " file" : " files");
    };
    // Every edited file kept counts, those whose entry the archive no
    // longer has too (each told by its own line), though --overwrite
    // replaces only the others.
    const std::uint64_t edited = kept + dropped;
    std::vector<std::string> parts;
    if (edited > 0)
        parts.push_back("kept " + files(edited, "edited"));
    // The verb is shared with the part before it when there is one: "kept 2 edited files and 1
    // file no record knew".
    if (unknown > 0)
        parts.push_back((edited > 0 ? "" : "kept ") + std::to_string(unknown) + (unknown == 1 ? " file" : " files") +
                        " no record knew");
    if (deleted > 0)
        parts.push_back("left " + std::to_string(deleted) + (deleted == 1 ? " file" : " files") + " deleted");
    std::string what;
    // The last part is joined with "and", those before it with commas, so three parts read "A, B
    // and C". The test for the first part comes first because a single part is both first and
    // last.
    for (std::size_t i = 0; i < parts.size(); ++i)
        what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    // Three cases: no dropped file, so --overwrite replaces them all; some dropped, so it replaces
    // the rest; nothing but dropped files, so there is nothing it could replace and it is not
    // mentioned.
    const char* overwrite = dropped == 0                              ? ", --overwrite replaces them"
                            : kept + deleted + unknown > 0 ? ", --overwrite replaces those the archive still has"
                                                           : "";
    // Without a record, neither --status nor the --overwrite hint is offered, and the sentence
    // ends after the counts.
    put(stderr, "pakrend: " + what + (recorded ? std::string("; --status lists them") + overwrite + "\n" : "\n"));
}

// `latest` is the archive the folder's record names, shown so that the user can compare it with
// the `base` given.
void report_wrong_base(const std::string& base, const std::string& folder, const std::string& latest)
{
    put(stderr, "pakrend: " + visible(base) + " is not what " + folder_shown(folder) +
                    " was extracted from (its record says " + visible(latest) +
                    "); without --base, the update compares with the record\n");
}

// Worded as a warning, and unlike report_wrong_base it offers no other way to call the program.
void report_not_latest(const std::string& original, const std::string& folder, const std::string& latest)
{
    put(stderr, "pakrend: warning: " + visible(original) + " is not what " + folder_shown(folder) +
                    " was last extracted from (" + visible(latest) + ")\n");
}

// For a conflict where the file under its own name goes into `out` and the one with the suffix
// does not; report_unresolved_beside tells of the opposite choice. The suffix is added before
// escaping, so the whole name is judged and escaped as one.
void report_unresolved(const std::string& name, const std::string& out)
{
    put(stderr, "Conflict " + visible_name(name) + " (unresolved: " + visible(out) + " takes this file, not " +
                    visible_name(name + pak::conflict_suffix) + ")\n");
}

namespace {

// "a folder here, where ORIG has a file", or the other way round.
std::string other_kind(bool folder_here, const std::string& original)
{
    return folder_here ? "a folder here, where " + visible(original) + " has a file"
                       : "a file here, where " + visible(original) + " has a folder";
}

} // namespace

// Here a file and a folder stand against each other, so what lies under `name` cannot be used for
// the entry and the version with the suffix is taken. `folder_here` sets both the reason and the
// closing "not this folder" or "not this file", which keeps them in agreement.
void report_unresolved_beside(const std::string& name, bool folder_here, const std::string& original,
                              const std::string& out)
{
    put(stderr, "Conflict " + visible_name(name) + " (unresolved: " + other_kind(folder_here, original) + "; " +
                    visible(out) + " takes " + visible_name(name + pak::conflict_suffix) + ", not this " +
                    (folder_here ? "folder" : "file") + ")\n");
}

// The same clash of file and folder as in report_unresolved_beside, but with no version beside it
// to take, so the message tells how to get one.
void report_version_gone(const std::string& name, bool folder_here, const std::string& original,
                         const std::string& folder)
{
    put(stderr, "pakrend: " + visible_name(name) + " is " + other_kind(folder_here, original) + ", and no " +
                    visible_name(name + pak::conflict_suffix) + " stands beside it: extracting " + visible(original) +
                    " into " + folder_shown(folder) + " again writes its version there, for the rebuild to take\n");
}

// Not the same as the unkept fault in report_record_fault, which tells of a run that did write
// into the folder but could not keep a record.
void report_no_record(const std::string& folder)
{
    put(stderr, "pakrend: " + folder_shown(folder) + " holds no record (" + record_of(folder) +
                    "): no extraction in the option form has been made into it\n");
}

// Writes one line for one file: a state word, a blank, the name. A line break inside a name is
// escaped in every style, so a reader can take the output line by line.
void print_folder_state(const pak::FolderState& state)
{
    using Kind = pak::FolderState::Kind;
    // Each word brings its own blank. The last branch takes any state not tested above it as
    // added.
    const char* word = state.kind == Kind::edited     ? "edited "
                       : state.kind == Kind::conflict ? "conflict "
                       : state.kind == Kind::deleted  ? "deleted "
                                                      : "added ";
    put(stdout, word + visible_name(state.name) + "\n");
}

// The pattern goes through visible, which leaves its backslashes single, as the user gave them.
void report_unmatched(const std::string& archive_path, const std::string& pattern)
{
    put(stderr, "pakrend: no entry of " + visible(archive_path) + " matches '" + visible(pattern) + "'\n");
}

// `earlier` was written first and `later` took its place, as with A.TXT and then a.txt on a file
// system that ignores case.
void report_case_alias(const std::string& earlier, const std::string& later, NameStyle style)
{
    std::fflush(stdout); // after the -v lines of the run
    put(stderr, "pakrend: " + visible_name(later, style) + " replaces " + visible_name(earlier, style) +
                    ": here they are one file\n");
}

// A pattern as a user would type it: quoted where it holds a wildcard or
// an escape, which the shell would otherwise expand or take, so that the
// hint can be typed as it stands. Windows' shells expand nothing, and take
// double quotes, not single ones.
static std::string typed_pattern(const std::string& pattern)
{
    if (pattern.find_first_of("*?[\\") == std::string::npos)
        return pattern;
#ifdef _WIN32
    return "\"" + pattern + "\"";
#else
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes in a POSIX shell, so a quote in the pattern
    // closes them, adds an escaped quote and opens them again: it's*.edt becomes 'it'\''s*.edt'.
    for (const char c : pattern)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
#endif
}

void report_include_hint(const std::string& operand, const std::string& archive_path)
{
    put(stderr, "pakrend: " + visible(operand) + " is no archive, but names entries of " + visible(archive_path) +
                    "; --include=" + typed_pattern(visible(operand)) + " takes only those\n");
}

// Only a suggestion: the names are still handled with the encoding the user chose, or none.
void report_encoding_hint(const std::string& archive_path)
{
    put(stderr, "pakrend: the names in " + visible(archive_path) +
                    " look like Shift-JIS; --name-encoding=CP932 may be meant\n");
}

// Goes to stderr because stdout is the stream that failed.
void report_output_failure(int error_number)
{
    put(stderr, line("Could not write ", "standard output", std::strerror(error_number)));
}

// The order of the tests matters: the error number tells something only if the sandbox was asked
// for and did not come on. Of the two errors with their own text, ENOSYS means the kernel does not
// have the system calls, and EOPNOTSUPP that it has Landlock but it is disabled.
void report_sandbox(const pak::Confined& confined, bool asked)
{
    std::string text = "pakrend: sandbox ";
    if (confined.on)
        text += "on (Landlock ABI " + std::to_string(confined.abi) + ")\n";
    else if (!asked)
        text += "off (--no-sandbox)\n";
    else if (confined.error_number == ENOSYS)
        text += "off (none on this system)\n";
    else if (confined.error_number == EOPNOTSUPP)
        text += "off (Landlock is turned off in this kernel)\n";
    else
        text += std::string("off (") + std::strerror(confined.error_number) + ")\n";
    put(stderr, text);
}

void report_thread_failure(int error_number)
{
    put(stderr, line("Could not start ", "a thread to receive signals", std::strerror(error_number)));
}

// Uses the same words as reason_text has for device_name; change both together.
void report_device(const std::string& path)
{
    put(stderr, line("Could not open ", path, "the name of a device on Windows"));
}

// Takes the error number as an argument because errno may be changed by calls made in between.
// `path` must not be null, since it is turned into a string_view.
void report_open_failure(const char* path, int error_number)
{
    put(stderr, line("Could not open ", path, std::strerror(error_number)));
}

// Returns the finished line with its newline, or an empty string when the action is none. Opening,
// writing and adding concern an entry, so they show `error.path` as a name in `style`; reading
// concerns the archive, so it shows `archive_path` as a path. `format` is used for read errors
// only.
std::string failure_text(const pak::Error& error, std::string_view archive_path, std::string_view format,
                         NameStyle style)
{
    switch (error.action) {
    case pak::Action::none:
        break;
    case pak::Action::open:
        return line("Could not open ", error.path, reason_text(error), true, style);
    case pak::Action::read:
        // Has to come before the general cases, as reason_text has no text for this reason.
        // Entries are counted from 0 inside and from 1 in the message, so entry 0 is shown as
        // "entry 1". The temporary string behind c_str() lives until line has returned its copy.
        if (error.reason == pak::Reason::bad_name)
            return line("Could not read ", archive_path,
                        ("the name of entry " + std::to_string(error.entry + 1) +
                         " does not convert: " + escaped_bytes(error.stored_name))
                            .c_str());
        // A non-empty `format` adds what the file seems to be, giving for example "(damaged entry
        // table; it looks like ...)".
        if (!format.empty())
            return line("Could not read ", archive_path,
                        (std::string(reason_text(error)) + "; it looks like " + std::string(format)).c_str());
        return line("Could not read ", archive_path, reason_text(error));
    case pak::Action::write:
        return line("Could not write ", error.path, reason_text(error), true, style);
    case pak::Action::add:
        return line("Could not add ", error.path, reason_text(error), true, style);
    }
    // Reached for the action none; report_failure then has only an empty string to print.
    return {};
}

// Shows `error.error_number` without looking at the reason, so it is meant for errors that came
// from the system. With an empty directory the entry's name stands alone.
void report_missing_for_rebuild(const pak::Error& error, const std::string& directory,
                                const std::string& original, NameStyle style)
{
    std::string where;
    if (!directory.empty()) {
        where = visible(directory);
        // back() needs a non-empty string, which holds here: escaping drops no character, and
        // `directory` is not empty. A separator already there is not doubled, so "out" and "out/"
        // both give "out/" before the name.
        if (where.back() != '/' && where.back() != '\\')
            where += '/';
    }
    put(stderr, "Could not open " + where + shown_name(error.path, style) + " (" + std::strerror(error.error_number) +
                    "; --keep-missing keeps " + visible(original) + "'s bytes)\n");
}

// `archive_path` must not be null, as it becomes a string_view even for errors that do not show
// it.
void report_failure(const pak::Error& error, const char* archive_path, std::string_view format,
                    NameStyle style)
{
    put(stderr, failure_text(error, archive_path, format, style));
}

namespace {

// `text` with its controls escaped, and with `double_backslash` every
// backslash doubled.
std::string escaped(std::string_view text, bool double_backslash)
{
    // The C1 controls (U+0080 to U+009F: CSI, OSC, NEL...) are only known
    // as such in UTF-8; in any other encoding (Shift-JIS, whose lead bytes
    // lie in 0x81 to 0x9F) those bytes are parts of letters, and stay.
    const bool utf8 = naming::is_utf8(text);
    std::string out;
    // Enough for text without escapes, the usual case; each escape makes the result longer than
    // this.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Comes before the test for printable bytes, which would let a backslash through single.
        if (byte == '\\' && double_backslash) {
            out += "\\\\";
            continue;
        }
        // U+0080 to U+009F are the bytes 0xc2 0x80 to 0xc2 0x9f. In valid UTF-8 the byte after
        // 0xc2 is at least 0x80, so the upper limit is enough. U+00A0, 0xc2 0xa0, is already
        // outside and is kept.
        if (utf8 && byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // Two escapes of four characters and the terminator: U+009B becomes \302\233.
            char octal[9];
            std::snprintf(octal, sizeof octal, "\\%03o\\%03o", byte, static_cast<unsigned char>(text[i + 1]));
            out += octal;
            // Passes over the second byte, which is above 0x20 and would otherwise be put out raw
            // on the next round.
            ++i;
            continue;
        }
        // Bytes from 0x80 up are copied unchanged, so letters of several bytes stay whole in
        // whatever encoding they are. What goes on to the switch is below 0x20 or is 0x7f.
        if (byte >= 0x20 && byte != 0x7f) {
            out += text[i];
            continue;
        }
        switch (byte) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            // For controls without a letter of their own: ESC becomes \033 and DEL \177.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        }
        }
    }
    return out;
}

} // namespace

// For paths, arguments and messages: backslashes stay single, so a Windows path reads as usual.
// The price is that a backslash and an n in the text look the same as an escaped line break;
// visible_name can tell them apart by doubling.
std::string visible(std::string_view text)
{
    return escaped(text, false);
}

// The styles differ in how they treat a backslash. The name bg\a.edt is shown as bg\\a.edt in the
// converted and raw styles, and as it is in as_stored. Controls are escaped in all three.
std::string visible_name(std::string_view name, NameStyle style)
{
    switch (style) {
    case NameStyle::converted:
        return escaped(name, true);
    case NameStyle::as_stored:
        // If escaping changes nothing, the name holds no control and can be shown exactly as
        // stored, single backslashes included. Otherwise it is shown as in the raw style, where
        // doubling keeps its own backslashes apart from the escapes.
        if (visible(name) == name)
            return std::string(name);
        [[fallthrough]];
    case NameStyle::raw:
        // A backslash in a name that is not UTF-8 may be the second byte
        // of a Shift-JIS letter, and is kept.
        return escaped(name, naming::is_utf8(name));
    }
    // Reached only by a value outside the enumerators; it gets the doubled form.
    return escaped(name, true);
}

} // namespace pakrend::cli
