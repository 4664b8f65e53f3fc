/*
 * Checks the code table and the two readers in event_metadata against each other and against a
 * fixture file. The first two tests walk every value of EventCode. One pins the number of values
 * and the exact set declared without options. The other parses each template and compares its
 * placeholders with testdata/event_placeholders.txt. The remaining tests call
 * GetEventCodeValueOptions and ExtractPlaceholders on chosen inputs.
 */
#include "packaging/tools/events/event_metadata.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "re2/re2.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv::kestrane::packaging::tools::events::protos::EventCode_descriptor;
using ::torv::kestrane::packaging::tools::events::protos::
    EventCodeValueOptions;
using ::torv::kestrane::packaging::tools::events::protos::
    event_code_value_options;

// Code -> placeholder names in order of appearance, from the fixture.
std::map<int, std::vector<std::string>> ReadExpectedPlaceholders() {
  // The path is relative to the test's working directory. A missing file fails this check but
  // still returns an empty map, which then fails the size assertion in the caller.
  std::ifstream in("testdata/event_placeholders.txt");
  EXPECT_TRUE(in.good());
  std::map<int, std::vector<std::string>> expected;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with '#' are skipped; every other line is a code followed by
    // zero or more names separated by whitespace.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    int code;
    words >> code;
    // Indexing creates the entry even when the line holds no names, so a template without
    // placeholders is still listed, with an empty vector; a code repeated on two lines gets the
    // names of both appended.
    std::vector<std::string>& names = expected[code];
    std::string name;
    while (words >> name) names.push_back(name);
  }
  return expected;
}

TEST(EventCodeTableTest, HasAllValuesAndOnlyErrorLevelMetadata) {
  const google::protobuf::EnumDescriptor* codes = EventCode_descriptor();
  // 144 values, less the 13 in the set below that carry no options, leaves 131 with options, the
  // count the next test expects from both the fixture and its own loop.
  ASSERT_EQ(codes->value_count(), 144);
  EXPECT_EQ(codes->value(0)->number(), 0);
  EXPECT_EQ(codes->value(0)->name(), "UNKNOWN_EVENT");
  std::set<int> without_options;
  for (int i = 0; i < codes->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* value = codes->value(i);
    // Only values declared with options are held to the level, description and message rules
    // below.
    if (!value->options().HasExtension(event_code_value_options)) {
      without_options.insert(value->number());
      continue;
    }
    const EventCodeValueOptions& options =
        value->options().GetExtension(event_code_value_options);
    EXPECT_EQ(options.event_level(), EventCodeValueOptions::ERROR)
        << value->name();
    EXPECT_FALSE(options.event_description().empty()) << value->name();
    EXPECT_FALSE(options.event_message().empty()) << value->name();
  }
  EXPECT_EQ(without_options, (std::set<int>{0, 1101, 1103, 1104, 1105, 1108,
                                            1202, 1314, 1315, 1316, 1317,
                                            1318, 1319}));
}

TEST(EventCodeTableTest, EveryTemplateParsesIntoItsPlaceholders) {
  const std::map<int, std::vector<std::string>> expected =
      ReadExpectedPlaceholders();
  ASSERT_EQ(expected.size(), 131u);
  const google::protobuf::EnumDescriptor* codes = EventCode_descriptor();
  int with_options = 0;
  for (int i = 0; i < codes->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* value = codes->value(i);
    if (!value->options().HasExtension(event_code_value_options)) continue;
    ++with_options;
    // Every value with options must have a line in the fixture, or the comparison below has
    // nothing to compare against.
    const auto it = expected.find(value->number());
    ASSERT_NE(it, expected.end()) << value->name();
    // The lookup goes through GetEventCodeValueOptions by number rather than the descriptor
    // already in hand, so that function is exercised for each of the 131 values.
    const std::vector<std::string> names = ExtractPlaceholders(
        GetEventCodeValueOptions(value->number()).event_message());
    EXPECT_EQ(names, it->second) << value->name();
    // Names are distinct and spelled in capitals with underscores (one of
    // them ends in "GiB").
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(),
              names.size())
        << value->name();
    for (const std::string& name : names) {
      EXPECT_TRUE(RE2::FullMatch(name, "[A-Z][A-Z0-9_]*(GiB)?")) << name;
    }
  }
  EXPECT_EQ(with_options, 131);
}

TEST(GetEventCodeValueOptionsTest, ReadsTheOptionsOfACode) {
  const EventCodeValueOptions options =
      GetEventCodeValueOptions(EventCode::MISSING_COMMAND_ARGUMENT);
  EXPECT_EQ(options.event_level(), EventCodeValueOptions::ERROR);
  EXPECT_EQ(options.event_group(), EventCodeValueOptions::COMMAND_ARGUMENT);
  EXPECT_EQ(options.event_message(),
            "Missing command argument: --{COMMAND_ARGUMENT}");
  EXPECT_EQ(GetEventCodeValueOptions(EventCode::XML_PARSING_ERROR)
                .event_group(),
            EventCodeValueOptions::CONFIG_FILE);
  // A code with options can still be ungrouped: this one reports UNSPECIFIED_EVENT_GROUP.
  EXPECT_EQ(GetEventCodeValueOptions(EventCode::XML_MISSING_ROOT_ELEMENT)
                .event_group(),
            EventCodeValueOptions::UNSPECIFIED_EVENT_GROUP);
}

TEST(GetEventCodeValueOptionsTest, CodeWithoutOptionsOrUnknownNumberIsEmpty) {
  // 1101, 1202 and 1319 are declared without options, and 0 is UNKNOWN_EVENT. 1005 and -1 are not
  // in the set of values without options, and every value with options has ERROR level, so for
  // this test to pass they must name no value at all.
  for (int code : {1101, 1202, 1319, 0, 1005, -1}) {
    const EventCodeValueOptions options = GetEventCodeValueOptions(code);
    EXPECT_EQ(options.event_level(), EventCodeValueOptions::UNKNOWN_EVENT_LEVEL)
        << code;
    EXPECT_EQ(options.event_group(),
              EventCodeValueOptions::UNSPECIFIED_EVENT_GROUP)
        << code;
    EXPECT_EQ(options.event_message(), "") << code;
  }
}

TEST(ExtractPlaceholdersTest, FindsNamesBetweenBracesInOrder) {
  EXPECT_THAT(ExtractPlaceholders(
                  "On line {LINE_NUMBER}: Failed to parse xml file "
                  "{FILE_PATH}."),
              ElementsAre("LINE_NUMBER", "FILE_PATH"));
  EXPECT_THAT(ExtractPlaceholders("There are no ZIP entries."), IsEmpty());
  EXPECT_THAT(ExtractPlaceholders("{A} and {A}"), ElementsAre("A", "A"));
  EXPECT_THAT(ExtractPlaceholders("{}"), ElementsAre(""));
  // A name may hold "{" but never "}"; an unclosed brace is plain text.
  EXPECT_THAT(ExtractPlaceholders("{a{b} c} {open"), ElementsAre("a{b"));
}

}  // namespace
}  // namespace torv_kestrane_packaging
