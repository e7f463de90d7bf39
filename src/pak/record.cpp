/*
 * Turns a record of extracted files, and the journal of a run's writes, into checksummed text and
 * back, and keeps both as files in a folder of their own. Loading goes from bytes to the version
 * line, then the end line's hash, then the single lines, and the first fault found ends it.
 * Storing formats into a temporary file that is renamed over the old one. Files are held sorted by
 * name, which lookup and merging rely on, and each refers to its archive by position in the
 * archive list.
 */
#include "pak/record.h"

#include "pak/path_components.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <string>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

namespace pakrend::pak {

namespace {

// The parsers take the length as sizeof less one, because the array also holds the terminating
// zero.
constexpr char version_line[] = "pakrend record ";
constexpr char record_temporary_prefix[] = "record.new-";
constexpr char journal_temporary_prefix[] = "journal.new-";
// As the option form makes the files and folders it extracts (the umask
// decides): the record is part of the user's work folder.
constexpr unsigned record_directory_mode = 0777;
constexpr unsigned record_file_mode = 0666;
// The most a record may hold: far above any archive's table, and small
// enough to be read whole.
constexpr std::uint64_t record_most = std::uint64_t{1} << 31;

// The control bytes include tab and newline, which part the fields and lines, so no name can break
// a line or imitate the end line. Bytes from 0x80 up pass as they are, which leaves UTF-8 names
// readable.
bool needs_escape(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f || byte == '\\';
}

void escape_into(std::string_view bytes, std::string& out)
{
    // Most names have nothing to escape: taken whole.
    if (std::none_of(bytes.begin(), bytes.end(), [](char c) { return needs_escape(static_cast<unsigned char>(c)); })) {
        out += bytes;
        return;
    }
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (needs_escape(byte)) {
            // Always a backslash and three octal digits: a newline (10) becomes \012, a backslash
            // (92) becomes \134 and 0x7f (127) becomes \177. The fixed length lets a digit follow
            // an escape without being taken for part of it.
            out += '\\';
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        } else {
            out += c;
        }
    }
}

// Accepts just what escape_into can write, so each name has one spelling in the file. On false,
// `out` may hold the part read so far.
bool unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false; // written escaped, always
        if (byte != '\\') {
            out += text[i];
            continue;
        }
        // The backslash itself and three digits have to be there before they are looked at.
        if (text.size() - i < 4)
            return false;
        unsigned value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const char digit = text[i + k];
            if (digit < '0' || digit > '7')
                return false;
            value = value * 8 + static_cast<unsigned>(digit - '0');
        }
        // Three octal digits reach 511 (\777), more than a byte holds.
        if (value > 0xff)
            return false;
        const auto escaped = static_cast<unsigned char>(value);
        // For example \101 would be a plain 'A', which escape_into writes as itself.
        if (!(escaped < 0x20 || escaped == 0x7f || escaped == '\\'))
            return false; // the record escapes nothing else, so it was not written so
        out += static_cast<char>(escaped);
        // Past the three digits; the loop's own step passes the backslash.
        i += 3;
    }
    return true;
}

