// Writing archives: a new one from files, or an original rebuilt around the
// files that extraction made of it, keeping every byte of it that is not an
// entry's data or an offset.
#pragma once

#include "pak/error.h"
#include "pak/io.h"
#include "pak/pak_archive.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pakrend::pak {

struct CreateOptions {
    int directory = -100; // AT_FDCWD: where the files are read from
    // For a rebuild: how extraction named the files (renaming, encoding),
    // and whether a missing file keeps the original's bytes.
    ExtractOptions naming;
    bool keep_missing = false;
    // Whether a file named as pakrend's own (a conflict's version, a
    // temporary file, a file in the record folder of a work folder below),
    // by its path beneath the directory, is one the folder's record knows,
    // or a folder so named is one beneath which it knows such a file: an
    // archive may hold such names, and such a file is stored as any other.
    // Asked only of such names; none: never.
    std::function<bool(const std::string& path)> own_file;
    // For a rebuild in a work folder: the names in conflict where what
    // stands is of the other kind than the archive's version beside it
    // (NAME.pakrend-new), each with whether a folder stands there. An
    // entry of that name (a folder here), or one beneath it (a file here),
    // is read from the version, as what stands cannot be it; `took_beside`
    // is told each name that was so, once.
    struct Beside {
        std::string name;
        bool folder_here = false;
    };
    std::vector<Beside> beside;
    std::vector<std::string>* took_beside = nullptr;
    // The most inputs a thread takes at a time (0: as many as pay, a few
    // hundred). Tests make it small, so that a few inputs are shared among
    // threads as a folder of thousands is.
    std::size_t run_most = 0;
};

// Writes `out` (a path as given, relative to the current directory) as a new
// archive holding the files `operands` name, in order, each read relative to
// the directory and stored under its path as given: a header of zeros, the
// table, then the data back to back. An operand that is a folder stands for
// every file beneath it, in byte order of their paths (the folder "." for
// them under their own paths). Nothing is written unless every file can go in.
Error create_archive(const std::string& out, const std::vector<std::string>& operands,
                     const CreateOptions& options, Io& io = system_io());

// Writes `out` as `original` (a descriptor open for reading) with each
// entry's data taken from the file extraction would have written for it:
// the same entries in the same order, the same header, name fields and
// closing record, the same bytes between the table and the first entry and
// after the last; only the offsets follow the new sizes.
Error rebuild_archive(const std::string& out, int original, const CreateOptions& options,
                      Io& io = system_io());

} // namespace pakrend::pak
