// Measures the game-folder scan of build-bundle with its rule matching, the
// part of a build that is ours rather than the zip writer's: listing the
// root folder, the exclusion test, the per-file probes and the attribute
// lookup, for every file.
//
//   game_scan_benchmark --config=/var/tmp/torv-bench/small/config.xml
//
// scripts/bench generates such a config and its game folder. The reported
// time is per file (items_per_second is files per second).
#include <cstdio>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "benchmark/benchmark.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/torvpublishingtool/commands/build_bundle_command.h"
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"
#include "packaging/tools/torvpublishingtool/commands/file_rules.h"
#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;

std::string& ConfigPath() {
  static std::string* const path = new std::string;
  return *path;
}

// The config as build-bundle has it when the scan starts.
absl::StatusOr<std::pair<ZebTorvPublishingConfig, FileRules>> PrepareScan(
    const std::string& config_path) {
  ASSIGN_OR_RETURN(ZebTorvPublishingConfig config,
                   ReadZebTorvPublishingConfig(config_path));
  config.root_folder_path =
      ResolveRootFolderPath(config.root_folder_path, config_path);
  RETURN_IF_ERROR(ProcessZebConfigFilePaths(config));
  ASSIGN_OR_RETURN(FileRules rules, BuildFileRules(config));
  return std::make_pair(std::move(config), std::move(rules));
}

void BM_ScanGameFolder(benchmark::State& state) {
  absl::StatusOr<std::pair<ZebTorvPublishingConfig, FileRules>> prepared =
      PrepareScan(ConfigPath());
  if (!prepared.ok()) {
    state.SkipWithError("the config does not pass build-bundle's checks");
    return;
  }
  const auto& [config, rules] = *prepared;
  int64_t files = 0;
  for (auto _ : state) {
    absl::StatusOr<GameFileList> list = CollectGameFiles(config, rules);
    ManagedInstallUploadConfig upload;
    if (!list.ok() ||
        !CollectFileAttributes(config, *list, rules, upload).ok()) {
      state.SkipWithError("the scan failed");
      return;
    }
    files += static_cast<int64_t>(list->size());
    benchmark::DoNotOptimize(upload);
  }
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_ScanGameFolder)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torv_kestrane_packaging

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const absl::string_view arg = argv[i];
    if (absl::StartsWith(arg, "--config=")) {
      torv_kestrane_packaging::ConfigPath() =
          std::string(arg.substr(sizeof("--config=") - 1));
    }
  }
  if (torv_kestrane_packaging::ConfigPath().empty()) {
    std::fprintf(stderr, "usage: game_scan_benchmark --config=<config.xml>\n");
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
