/*
 * Tests that config paths are rewritten relative to the root folder, and that paths which leave or
 * equal the root, or empty or invalid patterns, raise events. A table drives ToRootRelativePath
 * through separators, normalisation and edge cases of the root. Two scenario tests build configs
 * over scratch folders. They check both the ordered list of events from ProcessZebConfigFilePaths
 * and which paths were rewritten in place. The last test changes the process's working folder
 * while it runs.
 */
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::ExecuteFile;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::
    RegisterFirewallException;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UpdateRegistry;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

// The event RecordRootPathEvent is expected to produce, built from the same three arguments so it
// can be compared with what EventsOf extracts.
RecordedEvent RootPathEvent(EventCode code, absl::string_view path,
                            absl::string_view root, absl::string_view element) {
  return {code,
          {{"PATH", std::string(path)},
           {"ROOT_FOLDER_PATH", std::string(root)},
           {"ELEMENT", std::string(element)}}};
}

TEST(ToRootRelativePathTest, RewritesPathsInsideTheRootAndRefusesOthers) {
  struct Case {
    const char* root;
    const char* path;
    // The relative path, or "" when an event is expected.
    const char* relative;
    EventCode code;
  };
  // A value-initialised code marks the rows that expect a relative path rather than an event.
  constexpr EventCode kNone = EventCode();
  // The rows cover "\" separators, absolute paths inside the root, folding of "." and "..", a root
  // with a trailing slash, a relative root, and paths that equal or leave the root. The row
  // "/gx/x.exe" shows that the check goes by element, not by string prefix.
  const Case cases[] = {
      {"/g", "bin\\game.exe", "bin/game.exe", kNone},
      {"/g", "/g/bin/game.exe", "bin/game.exe", kNone},
      {"/g", "./bin/../bin//game.exe", "bin/game.exe", kNone},
      {"/g/", "bin/game.exe", "bin/game.exe", kNone},
      {"game", "bin\\game.exe", "bin/game.exe", kNone},
      // Existence is tested later.
      {"/g", "missing/nothing.exe", "missing/nothing.exe", kNone},
      // A name that merely begins with two dots stays inside.
      {"/g", "..data", "..data", kNone},
      {"/g", "/g", "", EventCode::PATH_EQUALS_ROOT_FOLDER_PATH},
      {"/g", ".", "", EventCode::PATH_EQUALS_ROOT_FOLDER_PATH},
      {"/g", "bin\\..", "", EventCode::PATH_EQUALS_ROOT_FOLDER_PATH},
      {"/g", "..\\other\\x.exe", "", EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH},
      // The "\" is a separator before the ".." are folded.
      {"/g", "bin\\..\\..\\x.exe", "",
       EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH},
      {"/g", "/gx/x.exe", "", EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH},
      {"/g", "/x.exe", "", EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH},
      // A relative root lies below the working folder (never "/" here), so
      // this absolute path is outside it.
      {"game", "/game/x.exe", "", EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH},
  };
  for (const Case& c : cases) {
    // Names the failing row's root and path in any expectation below.
    SCOPED_TRACE(testing::Message() << c.root << " " << c.path);
    const absl::StatusOr<std::string> relative =
        ToRootRelativePath(c.path, c.root, "launch-command");
    if (c.code == kNone) {
      // value_or makes a failed conversion compare unequal to the expected path instead of
      // aborting on value().
      EXPECT_EQ(relative.value_or("(failed)"), c.relative);
    } else {
      // The path is shown as the config wrote it.
      EXPECT_THAT(
          EventsOf(relative.status()),
          ElementsAre(RootPathEvent(c.code, c.path, c.root, "launch-command")));
    }
  }
}

