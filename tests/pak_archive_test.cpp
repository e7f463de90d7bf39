// extract_archive in-process, with faults injected into its reads, writes,
// copies and closes: each fault gives its one message, leaves no partial or
// temporary file, and keeps the old file that the entry was to replace.
#include "cli/messages.h"
#include "pak/copy.h"
#include "pak/pak_archive.h"
#include "pak_writer.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace pakrend;
using namespace pak_test;
using Files = std::map<std::string, std::string>;

enum class Call { none, pread, write, copy, close };

// Real system calls, except the `at`-th call of kind `call` (counted from 1):
//   pread: fails with error_number, or returns 0 (the file ended) when it is 0;
//   write: stores half of what it is asked, and the next write fails;
//   copy:  copies `short_copy` bytes, and the next copy fails;
// after which every call is real again.
//   close: closes the descriptor and then reports failure.
struct FaultyIo final : pak::Io {
    Call call = Call::none;
    int at = 0;
    int error_number = 0;
    std::size_t short_copy = 0;
    int counts[5] = {};
    int copies = 0; // every copy_file_range, the faulty ones included
    bool tripped = false;

    bool fires(Call c)
    {
        if (tripped && (c == Call::write || c == Call::copy) && c == call)
            return true; // the call after the short one
        return c == call && ++counts[static_cast<int>(c)] == at;
    }

    ssize_t pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override
    {
        if (!fires(Call::pread))
            return Io::pread(fd, buffer, size, offset);
        errno = error_number;
        return error_number == 0 ? 0 : -1;
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        if (!fires(Call::write))
            return Io::write(fd, buffer, size);
        if (tripped) {
            call = Call::none;
            errno = error_number;
            return -1;
        }
        tripped = true;
        return Io::write(fd, buffer, size / 2);
    }
    ssize_t copy_file_range(int in, std::uint64_t offset, int out, std::size_t size) override
    {
        ++copies;
        if (!fires(Call::copy))
            return Io::copy_file_range(in, offset, out, size);
        if (tripped) {
            call = Call::none;
            errno = error_number;
            return -1;
        }
        tripped = true;
        return Io::copy_file_range(in, offset, out, std::min(size, short_copy));
    }
    int close(int fd) override
    {
        const int result = Io::close(fd);
        if (!fires(Call::close))
            return result;
        errno = error_number;
        return -1;
    }
};

// data.pak in a fresh directory, extracted through `io`.
struct Extraction {
    TempDir dir;
    std::string archive;
    explicit Extraction(const std::vector<Entry>& entries) : archive(build_archive(entries))
    {
        write_file(dir / "data.pak", archive);
    }
    std::string run(pak::Io& io, bool rename = false)
    {
        const int fd = ::open((dir / "data.pak").c_str(), O_RDONLY);
        const int directory = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
        const pak::Error error = pak::extract_archive(fd, directory, rename, io);
        ::close(fd);
        ::close(directory);
        return cli::failure_text(error, "data.pak");
    }
};

TEST(ExtractFaults, EachGivesOneMessageAndLosesNothing)
{
    const struct {
        const char* what;
        Call call;
        int at;
        int error_number;
        const char* err;
    } cases[] = {
        // Reads: the header, the table, then one per entry (a, b, c).
        {"the table cannot be read", Call::pread, 2, EIO, "Could not read data.pak (Input/output error)\n"},
        {"an entry cannot be read", Call::pread, 4, EIO, "Could not read data.pak (Input/output error)\n"},
        {"the archive shrinks", Call::pread, 4, 0, "Could not read data.pak (unexpected end of file)\n"},
        {"the disk fills in the middle of an entry", Call::write, 2, ENOSPC,
         "Could not write b (No space left on device)\n"},
        {"the file size limit", Call::write, 2, EFBIG, "Could not write b (File too large)\n"},
        {"a close fails", Call::close, 2, EIO, "Could not write b (Input/output error)\n"},
    };
    for (const auto& c : cases) {
        for (const bool old_file : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (old_file ? ", replacing" : ""));
            Extraction x({{"a", "first"}, {"b", "second entry"}, {"c", "third"}});
            if (old_file)
                write_file(x.dir / "b", "old contents of b");
            FaultyIo io;
            io.call = c.call;
            io.at = c.at;
            io.error_number = c.error_number;
            EXPECT_EQ(x.run(io), c.err);

            Files left = {{"data.pak", x.archive}};
            if (c.at > 2 || c.call != Call::pread)
                left["a"] = "first"; // the entries before the fault are written
            if (old_file)
                left["b"] = "old contents of b";
            EXPECT_EQ(tree(x.dir.path()), left);
        }
    }
}

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(ExtractFaults, AKernelCopyThatStopsShortIsFinishedThroughTheBuffer)
{
    // Two entries past the buffer's size. The kernel copies 1000 bytes of
    // the first and then fails; the rest must resume at byte 1000. A
    // refusal (as between file systems it cannot copy across) keeps the
    // second entry, on the same file system, from being offered to the
    // kernel again; any other error does not.
    const std::string big = pattern(pak::buffer_cap + 4097);
    for (const auto& [error_number, copies] : {std::pair{EXDEV, 2}, std::pair{EIO, 3}}) {
        SCOPED_TRACE(std::strerror(error_number));
        Extraction x({{"one", big}, {"two", big.substr(1)}});
        FaultyIo io;
        io.call = Call::copy;
        io.at = 1;
        io.error_number = error_number;
        io.short_copy = 1000;
        EXPECT_EQ(x.run(io), "");
        EXPECT_TRUE(read_file(x.dir / "one") == big);
        EXPECT_TRUE(read_file(x.dir / "two") == big.substr(1));
        EXPECT_EQ(io.copies, copies);
    }
}

} // namespace