// Reads a whole field as one decimal number: "0" is taken, while "", "007", "+7" and "7x" are
// refused, as is a value too large for Integer. With no leading zeros, a number has one spelling,
// as append_number writes it.
template <typename Integer>
bool number(std::string_view text, Integer& out)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0') || text[0] == '+')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Gives at least one field, even for an empty line, so callers may look at the first without
// checking. Empty fields count too: "a", a tab and nothing more are two fields. The views point
// into `line` and live no longer than its text.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// A number in decimal, appended without a string of its own: the record
// has several on each of its lines.
template <typename Number>
void append_number(Number number, std::string& out)
{
    // A 64-bit number takes at most 20 characters, sign included, so to_chars cannot run out of
    // room here.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// An archive line, as the record and the journal write it.
void append_archive_line(const RecordedArchive& archive, std::string& out)
{
    out += "archive\t" + archive.identity.hex() + '\t' + std::to_string(archive.size) + '\t';
    escape_into(archive.path, out);
    out += '\n';
}

// An archive line's fields read back: false when one is bad.
bool parse_archive_line(const std::vector<std::string_view>& fields, RecordedArchive& out)
{
    // The fields are indexed unchecked: callers make sure there are four first.
    return ContentHash::from_hex(fields[1], out.identity) && number(fields[2], out.size) &&
           unescape(fields[3], out.path);
}

// What a file line and a journal's write line start with, after their
// first field: the bytes' hash, their size and the archive's number, each
// followed by a tab.
void append_bytes_fields(const RecordedFile& file, std::string& out)
{
    file.hash.hex_into(out);
    out += '\t';
    append_number(file.size, out);
    out += '\t';
    append_number(file.archive, out);
    out += '\t';
}

// Five numbers with colons between them, in the order size, device, file, modified, changed, as in
// 120:5:77:1000:1001. A lone dash stands for no stamp. parse_stamp reads the same order back.
void append_stamp(const Stamp& stamp, std::string& out)
{
    if (!stamp.known) {
        out += '-';
        return;
    }
    append_number(stamp.size, out);
    out += ':';
    append_number(stamp.id.device, out);
    out += ':';
    append_number(stamp.id.file, out);
    out += ':';
    append_number(stamp.modified, out);
    out += ':';
    append_number(stamp.changed, out);
}

bool parse_stamp(std::string_view text, Stamp& out)
{
    out = {};
    if (text == "-")
        return true;
    std::string_view parts[5];
    for (int i = 0; i < 5; ++i) {
        const std::size_t colon = text.find(':');
        // The first four parts must have a colon after them and the fifth must not, so too few
        // parts and too many are both refused.
        if ((colon == std::string_view::npos) != (i == 4))
            return false;
        // For the last part `colon` is npos, and substr then takes all that is left.
        parts[i] = text.substr(0, colon);
        if (colon != std::string_view::npos)
            text.remove_prefix(colon + 1);
    }
    // Set before the numbers are checked, so on a false result `out` must not be used.
    out.known = true;
    return number(parts[0], out.size) && number(parts[1], out.id.device) && number(parts[2], out.id.file) &&
           number(parts[3], out.modified) && number(parts[4], out.changed);
}

RecordFault damaged(std::size_t line, const std::string& what)
{
    RecordFault fault;
    fault.kind = RecordFault::Kind::damaged;
    fault.detail = "line " + std::to_string(line) + ": " + what;
    return fault;
}

RecordFault system_fault(int error_number)
{
    RecordFault fault;
    fault.kind = RecordFault::Kind::system;
    fault.error_number = error_number;
    return fault;
}


// The file lines of a record, or a piece of them, read into `out` up to
// the first that is bad (or is no file line): where it starts, and what
// is wrong with it.
struct FileLines {
    RecordedFiles out;
    std::size_t bad_at = std::string_view::npos;
    const char* bad = nullptr;
};

// Stops at the first bad line and leaves the good ones before it in `lines.out`. The text must be
// whole lines, each with its newline, as stepping to the next line counts on finding one. Line
// numbers are left to the caller, since a piece does not know how many lines stand before it.
void read_file_lines(std::string_view text, std::size_t archives, FileLines& lines)
{
    std::string name;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        const std::string_view line = text.substr(at, newline - at);
        const std::vector<std::string_view> fields = fields_of(line);
        ContentHash hash;
        std::uint64_t size = 0;
        std::uint32_t archive = 0;
        Stamp stamp;
        // The number of fields is checked before the others are indexed.
        if (fields[0] != "file" || fields.size() != 6) {
            lines.bad = "unexpected line";
        } else if (!ContentHash::from_hex(fields[1], hash) || !number(fields[2], size) ||
                   !number(fields[3], archive) || archive >= archives || !parse_stamp(fields[4], stamp) ||
                   !unescape(fields[5], name) || name.empty() || name.size() > RecordedFiles::name_most) {
            lines.bad = "bad file line";
        } else if (!lines.out.empty() && !(lines.out.name(lines.out[lines.out.size() - 1]) < name)) {
            lines.bad = "files out of order";
        }
        if (lines.bad) {
            lines.bad_at = at;
            return;
        }
        lines.out.add(name, hash, size, archive, stamp);
        at = newline + 1;
    }
}

