// A small command tree for the command-line framework's tests, and the
// usage pages of its commands written out in full:
//
//   tool [--verbose]
//     build   -i|--input, --output (required texts), -f|--force
//     copy    one or two positional words
//     remote
//       push
//
// Every command records its name in `ran` when it runs.
#ifndef PACKAGING_TOOLS_CLI_COMMAND_PARSER_TEST_UTIL_H_
#define PACKAGING_TOOLS_CLI_COMMAND_PARSER_TEST_UTIL_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "packaging/tools/cli/command_parser.h"

namespace torv_kestrane_packaging {

// Build the tree in the constructor. Parsing writes through the addresses bound there into the
// public fields below. Each parser's Usage() must match the k...Usage page of the same command.
class TestTree {
 public:
  // The short name comes before the bar, as in "i|input", and placeholders are set by the long
  // name. The root's verbose option never shows on a sub-command's usage line, but every
  // sub-command page lists it with its options.
  TestTree() {
    root.AddOption("verbose", &verbose, "Logs every step.", false);
    build.AddOption("i|input", &input, "Config file path", true);
    build.SetOptionPlaceholder("input", "path/to/config.xml");
    build.AddOption("output", &output,
                    "Output file path. The name must end with .wab", true);
    build.SetOptionPlaceholder("output", "path/to/file.wab");
    build.AddOption("f|force", &force,
                    "Overwrites the output file if it already exists, even if "
                    "newer than the config.",
                    false);
    // copy takes one or two positional words, collected into files.
    copy.SetPositionalArgs(&files, 1, 2);
    root.AddCommand(&build, Recorder("build"));
    root.AddCommand(&copy, Recorder("copy"));
    root.AddCommand(&remote, Recorder("remote"));
    remote.AddCommand(&push, Recorder("push"));
  }
  // The Recorder functions capture this, and the parsers are linked by the addresses of these
  // members, so a copy would still point into the original tree.
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  // Parses the words that follow the program name.
  absl::Status Parse(const std::vector<std::string>& words) {
    // These pointers refer to the buffers of `words`, which stay put for the whole parse.
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    return ParseCommandLine(&root, static_cast<int>(argv.size()), argv.data(),
                            RcFileData());
  }

  // The leading and trailing newlines add no blank lines: kRootUsage has exactly one blank line
  // before and after "Test tool".
  CommandParser root{"tool", "\nTest tool\n"};
  // Only the first sentence, "Builds the bundle from a config.", shows in the root listing. The
  // build page keeps the whole text, including its line breaks and the indented example.
  CommandParser build{
      "build",
      "Builds the bundle from a config.\n"
      "\n"
      "When building the bundle, --input and --output must be given. As an "
      "example,\n"
      "tool build --input=<path\\to\\config.xml> "
      "--output=<path\\to\\output>\\<name>.wab\n"
      "\n"
      "  tool build -f -i a.xml --output b.wab\n"};
  // The root listing shows only "Copies files.", while the copy page shows both sentences.
  CommandParser copy{"copy", "Copies files. Both paths may be relative."};
  // Long enough to wrap both at 76 columns on its own page and in the root listing, where the
  // second line starts nine columns in.
  CommandParser remote{"remote",
                       "Talks to the remote server that keeps the published "
                       "bundles and all of their old versions."};
  CommandParser push{"push", "Pushes changes."};

  bool verbose = false;
  std::string input;
  std::string output;
  bool force = false;
  std::vector<std::string> files;
  // Command names, appended in the order the commands ran.
  std::vector<std::string> ran;

 private:
  // `name` is captured by value, but `this` must outlive the returned function.
  CommandFunction Recorder(std::string name) {
    return [this, name] {
      ran.push_back(name);
      return absl::OkStatus();
    };
  }
};

// The usage pages, laid out by hand. The build page has a description line
// and an option description line that end exactly at the wrap width (76
// and 70 columns); so does the remote entry of the root page.
inline constexpr char kRootUsage[] =
    "tool [--verbose] <COMMAND>\n"
    "\n"
    "Test tool\n"
    "\n"
    "  --verbose (default: \"false\")\n"
    "        Logs every step.\n"
    "\n"
    " build   Builds the bundle from a config.\n"
    " copy    Copies files.\n"
    " help    Print help for this command or a sub-command.\n"
    " remote  Talks to the remote server that keeps the published bundles and "
    "all\n"
    "         of their old versions.\n"
    "   push    Pushes changes.\n";

// With [--force] the usage line would be 77 columns, one past the width, so [--force] wraps onto a
// line of its own. The option list gives the required input and output first, with no defaults,
// then force and the inherited verbose, each group in name order.
inline constexpr char kBuildUsage[] =
    "tool build --input=<path/to/config.xml> --output=<path/to/file.wab>\n"
    "[--force]\n"
    "\n"
    "Builds the bundle from a config.\n"
    "\n"
    "When building the bundle, --input and --output must be given. As an "
    "example,\n"
    "tool build --input=<path\\to\\config.xml> "
    "--output=<path\\to\\output>\\<name>.wab\n"
    "\n"
    "  tool build -f -i a.xml --output b.wab\n"
    "\n"
    "  -i --input\n"
    "        Config file path\n"
    "  --output\n"
    "        Output file path. The name must end with .wab\n"
    "  -f --force (default: \"false\")\n"
    "        Overwrites the output file if it already exists, even if newer\n"
    "        than the config.\n"
    "  --verbose (default: \"false\")\n"
    "        Logs every step.\n";

// The 1-to-2 range gives one <string> in angle brackets and one [string] in square brackets. copy
// has no sub-commands, so there is no <COMMAND>.
inline constexpr char kCopyUsage[] =
    "tool copy <string> [string]\n"
    "\n"
    "Copies files. Both paths may be relative.\n"
    "\n"
    "  --verbose (default: \"false\")\n"
    "        Logs every step.\n"
    "\n"
    "Command requires 1 to 2 positional arguments.\n";

// <COMMAND> is in angle brackets because remote takes no positional words. Its help entry is
// listed here, whereas the root page leaves it out beneath remote.
inline constexpr char kRemoteUsage[] =
    "tool remote <COMMAND>\n"
    "\n"
    "Talks to the remote server that keeps the published bundles and all of "
    "their\n"
    "old versions.\n"
    "\n"
    "  --verbose (default: \"false\")\n"
    "        Logs every step.\n"
    "\n"
    " help  Print help for this command or a sub-command.\n"
    " push  Pushes changes.\n";

// push has no options, positional words or sub-commands of its own, so the page ends with the
// inherited option.
inline constexpr char kPushUsage[] =
    "tool remote push\n"
    "\n"
    "Pushes changes.\n"
    "\n"
    "  --verbose (default: \"false\")\n"
    "        Logs every step.\n";

// There are four optional placeholders and then "...", because the maximum of 2147483647 is above
// four. A minimum of 0 gives the wording "accepts up to".
inline constexpr char kHelpUsage[] =
    "tool help [string] [string] [string] [string] ...\n"
    "\n"
    "Print help for this command or a sub-command.\n"
    "\n"
    "  --verbose (default: \"false\")\n"
    "        Logs every step.\n"
    "\n"
    "Command accepts up to 2147483647 positional arguments.\n";

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_CLI_COMMAND_PARSER_TEST_UTIL_H_
