// An extraction into a work folder that keeps a record (record.h): what the
// run wrote, hashed and stamped into the record at its end, whatever ended
// it; and what the folder holds now against its record (--status).
#pragma once

#include "pak/content_hash.h"
#include "pak/error.h"
#include "pak/folder_record.h"
#include "pak/file_system.h"
#include "pak/io.h"
#include "pak/pak_archive.h"
#include "pak/reader.h"
#include "pak/record.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pakrend::pak {

// The hash of every entry of an archive and the archive's identity, worked
// out on threads of their own (the entries' bytes are read again from the
// archive, which the walk has just brought into the page cache, so that an
// entry the kernel copies is hashed too), while the walk writes.
class EntryHashes {
public:
    EntryHashes() = default;
    ~EntryHashes();
    EntryHashes(const EntryHashes&) = delete;
    EntryHashes& operator=(const EntryHashes&) = delete;

    // Starts hashing the entries of `reader` (which must outlive this) on
    // up to `threads` threads.
    void start(const Reader& reader, Io& io, unsigned threads);
    // Waits for every hash: 0, or the errno of a read that failed.
    int wait();

    const ContentHash& of(std::uint32_t index) const { return hashes_[index]; }
    // Of the table's bytes and every entry's hash, in table order.
    ContentHash identity() const;

private:
    void work();

    const Reader* reader_ = nullptr;
    Io* io_ = nullptr;
    std::vector<ContentHash> hashes_;
    std::atomic<std::uint32_t> next_{0};
    std::atomic<int> error_{0};
    std::vector<std::thread> threads_;
};

// One archive's extraction into a recorded folder: told of every outcome
// (it stands as the walk's Progress, passing each on), and at the end puts
// into the record what the files now hold.
class RecordedRun final : public Progress {
public:
    RecordedRun(Record& record, int directory, FileSystem& file_system, Io& io);
    ~RecordedRun();

    // Before the walk: reads `archive`'s table, names the entries taken as
    // `options` does, and starts hashing. Refuses, before anything is
    // written, an entry whose name would write into the record.
    Error begin(int archive, const std::string& archive_path, const ExtractOptions& options);
    // After the walk, however it ended: the hashes and stamps of what was
    // written, in the record.
    void finish();

    void pass_to(Progress* inner) { inner_ = inner; }

    void written(std::string_view name) override;
    void kept(std::string_view name) override;
    void left(std::string_view name) override;
    void conflict(std::string_view name) override;

private:
    enum class Outcome : unsigned char { none, written, kept, based };
    void told(std::string_view name, Outcome outcome);

    Record& record_;
    int directory_;
    FileSystem& file_system_;
    Io& io_;
    Progress* inner_ = nullptr;
    Reader reader_;
    std::string archive_path_;
    EntryHashes hashes_;
    // The entries taken, in table order, by index and output name
    // (canonical, each in `names_` from `name_at_`, to cost little per
    // entry); and what became of each, as the walk tells.
    std::string_view name(std::size_t k) const
    {
        return std::string_view(names_).substr(name_at_[k], name_at_[k + 1] - name_at_[k]);
    }
    std::vector<std::uint32_t> taken_;
    std::string names_;
    std::vector<std::size_t> name_at_;
    std::vector<Outcome> outcomes_;
    std::size_t cursor_ = 0;
    bool begun_ = false;
};

// Compares the folder `directory` with its record, reading only the files
// whose stamps do not tell; `out` sorted by name. Writes nothing.
Error folder_status(const Record& record, int directory, FileSystem& file_system, Io& io,
                    std::vector<FolderState>& out);

} // namespace pakrend::pak
