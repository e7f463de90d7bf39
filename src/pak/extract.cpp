#include "cli/messages.h"
#include "naming/image_names.h"
#include "pak/file_io.h"
#include "pak/output_file.h"
#include "pak/pak_archive.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pak {

namespace {

using pakrend::error_text;
using pakrend::report_read_failure;
using pakrend::report_write_failure;

// Entries up to this size move the plain way: one buffer of the entry's size,
// one read, one write. Larger ones would make memory grow with the archive's
// contents, so they are copied inside the kernel, which reads the archive's
// page cache straight into the output's and needs no buffer at all. Where
// the kernel refuses (a pipe or device as the output, file systems that
// cannot copy between each other), they move through a buffer of this size,
// piece by piece. Between 1 and 16 MiB the size made no measurable
// difference to the time.
constexpr std::uint64_t buffer_cap = std::uint64_t{8} << 20;

// Where a copy stopped, when it did not finish.
struct CopyFault {
    enum Kind { none, read_error, truncated, write_error, no_memory } kind = none;
    int error_number = 0;
};

CopyFault move_piece(int archive, std::uint64_t offset, std::size_t size, int output,
                     unsigned char* buffer)
{
    const IoResult got = read_at(archive, buffer, size, offset);
    if (got.error_number != 0)
        return {CopyFault::read_error, got.error_number};
    if (got.done < size)
        return {CopyFault::truncated, 0}; // the archive shrank since it was measured
    const IoResult put = write_all(output, buffer, size);
    if (put.error_number != 0)
        return {CopyFault::write_error, put.error_number};
    return {};
}

// Copies `size` bytes from `offset` of the archive to the output's position
// through a buffer of at most buffer_cap bytes.
CopyFault copy_through_buffer(int archive, std::uint64_t offset, std::uint64_t size, int output)
{
    if (size == 0)
        return {};
    const std::uint64_t piece = std::min(size, buffer_cap);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[piece]);
    if (!buffer)
        return {CopyFault::no_memory, ENOMEM};
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t now = std::min(piece, size - done);
        const CopyFault fault = move_piece(archive, offset + done, now, output, buffer.get());
        if (fault.kind != CopyFault::none)
            return fault;
        done += now;
    }
    return {};
}

// Errors by which the kernel says it cannot copy between these two files at
// all, rather than that something went wrong.
bool kernel_copy_unsupported(int error_number)
{
    return error_number == EXDEV || error_number == EINVAL || error_number == ENOSYS ||
           error_number == EOPNOTSUPP || error_number == EBADF;
}

class EntryCopier {
public:
    CopyFault copy(int archive, std::uint64_t offset, std::uint64_t size, int output)
    {
        if (size <= buffer_cap || kernel_copy_refused_)
            return copy_through_buffer(archive, offset, size, output);
        const IoResult copied = copy_in_kernel(archive, offset, size, output);
        // A refusal holds for every later entry too: stop asking. Other
        // errors, and a copy of nothing, are left to the buffered copy, whose
        // reads and writes tell a failing archive from a failing output.
        if (copied.error_number != 0 && kernel_copy_unsupported(copied.error_number))
            kernel_copy_refused_ = true;
        return copy_through_buffer(archive, offset + copied.done, size - copied.done, output);
    }

private:
    bool kernel_copy_refused_ = false;
};

void report_archive_error(const char* archive_path, const ArchiveError& error)
{
    switch (error.fault) {
    case ArchiveFault::none:
        break;
    case ArchiveFault::io_error:
        report_read_failure(archive_path, error_text(error.error_number));
        break;
    case ArchiveFault::truncated:
        report_read_failure(archive_path, pakrend::reason_truncated);
        break;
    case ArchiveFault::damaged_table:
        report_read_failure(archive_path, pakrend::reason_damaged_table);
        break;
    case ArchiveFault::no_memory:
        report_read_failure(archive_path, error_text(ENOMEM));
        break;
    }
}

// Writes one entry. Returns false after printing the reason it could not.
bool extract_entry(int archive, const char* archive_path, const struct stat& archive_stat,
                   EntryCopier& copier, const std::string& output_name, std::uint64_t offset,
                   std::uint64_t size)
{
    const char* name = output_name.c_str();
    if (leaves_current_directory(output_name)) {
        report_write_failure(name, pakrend::reason_leaves_directory);
        return false;
    }
    const OutputFile output = open_output(name, archive_stat);
    if (output.outcome == OutputOpen::failed) {
        pakrend::report_open_failure(name);
        return false;
    }
    if (output.outcome == OutputOpen::is_archive) {
        report_write_failure(name, pakrend::reason_overwrites_archive);
        return false;
    }

    const CopyFault fault = copier.copy(archive, offset, size, output.fd);
    // A failed close can be the first sign of a full disk (NFS reports it
    // only there), so it counts as a failed write.
    const int close_error = ::close(output.fd) == 0 ? 0 : errno;
    switch (fault.kind) {
    case CopyFault::none:
        break;
    case CopyFault::read_error:
    case CopyFault::no_memory:
        report_read_failure(archive_path, error_text(fault.error_number));
        return false;
    case CopyFault::truncated:
        report_read_failure(archive_path, pakrend::reason_truncated);
        return false;
    case CopyFault::write_error:
        report_write_failure(name, error_text(fault.error_number));
        return false;
    }
    if (close_error != 0) {
        report_write_failure(name, error_text(close_error));
        return false;
    }
    return true;
}

} // namespace

int extract_archive(int archive, const char* archive_path, bool rename_images)
{
    struct stat archive_stat;
    if (::fstat(archive, &archive_stat) != 0) {
        report_read_failure(archive_path, error_text(errno));
        return -1;
    }
    const auto archive_size = static_cast<std::uint64_t>(archive_stat.st_size);

    const TableResult read = read_entry_table(archive, archive_size);
    if (read.error.fault != ArchiveFault::none) {
        report_archive_error(archive_path, read.error);
        return -1;
    }
    const EntryTable& table = read.table;

    // Each entry ends where the next record's data begins; the last record
    // only closes the table.
    EntryCopier copier;
    PakEntry entry = table.record(0);
    for (std::uint32_t next = 1; next < table.entry_count(); ++next) {
        const PakEntry following = table.record(next);
        const std::uint64_t begin = entry.data_offset;
        const std::uint64_t end = following.data_offset;
        if (end < begin) {
            report_read_failure(archive_path, pakrend::reason_damaged_table);
            return -1;
        }
        // Checked before the output is opened, so that an entry cut short
        // leaves no file behind.
        if (end > archive_size) {
            report_read_failure(archive_path, pakrend::reason_truncated);
            return -1;
        }

        const std::string_view stored = entry_name(entry);
        const std::string output_name =
            rename_images ? naming::disambiguate_image_name(stored) : std::string(stored);
        if (!extract_entry(archive, archive_path, archive_stat, copier, output_name, begin,
                           end - begin))
            return -1;
        entry = following;
    }
    return 0;
}

} // namespace pak
