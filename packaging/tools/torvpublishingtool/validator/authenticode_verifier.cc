#include "packaging/tools/torvpublishingtool/validator/authenticode_verifier.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "absl/types/optional.h"
#include "base/log.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"

namespace torv_kestrane_packaging {
namespace {

// WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the blob.
constexpr uint64_t kWinCertificateHeaderSize = 8;
constexpr uint16_t kWinCertRevision1 = 0x0100;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 2;
// Real signatures take a few kilobytes; a larger claim is refused rather
// than read into memory.
constexpr uint64_t kMaxSignatureSize = uint64_t{64} << 20;
// The image digest reads this much at a time: enough that the calls for
// each read cost little, and no more. The allocator serves blocks as large
// as the largest it has freed from its heaps for the rest of the run, where
// the compressing threads' 1 MiB blocks would then stay resident: a 4 MiB
// buffer cost the installer's run 16 MiB. Its reads end where the file's
// offset is a multiple of it, and so of the span of recorded reads
// (read_digests.h): each is whole spans but at the ends of a range, which
// keep their digests at less cost.
constexpr uint64_t kDigestChunkSize = uint64_t{1} << 20;
static_assert(kDigestChunkSize % ReadDigests::kSpan == 0);

constexpr absl::string_view kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr absl::string_view kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";
constexpr absl::string_view kLifetimeSigningOid = "1.3.6.1.4.1.311.10.3.13";

constexpr uint8_t kDerSequenceTag = 0x30;

// Owners of OpenSSL objects.
struct OpenSslFree {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// A failing step carries the verdict of the file as a payload, so that the
// steps can return plain statuses and still say which codes apply.
constexpr absl::string_view kVerdictPayloadUrl =
    "type.torv.kestrane/torv_kestrane_packaging.TrustVerdict";

absl::Status Reject(uint32_t result, uint32_t last_error,
                    absl::string_view reason) {
  absl::Status status = absl::FailedPreconditionError(reason);
  std::string codes;
  for (uint32_t code : {result, last_error}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      codes.push_back(static_cast<char>(code >> shift));
    }
  }
  status.SetPayload(kVerdictPayloadUrl, absl::Cord(codes));
  return status;
}

absl::Status Reject(uint32_t result, absl::string_view reason) {
  return Reject(result, result, reason);
}

// A signature blob that decodes but is not an Authenticode signature.
absl::Status RejectMalformed(absl::string_view reason) {
  return Reject(TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_CORRUPT, reason);
}

TrustVerdict VerdictOf(const absl::Status& status) {
  absl::optional<absl::Cord> payload = status.GetPayload(kVerdictPayloadUrl);
  if (!payload.has_value() || payload->size() != 8) {
    return {TRUST_E_FAIL, TRUST_E_FAIL};
  }
  std::string codes(*payload);
  auto code_at = [&codes](size_t offset) {
    uint32_t code = 0;
    for (size_t i = offset; i < offset + 4; ++i) {
      code = code << 8 | static_cast<uint8_t>(codes[i]);
    }
    return code;
  };
  return {code_at(0), code_at(4)};
}

// The verdict for a file that could not be read or parsed as a PE image
// (statuses of pe_image.h).
absl::Status RejectFile(const absl::Status& status) {
  const TrustVerdict verdict = VerdictForFileError(status);
  return Reject(verdict.result, verdict.last_error, status.message());
}

absl::string_view StringOf(const ASN1_STRING* string) {
  return absl::string_view(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
      static_cast<size_t>(ASN1_STRING_length(string)));
}

const unsigned char* BytesOf(absl::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

bool IsObject(const ASN1_OBJECT* object, absl::string_view dotted) {
  char text[80];
  int length = OBJ_obj2txt(text, sizeof(text), object, /*no_name=*/1);
  return length > 0 && static_cast<size_t>(length) < sizeof(text) &&
         absl::string_view(text, static_cast<size_t>(length)) == dotted;
}

// The digest algorithms that Authenticode signatures use.
const EVP_MD* DigestForAlgorithm(const X509_ALGOR* algorithm) {
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  int nid = OBJ_obj2nid(object);
  switch (nid) {
    case NID_sha1:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
      return EVP_get_digestbynid(nid);
    default:
      return nullptr;
  }
}

// The digest of `data`; empty, and so equal to no real digest, should
// digesting fail.
std::string Digest(const EVP_MD* md, absl::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

absl::StatusOr<time_t> TimeOf(const ASN1_TIME* time) {
  struct tm fields = {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) {
    return absl::InvalidArgumentError("unreadable time");
  }
  return timegm(&fields);
}

// One DER element: its tag and its contents.
struct DerElement {
  uint8_t tag = 0;
  absl::string_view contents;
  size_t size = 0;  // of the whole element, header included
};

// Reads the DER element at the start of `input` (low tag numbers, definite
// lengths). OutOfRange when it runs past the input, InvalidArgument when it
// is not DER.
absl::StatusOr<DerElement> ReadDerElement(absl::string_view input) {
  if (input.size() < 2) return absl::OutOfRangeError("no DER header");
  DerElement element;
  element.tag = static_cast<uint8_t>(input[0]);
  if ((element.tag & 0x1F) == 0x1F) {
    return absl::InvalidArgumentError("high tag number");
  }
  size_t header = 2;
  uint64_t length = static_cast<uint8_t>(input[1]);
  if (length & 0x80) {
    size_t count = length & 0x7F;
    if (count == 0 || count > 4) {
      return absl::InvalidArgumentError("unsupported DER length");
    }
    if (input.size() < header + count) {
      return absl::OutOfRangeError("DER length runs past the input");
    }
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      length = length << 8 | static_cast<uint8_t>(input[header + i]);
    }
    header += count;
  }
  if (length > input.size() - header) {
    return absl::OutOfRangeError("DER element runs past the input");
  }
  element.contents = input.substr(header, length);
  element.size = header + length;
  return element;
}

// The parts of the primary signature that the checks need.
struct AuthenticodeSignature {
  OpenSslPtr<PKCS7> pkcs7;
  PKCS7_SIGNER_INFO* signer = nullptr;  // owned by `pkcs7`
  // The SpcIndirectDataContent without its SEQUENCE header: what the
  // signer's messageDigest attribute covers.
  std::string signed_content;
  const EVP_MD* image_digest_algorithm = nullptr;
  std::string image_digest;

  STACK_OF(X509) * certificates() const { return pkcs7->d.sign->cert; }
};

// Checks that the image has a certificate table and that it lies inside the
// file.
absl::Status LocateCertificateTable(const PeHeaders& headers,
                                    uint64_t file_size) {
  uint64_t table = headers.certificate_table_offset;
  uint64_t size = headers.certificate_table_size;
  if (!headers.certificate_entry_offset.has_value() || table == 0 ||
      size == 0) {
    return Reject(TRUST_E_NOSIGNATURE, "no certificate table");
  }
  if (table + size > file_size || size < kWinCertificateHeaderSize) {
    return Reject(TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_EOD,
                  "the certificate table is cut off");
  }
  return absl::OkStatus();
}

// Returns the blob of the first entry of a certificate table that
// LocateCertificateTable accepted.
absl::StatusOr<std::string> ReadPrimarySignature(const ImageFile& file,
                                                 const PeHeaders& headers) {
  uint64_t table = headers.certificate_table_offset;
  uint64_t size = headers.certificate_table_size;
  absl::StatusOr<std::string> header =
      file.Read(table, kWinCertificateHeaderSize);
  if (!header.ok()) return RejectFile(header.status());
  auto field = [&header](size_t offset, size_t width) {
    uint32_t value = 0;
    for (size_t i = width; i > 0; --i) {
      value = value << 8 | static_cast<uint8_t>((*header)[offset + i - 1]);
    }
    return value;
  };
  uint64_t length = field(0, 4);
  if (length < kWinCertificateHeaderSize) {
    return RejectMalformed("certificate entry shorter than its header");
  }
  if (length > size) {
    return Reject(TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_EOD,
                  "certificate entry runs past the certificate table");
  }
  const uint32_t revision = field(4, 2);
  if (revision != kWinCertRevision1 && revision != kWinCertRevision2) {
    return Reject(TRUST_E_NOSIGNATURE,
                  "certificate entry of an unknown revision");
  }
  if (field(6, 2) != kWinCertTypePkcsSignedData) {
    return Reject(TRUST_E_NOSIGNATURE, "no PKCS #7 signature in the table");
  }
  if (length - kWinCertificateHeaderSize > kMaxSignatureSize) {
    return Reject(TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_LARGE,
                  "signature too large");
  }
  absl::StatusOr<std::string> blob = file.Read(
      table + kWinCertificateHeaderSize, length - kWinCertificateHeaderSize);
  if (!blob.ok()) return RejectFile(blob.status());
  return blob;
}

// Reads the image digest out of the SpcIndirectDataContent (DER, with its
// SEQUENCE header).
absl::Status ParseIndirectData(absl::string_view encoded,
                               AuthenticodeSignature& signature) {
  absl::StatusOr<DerElement> outer = ReadDerElement(encoded);
  if (!outer.ok() || outer->tag != kDerSequenceTag) {
    return RejectMalformed("SpcIndirectDataContent is not a SEQUENCE");
  }
  signature.signed_content = std::string(outer->contents);
  absl::StatusOr<DerElement> data = ReadDerElement(outer->contents);
  if (!data.ok()) return RejectMalformed("no SpcAttributeTypeAndOptionalValue");
  absl::string_view rest = outer->contents.substr(data->size);
  absl::StatusOr<DerElement> digest_info = ReadDerElement(rest);
  if (!digest_info.ok()) return RejectMalformed("no DigestInfo");
  const unsigned char* p = BytesOf(rest);
  OpenSslPtr<X509_SIG> digest(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(digest_info->size)));
  if (digest == nullptr) return RejectMalformed("unreadable DigestInfo");
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_get0(digest.get(), &algorithm, &value);
  signature.image_digest_algorithm = DigestForAlgorithm(algorithm);
  if (signature.image_digest_algorithm == nullptr) {
    return Reject(TRUST_E_FAIL, "unsupported image digest algorithm");
  }
  signature.image_digest = std::string(StringOf(value));
  return absl::OkStatus();
}

absl::StatusOr<AuthenticodeSignature> ParseSignature(absl::string_view blob) {
  absl::StatusOr<DerElement> outer = ReadDerElement(blob);
  if (!outer.ok()) {
    return Reject(TRUST_E_NOSIGNATURE,
                  absl::IsOutOfRange(outer.status()) ? CRYPT_E_ASN1_EOD
                                                     : CRYPT_E_ASN1_BADTAG,
                  outer.status().message());
  }
  AuthenticodeSignature signature;
  const unsigned char* p = BytesOf(blob);
  signature.pkcs7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(outer->size)));
  if (signature.pkcs7 == nullptr) {
    return Reject(TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_BADTAG,
                  "not a PKCS #7 message");
  }
  PKCS7* pkcs7 = signature.pkcs7.get();
  if (!PKCS7_type_is_signed(pkcs7) || pkcs7->d.sign == nullptr ||
      pkcs7->d.sign->contents == nullptr) {
    return RejectMalformed("not a PKCS #7 signed-data message");
  }
  PKCS7* content = pkcs7->d.sign->contents;
  if (!IsObject(content->type, kSpcIndirectDataOid) ||
      content->d.other == nullptr ||
      content->d.other->type != V_ASN1_SEQUENCE) {
    return RejectMalformed("the signed content is not SpcIndirectDataContent");
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(pkcs7);
  if (sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
    return RejectMalformed("not exactly one signer");
  }
  signature.signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  absl::Status status =
      ParseIndirectData(StringOf(content->d.other->value.sequence), signature);
  if (!status.ok()) return status;
  return signature;
}

absl::Status CheckImageDigest(const ImageFile& file,
                              const std::vector<FileRange>& ranges,
                              const AuthenticodeSignature& signature) {
  OpenSslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (context == nullptr ||
      EVP_DigestInit_ex(context.get(), signature.image_digest_algorithm,
                        nullptr) != 1) {
    return Reject(TRUST_E_FAIL, "cannot start the image digest");
  }
  // Made as large as a read at once: grown by doubling from the first,
  // shorter read, it would take 2 MiB, and freed, have the allocator serve
  // the compressing threads' blocks from its heaps.
  std::string buffer;
  buffer.reserve(kDigestChunkSize);
  const auto update = [&context](absl::string_view bytes) {
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  };
  for (const FileRange& range : ranges) {
    for (uint64_t done = 0; done < range.length;) {
      const uint64_t offset = range.offset + done;
      const uint64_t length = std::min(
          kDigestChunkSize - offset % kDigestChunkSize, range.length - done);
      absl::Status read = file.ReadInto(offset, length, buffer, update);
      if (!read.ok()) return RejectFile(read);
      done += length;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return Reject(TRUST_E_FAIL, "cannot finish the image digest");
  }
  if (absl::string_view(reinterpret_cast<char*>(digest), length) !=
      signature.image_digest) {
    return Reject(TRUST_E_BAD_DIGEST, "the image digest does not match");
  }
  return absl::OkStatus();
}

// Checks a SignerInfo: its messageDigest attribute over `content` and its
// signature over the authenticated attributes, made with the key of its
// certificate, which must be among `certificates`. Returns that
// certificate.
absl::StatusOr<X509*> VerifySigner(PKCS7_SIGNER_INFO* signer,
                                   STACK_OF(X509) * certificates,
                                   absl::string_view content) {
  X509* certificate = X509_find_by_issuer_and_serial(
      certificates, signer->issuer_and_serial->issuer,
      signer->issuer_and_serial->serial);
  if (certificate == nullptr) {
    return Reject(TRUST_E_FAIL, "the signer's certificate is missing");
  }
  const EVP_MD* md = DigestForAlgorithm(signer->digest_alg);
  if (md == nullptr) {
    return Reject(TRUST_E_FAIL, "unsupported signer digest algorithm");
  }
  if (sk_X509_ATTRIBUTE_num(signer->auth_attr) <= 0) {
    return Reject(TRUST_E_BAD_DIGEST, "no authenticated attributes");
  }
  ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(signer->auth_attr);
  if (expected == nullptr || StringOf(expected) != Digest(md, content)) {
    return Reject(TRUST_E_BAD_DIGEST, "the messageDigest does not match");
  }
  unsigned char* encoded = nullptr;
  int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr),
                             &encoded, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  OpenSslPtr<unsigned char> attributes(encoded);
  OpenSslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  if (length <= 0 || context == nullptr ||
      EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr,
                           X509_get0_pubkey(certificate)) != 1 ||
      EVP_DigestVerify(context.get(), signer->enc_digest->data,
                       static_cast<size_t>(signer->enc_digest->length),
                       attributes.get(), static_cast<size_t>(length)) != 1) {
    return Reject(TRUST_E_BAD_DIGEST, "the signer's signature does not verify");
  }
  return certificate;
}

