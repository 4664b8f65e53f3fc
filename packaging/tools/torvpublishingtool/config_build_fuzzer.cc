// Feeds arbitrary bytes as a config file to both build commands, in-process
// through Run, in a scratch copy of the example game:
//
//   build-bundle --input=fuzz.xml --output=fuzz.wab
//   build-installer-bundle --input=fuzz.xml --output=fuzz.wab
//
// A config may name any path, and the commands would read the whole disk for
// a root folder of "/". Inputs that either config reader accepts with a root
// folder or installer outside the copy are therefore skipped. Besides the
// checks of RunAndCheck: the command line is valid, so no run is a usage
// error, and a config that the command's reader refuses never builds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "fuzz/fuzz_support.h"
#include "packaging/tools/torvpublishingtool/run_fuzzing.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/torv_publishing_script_reader.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"

namespace torv_kestrane_packaging {
namespace {

std::string& WorkFolder() {
  static std::string folder;
  return folder;
}

// Whether `path`, relative to the working folder (with either separator),
// stays inside it: not absolute and without ".." elements.
bool StaysInside(absl::string_view path) {
  if (absl::StartsWith(path, "/") || absl::StartsWith(path, "\\")) {
    return false;
  }
  for (absl::string_view element :
       absl::StrSplit(path, absl::ByAnyChar("/\\"))) {
    if (element == "..") return false;
  }
  return true;
}

void BuildAndCheck(absl::string_view command, bool config_read) {
  const RunResult result = run_fuzzing::RunAndCheck(
      {std::string(command), "--input=fuzz.xml", "--output=fuzz.wab"});
  CHECK(result != RunResult::kUsageError) << command;
  if (!config_read) CHECK(result == RunResult::kFailure) << command;
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  torv_kestrane_packaging::WorkFolder() =
      torv_kestrane_packaging::run_fuzzing::SetUpExampleCopy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torv_kestrane_packaging;
  const std::string config = WorkFolder() + "/fuzz.xml";
  fuzz::WriteFile(config, absl::string_view(
                              reinterpret_cast<const char*>(data), size));

  const absl::StatusOr<ZebTorvPublishingConfig> managed =
      ReadZebTorvPublishingConfig(config);
  if (managed.ok() && !StaysInside(managed->root_folder_path)) return 0;
  const absl::StatusOr<PublishingScript> installer =
      ReadPublishingScript(config);
  const std::string inside = WorkFolder() + "/";
  if (installer.ok() &&
      !(absl::StartsWith(installer->installer_path, inside) &&
        StaysInside(installer->installer_path.substr(inside.size())))) {
    return 0;
  }

  BuildAndCheck("build-bundle", managed.ok());
  BuildAndCheck("build-installer-bundle", installer.ok());
  return 0;
}
