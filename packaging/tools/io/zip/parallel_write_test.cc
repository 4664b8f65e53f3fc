// WriteZip with its files compressed on several threads: the archive is the
// same whatever the number of threads, and a fault leaves nothing behind.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "packaging/tools/io/zip/zip_writer.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using events_testing::EventsOf;
using events_testing::RecordedEvent;
using file_testing::ListDir;
using file_testing::ScratchDir;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using zip_testing::DataDeflatedTo;
using zip_testing::MixedData;
using zip_testing::RandomBytes;
using zip_testing::ReadZipArchive;

using EventList = std::vector<RecordedEvent>;

// Small chunk sizes, so that small fixtures are cut into blocks.
constexpr int64_t kWholeLimit = 64 << 10;
constexpr int64_t kBlockSize = 16 << 10;

CompressionSettings Settings(int threads, int64_t whole_limit = kWholeLimit) {
  CompressionSettings settings;
  settings.threads = threads;
  settings.whole_limit = whole_limit;
  settings.block_size = kBlockSize;
  return settings;
}

// Entry name to contents: empty, stored, deflated, and cut into blocks.
const std::map<std::string, std::string>& GameFiles() {
  static const auto* files = new std::map<std::string, std::string>{
      {"base/empty.bin", ""},
      {"base/one.bin", "x"},
      {"base/noise.bin", RandomBytes(5000, 1)},
      {"base/noise_large.bin", RandomBytes(30000, 2)},
      {"base/text.txt", MixedData(20000, 3)},
      {"base/world.pak", MixedData(300000, 4)},
      {"base/world_noise.pak", RandomBytes(200000, 5)},
  };
  return *files;
}

// Writes the game files under `dir`, all with one time, and the entries
// that pack them with a record.
ZipEntryMap WriteGame(ScratchDir& dir) {
  ZipEntryMap entries;
  const struct timespec time[2] = {{1300000000, 0}, {1300000000, 0}};
  for (const auto& [name, contents] : GameFiles()) {
    const std::string path =
        dir.WriteFile(name.substr(name.find('/') + 1), contents);
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), time, 0), 0);
    ZipEntry entry;
    entry.file_path = path;
    entries[name] = entry;
  }
  ZipEntry record;
  record.kind = ZipEntryKind::kContent;
  record.content = "record";
  entries["BundleConfig.pb"] = record;
  return entries;
}

std::string WriteWith(const CompressionSettings& settings,
                      const ZipEntryMap& entries, const std::string& output) {
  const ScopedCompressionSettingsForTesting scoped(settings);
  const absl::Status status = WriteZip(entries, output, nullptr);
  EXPECT_TRUE(status.ok()) << status;
  return file_util::GetContents(output).value_or("");
}

TEST(ParallelWriteTest, SameArchiveWithOneThreadAndMany) {
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir);
  const std::string output = dir.Path("bundle.wab");

  const std::string one = WriteWith(Settings(1), entries, output);
  std::map<std::string, std::string> expected = GameFiles();
  expected["BundleConfig.pb"] = "record";
  EXPECT_EQ(ReadZipArchive(output), expected);
  for (const int threads : {2, 3, 8, 32}) {
    EXPECT_TRUE(WriteWith(Settings(threads), entries, output) == one)
        << threads << " threads";
  }
}

// Every file is read and compressed once per chunk, whatever decides whether
// it is stored; with one thread, all of it on the writer's thread, without
// handing work to another.
TEST(ParallelWriteTest, EachChunkIsCompressedOnce) {
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir);
  for (const int threads : {1, 8}) {
    const ScopedCompressionSettingsForTesting scoped(Settings(threads));
    std::mutex mu;
    std::map<std::string, int> opened;
    std::set<pthread_t> readers;
    ZipReadHooksForTesting hooks;
    hooks.before_open = [&](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu);
      ++opened[path];
      readers.insert(pthread_self());
    };
    const ScopedZipReadHooksForTesting scoped_hooks(hooks);

    ASSERT_TRUE(WriteZip(entries, dir.Path("bundle.wab"), nullptr).ok());

    std::map<std::string, int> chunks;
    for (const auto& [name, entry] : entries) {
      if (entry.kind != ZipEntryKind::kFile) continue;
      chunks[*entry.file_path] = static_cast<int>(
          PlanChunks(0, GameFiles().at(name).size(), Settings(threads))
              .size());
    }
    EXPECT_EQ(opened, chunks) << threads << " threads";
    if (threads == 1) {
      EXPECT_EQ(readers, std::set<pthread_t>{pthread_self()});
    }
  }
}

