// Windows only: what the platform file, the writer and the console share.
// The library keeps every name and message in UTF-8; Windows takes UTF-16.
#pragma once

#include <string>
#include <string_view>
#include "pak/platform.h"

#include <windows.h>

namespace pakrend::pak::platform {

// UTF-8 to UTF-16 and back. Bytes that are no UTF-8 become U+FFFD: every
// name given here has been converted, or checked, before.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno that stands for a Windows error code, so that messages say
// what they say on other systems ("No such file or directory").
int errno_of(DWORD error);

// The HANDLE behind a C runtime descriptor.
HANDLE handle_of(int fd);

// A C runtime descriptor (binary, with `flags` such as _O_RDONLY) that owns
// `handle`: 0, or the errno, the handle then closed.
int descriptor_of(HANDLE handle, int flags, int& fd);

// Which file `info` describes: the volume's serial number and the file's
// index on it.
FileId file_id(const BY_HANDLE_FILE_INFORMATION& info);

// `directory`'s path (for platform::current_directory, the current
// directory's) in the \\?\ form, which Windows takes as it is: no length
// limit, no dots or spaces stripped. Empty when it cannot be told.
std::wstring directory_path(int directory);

// `relative`, already split and checked, appended to `base` one component
// at a time with "\" between them.
std::wstring join(const std::wstring& base, std::string_view relative);

} // namespace pakrend::pak::platform
