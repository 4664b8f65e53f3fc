/*
 * Drives process start-up. InitHollin moves a once-per-process state from before to during,
 * records the start time, parses flags between two module initialisers, and sets up logging. It
 * then logs start-up lines, installs a terminate handler and resource limits, and runs every
 * "module" initialiser. Finally it marks the state after, calls the completion hook and the
 * logging post-init function, and releases waiters. A spin lock guards the state and hook, while
 * an atomic flag and a notification give a cheap check and a blocking wait for completion.
 */
#include "base/init_hollin.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/base/log_severity.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"
#include "base/current_dir.h"
#include "base/examine_stack.h"
#include "base/hollininit.h"
#include "base/init_hollin_flags.h"
#include "base/log.h"
#include "base/logging.h"
#include "base/resource.h"

ABSL_FLAG(std::string, uid, "",
          "If root, switch to this user id (or empty-string not to switch)");
// The literal "=uid" means "copy --uid"; ApplyRootAndUserFlags replaces it with the uid text.
ABSL_FLAG(std::string, gid, "=uid",
          "If root, switch to this group id (matches --uid unless overridden)");
ABSL_FLAG(int32_t, nice_priority_level, 0,
          "Nice priority level of the program");
ABSL_FLAG(bool, syslog_on_start, true,
          "syslog() on program start-up.  We collect these logs to identify "
          "used (vs obsolete) binaries");
ABSL_FLAG(std::string, data_version, "", "Data version of the server");

