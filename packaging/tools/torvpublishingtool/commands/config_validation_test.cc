/*
 * Tests the config checks against a scratch game folder that holds a signed and an unsigned
 * program, a text file named like a program, excluded copies, a folder named like a program and,
 * in some tests, links and unreadable paths. Each test builds operations or a config, runs one
 * check and compares the recorded events, codes and arguments, with an expected list through
 * EventsOf. The cases fix which problems stop a check and which are reported together, and which
 * events show the root-relative path and which the full one. They also fix when a signature is
 * checked, how its failures are renamed, and what goes into the named-file list.
 */
#include "packaging/tools/torvpublishingtool/commands/config_validation.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "packaging/tools/torvpublishingtool/validator/validator_testing.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::ExecuteFile;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::
    RegisterFirewallException;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UpdateRegistry;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;
using validator_testing::ReadValidatorTestFile;
using validator_testing::TrustOnly;

// A game folder with every kind of file that an operation may name, and the
// rules that exclude "excluded/".
class OperationFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // Signature checks use the trust that TrustOnly sets from test_root.pem; the signature test
    // later switches it to test_root_distrusted.pem.
    TrustOnly("test_root.pem");
    const std::string program = ReadCommandsTestFile("game.exe");
    const std::string signed_program = ReadValidatorTestFile("signed.exe");
    WriteNestedFile(dir_, "unsigned.exe", program);
    WriteNestedFile(dir_, "signed.exe", signed_program);
    // notes.exe holds plain text, so it exists and is no folder but fails the executable check.
    WriteNestedFile(dir_, "notes.exe", "text");
    WriteNestedFile(dir_, "excluded/unsigned.exe", program);
    WriteNestedFile(dir_, "excluded/notes.exe", "text");
    // A folder with a program's name, showing that the folder check comes before every other
    // check.
    MakeNestedDir(dir_, "excluded/folder.exe");
    // Every path under excluded/ matches this pattern, so those files raise exclusion events.
    rules_.excluded_regexes.push_back(std::make_unique<RE2>("excluded/.*"));
  }

  // Paths as the missing-file and signature events show them: the scratch folder joined with
  // `relative`.
  std::string Full(absl::string_view relative) const {
    return dir_.Path(relative);
  }

  file_testing::ScratchDir dir_;
  FileRules rules_;
};

// The identifier matches the "setup" key that the tests give their install operations.
RecordedEvent InstallEvent(EventCode code, absl::string_view path) {
  return {code,
          {{"EXECUTE_FILE_PATH", std::string(path)},
           {"OPERATION_IDENTIFIER", "setup"}}};
}

RecordedEvent FirewallEvent(EventCode code, absl::string_view path) {
  return {code,
          {{"REGISTER_FIREWALL_EXCEPTION_PATH", std::string(path)},
           {"OPERATION_IDENTIFIER", "setup"}}};
}

// Uninstall events carry no OPERATION_IDENTIFIER.
RecordedEvent UninstallEvent(EventCode code, absl::string_view path) {
  return {code, {{"EXECUTE_FILE_PATH", std::string(path)}}};
}

TEST_F(OperationFilesTest, InstallExecuteFile) {
  struct Case {
    const char* path;
    bool requires_elevation;
    std::vector<RecordedEvent> events;
  };
  // Missing and unsigned events show the full path, while exclusion, not-executable and folder
  // events show the path as given. An unsigned program passes when its operation does not require
  // elevation.
  const std::vector<Case> cases = {
      {"signed.exe", true, {}},
      {"unsigned.exe", false, {}},
      {"unsigned.exe",
       true,
       {InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNSIGNED,
                     Full("unsigned.exe"))}},
      {"missing.exe",
       true,
       {InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
                     Full("missing.exe"))}},
      {"notes.exe",
       true,
       {InstallEvent(
           EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_NOT_EXECUTABLE,
           "notes.exe")}},
      // An excluded file is still checked through.
      {"excluded/notes.exe",
       false,
       {InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_EXCLUDED,
                     "excluded/notes.exe"),
        InstallEvent(
            EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_NOT_EXECUTABLE,
            "excluded/notes.exe")}},
      {"excluded/unsigned.exe",
       true,
       {InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_EXCLUDED,
                     "excluded/unsigned.exe"),
        InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNSIGNED,
                     Full("excluded/unsigned.exe"))}},
      {"excluded/missing.exe",
       true,
       {InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_EXCLUDED,
                     "excluded/missing.exe"),
        InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
                     Full("excluded/missing.exe"))}},
      // A folder is reported alone.
      {"excluded/folder.exe",
       true,
       {InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_IS_A_DIRECTORY,
                     "excluded/folder.exe")}},
  };
  // Each case gets a fresh single-operation map, so its events come from that path alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OrderedOperationMap operations;
    operations["setup"] =
        InstallOperation()
            .WithRequiresElevation(c.requires_elevation)
            .WithExecuteFile(
                ExecuteFile().WithFileIdentifierRelativeFilePath(c.path));
    EXPECT_EQ(EventsOf(ValidateInstallOperationFiles(operations, dir_.path(),
                                                     rules_)),
              c.events);
  }
}

