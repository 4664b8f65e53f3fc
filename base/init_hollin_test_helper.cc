// A program for the start-up tests: start-up runs once per process, so each
// test case runs this program and checks its exit status, both streams and
// the report it writes.
//
// Environment:
//   HELPER_MODE    "main" (the default): start the way the publishing tool's
//                  main does: five flag settings, "--" inserted as argv[1],
//                  InitHollin with the tool's usage text, watched by a
//                  completion hook and a thread that waits for start-up;
//                  then log at every severity, which must stay invisible.
//                  "plain": InitHollin on the arguments as given.
//                  "twice": as "main", then InitHollin again.
//                  "early": run the "module" initialisers before InitHollin.
//   HELPER_PRESET  "name=value,..." flag settings applied before start-up.
//   HELPER_REMOVE_CWD  when set, the working directory is removed first.
//   HELPER_REPORT  the file that receives the report: "key=value" lines.
//
// Flags are read and set by name, so that the check that start-up links
// every flag of its library proves something.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/commandlineflags.h"
#include "base/hollininit.h"
#include "base/init_hollin.h"
#include "base/log.h"
#include "base/logging.h"

// Stand-in for the flag of the command-line framework that main sets.
ABSL_FLAG(bool, enable_exact_command_name_match, false,
          "Stand-in for the command-line framework's flag of this name.");

namespace torv_kestrane_packaging {
namespace {

constexpr char kUsage[] = "\nTorv publishing tool\n";

// Every flag that a program starting through InitHollin must have.
constexpr const char* kStartupFlags[] = {
    "alsologtostderr",
    "chroot",
    "data_version",
    "dump_all_maps_on_failure",
    "dump_stack_frames_limit",
    "gid",
    "log_dir",
    "log_link",
    "logbuflevel",
    "logtostderr",
    "minloglevel",
    "nice_priority_level",
    "silent_init",
    "skip_address_map",
    "stderrthreshold",
    "symbolize_stacktrace",
    "syslog_on_start",
    "temp_bad_calls_before_init_hollin_returns_action",
    "temp_grandfathered_bad_calls_before_init_hollin_returns_action",
    "threaded_logging",
    "uid",
    "v",
    "virtual_memory_limit_mb",
    "vmodule",
};

std::vector<std::string>& InitializerOrder() {
  static std::vector<std::string>* const order = new std::vector<std::string>;
  return *order;
}
bool initializers_saw_parsed_flags = true;
bool completion_hook_ran = false;
bool waiter_saw_done = false;

void RecordInitializer(const char* name) {
  InitializerOrder().push_back(name);
  if (!FlagsParsed()) initializers_saw_parsed_flags = false;
}

}  // namespace

// Name order is alpha, beta, gamma; beta requires gamma first.
REGISTER_MODULE_INITIALIZER(helper_beta, RecordInitializer("beta"));
REGISTER_MODULE_INITIALIZER(helper_alpha, RecordInitializer("alpha"));
REGISTER_MODULE_INITIALIZER(helper_gamma, RecordInitializer("gamma"));
REGISTER_MODULE_INITIALIZER_SEQUENCE(helper_gamma, helper_beta);

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string Flag(const char* name) {
  std::string value = "<missing>";
  GetCommandLineOption(name, &value);
  return value;
}

void ApplyPresets() {
  for (absl::string_view setting :
       absl::StrSplit(Env("HELPER_PRESET"), ',', absl::SkipEmpty())) {
    const std::pair<std::string, std::string> parts =
        absl::StrSplit(setting, absl::MaxSplits('=', 1));
    SetCommandLineOption(parts.first, parts.second);
  }
}

void RemoveWorkingDirectory() {
  char dir[] = "/tmp/init_hollin_helper_XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0 || ::rmdir(dir) != 0) {
    std::perror("removing the working directory");
    std::exit(3);
  }
}

// What main does before InitHollin. main itself uses absl::SetFlag, which
// has the same effect.
void ApplyMainSettings() {
  SetCommandLineOption("silent_init", "true");
  SetCommandLineOption("alsologtostderr", "false");
  SetCommandLineOption("logtostderr", "false");
  absl::SetFlag(&FLAGS_enable_exact_command_name_match, true);
  SetCommandLineOption("minloglevel", "1000");
}