namespace torv_kestrane_packaging {

// Read by CheckEarlyCall: 0 or below ignores, 1 logs INFO, 2 logs ERROR, and 3 or any larger value
// is fatal.
DEFINE_V1_FLAG(
    int32_t, "int32", temp_bad_calls_before_init_hollin_returns_action, 3,
    "behaviour on an illegal call before InitHollin() returns.  0=ignore; "
    "1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at will, and "
    "the behaviour will be FATAL.  Please do not count on the flag continuing "
    "to exist; instead fix your code not to make illegal calls before "
    "InitHollin() returns.");
DEFINE_V1_FLAG(
    int32_t, "int32",
    temp_grandfathered_bad_calls_before_init_hollin_returns_action, -1,
    "behaviour on an illegal, but temporarily permitted calls before "
    "InitHollin() returns.  -1 is default for the allowlist entry.  "
    "0=ignore; 1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at "
    "will, and the behaviour will be FATAL.  Please do not count on the flag "
    "continuing to exist; instead fix your code not to make illegal calls "
    "before InitHollin() returns.");

namespace {

enum InitHollinState : int32_t {
  BEFORE_INIT_HOLLIN = 0,
  DURING_INIT_HOLLIN = 1,
  AFTER_INIT_HOLLIN = 2,
};

// Constant-initialised, so the lock and the state below are usable from static constructors in any
// order.
ABSL_CONST_INIT absl::base_internal::SpinLock init_hollin_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
ABSL_CONST_INIT int32_t init_hollin_state ABSL_GUARDED_BY(init_hollin_lock) =
    BEFORE_INIT_HOLLIN;
using CompletionHook = void (*)();
ABSL_CONST_INIT CompletionHook completion_hook
    ABSL_GUARDED_BY(init_hollin_lock) = nullptr;

// Filled by RecordStartTime and returned by GetStartTimeText; empty until InitHollin runs.
ABSL_CONST_INIT char start_time_text[64] = "";
// Stored with release order only after the hook and post-init function return; IsInitHollinDone
// reads it with acquire order.
std::atomic<bool> init_hollin_done{false};

absl::Notification& InitHollinNotification() {
  static absl::Notification* const notification = new absl::Notification;
  return *notification;
}

// True only while InitHollin runs the initialiser of the same name.
bool doing_command_line_flags_parsing = false;
// Like the flag above, true only around the command_line_flags_parsed initialiser.
bool after_command_line_flags_parsing = false;

std::terminate_handler previous_terminate_handler = nullptr;

// The platform named in the lines that say what start-up does not do here.
constexpr char kPlatform[] = "Linux";

// Calls the handler that was installed before, then aborts, so the process still ends if that
// handler is null or returns.
void CallPreviousTerminateHandler() {
  if (previous_terminate_handler != nullptr) previous_terminate_handler();
  std::abort();
}

void RecordStartTime() {
  char start_time[64];
  const std::time_t now = std::time(nullptr);
  // ctime_r writes a fixed-format line ending in a newline; 64 bytes exceeds the 26 it needs.
  CHECK(::ctime_r(&now, start_time) != nullptr) << std::strerror(errno);
  std::snprintf(start_time_text, sizeof(start_time_text), "%s", start_time);
  const size_t len = std::strlen(start_time_text);
  CHECK_GT(len, 0U);
  start_time_text[len - 1] = '\0';  // the newline of ctime's text
}

// Lets abseil print the help that a help flag asked for, then exits.
void HandleHelpFlags() {
  const int exit_code = absl::flags_internal::HandleUsageFlags(
      std::cout, absl::ProgramUsageMessage());
  // -1 means no help flag was given and start-up continues; any other value is the exit code for
  // the help already printed.
  if (exit_code == -1) return;
  std::cout.flush();
  std::exit(exit_code);
}

void LogStartupLines() {
  LOG(INFO) << "Process id " << ::getpid();
  std::string cwd;
  // On failure the empty cwd is still logged after the warning.
  if (!GetCurrentDir(&cwd)) {
    LOG(WARNING) << "getcwd() failed: " << std::strerror(errno);
  }
  LOG(INFO) << "Current working directory " << cwd;
  LOG(INFO) << "Current timezone is "
            << absl::FormatTime("%Z (currently UTC %Ez)", absl::Now(),
                                absl::LocalTimeZone());
  LOG(INFO) << BuildTimestamp();
  LOG(INFO) << " at " << BuildUserHostAndWorkspace();
  LOG(INFO) << " as " << BuildTargetLabel();
  LOG(INFO) << " for " << BuildPlatform();
  if (const absl::string_view description = BuildChangelistDescription();
      !description.empty()) {
    LOG(INFO) << " from " << description;
  }
  if (const absl::string_view label = BuildLabel(); !label.empty()) {
    LOG(INFO) << "Build label: " << label;
  }
  LOG(INFO) << "Build tool: " << BuildTool();
  LOG(INFO) << "Build target: " << BuildTarget();
#ifndef __OPTIMIZE__
  LOG(WARNING) << "DEBUG BINARY -- Performance may suffer";
#endif
  LOG(INFO) << "Command line arguments:";
  const std::vector<std::string>& argvs = GetArgvs();
  for (size_t i = 0; i < argvs.size(); ++i) {
    LOG(INFO) << "argv[" << i << "]: '" << argvs[i] << "'";
  }
}

}  // namespace

// The two points of start-up around the flag parse. Running either from
// anywhere but InitHollin is a programming error.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
         "InitHollin does it for you.";
});
// The pair brackets the flag parse: a module sequenced before command_line_flags_parsing runs
// before flags are parsed, and one sequenced after command_line_flags_parsed runs after logging is
// set up; once done, both are skipped by the later RunInitializers("module").
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
         "InitHollin does it for you.";
});

