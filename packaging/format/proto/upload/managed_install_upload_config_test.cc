/*
 * Checks the chainable setters on the managed install upload record and the records nested in it:
 * file identifiers and attributes, executable commands, lifecycle operations, install and
 * uninstall operations, and registry and firewall operations. Each parameterized case builds one
 * record and compares it with its expected text and, where a number is given, its encoded size in
 * bytes. Unlike in the installer record, texts here are written once set even when empty. An
 * install operation holds execute_file, update_registry and register_firewall_exception in one
 * oneof, so a path setter into one member drops the member set before it. The plain tests after
 * the list cover returned references, passing a record's own parts back in, reading oneof members,
 * texts that are not UTF-8 and unnamed enum values.
 */
#include <vector>

#include "gtest/gtest.h"
#include "packaging/format/proto/testing/record_testing.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::ExecutableCommand;
using ::torv::kestrane::packaging::format::proto::upload::ExecuteFile;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::FileIdentifier;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::LifecycleOperations;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using ::torv::kestrane::packaging::format::proto::upload::
    RegisterFirewallException;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UpdateRegistry;

// The path setter creates the file identifier on the way, so no FileIdentifier has to be built by
// hand.
FileAttribute SkipUpdate(const char* path) {
  return FileAttribute().WithFileIdentifierRelativeFilePath(path).WithAttribute(
      FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE);
}

