// The kernel's data paths for an entry: the one the output's file system
// moves fastest first, each of the others taking over in turn when one is
// refused or fails, with the bytes exact whichever moved them; a refusal is
// not asked again, and a failure of every path is still reported.
#include "pak/copy.h"
#include "pak/io.h"
#include "pak/platform.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Windows has neither path: every entry moves through the buffer there.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace pakrend;
using namespace pak_test;
using Kind = pak::platform::FileSystemKind;

// One kind of call failing: after `after` bytes have gone through calls of
// that kind, the next fails with `error_number`; then, when `once`, every
// call goes through again. No error: it never fails.
struct Fault {
    int error_number = 0;
    std::size_t after = 0;
    bool once = false;
    std::size_t moved = 0;

    // How much of a call for `size` bytes may go through, or -1 (with errno
    // set) when the call fails.
    ssize_t admit(std::size_t size)
    {
        if (error_number == 0)
            return static_cast<ssize_t>(size);
        if (moved < after)
            return static_cast<ssize_t>(std::min(size, after - moved));
        errno = error_number;
        if (once)
            error_number = 0;
        return -1;
    }
    ssize_t count(ssize_t result)
    {
        if (result > 0)
            moved += static_cast<std::size_t>(result);
        return result;
    }
};

// Real calls on a file system that claims to be `kind`, with a pipe that
// holds at most 4 KiB (so that an entry takes several splices), the bytes
// each path moved counted, and faults on any kind of call.
struct PathsIo final : pak::Io {
    Kind kind = Kind::ext;
    int pipe_error = 0; // every open_pipe fails with it
    Fault from, to, copy, write_fault;
    int pipes = 0, splices_from = 0, splices_to = 0, copies = 0;

    int file_system(int fd, pak::platform::FileSystem& out) override
    {
        const int error = Io::file_system(fd, out);
        out.kind = kind;
        return error;
    }
    int open_pipe(int ends[2], std::size_t& capacity) override
    {
        ++pipes;
        if (pipe_error != 0)
            return pipe_error;
        const int error = Io::open_pipe(ends, capacity);
        capacity = std::min<std::size_t>(capacity, 4096);
        return error;
    }
    ssize_t splice_from(int in, std::uint64_t offset, int pipe, std::size_t size) override
    {
        ++splices_from;
        const ssize_t now = from.admit(size);
        return now < 0 ? now : from.count(Io::splice_from(in, offset, pipe, static_cast<std::size_t>(now)));
    }
    ssize_t splice_to(int pipe, int out, std::size_t size) override
    {
        ++splices_to;
        const ssize_t now = to.admit(size);
        return now < 0 ? now : to.count(Io::splice_to(pipe, out, static_cast<std::size_t>(now)));
    }
    ssize_t copy_file_range(int in, std::uint64_t offset, int out, std::size_t size) override
    {
        ++copies;
        const ssize_t now = copy.admit(size);
        return now < 0 ? now : copy.count(Io::copy_file_range(in, offset, out, static_cast<std::size_t>(now)));
    }
    ssize_t write(int fd, const void* buffer, std::size_t size) override
    {
        const ssize_t now = write_fault.admit(size);
        return now < 0 ? now : write_fault.count(Io::write(fd, buffer, static_cast<std::size_t>(now)));
    }
};

