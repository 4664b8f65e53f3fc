// The command-line framework. A program declares its commands as a tree of
// `CommandParser` nodes, each holding a command's name, description,
// options, positional-argument range and sub-commands, and then parses the
// command line against the tree, which runs the selected command:
//
//   CommandParser root("tool", "Does things.");
//   CommandParser build("build", "Builds the thing.");
//   std::string input;
//   bool force = false;
//   build.AddOption("input", &input, "Config path", /*required=*/true);
//   build.AddOption("f|force", &force, "Overwrite", /*required=*/false);
//   root.AddCommand(&build, [&] { return Build(input, force); });
//   absl::Status status = ParseCommandLine(&root, argc - 1, argv + 1, {});
//
// The framework never prints. A mistake in the command line, and a request
// to the built-in `help` command that every parser with sub-commands gets,
// end the parse with an INVALID_ARGUMENT status whose `CommandParserHelp`
// payload holds the whole text to show: the error or help line, an empty
// line and the usage page of the command concerned. GetHelpText reads it.
//
// Option names are identifiers; a spec may put a one-character short name
// and "|" before the name ("f|force"). Every bool option gets a negated twin
// ("noforce", short name "F") that sets it to false. A sub-command sees the
// options of its ancestors. Words after "--" are positional arguments.
//
// The tree is built once and parsed on one thread; parsers must outlive
// every parse and are neither copied nor moved.
#ifndef PACKAGING_TOOLS_CLI_COMMAND_PARSER_H_
#define PACKAGING_TOOLS_CLI_COMMAND_PARSER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/flags/declare.h"
#include "absl/flags/marshalling.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "absl/types/variant.h"
#include "packaging/tools/cli/command_parser.pb.h"

// When true, a word selects a sub-command only by its exact name; when
// false, also by a prefix of it.
ABSL_DECLARE_FLAG(bool, enable_exact_command_name_match);

namespace torv_kestrane_packaging {

using CommandParserHelp =
    ::torv::kestrane::packaging::tools::cli::CommandParserHelp;

// What runs a command; an empty function stands for "no command chosen".
using CommandFunction = std::function<absl::Status()>;

// Option values read from an rc file, applied after the command line to
// options that it did not set. Nothing in this program fills one.
struct RcFileData {
  // Option name to value text.
  using Section = absl::flat_hash_map<std::string, std::string>;

  // Applied to every command; names without an option are ignored.
  Section global_section;
  // Keyed by the names of a command's parser and its ancestors, the
  // command's own name first and the root's last. A name without an option
  // is a usage error.
  absl::flat_hash_map<std::vector<std::string>, Section> command_sections;
};

// The name of a value type in help text: "bool", "int32", "int64",
// "uint64", "double" or "string".
template <typename T>
std::string TypeNameOf();
template <>
inline std::string TypeNameOf<bool>() {
  return "bool";
}
template <>
inline std::string TypeNameOf<int32_t>() {
  return "int32";
}
template <>
inline std::string TypeNameOf<int64_t>() {
  return "int64";
}
template <>
inline std::string TypeNameOf<uint64_t>() {
  return "uint64";
}
template <>
inline std::string TypeNameOf<double>() {
  return "double";
}
template <>
inline std::string TypeNameOf<std::string>() {
  return "string";
}

// Parses `text` with the flag-text rules of abseil's flag library (a bool
// takes "true", "t", "yes", "y", "1" and their false twins in any case,
// surrounding spaces ignored; a string takes the text as it is) and stores
// the result in `*variable` only when the parse succeeds.
template <typename T>
bool ParseValue(absl::string_view text, std::string* error, T* variable) {
  T parsed{};
  if (!absl::ParseFlag(text, &parsed, error)) return false;
  *variable = std::move(parsed);
  return true;
}

class CommandParser {
 public:
  // The binding of an option or a positional range to the caller's
  // variable, which must outlive every parse.
  class Value {
   public:
    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    virtual ~Value() = default;

    // The variable's current value as text.
    virtual std::string Unparse() const = 0;
    // Whether the option is complete without a value (a switch).
    virtual bool IsFlag() const = 0;
    // The type's name for help text.
    virtual std::string TypeName() const = 0;
    // Parses `text` into the variable; false, leaving the variable as it
    // was, when the text is not acceptable.
    virtual bool Parse(absl::string_view text, std::string* error) = 0;