// The file lines of a record (`text`, whole lines from `offset` in the
// record), in pieces on several threads: a record of many thousand files
// is read on every run into the folder. As read in one piece: the first
// bad line, in order, is the fault.
RecordFault read_all_file_lines(std::string_view record, std::size_t offset, std::size_t archives,
                                RecordedFiles& out)
{
    const std::string_view text = record.substr(offset);
    // Below 512 KiB everything is one piece and no thread is started. 1 MiB makes four pieces if
    // there are four CPUs to use; eight is the most, however large the text.
    constexpr std::size_t piece_least = std::size_t{256} << 10;
    const std::size_t wanted = std::clamp<std::size_t>(text.size() / piece_least, 1, std::clamp(platform::usable_cpus(), 1u, 8u));
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 1; i < wanted; ++i) {
        // Each cut is moved on to the end of a line. It is looked for no earlier than the last
        // piece's start, so a very long line makes fewer pieces, not an empty one or half a line.
        const std::size_t newline = text.find('\n', std::max(starts.back(), text.size() / wanted * i));
        if (newline == std::string_view::npos || newline + 1 >= text.size())
            break;
        starts.push_back(newline + 1);
    }
    // The end of the text closes the last piece: n pieces have n + 1 borders.
    starts.push_back(text.size());
    // Sized before any thread starts and not resized after, since each thread writes into its own
    // element by reference.
    std::vector<FileLines> pieces(starts.size() - 1);
    const auto read_piece = [&](std::size_t i) {
        read_file_lines(text.substr(starts[i], starts[i + 1] - starts[i]), archives, pieces[i]);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        try {
            threads.emplace_back(read_piece, i);
        } catch (const std::system_error&) {
            read_piece(i); // no thread to be had: here
        }
    }
    // The first piece is read on this thread, and the others are joined before any result is
    // looked at.
    read_piece(0);
    for (std::thread& thread : threads)
        thread.join();
    std::size_t count = 0;
    for (const FileLines& piece : pieces)
        count += piece.out.size();
    // Pieces are joined in the order of the text, so an earlier piece's fault is reported before a
    // later one's, whichever thread ended first.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        FileLines& piece = pieces[i];
        // A piece's first line after the last line before it.
        if (!piece.out.empty() && !out.empty() && !(out.name(out[out.size() - 1]) < piece.out.name(piece.out[0]))) {
            // The piece's first line is wrong here, which comes before any fault found further
            // inside it, so this one replaces it.
            piece.bad_at = 0;
            piece.bad = "files out of order";
        }
        if (piece.bad) {
            const std::size_t bad_at = offset + starts[i] + piece.bad_at;
            // Lines are counted only once there is a fault: the newlines before the bad line, and
            // one for the line itself.
            return damaged(static_cast<std::size_t>(std::count(record.begin(), record.begin() + bad_at, '\n')) + 1,
                           piece.bad);
        }
        if (i == 0) {
            out = std::move(piece.out); // the others' names copied after its own
            // No bytes are reserved for names, only places for the files of all pieces.
            out.reserve(count, 0);
            continue;
        }
        for (const RecordedFile& file : piece.out)
            out.add_from(piece.out, file);
        // Frees the piece once it is copied, so that the memory held twice shrinks as the joining
        // goes on.
        piece.out = RecordedFiles{};
    }
    return {};
}

} // namespace

// Only a regular file gives a known stamp; for anything else the fields are filled in but count
// for nothing.
Stamp stamp_of(const Standing& standing)
{
    Stamp stamp;
    stamp.known = standing.kind == Standing::Kind::file;
    stamp.size = standing.size;
    stamp.id = standing.id;
    stamp.modified = standing.modified;
    stamp.changed = standing.changed;
    return stamp;
}

// The file must have been modified strictly before the record was written. With both at time 1000,
// a change made after the stamp was taken could carry the same time, so the answer is false and
// the file has to be read.
bool unchanged_by_stamp(const Stamp& recorded, const Standing& now, std::int64_t record_written)
{
    return recorded.known && now.kind == Standing::Kind::file && stamp_of(now) == recorded &&
           now.modified < record_written;
}

RecordedFile& RecordedFiles::add(std::string_view name, const ContentHash& hash, std::uint64_t size,
                                 std::uint32_t archive, const Stamp& stamp)
{
    name = name.substr(0, name_most); // never longer: see name_most
    // A name lies whole in one buffer, and its offset has to fit 32 bits, so a buffer that would
    // grow past 0xffffffff bytes is left and another begun.
    if (names_.empty() || names_.back().size() + name.size() > 0xffffffff)
        names_.emplace_back();
    // The position has the buffer's number in its upper 32 bits and the offset in its lower:
    // offset 10 in buffer 2 is 2 * 4294967296 + 10 = 8589934602. It is worked out before the name
    // is appended, while the buffer's size is still where the name will start.
    RecordedFile& file = add_named((names_.size() - 1) << 32 | names_.back().size(), name.size(), size);
    names_.back().append(name);
    file.hash = hash;
    file.archive = archive;
    // Comes after the size is set, because set_stamp compares the stamp's size with the file's.
    set_stamp(file, stamp);
    return file;
}

// Takes over a whole buffer of names and returns the position of its first byte. A name that
// starts k bytes into it is at the returned value plus k, which is what add_named expects.
std::uint64_t RecordedFiles::take_names(std::string names)
{
    if (names_.size() < 0xffff) {
        names_.push_back(std::move(names));
        return (names_.size() - 1) << 32;
    }
    // No place for another buffer: the names copied to the end of the
    // last, or of one more.
    if (names_.back().size() + names.size() > 0xffffffff)
        names_.emplace_back();
    const std::uint64_t at = (names_.size() - 1) << 32 | names_.back().size();
    names_.back() += names;
    return at;
}

