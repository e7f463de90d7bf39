// Other Unix systems (macOS, the BSDs), and Linux built with
// -DPAKREND_PORTABLE=ON: only POSIX calls. Names are resolved by the
// writer's component walk, which refuses every linked directory part, and
// data moves through the buffer.
#include "pak/platform.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace pakrend::pak::platform {

#ifdef O_SEARCH
const int directory_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
const int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool follows_links_beneath()
{
    return false;
}

int open_beneath(int, const std::string&, int&, bool)
{
    return ENOSYS;
}

int rename_without_replacing(int directory, const char* from, const char* to)
{
    // link(2) fails where a name already is, which rename(2) never does.
    if (::linkat(directory, from, directory, to, 0) != 0)
        return errno;
    ::unlinkat(directory, from, 0);
    return 0;
}

int hold_file(int, const char*)
{
    return -1;
}

void start_writing_out(int, std::uint64_t, std::uint64_t) {}

unsigned usable_cpus()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace pakrend::pak::platform