    // Whether a parse has set the variable.
    bool specified() const { return specified_; }

   private:
    friend bool ParseValueAndMarkSpecified(Value* value, absl::string_view text,
                                           std::string* error);

    bool specified_ = false;
  };

  // An option's value over a variable of type T (bool or std::string).
  template <typename T>
  class FlagValue : public Value {
   public:
    explicit FlagValue(T* value);

    std::string Unparse() const override;
    bool IsFlag() const override;
    std::string TypeName() const override { return TypeNameOf<T>(); }
    bool Parse(absl::string_view text, std::string* error) override;

   private:
    T* value_;
  };

  // A bool option that may be left unset: unset, it reads as its default.
  template <typename T>
  class OptionalFlagValue : public Value {
   public:
    OptionalFlagValue(absl::optional<T>* value, T default_value);

    std::string Unparse() const override;
    bool IsFlag() const override { return true; }
    std::string TypeName() const override { return TypeNameOf<T>(); }
    bool Parse(absl::string_view text, std::string* error) override;

   private:
    absl::optional<T>* value_;
    T default_value_;
  };

  // Positional arguments of type T (std::string): each one appended to a
  // vector, or the one stored in an optional.
  template <typename T>
  class ArgValue : public Value {
   public:
    explicit ArgValue(std::vector<T>* args);
    explicit ArgValue(absl::optional<T>* args);

    // Positional arguments have no text of their own: warns and gives "".
    std::string Unparse() const override;
    bool IsFlag() const override { return false; }
    std::string TypeName() const override { return TypeNameOf<T>(); }
    bool Parse(absl::string_view text, std::string* error) override;

   private:
    absl::variant<std::vector<T>*, absl::optional<T>*> args_;
  };

  // One registered option.
  struct Option {
    // As registered; "no" + the option's name for a negated twin.
    std::string name;
    // The name reported as given: `name`, but for a negated twin the name
    // of the option it negates.
    std::string primary_name;
    // "" for a negated twin.
    std::string description;
    std::unique_ptr<Value> value;
    // The value's text at registration, shown as the default in help.
    std::string default_text;
    // "" or one character.
    std::string short_name;
    // Shown as required in help; the commands enforce it, not the parser.
    bool required = false;
    // Shown for the value in the usage line ("--input=<placeholder>").
    std::string placeholder;
  };

  // The accepted positional arguments.
  struct PositionalArgs {
    int32_t min = 0;
    // Below 0: no upper limit.
    int32_t max = 0;
    std::unique_ptr<Value> value;
  };

  using Args = absl::Span<const absl::string_view>;

  CommandParser(absl::string_view name, absl::string_view description);
  CommandParser(const CommandParser&) = delete;
  CommandParser& operator=(const CommandParser&) = delete;
  ~CommandParser();

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  // The parser this one was added to; null for a root.
  const CommandParser* parent() const { return parent_; }

  // ---- Building the tree ----

  // Adds `child` (not owned) as a sub-command that runs `function`. The first
  // sub-command also brings the built-in `help` sub-command, unless it is
  // named "help" itself. A child that already has a parent, this parser or
  // one of its ancestors, and a second child of the same name are refused
  // with a DFATAL log line and leave the tree as it was.
  void AddCommand(CommandParser* child, CommandFunction function);

  // Registers an option over the caller's variable. `spec` is the name, or
  // a one-character short name, "|" and the name. A bool option also gets
  // its negated twin. A bad spec or a name already registered here is
  // logged as an error and leaves the parser without the option.
  void AddOption(absl::string_view spec, std::string* value,
                 absl::string_view description, bool required);
  void AddOption(absl::string_view spec, bool* value,
                 absl::string_view description, bool required);

  // Registers an optional bool option and its negated twin, neither
  // required; the variable reads as `default_value` while it is unset.
  absl::StatusOr<Option*> AddOptionalOptionImpl(absl::string_view spec,
                                                absl::optional<bool>* value,
                                                absl::string_view description,
                                                bool default_value);

  // Sets the usage-line placeholder of this parser's own option `name`; any
  // other name is ignored.
  void SetOptionPlaceholder(absl::string_view name,
                            absl::string_view placeholder);

  // Accepts from `min` to `max` (no limit when below 0) positional arguments,
  // appended to `*args` in command-line order.
  void SetPositionalArgs(std::vector<std::string>* args, int32_t min,
                         int32_t max);

