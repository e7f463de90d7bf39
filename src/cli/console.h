// Where pakrend's text meets the terminal. Text is UTF-8 throughout; on
// Windows a console is written in UTF-16, so that names show as they are
// whatever the console's code page, and the arguments are read in UTF-16.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pakrend::cli {

// Writes `text` to `stream` (stdout or stderr): on a Windows console as
// UTF-16, anywhere else as its bytes.
void put(std::FILE* stream, std::string_view text);

// Whether standard error is a terminal.
bool error_is_terminal();

// A status line on standard error: `in_place`, rewritten where it stands
// (a carriage return first) and erased before anything else is printed on
// that terminal; otherwise a line of its own. Nothing once end_status has
// erased it for good.
// In place, it shows only while pakrend is in the terminal's foreground,
// cut to the terminal's width; where the row cannot hold its first `whole`
// characters (the part that means nothing cut), it shows not at all.
// begin_status lets a new line show after an earlier one ended.
void begin_status();
void put_status(std::string_view line, bool in_place, std::size_t whole = 0);
void end_status();

// Standard output's descriptor, for bytes written past the C library (-O).
int standard_output_descriptor();

// Notes a failure to write standard output that happened past the C
// library, for standard_output_error.
void note_output_failure(int error_number);

// Flushes standard output and returns the errno of the first write to it
// that failed or fell short, or 0 when every byte went out.
int standard_output_error();

// The arguments in UTF-8: argv itself, but on Windows the command line
// read in UTF-16, since argv holds it in the ANSI code page, which cannot
// hold every name. Also sets the standard streams to binary on Windows, so
// that "\n" is written as it is.
std::vector<std::string> arguments(int argc, char** argv);

// Reads the whole of the file `path` (a user's path, in UTF-8), or of
// standard input for "-", as its bytes: 0, or the errno of what failed.
int read_whole(const std::string& path, std::string& text);

} // namespace pakrend::cli
