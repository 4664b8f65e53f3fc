/*
 * Tests the "build-installer-bundle" command end to end, and tests its check functions one at a
 * time. CommandRunTest runs the command under a root command parser against configs written into a
 * scratch directory. It then inspects the events of the returned status, the captured printed text
 * and the zip entries of the written bundle. Zip read hooks change the installer after its checks
 * passed but before the bundle reads it, to show that the bundle carries only the bytes that
 * verified. The check functions are driven directly with case tables, a scoped trust provider
 * override and sparse files.
 */
#include "packaging/tools/torvpublishingtool/commands/build_developer_installed_bundle_command.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "base/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/testing/record_testing.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/installer_upload_config.pb.h"
#include "packaging/tools/cli/command.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"
#include "packaging/tools/torvpublishingtool/validator/validator_testing.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::InstallerUploadConfig;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;
using validator_testing::ReadValidatorTestFile;
using validator_testing::TrustOnly;
using validator_testing::ValidatorTestFile;

// Any read failure aborts the test binary through CHECK rather than failing a single expectation,
// so callers may use the result without checking it.
std::string ReadFileOrDie(absl::string_view path) {
  absl::StatusOr<std::string> contents = file_util::GetContents(path);
  CHECK(contents.ok()) << contents.status();
  return *std::move(contents);
}

// An installer config; "$version", "$package" and "$installer" are replaced.
constexpr char kConfigTemplate[] = R"xml(<?xml version="1.0"?>
<torv-publishing-config version="$version">
  <application>
    <package-name>$package</package-name>
    <version-name>1.2 beta</version-name>
  </application>
  <installer requiresElevation="true">
    <path>$installer</path>
    <installation-path-registry-location>
      <key-name>HKEY_LOCAL_MACHINE\SOFTWARE\Studio\Game</key-name>
      <value-name>InstallPath</value-name>
    </installation-path-registry-location>
  </installer>
  <launcher requiresElevation="false">
    <launch-path-registry-location>
      <key-name>HKEY_LOCAL_MACHINE\SOFTWARE\Studio\Game</key-name>
      <value-name>LaunchPath</value-name>
    </launch-path-registry-location>
    <executable-invocation>
      <filename>Game.exe</filename>
      <arguments>-windowed</arguments>
    </executable-invocation>
  </launcher>
  <uninstaller requiresElevation="true">
    <uninstall-path-registry-location>
      <key-name>HKEY_LOCAL_MACHINE\SOFTWARE\Studio\Game</key-name>
      <value-name>UninstallString</value-name>
    </uninstall-path-registry-location>
  </uninstaller>
</torv-publishing-config>
)xml";

// What the upload record holds for kConfigTemplate with package Studio.Game.
constexpr char kUploadConfigText[] = R"pb(
  package_name: "Studio.Game"
  version_name: "1.2 beta"
  installation_details {
    installed_path_registry_location {
      key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Studio\\Game"
      value_name: "InstallPath"
    }
    requires_elevation: true
    accepts_command_line_arguments: false
  }
  launch_details {
    launch_path_registry_location {
      key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Studio\\Game"
      value_name: "LaunchPath"
    }
    executable_filename: "Game.exe"
    arguments: "-windowed"
    requires_elevation: false
  }
  uninstallation_details {
    uninstall_string_registry_location {
      key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Studio\\Game"
      value_name: "UninstallString"
    }
    requires_elevation: true
  }
)pb";

// The installer bundle's BundleConfig as the protobuf library writes it.
const char kInstallerBundleConfig[] =
    "\x0a\x07\x0a\x05"
    "1.0.2"
    "\x10\x01";

// StrReplaceAll substitutes every placeholder as given, so a relative or backslashed installer
// path reaches the reader unchanged. The defaults are the version and package name that the
// passing tests below accept.
std::string Config(absl::string_view installer,
                   absl::string_view version = "1.0",
                   absl::string_view package = "Studio.Game") {
  return absl::StrReplaceAll(kConfigTemplate, {{"$version", version},
                                               {"$package", package},
                                               {"$installer", installer}});
}

