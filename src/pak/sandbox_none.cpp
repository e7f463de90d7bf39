// Systems without a sandbox pakrend can use (Windows, and the Unix systems
// of the portable build): the process stays as it is, and pakrend's own
// containment is all there is (docs/safety.md says what each does).
#include "pak/platform.h"

#include <cerrno>

namespace pakrend::pak::platform {

Confined confine(const Confinement&)
{
    return {false, 0, ENOSYS};
}

} // namespace pakrend::pak::platform
