// The program's entry. Every word of the command line belongs to the
// command-line parser: no flag can be set on it, and the process runs with
// fixed flags that keep all log output away from the user, who sees only
// the program's own text.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "base/init_hollin.h"
#include "base/init_hollin_flags.h"
#include "base/log_file_flags.h"
#include "base/log_globals.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/torvpublishingtool/run.h"
#include "time/clock_interface.h"
#include "util/status/source_location.h"

namespace {

// Memory that cannot be had ends the run with its cause, as a report on
// standard output like any other failure, not as an abort. Nothing here may
// allocate; an unnamed bundle being written goes with the process. Threads
// that run out at once wait for the first to say it and end the process.
[[noreturn]] void ReportOutOfMemory() {
  static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
  if (reporting.test_and_set()) {
    while (true) pause();
  }
  constexpr char kReport[] = "ERROR: The program ran out of memory.\n";
  if (write(STDOUT_FILENO, kReport, sizeof(kReport) - 1) < 0) {
    // Nowhere to say it: the exit status still tells.
  }
  _exit(1);
}

void SetProcessFlags() {
  absl::SetFlag(&FLAGS_silent_init, true);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_enable_exact_command_name_match, true);
  absl::SetFlag(&FLAGS_minloglevel, 1000);
}

// A descriptor of 0, 1 and 2 that is closed at start-up would go to the next
// file the program opens, and console text would land in that file. Each is
// held by /dev/null opened for reading instead, so that a write there fails
// as it would on the closed descriptor, and is reported.
void HoldClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: `fd` itself, as the ones below are open.
    const int held = open("/dev/null", O_RDONLY);
    if (held != fd && held >= 0) close(held);
  }
}

// A game of many files is read on every core, each thread with a file open:
// the soft limit on descriptors, often far below the hard one, should not be
// what makes a build fail.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A report or success line that never reached its reader must not end in a
// status that says all is well; where standard error still works, it says
// what was lost.
int WithConsoleFailure(int exit_status,
                       ::torv_kestrane_packaging::Output* console) {
  const absl::Status streams = ::torv_kestrane_packaging::CheckConsoleStreams();
  if (streams.ok()) return exit_status;
  console->Warning(TORV_LOC) << "ERROR: " << streams.message();
  return exit_status == 0 ? 1 : exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  using ::torv_kestrane_packaging::Clock;
  using ::torv_kestrane_packaging::ConsoleOutput;

  // A reader that goes away (`torvpublishingtool help | head -1`) makes a
  // write fail; it must not kill the process before it finishes its work
  // and returns its exit status.
  signal(SIGPIPE, SIG_IGN);
  // Nor may a file-size limit below the bundle's size: the write then fails
  // with EFBIG and is reported like a full disk.
  signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(ReportOutOfMemory);
  HoldClosedStandardDescriptors();
  RaiseDescriptorLimit();
  // Once the bundle is in place, a signal is too late to stop the run: it
  // must not end the process before it says so, nor change its status.
  ::torv_kestrane_packaging::KeepSignalsHeldAfterCommit();
  SetProcessFlags();

  // The flag parser stops at the "--" put right after the program name and
  // removes it, so that every word the user typed reaches the command-line
  // parser unchanged. Without a program name there is no command line to
  // start with: Run turns the empty one away.
  char dash_dash[] = "--";
  std::vector<char*> args(argv, argv + (argc > 0 ? argc : 0));
  int count = 0;
  char** words = nullptr;
  if (!args.empty()) {
    args.insert(args.begin() + 1, dash_dash);
    count = static_cast<int>(args.size());
    args.push_back(nullptr);  // argv[argc], as the C runtime provides it
    words = args.data();
    ::torv_kestrane_packaging::InitHollin(
        ::torv_kestrane_packaging::kProgramDescription, &count, &words,
        /*remove_flags=*/true);
  }

  ConsoleOutput console;
  const int exit_status = static_cast<int>(::torv_kestrane_packaging::Run(
      Clock::RealClock(), &console, count, words));
  return WithConsoleFailure(exit_status, &console);
}
