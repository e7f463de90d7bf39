// The one error value of the reader, the writer and the copy. The library
// never prints: it says what failed, on which path, and why, and src/cli/
// turns that into a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pakrend::pak {

// What could not be done. An archive that cannot be read is never named here:
// only the caller knows the path it was opened by.
enum class Action {
    none,  // nothing failed
    open,  // an output could not be opened
    read,  // the archive could not be read, or is damaged
    write, // an output could not be written, or was refused
    add,   // a file could not be put into a new archive
};

// Why, when it is not an error number.
enum class Reason {
    system,             // error_number holds the errno of the failing call
    truncated,          // the archive ends before what its header or table promise
    damaged_table,      // no closing record, or an entry whose data ends before it starts
    leaves_directory,   // an output name would resolve outside the output directory
    overwrites_archive, // an output name is the archive itself
    bad_name,           // an entry's name does not convert from its encoding
    name_too_long,      // a name for a new archive does not fit the 28-byte field
    name_too_long_encoded, // the same, once converted to the names' encoding
    absolute_path,      // a file for a new archive named by an absolute path
    not_regular_file,   // what is to go into a new archive is no regular file
    changed,            // a file for a new archive changed size while it was read
    too_large,          // a new archive would pass what 32-bit offsets can reach
    overwrites_input,   // a new archive's name is one of its inputs
    overlapping_data,   // an original's data overlaps its table: it cannot be rebuilt
    not_allowed_on_windows, // an output name Windows would change, or take for a device
    unstorable_name,    // a name for a new archive that the names' encoding cannot say
    short_name,         // on Windows, an output name that is the short name of another file
    device_name,        // on Windows, a name that opens a device (CON, NUL, COM1...), not a file
    split_letter,       // on Windows, a name read in its code page whose "\" ends a Shift-JIS letter
    interrupted,        // stopped by a signal; never reported, the signal ends the process
    into_record,        // an output name would write into the folder's record (.pakrend)
};

struct [[nodiscard]] Error {
    Action action = Action::none;
    Reason reason = Reason::system;
    int error_number = 0; // for Reason::system
    // The file the failure is about, as the message names it: an output
    // (open, write), an input of a new archive (add). Never the archive
    // being read (read), whose path only the caller knows.
    std::string path;
    std::uint32_t entry = 0; // for bad_name: the entry's index
    std::string stored_name; // for bad_name: its name as the archive stores it

    explicit operator bool() const { return action != Action::none; }

    // The path is copied into a string of its own, then moved in: GCC 12
    // at -O3 takes assigning a short literal's view for an overlapping
    // copy (-Wrestrict), and the tool is built with warnings as errors.
    static Error system(Action action, int error_number, std::string_view path = {})
    {
        Error error;
        error.action = action;
        error.error_number = error_number;
        error.path = std::string(path);
        return error;
    }
    static Error fault(Action action, Reason reason, std::string_view path = {})
    {
        Error error;
        error.action = action;
        error.reason = reason;
        error.path = std::string(path);
        return error;
    }
};

// No error: for a function that returns an Error on every path.
inline Error success() { return {}; }

// A result or the error that stands in its place, for a function that has
// a value to give back: never both, never neither. There is no conversion
// to bool, which for Expected<bool> would read as the value.
template <typename T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : value_(std::move(value)) {}
    Expected(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    Error& error() { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

} // namespace pakrend::pak
