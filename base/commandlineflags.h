// The flag layer over abseil's flags.
//
// It keeps the older "V1" flags (a pair of plain variables, current value and
// default, registered by name and type name) alive beside abseil's own flags:
// each V1 flag is entered in abseil's registry, so abseil's parser, lookup,
// help output and flag saver treat it like any other flag. On top of the
// registry it offers:
//  - the by-name access API (set, read and describe any flag by its name),
//  - the record of the program's argument vector,
//  - the command-line parse that start-up runs, and the older flag-text
//    interpreter `ReadFlagsFromString` with its flag files and FLAGS_
//    variables,
//  - the usage configuration that steers abseil's help output.
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// ---------------------------------------------------------------------------
// V1 flags.

// Registers one V1 flag during static initialisation; the object itself is
// empty. `type` is one of "bool", "int32", "int64", "uint64", "double",
// "string" (a "std::" or other qualifier before the last ':' is ignored), and
// both variables must have that type. Any other type name is fatal. All
// strings must live as long as the process. A missing help text becomes "".
class RegisterV1Flag {
 public:
  RegisterV1Flag(const char* name, const char* type, const char* help,
                 const char* filename, void* current_value,
                 void* default_value);
};

// Defines `FLAGS_<name>` of `cpp_type` with its hidden default twin and
// registers the pair as a V1 flag of `type_name`. Use at namespace scope.
#define DEFINE_V1_FLAG(cpp_type, type_name, name, value, help)          \
  cpp_type FLAGS_##name = value;                                        \
  static cpp_type FLAGS_default_##name = value;                         \
  static const ::torv_kestrane_packaging::RegisterV1Flag                \
      v1_flag_registration_##name(#name, type_name, help, __FILE__,     \
                                  &FLAGS_##name, &FLAGS_default_##name)

// Installs `validator` for the V1 flag whose current variable is at
// `flag`. Every later value is checked by it. False (with a warning) when no
// V1 flag lives at that address or a different validator is already
// installed; installing the same validator again is true.
bool RegisterValidateFunction(
    const bool* flag, bool (*validator)(const char*, bool),
    std::source_location location = std::source_location::current());
bool RegisterValidateFunction(
    const int32_t* flag, bool (*validator)(const char*, int32_t),
    std::source_location location = std::source_location::current());
bool RegisterValidateFunction(
    const int64_t* flag, bool (*validator)(const char*, int64_t),
    std::source_location location = std::source_location::current());
bool RegisterValidateFunction(
    const uint64_t* flag, bool (*validator)(const char*, uint64_t),
    std::source_location location = std::source_location::current());
bool RegisterValidateFunction(
    const double* flag, bool (*validator)(const char*, double),
    std::source_location location = std::source_location::current());
bool RegisterValidateFunction(
    const std::string* flag,
    bool (*validator)(const char*, const std::string&),
    std::source_location location = std::source_location::current());

// Whether `flag` is a V1 flag with a validator.
bool HasValidatorFn(const absl::CommandLineFlag& flag);

// Flag queries that this abseil's flag interface lacks, answered for every
// flag. A V1 flag answers from its own state; an abseil flag answers as
// abseil would where its public interface allows.
//
// IsNativeFlag: false for V1 flags, true for abseil's own and retired flags.
bool IsNativeFlag(const absl::CommandLineFlag& flag);
// IsModified: a V1 flag that was set, or whose variable was seen to differ
// from its default. An abseil flag counts as modified when it was given on
// the command line or its value differs from its default.
bool IsModified(const absl::CommandLineFlag& flag);
// ValidateDefaultValue: a V1 flag that is not modified passes when its
// validator accepts the default; every other flag passes.
bool ValidateDefaultValue(const absl::CommandLineFlag& flag);
// DeclaredTypeName: "" for V1 flags; for abseil flags the C++ type of the
// common flag types ("bool", "int", "std::string", ...), else "".
std::string DeclaredTypeName(const absl::CommandLineFlag& flag);

