/*
 * Test helpers for the config readers. Fixtures are read from disk and changed by replacements
 * that must each match exactly once. The result can be written to a scratch config whose path
 * ScratchConfig keeps, so that expected events can say "$path". The remaining functions build
 * expected RecordedEvents with fixed argument keys, and ExpectUnreadableConfigEvents runs a
 * caller's reader on a missing path, a directory and a FIFO. WithPath uses the path from the last
 * Write, so a test calls Write or WriteEdited first.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_testing.h"

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace xml_testing {

std::string ReadFixture(absl::string_view path) {
  const absl::StatusOr<std::string> contents = file_util::GetContents(path);
  // The failure is recorded but the test goes on; value_or("") then yields empty text, so any
  // edits applied to it fail as well.
  EXPECT_TRUE(contents.ok()) << contents.status();
  return contents.value_or("");
}

std::string Edited(absl::string_view text, absl::string_view from,
                   absl::string_view to) {
  // Example: Edited("abc", "", "x") gives "x", whatever the text was.
  if (from.empty()) return std::string(to);
  const size_t at = text.find(from);
  // The second search starts at at + 1, so overlapping matches count too: "aa" in "aaa" is found
  // at 0 and again at 1 and is rejected.
  if (at == absl::string_view::npos ||
      text.find(from, at + 1) != absl::string_view::npos) {
    ADD_FAILURE() << "\"" << from << "\" must occur exactly once";
    // The text comes back unchanged so that the test can continue after the failure is recorded.
    return std::string(text);
  }
  // Example: Edited("<a>1</a>", "1", "2") joins "<a>", "2" and "</a>".
  return absl::StrCat(text.substr(0, at), to, text.substr(at + from.size()));
}

std::string EditedFixture(absl::string_view path, const Edits& edits) {
  std::string text = ReadFixture(path);
  // Each edit works on the result of the one before, so a later `from` can match text that an
  // earlier edit put in.
  for (const auto& [from, to] : edits) text = Edited(text, from, to);
  return text;
}

std::string ScratchConfig::Write(absl::string_view text) {
  // path_ always holds the path of the latest write, which WithPath substitutes.
  path_ = scratch_.WriteFile("config.xml", text);
  return path_;
}

std::string ScratchConfig::WriteEdited(absl::string_view fixture_path,
                                       const Edits& edits) {
  return Write(EditedFixture(fixture_path, edits));
}

std::vector<RecordedEvent> ScratchConfig::WithPath(
    std::vector<RecordedEvent> events) const {
  for (RecordedEvent& event : events) {
    for (auto& [name, value] : event.arguments) {
      // Only an argument whose whole value is "$path" is replaced; a value that merely contains it
      // stays as it is.
      if (value == "$path") value = path_;
    }
  }
  return events;
}

RecordedEvent Event(EventCode code, Arguments arguments) {
  return {code, std::move(arguments)};
}

RecordedEvent MissingElement(absl::string_view element,
                             absl::string_view parent) {
  return Event(EventCode::XML_MISSING_ELEMENT,
               {{"ELEMENT_NAME", std::string(element)},
                {"PARENT_ELEMENT_NAME", std::string(parent)}});
}

RecordedEvent ElementEvent(EventCode code, absl::string_view element,
                           absl::string_view parent, int line) {
  return Event(code, {{"ELEMENT_NAME", std::string(element)},
                      {"PARENT_ELEMENT_NAME", std::string(parent)},
                      {"LINE_NUMBER", absl::StrCat(line)}});
}

RecordedEvent AttributeEvent(EventCode code, absl::string_view element,
                             absl::string_view attribute, int line) {
  return Event(code, {{"ELEMENT_NAME", std::string(element)},
                      {"ATTRIBUTE_NAME", std::string(attribute)},
                      {"LINE_NUMBER", absl::StrCat(line)}});
}

RecordedEvent InvalidValue(absl::string_view element,
                           absl::string_view attribute, absl::string_view value,
                           int line) {
  return Event(EventCode::XML_INVALID_ATTRIBUTE_VALUE,
               {{"ELEMENT_NAME", std::string(element)},
                {"ATTRIBUTE_NAME", std::string(attribute)},
                {"ATTRIBUTE_VALUE", std::string(value)},
                {"LINE_NUMBER", absl::StrCat(line)}});
}

void ExpectUnreadableConfigEvents(
    const std::function<absl::Status(const std::string& path)>& read) {
  const file_testing::ScratchDir scratch;
  // Nothing is ever created at this path, so the reader sees a file that does not exist.
  const std::string missing = scratch.Path("missing.xml");
  EXPECT_THAT(
      events_testing::EventsOf(read(missing)),
      ::testing::ElementsAre(Event(EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                                   {{"FILE_PATH", missing}})));
  for (const std::string& path :
       {scratch.MakeDir("dir.xml"), scratch.MakeFifo("fifo.xml")}) {
    std::vector<RecordedEvent> events;
    // Opening a FIFO for reading blocks until a writer opens it, so the read runs under
    // ReturnsWithoutBlocking; the path is streamed so a failure says which case broke.
    EXPECT_TRUE(file_testing::ReturnsWithoutBlocking(path, [&] {
      events = events_testing::EventsOf(read(path));
    })) << path;
    EXPECT_THAT(events, ::testing::ElementsAre(Event(
                            EventCode::PUBLISHING_CONFIG_FILE_NOT_READABLE,
                            {{"FILE_PATH", path}})))
        << path;
  }
}

}  // namespace xml_testing
}  // namespace torv_kestrane_packaging