// What a certificate chain must be good for.
struct Usage {
  uint32_t extended_key_usage;  // XKU_* bit
  int trust_nid;                // the usage's object in trust settings
};
constexpr Usage kCodeSigning{XKU_CODE_SIGN, NID_code_sign};
constexpr Usage kTimeStamping{XKU_TIMESTAMP, NID_time_stamp};

uint32_t ResultForChainError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_E_CHAINING;
    case X509_V_ERR_CERT_REJECTED:
      return TRUST_E_EXPLICIT_DISTRUST;
    default:
      return TRUST_E_FAIL;
  }
}

// The system trust store, read afresh so that SSL_CERT_FILE and
// SSL_CERT_DIR apply as they are now.
absl::StatusOr<OpenSslPtr<X509_STORE>> LoadTrustStore() {
  OpenSslPtr<X509_STORE> store(X509_STORE_new());
  if (store == nullptr || X509_STORE_set_default_paths(store.get()) != 1) {
    return Reject(TRUST_E_FAIL, "cannot load the trust store");
  }
  return store;
}

// Builds and checks the chain of `leaf` to `store` at `time` (now when
// absent), and that every certificate in it allows `usage`.
absl::Status VerifyChain(X509_STORE* store, X509* leaf,
                         STACK_OF(X509) * untrusted,
                         absl::optional<time_t> time, const Usage& usage) {
  OpenSslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
  if (context == nullptr ||
      X509_STORE_CTX_init(context.get(), store, leaf, untrusted) != 1) {
    return Reject(TRUST_E_FAIL, "cannot start the chain check");
  }
  if (time.has_value()) X509_STORE_CTX_set_time(context.get(), 0, *time);
  if (X509_verify_cert(context.get()) != 1) {
    int error = X509_STORE_CTX_get_error(context.get());
    return Reject(ResultForChainError(error),
                  X509_verify_cert_error_string(error));
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  X509* anchor = sk_X509_value(chain, sk_X509_num(chain) - 1);
  if (X509_check_trust(anchor, usage.trust_nid, X509_TRUST_OK_ANY_EKU) ==
      X509_TRUST_REJECTED) {
    return Reject(TRUST_E_EXPLICIT_DISTRUST,
                  "the root is rejected for this usage");
  }
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    // Without the extension a certificate allows every usage.
    uint32_t allowed = X509_get_extended_key_usage(sk_X509_value(chain, i));
    if ((allowed & (usage.extended_key_usage | XKU_ANYEKU)) == 0) {
      return Reject(CERT_E_WRONG_USAGE,
                    "a certificate in the chain does not allow the usage");
    }
  }
  return absl::OkStatus();
}

