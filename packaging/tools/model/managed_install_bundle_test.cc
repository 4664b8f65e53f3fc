/*
 * Tests the managed bundle's archive layout, with the records at the top and game files under
 * base/. They cover the case with no game files, progress reporting, and failures when a game file
 * is gone or changed, as seen with and without identities from the scan. Another test checks that
 * a moved bundle keeps what it was built from. The tests that write build their game files in a
 * ScratchDir and read the archive back with zip_testing::ReadZipArchive.
 */
#include "packaging/tools/model/managed_install_bundle.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// The managed bundle's BundleConfig as the protobuf library writes it.
const char kManagedBundleConfig[] =
    "\x0a\x07\x0a\x05"
    "1.0.2"
    "\x10\x02";

// TORV_MANAGED with the current tool version; kManagedBundleConfig holds the bytes the archive
// must contain for this record.
BundleConfig ManagedBundleConfig() {
  return BundleConfig()
      .WithType(BundleConfig::TORV_MANAGED)
      .WithTorvPublishingToolVersion(kToolVersion);
}

// Sets an added file attribute, a launch file and launch arguments, so the record's round trip
// covers nested fields as well as plain ones.
ManagedInstallUploadConfig UploadConfig() {
  return ManagedInstallUploadConfig()
      .WithPackageName("Studio.Game")
      .WithVersionName("1.2")
      .WithAddedFileAttribute(
          FileAttribute()
              .WithFileIdentifierRelativeFilePath("saves/slot.dat")
              .WithAttribute(FileAttribute::FILE_ATTRIBUTE_MODIFIED_ON_DEVICE))
      .WithLaunchCommandExecutableFileIdentifierRelativeFilePath("game.exe")
      .WithLaunchCommandArguments("-fullscreen");
}

TEST(ManagedInstallBundleTest, LaysOutRecordsAndGameFilesUnderBase) {
  ScratchDir dir;
  dir.MakeDir("game");
  dir.MakeDir("game/data");
  // The explicit length 11 keeps the bytes after the embedded NUL; the value also carries high
  // bytes, so the entry is checked as binary.
  const std::string binary("MZ\0\x90\xff level", 11);
  // A game file may carry a record's name: under base/ it cannot collide.
  const GameFileList files = {
      {dir.WriteFile("game/game.exe", "MZ game"), "base/game.exe"},
      {dir.WriteFile("game/BundleConfig.pb", "not a record"),
       "base/BundleConfig.pb"},
      {dir.WriteFile("game/data/level.bin", binary), "base/data/level.bin"},
  };
  // No identities are given, so Write adds these files through AddFiles.
  const ManagedInstallBundle bundle(ManagedBundleConfig(), UploadConfig(),
                                    files);
  const std::string output = dir.Path("game.wab");

  // A null progress callable: this test reports nothing.
  const absl::Status status = bundle.Write(output, nullptr);

  ASSERT_TRUE(status.ok()) << status;
  std::map<std::string, std::string> entries =
      zip_testing::ReadZipArchive(output);
  ManagedInstallUploadConfig upload_config;
  ASSERT_TRUE(
      upload_config.ParseFromString(entries["ManagedInstallUploadConfig.pb"]));
  EXPECT_TRUE(MessageDifferencer::Equals(upload_config, UploadConfig()))
      << upload_config.DebugString();
  entries.erase("ManagedInstallUploadConfig.pb");
  EXPECT_THAT(entries, UnorderedElementsAre(
                           Pair("BundleConfig.pb", kManagedBundleConfig),
                           Pair("base/game.exe", "MZ game"),
                           Pair("base/BundleConfig.pb", "not a record"),
                           Pair("base/data/level.bin", binary)));
}

TEST(ManagedInstallBundleTest, WithoutGameFilesHoldsOnlyTheTwoRecords) {
  ScratchDir dir;
  // A default upload record has no fields set and serializes to zero bytes, so its entry holds an
  // empty string.
  const ManagedInstallBundle bundle(ManagedBundleConfig(),
                                    ManagedInstallUploadConfig(), {});
  const std::string output = dir.Path("game.wab");

  ASSERT_TRUE(bundle.Write(output, nullptr).ok());

  EXPECT_THAT(
      zip_testing::ReadZipArchive(output),
      UnorderedElementsAre(Pair("BundleConfig.pb", kManagedBundleConfig),
                           Pair("ManagedInstallUploadConfig.pb", "")));
}

TEST(ManagedInstallBundleTest, PassesTheProgressCallableThrough) {
  ScratchDir dir;
  const ManagedInstallBundle bundle(
      ManagedBundleConfig(), UploadConfig(),
      {{dir.WriteFile("a.bin", "a"), "base/a.bin"},
       {dir.WriteFile("b.bin", "b"), "base/b.bin"}});
  // Two records plus two game files make four entries. The reports run 0, then 25 more after each
  // entry: 25, 50, 75, 100.
  std::vector<int32_t> reported;

  ASSERT_TRUE(
      bundle
          .Write(dir.Path("game.wab"),
                 [&reported](int32_t percent) { reported.push_back(percent); })
          .ok());
  // Four entries of equal share.
  EXPECT_THAT(reported, ElementsAre(0, 25, 50, 75, 100));
}

