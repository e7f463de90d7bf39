// pakrend ARCHIVE [-rename]: writes every file stored in ARCHIVE into the
// current directory. main only checks the arguments, opens the archive,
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
    if (argc < 2) {
        cli::report_usage(argc > 0 ? argv[0] : nullptr);
        return -1;
    }

    // Decided once, before the archive is opened; arguments past the third
    // are never looked at.
    const bool rename_images = argc > 2 && cli::is_rename_option(argv[2]);

    // A file size limit or a closed pipe should fail a write with EFBIG or
    // EPIPE, which is reported, rather than kill the process mid-entry.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    pak::remove_partial_output_on_signals();

    const char* archive_path = argv[1];
    const int archive = ::open(archive_path, O_RDONLY | O_CLOEXEC);
    if (archive < 0) {
        cli::report_open_failure(archive_path);
        return -1;
    }
    const pak::Error error = pak::extract_archive(archive, AT_FDCWD, rename_images);
    ::close(archive);
    if (error) {
        cli::report_failure(error, archive_path);
        return -1;
    }
    return 0;
}
