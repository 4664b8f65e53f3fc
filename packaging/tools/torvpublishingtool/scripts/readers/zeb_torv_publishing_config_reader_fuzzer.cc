// Feeds arbitrary bytes to the managed-install config reader as the contents
// of a config file. Besides surviving, the reader must turn every input down
// with a report of real events, answer the same twice, and hand out only
// configs whose install operations have distinct identifiers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "fuzz/fuzz_support.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"

namespace torv_kestrane_packaging {
namespace {

// The whole config as text, for comparing two reads.
std::string Describe(const absl::StatusOr<ZebTorvPublishingConfig>& read) {
  if (!read.ok()) return read.status().ToString();
  const ZebTorvPublishingConfig& config = *read;
  std::string text = absl::StrCat(config.version, "|", config.package_name,
                                  "|", config.version_name, "|",
                                  config.root_folder_path, "|");
  for (const std::string& exclusion : config.exclusions) {
    absl::StrAppend(&text, exclusion, "|");
  }
  for (const auto& attribute : config.file_attributes) {
    absl::StrAppend(&text, attribute.ShortDebugString(), "|");
  }
  absl::StrAppend(&text, config.launch_command.ShortDebugString(), "|");
  for (const auto& [identifier, operation] : config.install_operations) {
    absl::StrAppend(&text, identifier, "=", operation.ShortDebugString(), "|");
  }
  for (const auto& operation : config.uninstall_operations) {
    absl::StrAppend(&text, operation.ShortDebugString(), "|");
  }
  return text;
}

void CheckDistinctOperations(const ZebTorvPublishingConfig& config) {
  absl::flat_hash_set<std::string> identifiers;
  for (const auto& [identifier, operation] : config.install_operations) {
    CHECK(identifiers.insert(identifier).second) << identifier;
    CHECK(config.install_operations.contains(identifier)) << identifier;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torv_kestrane_packaging;
  static const std::string path = fuzz::ScratchFolder() + "/config.xml";
  fuzz::WriteFile(path, absl::string_view(reinterpret_cast<const char*>(data),
                                          size));
  const absl::StatusOr<ZebTorvPublishingConfig> read =
      ReadZebTorvPublishingConfig(path);
  if (read.ok()) {
    CheckDistinctOperations(*read);
  } else {
    fuzz::CheckFailureReport(read.status());
  }
  CHECK_EQ(Describe(ReadZebTorvPublishingConfig(path)), Describe(read));
  return 0;
}
