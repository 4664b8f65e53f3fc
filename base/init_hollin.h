// Process start-up. A program's main calls InitHollin once, first thing:
//
//   int main(int argc, char** argv) {
//     InitHollin("\nWhat this program does\n", &argc, &argv, true);
//     ...
//
// It starts the symbolizer, parses the command-line flags (rewriting argc and
// argv to what is left for the program), sets up logging, handles the help
// flags, logs the start-up lines (unless --silent_init), runs the "module"
// initialisers and marks start-up as finished. A second call is fatal.
#ifndef BASE_INIT_HOLLIN_H_
#define BASE_INIT_HOLLIN_H_

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// Starts the process. `usage` (when not empty) becomes the program's usage
// message. On return argc/argv hold argv[0] followed by the arguments that
// the flag parse left (with `remove_flags`; see ParseCommandLineFlags).
void InitHollin(absl::string_view usage, int* argc, char*** argv,
                bool remove_flags);
// The same with an empty usage text.
void InitHollin(int* argc, char*** argv, bool remove_flags);
// The same with the usage as a C string; null counts as empty.
void InitHollin(const char* usage, int* argc, char*** argv,
                bool remove_flags);

// The start-up itself. `apply_root_flags` selects the step that applies
// --chroot, --gid and --uid.
void InitHollinInternal(absl::string_view usage, int* argc, char*** argv,
                        bool remove_flags, bool apply_root_flags);

// Applies --chroot, --gid and --uid as far as this platform does (it does
// not change root, group or user; with verbosity 1 it says so), filling
// --gid from --uid when it is "=uid".
void ApplyRootAndUserFlags();

// True for "" and exactly all, none, startup, executable, executable-{hot,all}.
bool IsValidStartupWord(absl::string_view word);

// The start time as the C runtime's ctime writes it, without the newline.
const char* GetStartTimeText();
// Whether InitHollin has finished.
bool IsInitHollinDone();
// Returns once InitHollin has finished.
void WaitForInitHollin();
// Installs a hook that runs when InitHollin finishes. Fatal when `hook` is
// null or a hook is already installed.
void SetInitHollinCompletionHook(void (*hook)());
// Fatal (with the current stack) when InitHollin has not finished.
void AssertInitHollinDone();

// Reports `operation` when it is called before InitHollin has finished, with
// the module initialisers then running and the current stack, at the level
// that --temp_bad_calls_before_init_hollin_returns_action selects: 0 ignore,
// 1 INFO, 2 ERROR, 3 FATAL.
void CheckEarlyCall(absl::string_view operation);

}  // namespace torv_kestrane_packaging

#endif  // BASE_INIT_HOLLIN_H_
