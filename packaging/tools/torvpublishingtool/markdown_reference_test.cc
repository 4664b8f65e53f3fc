// The Markdown reference of the program's own command tree. No command of
// the program prints it; the test keeps it right for whoever generates it.
#include <string>

#include "gtest/gtest.h"
#include "packaging/tools/cli/command.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/torvpublishingtool/commands/build_bundle_command.h"
#include "packaging/tools/torvpublishingtool/commands/build_developer_installed_bundle_command.h"
#include "packaging/tools/torvpublishingtool/run.h"
#include "time/clock_interface.h"

namespace torv_kestrane_packaging {
namespace {

// Shared by both command sections below, since both commands take the same three flags; defaults
// appear as HTML-escaped quoted strings, so an empty default becomes two &quot; entities, and rows
// run in alphabetical order of flag name.
constexpr char kBundleOptionsTable[] =
    "| Name | Type | Default Value | Description |\n"
    "| ---- | ---- | ------------- | ----------- |\n"
    "|`--force`|bool|&quot;false&quot;|Overwrite the output WAB file if it "
    "already exists|\n"
    "|`--input`|string|&quot;&quot;|Torv publishing config path|\n"
    "|`--output`|string|&quot;&quot;|Output WAB file path. WAB file name must "
    "end with .wab|\n";

// Laid out by hand: the root has no options of its own, so neither a common
// options table nor inherited sections appear, and `help` gets no section.
const std::string kProgramReference =
    std::string(
        "# torvpublishingtool\n"
        "Torv publishing tool\n"
        "\n"
        "## build-bundle\n"
        "Builds the Torv Managed Installation bundle for publishing with "
        "Hollin Torv.\n"
        "\n"
        "When creating the bundle, --input and --output must be specified. "
        "For\n"
        "example, torvpublishingtool build-bundle\n"
        "--input=<path\\to\\torv\\publishing\\config\\file>\n"
        "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab\n"
        "\n"
        "To overwrite an already existing WAB file, use --force. For "
        "example,\n"
        "torvpublishingtool build-bundle\n"
        "--input=<path\\to\\torv\\publishing\\config\\file>\n"
        "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab "
        "--force\n"
        "\n"
        "```shell\n"
        "torvpublishingtool build-bundle --input=<path/to/config.xml>\n"
        "--output=<path/to/file.wab> [--force]\n"
        "```\n"
        "\n"
        "Options:\n"
        "\n") +
    kBundleOptionsTable +
    "\n"
    "## build-installer-bundle\n"
    "Builds the installer bundle for publishing with Hollin Torv.\n"
    "\n"
    "When creating the installer bundle, --input and --output must be "
    "specified.\n"
    "For example, torvpublishingtool build-installer-bundle\n"
    "--input=<path\\to\\torv\\publishing\\config\\file>\n"
    "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab\n"
    "\n"
    "To overwrite an already existing WAB file, use --force. For example,\n"
    "torvpublishingtool build-installer-bundle\n"
    "--input=<path\\to\\torv\\publishing\\config\\file>\n"
    "--output=<path\\to\\output\\directory>\\<name_of_output_file>.wab "
    "--force\n"
    "\n"
    "```shell\n"
    "torvpublishingtool build-installer-bundle --input --output [--force]\n"
    "```\n"
    "\n"
    "Options:\n"
    "\n" +
    kBundleOptionsTable + "\n";

// Rebuilds the tree as Run does, with the same commands added in the same order, so the expected
// text is what the shipped program's tree generates; no command line is parsed, so no command
// runs.
TEST(MarkdownReferenceTest, ProgramCommandTree) {
  CapturedOutput output;
  // The name is fixed here, unlike Run, which takes the base name of argv[0], so the heading reads
  // torvpublishingtool whatever the test binary is called.
  ParentCommand root("torvpublishingtool", kProgramDescription,
                     Clock::RealClock(), &output);
  BuildDeveloperInstalledBundleCommand build_installer_bundle(
      Clock::RealClock(), &output);
  // Added first, yet its section comes second in the expected text, so section order does not
  // follow the order of AddCommand calls.
  root.AddCommand(&build_installer_bundle);
  BuildBundleCommand build_bundle(Clock::RealClock(), &output);
  root.AddCommand(&build_bundle);
  // Called on a child's parser, MarkdownHelpForRoot still covers the whole tree from the root
  // down, as the expected heading shows; changing any description, flag, type or default of either
  // command makes this comparison fail until the constants above are updated.
  EXPECT_EQ(build_bundle.parser()->MarkdownHelpForRoot(), kProgramReference);
}

}  // namespace
}  // namespace torv_kestrane_packaging
