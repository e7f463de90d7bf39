// The process as a whole, set up by main before anything else: its
// standard descriptors held open.
#pragma once

namespace pakrend::pak {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the
// null device, so that no archive, directory or output file opened later
// takes its number: what is printed on standard output or error would go
// into that file. A read or write through one fails as it did while it was
// closed. Call first, before anything is opened: 0, or the errno.
int hold_standard_descriptors();

} // namespace pakrend::pak