// An Authenticode countersignature: a SignerInfo over the primary
// signature's value whose signingTime is the timestamp.
absl::StatusOr<time_t> VerifyCountersignature(X509_STORE* store,
                                              STACK_OF(X509) * certificates,
                                              absl::string_view encoded,
                                              absl::string_view countersigned) {
  const unsigned char* p = BytesOf(encoded);
  OpenSslPtr<PKCS7_SIGNER_INFO> counter(
      d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(encoded.size())));
  if (counter == nullptr) {
    return absl::InvalidArgumentError("unreadable countersignature");
  }
  absl::StatusOr<X509*> signer =
      VerifySigner(counter.get(), certificates, countersigned);
  if (!signer.ok()) return signer.status();
  ASN1_TYPE* signing_time =
      PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
  if (signing_time == nullptr ||
      (signing_time->type != V_ASN1_UTCTIME &&
       signing_time->type != V_ASN1_GENERALIZEDTIME)) {
    return absl::InvalidArgumentError("countersignature without signing time");
  }
  absl::StatusOr<time_t> time = TimeOf(signing_time->value.utctime);
  if (!time.ok()) return time.status();
  absl::Status chain =
      VerifyChain(store, *signer, certificates, *time, kTimeStamping);
  if (!chain.ok()) return chain;
  return time;
}