// Adds a file whose name is placed by the caller, at `name_at` in this object's buffers. Hash,
// archive and stamp are left for the caller to fill in. The reference holds only until the next
// file is added, which may move them all.
RecordedFile& RecordedFiles::add_named(std::uint64_t name_at, std::size_t name_size, std::uint64_t size)
{
    RecordedFile& file = files_.emplace_back();
    file.name_at = name_at;
    file.name_size = std::min(name_size, name_most);
    file.size = size;
    return file;
}

// The name is copied, as a position means nothing outside the buffers it was made for. The device
// is looked up anew for the same reason: its index belongs to `from`.
void RecordedFiles::add_from(const RecordedFiles& from, const RecordedFile& file)
{
    add(from.name(file), file.hash, file.size, file.archive, from.stamp(file));
}

Stamp RecordedFiles::stamp(const RecordedFile& file) const
{
    if (file.device == no_device)
        return {};
    // The stamp's size is not stored apart: set_stamp keeps a stamp only if its size is the
    // file's.
    return {true, file.size, {devices_[file.device], file.file_id}, file.modified, file.changed};
}

void RecordedFiles::set_stamp(RecordedFile& file, const Stamp& stamp)
{
    // A stamp of another size describes other contents than those recorded, so it is dropped as if
    // unknown.
    if (!stamp.known || stamp.size != file.size) {
        file.device = no_device;
        file.file_id = 0;
        file.modified = file.changed = 0;
        return;
    }
    file.device = device_index(stamp.id.device);
    file.file_id = stamp.id.file;
    file.modified = stamp.modified;
    file.changed = stamp.changed;
}

// As set_stamp, but returns false and changes nothing if the stamp's device is not in the list
// yet, so the shared list never grows here. A stamp that would be dropped anyway needs no device,
// and gives true.
bool RecordedFiles::try_set_stamp(RecordedFile& file, const Stamp& stamp)
{
    if (stamp.known && stamp.size == file.size &&
        std::find(devices_.begin(), devices_.end(), stamp.id.device) == devices_.end())
        return false;
    set_stamp(file, stamp);
    return true;
}

// Files hold an index into devices_, so entries are only added at the end and never moved: taking
// one out would give other files the wrong device.
std::uint32_t RecordedFiles::device_index(std::uint64_t device)
{
    const auto at = std::find(devices_.begin(), devices_.end(), device);
    if (at != devices_.end())
        return static_cast<std::uint32_t>(at - devices_.begin());
    devices_.push_back(device);
    return static_cast<std::uint32_t>(devices_.size() - 1);
}

void RecordedFiles::reserve(std::size_t files, std::size_t name_bytes)
{
    files_.reserve(files);
    if (name_bytes > 0) {
        if (names_.empty())
            names_.emplace_back();
        names_.back().reserve(names_.back().size() + name_bytes);
    }
}

bool RecordedFiles::sorted() const
{
    // Equal neighbours pass as sorted; Record::update drops those itself.
    for (std::size_t i = 1; i < files_.size(); ++i)
        if (name(files_[i]) < name(files_[i - 1]))
            return false;
    return true;
}

// Needs `files` sorted by name. The pointer is into that list and does not outlast a change to it
// by update or forget.
const RecordedFile* Record::find(std::string_view name) const
{
    const auto at = std::lower_bound(files.begin(), files.end(), name, [&](const RecordedFile& file, std::string_view key) {
        return files.name(file) < key;
    });
    return at != files.end() && files.name(*at) == name ? &*at : nullptr;
}

bool Record::knows_beneath(std::string_view folder) const
{
    // The names beneath `folder` sort together, from the first at or
    // after "folder/".
    const std::string prefix = std::string(folder) + '/';
    // The slash belongs to the key: for "a/b", the name "a/bc" does not count, and neither does a
    // file named "a/b" itself.
    const auto at = std::lower_bound(files.begin(), files.end(), prefix, [&](const RecordedFile& file, std::string_view key) {
        return files.name(file) < key;
    });
    return at != files.end() && files.name(*at).starts_with(prefix);
}

// Merges two sorted lists into one, an update replacing the old entry of the same name. The
// archive numbers of `updates` are taken as they are, so they must already be positions in this
// record's `archives`.
void Record::update(RecordedFiles updates)
{
    if (updates.empty())
        return;
    std::vector<RecordedFile>& news = updates.files();
    const auto by_name = [&](const RecordedFile& a, const RecordedFile& b) { return updates.name(a) < updates.name(b); };
    // Stable, so that entries of one name stay in the order they were added and the last is the
    // latest.
    if (!updates.sorted())
        std::stable_sort(news.begin(), news.end(), by_name);
    // The last of each name counts: kept in place, the others dropped.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < news.size(); ++i) {
        // Skips an entry if the next has the same name: a, b1, b2 becomes a, b2. Sorting has put
        // equal names side by side.
        if (i + 1 < news.size() && updates.name(news[i + 1]) == updates.name(news[i]))
            continue;
        news[kept++] = news[i];
    }
    news.resize(kept);
    if (files.empty()) {
        files = std::move(updates);
        return;
    }
    RecordedFiles merged;
    merged.reserve(files.size() + news.size(), 0);
    auto old = files.begin();
    for (const RecordedFile& file : news) {
        // Old files that sort before this update go in first, so `merged` comes out sorted without
        // another sort.
        while (old != files.end() && files.name(*old) < updates.name(file))
            merged.add_from(files, *old++);
        // The old entry is passed over, not copied, since the update stands in its place.
        if (old != files.end() && files.name(*old) == updates.name(file))
            ++old;
        merged.add_from(updates, file);
    }
    for (; old != files.end(); ++old)
        merged.add_from(files, *old);
    files = std::move(merged);
}

