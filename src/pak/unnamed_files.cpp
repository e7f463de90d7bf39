#include "pak/unnamed_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

namespace pakrend::pak {

namespace {

constexpr unsigned probe_mode = 0600; // for a file made only to be removed

} // namespace

int UnnamedFiles::create(int parent, std::string_view leaf, int& fd, unsigned mode, bool& unnamed,
                         bool look_first)
{
    if (unnamed && !never_ && naming_ != Naming::cannot && may_make(parent)) {
        // The name is proved free here and again when the file is named:
        // what appears in between is found then.
        if (look_first) {
            Standing standing;
            if (const int result = file_system_.inspect(parent, leaf, standing))
                return result;
            if (standing.kind != Standing::Kind::none)
                return EEXIST;
        }
        const int result = file_system_.create(parent, leaf, fd, mode, /*unnamed=*/true);
        if (result == 0) {
            if (can_name(parent, fd))
                return 0;
            file_system_.discard(parent, leaf, fd); // nameless: only closed
        } else if (result == ENOSYS) {
            never_ = true;
        } else if (result == EOPNOTSUPP) {
            refused_by(parent);
        }
        // Otherwise (a security module's EPERM, say) made under its name,
        // which fails if anything is wrong with the directory itself, and
        // says so.
    }
    unnamed = false;
    return file_system_.create(parent, leaf, fd, mode);
}

bool UnnamedFiles::may_make(int parent)
{
    if (refused_.empty())
        return true;
    Standing directory;
    if (file_system_.inspect(parent, ".", directory) != 0)
        return false;
    return std::find(refused_.begin(), refused_.end(), directory.id.device) == refused_.end();
}

void UnnamedFiles::refused_by(int parent)
{
    Standing directory;
    if (file_system_.inspect(parent, ".", directory) == 0)
        refused_.push_back(directory.id.device);
}

bool UnnamedFiles::can_name(int parent, int fd)
{
    if (naming_ != Naming::unknown)
        return naming_ == Naming::can;
    if (file_system_.shows_unnamed(fd)) {
        naming_ = Naming::can;
        return true;
    }
    // Nothing shows it: a file is named once to see, and removed again, so
    // that no entry is written in full only to fail there. The probe's name
    // is unique, in this process and beside any other run's.
    static std::atomic<unsigned> probes{0};
    const std::string name = temporary_prefix + std::to_string(platform::process_id()) + "-naming-" +
                             std::to_string(probes.fetch_add(1)) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    int probe = -1;
    if (file_system_.create(parent, name, probe, probe_mode, /*unnamed=*/true) != 0)
        return true; // as it could a moment ago: the next unnamed file asks again
    const int result = file_system_.keep(parent, name, probe, /*unnamed=*/true);
    file_system_.discard(parent, name, probe); // named: removed; else only closed
    naming_ = result == 0 ? Naming::can : Naming::cannot;
    return result == 0;
}

} // namespace pakrend::pak