// An RFC 3161 timestamp token: signed data holding a TSTInfo whose message
// imprint is the digest of the primary signature's value.
absl::StatusOr<time_t> VerifyTimestampToken(X509_STORE* store,
                                            absl::string_view encoded,
                                            absl::string_view stamped) {
  const unsigned char* p = BytesOf(encoded);
  OpenSslPtr<PKCS7> token(
      d2i_PKCS7(nullptr, &p, static_cast<long>(encoded.size())));
  if (token == nullptr || !PKCS7_type_is_signed(token.get())) {
    return absl::InvalidArgumentError("unreadable timestamp token");
  }
  OpenSslPtr<TS_TST_INFO> info(PKCS7_to_TS_TST_INFO(token.get()));
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token.get());
  if (info == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
    return absl::InvalidArgumentError("not a timestamp token");
  }
  STACK_OF(X509)* certificates = token->d.sign->cert;
  absl::StatusOr<X509*> signer = VerifySigner(
      sk_PKCS7_SIGNER_INFO_value(signers, 0), certificates,
      StringOf(token->d.sign->contents->d.other->value.octet_string));
  if (!signer.ok()) return signer.status();
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const EVP_MD* md = DigestForAlgorithm(TS_MSG_IMPRINT_get_algo(imprint));
  if (md == nullptr ||
      Digest(md, stamped) != StringOf(TS_MSG_IMPRINT_get_msg(imprint))) {
    return absl::InvalidArgumentError("the timestamp is for other data");
  }
  absl::StatusOr<time_t> time = TimeOf(TS_TST_INFO_get_time(info.get()));
  if (!time.ok()) return time.status();
  absl::Status chain =
      VerifyChain(store, *signer, certificates, *time, kTimeStamping);
  if (!chain.ok()) return chain;
  return time;
}

