/*
 * Tests ZipEntries against real files in a ScratchDir: how entries are held, which inputs the Add
 * methods refuse and with which single event, and what Write reads. Each failure test checks the
 * recorded events with EventsOf and that the entry list is left as it was. Tests that involve a
 * fifo wrap the call in ReturnsWithoutBlocking, because opening a fifo to read blocks until a
 * writer opens it. Write tests read the archive back with ReadZipArchive.
 */
#include "packaging/tools/io/zip/zip_entries.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/testdata/unfinished_record.pb.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using events_testing::EventsOf;
using events_testing::RecordedEvent;
using file_testing::ListDir;
using file_testing::ReturnsWithoutBlocking;
using file_testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::torv::kestrane::packaging::testing::UnfinishedRecord;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using zip_testing::ReadZipArchive;

TEST(ZipEntriesTest, HoldsFilesByPathAndContentByValue) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("game.exe", "MZ");
  std::string content = "record";
  ZipEntries entries;

  ASSERT_TRUE(entries.AddFile("base/game.exe", path).ok());
  ASSERT_TRUE(entries.AddContent("a.pb", content).ok());
  // Changing the string after the add shows that AddContent kept a copy, while the file entry
  // keeps only the path that is read when the archive is written.
  content = "changed";

  const ZipEntryMap& map = entries.entries();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("base/game.exe").kind, ZipEntryKind::kFile);
  EXPECT_EQ(map.at("base/game.exe").file_path, path);
  // The kind decides which of file_path and content is set; the other stays nullopt.
  EXPECT_EQ(map.at("base/game.exe").content, absl::nullopt);
  EXPECT_EQ(map.at("a.pb").kind, ZipEntryKind::kContent);
  EXPECT_EQ(map.at("a.pb").file_path, absl::nullopt);
  EXPECT_EQ(map.at("a.pb").content, "record");
}

// A link to a readable file is refused too: the write reads no file through
// a link, so the entry could never be written.
TEST(ZipEntriesTest, RefusesAFileThatIsNotReadableNow) {
  ScratchDir dir;
  dir.MakeDir("folder");
  const std::string fifo = dir.MakeFifo("pipe");
  const std::string link =
      dir.MakeSymlink("link.exe", dir.WriteFile("game.exe", "MZ"));
  // A missing path, a folder, a fifo and a link to a regular file each fail CheckFile with the
  // same NOT_READABLE event naming that path.
  for (const std::string& path :
       {dir.Path("missing.bin"), dir.Path("folder"), fifo, link}) {
    ZipEntries entries;
    absl::Status status;
    ASSERT_TRUE(ReturnsWithoutBlocking(
        fifo, [&] { status = entries.AddFile("base/x", path); }));
    EXPECT_THAT(EventsOf(status),
                ElementsAre(RecordedEvent{
                    EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
                    {{"FILE_PATH", path}}}));
    EXPECT_THAT(entries.entries(), IsEmpty());
  }
}

// A file that cannot be checked because the process ran out of descriptors
// is not called unreadable: the event names the system's error.
TEST(ZipEntriesTest, RunningOutOfDescriptorsBlamesNoFile) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "x");
  ZipEntries entries;
  absl::Status status;
  {
    // While no descriptor is free, the check cannot open the file, so CheckFile reports the
    // system's error instead of calling the file unreadable.
    const file_testing::ScopedNoFreeDescriptors none_left;
    status = entries.AddFile("base/a.bin", path);
  }

  EXPECT_THAT(EventsOf(status),
              ElementsAre(RecordedEvent{
                  EventCode::INTERNAL_UNEXPECTED_EVENT_CODES,
                  {{"ERROR_MESSAGE", "Cannot open file: Too many open files"}}}));
  EXPECT_THAT(entries.entries(), IsEmpty());
  // Once descriptors are free again the same add succeeds, so the failure left nothing under that
  // name.
  EXPECT_TRUE(entries.AddFile("base/a.bin", path).ok());
}

TEST(ZipEntriesTest, RefusesANameAddedTwiceAndKeepsTheFirst) {
  ZipEntries entries;
  ASSERT_TRUE(entries.AddContent("a.pb", "first").ok());

  // try_emplace in AddEntry leaves the existing entry untouched, so "first" is kept.
  EXPECT_THAT(EventsOf(entries.AddContent("a.pb", "second")),
              ElementsAre(RecordedEvent{
                  EventCode::INTERNAL_ZIP_INPUT_FILE_ALREADY_EXISTS,
                  {{"FILE_NAME", "a.pb"}}}));
  ASSERT_EQ(entries.entries().size(), 1u);
  EXPECT_EQ(entries.entries().at("a.pb").content, "first");
}

