#include "cli/command_line.h"

#include "pak/pak_archive.h"

#include <cstring>
#include <getopt.h>
#include <string_view>
#include <vector>

namespace pakrend::cli {

namespace {

enum LongOnly {
    rename_option = 256,
    name_encoding_option,
    like_option,
    keep_missing_option,
    no_make_dirs_option,
    include_option,
    exclude_option,
    base_option,
    progress_option,
    no_progress_option,
    ignore_case_option,
    files_from_option,
    no_record_option,
    status_option,
    no_sandbox_option,
    overwrite_option,
};

const char short_options[] = "+:hVltOc:C:kpvj:";

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"list", no_argument, nullptr, 'l'},
    {"test", no_argument, nullptr, 't'},
    {"to-stdout", no_argument, nullptr, 'O'},
    {"include", required_argument, nullptr, include_option},
    {"exclude", required_argument, nullptr, exclude_option},
    {"files-from", required_argument, nullptr, files_from_option},
    {"ignore-case", no_argument, nullptr, ignore_case_option},
    {"base", required_argument, nullptr, base_option},
    {"create", required_argument, nullptr, 'c'},
    {"like", required_argument, nullptr, like_option},
    {"keep-missing", no_argument, nullptr, keep_missing_option},
    {"directory", required_argument, nullptr, 'C'},
    {"keep-existing", no_argument, nullptr, 'k'},
    {"make-dirs", no_argument, nullptr, 'p'},
    {"no-make-dirs", no_argument, nullptr, no_make_dirs_option},
    {"verbose", no_argument, nullptr, 'v'},
    {"jobs", required_argument, nullptr, 'j'},
    {"rename", no_argument, nullptr, rename_option},
    {"name-encoding", required_argument, nullptr, name_encoding_option},
    {"progress", no_argument, nullptr, progress_option},
    {"no-progress", no_argument, nullptr, no_progress_option},
    {"no-record", no_argument, nullptr, no_record_option},
    {"status", no_argument, nullptr, status_option},
    {"no-sandbox", no_argument, nullptr, no_sandbox_option},
    {"overwrite", no_argument, nullptr, overwrite_option},
    {nullptr, 0, nullptr, 0},
};

std::string long_options_starting(std::string_view text);

// Whether `argument`, the first one, starts the option form: "--", a long
// option of pakrend's (or an abbreviation getopt_long would take), or a
// cluster of its short options ("-lv", "-j4", "-Cdir"). "-rename" begins with
// no option letter, and "-p.pak" holds a letter that is none, so both stay
// archives of the plain form.
// How `argument` reads as a cluster of short options ("-lv", "-kC", "-j4"):
// npos when it is none (a letter that is no option, or no "-"), else the
// index just past the letter that takes a value (its value being the rest),
// or the argument's size when no letter takes one.
std::size_t read_cluster(std::string_view argument)
{
    if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-')
        return std::string_view::npos;
    for (std::size_t i = 1; i < argument.size(); ++i) {
        const char* letter = std::strchr(short_options + 2, argument[i]);
        if (letter == nullptr || argument[i] == ':')
            return std::string_view::npos;
        if (letter[1] == ':')
            return i + 1;
    }
    return argument.size();
}

bool starts_option_form(std::string_view argument)
{
    if (argument == "--")
        return true;
    if (argument.substr(0, 2) == "--") {
        const std::string_view name = argument.substr(2, argument.find('=') - 2);
        return !name.empty() && !long_options_starting(std::string("--") + std::string(name)).empty();
    }
    return read_cluster(argument) != std::string_view::npos;
}

// Whether `argument`, after the first one, is one of pakrend's options, so
// that the line is read as the option form: "--", a long option of
// pakrend's or an abbreviation of exactly one, or a cluster of its short
// options. Anything else ("-rename2", "-x", "--bogus") leaves the first
// form as it always was, where later arguments are ignored.
bool is_own_option(std::string_view argument)
{
    if (argument == "--")
        return true;
    if (argument.substr(0, 2) == "--") {
        const std::string_view name = argument.substr(2, argument.find('=') - 2);
        if (name.empty())
            return false;
        int matches = 0;
        for (const struct option* o = long_options; o->name; ++o) {
            if (std::string_view(o->name) == name)
                return true;
            if (std::string_view(o->name).substr(0, name.size()) == name)
                ++matches;
        }
        return matches == 1;
    }
    return read_cluster(argument) != std::string_view::npos;
}

