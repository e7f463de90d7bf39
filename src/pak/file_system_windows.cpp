// The writer on Windows: the same policies as on other systems, on paths
// in the \\?\ form (taken as they are: no dots or spaces stripped, though
// a short name still finds its file, hence the check in replace) and
// handles.
//
//   - Containment: every directory part is opened in turn, following no
//     reparse point that stands for another name (a symbolic link or a
//     junction could lead anywhere, so each is refused), and held open
//     without FILE_SHARE_DELETE until the file is made, so that no part can
//     be renamed or removed meanwhile. The parts are opened by path, not
//     relative to the handle held: a process that may change the attributes
//     of a directory part could still make it a junction in between.
//   - A new name is created with CREATE_NEW, which fails for anything that
//     exists, links included; an existing one is replaced by a temporary
//     file beside it, moved over it with MoveFileExW once complete.
//   - Every file is marked for deletion on close from its creation until
//     it is complete, so that no failure, crash or kill leaves it; Ctrl+C,
//     Ctrl+Break and closing the console also remove the file each writer
//     is in the middle of (see remove_partial_output_on_signals).
#include "pak/writer.h"

#include "pak/path_components.h"
#include "pak/windows_text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <mutex>

namespace pakrend::pak {

// A file this writer has made and not finished.
struct MadeFile {
    int fd = -1;
    bool doomed = false; // marked for deletion on close (where the file system allows it)
};

namespace {

using platform::errno_of;
using platform::widen;

// What the console handler knows of each writer: the file it has made and
// not yet finished. The handler runs on a thread of its own, so a mutex per
// slot is enough: a create and the note of what it made happen under it.
struct InFlight {
    bool taken = false;
    bool written = false;
    std::wstring path;
    std::mutex mutex;
};

constexpr int max_slots = 64;
InFlight in_flight[max_slots];
std::mutex slots_mutex;
bool ending = false; // set by the handler: no writer makes another file

int take_slot()
{
    std::lock_guard lock(slots_mutex);
    for (int i = 0; i < max_slots; ++i) {
        if (!in_flight[i].taken) {
            in_flight[i].taken = true;
            return i;
        }
    }
    return -1; // more writers than slots: this one's files are not cleaned up
}

BOOL WINAPI on_console_event(DWORD)
{
    {
        std::lock_guard lock(slots_mutex);
        ending = true;
    }
    for (InFlight& slot : in_flight) {
        std::lock_guard lock(slot.mutex);
        // The writer holds the file open, shared for deletion: it goes when
        // the process ends and the handle with it.
        if (slot.written)
            DeleteFileW(slot.path.c_str());
        slot.written = false;
    }
    // As the default handler would, but at once, before another thread can
    // make a file or finish one that was just removed.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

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

// Closes a file that is not to be kept: marked, it goes with its handle;
// else it is removed by name.
void discard(const MadeFile& made, const std::wstring& path)
{
    _close(made.fd);
    if (!made.doomed)
        DeleteFileW(path.c_str());
}

// Creates `path` exclusively: never through a link, never into an existing
// file, and marks it for deletion. Returns false with errno when it cannot.
bool create_exclusive(int slot, const std::wstring& path, MadeFile& made)
{
    std::unique_lock<std::mutex> lock;
    if (slot >= 0) {
        lock = std::unique_lock(in_flight[slot].mutex);
        bool stop;
        {
            std::lock_guard slots(slots_mutex);
            stop = ending;
        }
        if (stop) { // the handler has run, and the process is about to end
            lock.unlock();
            Sleep(INFINITE);
        }
    }
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return false;
    }
    made.doomed = set_doomed(handle, true);
    if (const int error_number = platform::descriptor_of(handle, _O_WRONLY, made.fd)) {
        if (!made.doomed)
            DeleteFileW(path.c_str());
        errno = error_number;
        return false;
    }
    if (slot >= 0) {
        in_flight[slot].path = path;
        in_flight[slot].written = true;
    }
    return true;
}

void finish(int slot)
{
    if (slot < 0)
        return;
    std::lock_guard lock(in_flight[slot].mutex);
    in_flight[slot].written = false;
}

struct Attributes {
    bool exists = false;
    bool directory = false;
    bool link = false; // a reparse point: a symbolic link or a junction
    platform::FileId id;
    platform::FileId target; // what a link leads to, when it leads to a file
    int error_number = 0;    // when it could not be told
};

bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info, platform::FileId& id)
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

// What is at `path`, without following it if it is a link.
Attributes inspect(const std::wstring& path)
{
    Attributes out;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // A file no one may open now: one of pakrend's own, being written
            // by another thread (marked for deletion until it is complete),
            // or one whose owner allows nothing. Its directory entry still
            // says what it is; it cannot be the archive, which is open.
            WIN32_FIND_DATAW found;
            const HANDLE search = FindFirstFileW(path.c_str(), &found);
            if (search != INVALID_HANDLE_VALUE) {
                FindClose(search);
                out.exists = true;
                out.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                out.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                return out;
            }
        }
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            out.error_number = errno_of(error);
        return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    out.exists = true;
    if (!identify(handle, info, out.id))
        out.error_number = errno_of(GetLastError());
    CloseHandle(handle);
    out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (out.link) {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            identify(handle, info, out.target);
            CloseHandle(handle);
        }
    }
    return out;
}

