#include "packaging/tools/torvpublishingtool/commands/build_bundle_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/cli/command.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/events/event_publisher.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"
#include "packaging/tools/torvpublishingtool/commands/config_validation.h"
#include "packaging/tools/torvpublishingtool/commands/file_rules.h"
#include "packaging/tools/torvpublishingtool/commands/game_folder_scan.h"
#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"
#include "packaging/tools/torvpublishingtool/run.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "packaging/tools/torvpublishingtool/validator/validator_testing.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "portable/core/parallel_for.h"
#include "time/clock_interface.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Pair;
using ::testing::StartsWith;
using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::ExecutableCommand;
using ::torv::kestrane::packaging::format::proto::upload::ExecuteFile;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::LifecycleOperations;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using ::torv::kestrane::packaging::format::proto::upload::
    RegisterFirewallException;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UpdateRegistry;
using validator_testing::ReadValidatorTestFile;
using validator_testing::TrustOnly;

// An unsigned 64-bit Windows program, and the same signed by a code-signing
// certificate under the test root, with one code byte flipped after signing.
std::string UnsignedProgram() { return ReadCommandsTestFile("game.exe"); }
std::string SignedProgram() { return ReadValidatorTestFile("signed.exe"); }
std::string BadlySignedProgram() {
  return ReadValidatorTestFile("flipped_code_byte.exe");
}

// `program` marked as a DLL, which no launch command can start: it differs
// in a byte that the executable check reads.
std::string AsLibrary(std::string program) {
  const size_t characteristics =
      validator_testing::Uint32At(program, 0x3C) + 4 + 18;
  program[characteristics + 1] |= static_cast<char>(kImageFileDll >> 8);
  return program;
}

// The managed-install config of the test game, written out by Render.
struct GameConfig {
  std::string version = "1.0";
  std::string package_name = "com.example.harbour";
  std::string root = "game";
  // Written the way a config from Windows may name them.
  std::vector<std::string> exclusions = {".\\secret.txt", "logs\\", ".*\\.pdb"};
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes = {
      {"SKIP_UPDATE", {"config\\user.ini", "saves"}},
      {"MODIFIED_ON_DEVICE", {"cache/.*"}}};
  std::string launch_path = "bin\\game.exe";
  std::string runtime_path = "redist/setup.exe";
  std::string firewall_path = "bin/server.exe";
  std::string cleanup_path = "tools\\cleanup.exe";

  std::string Render() const {
    std::string xml = absl::StrCat(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<torv-publishing-config version=\"",
        version,
        "\">\n"
        "  <application>\n"
        "    <package-name>",
        package_name,
        "</package-name>\n"
        "    <version-name>1.2.0</version-name>\n"
        "  </application>\n"
        "  <game-files><file-set>\n"
        "    <root-folder-path>",
        root, "</root-folder-path>\n");
    if (!exclusions.empty()) {
      absl::StrAppend(&xml, "    <exclusions>\n");
      for (const std::string& exclusion : exclusions) {
        absl::StrAppend(&xml, "      <file-path>", exclusion, "</file-path>\n");
      }
      absl::StrAppend(&xml, "    </exclusions>\n");
    }
    for (const auto& [value, paths] : attributes) {
      absl::StrAppend(&xml, "    <file-attribute value=\"", value, "\">\n");
      for (const std::string& path : paths) {
        absl::StrAppend(&xml, "      <file-path>", path, "</file-path>\n");
      }
      absl::StrAppend(&xml, "    </file-attribute>\n");
    }
    absl::StrAppend(
        &xml,
        "  </file-set></game-files>\n"
        "  <launch-command>\n"
        "    <path>",
        launch_path,
        "</path>\n"
        "    <arguments>-windowed</arguments>\n"
        "  </launch-command>\n"
        "  <lifecycle-operations>\n"
        "    <install-operation requiresElevation=\"true\">\n"
        "      <operation-identifier>runtime</operation-identifier>\n"
        "      <execute-file><path>",
        runtime_path,
        "</path><arguments>/quiet</arguments></execute-file>\n"
        "    </install-operation>\n"
        "    <install-operation>\n"
        "      <operation-identifier>count</operation-identifier>\n"
        "      <update-registry baseKey=\"HKEY_LOCAL_MACHINE\">\n"
        "        <sub-key>SOFTWARE\\Kestrel\\Harbour</sub-key>\n"
        "        <value-name>InstallCount</value-name>\n"
        "        <value type=\"DWORD\">42</value>\n"
        "      </update-registry>\n"
        "    </install-operation>\n"
        "    <install-operation requiresElevation=\"true\">\n"
        "      <operation-identifier>firewall</operation-identifier>\n"
        "      <register-firewall-exception><path>",
        firewall_path,
        "</path></register-firewall-exception>\n"
        "    </install-operation>\n"
        "    <uninstall-operation requiresElevation=\"true\">\n"
        "      <execute-file><path>",
        cleanup_path,
        "</path><arguments>--all</arguments></execute-file>\n"
        "    </uninstall-operation>\n"
        "    <uninstall-operation>\n"
        "      <execute-file><path>tools/forget.exe</path></execute-file>\n"
        "    </uninstall-operation>\n"
        "  </lifecycle-operations>\n"
        "</torv-publishing-config>\n");
    return xml;
  }
};

// A scratch folder holding the config, the game folder "game" below it and
// the folder "out" for bundles.
class GameFixture {
 public:
  GameFixture() {
    // Game files by root-relative path; the ones that enter the bundle have
    // distinct contents, so that a mixed-up entry shows.
    files_ = {
        {"bin/game.exe", UnsignedProgram()},
        {"bin/server.exe", UnsignedProgram() + "server"},
        {"bin/game.pdb", "symbols"},
        {"redist/setup.exe", SignedProgram()},
        {"tools/cleanup.exe", SignedProgram()},
        {"tools/forget.exe", UnsignedProgram() + "forget"},
        {"config/user.ini", "volume=3"},
        {"saves/slot1.sav", "slot one"},
        {"saves/sub/slot2.sav", "slot two"},
        {"cache/shader.bin", "shader"},
        {"data/level1.dat", "level one"},
        {"BundleConfig.pb", "not the record"},
        {"README.txt", "read me"},
        {"secret.txt", "excluded file"},
        {"logs/a.log", "excluded folder"},
        {"logs/deep/b.log", "excluded deeper"},
    };
    MakeNestedDir(dir_, "out");
  }

  const std::string& dir() const { return dir_.path(); }
  std::string root() const { return dir_.Path("game"); }
  std::string config_path() const { return dir_.Path("config.xml"); }
  std::string output_path() const { return dir_.Path("out/bundle.wab"); }
  const std::map<std::string, std::string>& files() const { return files_; }
  const file_testing::ScratchDir& scratch() const { return dir_; }

  GameConfig& config() { return config_; }
  // Replaces or adds a game file before Write.
  void SetFile(const std::string& relative, absl::string_view contents) {
    files_[relative] = std::string(contents);
  }

  // Writes the config, with "$root" standing for the root folder, and the
  // game folder.
  void Write() const {
    const std::string config =
        absl::StrReplaceAll(config_.Render(), {{"$root", root()}});
    ASSERT_TRUE(file_util::SetContents(config_path(), config).ok());
    for (const auto& [relative, contents] : files_) {
      WriteNestedFile(dir_, absl::StrCat("game/", relative), contents);
    }
  }

 private:
  file_testing::ScratchDir dir_;
  GameConfig config_;
  std::map<std::string, std::string> files_;
};

// What one run of the command printed and returned.
struct RunResult {
  absl::Status status;
  std::string printed;
};

// Standard output as a terminal, where a progress bar is drawn.
class TerminalOutput : public CapturedOutput {
 public:
  bool IsTerminal() override { return true; }
};

// Runs "build-bundle" with `words` in a command tree as the program builds
// it, and prints a failure's report as the program does.
RunResult RunBuildBundle(const std::vector<std::string>& words,
                         CapturedOutput& output) {
  ParentCommand root("torvpublishingtool", "\nTorv publishing tool\n",
                     Clock::RealClock(), &output);
  BuildBundleCommand command(Clock::RealClock(), &output);
  root.AddCommand(&command);
  std::vector<absl::string_view> views = {"build-bundle"};
  views.insert(views.end(), words.begin(), words.end());
  RunResult result;
  result.status = root.parser()->Parse(views, RcFileData());
  if (!result.status.ok()) PublishEvents(&output, result.status);
  result.printed = output.info_text;
  EXPECT_EQ(output.warning_text, "");
  return result;
}

RunResult RunBuildBundle(const std::vector<std::string>& words) {
  CapturedOutput output;
  return RunBuildBundle(words, output);
}

std::vector<std::string> InputAndOutput(const GameFixture& game) {
  return {"--input=" + game.config_path(), "--output=" + game.output_path()};
}

class BuildBundleCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // Trust only the root that signed the signed fixtures.
    TrustOnly("test_root.pem");
  }
};

// The upload record that the test game's bundle must carry, its file
// attributes sorted by path.
ManagedInstallUploadConfig ExpectedUploadConfig() {
  auto attribute = [](absl::string_view path, FileAttribute::Attribute value) {
    return FileAttribute()
        .WithFileIdentifierRelativeFilePath(path)
        .WithAttribute(value);
  };
  return ManagedInstallUploadConfig()
      .WithPackageName("com.example.harbour")
      .WithVersionName("1.2.0")
      .WithAddedFileAttribute(attribute(
          "cache/shader.bin", FileAttribute::FILE_ATTRIBUTE_MODIFIED_ON_DEVICE))
      .WithAddedFileAttribute(attribute(
          "config/user.ini", FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE))
      .WithAddedFileAttribute(attribute(
          "saves/slot1.sav", FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE))
      .WithAddedFileAttribute(attribute(
          "saves/sub/slot2.sav", FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE))
      .WithLifecycleOperations(
          LifecycleOperations()
              .WithAddedInstallOperation(
                  InstallOperation()
                      .WithOperationIdentifier("runtime")
                      .WithRequiresElevation(true)
                      .WithExecuteFile(ExecuteFile()
                                           .WithFileIdentifierRelativeFilePath(
                                               "redist/setup.exe")
                                           .WithArguments("/quiet")))
              .WithAddedInstallOperation(
                  InstallOperation()
                      .WithOperationIdentifier("count")
                      .WithRequiresElevation(false)
                      .WithUpdateRegistry(
                          UpdateRegistry()
                              .WithBaseKey(
                                  UpdateRegistry::BASE_KEY_LOCAL_MACHINE)
                              .WithSubKey("SOFTWARE\\Kestrel\\Harbour")
                              .WithValueName("InstallCount")
                              .WithDwordValue(42)))
              .WithAddedInstallOperation(
                  InstallOperation()
                      .WithOperationIdentifier("firewall")
                      .WithRequiresElevation(true)
                      .WithRegisterFirewallException(
                          RegisterFirewallException()
                              .WithFileIdentifierRelativeFilePath(
                                  "bin/server.exe")))
              .WithAddedUninstallOperation(
                  UninstallOperation()
                      .WithRequiresElevation(true)
                      .WithExecuteFile(ExecuteFile()
                                           .WithFileIdentifierRelativeFilePath(
                                               "tools/cleanup.exe")
                                           .WithArguments("--all")))
              .WithAddedUninstallOperation(
                  UninstallOperation()
                      .WithRequiresElevation(false)
                      .WithExecuteFile(
                          ExecuteFile().WithFileIdentifierRelativeFilePath(
                              "tools/forget.exe"))))
      .WithLaunchCommand(
          ExecutableCommand()
              .WithExecutableFileIdentifierRelativeFilePath("bin/game.exe")
              .WithArguments("-windowed"));
}

