// pakrend: writes every file stored in an archive into a directory, or lists
// or checks it. main only reads the arguments, opens what they name, prints
// and turns the outcome into the exit status.
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "naming/encoding_guess.h"
#include "naming/name_encoding.h"
#include "naming/selection.h"
#include "pak/create.h"
#include "pak/folder_record.h"
#include "pak/pak_archive.h"
#include "pak/process.h"
#include "pak/signatures.h"
#include "pak/stop.h"
#include "pak/target.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace pakrend;

// Ends the process as the signal that stopped the run would have: every
// file left in place is named first, on standard output (-v), so that what
// was written is known.
[[noreturn]] void end_stopped()
{
    pak::settle();
    std::fflush(stdout);
    pak::end_as_stopped();
}

// How an extraction shows its progress.
enum class Shows { nothing, in_place, lines };

Shows progress_of(const cli::CommandLine& line)
{
    if (!line.option_form || (line.mode != cli::Mode::extract && line.mode != cli::Mode::create) ||
        line.progress == cli::Shown::never)
        return Shows::nothing;
    if (cli::error_is_terminal())
        return Shows::in_place;
    return line.progress == cli::Shown::always ? Shows::lines : Shows::nothing;
}

// Opens the archive `path`, or says why it cannot: false then. A device's
// name on Windows (con.pak) is said to be one, rather than opened.
bool open_archive(const std::string& path, int& fd)
{
    if (pak::names_device(path)) {
        cli::report_device(path);
        return false;
    }
    if (const int error_number = pak::open_archive(path, fd)) {
        cli::report_open_failure(path.c_str(), error_number);
        return false;
    }
    return true;
}

// How stored names are printed: as stored in the first form, whose texts
// are its own; as the option form prints the bytes as they are, or names
// converted from an encoding.
cli::NameStyle style(const cli::CommandLine& line, const pak::ExtractOptions& options)
{
    if (!line.option_form)
        return cli::NameStyle::as_stored;
    return options.encoding ? cli::NameStyle::converted : cli::NameStyle::raw;
}

// What an extraction asks of its target. The option form's extraction
// keeps a record, unless --no-record; without one, --base=OLD stands for
// it for the run.
pak::TargetOptions target_options(const cli::CommandLine& line)
{
    const bool extracts = line.option_form && line.mode == cli::Mode::extract;
    pak::TargetOptions options;
    options.directory = line.directory;
    options.make_dirs = line.make_dirs;
    options.record = extracts && !line.no_record;
    options.update = extracts && (options.record || !line.base.empty());
    options.rename_images = line.rename_images;
    options.name_encoding = line.name_encoding;
    options.overwrite = line.overwrite;
    return options;
}

// Says why the target of an extraction refuses the run.
void report_refusal(const cli::CommandLine& line, const pak::TargetRefusal& refusal)
{
    switch (refusal.kind) {
    case pak::TargetRefusal::Kind::none:
        break;
    case pak::TargetRefusal::Kind::unopened:
        cli::report_open_failure(line.directory.c_str(), refusal.error_number);
        break;
    case pak::TargetRefusal::Kind::record:
        cli::report_record_fault(line.directory, refusal.record);
        break;
    case pak::TargetRefusal::Kind::contrary_naming:
        cli::report_contrary_naming(line.directory, refusal.rename_images, refusal.encoding);
        break;
    case pak::TargetRefusal::Kind::unknown_encoding:
        cli::report_usage_error("unknown name encoding '" + refusal.encoding + "'");
        break;
    case pak::TargetRefusal::Kind::unreadable_base:
        cli::report_failure(refusal.error, line.base.c_str());
        break;
    case pak::TargetRefusal::Kind::wrong_base:
        cli::report_wrong_base(line.base, line.directory, refusal.latest);
        break;
    }
}

// The directory an extraction writes into, opened the first time; or
// pak::Target::failed after saying why it cannot be.
int open_target(const cli::CommandLine& line, pak::Target& target)
{
    if (const pak::TargetRefusal refusal = target.open())
        report_refusal(line, refusal);
    return target.descriptor();
}

