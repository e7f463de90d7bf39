// What a file that is not one of our archives may be instead, told by its
// first bytes: the hint for an archive that cannot be read.
#pragma once

#include "pak/io.h"

#include <string_view>

namespace pakrend::pak {

// "a ZIP archive", "a gzip file" and the like when the first bytes of
// `bytes` are a well-known signature; empty otherwise. Our archives have
// no signature of their own, so this is asked only of one that failed.
std::string_view other_format(std::string_view bytes);

// The same for the file open as `fd`, from its first bytes.
std::string_view other_format(int fd, Io& io = system_io());

} // namespace pakrend::pak