// `record` with its file attributes sorted by path: the scan, and so the
// attributes, follow the order in which the system lists a folder.
ManagedInstallUploadConfig SortAttributes(ManagedInstallUploadConfig record) {
  auto* attributes = record.mutable_file_attributes();
  std::sort(attributes->begin(), attributes->end(),
            [](const FileAttribute& a, const FileAttribute& b) {
              return a.file_identifier().relative_file_path() <
                     b.file_identifier().relative_file_path();
            });
  return record;
}

// The game files that the bundle of `game` packs under the usual config,
// by entry name: every one but the excluded ones.
std::map<std::string, std::string> PackedGameFiles(const GameFixture& game) {
  std::map<std::string, std::string> packed;
  for (const auto& [relative, contents] : game.files()) {
    if (relative == "secret.txt" || relative == "bin/game.pdb" ||
        absl::StartsWith(relative, "logs/")) {
      continue;
    }
    packed["base/" + relative] = contents;
  }
  return packed;
}

TEST_F(BuildBundleCommandTest, BuildsTheBundleOfAValidGame) {
  GameFixture game;
  game.Write();

  const RunResult result = RunBuildBundle(InputAndOutput(game));

  ASSERT_TRUE(result.status.ok()) << result.printed;
  EXPECT_EQ(result.printed,
            absl::StrCat("Successfully built the managed install bundle at ",
                         game.output_path(), "\n"));
  const absl::StatusOr<std::map<std::string, std::string>> entries =
      zip_testing::ReadZipArchive(game.output_path());
  ASSERT_TRUE(entries.ok()) << entries.status();

  // Every game file but the excluded ones, byte for byte.
  const std::map<std::string, std::string> expected_files =
      PackedGameFiles(game);
  std::vector<std::string> expected_names = {"BundleConfig.pb",
                                             "ManagedInstallUploadConfig.pb"};
  for (const auto& [name, contents] : expected_files) {
    expected_names.push_back(name);
    ASSERT_TRUE(entries->contains(name)) << name;
    EXPECT_EQ(entries->at(name), contents) << name;
  }
  std::vector<std::string> names;
  for (const auto& [name, contents] : *entries) names.push_back(name);
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_THAT(names, ElementsAreArray(expected_names));

  // The bundle record's bytes are fixed by its field order.
  EXPECT_EQ(entries->at("BundleConfig.pb"), std::string("\x0a\x07\x0a\x05"
                                                        "1.0.2"
                                                        "\x10\x02",
                                                        11));
  BundleConfig bundle_config;
  ASSERT_TRUE(bundle_config.ParseFromString(entries->at("BundleConfig.pb")));
  EXPECT_EQ(bundle_config.type(), BundleConfig::TORV_MANAGED);

  ManagedInstallUploadConfig upload_config;
  ASSERT_TRUE(upload_config.ParseFromString(
      entries->at("ManagedInstallUploadConfig.pb")));
  EXPECT_EQ(SortAttributes(upload_config).DebugString(),
            ExpectedUploadConfig().DebugString());
}

TEST_F(BuildBundleCommandTest, ForceReplacesAnExistingBundle) {
  GameFixture game;
  game.Write();
  ASSERT_TRUE(file_util::SetContents(game.output_path(), "old bundle").ok());

  std::vector<std::string> words = InputAndOutput(game);
  words.push_back("--force");
  const RunResult result = RunBuildBundle(words);

  ASSERT_TRUE(result.status.ok()) << result.printed;
  const absl::StatusOr<std::map<std::string, std::string>> entries =
      zip_testing::ReadZipArchive(game.output_path());
  ASSERT_TRUE(entries.ok()) << entries.status();
  EXPECT_TRUE(entries->contains("base/bin/game.exe"));
}

TEST_F(BuildBundleCommandTest, RelativeRootAndOutputAreUsedAsWritten) {
  GameFixture game;
  game.Write();
  // Run from the scratch folder, with paths relative to it.
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(game.dir().c_str()), 0);
  const RunResult result =
      RunBuildBundle({"--input", "config.xml", "--output", "out/b.wab"});
  const bool written = file_util::Exists("out/b.wab");
  ASSERT_EQ(chdir(previous.c_str()), 0);

  ASSERT_TRUE(result.status.ok()) << result.printed;
  EXPECT_EQ(result.printed,
            "Successfully built the managed install bundle at out/b.wab\n");
  EXPECT_TRUE(written);
}

// The success line shows the output path as a report shows a name: a line
// break or an escape sequence in it is escaped, and the bundle is written at
// the path itself.
TEST_F(BuildBundleCommandTest, SuccessLineEscapesTheOutputPath) {
  GameFixture game;
  game.Write();
  const std::string output = game.dir() + "/b\n\x1b[2Jx\xc2\x9b.wab";

  const RunResult result =
      RunBuildBundle({"--input=" + game.config_path(), "--output=" + output});

  ASSERT_TRUE(result.status.ok()) << result.printed;
  EXPECT_EQ(result.printed,
            absl::StrCat("Successfully built the managed install bundle at ",
                         game.dir(), "/b\\n\\x1b[2Jx\\xc2\\x9b.wab\n"));
  EXPECT_TRUE(file_util::Exists(output));
}

TEST_F(BuildBundleCommandTest, SuccessLineEndsTheProgressBarOnATerminal) {
  GameFixture game;
  game.Write();
  TerminalOutput terminal;

  const RunResult result = RunBuildBundle(InputAndOutput(game), terminal);

  ASSERT_TRUE(result.status.ok()) << result.printed;
  EXPECT_THAT(result.printed, StartsWith("\rBuilding bundle: ["));
  EXPECT_THAT(result.printed,
              EndsWith(absl::StrCat(
                  "] 100%\nSuccessfully built the managed install bundle at ",
                  game.output_path(), "\n")));
}

TEST(BuildBundleCommandDeclarationTest, DeclaresItsOptions) {
  CapturedOutput output;
  BuildBundleCommand command(Clock::RealClock(), &output);
  const CommandParser& parser = *command.parser();
  EXPECT_EQ(parser.name(), "build-bundle");
  EXPECT_EQ(
      parser.description(),
      "Builds the Torv Managed Installation bundle for publishing with Hollin "
      "Torv.\n"
      "\n"
      "When creating the bundle, --input and --output must be specified.\n"
      "For example,\n"
      "torvpublishingtool build-bundle "
      "--input=<path\\to\\torv\\publishing\\config\\file> "
      "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab\n"
      "\n"
      "To overwrite an already existing WAB file, use --force.\n"
      "For example,\n"
      "torvpublishingtool build-bundle "
      "--input=<path\\to\\torv\\publishing\\config\\file> "
      "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab "
      "--force\n");
  struct Expected {
    const char* name;
    const char* type;
    bool required;
    const char* description;
    const char* placeholder;
  };
  const Expected options[] = {
      {"input", "string", true, "Torv publishing config path",
       "path/to/config.xml"},
      {"output", "string", true,
       "Output WAB file path. WAB file name must end with .wab",
       "path/to/file.wab"},
      {"force", "bool", false,
       "Overwrite the output WAB file if it already exists", ""},
  };
  for (const Expected& e : options) {
    SCOPED_TRACE(e.name);
    const CommandParser::Option* option = parser.FindOption(e.name);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->value->TypeName(), e.type);
    EXPECT_EQ(option->required, e.required);
    EXPECT_EQ(option->description, e.description);
    EXPECT_EQ(option->placeholder, e.placeholder);
  }
  EXPECT_NE(parser.FindOption("noforce"), nullptr);
}

