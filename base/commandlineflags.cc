// The by-name face of the flag layer: the recorded argument vector, setting,
// reading and describing flags by name, and typed environment readers.
#include "base/commandlineflags.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/internal/commandlineflags_v1.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

using absl::flags_internal::PrivateHandleAccessor;
using flags_v1_internal::AsV1Flag;
using flags_v1_internal::CommandLineV1Flag;

// The arguments recorded by the first SetArgv. Start-up writes them once,
// on one thread, before anything reads them.
ABSL_CONST_INIT const char* recorded_argv0 = "UNKNOWN";
// The joined command line, set once by SetArgv; like recorded_argv0, it points at a heap copy that
// is never freed.
ABSL_CONST_INIT const char* recorded_command_line = "";
// The byte sum of recorded_command_line, wrapping in 32 bits.
ABSL_CONST_INIT uint32_t recorded_argv_sum = 0;
// Makes every SetArgv after the first return at once.
ABSL_CONST_INIT bool set_argv_called = false;

std::vector<std::string>& RecordedArgvs() {
  // Allocated once and never deleted, so the returned reference stays usable even while static
  // objects are destroyed at exit.
  static std::vector<std::string>* const argvs = new std::vector<std::string>;
  return *argvs;
}

// A NUL-terminated heap copy that is never freed, so the pointer can be kept for the life of the
// process.
char* CopyOf(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A live flag: found, and not retired.
absl::CommandLineFlag* FindLiveFlag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  // Every caller treats a retired flag exactly like an unknown name.
  return flag == nullptr || flag->IsRetired() ? nullptr : flag;
}

void FillFlagInfo(absl::CommandLineFlag& flag, CommandLineFlagInfo* info) {
  info->name = std::string(flag.Name());
  info->description = flag.Help();
  info->filename = flag.Filename();
  CommandLineV1Flag* v1 = AsV1Flag(flag);
  // For abseil's own flags, info->type is not written here.
  if (v1 == nullptr) {
    info->has_validator_fn = false;
  } else {
    // This runs before is_default is computed below, since IsModified also counts a V1 flag whose
    // variable was seen to differ from its default.
    v1->NoteDirectAssignment();
    info->type = std::string(v1->TypeName());
    info->has_validator_fn = v1->HasValidator();
  }
  info->current_value = flag.CurrentValue();
  info->default_value = flag.DefaultValue();
  info->is_default = !IsModified(flag);
  // The address of a V1 flag's current variable; abseil flags expose none.
  info->flag_ptr = v1 == nullptr ? nullptr : v1->current_value();
}

// The environment variable `name` parsed as T, or `default_value` when it is
// unset; a value that does not parse ends the process.
template <typename T>
T FromEnv(const char* name, T default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  // Written only by a successful ParseFlag; on failure the process exits before the value is read.
  T value;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  // This format overload cuts the message at 254 characters; the "; " separator appears only when
  // the parser gave a message.
  ReportError("ERROR: error parsing env variable '%s' with value '%s'%s%s\n",
              name, text, error.empty() ? "" : "; ", error);
  std::exit(1);
}

}  // namespace

void SetArgv(int argc, const char* const* argv) {
  if (set_argv_called) return;
  set_argv_called = true;
  // argv[0] is read next, so at least one argument is required.
  CHECK_GT(argc, 0);
  absl::flags_internal::SetProgramInvocationName(argv[0]);
  recorded_argv0 = CopyOf(argv[0]);
  std::vector<std::string>& argvs = RecordedArgvs();
  argvs.assign(argv, argv + argc);
  // Example: {"prog", "-v"} is recorded as "prog -v".
  const std::string command_line = absl::StrJoin(argvs, " ");
  recorded_command_line = CopyOf(command_line);
  uint32_t sum = 0;
  // Bytes count as unsigned, so bytes above 127 add 128 to 255; the sum wraps modulo 2^32.
  // Example: "a b" sums 97 + 32 + 98 = 227.
  for (const char c : command_line) sum += static_cast<unsigned char>(c);
  recorded_argv_sum = sum;
}

const std::vector<std::string>& GetArgvs() { return RecordedArgvs(); }
const char* GetArgv() { return recorded_command_line; }
const char* GetArgv0() { return recorded_argv0; }
uint32_t GetArgvSum() { return recorded_argv_sum; }
const char* ProgramInvocationName() { return recorded_argv0; }

const char* ProgramInvocationShortName() {
  const char* slash = std::strrchr(recorded_argv0, '/');
  // A backslash is looked for only when there is no '/', e.g. "C:\bin\tool" gives "tool" and
  // "out/tool" gives "tool".
  if (slash == nullptr) slash = std::strrchr(recorded_argv0, '\\');
  return slash == nullptr ? recorded_argv0 : slash + 1;
}