// Whether `arg` is an option whose value is the next argument: "-C", "-j",
// a cluster ending in one of them ("-kC"), or a long option that takes a
// value given without "=".
bool takes_separate_value(std::string_view arg)
{
    if (arg.size() >= 3 && arg.substr(0, 2) == "--") {
        if (arg.find('=') != std::string_view::npos)
            return false;
        const std::string_view name = arg.substr(2);
        for (const struct option* o = long_options; o->name; ++o)
            if (o->has_arg == required_argument && std::string_view(o->name).substr(0, name.size()) == name)
                return true;
        return false;
    }
    // A value-taking letter at the end of the cluster: its value comes next.
    const std::size_t value = read_cluster(arg);
    return value != std::string_view::npos && value == arg.size() &&
           std::strchr(short_options + 2, arg.back())[1] == ':';
}

// The long options that `text` ("--li") abbreviates, as "--list, --like".
std::string long_options_starting(std::string_view text)
{
    std::string matches;
    if (text.substr(0, 2) != "--")
        return matches;
    const std::string_view name = text.substr(2);
    for (const struct option* o = long_options; o->name; ++o) {
        if (std::string_view(o->name).substr(0, name.size()) != name)
            continue;
        if (!matches.empty())
            matches += ", ";
        matches += "--" + std::string(o->name);
    }
    return matches;
}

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

// The option as the user wrote it, for a message: "--name" when the
// argument getopt was reading is a long option, else "-x".
std::string option_text(char** argv, int argc, int index, int letter)
{
    if (index < argc && std::strncmp(argv[index], "--", 2) == 0) {
        const std::string text = argv[index];
        return text.substr(0, text.find('='));
    }
    return std::string("-") + static_cast<char>(letter);
}

const char* mode_option(Mode mode)
{
    return mode == Mode::list        ? "--list"
           : mode == Mode::test      ? "--test"
           : mode == Mode::to_stdout ? "--to-stdout"
           : mode == Mode::status    ? "--status"
                                     : "--create";
}

void set_mode(CommandLine& line, Mode mode)
{
    if (line.mode != Mode::extract && line.mode != mode && line.error.empty())
        line.error = std::string(mode_option(line.mode)) + " and " + mode_option(mode) +
                     " cannot be used together";
    line.mode = mode;
}

} // namespace

bool is_rename_option(const char* argument)
{
    static constexpr char rename_text[] = "-rename";
    return argument != nullptr && std::strncmp(argument, rename_text, sizeof rename_text - 1) == 0;
}