// Runs "build-installer-bundle" with `args` the way the program does, under
// a root command, and keeps what it printed.
class CommandRunTest : public testing::Test {
 protected:
  // Signature checks in this fixture trust only the test root, so signed.exe verifies and
  // executables under other roots do not.
  void SetUp() override { TrustOnly("test_root.pem"); }

  // The command is registered under a root parser named as the program, so parsing and running
  // follow the same path as a real invocation. The returned status is whatever that parse and run
  // produced.
  absl::Status RunCommand(std::vector<std::string> args) {
    ParentCommand root("torvpublishingtool", "\nTool\n", nullptr, &output_);
    BuildDeveloperInstalledBundleCommand command(nullptr, &output_);
    root.AddCommand(&command);
    // The subcommand's name goes first so that the root parser selects this command for the
    // remaining arguments.
    args.insert(args.begin(), "build-installer-bundle");
    std::vector<const char*> argv;
    // These pointers stay valid only while `args` is alive, which covers the whole
    // ParseCommandLine call.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return ParseCommandLine(root.parser(), argv.size(), argv.data(), {});
  }

  // Every config is written under the same name, so a later call replaces the earlier config, as
  // in the looping test below.
  std::string WriteConfig(absl::string_view text) {
    return scratch_.WriteFile("config.xml", text);
  }

  ScratchDir scratch_;
  // Collects what the command prints, split into info_text and warning_text, across all RunCommand
  // calls of one test.
  CapturedOutput output_;
};

