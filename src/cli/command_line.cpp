#include "cli/command_line.h"

#include <cstring>

namespace pakrend::cli {

bool is_rename_option(const char* argument)
{
    static constexpr char rename_option[] = "-rename";
    return argument != nullptr &&
           std::strncmp(argument, rename_option, sizeof rename_option - 1) == 0;
}

} // namespace pakrend::cli
