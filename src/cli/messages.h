// Every text that pakrend prints, and one function per kind of message.
//
// All messages go to standard error; nothing is ever written to standard
// output. The texts themselves live in messages.cpp, so that they can be
// reviewed on one screen.
#pragma once

namespace pakrend {

// Reasons that are not an error number's text.
extern const char reason_truncated[];          // the archive ends too soon
extern const char reason_damaged_table[];      // the entry table contradicts itself
extern const char reason_leaves_directory[];   // an output name escapes the current directory
extern const char reason_overwrites_archive[]; // an output name is the archive itself

// The banner and usage text, shown when no archive is named. `program` may be
// null or empty (an empty argument vector); the usage line then shows
// "pakrend".
void report_usage(const char* program);

// "Could not open PATH (TEXT)", TEXT being the message for the current errno.
// Call it straight after the failed open, before anything can change errno.
void report_open_failure(const char* path);

// "Could not read ARCHIVE (REASON)" and "Could not write OUTPUT (REASON)".
void report_read_failure(const char* archive_path, const char* reason);
void report_write_failure(const char* output_path, const char* reason);

// The platform's text for an error number.
const char* error_text(int error_number);

} // namespace pakrend
