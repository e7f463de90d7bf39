#include "cli/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pakrend {

const char reason_truncated[] = "unexpected end of file";
const char reason_damaged_table[] = "damaged entry table";
const char reason_leaves_directory[] = "path leaves the current directory";
const char reason_overwrites_archive[] = "would overwrite the archive";

void report_usage(const char* program)
{
    std::fputs("pakrend, v1.0 by hollvane\n\n", stderr);
    // Linux 5.18 and later start a program given no arguments at all with an
    // empty argv[0], so an empty name is taken as no name.
    if (program == nullptr || *program == '\0')
        program = "pakrend";
    std::fprintf(stderr, "usage: %s <input.pak> [-rename]\n\n", program);
    std::fputs("The -rename flag causes EDT, ED8 and SAL image names to be disambiguated.\n",
               stderr);
}

void report_open_failure(const char* path)
{
    // errno is read before anything else runs, fprintf included.
    const int error_number = errno;
    std::fprintf(stderr, "Could not open %s (%s)\n", path, error_text(error_number));
}

void report_read_failure(const char* archive_path, const char* reason)
{
    std::fprintf(stderr, "Could not read %s (%s)\n", archive_path, reason);
}

void report_write_failure(const char* output_path, const char* reason)
{
    std::fprintf(stderr, "Could not write %s (%s)\n", output_path, reason);
}

const char* error_text(int error_number)
{
    return std::strerror(error_number);
}

} // namespace pakrend
