// Reading the command line. Two forms:
//
//   pakrend ARCHIVE [-rename]
//     when no argument is one of pakrend's options: the archive's path, then an
//     argument that turns renaming on when it begins with "-rename"; every
//     further argument is ignored.
//
//   pakrend [OPTION]... [--] ARCHIVE...
//   pakrend --create OUT [OPTION]... [--] FILE...
//   pakrend --create OUT --like ORIG [OPTION]...
//     when any argument is one of pakrend's options or "--" (for the first
//     argument, also an ambiguous abbreviation, which is then refused):
//     options and operands in any order, "--" ending the options; archives
//     handled in order (or the files of a new archive); an operand that
//     begins with "-rename" turns renaming on for all of them.
#pragma once

#include <string>
#include <vector>

namespace pakrend::cli {

// True when `argument` turns renaming on: its first seven bytes are
// "-rename", case-sensitively. "-rename2" counts; "-Rename" and "-renam" do
// not.
bool is_rename_option(const char* argument);

enum class Mode { extract, list, test, to_stdout, create, status, help, version };

// When the progress line of an extraction shows: on a terminal, always, never.
enum class Shown { on_terminal, always, never };

struct CommandLine {
    bool option_form = false;
    Mode mode = Mode::extract;
    bool usage = false;        // no archive named in the plain form: the banner and usage text
    std::string error;         // a usage error, worded for "pakrend: ..."
    std::vector<std::string> archives; // for --create, the files to put in
    std::string create;        // --create: the archive to write
    std::string like;          // --like: the original to rebuild
    bool keep_missing = false; // --keep-missing
    bool rename_images = false;
    bool verbose = false;
    bool keep_existing = false;
    bool make_dirs = false;    // the default of the option form; --no-make-dirs, or the first form, without
    unsigned jobs = 0; // 0: chosen by pakrend
    std::string directory;     // -C: where to extract; empty for the current directory
    std::string name_encoding; // empty: names are used as the bytes they are
    std::vector<std::string> includes; // --include: shell patterns of the entries taken
    std::vector<std::string> excludes; // --exclude: of those left out
    std::vector<std::string> files_from; // --files-from: files of include patterns, one a line; "-", standard input
    bool ignore_case = false;  // --ignore-case: patterns match ASCII letters in either case
    std::string base;          // --base: the archive the target was extracted from
    Shown progress = Shown::on_terminal; // --progress, --no-progress; the first form, never
    bool no_record = false; // --no-record: the folder's record neither read nor kept
    bool sandbox = true;       // --no-sandbox: the process is not confined
    bool overwrite = false; // --overwrite: plain extraction's rule in a recorded folder
};

CommandLine read_command_line(int argc, char** argv);

} // namespace pakrend::cli