namespace {

// Moves the state to DURING_INIT_HOLLIN; start-up runs once per process.
void EnterInitHollin() {
  int32_t previous_init_hollin_state;
  {
    absl::base_internal::SpinLockHolder lock(&init_hollin_lock);
    previous_init_hollin_state = init_hollin_state;
    init_hollin_state = DURING_INIT_HOLLIN;
  }
  // The check follows the store, so a second InitHollin call is fatal whatever state it finds.
  CHECK(previous_init_hollin_state == BEFORE_INIT_HOLLIN);
}

// The flag parse between its two module initialisers, with the logging
// set-up and the help flags that depend on it. Returns what LoggingInit
// asks to run at the end of start-up.
PostInitFunction ParseFlagsAndSetUpLogging(int* argc, char*** argv,
                                           bool remove_flags) {
  doing_command_line_flags_parsing = true;
  // Runs every module sequenced before this point, with the guard flag raised so the initialiser's
  // own CHECK passes.
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  doing_command_line_flags_parsing = false;

  ParseCommandLineNonHelpFlags(argc, argv, remove_flags);
  MarkFlagsParsed();
  InstallRawLogHooks();
  const PostInitFunction post_init = LoggingInit();
  // Help flags are handled after LoggingInit, so the process may exit here before any other module
  // initialiser runs.
  HandleHelpFlags();

  after_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  after_command_line_flags_parsing = false;
  return post_init;
}

// Moves the state to AFTER_INIT_HOLLIN, runs the hooks and lets waiting
// threads go.
void FinishInitHollin(PostInitFunction post_init) {
  CompletionHook hook;
  {
    absl::base_internal::SpinLockHolder lock(&init_hollin_lock);
    init_hollin_state = AFTER_INIT_HOLLIN;
    hook = completion_hook;
  }
  // The hook is read under the lock but called outside it, so a hook may call
  // AssertInitHollinDone, which takes the same lock and already sees AFTER_INIT_HOLLIN.
  if (hook != nullptr) hook();
  if (post_init != nullptr) post_init();
  // IsInitHollinDone and waiters see completion only after the hook and post-init function have
  // returned.
  init_hollin_done.store(true, std::memory_order_release);
  InitHollinNotification().Notify();
}

}  // namespace

void InitHollin(absl::string_view usage, int* argc, char*** argv,
                bool remove_flags) {
  InitHollinInternal(usage, argc, argv, remove_flags,
                     /*apply_root_flags=*/true);
}

void InitHollin(int* argc, char*** argv, bool remove_flags) {
  InitHollin(absl::string_view(), argc, argv, remove_flags);
}

void InitHollin(const char* usage, int* argc, char*** argv,
                bool remove_flags) {
  // A null usage becomes an empty view, which leaves the program usage message unset.
  InitHollin(usage == nullptr ? absl::string_view() : absl::string_view(usage),
             argc, argv, remove_flags);
}

void InitHollinInternal(absl::string_view usage, int* argc, char*** argv,
                        bool remove_flags, bool apply_root_flags) {
  // Reads argv[0], so *argv must hold at least the program name.
  absl::InitializeSymbolizer((*argv)[0]);
  // This abseil's hash-table sampler has no flags, so no sync callback.
  EnterInitHollin();
  if (!usage.empty()) absl::SetProgramUsageMessage(usage);
  RecordStartTime();
  // Sockets need no start-up here.

  // A program with a "datadir" flag takes a test's scratch directory as its
  // data directory. Nothing in this program defines one, so nothing changes.
  if (const char* tmpdir = std::getenv("TEST_TMPDIR");
      tmpdir != nullptr && tmpdir[0] != '\0') {
    SetCommandLineOption("datadir", tmpdir);
  }

  const PostInitFunction post_init =
      ParseFlagsAndSetUpLogging(argc, argv, remove_flags);

  // The C library's allocator has no experiments to report.
  const bool silent = absl::GetFlag(FLAGS_silent_init);
  if (const int32_t nice = absl::GetFlag(FLAGS_nice_priority_level);
      nice != 0 && !silent) {
    VLOG(1) << "Running on " << kPlatform << ".  No attempt to set nice to "
            << nice;
  }
  if (apply_root_flags) ApplyRootAndUserFlags();
  if (!silent) LogStartupLines();

  // Installed before the module initialisers run; the handler it replaces is kept for chaining.
  previous_terminate_handler =
      std::set_terminate(&CallPreviousTerminateHandler);
  FlushLogSinks();
  ApplyResourceLimits();
  RunInitializers("module");
  // Cleared once the modules have run, so slow initialiser runs after start-up are logged again.
  absl::SetFlag(&FLAGS_silent_init, false);
  FinishInitHollin(post_init);
}

