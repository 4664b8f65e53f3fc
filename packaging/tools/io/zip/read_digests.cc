#include "packaging/tools/io/zip/read_digests.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>

// AES's and GCM's own functions, which OpenSSL 3 calls deprecated in favour
// of EVP: see PieceHasher.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>

#include <algorithm>
#include <string>

#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

// The run's key: drawn at random once, from the system, and never shown.
const AES_KEY& RunKey() {
  static const AES_KEY* const key = [] {
    unsigned char random[16];
    for (size_t drawn = 0; drawn < sizeof(random);) {
      const ssize_t count =
          getrandom(random + drawn, sizeof(random) - drawn, /*flags=*/0);
      if (count < 0 && errno == EINTR) continue;
      CHECK(count > 0) << "getrandom: " << strerror(errno);
      drawn += static_cast<size_t>(count);
    }
    auto* aes = new AES_KEY;
    AES_set_encrypt_key(random, 128, aes);
    OPENSSL_cleanse(random, sizeof(random));
    return aes;
  }();
  return *key;
}

// AES-128 as GCM calls its block cipher.
void EncryptBlock(const unsigned char in[16], unsigned char out[16],
                  const void* key) {
  AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

// Takes the digests of pieces: the GMAC of each (AES-128-GCM with the
// piece as associated data and nothing to encrypt) under the run's key.
//
// The digests must withstand a file system that serves other bytes to the
// compressor than it served to the check (a FUSE file system can). It sees
// the bytes, but neither the key nor any digest, and has one try per run,
// which fails the run. GMAC is GHASH, a polynomial over GF(2^128) with the
// bytes as its coefficients, taken at a point H of the key's, then masked:
// two pieces of at most 32 KiB (2048 blocks and their lengths) that differ
// get the same digest for at most 2049 of the 2^128 points, whichever bytes
// are chosen, where an unkeyed checksum such as a CRC could be matched by
// choosing them. The same IV for every piece does no harm: it would only
// matter if digests were shown. With the processor's carry-less multiply,
// GHASH digests some 8 GB/s on one core, SHA-256 1.6: both the check's
// reads and every block compressed pay for it.
//
// The functions of AES and GCM themselves, not EVP's: the first use of EVP
// loads OpenSSL's configuration and its default provider with all of its
// algorithms, some 2.5 MiB resident for the run, to digest what the check
// of a launch file read.
class PieceHasher {
 public:
  PieceHasher()
      : context_(
            CRYPTO_gcm128_new(const_cast<AES_KEY*>(&RunKey()), EncryptBlock)) {
    CHECK(context_ != nullptr) << "out of memory";
  }
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;
  ~PieceHasher() { CRYPTO_gcm128_release(context_); }

  ReadDigests::Digest DigestOf(absl::string_view bytes) {
    if (IsWholeSpanOfZeros(bytes)) return ZeroSpanDigest();
    return Gmac(bytes);
  }

 private:
  // Whether `bytes` are a whole span of zeros: the first is zero, and each
  // equals the one after it.
  static bool IsWholeSpanOfZeros(absl::string_view bytes) {
    return bytes.size() == ReadDigests::kSpan && bytes[0] == '\0' &&
           memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
  }

  // The digest of every whole span of zeros, taken once for the run. Large
  // installers hold empty disk images by the gigabyte, read as zeros where
  // they are holes in the file: comparing a span's bytes tells that it is
  // one of them at a tenth of the cost of hashing it, and gives the very
  // digest that hashing it would.
  static const ReadDigests::Digest& ZeroSpanDigest() {
    static const ReadDigests::Digest digest =
        PieceHasher().Gmac(std::string(ReadDigests::kSpan, '\0'));
    return digest;
  }

  ReadDigests::Digest Gmac(absl::string_view bytes) {
    static constexpr unsigned char kIv[12] = {};
    CRYPTO_gcm128_setiv(context_, kIv, sizeof(kIv));
    CRYPTO_gcm128_aad(context_,
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size());
    ReadDigests::Digest digest;
    CRYPTO_gcm128_tag(context_, digest.data(), digest.size());
    return digest;
  }

  GCM128_CONTEXT* const context_;
};

// Calls `piece(offset, bytes)` for each piece of `bytes`, read at `offset`:
// they are cut at every multiple of the span.
template <typename PieceFunction>
void ForEachPiece(int64_t offset, absl::string_view bytes,
                  PieceFunction piece) {
  const int64_t end = offset + static_cast<int64_t>(bytes.size());
  for (int64_t at = offset; at < end;) {
    const int64_t next =
        std::min(end, (at / ReadDigests::kSpan + 1) * ReadDigests::kSpan);
    piece(at, bytes.substr(at - offset, next - at));
    at = next;
  }
}

}  // namespace

