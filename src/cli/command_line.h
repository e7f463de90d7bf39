// Reading the command line:
//   pakrend ARCHIVE [-rename]
//   pakrend [-j N | --jobs=N]... [--] ARCHIVE [-rename]
// Options are read only before the archive, and only when the first
// argument is one; otherwise every argument means what it always has.
#pragma once

#include <string>

namespace pakrend::cli {

// True when `argument` (the one after the archive's path) turns renaming on:
// its first seven bytes are "-rename", case-sensitively. "-rename2" counts;
// "-Rename" and "-renam" do not.
bool is_rename_option(const char* argument);

struct Options {
    unsigned jobs = 0;     // 0: chosen by pakrend
    int first_operand = 1; // argv index of the archive's path
    std::string error;     // why the options cannot be used, when they cannot
};

// Reads the options at the front of argv.
Options read_options(int argc, char** argv);

} // namespace pakrend::cli
