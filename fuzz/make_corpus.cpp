// Writes the fuzzer's seed corpus into a folder: small archives, valid and
// damaged, that between them reach every branch of the reader.
#include "pak_writer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string records(std::uint32_t count,
                    const std::vector<std::pair<std::string, std::uint32_t>>& table,
                    const std::string& data)
{
    return pak_test::header_and_records(count, table) + data;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    using pak_test::build_archive;
    std::string renamed = build_archive({{"bg01.edt", "image"}, {"bg01.SAL", "palette"}, {"x.ed8", "8"}});
    renamed[0] = '\1'; // bit 0 of the first header byte turns renaming on
    // Bit 3 moves every entry by the kernel's data paths; with bits 1 and 2,
    // on 8 threads.
    std::string kernel_paths = build_archive({{"a", "first"}, {"b", ""}, {"c", std::string(5000, 'c')}});
    kernel_paths[0] = '\x08';
    std::string kernel_paths_threads = kernel_paths;
    kernel_paths_threads[0] = '\x0e';
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"valid", build_archive({{"a", "first"}, {"b", ""}, {"c.txt", "third\r\n"}})},
        {"renamed", renamed},
        {"kernel_paths", kernel_paths},
        {"kernel_paths_threads", kernel_paths_threads},
        {"duplicate_names", build_archive({{"same", "long version"}, {"same", "short"}, {"./same", "dot"}})},
        {"full_name", build_archive({{std::string(28, 'n'), "no NUL in the name"}})},
        {"only_closing_record", build_archive({})},
        {"escapes", build_archive({{"ok", "1"}, {"../up", "2"}})},
        {"absolute", build_archive({{"/tmp/abs", "2"}})},
        {"the_archive", build_archive({{"in.pak", "overwrite"}})},
        // A directory part named like the fuzzer's own file, then that file
        // planted for a link.
        {"inside_target_dir", [] {
             std::string bytes = build_archive({{"a", "1"}, {"inside_target/x", "2"}, {"b", "3"}});
             bytes[2] = 1; // entry 1: a linked directory
             bytes[3] = 2; // entry 2: a link to inside_target
             return bytes;
         }()},
        // Named like the writer's temporaries, once through "./".
        {"temporary_names", build_archive({{".pakrend-1", "1"}, {"./.pakrend-", "2"}})},
        {"subdirectory", build_archive({{"sub/x", "1"}})},
        {"empty_name", build_archive({{"", "1"}})},
        {"no_closing_record", records(0, {}, "")},
        {"negative_size", records(3, {{"a", 112}, {"b", 113}, {"", 112}}, "ab")},
        {"past_the_end", records(2, {{"a", 80}, {"", 4000}}, "a")},
        {"short_table", records(5, {{"a", 176}}, "")},
        {"short_header", std::string(7, '\0')},
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_corpus: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
