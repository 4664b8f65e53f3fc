/*
 * Checks the chainable setters on the installer upload record. Each parameterized case builds a
 * record in a lambda and gives the expected text form, and where a number is given, the record's
 * encoded size in bytes. The cases contrast two kinds of setter. Whole sub-record setters replace
 * what was there, and path setters reach into the installation, launch and uninstallation details
 * to overwrite single fields. They also contrast the outer texts, which are dropped when empty,
 * with the fields inside the details, which are written once set even when empty or false. A last
 * test checks that a nested setter hands back the outer record.
 */
#include <vector>

#include "gtest/gtest.h"
#include "packaging/format/proto/common/install_config.pb.h"
#include "packaging/format/proto/testing/record_testing.h"
#include "packaging/format/proto/upload/installer_upload_config.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::common::InstallationDetails;
using ::torv::kestrane::packaging::format::proto::common::LaunchDetails;
using ::torv::kestrane::packaging::format::proto::common::UninstallationDetails;
using ::torv::kestrane::packaging::format::proto::common::
    WindowsRegistryLocation;
using ::torv::kestrane::packaging::format::proto::upload::InstallerUploadConfig;

// Builds a registry location from its two texts; the cases use value names I, L and U so the three
// detail records can be told apart in the expected text.
WindowsRegistryLocation Location(const char* key, const char* value_name) {
  return WindowsRegistryLocation().WithKey(key).WithValueName(value_name);
}

// INSTANTIATE_TEST_SUITE_P below makes one test per entry, named by RecordCaseName.
std::vector<RecordCase> Cases() {
  return {
      // The order of calls with which the installer bundle is built.
      {"AsTheBundleBuilderMakesIt",
       [] {
         return Keep(
             InstallerUploadConfig()
                 .WithPackageName("p")
                 .WithVersionName("1")
                 .WithInstallationDetails(
                     InstallationDetails()
                         .WithInstalledPathRegistryLocation(Location("K", "I"))
                         .WithRequiresElevation(true)
                         .WithAcceptsCommandLineArguments(false))
                 .WithLaunchDetails(
                     LaunchDetails()
                         .WithLaunchPathRegistryLocation(Location("K", "L"))
                         .WithExecutableFilename("g.exe")
                         .WithRequiresElevation(false))
                 .WithUninstallationDetails(
                     UninstallationDetails()
                         .WithUninstallStringRegistryLocation(
                             Location("K", "U"))
                         .WithRequiresElevation(true)));
       },
       R"pb(package_name: "p"
            version_name: "1"
            installation_details {
              installed_path_registry_location { key: "K" value_name: "I" }
              requires_elevation: true
              accepts_command_line_arguments: false
            }
            launch_details {
              launch_path_registry_location { key: "K" value_name: "L" }
              executable_filename: "g.exe"
              requires_elevation: false
            }
            uninstallation_details {
              uninstall_string_registry_location { key: "K" value_name: "U" }
              requires_elevation: true
            })pb",
       std::nullopt},
      // Implicit presence: the empty texts are left out; the empty detail
      // records are written because they were set.
      {"EmptyTextsAreNotWritten",
       [] {
         // 6 is three empty sub-records at two bytes each, a tag and a zero length; the two empty
         // texts add nothing.
         return Keep(InstallerUploadConfig()
                         .WithPackageName("")
                         .WithVersionName("")
                         .WithInstallationDetails(InstallationDetails())
                         .WithLaunchDetails(LaunchDetails())
                         .WithUninstallationDetails(UninstallationDetails()));
       },
       R"pb(installation_details {}
            launch_details {}
            uninstallation_details {})pb",
       6},
      {"DetailSetterReplacesInsteadOfMerging",
       [] {
         // The second WithLaunchDetails copies a whole record over the first, and CopyFrom clears
         // before copying, so the -a arguments are gone rather than merged with g.exe.
         return Keep(InstallerUploadConfig()
                         .WithLaunchDetails(LaunchDetails().WithArguments("-a"))
                         .WithLaunchDetails(
                             LaunchDetails().WithExecutableFilename("g.exe")));
       },
       R"pb(launch_details { executable_filename: "g.exe" })pb", std::nullopt},
      // Explicit presence inside the details survives the outer record.
      {"InstallationDetailsPaths",
       [] {
         return Keep(
             InstallerUploadConfig()
                 .WithInstallationDetailsInstalledPathRegistryLocation(
                     Location("K", "I"))
                 .WithInstallationDetailsInstalledPathRegistryLocationKey("")
                 .WithInstallationDetailsInstalledPathRegistryLocationValueName(
                     "V")
                 .WithInstallationDetailsRequiresElevation(false)
                 .WithInstallationDetailsAcceptsCommandLineArguments(false));
       },
       R"pb(installation_details {
              installed_path_registry_location { key: "" value_name: "V" }
              requires_elevation: false
              accepts_command_line_arguments: false
            })pb",
       13},
      {"LaunchDetailsPaths",
       [] {
         // Each path setter after the whole location overwrites only the field it names: K becomes
         // K2, L becomes an empty value name, and the empty arguments text is written like any
         // other set field.
         return Keep(
             InstallerUploadConfig()
                 .WithLaunchDetailsLaunchPathRegistryLocation(
                     Location("K", "L"))
                 .WithLaunchDetailsLaunchPathRegistryLocationKey("K2")
                 .WithLaunchDetailsLaunchPathRegistryLocationValueName("")
                 .WithLaunchDetailsExecutableFilename("g.exe")
                 .WithLaunchDetailsArguments("")
                 .WithLaunchDetailsRequiresElevation(false));
       },
       R"pb(launch_details {
              launch_path_registry_location { key: "K2" value_name: "" }
              executable_filename: "g.exe"
              arguments: ""
              requires_elevation: false
            })pb",
       std::nullopt},
      {"UninstallationDetailsPaths",
       [] {
         // An empty location is set first and then filled through the key and value-name paths,
         // giving the same record as setting a filled location.
         return Keep(
             InstallerUploadConfig()
                 .WithUninstallationDetailsUninstallStringRegistryLocation(
                     WindowsRegistryLocation())
                 .WithUninstallationDetailsUninstallStringRegistryLocationKey(
                     "K")
                 .WithUninstallationDetailsUninstallStringRegistryLocationValueName(
                     "U")
                 .WithUninstallationDetailsRequiresElevation(true));
       },
       R"pb(uninstallation_details {
              uninstall_string_registry_location { key: "K" value_name: "U" }
              requires_elevation: true
            })pb",
       std::nullopt},
  };
}

class InstallerRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(InstallerRecordTest, ReadsBackAsBuilt) { ExpectRecordCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Records, InstallerRecordTest,
                         ::testing::ValuesIn(Cases()), RecordCaseName);

// A setter for a three-level path returns the outer config, not the sub-record it wrote into, so
// path setters and top-level setters can be mixed in one chain.
TEST(InstallerUploadConfigTest, SettersReturnTheOuterRecord) {
  InstallerUploadConfig config;
  EXPECT_EQ(&config.WithLaunchDetailsLaunchPathRegistryLocationKey("K"),
            &config);
  EXPECT_EQ(&config.WithPackageName("p"), &config);
}

}  // namespace
}  // namespace torv_kestrane_packaging
