// extract_archive, list_archive and test_archive, and the walk in table
// order. The walk on several threads is in parallel_walk.cpp.
#include "pak/pak_archive.h"

#include "naming/image_names.h"
#include "naming/name_encoding.h"
#include "naming/selection.h"
#include "pak/copy.h"
#include "pak/file_system.h"
#include "pak/name_rules.h"
#include "pak/path_components.h"
#include "pak/platform.h"
#include "pak/stop.h"
#include "pak/walk.h"

#include <string>

namespace pakrend::pak {

int open_archive(const std::string& path, int& fd)
{
    return platform::open_file(path, fd);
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
            Error error = Error::fault(Action::read, Reason::bad_name, stored);
            error.entry = index;
            return error;
        }
        name = converted;
    }
    if (options.rename_images)
        out = naming::disambiguate_image_name(name);
    else
        out.assign(name); // into the caller's buffer: walks call this for every entry

    return success();
}

bool taken(const ExtractOptions& options, std::string_view name)
{
    return !options.selection || options.selection->takes(name);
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
        if (!taken(walk.options, name))
            continue;
        Written written = writer.write(name, walk.reader.fd(), entry.offset, entry.size);
        if (written.status == Written::Status::failed)
            return std::move(written.error);
        if (Progress* progress = walk.options.progress) {
            if (written.status == Written::Status::kept)
                progress->kept(name);
            else
                progress->written(name);
        }
    }
    return success();
}

Error extract_archive(int archive, int directory, const ExtractOptions& options, Io& io)
{
    Reader reader;
    if (Error error = reader.open(archive, io))
        return error;
    // The archive being read, under any name, and every other archive the
    // command line names: an entry replacing one that is still to be read
    // would be extracted in its place.
    WriterOptions writer_options;
    writer_options.keep_existing = options.keep_existing;
    writer_options.make_dirs = options.make_dirs;
    writer_options.protected_files.push_back({reader.id(), Reason::overwrites_archive});
    for (const std::string& path : options.protected_archives) {
        platform::FileId id;
        if (platform::identify(path, id) == 0)
            writer_options.protected_files.push_back({id, Reason::overwrites_archive});
    }
    FileSystem& file_system = options.file_system ? *options.file_system : system_file_system();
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
        if (!taken(options, name))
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

Error test_archive(int archive, const ExtractOptions& options, Io& io)
{
    return for_each_named_entry(archive, options, io, [](const std::string& name, const Entry&) {
        return check_output_name(name);
    });
}

Error write_entries_to(int archive, int out, const ExtractOptions& options, Io& io)
{
    Copier copier(io);
    return for_each_named_entry(archive, options, io, [&](const std::string&, const Entry& entry) {
        return copier.copy(archive, entry.offset, entry.size, out);
    });
}

} // namespace pakrend::pak
