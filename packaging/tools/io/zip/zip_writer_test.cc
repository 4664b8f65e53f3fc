#include "packaging/tools/io/zip/zip_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/types/optional.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using events_testing::EventsOf;
using events_testing::RecordedEvent;
using file_testing::BlockedFifoWriter;
using file_testing::ListDir;
using file_testing::NamesTouchedBy;
using file_testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using zip_testing::ReadZipArchive;

using Arguments = std::map<std::string, std::string>;
using EventList = std::vector<RecordedEvent>;

ZipEntry FileEntry(std::string path) {
  ZipEntry entry;
  entry.kind = ZipEntryKind::kFile;
  entry.file_path = std::move(path);
  return entry;
}

ZipEntry ContentEntry(std::string content) {
  ZipEntry entry;
  entry.kind = ZipEntryKind::kContent;
  entry.content = std::move(content);
  return entry;
}

ZipEntry KindOnly(ZipEntryKind kind) {
  ZipEntry entry;
  entry.kind = kind;
  return entry;
}

// Every file and folder under `root` (relative path to contents, "/" for a
// folder), to show that a failed write changed nothing on disk.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = item.path().string();
    const std::string relative = path.substr(root.size());
    tree[relative] =
        item.is_directory() ? "/" : file_util::GetContents(path).value_or("?");
  }
  return tree;
}

TEST(WriteZipTest, WritesEveryEntryWithItsBytes) {
  ScratchDir dir;
  std::string binary;
  for (int i = 0; i < 1 << 20; ++i) binary.push_back(static_cast<char>(i * 7));
  const std::string record("\x0a\x00\x10\x02", 4);
  ZipEntryMap entries;
  entries["BundleConfig.pb"] = ContentEntry(record);
  entries["empty.txt"] = ContentEntry("");
  entries["base/a.txt"] = FileEntry(dir.WriteFile("a.txt", "alpha"));
  entries["base/deep/er/big.bin"] = FileEntry(dir.WriteFile("big.bin", binary));
  entries["base/empty.bin"] = FileEntry(dir.WriteFile("empty.bin", ""));
  const std::string output = dir.Path("bundle.wab");

  const absl::Status status = WriteZip(entries, output, nullptr);

  ASSERT_TRUE(status.ok()) << status;
  const std::map<std::string, std::string> expected = {
      {"BundleConfig.pb", record}, {"empty.txt", ""},
      {"base/a.txt", "alpha"},     {"base/deep/er/big.bin", binary},
      {"base/empty.bin", ""},
  };
  EXPECT_EQ(ReadZipArchive(output), expected);
}