std::string pattern(std::size_t size, std::uint32_t state)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Bytes moved by each path.
struct Split {
    std::size_t spliced = 0, copied = 0, written = 0;
    bool operator==(const Split&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Split& split)
{
    return out << "{spliced " << split.spliced << ", copied " << split.copied << ", written "
               << split.written << "}";
}

Split split_of(const PathsIo& io)
{
    return {io.to.moved, io.copy.moved, io.write_fault.moved};
}

Split operator-(const Split& a, const Split& b)
{
    return {a.spliced - b.spliced, a.copied - b.copied, a.written - b.written};
}

constexpr std::size_t entry_size = 10000;
// An entry on a 4 KiB boundary of the archive, where a file system that
// shares extents can share them, and one off it.
constexpr std::uint64_t aligned = 8192, unaligned = 1234;

class DataPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pak::platform::copies_in_kernel())
            GTEST_SKIP() << "this system has no in-kernel copy; every entry moves through the buffer";
        write_file(dir / "archive", pattern(aligned + 2 * entry_size, 7));
        archive_ = ::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(archive_, 0);
    }
    void TearDown() override
    {
        if (archive_ >= 0)
            ::close(archive_);
    }

    // Copies the entry at `offset` to a new file `name` through `copier`;
    // the error, and the file's bytes checked against the archive's.
    pak::Error copy(pak::Copier& copier, std::uint64_t offset, const std::string& name)
    {
        const int out = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(out, 0);
        const pak::Error error = copier.copy(archive_, offset, entry_size, out);
        ::close(out);
        if (!error) {
            EXPECT_TRUE(read_file(dir / name) == read_file(dir / "archive").substr(offset, entry_size))
                << name << " differs from the archive's bytes";
        }
        return error;
    }

    TempDir dir;
    int archive_ = -1;
};

