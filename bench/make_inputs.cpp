// Writes one benchmark shape: DIR/NAME.pak holding COUNT entries of SIZE
// bytes each, and the same files under DIR/NAME.files/ (for tar and zip to
// pack). The bytes are pseudo-random so that nothing can shortcut them.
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
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_inputs DIR NAME COUNT SIZE\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string name = argv[2];
    const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t size = std::strtoull(argv[4], nullptr, 10);
    const std::uint64_t table_end = 16 + 32 * (count + 1);
    if (table_end + count * size > 0xffffffffu) {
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
                             static_cast<std::uint32_t>(table_end + i * size));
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
