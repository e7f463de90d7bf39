#include "cli/console.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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

void write_text(std::FILE* stream, std::string_view text)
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

namespace {

std::FILE* open_for_reading(const std::string& path)
{
    return _wfopen(to_utf16(path).c_str(), L"rb");
}

} // namespace

#else

void write_text(std::FILE* stream, std::string_view text)
{
    if (std::fwrite(text.data(), 1, text.size(), stream) < text.size())
        note_failure(stream, errno);
}

std::vector<std::string> arguments(int argc, char** argv)
{
    return {argv, argv + argc};
}

namespace {

std::FILE* open_for_reading(const std::string& path)
{
    return std::fopen(path.c_str(), "rb");
}

} // namespace

#endif

int read_whole(const std::string& path, std::string& text)
{
    std::FILE* file = path == "-" ? stdin : open_for_reading(path);
    if (file == nullptr)
        return errno != 0 ? errno : ENOENT;
#ifdef _WIN32
    if (file == stdin)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    const int error_number = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    if (file != stdin)
        std::fclose(file);
    return error_number;
}

namespace {

// The status line: what stands of it on standard error's terminal, guarded
// with everything printed where it shows.
std::mutex console;
std::size_t status_width = 0; // its characters (ASCII), 0 when none shows
bool status_ended = false;    // erased at a run's end: drawn no more until the next begins

// Whether this process may write on standard error's terminal without
// being stopped for it (SIGTTOU under "stty tostop") or writing over
// another program's screen: it is in the terminal's foreground.
bool in_foreground()
{
#ifdef _WIN32
    return true;
#else
    return ::tcgetpgrp(fileno(stderr)) == ::getpgrp();
#endif
}

// The columns of standard error's terminal, or 0 when it cannot tell.
std::size_t terminal_width()
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))), &info))
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return 0;
#else
    winsize size{};
    return ::ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
#endif
}

bool is_terminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(fileno(stream)) != 0;
#endif
}

// Standard output shares standard error's terminal when both are one.
bool guarded(std::FILE* stream)
{
    static const bool output_on_terminal = is_terminal(stdout);
    return stream == stderr || output_on_terminal;
}

void erase_status()
{
    if (status_width == 0)
        return;
    std::string blank(status_width + 2, ' ');
    blank.front() = blank.back() = '\r';
    write_text(stderr, blank);
    status_width = 0;
}

} // namespace

bool error_is_terminal()
{
    return is_terminal(stderr);
}

void put(std::FILE* stream, std::string_view text)
{
    if (!guarded(stream)) {
        write_text(stream, text);
        return;
    }
    std::lock_guard lock(console);
    erase_status();
    write_text(stream, text);
}

void begin_status()
{
    std::lock_guard lock(console);
    status_ended = false;
}

void put_status(std::string_view line, bool in_place, std::size_t whole)
{
    std::lock_guard lock(console);
    if (status_ended || (in_place && !in_foreground()))
        return;
    if (!in_place) {
        std::string text(line);
        text += '\n';
        write_text(stderr, text);
        return;
    }
    if (guarded(stdout))
        std::fflush(stdout); // what went before on a shared terminal shows first
    // Within one row, its last column left free, so that it never wraps:
    // a carriage return only goes back to the start of the row it is on.
    // Where even its first part does not fit, nothing: a fragment would
    // only mislead, and on one column every character would wrap.
    if (const std::size_t width = terminal_width(); width > 0 && line.size() > width - 1) {
        if (width - 1 < std::max<std::size_t>(whole, 1)) {
            erase_status();
            return;
        }
        line = line.substr(0, width - 1);
    }
    // Over the last one: what it had beyond this one is blanked.
    std::string text(1, '\r');
    text += line;
    if (line.size() < status_width) {
        text.append(status_width - line.size(), ' ');
        text += '\r';
        text += line;
    }
    write_text(stderr, text);
    status_width = line.size();
}

void end_status()
{
    std::lock_guard lock(console);
    erase_status();
    status_ended = true;
}

} // namespace pakrend::cli
