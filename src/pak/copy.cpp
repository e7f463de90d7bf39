#include "pak/copy.h"

#include "pak/platform.h"
#include "pak/stop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

namespace pakrend::pak {

namespace {

// Errors by which the kernel says it cannot move data this way between these
// two files at all, rather than that something went wrong. EPERM: a
// container's seccomp filter that refuses the call.
bool path_unsupported(int error_number)
{
    return error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS ||
           error_number == EOPNOTSUPP || error_number == EBADF || error_number == EPERM;
}

// What one kernel copy call is asked for at most, so that a stop is seen
// within a fraction of a second even in the middle of a large entry; at
// several GB/s the calls between cost nothing measurable.
constexpr std::uint64_t kernel_piece = std::uint64_t{64} << 20;

Error interrupted()
{
    return Error::fault(Action::write, Reason::interrupted);
}

using Path = Copier::Path;

// The kernel's paths for a large entry at `offset` of the archive, the
// fastest on the output's file system first, as bench/README.md ("Data
// paths") measured them. The kernel's copy moves 64 KiB at a time, which
// costs little where it moves whole pages (an entry on a block boundary of
// the archive, whose pages then line up with the output's) and where it
// shares the archive's extents instead of copying (XFS and btrfs, on the
// archive's own file system); off a boundary, splice through a large pipe
// is faster on ext4 and XFS. On tmpfs it is the other way round, and
// wherever nothing was measured the kernel's copy goes first.
std::array<Path, 2> data_paths(const platform::FileSystem& output, std::uint64_t offset)
{
    const bool on_boundary = offset % std::max<std::uint64_t>(output.block_size, 4096) == 0;
    bool splice_first = false;
    switch (output.kind) {
    case platform::FileSystemKind::ext:
    case platform::FileSystemKind::xfs:
        splice_first = !on_boundary;
        break;
    case platform::FileSystemKind::tmpfs:
        splice_first = on_boundary;
        break;
    case platform::FileSystemKind::btrfs:
    case platform::FileSystemKind::other:
        break;
    }
    if (splice_first)
        return {Path::splice, Path::kernel_copy};
    return {Path::kernel_copy, Path::splice};
}

} // namespace

// Counts a large entry's bytes as they move, and takes them back when the
// entry is done, however it ends.
class Moving {
public:
    Moving(std::atomic<std::uint64_t>* counter, std::uint64_t size)
        : counter_(size > buffer_cap ? counter : nullptr)
    {
    }
    ~Moving()
    {
        if (counter_)
            counter_->fetch_sub(counted_, std::memory_order_relaxed);
    }
    Moving(const Moving&) = delete;
    Moving& operator=(const Moving&) = delete;
    void add(std::uint64_t bytes)
    {
        if (counter_) {
            counter_->fetch_add(bytes, std::memory_order_relaxed);
            counted_ += bytes;
        }
    }

private:
    std::atomic<std::uint64_t>* counter_;
    std::uint64_t counted_ = 0;
};

Copier::~Copier()
{
    close_pipe();
}

Error Copier::copy(int archive, std::uint64_t offset, std::uint64_t size, int output)
{
    Moving moving(moving_, size);
    // Only into a regular file: into a pipe or a socket (-O), splice would
    // pass on references to the archive's pages, not their bytes, and what
    // a reader takes after the archive changed would be the change.
    platform::FileSystem target;
    if (size <= kernel_above_ || io_.file_system(output, target) != 0 || !target.regular) {
        if (!watcher_)
            return copy_through_buffer(archive, offset, size, output, moving);
        Hasher hasher;
        Error error = copy_through_buffer(archive, offset, size, output, moving, &hasher);
        if (!error)
            watcher_->copied(offset, size, hasher.finish());
        return error;
    }
    // Each path takes over where the one before stopped, at the output's
    // position. A refusal holds for every later output on that file system:
    // it is not asked again. Other errors, and an input that ended, are left
    // to the buffered copy at the end, whose reads and writes tell a failing
    // archive from a failing output.
    std::uint64_t done = 0;
    for (const Path path : data_paths(target, offset)) {
        if (refused(path, target.device))
            continue;
        const Moved moved = path == Path::splice
                                ? splice(archive, offset + done, size - done, output, moving)
                                : kernel_copy(archive, offset + done, size - done, output, moving);
        done += moved.done;
        if (done == size)
            return success();
        if (stop_requested())
            return interrupted();
        if (path_unsupported(moved.error_number))
            refusals_.push_back({path, target.device});
    }
    return copy_through_buffer(archive, offset + done, size - done, output, moving);
}

Copier::Moved Copier::kernel_copy(int archive, std::uint64_t offset, std::uint64_t size,
                                  int output, Moving& moving)
{
    Moved moved;
    while (moved.done < size && !stop_requested()) {
        const std::uint64_t now = std::min(kernel_piece, size - moved.done);
        const Transfer piece = copy_in_kernel(io_, archive, offset + moved.done, now, output);
        moved.done += piece.done;
        moving.add(piece.done);
        if (piece.done < now) {
            moved.error_number = piece.error_number;
            break;
        }
    }
    return moved;
}

Copier::Moved Copier::splice(int archive, std::uint64_t offset, std::uint64_t size, int output,
                             Moving& moving)
{
    Moved moved;
    if (pipe_[0] < 0) {
        std::size_t capacity = splice_pipe_size;
        if (const int error = io_.open_pipe(pipe_, capacity)) {
            pipe_[0] = pipe_[1] = -1;
            moved.error_number = error;
            return moved;
        }
        pipe_capacity_ = capacity;
    }
    while (moved.done < size && !stop_requested()) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(pipe_capacity_, size - moved.done));
        const ssize_t got = io_.splice_from(archive, offset + moved.done, pipe_[1], want);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            moved.error_number = got < 0 ? errno : 0; // 0: the archive ended
            return moved;
        }
        // The pipe is emptied into the output before it is filled again, so
        // that it never holds bytes of two pieces.
        for (std::size_t drained = 0; drained < static_cast<std::size_t>(got);) {
            const ssize_t put = io_.splice_to(pipe_[0], output, static_cast<std::size_t>(got) - drained);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                // An output that takes nothing and names no error is full,
                // as write_all says. What is left in the pipe was never
                // written: it goes with the pipe, and the next path reads
                // those bytes again from the archive.
                moved.error_number = put < 0 ? errno : ENOSPC;
                moved.done += drained;
                moving.add(drained);
                close_pipe();
                return moved;
            }
            drained += static_cast<std::size_t>(put);
        }
        moved.done += static_cast<std::size_t>(got);
        moving.add(static_cast<std::size_t>(got));
    }
    return moved;
}

