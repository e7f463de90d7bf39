// extract_archive, list_archive and test_archive, and the walk in table
// order. The walk on several threads is in parallel_walk.cpp.
#include "pak/pak_archive.h"

#include "naming/encoding_guess.h"
#include "naming/image_names.h"
#include "naming/name_encoding.h"
#include "naming/selection.h"
#include "pak/copy.h"
#include "pak/file_system.h"
#include "pak/named_entries.h"
#include "pak/name_rules.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/stop.h"
#include "pak/walk.h"

#include <algorithm>
#include <cassert>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pakrend::pak {

int open_archive(const std::string& path, int& fd)
{
    return platform::open_file(path, fd);
}

bool names_device(const std::string& path)
{
    return native_rules == NameRules::windows && names_windows_device(path);
}

int expand_operand(int directory, const std::string& operand, std::vector<std::string>& paths)
{
    return platform::expand_wildcards(directory, operand, paths);
}

int open_output_directory(const std::string& path, int& fd)
{
    return platform::open_directory(path, fd);
}

void make_output_directory(const std::string& path)
{
    platform::make_directories(path);
}

void close_file(int fd)
{
    platform::close_file(fd);
}

int current_directory()
{
    return platform::current_directory;
}

// A name as the file system will take it: "." and empty components dropped,
// so that "./x", "x" and "sub//x", "sub/x" are seen as one name.
std::string canonical(std::string_view name)
{
    std::string out;
    canonical_into(name, out);
    return out;
}

std::string file_key(std::string_view name)
{
    std::string key = canonical(name);
    return native_rules == NameRules::windows ? platform::case_folded(std::move(key)) : key;
}

void canonical_into(std::string_view name, std::string& out)
{
    out.clear();
    for_each_component(name, [&](std::string_view part, std::string_view) {
        if (!out.empty())
            out += '/';
        out += part;
        return 0;
    });
}

Error output_name(const ExtractOptions& options, std::uint32_t index, std::string_view stored,
                  std::string& out)
{
    std::string converted;
    std::string_view name = stored;
    if (options.encoding) {
        // A converted name may also hold a NUL (UTF-7 can say one), which
        // the file system would take as its end.
        if (!options.encoding->convert(stored, converted) ||
            converted.find('\0') != std::string::npos) {
            Error error = Error::fault(Action::read, Reason::bad_name);
            error.entry = index;
            error.stored_name = stored;
            return error;
        }
        name = converted;
    }
    if (options.rename_images)
        out = naming::disambiguate_image_name(name);
    else
        out.assign(name); // into the caller's buffer: walks call this for every entry
    if (options.plan)
        options.plan->place(out);
    // Only an entry that is taken: one left out may be left out for this.
    if (options.shift_jis_suspected && native_rules == NameRules::windows &&
        naming::splits_shift_jis_letter(stored) && taken(options, index, out))
        return Error::fault(Action::write, Reason::split_letter, out);
    return success();
}

Outcome outcome_of(Written::Status status)
{
    switch (status) {
    case Written::Status::written: return Outcome::written;
    case Written::Status::kept: return Outcome::kept;
    case Written::Status::unchanged: return Outcome::unchanged;
    case Written::Status::staged:
    case Written::Status::unnamed:
    case Written::Status::failed: break;
    }
    assert(!"not a final status");
    return Outcome::written;
}

void tell(Progress& progress, Outcome outcome, std::string_view name)
{
    switch (outcome) {
    case Outcome::kept: progress.kept(name); break;
    default: progress.written(name); break;
    }
}

void tell_made(Progress& progress, std::uint32_t index, const Written& written)
{
    if (written.status == Written::Status::written && written.made.status.times)
        progress.made(index, written.made.status, written.made.file);
}

bool taken(const ExtractOptions& options, std::uint32_t index, std::string_view name)
{
    return (!options.plan || (!options.plan->leaves(name) && !options.plan->leaves_entry(index))) &&
           (!options.selection || options.selection->takes(options.plan ? options.plan->origin(name) : name));
}

void count_done(const ExtractOptions& options, const Entry& entry)
{
    if (Tally* tally = options.tally) {
        tally->entries_done.fetch_add(1, std::memory_order_relaxed);
        tally->bytes_done.fetch_add(entry.size, std::memory_order_relaxed);
    }
}