// ---------------------------------------------------------------------------
// Argument vector and invocation names.

// Records the argument vector (only the first call counts) and hands argv[0]
// to abseil as the program invocation name. `argc` must be positive.
void SetArgv(int argc, const char* const* argv);
// The recorded arguments, argv[0] first.
const std::vector<std::string>& GetArgvs();
// The recorded arguments joined with single blanks ("" before SetArgv).
const char* GetArgv();
// The recorded argv[0] ("UNKNOWN" before SetArgv).
const char* GetArgv0();
// The sum of the bytes of GetArgv(), as unsigned values, wrapping in 32 bits.
uint32_t GetArgvSum();
// Same as GetArgv0().
const char* ProgramInvocationName();
// The part of GetArgv0() after its last '/' (else after its last '\\').
const char* ProgramInvocationShortName();

// ---------------------------------------------------------------------------
// Setting and reading flags by name.

using FlagSettingMode = absl::flags_internal::FlagSettingMode;
// Set the value.
inline constexpr FlagSettingMode SET_FLAGS_VALUE =
    absl::flags_internal::SET_FLAGS_VALUE;
// Set the value only when the flag was never set.
inline constexpr FlagSettingMode SET_FLAG_IF_DEFAULT =
    absl::flags_internal::SET_FLAG_IF_DEFAULT;
// Set the default (and the value, when the flag was never set).
inline constexpr FlagSettingMode SET_FLAGS_DEFAULT =
    absl::flags_internal::SET_FLAGS_DEFAULT;

// Sets flag `name` from `value`. Returns "<name> set to <value>\n", or "" when
// no (live) flag has that name or the value is rejected; a rejected value is
// also reported on standard error.
std::string SetCommandLineOptionWithMode(absl::string_view name,
                                         absl::string_view value,
                                         FlagSettingMode mode);
std::string SetCommandLineOption(absl::string_view name,
                                 absl::string_view value);

// The current value of flag `name` as text; false when there is none.
bool GetCommandLineOption(absl::string_view name, std::string* value);
// Whether `value` would be accepted by flag `name` (a retired flag accepts
// anything, an unknown name nothing).
bool IsValidFlagValue(absl::string_view name, absl::string_view value);
// Whether the last command-line parse saw flag `name`. Fatal before any
// parse.
bool FlagWasGivenOnCommandLine(absl::string_view name);

// A description of one flag.
struct CommandLineFlagInfo {
  std::string name;
  // The V1 type name; left as given for abseil's own flags.
  std::string type;
  std::string description;
  std::string current_value;
  std::string default_value;
  // The defining file, normalised by the usage configuration.
  std::string filename;
  bool has_validator_fn = false;
  bool is_default = false;
  // The current variable of a V1 flag; null for abseil's own flags.
  const void* flag_ptr = nullptr;
};

// Fills `info` for flag `name`; false (and `info` untouched) when no live
// flag has that name.
bool GetCommandLineFlagInfo(absl::string_view name, CommandLineFlagInfo* info);
// The description of flag `name`; fatal when there is none.
CommandLineFlagInfo GetCommandLineFlagInfoOrDie(absl::string_view name);
// Appends a description of every live flag, then sorts the whole vector by
// file name and then by flag name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* output);
// "--<name>=<value>\n" for every flag of GetAllFlags, in its order.
std::string CommandlineFlagsIntoString();

// The value of environment variable `name` parsed as the type, or the
// default when it is unset. A value that does not parse is reported and the
// process exits with status 1.
bool BoolFromEnv(const char* name, bool default_value);
int32_t Int32FromEnv(const char* name, int32_t default_value);
int64_t Int64FromEnv(const char* name, int64_t default_value);
uint64_t Uint64FromEnv(const char* name, uint64_t default_value);
double DoubleFromEnv(const char* name, double default_value);
const char* StringFromEnv(const char* name, const char* default_value);