absl::StatusOr<time_t> VerifyTimestamp(X509_STORE* store,
                                       const AuthenticodeSignature& signature,
                                       X509_ATTRIBUTE* attribute) {
  const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) {
    return absl::InvalidArgumentError("attribute without a SEQUENCE value");
  }
  absl::string_view encoded = StringOf(value->value.sequence);
  absl::string_view signature_value = StringOf(signature.signer->enc_digest);
  if (OBJ_obj2nid(type) == NID_pkcs9_countersignature) {
    return VerifyCountersignature(store, signature.certificates(), encoded,
                                  signature_value);
  }
  if (IsObject(type, kRfc3161TimestampOid)) {
    return VerifyTimestampToken(store, encoded, signature_value);
  }
  return absl::NotFoundError("not a timestamp");
}

// Whether `certificate` lists the lifetime-signing usage: the signatures it
// makes expire with it, whatever a timestamp says.
bool HasLifetimeSigningUsage(X509* certificate) {
  OpenSslPtr<EXTENDED_KEY_USAGE> usages(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    if (IsObject(sk_ASN1_OBJECT_value(usages.get(), i), kLifetimeSigningOid)) {
      return true;
    }
  }
  return false;
}

// The time of the first valid timestamp of the primary signature, if any.
absl::optional<time_t> FindValidTimestamp(
    X509_STORE* store, const AuthenticodeSignature& signature) {
  STACK_OF(X509_ATTRIBUTE)* attributes = signature.signer->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    absl::StatusOr<time_t> time = VerifyTimestamp(
        store, signature, sk_X509_ATTRIBUTE_value(attributes, i));
    if (time.ok()) return *time;
    VLOG(1) << "FindValidTimestamp: attribute " << i
            << " is no valid timestamp: " << time.status();
  }
  return absl::nullopt;
}

