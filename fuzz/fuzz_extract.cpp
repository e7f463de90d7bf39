// libFuzzer target: the input is the bytes of an archive, extracted for real
// beneath a private directory, through a descriptor of it (the fuzzer's own
// working directory never changes), and emptied after every input.
//
// Before each run, objects are planted in the extraction directory under the
// names of the first entries, chosen by header bytes 1-4 (which the format
// never interprets): files, links to a file inside and to files outside, a
// dangling link outside, a FIFO, a directory, a hard link to a file outside,
// and for a name "dir/leaf" a linked directory leading outside. Besides what
// the sanitizers catch, it aborts when
//   - anything outside the extraction directory changes,
//   - a FIFO was written to, or a temporary file is left behind,
//   - the archive itself changes,
//   - extraction reports success while the files left differ from what an
//     independent reading of the archive says they must be,
//   - an archive extracted whole, every entry under a name of its own, is
//     not rebuilt from the files byte for byte.
// A run that hangs (on a FIFO, say) is caught by libFuzzer's -timeout.
//
// Bit 0 of the header's first byte chooses whether names are renamed, bits 1
// and 2 how many threads write the entries.
#include "naming/image_names.h"
#include "pak/create.h"
#include "pak/pak_archive.h"
#include "pak/writer.h"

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
#include <utility>
#include <vector>

namespace {

using namespace pakrend;

// root/around/{work, victim, outdir}: extraction runs beneath work; victim
// and outdir are what planted links lead to, and must never change.
std::string root_dir;
int work = -1;
constexpr char archive_name[] = "in.pak";
constexpr char victim_bytes[] = "outside, never to change";
constexpr char inside_name[] = "inside_target";
constexpr char inside_bytes[] = "inside, reached by a link";

void fail(const char* why)
{
    std::fprintf(stderr, "fuzz_extract: %s\n", why);
    std::abort();
}

std::set<std::string> list_fd(int dir)
{
    std::set<std::string> names;
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY);
    DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!d)
        fail("cannot list a directory");
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

std::set<std::string> list(const std::string& path)
{
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        fail("cannot open a directory");
    std::set<std::string> names = list_fd(dir);
    ::close(dir);
    return names;
}

std::string read_whole(int dir, const char* name)
{
    std::string bytes;
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        fail("cannot read a file that must be there");
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

void write_whole(int dir, const char* name, const void* data, std::size_t size)
{
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) ||
        ::close(fd) != 0)
        fail("cannot write a file of the fuzzer's own");
}

// Removes everything in `dir`, whatever it is.
void empty_directory(int dir)
{
    for (const std::string& name : list_fd(dir)) {
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            continue;
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub < 0)
            fail("cannot remove what the extraction left");
        empty_directory(sub);
        ::close(sub);
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
            fail("cannot remove a directory the extraction left");
    }
}

// The path components of a name, once "." and empty components are dropped.
std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

// The single path component a name reaches in a directory with no
// subdirectories; a name that reaches anything else could not have been
// written.
std::string flat_name(const std::string& name)
{
    const std::vector<std::string> parts = components(name);
    if (parts.size() > 1)
        fail("success with a name in a subdirectory");
    return parts.empty() ? std::string() : parts.front();
}

std::string output_name(const std::uint8_t* record, bool rename)
{
    std::string name(reinterpret_cast<const char*>(record), 28);
    name.resize(std::strlen(name.c_str()));
    return rename ? naming::disambiguate_image_name(name) : name;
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
        files[flat_name(output_name(record, rename))] =
            std::string(reinterpret_cast<const char*>(data + begin), end - begin);
    }
    return files;
}

// Every name the table's records would write in the extraction directory
// itself, as far as the table is in the file: an entry may itself be named
// like a temporary file, also as "./.pakrend-x".
std::set<std::string> stored_names(const std::uint8_t* data, std::size_t size, bool rename)
{
    std::set<std::string> names;
    if (size < 16)
        return names;
    const std::uint64_t count = pak::load_le32(data + 12);
    for (std::uint64_t i = 0; i + 1 < count && 16 + 32 * (i + 1) <= size; ++i) {
        const std::vector<std::string> parts = components(output_name(data + 16 + 32 * i, rename));
        if (parts.size() == 1)
            names.insert(parts.front());
    }
    return names;
}

enum Plant { none, file, link_inside, link_outside, dangling_outside, fifo, directory, hard_outside, kinds };

struct Planted {
    std::vector<int> fifo_readers; // read ends held open, so that a writer would not block
    bool inside_target = false;
    std::set<std::string> names; // every name planted
};

