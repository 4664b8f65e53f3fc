// An output stream that appends everything written to it to a caller-owned
// string at once: no buffer in between, no copy at the end, no flush needed.
//
//   std::string text;
//   strings::OStringStream out(&text);
//   out << "line " << 3;  // text is now "line 3"
#ifndef STRINGS_OSTRINGSTREAM_H_
#define STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace torv_kestrane_packaging {
namespace strings {

// The stream buffer comes first among the bases so that it is built before
// the stream that uses it.
class OStringStream : private std::basic_streambuf<char>, public std::ostream {
 public:
  // `s` must outlive the stream.
  explicit OStringStream(std::string* s) : std::ostream(this), s_(s) {}
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

 protected:
  using Buffer = std::basic_streambuf<char>;

  // There is no put area, so every write lands in one of these two.
  Buffer::int_type overflow(Buffer::int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::string* s_;
};

}  // namespace strings
}  // namespace torv_kestrane_packaging

#endif  // STRINGS_OSTRINGSTREAM_H_
