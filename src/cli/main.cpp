// pakrend ARCHIVE [-rename]: writes every file stored in ARCHIVE into the
// current directory. main only checks the arguments, opens the archive and
// turns the result into the exit status.
#include "cli/messages.h"
#include "naming/image_names.h"
#include "pak/pak_archive.h"

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        pakrend::report_usage(argc > 0 ? argv[0] : nullptr);
        return -1;
    }

    // Decided once, before the archive is opened; arguments past the third
    // are never looked at.
    const bool rename_images = argc > 2 && naming::is_rename_option(argv[2]);

    const char* archive_path = argv[1];
    const int archive = ::open(archive_path, O_RDONLY | O_CLOEXEC);
    if (archive < 0) {
        pakrend::report_open_failure(archive_path);
        return -1;
    }
    const int status = pak::extract_archive(archive, archive_path, rename_images);
    ::close(archive);
    return status;
}