TEST(ProcessZebConfigFilePathsTest, RewritesEveryPathAndReportsEveryProblem) {
  // The scratch tree gives the root an existing file and an existing folder for attributes and
  // exclusions to name. It also places a file beside the root for an exclusion that leaves it.
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/config/user.ini");
  MakeNestedDir(dir, "game/saves");
  WriteNestedFile(dir, "outside.txt");

  ZebTorvPublishingConfig config;
  config.root_folder_path = root;
  // A relative path written with "\", which is expected to come back as "bin/game.exe".
  config.launch_command.mutable_executable_file_identifier()
      ->set_relative_file_path("bin\\game.exe");
  // This path leaves the root, so it raises the first event and keeps its original text.
  config.install_operations["run"] = InstallOperation().WithExecuteFile(
      ExecuteFile().WithFileIdentifierRelativeFilePath("..\\setup.exe"));
  // An update-registry operation carries no file identifier, so its "..\" sub-key must pass
  // untouched and raise no event.
  config.install_operations["registry"] = InstallOperation().WithUpdateRegistry(
      UpdateRegistry().WithSubKey("..\\"));
  // An absolute path inside the root is expected to be made relative.
  config.install_operations["firewall"] =
      InstallOperation().WithRegisterFirewallException(
          RegisterFirewallException().WithFileIdentifierRelativeFilePath(
              root + "/bin/server.exe"));
  // "." names the root itself and raises an event. "tools/x.exe" passes although it does not
  // exist, since ToRootRelativePath never looks at the disk.
  config.uninstall_operations = {
      UninstallOperation().WithExecuteFile(
          ExecuteFile().WithFileIdentifierRelativeFilePath(".")),
      UninstallOperation().WithExecuteFile(
          ExecuteFile().WithFileIdentifierRelativeFilePath("tools/x.exe"))};
  auto attribute = [](absl::string_view identifier) {
    return FileAttribute()
        .WithFileIdentifierRelativeFilePath(identifier)
        .WithAttribute(FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE);
  };
  // In order: an existing file written with "\", an existing folder, a regular expression, an
  // empty identifier, and a glob that names nothing and is no valid expression.
  config.file_attributes = {attribute("config\\user.ini"), attribute("./saves"),
                            attribute(".*\\.ini"), attribute(""),
                            attribute("*.sav")};
  // The exclusions mirror the attributes, plus one that names the file beside the root.
  config.exclusions = {"", "*.bak", "..\\outside.txt", "./saves", ".*\\.pdb"};

  const absl::Status status = ProcessZebConfigFilePaths(config);

  // Events follow the order in which items are visited: launch command, install operations,
  // uninstall operations, attributes, then exclusions. The launch command, the firewall operation
  // and the passing attributes and exclusions add none.
  EXPECT_THAT(
      EventsOf(status),
      ElementsAre(RootPathEvent(EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH,
                                "..\\setup.exe", root, "install-operation"),
                  RootPathEvent(EventCode::PATH_EQUALS_ROOT_FOLDER_PATH, ".",
                                root, "uninstall-operation"),
                  RecordedEvent{EventCode::INTERNAL_EMPTY_FILE_ATTRIBUTE, {}},
                  RecordedEvent{EventCode::INVALID_ATTRIBUTE_FILE_IDENTIFIER,
                                {{"FILE_IDENTIFIER", "*.sav"}}},
                  RecordedEvent{EventCode::INTERNAL_EMPTY_FILE_EXCLUSION, {}},
                  RecordedEvent{EventCode::INVALID_FILE_EXCLUSION,
                                {{"FILE_EXCLUSION", "*.bak"}}},
                  RootPathEvent(EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH,
                                "..\\outside.txt", root, "exclusions")));

  // The paths that passed are rewritten, the others left as written.
  EXPECT_EQ(
      config.launch_command.executable_file_identifier().relative_file_path(),
      "bin/game.exe");
  // A path that failed keeps its original backslashes.
  EXPECT_EQ(config.install_operations["run"]
                .execute_file()
                .file_identifier()
                .relative_file_path(),
            "..\\setup.exe");
  // An operation kind without a file identifier is never touched.
  EXPECT_EQ(config.install_operations["registry"].update_registry().sub_key(),
            "..\\");
  EXPECT_EQ(config.install_operations["firewall"]
                .register_firewall_exception()
                .file_identifier()
                .relative_file_path(),
            "bin/server.exe");
  EXPECT_EQ(config.uninstall_operations[0]
                .execute_file()
                .file_identifier()
                .relative_file_path(),
            ".");
  EXPECT_EQ(config.uninstall_operations[1]
                .execute_file()
                .file_identifier()
                .relative_file_path(),
            "tools/x.exe");
  // The identifiers are collected so that one matcher can check all five in order.
  std::vector<std::string> identifiers;
  for (const FileAttribute& a : config.file_attributes) {
    identifiers.push_back(a.file_identifier().relative_file_path());
  }
  // Only path kinds were rewritten; the expression, the empty identifier and the invalid
  // identifier are unchanged.
  EXPECT_THAT(identifiers,
              ElementsAre("config/user.ini", "saves", ".*\\.ini", "", "*.sav"));
  // Exclusions are read again when the rules are built.
  EXPECT_THAT(config.exclusions, ElementsAre("", "*.bak", "..\\outside.txt",
                                             "./saves", ".*\\.pdb"));
}

