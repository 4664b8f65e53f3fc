/*
 * Checks ListChainableSetters against the real bundle and upload records and against small schemas
 * built at run time. The family test lists, for each record, every setter name in order. Names
 * join the field path in UpperCamelCase, repeated fields carry "Added", and a singular
 * sub-record's own setter comes just before the setters that reach inside it. One test checks that
 * a setter's path holds every field from the record down to the field it sets. The refusal tests
 * build schemas in a private descriptor pool and check that the error message names the offending
 * field or the clashing setter name.
 */
#include "packaging/format/setters_plugin/chainable_setters.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/common/install_config.pb.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/installer_upload_config.pb.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"

namespace torv_kestrane_packaging {
namespace {

namespace common = ::torv::kestrane::packaging::format::proto::common;
namespace upload = ::torv::kestrane::packaging::format::proto::upload;

using ::google::protobuf::Descriptor;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A failed listing is itself a test failure that prints the status, and it yields an empty list,
// so the caller's ElementsAreArray fails as well instead of reading a bad value.
std::vector<std::string> SetterNames(const Descriptor& record) {
  absl::StatusOr<std::vector<ChainableSetter>> setters =
      ListChainableSetters(record);
  EXPECT_TRUE(setters.ok()) << setters.status();
  std::vector<std::string> names;
  if (setters.ok()) {
    for (const ChainableSetter& setter : *setters) names.push_back(setter.name);
  }
  return names;
}

// One record and its setter names, in the order ListChainableSetters must give them.
struct FamilyCase {
  const Descriptor* record;
  std::vector<std::string> names;
};

// The complete family over the bundle and upload records, in order.
TEST(ListChainableSettersTest, NamesEverySettablePathOfEveryRecord) {
  // A record reached inside another lists its setters again from its own root. ExecuteFile's
  // "WithFileIdentifierRelativeFilePath" thus appears under InstallOperation as
  // "WithExecuteFileFileIdentifierRelativeFilePath", with the path through execute_file in front.
  const FamilyCase cases[] = {
      {upload::BundleConfig::descriptor(),
       {"WithTorvPublishingTool", "WithTorvPublishingToolVersion", "WithType"}},
      {upload::TorvPublishingTool::descriptor(), {"WithVersion"}},
      {upload::ManagedInstallUploadConfig::descriptor(),
       {"WithPackageName", "WithVersionName", "WithAddedFileAttribute",
        "WithLifecycleOperations",
        "WithLifecycleOperationsAddedInstallOperation",
        "WithLifecycleOperationsAddedUninstallOperation", "WithLaunchCommand",
        "WithLaunchCommandExecutableFileIdentifier",
        "WithLaunchCommandExecutableFileIdentifierRelativeFilePath",
        "WithLaunchCommandArguments"}},
      {upload::LifecycleOperations::descriptor(),
       {"WithAddedInstallOperation", "WithAddedUninstallOperation"}},
      {upload::InstallOperation::descriptor(),
       {"WithOperationIdentifier", "WithRequiresElevation", "WithExecuteFile",
        "WithExecuteFileFileIdentifier",
        "WithExecuteFileFileIdentifierRelativeFilePath",
        "WithExecuteFileArguments", "WithUpdateRegistry",
        "WithUpdateRegistryBaseKey", "WithUpdateRegistrySubKey",
        "WithUpdateRegistryValueName", "WithUpdateRegistryDwordValue",
        "WithUpdateRegistryStringValue", "WithRegisterFirewallException",
        "WithRegisterFirewallExceptionFileIdentifier",
        "WithRegisterFirewallExceptionFileIdentifierRelativeFilePath"}},
      {upload::ExecuteFile::descriptor(),
       {"WithFileIdentifier", "WithFileIdentifierRelativeFilePath",
        "WithArguments"}},
      {upload::UpdateRegistry::descriptor(),
       {"WithBaseKey", "WithSubKey", "WithValueName", "WithDwordValue",
        "WithStringValue"}},
      {upload::RegisterFirewallException::descriptor(),
       {"WithFileIdentifier", "WithFileIdentifierRelativeFilePath"}},
      {upload::UninstallOperation::descriptor(),
       {"WithRequiresElevation", "WithExecuteFile",
        "WithExecuteFileFileIdentifier",
        "WithExecuteFileFileIdentifierRelativeFilePath",
        "WithExecuteFileArguments"}},
      {upload::FileAttribute::descriptor(),
       {"WithFileIdentifier", "WithFileIdentifierRelativeFilePath",
        "WithAttribute"}},
      {upload::ExecutableCommand::descriptor(),
       {"WithExecutableFileIdentifier",
        "WithExecutableFileIdentifierRelativeFilePath", "WithArguments"}},
      {upload::FileIdentifier::descriptor(), {"WithRelativeFilePath"}},
      {upload::InstallerUploadConfig::descriptor(),
       {"WithPackageName",
        "WithVersionName",
        "WithInstallationDetails",
        "WithInstallationDetailsInstalledPathRegistryLocation",
        "WithInstallationDetailsInstalledPathRegistryLocationKey",
        "WithInstallationDetailsInstalledPathRegistryLocationValueName",
        "WithInstallationDetailsRequiresElevation",
        "WithInstallationDetailsAcceptsCommandLineArguments",
        "WithLaunchDetails",
        "WithLaunchDetailsLaunchPathRegistryLocation",
        "WithLaunchDetailsLaunchPathRegistryLocationKey",
        "WithLaunchDetailsLaunchPathRegistryLocationValueName",
        "WithLaunchDetailsExecutableFilename",
        "WithLaunchDetailsArguments",
        "WithLaunchDetailsRequiresElevation",
        "WithUninstallationDetails",
        "WithUninstallationDetailsUninstallStringRegistryLocation",
        "WithUninstallationDetailsUninstallStringRegistryLocationKey",
        "WithUninstallationDetailsUninstallStringRegistryLocationValueName",
        "WithUninstallationDetailsRequiresElevation"}},
      {common::InstallationDetails::descriptor(),
       {"WithInstalledPathRegistryLocation",
        "WithInstalledPathRegistryLocationKey",
        "WithInstalledPathRegistryLocationValueName", "WithRequiresElevation",
        "WithAcceptsCommandLineArguments"}},
      {common::LaunchDetails::descriptor(),
       {"WithLaunchPathRegistryLocation", "WithLaunchPathRegistryLocationKey",
        "WithLaunchPathRegistryLocationValueName", "WithExecutableFilename",
        "WithArguments", "WithRequiresElevation"}},
      {common::UninstallationDetails::descriptor(),
       {"WithUninstallStringRegistryLocation",
        "WithUninstallStringRegistryLocationKey",
        "WithUninstallStringRegistryLocationValueName",
        "WithRequiresElevation"}},
      {common::WindowsRegistryLocation::descriptor(),
       {"WithKey", "WithValueName"}},
  };
  // The expected lists add up to 90 (3+1+10+2+15+3+5+2+5+3+3+1+20+5+6+4+2), so dropping a case or
  // a name from the table makes the test fail, not only a change in the generated names.
  size_t total = 0;
  for (const FamilyCase& c : cases) {
    // Failures inside the loop report which record was being checked.
    SCOPED_TRACE(c.record->full_name());
    EXPECT_THAT(SetterNames(*c.record), ElementsAreArray(c.names));
    total += c.names.size();
  }
  EXPECT_EQ(total, 90u);
}

TEST(ListChainableSettersTest, PathEndsAtTheFieldItSets) {
  absl::StatusOr<std::vector<ChainableSetter>> setters =
      ListChainableSetters(*upload::ManagedInstallUploadConfig::descriptor());
  ASSERT_TRUE(setters.ok()) << setters.status();
  // Index 8 is the third setter under launch_command: 6 is WithLaunchCommand, 7 adds
  // executable_file_identifier and 8 adds relative_file_path. The ASSERT_EQ guards the index
  // before the path is read.
  const ChainableSetter& setter = (*setters)[8];
  ASSERT_EQ(setter.name,
            "WithLaunchCommandExecutableFileIdentifierRelativeFilePath");
  std::vector<std::string> path;
  for (const auto* field : setter.path) path.push_back(field->name());
  EXPECT_THAT(path,
              ElementsAreArray({"launch_command", "executable_file_identifier",
                                "relative_file_path"}));
}

// Schemas that no setter rule covers are refused with a message, so protoc
// fails with that message instead of the plugin looping or guessing.
class RefusedSchemaTest : public ::testing::Test {
 protected:
  // Parses a FileDescriptorProto from text, builds it into pool_ and returns the named message.
  // The reference points into pool_, so it is valid only while the fixture lives.
  const Descriptor& Record(const char* file_text, const char* name) {
    google::protobuf::FileDescriptorProto file;
    EXPECT_TRUE(
        google::protobuf::TextFormat::ParseFromString(file_text, &file));
    const google::protobuf::FileDescriptor* built = pool_.BuildFile(file);
    EXPECT_NE(built, nullptr);
    return *built->FindMessageTypeByName(name);
  }