// `folders` must be sorted, as it is searched by halves. A file goes only if its whole name is in
// the list; files beneath such a name stay. The order of the rest is kept.
void Record::forget(const std::vector<std::string_view>& folders)
{
    if (folders.empty())
        return;
    std::erase_if(files.files(), [&](const RecordedFile& file) {
        return std::binary_search(folders.begin(), folders.end(), files.name(file));
    });
}

// Returns the archive's position, which is the last one whether it was known or new. A known one
// is moved there, and the files' numbers are changed to match, so numbers a caller kept from
// before may no longer hold. An empty `same` accepts any archive of equal identity and size.
std::uint32_t Record::archive(const RecordedArchive& archive, const std::function<bool(std::uint32_t)>& same)
{
    // From the latest back, so that of several matches the most recent is taken.
    for (std::uint32_t i = static_cast<std::uint32_t>(archives.size()); i-- > 0;) {
        if (archives[i].identity == archive.identity && archives[i].size == archive.size && (!same || same(i))) {
            // The latest is last: the one a rebuild is compared with.
            RecordedArchive moved = archives[i];
            moved.path = archive.path;
            archives.erase(archives.begin() + i);
            archives.push_back(moved);
            // Those after the moved archive step down by one. With archives A, B, C and A moved,
            // the list is B, C, A: files numbered 0 become 2, 1 becomes 0 and 2 becomes 1.
            for (RecordedFile& file : files.files()) {
                if (file.archive == i)
                    file.archive = static_cast<std::uint32_t>(archives.size() - 1);
                else if (file.archive > i)
                    --file.archive;
            }
            return static_cast<std::uint32_t>(archives.size() - 1);
        }
    }
    archives.push_back(archive);
    return static_cast<std::uint32_t>(archives.size() - 1);
}

void format_record(const Record& record, const std::function<void(std::string_view)>& sink)
{
    // Given out in pieces, so that a large record is never held whole; the
    // end line's hash is worked out as they go.
    constexpr std::size_t piece = std::size_t{64} << 10;
    Hasher hasher;
    std::string text;
    const auto flush = [&](bool all) {
        if (!all && text.size() < piece)
            return;
        // Hashed before it is cleared, and exactly what the sink gets, so the hash covers every
        // byte from the version line to the newline before the end line. parse_record hashes the
        // same stretch.
        hasher.update(text.data(), text.size());
        sink(text);
        text.clear();
    };
    text = version_line + std::to_string(record_version) + '\n';
    text += "naming\t";
    text += record.rename_images ? "-rename" : "-";
    text += '\t';
    if (record.encoding.empty())
        text += '-';
    else
        escape_into(record.encoding, text);
    text += '\n';
    for (const RecordedArchive& archive : record.archives) {
        append_archive_line(archive, text);
        flush(false);
    }
    for (const RecordedFile& file : record.files) {
        text += "file\t";
        append_bytes_fields(file, text);
        append_stamp(record.files.stamp(file), text);
        text += '\t';
        escape_into(record.files.name(file), text);
        text += '\n';
        flush(false);
    }
    flush(true);
    // The end line goes straight to the sink, as it cannot be part of its own hash.
    sink("end\t" + hasher.finish().hex() + '\n');
}

std::string format_record(const Record& record)
{
    std::string text;
    format_record(record, [&](std::string_view piece) { text += piece; });
    return text;
}

