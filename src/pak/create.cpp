// Writing archives: the plan of a new one (its table, and where each entry's
// bytes come from), then its bytes, each entry read and written at its
// offset by one of several threads (DataWriter). Every call to the file
// system goes through the FileSystem given, and every read and write
// through the Io.
#include "pak/create.h"

#include "naming/name_encoding.h"
#include "naming/selection.h"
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
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace pakrend::pak {

namespace {

// The last offset a record can hold.
constexpr std::uint64_t max_offset = 0xffffffffu;

// What one thread's buffer holds at most (less where many threads share
// the budget): the inputs that fit are read whole into it beside their
// neighbours and written with one call; larger ones are copied to their
// offsets by the kernel, or through the buffer.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// Where one entry's data comes from: a file, or the original's own bytes.
struct Piece {
    std::string file; // beneath the directory; empty: the original's bytes
    Standing::Kind kind = Standing::Kind::none; // of `file`, as its folder's listing says
    std::uint64_t offset = 0, size = 0;         // of the original's bytes
};

// Everything a new archive is, decided before a byte of it is written but
// the sizes of its files, which are taken from each as it is opened.
struct Plan {
    std::vector<unsigned char> table; // header and records; the offsets filled in as the data goes
    int original = -1;
    std::uint64_t gap_offset = 0, gap_size = 0;   // bytes between the table and the first entry
    std::vector<Piece> pieces;
    std::uint64_t tail_offset = 0, tail_size = 0; // bytes after the last entry
    bool keep_missing = false; // a missing file keeps the original's bytes
    bool lay_out = true; // the closing record's offset is the data's end; else the table is the header alone
};

void store_le32(unsigned char* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// An input refused for where it leads is no file to add.
Error as_input(Error error)
{
    if (error.action == Action::write)
        error.action = Action::add;
    return error;
}

// What a new archive's name stands on, looked at before any input is read:
// an input that is that file would be lost by success.
// Its folder is held open, through the file system that opened it, while
// it lives.
struct Out {
    explicit Out(FileSystem& fs) : fs(fs) {}
    ~Out()
    {
        if (directory >= 0)
            fs.close_directory(directory);
    }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    bool is(const platform::FileId& input) const { return exists && (input == id || input == target); }

    FileSystem& fs;
    std::string path, leaf;
    int directory = -1;
    platform::FileId id, target; // of what stands under the name; of a link's target
    bool exists = false;
};

// Opens the file `path` beneath the directory to read it, and measures it.
// Nothing but a regular file is ever opened: a name its folder's listing
// shows as a file is opened at once (and its descriptor checked, since it
// may have been replaced in between); any other is looked at first, and a
// FIFO, socket or device, even reached through a link, is refused unopened,
// since opening a device may act on it. A link, to a file or among the
// folders, is followed while it stays beneath the directory, whether the
// name came from the command line, a folder or an original, and refused
// where it leads out (and, where the system cannot tell, always).
Error measure_opened(FileSystem& fs, const std::string& path, int& fd, platform::FileStatus& st);

Error open_input(const Tree& tree, const std::string& path, Standing::Kind kind, int& fd,
                 platform::FileStatus& st)
{
    FileSystem& fs = tree.file_system();
    if (kind != Standing::Kind::file) {
        Standing standing;
        if (Error error = tree.inspect(path, standing))
            return as_input(std::move(error));
        const bool target_known = standing.target != platform::FileId{};
        if (standing.kind == Standing::Kind::none)
            return Error::system(Action::open, ENOENT, path);
        if (standing.kind == Standing::Kind::directory || standing.kind == Standing::Kind::other ||
            (standing.kind == Standing::Kind::link && target_known && !standing.target_is_file))
            return Error::fault(Action::add, Reason::not_regular_file, path);
    }
    if (Error error = tree.open_beneath(path, fd))
        return as_input(std::move(error));
    return measure_opened(fs, path, fd, st);
}

// The status of the input `path` just opened as `fd`, which must be a
// regular file; closed when it is not.
Error measure_opened(FileSystem& fs, const std::string& path, int& fd, platform::FileStatus& st)
{
    if (const int error_number = fs.status(fd, st)) {
        fs.close_file(fd);
        fd = -1;
        return Error::system(Action::add, error_number, path);
    }
    if (!st.regular) {
        fs.close_file(fd);
        fd = -1;
        return Error::fault(Action::add, Reason::not_regular_file, path);
    }
    return success();
}

// The thread count when none is asked for, as measured (bench/README.md,
// "Creating"): 50,000 files of 2 KiB gained up to eight threads (the
// kernel's opening of each file is most of the work), 2,000 of 300 KB
// nothing past two to four and lost at eight (the copying is, and the
// writes to the one archive queue); the sizes are not known before the
// files are measured, their count is. One costs more to start than a few
// files take to read, so no more than a thread for each 64 files.
constexpr std::size_t many_files = 10000;

unsigned create_jobs(unsigned asked, std::size_t pieces)
{
    const std::size_t runs = std::max<std::size_t>(1, pieces / 64);
    const std::size_t fit = pieces >= many_files ? 8 : 4;
    const std::size_t jobs = asked != 0 ? asked : std::min<std::size_t>({fit, platform::usable_cpus(), runs});
    return static_cast<unsigned>(std::min<std::size_t>({jobs, max_jobs, std::max<std::size_t>(pieces, 1)}));
}

// The data of a plan's entries, written at known offsets by several
// threads at once (or by the caller alone, with one), in two passes, each
// thread taking a run of entries at a time: first every input is measured
// by its name (a stat, no descriptor held), so that every offset is known
// and the table filled in; then each is opened once, its descriptor checked
// (a regular file, of the size measured: else it changed), and read into
// the thread's buffer beside its neighbours to be written with one call, or
// copied by the kernel when large. The threads meet once, between the
// passes, not once a run: no thread waits on another's run.
//
// The outcome is that of the walk in table order: the first entry that
// fails is the one told, entries past it stop, those before it finish. The
// calling thread names the entries (-v) and counts them (--progress) in
// table order as their runs end.
//
// Lock order: mutex_ alone, held only to note a failure and to tell that a
// run ended; nothing is read, written or printed under it.
class DataWriter {
public:
    DataWriter(Plan& plan, const Tree& tree, const Out& out, Io& io, int archive, const ExtractOptions& shown,
               unsigned threads, std::size_t run_most)
        : plan_(plan), tree_(tree), out_(out), io_(io), archive_(archive), shown_(shown),
          threads_(std::max(1u, threads)), measure_run_(run_most != 0 ? run_most : measure_run),
          write_run_most_(run_most != 0 ? run_most : write_run_most), inputs_(plan.pieces.size()), from_file_(plan.pieces.size()),
          buffer_size_(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, buffer_budget / threads_))),
          whole_below_(std::min<std::uint64_t>(buffer_size_, shown.kernel_above + 1))
    {
    }

    // Writes every entry's data from `start`; `end` is then where it ends.
    Error write(std::uint64_t start, std::uint64_t& end)
    {
        const std::size_t count = plan_.pieces.size();
        for (std::size_t first = 0; first < count; first += measure_run_)
            runs_.push_back(first);
        runs_.push_back(count);
        in_threads(false, [this](std::size_t run, Buffer&, Folder& folder) { measure_run_of(run, folder); });
        end = lay_out(start);
        form_write_runs();
        done_.assign(runs_.size() - 1, 0);
        in_threads(shown_.progress || shown_.tally,
                   [this](std::size_t run, Buffer& buffer, Folder& folder) { write_run(run, buffer, folder); });
        if (failed_at_ != none)
            return std::move(error_);
        return success();
    }

private:
    static constexpr std::size_t none = ~std::size_t{0};
    // The entries measured at once, and at most those written at once, or
    // fewer where their bytes fill a few buffers: enough runs for every
    // thread, few enough that taking one costs nothing.
    static constexpr std::size_t measure_run = 512;
    static constexpr std::size_t write_run_most = 1024;
    static constexpr std::size_t write_run_buffers = 4;

    // The folder the last file was opened in (see use_folder).
    struct Folder {
        std::string path;
        int fd = -1;
        bool owned = false;  // opened here, not the directory itself
        bool usable = false; // open, or the directory itself
        bool tried = false;
        void close(FileSystem& fs)
        {
            if (owned)
                fs.close_directory(fd);
            fd = -1;
            owned = usable = false;
        }
    };

    // One input, from its measuring on.
    struct Input {
        std::uint64_t size = 0, offset = 0;
        bool from_file = false; // else the original's bytes
        bool by_name = false;   // a file its folder's listing showed, measured by its name there
        Standing::Kind kind = Standing::Kind::none; // else what open_input takes it for
    };

    struct Buffer {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t capacity = 0;
    };
    // Left unset: a vector would clear it first.
    Buffer new_buffer() const
    {
        return {std::make_unique_for_overwrite<unsigned char[]>(buffer_size_), buffer_size_};
    }

    // Runs the runs of runs_ on the threads (and the caller), each thread
    // with a buffer and a folder of its own; when `reporting`, the caller
    // names and counts the entries of each run, in order, as it ends.
    template <class Work>
    void in_threads(bool reporting, const Work& work)
    {
        next_run_.store(0);
        const std::size_t runs = runs_.size() - 1;
        const auto worker = [&] {
            Buffer buffer = new_buffer(); // one a thread, reused for every run
            Folder folder;
            for (;;) {
                const std::size_t run = next_run_.fetch_add(1);
                if (run >= runs)
                    break;
                work(run, buffer, folder);
            }
            folder.close(tree_.file_system());
        };
        std::vector<std::thread> threads;
        const std::size_t wanted = std::min<std::size_t>(threads_, runs);
        for (std::size_t i = reporting ? 0 : 1; wanted > 1 && i < wanted; ++i) {
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                break; // no thread to be had: fewer, or the caller alone
            }
        }
        if (threads.empty()) {
            Buffer buffer = new_buffer();
            Folder folder;
            for (std::size_t run = 0; run < runs; ++run) {
                work(run, buffer, folder);
                if (reporting)
                    report(run);
            }
            folder.close(tree_.file_system());
            return;
        }
        if (reporting) {
            for (std::size_t run = 0; run < runs; ++run) {
                {
                    std::unique_lock lock(mutex_);
                    ended_.wait(lock, [&] { return done_[run] != 0; });
                }
                report(run);
            }
        } else {
            worker();
        }
        for (std::thread& thread : threads)
            thread.join();
    }

    std::size_t failed_at() const { return failed_at_.load(); }

    // Notes that entry `index` failed; the earliest failure is the one told.
    void fail(std::size_t index, Error error)
    {
        std::lock_guard lock(mutex_);
        if (index < failed_at_.load()) {
            failed_at_.store(index);
            error_ = std::move(error);
        }
    }

    void end_run(std::size_t run)
    {
        {
            std::lock_guard lock(mutex_);
            done_[run] = 1;
        }
        ended_.notify_one();
    }

    void measure_run_of(std::size_t run, Folder& folder)
    {
        for (std::size_t i = runs_[run]; i < runs_[run + 1] && i < failed_at(); ++i) {
            Error error = stop_requested() ? Error::fault(Action::write, Reason::interrupted)
                                           : measure(i, inputs_[i], folder);
            if (error) {
                fail(i, std::move(error));
                return;
            }
        }
    }

    // Every entry's offset before the first that failed, from `start`, in
    // the table too; where the data would end.
    std::uint64_t lay_out(std::uint64_t start)
    {
        std::uint64_t at = start;
        for (std::size_t i = 0; i < inputs_.size() && i < failed_at(); ++i) {
            if (at > max_offset || at + inputs_[i].size > max_offset) {
                fail(i, Error::fault(Action::write, Reason::too_large, out_.path));
                break;
            }
            inputs_[i].offset = at;
            store_le32(plan_.table.data() + header_size + i * record_size + data_offset_offset,
                       static_cast<std::uint32_t>(at));
            at += inputs_[i].size;
        }
        return at;
    }

    // The runs of the second pass, now that every size is known.
    void form_write_runs()
    {
        const std::size_t count = std::min(inputs_.size(), failed_at());
        const std::uint64_t bytes_most = std::uint64_t{write_run_buffers} * buffer_size_;
        runs_.clear();
        std::size_t first = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > first && (i - first == write_run_most_ || bytes >= bytes_most)) {
                runs_.push_back(first);
                first = i;
                bytes = 0;
            }
            bytes += inputs_[i].size;
        }
        if (first < count)
            runs_.push_back(first);
        runs_.push_back(count);
    }

    void write_run(std::size_t run, Buffer& buffer, Folder& folder)
    {
        const std::size_t first = runs_[run], last = runs_[run + 1];
        std::size_t held = 0, held_first = first;
        std::uint64_t held_at = 0;
        bool ok = true;
        const auto flush = [&]() -> Error {
            const Transfer put = write_all(io_, archive_, buffer.bytes.get(), held, &held_at);
            held = 0;
            return put.error_number != 0 ? Error::system(Action::write, put.error_number) : success();
        };
        for (std::size_t i = first; i < last; ++i) {
            const Input& input = inputs_[i];
            if (i > failed_at()) {
                ok = false; // an earlier entry failed: what is left here is moot
                break;
            }
            int fd = -1;
            Error error;
            if (stop_requested())
                error = Error::fault(Action::write, Reason::interrupted);
            else if (input.from_file)
                error = open_measured(i, input, folder, fd);
            if (!error && input.size < whole_below_ && input.size + 1 <= buffer.capacity) {
                if (held + input.size + 1 > buffer.capacity)
                    error = flush();
                if (held == 0) {
                    held_at = input.offset;
                    held_first = i;
                }
                if (!error)
                    error = read_into(i, input, fd, buffer.bytes.get() + held);
                held += static_cast<std::size_t>(input.size);
            } else if (!error) {
                error = flush();
                if (!error)
                    error = copy(i, input, fd, buffer);
            }
            if (fd >= 0)
                tree_.file_system().close_file(fd);
            if (error) {
                fail(i, std::move(error));
                ok = false;
                break;
            }
        }
        if (ok && held > 0)
            if (Error error = flush()) {
                fail(held_first, std::move(error));
                ok = false;
            }
        // Where the new archive will be renamed over an older one, the
        // run's bytes start to go out to the disk now, beside the runs still
        // read, and not all at once in that rename, which on ext4 writes out
        // the whole new archive first. A new name forces no such write: the
        // system writes the archive out as it will, after the run (3 files
        // of 700 MiB took 1.5 times as long written out at once).
        const std::uint64_t from = inputs_[first].offset, to = inputs_[last - 1].offset + inputs_[last - 1].size;
        if (ok && out_.exists && last > first && to > from)
            tree_.file_system().start_writing_out(archive_, from, to - from);
        end_run(run);
    }

    // Measures entry `index`'s file, or takes the original's bytes for it:
    // a file its folder's listing showed by a stat of its name there; any
    // other as open_input says, opened and closed again.
    Error measure(std::size_t index, Input& input, Folder& folder)
    {
        const Piece& piece = plan_.pieces[index];
        input.size = piece.size;
        if (piece.file.empty())
            return success();
        Error error;
        platform::FileId id;
        std::string_view leaf;
        input.kind = piece.kind;
        if (piece.kind == Standing::Kind::file && use_folder(piece, folder, leaf)) {
            Standing standing;
            if (const int result = tree_.file_system().inspect(folder.fd, leaf, standing))
                error = Error::system(Action::add, result, piece.file);
            else if (standing.kind == Standing::Kind::none)
                error = Error::system(Action::open, ENOENT, piece.file);
            else if (standing.kind == Standing::Kind::directory || standing.kind == Standing::Kind::other)
                error = Error::fault(Action::add, Reason::not_regular_file, piece.file);
            else if (standing.kind == Standing::Kind::link)
                input.kind = Standing::Kind::link; // a link now: as any link
            else {
                input.by_name = true;
                input.size = standing.size;
                id = standing.id;
            }
        }
        if (!error && !input.by_name) {
            // A link, a system that cannot resolve beneath, or a name the
            // listing could not tell: opened to be measured, and again to
            // be read.
            int fd = -1;
            platform::FileStatus st;
            error = open_input(tree_, piece.file, input.kind, fd, st);
            if (!error) {
                tree_.file_system().close_file(fd);
                input.size = st.size;
                id = st.id;
            }
        }
        if (error && error.action == Action::open && error.error_number == ENOENT && plan_.keep_missing) {
            input.size = piece.size;
            return success(); // the original's bytes, then
        }
        if (error)
            return error;
        input.from_file = true;
        from_file_[index] = 1;
        if (out_.is(id))
            return Error::fault(Action::write, Reason::overwrites_input, out_.path);
        return success();
    }

    // Opens entry `index`'s file to read it, once: by its leaf in the
    // folder held open (following no link) where it was measured so, else
    // as open_input says; a descriptor that is not a regular file of the
    // size measured is refused.
    Error open_measured(std::size_t index, const Input& input, Folder& folder, int& fd)
    {
        const Piece& piece = plan_.pieces[index];
        FileSystem& fs = tree_.file_system();
        platform::FileStatus st;
        std::string_view leaf;
        if (input.by_name && use_folder(piece, folder, leaf)) {
            const int result = fs.open_for_reading(folder.fd, leaf, fd);
            if (result == ELOOP) { // a link now: as any link
                if (Error error = open_input(tree_, piece.file, Standing::Kind::link, fd, st))
                    return error;
            } else if (result != 0) {
                fd = -1;
                return Error::system(Action::open, result, piece.file);
            } else if (Error error = measure_opened(fs, piece.file, fd, st)) {
                return error;
            }
        } else if (Error error = open_input(tree_, piece.file, input.by_name ? Standing::Kind::link : input.kind, fd,
                                            st)) {
            return error;
        }
        if (out_.is(st.id))
            return Error::fault(Action::write, Reason::overwrites_input, out_.path);
        if (st.size != input.size)
            return Error::fault(Action::add, Reason::changed, piece.file);
        return success();
    }

    // The folder of `piece`, a file its folder's listing showed as one,
    // held open for the files after it in that folder (resolved beneath the
    // directory, following links that stay inside), and its leaf there; false
    // where the system cannot resolve beneath.
    bool use_folder(const Piece& piece, Folder& folder, std::string_view& leaf)
    {
        FileSystem& fs = tree_.file_system();
        const std::size_t slash = last_separator(piece.file);
        const std::string_view part =
            slash == std::string::npos ? std::string_view() : std::string_view(piece.file).substr(0, slash);
        if (!folder.tried || folder.path != part) {
            folder.close(fs);
            folder.path = part;
            folder.tried = true;
            if (part.empty()) {
                folder.fd = tree_.root();
                folder.usable = true;
            } else if (fs.open_beneath(tree_.root(), folder.path, folder.fd) == 0) {
                folder.owned = folder.usable = true;
            }
        }
        leaf = slash == std::string::npos ? std::string_view(piece.file) : std::string_view(piece.file).substr(slash + 1);
        return folder.usable;
    }

    // An input that fits the buffer, read whole into it: a file in one call
    // of one byte more than its size, which tells that it grew as well as
    // that it shrank (a read of a regular file that stops short of what was
    // asked stops at its end).
    Error read_into(std::size_t index, const Input& input, int fd, unsigned char* bytes)
    {
        const Piece& piece = plan_.pieces[index];
        if (!input.from_file) {
            const Transfer got = read_at(io_, plan_.original, bytes, input.size, piece.offset);
            if (got.error_number != 0)
                return Error::system(Action::read, got.error_number);
            return got.done == input.size ? success() : Error::fault(Action::read, Reason::truncated);
        }
        std::uint64_t done = 0;
        for (;;) {
            const ssize_t got = io_.pread(fd, bytes + done, input.size + 1 - done, done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return Error::system(Action::add, errno, piece.file);
            done += static_cast<std::uint64_t>(got);
            if (got == 0 || done >= input.size)
                return done == input.size ? success() : Error::fault(Action::add, Reason::changed, piece.file);
        }
    }

    // An input too large for the buffer, copied to its offset inside the
    // kernel, or where it refuses, through the buffer; a file measured again
    // after.
    Error copy(std::size_t index, const Input& input, int fd, Buffer& buffer)
    {
        const Piece& piece = plan_.pieces[index];
        const int from = input.from_file ? fd : plan_.original;
        const std::uint64_t from_offset = input.from_file ? 0 : piece.offset;
        // What failed reading is the input's (or the original's), not the
        // archive's.
        const auto read_failed = [&](Error error) {
            if (!input.from_file)
                return error;
            error.action = Action::add;
            if (error.reason == Reason::truncated)
                error.reason = Reason::changed;
            error.path = piece.file;
            return error;
        };
        std::uint64_t done = 0;
        bool kernel = true;
        while (done < input.size) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input.size - done, std::uint64_t{1} << 30));
            if (kernel) {
                const ssize_t moved = io_.copy_file_range_at(from, from_offset + done, archive_, input.offset + done, want);
                if (moved > 0) {
                    done += static_cast<std::uint64_t>(moved);
                    continue;
                }
                if (moved == 0)
                    return read_failed(Error::fault(Action::read, Reason::truncated));
                if (errno == EINTR)
                    continue;
                // This system or pair of file systems cannot, or one of the
                // two files failed, and the kernel's copy does not say
                // which: the rest goes through the buffer, whose read and
                // write tell the input's failure from the archive's.
                kernel = false;
            }
            const std::size_t part = std::min(want, buffer.capacity);
            const Transfer got = read_at(io_, from, buffer.bytes.get(), part, from_offset + done);
            if (got.error_number != 0)
                return read_failed(Error::system(Action::read, got.error_number));
            if (got.done != part)
                return read_failed(Error::fault(Action::read, Reason::truncated));
            const std::uint64_t to = input.offset + done;
            const Transfer put = write_all(io_, archive_, buffer.bytes.get(), part, &to);
            if (put.error_number != 0)
                return Error::system(Action::write, put.error_number);
            done += part;
        }
        // A file that grew while it was copied shows only in its size now
        // (the copy read no further than the size measured): where that
        // cannot be taken, the file is not known to be whole.
        if (input.from_file) {
            platform::FileStatus st;
            if (const int error_number = tree_.file_system().status(fd, st))
                return Error::system(Action::add, error_number, piece.file);
            if (st.size != input.size)
                return read_failed(Error::fault(Action::read, Reason::truncated));
        }
        return success();
    }

    // Names the files of run `run` (-v) and counts its entries (--progress),
    // those before a failure only.
    void report(std::size_t run)
    {
        const std::size_t first = runs_[run], end = runs_[run + 1];
        const std::size_t last = std::min(end, failed_at());
        for (std::size_t i = first; i < last; ++i)
            if (shown_.progress && from_file_[i])
                shown_.progress->written(plan_.pieces[i].file);
        if (shown_.tally && last > first) {
            std::uint64_t bytes = 0;
            if (last == end)
                bytes = inputs_[last - 1].offset + inputs_[last - 1].size - inputs_[first].offset;
            shown_.tally->entries_done.fetch_add(last - first);
            shown_.tally->bytes.fetch_add(bytes);
            shown_.tally->bytes_done.fetch_add(bytes);
        }
    }

    Plan& plan_;
    const Tree& tree_;
    const Out& out_;
    Io& io_;
    int archive_;
    const ExtractOptions& shown_;
    unsigned threads_;
    std::size_t measure_run_, write_run_most_;
    std::vector<Input> inputs_;
    std::vector<char> from_file_; // each entry's, once measured: it took a file
    // The first entry of each run of the pass under way, and the count.
    std::vector<std::size_t> runs_;
    std::atomic<std::size_t> next_run_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<char> done_; // each run of the second pass, once it ended
    std::atomic<std::size_t> failed_at_{none};
    Error error_; // of the entry at failed_at_
    std::size_t buffer_size_;
    std::uint64_t whole_below_;
};

