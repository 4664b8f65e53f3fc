// Feeds arbitrary bytes to the installer config reader as the contents of a
// config file. Besides surviving, the reader must turn every input down with
// a report of real events, answer the same twice, and resolve the installer
// path of an accepted config to an absolute path with "/" separators (the
// config lies at an absolute path, so a relative installer path is joined to
// its folder).
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "fuzz/fuzz_support.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/torv_publishing_script_reader.h"

namespace torv_kestrane_packaging {
namespace {

// The whole config as text, for comparing two reads.
std::string Describe(const absl::StatusOr<PublishingScript>& read) {
  if (!read.ok()) return read.status().ToString();
  return absl::StrCat(read->version, "|", read->package_name, "|",
                      read->version_name, "|", read->installer_path, "|",
                      read->installation_details.ShortDebugString(), "|",
                      read->launch_details.ShortDebugString(), "|",
                      read->uninstallation_details.ShortDebugString());
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torv_kestrane_packaging;
  static const std::string path = fuzz::ScratchFolder() + "/config.xml";
  fuzz::WriteFile(path, absl::string_view(reinterpret_cast<const char*>(data),
                                          size));
  const absl::StatusOr<PublishingScript> read = ReadPublishingScript(path);
  if (read.ok()) {
    CHECK(absl::StartsWith(read->installer_path, "/")) << read->installer_path;
    CHECK(!absl::StrContains(read->installer_path, "\\"))
        << read->installer_path;
  } else {
    fuzz::CheckFailureReport(read.status());
  }
  CHECK_EQ(Describe(ReadPublishingScript(path)), Describe(read));
  return 0;
}
