// Writing archives: the plan of a new one (its table, and where each entry's
// bytes come from), then its bytes, read by several threads and written by
// one, in table order. Every call to the file system goes through the
// FileSystem given, and every read and write through the Io.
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
#include <system_error>
#include <thread>
#include <unordered_map>

namespace pakrend::pak {

namespace {

// The last offset a record can hold.
constexpr std::uint64_t max_offset = 0xffffffffu;

// Inputs smaller than this are read whole, in one call, by the thread that
// opens them, and go into the archive from memory with their neighbours;
// larger ones move by the copy's paths (the kernel's, where it can) from the
// thread that writes. The archive is written in pieces of this size too.
constexpr std::uint64_t read_whole_below = std::uint64_t{1} << 20;
// The most inputs open at once: well within the usual limit of 1024
// descriptors.
constexpr std::size_t open_at_most = 256;
// The entries a reading thread takes at once.
constexpr std::size_t read_run = 32;
// What the writer writes on its own rather than copy into its piece.
constexpr std::size_t write_alone = 64 << 10;
// What the inputs read ahead may hold together: the buffer budget, less the
// writer's own piece and the copier's buffer.
constexpr std::uint64_t read_ahead_budget = buffer_budget - buffer_cap - read_whole_below;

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
    std::uint64_t whole_below = read_whole_below; // inputs read whole (tests and the fuzzer lower it)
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

// Memory for an input read whole, left unset: a vector would clear it first.
struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0;
};

// One entry's input as a reading thread leaves it for the writing one.
struct Prepared {
    Error error;
    int fd = -1;            // open, for a large input
    std::uint64_t size = 0; // as its descriptor said
    Buffer buffer;          // the whole input, for a small one
    bool whole = false;
};

// Buffers of write_alone bytes or more, kept for the next input rather than
// given back: memory the system gives anew is faulted in page by page, and
// that cost more than the reading (2,000 inputs of 300 KB on four threads
// took twice what one thread took). What is kept stays within the budget.
class Buffers {
public:
    Buffer take(std::size_t size)
    {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = kept_.size(); i-- > 0;) {
                if (kept_[i].capacity >= size) {
                    Buffer buffer = std::move(kept_[i]);
                    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
                    bytes_ -= buffer.capacity;
                    return buffer;
                }
            }
        }
        return {std::make_unique_for_overwrite<unsigned char[]>(size), size};
    }
    void give(Buffer buffer)
    {
        std::lock_guard lock(mutex_);
        if (bytes_ + buffer.capacity > read_ahead_budget)
            return;
        bytes_ += buffer.capacity;
        kept_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::vector<Buffer> kept_;
    std::uint64_t bytes_ = 0;
};