// Where an archive's name leads, and its folder opened, before anything.
Error find_out(const std::string& path, Out& out)
{
    FileSystem& fs = out.fs;
    out.path = path;
    const std::size_t slash = last_separator(path);
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    out.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (const int error_number = fs.open_user_directory(directory, out.directory))
        return Error::system(Action::open, error_number, directory);
    Standing standing;
    if (const int error_number = fs.inspect(out.directory, out.leaf, standing))
        return Error::system(Action::open, error_number, path);
    out.exists = standing.kind == Standing::Kind::file || standing.kind == Standing::Kind::link;
    out.id = standing.id;
    out.target = standing.target;
    return success();
}

// Writes the plan as `out`, unnamed until complete, by a writer rooted in
// its folder: the gap after the table, the entries' data, the tail, then the
// table with every offset.
Error write_plan(const Out& out, Plan& plan, const Tree& tree, std::vector<platform::FileId> protect,
                 const CreateOptions& options, Io& io)
{
    WriterOptions writer_options;
    writer_options.file_mode = options.naming.file_mode; // as extraction makes files
    for (const platform::FileId& id : protect)
        writer_options.protected_files.push_back({id, Reason::overwrites_input});
    // The new archive's folder may be the one of its inputs: the sweep of
    // leftover temporaries there leaves every input named like one (an
    // entry of the original, whose file is the user's), and every such
    // name the folder's record knows.
    writer_options.spared = [&plan, &options](std::string_view leaf) {
        const std::string folded = platform::case_folded(std::string(leaf));
        const auto same = [&](std::string_view path) {
            const std::size_t slash = last_separator(path);
            return platform::case_folded(std::string(slash == std::string::npos ? path : path.substr(slash + 1))) ==
                   folded;
        };
        return std::any_of(plan.pieces.begin(), plan.pieces.end(), [&](const Piece& piece) { return same(piece.file); }) ||
               std::any_of(options.naming.own_temporary_names.begin(), options.naming.own_temporary_names.end(), same);
    };
    Writer writer(out.directory, std::move(writer_options), io, tree.file_system());
    const ExtractOptions& shown = options.naming;
    if (shown.tally)
        shown.tally->entries.store(plan.pieces.size());
    const auto fill = [&](int fd) -> Error {
        // Bytes of the original between the table and the data, or after
        // it: usually few, copied through a buffer at `at`.
        const auto original = [&](std::uint64_t offset, std::uint64_t size, std::uint64_t at) -> Error {
            std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, piece_size)));
            for (std::uint64_t done = 0; done < size;) {
                const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
                const Transfer got = read_at(io, plan.original, buffer.data(), part, offset + done);
                if (got.error_number != 0)
                    return Error::system(Action::read, got.error_number);
                if (got.done != part)
                    return Error::fault(Action::read, Reason::truncated);
                const std::uint64_t to = at + done;
                const Transfer put = write_all(io, fd, buffer.data(), part, &to);
                if (put.error_number != 0)
                    return Error::system(Action::write, put.error_number);
                done += part;
            }
            return success();
        };
        const std::uint64_t data_start = plan.table.size() + plan.gap_size;
        if (Error error = original(plan.gap_offset, plan.gap_size, plan.table.size()))
            return error;
        std::uint64_t end = 0;
        {
            DataWriter data(plan, tree, out, io, fd, shown, create_jobs(shown.jobs, plan.pieces.size()),
                            options.run_most);
            if (Error error = data.write(data_start, end))
                return error;
        }
        if (end > max_offset)
            return Error::fault(Action::write, Reason::too_large, out.path);
        if (plan.lay_out)
            store_le32(plan.table.data() + header_size + plan.pieces.size() * record_size + data_offset_offset,
                       static_cast<std::uint32_t>(end));
        if (Error error = original(plan.tail_offset, plan.tail_size, end))
            return error;
        const std::uint64_t start = 0;
        const Transfer table = write_all(io, fd, plan.table.data(), plan.table.size(), &start);
        if (table.error_number != 0)
            return Error::system(Action::write, table.error_number);
        return success();
    };
    // Always through a file with no name (or a temporary one), over an
    // older archive only once complete.
    Written written = writer.write_with(out.leaf, fill, {.replace_only = true, .unnamed = true});
    Error error = std::move(written.error);
    if (error && (error.action == Action::write || error.action == Action::open) &&
        (error.path == out.leaf || error.path.empty()))
        error.path = out.path;
    return error;
}

