// Printing values into debug lines: each value with the stream's format
// flags cleared (an earlier `std::hex` does not turn a count into hex), and
// with a per-thread guard against printing that leads back to the same value
// or nests without bound.
//
//   VLOG(1) << "Update: " << TORV_NAMED_VALUES(show, shown_);
//   // Update: show = 1, shown_ = 0
//
// Strings print in double quotes with C escapes, a string without data and
// a null pointer as "nullptr", numbers in decimal and pointers as the stream
// prints a `const void*`.
#ifndef UTIL_TUPLE_COMPONENTS_STREAMABLE_H_
#define UTIL_TUPLE_COMPONENTS_STREAMABLE_H_

#include <cstddef>
#include <cstdint>
#include <ios>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/log.h"

namespace torv_kestrane_packaging {

// One frame of the calling thread's stack of values being printed. Made on
// the stack around the printing of one value; frames end in the reverse
// order of their making.
class RecursionTracker {
 public:
  // The most frames one thread's stack holds.
  static constexpr int kMaxRecursionDepth = 32;
  // `state` of a frame while its value is being printed.
  static constexpr int kInProgress = 5;
  // `state` of a frame whose value went to the stream's own insertion.
  static constexpr int kStreamed = 1;

  // Pushes a frame for the value at `value` (never null) of the type that
  // `tag` identifies, unless the stack is full.
  RecursionTracker(const void* tag, const void* value);
  RecursionTracker(const RecursionTracker&) = delete;
  RecursionTracker& operator=(const RecursionTracker&) = delete;
  ~RecursionTracker();

  // This frame's state, or null when the frame was not pushed (the stack was
  // full).
  int* state() { return value_ == nullptr ? nullptr : &state_; }
  // The state of the innermost enclosing frame of the same value, or null.
  const int* found() const { return found_; }

 private:
  const void* tag_;
  const void* value_ = nullptr;
  int state_ = kInProgress;
  const int* found_ = nullptr;
  RecursionTracker* next_ = nullptr;
};

// Clears a stream's format flags for its lifetime, then restores them.
class FormatScope {
 public:
  explicit FormatScope(std::ostream& os) : os_(os), flags_(os.flags()) {
    os.flags(std::ios_base::fmtflags());
  }
  FormatScope(const FormatScope&) = delete;
  FormatScope& operator=(const FormatScope&) = delete;
  ~FormatScope() { os_.flags(flags_); }

 private:
  std::ostream& os_;
  const std::ios_base::fmtflags flags_;
};

namespace streamable_internal {

// The identity of type `T` for the recursion tracker.
template <typename T>
const void* TypeTag() {
  static const char tag = 0;
  return &tag;
}

// `pointer`, held at `address`, as the stream prints a `const void*`.
std::ostream& PrintPointer(std::ostream& os, const void* tag,
                           const void* address, const void* pointer);

// The names of a macro's arguments, from their text as the preprocessor
// stringizes them: split at the commas that also split the arguments.
std::vector<absl::string_view> SplitArgumentNames(absl::string_view text);

}  // namespace streamable_internal

// One value into `os`, guarded by a frame of the recursion tracker: prints
// "<recursion-depth-limit>" when the thread's stack is full, "<recursive>"
// when the same value is already being printed further out. The address of
// the argument identifies the value.
std::ostream& PrintValue(std::ostream& os, const absl::string_view& value);
std::ostream& PrintValue(std::ostream& os, const std::string& value);
std::ostream& PrintValue(std::ostream& os, std::nullptr_t);
std::ostream& PrintValue(std::ostream& os, const int& value);
std::ostream& PrintValue(std::ostream& os, const int64_t& value);
template <typename T>
std::ostream& PrintValue(std::ostream& os, T* const& value) {
  return streamable_internal::PrintPointer(
      os, streamable_internal::TypeTag<T*>(), &value, value);
}

namespace streamable_internal {

// The items of a printer as they are when it prints: a reference to each
// item that names an object, the value of each other expression.
template <typename... Items>
std::tuple<Items...> EvaluateItems(Items&&... items) {
  static_assert(sizeof...(Items) > 0, "name at least one value");
  return std::tuple<Items...>(items...);
}

}  // namespace streamable_internal

// Prints "name = value" pairs joined by ", ". Made by TORV_NAMED_VALUES
// inside the line that prints it; `evaluate_items` refers to the caller's
// values and gives them, and the values of expressions such as a call, only
// when the printer prints. Owns nothing of the caller's.
template <typename EvaluateItems>
class NamedValuesPrinter {
 public:
  NamedValuesPrinter(const char* names, EvaluateItems evaluate_items)
      : names_(names), evaluate_items_(std::move(evaluate_items)) {}

  std::ostream& PrintTo(std::ostream& os) const {
    const std::vector<absl::string_view> names =
        streamable_internal::SplitArgumentNames(names_);
    const auto items = evaluate_items_();
    constexpr size_t kCount = std::tuple_size_v<decltype(items)>;
    CHECK_EQ(names.size(), kCount) << names_;
    PrintItems(os, names, items, std::make_index_sequence<kCount>());
    return os;
  }

  friend std::ostream& operator<<(std::ostream& os,
                                  const NamedValuesPrinter& printer) {
    return printer.PrintTo(os);
  }

 private:
  template <typename Items, size_t... I>
  static void PrintItems(std::ostream& os,
                         const std::vector<absl::string_view>& names,
                         const Items& items, std::index_sequence<I...>) {
    ((os << (I == 0 ? "" : kItemSeparator) << names[I] << kNameSeparator,
      PrintValue(os, std::get<I>(items))),
     ...);
  }

  static constexpr const char* kItemSeparator = ", ";
  static constexpr const char* kNameSeparator = " = ";

  const char* names_;  // the items' source text, as the macro wrote it
  EvaluateItems evaluate_items_;
};

// Each argument printed as its own source text, " = " and its value.
#define TORV_NAMED_VALUES(...)                                            \
  ::torv_kestrane_packaging::NamedValuesPrinter(#__VA_ARGS__, [&] {       \
    return ::torv_kestrane_packaging::streamable_internal::EvaluateItems( \
        __VA_ARGS__);                                                     \
  })

}  // namespace torv_kestrane_packaging

#endif  // UTIL_TUPLE_COMPONENTS_STREAMABLE_H_
