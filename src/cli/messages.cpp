#include "cli/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pakrend::cli {

namespace {

const char* reason_text(const pak::Error& error)
{
    switch (error.reason) {
    case pak::Reason::system:
        return std::strerror(error.error_number);
    case pak::Reason::truncated:
        return "unexpected end of file";
    case pak::Reason::damaged_table:
        return "damaged entry table";
    case pak::Reason::leaves_directory:
        return "path leaves the current directory";
    case pak::Reason::overwrites_archive:
        return "would overwrite the archive";
    case pak::Reason::cancelled:
        break; // an earlier entry's failure is the one reported
    }
    return "unknown error";
}

std::string line(const char* format_verb, std::string_view path, const char* reason)
{
    std::string text = format_verb;
    text += visible(path);
    text += " (";
    text += reason;
    text += ")\n";
    return text;
}

} // namespace

void report_usage(const char* program)
{
    std::fputs("pakrend, v1.0 by hollvane\n\n", stderr);
    // Linux 5.18 and later start a program given no arguments at all with an
    // empty argv[0], so an empty name is taken as no name.
    if (program == nullptr || *program == '\0')
        program = "pakrend";
    std::fprintf(stderr, "usage: %s <input.pak> [-rename]\n\n", visible(program).c_str());
    std::fputs("The -rename flag causes EDT, ED8 and SAL image names to be disambiguated.\n",
               stderr);
}

void report_usage_error(const std::string& what)
{
    std::fprintf(stderr, "pakrend: %s\n", visible(what).c_str());
}

void report_open_failure(const char* path)
{
    // errno is read before anything else runs.
    const int error_number = errno;
    std::fputs(line("Could not open ", path, std::strerror(error_number)).c_str(), stderr);
}

std::string failure_text(const pak::Error& error, std::string_view archive_path)
{
    switch (error.action) {
    case pak::Action::none:
        break;
    case pak::Action::open:
        return line("Could not open ", error.path, reason_text(error));
    case pak::Action::read:
        return line("Could not read ", archive_path, reason_text(error));
    case pak::Action::write:
        return line("Could not write ", error.path, reason_text(error));
    }
    return {};
}

void report_failure(const pak::Error& error, const char* archive_path)
{
    std::fputs(failure_text(error, archive_path).c_str(), stderr);
}

std::string visible(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        switch (byte) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        }
        }
    }
    return out;
}

} // namespace pakrend::cli