// One failing run: what to change in the valid game, the words after the
// output path's option, and the exact report on standard output. In the
// report "$root" stands for the game's root folder and "$dir" for the
// scratch folder.
struct FailureCase {
  const char* name;
  std::function<void(GameFixture&)> change;
  // The options; empty for the usual --input and --output.
  std::function<std::vector<std::string>(const GameFixture&)> words;
  std::string report;
  // Whether the failure comes before the output path counts, so that it
  // also leaves an existing bundle alone under --force.
  bool before_output_check = true;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

constexpr char kArgumentFooter[] =
    "Use `help <COMMAND>` to see a list of available arguments for the "
    "command and their usage.\n";

std::vector<FailureCase> FailureCases() {
  auto options = [](std::vector<std::string> words) {
    return [words](const GameFixture& game) {
      std::vector<std::string> result;
      for (const std::string& word : words) {
        result.push_back(
            absl::StrReplaceAll(word, {{"$dir", game.dir()},
                                       {"$config", game.config_path()},
                                       {"$output", game.output_path()}}));
      }
      return result;
    };
  };
  return {
      {"NoOptions", nullptr, options({}),
       absl::StrCat("ERROR: Missing command argument: --input\n"
                    "ERROR: Missing command argument: --output\n",
                    kArgumentFooter)},
      {"NoInput", nullptr, options({"--output=$output"}),
       absl::StrCat("ERROR: Missing command argument: --input\n",
                    kArgumentFooter)},
      {"ConfigNotXml", nullptr,
       options({"--input=$dir/config.XML", "--output=$output"}),
       "ERROR: Torv publishing config file $dir/config.XML must be an XML "
       "file.\n"},
      {"ConfigMissing", nullptr,
       options({"--input=$dir/missing.xml", "--output=$output"}),
       "ERROR: Config file not found at the given path: $dir/missing.xml\n"},
      // The rules name files below the root; without it they would be
      // reported first, as patterns that name nothing.
      {"RootMissing",
       [](GameFixture& game) {
         game.config().root = "lost";
         game.config().exclusions.clear();
         game.config().attributes.clear();
       },
       nullptr, "ERROR: Root folder path $dir/lost not found.\n"},
      {"RootIsAFile",
       [](GameFixture& game) {
         game.config().root = "game/README.txt";
         game.config().exclusions.clear();
         game.config().attributes.clear();
       },
       nullptr,
       "ERROR: Root folder path $root/README.txt is not a directory.\n"},
      {"PathsOutsideOrEqualToTheRoot",
       [](GameFixture& game) {
         game.config().launch_path = "bin\\..\\..\\outside.exe";
         game.config().runtime_path = "$root";
         game.config().cleanup_path = ".";
         game.config().exclusions.push_back("*.txt");
       },
       nullptr,
       "ERROR: Path bin\\..\\..\\outside.exe in the launch-command element "
       "attempts to traverse outside the root folder path $root. Paths must "
       "be within the root folder.\n"
       "ERROR: Path $root in install-operation is equal to the root folder "
       "path $root.\n"
       "ERROR: Path . in uninstall-operation is equal to the root folder "
       "path $root.\n"
       "ERROR: Invalid file exclusion: *.txt. The file exclusion must be a "
       "valid regex or a valid file/directory path.\n"},
      {"LaunchFileMissing",
       [](GameFixture& game) { game.config().launch_path = "bin/lost.exe"; },
       nullptr, "ERROR: Launch command path $root/bin/lost.exe not found.\n"},
      {"LaunchFileNotExecutable",
       [](GameFixture& game) { game.config().launch_path = "data/level1.dat"; },
       nullptr,
       "ERROR: Launch command path $root/data/level1.dat is not an "
       "executable.\n"},
      {"LaunchFileExcluded",
       [](GameFixture& game) {
         game.config().exclusions.push_back("bin/game\\.exe");
       },
       nullptr,
       "ERROR: Launch command path bin/game.exe has been excluded from the "
       "bundle.\n"},
      {"PackageNameAndVersionInvalid",
       [](GameFixture& game) {
         game.config().package_name = "harbour";
         game.config().version = "2.0";
         // Not reported while the package name is wrong.
         game.config().launch_path = "bin/lost.exe";
       },
       nullptr,
       "ERROR: Package name harbour is invalid. Package names must have at "
       "least two segments separated by '.' (for example, "
       "com.example.game). Each segment must start with a letter and can "
       "only contain letters, numbers, and underscores.\n"
       "ERROR: Torv publishing config version 2.0 is not supported. "
       "Supported version: 1.0\n"},
      {"ElevatedOperationsUnsignedOrBadlySigned",
       [](GameFixture& game) {
         game.SetFile("redist/setup.exe", UnsignedProgram());
         game.SetFile("tools/cleanup.exe", BadlySignedProgram());
       },
       nullptr,
       "ERROR: Execute file $root/redist/setup.exe for install operation "
       "runtime requires elevation, but is not signed.\n"
       "ERROR: Execute file $root/tools/cleanup.exe for uninstall operation "
       "requires elevation, but has an invalid signature: The digital "
       "signature of the object did not verify.\n"},
      {"AttributeConflict",
       [](GameFixture& game) {
         game.config().attributes.push_back(
             {"MODIFIED_ON_DEVICE", {"config/user\\.ini"}});
       },
       nullptr,
       "ERROR: File config/user.ini matches multiple attributes: "
       "MODIFIED_ON_DEVICE, SKIP_UPDATE\n"},
      // A link that leads nowhere names no file.
      {"LaunchFileIsADanglingLink",
       [](GameFixture& game) {
         game.Write();
         game.scratch().MakeSymlink("game/bin/lost.exe", "nowhere.exe");
         game.config().launch_path = "bin/lost.exe";
       },
       nullptr, "ERROR: Launch command path $root/bin/lost.exe not found.\n"},
      {"OperationFileIsADanglingLink",
       [](GameFixture& game) {
         game.Write();
         game.scratch().MakeSymlink("game/redist/lost.exe", "nowhere.exe");
         game.config().runtime_path = "redist/lost.exe";
       },
       nullptr,
       "ERROR: Execute file $root/redist/lost.exe for install operation "
       "runtime not found.\n"},
      // A link to a program passes its check; the scan reports the link.
      {"LaunchFileIsALinkToAProgram",
       [](GameFixture& game) {
         game.Write();
         game.scratch().MakeSymlink("game/bin/link.exe", "game.exe");
         game.config().launch_path = "bin/link.exe";
       },
       nullptr,
       "ERROR: Game file $root/bin/link.exe is a symlink, which is not "
       "supported.\n"},
      {"SymlinkToAFile",
       [](GameFixture& game) {
         game.Write();
         game.scratch().MakeSymlink("game/data/link.dat", "level1.dat");
       },
       nullptr,
       "ERROR: Game file $root/data/link.dat is a symlink, which is not "
       "supported.\n"},
      {"SymlinkToAFolderIsNotEntered",
       [](GameFixture& game) {
         game.Write();
         // Entering the link would meet a second one.
         MakeNestedDir(game.scratch(), "elsewhere");
         game.scratch().MakeSymlink("elsewhere/inner", "/");
         game.scratch().MakeSymlink("game/linked", game.dir() + "/elsewhere");
       },
       nullptr,
       "ERROR: Game file $root/linked is a symlink, which is not "
       "supported.\n"},
      {"GameFileNameWithBackslash",
       [](GameFixture& game) { game.SetFile("data/odd\\name.dat", "odd"); },
       nullptr,
       "ERROR: Invalid relative path data/odd\\name.dat. The path must be "
       "relative to the root folder path $root.\n"},
      {"OutputExistsWithoutForce",
       [](GameFixture& game) {
         ASSERT_TRUE(
             file_util::SetContents(game.output_path(), "old bundle").ok());
       },
       nullptr, "ERROR: Output file $dir/out/bundle.wab already exists.\n",
       false},
      {"OutputFolderMissing", nullptr,
       options({"--input=$config", "--output=$dir/lost/b.wab"}),
       "ERROR: Output directory $dir/lost does not exist.\n", false},
      // Holds as root: nothing can be created below a plain file.
      {"OutputFolderUnwritable", nullptr,
       options({"--input=$config", "--output=$dir/config.xml/b.wab"}),
       "ERROR: Output path $dir/config.xml/b.wab is not writable. Possible "
       "reasons include not having write permission to the directory, an "
       "invalid filename, or a file at the given path being in use.\n",
       false},
      {"OutputNotWab", nullptr,
       options({"--input=$config", "--output=$dir/out/b.zip"}),
       "ERROR: Output path $dir/out/b.zip is missing .wab extension.\n", false},
  };
}

// Runs a failure case, with --force and an old bundle in place when `force`,
// and checks the report and that nothing was written.
void RunFailureCase(const FailureCase& c, bool force) {
  GameFixture game;
  if (c.change) c.change(game);
  game.Write();
  std::vector<std::string> words =
      c.words ? c.words(game) : InputAndOutput(game);
  const bool had_output = file_util::Exists(game.output_path());
  if (force) {
    ASSERT_TRUE(file_util::SetContents(game.output_path(), "old").ok());
    words.push_back("--force");
  }
  const std::string outputs_before = file_testing::ListDir(game.dir() + "/out");

  const RunResult result = RunBuildBundle(words);

  EXPECT_FALSE(result.status.ok());
  EXPECT_EQ(result.printed,
            absl::StrReplaceAll(
                c.report, {{"$root", game.root()}, {"$dir", game.dir()}}));
  // Nothing was written, and an old bundle is as it was.
  EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), outputs_before);
  EXPECT_FALSE(file_util::Exists(game.dir() + "/lost"));
  if (force) {
    EXPECT_EQ(*file_util::GetContents(game.output_path()), "old");
  } else if (had_output) {
    EXPECT_EQ(*file_util::GetContents(game.output_path()), "old bundle");
  }
}

class BuildBundleFailureTest : public BuildBundleCommandTest,
                               public testing::WithParamInterface<FailureCase> {
};

TEST_P(BuildBundleFailureTest, PrintsTheStepsEventsAndWritesNothing) {
  RunFailureCase(GetParam(), /*force=*/false);
}

// The cases that fail before the output path counts.
class BuildBundleFailureUnderForceTest : public BuildBundleFailureTest {};

TEST_P(BuildBundleFailureUnderForceTest, LeavesTheExistingBundleAsItWas) {
  RunFailureCase(GetParam(), /*force=*/true);
}

std::string CaseName(const testing::TestParamInfo<FailureCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Steps, BuildBundleFailureTest,
                         testing::ValuesIn(FailureCases()), CaseName);

