#include "packaging/tools/torvpublishingtool/scripts/readers/xml_testing.h"

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/collected_events.pb.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace xml_testing {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;

void PrintTo(const RecordedEvent& event, std::ostream* out) {
  *out << EventCode_Name(event.code) << "{"
       << absl::StrJoin(event.arguments, ", ", absl::PairFormatter("=")) << "}";
}

std::vector<RecordedEvent> EventsOf(const absl::Status& status) {
  std::vector<RecordedEvent> events;
  const CollectedEvents collected = GetCollectedEventsOrEmpty(status);
  for (const Event& event : collected.events()) {
    events.push_back({event.event_code(),
                      {event.arguments().begin(), event.arguments().end()}});
  }
  return events;
}

std::string ReadFixture(absl::string_view path) {
  const absl::StatusOr<std::string> contents = file_util::GetContents(path);
  EXPECT_TRUE(contents.ok()) << contents.status();
  return contents.value_or("");
}

std::string Edited(absl::string_view text, absl::string_view from,
                   absl::string_view to) {
  if (from.empty()) return std::string(to);
  const size_t at = text.find(from);
  if (at == absl::string_view::npos ||
      text.find(from, at + 1) != absl::string_view::npos) {
    ADD_FAILURE() << "\"" << from << "\" must occur exactly once";
    return std::string(text);
  }
  return absl::StrCat(text.substr(0, at), to, text.substr(at + from.size()));
}

}  // namespace xml_testing
}  // namespace torv_kestrane_packaging