TEST(WriteZipTest, ReplacesAnExistingOutputOnSuccess) {
  ScratchDir dir;
  const std::string output = dir.WriteFile("bundle.wab", "not an archive");
  ZipEntryMap entries;
  entries["a.txt"] = ContentEntry("alpha");

  ASSERT_TRUE(WriteZip(entries, output, nullptr).ok());

  EXPECT_EQ(ReadZipArchive(output),
            (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
  EXPECT_EQ(ListDir(dir.path()), "bundle.wab");
}

// Percentages reported while writing `entry_count` small entries.
std::vector<int32_t> ProgressOf(int entry_count) {
  ScratchDir dir;
  ZipEntryMap entries;
  for (int i = 0; i < entry_count; ++i) {
    entries[absl::StrCat("e", i)] = ContentEntry("x");
  }
  std::vector<int32_t> reported;
  const absl::Status status =
      WriteZip(entries, dir.Path("bundle.wab"),
               [&reported](int32_t percent) { reported.push_back(percent); });
  EXPECT_TRUE(status.ok()) << status;
  return reported;
}

TEST(WriteZipTest, ReportsTruncatedPercentagesUpToTheEnd) {
  // Each entry is an equal share; two thirds are 66, not 67.
  EXPECT_THAT(ProgressOf(3), ElementsAre(0, 33, 66, 100));
}

TEST(WriteZipTest, EndsAtOneHundredWhenTheLastStepIsBelowOnePercent) {
  // With 300 entries libzip's last report is below 100%: it skips the end.
  const std::vector<int32_t> reported = ProgressOf(300);
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.front(), 0);
  EXPECT_EQ(reported.back(), 100);
  for (size_t i = 1; i < reported.size(); ++i) {
    EXPECT_LT(reported[i - 1], reported[i]) << "at call " << i;
  }
}

TEST(WriteZipTest, ReportsNoProgressAfterAFailure) {
  ScratchDir dir;
  ZipEntryMap entries;
  entries["gone.bin"] = FileEntry(dir.WriteFile("gone.bin", "going"));
  // The file goes once the write has started.
  ZipReadHooksForTesting remove_on_open;
  remove_on_open.before_open = [](const std::string& path) {
    unlink(path.c_str());
  };
  const ScopedZipReadHooksForTesting hooks(remove_on_open);
  std::vector<int32_t> reported;

  EXPECT_FALSE(
      WriteZip(entries, dir.Path("bundle.wab"), [&reported](int32_t percent) {
        reported.push_back(percent);
      }).ok());
  EXPECT_THAT(reported, ElementsAre(0));
}

// A failing write. `$D` in the texts stands for the scratch folder, which
// holds game/a.bin and out/bundle.wab (an earlier output) beforehand.
struct FailureCase {
  const char* name;
  std::string output;
  // The entries besides one good in-memory entry; none for the first row.
  std::vector<std::pair<std::string, ZipEntry>> entries;
  EventList events;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteZipFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteZipFailureTest, ReportsEventsAndChangesNothingOnDisk) {
  const FailureCase& c = GetParam();
  ScratchDir dir;
  dir.MakeDir("game");
  dir.WriteFile("game/a.bin", "game bytes");
  dir.MakeDir("out");
  dir.WriteFile("out/bundle.wab", "earlier output");
  const auto expand = [&dir](const std::string& text) {
    return absl::StrReplaceAll(text, {{"$D", dir.path()}});
  };
  ZipEntryMap entries;
  if (!c.entries.empty()) entries["good.txt"] = ContentEntry("good");
  for (const auto& [name, entry] : c.entries) {
    ZipEntry expanded = entry;
    if (expanded.file_path) expanded.file_path = expand(*expanded.file_path);
    entries[name] = expanded;
  }
  EventList expected;
  for (const auto& [code, arguments] : c.events) {
    Arguments expanded;
    for (const auto& [key, value] : arguments) expanded[key] = expand(value);
    expected.push_back({code, expanded});
  }
  const std::map<std::string, std::string> before = Snapshot(dir.path());

  const absl::Status status = WriteZip(entries, expand(c.output), nullptr);

  EXPECT_EQ(EventsOf(status), expected);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

const char kOut[] = "$D/out/bundle.wab";

INSTANTIATE_TEST_SUITE_P(
    Failures, WriteZipFailureTest,
    ::testing::Values(
        FailureCase{
            "NoEntries", kOut, {}, {{EventCode::INTERNAL_ZIP_NO_ENTRIES, {}}}},
        FailureCase{"OutputUnderAFile",
                    "$D/game/a.bin/bundle.wab",
                    {{"b", ContentEntry("b")}},
                    {{EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                      {{"FILE_PATH", "$D/game/a.bin/bundle.wab"},
                       {"ERROR_MESSAGE", "Read error: Not a directory"}}}}},
        FailureCase{"OutputIsAFolder",
                    "$D/out",
                    {{"b", ContentEntry("b")}},
                    {{EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                      {{"FILE_PATH", "$D/out"},
                       {"ERROR_MESSAGE", "Operation not supported"}}}}},
        FailureCase{"OutputFolderMissing",
                    "$D/missing/bundle.wab",
                    {{"b", ContentEntry("b")}},
                    {{EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                      {{"FILE_PATH", "$D/missing/bundle.wab"},
                       {"ERROR_MESSAGE",
                        "Failure to create temporary file: No such file or "
                        "directory"}}}}},
        FailureCase{"FileEntryWithoutPath",
                    kOut,
                    {{"b", KindOnly(ZipEntryKind::kFile)}},
                    {{EventCode::INTERNAL_ZIP_MISSING_FILE_PATH,
                      {{"DEST_FILE_PATH", "b"}}},
                     {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                      {{"FILE_PATH", kOut}}}}},
        FailureCase{"ContentEntryWithoutContent",
                    kOut,
                    {{"b", KindOnly(ZipEntryKind::kContent)}},
                    {{EventCode::INTERNAL_ZIP_MISSING_FILE_CONTENT,
                      {{"DEST_FILE_PATH", "b"}}},
                     {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                      {{"FILE_PATH", kOut}}}}},
        // Skipping it would leave the entry out of an archive reported as
        // written.
        FailureCase{
            "UnknownKind",
            kOut,
            {{"b", ContentEntry("b")}, {"c", KindOnly(ZipEntryKind{7})}},
            {{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
              {{"FILE_PATH", "c"}, {"ERROR_MESSAGE", "Unknown entry kind"}}},
             {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
              {{"FILE_PATH", kOut}}}}},
        FailureCase{
            "NameClimbingOut",
            kOut,
            {{"base/../../x", ContentEntry("x")}},
            {{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
              {{"FILE_PATH", "base/../../x"},
               {"ERROR_MESSAGE",
                "Invalid entry name: not a relative path without empty, "
                "\".\" or \"..\" elements"}}},
             {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
              {{"FILE_PATH", kOut}}}}},
        FailureCase{"SourceUnderAFile",
                    kOut,
                    {{"b", FileEntry("$D/game/a.bin/b")}},
                    {{EventCode::INTERNAL_ZIP_SOURCE_CREATION_ERROR,
                      {{"DEST_FILE_PATH", "b"},
                       {"SRC_FILE_PATH", "$D/game/a.bin/b"},
                       {"ERROR_MESSAGE", "Read error: Not a directory"}}},
                     {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                      {{"FILE_PATH", kOut}}}}},
        // A file entry that does not say what its file must be is what its
        // file is when the write starts; a missing one is found then.
        FailureCase{"SourceGone",
                    kOut,
                    {{"b", FileEntry("$D/game/gone.bin")}},
                    {{EventCode::INTERNAL_ZIP_SOURCE_CREATION_ERROR,
                      {{"DEST_FILE_PATH", "b"},
                       {"SRC_FILE_PATH", "$D/game/gone.bin"},
                       {"ERROR_MESSAGE",
                        "Read error: No such file or directory"}}},
                     {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                      {{"FILE_PATH", kOut}}}}},
        FailureCase{"SourceIsAFolder",
                    kOut,
                    {{"b", FileEntry("$D/game")}},
                    {{EventCode::INTERNAL_ZIP_SOURCE_CREATION_ERROR,
                      {{"DEST_FILE_PATH", "b"},
                       {"SRC_FILE_PATH", "$D/game"},
                       {"ERROR_MESSAGE", "Not a regular file"}}},
                     {EventCode::INTERNAL_ZIP_ENTRIES_ADDITION_ERROR,
                      {{"FILE_PATH", kOut}}}}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return std::string(info.param.name);
    });

TEST(WriteZipTest, OutputFolderRemovedWhileWritingLeavesNothingBehind) {
  ScratchDir dir;
  const std::string out = dir.MakeDir("out");
  const std::string output = dir.Path("out/bundle.wab");
  ZipEntryMap entries;
  entries["a.txt"] = ContentEntry("alpha");
  // The first report comes once libzip has made its temporary file.
  const auto remove_folder = [&out](int32_t) {
    std::filesystem::remove_all(out);
  };

  const absl::Status status = WriteZip(entries, output, remove_folder);

  EXPECT_EQ(EventsOf(status),
            (EventList{{EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                        {{"FILE_PATH", output},
                         {"ERROR_MESSAGE",
                          "Renaming temporary file failed: No such file or "
                          "directory"}}}}));
  EXPECT_EQ(ListDir(dir.path()), "");
}

// The names of the entries of the archive at `path`, in the archive's order,
// and the time of each as it was stored.
std::vector<std::pair<std::string, time_t>> EntryOrderAndTimes(
    const std::string& path) {
  std::vector<std::pair<std::string, time_t>> entries;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    entries.emplace_back(stat.name, stat.mtime);
  }
  zip_discard(archive);
  return entries;
}

TEST(WriteZipTest, WritesEntriesInByteOrderOfNamesWithTheFilesTimes) {
  ScratchDir dir;
  // Zip times have a resolution of two seconds.
  const std::string older = dir.WriteFile("older", "o");
  const std::string newer = dir.WriteFile("newer", "n");
  const struct timespec t1[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct timespec t2[2] = {{1200000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, older.c_str(), t1, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, newer.c_str(), t2, 0), 0);
  ZipEntryMap entries;
  for (const char* name : {"base/\xc3\xa9", "base/Z", "base/a", "B.pb"}) {
    entries[name] = ContentEntry(name);
  }
  entries["base/b"] = FileEntry(older);
  entries["a.pb"] = FileEntry(newer);
  const std::string output = dir.Path("bundle.wab");

  ASSERT_TRUE(WriteZip(entries, output, nullptr).ok());

  // Records take the newest file's time; files keep their own.
  EXPECT_THAT(EntryOrderAndTimes(output),
              ElementsAre(Pair("B.pb", 1200000000), Pair("a.pb", 1200000000),
                          Pair("base/Z", 1200000000),
                          Pair("base/a", 1200000000),
                          Pair("base/b", 1000000000),
                          Pair("base/\xc3\xa9", 1200000000)));
}

// A write interrupted at its first progress report: by a signal, or by a
// bundle that appears at the output path. Unnamed and named archive files
// alike leave the output folder as it was.
struct InterruptionCase {
  const char* name;
  bool named_archive_file;
  ExistingOutput existing;
  // Run at the first progress report, with the output path.
  std::function<void(const std::string& output)> interrupt;
  // The status of the write.
  std::function<void(const absl::Status&, const std::string& output)> check;
  // The output's contents afterwards.
  std::string after;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.name; }

class WriteZipInterruptionTest
    : public ::testing::TestWithParam<InterruptionCase> {};

TEST_P(WriteZipInterruptionTest, LeavesTheOutputFolderAsItWas) {
  const InterruptionCase& c = GetParam();
  const ScopedArchiveFileSystemForTesting named(
      ArchiveFileSystemForTesting{.unnamed_files = !c.named_archive_file});
  ScratchDir dir;
  const std::string output = dir.Path("bundle.wab");
  ZipEntryMap entries;
  entries["a.txt"] = FileEntry(dir.WriteFile("a.txt", "alpha"));
  bool interrupted = false;

  const absl::Status status =
      WriteZip(entries, output, [&](int32_t) {
        if (!std::exchange(interrupted, true)) c.interrupt(output);
      }, c.existing);

  c.check(status, output);
  EXPECT_EQ(ListDir(dir.path()), "a.txt,bundle.wab");
  EXPECT_EQ(file_util::GetContents(output).value_or("?"), c.after);
}

void Raise(int signal) { raise(signal); }

InterruptionCase SignalCase(const char* name, int signal, bool named) {
  return {name, named, ExistingOutput::kReplace,
          [signal](const std::string& output) {
            ASSERT_TRUE(file_util::SetContents(output, "old bundle").ok());
            Raise(signal);
          },
          [signal](const absl::Status& status, const std::string&) {
            EXPECT_EQ(CancellingSignal(status), signal) << status;
          },
          "old bundle"};
}

InterruptionCase AppearedCase(const char* name, bool named) {
  return {name, named, ExistingOutput::kKeep,
          [](const std::string& output) {
            ASSERT_TRUE(file_util::SetContents(output, "other bundle").ok());
          },
          [](const absl::Status& status, const std::string& output) {
            EXPECT_EQ(EventsOf(status),
                      (EventList{{EventCode::OUTPUT_WAB_FILE_ALREADY_EXISTS,
                                  {{"FILE_PATH", output}}}}));
          },
          "other bundle"};
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, WriteZipInterruptionTest,
    ::testing::Values(SignalCase("Interrupt", SIGINT, false),
                      SignalCase("Terminate", SIGTERM, false),
                      SignalCase("HangUp", SIGHUP, false),
                      SignalCase("InterruptNamed", SIGINT, true),
                      AppearedCase("BundleAppeared", false),
                      AppearedCase("BundleAppearedNamed", true)),
    [](const ::testing::TestParamInfo<InterruptionCase>& info) {
      return std::string(info.param.name);
    });

// A signal that comes while the archive is put in place is held: either the
// archive is in place and the write succeeded, or nothing was put in place
// and the write reports the signal; never both.
struct CommitSignalCase {
  const char* name;
  bool named_archive_file;
  ExistingOutput existing;
  // Another run's bundle appears at the output path with the signal.
  bool bundle_appears;
  // The signal that the write reports; 0 when it succeeds.
  int reported;
};

void PrintTo(const CommitSignalCase& c, std::ostream* os) { *os << c.name; }

class WriteZipCommitSignalTest
    : public ::testing::TestWithParam<CommitSignalCase> {};

TEST_P(WriteZipCommitSignalTest, EitherCommitsOrReportsTheSignal) {
  const CommitSignalCase& c = GetParam();
  const ScopedArchiveFileSystemForTesting named(
      ArchiveFileSystemForTesting{.unnamed_files = !c.named_archive_file});
  ScratchDir dir;
  const std::string output = dir.Path("bundle.wab");
  ASSERT_TRUE(file_util::SetContents(output, "old bundle").ok());
  ZipEntryMap entries;
  entries["a.txt"] = FileEntry(dir.WriteFile("a.txt", "alpha"));
  const ScopedArchiveCommitHookForTesting hook([&](const std::string&) {
    if (c.bundle_appears) {
      ASSERT_TRUE(file_util::SetContents(output, "other bundle").ok());
    }
    raise(SIGTERM);
  });

  const absl::Status status = WriteZip(entries, output, nullptr, c.existing);

  EXPECT_EQ(CancellingSignal(status).value_or(0), c.reported) << status;
  EXPECT_EQ(status.ok(), c.reported == 0) << status;
  if (c.reported == 0) {
    EXPECT_EQ(ReadZipArchive(output),
              (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
  } else {
    EXPECT_EQ(file_util::GetContents(output).value_or("?"), "other bundle");
  }
  EXPECT_EQ(ListDir(dir.path()), "a.txt,bundle.wab");
}

INSTANTIATE_TEST_SUITE_P(
    Commits, WriteZipCommitSignalTest,
    ::testing::Values(
        CommitSignalCase{"Replaced", false, ExistingOutput::kReplace, false,
                         0},
        CommitSignalCase{"ReplacedNamed", true, ExistingOutput::kReplace,
                         false, 0},
        CommitSignalCase{"ReplacedOverAnother", false,
                         ExistingOutput::kReplace, true, 0},
        CommitSignalCase{"KeptAndAppeared", false, ExistingOutput::kKeep, true,
                         SIGTERM},
        CommitSignalCase{"KeptAndAppearedNamed", true, ExistingOutput::kKeep,
                         true, SIGTERM}),
    [](const ::testing::TestParamInfo<CommitSignalCase>& info) {
      return std::string(info.param.name);
    });

// A commit that keeps the output, and succeeds, in a folder where nothing
// else appears.
TEST(WriteZipTest, ASignalAtAKeepingCommitComesTooLate) {
  for (const bool named_archive_file : {false, true}) {
    const ScopedArchiveFileSystemForTesting named(
        ArchiveFileSystemForTesting{.unnamed_files = !named_archive_file});
    ScratchDir dir;
    const std::string output = dir.Path("bundle.wab");
    ZipEntryMap entries;
    entries["a.txt"] = ContentEntry("alpha");
    const ScopedArchiveCommitHookForTesting hook(
        [](const std::string&) { raise(SIGINT); });

    EXPECT_TRUE(WriteZip(entries, output, nullptr, ExistingOutput::kKeep).ok());

    EXPECT_EQ(ReadZipArchive(output),
              (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    EXPECT_EQ(ListDir(dir.path()), "bundle.wab");
  }
}

// A signal at the very end of a write: at libzip's last progress report,
// after its own last look at whether to stop but before the archive is put
// in place, it still cancels the write, which leaves the earlier output;
// once the archive is in place, it comes too late and the write succeeds.
TEST(WriteZipTest, ASignalAtTheEndCancelsOnlyWhatIsNotInPlace) {
  struct Case {
    const char* name;
    // Small entries: with 3, libzip reports the end itself; with 300 its
    // last report comes at 99%, and the write reports the end once the
    // archive is in place.
    int entry_count;
    bool after_commit;
  };
  const Case cases[] = {
      {"at the end, before the commit", 3, false},
      {"after the commit", 300, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string output = dir.WriteFile("bundle.wab", "old bundle");
    ZipEntryMap entries;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < c.entry_count; ++i) {
      entries[absl::StrCat("e", i)] = ContentEntry("x");
      expected[absl::StrCat("e", i)] = "x";
    }
    bool committed = false;
    const ScopedArchiveCommitHookForTesting hook(
        [&](const std::string&) { committed = true; });
    bool raised = false;

    const absl::Status status = WriteZip(entries, output, [&](int32_t percent) {
      if (!raised && committed == c.after_commit &&
          (percent == 100 || committed)) {
        raised = true;
        raise(SIGTERM);
      }
    });

    ASSERT_TRUE(raised) << c.name;
    if (c.after_commit) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status;
      EXPECT_EQ(ReadZipArchive(output), expected) << c.name;
    } else {
      EXPECT_EQ(CancellingSignal(status), SIGTERM) << c.name << ": " << status;
      EXPECT_EQ(file_util::GetContents(output).value_or("?"), "old bundle")
          << c.name;
    }
    EXPECT_EQ(ListDir(dir.path()), "bundle.wab") << c.name;
  }
}

// Files compressed ahead of the write, as the bundle's game files are while
// their names are checked, are taken by the write only when they are
// exactly its file entries, in their order, each with its identity; any
// others it compresses itself, and the archive holds the right bytes under
// every name either way.
TEST(WriteZipTest, TakesFilesCompressedAheadOnlyWhenTheyAreItsOwn) {
  // With one thread a file is read only when its compression is asked for,
  // so that every reading of it shows.
  const ScopedCompressionSettingsForTesting one_thread({.threads = 1});
  struct Case {
    const char* name;
    // The files compressed ahead, in order: "a", "b", or "a'" for a as it
    // was before it was rewritten.
    std::vector<std::string> ahead;
    // Whether the entries say what their files must be.
    bool identified;
    // Whether the write takes the files compressed ahead.
    bool taken;
  };
  const Case cases[] = {
      {"its own files", {"a", "b"}, true, true},
      {"in another order", {"b", "a"}, true, false},
      {"one missing", {"a"}, true, false},
      {"one rewritten since", {"a'", "b"}, true, false},
      {"entries that do not say what their files must be", {"a", "b"}, false,
       false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string a = dir.WriteFile("a.bin", "the first alpha");
    const FileIdentity a_before = *IdentifyPath(a);
    ASSERT_TRUE(file_util::SetContents(a, "alpha").ok());
    const std::string b = dir.WriteFile("b.bin", "bravo");
    const std::map<std::string, FileToCompress> files = {
        {"a", {a, *IdentifyPath(a), nullptr, nullptr}},
        {"b", {b, *IdentifyPath(b), nullptr, nullptr}},
        {"a'", {a, a_before, nullptr, nullptr}}};
    ZipEntryMap entries;
    for (const auto& [name, path] : {std::pair{"a", a}, std::pair{"b", b}}) {
      ZipEntry entry = FileEntry(path);
      if (c.identified) entry.identity = files.at(name).identity;
      entries[absl::StrCat("base/", name, ".bin")] = entry;
    }
    entries["r.pb"] = ContentEntry("record");
    std::map<std::string, int> opened;
    ZipReadHooksForTesting count_opens;
    count_opens.before_open = [&opened](const std::string& path) {
      ++opened[path];
    };
    const ScopedZipReadHooksForTesting hooks(count_opens);
    CompressedFiles ahead;
    for (const std::string& name : c.ahead) {
      ahead.Add(files.at(name).path, files.at(name).identity);
    }
    ahead.Start();
    // The first one is compressed before the write starts.
    ahead.IsStored(0);
    const std::string output = dir.Path("bundle.wab");

    const absl::Status status =
        WriteZip(entries, output, nullptr, ExistingOutput::kReplace, &ahead);

    ASSERT_TRUE(status.ok()) << c.name << ": " << status;
    EXPECT_EQ(ReadZipArchive(output),
              (std::map<std::string, std::string>{{"base/a.bin", "alpha"},
                                                  {"base/b.bin", "bravo"},
                                                  {"r.pb", "record"}}))
        << c.name;
    // Taken, it is not read again.
    EXPECT_EQ(opened[std::string(ahead.file(0).path)], c.taken ? 1 : 2)
        << c.name;
  }
}

// A game file that cannot be opened because the process ran out of
// descriptors is fine: the archive is what failed, for want of them.
TEST(WriteZipTest, RunningOutOfDescriptorsBlamesNoFile) {
  ScratchDir dir;
  ZipEntryMap entries;
  entries["base/a.bin"] = FileEntry(dir.WriteFile("a.bin", "alpha"));
  const std::string output = dir.Path("bundle.wab");
  absl::optional<file_testing::ScopedNoFreeDescriptors> none_left;
  ZipReadHooksForTesting hooks;
  hooks.before_open = [&](const std::string&) {
    if (!none_left.has_value()) none_left.emplace();
  };
  absl::Status status;
  {
    const ScopedZipReadHooksForTesting scoped_hooks(hooks);
    status = WriteZip(entries, output, nullptr);
    none_left.reset();
  }

  EXPECT_EQ(EventsOf(status),
            (EventList{{EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                        {{"FILE_PATH", output},
                         {"ERROR_MESSAGE",
                          "Read error: Too many open files"}}}}));
  EXPECT_EQ(ListDir(dir.path()), "a.bin");
}

TEST(WriteZipTest, AFileThatChangedIsNamedAndNothingIsWritten) {
  ScratchDir dir;
  const std::string game = dir.WriteFile("game.bin", "game bytes");
  ZipEntryMap entries;
  entries["base/game.bin"] = FileEntry(game);
  ZipReadHooksForTesting grow;
  grow.after_read = [](const std::string& path, int64_t) {
    ASSERT_TRUE(file_util::SetContents(path, "game bytes, and more").ok());
  };
  const ScopedZipReadHooksForTesting hooks(grow);

  const absl::Status status =
      WriteZip(entries, dir.Path("bundle.wab"), nullptr);

  EXPECT_EQ(EventsOf(status),
            (EventList{{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                        {{"FILE_PATH", game},
                         {"ERROR_MESSAGE",
                          "the file changed while the bundle was being "
                          "written"}}}}));
  EXPECT_EQ(ListDir(dir.path()), "game.bin");
}

// A game file of a folder held open is opened below that folder, through no
// link, by the compression started ahead of the write as by the write's
// own: a link to a FIFO outside the game folder, on which another program
// waits to write, put in the file's place just before it is opened, is not
// followed. The FIFO is never opened and its writer stays blocked, and the
// build fails naming the file as changed.
TEST(WriteZipTest, NeverOpensAFifoThatALinkInAGameFilesPlaceLeadsTo) {
  for (const bool compressed_ahead : {true, false}) {
    SCOPED_TRACE(compressed_ahead ? "compressed ahead"
                                  : "compressed by the write");
    ScratchDir dir;
    const std::string root = dir.MakeDir("game");
    const std::string game = dir.WriteFile("game/a.bin", "game bytes");
    const std::string outside = dir.MakeDir("outside");
    const std::string fifo = dir.MakeFifo("outside/pipe");
    const ConfinedFolder folder(
        root, open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ZipEntry entry = FileEntry(game);
    entry.identity = *IdentifyPath(game);
    entry.folder = &folder;
    ZipEntryMap entries;
    entries["base/a.bin"] = entry;
    std::atomic<int> opened{0};
    ZipReadHooksForTesting swap;
    swap.before_open = [&](const std::string& path) {
      if (path != game || opened.fetch_add(1) > 0) return;
      ASSERT_EQ(unlink(game.c_str()), 0);
      ASSERT_EQ(symlink(fifo.c_str(), game.c_str()), 0);
    };
    const ScopedZipReadHooksForTesting hooks(swap);
    const BlockedFifoWriter writer(fifo);
    CompressedFiles ahead;
    absl::Status status;

    const std::set<std::string> touched = NamesTouchedBy(outside, [&] {
      if (compressed_ahead) {
        ahead.Add(game, *entry.identity, &folder);
        ahead.Start();
        ahead.IsStored(0);
      }
      status = WriteZip(entries, dir.Path("bundle.wab"), nullptr,
                        ExistingOutput::kReplace,
                        compressed_ahead ? &ahead : nullptr);
    });

    EXPECT_EQ(EventsOf(status),
              (EventList{{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                          {{"FILE_PATH", game},
                           {"ERROR_MESSAGE",
                            "the file changed while the bundle was being "
                            "written"}}}}));
    // Once: taken from the compression ahead, it is not opened again.
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(touched, std::set<std::string>{});
    EXPECT_FALSE(writer.got_through());
    EXPECT_EQ(ListDir(dir.path()), "game,outside");
  }
}

TEST(ValidateZipEntryNameTest, AcceptsRelativeNames) {
  for (const char* name : {"a", "BundleConfig.pb", "base/dir/file.bin", "..a",
                           "a..", ".hidden/x", "a\\b", "base/ü.txt"}) {
    EXPECT_TRUE(ValidateZipEntryName(name).ok()) << name;
  }
  EXPECT_TRUE(ValidateZipEntryName(std::string(65535, 'n')).ok());
}

TEST(ValidateZipEntryNameTest, RefusesNamesThatCannotBeStoredAsGiven) {
  const std::string kElements =
      "Invalid entry name: not a relative path without empty, \".\" or "
      "\"..\" elements";
  const std::pair<std::string, std::string> cases[] = {
      {"", kElements},
      {"/a", kElements},
      {"a/", kElements},
      {"a//b", kElements},
      {".", kElements},
      {"./a", kElements},
      {"a/./b", kElements},
      {"..", kElements},
      {"../a", kElements},
      {"a/..", kElements},
      {std::string("a\0b", 3), "Invalid entry name: contains a NUL byte"},
      {std::string(65536, 'n'), "Invalid entry name: longer than 65535 bytes"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(EventsOf(ValidateZipEntryName(name)),
              (EventList{{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                          {{"FILE_PATH", name}, {"ERROR_MESSAGE", message}}}}))
        << name.substr(0, 10);
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
