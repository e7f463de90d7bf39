// Writes examples/sample.pak, the archive that README.md's quick start
// extracts. Its images are placeholders of a few bytes: pakrend never looks
// inside an entry, so only the names matter. A test checks that the committed
// file is exactly what this program writes.
#include "pak_writer.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.pak\n", argc > 0 ? argv[0] : "make_sample");
        return 2;
    }
    // Two images share the base name "bg01"; -rename tells them apart.
    const std::string archive = pak_test::build_archive({
        {"readme.txt", "A sample archive for pakrend.\n"},
        {"bg01.edt", "EDT placeholder: background 1\n"},
        {"bg01.sal", "SAL placeholder: background 1 palette\n"},
        {"ICON.ED8", "ED8 placeholder: icon\n"},
        {"script.dat", std::string("binary\0\r\n\xff", 10)},
    });
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
