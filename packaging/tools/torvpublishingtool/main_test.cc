// The program as its user meets it: each case runs the built binary as a
// separate process with its own words and checks what it wrote on each
// stream and its exit status.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "base/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/testing/record_testing.h"
#include "packaging/format/proto/upload/installer_upload_config.pb.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_testing.h"
#include "portable/core/fuse_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ListDir;
using file_testing::ScratchDir;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::InstallerUploadConfig;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;

constexpr char kProgram[] =
    TORV_BINARY_DIR "/packaging/tools/torvpublishingtool/torvpublishingtool";
constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kTimeout[] = "/usr/bin/timeout";
const std::string kExample = TORV_SOURCE_DIR "/example";

std::string ReadFileOrDie(absl::string_view path) {
  absl::StatusOr<std::string> contents = file_util::GetContents(path);
  CHECK(contents.ok()) << contents.status();
  return *std::move(contents);
}

// The first line of `text`, without its line end.
std::string FirstLine(absl::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

struct ProgramRun {
  // The exit status, or minus the number of the signal that ended it.
  int status = 0;
  std::string out;
  std::string err;
};

// How a run's environment treats signatures.
enum class Trust {
  // Only the root that signed the example's executables.
  kExampleRoot,
  // No root at all.
  kNothing,
};

// Where the program's standard output or standard error goes.
enum class Sink {
  // A file, which the test reads back.
  kFile,
  // /dev/full: every write fails for want of space.
  kFull,
  // Nothing: the descriptor is closed.
  kClosed,
};

struct Sinks {
  Sink out = Sink::kFile;
  Sink err = Sink::kFile;
};

// Limits on the program's resources, set by prlimit (util-linux) before it
// starts; each only when not 0.
struct Limits {
  // Open descriptors, soft and hard.
  int descriptors_soft = 0;
  int descriptors_hard = 0;
  // The size of the largest file it may write, in bytes.
  int64_t file_size = 0;
  // Its address space, in bytes.
  int64_t address_space = 0;
  // The size of its stack, in bytes.
  int64_t stack = 0;
  // Seconds after which it is killed, as one that would never end.
  int seconds = 0;
};

// Runs the program with `args` after its name, its streams caught in files
// (or sent where `sinks` says), in an environment that holds only the trust
// store of `trust` and a log folder. Nothing may ever be logged there: the
// program keeps all log output from its user.
class ProgramTest : public testing::Test {
 protected:
  ProgramRun RunProgram(const std::vector<std::string>& args,
                        Trust trust = Trust::kExampleRoot, Sinks sinks = {},
                        Limits limits = {}) {
    const std::vector<std::string> env = Environment(trust);
    const std::string out_path = scratch_.Path("stdout");
    const std::string err_path = scratch_.Path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    AddSink(&actions, STDOUT_FILENO, sinks.out, out_path);
    AddSink(&actions, STDERR_FILENO, sinks.err, err_path);
    // Nothing else of this process's, such as a test runner's pipes: the
    // program starts with the standard streams alone, as from a shell.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    ProgramRun run;
    run.status = Spawn(args, env, &actions, limits);
    posix_spawn_file_actions_destroy(&actions);
    if (sinks.out == Sink::kFile) run.out = ReadFileOrDie(out_path);
    if (sinks.err == Sink::kFile) run.err = ReadFileOrDie(err_path);
    EXPECT_EQ(ListDir(log_dir_), "") << "log files were written";
    return run;
  }

  // As RunProgram in the environment of Trust::kExampleRoot, but with
  // standard output going to `out_fd`, which the caller reads, and
  // `during(pid)` called once the program started, to act on it while it
  // runs.
  ProgramRun RunProgramWhile(const std::vector<std::string>& args, int out_fd,
                             absl::FunctionRef<void(pid_t)> during) {
    const std::string err_path = scratch_.Path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    AddSink(&actions, STDERR_FILENO, Sink::kFile, err_path);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const pid_t pid = Start(args, Environment(Trust::kExampleRoot), &actions);
    posix_spawn_file_actions_destroy(&actions);
    during(pid);
    ProgramRun run;
    run.status = Wait(pid);
    run.err = ReadFileOrDie(err_path);
    EXPECT_EQ(ListDir(log_dir_), "") << "log files were written";
    return run;
  }

  // The environment of a run: the trust store of `trust` and a log folder.
  std::vector<std::string> Environment(Trust trust) const {
    std::vector<std::string> env = {"HOLLIN_LOG_DIR=" + log_dir_};
    if (trust == Trust::kExampleRoot) {
      env.push_back("SSL_CERT_FILE=" + kExample + "/test_root.pem");
      // A folder without hashed certificate names: no further roots.
      env.push_back("SSL_CERT_DIR=" + kExample);
    } else {
      env.push_back("SSL_CERT_FILE=" + scratch_.Path("no-roots.pem"));
      env.push_back("SSL_CERT_DIR=" + scratch_.Path("no-roots"));
    }
    return env;
  }

  static void AddSink(posix_spawn_file_actions_t* actions, int fd, Sink sink,
                      const std::string& path) {
    switch (sink) {
      case Sink::kFile:
        posix_spawn_file_actions_addopen(actions, fd, path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Sink::kFull:
        posix_spawn_file_actions_addopen(actions, fd, "/dev/full", O_WRONLY, 0);
        break;
      case Sink::kClosed:
        posix_spawn_file_actions_addclose(actions, fd);
        break;
    }
  }

  // Starts the program with `args` and exactly `env` and waits for it.
  static int Spawn(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const posix_spawn_file_actions_t* actions,
                   Limits limits = {}) {
    return Wait(Start(args, env, actions, limits));
  }

  // Starts the program with `args` and exactly `env`; its process id.
  static pid_t Start(const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     const posix_spawn_file_actions_t* actions,
                     Limits limits = {}) {
    std::vector<std::string> limit_flags;
    if (limits.descriptors_soft > 0) {
      limit_flags.push_back(absl::StrCat(
          "--nofile=", limits.descriptors_soft, ":", limits.descriptors_hard));
    }
    if (limits.file_size > 0) {
      limit_flags.push_back(absl::StrCat("--fsize=", limits.file_size));
    }
    if (limits.address_space > 0) {
      limit_flags.push_back(absl::StrCat("--as=", limits.address_space));
    }
    if (limits.stack > 0) {
      limit_flags.push_back(absl::StrCat("--stack=", limits.stack));
    }
    std::vector<std::string> words;
    if (limits.seconds > 0) {
      words = {kTimeout, "--signal=KILL", absl::StrCat(limits.seconds)};
    }
    if (!limit_flags.empty()) {
      words.push_back(kPrlimit);
      words.insert(words.end(), limit_flags.begin(), limit_flags.end());
      words.push_back("--");
    }
    words.push_back(kProgram);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (std::string& variable : env_copy) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // The program starts with SIGPIPE, SIGXFSZ and the signals that stop a
    // run at their default, deadly action and none of them blocked, as from
    // a shell, even if this test process ignores or blocks them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&default_signals, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], actions, &attributes,
                                  argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    CHECK_EQ(error, 0) << "cannot start " << kProgram;
    return pid;
  }

  // Waits for the program `pid`: its exit status, or minus the number of the
  // signal that ended it.
  static int Wait(pid_t pid) {
    int wait_status = 0;
    CHECK_EQ(waitpid(pid, &wait_status, 0), pid);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                  : -WTERMSIG(wait_status);
  }

  ScratchDir scratch_;
  const std::string log_dir_ = scratch_.MakeDir("logs");
};

// The BundleConfig records of both bundle kinds as the protobuf library
// writes them.
const char kManagedBundleConfig[] =
    "\x0a\x07\x0a\x05"
    "1.0.2"
    "\x10\x02";
const char kInstallerBundleConfig[] =
    "\x0a\x07\x0a\x05"
    "1.0.2"
    "\x10\x01";

// ---- Help ----

constexpr char kProgramHelp[] = R"(help for "torvpublishingtool"

torvpublishingtool <COMMAND>

Torv publishing tool

 build-bundle            Builds the Torv Managed Installation bundle for
                         publishing with Hollin Torv.
 build-installer-bundle  Builds the installer bundle for publishing with
                         Hollin Torv.
 help                    Print help for this command or a sub-command.
)";

constexpr char kBundleCommandHelp[] =
    R"(help for "torvpublishingtool build-bundle"

torvpublishingtool build-bundle --input=<path/to/config.xml>
--output=<path/to/file.wab> [--force]

Builds the Torv Managed Installation bundle for publishing with Hollin Torv.

When creating the bundle, --input and --output must be specified. For
example, torvpublishingtool build-bundle
--input=<path\to\torv\publishing\config\file>
--output=<path\to\output\directory>\<name_of_output_file>.wab

To overwrite an already existing WAB file, use --force. For example,
torvpublishingtool build-bundle
--input=<path\to\torv\publishing\config\file>
--output=<path\to\output\directory>\<name_of_output_file>.wab --force

  --input
        Torv publishing config path
  --output
        Output WAB file path. WAB file name must end with .wab
  --force (default: "false")
        Overwrite the output WAB file if it already exists
)";

