// Stored names in a legacy encoding (Shift-JIS, say), converted to the
// locale's encoding for output names, listings and messages.
#pragma once

#include <iconv.h>
#include <string>
#include <string_view>

namespace pakrend::naming {

class NameEncoding {
public:
    // Converts from `encoding` (any name iconv knows, such as CP932) to the
    // encoding of the current LC_CTYPE locale. `ok()` is false, with errno's
    // value in error_number(), when iconv knows no such conversion.
    explicit NameEncoding(const std::string& encoding);
    ~NameEncoding();
    NameEncoding(const NameEncoding&) = delete;
    NameEncoding& operator=(const NameEncoding&) = delete;

    bool ok() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }
    int error_number() const { return error_number_; }
    const std::string& name() const { return encoding_; }

    // `stored` converted, or false when its bytes are not valid in the
    // encoding (or have no equivalent in the locale's). Not thread-safe:
    // iconv keeps state in its descriptor.
    bool convert(std::string_view stored, std::string& out) const;

private:
    std::string encoding_;
    iconv_t descriptor_;
    int error_number_ = 0;
};

} // namespace pakrend::naming
