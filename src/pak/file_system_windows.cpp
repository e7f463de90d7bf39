// The file system on Windows: paths in the \\?\ form (taken as they are: no
// dots or spaces stripped), below directory handles held open.
//
//   - A directory is opened following no reparse point that stands for
//     another name (a symbolic link or a junction could lead anywhere: each
//     is ELOOP), and held without FILE_SHARE_DELETE, so that while the
//     writer holds it, it cannot be renamed or removed. Operations on a held
//     directory go by its path, which therefore still names it.
//   - A new file is created with CREATE_NEW, which fails for anything that
//     exists, links included, and is marked for deletion on close until it
//     is kept, so that no failure, crash or kill leaves it.
//   - A rename that Windows refuses because something holds the file open
//     for a moment (another of pakrend's threads reading its attributes, a
//     virus scanner) is tried again for a while before it counts.
#include "pak/file_system.h"

#include "pak/windows_text.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <mutex>

namespace pakrend::pak {

namespace {

using platform::errno_of;
using platform::narrow;
using platform::widen;

// Marks an open file to be deleted when its last handle closes, or takes
// the mark back. While it is marked, nothing can leave the file behind: not
// a failed entry, not a crash, not taskkill, not a virus scanner that holds
// the file open when pakrend would remove it.
bool set_doomed(HANDLE handle, bool doomed)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = doomed;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

bool identify_handle(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info, platform::FileId& id)
{
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    id = platform::file_id(info);
    return true;
}

// Whether the reparse point open as `handle` stands for another name (a
// symbolic link, a junction: the tags Windows calls name surrogates), rather
// than being a directory of its own that a driver serves (cloud files, say).
bool leads_elsewhere(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
           IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Whether `leaf`, found at `path`, is the name that file has, and not its
// short (8.3) name: "LONGFI~1.TXT" names "longfilename.txt", another file
// than the entry means.
bool is_own_name(const std::wstring& path, const std::wstring& leaf)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return true; // gone: nothing to mistake
    FindClose(search);
    return CompareStringOrdinal(found.cFileName, -1, leaf.c_str(), -1, TRUE) == CSTR_EQUAL;
}

class WindowsFileSystem final : public FileSystem {
public:
    int open_directory(int parent, std::string_view leaf, int& directory) override
    {
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        const HANDLE handle =
            CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return errno_of(GetLastError());
        BY_HANDLE_FILE_INFORMATION info;
        int result = 0;
        if (!GetFileInformationByHandle(handle, &info))
            result = errno_of(GetLastError());
        else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && leads_elsewhere(handle))
            result = ELOOP;
        else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            result = ENOTDIR;
        if (result != 0) {
            CloseHandle(handle);
            return result;
        }
        if (const int error_number = platform::descriptor_of(handle, _O_RDONLY, directory))
            return error_number;
        std::lock_guard lock(mutex_);
        directories_[directory] = path;
        return 0;
    }

    int open_beneath(int, const std::string&, int&) override
    {
        return ENOSYS; // every directory part is opened in turn
    }

    int close_directory(int directory) override
    {
        {
            std::lock_guard lock(mutex_);
            directories_.erase(directory);
        }
        return _close(directory) == 0 ? 0 : errno;
    }

    int make_directory(int parent, std::string_view leaf, unsigned /*mode*/) override
    {
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        return CreateDirectoryW(path.c_str(), nullptr) ? 0 : errno_of(GetLastError());
    }

    int create(int parent, std::string_view leaf, int& fd, unsigned /*mode*/, bool unnamed) override
    {
        if (unnamed)
            return ENOSYS; // marked for deletion instead, which holds as well
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // CREATE_NEW answers "access denied" for an existing directory,
            // and for a file being deleted.
            if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
                return EEXIST;
            return errno_of(error);
        }
        const bool doomed = set_doomed(handle, true);
        if (const int error_number = platform::descriptor_of(handle, _O_WRONLY, fd)) {
            if (!doomed)
                DeleteFileW(path.c_str());
            return error_number;
        }
        std::lock_guard lock(mutex_);
        files_[fd] = {path, doomed};
        return 0;
    }

    bool shows_unnamed(int) override { return false; }

    int keep(int, std::string_view, int fd, bool) override
    {
        const MadeFile made = take_file(fd);
        if (made.doomed && !set_doomed(platform::handle_of(fd), false)) {
            const int error_number = errno_of(GetLastError());
            std::lock_guard lock(mutex_);
            files_[fd] = made; // still marked: discard closes it, and it goes
            return error_number;
        }
        return 0;
    }

    void start_writing_out(int, std::uint64_t, std::uint64_t) override {} // Windows writes out as it will

    int discard(int parent, std::string_view leaf, int fd) override
    {
        const MadeFile made = take_file(fd);
        _close(fd);
        // Marked, it went with its handle.
        if (made.doomed)
            return 0;
        const std::wstring path = made.path.empty() ? path_in(parent, leaf) : made.path;
        return path.empty() || DeleteFileW(path.c_str()) ? 0 : errno_of(GetLastError());
    }

