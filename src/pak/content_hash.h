// A 128-bit hash of a file's bytes, to tell later whether a file still
// holds what extraction wrote, or whether two entries hold the same bytes,
// without keeping either. It is pakrend's own, the same on every system
// (so a record written on one reads the same on another), and fast enough
// to run beside the kernel's copy of a large entry: four independent
// 64-bit lanes of multiply and rotate, folded with the length at the end.
// It is no cryptographic hash: it guards against chance, not against an
// archive built to collide with a file the user wrote.
#pragma once

#include "pak/io.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pakrend::pak {

struct ContentHash {
    std::uint64_t high = 0, low = 0;
    bool operator==(const ContentHash&) const = default;

    // 32 lower-case hexadecimal digits, high word first; or appended to `out`.
    std::string hex() const;
    void hex_into(std::string& out) const;
    // The reverse of hex(): false for anything but 32 such digits.
    static bool from_hex(std::string_view text, ContentHash& out);
};

// Hashes bytes given in pieces of any size: the result depends only on the
// bytes and their number, never on how they were cut.
class Hasher {
public:
    Hasher();
    void update(const void* bytes, std::size_t size);
    ContentHash finish() const;

private:
    void stripe(const unsigned char* bytes);

    std::uint64_t lanes_[4];
    unsigned char pending_[32];
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

ContentHash hash_bytes(std::string_view bytes);

// Hashes `size` bytes of `fd` at `offset`, reading them through `buffer`
// (`buffer_size` bytes, at least one); an error number, or 0. A file that
// ends early is EIO: its bytes are not the ones asked for.
int hash_range(Io& io, int fd, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
               std::size_t buffer_size, ContentHash& out);

} // namespace pakrend::pak