Error extract_in_order(const Walk& walk, std::uint32_t from)
{
    Writer writer(walk.directory, walk.writer_options, walk.io, walk.file_system);
    std::string name;
    for (std::uint32_t index = from; index < walk.reader.file_count(); ++index) {
        Entry entry;
        if (Error error = walk.reader.entry(index, entry))
            return error;
        if (Error error = output_name(walk.options, index, entry.name, name))
            return error;
        if (!taken(walk.options, index, name))
            continue;
        const WriteMode mode{.replace_only = walk.options.plan && walk.options.plan->replaces(name)};
        Written written = writer.write(name, walk.reader.fd(), entry.offset, entry.size, mode);
        if (written.status == Written::Status::failed)
            return std::move(written.error);
        count_done(walk.options, entry);
        if (Progress* progress = walk.options.progress) {
            tell_made(*progress, index, written);
            tell(*progress, outcome_of(written.status), name);
        }
    }
    return success();
}

namespace {

// The archive's reader: the one `options` gives, read already from the
// same descriptor, or `own`, read now.
Error reader_of(int archive, const ExtractOptions& options, Io& io, Reader& own, const Reader*& reader)
{
    reader = options.reader && options.reader->fd() == archive ? options.reader : &own;
    return reader == &own ? own.open(archive, io) : success();
}

} // namespace

Error extract_archive(int archive, int directory, const ExtractOptions& options, Io& io)
{
    Reader own;
    const Reader* given = nullptr;
    if (Error error = reader_of(archive, options, io, own, given))
        return error;
    const Reader& reader = *given;
    // The archive being read, under any name, and every other archive the
    // command line names: an entry replacing one that is still to be read
    // would be extracted in its place.
    WriterOptions writer_options;
    writer_options.keep_existing = options.keep_existing;
    writer_options.make_dirs = options.make_dirs;
    writer_options.file_mode = options.file_mode;
    writer_options.directory_mode = options.directory_mode;
    writer_options.kernel_above = options.kernel_above;
    writer_options.watcher = options.watcher;
    writer_options.status_of_written = options.progress && options.progress->stamps_written();
    writer_options.protected_files.push_back({reader.id(), Reason::overwrites_archive});
    FileSystem& file_system = options.file_system ? *options.file_system : system_file_system();
    // An archive that cannot be looked at by its path is one the walk
    // cannot reach by that path either, and its own run says why.
    for (const std::string& path : options.protected_archives) {
        platform::FileId id;
        if (file_system.identify(path, id) == 0)
            writer_options.protected_files.push_back({id, Reason::overwrites_archive});
    }
    // The sweep of leftover temporaries leaves every name of this archive
    // and of the folder's own that is named like one; worked out the first
    // time a leftover is found, which is seldom, so that no run pays for it
    // otherwise.
    struct Spared {
        std::once_flag once;
        std::vector<std::string> leaves;
    };
    const auto spared = std::make_shared<Spared>();
    writer_options.spared = [spared, &reader, &options](std::string_view leaf) {
        std::call_once(spared->once, [&] {
            ExtractOptions naming;
            naming.rename_images = options.rename_images;
            naming.encoding = options.encoding;
            const auto add = [&](std::string_view name) {
                std::string_view last;
                for_each_component(name, [&](std::string_view part, std::string_view) {
                    last = part;
                    return 0;
                });
                if (temporary_owner(last) != 0)
                    spared->leaves.push_back(platform::case_folded(std::string(last)));
            };
            std::string name;
            for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
                Entry entry;
                if (!reader.entry(index, entry) && !output_name(naming, index, entry.name, name))
                    add(name);
            }
            for (const std::string& own : options.own_temporary_names)
                add(own);
        });
        const std::string folded = platform::case_folded(std::string(leaf));
        return std::find(spared->leaves.begin(), spared->leaves.end(), folded) != spared->leaves.end();
    };
    if (Tally* tally = options.tally) {
        // The totals: the sizes from the table alone, or, with a selection,
        // of the entries it takes, by their names.
        std::uint64_t entries = 0, bytes = 0;
        std::string name;
        for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
            Entry entry;
            if (reader.entry(index, entry) ||
                ((options.selection || options.plan) && (output_name(options, index, entry.name, name) || !taken(options, index, name))))
                continue; // the walk tells what is wrong
            ++entries;
            bytes += entry.size;
        }
        tally->entries = entries;
        tally->bytes = bytes;
        writer_options.moving = &tally->moving;
    }
    const Walk walk{reader, directory, options, io, file_system, std::move(writer_options)};
    if (options.jobs == 1 || reader.file_count() < 2)
        return extract_in_order(walk);
    return extract_in_parallel(walk);
}

