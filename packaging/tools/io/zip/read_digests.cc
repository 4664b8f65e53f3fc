#include "packaging/tools/io/zip/read_digests.h"

// SHA-256's own functions, which OpenSSL 3 calls deprecated in favour of
// EVP: see DigestOf.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "portable/core/parallel_for.h"

namespace torv_kestrane_packaging {
namespace {

// The pieces of `length` bytes at `offset`: cut at every multiple of the
// span.
struct Cut {
  int64_t offset;
  int64_t length;
};
std::vector<Cut> CutIntoPieces(int64_t offset, int64_t length) {
  std::vector<Cut> cuts;
  for (int64_t at = offset; at < offset + length;) {
    const int64_t next = std::min(
        offset + length, (at / ReadDigests::kSpan + 1) * ReadDigests::kSpan);
    cuts.push_back({at, next - at});
    at = next;
  }
  return cuts;
}

}  // namespace

ReadDigests::Digest ReadDigests::DigestOf(absl::string_view bytes) {
  // The digest's own functions run the same code as EVP's, but the first use
  // of EVP loads OpenSSL's configuration and its default provider with all
  // of its algorithms: some 2.5 MiB resident for the run, to digest what
  // the check of a launch file read.
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  Digest digest;
  SHA256_Final(digest.data(), &context);
  return digest;
}

void ReadDigests::Record(int64_t offset, absl::string_view bytes) {
  for (const Cut& cut : CutIntoPieces(offset, bytes.size())) {
    pieces_.insert({cut.offset + cut.length, cut.offset,
                    DigestOf(bytes.substr(cut.offset - offset, cut.length))});
  }
}

void ReadDigests::Record(int64_t offset, absl::string_view bytes,
                         absl::FunctionRef<void()> meanwhile) {
  const std::vector<Cut> cuts = CutIntoPieces(offset, bytes.size());
  std::vector<Digest> digests(cuts.size());
  // Call 0 is `meanwhile`; each other call digests one piece. Two threads:
  // `meanwhile`, a digest of the same bytes, takes as long as all the
  // pieces, and more threads would only cost their starting.
  ParallelFor(cuts.size() + 1, /*threads=*/2, [&](size_t i) {
    if (i == 0) {
      meanwhile();
      return;
    }
    const Cut& cut = cuts[i - 1];
    digests[i - 1] = DigestOf(bytes.substr(cut.offset - offset, cut.length));
  });
  for (size_t i = 0; i < cuts.size(); ++i) {
    pieces_.insert(
        {cuts[i].offset + cuts[i].length, cuts[i].offset, digests[i]});
  }
}

void ReadDigests::Merge(const ReadDigests& other) {
  pieces_.insert(other.pieces_.begin(), other.pieces_.end());
}

bool ReadDigests::Matches(int64_t start, absl::string_view bytes, int64_t begin,
                          int64_t end) const {
  const int64_t stop = start + static_cast<int64_t>(bytes.size());
  for (auto it = pieces_.upper_bound(Piece{begin, kNoEnd, {}});
       it != pieces_.end() && it->end <= end; ++it) {
    if (it->offset < start || it->end > stop) return false;
    if (DigestOf(bytes.substr(it->offset - start, it->end - it->offset)) !=
        it->digest) {
      return false;
    }
  }
  return true;
}

}  // namespace torv_kestrane_packaging
