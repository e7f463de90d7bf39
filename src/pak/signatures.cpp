#include "pak/signatures.h"

#include <array>
#include <cstdint>

namespace pakrend::pak {

namespace {

struct Signature {
    std::size_t offset;
    std::string_view bytes;
    std::string_view what;
};

using namespace std::string_view_literals;

// The formats an archive is most often mistaken for: other archives and
// compressors, an image, a program. Every signature is at least three bytes
// and fixed, so a damaged archive of ours is not taken for one by chance.
constexpr std::array signatures = {
    Signature{0, "PK\x03\x04"sv, "a ZIP archive"},
    Signature{0, "PK\x05\x06"sv, "a ZIP archive"}, // one without entries
    Signature{0, "PK\x07\x08"sv, "a ZIP archive"}, // split
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "a 7z archive"},
    Signature{0, "Rar!\x1a\x07"sv, "a RAR archive"},
    Signature{0, "\x1f\x8b\x08"sv, "a gzip file"},
    Signature{0, "BZh"sv, "a bzip2 file"},
    Signature{0, "\xfd" "7zXZ\x00"sv, "an xz file"},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "a zstd file"},
    Signature{257, "ustar"sv, "a tar archive"},
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "a PNG image"},
    Signature{0, "\x7f" "ELF"sv, "an ELF executable"},
};

// "MZ", then at the offset the header's 32-bit field at 0x3c gives, "PE\0\0":
// a Windows program or library. "MZ" alone is too short to tell.
bool is_pe(std::string_view bytes)
{
    if (bytes.size() < 0x40 || bytes.substr(0, 2) != "MZ")
        return false;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    const std::uint64_t header = byte(0x3c) | byte(0x3d) << 8 | byte(0x3e) << 16 | byte(0x3f) << 24;
    return header <= bytes.size() && bytes.size() - header >= 4 && bytes.substr(header, 4) == "PE\0\0"sv;
}

// Enough for tar's signature and the PE header of any usual program.
constexpr std::size_t sniffed = 1024;

} // namespace

std::string_view other_format(std::string_view bytes)
{
    for (const Signature& signature : signatures)
        if (bytes.size() >= signature.offset &&
            bytes.substr(signature.offset, signature.bytes.size()) == signature.bytes)
            return signature.what;
    if (is_pe(bytes))
        return "a Windows executable";
    return {};
}

std::string_view other_format(int fd, Io& io)
{
    char buffer[sniffed];
    const Transfer read = read_at(io, fd, buffer, sizeof buffer, 0);
    if (read.error_number != 0)
        return {};
    return other_format(std::string_view(buffer, read.done));
}

} // namespace pakrend::pak