constexpr char kInstallerCommandHelp[] =
    R"(help for "torvpublishingtool build-installer-bundle"

torvpublishingtool build-installer-bundle --input --output [--force]

Builds the installer bundle for publishing with Hollin Torv.

When creating the installer bundle, --input and --output must be specified.
For example, torvpublishingtool build-installer-bundle
--input=<path\to\torv\publishing\config\file>
--output=<path\to\output\directory>\<name_of_output_file>.wab

To overwrite an already existing WAB file, use --force. For example,
torvpublishingtool build-installer-bundle
--input=<path\to\torv\publishing\config\file>
--output=<path\to\output\directory>\<name_of_output_file>.wab --force

  --input
        Torv publishing config path
  --output
        Output WAB file path. WAB file name must end with .wab
  --force (default: "false")
        Overwrite the output WAB file if it already exists
)";

TEST_F(ProgramTest, HelpPagesGoToStandardErrorInFull) {
  struct Case {
    std::vector<std::string> args;
    const char* page;
  };
  const Case cases[] = {
      {{"help"}, kProgramHelp},
      {{"help", "build-bundle"}, kBundleCommandHelp},
      {{"help", "build-installer-bundle"}, kInstallerCommandHelp},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram(c.args);
    EXPECT_EQ(run.status, 0) << testing::PrintToString(c.args);
    EXPECT_THAT(run.out, IsEmpty()) << testing::PrintToString(c.args);
    EXPECT_EQ(run.err, c.page) << testing::PrintToString(c.args);
  }
}

// ---- Usage errors, failed and successful commands ----

// What one run shows: the whole standard output, the first line of
// standard error ("" when nothing may be written there) and the status.
struct StreamCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_first_line;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

constexpr char kMissingOptionsReport[] =
    "ERROR: Missing command argument: --input\n"
    "ERROR: Missing command argument: --output\n"
    "Use `help <COMMAND>` to see a list of available arguments for the "
    "command and their usage.\n";

const StreamCase kStreamCases[] = {
    // A word after help that names no command shows the program's help.
    {"HelpOfAnUnknownCommand",
     {"help", "publish"},
     0,
     "",
     R"(help for "torvpublishingtool")"},
    {"NoSubCommand",
     {},
     2,
     "",
     R"(ERROR: "torvpublishingtool" requires a sub-command)"},
    // Only an exact name selects a sub-command.
    {"PrefixOfASubCommand",
     {"build"},
     2,
     "",
     R"(ERROR: unexpected argument "build")"},
    {"UnknownSubCommand",
     {"publish"},
     2,
     "",
     R"(ERROR: unexpected argument "publish")"},
    {"UnknownOption",
     {"build-installer-bundle", "--colour"},
     2,
     "",
     R"(ERROR: unknown option "--colour")"},
    {"MissingValue",
     {"build-installer-bundle", "--output=x.wab", "--input"},
     2,
     "",
     R"(ERROR: missing value for "--input")"},
    // The words after the program name are the command line's, never flags
    // of the process.
    {"FlagWordIsAnUnknownOption",
     {"--minloglevel=0"},
     2,
     "",
     R"(ERROR: unknown option "--minloglevel")"},
    {"BundleWithoutOptions", {"build-bundle"}, 1, kMissingOptionsReport, ""},
    {"InstallerBundleWithoutOptions",
     {"build-installer-bundle"},
     1,
     kMissingOptionsReport,
     ""},
};

