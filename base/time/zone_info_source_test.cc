/*
 * Tests how ZoneInfoSourceFactory picks a source for a zone name. The fallback built by
 * FakeZoneFiles records each name the factory asks for, and each FactoryCase states the names
 * asked, the kind of source expected and what it reads. The cases expect three things:
 * "Etc/Unknown" is asked as "Etc/GMT", the zone files win when they hold the name, and the
 * embedded America/Los_Angeles entry answers, with one raw WARNING line, only when the files lack
 * the name, also under a "crit:" prefix. Further tests check MemZoneInfoSource, the embedded entry
 * against its recorded MD5, and a full abseil load in a child process.
 */
#include "base/time/zone_info_source.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using absl::time_internal::cctz::ZoneInfoSource;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Everything `source` has left to read.
std::string ReadAll(ZoneInfoSource& source) {
  std::string bytes;
  char buffer[1000];
  // Read returns 0 only when nothing is left, which ends the loop; a partial read appends just its
  // `count` bytes.
  while (size_t count = source.Read(buffer, sizeof(buffer))) {
    bytes.append(buffer, count);
  }
  return bytes;
}

const ZoneInfoEntry& CriticalLosAngeles() {
  // The embedded table is expected to hold exactly one entry, the one these tests read.
  EXPECT_EQ(kCriticalZoneInfoTable.count, 1u);
  return kCriticalZoneInfoTable.entries[0];
}

std::string CriticalLosAngelesBytes() {
  const ZoneInfoEntry& entry = CriticalLosAngeles();
  // Built with an explicit size, so NUL bytes inside the zone data are kept.
  return std::string(reinterpret_cast<const char*>(entry.data), entry.size);
}

// Stands in for abseil's loader from the zone files: knows the zones in
// `files` and records every name it is asked for.
class FakeZoneFiles {
 public:
  explicit FakeZoneFiles(std::map<std::string, std::string> files)
      : files_(std::move(files)) {}

  ZoneInfoFallback AsFallback() {
    // The lambda captures `this`, so this object must outlive the fallback and every call made
    // through it; a name it lacks is still recorded in `asked` before nullptr is returned.
    return [this](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
      asked.push_back(name);
      const auto it = files_.find(name);
      if (it == files_.end()) return nullptr;
      return std::make_unique<MemZoneInfoSource>(it->second.data(),
                                                 it->second.size());
    };
  }

  // Every name passed to the fallback, in call order, repeats included.
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> files_;
};

struct FactoryCase {
  std::string test_name;
  std::string zone;
  std::map<std::string, std::string> zone_files;
  std::vector<std::string> fallback_asked;
  // kNone expects a null source, kFromFiles a source that is not critical and reads `file_data`,
  // and kCritical the embedded entry.
  enum Outcome { kNone, kFromFiles, kCritical } outcome;
  std::string file_data;  // for kFromFiles
};

const std::string kLosAngeles = "America/Los_Angeles";

// In CritPrefixGoesToFilesThenCritical the files hold the zone only without the prefix, so the
// fallback misses on "crit:America/Los_Angeles" and the embedded data must answer; with "mem:" no
// such answer is expected.
const FactoryCase kFactoryCases[] = {
    {"UnknownIsGmt", "Etc/Unknown", {{"Etc/GMT", "gmt data"}}, {"Etc/GMT"},
     FactoryCase::kFromFiles, "gmt data"},
    {"UnknownWithoutGmt", "Etc/Unknown", {}, {"Etc/GMT"}, FactoryCase::kNone,
     ""},
    {"ZoneFilesComeFirst", kLosAngeles, {{kLosAngeles, "system data"}},
     {kLosAngeles}, FactoryCase::kFromFiles, "system data"},
    {"CriticalWhenFilesLackIt", kLosAngeles, {}, {kLosAngeles},
     FactoryCase::kCritical, ""},
    {"CritPrefixGoesToFilesThenCritical", "crit:" + kLosAngeles,
     {{kLosAngeles, "system data"}}, {"crit:" + kLosAngeles},
     FactoryCase::kCritical, ""},
    {"MemPrefixIsNotStrippedForCritical", "mem:" + kLosAngeles, {},
     {"mem:" + kLosAngeles}, FactoryCase::kNone, ""},
    {"UnknownZone", "Europe/Nowhere", {}, {"Europe/Nowhere"},
     FactoryCase::kNone, ""},
    {"CriticalNameMustMatchWhole", "America/Los_Angele", {},
     {"America/Los_Angele"}, FactoryCase::kNone, ""},
};