RecordFault parse_record(std::string_view text, Record& out)
{
    out = Record{};
    // If there is no newline, `first` is the whole text, which the size comparison below refuses;
    // an empty text fails there too.
    const std::string_view first = text.substr(0, text.find('\n'));
    if (first.substr(0, sizeof version_line - 1) != version_line || first.size() == text.size())
        return damaged(1, "not a record of pakrend's");
    // Told before the checksum is looked at, since another version may lay out everything after
    // this line differently. The version found is given as the detail.
    if (first != version_line + std::to_string(record_version)) {
        RecordFault fault;
        fault.kind = RecordFault::Kind::other_version;
        fault.detail = std::string(first.substr(sizeof version_line - 1));
        return fault;
    }
    // The checksum first: a line changed by hand is told as such, not as
    // whatever its change happens to break.
    const std::size_t end_at = text.rfind("\nend\t");
    if (end_at == std::string_view::npos || text.empty() || text.back() != '\n')
        return damaged(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                       "the record ends before its end line");
    ContentHash claimed;
    // Past the five characters of the newline, "end" and tab, and without the last newline: six
    // fewer in all than what follows end_at.
    if (!ContentHash::from_hex(text.substr(end_at + 5, text.size() - end_at - 6), claimed))
        return damaged(static_cast<std::size_t>(std::count(text.begin(), text.begin() + end_at + 1, '\n')) + 1,
                       "a damaged end line");
    if (!(hash_bytes(text.substr(0, end_at + 1)) == claimed)) {
        RecordFault fault;
        fault.kind = RecordFault::Kind::edited;
        return fault;
    }
    out.sealed = claimed;
    std::size_t number_of_line = 1;
    std::size_t at = first.size() + 1;
    bool named = false;
    std::string name;
    // end_at is the newline before the end line, so the last line read is the one that it closes.
    while (at <= end_at) {
        // The files, once named and past the archives: read apart.
        if (named && text.substr(at, 5) == "file\t") {
            // Takes everything up to the end line, so an archive or naming line after the first
            // file line is refused there as unexpected. The archives are all known by now, which
            // lets each file's number be checked.
            if (RecordFault fault = read_all_file_lines(text.substr(0, end_at + 1), at, out.archives.size(), out.files))
                return fault;
            break;
        }
        const std::size_t newline = text.find('\n', at);
        const std::string_view line = text.substr(at, newline - at);
        at = newline + 1;
        ++number_of_line;
        const std::vector<std::string_view> fields = fields_of(line);
        if (fields[0] == "naming" && fields.size() == 3 && !named && out.archives.empty()) {
            named = true;
            if (fields[1] != "-rename" && fields[1] != "-")
                return damaged(number_of_line, "bad naming");
            out.rename_images = fields[1] == "-rename";
            if (fields[2] != "-" && (!unescape(fields[2], out.encoding) || out.encoding.empty()))
                return damaged(number_of_line, "bad encoding");
        } else if (fields[0] == "archive" && fields.size() == 4 && named && out.files.empty()) {
            RecordedArchive archive;
            if (!parse_archive_line(fields, archive))
                return damaged(number_of_line, "bad archive line");
            out.archives.push_back(std::move(archive));
        } else {
            return damaged(number_of_line, "unexpected line");
        }
    }
    if (!named)
        return damaged(2, "no naming line");
    return {};
}

std::string format_journal(const Journal& journal)
{
    std::string text = "pakrend journal " + std::to_string(journal_version) + '\n';
    // Names the record this journal goes with by its hash, which parse_journal requires before any
    // archive or write line.
    text += "record\t" + journal.record.hex() + '\n';
    for (const RecordedArchive& archive : journal.archives)
        append_archive_line(archive, text);
    // A write line is a file line without the stamp, so it has five fields where a file line has
    // six.
    for (const RecordedFile& file : journal.writes) {
        text += "write\t";
        append_bytes_fields(file, text);
        escape_into(journal.writes.name(file), text);
        text += '\n';
    }
    text += "end\t" + hash_bytes(text).hex() + '\n';
    return text;
}