std::string SetCommandLineOptionWithMode(absl::string_view name,
                                         absl::string_view value,
                                         FlagSettingMode mode) {
  absl::CommandLineFlag* flag = FindLiveFlag(name);
  if (flag == nullptr) return "";
  std::string error;
  // kProgrammaticChange marks this as a set from code rather than from the command line; mode
  // picks whether the value, the default or only a never-set value is written.
  if (!PrivateHandleAccessor::ParseFrom(
          *flag, value, mode, absl::flags_internal::kProgrammaticChange,
          error)) {
    // Reported but not fatal; the caller gets the same "" as for an unknown name.
    absl::flags_internal::ReportUsageError(error, /*is_fatal=*/false);
    return "";
  }
  return absl::StrCat(flag->Name(), " set to ", flag->CurrentValue(), "\n");
}

std::string SetCommandLineOption(absl::string_view name,
                                 absl::string_view value) {
  return SetCommandLineOptionWithMode(name, value, SET_FLAGS_VALUE);
}

bool GetCommandLineOption(absl::string_view name, std::string* value) {
  // An empty name is refused before value is checked, so a null value passes in that case.
  if (name.empty()) return false;
  CHECK(value != nullptr);
  const absl::CommandLineFlag* flag = FindLiveFlag(name);
  if (flag == nullptr) return false;
  *value = flag->CurrentValue();
  return true;
}

bool IsValidFlagValue(absl::string_view name, absl::string_view value) {
  // Looked up directly rather than with FindLiveFlag, because a retired flag must answer true.
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr) return false;
  if (flag->IsRetired()) return true;
  return PrivateHandleAccessor::ValidateInputValue(*flag, value);
}

bool FlagWasGivenOnCommandLine(absl::string_view name) {
  return absl::flags_internal::WasPresentOnCommandLine(name);
}

bool GetCommandLineFlagInfo(absl::string_view name, CommandLineFlagInfo* info) {
  absl::CommandLineFlag* flag = FindLiveFlag(name);
  // The name is looked up before info is checked, and an unknown name leaves info untouched.
  if (flag == nullptr) return false;
  CHECK(info != nullptr);
  FillFlagInfo(*flag, info);
  return true;
}

CommandLineFlagInfo GetCommandLineFlagInfoOrDie(absl::string_view name) {
  CommandLineFlagInfo info;
  if (!GetCommandLineFlagInfo(name, &info)) {
    // LOG(FATAL) ends the process, so info is returned only when it was filled.
    LOG(FATAL) << "Flag '" << name << "' does not exist.";
  }
  return info;
}

void GetAllFlags(std::vector<CommandLineFlagInfo>* output) {
  // output is not cleared: new entries are appended, and the sort below reorders any earlier
  // entries with them.
  for (const auto& [name, flag] : absl::GetAllFlags()) {
    if (flag->IsRetired()) continue;
    FillFlagInfo(*flag, &output->emplace_back());
  }
  std::sort(output->begin(), output->end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              // Ordered by file first, so the flags of one file stay together, then by name.
              return std::tie(a.filename, a.name) <
                     std::tie(b.filename, b.name);
            });
}

std::string CommandlineFlagsIntoString() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::string text;
  for (const CommandLineFlagInfo& info : flags) {
    // Example: flag verbose with current value 2 yields "--verbose=2".
    absl::StrAppend(&text, "--", info.name, "=", info.current_value, "\n");
  }
  return text;
}

bool BoolFromEnv(const char* name, bool default_value) {
  // T is deduced from default_value, so each reader parses with abseil's parser for its own type.
  return FromEnv(name, default_value);
}
int32_t Int32FromEnv(const char* name, int32_t default_value) {
  return FromEnv(name, default_value);
}
int64_t Int64FromEnv(const char* name, int64_t default_value) {
  return FromEnv(name, default_value);
}
uint64_t Uint64FromEnv(const char* name, uint64_t default_value) {
  return FromEnv(name, default_value);
}
double DoubleFromEnv(const char* name, double default_value) {
  return FromEnv(name, default_value);
}
const char* StringFromEnv(const char* name, const char* default_value) {
  // Returned as is, without parsing, so no value can end the process here.
  const char* text = std::getenv(name);
  return text == nullptr ? default_value : text;
}

void ReportError(absl::string_view text) {
  // fwrite with an explicit length also writes embedded NULs; the flush pushes the text out at
  // once even when stderr is buffered.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace torv_kestrane_packaging
