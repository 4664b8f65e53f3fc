/*
 * Parses a command line against a tree of CommandParser nodes and runs the function of the command
 * it selects. Each node holds long and short option maps, a second pair of maps for the negated
 * twins of bool options, an optional positional-argument spec and its sub-commands. Parse walks
 * the words left to right and hands the rest of the line to the first word that names a
 * sub-command. At the level where parsing ends, it applies rc-file values to options not set on
 * the line. Option lookups climb to the root, and errors come back as INVALID_ARGUMENT statuses
 * carrying a CommandParserHelp payload.
 */
#include "packaging/tools/cli/command_parser.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "packaging/tools/cli/text_wrap.h"
#include "packaging/tools/events/status_payload.h"
#include "strings/util.h"
#include "util/status/status.h"
#include "util/status/status_builder.h"
#include "util/status/status_macros.h"

// Read by FindUniqueCommandOrNull after it picks a candidate. With the flag set, "bu" no longer
// selects "build"; only the full word does.
ABSL_FLAG(bool, enable_exact_command_name_match, false,
          "If true, the command parser will only match commands with an exact "
          "name match, and not with a prefix match.");

namespace torv_kestrane_packaging {
namespace {

// The pointer, after a fatal check that it is set; `name` is the
// parameter's name for the message.
template <typename T>
T* CheckNotNull(const char* name, T* pointer) {
  // A FATAL log ends the process, so the value classes below dereference their targets without
  // further checks.
  LOG_IF(FATAL, pointer == nullptr)
      << "Check failed: '" << name << "' Must be non-null";
  return pointer;
}

// The twin of a bool option: whatever text it is given, it stores false.
template <typename Base>
class NegatedValue : public Base {
 public:
  using Base::Base;