// Ends the run a signal stopped, the folder's record kept first where the
// run keeps one; `target` null where nothing was written yet and no record
// is kept.
[[noreturn]] void end_as_stopped(const cli::CommandLine& line, pak::Target* target)
{
    if (target) {
        if (const pak::RecordFault fault = target->keep())
            cli::report_record_fault(line.directory, fault, /*writing=*/true);
    }
    end_stopped();
}

// The end of an extraction's run, told: the record kept or not, what the
// updates kept; a run whose record could not be kept fails, and one that
// left a conflict ends with 1.
int finish(const cli::CommandLine& line, pak::Target& target, int status)
{
    const pak::TargetEnd end = target.finish();
    if (end.stored) {
        // Every file the run wrote is now one the folder's record does not
        // know: that is a failed run, whatever was written.
        cli::report_record_fault(line.directory, end.stored, /*writing=*/true);
        status = -1;
    }
    if (end.kept + end.dropped + end.deleted + end.unknown > 0)
        cli::report_kept(end.kept, end.dropped, end.deleted, end.unknown, end.recorded);
    if (status == 0 && end.conflicts)
        status = 1;
    return status;
}

// Stored names are taken as their bytes (on Windows, read in its code
// page): a Shift-JIS archive comes out garbled unless its encoding is
// given. When most of the first names that are not plain ASCII read as
// Shift-JIS, the option form says once what may be meant. Whether they do.
bool hint_encoding(const cli::CommandLine& line, const pak::ExtractOptions& options, int archive,
                   const std::string& archive_path)
{
    static bool hinted = false;
    if (!line.option_form || !line.name_encoding.empty() || line.mode == cli::Mode::create ||
        (options.encoding && options.encoding->name() == "CP932"))
        return false;
    std::vector<std::string> names;
    if (pak::sample_names(archive, 1000, names) || !naming::mostly_shift_jis(names))
        return false;
    if (!hinted)
        cli::report_encoding_hint(archive_path);
    hinted = true;
    return true;
}

// An operand that is no archive may be the name of entries of the archive
// before it, given as tar and unzip take one: said, with the option that
// takes them.
void hint_include(const cli::CommandLine& line, const pak::ExtractOptions& options, const std::string& operand,
                  const std::string& previous)
{
    int archive = -1;
    if (!line.option_form || previous.empty() || pak::open_archive(previous, archive) != 0)
        return;
    naming::Selection names(line.ignore_case);
    names.include(operand);
    pak::ExtractOptions naming;
    naming.rename_images = options.rename_images;
    naming.encoding = options.encoding;
    naming.selection = &names;
    struct : pak::Listing {
        bool any = false;
        void entry(std::string_view, const pak::Entry&) override { any = true; }
    } found;
    (void)pak::list_archive(archive, naming, found); // what it found before a fault counts too
    pak::close_file(archive);
    if (found.any)
        cli::report_include_hint(operand, previous);
}

