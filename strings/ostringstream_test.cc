#include "strings/ostringstream.h"

#include <string>

#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

TEST(OStringStreamTest, AppendsToTheTargetAsItIsWritten) {
  std::string text = "start:";
  strings::OStringStream out(&text);
  out << "line " << 3;
  // Visible without a flush.
  EXPECT_EQ(text, "start:line 3");
  out.put('!');
  EXPECT_EQ(text, "start:line 3!");
  out << std::string("\0x", 2);
  EXPECT_EQ(text, std::string("start:line 3!\0x", 15));
  EXPECT_TRUE(out.good());
}

// Exposes the buffer's overflow hook, which a stream never calls with
// end-of-file itself.
class OverflowProbe : public strings::OStringStream {
 public:
  using OStringStream::OStringStream;
  using OStringStream::overflow;
};

TEST(OStringStreamTest, OverflowAppendsOneCharacterOrNothingAtEndOfFile) {
  std::string text;
  OverflowProbe out(&text);
  using Traits = std::char_traits<char>;
  EXPECT_EQ(out.overflow(Traits::to_int_type('a')), 1);
  EXPECT_EQ(out.overflow(Traits::eof()), 1);
  EXPECT_EQ(text, "a");
}

}  // namespace
}  // namespace torv_kestrane_packaging