std::vector<FailureCase> CasesBeforeTheOutputCheck() {
  std::vector<FailureCase> cases = FailureCases();
  cases.erase(std::remove_if(
                  cases.begin(), cases.end(),
                  [](const FailureCase& c) { return !c.before_output_check; }),
              cases.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, BuildBundleFailureUnderForceTest,
                         testing::ValuesIn(CasesBeforeTheOutputCheck()),
                         CaseName);

// ---- The write, disturbed at known moments ----

// What the program did: its exit status and what it printed.
struct ProgramRun {
  int exit_status = -1;
  std::string printed;
};

// Runs the program with "build-bundle" and `words`, as main does.
ProgramRun RunProgram(const std::vector<std::string>& words,
                      CapturedOutput& output) {
  std::vector<std::string> arguments = {"torvpublishingtool", "build-bundle"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ProgramRun run;
  run.exit_status =
      static_cast<int>(Run(Clock::RealClock(), &output,
                           static_cast<int>(arguments.size()), argv.data()));
  run.printed = output.info_text;
  EXPECT_EQ(output.warning_text, "");
  return run;
}

ProgramRun RunProgram(const std::vector<std::string>& words) {
  CapturedOutput output;
  return RunProgram(words, output);
}

constexpr char kOldBundle[] = "old bundle \x01\x02 bytes";
constexpr char kOtherBundle[] = "a bundle that another run wrote";
// The game file at whose reading the faults are set off. Files are read on
// several threads in no fixed order, so a fault aimed at another file is set
// off when that file itself is read.
constexpr char kHookedFile[] = "data/level1.dat";

// When a fault is set off: just before the hooked file is opened to be
// compressed (which may be before the archive is written), after its first
// read, when the writer comes to its entry, or just before the bundle is
// put in place.
enum class Moment { kBeforeOpen, kAfterRead, kWhenWritten, kAtCommit };

// One way a write is disturbed, by a hook that the write calls at one
// moment.
struct WriteFaultCase {
  std::string name;
  // Run with --force, over an old bundle.
  bool force = true;
  bool named_archive_files = false;
  Moment moment;
  // Called once with the fixture at that moment.
  std::function<void(const GameFixture&)> fault;
  int exit_status = 1;
  // What is printed; "$root" and "$out" stand for the root folder and the
  // output path.
  std::string report;
  // The output's bytes afterwards; empty for a new bundle of this run.
  std::string output_after;
  // The file whose opening, reading or writing calls the hook.
  std::string hooked = kHookedFile;
  // Run as an unprivileged user, who commits unnamed files through /proc.
  bool unprivileged = false;
};

void PrintTo(const WriteFaultCase& c, std::ostream* out) { *out << c.name; }

std::string Hooked(const GameFixture& game) {
  return game.root() + "/" + kHookedFile;
}

// Gives everything under `dir` to the unprivileged user of
// file_testing::RunUnprivileged.
void ChangeOwnerToUnprivilegedUser(const std::string& dir) {
  ASSERT_EQ(lchown(dir.c_str(), file_testing::kUnprivilegedUid,
                   file_testing::kUnprivilegedGid),
            0);
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(lchown(item.path().c_str(), file_testing::kUnprivilegedUid,
                     file_testing::kUnprivilegedGid),
              0);
  }
}

std::function<void(const GameFixture&)> RaiseSignal(int signal) {
  return [signal](const GameFixture&) { raise(signal); };
}

void ReplaceFile(const std::string& path, absl::string_view contents) {
  const std::string copy = path + ".copy";
  ASSERT_TRUE(file_util::SetContents(copy, contents).ok());
  ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
}

std::string ChangedReport(absl::string_view file) {
  return absl::StrCat(
      "ERROR: Failed to add the file to the ZIP file $root/", file,
      ", with error: the file changed while the bundle was being written\n");
}

std::vector<WriteFaultCase> WriteFaultCases() {
  const auto appear = [](const GameFixture& game) {
    ASSERT_TRUE(file_util::SetContents(game.output_path(), kOtherBundle).ok());
  };
  const auto fifo = [](const GameFixture& game) {
    ASSERT_EQ(unlink(Hooked(game).c_str()), 0);
    ASSERT_EQ(mkfifo(Hooked(game).c_str(), 0644), 0);
  };
  const auto shrink = [](const GameFixture& game) {
    ASSERT_EQ(truncate(Hooked(game).c_str(), 3), 0);
  };
  const auto grow = [](const GameFixture& game) {
    ASSERT_TRUE(file_util::SetContents(Hooked(game), "level one, longer").ok());
  };
  const auto remove = [](const GameFixture& game) {
    ASSERT_EQ(unlink(Hooked(game).c_str()), 0);
  };
  const auto replace = [](const GameFixture& game) {
    ReplaceFile(Hooked(game), "level one");
  };
  // A signed executable that requires elevation, swapped for one whose
  // signature is broken after it was verified.
  const auto swap_signed = [](const GameFixture& game) {
    ReplaceFile(game.root() + "/redist/setup.exe", BadlySignedProgram());
  };
  const std::string success =
      "Successfully built the managed install bundle at $out\n";
  // The last entry written: a signal there comes between entries.
  constexpr char kLastFile[] = "tools/forget.exe";
  // name, force, named archive files, moment, fault, exit status, report,
  // output afterwards, hooked file.
  std::vector<WriteFaultCase> cases = {
      {"Interrupt", true, false, Moment::kWhenWritten, RaiseSignal(SIGINT),
       128 + SIGINT, "", kOldBundle},
      {"Terminate", true, false, Moment::kWhenWritten, RaiseSignal(SIGTERM),
       128 + SIGTERM, "", kOldBundle},
      {"HangUp", true, false, Moment::kWhenWritten, RaiseSignal(SIGHUP),
       128 + SIGHUP, "", kOldBundle},
      {"InterruptedBetweenEntries", true, false, Moment::kWhenWritten,
       RaiseSignal(SIGINT), 128 + SIGINT, "", kOldBundle, kLastFile},
      {"BundleAppeared", false, false, Moment::kWhenWritten, appear, 1,
       "ERROR: Output file $out already exists.\n", kOtherBundle},
      {"BundleAppearedUnderForce", true, false, Moment::kWhenWritten, appear, 0,
       success, ""},
      {"SwappedForFifo", true, false, Moment::kBeforeOpen, fifo, 1,
       ChangedReport(kHookedFile), kOldBundle},
      {"Shrunk", true, false, Moment::kAfterRead, shrink, 1,
       ChangedReport(kHookedFile), kOldBundle},
      {"Grown", true, false, Moment::kAfterRead, grow, 1,
       ChangedReport(kHookedFile), kOldBundle},
      {"Deleted", true, false, Moment::kBeforeOpen, remove, 1,
       ChangedReport(kHookedFile), kOldBundle},
      {"Replaced", true, false, Moment::kBeforeOpen, replace, 1,
       ChangedReport(kHookedFile), kOldBundle},
      {"SignedFileSwappedAfterVerification", true, false, Moment::kBeforeOpen,
       swap_signed, 1, ChangedReport("redist/setup.exe"), kOldBundle,
       "redist/setup.exe"},
      // A signal that comes while the bundle is put in place is too late to
      // stop the run, or, where the commit fails, what ends it.
      {"SignalAtTheCommit", true, false, Moment::kAtCommit,
       RaiseSignal(SIGTERM), 0, success, ""},
      {"SignalAtTheCommitWithoutForce", false, false, Moment::kAtCommit,
       RaiseSignal(SIGINT), 0, success, ""},
      {"SignalAtACommitThatFails", false, false, Moment::kAtCommit,
       [appear](const GameFixture& game) {
         appear(game);
         raise(SIGHUP);
       },
       128 + SIGHUP, "", kOtherBundle},
  };
  // Where unnamed files are refused, the named ones are removed as well.
  for (const char* name : {"Interrupt", "BundleAppeared", "Grown",
                           "SignalAtTheCommit", "SignalAtACommitThatFails"}) {
    WriteFaultCase named = *std::find_if(
        cases.begin(), cases.end(),
        [name](const WriteFaultCase& c) { return c.name == name; });
    named.name += "WithNamedArchiveFile";
    named.named_archive_files = true;
    cases.push_back(named);
  }
  // An ordinary user takes other paths: the whole table again as one.
  const size_t privileged = cases.size();
  for (size_t i = 0; i < privileged; ++i) {
    WriteFaultCase unprivileged = cases[i];
    unprivileged.name += "AsUnprivilegedUser";
    unprivileged.unprivileged = true;
    cases.push_back(unprivileged);
  }
  return cases;
}

class BuildBundleWriteFaultTest
    : public BuildBundleCommandTest,
      public testing::WithParamInterface<WriteFaultCase> {};

// Runs the program on `game` with the hook of `c`, and checks what it
// printed and returned.
void RunWithFault(const WriteFaultCase& c, const GameFixture& game,
                  const std::vector<std::string>& words) {
  // The hook fires once, for the hooked file, on whichever thread reads or
  // writes it.
  std::atomic<bool> fired = false;
  const std::string hooked = game.root() + "/" + c.hooked;
  const auto at = [&](Moment moment, const std::string& path) {
    if (moment == c.moment && path == hooked && !fired.exchange(true)) {
      c.fault(game);
    }
  };
  ZipReadHooksForTesting hooks;
  hooks.before_open = [&](const std::string& path) {
    at(Moment::kBeforeOpen, path);
  };
  hooks.after_read = [&](const std::string& path, int64_t) {
    at(Moment::kAfterRead, path);
  };
  hooks.before_write = [&](const std::string& path) {
    at(Moment::kWhenWritten, path);
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  const ScopedArchiveCommitHookForTesting commit_hook(
      [&](const std::string&) { at(Moment::kAtCommit, hooked); });
  ProgramRun run;

  ASSERT_TRUE(file_testing::ReturnsWithoutBlocking(
      Hooked(game), [&] { run = RunProgram(words); }));

  EXPECT_TRUE(fired);
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.printed,
            absl::StrReplaceAll(c.report, {{"$root", game.root()},
                                           {"$out", game.output_path()}}));
}

TEST_P(BuildBundleWriteFaultTest, LeavesNothingBehindAndNothingSwapped) {
  const WriteFaultCase& c = GetParam();
  const ScopedArchiveFileSystemForTesting named(
      ArchiveFileSystemForTesting{.unnamed_files = !c.named_archive_files});
  GameFixture game;
  game.Write();
  std::vector<std::string> words = InputAndOutput(game);
  if (c.force) {
    ASSERT_TRUE(file_util::SetContents(game.output_path(), kOldBundle).ok());
    words.push_back("--force");
  }

  if (c.unprivileged) {
    // The user owns the game and the output folder, and changes them.
    ChangeOwnerToUnprivilegedUser(game.dir());
    EXPECT_TRUE(file_testing::RunUnprivileged([&] {
      RunWithFault(c, game, words);
      return !testing::Test::HasFailure();
    }));
  } else {
    RunWithFault(c, game, words);
  }

  EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "bundle.wab");
  if (c.output_after.empty()) {
    EXPECT_EQ(zip_testing::ReadZipArchive(game.output_path())
                  .at("base/data/level1.dat"),
              "level one");
  } else {
    EXPECT_EQ(file_util::GetContents(game.output_path()).value_or("?"),
              c.output_after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BuildBundleWriteFaultTest, testing::ValuesIn(WriteFaultCases()),
    [](const testing::TestParamInfo<WriteFaultCase>& info) {
      return info.param.name;
    });

TEST_F(BuildBundleCommandTest, ASignalEndsTheProgressBarsLineBeforeTheExit) {
  GameFixture game;
  game.Write();
  ZipReadHooksForTesting hooks;
  hooks.before_write = [&](const std::string& path) {
    if (path == Hooked(game)) raise(SIGTERM);
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  TerminalOutput terminal;

  const ProgramRun run = RunProgram(InputAndOutput(game), terminal);

  EXPECT_EQ(run.exit_status, 128 + SIGTERM);
  EXPECT_THAT(run.printed, StartsWith("\rBuilding bundle: ["));
  EXPECT_THAT(run.printed, EndsWith("%\n"));
  EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "");
}

// The config of `game` and its rules, as the command has them when the
// game folder is scanned.
std::pair<ZebTorvPublishingConfig, FileRules> ConfigReadyToScan(
    const GameFixture& game) {
  ZebTorvPublishingConfig config =
      ReadZebTorvPublishingConfig(game.config_path()).value();
  config.root_folder_path =
      ResolveRootFolderPath(config.root_folder_path, game.config_path());
  EXPECT_TRUE(ProcessZebConfigFilePaths(config).ok());
  FileRules rules = BuildFileRules(config).value();
  return {std::move(config), std::move(rules)};
}

// The checks record every file the config names, as they found it, and the
// scan finds each among the files it packs, as that very file.
TEST_F(BuildBundleCommandTest, NamedFilesAreRecordedAndPackedAsChecked) {
  GameFixture game;
  game.Write();
  const auto [config, rules] = ConfigReadyToScan(game);
  NamedGameFiles named;

  ASSERT_TRUE(ValidateConfig(config, rules, &named).ok());

  // The launch file, then the install and the uninstall operations' files,
  // in the config's order.
  std::vector<std::pair<std::string, FileIdentity>> recorded;
  for (const NamedGameFile& file : named) {
    recorded.emplace_back(file.path, file.identity);
  }
  std::vector<std::pair<std::string, FileIdentity>> expected;
  for (const char* relative :
       {"bin/game.exe", "redist/setup.exe", "bin/server.exe",
        "tools/cleanup.exe", "tools/forget.exe"}) {
    const std::string path = absl::StrCat(game.root(), "/", relative);
    expected.emplace_back(path, IdentifyPath(path).value());
  }
  EXPECT_EQ(recorded, expected);
  GameFileScanOptions options;
  options.named = named;
  GameFileScan scan;
  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(config, rules, options, &scan);
  ASSERT_TRUE(files.ok()) << files.status();
  ASSERT_EQ(scan.identities.size(), files->size());
  absl::flat_hash_map<std::string, FileIdentity> packed;
  for (size_t i = 0; i < files->size(); ++i) {
    packed[(*files)[i].first] = scan.identities[i];
  }
  for (const auto& [path, identity] : expected) {
    EXPECT_EQ(packed.at(path), identity) << path;
  }
  // Each is to be packed as the bytes its checks read, which for a file
  // whose signature was checked is all of its signed image.
  ASSERT_EQ(scan.checked_reads.size(), expected.size());
  for (size_t i = 0; i < files->size(); ++i) {
    const auto reads = scan.checked_reads.find(i);
    if (reads == scan.checked_reads.end()) continue;
    const std::string& path = (*files)[i].first;
    const std::string bytes = file_util::GetContents(path).value();
    EXPECT_TRUE(reads->second->Matches(0, bytes, 0, ReadDigests::kNoEnd))
        << path;
    if (bytes == SignedProgram()) {
      EXPECT_FALSE(reads->second->Matches(0, BadlySignedProgram(), 0,
                                          ReadDigests::kNoEnd))
          << path;
    }
  }
}

// A file that the config names, gone or replaced once its check passed and
// before the scan lists the game folder, is not in the state that the scan
// finds: the run fails with the check's own event for a missing file, or
// names the file replaced, and writes nothing.
TEST_F(BuildBundleCommandTest, ANamedFileChangedAfterItsCheckFailsTheRun) {
  struct Case {
    const char* name;
    // Done once, just before the root folder is listed.
    std::function<void(const GameFixture&)> change;
    // "$root" stands for the root folder.
    std::string report;
  };
  const auto remove = [](std::vector<std::string> files) {
    return [files](const GameFixture& game) {
      for (const std::string& file : files) {
        ASSERT_EQ(unlink((game.root() + "/" + file).c_str()), 0) << file;
      }
    };
  };
  const auto replace = [](std::string file, std::string contents) {
    return [file, contents](const GameFixture& game) {
      ReplaceFile(game.root() + "/" + file, contents);
    };
  };
  const auto changed = [](absl::string_view file) {
    return absl::StrCat(
        "ERROR: Failed to add the file to the ZIP file $root/", file,
        ", with error: the file changed while the game folder was scanned\n");
  };
  const Case cases[] = {
      {"LaunchFileRemoved", remove({"bin/game.exe"}),
       "ERROR: Launch command path $root/bin/game.exe not found.\n"},
      {"ElevatedInstallFileRemoved", remove({"redist/setup.exe"}),
       "ERROR: Execute file $root/redist/setup.exe for install operation "
       "runtime not found.\n"},
      // Each reported, in the config's order.
      {"FirewallAndUninstallFilesRemoved",
       remove({"tools/forget.exe", "bin/server.exe"}),
       "ERROR: File $root/bin/server.exe for install operation firewall not "
       "found.\n"
       "ERROR: Execute file $root/tools/forget.exe for uninstall operation "
       "not found.\n"},
      {"LaunchFileReplaced", replace("bin/game.exe", UnsignedProgram()),
       changed("bin/game.exe")},
      // A copy of a verified file is not the file whose signature was
      // verified.
      {"ElevatedUninstallFileReplacedByACopy",
       replace("tools/cleanup.exe", SignedProgram()),
       changed("tools/cleanup.exe")},
      {"LaunchFileRewrittenInPlace",
       [](const GameFixture& game) {
         ASSERT_TRUE(file_util::SetContents(game.root() + "/bin/game.exe",
                                            UnsignedProgram() + "patched")
                         .ok());
       },
       changed("bin/game.exe")},
      // The file replaced is what the scan finds first; the one removed
      // would be reported once the bundle could be built.
      {"LaunchFileRewrittenAndFirewallFileRemoved",
       [](const GameFixture& game) {
         ASSERT_TRUE(file_util::SetContents(game.root() + "/bin/game.exe",
                                            UnsignedProgram() + "patched")
                         .ok());
         ASSERT_EQ(unlink((game.root() + "/bin/server.exe").c_str()), 0);
       },
       changed("bin/game.exe")},
  };
  for (const Case& c : cases) {
    GameFixture game;
    game.Write();
    std::atomic<bool> done = false;
    const ScopedGameScanHooksForTesting hooks(GameScanHooksForTesting{
        .before_listing = [&](const std::string& folder) {
          if (folder == game.root() && !done.exchange(true)) c.change(game);
        }});

    const RunResult result = RunBuildBundle(InputAndOutput(game));

    EXPECT_TRUE(done) << c.name;
    EXPECT_FALSE(result.status.ok()) << c.name;
    EXPECT_EQ(result.printed,
              absl::StrReplaceAll(c.report, {{"$root", game.root()}}))
        << c.name;
    EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "") << c.name;
  }
}

// The report of a named file that the scan found otherwise than its check.
std::string ChangedWhileScannedReport(absl::string_view file) {
  return absl::StrCat(
      "ERROR: Failed to add the file to the ZIP file $root/", file,
      ", with error: the file changed while the game folder was scanned\n");
}

// Runs the command on `game` with `change` made to it once, after the
// checks of the files the config names and before the scan lists the game
// folder.
RunResult RunChangingAfterTheChecks(
    const GameFixture& game,
    const std::function<void(const GameFixture&)>& change) {
  std::atomic<bool> done = false;
  const ScopedGameScanHooksForTesting hooks(
      GameScanHooksForTesting{.before_listing = [&](const std::string& folder) {
        if (folder == game.root() && !done.exchange(true)) change(game);
      }});
  RunResult result = RunBuildBundle(InputAndOutput(game));
  EXPECT_TRUE(done);
  return result;
}

// A file that the config names, changed in place once its checks read it
// where neither its times nor its size show it, fails the write where its
// bytes differ from what they read: the bundle never holds a launch file
// other than the one checked, nor an elevated file whose signature does not
// verify. Unchanged, it is packed as it is.
TEST_F(BuildBundleCommandTest, ANamedFileChangedUnseenAfterItsCheckFails) {
  struct Case {
    const char* name;
    const char* file;
    // What the file holds once its checks passed.
    std::string after;
    bool changed;
  };
  const Case cases[] = {
      {"LaunchFileUnchanged", "bin/game.exe", UnsignedProgram(), false},
      {"LaunchFileMadeALibrary", "bin/game.exe", AsLibrary(UnsignedProgram()),
       true},
      {"ElevatedFileUnchanged", "redist/setup.exe", SignedProgram(), false},
      {"ElevatedFileBadlySigned", "redist/setup.exe", BadlySignedProgram(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFixture game;
    game.Write();
    const std::string path = absl::StrCat(game.root(), "/", c.file);
    const ScopedFrozenIdentity frozen(path);

    const RunResult result = RunChangingAfterTheChecks(
        game, [&](const GameFixture&) { OverwriteInPlace(path, 0, c.after); });

    if (c.changed) {
      EXPECT_FALSE(result.status.ok());
      EXPECT_EQ(result.printed, absl::StrReplaceAll(ChangedReport(c.file),
                                                    {{"$root", game.root()}}));
      EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "");
    } else {
      ASSERT_TRUE(result.status.ok()) << result.printed;
      EXPECT_EQ(zip_testing::ReadZipArchive(game.output_path())
                    .at(absl::StrCat("base/", c.file)),
                c.after);
    }
  }
}

// The launch file, rewritten in place once its check passed: with its
// modification time put back, which only its change time tells; or where
// times are whole seconds and the second of its check has not passed, at
// its size, which only its bytes tell, or grown, which its size tells. The
// run fails, and writes nothing.
TEST_F(BuildBundleCommandTest, ALaunchFileRewrittenInPlaceFailsTheRun) {
  struct Case {
    const char* name;
    bool whole_seconds;
    std::function<void(const std::string& path)> rewrite;
    std::string report;
  };
  constexpr char kLaunchFile[] = "bin/game.exe";
  const auto as_library = [](const std::string& path) {
    OverwriteInPlace(path, 0, AsLibrary(UnsignedProgram()));
  };
  const auto with_its_modification_time = [&](const std::string& path) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    as_library(path);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  const auto grown = [](const std::string& path) {
    OverwriteInPlace(path, UnsignedProgram().size(), "more");
  };
  const Case cases[] = {
      {"ModificationTimePutBack", false, with_its_modification_time,
       ChangedWhileScannedReport(kLaunchFile)},
      {"WithinTheSecondOfItsCheck", true, as_library,
       ChangedReport(kLaunchFile)},
      {"GrownWithinTheSecondOfItsCheck", true, grown,
       ChangedWhileScannedReport(kLaunchFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::optional<ScopedWholeSecondTimes> whole_seconds;
    if (c.whole_seconds) whole_seconds.emplace();
    GameFixture game;
    game.Write();

    const RunResult result =
        RunChangingAfterTheChecks(game, [&](const GameFixture&) {
          c.rewrite(absl::StrCat(game.root(), "/", kLaunchFile));
        });

    EXPECT_FALSE(result.status.ok());
    EXPECT_EQ(result.printed,
              absl::StrReplaceAll(c.report, {{"$root", game.root()}}));
    EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "");
  }
}

// Two files that the config names, both changed after their checks: the
// report names the one the config names first, whatever the order in which
// the scan met them.
TEST_F(BuildBundleCommandTest, OfTwoNamedFilesChangedTheFirstNamedIsReported) {
  GameFixture game;
  game.Write();

  const RunResult result =
      RunChangingAfterTheChecks(game, [](const GameFixture& changed) {
        for (const char* file : {"tools/forget.exe", "redist/setup.exe"}) {
          const std::string path = absl::StrCat(changed.root(), "/", file);
          OverwriteInPlace(path, file_util::FileSize(path).value(), "+");
        }
      });

  EXPECT_FALSE(result.status.ok());
  EXPECT_EQ(result.printed,
            absl::StrReplaceAll(ChangedWhileScannedReport("redist/setup.exe"),
                                {{"$root", game.root()}}));
}

// A sandbox may refuse statx for lookups by path and allow it through
// descriptors: the checks, which identify each named file through its
// descriptor, then know its mount, and the scan, which asks by name and
// falls back on fstatat, does not. A game nobody changes still builds,
// every file packed as it is.
TEST_F(BuildBundleCommandTest, BuildsWhereStatxIsRefusedForLookupsByPath) {
  GameFixture game;
  game.Write();
  const std::string out(file_util::Dirname(game.output_path()));
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);

  EXPECT_TRUE(file_testing::RunRefusingSystemCallWithFlags(
      SYS_statx, /*argument=*/2, AT_SYMLINK_NOFOLLOW, EPERM, [&] {
        const RunResult result = RunBuildBundle(InputAndOutput(game));
        return testing::Value(result.printed,
                              testing::StartsWith("Successfully built")) &&
               zip_testing::ReadZipArchive(game.output_path())
                       .at("base/bin/game.exe") ==
                   file_util::GetContents(game.root() + "/bin/game.exe")
                       .value();
      }));
}

// A file numbered afresh whenever it is identified (FUSE without inode
// numbers of its own, under memory pressure) is no change where its file
// system keeps no numbers, or keeps them only while the kernel remembers a
// file: a game nobody changes builds, every file packed. Where numbers are
// kept for life, a new number is another file, and the launch file the
// config names first is reported as changed.
TEST_F(BuildBundleCommandTest, ANewNumberIsAChangeOnlyWhereNumbersAreKept) {
  for (const Kept kept : {Kept::kState, Kept::kStateAndNumberWhileRemembered,
                          Kept::kStateAndNumber}) {
    const bool numbers_kept = kept == Kept::kStateAndNumber;
    SCOPED_TRACE(static_cast<int>(kept));
    GameFixture game;
    game.Write();
    const std::vector<std::string> named = {
        game.root() + "/bin/game.exe", game.root() + "/redist/setup.exe",
        game.root() + "/bin/server.exe", game.root() + "/tools/cleanup.exe",
        game.root() + "/tools/forget.exe"};
    const ScopedNumberedAfresh afresh(named, kept);

    const RunResult result = RunBuildBundle(InputAndOutput(game));

    if (numbers_kept) {
      EXPECT_FALSE(result.status.ok());
      EXPECT_EQ(result.printed,
                absl::StrReplaceAll(ChangedWhileScannedReport("bin/game.exe"),
                                    {{"$root", game.root()}}));
      continue;
    }
    ASSERT_TRUE(result.status.ok()) << result.printed;
    const auto entries = zip_testing::ReadZipArchive(game.output_path());
    for (const std::string& path : named) {
      const std::string relative = path.substr(game.root().size() + 1);
      EXPECT_EQ(entries.at("base/" + relative),
                file_util::GetContents(path).value())
          << relative;
    }
  }
}

// Exchanges the files at `a` and `b` in one step, as a rename through the
// mount moves each file's number with its name.
void ExchangeFiles(const std::string& a, const std::string& b) {
  ASSERT_EQ(
      renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
}

// Where numbers are kept while the kernel remembers a file and times are
// whole seconds, as on exfat-fuse and sshfs, two files of one size and time
// that exchange names are alike in all but their numbers: a number found
// under the other's name tells, whenever they are exchanged. Between the
// checks and the scan, the launch file is reported as the check found
// another file; while the scan identifies them, or while the bundle is
// written, the one found second.
TEST_F(BuildBundleCommandTest, FilesExchangedWhereNumbersMoveWithNamesFail) {
  struct Case {
    const char* name;
    // The two files, by root-relative path.
    const char* first;
    const char* second;
    std::function<RunResult(const GameFixture& game,
                            const std::function<void()>& exchange)>
        run;
    std::string report;
  };
  const auto after_the_checks = [](const GameFixture& game,
                                   const std::function<void()>& exchange) {
    return RunChangingAfterTheChecks(game,
                                     [&](const GameFixture&) { exchange(); });
  };
  const auto while_identified = [](const GameFixture& game,
                                   const std::function<void()>& exchange) {
    // Once the first of them was identified, whichever it is.
    std::atomic<int> identified = 0;
    const ScopedGameScanHooksForTesting hooks(GameScanHooksForTesting{
        .before_identifying_file = [&](const std::string& file) {
          if (absl::StrContains(file, "/data/") && ++identified == 2) {
            exchange();
          }
        }});
    return RunBuildBundle(InputAndOutput(game));
  };
  const auto while_written = [](const GameFixture& game,
                                const std::function<void()>& exchange) {
    std::atomic<bool> done = false;
    const ScopedZipReadHooksForTesting hooks(
        ZipReadHooksForTesting{.before_open = [&](const std::string& path) {
          if (absl::StrContains(path, "/data/a.pak") && !done.exchange(true)) {
            exchange();
          }
        }});
    return RunBuildBundle(InputAndOutput(game));
  };
  const Case cases[] = {
      {"AfterTheChecks", "bin/game.exe", "bin/other.exe", after_the_checks,
       ChangedWhileScannedReport("bin/game.exe")},
      {"WhileIdentified", "data/a.pak", "data/b.pak", while_identified, ""},
      {"WhileWritten", "data/a.pak", "data/b.pak", while_written,
       ChangedReport("data/a.pak")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFixture game;
    game.SetFile("bin/other.exe", AsLibrary(UnsignedProgram()));
    game.SetFile("data/a.pak", "pak one");
    game.SetFile("data/b.pak", "pak two");
    game.Write();
    const ScopedNumbersKeptWhileRemembered numbers;
    const std::string first = absl::StrCat(game.root(), "/", c.first);
    const std::string second = absl::StrCat(game.root(), "/", c.second);

    const RunResult result = c.run(game, [&] { ExchangeFiles(first, second); });

    EXPECT_FALSE(result.status.ok());
    if (c.report.empty()) {
      EXPECT_THAT(
          result.printed,
          AnyOf(Eq(absl::StrReplaceAll(ChangedWhileScannedReport("data/a.pak"),
                                       {{"$root", game.root()}})),
                Eq(absl::StrReplaceAll(ChangedWhileScannedReport("data/b.pak"),
                                       {{"$root", game.root()}}))));
    } else {
      EXPECT_EQ(result.printed,
                absl::StrReplaceAll(c.report, {{"$root", game.root()}}));
    }
    EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "");
  }
}

// Setup.exe and setup.exe, which Windows takes for one name: whichever of
// them the config names, and whether or not it was replaced after its
// check, the run reports both names, never a changed file alone.
TEST_F(BuildBundleCommandTest,
       NamesDifferingInCaseAreReportedWhicheverIsNamed) {
  for (const char* named : {"Setup.exe", "setup.exe"}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << named << (replaced ? " replaced" : ""));
      GameFixture game;
      game.SetFile("Setup.exe", UnsignedProgram() + "upper");
      game.SetFile("setup.exe", UnsignedProgram() + "lower");
      game.config().launch_path = named;
      game.Write();

      const RunResult result =
          RunChangingAfterTheChecks(game, [&](const GameFixture&) {
            if (replaced) {
              ReplaceFile(absl::StrCat(game.root(), "/", named),
                          UnsignedProgram());
            }
          });

      EXPECT_FALSE(result.status.ok());
      // Sorted: the report follows the order in which the folder lists them.
      std::vector<std::string> lines =
          absl::StrSplit(result.printed, '\n', absl::SkipEmpty());
      std::sort(lines.begin(), lines.end());
      const auto invalid = [&game](absl::string_view name) {
        return absl::StrCat("ERROR: Invalid relative path ", name,
                            ". The path must be relative to the root folder "
                            "path ",
                            game.root(), ".");
      };
      EXPECT_THAT(lines,
                  ElementsAre(invalid("Setup.exe"), invalid("setup.exe")));
      EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "");
    }
  }
}