// Moves the finished temporary file over `path` (or, keeping existing
// names, only where none is). Windows refuses to replace a file while
// anything has it open, even only to read its attributes, as another of
// pakrend's threads may for a moment (or a virus scanner, for longer): such a
// refusal is tried again for a while before it counts.
bool move(const std::wstring& temporary, const std::wstring& path, bool keep_existing)
{
    const DWORD flags = keep_existing ? 0 : MOVEFILE_REPLACE_EXISTING;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temporary.c_str(), path.c_str(), flags))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 40) {
            SetLastError(error);
            return false;
        }
        Sleep(attempt < 8 ? 1 : 25);
    }
}

} // namespace

Writer::Writer(int directory, platform::FileId archive, Io& io, Resolution resolution,
               WriterOptions options)
    : root_(platform::directory_path(directory)), directory_(directory), archive_(archive), io_(io),
      resolution_(resolution), options_(options), copier_(io), slot_(take_slot()),
      pid_(static_cast<long>(GetCurrentProcessId()))
{
    // A drive's root comes as \\?\D:\, and names are joined with "\".
    if (root_.ends_with(L'\\'))
        root_.pop_back();
}

Writer::~Writer()
{
    if (slot_ >= 0) {
        std::lock_guard lock(slots_mutex);
        in_flight[slot_].taken = false;
    }
}

// Where a name lands: its folder, held open part by part, and its last
// component.
struct Writer::Place {
    std::vector<HANDLE> held;
    std::wstring parent;
    std::wstring leaf;
    std::wstring path() const { return parent + L"\\" + leaf; }

    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place()
    {
        for (const HANDLE handle : held)
            CloseHandle(handle);
    }
};

Error Writer::resolve(std::string_view name, Place& place, Turn* turn) const
{
    if (Error error = check_output_name(name))
        return error;
    if (root_.empty())
        return Error::system(Action::open, ENOENT, name);
    const std::size_t slash = last_separator(name);
    place.leaf = widen(slash == std::string_view::npos ? name : name.substr(slash + 1));
    place.parent = root_;
    if (slash == std::string_view::npos)
        return success();

    // Resolved afresh for every name: an earlier entry may have replaced a
    // directory, and another process may have moved one since.
    const int result = for_each_component(name.substr(0, slash), [&](std::string_view part,
                                                                     std::string_view prefix) {
        const std::wstring path = place.parent + L"\\" + widen(part);
        for (int attempt = 0;; ++attempt) {
            const HANDLE handle =
                CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
                if (!missing || !options_.make_dirs || attempt > 0)
                    return errno_of(error);
                if (CreateDirectoryW(path.c_str(), nullptr)) {
                    if (turn)
                        turn->made_directories.emplace_back(prefix);
                } else if (GetLastError() != ERROR_ALREADY_EXISTS) { // another thread made it first
                    return errno_of(GetLastError());
                }
                continue;
            }
            place.held.push_back(handle);
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(handle, &info))
                return errno_of(GetLastError());
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && leads_elsewhere(handle))
                return ELOOP;
            if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                return ENOTDIR;
            place.parent = path;
            return 0;
        }
    });
    if (result == ELOOP)
        return Error::fault(Action::write, Reason::leaves_directory, name);
    if (result != 0)
        return Error::system(Action::open, result, name);
    return success();
}

Error Writer::open_for_reading(std::string_view name, int& fd) const
{
    Place place;
    if (Error error = resolve(name, place))
        return error;
    // FILE_FLAG_BACKUP_SEMANTICS: a directory opens too, to be refused for
    // what it is.
    const HANDLE handle = CreateFileW(place.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Error::system(Action::open, errno_of(GetLastError()), name);
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(handle);
        return Error::fault(Action::add, Reason::not_regular_file, name);
    }
    if (const int error_number = platform::descriptor_of(handle, _O_RDONLY, fd))
        return Error::system(Action::open, error_number, name);
    return success();
}

