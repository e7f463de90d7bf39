#include "cli/console.h"

#ifdef _WIN32
#include <windows.h> // before shellapi.h, which needs its types

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace pakrend::cli {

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
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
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
    std::fwrite(text.data(), 1, text.size(), stream);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    return {argv, argv + argc};
}

#endif

} // namespace pakrend::cli