  // Sends every word after "--" to `*args`, shown in help as `name`.
  void SetArgsAfterDashDash(std::vector<std::string>* args,
                            absl::string_view name);

  // ---- Parsing ----

  // Parses `args` from this parser down and runs the chosen command; its
  // status is the result. A usage error or a help request runs nothing and
  // returns INVALID_ARGUMENT with the help payload. OK when the words chose
  // no command.
  absl::Status Parse(Args args, const RcFileData& rc_file);

  // The sub-command (direct or deeper) that `word` selects, or null. See
  // FindPotentialCommands; the first candidate is taken when it is the only
  // one or a direct sub-command, and, while
  // enable_exact_command_name_match is set, only when its name is `word`.
  CommandParser* FindUniqueCommandOrNull(absl::string_view word);
  // The parsers below this one whose names begin with `word`: breadth first,
  // each level's sub-commands in name order.
  std::vector<CommandParser*> FindPotentialCommands(absl::string_view word);

  // The option of this long or short name visible here: this parser's own,
  // else the nearest ancestor's; at each level a positive option before a
  // negated twin. Null when none.
  const Option* FindOption(absl::string_view name) const;
  const Option* FindShortOption(absl::string_view name) const;

  // The primary names of this parser's own options that were given (on the
  // command line or by an rc file); "noforce" counts as "force".
  absl::flat_hash_set<std::string> SpecifiedOptions() const;

  // ---- Usage errors and help ----

  // An INVALID_ARGUMENT status of `message` carrying this parser's help:
  // "ERROR: " + the message, an empty line, the usage page.
  absl::Status UsageError(absl::string_view message) const;
  // `status` with the help payload: `prefix` + its message (or its full text
  // when it is not INVALID_ARGUMENT or has no message), wrapped at 76
  // columns, an empty line and this parser's usage page. An OK status is
  // returned as it is.
  absl::Status AttachHelp(absl::Status status, absl::string_view prefix) const;

  // ---- Help text ----

  // The usage page: usage line, description, options, positional summary
  // and sub-commands, separated by empty lines.
  std::string Usage() const;
  // The command path, this parser's own options and its arguments, wrapped
  // at 76 columns.
  std::string UsageLine() const;
  // The description as reflowed paragraphs; "" when there is none.
  std::string FormattedDescription() const;
  // The options visible here, own and inherited, required ones first.
  std::string OptionsHelp() const;
  // "Command accepts ..." or "Command requires ..."; "" without a range.
  std::string PositionalArgsSummary() const;
  // One entry per sub-command with the first sentence of its description.
  std::string SubcommandsHelp() const;

  // This parser's options by name, and with `with_parents` its ancestors'
  // too, the nearest option of a name winning. Negated twins are left out.
  std::map<std::string, const Option*> CollectOptions(bool with_parents) const;
  // This parser's own options, required ones first, each group by name.
  std::vector<const Option*> UsageOptions() const;
  // The direct sub-commands by listing rank, then name.
  std::vector<const CommandParser*> SortedSubcommands() const;

  // ---- Reference and completion ----

  // The Markdown reference of the whole tree: MarkdownHelp of the root at
  // heading level 1.
  std::string MarkdownHelpForRoot() const;
  // The Markdown reference of this parser and everything below it, headed
  // at `level`. Leaves show their usage line and options, inherited ones in
  // a collapsible section; a parser with sub-commands shows its common
  // options and then each sub-command one level deeper (none of `help`).
  std::string MarkdownHelp(int level) const;

  // The candidates for completing `words[cursor]` of a command line whose
  // first word is the root's name: ShellCompletions of the root.
  std::vector<std::string> ShellComplete(
      absl::Span<const absl::string_view> words, int cursor,
      int completion_type);

 private:
  using OptionMap = std::map<std::string, std::unique_ptr<Option>, std::less<>>;
  using ShortOptionMap = absl::flat_hash_map<std::string, Option*>;
  using ArgIterator = Args::const_iterator;
  struct HelpCommandState;

  // Registration steps.
  template <typename T>
  absl::StatusOr<Option*> AddTypedOption(absl::string_view spec, T* value,
                                         absl::string_view description,
                                         bool required);
  absl::StatusOr<Option*> AddOptionImpl(absl::string_view spec, bool* value,
                                        absl::string_view description,
                                        bool required);
  absl::StatusOr<Option*> AddOptionInternal(absl::string_view spec,
                                            std::unique_ptr<Value> value,
                                            absl::string_view description,
                                            OptionMap* options,
                                            ShortOptionMap* short_options,
                                            bool required);
  // Gives this parser the built-in `help` sub-command unless it has one or
  // already holds a sub-command of that name.
  void AddHelpCommand();
  // Selects a command by the words given to `help` and returns its help.
  absl::Status RunHelpCommand();