// The missing options are reported in a fixed order, input before output, and neither one hides
// the other. The third case shows that --force does not stand in for a missing --output. No case
// prints anything.
TEST_F(CommandRunTest, ReportsMissingOptionsInputFirst) {
  struct Case {
    std::vector<std::string> args;
    std::vector<RecordedEvent> events;
  };
  const RecordedEvent missing_input{EventCode::MISSING_COMMAND_ARGUMENT,
                                    {{"COMMAND_ARGUMENT", "input"}}};
  const RecordedEvent missing_output{EventCode::MISSING_COMMAND_ARGUMENT,
                                     {{"COMMAND_ARGUMENT", "output"}}};
  // Each case lists the arguments after the subcommand name and the exact events expected from
  // them.
  const Case cases[] = {
      {{}, {missing_input, missing_output}},
      {{"--output=x.wab"}, {missing_input}},
      {{"--input", "x.xml", "--force"}, {missing_output}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(EventsOf(RunCommand(c.args)),
                testing::ElementsAreArray(c.events))
        << testing::PrintToString(c.args);
  }
  EXPECT_THAT(output_.info_text, IsEmpty());
  EXPECT_THAT(output_.warning_text, IsEmpty());
}

TEST_F(CommandRunTest, ConfigPathWithoutXmlExtensionIsReportedAlone) {
  // The extension test is case-sensitive: ".XML" is rejected. The content "not read" would fail
  // parsing if it were read, so the single event shows the file is never opened.
  const std::string config = scratch_.WriteFile("config.XML", "not read");
  EXPECT_THAT(
      EventsOf(RunCommand({"--input", config, "--output", "out.wab"})),
      ElementsAre(RecordedEvent{EventCode::PUBLISHING_CONFIG_INVALID_FILE_TYPE,
                                {{"FILE_PATH", config}}}));
}

// Version, package and installer problems are gathered into one status in that order. The output
// already exists and --force is absent, yet no output event appears, because the output check runs
// only after the config passed.
TEST_F(CommandRunTest, VersionPackageAndInstallerProblemsComeTogether) {
  const std::string installer = scratch_.Path("missing.exe");
  const std::string config =
      WriteConfig(Config(installer, /*version=*/"2.0", /*package=*/"game"));
  // The output path is examined only after the config passed.
  const std::string output = scratch_.WriteFile("old.wab", "old");

  EXPECT_THAT(
      EventsOf(RunCommand({"--input", config, "--output", output})),
      ElementsAre(
          RecordedEvent{
              EventCode::PUBLISHING_CONFIG_VERSION_NOT_SUPPORTED,
              {{"SPECIFIED_VERSION", "2.0"}, {"SUPPORTED_VERSION", "1.0"}}},
          RecordedEvent{EventCode::INVALID_PACKAGE_NAME,
                        {{"PACKAGE_NAME", "game"}}},
          RecordedEvent{EventCode::INSTALLER_FILE_NOT_FOUND,
                        {{"FILE_PATH", installer}}}));
}

// Without --force, an existing output is refused, is left byte for byte as it was and nothing is
// printed; with --force the same run replaces it.
TEST_F(CommandRunTest, ExistingOutputNeedsForceAndSurvivesWithoutIt) {
  const std::string config =
      WriteConfig(Config(ValidatorTestFile("signed.exe")));
  const std::string output = scratch_.WriteFile("game.wab", "old bundle");

  EXPECT_THAT(
      EventsOf(RunCommand({"--input", config, "--output", output})),
      ElementsAre(RecordedEvent{EventCode::OUTPUT_WAB_FILE_ALREADY_EXISTS,
                                {{"FILE_PATH", output}}}));
  EXPECT_EQ(ReadFileOrDie(output), "old bundle");
  EXPECT_THAT(output_.info_text, IsEmpty());

  EXPECT_TRUE(
      RunCommand({"--input", config, "--output", output, "--force"}).ok());
  EXPECT_NE(ReadFileOrDie(output), "old bundle");
}

// The success line shows the output path as a report shows a name.
TEST_F(CommandRunTest, SuccessLineEscapesTheOutputPath) {
  const std::string config =
      WriteConfig(Config(ValidatorTestFile("signed.exe")));
  // The file name holds a carriage return, an escape sequence and a bell. The file is created
  // under the raw name, but the success line shows each control byte as a backslash escape.
  const std::string output = scratch_.Path("game\r\x1b]0;x\x07.wab");

  ASSERT_TRUE(RunCommand({"--input=" + config, "--output=" + output}).ok());

  EXPECT_EQ(output_.info_text,
            absl::StrCat("Successfully built the installer bundle at ",
                         scratch_.path(), "/game\\r\\x1b]0;x\\x07.wab\n"));
  EXPECT_TRUE(file_util::Exists(output));
}

TEST_F(CommandRunTest, WritesTheBundleAndSaysWhere) {
  // The installer is found beside the config and stored under its fixed
  // name, whatever its own.
  scratch_.MakeDir("setup");
  scratch_.WriteFile("setup/GameSetup.exe",
                     ReadValidatorTestFile("signed.exe"));
  // The relative, backslash-separated path resolves against the config's folder, to
  // setup/GameSetup.exe.
  const std::string config = WriteConfig(Config("setup\\GameSetup.exe"));
  const std::string output = scratch_.Path("game.wab");

  const absl::Status status =
      RunCommand({"--input=" + config, "--output=" + output});

  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(output_.info_text,
            absl::StrCat("Successfully built the installer bundle at ", output,
                         "\n"));
  EXPECT_THAT(output_.warning_text, IsEmpty());
  // The archive holds exactly three entries. The upload record is parsed and compared as a
  // message; it is then erased so that the other two can be compared as raw bytes.
  std::map<std::string, std::string> entries =
      zip_testing::ReadZipArchive(output);
  InstallerUploadConfig upload_config;
  ASSERT_TRUE(upload_config.ParseFromString(
      entries["installer/InstallerUploadConfig.pb"]));
  EXPECT_TRUE(ReadsBackAs(upload_config, kUploadConfigText));
  entries.erase("installer/InstallerUploadConfig.pb");
  EXPECT_THAT(entries, UnorderedElementsAre(
                           Pair("BundleConfig.pb", kInstallerBundleConfig),
                           Pair("installer/installer.exe",
                                ReadValidatorTestFile("signed.exe"))));
}

// The event of an installer that, as the bundle is written, is no longer
// the file its checks found.
RecordedEvent InstallerChangedEvent(const std::string& installer) {
  // FILE_PATH is the path as written in the config, and the message is the fixed text for a file
  // that no longer matches its checks.
  return {EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
          {{"FILE_PATH", installer},
           {"ERROR_MESSAGE",
            "the file changed while the bundle was being written"}}};
}

// The hook runs when the zip writer is about to open the installer, after every check has passed.
TEST_F(CommandRunTest, AnInstallerSwappedAfterItsCheckIsNotPacked) {
  const std::string installer = scratch_.WriteFile(
      "GameSetup.exe", ReadValidatorTestFile("signed.exe"));
  const std::string config = WriteConfig(Config(installer));
  const std::string output = scratch_.Path("game.wab");
  // Swapped for an unsigned program once the bundle is being written.
  ZipReadHooksForTesting swap;
  // rename puts a different file, an unsigned program, at the installer's path, so its identity no
  // longer matches the one recorded when the installer was verified.
  swap.before_open = [&](const std::string& path) {
    const std::string copy = scratch_.WriteFile(
        "copy.exe", ReadFileOrDie(CommandsTestFile("game.exe")));
    ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
  };
  const ScopedZipReadHooksForTesting hooks(swap);

  const absl::Status status =
      RunCommand({"--input=" + config, "--output=" + output});

  // The write fails with the single changed-file event. The listing shows that no bundle was left
  // behind and that the renamed copy is gone.
  EXPECT_THAT(EventsOf(status), ElementsAre(InstallerChangedEvent(installer)));
  EXPECT_EQ(file_testing::ListDir(scratch_.path()),
            "GameSetup.exe,config.xml");
}

// An installer changed in place once its checks read it, where neither its
// times nor its size show it, fails the write where its bytes differ from
// what the checks read: the bundle never holds an installer whose signature
// does not verify. Unchanged, it is packed as it is.
TEST_F(CommandRunTest, AnInstallerChangedUnseenAfterItsCheckIsNotPacked) {
  const std::string signed_installer = ReadValidatorTestFile("signed.exe");
  const std::string badly_signed =
      ReadValidatorTestFile("flipped_code_byte.exe");
  // Both runs rewrite the file in place. The unchanged run writes the same bytes back, which shows
  // that a rewrite alone does not fail the write; only differing bytes do.
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    const std::string name = changed ? "Changed" : "Unchanged";
    const std::string installer =
        scratch_.WriteFile(name + ".exe", signed_installer);
    const std::string config = WriteConfig(Config(installer));
    const std::string output = scratch_.Path(name + ".wab");
    // Freezing the identity keeps times and size from revealing the rewrite, so only the
    // comparison with the bytes the checks read can catch it.
    const ScopedFrozenIdentity frozen(installer);
    // Once the checks passed, as the bundle is being written.
    ZipReadHooksForTesting rewrite;
    rewrite.before_open = [&](const std::string& path) {
      // Overwrites from offset 0 without replacing the file, so the path still names the same
      // file.
      OverwriteInPlace(path, 0, changed ? badly_signed : signed_installer);
    };
    const ScopedZipReadHooksForTesting hooks(rewrite);

    const absl::Status status =
        RunCommand({"--input=" + config, "--output=" + output});

    if (changed) {
      EXPECT_THAT(EventsOf(status),
                  ElementsAre(InstallerChangedEvent(installer)));
      // A failed write leaves no partial bundle at the output path.
      EXPECT_FALSE(file_util::Exists(output));
    } else {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(zip_testing::ReadZipArchive(output)["installer/installer.exe"],
                signed_installer);
    }
  }
}