TEST(ZipEntriesTest, RefusesAnInvalidName) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "a");
  ZipEntries entries;

  // An absolute name, a parent step and an empty segment are each refused by ValidateZipEntryName
  // before the map is touched.
  for (const char* name : {"/abs/a.bin", "base/../a.bin", "base//a.bin"}) {
    EXPECT_THAT(
        EventsOf(entries.AddFile(name, path)),
        ElementsAre(Field(&RecordedEvent::code,
                          EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR)))
        << name;
  }
  EXPECT_THAT(entries.entries(), IsEmpty());
}

// AddFiles adds as AddFile would, one file after another: up to the first
// that fails, whichever check fails.
TEST(ZipEntriesTest, AddFilesStopsAtTheFirstFileThatFails) {
  ScratchDir dir;
  std::vector<FileEntry> files;
  // Many files, so the checks that AddFiles runs in parallel cover a long list; failures must
  // still be reported in list order.
  for (int i = 0; i < 300; ++i) {
    const std::string name = absl::StrCat("f", i, ".bin");
    files.push_back({"base/" + name, dir.WriteFile(name, "x"), absl::nullopt});
  }
  const std::string fifo = dir.MakeFifo("pipe");
  struct Case {
    size_t at;
    FileEntry bad;
    RecordedEvent event;
  };
  // The bad file sits first, in the middle and last; the last one repeats an existing name with a
  // readable path, so it passes CheckFile and fails only in AddEntry.
  const Case cases[] = {
      {0,
       {"base/missing", dir.Path("missing"), absl::nullopt},
       {EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
        {{"FILE_PATH", dir.Path("missing")}}}},
      {150,
       {"base/pipe", fifo, absl::nullopt},
       {EventCode::INTERNAL_ZIP_INPUT_FILE_NOT_READABLE,
        {{"FILE_PATH", fifo}}}},
      {299,
       {"base/f3.bin", files[3].path, absl::nullopt},
       {EventCode::INTERNAL_ZIP_INPUT_FILE_ALREADY_EXISTS,
        {{"FILE_NAME", "base/f3.bin"}}}},
  };
  for (const Case& c : cases) {
    std::vector<FileEntry> with_bad = files;
    // Inserting at index c.at leaves exactly c.at good files before the bad one, and those must
    // all be added.
    with_bad.insert(with_bad.begin() + c.at, c.bad);
    // A later failure is not the one reported.
    with_bad.push_back({"base/gone", dir.Path("gone"), absl::nullopt});
    ZipEntries entries;
    absl::Status status;
    ASSERT_TRUE(ReturnsWithoutBlocking(
        fifo, [&] { status = entries.AddFiles(with_bad); }));

    EXPECT_THAT(EventsOf(status), ElementsAre(c.event)) << c.at;
    // The entries before the failing file are kept, and none after it.
    ASSERT_EQ(entries.entries().size(), c.at) << c.at;
    for (size_t i = 0; i < c.at; ++i) {
      EXPECT_EQ(entries.entries().at(with_bad[i].name).file_path,
                with_bad[i].path);
    }
  }
}

// A file the caller checked is taken as it was identified, without being
// opened again: it is read only when the archive is written.
TEST(ZipEntriesTest, ACheckedFileIsNotOpenedAgain) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "x");
  // The identity is taken before the unlink, so the file is gone by the time it is added.
  const FileIdentity identity = IdentifyPath(path).value();
  ASSERT_EQ(unlink(path.c_str()), 0);
  ZipEntries entries;

  // AddCheckedFile trusts the caller's check and does not look at the disk, so a file that is gone
  // is accepted.
  EXPECT_TRUE(entries.AddCheckedFile("base/a.bin", path, identity).ok());
  // AddFile with an identity still runs CheckFile, whose readability check fails for the missing
  // path.
  EXPECT_FALSE(entries.AddFile("base/b.bin", path, identity).ok());

  ASSERT_EQ(entries.entries().size(), 1u);
  EXPECT_EQ(entries.entries().at("base/a.bin").identity, identity);
  // The duplicate name rule holds for checked files too.
  EXPECT_THAT(EventsOf(entries.AddCheckedFile("base/a.bin", path, identity)),
              ElementsAre(RecordedEvent{
                  EventCode::INTERNAL_ZIP_INPUT_FILE_ALREADY_EXISTS,
                  {{"FILE_NAME", "base/a.bin"}}}));
}