// The empty record gives an empty text and zero bytes, the base on which the byte counts of the
// other cases are built.
std::vector<RecordCase> Cases() {
  return {
      {"EmptyRecord", [] { return Keep(ManagedInstallUploadConfig()); }, "", 0},
      // package p, version 1, empty lifecycle operations, launch g.exe.
      {"PackageVersionAndLaunchPath",
       [] {
         // 19 is 3 + 3 + 2 + 11: each one-character text takes a tag, a length and the character,
         // and the empty lifecycle record takes a tag and a zero length. The launch command wraps
         // the 7-byte file identifier in two 2-byte headers.
         return Keep(
             ManagedInstallUploadConfig()
                 .WithPackageName("p")
                 .WithVersionName("1")
                 .WithLifecycleOperations(LifecycleOperations())
                 .WithLaunchCommandExecutableFileIdentifierRelativeFilePath(
                     "g.exe"));
       },
       R"pb(package_name: "p"
            version_name: "1"
            lifecycle_operations {}
            launch_command {
              executable_file_identifier { relative_file_path: "g.exe" }
            })pb",
       19},
      {"SetEmptyTextsAreWritten",
       [] {
         // 8 is 2 + 2 + 4: the two empty texts each keep a tag and a zero length, and the launch
         // command wraps its empty arguments in a 2-byte header.
         return Keep(ManagedInstallUploadConfig()
                         .WithPackageName("")
                         .WithVersionName("")
                         .WithLaunchCommandArguments(""));
       },
       R"pb(package_name: ""
            version_name: ""
            launch_command { arguments: "" })pb",
       8},
      {"PathSetterKeepsTheCopiedFields",
       [] {
         // The path setter writes into the launch command already there, so the -a arguments from
         // the whole-record setter stay beside the new file identifier.
         return Keep(
             ManagedInstallUploadConfig()
                 .WithLaunchCommand(ExecutableCommand().WithArguments("-a"))
                 .WithLaunchCommandExecutableFileIdentifierRelativeFilePath(
                     "g.exe"));
       },
       R"pb(launch_command {
              executable_file_identifier { relative_file_path: "g.exe" }
              arguments: "-a"
            })pb",
       std::nullopt},
      {"SubRecordSetterReplacesInsteadOfMerging",
       [] {
         // The second whole-record setter clears the first, leaving only an empty file identifier:
         // its 2 bytes inside a 2-byte launch_command header give 4.
         return Keep(
             ManagedInstallUploadConfig()
                 .WithLaunchCommand(ExecutableCommand().WithArguments("-a"))
                 .WithLaunchCommand(
                     ExecutableCommand().WithExecutableFileIdentifier(
                         FileIdentifier())));
       },
       R"pb(launch_command { executable_file_identifier {} })pb", 4},
      {"LaunchCommandFileIdentifierCopied",
       [] {
         // Setting the identifier by its path copies the given record into a launch command that
         // the setter creates.
         return Keep(ManagedInstallUploadConfig()
                         .WithLaunchCommandExecutableFileIdentifier(
                             FileIdentifier().WithRelativeFilePath("g.exe")));
       },
       R"pb(launch_command {
              executable_file_identifier { relative_file_path: "g.exe" }
            })pb",
       std::nullopt},
      {"AddedFileAttributesKeepCallOrder",
       [] {
         // The same attribute a is added twice and each call appends its own copy. 39 is three
         // 13-byte entries, each an 11-byte attribute inside a 2-byte header.
         const FileAttribute a = SkipUpdate("a.txt");
         return Keep(ManagedInstallUploadConfig()
                         .WithAddedFileAttribute(a)
                         .WithAddedFileAttribute(SkipUpdate("b.txt"))
                         .WithAddedFileAttribute(a));
       },
       R"pb(file_attributes {
              file_identifier { relative_file_path: "a.txt" }
              attribute: FILE_ATTRIBUTE_SKIP_UPDATE
            }
            file_attributes {
              file_identifier { relative_file_path: "b.txt" }
              attribute: FILE_ATTRIBUTE_SKIP_UPDATE
            }
            file_attributes {
              file_identifier { relative_file_path: "a.txt" }
              attribute: FILE_ATTRIBUTE_SKIP_UPDATE
            })pb",
       39},
      {"LifecycleOperationsAddedInOrder",
       [] {
         // Installs and uninstalls live in separate repeated fields, so the uninstall is written
         // after both installs; the calls' order holds only within each field.
         return Keep(
             ManagedInstallUploadConfig()
                 .WithLifecycleOperationsAddedInstallOperation(
                     InstallOperation().WithOperationIdentifier("one"))
                 .WithLifecycleOperationsAddedUninstallOperation(
                     UninstallOperation().WithRequiresElevation(false))
                 .WithLifecycleOperationsAddedInstallOperation(
                     InstallOperation().WithOperationIdentifier("two")));
       },
       R"pb(lifecycle_operations {
              install_operations { operation_identifier: "one" }
              install_operations { operation_identifier: "two" }
              uninstall_operations { requires_elevation: false }
            })pb",
       std::nullopt},
      {"LifecycleOperationsAppended",
       [] {
         // 6 is an empty install operation of 2 bytes plus an uninstall whose true flag takes 2
         // bytes inside a 2-byte header.
         return Keep(LifecycleOperations()
                         .WithAddedInstallOperation(InstallOperation())
                         .WithAddedUninstallOperation(
                             UninstallOperation().WithRequiresElevation(true)));
       },
       R"pb(install_operations {}
            uninstall_operations { requires_elevation: true })pb",
       6},
      // An absent requiresElevation is read as false and still written.
      {"InstallOperationExecuteFile",
       [] {
         // The execute-file path setters make execute_file the current oneof member and fill it in
         // place.
         return Keep(InstallOperation()
                         .WithOperationIdentifier("run")
                         .WithRequiresElevation(false)
                         .WithExecuteFileFileIdentifierRelativeFilePath("s.exe")
                         .WithExecuteFileArguments("/q"));
       },
       R"pb(operation_identifier: "run"
            requires_elevation: false
            execute_file {
              file_identifier { relative_file_path: "s.exe" }
              arguments: "/q"
            })pb",
       std::nullopt},
      {"InstallOperationExecuteFileCopied",
       [] {
         // The identifier path writes into the execute_file set just before it, so its /q
         // arguments are kept.
         return Keep(InstallOperation()
                         .WithExecuteFile(ExecuteFile().WithArguments("/q"))
                         .WithExecuteFileFileIdentifier(
                             FileIdentifier().WithRelativeFilePath("s.exe")));
       },
       R"pb(execute_file {
              file_identifier { relative_file_path: "s.exe" }
              arguments: "/q"
            })pb",
       std::nullopt},
      {"UpdateRegistryPathReplacesExecuteFile",
       [] {
         // The update-registry path makes update_registry current, which drops execute_file and
         // its arguments. 5 is sub_key K in 3 bytes plus a 2-byte header.
         return Keep(InstallOperation()
                         .WithExecuteFile(ExecuteFile().WithArguments("/q"))
                         .WithUpdateRegistrySubKey("K"));
       },
       R"pb(update_registry { sub_key: "K" })pb", 5},
      {"UpdateRegistryPaths",
       [] {
         // String value and dword value share a oneof, so the dword set last replaces the empty
         // string. The dword is written as 0 because it is the present member.
         return Keep(InstallOperation()
                         .WithUpdateRegistryBaseKey(
                             UpdateRegistry::BASE_KEY_LOCAL_MACHINE)
                         .WithUpdateRegistryValueName("N")
                         .WithUpdateRegistryStringValue("")
                         .WithUpdateRegistryDwordValue(0));
       },
       R"pb(update_registry {
              base_key: BASE_KEY_LOCAL_MACHINE
              value_name: "N"
              dword_value: 0
            })pb",
       std::nullopt},
      {"UpdateRegistryCopiedThenFirewallException",
       [] {
         // Setting the firewall exception drops update_registry from the shared oneof, and the
         // path setter then fills the exception just set.
         return Keep(
             InstallOperation()
                 .WithUpdateRegistry(UpdateRegistry().WithSubKey("K"))
                 .WithRegisterFirewallException(RegisterFirewallException())
                 .WithRegisterFirewallExceptionFileIdentifierRelativeFilePath(
                     "g.exe"));
       },
       R"pb(register_firewall_exception {
              file_identifier { relative_file_path: "g.exe" }
            })pb",
       std::nullopt},
      {"FirewallExceptionFileIdentifierCopied",
       [] {
         // The setter makes the exception current and copies an empty identifier into it; 4 is two
         // nested 2-byte headers.
         return Keep(
             InstallOperation().WithRegisterFirewallExceptionFileIdentifier(
                 FileIdentifier()));
       },
       R"pb(register_firewall_exception { file_identifier {} })pb", 4},
      {"ExecuteFileRecord",
       [] {
         // The path setter overwrites the x path of the identifier copied in just before; the
         // empty arguments text is written because it was set.
         return Keep(
             ExecuteFile()
                 .WithFileIdentifier(FileIdentifier().WithRelativeFilePath("x"))
                 .WithFileIdentifierRelativeFilePath("s.exe")
                 .WithArguments(""));
       },
       R"pb(file_identifier { relative_file_path: "s.exe" }
            arguments: "")pb",
       std::nullopt},
      // base_key 4, sub_key K, value_name N, dword_value 0: the zero is
      // written because the oneof member is present.
      {"UpdateRegistryDwordZero",
       [] {
         // 10 is 2 for the base key, 3 each for the one-character sub key and value name, and 2
         // for the zero dword.
         return Keep(UpdateRegistry()
                         .WithBaseKey(UpdateRegistry::BASE_KEY_LOCAL_MACHINE)
                         .WithSubKey("K")
                         .WithValueName("N")
                         .WithDwordValue(0));
       },
       R"pb(base_key: BASE_KEY_LOCAL_MACHINE
            sub_key: "K"
            value_name: "N"
            dword_value: 0)pb",
       10},
      {"UpdateRegistryStringReplacesDword",
       [] {
         // The string in the shared oneof replaces the dword 7; its 7 bytes are a tag, a length
         // and five characters.
         return Keep(
             UpdateRegistry().WithDwordValue(7).WithStringValue("seven"));
       },
       R"pb(string_value: "seven")pb", 7},
      {"UpdateRegistryBaseKeyOutsideTheTable",
       [] {
         // A number with no enum name is kept and written as that number; 99 fits in a one-byte
         // varint, so with the tag the record is 2 bytes.
         return Keep(UpdateRegistry().WithBaseKey(
             static_cast<UpdateRegistry::BaseKey>(99)));
       },
       R"pb(base_key: 99)pb", 2},
      {"RegisterFirewallExceptionRecord",
       [] {
         // The path setter overwrites the relative path of the identifier copied in just before.
         return Keep(
             RegisterFirewallException()
                 .WithFileIdentifier(FileIdentifier().WithRelativeFilePath("x"))
                 .WithFileIdentifierRelativeFilePath("g.exe"));
       },
       R"pb(file_identifier { relative_file_path: "g.exe" })pb", std::nullopt},
      {"UninstallOperationPaths",
       [] {
         // Each later setter reaches deeper than the one before: the whole execute_file, then its
         // identifier, then the identifier's path and the arguments. Each overwrites what the
         // earlier step set, so both /x and x are replaced.
         return Keep(UninstallOperation()
                         .WithRequiresElevation(false)
                         .WithExecuteFile(ExecuteFile().WithArguments("/x"))
                         .WithExecuteFileFileIdentifier(
                             FileIdentifier().WithRelativeFilePath("x"))
                         .WithExecuteFileFileIdentifierRelativeFilePath("u.exe")
                         .WithExecuteFileArguments("/u"));
       },
       R"pb(requires_elevation: false
            execute_file {
              file_identifier { relative_file_path: "u.exe" }
              arguments: "/u"
            })pb",
       std::nullopt},
      // The path a.txt with SKIP_UPDATE is 11 bytes.
      {"FileAttributeSkipUpdate", [] { return Keep(SkipUpdate("a.txt")); },
       R"pb(file_identifier { relative_file_path: "a.txt" }
            attribute: FILE_ATTRIBUTE_SKIP_UPDATE)pb",
       11},
      {"FileAttributeOutsideTheTable",
       [] {
         // 13 is 2 for the empty identifier plus 11 for the attribute: -1 is encoded as a ten-byte
         // varint after a one-byte tag.
         return Keep(
             FileAttribute()
                 .WithFileIdentifier(FileIdentifier())
                 .WithAttribute(static_cast<FileAttribute::Attribute>(-1)));
       },
       R"pb(file_identifier {}
            attribute: -1)pb",
       13},
      {"ExecutableCommandRecord",
       [] {
         return Keep(ExecutableCommand()
                         .WithExecutableFileIdentifier(
                             FileIdentifier().WithRelativeFilePath("x"))
                         .WithExecutableFileIdentifierRelativeFilePath("g.exe")
                         .WithArguments(""));
       },
       R"pb(executable_file_identifier { relative_file_path: "g.exe" }
            arguments: "")pb",
       std::nullopt},
      {"FileIdentifierEmptyPath",
       [] { return Keep(FileIdentifier().WithRelativeFilePath("")); },
       R"pb(relative_file_path: "")pb", 2},
  };
}

class ManagedInstallRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ManagedInstallRecordTest, ReadsBackAsBuilt) {
  ExpectRecordCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Records, ManagedInstallRecordTest,
                         ::testing::ValuesIn(Cases()), RecordCaseName);

// A nested path setter, an appending setter and a oneof path setter on an install operation all
// return the object they were called on.
TEST(ManagedInstallUploadConfigTest, SettersReturnTheOuterRecord) {
  ManagedInstallUploadConfig config;
  EXPECT_EQ(&config.WithLaunchCommandExecutableFileIdentifierRelativeFilePath(
                "g.exe"),
            &config);
  EXPECT_EQ(&config.WithAddedFileAttribute(FileAttribute()), &config);
  InstallOperation operation;
  EXPECT_EQ(&operation.WithUpdateRegistryDwordValue(1), &operation);
}

TEST(ManagedInstallUploadConfigTest, CopiesOfItsOwnPartsAreSafe) {
  ManagedInstallUploadConfig config =
      ManagedInstallUploadConfig()
          .WithLaunchCommandArguments("-a")
          .WithAddedFileAttribute(SkipUpdate("a.txt"));
  // launch_command() and file_attributes(0) refer into config itself. The expected text shows the
  // launch command copied onto itself unchanged and the attribute present twice.
  config.WithLaunchCommand(config.launch_command())
      .WithAddedFileAttribute(config.file_attributes(0));
  EXPECT_TRUE(ReadsBackAs(config, R"pb(
    launch_command { arguments: "-a" }
    file_attributes {
      file_identifier { relative_file_path: "a.txt" }
      attribute: FILE_ATTRIBUTE_SKIP_UPDATE
    }
    file_attributes {
      file_identifier { relative_file_path: "a.txt" }
      attribute: FILE_ATTRIBUTE_SKIP_UPDATE
    })pb"));
}

TEST(ManagedInstallUploadConfigTest, OneofPathSelectsItsMember) {
  // An execute-file path setter makes that member current; the later update-registry path setter
  // switches the case and clears execute_file.
  InstallOperation operation =
      InstallOperation().WithExecuteFileArguments("/q");
  EXPECT_EQ(operation.operation_case(), InstallOperation::kExecuteFile);
  operation.WithUpdateRegistrySubKey("K");
  EXPECT_EQ(operation.operation_case(), InstallOperation::kUpdateRegistry);
  EXPECT_FALSE(operation.has_execute_file());
  // Reading the absent member gives the empty default and changes nothing.
  EXPECT_EQ(operation.execute_file().file_identifier().relative_file_path(),
            "");
  EXPECT_EQ(operation.operation_case(), InstallOperation::kUpdateRegistry);
}

// The records are never parsed, so a path that is not UTF-8 is not refused:
// the library complains in its log and writes the bytes as they are.
TEST(ManagedInstallUploadConfigTest, TextThatIsNotUtf8IsWrittenUnchanged) {
  EXPECT_EQ(FileIdentifier().WithRelativeFilePath("\xFF").SerializeAsString(),
            "\x0A\x01\xFF");
}

TEST(ManagedInstallUploadConfigTest, AttributeNames) {
  // 1 and 2 have names, while 3 and -1 give an empty name instead of failing.
  EXPECT_EQ(FileAttribute::Attribute_Name(1), "FILE_ATTRIBUTE_SKIP_UPDATE");
  EXPECT_EQ(FileAttribute::Attribute_Name(2),
            "FILE_ATTRIBUTE_MODIFIED_ON_DEVICE");
  EXPECT_EQ(FileAttribute::Attribute_Name(3), "");
  EXPECT_EQ(FileAttribute::Attribute_Name(-1), "");
}

}  // namespace
}  // namespace torv_kestrane_packaging