class StreamTest : public ProgramTest,
                   public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, ShowsWhatTheUserExpects) {
  const StreamCase& c = GetParam();
  const ProgramRun run = RunProgram(c.args);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(FirstLine(run.err), c.err_first_line);
  if (c.err_first_line.empty()) {
    EXPECT_THAT(run.err, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTest, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ProgramTest, ExampleWithoutTrustedRootFailsWithoutOutput) {
  struct Case {
    const char* command;
    const char* config;
    std::string report;
  };
  const std::string untrusted_chain =
      "A certificate chain could not be built to a trusted root authority.\n";
  const Case cases[] = {
      {"build-bundle", "managed-install.xml",
       absl::StrCat("ERROR: Execute file ", kExample,
                    "/game/redist/runtime_setup.exe for install operation "
                    "runtime requires elevation, but has an invalid "
                    "signature: ",
                    untrusted_chain)},
      {"build-installer-bundle", "installer.xml",
       absl::StrCat("ERROR: Installer file ", kExample,
                    "/installer/LanternSetup.exe has an invalid signature. "
                    "Error: ",
                    untrusted_chain)},
  };
  for (const Case& c : cases) {
    const std::string output = scratch_.Path("lantern.wab");
    const ProgramRun run =
        RunProgram({c.command, "--input=" + kExample + "/" + c.config,
                    "--output=" + output},
                   Trust::kNothing);
    EXPECT_EQ(run.status, 1) << c.command;
    EXPECT_EQ(run.out, c.report) << c.command;
    EXPECT_THAT(run.err, IsEmpty()) << c.command;
    EXPECT_FALSE(file_util::Exists(output)) << c.command;
  }
}

TEST_F(ProgramTest, BuildsTheExampleManagedInstallBundle) {
  const std::string output = scratch_.Path("lantern.wab");
  const ProgramRun run =
      RunProgram({"build-bundle", "--input", kExample + "/managed-install.xml",
                  "--output", output});

  EXPECT_EQ(run.status, 0);
  // Standard output is no terminal here: no progress bar.
  EXPECT_EQ(run.out,
            absl::StrCat("Successfully built the managed install bundle at ",
                         output, "\n"));
  EXPECT_THAT(run.err, IsEmpty());
  std::map<std::string, std::string> entries =
      zip_testing::ReadZipArchive(output);
  ManagedInstallUploadConfig upload_config;
  ASSERT_TRUE(
      upload_config.ParseFromString(entries["ManagedInstallUploadConfig.pb"]));
  EXPECT_TRUE(ReadsBackAs(upload_config, R"pb(
    package_name: "Example.Lantern"
    version_name: "1.0.0"
    file_attributes {
      file_identifier { relative_file_path: "config/settings.ini" }
      attribute: FILE_ATTRIBUTE_MODIFIED_ON_DEVICE
    }
    file_attributes {
      file_identifier { relative_file_path: "saves/README.txt" }
      attribute: FILE_ATTRIBUTE_SKIP_UPDATE
    }
    lifecycle_operations {
      install_operations {
        operation_identifier: "runtime"
        requires_elevation: true
        execute_file {
          file_identifier { relative_file_path: "redist/runtime_setup.exe" }
          arguments: "/quiet"
        }
      }
      install_operations {
        operation_identifier: "language"
        requires_elevation: false
        update_registry {
          base_key: BASE_KEY_CURRENT_USER
          sub_key: "Software\\Example\\Lantern"
          value_name: "Language"
          string_value: "en-GB"
        }
      }
      install_operations {
        operation_identifier: "firewall"
        requires_elevation: true
        register_firewall_exception {
          file_identifier { relative_file_path: "Lantern.exe" }
        }
      }
      uninstall_operations {
        requires_elevation: false
        execute_file {
          file_identifier { relative_file_path: "tools/cleanup.exe" }
          arguments: "--all"
        }
      }
    }
    launch_command {
      executable_file_identifier { relative_file_path: "Lantern.exe" }
      arguments: "-windowed"
    }
  )pb"));
  entries.erase("ManagedInstallUploadConfig.pb");
  // Every game file but the excluded log folder and debug symbols.
  std::map<std::string, std::string> expected = {
      {"BundleConfig.pb", kManagedBundleConfig}};
  for (const char* file :
       {"Lantern.exe", "config/settings.ini", "data/level1.txt",
        "data/level2.txt", "redist/runtime_setup.exe", "saves/README.txt",
        "tools/cleanup.exe"}) {
    expected[absl::StrCat("base/", file)] =
        ReadFileOrDie(absl::StrCat(kExample, "/game/", file));
  }
  EXPECT_EQ(entries, expected);
}

// ---- Descriptors ----

// The config of the game folder "game" of `scratch`, with the launch file
// Game.exe, which it writes: the config's path.
std::string WriteGameConfig(const ScratchDir& scratch) {
  EXPECT_TRUE(file_util::SetContents(
                  scratch.Path("game/Game.exe"),
                  ReadFileOrDie(kExample + "/game/Lantern.exe"))
                  .ok());
  const std::string config = scratch.Path("deep.xml");
  EXPECT_TRUE(file_util::SetContents(config, R"(<torv-publishing-config version="1.0">
  <application>
    <package-name>Example.Deep</package-name>
    <version-name>1.0</version-name>
  </application>
  <game-files><file-set><root-folder-path>game</root-folder-path></file-set></game-files>
  <launch-command><path>Game.exe</path></launch-command>
</torv-publishing-config>
)").ok());
  return config;
}

// A game folder `depth` folders deep, each holding `files` files, and its
// config; the config's path.
std::string WriteDeepGame(const ScratchDir& scratch, int depth, int files) {
  std::string folder = scratch.MakeDir("game");
  for (int level = 0; level < depth; ++level) {
    for (int i = 0; i < files; ++i) {
      EXPECT_TRUE(file_util::SetContents(absl::StrCat(folder, "/f", i, ".dat"),
                                         absl::StrCat("file ", level, i))
                      .ok());
    }
    folder += "/d";
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  return WriteGameConfig(scratch);
}

// A game folder of `folders` folders side by side, each holding one file,
// and its config; the config's path.
std::string WriteWideGame(const ScratchDir& scratch, int folders) {
  const std::string game = scratch.MakeDir("game");
  for (int i = 0; i < folders; ++i) {
    const std::string folder = absl::StrCat(game, "/d", i);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_TRUE(
        file_util::SetContents(folder + "/f.dat", absl::StrCat("file ", i))
            .ok());
  }
  return WriteGameConfig(scratch);
}

// Keeps this thread, and the programs it starts, on one core while it
// lives.
class OnOneCore {
 public:
  OnOneCore() {
    sched_getaffinity(0, sizeof(before_), &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  }
  OnOneCore(const OnOneCore&) = delete;
  OnOneCore& operator=(const OnOneCore&) = delete;
  ~OnOneCore() { sched_setaffinity(0, sizeof(before_), &before_); }

 private:
  cpu_set_t before_;
};

// Out of descriptors, the run fails with the system's error and blames no
// file; a soft limit below the hard one is raised first. Four descriptors
// leave one besides the standard streams: the scan, which holds one folder
// at a time and asks files whether they may be read without opening them,
// gets through; packing a file needs the archive open too. The starved run
// has one core, where nothing is packed before the archive is open: on
// more, compression starts early and may pack every file of so small a
// game first, and the run then rightly gets through.
TEST_F(ProgramTest, RunningOutOfDescriptorsIsTheRunsFailure) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own as "
                  "the program starts";
#endif
  const std::string config = WriteDeepGame(scratch_, 16, 3);
  const std::string output = scratch_.Path("deep.wab");
  const std::vector<std::string> words = {"build-bundle", "--input=" + config,
                                          "--output=" + output};

  ProgramRun starved;
  {
    const OnOneCore one_core;
    starved = RunProgram(words, Trust::kExampleRoot, {},
                         {.descriptors_soft = 4, .descriptors_hard = 4});
  }
  const ProgramRun raised =
      RunProgram(words, Trust::kExampleRoot, {},
                 {.descriptors_soft = 4, .descriptors_hard = 1024});

  EXPECT_EQ(starved.status, 1);
  // Whichever of the archive and a game file was opened last is refused.
  EXPECT_THAT(starved.out,
              AllOf(StartsWith(absl::StrCat(
                        "ERROR: Failed to create the ZIP file ", output,
                        ", with error: ")),
                    EndsWith(": Too many open files\n")));
  EXPECT_EQ(absl::c_count(starved.out, '\n'), 1) << starved.out;
  EXPECT_EQ(raised.status, 0) << raised.out;
  EXPECT_EQ(zip_testing::ReadZipArchive(output).size(), 16u * 3 + 3);
}

// A game nobody touches builds at any descriptor limit from 8 on, the
// example's two bundles and a game of more folders than descriptors alike,
// each bundle as it is without a limit: the run holds open only what it
// works on at the moment.
TEST_F(ProgramTest, BuildsAtAnyDescriptorLimit) {
  const std::string wide = WriteWideGame(scratch_, 1100);
  struct Case {
    const char* command;
    std::string config;
    std::vector<int> limits;
  };
  const Case cases[] = {
      {"build-bundle", kExample + "/managed-install.xml", {8, 10, 16, 4096}},
      {"build-installer-bundle", kExample + "/installer.xml", {8, 10, 4096}},
      {"build-bundle", wide, {8, 12, 16, 4096}},
  };
  for (const Case& c : cases) {
    const std::string unlimited = scratch_.Path("unlimited.wab");
    const ProgramRun reference = RunProgram(
        {c.command, "--input=" + c.config, "--output=" + unlimited, "--force"});
    ASSERT_EQ(reference.status, 0) << reference.out;
    for (const int limit : c.limits) {
#ifdef __SANITIZE_ADDRESS__
      // The sanitizers' runtime needs descriptors of its own as the program
      // starts.
      if (limit < 16) continue;
#endif
      const std::string output = scratch_.Path(absl::StrCat(limit, ".wab"));
      const ProgramRun run = RunProgram(
          {c.command, "--input=" + c.config, "--output=" + output, "--force"},
          Trust::kExampleRoot, {},
          {.descriptors_soft = limit, .descriptors_hard = limit});
      EXPECT_EQ(run.status, 0)
          << c.config << " at " << limit << ": " << run.out;
      EXPECT_EQ(zip_testing::ReadZipArchive(output),
                zip_testing::ReadZipArchive(unlimited))
          << c.config << " at " << limit;
    }
  }
}

// The number of game files open at once does not grow with the number of
// files, nor with the cores.
TEST_F(ProgramTest, ManyFilesBuildUnderAModestLimit) {
  const std::string config = WriteDeepGame(scratch_, 1, 3000);
  const std::string output = scratch_.Path("many.wab");

  const ProgramRun run = RunProgram(
      {"build-bundle", "--input=" + config, "--output=" + output},
      Trust::kExampleRoot, {},
      {.descriptors_soft = 256, .descriptors_hard = 256});

  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(zip_testing::ReadZipArchive(output).size(), 3000u + 3);
}

// Folders may nest as deep as paths allow: walking them takes no more stack
// than a small limit gives.
TEST_F(ProgramTest, DeeplyNestedFoldersNeedNoDeepStack) {
  constexpr int kDepth = 1500;
  const std::string config = WriteDeepGame(scratch_, kDepth, 1);
  const std::string output = scratch_.Path("deep.wab");

  const ProgramRun run = RunProgram(
      {"build-bundle", "--input=" + config, "--output=" + output},
      Trust::kExampleRoot, {}, {.stack = 128 << 10});

  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(zip_testing::ReadZipArchive(output).size(), kDepth + 3u);
}

// A limit on the size of the files it writes, below the bundle's size, fails
// the write with the system's error, like a full disk: the signal that such
// a write raises does not kill the program without a word. The earlier
// bundle stays as it was, alone.
TEST_F(ProgramTest, AFileSizeLimitFailsTheWrite) {
  const std::string out_dir = scratch_.MakeDir("out");
  const std::string output =
      scratch_.WriteFile("out/lantern.wab", "earlier bundle");

  const ProgramRun run = RunProgram(
      {"build-bundle", "--input=" + kExample + "/managed-install.xml",
       "--output=" + output, "--force"},
      Trust::kExampleRoot, {}, {.file_size = 1024});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            absl::StrCat("ERROR: Failed to create the ZIP file ", output,
                         ", with error: Write error: File too large\n"));
  EXPECT_THAT(run.err, IsEmpty());
  EXPECT_EQ(ListDir(out_dir), "lantern.wab");
  EXPECT_EQ(ReadFileOrDie(output), "earlier bundle");
}

// What a run ended for want of memory left in `folder`: nothing, save the
// named temporary that a file system without unnamed files makes it use,
// which the next run to that output removes.
std::string LeftBehind(const std::string& folder) {
  const int unnamed =
      open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    close(unnamed);
    return ListDir(folder);
  }
  std::vector<std::string> left;
  for (const absl::string_view name : absl::StrSplit(ListDir(folder), ',',
                                                     absl::SkipEmpty())) {
    if (!IsArchiveTemporaryName(name)) left.emplace_back(name);
  }
  return absl::StrJoin(left, ",");
}

// Wherever memory runs out, the run either gets through or ends with one
// report of the archive that could not be made, or of the memory itself:
// it never aborts, never blames a game file and leaves nothing behind. The
// limits start where the program itself can start, which `help` shows; the
// game's larger files take memory to compress, on several threads.
TEST_F(ProgramTest, RunningOutOfMemoryIsTheRunsFailure) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime reserves more address space than "
                  "these limits allow";
#endif
  const std::string config = WriteDeepGame(scratch_, 2, 3);
  for (int i = 0; i < 2; ++i) {
    scratch_.WriteFile(absl::StrCat("game/large", i, ".dat"),
                       zip_testing::RandomBytes(3 << 20, i));
  }
  constexpr int64_t kStep = int64_t{2} << 20;
  constexpr int64_t kMost = int64_t{4} << 30;
  int64_t limit = int64_t{16} << 20;
  while (limit < kMost &&
         RunProgram({"help"}, Trust::kExampleRoot, {}, {.address_space = limit})
                 .status != 0) {
    limit += kStep;
  }
  const std::string out_dir = scratch_.MakeDir("out");
  const std::string output = out_dir + "/deep.wab";
  const std::vector<std::string> words = {"build-bundle", "--input=" + config,
                                          "--output=" + output};
  int failures = 0;
  for (; limit < kMost; limit += kStep) {
    SCOPED_TRACE(absl::StrCat(limit, " bytes"));
    const ProgramRun run =
        RunProgram(words, Trust::kExampleRoot, {}, {.address_space = limit});
    if (run.status == 0) break;
    ++failures;
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out,
                AnyOf("ERROR: The program ran out of memory.\n",
                      StartsWith(absl::StrCat(
                          "ERROR: Failed to create the ZIP file ", output,
                          ", with error: "))));
    EXPECT_EQ(absl::c_count(run.out, '\n'), 1) << run.out;
    EXPECT_EQ(LeftBehind(out_dir), "");
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(ListDir(out_dir), "deep.wab");
  EXPECT_EQ(zip_testing::ReadZipArchive(output).size(), 2u * 3 + 2 + 3);
}

TEST_F(ProgramTest, BuildsTheExampleInstallerBundle) {
  const std::string output = scratch_.Path("lantern-installer.wab");
  const ProgramRun run =
      RunProgram({"build-installer-bundle", "--input",
                  kExample + "/installer.xml", "--output", output});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, absl::StrCat("Successfully built the installer bundle at ",
                                  output, "\n"));
  EXPECT_THAT(run.err, IsEmpty());
  std::map<std::string, std::string> entries =
      zip_testing::ReadZipArchive(output);
  InstallerUploadConfig upload_config;
  ASSERT_TRUE(upload_config.ParseFromString(
      entries["installer/InstallerUploadConfig.pb"]));
  EXPECT_TRUE(ReadsBackAs(upload_config, R"pb(
    package_name: "Example.Lantern"
    version_name: "1.0.0"
    installation_details {
      installed_path_registry_location {
        key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Lantern"
        value_name: "InstallPath"
      }
      requires_elevation: true
      accepts_command_line_arguments: true
    }
    launch_details {
      launch_path_registry_location {
        key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Lantern"
        value_name: "LaunchPath"
      }
      executable_filename: "Lantern.exe"
      arguments: "-windowed"
      requires_elevation: false
    }
    uninstallation_details {
      uninstall_string_registry_location {
        key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Lantern"
        value_name: "UninstallString"
      }
      requires_elevation: true
    }
  )pb"));
  entries.erase("installer/InstallerUploadConfig.pb");
  EXPECT_THAT(
      entries,
      UnorderedElementsAre(
          Pair("BundleConfig.pb", kInstallerBundleConfig),
          Pair("installer/installer.exe",
               ReadFileOrDie(kExample + "/installer/LanternSetup.exe"))));
}

// ---- The process ----

TEST_F(ProgramTest, ClosedStandardErrorDoesNotKillTheProgram) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  // Nobody will ever read: writing there fails (and would raise SIGPIPE).
  close(pipe_ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);

  const int status = Spawn({"help"}, {}, &actions);

  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  // The help text was lost: a failure, not a signal (a negative status).
  EXPECT_EQ(status, 1);
}

// Text that never reached its reader turns a success into a failure and is
// told on standard error where that still works; a failure keeps its status.
TEST_F(ProgramTest, LostOutputIsAFailure) {
  const std::string output = scratch_.Path("lantern.wab");
  const std::vector<std::string> build = {
      "build-bundle", "--input=" + kExample + "/managed-install.xml",
      "--output=" + output, "--force"};
  const std::string full =
      "ERROR: Failed to write to standard output: No space left on device\n";
  const std::string closed =
      "ERROR: Failed to write to standard output: Bad file descriptor\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Sinks sinks;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"SuccessLineOnAFullDevice", build, {Sink::kFull, Sink::kFile}, 1, full},
      {"SuccessLineOnAClosedDescriptor",
       build,
       {Sink::kClosed, Sink::kFile},
       1,
       closed},
      {"ReportOnAFullDevice",
       {"build-bundle"},
       {Sink::kFull, Sink::kFile},
       1,
       full},
      {"HelpOnAFullDevice", {"help"}, {Sink::kFile, Sink::kFull}, 1, ""},
      {"HelpOnAClosedDescriptor",
       {"help"},
       {Sink::kFile, Sink::kClosed},
       1,
       ""},
      {"UsageErrorOnAFullDevice",
       {"no-such-command"},
       {Sink::kFile, Sink::kFull},
       2,
       ""},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram(c.args, Trust::kExampleRoot, c.sinks);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_THAT(run.out, IsEmpty()) << c.name;
  }
}