namespace {

// Reads `archive` and hands `each` every entry with its output name, up to
// the first fault, which it returns; or the first error `each` returns.
template <typename Each>
Error for_each_named_entry(int archive, const ExtractOptions& options, Io& io, Each each)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    std::string name;
    for (std::uint32_t index = 0; index < reader.file_count(); ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        if (Error error = output_name(options, index, entry.name, name))
            return error;
        if (!taken(options, index, name))
            continue;
        if (Error error = each(name, entry))
            return error;
    }
    return success();
}

} // namespace

Error list_archive(int archive, const ExtractOptions& options, Listing& listing, Io& io)
{
    return for_each_named_entry(archive, options, io, [&](const std::string& name, const Entry& entry) {
        listing.entry(name, entry);
        return success();
    });
}

Error test_archive(int archive, const ExtractOptions& options, Listing* checked, Io& io)
{
    return for_each_named_entry(archive, options, io, [&](const std::string& name, const Entry& entry) {
        Error error = check_output_name(name);
        if (!error && checked)
            checked->entry(name, entry);
        return error;
    });
}

Error sample_names(int archive, std::size_t most, std::vector<std::string>& names, Io& io)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    for (std::uint32_t index = 0; index < reader.file_count() && names.size() < most; ++index) {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        names.emplace_back(entry.name);
    }
    return success();
}

Expected<std::vector<CaseAlias>> case_aliases(int archive, const ExtractOptions& options, Io& io)
{
    Reader own;
    const Reader* given = nullptr;
    if (Error error = reader_of(archive, options, io, own, given))
        return error;
    const Reader& reader = *given;
    // Each entry taken as a hash of its folded name, its index in the low
    // bits, sorted: 8 bytes an entry, and names made again only for the
    // entries of one hash, which are then in table order.
    const std::uint32_t count = reader.file_count();
    const std::uint64_t index_mask = (std::uint64_t{1} << std::bit_width(count)) - 1;
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    std::string name, plain, folded;
    // Into the buffers given, reused from entry to entry.
    const auto fold = [&](std::uint32_t index, std::string& canonical_name, std::string& folded_name) -> Error {
        Entry entry;
        if (Error error = reader.entry(index, entry))
            return error;
        if (Error error = output_name(options, index, entry.name, name))
            return error;
        canonical_into(name, canonical_name);
        folded_name.assign(canonical_name);
        folded_name = platform::case_folded(std::move(folded_name));
        return success();
    };
    for (std::uint32_t index = 0; index < count; ++index) {
        if (Error error = fold(index, plain, folded))
            return error;
        if (taken(options, index, name))
            keys.push_back((std::hash<std::string>{}(folded) & ~index_mask) | index);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<std::uint32_t, CaseAlias>> found; // by the later entry's index
    std::string other_plain, other_folded;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if ((keys[i] & ~index_mask) != (keys[i - 1] & ~index_mask))
            continue;
        const auto earlier = static_cast<std::uint32_t>(keys[i - 1] & index_mask);
        const auto later = static_cast<std::uint32_t>(keys[i] & index_mask);
        if (fold(earlier, other_plain, other_folded) || fold(later, plain, folded))
            continue; // each was named above
        if (other_folded == folded && other_plain != plain)
            found.push_back({later, {other_plain, plain}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CaseAlias> aliases;
    aliases.reserve(found.size());
    for (auto& [later, alias] : found)
        aliases.push_back(std::move(alias));
    return aliases;
}

bool one_file(int directory, const std::string& a, const std::string& b)
{
    const Tree tree(directory, system_file_system(), Resolution::beneath);
    platform::FileId ids[2];
    const std::string* names[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        int fd = -1;
        if (tree.open_for_reading(*names[i], fd))
            return false;
        platform::FileStatus st;
        const int result = platform::status(fd, st);
        platform::close_file(fd);
        if (result != 0)
            return false;
        ids[i] = st.id;
    }
    return ids[0] == ids[1];
}

static_assert(ExtractOptions{}.kernel_above == buffer_cap);

Error write_entries_to(int archive, int out, const ExtractOptions& options, Io& io)
{
    Copier copier(io, buffer_cap, nullptr, options.kernel_above);
    return for_each_named_entry(archive, options, io, [&](const std::string& name, const Entry& entry) {
        Error error = copier.copy(archive, entry.offset, entry.size, out);
        if (!error && options.progress)
            options.progress->written(name);
        return error;
    });
}


Error check_base(int archive, const ExtractOptions& naming, Io& io)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    ExtractOptions names;
    names.rename_images = naming.rename_images;
    names.encoding = naming.encoding;
    const NamedEntries entries(reader, names);
    for (std::uint32_t i = 0; i < entries.count(); ++i)
        if (Error error = check_output_name(entries[i].name))
            return error;
    return entries.fault(); // after every name before it was checked
}

} // namespace pakrend::pak
