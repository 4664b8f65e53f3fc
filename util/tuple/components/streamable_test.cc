/*
 * Checks how PrintValue renders strings, numbers and pointers, how TORV_NAMED_VALUES names and
 * lazily evaluates its items, and where SplitArgumentNames splits macro text. It also covers
 * RecursionTracker: the per-thread depth limit, detection of a value reached again while it is
 * printed, and the CHECK that frames end in reverse order. Several tests push frames by hand to
 * put the tracker into a given state before printing.
 */
#include "util/tuple/components/streamable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAreArray;

// Goes through whichever PrintValue overload matches T, so each test exercises the guarded path
// that callers use.
template <typename T>
std::string Printed(const T& value) {
  std::ostringstream os;
  PrintValue(os, value);
  return os.str();
}

// How the standard stream prints a pointer.
std::string StreamedPointer(const void* pointer) {
  std::ostringstream os;
  os << pointer;
  return os.str();
}

TEST(PrintValueTest, StringsAreQuotedWithCEscapes) {
  struct Case {
    absl::string_view text;
    std::string printed;
  };
  // CEscape turns the apostrophe into \' and the 0xff byte into octal. The NUL case passes an
  // explicit length of 8 so the byte is kept. An empty view with data prints "", but a view
  // without data prints "nullptr".
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\t", R"("line\nbreak\t")"},
      {"it's", R"("it\'s")"},
      {absl::string_view("nul\0byte", 8), R"("nul\000byte")"},
      {"\xff", R"("\377")"},
      {absl::string_view("", 0), R"("")"},
      {absl::string_view(), "nullptr"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Printed(c.text), c.printed) << c.printed;
    // A std::string always has data, so the "nullptr" expectation applies only to the data-less
    // view and that case is skipped here.
    if (c.text.data() != nullptr) {
      EXPECT_EQ(Printed(std::string(c.text)), c.printed) << c.printed;
    }
  }
  EXPECT_EQ(Printed(nullptr), "nullptr");
}

TEST(PrintValueTest, NumbersPrintInDecimalAndTheFlagsComeBack) {
  std::ostringstream os;
  // Without FormatScope clearing these flags, 255 would come out as "0XFF". The final `<< 255`
  // shows that the flags are back in force after each PrintValue.
  os << std::hex << std::showbase << std::uppercase << std::left
     << std::showpos;
  const std::ios_base::fmtflags before = os.flags();
  const int small = 255;
  const int64_t large = -1099511627776;
  PrintValue(os, small);
  os << ' ';
  PrintValue(os, large);
  os << ' ' << 255;
  EXPECT_EQ(os.str(), "255 -1099511627776 0XFF");
  EXPECT_EQ(os.flags(), before);
}

TEST(PrintValueTest, PointersPrintAsTheStreamPrintsThem) {
  const int target = 0;
  const int* pointer = &target;
  const int* null_pointer = nullptr;
  EXPECT_EQ(Printed(pointer), StreamedPointer(&target));
  EXPECT_EQ(Printed(null_pointer), StreamedPointer(nullptr));
}

// Counts calls so the tests can see when, and how often, an item expression is evaluated. The
// counter is mutable because TypeName is called through a const object.
struct FakeValue {
  std::string TypeName() const {
    ++calls;
    return "int32";
  }
  mutable int calls = 0;
};