// ---- Other runs, and the output's folder ----

// Runs the built program with "build-bundle" and `words` as a process of its
// own, with this process's environment; its exit status, and what it wrote
// to standard output into `printed`, when given.
int RunOtherProgram(const std::vector<std::string>& words,
                    std::string* printed = nullptr) {
  std::vector<std::string> arguments = {
      TORV_BINARY_DIR "/packaging/tools/torvpublishingtool/torvpublishingtool",
      "build-bundle"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A file in memory, which the program cannot fill up as it would a pipe
  // that nobody reads while it runs.
  const int printed_fd =
      printed != nullptr ? memfd_create("printed", MFD_CLOEXEC) : -1;
  if (printed_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, printed_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  }
  // It starts with every signal at its default and none blocked, whatever
  // this test process did.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes,
                                argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (error == 0) waitpid(pid, &status, 0);
  if (printed_fd >= 0) {
    *printed =
        file_util::GetContents(absl::StrCat("/proc/self/fd/", printed_fd))
            .value_or("");
    close(printed_fd);
  }
  if (error != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another run puts its bundle at the output path while this one writes: it
// survives unless this run was asked to replace it, and the folder holds
// exactly what each exit status says.
TEST_F(BuildBundleCommandTest, AnotherRunsBundleSurvivesTheRace) {
  for (const bool force : {false, true}) {
    GameFixture game;
    game.Write();
    GameFixture other;
    other.SetFile("data/level1.dat", "the other run's level");
    other.Write();
    std::vector<std::string> words = InputAndOutput(game);
    if (force) words.push_back("--force");
    int other_status = -1;
    ZipReadHooksForTesting hooks;
    hooks.before_write = [&](const std::string& path) {
      if (path == Hooked(game) && other_status == -1) {
        other_status = RunOtherProgram({"--input=" + other.config_path(),
                                        "--output=" + game.output_path(),
                                        "--force"});
      }
    };
    const ScopedZipReadHooksForTesting scoped_hooks(hooks);

    const ProgramRun run = RunProgram(words);

    EXPECT_EQ(other_status, 0);
    EXPECT_EQ(run.exit_status, force ? 0 : 1);
    EXPECT_EQ(run.printed,
              absl::StrCat(force ? "Successfully built the managed install "
                                   "bundle at "
                                 : "ERROR: Output file ",
                           game.output_path(),
                           force ? "\n" : " already exists.\n"));
    EXPECT_EQ(zip_testing::ReadZipArchive(game.output_path())
                  .at("base/data/level1.dat"),
              force ? "level one" : "the other run's level");
    EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "bundle.wab");
  }
}

// What killed runs left in the output's folder is removed by the next run;
// what a running one holds, and names that only look alike, stay.
TEST_F(BuildBundleCommandTest, ARunRemovesOnlyTheStaleTemporariesOfItsFolder) {
  for (const bool named : {false, true}) {
    const ScopedArchiveFileSystemForTesting file_system(
        ArchiveFileSystemForTesting{.unnamed_files = !named});
    GameFixture game;
    game.Write();
    const std::string out = game.dir() + "/out/";
    ASSERT_TRUE(file_util::SetContents(out + ".wab-0123456789abcdef.tmp",
                                       "left by a killed run")
                    .ok());
    ASSERT_TRUE(
        file_util::SetContents(out + ".wab-0123456789abcdef.tmp.bak", "mine")
            .ok());
    const std::string held = out + ".wab-fedcba9876543210.tmp";
    ASSERT_TRUE(file_util::SetContents(held, "being written").ok());
    const int fd = open(held.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);

    EXPECT_EQ(RunProgram(InputAndOutput(game)).exit_status, 0);

    close(fd);
    EXPECT_EQ(file_testing::ListDir(out),
              ".wab-0123456789abcdef.tmp.bak,.wab-fedcba9876543210.tmp,"
              "bundle.wab")
        << named;
    EXPECT_EQ(file_util::GetContents(held).value_or("?"), "being written");
  }
}

// Counts the game files opened while it lives: none, when a run fails
// before it compresses anything.
class ScopedOpenedFileCount {
 public:
  ScopedOpenedFileCount()
      : hooks_(ZipReadHooksForTesting{
            .before_open = [this](const std::string&) { ++opened_; }}) {}
  int opened() const { return opened_; }

 private:
  std::atomic<int> opened_ = 0;
  const ScopedZipReadHooksForTesting hooks_;
};

// A build opens each game file once: the write packs the files as they were
// compressed from the moment the scan identified them.
TEST_F(BuildBundleCommandTest, ABuildOpensEachGameFileOnce) {
  GameFixture game;
  game.Write();
  const ScopedOpenedFileCount count;

  const ProgramRun run = RunProgram(InputAndOutput(game));

  ASSERT_EQ(run.exit_status, 0) << run.printed;
  const std::map<std::string, std::string> archive =
      zip_testing::ReadZipArchive(game.output_path());
  const auto game_files = std::count_if(
      archive.begin(), archive.end(),
      [](const auto& entry) { return absl::StartsWith(entry.first, "base/"); });
  EXPECT_GT(game_files, 1);
  EXPECT_EQ(count.opened(), game_files);
}

TEST_F(BuildBundleCommandTest, AnOutputNameThatFitsIsBuiltAndReplaced) {
  for (const bool named : {false, true}) {
    const ScopedArchiveFileSystemForTesting file_system(
        ArchiveFileSystemForTesting{.unnamed_files = !named});
    GameFixture game;
    game.Write();
    // 250 bytes: the temporary names must not grow with it.
    const std::string output =
        game.dir() + "/out/" + std::string(246, 'b') + ".wab";
    const std::vector<std::string> words = {"--input=" + game.config_path(),
                                            "--output=" + output};
    std::vector<std::string> forced = words;
    forced.push_back("--force");

    EXPECT_EQ(RunProgram(words).exit_status, 0) << named;
    EXPECT_EQ(RunProgram(forced).exit_status, 0) << named;

    EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"),
              std::string(246, 'b') + ".wab");
    EXPECT_EQ(zip_testing::ReadZipArchive(output).at("base/data/level1.dat"),
              "level one");
  }
}

TEST_F(BuildBundleCommandTest, AnOutputNameTooLongIsRefusedBeforeTheWrite) {
  GameFixture game;
  game.Write();
  const std::string output =
      game.dir() + "/out/" + std::string(252, 'b') + ".wab";
  const ScopedOpenedFileCount count;

  const ProgramRun run = RunProgram(
      {"--input=" + game.config_path(), "--output=" + output, "--force"});

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.printed,
            absl::StrCat("ERROR: Output path ", output,
                         " is not writable. Possible reasons include not "
                         "having write permission to the directory, an "
                         "invalid filename, or a file at the given path "
                         "being in use.\n"));
  EXPECT_EQ(count.opened(), 0);
  EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "");
}