// Checks in the order parse_record does: version, end line, hash, then the lines. Each fault is
// marked as the journal's, so a caller can tell which of the two files it speaks of. Unlike a
// record's files, the writes may stand in any order and a name may come twice.
RecordFault parse_journal(std::string_view text, Journal& out)
{
    out = Journal{};
    RecordFault fault;
    fault.journal = true;
    const auto bad = [&](std::size_t line, const char* what) {
        fault.kind = RecordFault::Kind::damaged;
        fault.detail = "line " + std::to_string(line) + ": " + what;
        return fault;
    };
    constexpr std::string_view version = "pakrend journal ";
    const std::string_view first = text.substr(0, text.find('\n'));
    if (first.substr(0, version.size()) != version || first.size() == text.size())
        return bad(1, "not a journal of pakrend's");
    if (first != std::string(version) + std::to_string(journal_version)) {
        fault.kind = RecordFault::Kind::other_version;
        fault.detail = std::string(first.substr(version.size()));
        return fault;
    }
    const std::size_t end_at = text.rfind("\nend\t");
    ContentHash claimed;
    if (end_at == std::string_view::npos || text.back() != '\n' ||
        !ContentHash::from_hex(text.substr(end_at + 5, text.size() - end_at - 6), claimed))
        return bad(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), "no end line");
    if (!(hash_bytes(text.substr(0, end_at + 1)) == claimed)) {
        fault.kind = RecordFault::Kind::edited;
        return fault;
    }
    std::size_t number_of_line = 1;
    std::string name;
    bool has_record = false;
    for (std::size_t at = first.size() + 1; at <= end_at;) {
        const std::size_t newline = text.find('\n', at);
        const std::vector<std::string_view> fields = fields_of(text.substr(at, newline - at));
        at = newline + 1;
        ++number_of_line;
        if (fields[0] == "record" && fields.size() == 2 && !has_record) {
            if (!ContentHash::from_hex(fields[1], out.record))
                return bad(number_of_line, "bad record line");
            has_record = true;
        } else if (fields[0] == "archive" && fields.size() == 4 && has_record && out.writes.empty()) {
            // Archives have to come before the first write, because a write's archive number is
            // checked against those read so far.
            RecordedArchive archive;
            if (!parse_archive_line(fields, archive))
                return bad(number_of_line, "bad archive line");
            out.archives.push_back(std::move(archive));
        } else if (fields[0] == "write" && fields.size() == 5 && has_record) {
            ContentHash hash;
            std::uint64_t size = 0;
            std::uint32_t archive = 0;
            if (!ContentHash::from_hex(fields[1], hash) || !number(fields[2], size) || !number(fields[3], archive) ||
                archive >= out.archives.size() || !unescape(fields[4], name) || name.empty() ||
                name.size() > RecordedFiles::name_most)
                return bad(number_of_line, "bad write line");
            out.writes.add(name, hash, size, archive);
        } else {
            return bad(number_of_line, "unexpected line");
        }
    }
    if (!has_record)
        return bad(2, "no record line");
    return {};
}

bool writes_into_record(std::string_view name)
{
    // Only the first component decides: the record folder's name deeper in a path does not count,
    // and a name with no components gives false.
    bool first = true, into = false;
    for_each_component(name, [&](std::string_view part, std::string_view) {
        if (first) {
            // Compared as the file system may: without case on Windows,
            // whatever case it is written in.
            into = platform::case_folded(std::string(part)) == platform::case_folded(record_folder);
            first = false;
        }
        return 0;
    });
    return into;
}

