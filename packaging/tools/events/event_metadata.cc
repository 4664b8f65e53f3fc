#include "packaging/tools/events/event_metadata.h"

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "re2/re2.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::tools::events::protos::EventCode_descriptor;
using ::torv::kestrane::packaging::tools::events::protos::
    EventCodeValueOptions;
using ::torv::kestrane::packaging::tools::events::protos::
    event_code_value_options;

EventCodeValueOptions GetEventCodeValueOptions(int code) {
  const google::protobuf::EnumValueDescriptor* value =
      EventCode_descriptor()->FindValueByNumber(code);
  if (value == nullptr) return EventCodeValueOptions();
  return value->options().GetExtension(event_code_value_options);
}

std::vector<std::string> ExtractPlaceholders(
    absl::string_view message_template) {
  // Compiled once: every event is recorded and printed through here, and
  // compiling the pattern would cost more than the rest of the work.
  static const RE2* const placeholder = new RE2("\\{([^}]*)\\}");
  re2::StringPiece input(message_template.data(), message_template.size());
  std::vector<std::string> names;
  std::string name;
  while (RE2::FindAndConsume(&input, *placeholder, &name)) {
    names.push_back(name);
  }
  return names;
}

}  // namespace torv_kestrane_packaging
