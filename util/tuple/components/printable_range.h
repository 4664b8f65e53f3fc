// Prints a sequence of strings for a debug line as a bracketed list of
// quoted items:
//
//   VLOG(1) << "ParseArgs: args = " << PrintableRange<>(args);
//   // ParseArgs: args = ["build", "--output=a b"]
#ifndef UTIL_TUPLE_COMPONENTS_PRINTABLE_RANGE_H_
#define UTIL_TUPLE_COMPONENTS_PRINTABLE_RANGE_H_

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "strings/util.h"

namespace torv_kestrane_packaging {

// How a range prints: "[", items quoted for messages and joined by ", ",
// "]"; all items, since the limit is never reached in practice.
struct QuotedItemsFormat {
  static constexpr absl::string_view kOpen = "[";
  static constexpr absl::string_view kBeforeFirst = "";
  static constexpr absl::string_view kSeparator = ", ";
  static constexpr absl::string_view kContinuation = "...";
  static constexpr absl::string_view kClose = "]";
  static constexpr int64_t kItemLimit = std::numeric_limits<int64_t>::max();

  static void PrintItem(std::ostream& os, absl::string_view item) {
    os << QuoteForMessage(item);
  }
};

// Refers to the caller's items, which must outlive it.
template <typename Format = QuotedItemsFormat>
class PrintableRange {
 public:
  explicit PrintableRange(absl::Span<const absl::string_view> items)
      : begin_(items.data()), end_(items.data() + items.size()) {}
  // [begin, end) of a contiguous sequence, such as a vector's iterators.
  template <std::contiguous_iterator Iterator>
  PrintableRange(Iterator begin, Iterator end)
      : begin_(std::to_address(begin)), end_(begin_ + (end - begin)) {}

  friend std::ostream& operator<<(std::ostream& os,
                                  const PrintableRange& range) {
    os << Format::kOpen;
    const absl::string_view* item = range.begin_;
    for (int64_t written = 0;
         item != range.end_ && written < Format::kItemLimit;
         ++item, ++written) {
      os << (written == 0 ? Format::kBeforeFirst : Format::kSeparator);
      Format::PrintItem(os, *item);
    }
    if (item != range.end_) os << Format::kSeparator << Format::kContinuation;
    return os << Format::kClose;
  }

 private:
  const absl::string_view* begin_;
  const absl::string_view* end_;
};

}  // namespace torv_kestrane_packaging

#endif  // UTIL_TUPLE_COMPONENTS_PRINTABLE_RANGE_H_
