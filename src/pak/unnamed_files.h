// Whether a new file is made with no name until it is complete: the one
// place that decides it, for the writer that owns it, over the primitives of
// file_system.h. An unnamed file is made only where the file system can make
// one and the system can then name it, and, but where asked not to, only
// once its name is seen to be free: a file written in vain costs more than
// the naming saves. What it learns (a file system that made none, whether
// such files can be named at all) holds for its writer's life, one thread of
// one walk, so that it asks no more than once a thread.
#pragma once

#include "pak/file_system.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace pakrend::pak {

class UnnamedFiles {
public:
    explicit UnnamedFiles(FileSystem& file_system) : file_system_(file_system) {}

    // Creates the file `leaf` in `parent` exclusively for writing, with the
    // permission bits `mode`, as FileSystem::create does: EEXIST for
    // anything that stands there. With
    // `unnamed` true the file is made with no name where it can be (see
    // above), and `unnamed` then says whether it was; without `look_first`,
    // whatever stands under `leaf` is found only when it is named.
    int create(int parent, std::string_view leaf, int& fd, unsigned mode, bool& unnamed,
               bool look_first = true);

private:
    // Whether no file system that refused unnamed files holds `parent`;
    // the usual case, none such met, costs no call.
    bool may_make(int parent);
    void refused_by(int parent);
    // Whether the unnamed file `fd` can be named: the system shows so
    // (/proc), or, where it cannot tell, a file is named once to see.
    bool can_name(int parent, int fd);

    FileSystem& file_system_;
    bool never_ = false;                 // this system makes no unnamed file
    std::vector<std::uint64_t> refused_; // devices whose file system made none
    enum class Naming { unknown, can, cannot } naming_ = Naming::unknown;
};

} // namespace pakrend::pak