TEST_F(OperationFilesTest, FirewallExceptionIsNeverCheckedForASignature) {
  OrderedOperationMap operations;
  // An elevated firewall exception on an unsigned program passes, and the registry operation,
  // which names no file, adds nothing.
  operations["setup"] =
      InstallOperation()
          .WithRequiresElevation(true)
          .WithRegisterFirewallException(
              RegisterFirewallException().WithFileIdentifierRelativeFilePath(
                  "unsigned.exe"));
  operations["registry"] = InstallOperation().WithUpdateRegistry(
      UpdateRegistry().WithSubKey("Software"));
  EXPECT_TRUE(
      ValidateInstallOperationFiles(operations, dir_.path(), rules_).ok());

  // The same operation now names an excluded text file, which gives its exclusion event and then
  // its not-executable event.
  operations["setup"]
      .mutable_register_firewall_exception()
      ->mutable_file_identifier()
      ->set_relative_file_path("excluded/notes.exe");
  EXPECT_THAT(
      EventsOf(ValidateInstallOperationFiles(operations, dir_.path(), rules_)),
      ElementsAre(
          FirewallEvent(
              EventCode::
                  INSTALL_OPERATION_REGISTER_FIREWALL_EXCEPTION_PATH_EXCLUDED,
              "excluded/notes.exe"),
          FirewallEvent(
              EventCode::
                  INSTALL_OPERATION_REGISTER_FIREWALL_EXCEPTION_PATH_NOT_EXECUTABLE,
              "excluded/notes.exe")));
}

TEST_F(OperationFilesTest, UninstallEventsCarryNoOperationIdentifier) {
  auto uninstall = [](absl::string_view path) {
    return UninstallOperation().WithRequiresElevation(true).WithExecuteFile(
        ExecuteFile().WithFileIdentifierRelativeFilePath(path));
  };
  // signed.exe passes, and the other three give one event each in list order; the folder gives its
  // folder event alone although it is excluded.
  const std::vector<UninstallOperation> operations = {
      uninstall("unsigned.exe"), uninstall("signed.exe"),
      uninstall("missing.exe"), uninstall("excluded/folder.exe")};
  EXPECT_THAT(
      EventsOf(
          ValidateUninstallOperationFiles(operations, dir_.path(), rules_)),
      ElementsAre(
          UninstallEvent(EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_UNSIGNED,
                         Full("unsigned.exe")),
          UninstallEvent(EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
                         Full("missing.exe")),
          UninstallEvent(
              EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_IS_A_DIRECTORY,
              "excluded/folder.exe")));
}