// Writes `text` unchanged to standard error and flushes it.
void ReportError(absl::string_view text);
// Formats the arguments and writes at most the first 254 characters.
template <typename Arg, typename... Args>
void ReportError(const absl::FormatSpec<Arg, Args...>& format, const Arg& arg,
                 const Args&... args) {
  constexpr size_t kMaxLength = 254;
  std::string text = absl::StrFormat(format, arg, args...);
  if (text.size() > kMaxLength) text.resize(kMaxLength);
  ReportError(absl::string_view(text));
}

// ---------------------------------------------------------------------------
// Parsing.

// Parses the flags of the command line with abseil's parser, recording argv
// first. An undefined flag ends the process (unless reparsing is allowed);
// "--" ends the flags. With `remove_flags`, argc/argv are rewritten to
// argv[0] followed by the remaining arguments (argv then points further into
// the array as passed in) and the result is 1. Otherwise the flags are
// gathered right after argv[0], followed by the remaining arguments, and the
// result is the index of the first remaining argument.
// ParseCommandLineFlags also handles the help flags (printing and exiting);
// ParseCommandLineNonHelpFlags leaves them to the caller.
int ParseCommandLineFlags(int* argc, char*** argv, bool remove_flags);
int ParseCommandLineNonHelpFlags(int* argc, char*** argv, bool remove_flags);
// abseil's standard parse, then the rewrite of `remove_flags`.
void ParseCommandLineAndRemoveFlags(int* argc, char*** argv);
// From now on undefined flags are ignored by the parse and ReadFlagsFromString.
void AllowCommandLineReparsing();

// Applies flag settings written one per line ("--name=value", "--name" for a
// bool, "--noname"); '#' starts a comment line, and a line of program names
// makes the following flag lines apply only when one of them names this
// program. Understands --flagfile, --fromenv and --tryfromenv. Returns false
// after printing the errors, with every flag as it was before the call; with
// `errors_are_fatal` the process exits with status 1 instead. `program_name`
// is not used.
bool ReadFlagsFromString(absl::string_view text, const char* program_name,
                         bool errors_are_fatal);

// Help printers: print abseil's help to standard output with `usage` (or the
// program's usage message when empty) and go on.
// With an empty restriction, the flags of the program's package; otherwise
// the flags whose name, file or help contains `restriction`.
void ShowUsageWithFlagsRestrict(absl::string_view restriction,
                                absl::string_view usage);
void ShowShortUsage(absl::string_view usage);
void ShowFullUsage(absl::string_view usage);
void ShowUsageWithFlagsMatching(absl::string_view substring,
                                absl::string_view usage);

// ---------------------------------------------------------------------------
// Usage configuration.

// Hands abseil the usage configuration: the pending one (see
// SetV1UsageConfig), with each empty hook filled by the default of this layer
// (NormalizeFilename, ContainsHelpshortFlags, ContainsHelppackageFlags for
// both help and package help, VersionString). Every parse runs it.
void InstallUsageConfig();
// Replaces all five hooks of the pending configuration.
void SetV1UsageConfig(absl::FlagsUsageConfig config);

// A defining file's path with '/' separators, cut after the last occurrence
// of the source-root directory and without leading '/'.
std::string NormalizeFilename(absl::string_view filename);
// Whether `filename` is the program's main file: its base name is the short
// invocation name followed by ".", "-main." or "_main.".
bool ContainsHelpshortFlags(absl::string_view filename);

// Whether `filename` lies in one of the program's package directories: the
// package of the build target label and the directory of the main file.
class ContainsHelppackageFlags {
 public:
  bool operator()(absl::string_view filename) const;
  // The candidate directories, each with its trailing '/'. Owned by the
  // caller.
  static std::set<std::string>* GetCandidatePackageDirs();
};

// The text of --version: program name and build information.
std::string VersionString();

}  // namespace torv_kestrane_packaging

#endif  // BASE_COMMANDLINEFLAGS_H_