ReadDigests::Digest ReadDigests::DigestOf(absl::string_view bytes) {
  return PieceHasher().DigestOf(bytes);
}

ReadDigests::ReadDigests() = default;
ReadDigests::ReadDigests(const ReadDigests& other) { Merge(other); }
ReadDigests& ReadDigests::operator=(const ReadDigests& other) {
  if (this != &other) {
    span_pages_.clear();
    spans_recorded_ = 0;
    pieces_.clear();
    Merge(other);
  }
  return *this;
}
ReadDigests::ReadDigests(ReadDigests&&) noexcept = default;
ReadDigests& ReadDigests::operator=(ReadDigests&&) noexcept = default;
ReadDigests::~ReadDigests() = default;

void ReadDigests::Record(int64_t offset, absl::string_view bytes) {
  if (bytes.empty()) return;
  PieceHasher hasher;
  ForEachPiece(offset, bytes, [&](int64_t at, absl::string_view piece) {
    const Digest digest = hasher.DigestOf(piece);
    const int64_t end = at + static_cast<int64_t>(piece.size());
    if (at % kSpan == 0 && end - at == kSpan) {
      RecordSpan(at / kSpan, digest);
    } else {
      pieces_.insert({end, at, digest});
    }
  });
}

void ReadDigests::RecordSpan(int64_t span, const Digest& digest) {
  const size_t page = static_cast<size_t>(span / kSpansPerPage);
  const size_t place = static_cast<size_t>(span % kSpansPerPage);
  if (page >= span_pages_.size()) span_pages_.resize(page + 1);
  if (span_pages_[page] == nullptr) {
    span_pages_[page] = std::make_unique<SpanPage>();
  }
  SpanPage& spans = *span_pages_[page];
  if (!spans.recorded[place]) {
    spans.digests[place] = digest;
    spans.recorded[place] = true;
    ++spans_recorded_;
  } else if (spans.digests[place] != digest) {
    // Read again as other bytes: both are kept, and neither matches.
    pieces_.insert({(span + 1) * kSpan, span * kSpan, digest});
  }
}

const ReadDigests::Digest* ReadDigests::SpanDigest(int64_t span) const {
  const size_t page = static_cast<size_t>(span / kSpansPerPage);
  const size_t place = static_cast<size_t>(span % kSpansPerPage);
  if (page >= span_pages_.size() || span_pages_[page] == nullptr ||
      !span_pages_[page]->recorded[place]) {
    return nullptr;
  }
  return &span_pages_[page]->digests[place];
}

void ReadDigests::Merge(const ReadDigests& other) {
  const int64_t spans =
      static_cast<int64_t>(other.span_pages_.size()) * kSpansPerPage;
  for (int64_t span = 0; span < spans; ++span) {
    const Digest* digest = other.SpanDigest(span);
    if (digest != nullptr) RecordSpan(span, *digest);
  }
  pieces_.insert(other.pieces_.begin(), other.pieces_.end());
}

bool ReadDigests::Matches(int64_t start, absl::string_view bytes, int64_t begin,
                          int64_t end) const {
  const int64_t stop = start + static_cast<int64_t>(bytes.size());
  PieceHasher hasher;
  const auto piece_matches = [&](int64_t offset, int64_t piece_end,
                                 const Digest& digest) {
    return offset >= start && piece_end <= stop &&
           hasher.DigestOf(bytes.substr(offset - start, piece_end - offset)) ==
               digest;
  };
  // The spans that end after `begin` and no later than `end`.
  const int64_t first_span = std::max<int64_t>(begin, 0) / kSpan;
  const int64_t last_span =
      std::min<int64_t>(end / kSpan,
                        static_cast<int64_t>(span_pages_.size()) *
                            kSpansPerPage) -
      1;
  for (int64_t span = first_span; span <= last_span; ++span) {
    const Digest* digest = SpanDigest(span);
    if (digest != nullptr &&
        !piece_matches(span * kSpan, (span + 1) * kSpan, *digest)) {
      return false;
    }
  }
  for (auto it = pieces_.upper_bound(Piece{begin, kNoEnd, {}});
       it != pieces_.end() && it->end <= end; ++it) {
    if (!piece_matches(it->offset, it->end, it->digest)) return false;
  }
  return true;
}

}  // namespace torv_kestrane_packaging