// ---- Signals once the bundle is in place ----

// Whether the process `pid`, a child of this one, has ended; it is left to
// be waited for.
bool HasEnded(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// What is left to read from `fd`, up to its end.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t read_now = 0;
  while ((read_now = read(fd, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, read_now);
  }
  return text;
}

// Fills the pipe whose write end is `fd`, so that the next write to it
// blocks until someone reads; what it wrote.
std::string FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  std::string filler;
  // Whole pages first, then the last bytes that fit.
  const std::string page(4096, '.');
  while (write(fd, page.data(), page.size()) ==
         static_cast<ssize_t>(page.size())) {
    filler += page;
  }
  while (write(fd, ".", 1) == 1) filler += '.';
  EXPECT_EQ(fcntl(fd, F_SETFL, flags), 0);
  return filler;
}

// Whether the main thread of the process `pid` is blocked writing to its
// standard output; nothing where the system hides that from this process.
absl::optional<bool> IsWritingToStandardOutput(pid_t pid) {
  const int fd =
      open(absl::StrCat("/proc/", pid, "/syscall").c_str(), O_RDONLY);
  if (fd < 0) return absl::nullopt;
  const std::string call = ReadToEnd(fd);
  close(fd);
  // The call's number and arguments, or "running".
  const std::vector<absl::string_view> fields = absl::StrSplit(call, ' ');
  return fields.size() > 1 &&
         (fields[0] == absl::StrCat(SYS_write) ||
          fields[0] == absl::StrCat(SYS_writev)) &&
         fields[1] == "0x1";
}

