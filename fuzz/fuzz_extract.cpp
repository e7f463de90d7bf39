// libFuzzer target: the input is the bytes of an archive, extracted for real
// inside a private directory that is emptied after every input.
//
// Besides what the sanitizers catch, it aborts when
//   - anything appears outside the extraction directory,
//   - the archive itself changes,
//   - extraction reports success while the files left differ from what an
//     independent reading of the archive says they must be.
//
// Bit 0 of the header's first byte, which the format never interprets,
// chooses whether names are renamed.
#include "naming/image_names.h"
#include "pak/pak_archive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// root/around/work: extraction runs in work, and root and around must never
// gain anything, whatever ".." or absolute name an archive holds.
std::string root_dir;
constexpr char archive_name[] = "in.pak";

void fail(const char* why)
{
    std::fprintf(stderr, "fuzz_extract: %s\n", why);
    std::abort();
}

std::set<std::string> list(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        fail("cannot list a directory");
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

std::string read_whole(const std::string& path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail("cannot read an output");
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

// The single path component a name reaches in a directory with no
// subdirectories, once "." and empty components are dropped; a name that
// reaches anything else could not have been opened.
std::string flat_name(const std::string& name)
{
    std::string result;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        const std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            if (!result.empty())
                fail("success with a name in a subdirectory");
            result = part;
        }
        start = slash + 1;
    }
    return result;
}

// What a successful extraction must leave: every entry, the later of two with
// one name winning. Only called after success, so the archive is well formed;
// every bound is checked here again all the same.
std::map<std::string, std::string> expected_files(const std::uint8_t* data, std::size_t size,
                                                  bool rename)
{
    if (size < 16)
        fail("success on an archive without a header");
    const std::uint64_t count = pak::load_le32(data + 12);
    if (count == 0 || 16 + 32 * count > size)
        fail("success on an archive without its table");
    std::map<std::string, std::string> files;
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
        const std::uint8_t* record = data + 16 + 32 * i;
        const std::uint64_t begin = pak::load_le32(record + 28);
        const std::uint64_t end = pak::load_le32(record + 32 + 28);
        if (end < begin || end > size)
            fail("success on an entry outside the archive");
        std::string name(reinterpret_cast<const char*>(record), 28);
        name.resize(std::strlen(name.c_str()));
        if (rename)
            name = naming::disambiguate_image_name(name);
        files[flat_name(name)] = std::string(reinterpret_cast<const char*>(data + begin), end - begin);
    }
    return files;
}

void empty_work_directory()
{
    for (const std::string& name : list("."))
        if (::unlink(name.c_str()) != 0)
            fail("the extraction left something that is not a file");
}

// Leaves nothing behind when the fuzzer exits normally.
void remove_directories()
{
    if (::chdir("/") != 0)
        return;
    ::unlink((root_dir + "/around/work/" + archive_name).c_str());
    ::rmdir((root_dir + "/around/work").c_str());
    ::rmdir((root_dir + "/around").c_str());
    ::rmdir(root_dir.c_str());
}

// Made on the first input rather than at start-up: with -jobs, the parent
// process runs no input and must stay where it was started, since the
// workers' logs go there.
void enter_private_directory()
{
    if (!root_dir.empty())
        return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pakrend-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp");
    root_dir = pattern;
    if (::mkdir((root_dir + "/around").c_str(), 0700) != 0 ||
        ::mkdir((root_dir + "/around/work").c_str(), 0700) != 0 ||
        ::chdir((root_dir + "/around/work").c_str()) != 0)
        fail("cannot set up the extraction directory");
    std::atexit(remove_directories);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enter_private_directory();
    const bool rename = size > 0 && (data[0] & 1) != 0;

    const int out = ::open(archive_name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || (size > 0 && ::write(out, data, size) != static_cast<ssize_t>(size)) ||
        ::close(out) != 0)
        fail("cannot write the input archive");

    const int archive = ::open(archive_name, O_RDONLY);
    if (archive < 0)
        fail("cannot open the input archive");
    const int status = pak::extract_archive(archive, archive_name, rename);
    ::close(archive);

    if (status != 0 && status != -1)
        fail("a status other than 0 and -1");
    if (list(root_dir) != std::set<std::string>{"around"} ||
        list(root_dir + "/around") != std::set<std::string>{"work"})
        fail("a file appeared outside the extraction directory");
    if (read_whole(archive_name) != std::string(reinterpret_cast<const char*>(data), size))
        fail("the archive changed");

    if (status == 0) {
        const std::map<std::string, std::string> expected = expected_files(data, size, rename);
        std::set<std::string> left = list(".");
        left.erase(archive_name);
        std::set<std::string> names;
        for (const auto& [name, bytes] : expected)
            names.insert(name);
        if (left != names)
            fail("success, but the files left are not the archive's entries");
        for (const auto& [name, bytes] : expected)
            if (read_whole(name) != bytes)
                fail("success, but an output differs from its entry");
    }
    empty_work_directory();
    return 0;
}
