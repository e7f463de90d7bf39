// Creating the output file for one entry, safely.
#pragma once

#include <string_view>
#include <sys/stat.h>

namespace pak {

// True when `name` is absolute or has a ".." component, so that opening it
// could reach outside the current directory. "..x", "x..y", "./x" and "sub/x"
// stay inside.
bool leaves_current_directory(std::string_view name);

enum class OutputOpen {
    opened,     // the descriptor is valid and the file is empty
    failed,     // the open failed; errno says why, untouched since
    is_archive, // the name is the archive itself: nothing was opened
};

struct OutputFile {
    OutputOpen outcome;
    int fd; // valid when opened
};

// Opens `name` for writing, creating it with mode 0600 when absent and
// emptying it when it holds bytes. `archive` is the archive's fstat, so that
// an entry named like the archive cannot overwrite it. `name` must hold no
// NUL byte.
OutputFile open_output(const char* name, const struct stat& archive);

} // namespace pak