void Copier::close_pipe()
{
    for (int& end : pipe_) {
        if (end >= 0)
            io_.close(end);
        end = -1;
    }
}

bool Copier::reserve(std::uint64_t size)
{
    if (buffer_size_ >= size)
        return true;
    buffer_.reset(); // never hold two buffers at once
    buffer_.reset(new (std::nothrow) unsigned char[size]);
    buffer_size_ = buffer_ ? size : 0;
    return buffer_ != nullptr;
}

Error Copier::read_archive(int archive, std::uint64_t size, std::uint64_t offset)
{
    const Transfer got = read_at(io_, archive, buffer_.get(), size, offset);
    if (got.error_number != 0)
        return Error::system(Action::read, got.error_number);
    if (got.done < size)
        return Error::fault(Action::read, Reason::truncated); // the archive shrank
    return success();
}

Error Copier::copy_through_buffer(int archive, std::uint64_t offset, std::uint64_t size,
                                  int output, Moving& moving, Hasher* hasher)
{
    if (size == 0)
        return success();
    const std::uint64_t piece = std::min(size, buffer_limit_);
    if (!reserve(piece))
        return Error::system(Action::read, ENOMEM);
    for (std::uint64_t done = 0; done < size;) {
        if (stop_requested())
            return interrupted();
        const std::uint64_t now = std::min(piece, size - done);
        if (Error error = read_archive(archive, now, offset + done))
            return error;
        if (hasher)
            hasher->update(buffer_.get(), static_cast<std::size_t>(now));
        const Transfer put = write_all(io_, output, buffer_.get(), now);
        if (put.error_number != 0)
            return Error::system(Action::write, put.error_number);
        done += now;
        moving.add(now);
    }
    return success();
}

Expected<bool> Copier::same_bytes(int archive, std::uint64_t offset, std::uint64_t size, int file,
                                  std::uint64_t file_offset)
{
    Moving moving(moving_, size);
    // Two halves of one buffer within the limit: the archive's bytes, then
    // the file's.
    const std::uint64_t piece = std::min(size, std::max<std::uint64_t>(buffer_limit_ / 2, 1));
    if (size > 0 && !reserve(2 * piece))
        return Error::system(Action::read, ENOMEM);
    for (std::uint64_t done = 0; done < size;) {
        if (stop_requested())
            return interrupted();
        const std::uint64_t now = std::min(piece, size - done);
        if (Error error = read_archive(archive, now, offset + done))
            return error;
        const Transfer there = read_at(io_, file, buffer_.get() + piece, now, file_offset + done);
        if (there.error_number != 0 || there.done < now ||
            std::memcmp(buffer_.get(), buffer_.get() + piece, now) != 0)
            return false;
        done += now;
        moving.add(now);
    }
    return true;
}

bool Copier::refused(Path path, std::uint64_t device) const
{
    return std::any_of(refusals_.begin(), refusals_.end(), [&](const Refusal& refusal) {
        return refusal.path == path && refusal.device == device;
    });
}

} // namespace pakrend::pak
