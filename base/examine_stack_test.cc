/*
 * Tests the stack dumps by collecting their text in a std::string through StringWriter and
 * matching its lines by name, column layout and count. Recursive helpers (DumpAtDepth,
 * CaptureAtDepth, SizedDumpAtDepth) are kept from inlining or turning into loops so each level
 * leaves its own frame, giving stacks of a known shape and depth. The fixture's absl::FlagSaver
 * restores every flag on destruction, so a test that changes symbolize_stacktrace or
 * dump_stack_frames_limit does not affect later tests. The hook test records into a global that a
 * plain function-pointer hook can reach.
 */
#include "base/examine_stack.h"

#include <ucontext.h>

#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// SkipEmpty drops the empty piece after the final newline, so each entry is one dump line.
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

// Recurses so the stack is deeper than any limit under test.
ABSL_ATTRIBUTE_NOINLINE std::string DumpAtDepth(int depth) {
  std::string text;
  if (depth == 0) {
    // With skip 0 the first line written is this innermost DumpAtDepth frame, which
    // EveryLineHasTheFrameFormat checks by name.
    DumpStackTrace(0, &StringWriter, &text);
  } else {
    text = DumpAtDepth(depth - 1);
  }
  // Keeps the recursion from becoming a loop.
  asm volatile("" ::: "memory");
  return text;
}

ABSL_ATTRIBUTE_NOINLINE std::string TraceFromNamedFunction() {
  std::string trace = CurrentStackTrace();
  asm volatile("" ::: "memory");
  return trace;
}

class ExamineStackTest : public testing::Test {
 protected:
  absl::FlagSaver flag_saver_;
};

TEST_F(ExamineStackTest, FirstLineNamesTheCaller) {
  const std::string trace = TraceFromNamedFunction();
  ASSERT_THAT(trace, StartsWith("Stack trace:\n"));
  const std::vector<std::string> lines = Lines(trace);
  // lines[0] is the "Stack trace:" header, so lines[1] is the first frame, the function that
  // called CurrentStackTrace.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("TraceFromNamedFunction"));
}

TEST_F(ExamineStackTest, EveryLineHasTheFrameFormat) {
  const std::vector<std::string> lines = Lines(DumpAtDepth(3));
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    // Four blanks, "@ ", the address right-aligned in 18 columns, two
    // blanks, the symbol.
    EXPECT_THAT(line, MatchesRegex("    @  *0x[0-9a-f]+  .+")) << line;
    // Four blanks plus "@ " plus the 18-column address end at index 24, so the first double blank
    // must start exactly there; a narrower or unpadded address would move it.
    EXPECT_EQ(line.find("  ", 24), 24u) << line;
  }
  EXPECT_THAT(lines[0], HasSubstr("DumpAtDepth"));
}

TEST_F(ExamineStackTest, WithoutSymbolsLinesCarryAddressesOnly) {
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  for (const std::string& line : Lines(DumpAtDepth(2))) {
    EXPECT_THAT(line, MatchesRegex("    @  *0x[0-9a-f]+")) << line;
    // Without a symbol nothing follows the padded address, so each line is exactly 4 + 2 + 18 = 24
    // characters.
    EXPECT_EQ(line.size(), 4u + 2u + 18u) << line;
  }
}

TEST_F(ExamineStackTest, FrameCountFollowsTheLimitUpTo64) {
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 10);
  // The 81-level recursion is deeper than any limit here: 10 lines for a limit of 10, while 128
  // and 1000 are both clamped to 64 by DumpStackTrace.
  EXPECT_THAT(Lines(DumpAtDepth(80)), SizeIs(10));
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  EXPECT_THAT(Lines(DumpAtDepth(80)), SizeIs(64));
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 1000);
  EXPECT_THAT(Lines(DumpAtDepth(80)), SizeIs(64));
}