// The symlink names the real installer. Because the verified path has its links resolved, the
// bundle carries the target's bytes.
TEST_F(CommandRunTest, AnInstallerNamedThroughALinkIsPacked) {
  scratch_.WriteFile("GameSetup.exe", ReadValidatorTestFile("signed.exe"));
  const std::string link =
      scratch_.MakeSymlink("Setup.exe", scratch_.Path("GameSetup.exe"));
  const std::string config = WriteConfig(Config(link));
  const std::string output = scratch_.Path("game.wab");

  const absl::Status status =
      RunCommand({"--input=" + config, "--output=" + output});

  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(zip_testing::ReadZipArchive(output)["installer/installer.exe"],
            ReadValidatorTestFile("signed.exe"));
}

// ---- The installer's checks ----

struct InstallerCase {
  // Printed in failure messages to tell which case failed.
  const char* name;
  std::string path;
  // No event: the installer passes.
  std::vector<RecordedEvent> events;
};

// Builds an installer event with FILE_PATH. ERROR_MESSAGE is added only when `message` is
// non-null, so cases without a message expect exactly one argument.
RecordedEvent InstallerEv(EventCode code, const std::string& path,
                          const char* message = nullptr) {
  RecordedEvent event{code, {{"FILE_PATH", path}}};
  if (message != nullptr) event.arguments["ERROR_MESSAGE"] = message;
  return event;
}