// An operand as it is stored: a leading "./" and trailing separators
// dropped, since they name the same file; "." the folder read from.
std::string stored_operand(std::string operand)
{
    const auto separator = [](char c) { return separators().find(c) != std::string_view::npos; };
    bool dropped = false;
    for (;;) {
        if (operand.size() > 2 && operand[0] == '.' && separator(operand[1]))
            operand.erase(0, 2);
        else if (dropped && operand.size() > 1 && separator(operand[0]))
            operand.erase(0, 1); // ".//a"
        else
            break;
        dropped = true;
    }
    while (operand.size() > 1 && last_separator(operand) == operand.size() - 1)
        operand.pop_back();
    if (operand == "./" || operand == ".\\")
        operand = ".";
    return operand;
}

bool is_absolute(std::string_view path)
{
    if (!path.empty() && separators().find(path[0]) != std::string_view::npos)
        return true;
    return native_rules == NameRules::windows && path.size() >= 2 && path[1] == ':';
}

// One folder's entries, in the order of the paths they stand for: a
// folder's name sorts as if "/" followed it, so that walking each folder in
// this order yields every file beneath in byte order of their paths ("a.b"
// before "a/c" before "a0"), with no sort of the whole walk.
struct Listing {
    std::string directory;
    std::vector<std::string> names;
    std::vector<Standing::Kind> kinds;
    std::vector<std::uint32_t> order;
    std::size_t next = 0;
    // Within a work folder's record below: only what the folder's own
    // record knows (an archive's entries of such names) is stored.
    bool own_only = false;
};

