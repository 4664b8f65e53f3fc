/*
 * Table-driven checks that installation, launch, uninstallation and registry-location records keep
 * explicit presence. Each row builds a record with chained setters, and ExpectRecordCase
 * serialises it, reads it back, compares it with the row's text and then checks the row's byte
 * count when one is given. Path setters such as WithInstalledPathRegistryLocationKey create the
 * sub-record they reach into, and later setters on the same path change it in place. A separate
 * test shows that the comparison rejects a written default where nothing is expected.
 */
#include <vector>

#include "gtest/gtest.h"
#include "packaging/format/proto/common/install_config.pb.h"
#include "packaging/format/proto/testing/record_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::common::InstallationDetails;
using ::torv::kestrane::packaging::format::proto::common::LaunchDetails;
using ::torv::kestrane::packaging::format::proto::common::UninstallationDetails;
using ::torv::kestrane::packaging::format::proto::common::
    WindowsRegistryLocation;

// Every field of these records keeps presence: what was set is written,
// whatever its value, and what was not set is absent.
std::vector<RecordCase> Cases() {
  return {
      {"InstallationDetailsSetToDefaults",
       [] {
         // The value name is set through the path after the sub-record is copied in, so the key
         // "K" stays; the 11 bytes count the empty value name and both false flags, none of which
         // is dropped.
         return Keep(InstallationDetails()
                         .WithInstalledPathRegistryLocation(
                             WindowsRegistryLocation().WithKey("K"))
                         .WithInstalledPathRegistryLocationValueName("")
                         .WithRequiresElevation(false)
                         .WithAcceptsCommandLineArguments(false));
       },
       R"pb(installed_path_registry_location { key: "K" value_name: "" }
            requires_elevation: false
            accepts_command_line_arguments: false)pb",
       11},
      {"InstallationDetailsLocationKeyOnly",
       [] {
         // The path setter alone creates the location: key "K" is tag, length and one byte (3),
         // plus the location's own 2-byte header, giving 5.
         return Keep(
             InstallationDetails().WithInstalledPathRegistryLocationKey("K"));
       },
       R"pb(installed_path_registry_location { key: "K" })pb", 5},
      {"LaunchDetailsWithoutArguments",
       [] {
         return Keep(LaunchDetails()
                         .WithLaunchPathRegistryLocationKey("K")
                         .WithLaunchPathRegistryLocationValueName("L")
                         .WithExecutableFilename("g.exe")
                         .WithRequiresElevation(false));
       },
       R"pb(launch_path_registry_location { key: "K" value_name: "L" }
            executable_filename: "g.exe"
            requires_elevation: false)pb",
       std::nullopt},
      {"LaunchDetailsEmptyArguments",
       [] {
         // An empty sub-record and an empty string are each still written as tag and zero length,
         // 2 bytes apiece, 4 in all.
         return Keep(
             LaunchDetails()
                 .WithLaunchPathRegistryLocation(WindowsRegistryLocation())
                 .WithArguments(""));
       },
       R"pb(launch_path_registry_location {}
            arguments: "")pb",
       4},
      {"UninstallationDetailsPaths",
       [] {
         // The later path setter replaces the copied value name "x" with "U" in place, so the
         // read-back shows only "U".
         return Keep(UninstallationDetails()
                         .WithUninstallStringRegistryLocation(
                             WindowsRegistryLocation().WithValueName("x"))
                         .WithUninstallStringRegistryLocationKey("K")
                         .WithUninstallStringRegistryLocationValueName("U")
                         .WithRequiresElevation(false));
       },
       R"pb(uninstall_string_registry_location { key: "K" value_name: "U" }
            requires_elevation: false)pb",
       std::nullopt},
      {"RegistryLocationEmptyTexts",
       [] {
         return Keep(WindowsRegistryLocation().WithKey("").WithValueName(""));
       },
       R"pb(key: "" value_name: "")pb", 4},
      {"NothingSetNothingWritten", [] { return Keep(LaunchDetails()); }, "", 0},
  };
}

class InstallConfigRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(InstallConfigRecordTest, ReadsBackAsBuilt) {
  ExpectRecordCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Records, InstallConfigRecordTest,
                         ::testing::ValuesIn(Cases()), RecordCaseName);

// The read-back comparison tells a written default from an absent field.
TEST(InstallConfigTest, SetDefaultDiffersFromUnset) {
  // An empty key that was set reads back as present, so it does not match empty text.
  EXPECT_FALSE(ReadsBackAs(WindowsRegistryLocation().WithKey(""), ""));
  EXPECT_FALSE(ReadsBackAs(InstallationDetails(), "requires_elevation: false"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