// The inputs of a plan, opened and (small ones) read ahead of the writer by
// `threads` threads, or by the writer itself with one, each taken in table
// order. A thread takes a run of entries at a time, so that the threads
// meet under the lock once a run rather than once an entry. At most
// open_at_most entries are taken and not yet written, and at most
// read_ahead_budget bytes read ahead; the entry the writer waits for is
// always let through, so that the lowest entry not ready always moves.
//
// Lock order: mutex_ alone. The writer waits on ready_, for one entry; the
// readers on room_. Whoever changes what the other waits for notifies only
// when it is known to be waiting.
class ReadAhead {
public:
    ReadAhead(const Plan& plan, const Tree& tree, const Out& out, Io& io, unsigned threads)
        : plan_(plan), tree_(tree), out_(out), io_(io), count_(plan.pieces.size()), slots_(open_at_most)
    {
        for (unsigned i = 0; threads > 1 && i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break; // no thread to be had: fewer read, or the writer alone
            }
        }
    }
    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        room_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
        for (Slot& slot : slots_)
            if (slot.prepared.fd >= 0)
                tree_.file_system().close_file(slot.prepared.fd);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Entry `index`'s input, once ready; the caller takes its descriptor.
    Prepared take(std::size_t index)
    {
        Prepared prepared;
        if (threads_.empty()) {
            prepare(index, prepared);
            return prepared;
        }
        Slot& slot = slot_of(index);
        // An entry not ready is usually a moment away: a few turns given
        // up cost less than sleeping and being woken for each.
        for (int turn = 0; turn < 64 && !slot.ready.load(); ++turn)
            std::this_thread::yield();
        if (!slot.ready.load()) {
            std::unique_lock lock(mutex_);
            // The one entry that always gets through may be waiting for it.
            if (room_waiters_.load() > 0)
                room_.notify_all();
            waiting_for_.store(index);
            ready_.wait(lock, [&] { return slot.ready.load(); });
            waiting_for_.store(none);
        }
        prepared = std::move(slot.prepared);
        slot.prepared = {};
        slot.ready.store(false); // for the entry open_at_most later
        return prepared;
    }
    // The writer is done with entry `index`, which held `held` bytes in
    // `buffer`, kept for another entry: a small one in the entry's slot,
    // for the entry that takes the slot next.
    void release(std::size_t index, std::uint64_t held, Buffer buffer)
    {
        if (buffer.capacity < write_alone)
            slot_of(index).spare = std::move(buffer);
        else
            buffers_.give(std::move(buffer));
        if (threads_.empty())
            return;
        held_.fetch_sub(held);
        written_.store(index + 1);
        // Once a run, rather than once an entry, so that the threads wake
        // to a run's worth of room rather than all for each entry.
        if ((index + 1) % run == 0 && room_waiters_.load() > 0) {
            std::lock_guard lock(mutex_);
            room_.notify_all();
        }
    }