Error Writer::fill_and_close(const MadeFile& made, const std::wstring& path, const Fill& fill)
{
    Error error = fill(made.fd);
    if (error) {
        discard(made, path);
        return error;
    }
    if (made.doomed && !set_doomed(platform::handle_of(made.fd), false)) {
        error = Error::system(Action::write, errno_of(GetLastError()));
        discard(made, path); // still marked: it goes with the handle
        return error;
    }
    // A failed close can be the first sign of a full disk, so it counts as
    // a failed write.
    if (io_.close(made.fd) != 0) {
        error = Error::system(Action::write, errno);
        DeleteFileW(path.c_str());
    }
    return error;
}

Error Writer::create_or_replace(std::string_view name, const Fill& fill, Turn* turn)
{
    Place place;
    if (Error error = resolve(name, place, turn))
        return error;
    const std::wstring path = place.path();

    if (!(turn && turn->replace_only)) {
        // Most outputs do not exist yet: one exclusive create makes the file
        // and proves it new, so it can be neither the archive nor anyone's
        // old data.
        MadeFile made;
        if (create_exclusive(slot_, path, made)) {
            Error error = fill_and_close(made, path, fill);
            if (error)
                error.path = name;
            else if (turn)
                turn->created = true;
            finish(slot_);
            return error;
        }
        // CREATE_NEW answers "access denied" for an existing directory.
        if (errno != EEXIST && errno != EACCES)
            return Error::system(Action::open, errno, name);
        if (errno == EACCES && !inspect(path).exists)
            return Error::system(Action::open, EACCES, name);
    }
    return replace(place, name, fill, turn);
}

Error Writer::replace(const Place& place, std::string_view name, const Fill& fill, Turn* turn)
{
    const std::wstring path = place.path();
    const Attributes existing = inspect(path);
    if (existing.error_number != 0)
        return Error::system(Action::open, existing.error_number, name);
    if (existing.exists) {
        if (options_.keep_existing) {
            if (turn)
                turn->kept = true;
            return success();
        }
        // A directory, or a link to one: no file can be moved over it.
        if (existing.directory)
            return Error::system(Action::open, EISDIR, name);
        if (!is_own_name(path, place.leaf))
            return Error::fault(Action::write, Reason::short_name, name);
        // The archive under another name, or a link that leads to it.
        if (archive_ != platform::FileId{} && (existing.id == archive_ || existing.target == archive_))
            return Error::fault(Action::write, Reason::overwrites_archive, name);
    }

    std::wstring temporary;
    MadeFile made;
    for (;;) {
        char leaf[sizeof temporary_prefix + 48];
        std::snprintf(leaf, sizeof leaf, "%s%ld-%d-%llu", temporary_prefix, pid_, slot_,
                      static_cast<unsigned long long>(temporaries_++));
        temporary = place.parent + L"\\" + widen(leaf);
        if (create_exclusive(slot_, temporary, made))
            break;
        if (errno != EEXIST)
            return Error::system(Action::open, errno, name);
    }
    // Replacements take effect in table order, so that an earlier entry's
    // failure leaves every later entry's old file as it was. Meanwhile the
    // temporary file stays open, and marked for deletion.
    const Fill fill_in_turn = [&](int fd) {
        Error error = fill(fd);
        if (!error && turn && turn->ordering && !turn->ordering->wait_for_turn(turn->index))
            error = Error::fault(Action::write, Reason::cancelled);
        return error;
    };
    Error error = fill_and_close(made, temporary, fill_in_turn);
    const bool moving = !error; // the temporary file is complete, closed and kept
    if (!error) {
        if (!move(temporary, path, options_.keep_existing)) {
            const int error_number = errno_of(GetLastError());
            if (error_number == EEXIST && options_.keep_existing && turn) {
                turn->kept = true; // an earlier entry made the name meanwhile
                error = Error::fault(Action::write, Reason::cancelled);
            } else {
                error = Error::system(Action::write, error_number);
            }
        }
    }
    if (error) {
        if (moving) // complete, but not moved into place
            DeleteFileW(temporary.c_str());
        error.path = name;
        if (turn && turn->kept)
            error = success();
    }
    finish(slot_);
    return error;
}

void Writer::remove(std::string_view name)
{
    Place place;
    if (!resolve(name, place))
        DeleteFileW(place.path().c_str());
}

void remove_partial_output_on_signals()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace pakrend::pak
