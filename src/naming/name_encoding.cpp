/*
 * Wraps two iconv descriptors, one from the stored encoding to the locale's and one back, both
 * opened by the constructor. The locale's character type must be set before that, since
 * nl_langinfo reads it there. ok() speaks for the first descriptor only, and convert relies on it
 * having been checked; convert_back tests its own.
 */
#include "naming/name_encoding.h"

#include <cerrno>
#include <langinfo.h>

namespace pakrend::naming {

NameEncoding::NameEncoding(const std::string& encoding)
    : encoding_(encoding), descriptor_(::iconv_open(::nl_langinfo(CODESET), encoding.c_str())),
      back_(::iconv_open(encoding.c_str(), ::nl_langinfo(CODESET)))
{
    if (!ok())
        error_number_ = errno;
}

bool NameEncoding::same(const std::string& a, const std::string& b)
{
    // Only spelling counts here: "cp932" equals "CP932", but "SHIFT_JIS" does not.
    return same_without_case(a, b);
}

std::unique_ptr<NameEncoding> NameEncoding::system_default()
{
    return nullptr;
}

bool NameEncoding::ok() const
{
    return descriptor_ != reinterpret_cast<iconv_t>(-1);
}

NameEncoding::~NameEncoding()
{
    // Each is tested by itself, since one direction may open where the other does not.
    if (ok())
        ::iconv_close(descriptor_);
    if (back_ != reinterpret_cast<iconv_t>(-1))
        ::iconv_close(back_);
}

bool NameEncoding::convert(std::string_view stored, std::string& out) const
{
    // Taken before the reset, so that no other thread can change the shift state between it and
    // the conversion.
    const std::lock_guard lock(mutex_);
    ::iconv(descriptor_, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    // A name is at most 28 bytes; no encoding takes more than 8 bytes a
    // character in the output, so the room is always enough.
    char buffer[8 * 64 + 16];
    char* in = const_cast<char*>(stored.data());
    std::size_t in_left = stored.size();
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    // The second call, without input, writes what a stateful encoding needs to end in its initial
    // state. On failure `out` keeps its old value.
    if (::iconv(descriptor_, &in, &in_left, &to, &to_left) == static_cast<std::size_t>(-1) ||
        ::iconv(descriptor_, nullptr, nullptr, &to, &to_left) == static_cast<std::size_t>(-1))
        return false;
    out.assign(buffer, static_cast<std::size_t>(to - buffer));
    return true;
}

bool NameEncoding::convert_back(std::string_view name, std::string& stored) const
{
    if (back_ == reinterpret_cast<iconv_t>(-1))
        return false;
    const std::lock_guard lock(mutex_);
    ::iconv(back_, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    // Sized from the name, whatever its length: 10 bytes get 96. The 16 extra leave room for a
    // closing shift sequence.
    std::string buffer(8 * name.size() + 16, '\0');
    char* in = const_cast<char*>(name.data());
    std::size_t in_left = name.size();
    char* to = buffer.data();
    std::size_t to_left = buffer.size();
    const bool done = ::iconv(back_, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1) &&
                      ::iconv(back_, nullptr, nullptr, &to, &to_left) != static_cast<std::size_t>(-1);
    if (done)
        stored.assign(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
    return done;
}

} // namespace pakrend::naming