TEST_F(OperationFilesTest, SignatureFailuresBecomeTheOperationsEvents) {
  // A program whose signature fails to verify, which the signature check reports as an invalid
  // signature.
  WriteNestedFile(dir_, "bad.exe",
                  ReadValidatorTestFile("flipped_code_byte.exe"));
  OrderedOperationMap install;
  install["setup"] =
      InstallOperation().WithRequiresElevation(true).WithExecuteFile(
          ExecuteFile().WithFileIdentifierRelativeFilePath("bad.exe"));
  const std::vector<UninstallOperation> uninstall = {
      UninstallOperation().WithRequiresElevation(true).WithExecuteFile(
          ExecuteFile().WithFileIdentifierRelativeFilePath("signed.exe"))};
  const std::string bad_digest =
      "The digital signature of the object did not verify";
  // The internal event's FILE_PATH is renamed EXECUTE_FILE_PATH, the signature check's
  // ERROR_MESSAGE is kept, and the identifier is added.
  EXPECT_THAT(
      EventsOf(ValidateInstallOperationFiles(install, dir_.path(), rules_)),
      ElementsAre(RecordedEvent{
          EventCode::INSTALL_OPERATION_EXECUTE_FILE_INVALID_SIGNATURE,
          {{"EXECUTE_FILE_PATH", Full("bad.exe")},
           {"OPERATION_IDENTIFIER", "setup"},
           {"ERROR_MESSAGE", bad_digest}}}));

  // With this trust, signed.exe's signature is reported untrusted; the uninstall event gets no
  // identifier.
  TrustOnly("test_root_distrusted.pem");
  const std::string distrusted =
      "The certificate was explicitly marked as untrusted by the user";
  EXPECT_THAT(
      EventsOf(ValidateUninstallOperationFiles(uninstall, dir_.path(), rules_)),
      ElementsAre(RecordedEvent{
          EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_UNTRUSTED_SIGNATURE,
          {{"EXECUTE_FILE_PATH", Full("signed.exe")},
           {"ERROR_MESSAGE", distrusted}}}));
}

