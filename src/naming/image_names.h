// Output names under "-rename": EDT, ED8 and SAL images get their extension
// written into the base name too, so that images whose names differ only in
// their extension (bg01.edt, bg01.sal) no longer share a base name.
#pragma once

#include <string>
#include <string_view>

namespace pakrend::naming {

// base.ext becomes base_ext.ext when ext, compared without regard to the case
// of ASCII letters, is edt, ed8 or sal; ext keeps its stored case in both
// places. Only the last dot counts. Any other name is returned unchanged.
std::string disambiguate_image_name(std::string_view name);

} // namespace pakrend::naming
