#include "packaging/tools/events/event_publisher.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/string_view.h"
#include "absl/strings/substitute.h"
#include "packaging/tools/events/event_metadata.h"
#include "packaging/tools/events/protos/collected_events.pb.h"
#include "packaging/tools/events/protos/event.pb.h"
#include "packaging/tools/events/protos/event_codes.pb.h"
#include "packaging/tools/events/status_payload.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv::kestrane::packaging::tools::events::protos::
    EventCodeValueOptions;

// How the events of one group are shown.
struct GroupFormat {
  absl::string_view header;
  bool level_prefix;
  bool indent;
  absl::string_view footer;
};

constexpr absl::string_view kIndent = "  ";

const GroupFormat& GroupFormatFor(int group) {
  static constexpr GroupFormat kUnspecified = {"", true, false, ""};
  static constexpr GroupFormat kConfigFile = {
      "ERROR: Following error(s) were encountered in the config file (at "
      "--input path):\n",
      false, true, ""};
  static constexpr GroupFormat kCommandArgument = {
      "", true, false,
      "Use `help <COMMAND>` to see a list of available arguments for the "
      "command and their usage.\n"};
  switch (group) {
    case EventCodeValueOptions::CONFIG_FILE:
      return kConfigFile;
    case EventCodeValueOptions::COMMAND_ARGUMENT:
      return kCommandArgument;
    default:  // UNSPECIFIED_EVENT_GROUP
      return kUnspecified;
  }
}

// The control characters escaped by letter, and their letters; the others
// are escaped in hexadecimal ("\x1b").
constexpr absl::string_view kNamedControlCharacters = "\t\n\r";
constexpr absl::string_view kEscapeLetters = "tnr";

// `text` with each control character (bytes below 0x20, and 0x7F) written
// as its C escape, so that a name holding a line break or a terminal escape
// sequence cannot forge report lines or reach the terminal. Every other
// byte, "\\" included, stays as it is.
std::string EscapeControlCharacters(absl::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped.push_back(c);
      continue;
    }
    const size_t named = kNamedControlCharacters.find(c);
    if (named != absl::string_view::npos) {
      escaped.push_back('\\');
      escaped.push_back(kEscapeLetters[named]);
    } else {
      absl::StrAppendFormat(&escaped, "\\x%02x", byte);
    }
  }
  return escaped;
}

}  // namespace

std::string LevelPrefix(int level, absl::string_view text) {
  switch (level) {
    case EventCodeValueOptions::ERROR:
      return absl::StrCat("ERROR: ", text);
    case EventCodeValueOptions::WARNING:
      return absl::StrCat("WARNING: ", text);
    default:
      return absl::StrCat("INFO: ", text);
  }
}

std::string InternalErrorMessage() {
  return GetEventCodeValueOptions(EventCode::INTERNAL_ERROR).event_message();
}

EventGroups GroupEvents(const absl::Status& status) {
  EventGroups groups;
  if (!HasPayloadWithType<CollectedEvents>(status)) return groups;
  const CollectedEvents events = GetPayload<CollectedEvents>(status);
  for (const Event& event : events.events()) {
    groups[GetEventCodeValueOptions(event.event_code()).event_group()]
        .push_back(event);
  }
  return groups;
}

std::string FormatEvent(const Event& event) {
  const EventCodeValueOptions options =
      GetEventCodeValueOptions(event.event_code());
  std::vector<std::pair<std::string, std::string>> replacements;
  for (const auto& [name, text] : event.arguments()) {
    replacements.emplace_back(absl::Substitute("{$0}", name),
                              EscapeControlCharacters(text));
  }
  std::string line = options.event_message();
  const size_t expected = ExtractPlaceholders(line).size();
  // One pass: inserted text is never searched again.
  const int replaced = absl::StrReplaceAll(replacements, &line);
  if (static_cast<size_t>(replaced) != expected) {
    return absl::StrCat("ERROR: ", InternalErrorMessage());
  }
  const GroupFormat& format = GroupFormatFor(options.event_group());
  if (format.level_prefix) line = LevelPrefix(options.event_level(), line);
  if (format.indent) line = absl::StrCat(kIndent, line);
  return line;
}

std::vector<std::string> RenderGroups(const EventGroups& groups) {
  std::vector<std::string> rendered;
  for (const auto& [group, events] : groups) {
    const GroupFormat& format = GroupFormatFor(group);
    std::string text(format.header);
    for (const Event& event : events) {
      absl::StrAppend(&text, FormatEvent(event), "\n");
    }
    absl::StrAppend(&text, format.footer);
    rendered.push_back(std::move(text));
  }
  return rendered;
}

std::string FormatCollectedEvents(const absl::Status& status) {
  return absl::StrJoin(RenderGroups(GroupEvents(status)), "\n");
}

void PublishEvents(Output* output, const absl::Status& status) {
  const std::string text = FormatCollectedEvents(status);
  if (text.empty()) {
    output->Info(TORV_LOC) << InternalErrorMessage();
  }
  // An empty text writes nothing.
  output->Info(TORV_LOC) << text;
}

}  // namespace torv_kestrane_packaging