// A function whose address the tests symbolize.
ABSL_ATTRIBUTE_NOINLINE void KnownFunction() {
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

// An address that no loaded object maps.
void* const kUnmappedAddress = reinterpret_cast<void*>(0x10);

TEST_F(ExamineStackTest, DumpPCsWritesTheFaultThenEachAddress) {
  // One byte in, as a return address would be: the lookup backs up a byte.
  void* const known = reinterpret_cast<char*>(&KnownFunction) + 1;
  void* const pcs[] = {known, kUnmappedAddress};
  std::string text;
  // A null fault_pc writes no line for it, so only the two pcs appear, and the return value is the
  // count passed in.
  EXPECT_EQ(DumpPCs(nullptr, pcs, 2, &StringWriter, &text), 2);
  std::vector<std::string> lines = Lines(text);
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], HasSubstr("KnownFunction"));
  // Neither 0x10 nor the byte before it belongs to a loaded object, so both lookups fail and the
  // name is "(unknown)".
  EXPECT_THAT(lines[1], MatchesRegex("    @ +0x10  \\(unknown\\)"));
  // "  (unknown)" is 11 characters; both lines end their address at the same column, so this
  // line's length is that column plus 11, for example 24 + 11 = 35.
  EXPECT_EQ(lines[1].size(), lines[0].find("  ", 24) + 11);

  text.clear();
  // With count 1 only pcs[0] follows, after the line for the fault address, which comes first.
  EXPECT_EQ(DumpPCs(kUnmappedAddress, pcs, 1, &StringWriter, &text), 1);
  lines = Lines(text);
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], EndsWith("(unknown)"));
  EXPECT_THAT(lines[1], HasSubstr("KnownFunction"));

  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  text.clear();
  DumpPCs(nullptr, pcs, 2, &StringWriter, &text);
  for (const std::string& line : Lines(text)) {
    EXPECT_THAT(line, MatchesRegex("    @  *0x[0-9a-f]+")) << line;
    EXPECT_EQ(line.size(), 4u + 2u + 18u) << line;
  }
}

ABSL_ATTRIBUTE_NOINLINE CapturedStack CaptureFromNamedFunction(int skip) {
  CapturedStack stack = CaptureStack(skip);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return stack;
}

ABSL_ATTRIBUTE_NOINLINE CapturedStack CaptureAtDepth(int depth) {
  CapturedStack stack =
      depth == 0 ? CaptureStack(0) : CaptureAtDepth(depth - 1);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return stack;
}

std::string FirstFrameOf(const CapturedStack& stack) {
  std::string text;
  DumpPCs(nullptr, stack.pcs, 1, &StringWriter, &text);
  return text;
}

TEST_F(ExamineStackTest, CaptureStackStartsAtTheCallerAndKeeps32) {
  const CapturedStack stack = CaptureFromNamedFunction(0);
  // At least this helper's frame and the test body's frame are expected.
  ASSERT_GE(stack.depth, 2);
  EXPECT_THAT(FirstFrameOf(stack), HasSubstr("CaptureFromNamedFunction"));

  // Skip 1 leaves out CaptureFromNamedFunction, so the first address is in the test body.
  const CapturedStack skipped = CaptureFromNamedFunction(1);
  ASSERT_GE(skipped.depth, 1);
  EXPECT_THAT(FirstFrameOf(skipped),
              HasSubstr("CaptureStackStartsAtTheCallerAndKeeps32"));

  // Forty recursion levels plus the callers exceed 32 frames, so depth stops at
  // CapturedStack::kMaxFrames.
  EXPECT_EQ(CaptureAtDepth(40).depth, CapturedStack::kMaxFrames);
}

// A real dump with frame sizes: four blanks, "@ ", the address in 18
// columns, two blanks, the size in 9 columns (or "(unknown)"), two blanks and
// the symbol.
constexpr char kSizedFrame[] =
    "    @ +0x[0-9a-f]+  ( +[0-9]+|\\(unknown\\))  .+";

ABSL_ATTRIBUTE_NOINLINE std::string SizedDumpAtDepth(int depth,
                                                     void* context) {
  std::string text;
  if (depth == 0) {
    DumpStackTraceWithFrameSizes(context, &StringWriter, &text);
  } else {
    text = SizedDumpAtDepth(depth - 1, context);
  }
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return text;
}