// Runs the test from `folder` and returns to where it was.
class WorkingFolder {
 public:
  // The current folder is saved before switching so the destructor can return to it. Both calls
  // use the throwing overloads of std::filesystem::current_path.
  explicit WorkingFolder(const std::string& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// A relative root is taken against the working folder: run from the
// config's folder with the root "game", an absolute path below that folder's
// "game" lies inside the root, and one beside it outside.
TEST(ProcessZebConfigFilePathsTest,
     AbsolutePathsAreTestedAgainstARelativeRoot) {
  const file_testing::ScratchDir dir;
  // "gamex" sits beside "game" and shares its name as a prefix, which tests that the root check
  // works by element.
  WriteNestedFile(dir, "game/bin/game.exe");
  WriteNestedFile(dir, "game/config/user.ini");
  WriteNestedFile(dir, "gamex/setup.exe");
  // The folder as the working folder names it, whatever links lead to it.
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  // From here on the scratch folder is the working folder, so the relative root "game" resolves to
  // folder + "/game".
  const WorkingFolder working_folder(folder);

  ZebTorvPublishingConfig config;
  config.root_folder_path = "game";
  config.launch_command.mutable_executable_file_identifier()
      ->set_relative_file_path(folder + "/game/bin/game.exe");
  // Mixes "\" into an absolute path, with a ".." that stays inside the root; it folds to
  // "tools/setup.exe" though that file was never written.
  config.install_operations["run"] = InstallOperation().WithExecuteFile(
      ExecuteFile().WithFileIdentifierRelativeFilePath(
          folder + "\\game\\bin\\..\\tools\\setup.exe"));
  // This path lies beside the root and is lexically "../gamex/setup.exe", so it raises an escaping
  // event.
  config.install_operations["outside"] = InstallOperation().WithExecuteFile(
      ExecuteFile().WithFileIdentifierRelativeFilePath(folder +
                                                       "/gamex/setup.exe"));
  // This names the root's absolute form, so it equals the root.
  config.uninstall_operations = {UninstallOperation().WithExecuteFile(
      ExecuteFile().WithFileIdentifierRelativeFilePath(folder + "/game"))};
  config.file_attributes = {
      FileAttribute()
          .WithFileIdentifierRelativeFilePath(folder + "/game/config/user.ini")
          .WithAttribute(FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE)};
  // An existing folder inside the root: it is checked as a path and raises no event.
  config.exclusions = {folder + "/game/config"};

  // Only the two expected events are raised; the attribute and the exclusion, given as absolute
  // paths inside the root, pass.
  EXPECT_THAT(
      EventsOf(ProcessZebConfigFilePaths(config)),
      ElementsAre(
          RootPathEvent(EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH,
                        folder + "/gamex/setup.exe", "game",
                        "install-operation"),
          RootPathEvent(EventCode::PATH_EQUALS_ROOT_FOLDER_PATH,
                        folder + "/game", "game", "uninstall-operation")));
  // An absolute path inside the relative root loses the working folder and the root's name,
  // leaving "bin/game.exe".
  EXPECT_EQ(
      config.launch_command.executable_file_identifier().relative_file_path(),
      "bin/game.exe");
  EXPECT_EQ(config.install_operations["run"]
                .execute_file()
                .file_identifier()
                .relative_file_path(),
            "tools/setup.exe");
  // The attribute, named as an absolute path, is rewritten against the root as well.
  EXPECT_EQ(config.file_attributes[0].file_identifier().relative_file_path(),
            "config/user.ini");
}

}  // namespace
}  // namespace torv_kestrane_packaging
