#include "util/tuple/components/streamable.h"

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

// The top frame of this thread's stack of values being printed.
thread_local RecursionTracker* g_recursion_tracker_stack = nullptr;

// Runs the steps every value goes through: a frame for (`tag`, `address`),
// the two guards, cleared format flags; then `print`, given the frame's
// state and the level of nesting of this value within itself.
template <typename Print>
std::ostream& PrintGuarded(std::ostream& os, const void* tag,
                           const void* address, Print print) {
  RecursionTracker frame(tag, address);
  int* const state = frame.state();
  if (state == nullptr) return os << "<recursion-depth-limit>";
  const int* const found = frame.found();
  if (found != nullptr && *found == RecursionTracker::kInProgress) {
    return os << "<recursive>";
  }
  const int level = found == nullptr ? 0 : *found + 1;
  FormatScope scope(os);
  print(state, level);
  return os;
}

// A value that goes to the stream's own insertion; nested within itself
// it prints "<recursive>".
template <typename T>
std::ostream& PrintStreamed(std::ostream& os, const void* tag,
                            const void* address, const T& value) {
  return PrintGuarded(os, tag, address, [&](int* state, int level) {
    *state = RecursionTracker::kStreamed;
    if (level < 2) {
      os << value;
    } else {
      os << "<recursive>";
    }
  });
}

std::ostream& PrintText(std::ostream& os, const void* tag,
                        const void* address, absl::string_view text) {
  return PrintGuarded(os, tag, address, [&](int*, int) {
    if (text.data() == nullptr) {
      PrintValue(os, nullptr);
    } else {
      os << '"' << absl::CEscape(text) << '"';
    }
  });
}

// Whether `text` ends in a number, so that a "'" after it separates digits
// (1'000) instead of opening a character literal (u8',').
bool EndsInNumber(absl::string_view text) {
  size_t start = text.size();
  while (start > 0 && (absl::ascii_isalnum(text[start - 1]) ||
                       text[start - 1] == '_' || text[start - 1] == '\'')) {
    --start;
  }
  return start < text.size() && absl::ascii_isdigit(text[start]);
}

}  // namespace

RecursionTracker::RecursionTracker(const void* tag, const void* value)
    : tag_(tag) {
  int size = 0;
  for (const RecursionTracker* frame = g_recursion_tracker_stack;
       frame != nullptr; frame = frame->next_) {
    if (found_ == nullptr && frame->tag_ == tag && frame->value_ == value) {
      found_ = &frame->state_;
    }
    ++size;
  }
  if (size == kMaxRecursionDepth) return;
  CHECK(size < kMaxRecursionDepth);
  value_ = value;
  next_ = g_recursion_tracker_stack;
  g_recursion_tracker_stack = this;
}

RecursionTracker::~RecursionTracker() {
  if (value_ == nullptr) return;
  CHECK(g_recursion_tracker_stack == this);
  g_recursion_tracker_stack = next_;
}

std::ostream& PrintValue(std::ostream& os, const absl::string_view& value) {
  return PrintText(os, streamable_internal::TypeTag<absl::string_view>(),
                   &value, value);
}

std::ostream& PrintValue(std::ostream& os, const std::string& value) {
  return PrintText(os, streamable_internal::TypeTag<std::string>(), &value,
                   value);
}

std::ostream& PrintValue(std::ostream& os, std::nullptr_t) {
  const std::nullptr_t value = nullptr;
  return PrintGuarded(os, streamable_internal::TypeTag<std::nullptr_t>(),
                      &value, [&](int*, int) { os << "nullptr"; });
}

std::ostream& PrintValue(std::ostream& os, const int& value) {
  return PrintStreamed(os, streamable_internal::TypeTag<int>(), &value, value);
}

std::ostream& PrintValue(std::ostream& os, const int64_t& value) {
  return PrintStreamed(os, streamable_internal::TypeTag<int64_t>(), &value,
                       value);
}

namespace streamable_internal {

std::ostream& PrintPointer(std::ostream& os, const void* tag,
                           const void* address, const void* pointer) {
  return PrintStreamed(os, tag, address, pointer);
}

std::vector<absl::string_view> SplitArgumentNames(absl::string_view text) {
  std::vector<absl::string_view> names;
  int depth = 0;
  char quote = 0;  // the quote of the literal we are in, if any
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || (c == '\'' && !EndsInNumber(text.substr(0, i)))) {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      names.push_back(
          absl::StripAsciiWhitespace(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  names.push_back(absl::StripAsciiWhitespace(text.substr(start)));
  return names;
}

}  // namespace streamable_internal
}  // namespace torv_kestrane_packaging