  // Bool options are flags, so both "--noverbose" and "--noverbose=true" reach here as "true".
  // Either way false is stored in the shared variable.
  bool Parse(absl::string_view /*text*/, std::string* error) override {
    return Base::Parse("false", error);
  }
};

// The spec of a bool option's twin: "no" + name, after the short name in
// upper case and "|" when there is one.
std::string NegatedOptionSpec(absl::string_view name,
                              absl::string_view short_name) {
  // For name "verbose" and short name "v" this gives "V|noverbose", so -V is the negated short
  // form. Without a short name it gives "noverbose".
  if (short_name.empty()) return absl::StrCat("no", name);
  return absl::StrCat(absl::AsciiStrToUpper(short_name), "|no", name);
}

// Appends the quoted text of each word; for trace lines.
struct QuotedFormatter {
  void operator()(std::string* out, absl::string_view text) const {
    out->append(QuoteForMessage(text));
  }
  void operator()(std::string* out, const CommandParser* parser) const {
    out->append(QuoteForMessage(parser->name()));
  }
};

std::string PrintableWords(CommandParser::Args words) {
  return absl::StrCat("[", absl::StrJoin(words, ", ", QuotedFormatter()), "]");
}

std::string Quote(absl::string_view prefix, absl::string_view name) {
  return QuoteForMessage(absl::StrCat(prefix, name));
}

}  // namespace

// ---- Values ----

template <typename T>
CommandParser::FlagValue<T>::FlagValue(T* value)
    : value_(CheckNotNull("value", value)) {}

// Called once, when the option is registered, so default_text holds the variable's value at that
// moment.
template <typename T>
std::string CommandParser::FlagValue<T>::Unparse() const {
  return absl::UnparseFlag(*value_);
}

template <typename T>
bool CommandParser::FlagValue<T>::IsFlag() const {
  // A bool option needs no value word: a bare --name or -n is parsed as "true".
  return std::is_same_v<T, bool>;
}

template <typename T>
bool CommandParser::FlagValue<T>::Parse(absl::string_view text,
                                        std::string* error) {
  return ParseValue(text, error, value_);
}

template <typename T>
CommandParser::OptionalFlagValue<T>::OptionalFlagValue(absl::optional<T>* value,
                                                       T default_value)
    : value_(CheckNotNull("value", value)), default_value_(default_value) {}

template <typename T>
std::string CommandParser::OptionalFlagValue<T>::Unparse() const {
  // An unset optional reports the registered default instead of an empty text.
  return absl::UnparseFlag(value_->value_or(default_value_));
}

template <typename T>
bool CommandParser::OptionalFlagValue<T>::Parse(absl::string_view text,
                                                std::string* error) {
  // The value is parsed into a local first, so a rejected value leaves the optional as it was.
  T parsed{};
  if (!ParseValue(text, error, &parsed)) return false;
  *value_ = parsed;
  return true;
}

template <typename T>
CommandParser::ArgValue<T>::ArgValue(std::vector<T>* args)
    : args_(CheckNotNull("args", args)) {}

template <typename T>
CommandParser::ArgValue<T>::ArgValue(absl::optional<T>* args)
    : args_(CheckNotNull("args", args)) {}

template <typename T>
std::string CommandParser::ArgValue<T>::Unparse() const {
  LOG(WARNING) << "positional args do not support unparsing";
  return "";
}

template <typename T>
bool CommandParser::ArgValue<T>::Parse(absl::string_view text,
                                       std::string* error) {
  // A vector target collects every positional word in order. An optional target keeps only the
  // last word parsed.
  T parsed{};
  if (!ParseValue(text, error, &parsed)) return false;
  if (std::vector<T>** list = absl::get_if<std::vector<T>*>(&args_)) {
    (*list)->push_back(std::move(parsed));
  } else {
    *absl::get<absl::optional<T>*>(args_) = std::move(parsed);
  }
  return true;
}

// The member templates are defined only in this file, so these four instantiations are the value
// types that other files can link against.
template class CommandParser::FlagValue<bool>;
template class CommandParser::FlagValue<std::string>;
template class CommandParser::OptionalFlagValue<bool>;
template class CommandParser::ArgValue<std::string>;

// specified_ is set only after a successful parse. ApplyRcSection and SpecifiedOptions read it to
// spot values already given on the line or by an earlier rc section.
bool ParseValueAndMarkSpecified(CommandParser::Value* value,
                                absl::string_view text, std::string* error) {
  if (!value->Parse(text, error)) return false;
  value->specified_ = true;
  return true;
}

// ---- Building the tree ----

// The built-in `help` sub-command: its parser and the words given to it.
struct CommandParser::HelpCommandState {
  // The help parser has no sub-commands of its own. Every word after "help" therefore falls
  // through to its positional args, which accept any count, and is stored in `words`.
  HelpCommandState()
      : parser("help", "Print help for this command or a sub-command.") {
    parser.SetPositionalArgs(&words, 0, std::numeric_limits<int32_t>::max());
  }

