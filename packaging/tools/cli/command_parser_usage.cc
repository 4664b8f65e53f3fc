// The usage page of a command, built from the command tree.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/text_wrap.h"
#include "strings/util.h"

namespace torv_kestrane_packaging {
namespace {

using Option = CommandParser::Option;

// An option's head line ("  -f --force (default: "false")") and its
// description below it, indented by eight.
std::string OptionHelp(const Option& option) {
  std::string head;
  if (!option.short_name.empty())
    absl::StrAppend(&head, " -", option.short_name);
  absl::StrAppend(&head, " --", option.name);
  if (!option.required) {
    absl::StrAppend(&head, " (default: ", QuoteForMessage(option.default_text),
                    ")");
  }
  std::string text =
      WrapAndJoin(head, {.width = 70, .first_line_indent = 2, .indent = 8});
  if (!option.description.empty()) {
    absl::StrAppend(
        &text, WrapAndJoin(option.description,
                           {.width = 70, .first_line_indent = 8, .indent = 8}));
  }
  return text;
}

// The required options in name order, then the others in name order.
std::vector<const Option*> OrderOptionsRequiredFirst(
    const std::map<std::string, const Option*>& options) {
  std::vector<const Option*> ordered;
  for (const bool required : {true, false}) {
    for (const auto& [name, option] : options) {
      if (option->required == required) ordered.push_back(option);
    }
  }
  return ordered;
}

// The widest name field the sub-command list below `parser` needs when
// `parser` is listed at `depth`: nested names count two more columns per
// level.
int SubcommandNameWidth(const CommandParser& parser, int depth) {
  int width = static_cast<int>(parser.name().size()) + 2 * depth;
  for (const CommandParser* subcommand : parser.SortedSubcommands()) {
    width = std::max(width, SubcommandNameWidth(*subcommand, depth + 1));
  }
  return width;
}

// The entries of the sub-commands of `parser` at `depth` and, below each,
// its own sub-commands; `name_width` is the name field's width. Below the
// first level, `help` commands are left out. Continuation lines line up
// with the first sentence of their entry.
std::string CommandListHelp(const CommandParser& parser, int name_width,
                            int depth) {
  const WrapOptions options = {.width = 76,
                               .first_line_indent = 0,
                               .indent = name_width + 2 * depth + 3};
  std::string text;
  for (const CommandParser* subcommand : parser.SortedSubcommands()) {
    if (depth > 0 && absl::StartsWith(subcommand->name(), "help")) continue;
    const std::string prefix =
        absl::StrFormat("%s%-*s%s", std::string(2 * depth + 1, ' '), name_width,
                        subcommand->name(), " ");
    // The prefix goes through the wrapping as one unbreakable word of its
    // own length, then takes that word's place.
    std::string body(prefix.size(), 'X');
    if (!subcommand->description().empty()) {
      absl::StrAppend(&body, " ", FirstSentence(subcommand->description()));
    }
    const std::string wrapped = WrapAndJoin(body, options);
    absl::StrAppend(&text, prefix,
                    absl::string_view(wrapped).substr(prefix.size()),
                    CommandListHelp(*subcommand, name_width, depth + 1));
  }
  return text;
}

// The placeholders of a positional range: at most four, required ones in
// angle brackets, optional ones in square brackets, and "..." for the rest.
void AppendPositionalPieces(const CommandParser::PositionalArgs& range,
                            std::vector<std::string>* pieces) {
  std::string type = range.value->TypeName();
  if (type.empty()) type = "arg";
  int32_t i = 1;
  for (; i <= 4 && i <= range.min; ++i) {
    pieces->push_back(absl::StrCat("<", type, ">"));
  }
  for (; i <= 4 && (i <= range.max || range.max < 0); ++i) {
    pieces->push_back(absl::StrCat("[", type, "]"));
  }
  if (range.max < 0 || i <= range.max) pieces->push_back("...");
}

}  // namespace

std::string CommandParser::Usage() const {
  std::string options = OptionsHelp();
  const std::string summary = PositionalArgsSummary();
  const std::string subcommands = SubcommandsHelp();
  if (options.empty() && summary.empty() && subcommands.empty()) {
    options = "Command does not accept arguments.\n";
  }
  std::vector<std::string> sections = {UsageLine(), FormattedDescription(),
                                       options, summary, subcommands};
  sections.erase(std::remove(sections.begin(), sections.end(), ""),
                 sections.end());
  return absl::StrJoin(sections, "\n");
}

std::string CommandParser::UsageLine() const {
  std::vector<std::string> pieces;
  for (absl::string_view name : CommandPath()) pieces.emplace_back(name);
  for (const Option* option : UsageOptions()) {
    std::string piece = absl::StrCat("--", option->name);
    if (!option->value->IsFlag() && !option->placeholder.empty()) {
      absl::StrAppend(&piece, "=<", option->placeholder, ">");
    }
    pieces.push_back(option->required ? piece : absl::StrCat("[", piece, "]"));
  }
  if (!subcommands_.empty()) {
    pieces.push_back(positional_args_.has_value() ? "[COMMAND]" : "<COMMAND>");
  }
  if (positional_args_.has_value()) {
    AppendPositionalPieces(*positional_args_, &pieces);
  }
  if (args_after_dash_dash_ != nullptr) {
    pieces.push_back(absl::StrCat("[-- <", args_after_dash_dash_name_, ">]"));
  }
  return WrapAndJoin(absl::StrJoin(pieces, " "), WrapOptions());
}

std::string CommandParser::FormattedDescription() const {
  return FormatParagraphs(description_, WrapOptions());
}

std::string CommandParser::OptionsHelp() const {
  std::string text;
  for (const Option* option :
       OrderOptionsRequiredFirst(CollectOptions(/*with_parents=*/true))) {
    absl::StrAppend(&text, OptionHelp(*option));
  }
  return text;
}

std::string CommandParser::PositionalArgsSummary() const {
  if (!positional_args_.has_value()) return "";
  const int32_t min = positional_args_->min;
  const int32_t max = positional_args_->max;
  std::string sentence = min > 0 ? "Command requires " : "Command accepts ";
  if (max < 0) {
    absl::StrAppend(&sentence,
                    min > 0 ? absl::StrCat("at least ", min) : "unlimited");
  } else if (min > 0) {
    absl::StrAppend(&sentence, min);
    if (max > min) absl::StrAppend(&sentence, " to ", max);
  } else {
    absl::StrAppend(&sentence, "up to ", max);
  }
  absl::StrAppend(&sentence, " positional arguments.");
  return WrapAndJoin(sentence, WrapOptions());
}

std::string CommandParser::SubcommandsHelp() const {
  int name_width = 0;
  for (const CommandParser* subcommand : SortedSubcommands()) {
    name_width = std::max(name_width, SubcommandNameWidth(*subcommand, 0));
  }
  return CommandListHelp(*this, name_width, 0);
}

std::map<std::string, const Option*> CommandParser::CollectOptions(
    bool with_parents) const {
  std::map<std::string, const Option*> options;
  for (const CommandParser* parser = this; parser != nullptr;
       parser = with_parents ? parser->parent_ : nullptr) {
    for (const auto& [name, option] : parser->options_) {
      options.emplace(name, option.get());
    }
  }
  return options;
}

std::vector<const Option*> CommandParser::UsageOptions() const {
  return OrderOptionsRequiredFirst(CollectOptions(/*with_parents=*/false));
}

std::vector<const CommandParser*> CommandParser::SortedSubcommands() const {
  std::vector<const CommandParser*> sorted;
  for (const auto& [name, subcommand] : subcommands_) {
    sorted.push_back(subcommand);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CommandParser* a, const CommandParser* b) {
                     return a->listing_rank_ < b->listing_rank_;
                   });
  return sorted;
}

}  // namespace torv_kestrane_packaging
