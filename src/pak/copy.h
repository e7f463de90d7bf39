// Moving an entry's bytes from the archive to its output.
#pragma once

#include "pak/error.h"
#include "pak/io.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace pakrend::pak {

// Entries up to this size move the plain way: one read into a buffer, one
// write. Larger ones would make memory grow with the archive's contents, so
// they are copied inside the kernel, which moves the archive's page cache
// straight into the output's with no buffer at all. Where the kernel refuses
// (file systems that cannot copy between each other), they move through a
// buffer of this size, piece by piece. Between 1 and 16 MiB the size made no
// measurable difference to the time.
inline constexpr std::uint64_t buffer_cap = std::uint64_t{8} << 20;

// What the buffers of all threads of one walk may hold together: each of N
// threads gets at most buffer_budget / N, whichever way its data moves.
inline constexpr std::uint64_t buffer_budget = std::uint64_t{32} << 20;

class Moving; // a large entry's bytes, counted as they move

// One copier serves a whole walk, or one thread of it: its buffer, as large
// as the largest entry up to `buffer_limit`, is reused by every entry, and a
// file system whose kernel copy was refused is not asked again.
class Copier {
public:
    // `moving`, when given, counts the bytes of a large entry (past
    // buffer_cap) as they move, and gives them back once it is done; the
    // caller counts whole entries.
    explicit Copier(Io& io, std::uint64_t buffer_limit = buffer_cap,
                    std::atomic<std::uint64_t>* moving = nullptr)
        : io_(io), buffer_limit_(buffer_limit), moving_(moving)
    {
    }

    // Copies `size` bytes at `offset` of `archive` to `output`'s position.
    // A failure is an Error with Action::read (the archive failed or
    // shrank) or Action::write (the output failed) and no path: the caller
    // knows the names.
    Error copy(int archive, std::uint64_t offset, std::uint64_t size, int output);

    // Whether `file` (open for reading) holds at `file_offset` exactly the
    // `size` bytes at `offset` of `archive`. An Error only when the archive
    // fails; a file that cannot be read, or ends first, is simply not the
    // same.
    Error same_bytes(int archive, std::uint64_t offset, std::uint64_t size, int file, bool& same,
                     std::uint64_t file_offset = 0);

private:
    Error copy_through_buffer(int archive, std::uint64_t offset, std::uint64_t size, int output,
                              Moving& moving);
    // The buffer, at least `size` bytes; false when memory is short.
    bool reserve(std::uint64_t size);
    // `size` bytes of the archive at `offset` into the start of the buffer.
    Error read_archive(int archive, std::uint64_t size, std::uint64_t offset);
    bool kernel_copy_refused(int output) const;
    void remember_refusal(int output);

    Io& io_;
    std::uint64_t buffer_limit_;
    std::atomic<std::uint64_t>* moving_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint64_t buffer_size_ = 0;
    std::vector<std::uint64_t> refused_devices_; // output file systems the kernel would not copy to
};

} // namespace pakrend::pak