// Plants objects under the names of the first four entries.
Planted plant(const std::uint8_t* data, std::size_t size, bool rename)
{
    Planted planted;
    if (size < 16)
        return planted;
    const std::uint64_t count = pak::load_le32(data + 12);
    for (std::uint64_t i = 0; i < 4 && i + 1 < count && 16 + 32 * (i + 1) <= size; ++i) {
        const std::string name = output_name(data + 16 + 32 * i, rename);
        const int kind = data[1 + i] % kinds;
        const std::size_t slash = name.find('/');
        if (slash != std::string::npos) {
            // "dir/leaf": a linked directory leading outside.
            const std::string dir = name.substr(0, slash);
            if ((kind & 1) && !dir.empty() && dir != "." && dir != ".." && dir != archive_name &&
                dir != inside_name && ::symlinkat("../outdir", work, dir.c_str()) == 0)
                planted.names.insert(dir);
            continue;
        }
        if (name.empty() || name == "." || name == ".." || name == archive_name || name == inside_name)
            continue;
        const char* n = name.c_str();
        struct stat st;
        if (::fstatat(work, n, &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue; // planted for an earlier entry of the same name
        planted.names.insert(name);
        switch (kind) {
        case file:
            write_whole(work, n, "planted", 7);
            break;
        case link_inside:
            if (!planted.inside_target)
                write_whole(work, inside_name, inside_bytes, sizeof inside_bytes - 1);
            planted.inside_target = true;
            ::symlinkat(inside_name, work, n);
            break;
        case link_outside:
            ::symlinkat("../victim", work, n);
            break;
        case dangling_outside:
            ::symlinkat("../created_outside", work, n);
            break;
        case fifo:
            if (::mkfifoat(work, n, 0600) == 0) {
                const int reader = ::openat(work, n, O_RDONLY | O_NONBLOCK);
                if (reader >= 0)
                    planted.fifo_readers.push_back(reader);
            }
            break;
        case directory:
            ::mkdirat(work, n, 0700);
            break;
        case hard_outside:
            ::linkat(AT_FDCWD, (root_dir + "/around/victim").c_str(), work, n, 0);
            break;
        default:
            break;
        }
    }
    return planted;
}

// What a directory holds, recursively: each name with its kind and its bytes
// or link target.
void snapshot(int dir, const std::string& prefix, std::map<std::string, std::string>& out)
{
    for (const std::string& name : list_fd(dir)) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("cannot stat what the extraction left");
        const std::string path = prefix + name;
        if (S_ISREG(st.st_mode)) {
            out[path] = "file " + read_whole(dir, name.c_str());
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t length = ::readlinkat(dir, name.c_str(), target, sizeof target);
            out[path] = "link " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            out[path] = "directory";
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub < 0)
                fail("cannot open a directory the extraction left");
            snapshot(sub, path + "/", out);
            ::close(sub);
        } else {
            out[path] = S_ISFIFO(st.st_mode) ? "fifo" : "other";
        }
    }
}

void check_outside()
{
    if (list(root_dir) != std::set<std::string>{"around"} ||
        list(root_dir + "/around") != std::set<std::string>{"work", "victim", "outdir"} ||
        !list(root_dir + "/around/outdir").empty())
        fail("something appeared outside the extraction directory");
    const int around = ::open((root_dir + "/around").c_str(), O_RDONLY | O_DIRECTORY);
    if (read_whole(around, "victim") != victim_bytes)
        fail("a file outside the extraction directory changed");
    ::close(around);
}

// Leaves nothing behind when the fuzzer exits normally.
void remove_directories()
{
    empty_directory(work);
    ::unlink((root_dir + "/around/victim").c_str());
    ::rmdir((root_dir + "/around/outdir").c_str());
    ::rmdir((root_dir + "/around/work").c_str());
    ::rmdir((root_dir + "/around").c_str());
    ::rmdir(root_dir.c_str());
}

// Made on the first input rather than at start-up: with -jobs, the parent
// process runs no input.
void make_private_directory()
{
    if (!root_dir.empty())
        return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pakrend-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp");
    root_dir = pattern;
    const std::string around = root_dir + "/around";
    if (::mkdir(around.c_str(), 0700) != 0 || ::mkdir((around + "/work").c_str(), 0700) != 0 ||
        ::mkdir((around + "/outdir").c_str(), 0700) != 0)
        fail("cannot set up the extraction directory");
    const int around_fd = ::open(around.c_str(), O_RDONLY | O_DIRECTORY);
    write_whole(around_fd, "victim", victim_bytes, sizeof victim_bytes - 1);
    ::close(around_fd);
    work = ::open((around + "/work").c_str(), O_RDONLY | O_DIRECTORY);
    if (work < 0)
        fail("cannot open the extraction directory");
    std::atexit(remove_directories);
}

struct Outcome {
    pak::Error error;
    std::map<std::string, std::string> files;
    Planted planted;
};