CommandLine read_command_line(int argc, char** argv)
{
    CommandLine line;
    bool option_form = argc >= 2 && starts_option_form(argv[1]);
    for (int i = 2; i < argc && !option_form; ++i)
        option_form = is_own_option(argv[i]);
    if (!option_form) {
        // The plain form, read exactly as it always was.
        if (argc < 2) {
            line.usage = true;
            return line;
        }
        line.archives.push_back(argv[1]);
        line.rename_images = argc > 2 && is_rename_option(argv[2]);
        return line;
    }

    line.option_form = true;
    line.make_dirs = true; // as other archivers do; --no-make-dirs for the first form's rule
    // Options and operands in any order, as GNU programs take them, and
    // "--" ends the options: the options are moved before the operands
    // here, whatever getopt's own habits or POSIXLY_CORRECT, and read with
    // "+". Any argument that passes the -rename rule turns renaming on and
    // is taken out first (but as the value of an option), so that getopt
    // never reads "-rename" as the options -r -e -n ...
    std::vector<char*> kept = {argv[0]};
    std::vector<char*> operands;
    bool in_options = true;
    bool value_next = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (value_next) {
            kept.push_back(argv[i]);
            value_next = false;
            continue;
        }
        if (is_rename_option(argv[i])) {
            line.rename_images = true;
            continue;
        }
        if (in_options && arg == "--") {
            in_options = false;
        } else if (in_options && arg.size() >= 2 && arg[0] == '-') {
            kept.push_back(argv[i]);
            value_next = takes_separate_value(arg);
        } else {
            operands.push_back(argv[i]);
        }
    }
    // An option still waiting for its value has none: getopt says so when
    // it comes last.
    if (!value_next) {
        static char end_of_options[] = "--";
        kept.push_back(end_of_options);
        kept.insert(kept.end(), operands.begin(), operands.end());
    }
    kept.push_back(nullptr);
    argc = static_cast<int>(kept.size()) - 1;
    argv = kept.data();

    bool asked_make_dirs = false; // -p, which --create refuses
    opterr = 0;  // the messages are pakrend's own
    optind = 0;  // glibc: start afresh, as for a new argv
    for (;;) {
        const int previous = optind == 0 ? 1 : optind;
        const int letter = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (letter == -1)
            break;
        switch (letter) {
        case 'h': line.mode = Mode::help; return line;
        case 'V': line.mode = Mode::version; return line;
        case 'l': set_mode(line, Mode::list); break;
        case 't': set_mode(line, Mode::test); break;
        case 'O': set_mode(line, Mode::to_stdout); break;
        case include_option: line.includes.push_back(optarg); break;
        case exclude_option: line.excludes.push_back(optarg); break;
        case files_from_option: line.files_from.push_back(optarg); break;
        case ignore_case_option: line.ignore_case = true; break;
        case base_option: line.base = optarg; break;
        case 'c': set_mode(line, Mode::create); line.create = optarg; break;
        case like_option: line.like = optarg; break;
        case keep_missing_option: line.keep_missing = true; break;
        case 'C': line.directory = optarg; break;
        case 'k': line.keep_existing = true; break;
        case 'p': line.make_dirs = asked_make_dirs = true; break;
        case no_make_dirs_option: line.make_dirs = false; break;
        case 'v': line.verbose = true; break;
        case rename_option: line.rename_images = true; break;
        case name_encoding_option: line.name_encoding = optarg; break;
        case progress_option: line.progress = Shown::always; break;
        case no_progress_option: line.progress = Shown::never; break;
        case no_record_option: line.no_record = true; break;
        case status_option: set_mode(line, Mode::status); break;
        case no_sandbox_option: line.sandbox = false; break;
        case overwrite_option: line.overwrite = true; break;
        case 'j':
            if (!parse_jobs(optarg, line.jobs) && line.error.empty())
                line.error = "invalid number of threads '" + std::string(optarg) + "' (1 to " +
                             std::to_string(pak::max_jobs) + ")";
            break;
        default:
            if (line.error.empty()) {
                const std::string text = option_text(argv, argc, previous, optopt);
                const std::string matches = long_options_starting(text);
                const bool with_value = previous < argc &&
                                        std::strncmp(argv[previous], "--", 2) == 0 &&
                                        std::strchr(argv[previous], '=') != nullptr;
                // "--list=1": glibc answers '?', the BSD getopt_long of
                // other systems (and of mingw) ':'. An option given "="
                // never lacks its value.
                if (letter == ':' && !with_value)
                    line.error = "option '" + text + "' needs an argument";
                else if (matches.find(',') != std::string::npos)
                    line.error = "ambiguous option '" + text + "' (" + matches + ")";
                else if (!matches.empty() && with_value)
                    line.error = "option '" + matches + "' takes no value";
                else
                    line.error = "unknown option '" + text + "'";
            }
            break;
        }
    }
    for (int i = optind; i < argc; ++i)
        line.archives.push_back(argv[i]);
    if (!line.error.empty())
        return line;
    if (!line.base.empty() && line.mode != Mode::extract)
        line.error = std::string("--base does not go with ") + mode_option(line.mode);
    else if ((line.no_record || line.overwrite) && line.mode != Mode::extract)
        line.error = std::string(line.no_record ? "--no-record" : "--overwrite") + " does not go with " +
                     mode_option(line.mode);
    else if (line.overwrite && (line.keep_existing || line.no_record || !line.base.empty()))
        line.error = std::string("--overwrite does not go with ") +
                     (line.keep_existing ? "--keep-existing" : line.no_record ? "--no-record" : "--base");
    else if (line.mode == Mode::status) {
        if (!line.archives.empty())
            line.error = "--status takes no archive: it tells what the folder of -C holds";
        else if (line.keep_existing || line.rename_images || !line.name_encoding.empty() || line.jobs != 0 ||
                 !line.includes.empty() || !line.excludes.empty() || !line.like.empty() || line.keep_missing)
            line.error = "--status takes no option but -C";
    }
    else if (line.mode == Mode::create) {
        if (!line.like.empty() && !line.archives.empty())
            line.error = "--like takes no files: the original names them";
        else if (line.keep_existing || asked_make_dirs || !line.files_from.empty() || line.ignore_case)
            line.error = std::string(line.keep_existing          ? "--keep-existing"
                                     : asked_make_dirs           ? "--make-dirs"
                                     : !line.files_from.empty()  ? "--files-from"
                                                                 : "--ignore-case") +
                         " does not go with --create";
        // A rebuild keeps every entry of the original: none can be left out.
        else if (!line.like.empty() && (!line.includes.empty() || !line.excludes.empty()))
            line.error = std::string(line.includes.empty() ? "--exclude" : "--include") + " does not go with --like";
        else if (line.like.empty() && (line.keep_missing || line.rename_images))
            line.error = std::string(line.keep_missing ? "--keep-missing" : "-rename") + " goes with --like";
    } else if (!line.like.empty() || line.keep_missing) {
        line.error = std::string(line.like.empty() ? "--keep-missing" : "--like") +
                     " goes with --create";
    } else if (line.archives.empty()) {
        line.error = "no archive named";
    }
    return line;
}

} // namespace pakrend::cli
