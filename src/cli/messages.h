// Every text that pakrend prints, and one function per kind of message.
//
// All messages go to standard error; nothing is ever written to standard
// output. The texts themselves live in messages.cpp, so that they can be
// reviewed on one screen.
#pragma once

#include "pak/error.h"

#include <string>
#include <string_view>

namespace pakrend::cli {

// The banner and usage text, shown when no archive is named. `program` may be
// null or empty (an empty argument vector); the usage line then shows
// "pakrend".
void report_usage(const char* program);

// "pakrend: WHAT", for options that cannot be used.
void report_usage_error(const std::string& what);

// "Could not open PATH (TEXT)", TEXT being the message for the current errno.
// Call it straight after the failed open, before anything can change errno.
void report_open_failure(const char* path);

// The one message for a failed extraction: "Could not open OUTPUT (...)",
// "Could not read ARCHIVE (...)" or "Could not write OUTPUT (...)".
void report_failure(const pak::Error& error, const char* archive_path);

// The text of a message for `error`, line end included.
std::string failure_text(const pak::Error& error, std::string_view archive_path);

// `text` with every control byte (0x00-0x1F, 0x7F) written as a visible
// escape: \n, \t and the like, or \ooo in octal. Every other byte, those of
// 0x80 and above included, is kept, so UTF-8 and Shift-JIS names print as
// they are; only a name cannot retitle the terminal or forge a line.
std::string visible(std::string_view text);

} // namespace pakrend::cli
