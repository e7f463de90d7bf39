// What can be told of an output name without the file system: whether it
// stays beneath its directory, and whether the system could hold it at all.
// Both writers check every name here first.
#pragma once

#include "pak/error.h"
#include "pak/path_components.h"

#include <cstddef>
#include <string_view>

namespace pakrend::pak {

// The longest last component a directory entry takes, in bytes.
inline constexpr std::size_t max_leaf_size = 255;

// True when `name` is absolute or has a ".." component. "..x", "x..y", "./x"
// and "sub/x" are fine. Under Windows rules "\" is a separator too, and a
// drive ("C:x", "C:\x"), a UNC share ("\\server\x") and a device path
// ("\\?\x", "\\.\x") all leave.
bool leaves_directory(std::string_view name, NameRules rules = native_rules);

// An output name must stay beneath its directory, must not end in a
// separator (a directory), and its last component must fit a directory
// entry. Under Windows rules it must also be a name Windows keeps as it is
// and takes for a file (see windows_name_allowed).
Error check_output_name(std::string_view name, NameRules rules = native_rules);

// Whether a component of `name` is a device's on Windows (CON, PRN, AUX,
// NUL, COM0-COM9, LPT0-LPT9, COM and LPT with a superscript 1, 2 or 3,
// CONIN$, CONOUT$, in any case, with or without an extension), which
// Windows opens instead of a file.
bool names_windows_device(std::string_view name);

// Whether Windows would store `name` as it is, as a file: no component is a
// device (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM and LPT with a
// superscript 1, 2 or 3, CONIN$, CONOUT$, in any case, with or without an
// extension), none ends in a dot or a space (which
// Windows strips, so two names could land on one file), and none holds a
// ":" (an alternate data stream), one of <>"|?* or a byte below 0x20.
bool windows_name_allowed(std::string_view name);

} // namespace pakrend::pak
