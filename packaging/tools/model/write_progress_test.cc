/*
 * Tests the two functions of the progress bar: ProgressBar through a table of percentages and
 * widths, and WriteBundleToDiskWithProgress through whole writes of small bundles. Each write runs
 * in a forked child whose standard output is either a raw pseudo-terminal or a pipe, and the
 * parent collects every byte the child printed. The bar's frames are then compared byte for byte
 * with strings built by Frame. The cases cover a terminal, a pipe, a bundle without game files, a
 * write that fails after its last frame, and a write that fails before its first frame.
 */
#include "packaging/tools/model/write_progress.h"

#include <errno.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/upload/tool_version.h"
#include "packaging/tools/cli/output_test_util.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::SizeIs;
using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using file_testing::ListDir;
using file_testing::ScratchDir;

// Each expected bar is the integer part of percent / 100 × width: 37% of 20 gives 7.4, so 7 "="
// and 13 spaces; 4% gives 0.8, so no "="; 5% gives exactly 1.
TEST(ProgressBarTest, FillsTheIntegerPartOfTheShare) {
  struct Case {
    int percent;
    int width;
    std::string bar;
  };
  const Case cases[] = {
      {0, 20, std::string(20, ' ')},
      {4, 20, std::string(20, ' ')},
      {5, 20, "=" + std::string(19, ' ')},
      {37, 20, std::string(7, '=') + std::string(13, ' ')},
      {99, 20, std::string(19, '=') + " "},
      {100, 20, std::string(20, '=')},
      {50, 3, "=  "},
      // Out of range: the nearer end, never a longer or shorter bar.
      {-5, 20, std::string(20, ' ')},
      {250, 20, std::string(20, '=')},
      {50, 0, ""},
  };
  // The streamed message names the failing case, since the table has no case names.
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressBar(c.percent, c.width), c.bar)
        << c.percent << "% of " << c.width;
  }
}

// A bundle of `count` small game files in `dir`.
ManagedInstallBundle BundleWithGameFiles(const ScratchDir& dir, int count) {
  GameFileList files;
  for (int i = 0; i < count; ++i) {
    const std::string name = absl::StrCat("f", i, ".bin");
    // Each file holds its own name, such as "f0.bin", and is packed under "base/", so every
    // entry's bytes differ from the others'.
    files.emplace_back(dir.WriteFile(name, name), "base/" + name);
  }
  return ManagedInstallBundle(
      BundleConfig()
          .WithType(BundleConfig::TORV_MANAGED)
          .WithTorvPublishingToolVersion(kToolVersion),
      ManagedInstallUploadConfig().WithPackageName("p"), std::move(files));
}

// What a child process printed on its standard output, here a terminal or a
// pipe, while it ran `body` on a console of its own.
struct ChildRun {
  std::string printed;
  bool succeeded = false;  // `body` returned OK
};

enum class StandardOutput { kTerminal, kPipe };

// Runs `body` in a forked child, so that the bar's check of whether standard output is a terminal
// sees the descriptor given here and not the test's own output.
ChildRun RunWithStandardOutputOn(StandardOutput kind,
                                 const std::function<absl::Status()>& body) {
  int reading = -1;
  int writing = -1;
  if (kind == StandardOutput::kTerminal) {
    EXPECT_EQ(openpty(&reading, &writing, nullptr, nullptr, nullptr), 0);
    // No output processing: the test sees the bytes the program wrote.
    termios settings;
    EXPECT_EQ(tcgetattr(writing, &settings), 0);
    cfmakeraw(&settings);
    EXPECT_EQ(tcsetattr(writing, TCSANOW, &settings), 0);
  } else {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    reading = fds[0];
    writing = fds[1];
  }
  // Both buffers are flushed before the fork; otherwise text still buffered in the parent would be
  // printed a second time by the child.
  std::cout.flush();
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(reading);
    // Only the child's standard output is redirected; its standard error stays the test's.
    dup2(writing, STDOUT_FILENO);
    close(writing);
    // The child ends with _exit, which flushes nothing, so std::cout is flushed by hand; _exit
    // also keeps the forked copy of the test framework from running its own teardown.
    const bool ok = body().ok();
    std::cout.flush();
    _exit(ok ? 0 : 1);
  }
  // The parent must close its copy of the writing end; otherwise the read loop would never see the
  // end of the output.
  close(writing);
  ChildRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(reading, buffer, sizeof(buffer));
    if (count > 0) {
      run.printed.append(buffer, static_cast<size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of the pipe, or EIO once the terminal's last user left
    }
  }
  close(reading);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal, or exiting with any status other than 0, counts as not succeeded.
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Builds the exact bytes of one Draw call, including the leading carriage return.
std::string Frame(const std::string& cells, int percent) {
  return absl::StrCat("\rBuilding bundle: [", cells, "] ", percent, "%");
}

