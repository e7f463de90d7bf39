// Reading the command line: pakrend ARCHIVE [-rename].
#pragma once

namespace pakrend::cli {

// True when `argument` (the one after the archive's path) turns renaming on:
// its first seven bytes are "-rename", case-sensitively. "-rename2" counts;
// "-Rename" and "-renam" do not.
bool is_rename_option(const char* argument);

} // namespace pakrend::cli