class ZoneInfoSourceFactoryTest : public testing::TestWithParam<FactoryCase> {
 protected:
  // Raw log lines as the program writes them, with their severity.
  static void SetUpTestSuite() { InstallRawLogHooks(); }
};

TEST_P(ZoneInfoSourceFactoryTest, ChoosesTheSource) {
  const FactoryCase& c = GetParam();
  FakeZoneFiles files(c.zone_files);
  // Only output written while the factory runs is captured, so each outcome can demand exactly
  // what is logged.
  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> source =
      ZoneInfoSourceFactory(c.zone, files.AsFallback());
  const std::string logged = testing::internal::GetCapturedStderr();

  // Compares the whole sequence of names asked, so an extra or repeated lookup fails the case.
  EXPECT_EQ(files.asked, c.fallback_asked);
  const std::string warning =
      "Falling back to critical America/Los_Angeles zoneinfo data";
  switch (c.outcome) {
    case FactoryCase::kNone:
      EXPECT_EQ(source, nullptr);
      EXPECT_THAT(logged, IsEmpty());
      break;
    case FactoryCase::kFromFiles:
      ASSERT_NE(source, nullptr);
      // The kind of source is told by its dynamic type.
      EXPECT_EQ(dynamic_cast<CriticalZoneInfoSource*>(source.get()), nullptr);
      EXPECT_EQ(ReadAll(*source), c.file_data);
      EXPECT_THAT(logged, IsEmpty());
      break;
    case FactoryCase::kCritical:
      ASSERT_NE(source, nullptr);
      EXPECT_NE(dynamic_cast<CriticalZoneInfoSource*>(source.get()), nullptr);
      EXPECT_EQ(ReadAll(*source), CriticalLosAngelesBytes());
      EXPECT_EQ(source->Version(), "");
      // One WARNING line.
      EXPECT_THAT(logged, StartsWith("W"));
      EXPECT_THAT(logged, EndsWith("] RAW: " + warning + "\n"));
      // The first newline is the last character, so the capture holds exactly one line.
      EXPECT_EQ(logged.find('\n'), logged.size() - 1);
      break;
  }
}

// Each case's test_name becomes the test's name, so names must stay unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneInfoSourceFactoryTest, testing::ValuesIn(kFactoryCases),
    [](const auto& info) { return info.param.test_name; });

TEST(MemZoneInfoSourceTest, ReadAndSkipStopAtTheEnd) {
  unsigned char data[50];
  // Byte i holds the value i, so each read can be checked by position.
  for (int i = 0; i < 50; ++i) data[i] = static_cast<unsigned char>(i);
  MemZoneInfoSource source(data, sizeof(data));
  // Skip returns 0 on success; after skipping 4 and reading 6, bytes 4 to 9 have been read.
  EXPECT_EQ(source.Skip(4), 0);
  unsigned char buffer[100] = {};
  EXPECT_EQ(source.Read(buffer, 6), 6u);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[5], 9);

  // 40 bytes remain.
  EXPECT_EQ(source.Read(buffer, 100), 40u);
  // Of the 50 bytes, 10 are consumed, so this read gets bytes 10 to 49 although 100 were asked
  // for.
  EXPECT_EQ(buffer[0], 10);
  EXPECT_EQ(buffer[39], 49);
  EXPECT_EQ(source.Read(buffer, 100), 0u);
  EXPECT_EQ(source.Version(), "");

  MemZoneInfoSource skipping(data + 10, 40);
  // Skipping past the end still returns 0 and leaves nothing to read, and a further skip at the
  // end also returns 0.
  EXPECT_EQ(skipping.Skip(1000), 0);
  EXPECT_EQ(skipping.Read(buffer, 1), 0u);
  EXPECT_EQ(skipping.Skip(1), 0);
}