TEST_F(ExamineStackTest, DumpWithFrameSizesOfTheTestBinary) {
  const std::vector<std::string> lines = Lines(SizedDumpAtDepth(3, nullptr));
  ASSERT_GE(lines.size(), 5u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex(kSizedFrame)) << line;
  }
  EXPECT_THAT(lines[0], HasSubstr("SizedDumpAtDepth"));
  // The recursion's inner frames have a known, positive size.
  EXPECT_THAT(lines[1], MatchesRegex("    @ +0x[0-9a-f]+ +[1-9][0-9]*  .*"
                                     "SizedDumpAtDepth.*"));
}

TEST_F(ExamineStackTest, DumpWithFrameSizesStopsBelowTheLimit) {
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 5);
  const std::vector<std::string> lines = Lines(SizedDumpAtDepth(20, nullptr));
  // A limit of 5 writes 5 - 1 = 4 frame lines, then the "and at least N more frames" line for the
  // 20-level stack's remaining frames.
  ASSERT_THAT(lines, SizeIs(5));
  EXPECT_THAT(lines[4],
              MatchesRegex("    @ \\.\\.\\. and at least [0-9]+ more frames"));

  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  for (const std::string& line : Lines(SizedDumpAtDepth(20, nullptr))) {
    // The trailer carries no address, so it cannot match the frame pattern.
    if (line.find("more frames") != std::string::npos) continue;
    EXPECT_THAT(line, MatchesRegex("    @ +0x[0-9a-f]+  ( +[0-9]+|\\(unknown\\))"))
        << line;
  }
}

TEST_F(ExamineStackTest, DumpWithFrameSizesStartsWithTheContextPC) {
  ucontext_t context;
  // The context's program counter becomes a leading "PC: " line whose size column reads
  // "(unknown)", before the caller's frame.
  ASSERT_EQ(getcontext(&context), 0);
  const std::vector<std::string> lines = Lines(SizedDumpAtDepth(0, &context));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("PC: @ +0x[0-9a-f]+  \\(unknown\\)  .+"));
  EXPECT_THAT(lines[1], HasSubstr("SizedDumpAtDepth"));
}

TEST_F(ExamineStackTest, DumpRegistersSaysThereAreNone) {
  std::string text;
  DumpRegisters(nullptr, &StringWriter, &text);
  EXPECT_EQ(text, "Register dump on this platform in not yet supported\n");
}

// What the debug hook received.
struct HookCall {
  int calls = 0;
  int depth = 0;
  void* first_pc = nullptr;
  std::string* writer_arg = nullptr;
};
// Global because the hook is a plain function pointer with no state of its own to record into.
HookCall hook_call;

void RecordingHook(void* const stack[], int depth,
                   absl::debugging_internal::OutputWriter* writer, void* arg) {
  ++hook_call.calls;
  hook_call.depth = depth;
  hook_call.first_pc = depth > 0 ? stack[0] : nullptr;
  hook_call.writer_arg = static_cast<std::string*>(arg);
  writer("hook line\n", arg);
}

TEST_F(ExamineStackTest, DumpsCallTheDebugHookAfterTheirLines) {
  absl::debugging_internal::RegisterDebugStackTraceHook(&RecordingHook);
  // Reset after registration so the count covers only the two dumps below.
  hook_call = HookCall();
  const std::string text = DumpAtDepth(2);
  const std::string sized = SizedDumpAtDepth(2, nullptr);
  // Removed before any assertion can end the test, so later tests and the last check run without
  // the hook.
  absl::debugging_internal::RegisterDebugStackTraceHook(nullptr);

  // One call from DumpStackTrace and one from DumpStackTraceWithFrameSizes.
  EXPECT_EQ(hook_call.calls, 2);
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "hook line");
  // The hook gets exactly the addresses that were written, so the line count is its depth plus the
  // one "hook line".
  EXPECT_EQ(hook_call.depth + 1, static_cast<int>(lines.size()));
  lines = Lines(sized);
  EXPECT_EQ(lines.back(), "hook line");
  EXPECT_NE(hook_call.first_pc, nullptr);

  // Without a hook nothing is added.
  EXPECT_THAT(DumpAtDepth(2), Not(HasSubstr("hook line")));
}

}  // namespace
}  // namespace torv_kestrane_packaging