// A file added with what a check read of it is written only when it still
// gives those bytes where the check read them, whether it was added as a
// file or as a checked one.
TEST(ZipEntriesTest, AFileIsWrittenOnlyAsItsCheckReadIt) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("game.exe", "MZ and the rest");
  const FileIdentity identity = IdentifyPath(path).value();
  for (const bool checked : {false, true}) {
    // "MZ and" matches the file's first bytes and "MZ or" does not, so only the first lets the
    // write succeed.
    for (const absl::string_view check_read : {"MZ and", "MZ or"}) {
      SCOPED_TRACE(testing::Message() << checked << " " << check_read);
      auto reads = std::make_shared<ReadDigests>();
      // Records what a check read at offset 0; Write must read the same bytes there.
      reads->Record(0, check_read);
      ZipEntries entries;
      ASSERT_TRUE(
          (checked ? entries.AddCheckedFile("base/game.exe", path, identity,
                                            nullptr, reads)
                   : entries.AddFile("base/game.exe", path, identity, reads))
              .ok());
      const std::string output = dir.Path("bundle.wab");

      const absl::Status status = entries.Write(output, nullptr);

      if (check_read == "MZ and") {
        ASSERT_TRUE(status.ok()) << status;
        EXPECT_EQ(ReadZipArchive(output).at("base/game.exe"),
                  "MZ and the rest");
        // Removing the archive keeps the folder as the failing case expects it, holding only the
        // input.
        ASSERT_EQ(unlink(output.c_str()), 0);
      } else {
        EXPECT_THAT(
            EventsOf(status),
            ElementsAre(RecordedEvent{
                EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                {{"FILE_PATH", path},
                 {"ERROR_MESSAGE",
                  "the file changed while the bundle was being written"}}}));
        // A failed write leaves no archive or partial file in the folder, only the input.
        EXPECT_EQ(ListDir(dir.path()), "game.exe");
      }
    }
  }
}

TEST(ZipEntriesTest, AddFilesKeepsTheIdentityGiven) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "abc");
  FileIdentity expected = *IdentifyPath(path);
  expected.size = 7;  // what the file was when it was checked earlier
  ZipEntries entries;

  ASSERT_TRUE(entries
                  .AddFiles({{"base/a.bin", path, expected},
                             {"base/b.bin", path, absl::nullopt}})
                  .ok());

  // The given identity is kept as it is, not replaced by the file's current size, which is 3 for
  // "abc".
  EXPECT_EQ(entries.entries().at("base/a.bin").identity->size, 7);
  // Without an identity, CheckFile identifies the file as it is now, giving size 3.
  EXPECT_EQ(entries.entries().at("base/b.bin").identity->size, 3);
}

// Files compressed ahead of the write reach it: a file compressed already
// is not read again.
TEST(ZipEntriesTest, WriteTakesTheFilesCompressedAhead) {
  // With one thread a file is read only when its compression is asked for.
  const ScopedCompressionSettingsForTesting one_thread({.threads = 1});
  ScratchDir dir;
  const std::string path = dir.WriteFile("game.exe", "MZ");
  ZipEntries entries;
  ASSERT_TRUE(entries.AddFile("base/game.exe", path).ok());
  ASSERT_TRUE(entries.AddContent("a.pb", "record").ok());
  int opened = 0;
  ZipReadHooksForTesting count_opens;
  // before_open counts every opening of a file for reading during the write.
  count_opens.before_open = [&opened](const std::string&) { ++opened; };
  const ScopedZipReadHooksForTesting hooks(count_opens);
  CompressedFiles ahead;
  // Uses the identity that AddFile recorded, so the file compressed ahead is the same file the
  // entry describes.
  ahead.Add(path, *entries.entries().at("base/game.exe").identity);
  ahead.Start();
  // Asking whether index 0 is stored makes the one thread compress the file now, before Write
  // begins.
  ahead.IsStored(0);
  const std::string output = dir.Path("bundle.wab");

  ASSERT_TRUE(
      entries.Write(output, nullptr, ExistingOutput::kReplace, &ahead).ok());

  EXPECT_EQ(ReadZipArchive(output),
            (std::map<std::string, std::string>{{"a.pb", "record"},
                                                {"base/game.exe", "MZ"}}));
  // Only the compression ahead opened the file; Write took its result without opening the file
  // again.
  EXPECT_EQ(opened, 1);
}

TEST(ZipEntriesTest, AddsARecordInWireFormat) {
  UnfinishedRecord record;
  record.set_name("n");
  record.set_note("x");
  ZipEntries entries;

  // The required name is set, so IsInitialized passes and the record serialises.
  ASSERT_TRUE(entries.AddProto("r.pb", record).ok());

  UnfinishedRecord read;
  ASSERT_TRUE(read.ParseFromString(*entries.entries().at("r.pb").content));
  EXPECT_EQ(read.name(), "n");
  EXPECT_EQ(read.note(), "x");
}

TEST(ZipEntriesTest, RefusesARecordThatCannotBeSerialised) {
  UnfinishedRecord record;  // the required name is unset
  record.set_note("x");
  ZipEntries entries;

  // DebugString shows only the fields that are set, here just the note.
  EXPECT_THAT(
      EventsOf(entries.AddProto("r.pb", record)),
      ElementsAre(RecordedEvent{EventCode::INTERNAL_PROTO_SERIALIZATION_ERROR,
                                {{"PROTO", "note: \"x\"\n"}}}));
  EXPECT_THAT(entries.entries(), IsEmpty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