TEST(NamedValuesPrinterTest, PrintsNamesFromTheSourceText) {
  const int show = 1;
  const int shown_ = -1;
  const std::string name = "level";
  const absl::string_view text = "7\n";
  const FakeValue fake;
  const FakeValue* value = &fake;
  const int64_t count = 5;
  const int64_t max_count = 10;

  std::ostringstream os;
  os << "Update: " << TORV_NAMED_VALUES(show, shown_);
  EXPECT_EQ(os.str(), "Update: show = 1, shown_ = -1");

  os.str("");
  // The call is evaluated exactly once, and its std::string result prints quoted, as the view
  // "7\n" does with its escape.
  os << TORV_NAMED_VALUES(name, text, value->TypeName());
  EXPECT_EQ(os.str(),
            R"(name = "level", text = "7\n", value->TypeName() = "int32")");
  EXPECT_EQ(fake.calls, 1);

  os.str("");
  // The apostrophe follows a digit, so EndsInNumber treats it as a separator and does not open a
  // character literal; the comma after 1'000 still splits.
  os << TORV_NAMED_VALUES(1'000, show);
  EXPECT_EQ(os.str(), "1'000 = 1000, show = 1");

  os.str("");
  os << TORV_NAMED_VALUES(count, max_count, value);
  EXPECT_EQ(os.str(), "count = 5, max_count = 10, value = " +
                          StreamedPointer(value));
}

TEST(NamedValuesPrinterTest, ItemsAreEvaluatedWhenThePrinterPrints) {
  const FakeValue fake;
  const FakeValue* value = &fake;
  int count = 1;
  // Making the printer runs nothing. The lambda captures `count` by reference, so the value seen
  // is the one at the time of printing.
  const auto printer = TORV_NAMED_VALUES(count, value->TypeName());
  EXPECT_EQ(fake.calls, 0);
  count = 2;
  std::ostringstream os;
  os << printer;
  EXPECT_EQ(os.str(), R"(count = 2, value->TypeName() = "int32")");
  EXPECT_EQ(fake.calls, 1);
}

TEST(NamedValuesPrinterTest, TheSameValueTwiceIsNotRecursion) {
  const int* pointer = nullptr;
  const int target = 3;
  pointer = &target;
  std::ostringstream os;
  // Both tuple elements refer to the same variable, so both have the same address. The first frame
  // ends before the second begins, so the second finds no enclosing frame.
  os << TORV_NAMED_VALUES(pointer, pointer);
  const std::string address = StreamedPointer(&target);
  EXPECT_EQ(os.str(), "pointer = " + address + ", pointer = " + address);
}

TEST(SplitArgumentNamesTest, SplitsWhereThePreprocessorSplits) {
  struct Case {
    absl::string_view text;
    std::vector<absl::string_view> names;
  };
  // Only parentheses nest, so the comma in brackets splits. Commas in string and character
  // literals, after an escaped quote, and inside raw strings with or without a delimiter do not
  // split. "u8" and "L" do not start with a digit, so the quote after them opens a literal.
  const Case kCases[] = {
      {"show", {"show"}},
      {"show, shown_", {"show", "shown_"}},
      {"f(a, b), c", {"f(a, b)", "c"}},
      {"x[1, 2]", {"x[1", "2]"}},
      {R"(s == ",", t)", {R"(s == ",")", "t"}},
      {R"(c == ',', d == '\'')", {"c == ','", R"(d == '\'')"}},
      {R"("\",", e)", {R"("\",")", "e"}},
      {"1'000, 0x7'FF, x", {"1'000", "0x7'FF", "x"}},
      {"u8',', L'(', y", {"u8','", "L'('", "y"}},
      {R"--(R"x(a", b)x", uR"(")", z)--",
       {R"--(R"x(a", b)x")--", R"--(uR"(")")--", "z"}},
  };
  for (const Case& c : kCases) {
    EXPECT_THAT(streamable_internal::SplitArgumentNames(c.text),
                ElementsAreArray(c.names))
        << c.text;
  }
}

// Holds `depth` frames of the tracker on this thread, then runs `inner`.
void WithNestedFrames(int depth, const std::function<void()>& inner) {
  if (depth == 0) {
    inner();
    return;
  }
  const int value = depth;
  RecursionTracker frame(streamable_internal::TypeTag<int>(), &value);
  ASSERT_NE(frame.state(), nullptr);
  WithNestedFrames(depth - 1, inner);
}

// With 32 frames held, the int and the string_view prints both hit the limit. A new thread has its
// own thread_local stack and prints "7". With 31 frames there is one free slot, and after all
// frames end the stack is empty again.
TEST(RecursionTrackerTest, TheThirtyThirdNestedPrintHitsTheLimit) {
  const int value = 7;
  std::string at_limit;
  std::string below_limit;
  std::string other_thread;
  WithNestedFrames(RecursionTracker::kMaxRecursionDepth, [&] {
    at_limit = Printed(value) + " " + Printed(absl::string_view("s"));
    std::thread([&] { other_thread = Printed(value); }).join();
  });
  WithNestedFrames(RecursionTracker::kMaxRecursionDepth - 1,
                   [&] { below_limit = Printed(value); });
  EXPECT_EQ(at_limit, "<recursion-depth-limit> <recursion-depth-limit>");
  EXPECT_EQ(other_thread, "7");
  EXPECT_EQ(below_limit, "7");
  EXPECT_EQ(Printed(value), "7");
}

TEST(RecursionTrackerTest, AValueReachedAgainWhilePrintingIsRecursive) {
  const int number = 4;
  const std::string text = "t";
  {
    RecursionTracker frame(streamable_internal::TypeTag<int>(), &number);
    // A fresh frame starts as kInProgress, so PrintGuarded treats a matching print as recursive
    // without a level check.
    EXPECT_EQ(*frame.state(), RecursionTracker::kInProgress);
    EXPECT_EQ(Printed(number), "<recursive>");
    const int copy = number;
    // The copy lives at another address, and a frame with another type tag at the same address
    // finds nothing, so identity is the pair of tag and address.
    EXPECT_EQ(Printed(copy), "4") << "another object";
    RecursionTracker other_type(streamable_internal::TypeTag<int64_t>(),
                                &number);
    EXPECT_EQ(other_type.found(), nullptr);
  }
  {
    // Streamed once already: one level further in it is still recursive.
    RecursionTracker frame(streamable_internal::TypeTag<int>(), &number);
    *frame.state() = RecursionTracker::kStreamed;
    // The found state is kStreamed (1), so level = 1 + 1 = 2, and PrintStreamed prints
    // "<recursive>" instead of the value.
    EXPECT_EQ(Printed(number), "<recursive>");
  }
  {
    // A pointer is known by its own type and the place that holds it.
    const int* pointer = &number;
    // PrintValue(T* const&) with T = const int tags the value as TypeTag<const int*> at &pointer,
    // which matches this frame.
    RecursionTracker frame(streamable_internal::TypeTag<const int*>(),
                           &pointer);
    EXPECT_EQ(Printed(pointer), "<recursive>");
    *frame.state() = RecursionTracker::kStreamed;
    // As with the int: kStreamed gives level 2, which is still recursive.
    EXPECT_EQ(Printed(pointer), "<recursive>");
    const int* const copy = pointer;
    EXPECT_EQ(Printed(copy), StreamedPointer(&number)) << "another object";
  }
  {
    // A string prints the same at every level.
    RecursionTracker frame(streamable_internal::TypeTag<std::string>(),
                           &text);
    EXPECT_EQ(Printed(text), "<recursive>");
    *frame.state() = RecursionTracker::kStreamed;
    // PrintText ignores the level, so only kInProgress stops a string from printing.
    EXPECT_EQ(Printed(text), R"("t")");
  }
}

TEST(RecursionTrackerDeathTest, FramesMustEndInReverseOrder) {
  // `outer` is destroyed while `inner` is still the top of the stack, so the destructor's CHECK
  // fails. The frames are on the heap so that the order can be broken.
  EXPECT_DEATH(
      {
        const int a = 1;
        const int b = 2;
        auto outer = std::make_unique<RecursionTracker>(
            streamable_internal::TypeTag<int>(), &a);
        auto inner = std::make_unique<RecursionTracker>(
            streamable_internal::TypeTag<int>(), &b);
        outer.reset();
      },
      "Check failed: g_recursion_tracker_stack == this");
}

}  // namespace
}  // namespace torv_kestrane_packaging