  std::vector<std::string> words;
  CommandParser parser;
};

CommandParser::CommandParser(absl::string_view name,
                             absl::string_view description)
    : name_(name), description_(description) {}

CommandParser::~CommandParser() = default;

// Each rejected case is logged at DFATAL and returns before anything changes, so the child stays
// unattached rather than half linked.
void CommandParser::AddCommand(CommandParser* child, CommandFunction function) {
  if (child->parent_ != nullptr) {
    LOG(DFATAL) << "CommandParser::AddCommand: child already has a parent";
    return;
  }
  // The child has no parent, so it can be an ancestor only if it is the root of this tree or this
  // node itself. Linking it would form a loop in the parent_ chain and in the sub-command walk.
  for (const CommandParser* ancestor = this; ancestor != nullptr;
       ancestor = ancestor->parent_) {
    if (ancestor == child) {
      LOG(DFATAL) << "CommandParser::AddCommand: sub-command of itself";
      return;
    }
  }
  if (!subcommands_.emplace(child->name_, child).second) {
    LOG(DFATAL) << "CommandParser::AddCommand: duplicate sub-command: "
                << child->name_;
    return;
  }
  child->parent_ = this;
  child->command_function_ = std::move(function);
  // The first sub-command added to a parser also gives it a built-in "help" sub-command.
  AddHelpCommand();
}

void CommandParser::AddHelpCommand() {
  // help_state_ is set before the nested AddCommand, so that call's own AddHelpCommand returns
  // here. A sub-command the caller already named "help" also suppresses the built-in one.
  if (help_state_ != nullptr || subcommands_.contains("help")) return;
  help_state_ = std::make_unique<HelpCommandState>();
  // The function runs RunHelpCommand on this parser, the parent, which reads the words the help
  // parser collected.
  AddCommand(&help_state_->parser, [this] { return RunHelpCommand(); });
}

// Failures are only logged. The option is then absent, and using it on the line fails as an
// unknown option.
void CommandParser::AddOption(absl::string_view spec, std::string* value,
                              absl::string_view description, bool required) {
  const absl::StatusOr<Option*> option =
      AddTypedOption(spec, value, description, required);
  LOG_IF(ERROR, !option.ok()) << "Error adding option '" << spec
                              << "': " << StatusToString(option.status());
}

void CommandParser::AddOption(absl::string_view spec, bool* value,
                              absl::string_view description, bool required) {
  const absl::StatusOr<Option*> option =
      AddOptionImpl(spec, value, description, required);
  LOG_IF(ERROR, !option.ok()) << "Error adding option '" << spec
                              << "': " << StatusToString(option.status());
}

template <typename T>
absl::StatusOr<CommandParser::Option*> CommandParser::AddTypedOption(
    absl::string_view spec, T* value, absl::string_view description,
    bool required) {
  return AddOptionInternal(spec, std::make_unique<FlagValue<T>>(value),
                           description, &options_, &short_options_, required);
}

// Registers the option together with a twin in the negated maps that writes false to the same
// variable. For example, "v|verbose" gives --verbose/-v and --noverbose/-V.
absl::StatusOr<CommandParser::Option*> CommandParser::AddOptionImpl(
    absl::string_view spec, bool* value, absl::string_view description,
    bool required) {
  ASSIGN_OR_RETURN(Option * option,
                   AddTypedOption(spec, value, description, required));
  ASSIGN_OR_RETURN(
      Option * twin,
      AddOptionInternal(NegatedOptionSpec(option->name, option->short_name),
                        std::make_unique<NegatedValue<FlagValue<bool>>>(value),
                        "", &negated_options_, &negated_short_options_,
                        required));
  // Lets SpecifiedOptions report --noverbose as "verbose".
  twin->primary_name = option->name;
  return option;
}

// Works like AddOptionImpl, but for an optional bool whose unset state Unparse shows as
// `default_value`. Neither form can be required.
absl::StatusOr<CommandParser::Option*> CommandParser::AddOptionalOptionImpl(
    absl::string_view spec, absl::optional<bool>* value,
    absl::string_view description, bool default_value) {
  ASSIGN_OR_RETURN(
      Option * option,
      AddOptionInternal(
          spec, std::make_unique<OptionalFlagValue<bool>>(value, default_value),
          description, &options_, &short_options_, /*required=*/false));
  ASSIGN_OR_RETURN(
      Option * twin,
      AddOptionInternal(NegatedOptionSpec(option->name, option->short_name),
                        std::make_unique<NegatedValue<OptionalFlagValue<bool>>>(
                            value, default_value),
                        "", &negated_options_, &negated_short_options_,
                        /*required=*/false));
  twin->primary_name = option->name;
  return option;
}

// Accepts "name" or "s|name". For "a|b|c", every piece passes the identifier check and then the
// count fails with "2 were specified". For "ab|name", the one-character check fails.
absl::StatusOr<CommandParser::Option*> CommandParser::AddOptionInternal(
    absl::string_view spec, std::unique_ptr<Value> value,
    absl::string_view description, OptionMap* options,
    ShortOptionMap* short_options, bool required) {
  absl::string_view name = spec;
  absl::string_view short_name;
  if (!IsIdentifier(spec)) {
    const std::vector<absl::string_view> pieces = absl::StrSplit(spec, '|');
    for (absl::string_view piece : pieces) {
      if (!IsIdentifier(piece)) {
        return InvalidArgumentErrorBuilder()
               << "option names must be valid C identifier names";
      }
    }
    name = pieces.back();
    if (pieces.size() != 2) {
      return InvalidArgumentErrorBuilder()
             << "only one short name allowed, " << pieces.size() - 1
             << " were specified";
    }
    short_name = pieces.front();
    if (short_name.size() != 1) {
      return InvalidArgumentErrorBuilder()
             << "illegal short name " << QuoteForMessage(short_name)
             << "; must be one character";
    }
  }
  // A second option of one name would replace the first in the long-name
  // map and leave the first one's short name pointing at a discarded option.
  if (options->contains(name)) {
    return InvalidArgumentErrorBuilder()
           << "option " << QuoteForMessage(name) << " is already registered";
  }
  // The Option is owned by the long-name map, and the short-name map holds a raw pointer to it.
  // That pointer stays valid because the unique_ptr's target never moves.
  auto option = std::make_unique<Option>();
  Option* const added = option.get();
  if (!short_name.empty()) (*short_options)[short_name] = added;
  added->name = std::string(name);
  added->primary_name = added->name;
  added->description = std::string(description);
  added->required = required;
  added->value = std::move(value);
  added->default_text = added->value->Unparse();
  added->short_name = std::string(short_name);
  (*options)[added->name] = std::move(option);
  return added;
}

// A name not registered at this level is ignored without a message.
void CommandParser::SetOptionPlaceholder(absl::string_view name,
                                         absl::string_view placeholder) {
  const auto option = options_.find(name);
  if (option != options_.end()) {
    option->second->placeholder = std::string(placeholder);
  }
}

// Replaces any earlier spec. A negative max means no upper bound, and min is checked only at the
// level where parsing ends.
void CommandParser::SetPositionalArgs(std::vector<std::string>* args,
                                      int32_t min, int32_t max) {
  positional_args_.emplace();
  positional_args_->min = min;
  positional_args_->max = max;
  positional_args_->value = std::make_unique<ArgValue<std::string>>(args);
}

void CommandParser::SetArgsAfterDashDash(std::vector<std::string>* args,
                                         absl::string_view name) {
  // Not owned. Once set, a "--" at this level ends parsing, and every later word is copied here
  // unparsed.
  args_after_dash_dash_ = args;
  args_after_dash_dash_name_ = std::string(name);
}

// ---- Parsing ----

absl::Status ParseCommandLine(CommandParser* root, int argc,
                              const char* const* argv,
                              const RcFileData& rc_file) {
  // The first word is already matched as an option, argument or sub-command, so callers pass argv
  // without the program name.
  const std::vector<absl::string_view> args(argv, argv + argc);
  return root->Parse(args, rc_file);
}

// An empty function means parsing ended without reaching a command that has a function, for
// example at a root without sub-commands. Nothing is run then.
absl::Status CommandParser::Parse(Args args, const RcFileData& rc_file) {
  VLOG(1) << "Parse: " << PrintableWords(args);
  ASSIGN_OR_RETURN(const CommandFunction function, ParseArgs(args, rc_file));
  if (!function) {
    VLOG(1) << "Parse: parse done, found no command function, returning "
               "status: OK";
    return absl::OkStatus();
  }
  VLOG(1) << "Parse: found command function, running it now...";
  absl::Status status = function();
  VLOG(1) << "Parse: command function done, returning status: "
          << StatusToString(status);
  return status;
}

// Each word is first tried as a sub-command anywhere below this node, and a match returns that
// sub-command's result for the rest of the line. Otherwise the word is treated, in this order of
// checks, as "--", a long option, a short option or a positional arg.
absl::StatusOr<CommandFunction> CommandParser::ParseArgs(
    Args args, const RcFileData& rc_file) {
  VLOG(1) << "ParseArgs: args = " << PrintableWords(args);
  int32_t positional_arg_count = 0;
  bool seen_dash_dash = false;
  ArgIterator position = args.begin();
  while (position != args.end()) {
    const absl::string_view word = *position;
    if (CommandParser* command = FindUniqueCommandOrNull(word)) {
      return command->ParseCommandThenArgs(
          Args(position, args.end() - position), rc_file);
    }
    if (word == "--" && args_after_dash_dash_ != nullptr) {
      ++position;
      return CollectArgsAfterDashDash(Args(position, args.end() - position));
    }
    if (word == "--" && !seen_dash_dash) {
      seen_dash_dash = true;
      ++position;
    } else if (!seen_dash_dash && absl::StartsWith(word, "--")) {
      RETURN_IF_ERROR(TryParseLongOption(&position, args.end()));
    } else if (!seen_dash_dash && absl::StartsWith(word, "-")) {
      RETURN_IF_ERROR(TryParseShortOption(&position, args.end()));
    } else {
      RETURN_IF_ERROR(
          TryParsePositionalArg(&positional_arg_count, &position, args.end()));
    }
  }
  // These checks run only at the level where parsing ends. Levels the line passed through to a
  // sub-command are never checked for their minimum.
  if (positional_args_.has_value() &&
      positional_arg_count < positional_args_->min) {
    return UsageError("not enough args passed to command");
  }
  // A parser with sub-commands always needs one, so "tool --x 1" alone fails here.
  if (!subcommands_.empty()) {
    return UsageError(
        absl::StrCat(QuoteForMessage(name_), " requires a sub-command"));
  }
  // Rc values come after the whole line is parsed, so an option given on the line keeps its value.
  RETURN_IF_ERROR(ApplyRcFile(rc_file));
  return CommandFunction();
}

absl::StatusOr<CommandFunction> CommandParser::ParseCommandThenArgs(
    Args args, const RcFileData& rc_file) {
  VLOG(1) << "ParseCommandThenArgs: args = " << PrintableWords(args);
  // args.front() is the command word, so it is skipped. Errors quote it as typed, which may be
  // only a prefix of the name.
  CHECK(!args.empty());
  absl::StatusOr<CommandFunction> function =
      ParseArgs(args.subspan(1), rc_file);
  if (!function.ok()) {
    return StatusBuilder(std::move(function).status()).LogWarning()
           << "while parsing args for command "
           << QuoteForMessage(args.front());
  }
  // Only the deepest selected command's function survives. A descendant's function passes up
  // unchanged, and an empty one is replaced by the function the parent registered with AddCommand.
  if (!*function) return command_function_;
  return function;
}

// A single candidate is chosen even when it sits deep: if only a grandchild "list" matches "lis",
// that grandchild is selected and its parent skipped. With several candidates, the first is taken
// only when it is a direct child; otherwise the word is no command.
CommandParser* CommandParser::FindUniqueCommandOrNull(absl::string_view word) {
  const std::vector<CommandParser*> candidates = FindPotentialCommands(word);
  CommandParser* command = nullptr;
  if (!candidates.empty() &&
      (candidates.size() == 1 || candidates.front()->parent_ == this)) {
    command = candidates.front();
  }
  if (command != nullptr &&
      absl::GetFlag(FLAGS_enable_exact_command_name_match) &&
      command->name_ != word) {
    command = nullptr;
  }
  VLOG(1) << "FindUniqueCommandOrNull(" << QuoteForMessage(word) << ") -> "
          << (command == nullptr ? "null" : QuoteForMessage(command->name_));
  return command;
}

// Every descendant is visited, and children are queued before grandchildren, so direct children
// lead the result. An empty word is a prefix of every name and matches all sub-commands.
std::vector<CommandParser*> CommandParser::FindPotentialCommands(
    absl::string_view word) {
  std::vector<CommandParser*> commands;
  std::deque<CommandParser*> queue = {this};
  while (!queue.empty()) {
    const CommandParser* parser = queue.front();
    queue.pop_front();
    for (const auto& [name, subcommand] : parser->subcommands_) {
      if (absl::StartsWith(name, word)) commands.push_back(subcommand);
      queue.push_back(subcommand);
    }
  }
  VLOG(1) << "FindPotentialCommands(" << QuoteForMessage(word)
          << ") -> commands = ["
          << absl::StrJoin(commands, ", ", QuotedFormatter()) << "]";
  return commands;
}

namespace {

// The option of `name` in the maps of each level from `parser` up to the
// root; `maps` picks a level's positive and negated maps. `operation` names
// the lookup in trace lines.
template <typename Maps>
const CommandParser::Option* FindOptionUpwards(const CommandParser* parser,
                                               absl::string_view name,
                                               absl::string_view operation,
                                               Maps maps) {
  VLOG(1) << operation << "(" << QuoteForMessage(name) << ")";
  for (; parser != nullptr; parser = parser->parent()) {
    const auto [positive, negated] = maps(parser);
    for (const auto* map : {positive, negated}) {
      const auto found = map->find(name);
      if (found == map->end()) continue;
      VLOG(1) << operation << " found option in command "
              << QuoteForMessage(parser->name())
              << (map == negated ? " (negated)" : "");
      return &*found->second;
    }
    VLOG(1) << operation << " did not find option in command "
            << QuoteForMessage(parser->name());
  }
  VLOG(1) << operation << " did not find option anywhere";
  return nullptr;
}

}  // namespace

const CommandParser::Option* CommandParser::FindOption(
    absl::string_view name) const {
  return FindOptionUpwards(
      this, name, "FindOption", [](const CommandParser* parser) {
        return std::make_pair(&parser->options_, &parser->negated_options_);
      });
}

const CommandParser::Option* CommandParser::FindShortOption(
    absl::string_view name) const {
  return FindOptionUpwards(
      this, name, "FindShortOption", [](const CommandParser* parser) {
        return std::make_pair(&parser->short_options_,
                              &parser->negated_short_options_);
      });
}

// "--out=dir" splits into name "out" and text "dir" only when an identifier is followed by "=" and
// something more. "--out=" keeps "out=" as the name and fails as an unknown option.
absl::Status CommandParser::TryParseLongOption(ArgIterator* position,
                                               ArgIterator end) {
  VLOG(1) << "TryParseLongOption: args = "
          << PrintableWords(Args(*position, end - *position));
  absl::string_view rest = *(*position)++;
  const bool has_dashes = absl::ConsumePrefix(&rest, "--");
  CHECK(has_dashes);
  absl::string_view name = rest;
  absl::optional<absl::string_view> text;
  absl::string_view after_name = rest;
  if (ConsumeIdentifier(&after_name) && absl::ConsumePrefix(&after_name, "=") &&
      !after_name.empty()) {
    // For "out=dir", rest has 7 characters and after_name "dir" has 3, so the name is the first 7
    // - 3 - 1 = 3 characters, "out".
    name = rest.substr(0, rest.size() - after_name.size() - 1);
    text = after_name;
  }
  const Option* option = FindOption(name);
  if (option == nullptr) {
    return UsageError(absl::StrCat("unknown option ", Quote("--", name)));
  }
  // A flag without "=text" is set to "true", so in "--verbose false" the word "false" is parsed
  // separately. Any other option takes the next word, even when that word starts with "-".
  if (!text.has_value()) {
    if (option->value->IsFlag()) {
      text = "true";
    } else if (*position == end) {
      return UsageError(absl::StrCat("missing value for ", Quote("--", name)));
    } else {
      text = *(*position)++;
    }
  }
  return TryParseValue(option->name, *text, option->value.get());
}

// The letters of one word are taken left to right. "-vo out" sets flag v, then o takes "out";
// "-ofile" gives o the rest of the word, "file". *position moves past the used value words only
// after every letter succeeds.
absl::Status CommandParser::TryParseShortOption(ArgIterator* position,
                                                ArgIterator end) {
  VLOG(1) << "TryParseShortOption: args = "
          << PrintableWords(Args(*position, end - *position));
  const absl::string_view word = **position;
  absl::string_view letters = word;
  const bool has_dash = absl::ConsumePrefix(&letters, "-");
  CHECK(has_dash);
  // A lone "-" before any "--" is routed here and refused, so it can only be a positional arg
  // after a "--".
  if (letters.empty()) {
    return UsageError(
        absl::StrCat("invalid short option ", QuoteForMessage(word)));
  }
  ArgIterator next = *position + 1;
  while (!letters.empty()) {
    const absl::string_view letter = letters.substr(0, 1);
    letters.remove_prefix(1);
    const Option* option = FindShortOption(letter);
    if (option == nullptr) {
      return UsageError(absl::StrCat("unknown option ", QuoteForMessage(letter),
                                     " in ", QuoteForMessage(word)));
    }
    absl::string_view text;
    if (option->value->IsFlag()) {
      text = "true";
    } else if (!letters.empty()) {
      text = letters;
      letters = absl::string_view();
    } else if (next == end) {
      return UsageError(absl::StrCat("missing value for ", Quote("-", letter)));
    } else {
      text = *next++;
    }
    RETURN_IF_ERROR(TryParseValue(option->name, text, option->value.get()));
  }
  *position = next;
  return absl::OkStatus();
}

// The word is refused when this level has no positional spec or already holds max args. A negative
// max never limits.
absl::Status CommandParser::TryParsePositionalArg(int32_t* positional_arg_count,
                                                  ArgIterator* position,
                                                  ArgIterator end) {
  VLOG(1) << "TryParsePositionalArg: positional_arg_count = "
          << *positional_arg_count
          << ", args = " << PrintableWords(Args(*position, end - *position));
  const absl::string_view word = **position;
  if (!positional_args_.has_value() ||
      (positional_args_->max >= 0 &&
       *positional_arg_count >= positional_args_->max)) {
    return UsageError(
        absl::StrCat("unexpected argument ", QuoteForMessage(word)));
  }
  RETURN_IF_ERROR(TryParseValue("", word, positional_args_->value.get()));
  ++*positional_arg_count;
  ++*position;
  return absl::OkStatus();
}

// Builds "illegal value X specified for --name; explanation". Positional args pass an empty name,
// which drops the "specified for" part. Short options pass the long name, so the message shows
// --name even for -n.
absl::Status CommandParser::TryParseValue(absl::string_view name,
                                          absl::string_view text,
                                          Value* value) const {
  VLOG(1) << "TryParseValue: name = " << name << ", text = " << text
          << ", value->TypeName() = " << value->TypeName();
  std::string explanation;
  if (ParseValueAndMarkSpecified(value, text, &explanation)) {
    VLOG(1) << "TryParseValue: OK, option value is now "
            << QuoteForMessage(text);
    return absl::OkStatus();
  }
  std::string message = absl::StrCat("illegal value ", QuoteForMessage(text));
  if (!name.empty())
    absl::StrAppend(&message, " specified for ", Quote("--", name));
  if (!explanation.empty()) absl::StrAppend(&message, "; ", explanation);
  VLOG(1) << "TryParseValue: parse error: " << message;
  return UsageError(message);
}

// Returns before the minimum, sub-command and rc-file checks of ParseArgs. The empty function
// makes ParseCommandThenArgs use this level's own function.
CommandFunction CommandParser::CollectArgsAfterDashDash(Args args) {
  for (absl::string_view arg : args) {
    args_after_dash_dash_->emplace_back(arg);
  }
  return CommandFunction();
}

// The section key runs from this node up to the root: "tool build" looks up {"build", "tool"}. The
// command section is applied first and strictly, which marks its options specified so the global
// section, which skips unknown names, cannot override them.
absl::Status CommandParser::ApplyRcFile(const RcFileData& rc_file) const {
  std::vector<std::string> path;
  for (const CommandParser* parser = this; parser != nullptr;
       parser = parser->parent_) {
    path.push_back(parser->name_);
  }
  const auto section = rc_file.command_sections.find(path);
  if (section != rc_file.command_sections.end()) {
    RETURN_IF_ERROR(ApplyRcSection(section->second, /*strict=*/true));
  }
  return ApplyRcSection(rc_file.global_section, /*strict=*/false);
}

// FindOption climbs to the root, so a section may set options of ancestor commands.
absl::Status CommandParser::ApplyRcSection(const RcFileData::Section& section,
                                           bool strict) const {
  for (const auto& [name, text] : section) {
    const Option* option = FindOption(name);
    if (option == nullptr) {
      if (strict) {
        return UsageError(
            absl::StrCat("unknown option in rc file ", Quote("--", name)));
      }
      continue;
    }
    // A value from the command line or from an earlier section is kept.
    if (option->value->specified()) continue;
    LOG(INFO) << "Using rc_file to set " << option->name << " to " << text;
    RETURN_IF_ERROR(TryParseValue(option->name, text, option->value.get()));
  }
  return absl::OkStatus();
}

// Only this node's own options are reported. A negated twin reports its primary name, so
// "--noverbose" yields "verbose", and the set merges it with the positive form.
absl::flat_hash_set<std::string> CommandParser::SpecifiedOptions() const {
  absl::flat_hash_set<std::string> specified;
  for (const OptionMap* options : {&options_, &negated_options_}) {
    for (const auto& [name, option] : *options) {
      if (option->value->specified()) specified.insert(option->primary_name);
    }
  }
  return specified;
}

// Root first: {"tool", "build"} for the build sub-command.
std::vector<absl::string_view> CommandParser::CommandPath() const {
  std::vector<absl::string_view> path;
  for (const CommandParser* parser = this; parser != nullptr;
       parser = parser->parent_) {
    path.push_back(parser->name_);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// ---- Usage errors and help ----

namespace {
// How the text of a usage error begins; the text of a help request begins
// with "help for".
constexpr absl::string_view kUsageErrorPrefix = "ERROR: ";
}  // namespace

// The help text starts with "ERROR: ", which is what IsUsageError looks for.
absl::Status CommandParser::UsageError(absl::string_view message) const {
  return AttachHelp(InvalidArgumentErrorBuilder() << message,
                    kUsageErrorPrefix);
}

// An INVALID_ARGUMENT status with a message contributes only that message; any other status
// contributes its full text with payloads. This parser's usage is appended, and the result goes
// into a payload while the status message stays unchanged.
absl::Status CommandParser::AttachHelp(absl::Status status,
                                       absl::string_view prefix) const {
  if (status.ok()) return status;
  const std::string first_part =
      status.code() == absl::StatusCode::kInvalidArgument &&
              !status.message().empty()
          ? absl::StrCat(prefix, status.message())
          : absl::StrCat(prefix, status.ToString(
                                     absl::StatusToStringMode::kWithPayload));
  CommandParserHelp help;
  help.set_message(
      absl::StrCat(WrapAndJoin(first_part, WrapOptions()), "\n", Usage()));
  AttachCommandParserHelp(&status, help);
  return status;
}

// Runs on the help sub-command's parent. The last word that names a command below that parent
// picks the target, and unknown words are ignored. The words are cleared so the next run starts
// empty, and the empty prefix makes the text start "help for", which IsUsageError does not count.
absl::Status CommandParser::RunHelpCommand() {
  const CommandParser* target = this;
  for (const std::string& word : help_state_->words) {
    if (const CommandParser* command = FindUniqueCommandOrNull(word)) {
      target = command;
    }
  }
  help_state_->words.clear();
  return target->AttachHelp(
      InvalidArgumentErrorBuilder()
          << "help for "
          << QuoteForMessage(absl::StrJoin(target->CommandPath(), " ")),
      "");
}

void AttachCommandParserHelp(absl::Status* status,
                             const CommandParserHelp& help) {
  AttachPayload(status, help);
}

CommandParserHelp GetCommandParserHelp(const absl::Status& status) {
  return GetPayload<CommandParserHelp>(status);
}

// Empty for a status without a message-set payload, so FormatErrorForUser falls back to the status
// text.
std::string GetHelpText(const absl::Status& status) {
  if (!HasMessageSetPayload(status)) return "";
  return GetCommandParserHelp(status).message();
}

bool IsUsageError(const absl::Status& status) {
  return absl::StartsWith(GetHelpText(status), kUsageErrorPrefix);
}

// Parse errors already carry their full text in the help payload. Other errors get the "ERROR: "
// prefix and the status text with its payloads.
std::string FormatErrorForUser(const absl::Status& status) {
  std::string help = GetHelpText(status);
  if (!help.empty()) return help;
  return absl::StrCat(
      kUsageErrorPrefix,
      status.ToString(absl::StatusToStringMode::kWithPayload),
      "\nNOTE: If the reason for this error is not clear consider running "
      "with --util_status_save_stack_trace.\n");
}

}  // namespace torv_kestrane_packaging
