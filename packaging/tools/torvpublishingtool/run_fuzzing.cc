#include "packaging/tools/torvpublishingtool/run_fuzzing.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "base/log.h"
#include "base/log_file_flags.h"
#include "base/log_globals.h"
#include "fuzz/fuzz_support.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/events/event_publisher.h"
#include "time/clock_interface.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace run_fuzzing {
namespace {

std::string& WorkFolder() {
  static std::string folder;
  return folder;
}

// The bundle path that a success line names, escaped as a report escapes
// names, or "" when `text` is none.
std::string BuiltBundle(absl::string_view text) {
  for (absl::string_view kind : {"managed install", "installer"}) {
    const std::string prefix =
        absl::StrCat("Successfully built the ", kind, " bundle at ");
    if (absl::StartsWith(text, prefix) && absl::EndsWith(text, "\n")) {
      text.remove_prefix(prefix.size());
      text.remove_suffix(1);
      return std::string(text);
    }
  }
  return "";
}

// A build that printed `bundle` added one new bundle, which the printed
// path names, and changed nothing else.
void CheckBuild(const std::string& bundle, const fuzz::TreeSnapshot& before,
                const fuzz::TreeSnapshot& after) {
  CHECK_EQ(EscapeControlCharacters(bundle), bundle)
      << "a success line holds a control character";
  std::vector<std::string> added;
  for (const auto& [path, contents] : after) {
    if (!before.contains(path)) added.push_back(path);
  }
  CHECK_EQ(added.size(), 1u) << bundle;
  const std::string& relative = added[0];
  CHECK(absl::EndsWith(bundle,
                       EscapeControlCharacters(file_util::Basename(relative))))
      << bundle;
  fuzz::TreeSnapshot without_bundle = after;
  without_bundle.erase(relative);
  CHECK(without_bundle == before) << "a build changed more than its bundle";
  CHECK(absl::StartsWith(fuzz::ReadFile(WorkFolder() + "/" + relative),
                         absl::string_view("PK\x03\x04", 4)))
      << bundle;
}

// Whether a line of `report` is the internal-error message: what an event
// shows when it cannot show its own text. (The message may still appear
// inside a line, as part of a text that the user gave.)
bool ShowsInternalError(absl::string_view report) {
  for (absl::string_view line : absl::StrSplit(report, '\n')) {
    line = absl::StripLeadingAsciiWhitespace(line);
    absl::ConsumePrefix(&line, "ERROR: ");
    if (line == InternalErrorMessage()) return true;
  }
  return false;
}

}  // namespace

std::string SetUpExampleCopy() {
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_enable_exact_command_name_match, true);
  absl::SetFlag(&FLAGS_minloglevel, 1000);
  const std::string work = fuzz::ScratchFolder() + "/example";
  fuzz::CopyTree(TORV_SOURCE_DIR "/example", work);
  CHECK_EQ(chdir(work.c_str()), 0) << work;
  setenv("SSL_CERT_FILE", (work + "/test_root.pem").c_str(), 1);
  // A folder without hashed certificate names: no further roots.
  setenv("SSL_CERT_DIR", work.c_str(), 1);
  WorkFolder() = work;
  return work;
}

RunResult RunAndCheck(const std::vector<std::string>& words) {
  CHECK(!WorkFolder().empty()) << "SetUpExampleCopy first";
  std::vector<std::string> storage = {"torvpublishingtool"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);

  const fuzz::TreeSnapshot before = fuzz::SnapshotTree(WorkFolder());
  CapturedOutput output;
  const RunResult result = Run(Clock::RealClock(), &output,
                               static_cast<int>(storage.size()), argv.data());
  const fuzz::TreeSnapshot after = fuzz::SnapshotTree(WorkFolder());

  const std::string& info = output.info_text;
  const std::string& warning = output.warning_text;
  switch (result) {
    case RunResult::kUsageError:
      CHECK(info.empty()) << info;
      CHECK(absl::StartsWith(warning, "ERROR: ")) << warning;
      CHECK(after == before) << "a usage error changed the disk";
      break;
    case RunResult::kSuccess:
      if (info.empty()) {
        CHECK(!warning.empty()) << "help without text";
        CHECK(after == before) << "help changed the disk";
      } else {
        CHECK(warning.empty()) << warning;
        const std::string bundle = BuiltBundle(info);
        CHECK(!bundle.empty()) << info;
        CheckBuild(bundle, before, after);
      }
      break;
    case RunResult::kFailure:
      CHECK(warning.empty()) << warning;
      CHECK(!info.empty()) << "a failure without a report";
      CHECK(!ShowsInternalError(info)) << info;
      CHECK(after == before) << "a failed run changed the disk";
      break;
    case RunResult::kCancelledBySignal:
      // Nothing in a fuzzed run sends the process a signal.
      LOG(FATAL) << "a run without a signal ended as cancelled";
      break;
  }
  fuzz::RemoveAdded(WorkFolder(), before, after);
  return result;
}

}  // namespace run_fuzzing
}  // namespace torv_kestrane_packaging
