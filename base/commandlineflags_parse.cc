// The flag layer's parse entries: the command-line parse over abseil's
// parser, the older flag-text interpreter with its flag files and FLAGS_
// environment variables, and the help printers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/parse.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/commandlineflags.h"
#include "base/internal/commandlineflags_v1.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

namespace fi = absl::flags_internal;

constexpr char kError[] = "ERROR: ";

// Set for good by AllowCommandLineReparsing. Start-up only.
bool reparsing_allowed = false;

// Writes what is left of argv after abseil's parse back into argc/argv;
// `remaining` is argv[0] followed by the positional arguments, as pointers
// into argv.
int RewriteArgv(const std::vector<char*>& remaining, int* argc, char*** argv,
                bool remove_flags) {
  const int n = static_cast<int>(remaining.size());
  if (remove_flags) {
    *argv += *argc - n;
    std::copy(remaining.begin(), remaining.end(), *argv);
    *argc = n;
    return 1;
  }
  // The flags move to the front, right after argv[0], in their order; the
  // remaining arguments follow. Every slot written lies at or before the one
  // read, so the array can be rewritten in place.
  const std::set<char*> kept(remaining.begin(), remaining.end());
  char** args = *argv;
  int next = 1;
  for (int i = 0; i < *argc; ++i) {
    if (!kept.contains(args[i])) args[next++] = args[i];
  }
  const int first_remaining = next;
  for (int i = 1; i < n; ++i) args[next++] = remaining[i];
  *argc = next;
  return first_remaining;
}

int ParseCommandLine(int* argc, char*** argv, bool remove_flags,
                     fi::UsageFlagsAction usage_action) {
  InstallUsageConfig();
  SetArgv(*argc, *argv);
  const std::vector<char*> remaining = fi::ParseCommandLineImpl(
      *argc, *argv, fi::ArgvListAction::kRemoveParsedArgs, usage_action,
      reparsing_allowed ? fi::OnUndefinedFlag::kIgnoreUndefined
                        : fi::OnUndefinedFlag::kAbortIfUndefined);
  return RewriteArgv(remaining, argc, argv, remove_flags);
}

// The list value of one of abseil's own list flags (flagfile, fromenv,
// tryfromenv, undefok), found by name: no public header declares them.
std::vector<std::string> AbseilListFlag(absl::string_view name) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr) return {};
  return flag->TryGet<std::vector<std::string>>().value_or(
      std::vector<std::string>());
}

// The whole content of `filename`; a file that cannot be read ends the
// process.
std::string ReadFileIntoString(const std::string& filename) {
  std::FILE* file = std::fopen(filename.c_str(), "r");
  if (file == nullptr) {
    std::perror(filename.c_str());
    std::exit(1);
  }
  std::string content;
  char buffer[8092];
  size_t read;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    content.append(buffer, read);
  }
  if (std::ferror(file)) {
    std::perror(filename.c_str());
    std::exit(1);
  }
  std::fclose(file);
  return content;
}

// Path matching of program-name lines is not offered here.
bool MatchPath(absl::string_view, absl::string_view) {
  LOG(INFO) << "MatchPath called when not supported";
  return false;
}

// Whether a word of a program-name line names this program.
bool NamesThisProgram(absl::string_view word) {
  return word == ProgramInvocationName() ||
         word == ProgramInvocationShortName() ||
         MatchPath(word, ProgramInvocationName()) ||
         MatchPath(word, ProgramInvocationShortName());
}

// One flag setting split into its flag, key and value. `error` explains a
// missing flag when the key was a "no" form of a flag that is not a bool.
struct SplitFlag {
  absl::CommandLineFlag* flag = nullptr;
  std::string key;
  std::optional<std::string> value;
  std::string error;
};

SplitFlag SplitArgument(absl::string_view argument) {
  SplitFlag split;
  const size_t equals = argument.find('=');
  split.key = std::string(argument.substr(0, equals));
  if (equals != absl::string_view::npos) {
    split.value = std::string(argument.substr(equals + 1));
  }
  split.flag = absl::FindCommandLineFlag(split.key);
  if (split.flag != nullptr) {
    if (!split.value.has_value() && split.flag->IsOfType<bool>()) {
      split.value = "1";
    }
    return split;
  }
  if (!absl::StartsWith(split.key, "no")) return split;
  absl::CommandLineFlag* negated =
      absl::FindCommandLineFlag(absl::string_view(split.key).substr(2));
  if (negated == nullptr) return split;
  if (negated->IsOfType<bool>()) {
    split.flag = negated;
    split.key = split.key.substr(2);
    split.value = "0";
    return split;
  }
  const flags_v1_internal::CommandLineV1Flag* v1 =
      flags_v1_internal::AsV1Flag(*negated);
  split.error = absl::StrCat(
      kError, "boolean value (", split.key, ") specified for",
      v1 == nullptr ? "" : absl::StrCat(" ", v1->TypeName()),
      " command line flag\n");
  return split;
}