// Where the system refuses every new thread, the write is done on the
// writer's own thread.
TEST(ParallelWriteTest, SameArchiveWhenNoThreadCanStart) {
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir);
  const std::string one = WriteWith(Settings(1), entries, dir.Path("one.wab"));
  // The child writes as another user.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

  EXPECT_TRUE(file_testing::RunWithoutThreads([&] {
    pthread_t thread;
    const bool refused =
        pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; },
            nullptr) != 0;
    return refused &&
           WriteWith(Settings(8), entries, dir.Path("many.wab")) == one;
  }));
  EXPECT_EQ(file_util::GetContents(dir.Path("many.wab")).value_or(""), one);
}

// The archive that the zip library writes when it reads and compresses the
// same files itself, with the record at the files' time.
std::string ZipLibraryArchive(const ZipEntryMap& entries,
                              const std::string& path) {
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  for (const auto& [name, entry] : entries) {
    zip_source_t* source =
        entry.kind == ZipEntryKind::kFile
            ? zip_source_file(archive, entry.file_path->c_str(), 0, -1)
            : zip_source_buffer(archive, entry.content->data(),
                                entry.content->size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    EXPECT_GE(index, 0) << name;
    if (entry.kind == ZipEntryKind::kContent) {
      zip_file_set_mtime(archive, index, 1300000000, 0);
    }
  }
  EXPECT_EQ(zip_close(archive), 0);
  return file_util::GetContents(path).value_or("");
}

TEST(ParallelWriteTest, FilesCompressedWholeAreWrittenAsTheZipLibraryWrites) {
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir);
  const std::string expected =
      ZipLibraryArchive(entries, dir.Path("library.zip"));

  for (const int threads : {1, 8}) {
    EXPECT_TRUE(WriteWith(Settings(threads, /*whole_limit=*/1 << 20), entries,
                          dir.Path("bundle.wab")) == expected)
        << threads << " threads";
  }
}

// Files of the largest size that may be stored, whose deflated form is as
// long as they are, or one byte longer and so too long for the library's
// first buffer: the library stores the first and deflates the second, and
// the write must write each as the library does.
TEST(ParallelWriteTest,
     FilesAtTheEdgeOfBeingStoredAreWrittenAsTheZipLibraryWrites) {
  ScratchDir dir;
  const struct timespec time[2] = {{1300000000, 0}, {1300000000, 0}};
  const std::pair<std::string, std::string> files[] = {
      {"stored.bin", DataDeflatedTo(kMaxStoredSize, kMaxStoredSize)},
      {"deflated.bin", DataDeflatedTo(kMaxStoredSize, kMaxStoredSize + 1)},
  };
  ZipEntryMap entries;
  for (const auto& [name, contents] : files) {
    const std::string path = dir.WriteFile(name, contents);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), time, 0), 0);
    ZipEntry entry;
    entry.file_path = path;
    entries["base/" + name] = entry;
  }
  const std::string expected =
      ZipLibraryArchive(entries, dir.Path("library.zip"));

  for (const int threads : {1, 8}) {
    EXPECT_TRUE(WriteWith(Settings(threads), entries,
                          dir.Path("bundle.wab")) == expected)
        << threads << " threads";
  }
  EXPECT_EQ(ReadZipArchive(dir.Path("bundle.wab")),
            (std::map<std::string, std::string>{
                {"base/deflated.bin", files[1].second},
                {"base/stored.bin", files[0].second}}));
}

// The standard output of `command`, and whether it succeeded.
std::pair<std::string, bool> RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", false};
  std::string out;
  char buffer[1 << 16];
  size_t read;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, read);
  }
  return {out, pclose(pipe) == 0};
}

TEST(ParallelWriteTest, BlockEntriesReadBackWithEveryReader) {
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir);
  const std::string output = dir.Path("bundle.wab");
  WriteWith(Settings(8), entries, output);

  for (const char* name : {"base/world.pak", "base/world_noise.pak"}) {
    const std::string& contents = GameFiles().at(name);
    EXPECT_TRUE(ReadZipArchive(output)[name] == contents) << name;
    const auto [python, python_ok] = RunCommand(
        absl::StrCat("python3 -c 'import sys, zipfile; sys.stdout.buffer.write("
                     "zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' ",
                     output, " ", name));
    EXPECT_TRUE(python_ok && python == contents) << name;
    const auto [unzip, unzip_ok] =
        RunCommand(absl::StrCat("unzip -p ", output, " ", name));
    EXPECT_TRUE(unzip_ok && unzip == contents) << name;
  }
  EXPECT_TRUE(RunCommand(absl::StrCat("unzip -tq ", output)).second);
}