TEST(ManagedInstallBundleTest, GameFileGoneSinceTheScanFailsWithoutOutput) {
  ScratchDir dir;
  const std::string kept = dir.WriteFile("kept.bin", "k");
  const std::string gone = dir.WriteFile("gone.bin", "g");
  const ManagedInstallBundle bundle(
      ManagedBundleConfig(), UploadConfig(),
      {{kept, "base/kept.bin"}, {gone, "base/gone.bin"}});
  // The file is removed after the bundle is built, so the list still names it when Write runs.
  std::remove(gone.c_str());

  const absl::Status status = bundle.Write(dir.Path("game.wab"), nullptr);

  // Without identities, the missing file is reported as not readable.
  EXPECT_THAT(
      EventsOf(status),
      ElementsAre(RecordedEvent{EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
                                {{"FILE_PATH", gone}}}));
  // Only the surviving input remains; the failed write leaves no archive.
  EXPECT_EQ(ListDir(dir.path()), "kept.bin");
}

// A file that the scan identified, and checked then, is not checked again:
// one gone since is found when it is read to be packed.
TEST(ManagedInstallBundleTest, AFileIdentifiedByTheScanIsNotCheckedAgain) {
  ScratchDir dir;
  const std::string kept = dir.WriteFile("kept.bin", "k");
  const std::string gone = dir.WriteFile("gone.bin", "g");
  const ManagedInstallBundle bundle(
      ManagedBundleConfig(), UploadConfig(),
      {{kept, "base/kept.bin"}, {gone, "base/gone.bin"}},
      {IdentifyPath(kept).value(), IdentifyPath(gone).value()});
  std::remove(gone.c_str());

  const absl::Status status = bundle.Write(dir.Path("game.wab"), nullptr);

  // Here the missing file is reported as changed rather than as not readable, unlike the test
  // without identities.
  EXPECT_THAT(EventsOf(status),
              ElementsAre(RecordedEvent{
                  EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                  {{"FILE_PATH", gone},
                   {"ERROR_MESSAGE",
                    "the file changed while the bundle was being written"}}}));
  EXPECT_EQ(ListDir(dir.path()), "kept.bin");
}

// A file with what its checks read is packed only while it gives those
// bytes; the files without are packed as they are.
TEST(ManagedInstallBundleTest, AFileIsPackedOnlyAsItsChecksReadIt) {
  // The second read differs from the file's actual bytes, "MZ game", in its last word.
  for (const absl::string_view check_read : {"MZ game", "MZ gone"}) {
    SCOPED_TRACE(check_read);
    ScratchDir dir;
    const std::string data = dir.WriteFile("data.bin", "data");
    const std::string game = dir.WriteFile("game.exe", "MZ game");
    auto reads = std::make_shared<ReadDigests>();
    reads->Record(0, check_read);
    const ManagedInstallBundle bundle(
        ManagedBundleConfig(), UploadConfig(),
        {{data, "base/data.bin"}, {game, "base/game.exe"}},
        {IdentifyPath(data).value(), IdentifyPath(game).value()}, {{1, reads}});
    const std::string output = dir.Path("game.wab");

    const absl::Status status = bundle.Write(output, nullptr);

    if (check_read == "MZ game") {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(zip_testing::ReadZipArchive(output).at("base/game.exe"),
                "MZ game");
    } else {
      EXPECT_THAT(
          EventsOf(status),
          ElementsAre(RecordedEvent{
              EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
              {{"FILE_PATH", game},
               {"ERROR_MESSAGE",
                "the file changed while the bundle was being written"}}}));
      // Both inputs remain and no game.wab was written.
      EXPECT_EQ(ListDir(dir.path()), "data.bin,game.exe");
    }
  }
}

TEST(ManagedInstallBundleTest, KeepsWhatItWasBuiltFromAcrossMoves) {
  const GameFileList files = {{"/g/a.bin", "base/a.bin"}};
  ManagedInstallBundle built(ManagedBundleConfig(), UploadConfig(), files);

  // The move constructor is used; built is not touched again after the move.
  const ManagedInstallBundle bundle(std::move(built));

  EXPECT_TRUE(MessageDifferencer::Equals(bundle.bundle_config(),
                                         ManagedBundleConfig()));
  EXPECT_TRUE(
      MessageDifferencer::Equals(bundle.upload_config(), UploadConfig()));
  // The file list compares equal pair by pair, source path and entry name alike.
  EXPECT_EQ(bundle.files(), files);
}

}  // namespace
}  // namespace torv_kestrane_packaging