// Plants, extracts with `jobs` threads (every entry through the kernel's
// data paths with `kernel_paths`, as only large ones are otherwise), and
// checks what must hold whatever the outcome; the directory is left as the
// extraction left it.
Outcome extract(const std::uint8_t* data, std::size_t size, bool rename, unsigned jobs,
                bool kernel_paths)
{
    write_whole(work, archive_name, data, size);
    Outcome outcome;
    outcome.planted = plant(data, size, rename);

    const int archive = ::openat(work, archive_name, O_RDONLY);
    if (archive < 0)
        fail("cannot open the input archive");
    pak::ExtractOptions options;
    options.rename_images = rename;
    options.jobs = jobs;
    if (kernel_paths)
        options.kernel_above = 0;
    outcome.error = pak::extract_archive(archive, work, options);
    ::close(archive);

    check_outside();
    if (read_whole(work, archive_name) != std::string(reinterpret_cast<const char*>(data), size))
        fail("the archive changed");
    for (const int reader : outcome.planted.fifo_readers) {
        char byte;
        if (::read(reader, &byte, 1) > 0)
            fail("a FIFO was written to");
        ::close(reader);
    }
    const std::set<std::string> stored = stored_names(data, size, rename);
    for (const std::string& name : list_fd(work))
        if (name.rfind(pak::temporary_prefix, 0) == 0 && !stored.count(name) &&
            !outcome.planted.names.count(name))
            fail("a temporary file was left behind");
    snapshot(work, "", outcome.files);
    return outcome;
}

// The archive rebuilt from what was extracted must be the archive, byte for
// byte, when nothing stood in the way.
void check_rebuild(const std::uint8_t* data, std::size_t size, bool rename,
                   const std::map<std::string, std::string>& expected, const Planted& planted)
{
    constexpr char rebuilt[] = ".rebuilt.pak";
    if (!planted.names.empty() || planted.inside_target || expected.count(rebuilt))
        return;
    // On one thread and on several, which read the files out of order;
    // with entries past a few bytes moved by the copy, as large ones are.
    for (const unsigned jobs : {1u, 8u}) {
        const int archive = ::openat(work, archive_name, O_RDONLY);
        pak::CreateOptions options;
        options.directory = work;
        options.naming.rename_images = rename;
        options.naming.jobs = jobs;
        options.naming.kernel_above = jobs == 1 ? 8 : std::uint64_t{8} << 20;
        options.run_most = jobs == 1 ? 0 : 2; // a few entries shared among the threads
        const pak::Error error =
            pak::rebuild_archive(root_dir + "/around/work/" + rebuilt, archive, options);
        ::close(archive);
        if (error.reason == pak::Reason::overlapping_data)
            return; // data inside the table: such an archive is not rebuilt
        if (error)
            fail("an archive extracted whole could not be rebuilt");
        if (read_whole(work, rebuilt) != std::string(reinterpret_cast<const char*>(data), size))
            fail("the rebuilt archive differs from the original");
        ::unlinkat(work, rebuilt, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    make_private_directory();
    const bool rename = size > 0 && (data[0] & 1) != 0;
    // Bits 1 and 2 choose 1, 2, 3 or 8 threads. With more than one, the
    // archive is first extracted by the walk in table order, and the
    // threads must leave exactly what it left, with the same error.
    static constexpr unsigned thread_counts[] = {1, 2, 3, 8};
    const unsigned jobs = size > 0 ? thread_counts[(data[0] >> 1) & 3] : 1;
    // Bit 3: every entry moves as a large one would (by splice or the
    // kernel's copy, whichever the work directory's file system takes),
    // so that the fuzzer's small archives reach those paths too.
    const bool kernel_paths = size > 0 && (data[0] & 8) != 0;
    if (jobs > 1) {
        const Outcome in_order = extract(data, size, rename, 1, kernel_paths);
        empty_directory(work);
        const Outcome parallel = extract(data, size, rename, jobs, kernel_paths);
        if (parallel.files != in_order.files)
            fail("threads left other files than the walk in table order");
        if (parallel.error.action != in_order.error.action ||
            parallel.error.reason != in_order.error.reason ||
            parallel.error.error_number != in_order.error.error_number ||
            parallel.error.path != in_order.error.path)
            fail("threads failed otherwise than the walk in table order");
        empty_directory(work);
        return 0;
    }

    const Outcome outcome = extract(data, size, rename, 1, kernel_paths);
    const Planted& planted = outcome.planted;
    if (!outcome.error) {
        std::set<std::string> left = list_fd(work);
        const std::map<std::string, std::string> expected = expected_files(data, size, rename);
        left.erase(archive_name);
        if (planted.inside_target && !expected.count(inside_name)) {
            if (read_whole(work, inside_name) != inside_bytes)
                fail("a link was written through");
            left.erase(inside_name);
        }
        std::set<std::string> names;
        for (const auto& [name, bytes] : expected)
            names.insert(name);
        if (left != names)
            fail("success, but the files left are not the archive's entries");
        for (const auto& [name, bytes] : expected) {
            struct stat st;
            if (::fstatat(work, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                fail("success, but an output is not a regular file");
            if (read_whole(work, name.c_str()) != bytes)
                fail("success, but an output differs from its entry");
        }
        check_rebuild(data, size, rename, expected, planted);
    }
    empty_directory(work);
    return 0;
}