// A file system that can put a file in place only by replacing cannot keep
// a bundle that appears meanwhile: without --force the run says so before it
// compresses anything; with --force it works.
TEST_F(BuildBundleCommandTest, AFolderThatCanOnlyReplaceNeedsForce) {
  const ScopedArchiveFileSystemForTesting replace_only(
      ArchiveFileSystemForTesting{.unnamed_files = false,
                                  .hard_links = false,
                                  .rename_without_replace = false});
  GameFixture game;
  game.Write();
  std::vector<std::string> words = InputAndOutput(game);
  ProgramRun refused;
  int opened = -1;
  {
    const ScopedOpenedFileCount count;
    refused = RunProgram(words);
    opened = count.opened();
  }
  ASSERT_TRUE(file_util::SetContents(game.output_path(), kOldBundle).ok());
  words.push_back("--force");

  const ProgramRun forced = RunProgram(words);

  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.printed,
            absl::StrCat("ERROR: Failed to create the ZIP file ",
                         game.output_path(),
                         ", with error: the file system of the output folder "
                         "cannot put a bundle in place without replacing a "
                         "file there; use --force, or an output folder on "
                         "another file system\n"));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(forced.exit_status, 0);
  EXPECT_EQ(zip_testing::ReadZipArchive(game.output_path())
                .at("base/data/level1.dat"),
            "level one");
  EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "bundle.wab");
}