bool sorts_before(std::string_view a, bool a_folder, std::string_view b, bool b_folder)
{
    const std::size_t common = std::min(a.size(), b.size());
    if (const int compared = std::memcmp(a.data(), b.data(), common); compared != 0 || a.size() == b.size())
        return compared < 0;
    // One is the other's beginning: what follows it is its end (before
    // everything) or the "/" of a folder.
    if (a.size() < b.size())
        return !a_folder || '/' < static_cast<unsigned char>(b[common]);
    return b_folder && static_cast<unsigned char>(a[common]) < '/';
}

// Lists `listing.directory` and puts its entries in order, each one's kind
// known: where the listing cannot tell, or the entry may be the older
// archive, what stands is looked at (and the older archive, being what is
// replaced rather than one of the files, left out).
// Whether `path`, named as pakrend's own file, is one the folder's record
// knows (CreateOptions::own_file).
using OwnFile = std::function<bool(const std::string& path)>;
bool own_file(const OwnFile& own, const std::string& path)
{
    return own && own(canonical(path));
}

Error list_folder(const Tree& tree, const Out& out, Listing& listing, const OwnFile& own)
{
    if (Error error = tree.read_names(listing.directory, listing.names, &listing.kinds)) {
        // A folder that is a link after all (a junction, on Windows).
        if (error.reason == Reason::system && error.error_number == ELOOP)
            return Error::fault(Action::add, Reason::not_regular_file, listing.directory);
        return as_input(std::move(error));
    }
    listing.order.reserve(listing.names.size());
    for (std::size_t i = 0; i < listing.names.size(); ++i) {
        const std::string& name = listing.names[i];
        // A temporary file of a pakrend killed mid-replacement is not the
        // user's, whatever it holds, unless the record knows the name.
        if (temporary_owner(name) != 0 &&
            !own_file(own, listing.directory.empty() ? name : listing.directory + "/" + name))
            continue;
        Standing::Kind& kind = listing.kinds[i];
        if (kind == Standing::Kind::none || (out.exists && name == out.leaf)) {
            Standing standing;
            const std::string path = listing.directory.empty() ? name : listing.directory + "/" + name;
            if (Error error = tree.inspect(path, standing))
                return as_input(std::move(error));
            kind = standing.kind;
            if (kind == Standing::Kind::file && out.exists && standing.id == out.id)
                continue;
        }
        listing.order.push_back(static_cast<std::uint32_t>(i));
    }
    // Sorted by the first eight bytes as a number (a folder's "/" among
    // them), and only where those are the same by the whole names: a
    // folder of 50,000 names sorts in a fraction of the time.
    const auto folder = [&](std::uint32_t i) { return listing.kinds[i] == Standing::Kind::directory; };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(listing.order.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        const std::uint32_t i = listing.order[k];
        const std::string& name = listing.names[i];
        std::uint64_t key = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            const unsigned char c = b < name.size()                     ? static_cast<unsigned char>(name[b])
                                    : b == name.size() && folder(i) ? '/'
                                                                        : 0;
            key = key << 8 | c;
        }
        keyed[k] = {key, i};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return sorts_before(listing.names[a.second], folder(a.second), listing.names[b.second], folder(b.second));
    });
    for (std::size_t k = 0; k < keyed.size(); ++k)
        listing.order[k] = keyed[k].second;
    return success();
}

