// The process as a whole, set up by main: its standard descriptors held
// open before anything else, and, once everything a run needs is open or
// named, the process confined to it.
#pragma once

#include <string>
#include <vector>

namespace pakrend::pak {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the
// null device, so that no archive, directory or output file opened later
// takes its number: what is printed on standard output or error would go
// into that file. A read or write through one fails as it did while it was
// closed. Call first, before anything is opened: 0, or the errno.
int hold_standard_descriptors();

// What the process may still touch once confined: directories beneath
// which it creates, writes, renames and removes files (and reads them, to
// compare), as descriptors the caller holds (current_directory() too); and
// files or folders (with everything beneath) that it only reads, by path
// or by descriptor. A path that cannot be opened gets no rule: opening it
// later fails as it would have.
// `new_files` are paths of files to be made: write rights beneath the
// folder each is in.
struct Confinement {
    std::vector<int> writable;
    std::vector<std::string> new_files;
    std::vector<std::string> readable;
    std::vector<int> readable_descriptors;
};

// Whether the process is confined, and by what.
struct Confined {
    bool on = false;
    int abi = 0;          // on: the Landlock ABI whose rights are used
    int error_number = 0; // off: why (ENOSYS where the system has no such sandbox)
};

// Confines this thread, and every thread and process it starts later, to
// `confinement`, for good, where the kernel can (Landlock on Linux): from
// then on the kernel refuses with EACCES whatever lies outside, whatever
// the file's own permissions say. Elsewhere, or where it fails, nothing
// changes. Call before any other thread starts, and once whatever the
// system loads on first use (the name conversion's modules, locale data) is
// loaded.
Confined confine(const Confinement& confinement);

} // namespace pakrend::pak