// Applies flag text and collects its errors by flag name.
class CommandLineFlagParser {
 public:
  // Applies the flag lines of `text`; returns the "set to" lines.
  std::string ProcessOptionsFromString(absl::string_view text,
                                       FlagSettingMode mode,
                                       absl::string_view source_label);
  // Prints the collected errors; true when there were any.
  bool ReportErrors();

 private:
  // Applies one "-name=value" or "--name=value" line.
  std::string ProcessFlagLine(absl::string_view line, FlagSettingMode mode,
                              absl::string_view source_label);
  std::string ProcessSingleOption(absl::CommandLineFlag& flag,
                                  absl::string_view value,
                                  FlagSettingMode mode);
  std::string ProcessFlagfile(const std::vector<std::string>& filenames,
                              FlagSettingMode mode);
  std::string ProcessFromenv(const std::vector<std::string>& names,
                             FlagSettingMode mode, bool errors_are_fatal);

  const fi::ValueSource value_source_ = fi::kProgrammaticChange;
  std::map<std::string, std::string> error_flags_;
  std::map<std::string, std::string> undefined_names_;
};

std::string CommandLineFlagParser::ProcessOptionsFromString(
    absl::string_view text, FlagSettingMode mode,
    absl::string_view source_label) {
  std::string result;
  // Flag lines apply while `relevant`; a run of program-name lines (a
  // section header) decides it anew.
  bool relevant = true;
  bool in_section_header = false;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    line = absl::StripLeadingAsciiWhitespace(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '-') {
      in_section_header = false;
      if (relevant) result += ProcessFlagLine(line, mode, source_label);
      continue;
    }
    if (!in_section_header) {
      in_section_header = true;
      relevant = false;
    }
    for (absl::string_view word :
         absl::StrSplit(line, ' ', absl::SkipEmpty())) {
      if (relevant) break;
      relevant = NamesThisProgram(word);
    }
  }
  return result;
}

std::string CommandLineFlagParser::ProcessFlagLine(
    absl::string_view line, FlagSettingMode mode,
    absl::string_view source_label) {
  line.remove_prefix(1);
  absl::ConsumePrefix(&line, "-");
  const SplitFlag split = SplitArgument(line);
  if (split.flag == nullptr) {
    // Reported at once, not collected: a line naming no flag changes nothing.
    if (split.error.empty()) {
      ReportError("ERROR: flag '%s' specified in %s does not exist\n",
                  split.key, source_label);
    } else {
      ReportError(absl::string_view(split.error));
    }
    return "";
  }
  // A flag that is not a bool, named without a value, is skipped.
  if (!split.value.has_value()) return "";
  return ProcessSingleOption(*split.flag, *split.value, mode);
}

std::string CommandLineFlagParser::ProcessSingleOption(
    absl::CommandLineFlag& flag, absl::string_view value,
    FlagSettingMode mode) {
  std::string error;
  if (!fi::PrivateHandleAccessor::ParseFrom(flag, value, mode, value_source_,
                                            error)) {
    if (!flag.IsRetired()) {
      error_flags_[std::string(flag.Name())] = absl::StrCat(kError, error);
    }
    return "";
  }
  std::string result =
      absl::StrCat(flag.Name(), " set to ", flag.CurrentValue(), "\n");
  if (flag.Name() == "flagfile") {
    result += ProcessFlagfile(AbseilListFlag("flagfile"), mode);
  } else if (flag.Name() == "fromenv") {
    result += ProcessFromenv(AbseilListFlag("fromenv"), mode, true);
  } else if (flag.Name() == "tryfromenv") {
    result += ProcessFromenv(AbseilListFlag("tryfromenv"), mode, false);
  }
  return result;
}

std::string CommandLineFlagParser::ProcessFlagfile(
    const std::vector<std::string>& filenames, FlagSettingMode mode) {
  std::string result;
  for (const std::string& filename : filenames) {
    result += ProcessOptionsFromString(ReadFileIntoString(filename), mode,
                                       filename);
  }
  return result;
}