// Whether the folder `path`, whose last component is `leaf`, is the record
// folder of a work folder: named `.pakrend` (as the file system may
// compare it) and holding a regular file `record` or `lock`. A folder of
// that name holding neither is the user's, and stored as any other.
bool is_record_folder(const Tree& tree, const std::string& path, std::string_view leaf)
{
    if (!writes_into_record(leaf))
        return false;
    for (const char* file : {record_file, record_lock}) {
        Standing standing;
        if (!tree.inspect(path + "/" + file, standing) && standing.kind == Standing::Kind::file)
            return true;
    }
    return false;
}

// The files an operand stands for: itself, or, when it is a folder, every
// file beneath it by its path, in byte order of the paths, but the older
// archive being replaced, and what the selection leaves out. Only folders
// are walked into, never a link; a link found is added as a file named on
// the command line would be, and opened as open_input says.
Error add_operand(const Tree& tree, const std::string& given, const Out& out,
                  const naming::Selection* selection, const OwnFile& own,
                  std::vector<Piece>& pieces)
{
    if (is_absolute(given))
        return Error::fault(Action::add, Reason::absolute_path, given);
    std::string folder = stored_operand(given);
    bool own_only = false;
    if (folder == ".") {
        folder.clear(); // its files under their own paths, not "./a"
    } else {
        Standing standing;
        if (tree.inspect(folder, standing) || standing.kind != Standing::Kind::directory) {
            // Opening it tells what is wrong with it, or, as it is named,
            // takes it whatever the selection says but an exclude.
            if (!selection || selection->takes_path(folder, false))
                pieces.push_back({folder, standing.kind});
            return success();
        }
        if (selection && !selection->takes_path(folder, true))
            return success();
        // The work folder's record is pakrend's, not the user's files: so
        // is everything beneath it, and so is the record of a work folder
        // below.
        // below, unless the folder's record knows files in it.
        if (writes_into_record(folder))
            return success();
        if (is_record_folder(tree, folder, std::string_view(folder).substr(folder.rfind('/') + 1))) {
            if (!own_file(own, folder))
                return success();
            own_only = true;
        }
    }
    std::vector<Listing> walk(1);
    walk.back().directory = std::move(folder);
    walk.back().own_only = own_only;
    if (Error error = list_folder(tree, out, walk.back(), own))
        return error;
    pieces.reserve(pieces.size() + walk.back().order.size());
    while (!walk.empty()) {
        Listing& listing = walk.back();
        if (listing.next == listing.order.size()) {
            walk.pop_back();
            continue;
        }
        if (stop_requested())
            return Error::fault(Action::write, Reason::interrupted);
        const std::uint32_t i = listing.order[listing.next++];
        const std::string& name = listing.names[i];
        const Standing::Kind kind = listing.kinds[i];
        std::string path;
        path.reserve(listing.directory.size() + 1 + name.size());
        if (!listing.directory.empty())
            path.append(listing.directory).append(1, '/');
        path.append(name);
        // Nothing but a file or a link to one is ever opened: a device may
        // act on being opened.
        if (kind == Standing::Kind::other)
            return Error::fault(Action::add, Reason::not_regular_file, path);
        const bool is_folder = kind == Standing::Kind::directory;
        if (selection && !selection->takes_path(path, is_folder))
            continue;
        // The work folder's record and the archives' versions of files in
        // conflict are pakrend's, not the user's files, and so is the
        // record of a work folder below, but for the files the folder's
        // record knows (an archive may hold such names). Beneath the first
        // folder, the path's first component is one already let through.
        const bool record_below = is_folder && !listing.directory.empty() && is_record_folder(tree, path, name);
        if ((listing.directory.empty() && writes_into_record(path)) ||
            ((listing.own_only || record_below || is_conflict_version(path)) && !own_file(own, path)))
            continue;
        if (is_folder) {
            Listing inner;
            inner.directory = std::move(path);
            inner.own_only = listing.own_only || record_below;
            if (Error error = list_folder(tree, out, inner, own))
                return error;
            walk.push_back(std::move(inner)); // `listing` is not used past here
        } else {
            pieces.push_back({std::move(path), kind});
        }
    }
    return success();
}