void ApplyRootAndUserFlags() {
  const bool silent = absl::GetFlag(FLAGS_silent_init);
  // The root directory, group and user are never changed here.
  if (const std::string root = absl::GetFlag(FLAGS_chroot);
      !root.empty() && !silent) {
    VLOG(1) << "Running on " << kPlatform << ".  No attempt to chroot to "
            << root;
  }
  const std::string uid = absl::GetFlag(FLAGS_uid);
  // Example: --uid=alice with --gid left at "=uid" sets --gid to alice; with --uid empty, --gid
  // becomes empty too.
  if (absl::GetFlag(FLAGS_gid) == "=uid") absl::SetFlag(&FLAGS_gid, uid);
  if (const std::string gid = absl::GetFlag(FLAGS_gid);
      !gid.empty() && !silent) {
    VLOG(1) << "Running on " << kPlatform
            << ".  No attempt to change to group " << gid;
  }
  if (!uid.empty() && !silent) {
    VLOG(1) << "Running on " << kPlatform << ".  No attempt to setuid to user "
            << uid;
  }
}

bool IsValidStartupWord(absl::string_view word) {
  static constexpr absl::string_view kWords[] = {
      "", "all", "executable", "executable-hot", "executable-all", "none",
      "startup"};
  return absl::c_linear_search(kWords, word);
}

const char* GetStartTimeText() { return start_time_text; }

bool IsInitHollinDone() {
  return init_hollin_done.load(std::memory_order_acquire);
}

void WaitForInitHollin() {
  if (IsInitHollinDone()) return;
  // Notify runs after the done flag is stored, so a waiter woken here sees the same completion
  // IsInitHollinDone reports.
  InitHollinNotification().WaitForNotification();
}

void SetInitHollinCompletionHook(void (*hook)()) {
  CHECK(hook != nullptr);
  bool already_installed;
  {
    absl::base_internal::SpinLockHolder lock(&init_hollin_lock);
    already_installed = completion_hook != nullptr;
    // One hook per process; it must be installed before FinishInitHollin reads it, or it is never
    // called.
    if (!already_installed) completion_hook = hook;
  }
  CHECK(!already_installed) << "InitHollin completion hook already installed";
}

void AssertInitHollinDone() {
  bool done;
  {
    absl::base_internal::SpinLockHolder lock(&init_hollin_lock);
    // True from the moment FinishInitHollin changes the state, which is before the hook and
    // post-init function run and before IsInitHollinDone turns true.
    done = init_hollin_state == AFTER_INIT_HOLLIN;
  }
  CHECK(done) << "InitHollin() has not executed yet.  " << CurrentStackTrace();
}

void CheckEarlyCall(absl::string_view operation) {
  if (IsInitHollinDone()) return;
  const int32_t action = FLAGS_temp_bad_calls_before_init_hollin_returns_action;
  // With the default of 3 the message is fatal; the names of the running module initialisers help
  // locate the early caller.
  if (action <= 0) return;
  std::set<std::string> running;
  GetRunningModuleInitializers(&running);
  const absl::LogSeverity severity = action == 1   ? absl::LogSeverity::kInfo
                                     : action == 2 ? absl::LogSeverity::kError
                                                   : absl::LogSeverity::kFatal;
  log_internal::LogMessage(__FILE__, __LINE__, severity)
      << "Illegal call before InitHollin() returns: " << operation
      << "; module initializers running: [" << absl::StrJoin(running, ", ")
      << "]\n"
      << CurrentStackTrace();
}

}  // namespace torv_kestrane_packaging
