/*
 * Tests the publishing config reader against a complete example config and edited copies of it.
 * The full config is read from testdata as it is. The variant and broken cases each apply a list
 * of edits to the example, read the edited copy through ScriptReaderTest, and check either the
 * fields the edit touches or the exact events in order. Further tests cover files that cannot be
 * read, and how the installer path is resolved against the config's folder, including a config
 * named without a folder in the current working directory.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/torv_publishing_script_reader.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/format/proto/testing/record_testing.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::torv_kestrane_packaging::events_testing::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;
using ::torv_kestrane_packaging::file_testing::ScratchDir;
using ::torv_kestrane_packaging::xml_testing::AttributeEvent;
using ::torv_kestrane_packaging::xml_testing::EditedFixture;
using ::torv_kestrane_packaging::xml_testing::Edits;
using ::torv_kestrane_packaging::xml_testing::ElementEvent;
using ::torv_kestrane_packaging::xml_testing::Event;
using ::torv_kestrane_packaging::xml_testing::ExpectUnreadableConfigEvents;
using ::torv_kestrane_packaging::xml_testing::InvalidValue;
using ::torv_kestrane_packaging::xml_testing::MissingElement;
using ::torv_kestrane_packaging::xml_testing::ScratchConfig;

// The path is relative, so FillsEveryField expects an installer path joined to "testdata", the
// folder part of this path.
constexpr char kFullConfig[] = "testdata/installer_config.xml";

// Reads the complete example config with edits applied, from a file of its
// own; "$path" in an expected argument stands for that file's path.
class ScriptReaderTest : public ::testing::Test {
 protected:
  // Each call writes its own edited copy through config_ and reads that copy, so cases do not
  // share a file.
  absl::StatusOr<PublishingScript> ReadEdited(const Edits& edits) {
    return ReadPublishingScript(config_.WriteEdited(kFullConfig, edits));
  }

  // Used by ReadEdited to write copies, and by the broken tests to put the copy's path into
  // expected events.
  ScratchConfig config_;
};

// ---- The complete example ----

TEST(ScriptReaderFullConfigTest, FillsEveryField) {
  // Read from the fixture as it is, without ScriptReaderTest, because this case needs no edits.
  const absl::StatusOr<PublishingScript> script =
      ReadPublishingScript(kFullConfig);
  ASSERT_TRUE(script.ok()) << script.status();
  EXPECT_EQ(script->version, "1.0");
  EXPECT_EQ(script->package_name, "Kestrel.Harbour");
  EXPECT_EQ(script->version_name, "2.4.1 & beta");
  // Beside the config, "\" read as a separator.
  EXPECT_EQ(script->installer_path, "testdata/setup/HarbourSetup.exe");
  // accepts_command_line_arguments is true in the example. The variants that drop or change that
  // attribute can therefore show it turning false.
  EXPECT_TRUE(ReadsBackAs(script->installation_details, R"pb(
    installed_path_registry_location {
      key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrel\\Harbour"
      value_name: "InstallPath"
    }
    requires_elevation: true
    accepts_command_line_arguments: true
  )pb"));
  // The arguments keep their inner quotes, because the reader stores the invocation text as
  // written, without splitting or unquoting it.
  EXPECT_TRUE(ReadsBackAs(script->launch_details, R"pb(
    launch_path_registry_location {
      key: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrel\\Harbour\\Launch"
      value_name: "LaunchPath"
    }
    executable_filename: "Harbour.exe"
    arguments: "-windowed -lang \"en\""
    requires_elevation: false
  )pb"));
  EXPECT_TRUE(ReadsBackAs(script->uninstallation_details, R"pb(
    uninstall_string_registry_location {
      key: "HKEY_CURRENT_USER\\Software\\Kestrel\\Harbour\\Uninstall"
      value_name: "UninstallString"
    }
    requires_elevation: true
  )pb"));
}

// ---- Accepted variants ----

struct VariantCase {
  const char* name;
  Edits edits;
  // The check looks only at the fields the edit touches; the rest of the script is not compared.
  std::function<void(const PublishingScript&)> check;
};

// Lets gtest print a case by its name instead of dumping its members.
void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

class ScriptReaderVariantTest
    : public ScriptReaderTest,
      public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ScriptReaderVariantTest, IsReadAsWritten) {
  // Any event fails the case before check runs, so every variant must read without events.
  const absl::StatusOr<PublishingScript> script = ReadEdited(GetParam().edits);
  ASSERT_TRUE(script.ok()) << script.status();
  GetParam().check(*script);
}

// A variant whose acceptsCommandLineArguments is written as `attribute`.
VariantCase AcceptsArguments(const char* name, const char* attribute) {
  // The attribute as written in the example, with value true, is replaced by `attribute`. All
  // three forms must give a set field holding false, since the reader maps an absent or empty
  // value to false.
  return {
      name,
      {{" acceptsCommandLineArguments=\"true\"", attribute}},
      [](const PublishingScript& script) {
        EXPECT_TRUE(
            script.installation_details.has_accepts_command_line_arguments());
        EXPECT_FALSE(
            script.installation_details.accepts_command_line_arguments());
      }};
}

// Each case is one accepted way of writing the config. The last argument names each test after its
// case's name.
INSTANTIATE_TEST_SUITE_P(
    Variants, ScriptReaderVariantTest,
    ::testing::Values(
        AcceptsArguments("AcceptsArgumentsLeftOut", ""),
        AcceptsArguments("AcceptsArgumentsEmpty",
                         " acceptsCommandLineArguments=\"\""),
        AcceptsArguments("AcceptsArgumentsFalse",
                         " acceptsCommandLineArguments=\"false\""),
        VariantCase{"AnyNonEmptyVersion",
                    {{"config version=\"1.0\"", "config version=\"0.9 beta\""}},
                    [](const PublishingScript& script) {
                      // Any non-empty version is kept as written, because the reader does not
                      // check its format.
                      EXPECT_EQ(script.version, "0.9 beta");
                    }},
        VariantCase{"TextKeepsItsSpaces",
                    {{">Kestrel.Harbour<", ">\n  Kestrel.Harbour <"}},
                    [](const PublishingScript& script) {
                      // Leading newline, indentation and trailing space all survive, because the
                      // document preserves whitespace and nothing is trimmed.
                      EXPECT_EQ(script.package_name, "\n  Kestrel.Harbour ");
                    }},
        VariantCase{
            "EmptyCdataIsText",
            {{">LaunchPath<", "><![CDATA[]]><"}},
            [](const PublishingScript& script) {
              // has_value_name shows that an empty string was set, not left out. An empty CDATA
              // section gives text, whereas <value-name></value-name> would give none.
              EXPECT_TRUE(script.launch_details.launch_path_registry_location()
                              .has_value_name());
              EXPECT_EQ(script.launch_details.launch_path_registry_location()
                            .value_name(),
                        "");
            }},
        VariantCase{"LeadingCommentIsPassedOver",
                    {{">Harbour.exe<", "><!-- main -->Harbour.exe<"}},
                    [](const PublishingScript& script) {
                      // A comment before the text does not hide it. A child element in that place
                      // does, making the text missing, as LeafStartingWithAnElement shows.
                      EXPECT_EQ(script.launch_details.executable_filename(),
                                "Harbour.exe");
                    }},
        VariantCase{"EmptyArgumentsAreUnset",
                    {{">-windowed -lang \"en\"<", "><"}},
                    [](const PublishingScript& script) {
                      // <arguments></arguments> has no text, and the reader sets arguments only
                      // when there is text, so the field stays unset rather than empty.
                      EXPECT_FALSE(script.launch_details.has_arguments());
                    }},
        VariantCase{"MissingArgumentsAreUnset",
                    {{"<arguments>-windowed -lang \"en\"</arguments>", ""}},
                    [](const PublishingScript& script) {
                      // Removing the element gives no event, since arguments is the one optional
                      // child of executable-invocation.
                      EXPECT_FALSE(script.launch_details.has_arguments());
                    }},
        VariantCase{"AttributesAndChildrenNotExamined",
                    {{"<application>", "<application lang=\"en\">"},
                     {"<executable-invocation>",
                      "<executable-invocation shell=\"no\">"},
                     {"<uninstall-path-registry-location>",
                      "<uninstall-path-registry-location view=\"64\">"},
                     {"<package-name>Kestrel.Harbour",
                      "<package-name id=\"p\">Kestrel.Harbour<b/>"}},
                    [](const PublishingScript& script) {
                      // None of these added names is checked. Attributes are checked only on the
                      // root, installer, launcher and uninstaller, and children only on elements
                      // with a children list. The text before <b/> is still the first child, so
                      // package-name reads unchanged.
                      EXPECT_EQ(script.package_name, "Kestrel.Harbour");
                    }}),
    [](const ::testing::TestParamInfo<VariantCase>& info) {
      return std::string(info.param.name);
    });

// ---- Broken configs: one edit of the complete example each ----

struct BrokenCase {
  const char* name;
  Edits edits;
  // In the order of the reader's steps.
  std::vector<RecordedEvent> events;
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class ScriptReaderBrokenTest
    : public ScriptReaderTest,
      public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(ScriptReaderBrokenTest, GivesExactlyItsEventsInOrderAndNoScript) {
  const absl::StatusOr<PublishingScript> script = ReadEdited(GetParam().edits);
  // If the read succeeded, the test stops here, since a value and events never come together.
  ASSERT_FALSE(script.ok());
  // ElementsAreArray fails on any extra, missing or reordered event, so each case pins down the
  // whole report.
  EXPECT_THAT(EventsOf(script.status()),
              ElementsAreArray(config_.WithPath(GetParam().events)));
}

// The root's name as the events give it, used as the parent in events about the root's own
// attributes and children.
constexpr char kRoot[] = "torv-publishing-config";
// Names are matched exactly. ElementNameInCapitals therefore expects two events: an invalid
// "Installer" and a missing "installer". UnknownElementTwice expects two invalid-element events
// rather than a duplicate, because only allowed names are tracked for repeats.
constexpr EventCode kInvalidElement = EventCode::XML_INVALID_ELEMENT;
// A removed version or requiresElevation and an empty one both give this code, since the reader
// treats an empty value as absent.
constexpr EventCode kMissingAttribute = EventCode::XML_MISSING_ATTRIBUTE;
// Given for empty content, for whitespace-only content and for content that starts with a child
// element, since none of these gives text before an element.
constexpr EventCode kMissingText = EventCode::XML_MISSING_TEXT;

INSTANTIATE_TEST_SUITE_P(
    Broken, ScriptReaderBrokenTest,
    ::testing::Values(
        BrokenCase{"EmptyFile",
                   {{"", ""}},
                   {Event(EventCode::XML_MISSING_ROOT_ELEMENT,
                          {{"ROOT_ELEMENT_NAME", kRoot}})}},
        BrokenCase{"WrongRoot",
                   {{"<torv-publishing-config ", "<config "},
                    {"</torv-publishing-config>", "</config>"}},
                   {Event(EventCode::XML_INCORRECT_ROOT_ELEMENT,
                          {{"LINE_NUMBER", "3"},
                           {"SPECIFIED_ROOT_ELEMENT_NAME", "config"},
                           {"EXPECTED_ROOT_ELEMENT_NAME", kRoot}})}},
        BrokenCase{"UnknownElement",
                   {{"  </application>", "  </application><icon/>"}},
                   {ElementEvent(kInvalidElement, "icon", kRoot, 7)}},
        BrokenCase{
            "ElementNameInCapitals",
            {{"<installer ", "<Installer "}, {"</installer>", "</Installer>"}},
            {ElementEvent(kInvalidElement, "Installer", kRoot, 8),
             MissingElement("installer", kRoot)}},
        BrokenCase{"UnknownElementTwice",
                   {{"<value-name>InstallPath</value-name>",
                     "<value-name>InstallPath</value-name><x/><x/>"}},
                   {ElementEvent(kInvalidElement, "x",
                                 "installation-path-registry-location", 12),
                    ElementEvent(kInvalidElement, "x",
                                 "installation-path-registry-location", 12)}},
        BrokenCase{"DuplicateElementFirstIsRead",
                   {{"  </installer>", "  </installer><installer/>"}},
                   {ElementEvent(EventCode::XML_DUPLICATE_ELEMENT, "installer",
                                 kRoot, 14)}},
        BrokenCase{
            "EveryRepeatOfALeaf",
            {{"</arguments>", "</arguments>\n<arguments/>\n<arguments/>"}},
            {ElementEvent(EventCode::XML_DUPLICATE_ELEMENT, "arguments",
                          "executable-invocation", 23),
             ElementEvent(EventCode::XML_DUPLICATE_ELEMENT, "arguments",
                          "executable-invocation", 24)}},
        BrokenCase{"MissingElement",
                   {{"<launcher ", "<!--launcher "}, {"</launcher>", "-->"}},
                   {MissingElement("launcher", kRoot)}},
        BrokenCase{"MissingExecutableInvocationIsOneEvent",
                   {{"<executable-invocation>", "<!--"},
                    {"</executable-invocation>", "-->"}},
                   {MissingElement("executable-invocation", "launcher")}},
        BrokenCase{"MissingRegistryLocation",
                   {{"<uninstall-path-registry-location>", "<!--"},
                    {"</uninstall-path-registry-location>", "-->"}},
                   {MissingElement("uninstall-path-registry-location",
                                   "uninstaller")}},
        BrokenCase{"MissingKeyName",
                   {{"<key-name>HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrel\\Harbour<"
                     "/key-name>",
                     ""}},
                   {MissingElement("key-name",
                                   "installation-path-registry-location")}},
        BrokenCase{"MissingFilename",
                   {{"<filename>Harbour.exe</filename>", ""}},
                   {MissingElement("filename", "executable-invocation")}},
        BrokenCase{"MissingVersion",
                   {{"config version=\"1.0\">", "config>"}},
                   {AttributeEvent(kMissingAttribute, kRoot, "version", 3)}},
        BrokenCase{"EmptyVersion",
                   {{"config version=\"1.0\">", "config version=\"\">"}},
                   {AttributeEvent(kMissingAttribute, kRoot, "version", 3)}},
        BrokenCase{"MissingRequiresElevation",
                   {{"<installer requiresElevation=\"true\" ", "<installer "}},
                   {AttributeEvent(kMissingAttribute, "installer",
                                   "requiresElevation", 8)}},
        BrokenCase{"EmptyRequiresElevation",
                   {{"<launcher requiresElevation=\"false\">",
                     "<launcher requiresElevation=\"\">"}},
                   {AttributeEvent(kMissingAttribute, "launcher",
                                   "requiresElevation", 15)}},
        BrokenCase{"InvalidRootAttribute",
                   {{"config version=\"1.0\">",
                     "config version=\"1.0\"\n lang=\"en\">"}},
                   {AttributeEvent(EventCode::XML_INVALID_ATTRIBUTE, kRoot,
                                   "lang", 4)}},
        BrokenCase{"InvalidUninstallerAttribute",
                   {{"<uninstaller ", "<uninstaller silent=\"true\" "}},
                   {AttributeEvent(EventCode::XML_INVALID_ATTRIBUTE,
                                   "uninstaller", "silent", 25)}},
        BrokenCase{
            "RequiresElevationCapitalised",
            {{"<uninstaller requiresElevation=\"true\">",
              "<uninstaller requiresElevation=\"True\">"}},
            {InvalidValue("uninstaller", "requiresElevation", "True", 25)}},
        BrokenCase{"RequiresElevationAsDigit",
                   {{"<launcher requiresElevation=\"false\">",
                     "<launcher requiresElevation=\"0\">"}},
                   {InvalidValue("launcher", "requiresElevation", "0", 15)}},
        BrokenCase{"AcceptsArgumentsNotABoolean",
                   {{"acceptsCommandLineArguments=\"true\"",
                     "acceptsCommandLineArguments=\"&lt;yes&gt;\""}},
                   {InvalidValue("installer", "acceptsCommandLineArguments",
                                 "<yes>", 8)}},
        BrokenCase{
            "MissingText",
            {{">Kestrel.Harbour<", "><"}},
            {ElementEvent(kMissingText, "package-name", "application", 5)}},
        BrokenCase{
            "SpacesAreNoText",
            {{">Kestrel.Harbour<", "> \n\t <"}},
            {ElementEvent(kMissingText, "package-name", "application", 5)}},
        BrokenCase{"LeafStartingWithAnElement",
                   {{">Harbour.exe<", "><b/>Harbour.exe<"}},
                   {ElementEvent(kMissingText, "filename",
                                 "executable-invocation", 21)}},
        BrokenCase{
            "EventsInTheOrderOfTheSteps",
            {{"<filename>Harbour.exe</filename>", ""},
             {"<installer requiresElevation=\"true\" ", "<installer "},
             {">Kestrel.Harbour<", "><"},
             {"config version=\"1.0\">", "config>"},
             {"  </uninstaller>", "  </uninstaller><icon/>"}},
            {ElementEvent(kInvalidElement, "icon", kRoot, 30),
             AttributeEvent(kMissingAttribute, kRoot, "version", 3),
             ElementEvent(kMissingText, "package-name", "application", 5),
             AttributeEvent(kMissingAttribute, "installer", "requiresElevation",
                            8),
             MissingElement("filename", "executable-invocation")}},
        BrokenCase{
            "MismatchedTags",
            {{"</version-name>", "</version>"}},
            {Event(EventCode::XML_MISMATCHED_ELEMENT,
                   {{"ELEMENT_NAME", "version-name"}, {"LINE_NUMBER", "6"}})}},
        BrokenCase{
            "RepeatedAttribute",
            {{"<launcher requiresElevation=\"false\">",
              "<launcher requiresElevation=\"false\"\n"
              " requiresElevation=\"true\">"}},
            {Event(EventCode::XML_ATTRIBUTE_PARSING_ERROR,
                   {{"ELEMENT_NAME", "launcher"}, {"LINE_NUMBER", "16"}})}},
        BrokenCase{"ParseError",
                   {{"every element and attribute. -->",
                     "every element and attribute."}},
                   {Event(EventCode::XML_PARSING_ERROR,
                          {{"FILE_PATH", "$path"}, {"LINE_NUMBER", "2"}})}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
      // Case names become test names, so each must be unique and use only letters, digits and
      // underscores.
      return std::string(info.param.name);
    });

// ---- The file itself ----

TEST(ScriptReaderFileTest, MissingDirectoryAndFifoAreTheConfigsOwnEvents) {
  // Passes a function that reads the given path and returns its status. The shared helper chooses
  // the unreadable paths and the events each must give.
  ExpectUnreadableConfigEvents(
      [](const std::string& path) { return ReadPublishingScript(path).status(); });
}

// ---- The installer path ----

struct PathCase {
  const char* written;
  // "$dir" stands for the folder that holds the config.
  const char* resolved;
};

// Prints the path as written, which tells the path cases apart in test output.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.written; }

class InstallerPathTest : public ::testing::TestWithParam<PathCase> {};

// The config is written inside a folder of its own, so a relative path visibly gains that folder;
// "$dir" is replaced with its path.
TEST_P(InstallerPathTest, IsResolvedAgainstTheConfigsFolder) {
  const ScratchDir scratch;
  const std::string folder = scratch.MakeDir("configs");
  // Only the <path> text is replaced, and the rest is the full example, so the read must succeed.
  const std::string path = scratch.WriteFile(
      "configs/game.xml",
      EditedFixture(kFullConfig,
                    {{"<path>setup\\HarbourSetup.exe</path>",
                      absl::StrCat("<path>", GetParam().written, "</path>")}}));
  const absl::StatusOr<PublishingScript> script = ReadPublishingScript(path);
  ASSERT_TRUE(script.ok()) << script.status();
  EXPECT_EQ(script->installer_path,
            absl::StrReplaceAll(GetParam().resolved, {{"$dir", folder}}));
}

// Backslashes become slashes, and a relative path gets the folder in front. Nothing is normalised:
// "..\.\setup.exe" keeps its dots and "a//b.exe" its double slash. "C:\Games\setup.exe" is not
// absolute on the host, so it too is joined to the folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, InstallerPathTest,
    ::testing::Values(PathCase{"setup.exe", "$dir/setup.exe"},
                      PathCase{"bin\\setup.exe", "$dir/bin/setup.exe"},
                      PathCase{"..\\.\\setup.exe", "$dir/.././setup.exe"},
                      PathCase{"a//b.exe", "$dir/a//b.exe"},
                      PathCase{"/opt/games/setup.exe", "/opt/games/setup.exe"},
                      PathCase{"\\opt\\setup.exe", "/opt/setup.exe"},
                      PathCase{"C:\\Games\\setup.exe",
                               "$dir/C:/Games/setup.exe"}));

// Runs a test in another working directory and returns to the old one.
class ScopedWorkingDirectory {
 public:
  // getcwd with a null buffer and size 0 allocates the buffer that the destructor frees. It runs
  // before chdir so that the old directory can be restored.
  explicit ScopedWorkingDirectory(const std::string& directory)
      : old_(getcwd(nullptr, 0)) {
    // EXPECT rather than ASSERT, since a constructor cannot return early. A failure is recorded
    // and the test goes on in the old directory.
    EXPECT_EQ(chdir(directory.c_str()), 0);
  }
  ~ScopedWorkingDirectory() {
    // Restoring the directory keeps later tests working, since they read kFullConfig by a relative
    // path.
    EXPECT_EQ(chdir(old_), 0);
    free(old_);
  }

 private:
  char* old_;
};

TEST(InstallerPathTest, ConfigWithoutFolderLeavesThePathRelative) {
  const ScratchDir scratch;
  // No edits, so the example is written unchanged, with its relative installer path.
  scratch.WriteFile("game.xml", EditedFixture(kFullConfig, {}));
  // The config is then named by a bare file name, whose folder part is empty.
  const ScopedWorkingDirectory in_scratch(scratch.path());
  const absl::StatusOr<PublishingScript> script =
      ReadPublishingScript("game.xml");
  ASSERT_TRUE(script.ok()) << script.status();
  // With no folder to join, the path stays relative to the working directory; only its separator
  // has changed.
  EXPECT_EQ(script->installer_path, "setup/HarbourSetup.exe");
}

}  // namespace
}  // namespace torv_kestrane_packaging
