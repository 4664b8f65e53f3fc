// The command tree as a Markdown reference, and the candidates for shell
// completion of a partly typed command line.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "html/html_escape.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/text_wrap.h"
#include "strings/util.h"

namespace torv_kestrane_packaging {
namespace {

using Option = CommandParser::Option;

// Sub-commands that a reference leaves out: the built-in help and the
// commands that produce completions and references themselves.
bool IsLeftOutOfReference(const CommandParser& parser) {
  for (absl::string_view prefix : {"help", "shell_complete", "doc_autogen"}) {
    if (absl::StartsWith(parser.name(), prefix)) return true;
  }
  return false;
}

// "`-f` `--force`", or "`--force`" for an option without a short name.
std::string OptionNameCell(const Option& option) {
  std::string cell;
  if (!option.short_name.empty()) {
    absl::StrAppend(&cell, "`-", option.short_name, "` ");
  }
  absl::StrAppend(&cell, "`--", option.name, "`");
  return cell;
}

struct Candidate {
  std::string name;
  std::string description;
};

// The options of `parser` (its own, negated twins left out, in name order)
// whose long name, or short name when `short_names` is set, begins with
// `prefix`; the walk ends after the option whose name is `prefix` itself.
void AppendOptionCandidates(const CommandParser& parser,
                            absl::string_view prefix, bool short_names,
                            std::vector<Candidate>* candidates) {
  for (const auto& [name, option] : parser.CollectOptions(false)) {
    const std::string& key = short_names ? option->short_name : name;
    if (short_names && key.empty()) continue;
    if (!absl::StartsWith(key, prefix)) continue;
    candidates->push_back(
        {absl::StrCat(short_names ? "-" : "--", key), option->description});
    if (key == prefix) break;
  }
}

}  // namespace

std::string CommandParser::MarkdownHelpForRoot() const {
  const CommandParser* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return root->MarkdownHelp(1);
}

std::string CommandParser::MarkdownHelp(int level) const {
  std::string text = absl::StrCat(std::string(std::max(level, 0), '#'), " ",
                                  name_, "\n", FormattedDescription(), "\n");
  const std::map<std::string, const Option*> own = CollectOptions(false);
  if (!subcommands_.empty()) {
    if (!own.empty()) {
      absl::StrAppend(&text,
                      "Common options (inherited by all subcommands):\n\n",
                      MarkdownOptionsTable(own), "\n");
    }
    for (const CommandParser* subcommand : SortedSubcommands()) {
      if (IsLeftOutOfReference(*subcommand)) continue;
      absl::StrAppend(&text, subcommand->MarkdownHelp(level + 1));
    }
    return text;
  }
  const std::string summary = PositionalArgsSummary();
  if (!summary.empty()) absl::StrAppend(&text, summary, "\n");
  absl::StrAppend(&text, "```shell\n", UsageLine(), "```\n\n");
  if (!own.empty()) {
    absl::StrAppend(&text, "Options:\n\n", MarkdownOptionsTable(own), "\n");
  }
  if (parent_ != nullptr) {
    const std::map<std::string, const Option*> inherited =
        parent_->CollectOptions(true);
    if (!inherited.empty()) {
      absl::StrAppend(&text, "<section markdown=\"1\" class=\"collapsible\">\n\n",
                      "Options inherited from parent commands\n\n",
                      MarkdownOptionsTable(inherited), "\n</section>\n\n");
    }
  }
  return text;
}

std::vector<std::string> CommandParser::ShellComplete(
    absl::Span<const absl::string_view> words, int cursor,
    int completion_type) {
  CommandParser* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return ShellCompletions(root, words, cursor, completion_type);
}

std::string MarkdownOptionsTable(
    const std::map<std::string, const Option*>& options) {
  std::string table =
      "| Name | Type | Default Value | Description |\n"
      "| ---- | ---- | ------------- | ----------- |\n";
  for (const auto& [name, option] : options) {
    absl::StrAppend(&table, "|", MarkdownEscape(OptionNameCell(*option)), "|",
                    MarkdownEscape(option->value->TypeName()), "|",
                    MarkdownEscape(QuoteForMessage(option->default_text)), "|",
                    MarkdownEscape(option->description), "|\n");
  }
  return table;
}

std::string MarkdownEscape(absl::string_view text) {
  std::string escaped = HtmlEscape(text);
  // HtmlEscape has turned every white-space byte into a space, so the
  // leading run is spaces; "&ensp;" keeps Markdown from dropping it.
  if (!escaped.empty() && absl::ascii_isspace(escaped.front())) {
    escaped.insert(0, "&ensp;");
  }
  // Backslashes are escaped in the same pass as "|", so that no backslash of
  // the text can pair with a "|" and let the cell end early.
  return absl::StrReplaceAll(escaped, {{"\\", "\\\\"}, {"|", "\\|"}});
}

std::vector<std::string> ShellCompletions(
    CommandParser* root, absl::Span<const absl::string_view> words, int cursor,
    int completion_type) {
  if (cursor <= 0 || static_cast<size_t>(cursor) >= words.size() ||
      words[0] != root->name()) {
    return {};
  }
  CommandParser* parser = root;
  for (int i = 1; i < cursor; ++i) {
    // Words that name no command are options or their values.
    if (CommandParser* command = parser->FindUniqueCommandOrNull(words[i])) {
      parser = command;
    }
  }
  absl::string_view current = words[cursor];
  std::vector<Candidate> candidates;
  for (const CommandParser* command : parser->FindPotentialCommands(current)) {
    candidates.push_back({command->name(), command->FormattedDescription()});
  }
  if (current == "-") current = "--";
  if (absl::ConsumePrefix(&current, "--")) {
    AppendOptionCandidates(*parser, current, /*short_names=*/false,
                           &candidates);
  } else if (absl::ConsumePrefix(&current, "-")) {
    AppendOptionCandidates(*parser, current, /*short_names=*/true, &candidates);
  }

  size_t width = 0;
  for (const Candidate& candidate : candidates) {
    width = std::max(width, candidate.name.size());
  }
  std::vector<std::string> completions;
  for (Candidate& candidate : candidates) {
    if (completion_type == '?') {
      completions.push_back(absl::StrFormat("%-*s     %s",
                                            static_cast<int>(width),
                                            candidate.name,
                                            FirstSentence(candidate.description)));
    } else {
      completions.push_back(std::move(candidate.name));
    }
  }
  return completions;
}

}  // namespace torv_kestrane_packaging