TEST_F(OperationFilesTest, LaunchCommandStopsAtTheFirstProblem) {
  struct Case {
    const char* path;
    std::vector<RecordedEvent> events;
  };
  auto event = [](EventCode code, const std::string& path) {
    return std::vector<RecordedEvent>{{code, {{"LAUNCH_COMMAND_PATH", path}}}};
  };
  // Each case stops at its first problem. excluded/missing.exe reports only its exclusion, and
  // bin/missing.exe, under a folder that does not exist, is not found.
  const std::vector<Case> cases = {
      {"unsigned.exe", {}},
      {"excluded/folder.exe",
       event(EventCode::LAUNCH_COMMAND_PATH_IS_A_DIRECTORY,
             "excluded/folder.exe")},
      {"excluded/missing.exe",
       event(EventCode::LAUNCH_COMMAND_PATH_EXCLUDED, "excluded/missing.exe")},
      {"bin/missing.exe", event(EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND,
                                Full("bin/missing.exe"))},
      {"notes.exe",
       event(EventCode::LAUNCH_COMMAND_PATH_NOT_EXECUTABLE, Full("notes.exe"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventsOf(ValidateLaunchCommandPath(c.path, dir_.path(), rules_)),
              c.events)
        << c.path;
  }
}

// A link is checked as the file it leads to, which is what is recorded for
// packing, with what its checks read; one that leads nowhere is a missing
// file, not one that is no executable.
TEST_F(OperationFilesTest, ALinkIsCheckedAsTheFileItLeadsTo) {
  // One link leads to a name with no file behind it, the other to signed.exe.
  dir_.MakeSymlink("dangling.exe", "nowhere.exe");
  dir_.MakeSymlink("link.exe", "signed.exe");
  OrderedOperationMap install;
  // A single uninstall operation, rewritten by `name` with each path; it does not require
  // elevation.
  std::vector<UninstallOperation> uninstall(1);
  const auto name = [&](absl::string_view path) {
    install["setup"] =
        InstallOperation().WithRequiresElevation(true).WithExecuteFile(
            ExecuteFile().WithFileIdentifierRelativeFilePath(path));
    uninstall[0] = UninstallOperation().WithExecuteFile(
        ExecuteFile().WithFileIdentifierRelativeFilePath(path));
  };

  // A dangling link is a missing file for all three checks, not a file that fails the executable
  // check.
  name("dangling.exe");
  EXPECT_THAT(
      EventsOf(ValidateLaunchCommandPath("dangling.exe", dir_.path(), rules_)),
      ElementsAre(
          RecordedEvent{EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND,
                        {{"LAUNCH_COMMAND_PATH", Full("dangling.exe")}}}));
  EXPECT_THAT(
      EventsOf(ValidateInstallOperationFiles(install, dir_.path(), rules_)),
      ElementsAre(
          InstallEvent(EventCode::INSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
                       Full("dangling.exe"))));
  EXPECT_THAT(
      EventsOf(ValidateUninstallOperationFiles(uninstall, dir_.path(), rules_)),
      ElementsAre(
          UninstallEvent(EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
                         Full("dangling.exe"))));

  name("link.exe");
  // The launch and install checks both record the link; the uninstall check is not given the list.
  NamedGameFiles named;
  EXPECT_TRUE(
      ValidateLaunchCommandPath("link.exe", dir_.path(), rules_, &named).ok());
  EXPECT_TRUE(
      ValidateInstallOperationFiles(install, dir_.path(), rules_, &named).ok());
  const std::string signed_program = ReadValidatorTestFile("signed.exe");
  // Two entries, launch first and then install, both under the link's path but with the identity
  // of the file it leads to.
  ASSERT_EQ(named.size(), 2u);
  for (const NamedGameFile& file : named) {
    EXPECT_EQ(file.path, Full("link.exe"));
    EXPECT_EQ(file.identity, IdentifyPath(Full("signed.exe")).value());
    ASSERT_NE(file.reads, nullptr);
    // What the checks read matches the contents of signed.exe, so the file can be packed only as
    // its checks found it.
    EXPECT_TRUE(file.reads->Matches(0, signed_program, 0, ReadDigests::kNoEnd));
  }
}

// For an ordinary user, a file that cannot be read is no executable, and
// one in a folder that cannot be searched is not found, as for any path
// that leads to no file.
TEST_F(OperationFilesTest, AnOrdinaryUserMeetsUnreadableFilesAndFolders) {
  WriteNestedFile(dir_, "locked/unsigned.exe",
                  ReadCommandsTestFile("game.exe"));
  const std::string unreadable =
      WriteNestedFile(dir_, "unreadable.exe", ReadCommandsTestFile("game.exe"));
  // Mode 0 removes every permission from the file and from the locked folder, so the file cannot
  // be read and the folder cannot be searched.
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(chmod(Full("locked").c_str(), 0), 0);
  const auto launch_events = [this](absl::string_view path) {
    return EventsOf(ValidateLaunchCommandPath(path, dir_.path(), rules_));
  };
  const auto install_events = [this](absl::string_view path) {
    OrderedOperationMap operations;
    operations["setup"] = InstallOperation().WithExecuteFile(
        ExecuteFile().WithFileIdentifierRelativeFilePath(path));
    return EventsOf(
        ValidateInstallOperationFiles(operations, dir_.path(), rules_));
  };

  // The checks run without privileges, since a privileged user would get past these permissions.
  // All four comparisons are joined into one boolean, so a failure does not say which of them
  // failed.
  EXPECT_TRUE(file_testing::RunUnprivileged([&] {
    return launch_events("unreadable.exe") ==
               std::vector<RecordedEvent>{
                   {EventCode::LAUNCH_COMMAND_PATH_NOT_EXECUTABLE,
                    {{"LAUNCH_COMMAND_PATH", Full("unreadable.exe")}}}} &&
           launch_events("locked/unsigned.exe") ==
               std::vector<RecordedEvent>{
                   {EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND,
                    {{"LAUNCH_COMMAND_PATH", Full("locked/unsigned.exe")}}}} &&
           install_events("unreadable.exe") ==
               std::vector<RecordedEvent>{InstallEvent(
                   EventCode::
                       INSTALL_OPERATION_EXECUTE_FILE_PATH_NOT_EXECUTABLE,
                   "unreadable.exe")} &&
           install_events("locked/unsigned.exe") ==
               std::vector<RecordedEvent>{InstallEvent(
                   EventCode::INSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
                   Full("locked/unsigned.exe"))};
  }));
  // Restores the locked folder's permissions so its contents can be reached again after the test.
  ASSERT_EQ(chmod(Full("locked").c_str(), 0755), 0);
}

TEST_F(OperationFilesTest, ConfigChecksFilesOnlyUnderASoundNameAndRoot) {
  ZebTorvPublishingConfig config;
  config.version = "2.0";
  config.package_name = "game";
  config.root_folder_path = dir_.path();
  config.launch_command.mutable_executable_file_identifier()
      ->set_relative_file_path("missing.exe");
  // "game" gives INVALID_PACKAGE_NAME and "2.0" an unsupported-version event; with the name bad,
  // the missing launch executable is not reported.
  const RecordedEvent bad_name = {EventCode::INVALID_PACKAGE_NAME,
                                  {{"PACKAGE_NAME", "game"}}};
  const RecordedEvent bad_version = {
      EventCode::PUBLISHING_CONFIG_VERSION_NOT_SUPPORTED,
      {{"SPECIFIED_VERSION", "2.0"}, {"SUPPORTED_VERSION", "1.0"}}};
  EXPECT_THAT(EventsOf(ValidateConfig(config, rules_)),
              ElementsAre(bad_name, bad_version));

  // A sound name with a regular file as the root gives the root event and the version event, and
  // still no file checks.
  config.package_name = "com.example.game";
  config.root_folder_path = Full("notes.exe");
  EXPECT_THAT(
      EventsOf(ValidateConfig(config, rules_)),
      ElementsAre(RecordedEvent{EventCode::ROOT_FOLDER_PATH_NOT_A_DIRECTORY,
                                {{"ROOT_FOLDER_PATH", Full("notes.exe")}}},
                  bad_version));

  // A root that does not exist gives the not-found event, again with the version event and no file
  // checks.
  config.root_folder_path = Full("lost");
  EXPECT_THAT(EventsOf(ValidateConfig(config, rules_)),
              ElementsAre(RecordedEvent{EventCode::ROOT_FOLDER_PATH_NOT_FOUND,
                                        {{"ROOT_FOLDER_PATH", Full("lost")}}},
                          bad_version));

  // With name, root and version all sound, the launch check runs and finds missing.exe absent.
  config.root_folder_path = dir_.path();
  config.version = "1.0";
  EXPECT_THAT(EventsOf(ValidateConfig(config, rules_)),
              ElementsAre(RecordedEvent{
                  EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND,
                  {{"LAUNCH_COMMAND_PATH", Full("missing.exe")}}}));

  // The launch command is never signature-checked, so the unsigned program lets the whole config
  // pass.
  config.launch_command.mutable_executable_file_identifier()
      ->set_relative_file_path("unsigned.exe");
  EXPECT_TRUE(ValidateConfig(config, rules_).ok());
}

TEST(RemapSignatureEventsTest, RenamesTheOneEvent) {
  const SignatureEventCodes codes = {
      EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNSIGNED,
      EventCode::INSTALL_OPERATION_EXECUTE_FILE_INVALID_SIGNATURE,
      EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNTRUSTED_SIGNATURE};
  // OkStatus passes through as it is.
  EXPECT_TRUE(RemapSignatureEvents(absl::OkStatus(), codes, "id", "P").ok());
  // A status without events passes as it is.
  EXPECT_EQ(RemapSignatureEvents(absl::NotFoundError("x"), codes, "id", "P"),
            absl::NotFoundError("x"));

  // The internal untrusted code becomes the install one, FILE_PATH becomes EXECUTE_FILE_PATH,
  // ERROR_MESSAGE stays and OPERATION_IDENTIFIER is added.
  EXPECT_THAT(
      EventsOf(RemapSignatureEvents(
          RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE,
                      {{"FILE_PATH", "/g/x.exe"}, {"ERROR_MESSAGE", "no"}}),
          codes, "setup", "EXECUTE_FILE_PATH")),
      ElementsAre(RecordedEvent{
          EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNTRUSTED_SIGNATURE,
          {{"EXECUTE_FILE_PATH", "/g/x.exe"},
           {"ERROR_MESSAGE", "no"},
           {"OPERATION_IDENTIFIER", "setup"}}}));
  // Any other event is kept as it is, and an empty identifier not added.
  EXPECT_THAT(EventsOf(RemapSignatureEvents(
                  RecordEvent(EventCode::GAME_FILE_NOT_FOUND,
                              {{"GAME_FILE_PATH", "/g/x.exe"}}),
                  codes, "", "EXECUTE_FILE_PATH")),
              ElementsAre(RecordedEvent{EventCode::GAME_FILE_NOT_FOUND,
                                        {{"GAME_FILE_PATH", "/g/x.exe"}}}));

  // A status with two events, which RemapSignatureEvents does not rename: it answers with one
  // internal event instead of either of them.
  absl::Status two = RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNSIGNED,
                                 {{"FILE_PATH", "a"}});
  two = RecordEvent(std::move(two), EventCode::INTERNAL_EXECUTABLE_UNSIGNED,
                    {{"FILE_PATH", "b"}});
  EXPECT_THAT(
      EventsOf(RemapSignatureEvents(two, codes, "setup", "P")),
      ElementsAre(RecordedEvent{EventCode::INTERNAL_UNEXPECTED_EVENT_CODES,
                                {{"ERROR_MESSAGE",
                                  "Unexpected number of events found when "
                                  "validating signature."}}}));
}

}  // namespace
}  // namespace torv_kestrane_packaging
