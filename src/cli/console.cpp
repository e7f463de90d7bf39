#include "cli/console.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h> // before shellapi.h, which needs its types

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace pakrend::cli {

namespace {

int output_error = 0; // the first failure of a write to standard output

// Notes a failed write to `stream`; only standard output's matter, since
// nothing can report a failure to write standard error.
void note_failure(std::FILE* stream, int error_number)
{
    if (stream == stdout && output_error == 0)
        output_error = error_number != 0 ? error_number : EIO;
}

} // namespace

int standard_output_descriptor()
{
#ifdef _WIN32
    return _fileno(stdout);
#else
    return fileno(stdout);
#endif
}

void note_output_failure(int error_number)
{
    note_failure(stdout, error_number);
}

int standard_output_error()
{
    if (std::fflush(stdout) != 0)
        note_failure(stdout, errno);
    return output_error;
}

#ifdef _WIN32

namespace {

// The terminal's own conversions, kept here so that the command line needs
// nothing of the library's platform layer. Text the library gives is UTF-8;
// bytes that are not become U+FFFD.
std::wstring to_utf16(std::string_view utf8)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string to_utf8(std::wstring_view utf16)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                         0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

} // namespace

void put(std::FILE* stream, std::string_view text)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    if (GetConsoleMode(handle, &mode)) {
        std::fflush(stream); // what went out through the C runtime comes first
        const std::wstring wide = to_utf16(text);
        DWORD written;
        if (!WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) ||
            written < wide.size())
            note_failure(stream, EIO);
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), stream) < text.size())
        note_failure(stream, errno);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    return out;
}

#else

void put(std::FILE* stream, std::string_view text)
{
    if (std::fwrite(text.data(), 1, text.size(), stream) < text.size())
        note_failure(stream, errno);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    return {argv, argv + argc};
}

#endif

} // namespace pakrend::cli
