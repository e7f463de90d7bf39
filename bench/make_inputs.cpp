// Writes one benchmark shape: DIR/NAME.pak holding COUNT entries of SIZE
// bytes each, and the same files under DIR/NAME.files/ (for tar and zip to
// pack). The bytes are pseudo-random so that nothing can shortcut them.
// With ALIGN, the first entry begins at the next multiple of ALIGN after the
// table (zeros between), so that with SIZE a multiple of it every entry sits
// on such a boundary, as file systems that share extents want.
#include "pak_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string entry_name(std::uint64_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "f%06llu.bin", static_cast<unsigned long long>(index));
    return name;
}

// Fills `chunk` with the bytes that follow `state` in a xorshift sequence.
void fill(std::string& chunk, std::uint64_t& state)
{
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (int b = 0; b < 8; ++b)
            chunk[i + b] = static_cast<char>(state >> (8 * b));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: make_inputs DIR NAME COUNT SIZE [ALIGN]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string name = argv[2];
    const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t size = std::strtoull(argv[4], nullptr, 10);
    const std::uint64_t align = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1;
    if (align == 0 || align > (1u << 20)) {
        std::fprintf(stderr, "make_inputs: ALIGN must be 1 to 1048576\n");
        return 2;
    }
    const std::uint64_t table_end = 16 + 32 * (count + 1);
    const std::uint64_t data_begin = (table_end + align - 1) / align * align;
    if (data_begin + count * size > 0xffffffffu) {
        std::fprintf(stderr, "make_inputs: a .pak cannot hold that much\n");
        return 2;
    }

    const std::filesystem::path files = dir / (name + ".files");
    std::filesystem::create_directories(files);
    std::ofstream pak(dir / (name + ".pak"), std::ios::binary | std::ios::trunc);

    std::string table;
    pak_test::put_header(table, static_cast<std::uint32_t>(count + 1));
    for (std::uint64_t i = 0; i <= count; ++i)
        pak_test::put_record(table, i < count ? entry_name(i) : "",
                             static_cast<std::uint32_t>(data_begin + i * size));
    table.resize(static_cast<std::size_t>(data_begin), '\0');
    pak.write(table.data(), static_cast<std::streamsize>(table.size()));

    std::uint64_t state = 0x9e3779b97f4a7c15u;
    std::string chunk;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::ofstream file(files / entry_name(i), std::ios::binary | std::ios::trunc);
        for (std::uint64_t left = size; left > 0;) {
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 8u << 20)));
            fill(chunk, state);
            pak.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            left -= chunk.size();
        }
        if (!file) {
            std::fprintf(stderr, "make_inputs: cannot write %s\n", entry_name(i).c_str());
            return 1;
        }
    }
    pak.close();
    if (!pak) {
        std::fprintf(stderr, "make_inputs: cannot write the archive\n");
        return 1;
    }
    return 0;
}
