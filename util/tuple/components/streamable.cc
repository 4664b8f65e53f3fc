#include "util/tuple/components/streamable.h"

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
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

// The index of the closing quote of the raw string literal whose opening
// quote is at `quote` (R"x(...)x"), or npos when that quote opens no raw
// string.
size_t RawStringEnd(absl::string_view text, size_t quote) {
  size_t prefix = quote;
  while (prefix > 0 &&
         (absl::ascii_isalnum(text[prefix - 1]) || text[prefix - 1] == '_')) {
    --prefix;
  }
  const absl::string_view encoding = text.substr(prefix, quote - prefix);
  if (encoding != "R" && encoding != "LR" && encoding != "uR" &&
      encoding != "UR" && encoding != "u8R") {
    return absl::string_view::npos;
  }
  const size_t open = text.find('(', quote);
  if (open == absl::string_view::npos) return open;
  const std::string close =
      absl::StrCat(")", text.substr(quote + 1, open - quote - 1), "\"");
  const size_t end = text.find(close, open);
  return end == absl::string_view::npos ? end : end + close.size() - 1;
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
    } else if (c == '"') {
      const size_t raw_end = RawStringEnd(text, i);
      if (raw_end == absl::string_view::npos) {
        quote = c;
      } else {
        i = raw_end;
      }
    } else if (c == '\'' && !EndsInNumber(text.substr(0, i))) {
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
