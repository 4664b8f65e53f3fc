/*
 * Tests that an installer bundle's archive holds both records and the installer under
 * installer/installer.exe. They also check that a missing or changed installer fails the write
 * with a recorded event and leaves no archive, and that the bundle hands back what it was built
 * from. The tests that write work in a ScratchDir and read the result back with
 * zip_testing::ReadZipArchive.
 */
#include "packaging/tools/model/developer_installed_bundle.h"

#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/upload/tool_version.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_identity.h"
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

// DEVELOPER_INSTALLED with the current tool version; kInstallerBundleConfig holds the bytes the
// archive must contain for this record.
BundleConfig InstallerBundleConfig() {
  return BundleConfig()
      .WithType(BundleConfig::DEVELOPER_INSTALLED)
      .WithTorvPublishingToolVersion(kToolVersion);
}

// Fills the package, version, registry locations, elevation, launch and uninstall fields, so the
// round trip through the archive compares a populated message.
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
  // The explicit length 9 (2 + 1 + 1 + 5 bytes) keeps the bytes after the embedded NUL; without it
  // the string would stop at "MZ".
  const std::string installer =
      dir.WriteFile("setup.exe", std::string("MZ\0\x01setup", 9));
  // absl::nullopt marks the installer as unchecked, so Write reads it from installer_path.
  const DeveloperInstalledBundle bundle(
      InstallerBundleConfig(), {UploadConfig(), installer, absl::nullopt});
  const std::string output = dir.Path("game.wab");

  const absl::Status status = bundle.Write(output);

  ASSERT_TRUE(status.ok()) << status;
  std::map<std::string, std::string> entries =
      zip_testing::ReadZipArchive(output);
  InstallerUploadConfig upload_config;
  // The upload record is parsed back and compared as a message, field by field.
  ASSERT_TRUE(upload_config.ParseFromString(
      entries["installer/InstallerUploadConfig.pb"]));
  EXPECT_TRUE(MessageDifferencer::Equals(upload_config, UploadConfig()))
      << upload_config.DebugString();
  // It is removed once checked, so the exact-bytes match below covers only the two remaining
  // entries.
  entries.erase("installer/InstallerUploadConfig.pb");
  EXPECT_THAT(entries, UnorderedElementsAre(
                           Pair("BundleConfig.pb", kInstallerBundleConfig),
                           Pair("installer/installer.exe",
                                std::string("MZ\0\x01setup", 9))));
}

TEST(DeveloperInstalledBundleTest, InstallerGoneFailsWithoutOutput) {
  ScratchDir dir;
  // Only a path: no file is written there, so the installer does not exist when Write runs.
  const std::string installer = dir.Path("setup.exe");
  const DeveloperInstalledBundle bundle(
      InstallerBundleConfig(), {UploadConfig(), installer, absl::nullopt});

  const absl::Status status = bundle.Write(dir.Path("game.wab"));

  // The failure carries one event that names the missing installer's path.
  EXPECT_THAT(
      EventsOf(status),
      ElementsAre(RecordedEvent{EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
                                {{"FILE_PATH", installer}}}));
  // The scratch directory stays empty, so no game.wab, complete or partial, is left behind.
  EXPECT_EQ(ListDir(dir.path()), "");
}

// The installer whose signature was checked is packed only while it gives
// the bytes that the checks read.
TEST(DeveloperInstalledBundleTest, TheInstallerIsPackedOnlyAsItsChecksReadIt) {
  // The recorded read either equals the file's 8 bytes or differs from them in its last word.
  for (const absl::string_view check_read : {"MZ setup", "MZ other"}) {
    SCOPED_TRACE(check_read);
    ScratchDir dir;
    const std::string installer = dir.WriteFile("setup.exe", "MZ setup");
    auto reads = std::make_shared<ReadDigests>();
    // The same ReadDigests is shared through the VerifiedFile and stands for what the checks read
    // at offset 0.
    reads->Record(0, check_read);
    const DeveloperInstalledBundle bundle(
        InstallerBundleConfig(),
        {UploadConfig(), installer,
         VerifiedFile{installer, IdentifyPath(installer).value(), reads}});
    const std::string output = dir.Path("game.wab");

    const absl::Status status = bundle.Write(output);

    // The matching read packs the installer's current bytes unchanged.
    if (check_read == "MZ setup") {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(
          zip_testing::ReadZipArchive(output).at("installer/installer.exe"),
          "MZ setup");
    } else {
      EXPECT_THAT(
          EventsOf(status),
          ElementsAre(RecordedEvent{
              EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
              {{"FILE_PATH", installer},
               {"ERROR_MESSAGE",
                "the file changed while the bundle was being written"}}}));
      // Only the installer remains: the failed write leaves no archive.
      EXPECT_EQ(ListDir(dir.path()), "setup.exe");
    }
  }
}

TEST(DeveloperInstalledBundleTest, KeepsWhatItWasBuiltFrom) {
  // No file is touched, so the path need not exist; only the accessors are exercised.
  const DeveloperInstalledBundle bundle(
      InstallerBundleConfig(),
      {UploadConfig(), "/in/setup.exe", absl::nullopt});

  // installer_config() returns a copy of what the bundle holds.
  const InstallerConfig installer_config = bundle.installer_config();

  EXPECT_TRUE(MessageDifferencer::Equals(bundle.bundle_config(),
                                         InstallerBundleConfig()));
  EXPECT_TRUE(MessageDifferencer::Equals(
      installer_config.installer_upload_config, UploadConfig()));
  EXPECT_EQ(installer_config.installer_path, "/in/setup.exe");
}

}  // namespace
}  // namespace torv_kestrane_packaging