// Waits until the process `pid` has put `output` in place and blocks
// writing to its standard output, or only the former where the system hides
// the latter; false when the process ended first.
bool AwaitBlockedOutput(pid_t pid, const std::string& output) {
  while (!HasEnded(pid)) {
    if (file_util::Exists(output) &&
        IsWritingToStandardOutput(pid).value_or(true)) {
      return true;
    }
    absl::SleepFor(absl::Milliseconds(1));
  }
  return false;
}

// A signal that comes once the bundle is in place, here while the success
// line waits for its reader to make room in a full pipe, is too late to
// stop the run: the line arrives when the reader reads, and the run ends
// with 0.
TEST_F(ProgramTest, ASignalWhileTheSuccessLineWaitsChangesNothing) {
  const std::string output = scratch_.Path("lantern.wab");
  const std::vector<std::string> words = {
      "build-bundle", "--input=" + kExample + "/managed-install.xml",
      "--output=" + output};
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_TRUE(!file_util::Exists(output) || unlink(output.c_str()) == 0);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::string filler = FillPipe(ends[1]);
    std::string read_back;
    const ProgramRun run = RunProgramWhile(words, ends[1], [&](pid_t pid) {
      // Only the program's end is left: the pipe ends with it.
      close(ends[1]);
      if (AwaitBlockedOutput(pid, output)) {
        kill(pid, signal);
      } else {
        ADD_FAILURE() << "the program never waited to write";
      }
      read_back = ReadToEnd(ends[0]);
    });
    close(ends[0]);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_back,
              absl::StrCat(filler,
                           "Successfully built the managed install bundle at ",
                           output, "\n"));
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_EQ(zip_testing::ReadZipArchive(output).size(), 9u);
  }
}

// Hang-ups sent from the moment the new bundle appears until the program
// ends all come after the commit: too late to stop the run, which reports
// its success and ends with 0. Once the write is over the signal has its
// deadly default action again, and the system hands a signal for the
// process to any thread that does not block it; so the threads that
// compressed the bundle, which may still be ending, must block it as the
// main thread does. When the signals land varies from run to run, hence
// several runs; with a few hundred small files, the compressing threads end
// close to the commit.
TEST_F(ProgramTest, HangUpsOnceTheBundleAppearsLeaveASuccessfulRun) {
  const std::string config = WriteDeepGame(scratch_, 1, 400);
  const std::string output = scratch_.Path("many.wab");
  const std::string out_path = scratch_.Path("stdout");
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(absl::StrCat("run ", attempt));
    ASSERT_TRUE(!file_util::Exists(output) || unlink(output.c_str()) == 0);
    const int out =
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const ProgramRun run = RunProgramWhile(
        {"build-bundle", "--input=" + config, "--output=" + output}, out,
        [&](pid_t pid) {
          // Without a pause: the moments right after the commit are the
          // ones that matter.
          while (!file_util::Exists(output) && !HasEnded(pid)) {
          }
          while (!HasEnded(pid)) kill(pid, SIGHUP);
        });
    close(out);

    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(ReadFileOrDie(out_path),
              absl::StrCat("Successfully built the managed install bundle at ",
                           output, "\n"));
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_EQ(zip_testing::ReadZipArchive(output).size(), 400u + 3);
  }
}