// A write with many threads interrupted at a known moment: a file read on a
// worker thread changes or goes, or a signal comes while files are being
// compressed or written.
struct FaultCase {
  const char* name;
  // Installed for the write; `output` is the output path.
  std::function<ZipReadHooksForTesting(const std::string& output)> hooks;
  // Run at the first progress report.
  std::function<void()> at_progress;
  // The status of the write, with `$D` for the game folder.
  std::function<void(const absl::Status&, const std::string& dir)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ParallelWriteFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ParallelWriteFaultTest, LeavesNothingBehind) {
  const FaultCase& c = GetParam();
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir);
  const std::string output = dir.WriteFile("bundle.wab", "old bundle");
  const std::string before = ListDir(dir.path());
  const ScopedCompressionSettingsForTesting settings(Settings(8));
  absl::optional<ScopedZipReadHooksForTesting> hooks;
  if (c.hooks) hooks.emplace(c.hooks(output));
  bool reported = false;

  const absl::Status status = WriteZip(entries, output, [&](int32_t) {
    if (!std::exchange(reported, true) && c.at_progress) c.at_progress();
  });

  c.check(status, dir.path());
  // Nothing new: a removed game file stays removed.
  const std::set<std::string> earlier = absl::StrSplit(before, ',');
  for (absl::string_view name : absl::StrSplit(ListDir(dir.path()), ',')) {
    EXPECT_TRUE(earlier.count(std::string(name))) << name;
  }
  EXPECT_EQ(file_util::GetContents(output).value_or("?"), "old bundle");
}

// Runs `change` on the file named `file` once, from the hook it is set as.
std::function<void(const std::string&)> OnceFor(
    const std::string& file, std::function<void(const std::string&)> change) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [file, change, done](const std::string& path) {
    if (path.size() >= file.size() &&
        path.compare(path.size() - file.size(), file.size(), file) == 0 &&
        !done->exchange(true)) {
      change(path);
    }
  };
}

std::function<void(const absl::Status&, const std::string&)> FileChanged(
    const std::string& file) {
  return [file](const absl::Status& status, const std::string& dir) {
    EXPECT_EQ(EventsOf(status),
              (EventList{{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                          {{"FILE_PATH", absl::StrCat(dir, "/", file)},
                           {"ERROR_MESSAGE",
                            "the file changed while the bundle was being "
                            "written"}}}}));
  };
}

std::function<void(const absl::Status&, const std::string&)> CancelledBy(
    int signal) {
  return [signal](const absl::Status& status, const std::string&) {
    EXPECT_EQ(CancellingSignal(status), signal) << status;
  };
}

FaultCase ChangedFileCase(const char* name, const std::string& file,
                          bool when_opened,
                          std::function<void(const std::string&)> change) {
  return {name,
          [file, when_opened, change](const std::string&) {
            ZipReadHooksForTesting hooks;
            const auto once = OnceFor(file, change);
            if (when_opened) {
              hooks.before_open = once;
            } else {
              hooks.after_read = [once](const std::string& path, int64_t) {
                once(path);
              };
            }
            return hooks;
          },
          nullptr, FileChanged(file)};
}

FaultCase SignalWhileReadingCase(const char* name, int signal) {
  return {name,
          [signal](const std::string&) {
            ZipReadHooksForTesting hooks;
            // To the process, as a user sends it: the thread reading
            // blocks it, and the writer's thread takes it.
            const auto once =
                OnceFor("world.pak", [signal](const std::string&) {
                  kill(getpid(), signal);
                });
            hooks.after_read = [once](const std::string& path, int64_t) {
              once(path);
            };
            return hooks;
          },
          nullptr, CancelledBy(signal)};
}

void Append(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "more", 4), 4);
  close(fd);
}

void Shrink(const std::string& path) {
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
}

void Remove(const std::string& path) { unlink(path.c_str()); }

void SwapForFifo(const std::string& path) {
  unlink(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ParallelWriteFaultTest,
    ::testing::Values(
        ChangedFileCase("SmallFileRemoved", "noise.bin", true, Remove),
        ChangedFileCase("SmallFileGrown", "noise.bin", false, Append),
        ChangedFileCase("WholeFileShrunk", "text.txt", false, Shrink),
        ChangedFileCase("WholeFileSwappedForFifo", "text.txt", true,
                        SwapForFifo),
        ChangedFileCase("BlockFileGrown", "world.pak", false, Append),
        ChangedFileCase("BlockFileShrunk", "world_noise.pak", false, Shrink),
        ChangedFileCase("BlockFileRemoved", "world.pak", true, Remove),
        SignalWhileReadingCase("InterruptWhileCompressing", SIGINT),
        SignalWhileReadingCase("TerminateWhileCompressing", SIGTERM),
        FaultCase{"HangUpWhileWriting", nullptr, [] { raise(SIGHUP); },
                  CancelledBy(SIGHUP)}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace torv_kestrane_packaging