// The cases run through the checks in order (existence, regular file, program format, signature),
// and each case expects exactly one event. A folder, a fifo, a text file and a library all carry
// an ".exe" name so that only the later checks can reject them.
TEST(ValidateInstallerTest, ReportsOnlyTheFirstProblem) {
  TrustOnly("test_root.pem");
  ScratchDir scratch;
  // A directory named like an installer passes the name test but is not a regular file.
  const std::string folder = scratch.MakeDir("folder.exe");
  const std::string fifo = scratch.MakeFifo("pipe.exe");
  const std::string missing = scratch.Path("missing.exe");
  const InstallerCase cases[] = {
      {"signed", ValidatorTestFile("signed.exe"), {}},
      {"missing",
       missing,
       {InstallerEv(EventCode::INSTALLER_FILE_NOT_FOUND, missing)}},
      {"folder",
       folder,
       {InstallerEv(EventCode::INSTALLER_FILE_NOT_READABLE, folder)}},
      // Never opened for reading, so the check cannot hang on it.
      {"fifo",
       fifo,
       {InstallerEv(EventCode::INSTALLER_FILE_NOT_READABLE, fifo)}},
      {"text named .exe",
       CommandsTestFile("notes.exe"),
       {InstallerEv(EventCode::INSTALLER_INVALID_FILE_FORMAT,
                    CommandsTestFile("notes.exe"))}},
      // A real program under another name is not checked for a signature.
      {"program named .bin",
       CommandsTestFile("game.bin"),
       {InstallerEv(EventCode::INSTALLER_INVALID_FILE_FORMAT,
                    CommandsTestFile("game.bin"))}},
      {"library",
       ValidatorTestFile("signed.dll"),
       {InstallerEv(EventCode::INSTALLER_INVALID_FILE_FORMAT,
                    ValidatorTestFile("signed.dll"))}},
      {"unsigned",
       CommandsTestFile("game.exe"),
       {InstallerEv(EventCode::INSTALLER_UNSIGNED,
                    CommandsTestFile("game.exe"))}},
      {"broken signature",
       ValidatorTestFile("flipped_code_byte.exe"),
       {InstallerEv(EventCode::INSTALLER_INVALID_SIGNATURE,
                    ValidatorTestFile("flipped_code_byte.exe"),
                    "The digital signature of the object did not verify")}},
  };
  // Called without `verified`, so only the status is checked here.
  for (const InstallerCase& c : cases) {
    EXPECT_THAT(EventsOf(ValidateInstaller(c.path)),
                testing::ElementsAreArray(c.events))
        << c.name;
  }
}

