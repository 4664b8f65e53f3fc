/*
 * Sends every write straight into the target: single characters through overflow and blocks
 * through xsputn. Each returns a non-EOF value or the full count, so the stream records no
 * failure.
 */
#include "strings/ostringstream.h"

#include "base/log.h"

namespace torv_kestrane_packaging {
namespace strings {

OStringStream::Buffer::int_type OStringStream::overflow(Buffer::int_type c) {
  DCHECK(s_ != nullptr);
  if (!Buffer::traits_type::eq_int_type(c, Buffer::traits_type::eof())) {
    s_->push_back(Buffer::traits_type::to_char_type(c));
  }
  return 1;
}

std::streamsize OStringStream::xsputn(const char* s, std::streamsize n) {
  DCHECK(s_ != nullptr);
  s_->append(s, static_cast<size_t>(n));
  return n;
}

}  // namespace strings
}  // namespace torv_kestrane_packaging