// How `name` is stored (`stored`: the name itself, or `converted`): in the
// names' encoding where there is one (the ANSI code page on Windows), and
// with "/" between components, which every system takes; refused when it
// does not fit, leaves the folder, or would read back as another name.
Error stored_name(const CreateOptions& options, const std::string& name, std::string& converted,
                  std::string_view& stored)
{
    stored = name;
    // The separators are replaced first: in a double-byte code page the
    // second byte of a character may be 0x5C.
    if (native_rules == NameRules::windows) {
        converted = name;
        std::replace(converted.begin(), converted.end(), '\\', '/');
        stored = converted;
    }
    const bool fits = stored.size() <= name_size;
    if (options.naming.encoding) {
        // It must read back as itself: two names the encoding folds into
        // one (U+301C and U+FF5E are both 81 60 in code page 932) would be
        // one file when extracted, and a NUL would end it.
        const std::string given(stored);
        std::string back;
        if (!options.naming.encoding->convert_back(given, converted) ||
            converted.find('\0') != std::string::npos || !options.naming.encoding->convert(converted, back) ||
            back != given)
            return Error::fault(Action::add, Reason::unstorable_name, name);
        stored = converted;
    }
    // Too long is told first, whatever else is wrong with the name; a name
    // that fits as given but not once converted says so.
    if (stored.size() > name_size)
        return Error::fault(Action::add, fits ? Reason::name_too_long_encoded : Reason::name_too_long, name);
    if (leaves_directory(name))
        return Error::fault(Action::add, Reason::leaves_directory, name);
    // A name Windows would read another way than it is stored.
    if (native_rules == NameRules::windows && !windows_name_allowed(name))
        return Error::fault(Action::add, Reason::not_allowed_on_windows, name);
    return success();
}