// The files are compressed from the moment the scan has identified them,
// before the bundle is written, when the scan is told a write will follow.
TEST_F(BuildBundleCommandTest, CompressionStartsWithTheScan) {
  GameFixture game;
  game.Write();
  const auto [config, rules] = ConfigReadyToScan(game);
  for (const bool early : {false, true}) {
    const ScopedOpenedFileCount count;
    GameFileScanOptions options;
    if (early) options.may_compress_early = [] { return true; };

    const absl::StatusOr<ManagedInstallBundle> bundle =
        CreateManagedInstallBundle(config, rules, options);

    ASSERT_TRUE(bundle.ok()) << bundle.status();
    const int files = static_cast<int>(bundle->files().size());
    // No thread was started to open anything; or they open every file.
    for (int waited = 0; early && count.opened() < files && waited < 1000;
         ++waited) {
      absl::SleepFor(absl::Milliseconds(10));
    }
    EXPECT_EQ(count.opened(), early ? files : 0) << early;
  }
}

// A check that fails after compression started stops it before the list of
// files goes: the workers never read a path that is gone.
TEST_F(BuildBundleCommandTest, ACheckFailingAfterCompressionStartedStopsIt) {
  if (UsableCores() < 2) {
    GTEST_SKIP() << "on one core nothing is compressed before the archive is";
  }
  GameFixture game;
  game.Write();
  // Every file matched by two rules of different attributes; or a file whose
  // name Windows cannot hold. Both are found once the files are identified.
  auto [conflicting, conflicting_rules] = ConfigReadyToScan(game);
  for (const FileAttribute::Attribute value :
       {FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE,
        FileAttribute::FILE_ATTRIBUTE_MODIFIED_ON_DEVICE}) {
    conflicting.file_attributes.push_back(
        FileAttribute().WithFileIdentifierRelativeFilePath(".*").WithAttribute(
            value));
  }
  conflicting_rules = BuildFileRules(conflicting).value();
  GameFixture badly_named;
  badly_named.Write();
  ASSERT_TRUE(
      file_util::SetContents(badly_named.root() + "/data/CON.txt", "x").ok());
  const auto [named, named_rules] = ConfigReadyToScan(badly_named);
  struct Case {
    const ZebTorvPublishingConfig& config;
    const FileRules& rules;
    std::string root;
  };
  const Case cases[] = {{conflicting, conflicting_rules, game.root()},
                        {named, named_rules, badly_named.root()}};
  for (const Case& c : cases) {
    std::mutex mu;
    std::condition_variable opened_one;
    std::vector<std::string> opened;
    ZipReadHooksForTesting hooks;
    // Slow enough that the worker still reads when the check fails.
    hooks.before_open = [&](const std::string& path) {
      {
        const std::lock_guard<std::mutex> lock(mu);
        opened.push_back(path);
      }
      opened_one.notify_all();
      absl::SleepFor(absl::Milliseconds(5));
    };
    // The checks go on once a worker opened a file, however busy the
    // machine is.
    hooks.after_compression_start = [&] {
      std::unique_lock<std::mutex> lock(mu);
      opened_one.wait_for(lock, std::chrono::seconds(60),
                          [&] { return !opened.empty(); });
    };
    const ScopedZipReadHooksForTesting scoped_hooks(hooks);
    GameFileScanOptions options;
    options.may_compress_early = [] { return true; };

    const absl::StatusOr<ManagedInstallBundle> bundle =
        CreateManagedInstallBundle(c.config, c.rules, options);

    EXPECT_FALSE(bundle.ok());
    const std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(opened.empty()) << c.root;
    for (const std::string& path : opened) {
      EXPECT_TRUE(absl::StartsWith(path, c.root + "/")) << path;
    }
  }
}

TEST_F(BuildBundleCommandTest, AKilledWriteLeavesNothingBehind) {
  GameFixture game;
  game.Write();
  ASSERT_TRUE(file_util::SetContents(game.output_path(), kOldBundle).ok());
  std::vector<std::string> words = InputAndOutput(game);
  words.push_back("--force");

  // SIGKILL cannot be caught: the kernel removes the unnamed file.
  EXPECT_EXIT(
      {
        ZipReadHooksForTesting hooks;
        hooks.before_write = [&](const std::string& path) {
          if (path == Hooked(game)) raise(SIGKILL);
        };
        const ScopedZipReadHooksForTesting scoped_hooks(hooks);
        RunProgram(words);
      },
      testing::KilledBySignal(SIGKILL), "");

  EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "bundle.wab");
  EXPECT_EQ(file_util::GetContents(game.output_path()).value_or("?"),
            kOldBundle);
}

// Where the output's folder has no unnamed files, a killed write leaves its
// named temporary behind; when that folder is in the game folder, no later
// build, wherever it writes, packs that partial bundle.
TEST_F(BuildBundleCommandTest, AKilledWritesTemporaryInTheGameIsNeverPacked) {
  GameFixture game;
  game.Write();
  const ScopedArchiveFileSystemForTesting no_unnamed_files(
      ArchiveFileSystemForTesting{.unnamed_files = false});
  EXPECT_EXIT(
      {
        ZipReadHooksForTesting hooks;
        hooks.before_write = [&](const std::string& path) {
          if (path == Hooked(game)) raise(SIGKILL);
        };
        const ScopedZipReadHooksForTesting scoped_hooks(hooks);
        RunProgram({"--input=" + game.config_path(),
                    "--output=" + game.root() + "/game.wab"});
      },
      testing::KilledBySignal(SIGKILL), "");
  const std::vector<std::string> left =
      absl::StrSplit(file_testing::ListDir(game.root()), ',');
  const auto temporary = std::find_if(
      left.begin(), left.end(),
      [](const std::string& name) { return IsArchiveTemporaryName(name); });
  ASSERT_NE(temporary, left.end()) << file_testing::ListDir(game.root());

  const ProgramRun rebuild = RunProgram(InputAndOutput(game));

  ASSERT_EQ(rebuild.exit_status, 0) << rebuild.printed;
  EXPECT_FALSE(zip_testing::ReadZipArchive(game.output_path())
                   .contains("base/" + *temporary));
  EXPECT_TRUE(file_util::Exists(game.root() + "/" + *temporary));
}