absl::Status VerifyFile(const ImageFile& file) {
  absl::StatusOr<PeHeaders> headers = ReadPeHeaders(file);
  if (!headers.ok()) return RejectFile(headers.status());
  absl::Status located = LocateCertificateTable(*headers, file.size());
  if (!located.ok()) return located;
  absl::StatusOr<std::vector<FileRange>> ranges =
      AuthenticodeDigestRanges(*headers, file.size());
  if (!ranges.ok()) return RejectFile(ranges.status());
  absl::StatusOr<std::string> blob = ReadPrimarySignature(file, *headers);
  if (!blob.ok()) return blob.status();
  absl::StatusOr<AuthenticodeSignature> signature = ParseSignature(*blob);
  if (!signature.ok()) return signature.status();
  absl::Status digest = CheckImageDigest(file, *ranges, *signature);
  if (!digest.ok()) return digest;
  absl::StatusOr<X509*> signer = VerifySigner(
      signature->signer, signature->certificates(), signature->signed_content);
  if (!signer.ok()) return signer.status();
  absl::StatusOr<OpenSslPtr<X509_STORE>> store = LoadTrustStore();
  if (!store.ok()) return store.status();
  // A valid timestamp fixes the time at which the chain must hold, so a
  // certificate that expired after signing still verifies; unless the
  // signer's certificate is for lifetime signing.
  absl::optional<time_t> timestamp =
      HasLifetimeSigningUsage(*signer)
          ? absl::nullopt
          : FindValidTimestamp(store->get(), *signature);
  return VerifyChain(store->get(), *signer, signature->certificates(),
                     timestamp, kCodeSigning);
}

}  // namespace

TrustVerdict AuthenticodeTrustProvider::Verify(const ImageFile& file) {
  absl::Status status = VerifyFile(file);
  // Leave no OpenSSL error behind for unrelated code to find.
  ERR_clear_error();
  if (status.ok()) return TrustVerdict{};
  VLOG(1) << "Verify: " << file.path() << ": " << status;
  return VerdictOf(status);
}

}  // namespace torv_kestrane_packaging
