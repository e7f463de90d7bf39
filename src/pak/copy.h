// Moving an entry's bytes from the archive to its output.
#pragma once

#include "pak/content_hash.h"
#include "pak/error.h"
#include "pak/io.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace pakrend::pak {

// Entries up to this size move the plain way: one read into a buffer, one
// write. Larger ones would make memory grow with the archive's contents, so
// they move inside the kernel, from the archive's page cache straight into
// the output's with no buffer at all, by the path that is fastest on the
// output's file system (see Copier::copy). Where the kernel refuses, they
// move through a buffer of this size, piece by piece. Between 1 and 16 MiB
// the size made no measurable difference to the time.
inline constexpr std::uint64_t buffer_cap = std::uint64_t{8} << 20;

// What one splice moves at most: the pipe's capacity. The kernel's own copy
// moves 64 KiB at a time into small page-cache pages; a pipe of 1 MiB (the
// usual system limit for one pipe) writes into large ones, for a quarter of
// the CPU time.
inline constexpr std::size_t splice_pipe_size = std::size_t{1} << 20;

// What the buffers of all threads of one walk may hold together: each of N
// threads gets at most buffer_budget / N, whichever way its data moves.
inline constexpr std::uint64_t buffer_budget = std::uint64_t{32} << 20;

class Moving; // a large entry's bytes, counted as they move

// Told of each entry that went whole through a copier's buffer, with the
// hash of its bytes, worked out while they were in the buffer: for the
// record a work folder keeps, which then need not read them again. Called
// on the thread that copied.
class CopyWatcher {
public:
    virtual void copied(std::uint64_t offset, std::uint64_t size, const ContentHash& hash) = 0;
protected:
    ~CopyWatcher() = default;
};

// One copier serves a whole walk, or one thread of it: its buffer, as large
// as the largest entry up to `buffer_limit`, is reused by every entry, so is
// its pipe, and a file system that refused one of the kernel's data paths is
// not asked again.
class Copier {
public:
    // `moving`, when given, counts the bytes of a large entry (past
    // buffer_cap) as they move, and gives them back once it is done; the
    // caller counts whole entries. Entries past `kernel_above` take the
    // kernel's paths; tests and the fuzzer lower it, so that small entries
    // take them too.
    explicit Copier(Io& io, std::uint64_t buffer_limit = buffer_cap,
                    std::atomic<std::uint64_t>* moving = nullptr,
                    std::uint64_t kernel_above = buffer_cap, CopyWatcher* watcher = nullptr)
        : io_(io), buffer_limit_(buffer_limit), kernel_above_(kernel_above), moving_(moving), watcher_(watcher)
    {
    }
    ~Copier();
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // Copies `size` bytes at `offset` of `archive` to `output`'s position.
    // A failure is an Error with Action::read (the archive failed or
    // shrank) or Action::write (the output failed) and no path: the caller
    // knows the names.
    Error copy(int archive, std::uint64_t offset, std::uint64_t size, int output);

    // Whether `file` (open for reading) holds at `file_offset` exactly the
    // `size` bytes at `offset` of `archive`. An Error only when the archive
    // fails; a file that cannot be read, or ends first, is simply not the
    // same.
    Expected<bool> same_bytes(int archive, std::uint64_t offset, std::uint64_t size, int file,
                              std::uint64_t file_offset = 0);

    // The kernel's ways of moving a large entry; copy() picks their order.
    enum class Path { splice, kernel_copy };

private:
    struct Moved {
        std::uint64_t done = 0;
        int error_number = 0; // why the path stopped short; 0 when the input ended
    };
    Moved splice(int archive, std::uint64_t offset, std::uint64_t size, int output, Moving& moving);
    Moved kernel_copy(int archive, std::uint64_t offset, std::uint64_t size, int output,
                      Moving& moving);
    Error copy_through_buffer(int archive, std::uint64_t offset, std::uint64_t size, int output,
                              Moving& moving, Hasher* hasher = nullptr);
    // The buffer, at least `size` bytes; false when memory is short.
    bool reserve(std::uint64_t size);
    // `size` bytes of the archive at `offset` into the start of the buffer.
    Error read_archive(int archive, std::uint64_t size, std::uint64_t offset);
    bool refused(Path path, std::uint64_t device) const;
    void close_pipe();

    Io& io_;
    std::uint64_t buffer_limit_;
    std::uint64_t kernel_above_;
    std::atomic<std::uint64_t>* moving_;
    CopyWatcher* watcher_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint64_t buffer_size_ = 0;
    int pipe_[2] = {-1, -1};
    std::size_t pipe_capacity_ = 0;
    struct Refusal {
        Path path;
        std::uint64_t device; // of the output's file system
    };
    std::vector<Refusal> refusals_;
};

} // namespace pakrend::pak