TEST_F(BuildBundleCommandTest, TheSameGameGivesTheSameBundle) {
  GameFixture game;
  game.Write();
  const std::string first = game.dir() + "/out/first.wab";
  const std::string second = game.dir() + "/out/second.wab";

  ASSERT_EQ(RunProgram({"--input=" + game.config_path(), "--output=" + first})
                .exit_status,
            0);
  ASSERT_EQ(RunProgram({"--input=" + game.config_path(), "--output=" + second})
                .exit_status,
            0);

  const std::string first_bytes = file_util::GetContents(first).value_or("1");
  EXPECT_EQ(first_bytes, file_util::GetContents(second).value_or("2"));
  EXPECT_GT(first_bytes.size(), 1000u);
}

// The names of the bundle writer's temporaries in `folder`, but `but`.
std::vector<std::string> ArchiveTemporariesIn(const std::string& folder,
                                              absl::string_view but) {
  std::vector<std::string> temporaries;
  for (const absl::string_view name :
       absl::StrSplit(file_testing::ListDir(folder), ',', absl::SkipEmpty())) {
    if (IsArchiveTemporaryName(name) && name != but) {
      temporaries.emplace_back(name);
    }
  }
  return temporaries;
}

// A bundle written into the game folder, and the temporary that it is
// written into first, named there where the file system has no unnamed
// files, are the run's own doings: no run fails for them, and no run packs
// them.
TEST_F(BuildBundleCommandTest, ABundleInsideTheGameFolderIsNeverPackedAgain) {
  for (const bool named : {false, true}) {
    const ScopedArchiveFileSystemForTesting file_system(
        ArchiveFileSystemForTesting{.unnamed_files = !named});
    GameFixture game;
    game.Write();
    const std::string inside = game.root() + "/game.wab";
    const std::string stale_name = ".wab-0123456789abcdef.tmp";
    // The writer's temporaries in the game folder at each commit, but the
    // stale one.
    std::vector<std::vector<std::string>> written_through;
    const ScopedArchiveCommitHookForTesting commit_hook(
        [&](const std::string&) {
          written_through.push_back(
              ArchiveTemporariesIn(game.root(), stale_name));
        });
    const std::vector<std::string> words = {"--input=" + game.config_path(),
                                            "--output=" + inside, "--force"};
    const ProgramRun build = RunProgram(words);
    ASSERT_EQ(build.exit_status, 0) << build.printed;
    const std::map<std::string, std::string> first =
        zip_testing::ReadZipArchive(inside);
    // What a write that was killed with the named fallback would leave, were
    // it not removed before the next write.
    ASSERT_TRUE(
        file_util::SetContents(game.root() + "/" + stale_name, "stale").ok());
    // The same output spelled another way is still the output.
    const std::string respelled = game.root() + "/./bin/../game.wab";

    const ProgramRun rebuild = RunProgram(
        {"--input=" + game.config_path(), "--output=" + respelled, "--force"});

    ASSERT_EQ(rebuild.exit_status, 0) << rebuild.printed << named;
    const std::map<std::string, std::string> second =
        zip_testing::ReadZipArchive(inside);
    EXPECT_FALSE(second.contains("base/game.wab"));
    EXPECT_FALSE(second.contains("base/" + stale_name));
    EXPECT_EQ(second, first) << named;
    if (named) {
      // Each write went through a named file in the game folder.
      ASSERT_EQ(written_through.size(), 2u);
      EXPECT_EQ(written_through[0].size(), 1u);
      EXPECT_EQ(written_through[1].size(), 1u);
    }
  }
}

// ---- A game folder that changes while it is built ----

// The game files of a bundle or of a state of the game folder, by entry
// name.
using GameEntries = std::map<std::string, std::string>;

// One way the game folder keeps changing while it is built: over and over,
// by a thread of the test, as a busy or hostile machine may change it.
struct GameChangeCase {
  std::string name;
  // Adds what the change moves to the game, before it is written.
  std::function<void(GameFixture&)> set_up;
  // One step of the change; false, with errno set, when a call failed.
  std::function<bool(const GameFixture&)> step;
  // The states of the folder that a bundle may pack, from the one written.
  std::function<std::vector<GameEntries>(const GameEntries& written)> states;
};

void PrintTo(const GameChangeCase& c, std::ostream* out) { *out << c.name; }

bool Exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) ==
         0;
}

bool Move(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

// `entries` with the contents of the entries `a` and `b` exchanged.
GameEntries Exchanged(GameEntries entries, const std::string& a,
                      const std::string& b) {
  std::swap(entries.at(a), entries.at(b));
  return entries;
}

std::vector<GameChangeCase> GameChangeCases() {
  return {
      // Two folders that exchange names: each file is packed under its own
      // folder's name, before or after an exchange, never one under both.
      {"SiblingFoldersExchanged",
       [](GameFixture& game) {
         game.SetFile("east/f.txt", "east");
         game.SetFile("west/f.txt", "west");
       },
       [](const GameFixture& game) {
         return Exchange(game.root() + "/east", game.root() + "/west");
       },
       [](const GameEntries& written) {
         return std::vector<GameEntries>{
             written, Exchanged(written, "base/east/f.txt", "base/west/f.txt")};
       }},
      // A folder that moves to a sibling folder and back: its file is
      // packed once, in the one or the other. Each move comes a pause
      // after the last: where the file system stamps times at its clock's
      // tick, a few milliseconds, two moves within one tick can leave both
      // folders' times and links as they were, which no scan can tell from
      // no move at all. Moves a tick apart each show.
      {"FolderMovedToASiblingAndBack",
       [](GameFixture& game) {
         game.SetFile("a/C/f.txt", "moving");
         game.SetFile("b/g.txt", "staying");
         // Many folders beside them, as in a large game: listed on several
         // threads, "a" and "b" are listed at moments apart, between which
         // a move can fall.
         for (int i = 0; i < 50; ++i) {
           game.SetFile(absl::StrCat("level", i, "/map.dat"),
                        absl::StrCat("map ", i));
         }
       },
       [](const GameFixture& game) {
         const auto pause = [] {
           absl::SleepFor(absl::Milliseconds(10));
           return true;
         };
         return Move(game.root() + "/a/C", game.root() + "/b/C") && pause() &&
                Move(game.root() + "/b/C", game.root() + "/a/C") && pause();
       },
       [](const GameEntries& written) {
         GameEntries moved = written;
         moved.erase("base/a/C/f.txt");
         moved["base/b/C/f.txt"] = "moving";
         return std::vector<GameEntries>{written, moved};
       }},
      // Two files of one folder that exchange names: each is packed once.
      {"FilesExchanged",
       [](GameFixture& game) {
         game.SetFile("pair/one.dat", "one");
         game.SetFile("pair/two.dat", "two");
       },
       [](const GameFixture& game) {
         return Exchange(game.root() + "/pair/one.dat",
                         game.root() + "/pair/two.dat");
       },
       [](const GameEntries& written) {
         return std::vector<GameEntries>{
             written,
             Exchanged(written, "base/pair/one.dat", "base/pair/two.dat")};
       }},
      // The launch file renamed away and back: a bundle without it under
      // its name would name a file that it lacks.
      {"LaunchFileRenamedAwayAndBack", [](GameFixture&) {},
       [](const GameFixture& game) {
         const std::string launch = game.root() + "/bin/game.exe";
         const std::string away = game.root() + "/bin/away.exe";
         return Move(launch, away) && Move(away, launch);
       },
       [](const GameEntries& written) {
         return std::vector<GameEntries>{written};
       }},
  };
}

// The names of the entries that `packed` lacks, has in addition to, or
// holds with other contents than `state`.
std::string DifferenceFrom(const GameEntries& packed,
                           const GameEntries& state) {
  std::vector<std::string> differences;
  for (const auto& [name, contents] : state) {
    const auto it = packed.find(name);
    if (it == packed.end()) {
      differences.push_back("lacks " + name);
    } else if (it->second != contents) {
      differences.push_back("other contents in " + name);
    }
  }
  for (const auto& [name, contents] : packed) {
    if (!state.contains(name)) differences.push_back("adds " + name);
  }
  return absl::StrJoin(differences, ", ");
}

// Checks one run of the program: a bundle at the output path that packs
// exactly one of `states`, or a report and nothing at the output path.
void CheckOutcome(const GameFixture& game, int exit_status,
                  const std::string& printed,
                  const std::vector<GameEntries>& states) {
  if (exit_status != 0) {
    EXPECT_EQ(exit_status, 1) << printed;
    EXPECT_THAT(printed, StartsWith("ERROR: "));
    EXPECT_EQ(file_testing::ListDir(game.dir() + "/out"), "") << printed;
    return;
  }
  GameEntries packed;
  for (const auto& [name, contents] :
       zip_testing::ReadZipArchive(game.output_path())) {
    if (absl::StartsWith(name, kGameFileEntryPrefix)) packed[name] = contents;
  }
  EXPECT_TRUE(std::find(states.begin(), states.end(), packed) != states.end())
      << "unlike the folder as written, the bundle "
      << DifferenceFrom(packed, states.front());
  ASSERT_EQ(unlink(game.output_path().c_str()), 0);
}

class GameChangedWhileBuiltTest
    : public BuildBundleCommandTest,
      public testing::WithParamInterface<GameChangeCase> {};

// The program, run again and again while the game folder keeps changing,
// builds a bundle of one state that the folder was in, or fails and writes
// nothing. How many runs meet a change depends on the machine: each run's
// outcome is checked, never how many got through.
TEST_P(GameChangedWhileBuiltTest, EveryBundleIsAStateOfTheFolder) {
  constexpr int kRuns = 15;
  const GameChangeCase& c = GetParam();
  GameFixture game;
  c.set_up(game);
  game.Write();
  const std::vector<GameEntries> states = c.states(PackedGameFiles(game));
  std::atomic<bool> stop = false;
  // Changes as fast as the case allows for a while, then rests for a while,
  // each for a varying time shorter than a run: runs meet changes in
  // different steps of the build (the checks, the scan, the write), some in
  // none, and a scan that a change misled but that got through would show
  // in its bundle.
  std::thread changer([&] {
    for (int pace = 0; !stop; pace = (pace + 7) % 40) {
      const absl::Time burst_end = absl::Now() + absl::Milliseconds(pace);
      do {
        if (!c.step(game)) {
          ADD_FAILURE() << "the change failed: " << strerror(errno);
          return;
        }
      } while (absl::Now() < burst_end);
      absl::SleepFor(absl::Milliseconds(40 - pace));
    }
  });

  for (int run = 0; run < kRuns; ++run) {
    std::string printed;
    const int exit_status = RunOtherProgram(InputAndOutput(game), &printed);
    CheckOutcome(game, exit_status, printed, states);
  }

  stop = true;
  changer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GameChangedWhileBuiltTest, testing::ValuesIn(GameChangeCases()),
    [](const testing::TestParamInfo<GameChangeCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace torv_kestrane_packaging