private:
    static constexpr std::size_t none = ~std::size_t{0};
    static constexpr std::size_t run = read_run;

    struct Slot {
        Prepared prepared;
        Buffer spare; // the last small input's, for the next
        std::atomic<bool> ready{false};
    };
    Slot& slot_of(std::size_t index) { return slots_[index % open_at_most]; }

    // Whether entry `index` may be taken: always the one the writer is at.
    bool room_for(std::size_t index) const
    {
        const std::size_t written = written_.load();
        return index <= written || index < written + open_at_most;
    }
    // Holds `size` more bytes for entry `index`, if they fit in the budget:
    // always for the one the writer is at.
    bool hold(std::size_t index, std::uint64_t size)
    {
        if (index <= written_.load()) {
            held_.fetch_add(size);
            return true;
        }
        std::uint64_t held = held_.load();
        while (held + size <= read_ahead_budget)
            if (held_.compare_exchange_weak(held, held + size))
                return true;
        return false;
    }

    // Waits until `fits` holds; false once the walk ends.
    template <typename Fits>
    bool wait_for_room(Fits fits)
    {
        if (fits())
            return true;
        std::unique_lock lock(mutex_);
        room_waiters_.fetch_add(1);
        room_.wait(lock, [&] { return ending_ || fits(); });
        room_waiters_.fetch_sub(1);
        return !ending_;
    }

    void work()
    {
        for (;;) {
            std::size_t first, last;
            {
                std::unique_lock lock(mutex_);
                if (ending_ || next_ >= count_)
                    return;
                first = next_;
                last = std::min(count_, first + run);
                next_ = last;
            }
            for (std::size_t index = first; index < last; ++index) {
                Prepared& prepared = slot_of(index).prepared;
                if (!wait_for_room([&] { return room_for(index); }))
                    return;
                if (stop_requested())
                    prepared.error = Error::fault(Action::write, Reason::interrupted);
                else
                    prepare(index, prepared);
                slot_of(index).ready.store(true);
                if (waiting_for_.load() == index) {
                    std::lock_guard lock(mutex_);
                    ready_.notify_one();
                }
            }
        }
    }

    // Opens entry `index`'s file and, when small, reads it whole: one read
    // of one byte more than its size, which tells that it grew as well as
    // that it shrank.
    void prepare(std::size_t index, Prepared& prepared)
    {
        const Piece& piece = plan_.pieces[index];
        if (piece.file.empty())
            return;
        platform::FileStatus st;
        prepared.error = open_input(tree_, piece.file, piece.kind, prepared.fd, st);
        if (prepared.error)
            return;
        prepared.size = st.size;
        if (out_.is(st.id)) {
            prepared.error = Error::fault(Action::write, Reason::overwrites_input, out_.path);
        } else if (st.size < plan_.whole_below) {
            if (!threads_.empty() && !wait_for_room([&] { return hold(index, st.size); })) {
                prepared.error = Error::fault(Action::write, Reason::interrupted);
            } else {
                const std::size_t size = static_cast<std::size_t>(st.size) + 1;
                Buffer& spare = slot_of(index).spare;
                if (spare.capacity >= size)
                    prepared.buffer = std::move(spare);
                else if (size >= write_alone)
                    prepared.buffer = buffers_.take(size);
                else // room for the next few small ones too
                    prepared.buffer = {std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(size, 4096)),
                                       std::max<std::size_t>(size, 4096)};
                if (const int error_number = read_whole(prepared.fd, prepared.buffer.bytes.get(), st.size))
                    prepared.error = error_number == -1 ? Error::fault(Action::add, Reason::changed, piece.file)
                                                        : Error::system(Action::add, error_number, piece.file);
                prepared.whole = true; // its bytes are held, if only to be released
            }
        } else {
            return; // the writer moves it
        }
        tree_.file_system().close_file(prepared.fd);
        prepared.fd = -1;
    }

    // Reads the `size` bytes of `fd` into `buffer` (which holds one more)
    // in as few calls as the file allows, usually one: 0, an errno, or -1
    // when the file ends elsewhere.
    int read_whole(int fd, unsigned char* buffer, std::uint64_t size)
    {
        std::uint64_t done = 0;
        for (;;) {
            const ssize_t got = io_.pread(fd, buffer + done, size + 1 - done, done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return errno;
            if (got == 0)
                return done == size ? 0 : -1; // it shrank
            done += static_cast<std::uint64_t>(got);
            // A read of a regular file that stops short of what was asked
            // stops at its end: at the size, nothing more to read; past it,
            // it grew.
            if (done >= size)
                return done == size ? 0 : -1;
        }
    }

    const Plan& plan_;
    const Tree& tree_;
    const Out& out_;
    Io& io_;
    Buffers buffers_;
    std::size_t count_;
    // Entry i's in slots_[i % open_at_most]: no two entries that far apart
    // are taken and not yet written at once.
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::size_t next_ = 0; // the first entry no thread has taken
    bool ending_ = false;
    std::atomic<std::size_t> written_{0};        // entries the writer is done with
    std::atomic<std::uint64_t> held_{0};         // bytes read ahead, not yet written
    std::atomic<std::size_t> waiting_for_{none}; // the entry the writer waits for
    std::atomic<int> room_waiters_{0};
    std::vector<std::thread> threads_;
};

// The thread count when none is asked for: reading small files in the page
// cache gained up to four threads, and lost past them (bench/README.md,
// "Creating"); a thread takes a run at a time, and one costs more to start
// than a few files take to read, so a thread a run or two at most.
unsigned create_jobs(unsigned asked, std::size_t pieces)
{
    const std::size_t runs = std::max<std::size_t>(1, pieces / (2 * read_run));
    const std::size_t jobs = asked != 0 ? asked : std::min<std::size_t>({4, platform::usable_cpus(), runs});
    return static_cast<unsigned>(std::min<std::size_t>({jobs, max_jobs, std::max<std::size_t>(pieces, 1)}));
}

// The archive's bytes, appended in pieces of read_whole_below.
class Appender {
public:
    Appender(Io& io, int fd, std::uint64_t at) : io_(io), fd_(fd), at_(at) { pending_.reserve(read_whole_below); }

    std::uint64_t offset() const { return at_ + pending_.size(); }

