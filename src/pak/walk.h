// The extraction walk: in table order, or on several threads with the same
// outcome. extract_archive (pak_archive.h) chooses between them.
#pragma once

#include "pak/pak_archive.h"
#include "pak/reader.h"
#include "pak/writer.h"

#include <cstdint>

namespace pakrend::pak {

// What every walk of one extraction shares.
struct Walk {
    const Reader& reader;
    int directory;
    const ExtractOptions& options;
    Io& io;
    FileSystem& file_system;
    WriterOptions writer_options;
};

// What became of an entry, as the walk in table order would tell it.
enum class Outcome : std::uint8_t {
    pending, // not final yet
    skipped, // not taken by the selection: nothing is told
    written,
    kept,
    unchanged,
};

// The outcome a final write status stands for: written, kept or unchanged
// (staged, unnamed and failed are not final).
Outcome outcome_of(Written::Status status);

// Tells `progress` what became of the entry named `name` (an outcome but
// pending or skipped).
void tell(Progress& progress, Outcome outcome, std::string_view name);

// Tells `progress` the status of the file a write put in place for entry
// `index`, where the write took one (Progress::made).
void tell_made(Progress& progress, std::uint32_t index, const Written& written);

// Counts `entry` as done in the options' tally, if there is one.
void count_done(const ExtractOptions& options, const Entry& entry);

// Writes the entries from `from` on, in table order, on this thread.
Error extract_in_order(const Walk& walk, std::uint32_t from = 0);

// Writes every entry on several threads (as many as asked, or as many as
// pay), leaving what the walk in table order would have left; in table
// order when the names could make the threads' outcome differ.
Error extract_in_parallel(const Walk& walk);

} // namespace pakrend::pak