class WriteBundleToDiskWithProgressTest : public ::testing::Test {
 protected:
  ScopedProgramLogSettings log_settings_;
  ScratchDir dir_;
};

TEST_F(WriteBundleToDiskWithProgressTest, DrawsTheBarOnATerminal) {
  // Three game files and two records: five equal shares.
  const ManagedInstallBundle bundle = BundleWithGameFiles(dir_, 3);
  const std::string output = dir_.Path("game.wab");

  const ChildRun run = RunWithStandardOutputOn(StandardOutput::kTerminal, [&] {
    ConsoleOutput console;
    return WriteBundleToDiskWithProgress(bundle, output, console);
  });

  EXPECT_TRUE(run.succeeded);
  // A 0% frame comes first, then one frame per equal share of the five entries: 20% of 20 cells is
  // 4 "=", 40% is 8, and so on up to all 20.
  EXPECT_EQ(run.printed,
            Frame("                    ", 0) + Frame("====                ", 20) +
                Frame("========            ", 40) +
                Frame("============        ", 60) +
                Frame("================    ", 80) +
                Frame("====================", 100));
  // The five entries are the three game files and the two records.
  EXPECT_THAT(zip_testing::ReadZipArchive(output), SizeIs(5));
}

TEST_F(WriteBundleToDiskWithProgressTest, BarOfManyFilesEndsAtOneHundred) {
  // With 150 entries libzip stops short of 100%.
  const ManagedInstallBundle bundle = BundleWithGameFiles(dir_, 148);
  const std::string output = dir_.Path("game.wab");

  const ChildRun run = RunWithStandardOutputOn(StandardOutput::kTerminal, [&] {
    ConsoleOutput console;
    return WriteBundleToDiskWithProgress(bundle, output, console);
  });

  EXPECT_TRUE(run.succeeded);
  // SkipEmpty drops the empty piece that comes before the first "\r".
  const std::vector<std::string> frames =
      absl::StrSplit(run.printed, '\r', absl::SkipEmpty());
  ASSERT_GE(frames.size(), 2u);
  int previous = -1;
  for (const std::string& frame : frames) {
    int percent = -1;
    // rfind(' ') points at the space before the number; sscanf skips that space and stops at "%".
    ASSERT_EQ(sscanf(frame.c_str() + frame.rfind(' '), "%d", &percent), 1)
        << frame;
    EXPECT_EQ("\r" + frame, Frame(ProgressBar(percent, 20), percent));
    // Percentages must rise strictly from frame to frame, so no value may repeat.
    EXPECT_GT(percent, previous) << frame;
    previous = percent;
  }
  EXPECT_EQ("\r" + frames.back(), Frame(std::string(20, '='), 100));
}

// The console, except that the first message removes `folder` before it is
// made. The bar's first frame comes once libzip has made its temporary file
// in the output folder, so the write fails at its very end, when libzip
// renames that file.
class FolderRemovingConsole : public Output {
 public:
  explicit FolderRemovingConsole(std::string folder)
      : folder_(std::move(folder)) {}