    Error append(const unsigned char* bytes, std::size_t size)
    {
        if (pending_.size() + size > read_whole_below)
            if (Error error = flush())
                return error;
        // A piece this large costs more to copy into the next one than to
        // write on its own.
        if (size >= write_alone)
            return flush_then_put(bytes, size);
        pending_.insert(pending_.end(), bytes, bytes + size);
        return success();
    }
    // `size` bytes written at the descriptor's position by another way
    // (the copy), once every piece before them is flushed.
    void moved(std::uint64_t size) { at_ += size; }
    Error flush_then_put(const unsigned char* bytes, std::size_t size)
    {
        if (Error error = flush())
            return error;
        return put(bytes, size);
    }
    Error flush()
    {
        Error error = put(pending_.data(), pending_.size());
        pending_.clear();
        return error;
    }

private:
    Error put(const unsigned char* bytes, std::size_t size)
    {
        const Transfer put = write_all(io_, fd_, bytes, size);
        at_ += put.done;
        if (put.error_number != 0)
            return Error::system(Action::write, put.error_number);
        return success();
    }

    Io& io_;
    int fd_;
    std::uint64_t at_; // where the descriptor is
    std::vector<unsigned char> pending_;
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
// its folder; the table goes first as it stands and again once every
// offset is known.
Error write_plan(const Out& out, Plan& plan, const Tree& tree, std::vector<platform::FileId> protect,
                 const CreateOptions& options, Io& io)
{
    WriterOptions writer_options;
    for (const platform::FileId& id : protect)
        writer_options.protected_files.push_back({id, Reason::overwrites_input});
    Writer writer(out.directory, std::move(writer_options), io, tree.file_system());
    const ExtractOptions& shown = options.naming;
    Copier copier(io, buffer_cap, nullptr, shown.kernel_above);
    plan.whole_below = std::min(read_whole_below, shown.kernel_above + 1);
    const unsigned threads = create_jobs(shown.jobs, plan.pieces.size());
    if (shown.tally)
        shown.tally->entries.store(plan.pieces.size());

    const auto fill = [&](int fd) -> Error {
        const Transfer put = write_all(io, fd, plan.table.data(), plan.table.size());
        if (put.error_number != 0)
            return Error::system(Action::write, put.error_number);
        Appender archive(io, fd, plan.table.size());
        // A part of the original: small ones read into the piece being
        // written, large ones moved by the copy.
        const auto original = [&](std::uint64_t offset, std::uint64_t size) -> Error {
            if (size < plan.whole_below) {
                std::vector<unsigned char> bytes(size);
                const Transfer got = read_at(io, plan.original, bytes.data(), size, offset);
                if (got.error_number != 0)
                    return Error::system(Action::read, got.error_number);
                if (got.done != size)
                    return Error::fault(Action::read, Reason::truncated);
                return archive.append(bytes.data(), size);
            }
            if (Error error = archive.flush())
                return error;
            archive.moved(size);
            return copier.copy(plan.original, offset, size, fd);
        };
        if (Error error = original(plan.gap_offset, plan.gap_size))
            return error;
        ReadAhead inputs(plan, tree, out, io, threads);
        for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
            if (stop_requested())
                return Error::fault(Action::write, Reason::interrupted);
            const Piece& piece = plan.pieces[i];
            const std::uint64_t at = archive.offset();
            if (at > max_offset)
                return Error::fault(Action::write, Reason::too_large, out.path);
            store_le32(plan.table.data() + header_size + i * record_size + data_offset_offset,
                       static_cast<std::uint32_t>(at));
            Prepared input = inputs.take(i);
            if (input.error && input.error.action == Action::open && input.error.error_number == ENOENT &&
                plan.keep_missing)
                input = {}; // the original's bytes, then
            if (input.error)
                return input.error;
            const bool from_file = input.whole || input.fd >= 0;
            const std::uint64_t size = from_file ? input.size : piece.size;
            if (at + size > max_offset)
                return Error::fault(Action::write, Reason::too_large, out.path);
            Error error;
            if (input.whole) {
                error = archive.append(input.buffer.bytes.get(), input.size);
            } else if (input.fd < 0) {
                error = original(piece.offset, piece.size);
            } else {
                // A large input: moved by the copy, then measured again.
                error = archive.flush();
                archive.moved(input.size);
                if (!error)
                    error = copier.copy(input.fd, 0, input.size, fd);
                platform::FileStatus st;
                if (!error && tree.file_system().status(input.fd, st) == 0 && st.size != input.size)
                    error = Error::fault(Action::read, Reason::truncated);
                if (error.action == Action::read) { // the input failed, not the archive
                    error.action = Action::add;
                    if (error.reason == Reason::truncated)
                        error.reason = Reason::changed;
                    error.path = piece.file;
                }
                tree.file_system().close_file(input.fd);
                input.fd = -1;
            }
            inputs.release(i, input.whole ? input.size : 0, std::move(input.buffer));
            if (error)
                return error;
            if (shown.progress && from_file)
                shown.progress->written(piece.file);
            if (shown.tally) {
                shown.tally->entries_done.fetch_add(1);
                shown.tally->bytes.fetch_add(size);
                shown.tally->bytes_done.fetch_add(size);
            }
        }
        const std::uint64_t end = archive.offset();
        if (end > max_offset)
            return Error::fault(Action::write, Reason::too_large, out.path);
        if (plan.lay_out)
            store_le32(plan.table.data() + header_size + plan.pieces.size() * record_size + data_offset_offset,
                       static_cast<std::uint32_t>(end));
        if (Error error = original(plan.tail_offset, plan.tail_size))
            return error;
        if (Error error = archive.flush())
            return error;
        const std::uint64_t start = 0;
        const Transfer table = write_all(io, fd, plan.table.data(), plan.table.size(), &start);
        if (table.error_number != 0)
            return Error::system(Action::write, table.error_number);
        return success();
    };
    // Always through a file with no name (or a temporary one), over an
    // older archive only once complete.
    Written written =
        writer.write_with(out.leaf, fill, {.replace_only = true, .unnamed = true});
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

// The files an operand stands for: itself, or, when it is a folder, every
// file beneath it by its path, in byte order of the paths, but the older
// archive being replaced, and what the selection leaves out. Only folders
// are walked into, never a link; a link found is added as a file named on
// the command line would be, and opened as open_input says.
Error add_operand(const Tree& tree, const std::string& given, const Out& out,
                  const naming::Selection* selection, std::vector<Piece>& pieces)
{
    if (is_absolute(given))
        return Error::fault(Action::add, Reason::absolute_path, given);
    std::string folder = stored_operand(given);
    Standing::Kind kind = Standing::Kind::none;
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
    }
    std::vector<Piece> found;
    std::vector<std::string> pending = {folder};
    std::vector<std::string> names;
    std::vector<Standing::Kind> kinds;
    while (!pending.empty()) {
        const std::string directory = std::move(pending.back());
        pending.pop_back();
        names.clear();
        kinds.clear();
        if (Error error = tree.read_names(directory, names, &kinds)) {
            // A folder that is a link after all (a junction, on Windows).
            if (error.reason == Reason::system && error.error_number == ELOOP)
                return Error::fault(Action::add, Reason::not_regular_file, directory);
            return as_input(std::move(error));
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (stop_requested())
                return Error::fault(Action::write, Reason::interrupted);
            std::string path = directory.empty() ? names[i] : directory + "/" + names[i];
            kind = kinds[i];
            // The listing cannot tell, or this may be the older archive:
            // what stands is looked at.
            if (kind == Standing::Kind::none || (out.exists && names[i] == out.leaf)) {
                Standing standing;
                if (Error error = tree.inspect(path, standing))
                    return as_input(std::move(error));
                kind = standing.kind;
                // An older OUT in the folder: it is what is being replaced,
                // not one of the files.
                if (kind == Standing::Kind::file && out.exists && standing.id == out.id)
                    continue;
            }
            // Nothing but a file or a link to one is ever opened: a device
            // may act on being opened.
            if (kind == Standing::Kind::other)
                return Error::fault(Action::add, Reason::not_regular_file, path);
            const bool is_folder = kind == Standing::Kind::directory;
            if (selection && !selection->takes_path(path, is_folder))
                continue;
            // The work folder's record and the archives' versions of files
            // in conflict are pakrend's, not the user's files.
            if (writes_into_record(path) || is_conflict_version(path))
                continue;
            if (is_folder)
                pending.push_back(std::move(path));
            else
                found.push_back({std::move(path), kind});
        }
    }
    std::sort(found.begin(), found.end(), [](const Piece& a, const Piece& b) { return a.file < b.file; });
    pieces.insert(pieces.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return success();
}

// How `name` is stored: in the names' encoding where there is one (the ANSI
// code page on Windows), and with "/" between components, which every
// system takes; refused when it does not fit, leaves the folder, or would
// read back as another name.
Error stored_name(const CreateOptions& options, const std::string& name, std::string& stored)
{
    // The separators are replaced first: in a double-byte code page the
    // second byte of a character may be 0x5C.
    stored = name;
    if (native_rules == NameRules::windows)
        std::replace(stored.begin(), stored.end(), '\\', '/');
    const bool fits = stored.size() <= name_size;
    if (options.naming.encoding) {
        // It must read back as itself: two names the encoding folds into
        // one (U+301C and U+FF5E are both 81 60 in code page 932) would be
        // one file when extracted, and a NUL would end it.
        std::string converted, back;
        if (!options.naming.encoding->convert_back(stored, converted) ||
            converted.find('\0') != std::string::npos || !options.naming.encoding->convert(converted, back) ||
            back != stored)
            return Error::fault(Action::add, Reason::unstorable_name, name);
        stored = std::move(converted);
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

// Where each entry of a rebuild takes its bytes from: the file extraction
// made of it, or the original. What it takes to find out (every name, and
// every folder's listing) is let go before a byte is written.
Error plan_rebuild(Reader& source, const CreateOptions& options, const Tree& tree, Plan& plan)
{
    const EntryTable& table = source.table();
    const std::uint32_t count = table.entry_count();
    const std::uint64_t table_end = header_size + std::uint64_t{count} * record_size;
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

    // What each folder holds, from one listing of it, so that no file is
    // looked at one by one; a name missing from its folder's listing (or
    // one that differs only in case, on a system that ignores it) is looked
    // at when it is opened.
    std::unordered_map<std::string, std::unordered_map<std::string, Standing::Kind>> listings;
    const auto kind_of = [&](const std::string& path) {
        const std::size_t slash = last_separator(path);
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        auto [listing, added] = listings.try_emplace(folder);
        if (added) {
            std::vector<std::string> leaves;
            std::vector<Standing::Kind> kinds;
            if (!tree.read_names(folder, leaves, &kinds))
                for (std::size_t i = 0; i < leaves.size(); ++i)
                    listing->second.emplace(std::move(leaves[i]), kinds[i]);
        }
        const auto it = listing->second.find(slash == std::string::npos ? path : path.substr(slash + 1));
        return it == listing->second.end() ? Standing::Kind::none : it->second;
    };
    for (std::uint32_t index = 0; index < source.file_count(); ++index) {
        Entry entry;
        (void)source.entry(index, entry); // checked above
        const std::string& name = names[index];
        if (last_of[file_key(name)] != index) {
            plan.pieces.push_back({"", Standing::Kind::none, entry.offset, entry.size});
            continue;
        }
        std::string path = canonical(name);
        const Standing::Kind kind = kind_of(path);
        plan.pieces.push_back({std::move(path), kind, entry.offset, entry.size});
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
        if (Error error = add_operand(tree, operand, out, options.naming.selection, plan.pieces))
            return error;

    const std::uint64_t count = std::uint64_t{plan.pieces.size()} + 1;
    if (header_size + count * record_size > max_offset)
        return Error::fault(Action::write, Reason::too_large, out_path);
    plan.table.assign(header_size + count * record_size, 0);
    store_le32(plan.table.data() + entry_count_offset, static_cast<std::uint32_t>(count));
    std::string stored;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        if (stop_requested())
            return Error::fault(Action::write, Reason::interrupted);
        if (Error error = stored_name(options, plan.pieces[i].file, stored))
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