    int inspect(int parent, std::string_view leaf, Standing& out) override
    {
        out = {};
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        DWORD attributes = 0;
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                return 0;
            if (error != ERROR_ACCESS_DENIED)
                return errno_of(error);
            // A file no one may open now: one of pakrend's own, being
            // written by another thread (marked for deletion until it is
            // complete), or one whose owner allows nothing. Its directory
            // entry still says what it is; it cannot be the archive, which
            // is open.
            WIN32_FIND_DATAW found;
            const HANDLE search = FindFirstFileW(path.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE)
                return errno_of(error);
            FindClose(search);
            attributes = found.dwFileAttributes;
            out.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        } else {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool known = identify_handle(handle, info, out.id);
            const DWORD error = GetLastError();
            CloseHandle(handle);
            if (!known)
                return errno_of(error);
            attributes = info.dwFileAttributes;
            out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
            out.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                     info.ftLastWriteTime.dwLowDateTime);
        }
        const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
        // A directory, or a link to one: no file can be moved over either.
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            out.kind = Standing::Kind::directory;
        else
            out.kind = link ? Standing::Kind::link : Standing::Kind::file;
        if (out.kind == Standing::Kind::link) {
            handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                BY_HANDLE_FILE_INFORMATION info{};
                if (identify_handle(handle, info, out.target))
                    out.target_is_file = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
                CloseHandle(handle);
            }
        }
        out.short_name = !is_own_name(path, widen(leaf));
        return 0;
    }

    int rename(int parent, std::string_view from, std::string_view to, bool replace) override
    {
        const std::wstring old_path = path_in(parent, from), new_path = path_in(parent, to);
        if (old_path.empty() || new_path.empty())
            return ENOENT;
        const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
        for (int attempt = 0;; ++attempt) {
            if (MoveFileExW(old_path.c_str(), new_path.c_str(), flags))
                return 0;
            const DWORD error = GetLastError();
            if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 40)
                return errno_of(error);
            Sleep(attempt < 8 ? 1 : 25);
        }
    }

    int remove_file(int parent, std::string_view leaf) override
    {
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        return DeleteFileW(path.c_str()) ? 0 : errno_of(GetLastError());
    }

    int remove_directory(int parent, std::string_view leaf) override
    {
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        return RemoveDirectoryW(path.c_str()) ? 0 : errno_of(GetLastError());
    }

    int read_names(int directory, std::vector<std::string>& names,
                   std::vector<Standing::Kind>* kinds) override
    {
        const std::wstring pattern = path_in(directory, "*");
        if (pattern.empty())
            return ENOENT;
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE)
            return errno_of(GetLastError());
        int result = 0;
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            names.push_back(narrow(name));
            // A reparse point may be a link or something else: inspect tells.
            if (kinds)
                kinds->push_back((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Standing::Kind::none
                                 : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                                     ? Standing::Kind::directory
                                     : Standing::Kind::file);
        } while (FindNextFileW(search, &found));
        if (GetLastError() != ERROR_NO_MORE_FILES)
            result = errno_of(GetLastError());
        FindClose(search);
        return result;
    }

    int is_link(int directory, const std::string& path, bool& link) override
    {
        link = platform::is_link(directory, path);
        return 0;
    }

    int identify(const std::string& path, platform::FileId& id) override
    {
        return platform::identify(path, id);
    }

    int open_for_reading(int parent, std::string_view leaf, int& fd) override
    {
        const std::wstring path = path_in(parent, leaf);
        if (path.empty())
            return ENOENT;
        // FILE_FLAG_BACKUP_SEMANTICS: a directory opens too, to be refused
        // for what it is.
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return errno_of(GetLastError());
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            CloseHandle(handle);
            return ELOOP; // a link, as O_NOFOLLOW says elsewhere
        }
        return platform::descriptor_of(handle, _O_RDONLY, fd);
    }

    int open_file_beneath(int, const std::string&, int&) override
    {
        return ENOSYS; // every directory part is opened in turn
    }

    int open_user_directory(const std::string& path, int& directory) override
    {
        return platform::open_directory(path, directory);
    }

    int status(int fd, platform::FileStatus& out) override
    {
        if (fd != platform::current_directory)
            return platform::status(fd, out);
        // The current directory has no descriptor of its own to state:
        // open it by name for as long as it takes.
        int directory = -1;
        if (const int result = platform::open_directory(".", directory))
            return result;
        const int result = platform::status(directory, out);
        platform::close_file(directory);
        return result;
    }

    int close_file(int fd) override { return platform::close_file(fd); }

private:
    struct MadeFile {
        std::wstring path;
        bool doomed = false; // marked for deletion on close (where the file system allows it)
    };

    // The path of `leaf` in `directory`: a directory this file system
    // opened, by the path it was opened by; any other (the root a caller
    // holds) by asking Windows. Empty when it cannot be told.
    std::wstring path_in(int directory, std::string_view leaf)
    {
        std::wstring base;
        {
            std::lock_guard lock(mutex_);
            const auto found = directories_.find(directory);
            if (found != directories_.end())
                base = found->second;
        }
        if (base.empty()) {
            base = platform::directory_path(directory);
            if (base.empty())
                return {};
        }
        if (base.back() == L'\\') // a drive's root comes as \\?\D:\ .
            base.pop_back();
        return base + L"\\" + widen(leaf);
    }

    MadeFile take_file(int fd)
    {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(fd);
        if (found == files_.end())
            return {};
        MadeFile made = std::move(found->second);
        files_.erase(found);
        return made;
    }

    std::mutex mutex_; // guards what follows
    std::map<int, std::wstring> directories_; // opened here, by the path opened
    std::map<int, MadeFile> files_;           // created here and neither kept nor discarded
};

} // namespace

FileSystem& system_file_system()
{
    static WindowsFileSystem file_system;
    return file_system;
}

} // namespace pakrend::pak