// main's copy of argv with "--" inserted as argv[1].
std::vector<char*> WithDashDash(int argc, char** argv) {
  static char dash_dash[] = "--";
  std::vector<char*> copy(argv, argv + argc);
  copy.insert(copy.begin() + 1, dash_dash);
  copy.push_back(nullptr);
  return copy;
}

// Lines that main's settings must keep off both streams.
void LogAtEverySeverity() {
  LOG(INFO) << "info after start-up";
  LOG(WARNING) << "warning after start-up";
  LOG(ERROR) << "error after start-up";
  ABSL_RAW_LOG(WARNING, "raw warning after start-up");
  ABSL_RAW_LOG(ERROR, "raw error after start-up");
}

void WriteReport(
    const std::vector<std::pair<std::string, std::string>>& at_start, int argc,
    char** argv) {
  std::vector<std::string> missing;
  for (const char* name : kStartupFlags) {
    if (absl::FindCommandLineFlag(name) == nullptr) missing.push_back(name);
  }
  std::ofstream report(Env("HELPER_REPORT"));
  for (const auto& [key, value] : at_start) {
    report << "at_start." << key << "=" << value << "\n";
  }
  report << "argc=" << argc << "\n"
         << "argv=" << absl::StrJoin(argv, argv + argc, "|") << "\n"
         << "stderr_threshold=" << StderrThreshold() << "\n"
         << "console_prints_warning="
         << (static_cast<int>(absl::LogSeverity::kWarning) < StderrThreshold()
                 ? "true"
                 : "false")
         << "\n"
         << "min_log_level=" << MinLogLevel() << "\n"
         << "silent_init=" << Flag("silent_init") << "\n"
         << "uid=" << Flag("uid") << "\n"
         << "gid=" << Flag("gid") << "\n"
         << "v=" << Flag("v") << "\n"
         << "init_done=" << (IsInitHollinDone() ? "true" : "false") << "\n"
         << "start_time=" << absl::CEscape(GetStartTimeText()) << "\n"
         << "completion_hook_ran=" << (completion_hook_ran ? "true" : "false")
         << "\n"
         << "waiter_saw_done=" << (waiter_saw_done ? "true" : "false") << "\n"
         << "initializers=" << absl::StrJoin(InitializerOrder(), ",") << "\n"
         << "initializers_saw_parsed_flags="
         << (initializers_saw_parsed_flags ? "true" : "false") << "\n"
         << "missing_flags=" << absl::StrJoin(missing, ",") << "\n";
}

int Run(int argc, char** argv) {
  const std::vector<std::pair<std::string, std::string>> at_start = {
      {"logtostderr", Flag("logtostderr")},
      {"alsologtostderr", Flag("alsologtostderr")},
      {"log_dir", Flag("log_dir")},
      {"stderr_threshold", std::to_string(StderrThreshold())},
  };
  if (!Env("HELPER_REMOVE_CWD").empty()) RemoveWorkingDirectory();
  ApplyPresets();

  const std::string mode = Env("HELPER_MODE");
  if (mode == "plain") {
    InitHollin(kUsage, &argc, &argv, true);
    WriteReport(at_start, argc, argv);
    return 0;
  }
  if (mode == "early") RunInitializers("module");

  ApplyMainSettings();
  std::vector<char*> args = WithDashDash(argc, argv);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  SetInitHollinCompletionHook([] { completion_hook_ran = true; });
  std::thread waiter([] {
    WaitForInitHollin();
    waiter_saw_done = IsInitHollinDone();
  });
  InitHollin(kUsage, &argc, &argv, true);
  waiter.join();
  if (mode == "twice") InitHollin(kUsage, &argc, &argv, true);
  LogAtEverySeverity();
  WriteReport(at_start, argc, argv);
  return 0;
}

}  // namespace
}  // namespace torv_kestrane_packaging

int main(int argc, char** argv) {
  return torv_kestrane_packaging::Run(argc, argv);
}