// Handles one archive; returns false after printing why it failed. An
// --include that took nothing of it is reported, and sets `unmatched`, but
// the run goes on. `previous` is the last archive that could be opened, and
// becomes this one when it can.
bool run(const cli::CommandLine& line, const std::string& archive_path, pak::Target& target,
         const pak::ExtractOptions& given, bool several, bool& unmatched, cli::ExtractPrinter& printer,
         std::string& previous, const std::map<std::string, int>& unmatched_operands)
{
    const Shows progress = progress_of(line);
    printer.start(archive_path);
    int archive = -1;
    const auto no_match = unmatched_operands.find(archive_path);
    if (no_match != unmatched_operands.end()) {
        cli::report_open_failure(archive_path.c_str(), no_match->second);
        hint_include(line, given, archive_path, previous);
        return false;
    }
    if (!open_archive(archive_path, archive)) {
        hint_include(line, given, archive_path, previous);
        return false;
    }
    previous = archive_path;
    pak::ExtractOptions options = given;
    // An extraction's folder first: its record may name the encoding.
    int directory = pak::Target::failed;
    if (line.mode == cli::Mode::extract) {
        directory = open_target(line, target);
        if (directory != pak::Target::failed) {
            if (const pak::TargetRefusal refusal = target.prepare(options)) {
                report_refusal(line, refusal);
                directory = pak::Target::failed;
            }
        }
        if (directory == pak::Target::failed) {
            pak::close_file(archive);
            return false;
        }
    }
    options.shift_jis_suspected = hint_encoding(line, options, archive, archive_path) &&
                                  (line.mode == cli::Mode::extract || line.mode == cli::Mode::test);
    pak::Error error;
    switch (line.mode) {
    case cli::Mode::list: {
        cli::ListPrinter printer(line.verbose, several ? archive_path.c_str() : nullptr, style(line, options));
        error = pak::list_archive(archive, options, printer);
        printer.finish(!error);
        break;
    }
    case cli::Mode::test: {
        cli::TestPrinter checked(line.verbose);
        error = pak::test_archive(archive, options, &checked);
        if (!error)
            checked.passed(archive_path);
        break;
    }
    case cli::Mode::to_stdout:
        std::fflush(stdout);
        error = pak::write_entries_to(archive, cli::standard_output_descriptor(), options);
        break;
    default: {
        pak::Expected<pak::ExtractOptions> begun = target.begin(archive, archive_path, options);
        if (!begun.ok()) {
            error = std::move(begun.error());
            break;
        }
        pak::ExtractOptions& recorded = begun.value();
        // Names that differ only in case are one file where a folder
        // ignores case: the option form says so of each pair, once the
        // entries are written and the folders can be asked. (With -k the
        // later is kept out, as -v tells.) A fault in finding them is one
        // the walk meets too, and says.
        pak::Expected<std::vector<pak::CaseAlias>> aliases = std::vector<pak::CaseAlias>{};
        if (line.option_form && !options.keep_existing) {
            pak::ExtractOptions naming = options;
            naming.reader = recorded.reader; // the table, when the record has read it already
            aliases = pak::case_aliases(archive, naming);
        }
        if (target.leaves_all()) {
            // Every file as the archive has it, or kept: nothing to walk.
        } else if (progress == Shows::nothing) {
            error = pak::extract_archive(archive, directory, recorded);
        } else {
            pak::Tally tally;
            recorded.tally = &tally;
            cli::ProgressLine line_shown(tally, progress == Shows::in_place);
            error = pak::extract_archive(archive, directory, recorded);
            line_shown.finish();
        }
        if (target.folder()) {
            const std::span<const pak::UpdateNotice> notices = target.finish_archive();
            std::fflush(stdout); // after the -v names of what was written
            for (const pak::UpdateNotice& notice : notices)
                cli::report_update_notice(notice);
        }
        if (!error && aliases.ok()) {
            for (const pak::CaseAlias& alias : aliases.value())
                if (pak::one_file(directory, alias.earlier, alias.later))
                    cli::report_case_alias(alias.earlier, alias.later, style(line, options));
        }
        break;
    }
    }
    // An archive that cannot be read may be another kind of file: said in
    // the option form, whose texts are its own.
    std::string_view format;
    if (line.option_form && error.action == pak::Action::read &&
        (error.reason == pak::Reason::truncated || error.reason == pak::Reason::damaged_table))
        format = pak::other_format(archive);
    pak::close_file(archive);
    if (error.reason == pak::Reason::interrupted)
        end_as_stopped(line, &target);
    if (error && line.mode == cli::Mode::to_stdout && error.action == pak::Action::write) {
        // Standard output, which main reports (or, gone, does not).
        cli::note_output_failure(error.error_number);
        return false;
    }
    if (error) {
        std::fflush(stdout); // a listing's lines come before its message
        cli::report_failure(error, archive_path.c_str(), format, style(line, options));
        return false;
    }
    if (options.selection) {
        for (const std::string& pattern : options.selection->unmatched()) {
            cli::report_unmatched(archive_path, pattern);
            unmatched = true;
        }
    }
    return true;
}

