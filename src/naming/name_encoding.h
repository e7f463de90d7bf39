// Stored names in a legacy encoding (Shift-JIS, say), converted to the
// encoding pakrend names files in: the locale's on Unix systems, UTF-8 on
// Windows (which the writer turns into the UTF-16 that Windows takes).
#pragma once

#include <clocale>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <iconv.h>
#endif

namespace pakrend::naming {

class NameEncoding {
public:
    // Converts from `encoding`: any name iconv knows, such as CP932, on Unix
    // systems; on Windows, a code page, by number (CP932, 932, WINDOWS-1252)
    // or by one of the usual names (SHIFT_JIS, UTF-8, ISO-8859-1, GBK,
    // BIG5, EUC-KR, ...). `ok()` is false, with errno's value in
    // error_number(), when no such conversion is known.
    explicit NameEncoding(const std::string& encoding);
    ~NameEncoding();
    NameEncoding(const NameEncoding&) = delete;
    NameEncoding& operator=(const NameEncoding&) = delete;

    // What names are in when no encoding is given: on Windows the system's
    // ANSI code page, as a program that handed the bytes to the C runtime's
    // open would take them; elsewhere nothing, since the bytes are the name.
    static std::unique_ptr<NameEncoding> system_default();

    // Converts from `encoding` into the user's encoding, as a run that is
    // given one does: the locale's character type, which says the user's
    // encoding, is taken for the whole process first.
    static std::unique_ptr<NameEncoding> to_users(const std::string& encoding)
    {
        std::setlocale(LC_CTYPE, "");
        return std::make_unique<NameEncoding>(encoding);
    }

    // Whether the names `a` and `b` stand for one encoding as the converter
    // reads them: without the case of their letters, as iconv takes a
    // name; on Windows, the same code page by any name it knows.
    static bool same(const std::string& a, const std::string& b);

    bool ok() const;
    int error_number() const { return error_number_; }
    const std::string& name() const { return encoding_; }

    // `stored` converted, or false when its bytes are not valid in the
    // encoding (or have no equivalent in the one converted to). Safe from
    // several threads at once (iconv keeps state in its descriptor, which a
    // mutex guards).
    bool convert(std::string_view stored, std::string& out) const;

    // The other way: `name` as it is stored in the encoding, for a new
    // archive; false when the encoding cannot say it.
    bool convert_back(std::string_view name, std::string& stored) const;

private:
    static bool same_without_case(std::string_view a, std::string_view b)
    {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (upper(a[i]) != upper(b[i]))
                return false;
        return true;
    }

    std::string encoding_;
#ifdef _WIN32
    unsigned code_page_ = 0; // 0: none known
#else
    iconv_t descriptor_;
    // The other way, opened with the first: iconv loads its modules when a
    // descriptor is opened, and a confined process can load nothing.
    iconv_t back_;
    mutable std::mutex mutex_; // guards the state of both
#endif
    int error_number_ = 0;
};

} // namespace pakrend::naming