// A config with many problems of one kind gets the same report on every
// run, in an order that does not hang on how the program keeps its tables:
// undeclared elements as they come, attribute rules that packed nothing by
// path.
TEST_F(ProgramTest, TheSameConfigGetsTheSameReportOnEveryRun) {
  const std::string config = WriteDeepGame(scratch_, 1, 4);
  std::string elements = ReadFileOrDie(config);
  elements.replace(elements.find("</application>"), 0,
                   "<zeta/><alpha/><mid/><beta/><omega/><gamma/>");
  const std::string bad_elements =
      scratch_.WriteFile("elements.xml", elements);
  std::string attributes = ReadFileOrDie(config);
  attributes.replace(attributes.find("</file-set>"), 0, R"(<exclusions>
<file-path>f1.dat</file-path><file-path>f2.dat</file-path>
<file-path>f3.dat</file-path></exclusions>
<file-attribute value="SKIP_UPDATE"><file-path>f3.dat</file-path>
<file-path>f1.dat</file-path><file-path>z.txt</file-path>
<file-path>f2.dat</file-path><file-path>a.txt</file-path></file-attribute>)");
  const std::string bad_attributes =
      scratch_.WriteFile("attributes.xml", attributes);
  const std::string output = scratch_.Path("out.wab");

  for (const std::string& input : {bad_elements, bad_attributes}) {
    const std::vector<std::string> words = {"build-bundle", "--input=" + input,
                                            "--output=" + output};
    const ProgramRun first = RunProgram(words);
    EXPECT_EQ(first.status, 1) << first.out;
    for (int run = 0; run < 5; ++run) {
      EXPECT_EQ(RunProgram(words).out, first.out) << input;
    }
  }
}

// A file name cannot forge report lines: the symlink's name is shown with
// its line breaks escaped, on the one line of its event.
TEST_F(ProgramTest, FileNameCannotForgeASuccessLine) {
  const std::string forged =
      "x\nSuccessfully built the managed install bundle at out.wab\n";
  scratch_.MakeDir("game");
  scratch_.WriteFile(
      "game/game.exe",
      ReadFileOrDie(TORV_SOURCE_DIR
                    "/packaging/tools/torvpublishingtool/commands/testdata/"
                    "game.exe"));
  scratch_.MakeSymlink("game/" + forged, "game.exe");
  const std::string config = scratch_.WriteFile("config.xml", R"(
<torv-publishing-config version="1.0">
  <application>
    <package-name>com.example.game</package-name>
    <version-name>1.0</version-name>
  </application>
  <game-files>
    <file-set><root-folder-path>game</root-folder-path></file-set>
  </game-files>
  <launch-command><path>game.exe</path></launch-command>
</torv-publishing-config>
)");
  const std::string output = scratch_.Path("out.wab");

  const ProgramRun run =
      RunProgram({"build-bundle", "--input=" + config, "--output=" + output});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            absl::StrCat("ERROR: Game file ", scratch_.Path("game"),
                         "/x\\nSuccessfully built the managed install bundle "
                         "at out.wab\\n is a symlink, which is not "
                         "supported.\n"));
  EXPECT_THAT(run.err, IsEmpty());
  EXPECT_FALSE(file_util::Exists(output));
}


// ---- A game folder that others change while it is built ----

// While the program builds a game of "sub/f.txt" and "other/f.txt", a thread
// swaps "sub", over and over, with a link to a folder outside the game that
// holds an "f.txt" of its own, or with "other". Every run either fails with
// a report, or packs the game's own bytes, each file under one name.
TEST_F(ProgramTest, FoldersSwappedWhileTheGameIsBuiltPackNothingElse) {
  constexpr int kRuns = 15;
  for (const bool sibling : {false, true}) {
    const ScratchDir game;
    const std::string config = WriteDeepGame(game, /*depth=*/0, /*files=*/0);
    for (const char* folder : {"game/sub", "game/other", "outside"}) {
      game.MakeDir(folder);
      game.WriteFile(absl::StrCat(folder, "/f.txt"), folder);
    }
    game.MakeSymlink("link", game.Path("outside"));
    const std::string sub = game.Path("game/sub");
    const std::string swapped_with = game.Path(sibling ? "game/other" : "link");
    const std::string output = game.Path("out.wab");
    std::atomic<bool> stop{false};
    // Swaps as fast as it can for a while, then rests for a while, each
    // for longer or shorter than a run: some runs meet swaps at every step
    // of the build, some at one step, and some none.
    std::thread swapper([&] {
      for (int pace = 0; !stop; pace = (pace + 7) % 40) {
        const absl::Time burst_end = absl::Now() + absl::Milliseconds(pace);
        do {
          renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swapped_with.c_str(),
                    RENAME_EXCHANGE);
        } while (absl::Now() < burst_end);
        absl::SleepFor(absl::Milliseconds(40 - pace));
      }
    });

    for (int run = 0; run < kRuns; ++run) {
      const ProgramRun result = RunProgram({"build-bundle", "--input=" + config,
                                            "--output=" + output, "--force"});
      if (result.status != 0) {
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_THAT(result.out, StartsWith("ERROR: "));
        continue;
      }
      const std::map<std::string, std::string> archive =
          zip_testing::ReadZipArchive(output);
      std::vector<std::string> packed;
      for (const auto& [name, bytes] : archive) {
        if (absl::EndsWith(name, "/f.txt")) packed.push_back(bytes);
      }
      // The game's two files, whichever name each had when it was scanned.
      EXPECT_THAT(packed, UnorderedElementsAre("game/sub", "game/other"))
          << (sibling ? "siblings" : "link");
    }
    stop = true;
    swapper.join();
  }
}

// A folder that a bind mount shows at a second path inside the game folder
// is the folder's real state: it is packed at each path, as listed there.
TEST_F(ProgramTest, AFolderABindMountShowsTwiceIsPackedAtEachPath) {
  const ScratchDir game;
  const std::string config = WriteDeepGame(game, /*depth=*/0, /*files=*/0);
  game.MakeDir("game/assets");
  game.WriteFile("game/assets/a.txt", "asset");
  game.MakeDir("game/more");
  const std::string output = game.Path("out.wab");
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return mount(game.Path("game/assets").c_str(),
                     game.Path("game/more").c_str(), nullptr, MS_BIND,
                     nullptr) == 0;
      },
      [&] {
        const ProgramRun run = RunProgram(
            {"build-bundle", "--input=" + config, "--output=" + output});
        if (run.status != 0) {
          ADD_FAILURE() << run.out;
          return false;
        }
        const std::map<std::string, std::string> archive =
            zip_testing::ReadZipArchive(output);
        return testing::Value(archive,
                              testing::IsSupersetOf(
                                  {Pair("base/assets/a.txt", "asset"),
                                   Pair("base/more/a.txt", "asset")}));
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_TRUE(*passed);
}

