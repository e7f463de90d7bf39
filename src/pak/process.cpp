/*
 * Forwards both process-wide calls unchanged to the platform layer, returning its results as they
 * are.
 */
#include "pak/process.h"

#include "pak/platform.h"

namespace pakrend::pak {

int hold_standard_descriptors()
{
    return platform::hold_standard_descriptors();
}

Confined confine(const Confinement& confinement)
{
    return platform::confine(confinement);
}

} // namespace pakrend::pak
