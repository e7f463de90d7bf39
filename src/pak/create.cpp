#include "pak/create.h"

#include "naming/name_encoding.h"
#include "pak/copy.h"
#include "pak/name_rules.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/reader.h"
#include "pak/record.h"
#include "pak/stop.h"
#include "pak/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace pakrend::pak {

namespace {

// The last offset a record can hold.
constexpr std::uint64_t max_offset = 0xffffffffu;

// Where one entry's data comes from: a file, or the original's own bytes.
struct Piece {
    std::string file; // relative to the directory; empty: the original's bytes
    std::uint64_t offset = 0; // in the original
    std::uint64_t size = 0;
};

// Everything a new archive is, decided before a byte of it is written.
struct Plan {
    std::vector<unsigned char> table; // header and records, offsets filled in
    int original = -1;
    std::uint64_t gap_offset = 0, gap_size = 0;   // bytes between the table and the first entry
    std::vector<Piece> pieces;
    std::uint64_t tail_offset = 0, tail_size = 0; // bytes after the last entry
    std::vector<platform::FileId> inputs;         // files the archive is made of
};

void store_le32(unsigned char* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

class Opened {
public:
    explicit Opened(int fd = -1) : fd_(fd) {}
    ~Opened()
    {
        if (fd_ >= 0)
            platform::close_file(fd_);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    int& fd() { return fd_; }

private:
    int fd_;
};

// An input refused for where it leads is no file to add.
Error as_input(Error error)
{
    if (error.action == Action::write)
        error.action = Action::add;
    return error;
}

// Opens a file that is to go into the archive and measures it. A name from
// an original is resolved as extraction resolved it, beneath the directory;
// a name the user gave is opened as given.
Error open_input(const Tree& inputs, const std::string& name, bool from_original, Opened& opened,
                 platform::FileStatus& st)
{
    if (from_original) {
        if (Error error = inputs.open_for_reading(name, opened.fd()))
            return as_input(std::move(error));
    } else if (Error error = inputs.open_beneath(name, opened.fd())) {
        return as_input(std::move(error)); // it leads out of the directory
    }
    if (const int error_number = platform::status(opened.fd(), st))
        return Error::system(Action::add, error_number, name);
    if (!st.regular)
        return Error::fault(Action::add, Reason::not_regular_file, name);
    return success();
}


// Fills in every offset from the sizes, and refuses what 32 bits cannot
// reach.
Error lay_out(Plan& plan, std::uint64_t data_start, const std::string& out)
{
    std::uint64_t offset = data_start + plan.gap_size;
    for (std::size_t i = 0; i <= plan.pieces.size(); ++i) {
        if (offset > max_offset)
            return Error::fault(Action::write, Reason::too_large, out);
        store_le32(plan.table.data() + header_size + i * record_size + data_offset_offset,
                   static_cast<std::uint32_t>(offset));
        if (i < plan.pieces.size())
            offset += plan.pieces[i].size;
    }
    return success();
}

Error write_plan(const std::string& out, const Plan& plan, const Tree& inputs, bool from_original,
                 Io& io)
{
    // Written beside `out` under a temporary name, and renamed over it only
    // once complete, by a writer rooted in its directory. The archive's own
    // name must not be one of the files it is made of: a failure halfway
    // would leave nothing lost, but success would.
    const std::size_t slash = last_separator(out);
    const std::string directory = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? out : out.substr(slash + 1);
    Opened out_directory;
    if (const int error_number = platform::open_directory(directory, out_directory.fd()))
        return Error::system(Action::open, error_number, directory);
    WriterOptions writer_options;
    for (const platform::FileId& input : plan.inputs)
        writer_options.protected_files.push_back({input, Reason::overwrites_input});
    Writer writer(out_directory.fd(), std::move(writer_options), io, inputs.file_system());
    Copier copier(io);

    const auto fill = [&](int fd) -> Error {
        const Transfer put = write_all(io, fd, plan.table.data(), plan.table.size());
        if (put.error_number != 0)
            return Error::system(Action::write, put.error_number);
        if (Error error = copier.copy(plan.original, plan.gap_offset, plan.gap_size, fd))
            return error;
        for (const Piece& piece : plan.pieces) {
            if (piece.file.empty()) {
                if (Error error = copier.copy(plan.original, piece.offset, piece.size, fd))
                    return error;
                continue;
            }
            Opened input;
            platform::FileStatus st;
            if (Error error = open_input(inputs, piece.file, from_original, input, st))
                return error;
            if (st.size != piece.size)
                return Error::fault(Action::add, Reason::changed, piece.file);
            if (Error error = copier.copy(input.fd(), 0, piece.size, fd)) {
                if (error.action == Action::read) { // the input failed, not the archive
                    error.action = Action::add;
                    if (error.reason == Reason::truncated)
                        error.reason = Reason::changed;
                    error.path = piece.file;
                }
                return error;
            }
        }
        return copier.copy(plan.original, plan.tail_offset, plan.tail_size, fd);
    };
    // Always through a temporary file.
    Written written =
        writer.write_with(leaf, fill, {.replace_only = true, .unnamed = true});
    Error error = std::move(written.error);
    if (error && (error.action == Action::write || error.action == Action::open) &&
        error.path == leaf)
        error.path = out;
    return error;
}

// The files an operand stands for: itself, or, when it is a folder, every
// file beneath it by its path, in byte order of the paths, but `out` (an
// older archive being replaced). Only folders are walked into, never a
// link; a link found is added as a file named on the command line would
// be, and refused the same way; anything else is refused unopened.
Error add_operand(const Tree& inputs, const std::string& operand, const platform::FileId* out,
                  std::vector<std::string>& files)
{
    std::string folder = operand;
    while (folder.size() > 1 && last_separator(folder) == folder.size() - 1)
        folder.pop_back();
    if (folder == ".") {
        folder.clear(); // its files under their own paths, not "./a"
    } else {
        Standing standing;
        if (inputs.inspect(folder, standing) || standing.kind != Standing::Kind::directory) {
            files.push_back(operand); // opening it tells what is wrong
            return success();
        }
    }
    std::vector<std::string> found;
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> names;
        if (Error error = inputs.read_names(directory, names)) {
            // A folder that is a link after all (a junction, on Windows).
            if (error.reason == Reason::system && error.error_number == ELOOP)
                return Error::fault(Action::add, Reason::not_regular_file, directory);
            return as_input(std::move(error));
        }
        for (const std::string& name : names) {
            if (stop_requested())
                return Error::fault(Action::write, Reason::interrupted);
            std::string path = directory.empty() ? name : directory + "/" + name;
            Standing standing;
            if (Error error = inputs.inspect(path, standing))
                return as_input(std::move(error));
            // Nothing but a file or a link to one is ever opened: a device
            // may act on being opened.
            if (standing.kind == Standing::Kind::other)
                return Error::fault(Action::add, Reason::not_regular_file, path);
            // An older OUT in the folder: it is what is being replaced, not
            // one of the files.
            if (out && standing.kind == Standing::Kind::file && standing.id == *out)
                continue;
            // The work folder's record and the archives' versions of files
            // in conflict are pakrend's, not the user's files.
            if (writes_into_record(path) || is_conflict_version(path))
                continue;
            (standing.kind == Standing::Kind::directory ? pending : found).push_back(std::move(path));
        }
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return success();
}

} // namespace

Error create_archive(const std::string& out, const std::vector<std::string>& operands,
                     const CreateOptions& options, Io& io)
{
    const Tree inputs(options.directory, system_file_system(), Resolution::beneath);
    platform::FileId out_id;
    const bool out_exists = platform::identify(out, out_id) == 0;
    std::vector<std::string> files;
    for (const std::string& operand : operands)
        if (Error error = add_operand(inputs, operand, out_exists ? &out_id : nullptr, files))
            return error;

    const std::uint64_t count = std::uint64_t{files.size()} + 1;
    if (header_size + count * record_size > max_offset)
        return Error::fault(Action::write, Reason::too_large, out);
    Plan plan;
    plan.table.assign(header_size + count * record_size, 0);
    store_le32(plan.table.data() + entry_count_offset, static_cast<std::uint32_t>(count));

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (stop_requested())
            return Error::fault(Action::write, Reason::interrupted);
        const std::string& name = files[i];
        // Stored as extraction will read it back: in the names' encoding
        // where there is one (the ANSI code page on Windows), and with "/"
        // between components, which every system takes. The separators are
        // replaced first: in a double-byte code page the second byte of a
        // character may be 0x5C.
        std::string stored = name;
        if (native_rules == NameRules::windows)
            std::replace(stored.begin(), stored.end(), '\\', '/');
        if (options.naming.encoding) {
            // It must read back as itself: two names the encoding folds
            // into one (U+301C and U+FF5E are both 81 60 in code page 932)
            // would be one file when extracted, and a NUL would end it.
            std::string converted, back;
            if (!options.naming.encoding->convert_back(stored, converted) ||
                converted.find('\0') != std::string::npos ||
                !options.naming.encoding->convert(converted, back) || back != stored)
                return Error::fault(Action::add, Reason::unstorable_name, name);
            stored = std::move(converted);
        }
        if (stored.size() > name_size)
            return Error::fault(Action::add, Reason::name_too_long, name);
        if (leaves_directory(name))
            return Error::fault(Action::add, Reason::leaves_directory, name);
        // A name Windows would read another way than it is stored.
        if (native_rules == NameRules::windows && !windows_name_allowed(name))
            return Error::fault(Action::add, Reason::not_allowed_on_windows, name);
        Opened input;
        platform::FileStatus st;
        if (Error error = open_input(inputs, name, false, input, st))
            return error;
        // A name of exactly 28 bytes fills its field with no NUL, as the
        // reader takes it.
        std::memcpy(plan.table.data() + header_size + i * record_size, stored.data(), stored.size());
        plan.pieces.push_back({name, 0, st.size});
        plan.inputs.push_back(st.id);
    }
    if (Error error = lay_out(plan, plan.table.size(), out))
        return error;
    return write_plan(out, plan, inputs, false, io);
}

Error rebuild_archive(const std::string& out, int original, const CreateOptions& options, Io& io)
{
    Reader source;
    if (Error error = source.open(original, io))
        return error;
    const EntryTable& table = source.table();
    const std::uint32_t count = table.entry_count();
    const std::uint64_t table_end = header_size + std::uint64_t{count} * record_size;

    Plan plan;
    plan.original = original;
    plan.inputs.push_back(source.id());
    // The original's header and records as stored; only the offsets change.
    plan.table.resize(table_end);
    std::memcpy(plan.table.data(), table.header().reserved.data(), table.header().reserved.size());
    store_le32(plan.table.data() + entry_count_offset, count);
    for (std::uint32_t i = 0; i < count; ++i)
        std::memcpy(plan.table.data() + header_size + std::uint64_t{i} * record_size,
                    table.record_bytes(i), record_size);

    if (source.file_count() == 0) {
        // No entry takes bytes from a file: the original is the new archive,
        // its closing offset included, whatever it says.
        plan.tail_offset = table_end;
        plan.tail_size = source.size() - table_end;
        return write_plan(out, plan, Tree(options.directory, system_file_system(), Resolution::beneath),
                          true, io);
    }
    // Of entries that extraction wrote to one file, only the last left its
    // bytes there: that one takes the file, and the others keep their own.
    std::vector<std::string> names(source.file_count());
    std::unordered_map<std::string, std::uint32_t> last_of;
    for (std::uint32_t index = 0; index < source.file_count(); ++index) {
        Entry entry;
        if (Error error = source.entry(index, entry))
            return error;
        if (Error error = output_name(options.naming, index, entry.name, names[index]))
            return error;
        last_of[file_key(names[index])] = index;
    }

    const std::uint64_t first = table.record(0).data_offset;
    const std::uint64_t last = table.record(count - 1).data_offset;
    if (first < table_end)
        return Error::fault(Action::read, Reason::overlapping_data);
    if (last > source.size())
        return Error::fault(Action::read, Reason::truncated);
    plan.gap_offset = table_end;
    plan.gap_size = first - table_end;
    plan.tail_offset = last;
    plan.tail_size = source.size() - last;

    const Tree inputs(options.directory, system_file_system(), Resolution::beneath);
    for (std::uint32_t index = 0; index < source.file_count(); ++index) {
        Entry entry;
        (void)source.entry(index, entry); // checked above
        const std::string& name = names[index];
        if (last_of[file_key(name)] != index) {
            plan.pieces.push_back({"", entry.offset, entry.size});
            continue;
        }
        Opened input;
        platform::FileStatus st;
        Error error = open_input(inputs, name, true, input, st);
        if (error && error.action == Action::open && error.error_number == ENOENT &&
            options.keep_missing) {
            plan.pieces.push_back({"", entry.offset, entry.size});
            continue;
        }
        if (error)
            return error;
        plan.pieces.push_back({name, 0, st.size});
        plan.inputs.push_back(st.id);
    }
    if (Error error = lay_out(plan, table_end, out))
        return error;
    return write_plan(out, plan, inputs, true, io);
}

} // namespace pakrend::pak
