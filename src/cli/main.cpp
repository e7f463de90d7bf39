// pakrend [-j N] ARCHIVE [-rename]: writes every file stored in ARCHIVE into
// the current directory. main only reads the arguments, opens the archive,
// prints what failed and turns the result into the exit status.
#include "cli/command_line.h"
#include "cli/messages.h"
#include "pak/pak_archive.h"
#include "pak/writer.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace pakrend;
    const cli::Options options = cli::read_options(argc, argv);
    if (!options.error.empty()) {
        cli::report_usage_error(options.error);
        return -1;
    }
    // From here on the arguments are read as if the options were not there:
    // the archive's path, then "-rename" or anything else, which is ignored.
    const int first = options.first_operand;
    if (argc - first < 1) {
        cli::report_usage(argc > 0 ? argv[0] : nullptr);
        return -1;
    }

    pak::ExtractOptions extract;
    extract.jobs = options.jobs;
    // Decided once, before the archive is opened; arguments past the one
    // after the archive are never looked at.
    extract.rename_images = argc - first > 1 && cli::is_rename_option(argv[first + 1]);

    // A file size limit or a closed pipe should fail a write with EFBIG or
    // EPIPE, which is reported, rather than kill the process mid-entry.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    pak::remove_partial_output_on_signals();

    const char* archive_path = argv[first];
    // O_NONBLOCK: a FIFO named as the archive opens at once (and then fails
    // its first read as not seekable) rather than wait for a writer forever.
    // It changes nothing for files and block devices.
    const int archive = ::open(archive_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (archive < 0) {
        cli::report_open_failure(archive_path);
        return -1;
    }
    const pak::Error error = pak::extract_archive(archive, AT_FDCWD, extract);
    ::close(archive);
    if (error) {
        cli::report_failure(error, archive_path);
        return -1;
    }
    return 0;
}
