/*
 * Renders the CollectedEvents payload of a status as report text. GroupEvents buckets the events
 * by the group in their code's options, and RenderGroups wraps each bucket in that group's
 * GroupFormat. FormatEvent fills a code's template with the event's arguments after passing each
 * through EscapeControlCharacters. FormatCollectedEvents joins the rendered groups, and
 * PublishEvents writes the result through an Output. All metadata comes from
 * GetEventCodeValueOptions, so a code without options renders as an empty ungrouped line at INFO
 * level.
 */
#include "packaging/tools/events/event_publisher.h"

#include <algorithm>
#include <cstdint>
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
#include "util/utf8/internal/unilib.h"
#include "util/utf8/rune.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv::kestrane::packaging::tools::events::protos::
    EventCodeValueOptions;

// How the events of one group are shown.
struct GroupFormat {
  // This text is printed once before the group's lines, and an empty view means no header. The
  // views point at string literals in GroupFormatFor, so they stay valid for the whole run.
  absl::string_view header;
  bool level_prefix;
  // When set, each event line is prefixed with kIndent. The config-file format uses this in place
  // of a level prefix, because its header already begins with "ERROR: ".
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
  // Any group number other than these two, including one with no enumerator, gets the unspecified
  // format.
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
// Paired with kNamedControlCharacters by position: '\n' sits at index 1, so it is written as 'n'.
constexpr absl::string_view kEscapeLetters = "tnr";

// C0, DEL and C1: the characters a terminal may act on rather than show.
bool IsControlCharacter(Rune rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F);
}

void AppendEscapedByte(char c, std::string* escaped) {
  const size_t named = kNamedControlCharacters.find(c);
  if (named != absl::string_view::npos) {
    escaped->push_back('\\');
    escaped->push_back(kEscapeLetters[named]);
  } else {
    // The cast keeps the value in 0..255, so byte 0x9B prints as \x9b; NUL is not in the named set
    // and prints as \x00.
    absl::StrAppendFormat(escaped, "\\x%02x", static_cast<unsigned char>(c));
  }
}

}  // namespace

// A byte that starts no well-formed UTF-8 character counts as the Latin-1
// character of its value: a name that is not UTF-8 is most likely in a
// legacy 8-bit encoding, in which a terminal reads 0x9B as the start of a
// control sequence.
std::string EscapeControlCharacters(absl::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    Rune rune;
    int length;
    // The decoder is never given more than the remaining bytes, nor more than one character's
    // worth, so a character cut off at the end of the text does not decode.
    const int32_t available =
        static_cast<int32_t>(std::min<size_t>(text.size(), kUtfMax));
    if (!validcharntorune(text.data(), available, &rune, &length) ||
        !IsValidCodepoint(static_cast<uint32_t>(rune))) {
      // Trace of "\xc0\x9b": the overlong pair fails to decode, so 0xC0 stands alone as U+00C0 and
      // is kept; the next pass sees 0x9B alone as rune 0x9B, which is escaped.
      rune = static_cast<unsigned char>(text.front());
      length = 1;
    }
    const absl::string_view character = text.substr(0, length);
    text.remove_prefix(length);
    // A character outside the control ranges is copied with all its bytes, whatever its length.
    if (!IsControlCharacter(rune)) {
      absl::StrAppend(&escaped, character);
      continue;
    }
    // A control character is escaped byte by byte: U+009B, two bytes in UTF-8, becomes \xc2\x9b.
    for (const char c : character) AppendEscapedByte(c, &escaped);
  }
  return escaped;
}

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
  // A status without this payload, including an OK status, gives no groups and so an empty report.
  if (!HasPayloadWithType<CollectedEvents>(status)) return groups;
  const CollectedEvents events = GetPayload<CollectedEvents>(status);
  for (const Event& event : events.events()) {
    // operator[] creates a group on its first event, so no group is ever empty, and push_back
    // keeps recording order within it. A code without options lands in group 0.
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
  // Placeholders are counted with repeats included: "On line {LINE_NUMBER}: ... {FILE_PATH}."
  // counts 2. An argument missing from the event leaves its placeholder unreplaced, so the
  // replacement count comes out one short.
  const size_t expected = ExtractPlaceholders(line).size();
  // One pass: inserted text is never searched again.
  const int replaced = absl::StrReplaceAll(replacements, &line);
  // An extra argument whose name is not in the template replaces nothing, so on its own it does
  // not trip this check. This early return skips the group format, so in the config-file group the
  // line shows unindented under the header.
  if (static_cast<size_t>(replaced) != expected) {
    return absl::StrCat("ERROR: ", InternalErrorMessage());
  }
  const GroupFormat& format = GroupFormatFor(options.event_group());
  // For a code without options the message is empty and the level is 0, so the line is just "INFO:
  // ".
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
      // Each event line ends in a newline, and so do the non-empty header and footer. Every group
      // has at least one event, so each group's text ends in a newline.
      absl::StrAppend(&text, FormatEvent(event), "\n");
    }
    absl::StrAppend(&text, format.footer);
    rendered.push_back(std::move(text));
  }
  return rendered;
}

std::string FormatCollectedEvents(const absl::Status& status) {
  // Since each group's text already ends in a newline, joining with "\n" leaves one empty line
  // between groups. No groups join to the empty string.
  return absl::StrJoin(RenderGroups(GroupEvents(status)), "\n");
}

void PublishEvents(Output* output, const absl::Status& status) {
  const std::string text = FormatCollectedEvents(status);
  if (text.empty()) {
    // An empty text means the status carried no events, as with an OK status or a carrier whose
    // event list is empty.
    output->Info(TORV_LOC) << InternalErrorMessage();
  }
  // An empty text writes nothing.
  output->Info(TORV_LOC) << text;
}

}  // namespace torv_kestrane_packaging