  // Parsing steps.
  absl::StatusOr<CommandFunction> ParseArgs(Args args,
                                            const RcFileData& rc_file);
  absl::StatusOr<CommandFunction> ParseCommandThenArgs(
      Args args, const RcFileData& rc_file);
  absl::Status TryParseLongOption(ArgIterator* position, ArgIterator end);
  absl::Status TryParseShortOption(ArgIterator* position, ArgIterator end);
  absl::Status TryParsePositionalArg(int32_t* positional_arg_count,
                                     ArgIterator* position, ArgIterator end);
  absl::Status TryParseValue(absl::string_view name, absl::string_view text,
                             Value* value) const;
  CommandFunction CollectArgsAfterDashDash(Args args);
  absl::Status ApplyRcFile(const RcFileData& rc_file) const;
  absl::Status ApplyRcSection(const RcFileData::Section& section,
                              bool strict) const;

  // The names from the root down to this parser.
  std::vector<absl::string_view> CommandPath() const;

  std::string name_;
  std::string description_;
  // First key of the order in which help lists sub-commands.
  int32_t listing_rank_ = 0;
  CommandParser* parent_ = nullptr;  // not owned
  CommandFunction command_function_;
  OptionMap options_;
  OptionMap negated_options_;
  ShortOptionMap short_options_;
  ShortOptionMap negated_short_options_;
  std::map<std::string, CommandParser*, std::less<>> subcommands_;  // not owned
  absl::optional<PositionalArgs> positional_args_;
  std::vector<std::string>* args_after_dash_dash_ = nullptr;  // not owned
  std::string args_after_dash_dash_name_;
  std::unique_ptr<HelpCommandState> help_state_;
};

// A Markdown table of `options` in name order: name (with the short name
// first when there is one), type, default and description, every cell
// escaped with MarkdownEscape.
std::string MarkdownOptionsTable(
    const std::map<std::string, const CommandParser::Option*>& options);

// `text` made safe for a Markdown table cell: HTML-escaped, with "&ensp;"
// before leading white space (which Markdown would otherwise drop) and every
// "\\" and "|" escaped, so that any text stays one cell.
std::string MarkdownEscape(absl::string_view text);

// The shell-completion candidates for word `cursor` of `words`, whose first
// word must be `root`'s name and `cursor` lie after it: the sub-commands
// below the command the earlier words chose that begin with the word, then
// that command's own options that complete it ("-" stands for "--"). For
// completion type 63 ('?') each candidate is its name padded to the longest
// one, five spaces and the first sentence of its description; for any other
// type the name alone.
std::vector<std::string> ShellCompletions(
    CommandParser* root, absl::Span<const absl::string_view> words, int cursor,
    int completion_type);

// Parses `value` from `text` and marks it as specified when that succeeds.
bool ParseValueAndMarkSpecified(CommandParser::Value* value,
                                absl::string_view text, std::string* error);

// Parses argv[0] to argv[argc - 1] (the words after the program name) from
// `root` and runs the chosen command.
absl::Status ParseCommandLine(CommandParser* root, int argc,
                              const char* const* argv,
                              const RcFileData& rc_file);

// Puts `help` into the status's MessageSet payload, replacing an earlier
// one. An OK status is left as it is.
void AttachCommandParserHelp(absl::Status* status,
                             const CommandParserHelp& help);
// The help record of a status that carries a MessageSet payload (ask
// HasMessageSetPayload first); the empty record when the set lacks it.
CommandParserHelp GetCommandParserHelp(const absl::Status& status);
// The help text a status carries, or "".
std::string GetHelpText(const absl::Status& status);
// Whether the status is a usage error (its help text begins with "ERROR: "),
// as opposed to a help request or any other status.
bool IsUsageError(const absl::Status& status);
// The text to show for any failing status: its help text, else "ERROR: "
// and the status with its payloads, and a hint on saving stack traces.
std::string FormatErrorForUser(const absl::Status& status);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_CLI_COMMAND_PARSER_H_