  // Each test gets its own pool, so the "t" schemas never mix with the generated records or with
  // each other.
  google::protobuf::DescriptorPool pool_;
};

// Node.next is a singular Node, so following singular sub-records from Node never ends. The error
// must name the field where the loop closes.
TEST_F(RefusedSchemaTest, RecordThatContainsItself) {
  const Descriptor& node = Record(R"pb(
                                    name: "t.proto"
                                    package: "t"
                                    syntax: "proto3"
                                    message_type {
                                      name: "Node"
                                      field {
                                        name: "next"
                                        number: 1
                                        label: LABEL_OPTIONAL
                                        type: TYPE_MESSAGE
                                        type_name: ".t.Node"
                                      }
                                    })pb",
                                  "Node");
  absl::StatusOr<std::vector<ChainableSetter>> setters =
      ListChainableSetters(node);
  EXPECT_EQ(setters.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(setters.status().message(), HasSubstr("t.Node.next"));
}

// A repeated string has no setter rule. The message gives the field's full name and the reason.
TEST_F(RefusedSchemaTest, RepeatedScalar) {
  const Descriptor& tags = Record(R"pb(
                                    name: "t.proto"
                                    package: "t"
                                    syntax: "proto3"
                                    message_type {
                                      name: "Tags"
                                      field {
                                        name: "tags"
                                        number: 1
                                        label: LABEL_REPEATED
                                        type: TYPE_STRING
                                      }
                                    })pb",
                                  "Tags");
  EXPECT_THAT(ListChainableSetters(tags).status().message(),
              HasSubstr("t.Tags.tags: a repeated scalar"));
}

// Both clashing names come from Outer's own fields: the path a then b, and the field a_b.
TEST_F(RefusedSchemaTest, TwoPathsWithOneName) {
  // a_b and a.b both give WithAB.
  const Descriptor& outer = Record(
      R"pb(
        name: "t.proto"
        package: "t"
        syntax: "proto3"
        message_type {
          name: "Inner"
          field { name: "b" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
        }
        message_type {
          name: "Outer"
          field {
            name: "a"
            number: 1
            label: LABEL_OPTIONAL
            type: TYPE_MESSAGE
            type_name: ".t.Inner"
          }
          field { name: "a_b" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL }
        })pb",
      "Outer");
  // Only the clashing name is checked, not which of the two paths is listed first.
  EXPECT_THAT(ListChainableSetters(outer).status().message(),
              HasSubstr("two field paths give the setter WithAB"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