  bool IsTerminal() override { return console_.IsTerminal(); }
  Progress NewProgress(const std::string& description,
                       int64_t max_count) override {
    return console_.NewProgress(description, max_count);
  }
  Message NewInfoMessage(SourceLocation location) override {
    // The folder is removed at the first info message, which on a terminal is the first frame;
    // clearing `folder_` makes sure this happens only once.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    folder_.clear();
    return console_.NewInfoMessage(location);
  }
  Message NewWarningMessage(SourceLocation location) override {
    return console_.NewWarningMessage(location);
  }

 private:
  std::string folder_;
  ConsoleOutput console_;
};

TEST_F(WriteBundleToDiskWithProgressTest, FailedWriteEndsTheBarLine) {
  const ManagedInstallBundle bundle = BundleWithGameFiles(dir_, 3);
  const std::string out = dir_.MakeDir("out");

  const ChildRun run = RunWithStandardOutputOn(StandardOutput::kTerminal, [&] {
    FolderRemovingConsole console(out);
    return WriteBundleToDiskWithProgress(bundle, out + "/game.wab", console);
  });

  EXPECT_FALSE(run.succeeded);
  // The trailing "\n" is written by End after the failed status, and follows the last frame
  // directly.
  EXPECT_EQ(run.printed,
            Frame("                    ", 0) + Frame("====                ", 20) +
                Frame("========            ", 40) +
                Frame("============        ", 60) +
                Frame("================    ", 80) +
                Frame("====================", 100) + "\n");
  // The removed folder is not made again by the failed write.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(WriteBundleToDiskWithProgressTest, PrintsNothingOnAPipe) {
  const ManagedInstallBundle bundle = BundleWithGameFiles(dir_, 3);
  const std::string output = dir_.Path("game.wab");

  const ChildRun run = RunWithStandardOutputOn(StandardOutput::kPipe, [&] {
    ConsoleOutput console;
    return WriteBundleToDiskWithProgress(bundle, output, console);
  });

  EXPECT_TRUE(run.succeeded);
  // On a pipe, Draw returns at once and End has no drawn bar to finish, so not even a newline is
  // printed.
  EXPECT_EQ(run.printed, "");
  EXPECT_THAT(zip_testing::ReadZipArchive(output), SizeIs(5));
}

TEST_F(WriteBundleToDiskWithProgressTest, NoBarWithoutGameFiles) {
  const ManagedInstallBundle bundle = BundleWithGameFiles(dir_, 0);
  const std::string output = dir_.Path("game.wab");

  const ChildRun run = RunWithStandardOutputOn(StandardOutput::kTerminal, [&] {
    ConsoleOutput console;
    return WriteBundleToDiskWithProgress(bundle, output, console);
  });

  EXPECT_TRUE(run.succeeded);
  EXPECT_EQ(run.printed, "");
  // With no game files, no progress callback is passed at all; the archive holds only the two
  // records.
  EXPECT_THAT(zip_testing::ReadZipArchive(output), SizeIs(2));
}

TEST_F(WriteBundleToDiskWithProgressTest, FailureBeforeTheBarPrintsNothing) {
  const ManagedInstallBundle bundle = BundleWithGameFiles(dir_, 2);
  // The file is removed after the bundle listing it was made, so the write of that bundle fails.
  std::filesystem::remove(dir_.Path("f1.bin"));

  const ChildRun run = RunWithStandardOutputOn(StandardOutput::kTerminal, [&] {
    ConsoleOutput console;
    return WriteBundleToDiskWithProgress(bundle, dir_.Path("game.wab"),
                                         console);
  });

  EXPECT_FALSE(run.succeeded);
  // No frame was drawn before the failure, so End adds no newline either.
  EXPECT_EQ(run.printed, "");
  // Only the remaining game file is left in the folder: the failed write left neither an archive
  // nor a temporary file there.
  EXPECT_EQ(ListDir(dir_.path()), "f0.bin");
}

}  // namespace
}  // namespace torv_kestrane_packaging
