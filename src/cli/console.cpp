#include "cli/console.h"

#ifdef _WIN32
#include "pak/windows_text.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace pakrend::cli {

#ifdef _WIN32

void put(std::FILE* stream, std::string_view text)
{
    const HANDLE handle = pak::platform::handle_of(_fileno(stream));
    DWORD mode;
    if (GetConsoleMode(handle, &mode)) {
        std::fflush(stream); // what went out through the C runtime comes first
        const std::wstring wide = pak::platform::widen(text);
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
        out.push_back(pak::platform::narrow(wide[i]));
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
