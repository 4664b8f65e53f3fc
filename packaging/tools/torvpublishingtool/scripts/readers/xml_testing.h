// Helpers for the tests of the config readers: one-edit variants of a
// fixture written to a scratch file, and the events that name XML elements
// and attributes.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_TESTING_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_TESTING_H_

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/events/events_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace xml_testing {

using events_testing::EventCode;
using events_testing::RecordedEvent;

// The text of the file at `path`; fails the test when it cannot be read.
std::string ReadFixture(absl::string_view path);

// `text` with its one occurrence of `from` replaced by `to`. An empty `from`
// stands for the whole text. Fails the test when `from` does not occur
// exactly once, so that an edit cannot silently miss its target.
std::string Edited(absl::string_view text, absl::string_view from,
                   absl::string_view to);

// Replacements applied one after the other, each by Edited.
using Edits = std::vector<std::pair<std::string, std::string>>;

// The text of the fixture at `path` with `edits` applied.
std::string EditedFixture(absl::string_view path, const Edits& edits);

// A config file of its own in a scratch folder, so that a test can name its
// path in the events it expects: "$path" in an expected argument stands for
// the file last written.
class ScratchConfig {
 public:
  // Writes `text` as the config and returns its path.
  std::string Write(absl::string_view text);
  // Writes the fixture at `fixture_path` with `edits` applied.
  std::string WriteEdited(absl::string_view fixture_path, const Edits& edits);
  // `events` with every "$path" argument replaced by the config's path.
  std::vector<RecordedEvent> WithPath(std::vector<RecordedEvent> events) const;

 private:
  file_testing::ScratchDir scratch_;
  std::string path_;
};

using Arguments = std::map<std::string, std::string>;

RecordedEvent Event(EventCode code, Arguments arguments);

RecordedEvent MissingElement(absl::string_view element,
                             absl::string_view parent);

// Events that name an element below a parent at a line.
RecordedEvent ElementEvent(EventCode code, absl::string_view element,
                           absl::string_view parent, int line);

// Events that name an attribute of an element at a line.
RecordedEvent AttributeEvent(EventCode code, absl::string_view element,
                             absl::string_view attribute, int line);

RecordedEvent InvalidValue(absl::string_view element,
                           absl::string_view attribute, absl::string_view value,
                           int line);

// Checks what a config reader makes of a config that is not a readable
// file: a missing path is PUBLISHING_CONFIG_FILE_NOT_FOUND; a directory and a
// FIFO are PUBLISHING_CONFIG_FILE_NOT_READABLE, at once, without waiting for
// a writer. `read` runs the reader on a path and returns its status.
void ExpectUnreadableConfigEvents(
    const std::function<absl::Status(const std::string& path)>& read);

}  // namespace xml_testing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_TESTING_H_