FileSystem& file_system_of(const CreateOptions& options)
{
    return options.naming.file_system ? *options.naming.file_system : system_file_system();
}

// Names found by their bytes among tens of thousands, with no node for
// each: open addressing over the indices of a list the caller keeps, which
// `name_of` reads; each place holds part of its name's hash beside the
// index, so that a name is read only where that part is the same.
class NameIndex {
public:
    explicit NameIndex(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity < 2 * count)
            capacity *= 2;
        slots_.assign(capacity, 0);
    }

    // The index of `name` held, or none.
    template <class NameOf>
    std::optional<std::uint32_t> find(std::string_view name, const NameOf& name_of) const
    {
        const std::uint64_t held = slots_[place(name, name_of)];
        return held == 0 ? std::nullopt : std::optional<std::uint32_t>(index_of(held));
    }

    // Holds `index` for its name, in place of an earlier index of that name.
    template <class NameOf>
    void hold(std::uint32_t index, const NameOf& name_of)
    {
        const std::string_view name = name_of(index);
        slots_[place(name, name_of)] = (hash_of(name) & ~std::uint64_t{0xffffffff}) | (std::uint64_t{index} + 1);
    }

    template <class Each>
    void for_each(const Each& each) const
    {
        for (const std::uint64_t held : slots_)
            if (held != 0)
                each(index_of(held));
    }

private:
    static std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
    static std::uint32_t index_of(std::uint64_t held) { return static_cast<std::uint32_t>(held) - 1; }

    template <class NameOf>
    std::size_t place(std::string_view name, const NameOf& name_of) const
    {
        const std::uint64_t hash = hash_of(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
            const std::uint64_t held = slots_[at];
            if (held == 0 || ((held ^ hash) >> 32 == 0 && name_of(index_of(held)) == name))
                return at;
        }
    }

    std::vector<std::uint64_t> slots_; // part of the hash, and the index + 1; 0: free
};

// Where each entry of a rebuild takes its bytes from: the file extraction
// made of it, or the original. What it takes to find out (every name, and
// every folder's listing) is let go before a byte is written.
// The entries whose file is a conflict's version beside what stands
// (CreateOptions::beside), pointed there: an entry of a name where a
// folder stands, or beneath a name where a file stands. Only a rebuild of a
// folder with such a conflict looks.
void take_beside(const CreateOptions& options, std::vector<std::string>& paths, const std::vector<char>& takes_file)
{
    std::unordered_map<std::string_view, bool> folder_here;
    for (const CreateOptions::Beside& beside : options.beside)
        folder_here.emplace(beside.name, beside.folder_here);
    std::vector<std::string> took;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        if (!takes_file[index])
            continue;
        std::string& path = paths[index];
        if (const auto at = folder_here.find(path); at != folder_here.end() && at->second) {
            took.push_back(path);
            path += conflict_suffix;
            continue;
        }
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const auto at = folder_here.find(std::string_view(path).substr(0, slash));
            if (at != folder_here.end() && !at->second) {
                took.emplace_back(path, 0, slash);
                path.insert(slash, conflict_suffix);
                break;
            }
        }
    }
    if (!options.took_beside)
        return;
    std::sort(took.begin(), took.end());
    took.erase(std::unique(took.begin(), took.end()), took.end());
    *options.took_beside = std::move(took);
}