TEST_F(DataPaths, EachPathRefusedOrFailingInTurnLeavesTheBytesExact)
{
    constexpr std::size_t all = entry_size;
    const struct {
        const char* what;
        Kind kind;
        int pipe_error;
        Fault from, to, copy;
        std::uint64_t offset;
        Split first, second; // what moved each of two entries, through one copier
    } cases[] = {
        {"ext4 splices an entry off a block boundary", Kind::ext, 0, {}, {}, {}, unaligned,
         {all, 0, 0}, {all, 0, 0}},
        {"ext4 copies an entry on a block boundary in the kernel", Kind::ext, 0, {}, {}, {}, aligned,
         {0, all, 0}, {0, all, 0}},
        {"an unknown file system copies in the kernel", Kind::other, 0, {}, {}, {}, unaligned,
         {0, all, 0}, {0, all, 0}},
        {"tmpfs copies an entry off a block boundary in the kernel", Kind::tmpfs, 0, {}, {}, {},
         unaligned, {0, all, 0}, {0, all, 0}},
        {"tmpfs splices an entry on a block boundary", Kind::tmpfs, 0, {}, {}, {}, aligned,
         {all, 0, 0}, {all, 0, 0}},
        {"XFS shares an entry on a block boundary", Kind::xfs, 0, {}, {}, {}, aligned, {0, all, 0},
         {0, all, 0}},
        {"XFS splices an entry off a block boundary", Kind::xfs, 0, {}, {}, {}, unaligned,
         {all, 0, 0}, {all, 0, 0}},
        {"btrfs copies in the kernel wherever the entry is", Kind::btrfs, 0, {}, {}, {}, unaligned,
         {0, all, 0}, {0, all, 0}},
        {"splice refused into the output: the kernel copy, and splice is not asked again", Kind::ext,
         0, {}, {EINVAL}, {}, unaligned, {0, all, 0}, {0, all, 0}},
        {"splice refused by a seccomp filter", Kind::ext, 0, {EPERM}, {}, {}, unaligned, {0, all, 0},
         {0, all, 0}},
        {"no splice and no kernel copy: the buffer", Kind::ext, 0, {ENOSYS}, {}, {EXDEV}, unaligned,
         {0, 0, all}, {0, 0, all}},
        {"the kernel copy refused: splice", Kind::other, 0, {}, {}, {EXDEV}, unaligned, {all, 0, 0},
         {all, 0, 0}},
        {"the kernel copy refused where it would share: splice", Kind::xfs, 0, {}, {}, {EOPNOTSUPP},
         aligned, {all, 0, 0}, {all, 0, 0}},
        {"no pipe for now: the kernel copy, and a pipe is tried again", Kind::ext, EMFILE, {}, {}, {},
         unaligned, {0, all, 0}, {0, all, 0}},
        // The pipe holds bytes that never reached the output: they are read
        // again from the archive by the next path.
        {"the output fails in the middle of a splice", Kind::ext, 0, {}, {EIO, 3000, true}, {},
         unaligned, {3000, all - 3000, 0}, {all, 0, 0}},
        {"the archive fails in the middle of a splice", Kind::ext, 0, {EIO, 5000, true}, {}, {},
         unaligned, {5000, all - 5000, 0}, {all, 0, 0}},
        {"both kernel paths fail in the middle", Kind::ext, 0, {}, {ENOSPC, 2000, true},
         {ENOSPC, 3000, true}, unaligned, {2000, 3000, all - 5000}, {all, 0, 0}},
        // A signal handled elsewhere in the process interrupts a call: it is
        // made again, and the path goes on.
        {"an interrupted splice from the archive", Kind::ext, 0, {EINTR, 4000, true}, {}, {},
         unaligned, {all, 0, 0}, {all, 0, 0}},
        {"an interrupted splice into the output", Kind::ext, 0, {}, {EINTR, 4000, true}, {},
         unaligned, {all, 0, 0}, {all, 0, 0}},
        {"an interrupted kernel copy", Kind::other, 0, {}, {}, {EINTR, 4000, true}, unaligned,
         {0, all, 0}, {0, all, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PathsIo io;
        io.kind = c.kind;
        io.pipe_error = c.pipe_error;
        io.from = c.from;
        io.to = c.to;
        io.copy = c.copy;
        pak::Copier copier(io, pak::buffer_cap, nullptr, /*kernel_above=*/0);
        const std::string name = test_name(c.what);
        EXPECT_FALSE(copy(copier, c.offset, name + "1"));
        const Split first = split_of(io);
        EXPECT_EQ(first, c.first);
        const int splices_from = io.splices_from, copies = io.copies, pipes = io.pipes;
        EXPECT_FALSE(copy(copier, c.offset, name + "2"));
        EXPECT_EQ(split_of(io) - first, c.second);
        // A refused path is not asked again for the second entry.
        if (c.to.error_number == EINVAL || c.from.error_number == EPERM || c.from.error_number == ENOSYS) {
            EXPECT_EQ(io.splices_from, splices_from);
        }
        if (c.copy.error_number == EXDEV || c.copy.error_number == EOPNOTSUPP) {
            EXPECT_EQ(io.copies, copies);
        }
        if (c.pipe_error != 0) {
            EXPECT_EQ(io.pipes, pipes + 1);
        }
    }
}

TEST_F(DataPaths, APipeIsWrittenThroughTheBuffer)
{
    // Spliced into a pipe, the archive's pages themselves would wait there
    // for the reader, who would get whatever the archive held by then: -O
    // into a pipe gets copies of the bytes, through the buffer.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    PathsIo io;
    pak::Copier copier(io, pak::buffer_cap, nullptr, 0);
    EXPECT_FALSE(copier.copy(archive_, unaligned, entry_size, ends[1]));
    ::close(ends[1]);
    EXPECT_EQ(split_of(io), (Split{0, 0, entry_size}));
    std::string got(entry_size + 1, '\0');
    std::size_t done = 0;
    for (ssize_t n; (n = ::read(ends[0], got.data() + done, got.size() - done)) > 0;)
        done += static_cast<std::size_t>(n);
    ::close(ends[0]);
    got.resize(done);
    EXPECT_TRUE(got == read_file(dir / "archive").substr(unaligned, entry_size));
}

TEST_F(DataPaths, AnOutputThatFailsEveryWayIsReportedAsAWriteFailure)
{
    PathsIo io;
    io.to = {EIO};
    io.copy = {EIO};
    io.write_fault = {EIO};
    pak::Copier copier(io, pak::buffer_cap, nullptr, 0);
    const pak::Error error = copy(copier, unaligned, "out");
    EXPECT_EQ(error.action, pak::Action::write);
    EXPECT_EQ(error.reason, pak::Reason::system);
    EXPECT_EQ(error.error_number, EIO);
}

TEST_F(DataPaths, AnArchiveThatEndsEarlyIsReportedAsTruncated)
{
    // The entry runs past the archive's end: every path stops short, and the
    // buffer's read says why.
    PathsIo io;
    pak::Copier copier(io, pak::buffer_cap, nullptr, 0);
    const pak::Error error = copy(copier, aligned + entry_size + 1, "out");
    EXPECT_EQ(error.action, pak::Action::read);
    EXPECT_EQ(error.reason, pak::Reason::truncated);
}

} // namespace
#endif