// The installer that verified is the file opened for the checks, with what
// they read of it: all of its signed image.
TEST(ValidateInstallerTest, TheVerifiedInstallerCarriesWhatItsChecksRead) {
  // The verified installer's path equals the one given here, and its identity matches a fresh
  // IdentifyPath of the unchanged file.
  TrustOnly("test_root.pem");
  ScratchDir scratch;
  const std::string bytes = ReadValidatorTestFile("signed.exe");
  const std::string path = scratch.WriteFile("setup.exe", bytes);
  absl::optional<VerifiedFile> verified;

  ASSERT_TRUE(ValidateInstaller(path, &verified).ok());

  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->path, path);
  EXPECT_EQ(verified->identity, IdentifyPath(path).value());
  ASSERT_NE(verified->reads, nullptr);
  // The recorded reads match the whole file from offset 0 to kNoEnd. They do not match a file
  // differing in one code byte, so they record contents and not just lengths.
  EXPECT_TRUE(verified->reads->Matches(0, bytes, 0, ReadDigests::kNoEnd));
  EXPECT_FALSE(verified->reads->Matches(
      0, ReadValidatorTestFile("flipped_code_byte.exe"), 0,
      ReadDigests::kNoEnd));
}

// A trust provider that removes the file from its path while it checks it,
// and trusts it.
class RemovingTrustProvider : public TrustProvider {
 public:
  // Unlinks the path while the installer's descriptor is still open, then returns a default
  // verdict, which passes the signature check.
  TrustVerdict Verify(const ImageFile& file) override {
    EXPECT_EQ(unlink(file.path().c_str()), 0);
    return {};
  }
};

// An installer removed from its path while its signature is checked leaves
// the check sound: its size is that of the file opened, which the bundle
// would carry, not what its path names now.
TEST(ValidateInstallerTest, AnInstallerRemovedDuringItsCheckKeepsItsSize) {
  // No TrustOnly is needed here, since the scoped override replaces the trust provider for this
  // test.
  ScratchDir scratch;
  const std::string bytes = ReadValidatorTestFile("signed.exe");
  const std::string path = scratch.WriteFile("setup.exe", bytes);
  RemovingTrustProvider removing;
  const ScopedTrustProviderOverride provider(&removing);
  absl::optional<VerifiedFile> verified;

  // Still OK, since the size comes from the opened file, not from the vanished path.
  ASSERT_TRUE(ValidateInstaller(path, &verified).ok());

  EXPECT_FALSE(file_util::Exists(path));
  ASSERT_TRUE(verified.has_value());
  // The size is that of the file that was opened, even though nothing exists at its path any more.
  EXPECT_EQ(verified->identity.size, static_cast<int64_t>(bytes.size()));
}

// For an ordinary user, an installer that cannot be read is reported so,
// and one in a folder that cannot be searched is not found.
TEST(ValidateInstallerTest, AnOrdinaryUserMeetsUnreadableFilesAndFolders) {
  TrustOnly("test_root.pem");
  ScratchDir scratch;
  const std::string bytes = ReadValidatorTestFile("signed.exe");
  const std::string unreadable = scratch.WriteFile("setup.exe", bytes);
  scratch.MakeDir("locked");
  const std::string locked = scratch.WriteFile("locked/setup.exe", bytes);
  // Mode 0 on the file makes it unopenable. Mode 0 on the folder makes its entry unreachable,
  // which counts as not found rather than unreadable.
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(chmod(scratch.Path("locked").c_str(), 0), 0);

  // Run without privileges, since a privileged user would pass these permission checks. The
  // lambda's result is a single boolean, so a mismatch only shows as false here.
  EXPECT_TRUE(file_testing::RunUnprivileged([&] {
    return EventsOf(ValidateInstaller(unreadable)) ==
               std::vector<RecordedEvent>{InstallerEv(
                   EventCode::INSTALLER_FILE_NOT_READABLE, unreadable)} &&
           EventsOf(ValidateInstaller(locked)) ==
               std::vector<RecordedEvent>{
                   InstallerEv(EventCode::INSTALLER_FILE_NOT_FOUND, locked)};
  }));
  // Restores search permission on the locked folder after the checks.
  ASSERT_EQ(chmod(scratch.Path("locked").c_str(), 0755), 0);
}