std::string CommandLineFlagParser::ProcessFromenv(
    const std::vector<std::string>& names, FlagSettingMode mode,
    bool errors_are_fatal) {
  std::string result;
  for (const std::string& name : names) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    if (flag == nullptr) {
      error_flags_[name] = absl::StrFormat(
          "%sUnknown command line flag '%s' (via --fromenv or --tryfromenv)\n",
          kError, name);
      undefined_names_[name] = "";
      continue;
    }
    const std::string variable = absl::StrCat("FLAGS_", name);
    const char* text = std::getenv(variable.c_str());
    if (text == nullptr) {
      if (errors_are_fatal) {
        error_flags_[name] =
            absl::StrCat(kError, variable, " not found in environment\n");
      }
      continue;
    }
    const absl::string_view value = text;
    if (value == "fromenv" || value == "tryfromenv") {
      error_flags_[name] = absl::StrFormat(
          "%sinfinite recursion on environment flag '%s'\n", kError, value);
      continue;
    }
    if (flag->IsRetired()) continue;
    result += ProcessSingleOption(*flag, value, mode);
  }
  return result;
}

bool CommandLineFlagParser::ReportErrors() {
  for (const std::string& name : AbseilListFlag("undefok")) {
    if (undefined_names_.contains(name)) error_flags_[name] = "";
    const std::string negated = absl::StrCat("no", name);
    if (undefined_names_.contains(negated)) error_flags_[negated] = "";
  }
  if (reparsing_allowed) {
    for (const auto& [name, unused] : undefined_names_) error_flags_[name] = "";
  }
  std::string errors;
  for (const auto& [name, error] : error_flags_) errors += error;
  if (errors.empty()) return false;
  ReportError(absl::string_view(errors));
  return true;
}

// Saves the state of every flag; restores it on request.
class FlagStates {
 public:
  FlagStates() {
    fi::ForEachFlag([this](absl::CommandLineFlag& flag) {
      if (auto state = fi::PrivateHandleAccessor::SaveState(flag)) {
        states_.push_back(std::move(state));
      }
    });
  }

  void Restore() const {
    for (const auto& state : states_) state->Restore();
  }

 private:
  std::vector<std::unique_ptr<fi::FlagStateInterface>> states_;
};

// Lets abseil print the help that a help flag or ShowHelp asked for: -1
// when none was asked for, else the exit status that abseil chose.
int HandleHelp(absl::string_view usage) {
  // The package filter lists the registry while abseil walks it; before the
  // first parse abseil walks it under its lock, so the walk must come after
  // the registry is finalised.
  fi::FinalizeRegistry();
  return fi::HandleUsageFlags(std::cout, usage);
}

// Prints abseil's help in `mode` and sets the mode back.
void ShowHelp(fi::HelpMode mode, absl::string_view match,
              absl::string_view usage) {
  fi::SetFlagsHelpMode(mode);
  if (mode == fi::HelpMode::kMatch) fi::SetFlagsHelpMatchSubstr(match);
  HandleHelp(usage.empty() ? absl::ProgramUsageMessage() : usage);
  fi::SetFlagsHelpMode(fi::HelpMode::kNone);
}

}  // namespace

int ParseCommandLineFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags,
                          fi::UsageFlagsAction::kHandleUsage);
}

int ParseCommandLineNonHelpFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags,
                          fi::UsageFlagsAction::kIgnoreUsage);
}

void ParseCommandLineAndRemoveFlags(int* argc, char*** argv) {
  InstallUsageConfig();
  SetArgv(*argc, *argv);
  RewriteArgv(absl::ParseCommandLine(*argc, *argv), argc, argv,
              /*remove_flags=*/true);
}

void AllowCommandLineReparsing() { reparsing_allowed = true; }

bool ReadFlagsFromString(absl::string_view text, const char* /*program_name*/,
                         bool errors_are_fatal) {
  const FlagStates saved;
  CommandLineFlagParser parser;
  parser.ProcessOptionsFromString(text, SET_FLAGS_VALUE,
                                  "user-provided string");
  const int exit_code = HandleHelp(absl::ProgramUsageMessage());
  if (exit_code != -1) std::exit(exit_code);
  if (!parser.ReportErrors()) return true;
  if (errors_are_fatal) std::exit(1);
  saved.Restore();
  return false;
}

void ShowUsageWithFlagsRestrict(absl::string_view restriction,
                                absl::string_view usage) {
  if (restriction.empty()) {
    ShowHelp(fi::HelpMode::kPackage, "", usage);
  } else {
    ShowHelp(fi::HelpMode::kMatch, restriction, usage);
  }
}

void ShowShortUsage(absl::string_view usage) {
  ShowHelp(fi::HelpMode::kShort, "", usage);
}

void ShowFullUsage(absl::string_view usage) {
  ShowHelp(fi::HelpMode::kFull, "", usage);
}

void ShowUsageWithFlagsMatching(absl::string_view substring,
                                absl::string_view usage) {
  ShowHelp(fi::HelpMode::kMatch, substring, usage);
}

}  // namespace torv_kestrane_packaging
