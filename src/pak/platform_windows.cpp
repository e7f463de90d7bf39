// Windows: C runtime descriptors over handles, reads at an offset through
// OVERLAPPED, paths in UTF-16 in the \\?\ form. The file system the writer
// works on is in file_system_windows.cpp.
#include "pak/platform.h"

#include "pak/path_components.h"
#include "pak/windows_text.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <io.h>
#include <thread>

namespace pakrend::pak::platform {

namespace {

// As AT_FDCWD; never a descriptor the C runtime gives out.
constexpr int current_directory_value = -100;

bool is_absolute(std::string_view path)
{
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() >= 2 && path[1] == ':');
}

} // namespace

std::wstring widen(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(std::wstring_view utf16)
{
    if (utf16.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SUPPORTED:
        return ENOSYS;
    default:
        return EIO;
    }
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int descriptor_of(HANDLE handle, int flags, int& fd)
{
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        const int error_number = errno;
        CloseHandle(handle);
        return error_number;
    }
    return 0;
}

FileId file_id(const BY_HANDLE_FILE_INFORMATION& info)
{
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::wstring directory_path(int directory)
{
    if (directory == current_directory_value) {
        const DWORD size = GetCurrentDirectoryW(0, nullptr);
        std::wstring path(size, L'\0');
        const DWORD written = GetCurrentDirectoryW(size, path.data());
        if (written == 0 || written >= size)
            return {};
        path.resize(written);
        if (path.starts_with(L"\\\\?\\"))
            return path;
        if (path.starts_with(L"\\\\"))
            return L"\\\\?\\UNC\\" + path.substr(2);
        return L"\\\\?\\" + path;
    }
    // By its drive letter, or, for a volume that has none, by the volume's
    // GUID (\\?\Volume{...}\dir), which the \\?\ form takes as well.
    const HANDLE handle = handle_of(directory);
    for (const DWORD volume : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
        const DWORD flags = FILE_NAME_NORMALIZED | volume;
        const DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
        if (size == 0)
            continue;
        std::wstring path(size, L'\0');
        const DWORD written = GetFinalPathNameByHandleW(handle, path.data(), size, flags);
        if (written == 0 || written >= size)
            continue;
        path.resize(written);
        return path;
    }
    return {};
}

std::wstring join(const std::wstring& base, std::string_view relative)
{
    std::wstring path = base;
    for_each_component(relative, [&](std::string_view part, std::string_view) {
        if (!path.empty() && path.back() != L'\\')
            path += L'\\';
        path += widen(part);
        return 0;
    });
    return path;
}

const int current_directory = current_directory_value;

int status(int fd, FileStatus& out)
{
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return EBADF;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        out = {}; // a pipe or a console: no size, nothing to seek in
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return errno_of(GetLastError());
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    out.id = file_id(info);
    // As inspect counts it (100 ns since 1601), and no status change.
    out.times = true;
    out.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
    out.changed = 0;
    return 0;
}

int identify(const std::string& path, FileId& id)
{
    const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known)
        return errno_of(error);
    id = file_id(info);
    return 0;
}

int open_file(const std::string& path, int& fd)
{
    return open_file_at(current_directory, path, fd);
}

namespace {

// A path the user gave, relative to `directory` unless it is absolute, as
// Win32 reads such paths; empty when the directory has no path.
std::wstring user_path(int directory, const std::string& path)
{
    std::wstring full = widen(path);
    if (directory != current_directory && !is_absolute(path)) {
        std::wstring base = directory_path(directory);
        if (base.empty())
            return {};
        // The user's own name: let Windows read its dots and separators as
        // it always does, from the plain form of the directory's path. A
        // volume without a drive letter has none, and keeps the \\?\ form.
        if (base.starts_with(L"\\\\?\\UNC\\"))
            base = L"\\\\" + base.substr(8);
        else if (base.size() >= 6 && base.starts_with(L"\\\\?\\") && base[5] == L':')
            base = base.substr(4);
        full = base + L"\\" + full;
    }
    return full;
}

} // namespace

int expand_wildcards(int directory, const std::string& operand, std::vector<std::string>& paths)
{
    const std::size_t slash = last_separator(operand);
    const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
    if (operand.find_first_of("*?", leaf) == std::string::npos) {
        paths.push_back(operand);
        return 0;
    }
    const std::wstring pattern = user_path(directory, operand);
    if (pattern.empty())
        return ENOENT;
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? ENOENT : errno_of(error);
    }
    std::vector<std::string> names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(narrow(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (names.empty())
        return ENOENT;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        paths.push_back(operand.substr(0, leaf) + name);
    return 0;
}

int open_file_at(int directory, const std::string& path, int& fd)
{
    const std::wstring full = user_path(directory, path);
    if (full.empty())
        return ENOENT;
    // FILE_FLAG_BACKUP_SEMANTICS: a directory opens too, and is then
    // refused for what it is, as elsewhere.
    const HANDLE handle = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    return descriptor_of(handle, _O_RDONLY, fd);
}

int open_directory(const std::string& path, int& fd)
{
    // Not shared for deletion: while pakrend runs, the directory cannot be
    // renamed or removed from under it.
    const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return ENOTDIR;
    }
    return descriptor_of(handle, _O_RDONLY, fd);
}

void make_directories(const std::string& path)
{
    // Each prefix in turn; a drive ("C:") or a share's prefix fails, and
    // only the whole path matters.
    for (std::size_t slash = path.find_first_of("/\\", 1); slash != std::string::npos;
         slash = path.find_first_of("/\\", slash + 1))
        CreateDirectoryW(widen(path.substr(0, slash)).c_str(), nullptr);
    CreateDirectoryW(widen(path).c_str(), nullptr);
}

ssize_t read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    const HANDLE handle = handle_of(fd);
    if (!ReadFile(handle, buffer, asked, &done, &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF)
            return 0;
        BY_HANDLE_FILE_INFORMATION info;
        const bool directory = GetFileInformationByHandle(handle, &info) &&
                               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        errno = directory ? EISDIR : errno_of(error);
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_some(int fd, const void* buffer, std::size_t size)
{
    DWORD done = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle_of(fd), buffer, asked, &done, nullptr)) {
        errno = errno_of(GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle_of(fd), buffer, asked, &done, &at)) {
        errno = errno_of(GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(done);
}

int close_file(int fd)
{
    return _close(fd);
}

bool is_link(int directory, const std::string& path)
{
    const std::wstring base = directory_path(directory);
    if (base.empty())
        return true; // what cannot be told is taken for a link: the walk keeps table order
    const DWORD attributes = GetFileAttributesW(join(base, path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

void (*stop_on)(int) = nullptr;

// Runs on a thread of its own, as Windows starts one for each event.
BOOL WINAPI on_console_event(DWORD event)
{
    stop_on(SIGINT);
    // Ctrl+C and Ctrl+Break: the walk removes what it has in flight, and
    // main then ends the process.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console, logging off, shutting down: Windows ends the
    // process when this returns, so it waits for main to do so first (or
    // for Windows' own time limit; every unfinished file is marked for
    // deletion and goes even then).
    Sleep(INFINITE);
    return TRUE;
}

} // namespace

int receive_terminating_signals(void (*on_signal)(int))
{
    stop_on = on_signal;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return 0;
}

void stop_receiving_signals()
{
}

void let_signals_act()
{
}

void die_of(int)
{
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    ExitProcess(STATUS_CONTROL_C_EXIT); // not reached
}

int try_lock(int fd)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : EIO;
}

long process_id()
{
    return static_cast<long>(GetCurrentProcessId());
}

bool process_gone(long id)
{
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER; // no such process; access denied: it runs
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

std::string case_folded(std::string name)
{
    const std::wstring wide = widen(name);
    std::wstring upper(wide.size(), L'\0');
    if (wide.empty() || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                      static_cast<int>(wide.size()), upper.data(),
                                      static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0)
        return name;
    return narrow(upper);
}

bool may_be_short_name(std::string_view name)
{
    return name.find('~') != std::string_view::npos;
}

int hold_standard_descriptors()
{
    // The C runtime gives descriptors 0, 1 and 2 to the standard handles
    // even where the process has none, so no file opened later takes them.
    return 0;
}

void report_write_signals_as_errors()
{
    // Windows has neither SIGPIPE nor SIGXFSZ: writes fail with an error.
}

unsigned usable_cpus()
{
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool follows_links_beneath()
{
    return false; // every link (or junction) among the directory parts is refused
}

} // namespace pakrend::pak::platform