// What a rebuild in a work folder is told and tells back: the conflicts
// whose versions beside are to be taken, those that were, and why it failed.
struct Rebuilt {
    std::vector<pak::CreateOptions::Beside> beside;
    std::vector<std::string> took;
    pak::Error error;
};

// --create: a new archive from files, or an original rebuilt. An include
// that took no file is reported, and fails the run, as for extraction.
bool create(const cli::CommandLine& line, int directory, const pak::ExtractOptions& naming,
            std::function<bool(const std::string&)> own_file = nullptr, Rebuilt* rebuilt = nullptr)
{
    pak::CreateOptions options;
    if (rebuilt) {
        options.beside = rebuilt->beside;
        options.took_beside = &rebuilt->took;
    }
    options.directory = directory;
    options.naming = naming;
    options.own_file = std::move(own_file);
    options.keep_missing = line.keep_missing;
    naming::Selection selection;
    for (const std::string& pattern : line.includes)
        selection.include(pattern);
    for (const std::string& pattern : line.excludes)
        selection.exclude(pattern);
    if (!selection.everything())
        options.naming.selection = &selection;
    const Shows progress = progress_of(line);
    pak::Tally tally;
    if (progress != Shows::nothing)
        options.naming.tally = &tally;
    std::unique_ptr<cli::ProgressLine> shown;
    if (line.like.empty()) {
        if (progress != Shows::nothing)
            shown = std::make_unique<cli::ProgressLine>(tally, progress == Shows::in_place);
        const pak::Error error = pak::create_archive(line.create, line.archives, options);
        if (shown)
            shown->finish();
        if (error.reason == pak::Reason::interrupted)
            end_stopped();
        if (error)
            cli::report_failure(error, line.create.c_str(), {}, style(line, naming));
        bool unmatched = false;
        for (const std::string& pattern : selection.unmatched()) {
            cli::report_unmatched(line.create, pattern);
            unmatched = true;
        }
        return !error && !unmatched;
    }
    int original = -1;
    if (!open_archive(line.like, original))
        return false;
    if (progress != Shows::nothing)
        shown = std::make_unique<cli::ProgressLine>(tally, progress == Shows::in_place);
    const pak::Error error = pak::rebuild_archive(line.create, original, options);
    if (shown)
        shown->finish();
    pak::close_file(original);
    if (error.reason == pak::Reason::interrupted)
        end_stopped();
    if (rebuilt)
        rebuilt->error = error;
    if (error.action == pak::Action::open && error.reason == pak::Reason::system && error.error_number == ENOENT)
        cli::report_missing_for_rebuild(error, line.directory, line.like, style(line, naming));
    else if (error)
        cli::report_failure(error, line.like.c_str(), {}, style(line, naming));
    return !error;
}

// --create --like: in a folder with a record, the naming options come from
// it, and the rebuild tells what it takes: each conflict still unresolved
// (its file, not the archive's version beside it; exit 1), and an original
// that is not the archive the folder was last extracted from.
//
// The record and its encoding are read before the process is confined:
// `prepare_rebuild`, false after a message; then `rebuild`.
bool prepare_rebuild(const cli::CommandLine& line, int directory, pak::ExtractOptions& options,
                     pak::WorkFolder& folder, std::unique_ptr<naming::NameEncoding>& encoding)
{
    if (const pak::RecordFault fault = folder.open(directory, /*look_only=*/true)) {
        cli::report_record_fault(line.directory, fault);
        return false;
    }
    if (!folder.recorded())
        return true;
    if (const pak::TargetRefusal refusal = pak::check_naming(folder, line.rename_images, line.name_encoding, encoding)) {
        report_refusal(line, refusal);
        return false;
    }
    options.rename_images = folder.rename_images();
    if (encoding)
        options.encoding = encoding.get();
    options.own_temporary_names = folder.named_as_pakrends();
    return true;
}