bool is_conflict_version(std::string_view name)
{
    constexpr std::string_view suffix = conflict_suffix;
    // Something must stand before the suffix: a name that is the suffix alone is not one.
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool is_conflict_version(const Record& record, std::string_view name)
{
    // A name the record has, as a file or as a folder with files beneath it, is an extracted one
    // that merely ends this way.
    return is_conflict_version(name) && !record.find(name) && !record.knows_beneath(name);
}

RecordFolder::~RecordFolder()
{
    // The lock's descriptor stays open for as long as this object lives, as closing it gives the
    // lock up.
    if (lock_ >= 0)
        platform::close_file(lock_);
    if (folder_ >= 0)
        file_system_.close_directory(folder_);
}

// With `make` false this only opens the folder, takes no lock, and treats a missing folder as no
// fault: the loads then find nothing. With `make` true the folder is made if need be and the lock
// taken, which has to come before store or store_journal.
RecordFault RecordFolder::open(int directory, bool make)
{
    int result = file_system_.open_directory(directory, record_folder, folder_);
    if (result == ENOENT && make) {
        result = file_system_.make_directory(directory, record_folder, record_directory_mode);
        // EEXIST means another run made the folder in between, which serves as well.
        if (result == 0 || result == EEXIST)
            result = file_system_.open_directory(directory, record_folder, folder_);
    }
    if (result == ENOENT && !make)
        return {};
    if (result != 0) {
        folder_ = -1;
        return system_fault(result);
    }
    if (!make)
        return {};
    // The lock is a file of its own, which stays: removing it while another
    // run waits on it would let a third take a lock of its own.
    int fd = -1;
    result = file_system_.create(folder_, record_lock, fd, record_file_mode);
    if (result == 0) {
        result = file_system_.keep(folder_, record_lock, fd);
        io_.close(fd);
    }
    // The lock file being there already is the usual case after the first run, so EEXIST is no
    // fault.
    if (result != 0 && result != EEXIST)
        return system_fault(result);
    if ((result = file_system_.open_for_reading(folder_, record_lock, lock_)) != 0)
        return system_fault(result);
    result = platform::try_lock(lock_);
    // The lock is tried, not waited for: another run holding it is reported as in use at once.
    if (result == EWOULDBLOCK || result == EAGAIN) {
        RecordFault fault;
        fault.kind = RecordFault::Kind::in_use;
        return fault;
    }
    return result == 0 ? RecordFault{} : system_fault(result);
}

// A missing folder or file is no fault: `found` stays false and the result is empty. Anything but
// a regular file is refused before it is opened, and the size is checked before memory is taken
// for it.
RecordFault RecordFolder::load_whole(const char* name, std::string& text, bool& found, Standing& standing)
{
    found = false;
    if (folder_ < 0)
        return {};
    if (const int result = file_system_.inspect(folder_, name, standing))
        return system_fault(result);
    if (standing.kind == Standing::Kind::none)
        return {};
    if (standing.kind != Standing::Kind::file)
        return damaged(1, "not a regular file");
    if (standing.size > record_most)
        return damaged(1, "larger than any record");
    int fd = -1;
    if (const int result = file_system_.open_for_reading(folder_, name, fd))
        return system_fault(result);
    text.assign(static_cast<std::size_t>(standing.size), '\0');
    const Transfer read = read_at(io_, fd, text.data(), text.size(), 0);
    io_.close(fd);
    if (read.error_number != 0)
        return system_fault(read.error_number);
    // A file that got shorter after it was inspected gives fewer bytes; the parsers then refuse
    // the cut text by its end line.
    text.resize(read.done);
    found = true;
    return {};
}

RecordFault RecordFolder::load(Record& record, bool& found)
{
    std::string text;
    Standing standing;
    if (RecordFault fault = load_whole(record_file, text, found, standing))
        return fault;
    if (!found)
        return {};
    if (RecordFault fault = parse_record(text, record))
        return fault;
    // The time is not in the record's text, so it is taken from the record file itself, and after
    // parsing, which resets the whole record.
    record.written_at = standing.modified;
    // A stamp the record's own time does not vouch for (its file changed
    // within the tick the record was written in, or later) is none from
    // here on, so that a record stored again by a run that never reads
    // that file, whose time is later, never comes to trust it: the file is
    // read next time, and stamped anew where it is found as recorded.
    for (RecordedFile& file : record.files.files())
        if (file.device != RecordedFiles::no_device && file.modified >= record.written_at)
            record.files.set_stamp(file, {});
    return {};
}

RecordFault RecordFolder::load_journal(Journal& journal, bool& found)
{
    std::string text;
    Standing standing;
    RecordFault fault = load_whole(journal_file, text, found, standing);
    if (!fault && found)
        fault = parse_journal(text, journal);
    fault.journal = true;
    return fault;
}

RecordFault RecordFolder::store_whole(const char* name, const char* temporary_prefix,
                                      const std::function<void(const std::function<void(std::string_view)>&)>& format)
{
    // The temporary file lies in the same folder as the final one, so the rename replaces the old
    // contents in one step, and until then a reader finds the old file whole.
    const std::string temporary = temporary_prefix + std::to_string(platform::process_id());
    int fd = -1;
    int result = file_system_.create(folder_, temporary, fd, record_file_mode);
    if (result == EEXIST) {
        // Left by a run of this process ID that was killed: the lock says
        // no other run writes here now.
        file_system_.remove_file(folder_, temporary);
        result = file_system_.create(folder_, temporary, fd, record_file_mode);
    }
    if (result != 0)
        return system_fault(result);
    format([&](std::string_view piece) {
        // The first failed write is remembered and later pieces are skipped, as the formatter has
        // no way to be stopped.
        if (result == 0)
            result = write_all(io_, fd, piece.data(), piece.size()).error_number;
    });
    // The order matters: the file is kept and closed without error before it takes the final name,
    // so a failure at any step leaves the earlier file in place.
    if (result == 0)
        result = file_system_.keep(folder_, temporary, fd);
    if (result != 0) {
        file_system_.discard(folder_, temporary, fd);
        return system_fault(result);
    }
    if (io_.close(fd) != 0)
        result = errno;
    if (result == 0)
        result = file_system_.rename(folder_, temporary, name, true);
    if (result != 0) {
        // The descriptor is closed by now, so only the name is left to remove, where the failure
        // above still hands the descriptor to discard.
        file_system_.remove_file(folder_, temporary);
        return system_fault(result);
    }
    return {};
}

RecordFault RecordFolder::store(const Record& record)
{
    // The journal is removed only after the new record is in place. If storing fails, both the old
    // record and its journal are still there.
    if (RecordFault fault = store_whole(record_file, record_temporary_prefix, [&](const auto& sink) {
            format_record(record, sink);
        }))
        return fault;
    // The record holds what the run wrote now: its journal has done its
    // work. One that cannot be removed is of another record from now on,
    // and ignored.
    file_system_.remove_file(folder_, journal_file);
    return {};
}

RecordFault RecordFolder::store_journal(const Journal& journal)
{
    // The journal is formatted in one string and given to the sink once, unlike the record, whose
    // pieces are written as they are made.
    RecordFault fault = store_whole(journal_file, journal_temporary_prefix, [&](const auto& sink) {
        sink(format_journal(journal));
    });
    fault.journal = true;
    return fault;
}

} // namespace pakrend::pak