// Does `action` over and over on a thread of its own, with `pause` between,
// while it lives.
class Repeating {
 public:
  Repeating(std::function<void()> action, absl::Duration pause)
      : thread_([this, action = std::move(action), pause] {
          while (!stop_) {
            action();
            absl::SleepFor(pause);
          }
        }) {}
  Repeating(const Repeating&) = delete;
  Repeating& operator=(const Repeating&) = delete;
  ~Repeating() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Has the kernel forget every file that nothing holds, over and over, while
// it lives, as memory pressure on a busy build machine does.
class ContinuousReclaim : public Repeating {
 public:
  ContinuousReclaim()
      : Repeating(
            [] {
              // Each write through a descriptor of its own: a second write
              // through one is not acted on.
              const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
              if (fd < 0) return;
              (void)!write(fd, "2", 1);
              close(fd);
            },
            absl::Milliseconds(5)) {}
};

// Exchanges the files at two paths, over and over, while it lives: once
// every two milliseconds, often enough to fall between the looks of a run
// at the two names, seldom enough that two fall within the few microseconds
// between two looks, which no scan can tell from no exchange at all.
class FilesExchanging : public Repeating {
 public:
  FilesExchanging(const std::string& one, const std::string& two)
      : Repeating(
            [one, two] {
              renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, two.c_str(),
                        RENAME_EXCHANGE);
            },
            absl::Milliseconds(2)) {}
};

// Whether `run`, of a game whose files pair/one.dat and pair/two.dat
// ("one" and "two") exchanged names while it ran, ended soundly: with a
// bundle at `output` that holds each under one name, as the folder held
// them at some moment, or with a report and no bundle. Removes the bundle.
bool EndedSoundlyWhileExchanged(const ProgramRun& run,
                                const std::string& output) {
  if (run.status != 0) {
    return run.status == 1 && absl::StartsWith(run.out, "ERROR: ") &&
           !file_util::Exists(output);
  }
  const std::map<std::string, std::string> archive =
      zip_testing::ReadZipArchive(output);
  unlink(output.c_str());
  const std::pair<std::string, std::string> pair = {
      archive.at("base/pair/one.dat"), archive.at("base/pair/two.dat")};
  if (pair != std::pair<std::string, std::string>{"one", "two"} &&
      pair != std::pair<std::string, std::string>{"two", "one"}) {
    ADD_FAILURE() << "packed " << pair.first << " and " << pair.second;
    return false;
  }
  return true;
}

// A FUSE file system may make its inode numbers up, and number a file
// afresh whenever it is looked up (as exfat-fuse and sshfs do once the
// kernel forgot it), and may change a folder's size as its files are read
// (as ntfs-3g does); fuse-overlayfs, the overlay of rootless containers,
// passes on its layers' numbers and counts a folder's links by the
// sub-folders it holds in memory at the moment. On each, under continuous
// memory reclaim, the example's two bundles and a wide game build, also at
// a low descriptor limit, each as from the folder it mirrors.
TEST_F(ProgramTest, BuildsAGameOnFuseAsFromTheFolderItMirrors) {
  struct Mirror {
    const char* name;
    file_testing::FuseMirrorOptions options;
    int folders;
  };
  const Mirror mirrors[] = {
      {"numbering afresh",
       {.numbering = file_testing::FuseNumbering::kEachLookup,
        .folder_sizes_change = true},
       600},
      {"fuse-overlayfs",
       {.numbering = file_testing::FuseNumbering::kBacking,
        .subtype = "fuse-overlayfs",
        .folder_links_held = true},
       1100},
  };
  struct Case {
    const char* command;
    const char* config;
    int descriptors;
  };
  const Case cases[] = {
      {"build-bundle", "managed-install.xml", 0},
      {"build-bundle", "managed-install.xml", 8},
      {"build-installer-bundle", "installer.xml", 8},
      {"build-bundle", "wide/deep.xml", 0},
      {"build-bundle", "wide/deep.xml", 16},
  };
  for (const Mirror& m : mirrors) {
    SCOPED_TRACE(m.name);
    const ScratchDir files;
    const std::string backing = files.MakeDir("backing");
    ASSERT_EQ(system(("cp -r " + kExample + "/. " + backing).c_str()), 0);
    const ScratchDir wide_dir;
    WriteWideGame(wide_dir, m.folders);
    ASSERT_EQ(
        system(("cp -r " + wide_dir.path() + " " + backing + "/wide").c_str()),
        0);
    const std::string mirror_path = files.MakeDir("mirror");
    std::unique_ptr<file_testing::FuseMirror> mirror;
    const absl::optional<bool> passed = file_testing::RunWithMounts(
        [&] {
          mirror =
              file_testing::FuseMirror::Mount(backing, mirror_path, m.options)
                  .value_or(nullptr);
          return mirror != nullptr;
        },
        [&] {
          const ContinuousReclaim reclaim;
          for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
            if (c.descriptors > 0 && c.descriptors < 16) continue;
#endif
            const std::string direct = files.Path("direct.wab");
            const std::string mirrored = files.Path("mirrored.wab");
            const ProgramRun reference = RunProgram(
                {c.command, absl::StrCat("--input=", backing, "/", c.config),
                 "--output=" + direct, "--force"});
            const ProgramRun run = RunProgram(
                {c.command,
                 absl::StrCat("--input=", mirror_path, "/", c.config),
                 "--output=" + mirrored, "--force"},
                Trust::kExampleRoot, {},
                {.descriptors_soft = c.descriptors,
                 .descriptors_hard = c.descriptors});
            if (reference.status != 0 || run.status != 0 ||
                zip_testing::ReadZipArchive(mirrored) !=
                    zip_testing::ReadZipArchive(direct)) {
              ADD_FAILURE()
                  << c.config << " at " << c.descriptors << ": " << run.out;
              return false;
            }
          }
          return true;
        });
    if (!passed.has_value()) GTEST_SKIP() << "cannot mount a FUSE file system";
    EXPECT_TRUE(*passed);
  }
}

