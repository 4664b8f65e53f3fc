/*
 * Tests the managed-install config reader against a complete example config and against edited
 * copies of it. ZebReaderTest writes each edited or hand-built text to a scratch file owned by its
 * ScratchConfig and reads that file back. Variant cases must read successfully and pass a per-case
 * check on the fields; broken cases must fail with exactly their listed events. Further tests
 * cover moving a read config, absent lifecycle operations, files that cannot be read, and
 * OrderedOperationMap's order, copy and move behaviour on its own.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/testing/record_testing.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UpdateRegistry;
using ::torv_kestrane_packaging::events_testing::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;
using ::torv_kestrane_packaging::file_testing::ScratchDir;
using ::torv_kestrane_packaging::xml_testing::Edits;
using ::torv_kestrane_packaging::xml_testing::ElementEvent;
using ::torv_kestrane_packaging::xml_testing::Event;
using ::torv_kestrane_packaging::xml_testing::ExpectUnreadableConfigEvents;
using ::torv_kestrane_packaging::xml_testing::InvalidValue;
using ::torv_kestrane_packaging::xml_testing::MissingElement;
using ::torv_kestrane_packaging::xml_testing::ReadFixture;
using ::torv_kestrane_packaging::xml_testing::ScratchConfig;

// A relative path to the example config: the full-config tests read it directly, and ReadEdited
// uses it as the base text for every edit.
constexpr char kFullConfig[] = "testdata/managed_config.xml";

// Reads the complete example config with `edits` applied, from a file of its
// own; "$path" in an expected argument stands for that file's path.
class ZebReaderTest : public ::testing::Test {
 protected:
  // Writes the example with `edits` applied through `config_` and reads whatever path that write
  // returns. Each test gets its own fixture object, so each read uses its own file.
  absl::StatusOr<ZebTorvPublishingConfig> ReadEdited(const Edits& edits) {
    return ReadZebTorvPublishingConfig(config_.WriteEdited(kFullConfig, edits));
  }

  // Used where a change is easier to build as a whole new text than as edits, as
  // LifecycleOperationsMayBeAbsentOrEmpty does when it cuts out a whole block.
  absl::StatusOr<ZebTorvPublishingConfig> ReadText(absl::string_view text) {
    return ReadZebTorvPublishingConfig(config_.Write(text));
  }

  // Owns the scratch file that ReadEdited and ReadText write; the broken-case test also uses it to
  // put this file's path into the expected events.
  ScratchConfig config_;
};

// ---- The complete example ----

TEST(ZebReaderFullConfigTest, FillsEveryField) {
  // Reads the fixture in place, with no scratch copy, so this test sees the example exactly as
  // checked in.
  const absl::StatusOr<ZebTorvPublishingConfig> config =
      ReadZebTorvPublishingConfig(kFullConfig);
  // ASSERT rather than EXPECT, so that no later line dereferences a failed StatusOr.
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->version, "1.0");
  EXPECT_EQ(config->package_name, "Kestrel.Harbour");
  EXPECT_EQ(config->version_name, "2.4.1 & beta");
  // In C++ source each "\\" is a single backslash, so the reader has kept the Windows-style
  // separators unchanged.
  EXPECT_EQ(config->root_folder_path, "..\\build\\Harbour");
  // The second exclusion is written inside CDATA in the fixture, which the
  // ExclusionsWithoutFilePath edit shows. It comes back as the bare text ".*\.pdb" with no CDATA
  // markers.
  EXPECT_THAT(config->exclusions, ElementsAre("logs", ".*\\.pdb"));

  // Three records come from two file-attribute elements. The first element, with value
  // SKIP_UPDATE, holds two file paths and so gives records 0 and 1. That is why
  // FileAttributeValueReportedPerFilePath expects its bad value to be reported twice.
  ASSERT_EQ(config->file_attributes.size(), 3);
  EXPECT_TRUE(ReadsBackAs(config->file_attributes[0], R"pb(
    file_identifier { relative_file_path: "saves" }
    attribute: FILE_ATTRIBUTE_SKIP_UPDATE
  )pb"));
  EXPECT_TRUE(ReadsBackAs(config->file_attributes[1], R"pb(
    file_identifier { relative_file_path: "config\\user.ini" }
    attribute: FILE_ATTRIBUTE_SKIP_UPDATE
  )pb"));
  EXPECT_TRUE(ReadsBackAs(config->file_attributes[2], R"pb(
    file_identifier { relative_file_path: "cache/.*" }
    attribute: FILE_ATTRIBUTE_MODIFIED_ON_DEVICE
  )pb"));

  // The escaped quotes inside the arguments are kept in the text; the reader does not split or
  // unquote arguments.
  EXPECT_TRUE(ReadsBackAs(config->launch_command, R"pb(
    executable_file_identifier { relative_file_path: "bin\\Harbour.exe" }
    arguments: "-windowed -lang \"en\""
  )pb"));

  // Document order, not the order of the identifiers.
  std::vector<std::string> identifiers;
  // Structured bindings work because iterating the map yields std::pair<identifier, operation>
  // entries from its vector.
  for (const auto& [identifier, operation] : config->install_operations) {
    identifiers.push_back(identifier);
  }
  EXPECT_THAT(identifiers,
              ElementsAre("runtime", "count", "language", "firewall"));
  const OrderedOperationMap& operations = config->install_operations;
  // begin() is a vector iterator, so begin()[i] is the i-th entry in document order.
  EXPECT_TRUE(ReadsBackAs(operations.begin()[0].second, R"pb(
    operation_identifier: "runtime"
    requires_elevation: true
    execute_file {
      file_identifier { relative_file_path: "redist/runtime_setup.exe" }
      arguments: "/quiet /norestart"
    }
  )pb"));
  // The fixture writes this DWORD as " 42 " with spaces, as the Dword edits show, and it is still
  // parsed to the number 42.
  EXPECT_TRUE(ReadsBackAs(operations.begin()[1].second, R"pb(
    operation_identifier: "count"
    requires_elevation: false
    update_registry {
      base_key: BASE_KEY_LOCAL_MACHINE
      sub_key: "SOFTWARE\\Kestrel\\Harbour"
      value_name: "InstallCount"
      dword_value: 42
    }
  )pb"));
  // A STRING-typed value fills string_value rather than dword_value, and the HKEY_CURRENT_USER
  // attribute maps to BASE_KEY_CURRENT_USER.
  EXPECT_TRUE(ReadsBackAs(operations.begin()[2].second, R"pb(
    operation_identifier: "language"
    requires_elevation: false
    update_registry {
      base_key: BASE_KEY_CURRENT_USER
      sub_key: "Software\\Kestrel\\Harbour"
      value_name: "Language"
      string_value: "en-GB"
    }
  )pb"));
  // The firewall operation has only a path, which becomes file_identifier; there is no arguments
  // field.
  EXPECT_TRUE(ReadsBackAs(operations.begin()[3].second, R"pb(
    operation_identifier: "firewall"
    requires_elevation: true
    register_firewall_exception {
      file_identifier { relative_file_path: "bin\\HarbourServer.exe" }
    }
  )pb"));

  // Uninstall operations are a plain vector with no identifiers. The second one has no arguments
  // element, so its execute_file has no arguments set.
  ASSERT_EQ(config->uninstall_operations.size(), 2);
  EXPECT_TRUE(ReadsBackAs(config->uninstall_operations[0], R"pb(
    requires_elevation: true
    execute_file {
      file_identifier { relative_file_path: "tools/cleanup.exe" }
      arguments: "--all"
    }
  )pb"));
  // The expected text leaves arguments out entirely, so this check requires the field to be unset,
  // not merely empty.
  EXPECT_TRUE(ReadsBackAs(config->uninstall_operations[1], R"pb(
    requires_elevation: false
    execute_file { file_identifier { relative_file_path: "tools/forget.exe" } }
  )pb"));
}

// Relies on the struct's implicitly generated move, which moves each member. The noexcept move of
// OrderedOperationMap is what empties install_operations.
TEST(ZebReaderFullConfigTest, MoveLeavesTheSourceEmpty) {
  absl::StatusOr<ZebTorvPublishingConfig> config =
      ReadZebTorvPublishingConfig(kFullConfig);
  ASSERT_TRUE(config.ok()) << config.status();
  // Moves out of the value inside the StatusOr; `config` itself stays ok, so the later `->`
  // accesses still reach the moved-from struct.
  const ZebTorvPublishingConfig moved = std::move(*config);
  // Four operations arrive in `moved`: runtime, count, language and firewall.
  EXPECT_EQ(moved.install_operations.size(), 4);
  EXPECT_EQ(config->package_name, "");
  EXPECT_EQ(config->root_folder_path, "");
  EXPECT_THAT(config->exclusions, IsEmpty());
  EXPECT_THAT(config->file_attributes, IsEmpty());
  // The moved-from launch command proto is asserted to have lost its executable file identifier.
  EXPECT_FALSE(config->launch_command.has_executable_file_identifier());
  EXPECT_TRUE(config->install_operations.empty());
  // contains() looks in the hash index, not the vector, so this passes only if the move clears
  // index_ as well as entries_.
  EXPECT_FALSE(config->install_operations.contains("runtime"));
  EXPECT_THAT(config->uninstall_operations, IsEmpty());
}

// ---- Accepted variants ----

struct VariantCase {
  // Doubles as the test-name suffix, so it must be unique and contain only letters, digits and
  // underscores.
  const char* name;
  Edits edits;
  // Runs only after the read succeeded, on the config that was read.
  std::function<void(const ZebTorvPublishingConfig&)> check;
};

// gtest calls this to print a parameter, so failure messages show the case name rather than the
// raw bytes of the struct.
void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

class ZebReaderVariantTest : public ZebReaderTest,
                             public ::testing::WithParamInterface<VariantCase> {
};

// A case fails either when its edits make the read fail or when its own check fails.
TEST_P(ZebReaderVariantTest, IsReadAsWritten) {
  const absl::StatusOr<ZebTorvPublishingConfig> config =
      ReadEdited(GetParam().edits);
  ASSERT_TRUE(config.ok()) << config.status();
  GetParam().check(*config);
}

// Positions in document order: 0 is runtime, 1 count, 2 language, 3 firewall. No bounds check is
// made, so the position must be below the number of operations.
const InstallOperation& Operation(const ZebTorvPublishingConfig& config,
                                  int position) {
  return config.install_operations.begin()[position].second;
}

// A variant with "count"'s DWORD value written as `text`.
VariantCase Dword(const char* name, const char* text, uint32_t value) {
  // Replaces the fixture's "> 42 <" with ">text<". For example, Dword("DwordWithPlus", "+7", 7)
  // writes ">+7<" and expects count's dword_value to be 7.
  return {name,
          {{"> 42 <", absl::StrCat(">", text, "<")}},
          [value](const ZebTorvPublishingConfig& config) {
            EXPECT_EQ(Operation(config, 1).update_registry().dword_value(),
                      value);
          }};
}

// A variant with "language"'s base key written as `text`.
VariantCase BaseKey(const char* text, UpdateRegistry::BaseKey value) {
  // The name is the key text itself, which is a valid test name because HKEY_ names use only
  // capitals and underscores. For HKEY_CURRENT_USER the edit changes nothing and checks the
  // unchanged value.
  return {text,
          {{"HKEY_CURRENT_USER", text}},
          [value](const ZebTorvPublishingConfig& config) {
            EXPECT_EQ(Operation(config, 2).update_registry().base_key(), value);
          }};
}

// Each case applies its edits to a fresh copy of the example and expects a successful read. The
// DWORD cases cover the top of the 32-bit range (4294967295), a leading plus and zero, and every
// one of the six base keys.
INSTANTIATE_TEST_SUITE_P(
    Variants, ZebReaderVariantTest,
    ::testing::Values(
        VariantCase{"TextKeepsItsSpaces",
                    {{">Kestrel.Harbour<", "> Kestrel.Harbour\n<"}},
                    [](const ZebTorvPublishingConfig& config) {
                      // Leading spaces and the trailing newline stay in the text; only text with
                      // nothing but whitespace counts as missing, as SpacesAreNoText shows.
                      EXPECT_EQ(config.package_name, " Kestrel.Harbour\n");
                    }},
        VariantCase{"EmptyVersionIsLeftToTheCommand",
                    {{"config version=\"1.0\"", "config version=\"\""}},
                    [](const ZebTorvPublishingConfig& config) {
                      // An empty version attribute is accepted here; judging the version is left
                      // to the command.
                      EXPECT_EQ(config.version, "");
                    }},
        VariantCase{"EmptyLaunchArgumentsAreUnset",
                    {{"<arguments>-windowed -lang \"en\"</arguments>",
                      "<arguments></arguments>"}},
                    [](const ZebTorvPublishingConfig& config) {
                      // Empty arguments between two tags leave the field unset. Compare the next
                      // case, where an empty CDATA section sets it.
                      EXPECT_FALSE(config.launch_command.has_arguments());
                    }},
        VariantCase{"EmptyCdataArgumentsAreEmpty",
                    {{"<arguments>-windowed -lang \"en\"</arguments>",
                      "<arguments><![CDATA[]]></arguments>"}},
                    [](const ZebTorvPublishingConfig& config) {
                      // has_arguments() is true with an empty value, so CDATA marks the arguments
                      // as given even when empty. For package-name, by contrast, empty CDATA is
                      // reported as missing text.
                      EXPECT_TRUE(config.launch_command.has_arguments());
                      EXPECT_EQ(config.launch_command.arguments(), "");
                    }},
        VariantCase{
            "EmptyOperationArgumentsAreUnset",
            {{"<arguments>/quiet /norestart</arguments>", "<arguments/>"}},
            [](const ZebTorvPublishingConfig& config) {
              // The self-closing form behaves like the empty pair of tags: operation 0's arguments
              // stay unset.
              EXPECT_FALSE(Operation(config, 0).execute_file().has_arguments());
            }},
        Dword("DwordMaximum", "4294967295", 4294967295u),
        Dword("DwordWithPlus", "+7", 7), Dword("DwordZero", "0", 0),
        BaseKey("HKEY_CLASSES_ROOT", UpdateRegistry::BASE_KEY_CLASSES_ROOT),
        BaseKey("HKEY_CURRENT_CONFIG", UpdateRegistry::BASE_KEY_CURRENT_CONFIG),
        BaseKey("HKEY_CURRENT_USER", UpdateRegistry::BASE_KEY_CURRENT_USER),
        BaseKey("HKEY_LOCAL_MACHINE", UpdateRegistry::BASE_KEY_LOCAL_MACHINE),
        BaseKey("HKEY_PERFORMANCE_DATA",
                UpdateRegistry::BASE_KEY_PERFORMANCE_DATA),
        BaseKey("HKEY_USERS", UpdateRegistry::BASE_KEY_USERS)),
    [](const ::testing::TestParamInfo<VariantCase>& info) {
      // Instantiated test names come from the case's name field, so two cases with the same name
      // would clash.
      return std::string(info.param.name);
    });

// Replaces everything from the lifecycle-operations block up to the closing root tag with each of
// three texts: nothing at all, a self-closing element, and an empty pair of tags.
TEST_F(ZebReaderTest, LifecycleOperationsMayBeAbsentOrEmpty) {
  const std::string full = ReadFixture(kFullConfig);
  // The search includes the two-space indentation, so it finds the block's opening tag line as the
  // fixture lays it out.
  const size_t begin = full.find("  <lifecycle-operations>");
  const size_t end = full.find("</torv-publishing-config>");
  // Only `begin` is asserted. `end` is taken to be found, since the closing root tag must be in
  // the example for the full-config tests to pass.
  ASSERT_NE(begin, std::string::npos);
  for (absl::string_view operations :
       {"", "  <lifecycle-operations/>\n",
        "  <lifecycle-operations>\n  </lifecycle-operations>\n"}) {
    // The closing root tag sits at `end` and is kept by substr(end), so each rebuilt text stays
    // well formed.
    const absl::StatusOr<ZebTorvPublishingConfig> config = ReadText(
        absl::StrCat(full.substr(0, begin), operations, full.substr(end)));
    ASSERT_TRUE(config.ok()) << config.status();
    // The streamed `operations` names which of the three texts failed.
    EXPECT_TRUE(config->install_operations.empty()) << operations;
    EXPECT_THAT(config->uninstall_operations, IsEmpty()) << operations;
  }
}

// ---- Broken configs: one edit of the complete example each ----

struct BrokenCase {
  // Like VariantCase::name, this becomes the test-name suffix.
  const char* name;
  // Applied to the example config; the events list below is what those edits must produce.
  Edits edits;
  // In any order: the reader checks children in hash-map order.
  std::vector<RecordedEvent> events;
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class ZebReaderBrokenTest : public ZebReaderTest,
                            public ::testing::WithParamInterface<BrokenCase> {};

// The read must fail, and its status must carry exactly the expected events, each once, in any
// order.
TEST_P(ZebReaderBrokenTest, GivesExactlyItsEventsAndNoConfig) {
  const absl::StatusOr<ZebTorvPublishingConfig> config =
      ReadEdited(GetParam().edits);
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(EventsOf(config.status()),
              UnorderedElementsAreArray(config_.WithPath(GetParam().events)));
}

// A shorter name for the code that the many missing-text cases below share.
constexpr EventCode kMissingText = EventCode::XML_MISSING_TEXT;

// Each case breaks the example in one way. Some cases fix how reports combine. Renaming
// launch-command gives two events: one for the missing element and one for the unknown element. A
// bad type on a value with no text yields only the missing-text event. A duplicate identifier plus
// an empty path yields only the path's missing-text event. Exactly one bad base key and one empty
// sub-key are both reported. The DWORD cases reject -1, "4x" and 4294967296, one above the largest
// accepted value.
INSTANTIATE_TEST_SUITE_P(
    Broken, ZebReaderBrokenTest,
    ::testing::Values(
        BrokenCase{"EmptyFile",
                   {{"", ""}},
                   {Event(EventCode::XML_MISSING_ROOT_ELEMENT,
                          {{"ROOT_ELEMENT_NAME", "torv-publishing-config"}})}},
        BrokenCase{"WrongRoot",
                   {{"<torv-publishing-config ", "<publishing-config "},
                    {"</torv-publishing-config>", "</publishing-config>"}},
                   {Event(EventCode::XML_INCORRECT_ROOT_ELEMENT,
                          {{"LINE_NUMBER", "3"},
                           {"SPECIFIED_ROOT_ELEMENT_NAME", "publishing-config"},
                           {"EXPECTED_ROOT_ELEMENT_NAME",
                            "torv-publishing-config"}})}},
        BrokenCase{
            "SecondTopLevelElement",
            {{"</torv-publishing-config>\n",
              "</torv-publishing-config>\n<extra/>\n"}},
            {Event(EventCode::XML_MULTIPLE_ROOT_ELEMENTS,
                   {{"ROOT_ELEMENTS", "<torv-publishing-config>, <extra>"}})}},
        BrokenCase{
            "UnknownElement",
            {{"  </application>", "<icon>a.png</icon>\n  </application>"}},
            {ElementEvent(EventCode::XML_INVALID_ELEMENT, "icon", "application",
                          7)}},
        BrokenCase{"LeafWithAChild",
                   {{">Language<", ">Language<b/><"}},
                   {ElementEvent(EventCode::XML_INVALID_ELEMENT, "b",
                                 "value-name", 49)}},
        BrokenCase{"DuplicateElement",
                   {{"  <version-name>",
                     "  <version-name>2</version-name><version-name>"}},
                   {ElementEvent(EventCode::XML_DUPLICATE_ELEMENT,
                                 "version-name", "application", 6)}},
        BrokenCase{"MissingElement",
                   {{"<launch-command>", "<launch>"},
                    {"</launch-command>", "</launch>"}},
                   {MissingElement("launch-command", "torv-publishing-config"),
                    ElementEvent(EventCode::XML_INVALID_ELEMENT, "launch",
                                 "torv-publishing-config", 24)}},
        BrokenCase{"ExclusionsWithoutFilePath",
                   {{"<file-path>logs</file-path>", ""},
                    {"<file-path><![CDATA[.*\\.pdb]]></file-path>", ""}},
                   {MissingElement("file-path", "exclusions")}},
        BrokenCase{"MissingAttribute",
                   {{"config version=\"1.0\">", "config>"}},
                   {Event(EventCode::XML_MISSING_ATTRIBUTE,
                          {{"ELEMENT_NAME", "torv-publishing-config"},
                           {"ATTRIBUTE_NAME", "version"},
                           {"LINE_NUMBER", "3"}})}},
        BrokenCase{"MissingValueType",
                   {{"<value type=\"STRING\">", "<value>"}},
                   {Event(EventCode::XML_MISSING_ATTRIBUTE,
                          {{"ELEMENT_NAME", "value"},
                           {"ATTRIBUTE_NAME", "type"},
                           {"LINE_NUMBER", "50"}})}},
        BrokenCase{"InvalidAttribute",
                   {{"<launch-command>", "<launch-command platform=\"x64\">"}},
                   {Event(EventCode::XML_INVALID_ATTRIBUTE,
                          {{"ELEMENT_NAME", "launch-command"},
                           {"ATTRIBUTE_NAME", "platform"},
                           {"LINE_NUMBER", "24"}})}},
        BrokenCase{
            "BooleanInCapitals",
            {{"requiresElevation=\"false\"", "requiresElevation=\"TRUE\""}},
            {InvalidValue("install-operation", "requiresElevation", "TRUE",
                          45)}},
        BrokenCase{
            "UnknownBaseKey",
            {{"\"HKEY_CURRENT_USER\"", "\"HKEY_CURRENT\""}},
            {InvalidValue("update-registry", "baseKey", "HKEY_CURRENT", 47)}},
        BrokenCase{"ValueTypeInLowerCase",
                   {{"type=\"STRING\"", "type=\"string\""}},
                   {InvalidValue("value", "type", "string", 50)}},
        BrokenCase{
            "FileAttributeValueReportedPerFilePath",
            {{"\"SKIP_UPDATE\"", "\"skip_update\""}},
            {InvalidValue("file-attribute", "value", "skip_update", 15),
             InvalidValue("file-attribute", "value", "skip_update", 15)}},
        BrokenCase{
            "MissingText",
            {{">Kestrel.Harbour<", "><"}},
            {ElementEvent(kMissingText, "package-name", "application", 5)}},
        BrokenCase{
            "SpacesAreNoText",
            {{">Kestrel.Harbour<", ">  \n <"}},
            {ElementEvent(kMissingText, "package-name", "application", 5)}},
        BrokenCase{
            "EmptyCdataIsNoText",
            {{">Kestrel.Harbour<", "><![CDATA[]]><"}},
            {ElementEvent(kMissingText, "package-name", "application", 5)}},
        BrokenCase{"EmptyLaunchPath",
                   {{"<path>bin\\Harbour.exe</path>", "<path/>"}},
                   {ElementEvent(kMissingText, "path", "launch-command", 25)}},
        BrokenCase{"EmptyOperationPath",
                   {{"<path>redist/runtime_setup.exe</path>", "<path/>"}},
                   {ElementEvent(kMissingText, "path", "execute-file", 32)}},
        BrokenCase{"TwoMembersOfTheOneOfGroup",
                   {{">firewall</operation-identifier>",
                     ">firewall</operation-identifier>"
                     "<execute-file><path>x.exe</path></execute-file>"}},
                   {Event(EventCode::XML_INVALID_ONE_OF_GROUP_MEMBERS,
                          {{"ELEMENT_NAME", "install-operation"},
                           {"ONE_OF_GROUP_MEMBERS",
                            "execute-file, register-firewall-exception"}})}},
        BrokenCase{"OperationNotDefined",
                   {{"<register-firewall-exception>", "<!--"},
                    {"</register-firewall-exception>", "-->"}},
                   {Event(EventCode::INSTALL_OPERATION_NOT_DEFINED,
                          {{"LINE_NUMBER", "53"},
                           {"OPERATION_IDENTIFIER", "firewall"}})}},
        BrokenCase{"DuplicateOperationIdentifier",
                   {{">language<", ">runtime<"}},
                   {Event(EventCode::DUPLICATE_OPERATION_IDENTIFIER,
                          {{"LINE_NUMBER", "45"},
                           {"OPERATION_IDENTIFIER", "runtime"}})}},
        BrokenCase{"FirstOfTwoIdentifiersHasItsOwnEvent",
                   {{">language<", ">runtime<"},
                    {"<path>redist/runtime_setup.exe</path>", "<path/>"}},
                   {ElementEvent(kMissingText, "path", "execute-file", 32)}},
        BrokenCase{"NegativeDword",
                   {{"> 42 <", ">-1<"}},
                   {Event(EventCode::INVALID_UPDATE_REGISTRY_KEY_VALUE,
                          {{"LINE_NUMBER", "38"}, {"VALUE", "-1"}})}},
        BrokenCase{"DwordWithALetter",
                   {{"> 42 <", ">4x<"}},
                   {Event(EventCode::INVALID_UPDATE_REGISTRY_KEY_VALUE,
                          {{"LINE_NUMBER", "38"}, {"VALUE", "4x"}})}},
        BrokenCase{"DwordTooLarge",
                   {{"> 42 <", ">4294967296<"}},
                   {Event(EventCode::INVALID_UPDATE_REGISTRY_KEY_VALUE,
                          {{"LINE_NUMBER", "38"}, {"VALUE", "4294967296"}})}},
        BrokenCase{
            "ValueWithoutTextHidesItsType",
            {{"<value type=\"STRING\">en-GB</value>",
              "<value type=\"str\"></value>"}},
            {ElementEvent(kMissingText, "value", "update-registry", 50)}},
        BrokenCase{
            "UpdateRegistryReportsEveryPart",
            {{"\"HKEY_CURRENT_USER\"", "\"HKCU\""},
             {">Software\\Kestrel\\Harbour<", "><"}},
            {InvalidValue("update-registry", "baseKey", "HKCU", 47),
             ElementEvent(kMissingText, "sub-key", "update-registry", 48)}},
        BrokenCase{
            "UninstallWithoutExecuteFile",
            {{"<path>tools/forget.exe</path>", ""},
             {"      <execute-file>\n        \n      </execute-file>\n", ""}},
            {Event(EventCode::UNINSTALL_OPERATION_NOT_DEFINED,
                   {{"LINE_NUMBER", "65"},
                    {"ELEMENT_NAME", "uninstall-operation"}})}},
        BrokenCase{"UninstallWithTwoExecuteFiles",
                   {{"<path>tools/forget.exe</path>",
                     "<path>tools/forget.exe</path></execute-file>"
                     "<execute-file><path>y.exe</path>"}},
                   {ElementEvent(EventCode::XML_DUPLICATE_ELEMENT,
                                 "execute-file", "uninstall-operation", 66)}},
        BrokenCase{
            "MismatchedTags",
            {{"</version-name>", "</version>"}},
            {Event(EventCode::XML_MISMATCHED_ELEMENT,
                   {{"ELEMENT_NAME", "version-name"}, {"LINE_NUMBER", "6"}})}},
        BrokenCase{"RepeatedAttribute",
                   {{"config version=\"1.0\">",
                     "config version=\"1.0\" version=\"2\">"}},
                   {Event(EventCode::XML_ATTRIBUTE_PARSING_ERROR,
                          {{"ELEMENT_NAME", "torv-publishing-config"},
                           {"LINE_NUMBER", "3"}})}},
        BrokenCase{"ParseError",
                   {{"before its identifier. -->", "before its identifier."}},
                   {Event(EventCode::XML_PARSING_ERROR,
                          {{"FILE_PATH", "$path"}, {"LINE_NUMBER", "37"}})}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
      // Same naming scheme as the variant suite: each case's name must be a unique valid
      // identifier.
      return std::string(info.param.name);
    });

// ---- The file itself ----

TEST(ZebReaderFileTest, MissingDirectoryAndFifoAreTheConfigsOwnEvents) {
  // The helper passes each kind of unreadable path to this lambda. The lambda returns only the
  // status, since a config is never expected in these cases.
  ExpectUnreadableConfigEvents(
      [](const std::string& path) { return ReadZebTorvPublishingConfig(path).status(); });
}

// ---- OrderedOperationMap ----

TEST(OrderedOperationMapTest, KeepsInsertionOrderAndOneEntryPerIdentifier) {
  // A default-constructed map is empty; operator[] below both inserts and looks up.
  OrderedOperationMap operations;
  // The first operator[] on "b" appends a default operation, so "b" comes first in iteration
  // order.
  operations["b"].set_requires_elevation(true);
  operations["a"];
  operations["c"];
  // A second access to "b" returns the existing entry rather than adding one. The order therefore
  // stays b, a, c, and "b" keeps both of its fields.
  operations["b"].set_operation_identifier("b");
  std::vector<std::string> identifiers;
  for (const auto& [identifier, operation] : operations) {
    identifiers.push_back(identifier);
  }
  EXPECT_THAT(identifiers, ElementsAre("b", "a", "c"));
  // This operator[] finds "b" again, so the check reads the entry built across the two earlier
  // accesses.
  EXPECT_TRUE(ReadsBackAs(operations["b"],
                          R"pb(operation_identifier: "b"
                               requires_elevation: true)pb"));
  EXPECT_TRUE(operations.contains("a"));
  EXPECT_FALSE(operations.contains("d"));

  // The copy holds its own vector and index; adding "d" to it leaves the original at three
  // entries.
  OrderedOperationMap copy = operations;
  copy["d"];
  EXPECT_EQ(copy.size(), 4);
  EXPECT_EQ(operations.size(), 3);

  OrderedOperationMap assigned;
  // Move assignment must leave the source empty in both the vector and the index, which the two
  // checks below test separately.
  assigned = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(copy.contains("a"));
  // Move construction is checked the same way. The moved-to map keeps all four entries, including
  // "d", which was added only to the copy.
  const OrderedOperationMap constructed(std::move(assigned));
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(constructed.size(), 4);
  EXPECT_TRUE(constructed.contains("d"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
