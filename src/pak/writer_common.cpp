// What the writers of every system share: each has its own resolve,
// create_or_replace and fill_and_close (writer.cpp on descriptors,
// writer_windows.cpp on handles), and these are built on them.
#include "pak/writer.h"

namespace pakrend::pak {

Error Writer::write(std::string_view name, int archive, std::uint64_t offset, std::uint64_t size,
                    Turn* turn)
{
    return write_with(
        name, [&](int fd) { return copier_.copy(archive, offset, size, fd); }, turn);
}

Error Writer::write_with(std::string_view name, const Fill& fill, Turn* turn)
{
    Error error = create_or_replace(name, fill, turn);
    // Nothing is left for an entry that failed, not even the directories
    // made for it; one that another entry has written into meanwhile is not
    // empty, and stays.
    if (error && turn)
        for (auto made = turn->made_directories.rbegin(); made != turn->made_directories.rend(); ++made)
            platform::remove_directory(directory_, *made);
    return error;
}

} // namespace pakrend::pak