// On a FUSE file system numbered by its library, with whole-second times
// and no status-change time of its own (as exfat-fuse and sshfs are), two
// files of one size and time exchange names through the mount, over and
// over, while the program builds the game: only their numbers, which move
// with their names while the kernel remembers the files, tell them apart.
// Every run builds a bundle with each file under one name, as the folder
// was, or fails with a report and writes nothing. The test holds both files
// open, so that the kernel remembers them throughout, as it does files
// looked up a moment ago on a real mount: a file it forgot comes back
// under a number never used, which tells nothing.
TEST_F(ProgramTest, FilesExchangedThroughAFuseMountAreNeverPackedAsOne) {
  constexpr int kRuns = 15;
  const ScratchDir files;
  const std::string backing = files.MakeDir("backing");
  const std::string config = WriteDeepGame(files, 0, 0);
  ASSERT_EQ(rename(files.Path("game").c_str(), (backing + "/game").c_str()), 0);
  ASSERT_EQ(rename(config.c_str(), (backing + "/deep.xml").c_str()), 0);
  ASSERT_EQ(mkdir((backing + "/game/pair").c_str(), 0755), 0);
  for (const char* name : {"one", "two"}) {
    ASSERT_TRUE(file_util::SetContents(
                    absl::StrCat(backing, "/game/pair/", name, ".dat"), name)
                    .ok());
  }
  // Files between them in the folder's listing, so that their
  // identifications lie apart, as in a game of many files.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(file_util::SetContents(
                    absl::StrCat(backing, "/game/pair/filler", i, ".dat"), "f")
                    .ok());
  }
  const std::string mirror_path = files.MakeDir("mirror");
  std::unique_ptr<file_testing::FuseMirror> mirror;
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        mirror = file_testing::FuseMirror::Mount(
                     backing, mirror_path,
                     {.numbering = file_testing::FuseNumbering::kUntilForgotten,
                      .whole_second_times = true})
                     .value_or(nullptr);
        return mirror != nullptr;
      },
      [&] {
        const std::string one = mirror_path + "/game/pair/one.dat";
        const std::string two = mirror_path + "/game/pair/two.dat";
        const std::string output = files.Path("out.wab");
        const int held_one = open(one.c_str(), O_RDONLY | O_CLOEXEC);
        const int held_two = open(two.c_str(), O_RDONLY | O_CLOEXEC);
        absl::optional<FilesExchanging> exchanging;
        exchanging.emplace(one, two);
        bool all_sound = true;
        int failed = 0;
        for (int run = 0; run < kRuns; ++run) {
          const ProgramRun result = RunProgram(
              {"build-bundle", "--input=" + mirror_path + "/deep.xml",
               "--output=" + output, "--force"});
          failed += result.status != 0;
          all_sound &= EndedSoundlyWhileExchanged(result, output);
        }
        exchanging.reset();
        close(held_one);
        close(held_two);
        // The exchanges did fall within the runs.
        EXPECT_GT(failed, 0);
        return held_one >= 0 && held_two >= 0 && all_sound;
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot mount a FUSE file system";
  EXPECT_TRUE(*passed);
}

// A FUSE file system that shows a link on its server as what it names (sshfs
// with `follow_symlinks`) shows links to "." in the game folder, or to ".."
// in a folder of it, as an endless tree of folders: the program ends within
// seconds, with a report that names where the game folder shows itself
// again, and writes nothing.
TEST_F(ProgramTest, AGameFolderThatShowsItselfAgainEndsWithAReport) {
  struct Case {
    // Links to make in the game folder, each with what it names.
    std::vector<std::pair<std::string, std::string>> links;
    // Where the report may say the game folder shows itself again.
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {{{"a", "."}, {"b", "."}}, {"a", "b"}},
      {{{"data/up", ".."}}, {"data/up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported[0]);
    const ScratchDir files;
    const std::string backing = files.MakeDir("backing");
    ASSERT_EQ(system(("cp -r " + kExample + "/. " + backing).c_str()), 0);
    for (const auto& [name, target] : c.links) {
      ASSERT_EQ(symlink(target.c_str(),
                        absl::StrCat(backing, "/game/", name).c_str()),
                0);
    }
    const std::string mirror_path = files.MakeDir("mirror");
    std::unique_ptr<file_testing::FuseMirror> mirror;
    const absl::optional<bool> passed = file_testing::RunWithMounts(
        [&] {
          mirror =
              file_testing::FuseMirror::Mount(
                  backing, mirror_path,
                  {.numbering = file_testing::FuseNumbering::kUntilForgotten,
                   .subtype = "sshfs",
                   .follow_links = true})
                  .value_or(nullptr);
          return mirror != nullptr;
        },
        [&] {
          const std::string game = mirror_path + "/game";
          const std::string output = files.Path("out.wab");
          const ProgramRun run =
              RunProgram({"build-bundle",
                          "--input=" + mirror_path + "/managed-install.xml",
                          "--output=" + output},
                         Trust::kExampleRoot, {}, {.seconds = 60});
          std::vector<std::string> reports;
          for (const std::string& folder : c.reported) {
            reports.push_back(absl::StrCat(
                "ERROR: Failed to add the file to the ZIP file ", game, "/",
                folder, ", with error: the folder shows again ", game,
                ", which holds it, without end\n"));
          }
          EXPECT_EQ(run.status, 1);
          EXPECT_THAT(reports, testing::Contains(run.out));
          EXPECT_FALSE(file_util::Exists(output));
          return run.status == 1;
        });
    if (!passed.has_value()) GTEST_SKIP() << "cannot mount a FUSE file system";
    EXPECT_TRUE(*passed);
  }
}

// On a file system whose times have whole seconds (ext4 with small inodes),
// two files that each have a second name outside the game folder exchange
// names, over and over, while the program builds the game: neither the
// folder's times nor the files' link counts show an exchange within one
// second. Every run builds a bundle with each file under one name, as the
// folder was, or fails with a report and writes nothing.
TEST_F(ProgramTest, FilesWithNamesOutsideExchangedOnAWholeSecondClock) {
  constexpr int kRuns = 15;
  const std::string image = scratch_.Path("ext4.img");
  if (system(("(truncate -s 16M " + image + " && mkfs.ext4 -q -F -I 128 " +
              image + ") >/dev/null 2>&1")
                 .c_str()) != 0) {
    GTEST_SKIP() << "cannot make an ext4 image here";
  }
  const ScratchDir disk;
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return system(("mount -o loop " + image + " " + disk.path() +
                       " >/dev/null 2>&1")
                          .c_str()) == 0;
      },
      [&] {
        const std::string config = WriteDeepGame(disk, 0, 0);
        disk.MakeDir("game/pair");
        disk.MakeDir("outside");
        const std::string one = disk.WriteFile("game/pair/one.dat", "one");
        const std::string two = disk.WriteFile("game/pair/two.dat", "two");
        // Files between them in the folder's listing, so that their
        // identifications lie apart, as in a game of many files.
        for (int i = 0; i < 500; ++i) {
          disk.WriteFile(absl::StrCat("game/pair/filler", i, ".dat"), "f");
        }
        if (link(one.c_str(), disk.Path("outside/one.dat").c_str()) != 0 ||
            link(two.c_str(), disk.Path("outside/two.dat").c_str()) != 0) {
          return false;
        }
        const std::string output = disk.Path("out.wab");
        const FilesExchanging exchanging(one, two);
        bool all_sound = true;
        for (int run = 0; run < kRuns; ++run) {
          const ProgramRun result =
              RunProgram({"build-bundle", "--input=" + config,
                          "--output=" + output, "--force"});
          all_sound &= EndedSoundlyWhileExchanged(result, output);
        }
        return all_sound;
      });
  if (!passed.has_value()) {
    GTEST_SKIP() << "cannot mount a loop file system here";
  }
  EXPECT_TRUE(*passed);
}

}  // namespace
}  // namespace torv_kestrane_packaging