// Only the code, the path and the presence of a message are checked, since the message text comes
// from the verifier.
TEST(ValidateInstallerTest, RootRejectedForCodeSigningIsUntrusted) {
  TrustOnly("test_root_distrusted.pem");
  const std::string path = ValidatorTestFile("signed.exe");
  const std::vector<RecordedEvent> events = EventsOf(ValidateInstaller(path));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EventCode::INSTALLER_UNTRUSTED_SIGNATURE);
  EXPECT_EQ(events[0].arguments.at("FILE_PATH"), path);
  EXPECT_THAT(events[0].arguments.at("ERROR_MESSAGE"), testing::Not(IsEmpty()));
}

// Each case builds a signature status from events and expects the translated events. RecordEvent
// given a status adds a second event to it. Two events become one internal event that carries only
// a message, with no FILE_PATH.
TEST(InstallerSignatureStatusTest, SpeaksOfTheInstaller) {
  struct Case {
    const char* name;
    absl::Status signature;
    std::vector<RecordedEvent> events;
  };
  const Case cases[] = {
      {"unsigned",
       RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNSIGNED,
                   {{"FILE_PATH", "a.exe"}}),
       {{EventCode::INSTALLER_UNSIGNED, {{"FILE_PATH", "a.exe"}}}}},
      {"invalid",
       RecordEvent(EventCode::INTERNAL_EXECUTABLE_INVALID_SIGNATURE,
                   {{"FILE_PATH", "a.exe"}, {"ERROR_MESSAGE", "bad"}}),
       {{EventCode::INSTALLER_INVALID_SIGNATURE,
         {{"FILE_PATH", "a.exe"}, {"ERROR_MESSAGE", "bad"}}}}},
      {"untrusted",
       RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE,
                   {{"FILE_PATH", "a.exe"}, {"ERROR_MESSAGE", "no"}}),
       {{EventCode::INSTALLER_UNTRUSTED_SIGNATURE,
         {{"FILE_PATH", "a.exe"}, {"ERROR_MESSAGE", "no"}}}}},
      {"other code kept",
       RecordEvent(EventCode::INSTALLER_FILE_NOT_FOUND,
                   {{"FILE_PATH", "a.exe"}}),
       {{EventCode::INSTALLER_FILE_NOT_FOUND, {{"FILE_PATH", "a.exe"}}}}},
      {"two events",
       RecordEvent(RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNSIGNED,
                               {{"FILE_PATH", "a.exe"}}),
                   EventCode::INTERNAL_EXECUTABLE_UNSIGNED,
                   {{"FILE_PATH", "b.exe"}}),
       {{EventCode::INTERNAL_UNEXPECTED_EVENT_CODES,
         {{"ERROR_MESSAGE",
           "Unexpected number of events found when "
           "validating installer signature."}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(EventsOf(InstallerSignatureStatus(c.signature)),
                testing::ElementsAreArray(c.events))
        << c.name;
  }
  // Statuses without events pass unchanged.
  EXPECT_TRUE(InstallerSignatureStatus(absl::OkStatus()).ok());
  // An error status without events comes back equal, with the same code and message.
  const absl::Status plain = absl::UnknownError("verifier broke");
  EXPECT_EQ(InstallerSignatureStatus(plain), plain);
}

// `ok` is whether a file of exactly `size` bytes must pass the size check.
struct SizeCase {
  const char* name;
  uint64_t size;
  bool ok;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class ValidateInstallerSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(ValidateInstallerSizeTest, AllowsUpToTenGibibytes) {
  const SizeCase& c = GetParam();
  ScratchDir scratch;
  const std::string path = scratch.Path("setup.exe");
  // A sparse file: its size costs no disk space.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  const bool sized = ftruncate(fd, static_cast<off_t>(c.size)) == 0;
  close(fd);
  // A file system that cannot hold a 10 GiB sparse file skips the case rather than failing it.
  if (!sized) {
    GTEST_SKIP() << "the file system refuses a sparse file of " << c.size
                 << " bytes";
  }
  if (c.ok) {
    EXPECT_TRUE(ValidateInstallerSize(path).ok());
  } else {
    // The limit is reported in whole GiB: kMaxInstallerSizeBytes is 10 << 30 = 10737418240 bytes,
    // shown as "10".
    EXPECT_THAT(EventsOf(ValidateInstallerSize(path)),
                ElementsAre(RecordedEvent{
                    EventCode::INSTALLER_SIZE_EXCEEDS_LIMIT,
                    {{"FILE_PATH", path}, {"MAX_SIZE_GiB", "10"}}}));
  }
}

// The boundary pair shows the limit is inclusive: 10737418240 bytes passes and 10737418241 fails.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ValidateInstallerSizeTest,
    testing::Values(SizeCase{"Small", 4096, true},
                    SizeCase{"ExactlyTheLimit", kMaxInstallerSizeBytes, true},
                    SizeCase{"OneByteMore", kMaxInstallerSizeBytes + 1, false}),
    [](const testing::TestParamInfo<SizeCase>& info) {
      // Case names become the test name suffixes, for example
      // "Sizes/ValidateInstallerSizeTest.AllowsUpToTenGibibytes/OneByteMore".
      return std::string(info.param.name);
    });

// On its own, the size check reports a missing file as not readable, not as not found.
TEST(ValidateInstallerSizeUnreadableTest, VanishedInstallerIsNotReadable) {
  ScratchDir scratch;
  const std::string path = scratch.Path("gone.exe");
  EXPECT_THAT(
      EventsOf(ValidateInstallerSize(path)),
      ElementsAre(InstallerEv(EventCode::INSTALLER_FILE_NOT_READABLE, path)));
}

// The installer path names no real file. This shows the bundle is built from the script without
// touching the installer, and that an omitted verified installer is accepted.
TEST(CreateDeveloperInstalledBundleTest, FillsTheRecordsFromTheScript) {
  ScratchDir scratch;
  const std::string config =
      scratch.WriteFile("config.xml", Config("C:\\setup\\GameSetup.exe"));
  absl::StatusOr<PublishingScript> script = ReadPublishingScript(config);
  ASSERT_TRUE(script.ok()) << script.status();

  const absl::StatusOr<DeveloperInstalledBundle> bundle =
      CreateDeveloperInstalledBundle(*script);

  ASSERT_TRUE(bundle.ok()) << bundle.status();
  // The bundle config carries this tool's version and the installer-bundle type, whatever the
  // script says.
  EXPECT_TRUE(ReadsBackAs(bundle->bundle_config(), R"pb(
    torv_publishing_tool { version: "1.0.2" }
    type: DEVELOPER_INSTALLED
  )pb"));
  const InstallerConfig installer = bundle->installer_config();
  EXPECT_TRUE(
      ReadsBackAs(installer.installer_upload_config, kUploadConfigText));
  // The script's installer path is copied as written, backslashes and all.
  EXPECT_EQ(installer.installer_path, script->installer_path);
}

}  // namespace
}  // namespace torv_kestrane_packaging