Error plan_rebuild(Reader& source, const CreateOptions& options, const Tree& tree, Plan& plan)
{
    const EntryTable& table = source.table();
    const std::uint32_t count = table.entry_count();
    const std::uint64_t table_end = header_size + std::uint64_t{count} * record_size;
    // Of entries that extraction wrote to one file, only the last left its
    // bytes there: that one takes the file, and the others keep their own.
    // Each entry's path (and on Windows, the path as the file system
    // compares it) is made once; the map looks at them where they stand.
    const std::uint32_t files = source.file_count();
    std::vector<std::string> paths(files), folded(native_rules == NameRules::windows ? files : 0);
    std::string name;
    for (std::uint32_t index = 0; index < files; ++index) {
        Entry entry;
        if (Error error = source.entry(index, entry))
            return error;
        if (Error error = output_name(options.naming, index, entry.name, name))
            return error;
        canonical_into(name, paths[index]);
        if (!folded.empty())
            folded[index] = file_key(name);
    }
    const auto key = [&](std::uint32_t index) -> std::string_view {
        return folded.empty() ? paths[index] : folded[index];
    };
    std::vector<char> takes_file(files, 0);
    {
        NameIndex last_of(files);
        for (std::uint32_t index = 0; index < files; ++index)
            last_of.hold(index, key);
        last_of.for_each([&](std::uint32_t index) { takes_file[index] = 1; });
    }

    if (!options.beside.empty())
        take_beside(options, paths, takes_file);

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

    // What each folder holds, from one listing of it, so that no file is
    // looked at one by one; a name missing from its folder's listing (or
    // one that differs only in case, on a system that ignores it) is looked
    // at when it is opened. Entries of one folder usually follow each
    // other: the folder of the last one is kept at hand.
    struct Folder {
        std::vector<std::string> leaves;
        std::vector<Standing::Kind> kinds;
        NameIndex index{0}; // of the leaves
        std::string_view leaf(std::uint32_t i) const { return leaves[i]; }
    };
    std::unordered_map<std::string, Folder> listings;
    Folder* folder = nullptr;
    std::string_view folder_path;
    const auto kind_of = [&](std::string_view path) {
        const std::size_t slash = last_separator(path);
        const std::string_view part = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        if (!folder || part != folder_path) {
            auto [listing, added] = listings.try_emplace(std::string(part));
            Folder& listed = listing->second;
            if (added && !tree.read_names(listing->first, listed.leaves, &listed.kinds)) {
                listed.index = NameIndex(listed.leaves.size());
                const auto leaf = [&](std::uint32_t i) { return listed.leaf(i); };
                for (std::uint32_t i = 0; i < listed.leaves.size(); ++i)
                    listed.index.hold(i, leaf);
            }
            folder = &listing->second;
            folder_path = listing->first;
        }
        const auto leaf = [&](std::uint32_t i) { return folder->leaf(i); };
        const std::optional<std::uint32_t> held =
            folder->index.find(slash == std::string_view::npos ? path : path.substr(slash + 1), leaf);
        return held ? folder->kinds[*held] : Standing::Kind::none;
    };
    plan.pieces.reserve(files);
    for (std::uint32_t index = 0; index < files; ++index) {
        Entry entry;
        (void)source.entry(index, entry); // checked above
        if (!takes_file[index]) {
            plan.pieces.push_back({"", Standing::Kind::none, entry.offset, entry.size});
            continue;
        }
        const Standing::Kind kind = kind_of(paths[index]);
        plan.pieces.push_back({std::move(paths[index]), kind, entry.offset, entry.size});
    }
    return success();
}

} // namespace

Error create_archive(const std::string& out_path, const std::vector<std::string>& operands,
                     const CreateOptions& options, Io& io)
{
    FileSystem& fs = file_system_of(options);
    const Tree tree(options.directory, fs, Resolution::beneath);
    Out out(fs);
    if (Error error = find_out(out_path, out))
        return error;
    Plan plan;
    for (const std::string& operand : operands)
        if (Error error = add_operand(tree, operand, out, options.naming.selection, options.own_file, plan.pieces))
            return error;

    const std::uint64_t count = std::uint64_t{plan.pieces.size()} + 1;
    if (header_size + count * record_size > max_offset)
        return Error::fault(Action::write, Reason::too_large, out_path);
    plan.table.assign(header_size + count * record_size, 0);
    store_le32(plan.table.data() + entry_count_offset, static_cast<std::uint32_t>(count));
    std::string converted;
    std::string_view stored;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        if (stop_requested())
            return Error::fault(Action::write, Reason::interrupted);
        if (Error error = stored_name(options, plan.pieces[i].file, converted, stored))
            return error;
        // A name of exactly 28 bytes fills its field with no NUL, as the
        // reader takes it.
        std::memcpy(plan.table.data() + header_size + i * record_size, stored.data(), stored.size());
    }
    return write_plan(out, plan, tree, {}, options, io);
}

Error rebuild_archive(const std::string& out_path, int original, const CreateOptions& options, Io& io)
{
    FileSystem& fs = file_system_of(options);
    Reader source;
    if (Error error = source.open(original, io))
        return error;
    const EntryTable& table = source.table();
    const std::uint32_t count = table.entry_count();
    const std::uint64_t table_end = header_size + std::uint64_t{count} * record_size;

    Plan plan;
    plan.original = original;
    plan.keep_missing = options.keep_missing;
    // The original's header and records as stored; only the offsets change.
    plan.table.resize(table_end);
    std::memcpy(plan.table.data(), table.header().reserved.data(), table.header().reserved.size());
    store_le32(plan.table.data() + entry_count_offset, count);
    for (std::uint32_t i = 0; i < count; ++i)
        std::memcpy(plan.table.data() + header_size + std::uint64_t{i} * record_size,
                    table.record_bytes(i), record_size);

    const Tree tree(options.directory, fs, Resolution::beneath);
    Out out(fs);
    if (Error error = find_out(out_path, out))
        return error;
    if (source.file_count() == 0) {
        // No entry takes bytes from a file: the original is the new archive,
        // its closing offset included, whatever it says.
        plan.table.resize(header_size); // the records go as the tail, as they are
        plan.lay_out = false;
        plan.tail_offset = header_size;
        plan.tail_size = source.size() - header_size;
        return write_plan(out, plan, tree, {source.id()}, options, io);
    }
    if (Error error = plan_rebuild(source, options, tree, plan))
        return error;
    return write_plan(out, plan, tree, {source.id()}, options, io);
}

} // namespace pakrend::pak