int rebuild(const cli::CommandLine& line, int directory, const pak::ExtractOptions& options, pak::WorkFolder& folder)
{
    if (!folder.recorded())
        return create(line, directory, options) ? 0 : -1;
    // The conflicts, known before the rebuild: where what stands is of
    // the other kind than the version beside it, the version is taken.
    std::vector<pak::FolderState> states;
    if (const pak::Error error = folder.status(states)) {
        cli::report_failure(error, "");
        return -1;
    }
    using Clash = pak::FolderState::Clash;
    Rebuilt rebuilt;
    for (const pak::FolderState& state : states)
        if (state.kind == pak::FolderState::Kind::conflict && state.clash != Clash::none)
            rebuilt.beside.push_back({state.name, state.clash == Clash::folder_here});
    if (!create(line, directory, options, nullptr, &rebuilt)) {
        // A name whose version beside is gone, of the other kind than
        // what the original has: how to get the version back.
        for (const pak::FolderState& state : states)
            if (state.kind != pak::FolderState::Kind::conflict && state.clash != Clash::none &&
                rebuilt.error.path == state.name) {
                cli::report_version_gone(state.where, state.clash == Clash::folder_here, line.like, line.directory);
                break;
            }
        return -1;
    }
    int original = -1;
    bool latest = true;
    if (pak::open_archive(line.like, original) == 0) {
        if (folder.is_latest(original, options, latest))
            latest = true; // it was read whole just now; a failure now tells nothing
        pak::close_file(original);
    }
    if (!latest)
        cli::report_not_latest(line.like, line.directory, folder.latest_path());
    int status = 0;
    for (const pak::FolderState& state : states) {
        if (state.kind != pak::FolderState::Kind::conflict)
            continue;
        if (std::binary_search(rebuilt.took.begin(), rebuilt.took.end(), state.name))
            cli::report_unresolved_beside(state.name, state.clash == Clash::folder_here, line.like, line.create);
        else
            cli::report_unresolved(state.name, line.create);
        status = 1;
    }
    return status;
}

// --status: the folder against its record, on standard output.
int show_status(const cli::CommandLine& line, int directory)
{
    pak::WorkFolder folder;
    if (const pak::RecordFault fault = folder.open(directory, /*look_only=*/true)) {
        cli::report_record_fault(line.directory, fault);
        return -1;
    }
    if (!folder.recorded()) {
        // A record folder without a record is told as the extraction
        // there would tell it, not as a folder never extracted into.
        if (folder.unkept()) {
            pak::RecordFault fault;
            fault.kind = pak::RecordFault::Kind::unkept;
            cli::report_record_fault(line.directory, fault);
        } else
            cli::report_no_record(line.directory);
        return -1;
    }
    std::vector<pak::FolderState> states;
    if (const pak::Error error = folder.status(states)) {
        cli::report_failure(error, "");
        return -1;
    }
    for (const pak::FolderState& state : states)
        cli::print_folder_state(state);
    return 0;
}

// Once every file the run needs is open or named, and before the first
// entry is read: the process gives up every right to the file system but
// those (unless --no-sandbox), and says so with -v. `target` is the
// directory an extraction writes beneath (-1: none, since it could not be
// made) or the one --create reads beneath. Then, for what writes files,
// the thread that receives signals starts, confined as the rest; false
// after a message.
bool confine(const cli::CommandLine& line, int target, int base)
{
    pak::Confinement confinement;
    if (line.mode == cli::Mode::create) {
        confinement.new_files.push_back(line.create);
        confinement.readable_descriptors.push_back(target); // the files that go in
        if (!line.like.empty())
            confinement.readable.push_back(line.like);
    } else {
        confinement.readable = line.archives;
        if (line.mode == cli::Mode::extract && target != -1)
            confinement.writable.push_back(target);
    }
    if (base >= 0)
        confinement.readable_descriptors.push_back(base);
    pak::Confined confined;
    if (line.sandbox)
        confined = pak::confine(confinement);
    // Only what writes files says it, first, with -v, and has anything to
    // take back before it dies: a listing or a check ends at once, as any
    // program does.
    if (line.mode == cli::Mode::extract || line.mode == cli::Mode::create) {
        if (line.option_form && line.verbose)
            cli::report_sandbox(confined, line.sandbox);
        if (const int error_number = pak::stop_on_terminating_signals()) {
            cli::report_thread_failure(error_number);
            return false;
        }
    }
    return true;
}

