#include "cli/command_line.h"

#include "pak/pak_archive.h"

#include <cstring>
#include <string_view>

namespace pakrend::cli {

namespace {

// A whole number from 1 to max_jobs, and nothing else.
bool parse_jobs(std::string_view text, unsigned& jobs)
{
    if (text.empty() || text.size() > 3)
        return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > pak::max_jobs)
        return false;
    jobs = value;
    return true;
}

} // namespace

bool is_rename_option(const char* argument)
{
    static constexpr char rename_option[] = "-rename";
    return argument != nullptr &&
           std::strncmp(argument, rename_option, sizeof rename_option - 1) == 0;
}

Options read_options(int argc, char** argv)
{
    Options options;
    int i = 1;
    while (i < argc) {
        const std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-j" || arg == "--jobs") {
            if (i + 1 >= argc) {
                options.error = "option '" + std::string(arg) + "' needs a number of threads";
                return options;
            }
            value = argv[i + 1];
            has_value = true;
            i += 2;
        } else if (arg.substr(0, 2) == "-j" && arg.size() > 2) {
            value = arg.substr(2);
            has_value = true;
            ++i;
        } else if (arg.substr(0, 7) == "--jobs=") {
            value = arg.substr(7);
            has_value = true;
            ++i;
        }
        if (!has_value)
            break; // the archive's path: options end here
        if (!parse_jobs(value, options.jobs)) {
            options.error = "invalid number of threads '" + std::string(value) + "' (1 to " +
                            std::to_string(pak::max_jobs) + ")";
            return options;
        }
    }
    options.first_operand = i;
    return options;
}

} // namespace pakrend::cli
