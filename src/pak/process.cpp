#include "pak/process.h"

#include "pak/platform.h"

namespace pakrend::pak {

int hold_standard_descriptors()
{
    return platform::hold_standard_descriptors();
}

} // namespace pakrend::pak
