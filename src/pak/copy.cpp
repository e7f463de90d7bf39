#include "pak/copy.h"

#include "pak/platform.h"
#include "pak/stop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace pakrend::pak {

namespace {

// Errors by which the kernel says it cannot copy between these two files at
// all, rather than that something went wrong.
bool kernel_copy_unsupported(int error_number)
{
    return error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS ||
           error_number == EOPNOTSUPP || error_number == EBADF;
}

// What one kernel copy call is asked for at most, so that a stop is seen
// within a fraction of a second even in the middle of a large entry; at
// several GB/s the calls between cost nothing measurable.
constexpr std::uint64_t kernel_piece = std::uint64_t{64} << 20;

Error interrupted()
{
    return Error::fault(Action::write, Reason::interrupted);
}

bool device_of(int fd, std::uint64_t& device)
{
    platform::FileStatus st;
    if (platform::status(fd, st) != 0)
        return false;
    device = st.id.device;
    return true;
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

Error Copier::copy(int archive, std::uint64_t offset, std::uint64_t size, int output)
{
    Moving moving(moving_, size);
    if (size <= buffer_cap || kernel_copy_refused(output))
        return copy_through_buffer(archive, offset, size, output, moving);
    Transfer copied;
    while (copied.done < size && copied.error_number == 0) {
        if (stop_requested())
            return interrupted();
        const std::uint64_t now = std::min(kernel_piece, size - copied.done);
        const Transfer piece = copy_in_kernel(io_, archive, offset + copied.done, now, output);
        copied.done += piece.done;
        copied.error_number = piece.error_number;
        moving.add(piece.done);
        if (piece.done < now)
            break; // refused, failed, or the input ended: the buffer takes over
    }
    if (copied.done == size)
        return success();
    // A refusal holds for every later output on that file system: stop
    // asking. Other errors, and a copy that stopped short, are left to the
    // buffered copy, which resumes where the kernel stopped and whose reads
    // and writes tell a failing archive from a failing output.
    if (copied.error_number != 0 && kernel_copy_unsupported(copied.error_number))
        remember_refusal(output);
    return copy_through_buffer(archive, offset + copied.done, size - copied.done, output, moving);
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
                                  int output, Moving& moving)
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
        const Transfer put = write_all(io_, output, buffer_.get(), now);
        if (put.error_number != 0)
            return Error::system(Action::write, put.error_number);
        done += now;
        moving.add(now);
    }
    return success();
}

Error Copier::same_bytes(int archive, std::uint64_t offset, std::uint64_t size, int file, bool& same,
                         std::uint64_t file_offset)
{
    same = false;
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
            return success();
        done += now;
        moving.add(now);
    }
    same = true;
    return success();
}

bool Copier::kernel_copy_refused(int output) const
{
    if (refused_devices_.empty())
        return false; // the usual case costs no call
    std::uint64_t device;
    return device_of(output, device) &&
           std::find(refused_devices_.begin(), refused_devices_.end(), device) !=
               refused_devices_.end();
}

void Copier::remember_refusal(int output)
{
    std::uint64_t device;
    if (device_of(output, device) && !kernel_copy_refused(output))
        refused_devices_.push_back(device);
}

} // namespace pakrend::pak
