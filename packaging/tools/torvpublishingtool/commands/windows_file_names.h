// The names of game files as a Windows machine must hold them. A bundle is
// installed on Windows, whose file systems refuse some names that Linux
// allows and take names that differ only in case for one name: such a game
// file would be lost, or break the install, on the player's machine.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_WINDOWS_FILE_NAMES_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_WINDOWS_FILE_NAMES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "packaging/tools/model/managed_install_bundle.h"

namespace torv_kestrane_packaging {

// Whether a Windows file system can hold `name`, one element of a path: it is
// well-formed UTF-8 without control characters or any of \ / < > : " | ? *,
// does not end in "." or " ", and is no device name. The device names are
// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, and COM and LPT followed
// by a superscript 1, 2 or 3, in any case, alone or before an extension, with
// spaces before the extension ignored ("nul.txt", "Com1 .log"). COM0 and LPT0
// are ordinary names on Windows.
bool IsWindowsFileName(absl::string_view name);

// The form in which Windows compares names: every character of the Basic
// Multilingual Plane replaced by its upper-case form in Windows' own case
// table (WindowsUpcase), which is not Unicode's; characters above it
// unchanged, and no normalisation. Bytes that are not UTF-8 are kept as they
// are.
std::string WindowsNameKey(absl::string_view name);

// The indices, ascending, of the root-relative paths ("/" separated) among
// `paths` that a Windows file system cannot hold together with the others:
// a path with an element that is no Windows file name, and every path whose
// own name or one of whose folders equals that of another path but for case
// ("A.txt" and "a.txt"; "Data/x.dat" and "data/y.dat"). All members of such
// a clash are found, not only all but one, since none of them is the right
// one to keep.
std::vector<size_t> FindPathsWindowsCannotHold(
    absl::Span<const absl::string_view> paths);

// INVALID_RELATIVE_PATH, with the root-relative path and `root`, for every
// game file of `files` that FindPathsWindowsCannotHold finds, in list order;
// OK when there is none.
absl::Status ValidateWindowsFileNames(const GameFileList& files,
                                      absl::string_view root);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_WINDOWS_FILE_NAMES_H_