int run_command_line(int argc, char** argv)
{
    pak::report_write_signals_as_errors();

    std::vector<std::string> words = cli::arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = pointers.data();

    cli::CommandLine line = cli::read_command_line(argc, argv);
    if (line.usage) {
        cli::report_usage(argc > 0 ? argv[0] : nullptr);
        return -1;
    }
    if (!line.error.empty()) {
        cli::report_usage_error(line.error);
        return -1;
    }
    if (line.mode == cli::Mode::help) {
        cli::print_help();
        return 0;
    }
    if (line.mode == cli::Mode::version) {
        cli::print_version();
        return 0;
    }

    // Wildcards in the option form's operands, where the shell leaves them
    // (Windows): archives are found from the current directory, the files
    // of a new archive from -C DIR, once it is open.
    // An archive operand that matches nothing stays, to fail where it
    // stands, as a missing name does: a listing or a check goes on past it.
    std::map<std::string, int> unmatched_operands;
    const auto expand = [&line, &unmatched_operands](int from) {
        if (!line.option_form)
            return true;
        std::vector<std::string> paths;
        for (const std::string& operand : line.archives) {
            if (const int error_number = pak::expand_operand(from, operand, paths)) {
                if (line.mode != cli::Mode::create) {
                    unmatched_operands.emplace(operand, error_number);
                    paths.push_back(operand);
                    continue;
                }
                cli::report_open_failure(operand.c_str(), error_number);
                return false;
            }
        }
        line.archives = std::move(paths);
        return true;
    };
    if (line.mode != cli::Mode::create)
        expand(pak::current_directory());

    pak::ExtractOptions options;
    options.rename_images = line.rename_images;
    options.jobs = line.jobs;
    options.keep_existing = line.keep_existing;
    options.make_dirs = line.make_dirs;
    if (line.option_form) {
        // As tar and unzip make them; the first form keeps its 0600.
        options.file_mode = 0666;
        options.directory_mode = 0777;
    }
    options.protected_archives = line.archives;
    if (!line.base.empty())
        options.protected_archives.push_back(line.base); // ORIG of a --like rebuild, too
    std::unique_ptr<naming::NameEncoding> encoding = naming::NameEncoding::system_default();
    options.encoding = encoding.get();
    if (!line.name_encoding.empty()) {
        encoding = naming::NameEncoding::to_users(line.name_encoding);
        if (!encoding->ok()) {
            cli::report_usage_error("unknown name encoding '" + line.name_encoding + "'");
            return -1;
        }
        options.encoding = encoding.get();
    }
    // With -O the entries' bytes are standard output, and -v names them on
    // standard error, as tar does.
    cli::ExtractPrinter printer(line.verbose, style(line, options), line.mode == cli::Mode::to_stdout);
    if (line.verbose)
        options.progress = &printer;

    if (line.mode == cli::Mode::create || line.mode == cli::Mode::status) {
        int directory = pak::current_directory();
        if (!line.directory.empty()) {
            if (const int error_number = pak::open_output_directory(line.directory, directory)) {
                cli::report_open_failure(line.directory.c_str(), error_number);
                return -1;
            }
        }
        if (line.mode == cli::Mode::status)
            return show_status(line, directory);
        pak::WorkFolder folder;
        std::unique_ptr<naming::NameEncoding> recorded_encoding;
        if (!line.like.empty() && !prepare_rebuild(line, directory, options, folder, recorded_encoding))
            return -1;
        if (!confine(line, directory, -1))
            return -1;
        if (line.like.empty()) {
            // A file of the folder's named as pakrend's own (an archive may
            // hold such a name) is stored where the record knows it: the
            // record is read the first time such a name is met, as seldom.
            struct Own {
                std::once_flag read;
                std::vector<std::string> names;
            };
            const auto own = std::make_shared<Own>();
            const auto own_file = [own, directory](const std::string& path) {
                std::call_once(own->read, [&] {
                    pak::WorkFolder work;
                    if (!work.open(directory, /*look_only=*/true) && work.recorded())
                        own->names = work.named_as_pakrends();
                    std::sort(own->names.begin(), own->names.end());
                });
                // The file itself, or a file beneath the folder.
                const auto at = std::lower_bound(own->names.begin(), own->names.end(), path);
                return at != own->names.end() &&
                       (*at == path || (at->size() > path.size() && at->compare(0, path.size(), path) == 0 &&
                                        (*at)[path.size()] == '/'));
            };
            return expand(directory) && create(line, directory, options, own_file) ? 0 : -1;
        }
        return rebuild(line, directory, options, folder);
    }

    // The entries taken. A list of patterns that cannot be read ends the
    // run before anything is opened.
    naming::Selection selection(line.ignore_case);
    for (const std::string& pattern : line.includes)
        selection.include(pattern);
    for (const std::string& pattern : line.excludes)
        selection.exclude(pattern);
    for (const std::string& list : line.files_from) {
        std::string text;
        if (const int error_number = cli::read_whole(list, text)) {
            cli::report_open_failure(list.c_str(), error_number);
            return -1;
        }
        // One pattern a line, whatever ends the lines; blank lines are none.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string pattern = text.substr(start, end - start);
            if (!pattern.empty() && pattern.back() == '\r')
                pattern.pop_back();
            if (!pattern.empty())
                selection.include(std::move(pattern));
            start = end + 1;
        }
        selection.only_included();
    }
    if (!selection.everything())
        options.selection = &selection;
    pak::Target target(target_options(line));
    // --base: the archive the target was extracted from, opened here and
    // read, as any archive, once the process is confined.
    int base_fd = -1;
    if (!line.base.empty()) {
        if (!open_archive(line.base, base_fd))
            return -1;
    }
    // The target is made and opened with the first archive that opens (an
    // extraction ends at the first that does not), and must be open before
    // the process is confined.
    int directory = -1;
    int first = -1;
    if (line.mode == cli::Mode::extract && !line.archives.empty() && !pak::names_device(line.archives.front()) &&
        pak::open_archive(line.archives.front(), first) == 0) {
        pak::close_file(first);
        if ((directory = open_target(line, target)) == pak::Target::failed)
            return -1;
    }
    if (!confine(line, directory, base_fd))
        return finish(line, target, -1);
    if (base_fd >= 0) {
        if (const pak::Error error = pak::check_base(base_fd, options)) {
            cli::report_failure(error, line.base.c_str(), {}, style(line, options));
            return finish(line, target, -1);
        }
        target.set_base(base_fd, line.base);
    }
    const bool go_on = line.mode == cli::Mode::list || line.mode == cli::Mode::test;
    bool failed = false;
    bool unmatched = false;
    std::string previous;
    for (const std::string& archive : line.archives) {
        if (pak::stop_requested())
            end_as_stopped(line, target.walked() ? &target : nullptr);
        selection.forget();
        if (!run(line, archive, target, options, line.archives.size() > 1, unmatched, printer, previous,
                 unmatched_operands)) {
            if (!go_on)
                return finish(line, target, -1);
            failed = true;
        }
    }
    if (failed || unmatched)
        return finish(line, target, -1);
    // Conflicts are kept and told (finish); the rest was done.
    return finish(line, target, 0);
}

} // namespace

int main(int argc, char** argv)
{
    // A closed standard descriptor would be taken by the next file opened,
    // and what is printed there would land in it.
    if (const int error_number = pak::hold_standard_descriptors()) {
        cli::report_open_failure("/dev/null", error_number);
        return -1;
    }
    int status = run_command_line(argc, argv);
    // What did not reach standard output (a listing, -v lines, --help) is
    // a failure too, reported once at the end; a reader that went away, as
    // `| head` does, ends it quietly. A signal that comes meanwhile, with
    // every file in place, still ends the process as it asks, once every
    // name is out.
    pak::settle();
    if (const int error_number = cli::standard_output_error()) {
        if (error_number != EPIPE)
            cli::report_output_failure(error_number);
        status = -1;
    }
    pak::end_if_stopped();
    return status;
}
