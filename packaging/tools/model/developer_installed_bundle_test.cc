#include "packaging/tools/model/developer_installed_bundle.h"

#include <map>
#include <string>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/upload/tool_version.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using events_testing::EventsOf;
using events_testing::RecordedEvent;
using file_testing::ListDir;
using file_testing::ScratchDir;
using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::InstallerUploadConfig;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// The installer bundle's BundleConfig as the protobuf library writes it.
const char kInstallerBundleConfig[] =
    "\x0a\x07\x0a\x05"
    "1.0.2"
    "\x10\x01";

BundleConfig InstallerBundleConfig() {
  return BundleConfig()
      .WithType(BundleConfig::DEVELOPER_INSTALLED)
      .WithTorvPublishingToolVersion(kToolVersion);
}

InstallerUploadConfig UploadConfig() {
  return InstallerUploadConfig()
      .WithPackageName("Studio.Game")
      .WithVersionName("1.2")
      .WithInstallationDetailsInstalledPathRegistryLocationKey(
          "HKLM\\Software\\Studio\\Game")
      .WithInstallationDetailsInstalledPathRegistryLocationValueName("Path")
      .WithInstallationDetailsRequiresElevation(true)
      .WithLaunchDetailsExecutableFilename("game.exe")
      .WithUninstallationDetailsUninstallStringRegistryLocationValueName(
          "UninstallString");
}

TEST(DeveloperInstalledBundleTest, StoresTheInstallerUnderItsFixedName) {
  ScratchDir dir;
  const std::string installer =
      dir.WriteFile("setup.exe", std::string("MZ\0\x01setup", 9));
  const DeveloperInstalledBundle bundle(
      InstallerBundleConfig(), {UploadConfig(), installer, absl::nullopt});
  const std::string output = dir.Path("game.wab");

  const absl::Status status = bundle.Write(output);

  ASSERT_TRUE(status.ok()) << status;
  std::map<std::string, std::string> entries =
      zip_testing::ReadZipArchive(output);
  InstallerUploadConfig upload_config;
  ASSERT_TRUE(upload_config.ParseFromString(
      entries["installer/InstallerUploadConfig.pb"]));
  EXPECT_TRUE(MessageDifferencer::Equals(upload_config, UploadConfig()))
      << upload_config.DebugString();
  entries.erase("installer/InstallerUploadConfig.pb");
  EXPECT_THAT(entries, UnorderedElementsAre(
                           Pair("BundleConfig.pb", kInstallerBundleConfig),
                           Pair("installer/installer.exe",
                                std::string("MZ\0\x01setup", 9))));
}

TEST(DeveloperInstalledBundleTest, InstallerGoneFailsWithoutOutput) {
  ScratchDir dir;
  const std::string installer = dir.Path("setup.exe");
  const DeveloperInstalledBundle bundle(
      InstallerBundleConfig(), {UploadConfig(), installer, absl::nullopt});

  const absl::Status status = bundle.Write(dir.Path("game.wab"));

  EXPECT_THAT(
      EventsOf(status),
      ElementsAre(RecordedEvent{EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
                                {{"FILE_PATH", installer}}}));
  EXPECT_EQ(ListDir(dir.path()), "");
}

TEST(DeveloperInstalledBundleTest, KeepsWhatItWasBuiltFrom) {
  const DeveloperInstalledBundle bundle(
      InstallerBundleConfig(),
      {UploadConfig(), "/in/setup.exe", absl::nullopt});

  const InstallerConfig installer_config = bundle.installer_config();

  EXPECT_TRUE(MessageDifferencer::Equals(bundle.bundle_config(),
                                         InstallerBundleConfig()));
  EXPECT_TRUE(MessageDifferencer::Equals(
      installer_config.installer_upload_config, UploadConfig()));
  EXPECT_EQ(installer_config.installer_path, "/in/setup.exe");
}

}  // namespace
}  // namespace torv_kestrane_packaging
