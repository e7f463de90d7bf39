#include "pak/content_hash.h"

#include <bit>
#include <cerrno>
#include <cstring>

namespace pakrend::pak {

namespace {

// Odd multipliers and starting values taken from the fractional bits of
// the golden ratio and of the square roots of 2, 3 and 5: constants with no
// structure of their own, chosen so that no one can say they were picked.
constexpr std::uint64_t golden = 0x9e3779b97f4a7c15;
constexpr std::uint64_t root2 = 0x6a09e667f3bcc909;
constexpr std::uint64_t root3 = 0xbb67ae8584caa73b;
constexpr std::uint64_t root5 = 0x3c6ef372fe94f82b;

constexpr std::uint64_t rotate(std::uint64_t x, int by)
{
    return (x << by) | (x >> (64 - by));
}

std::uint64_t load_le64(const unsigned char* p)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t value;
        std::memcpy(&value, p, sizeof value); // one load, at any alignment
        return value;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// A lane's step is a bijection of the lane for any input word, so two
// inputs that differ in one word leave the lane different; the
// multiplication carries every bit of the word upwards, the rotation
// brings the high bits down for the next one.
inline std::uint64_t step(std::uint64_t lane, const unsigned char* word)
{
    return rotate(lane ^ (load_le64(word) * golden), 27) * root2;
}

// Spreads every input bit over the whole word: each step is a bijection
// (an xor-shift, or a multiplication by an odd number), so no two words
// collide.
constexpr std::uint64_t spread(std::uint64_t x)
{
    x ^= x >> 31;
    x *= root3;
    x ^= x >> 29;
    x *= golden;
    x ^= x >> 32;
    return x;
}

} // namespace

Hasher::Hasher() : lanes_{golden, root2, root3, root5} {}

void Hasher::stripe(const unsigned char* bytes)
{
    for (int lane = 0; lane < 4; ++lane)
        lanes_[lane] = step(lanes_[lane], bytes + 8 * lane);
}

void Hasher::update(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    total_ += size;
    if (pending_size_ > 0) {
        const std::size_t taken = std::min(size, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, bytes, taken);
        pending_size_ += taken;
        bytes += taken;
        size -= taken;
        if (pending_size_ < sizeof pending_)
            return;
        stripe(pending_);
        pending_size_ = 0;
    }
    // The lanes in locals: the bytes may alias anything, and would make the
    // compiler store and reload the members at every step.
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    for (; size >= sizeof pending_; bytes += sizeof pending_, size -= sizeof pending_) {
        a = step(a, bytes);
        b = step(b, bytes + 8);
        c = step(c, bytes + 16);
        d = step(d, bytes + 24);
    }
    lanes_[0] = a;
    lanes_[1] = b;
    lanes_[2] = c;
    lanes_[3] = d;
    std::memcpy(pending_, bytes, size);
    pending_size_ = size;
}

ContentHash Hasher::finish() const
{
    Hasher last = *this;
    // The tail is padded with zeros; the length, folded in below, tells a
    // padded tail from bytes that were zeros.
    if (last.pending_size_ > 0) {
        unsigned char tail[32] = {};
        std::memcpy(tail, last.pending_, last.pending_size_);
        last.stripe(tail);
    }
    const std::uint64_t length = spread(total_ ^ root5);
    const std::uint64_t a = spread(last.lanes_[0] ^ rotate(last.lanes_[2], 17) ^ length);
    const std::uint64_t b = spread(last.lanes_[1] ^ rotate(last.lanes_[3], 41) ^ a);
    const std::uint64_t c = spread(last.lanes_[2] ^ rotate(last.lanes_[0], 9) ^ b ^ length);
    const std::uint64_t d = spread(last.lanes_[3] ^ rotate(last.lanes_[1], 53) ^ c);
    return {spread(a ^ c) , spread(b ^ d ^ root3)};
}

ContentHash hash_bytes(std::string_view bytes)
{
    Hasher hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.finish();
}

std::string ContentHash::hex() const
{
    std::string out;
    hex_into(out);
    return out;
}

void ContentHash::hex_into(std::string& out) const
{
    static const char digits[] = "0123456789abcdef";
    char text[32];
    for (int i = 0; i < 16; ++i) {
        text[15 - i] = digits[(high >> (4 * i)) & 15];
        text[31 - i] = digits[(low >> (4 * i)) & 15];
    }
    out.append(text, sizeof text);
}

bool ContentHash::from_hex(std::string_view text, ContentHash& out)
{
    if (text.size() != 32)
        return false;
    std::uint64_t words[2] = {0, 0};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        words[i / 16] = (words[i / 16] << 4) | static_cast<std::uint64_t>(digit);
    }
    out = {words[0], words[1]};
    return true;
}

int hash_range(Io& io, int fd, std::uint64_t offset, std::uint64_t size, unsigned char* buffer,
               std::size_t buffer_size, ContentHash& out)
{
    Hasher hasher;
    while (size > 0) {
        const std::size_t piece = size < buffer_size ? static_cast<std::size_t>(size) : buffer_size;
        const Transfer read = read_at(io, fd, buffer, piece, offset);
        if (read.error_number != 0)
            return read.error_number;
        if (read.done == 0)
            return EIO;
        hasher.update(buffer, read.done);
        offset += read.done;
        size -= read.done;
    }
    out = hasher.finish();
    return 0;
}

} // namespace pakrend::pak