// Zone data is plain bytes, whatever the pointer type it comes in.
TEST(MemZoneInfoSourceTest, TakesDataOfAnyByteType) {
  const char text[] = "TZif";
  MemZoneInfoSource from_chars(text, 4);
  EXPECT_EQ(ReadAll(from_chars), "TZif");
  const std::string bytes("\x00\xffz", 3);
  MemZoneInfoSource from_string(bytes.data(), bytes.size());
  EXPECT_EQ(ReadAll(from_string), bytes);
  // A null pointer with size 0 reads as empty.
  MemZoneInfoSource empty(nullptr, 0);
  EXPECT_EQ(ReadAll(empty), "");
  EXPECT_EQ(empty.Skip(5), 0);
}

TEST(CriticalZoneInfoTest, EntryIsTheRecordedTzifFile) {
  const ZoneInfoEntry& entry = CriticalLosAngeles();
  EXPECT_STREQ(entry.name, "America/Los_Angeles");
  const std::string bytes = CriticalLosAngelesBytes();
  EXPECT_EQ(bytes.size(), 2852u);
  EXPECT_EQ(bytes.substr(0, 5), "TZif2");
  // A TZif file of version 2 or later ends with a newline-framed POSIX TZ string, here the Pacific
  // rule.
  EXPECT_TRUE(absl::EndsWith(bytes, "\nPST8PDT,M3.2.0,M11.1.0\n"));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // EVP_Digest returns 1 on success and sets digest_size, which must equal the size of the
  // recorded MD5 before the bytes are compared.
  ASSERT_EQ(EVP_Digest(entry.data, entry.size, digest, &digest_size,
                       EVP_md5(), nullptr),
            1);
  ASSERT_EQ(digest_size, sizeof(entry.md5));
  EXPECT_EQ(std::memcmp(digest, entry.md5, sizeof(entry.md5)), 0);
  EXPECT_THAT(std::string(kCriticalZoneInfoRelease), Not(IsEmpty()));
}

// abseil caches every zone it loads for the life of the process, so the
// load without zone files runs in a fresh process of its own.
void LoadLosAngelesWithoutZoneFiles() {
  // Runs in the death test's child, so its exit code and stderr are what the parent checks; codes
  // 2 and 3 tell set-up and load failures apart from success.
  InstallRawLogHooks();
  char folder[] = "/tmp/zoneinfo_empty_XXXXXX";
  if (mkdtemp(folder) == nullptr) _exit(2);
  // Points abseil's zone-file lookup at an empty folder, so only the embedded data can supply the
  // zone.
  setenv("TZDIR", folder, 1);
  absl::TimeZone zone;
  const bool loaded = absl::LoadTimeZone("America/Los_Angeles", &zone);
  // Removed before the result is checked, so neither later exit leaves the folder behind.
  rmdir(folder);
  if (!loaded) _exit(3);
  const absl::Time noon_utc =
      absl::FromCivil(absl::CivilSecond(2024, 7, 1, 12, 0, 0),
                      absl::UTCTimeZone());
  // Noon UTC on 1 July 2024 is 05:00 under Pacific daylight time, UTC-7, so "2024-07-01 05:00 PDT"
  // shows that the loaded zone carries the summer rule.
  fprintf(stderr, "shown as %s\n",
          absl::FormatTime("%Y-%m-%d %H:%M %Z", noon_utc, zone).c_str());
  fflush(stderr);
  // _exit skips stdio flushing, hence the fflush before it.
  _exit(0);
}

TEST(ZoneInfoSourceDeathTest, ProgramLoadsTheCriticalZoneWithoutZoneFiles) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with abseil's
  // zone cache empty.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadLosAngelesWithoutZoneFiles(), testing::ExitedWithCode(0),
              "W[0-9 :.]+zone_info_source\\.cc:[0-9]+\\] RAW: Falling back "
              "to critical America/Los_Angeles zoneinfo data\n"
              "(.|\n)*shown as 2024-07-01 05:00 PDT\n");
}

}  // namespace
}  // namespace torv_kestrane_packaging
