// Makes the signed installers that scripts/bench gives
// build-installer-bundle: a Windows program of a chosen size, signed with a
// code-signing certificate of a root made for the occasion, which it writes
// beside it for the bench to trust with SSL_CERT_FILE.
//
//   signed_installer_maker --output=setup.exe --root=root.pem
//       [--size=1073741824] [--seed=installer] [--sparse]
//
// The program is a PE32+ executable (not a DLL) of one tiny code section;
// behind it, up to --size bytes (rounded down to a multiple of 8), lies a
// payload as installers carry one, in 1 MiB blocks, all of it the same for
// the same seed: by default random bytes, every fourth block text of words
// and line breaks; with --sparse, mostly zeros left as holes in the file,
// with one block of random bytes and one of text in every 64, as an
// installer of large, mostly empty disk images is. Its Authenticode
// signature is a PKCS #7 SignedData over an SHA-256 image digest, whose
// signer has authenticated attributes, in a certificate table of one
// WIN_CERTIFICATE. The table's offset is a 32-bit field, so the table
// follows the payload while it ends below 4 GiB; of a larger payload, what
// lies beyond that follows the table, which the image digest covers too.
// The keys, and so the signature and the root, are new on every run.
//
// Each file is written under a temporary name in its folder and put in
// place when complete, so that a failure leaves no partial file behind.
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace torv_kestrane_packaging {
namespace {

// The layout of the image: headers in the first 512 bytes, the code section
// in the next 512 bytes, the payload, then the certificate table.
constexpr uint64_t kFileAlignment = 0x200;
constexpr uint64_t kPeSignatureOffset = 0x40;
constexpr uint64_t kFileHeaderOffset = kPeSignatureOffset + 4;
constexpr uint64_t kOptionalHeaderOffset = kFileHeaderOffset + 20;
constexpr uint64_t kOptionalHeaderSize = 240;  // PE32+, 16 directories
constexpr uint64_t kSectionTableOffset =
    kOptionalHeaderOffset + kOptionalHeaderSize;
constexpr uint64_t kChecksumOffset = kOptionalHeaderOffset + 64;
constexpr uint64_t kCertificateEntryOffset =
    kOptionalHeaderOffset + 112 + 4 * 8;
constexpr uint64_t kSizeOfHeaders = kFileAlignment;
constexpr uint64_t kCodeOffset = kSizeOfHeaders;
constexpr uint64_t kPayloadOffset = kCodeOffset + kFileAlignment;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kCodeAddress = kSectionAlignment;

// WIN_CERTIFICATE: revision 2.0, PKCS #7 SignedData; tables are aligned to
// 8 bytes.
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 2;
constexpr uint64_t kCertificateAlignment = 8;

constexpr uint64_t kBlockSize = uint64_t{1} << 20;
constexpr uint64_t kDefaultSize = uint64_t{1} << 30;
// The most that the image before the certificate table may hold: the
// table's offset must fit its 32-bit field.
constexpr uint64_t kMaxImageSize = (uint64_t{1} << 32) - kBlockSize;
// The largest installer made: build-installer-bundle refuses larger ones.
constexpr uint64_t kMaxSize = uint64_t{10} << 30;
// Of the sparse payload's blocks, in every kSparsePeriod: the one of random
// bytes and the one of text; the others are holes.
constexpr uint64_t kSparsePeriod = 64;
constexpr uint64_t kSparseRandomBlock = 7;
constexpr uint64_t kSparseTextBlock = 39;

constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageDataOid[] = "1.3.6.1.4.1.311.2.1.15";

constexpr int kKeyBits = 2048;
constexpr long kValidDays = 3650;

constexpr std::array<absl::string_view, 20> kWords = {
    "harbour", "kestrel", "lantern", "meadow", "quartz", "river",  "saddle",
    "timber",  "velvet",  "willow",  "amber",  "beacon", "cinder", "dune",
    "ember",   "fjord",   "glacier", "hollow", "island", "juniper"};

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(ASN1_TYPE* p) const { ASN1_TYPE_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// The failure of an OpenSSL call, with OpenSSL's own reason.
absl::Status OpenSslError(absl::string_view call) {
  char reason[256] = "no reason given";
  unsigned long error = ERR_get_error();
  if (error != 0) ERR_error_string_n(error, reason, sizeof(reason));
  ERR_clear_error();
  return absl::InternalError(absl::StrCat(call, " failed: ", reason));
}

absl::Status ErrnoError(absl::string_view call, absl::string_view path) {
  return absl::InternalError(
      absl::StrCat(call, " ", path, ": ", std::strerror(errno)));
}

void PutUint16(std::string& bytes, uint64_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void PutUint32(std::string& bytes, uint64_t offset, uint32_t value) {
  PutUint16(bytes, offset, static_cast<uint16_t>(value));
  PutUint16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

void PutUint64(std::string& bytes, uint64_t offset, uint64_t value) {
  PutUint32(bytes, offset, static_cast<uint32_t>(value));
  PutUint32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

// The headers and the code section: a program for x64 Windows whose entry
// point returns 0 at once.
std::string ImageStart() {
  std::string image(kPayloadOffset, '\0');
  image.replace(0, 2, "MZ");
  PutUint32(image, 0x3C, kPeSignatureOffset);
  image.replace(kPeSignatureOffset, 4, "PE\0\0", 4);

  PutUint16(image, kFileHeaderOffset, 0x8664);  // Machine: x64
  PutUint16(image, kFileHeaderOffset + 2, 1);   // NumberOfSections
  PutUint16(image, kFileHeaderOffset + 16, kOptionalHeaderSize);
  // Characteristics: an executable image, large-address aware; not a DLL.
  PutUint16(image, kFileHeaderOffset + 18, 0x0022);

  const uint64_t o = kOptionalHeaderOffset;
  PutUint16(image, o, 0x20B);                   // Magic: PE32+
  PutUint32(image, o + 4, kFileAlignment);      // SizeOfCode
  PutUint32(image, o + 16, kCodeAddress);       // AddressOfEntryPoint
  PutUint32(image, o + 20, kCodeAddress);       // BaseOfCode
  PutUint64(image, o + 24, 0x140000000);        // ImageBase
  PutUint32(image, o + 32, kSectionAlignment);  // SectionAlignment
  PutUint32(image, o + 36, kFileAlignment);     // FileAlignment
  PutUint16(image, o + 40, 6);                  // MajorOperatingSystemVersion
  PutUint16(image, o + 48, 6);                  // MajorSubsystemVersion
  PutUint32(image, o + 56, 2 * kSectionAlignment);  // SizeOfImage
  PutUint32(image, o + 60, kSizeOfHeaders);         // SizeOfHeaders
  PutUint16(image, o + 68, 2);                      // Subsystem: Windows GUI
  // DllCharacteristics: high-entropy ASLR, relocatable, NX, terminal server.
  PutUint16(image, o + 70, 0x8160);
  PutUint64(image, o + 72, 0x100000);  // SizeOfStackReserve
  PutUint64(image, o + 80, 0x1000);    // SizeOfStackCommit
  PutUint64(image, o + 88, 0x100000);  // SizeOfHeapReserve
  PutUint64(image, o + 96, 0x1000);    // SizeOfHeapCommit
  PutUint32(image, o + 108, 16);       // NumberOfRvaAndSizes

  const uint64_t s = kSectionTableOffset;
  image.replace(s, 5, ".text");
  PutUint32(image, s + 8, 3);                // VirtualSize
  PutUint32(image, s + 12, kCodeAddress);    // VirtualAddress
  PutUint32(image, s + 16, kFileAlignment);  // SizeOfRawData
  PutUint32(image, s + 20, kCodeOffset);     // PointerToRawData
  PutUint32(image, s + 36, 0x60000020);      // code, execute, read

  image.replace(kCodeOffset, 3, "\x31\xC0\xC3");  // xor eax, eax; ret
  return image;
}

// A fast generator of deterministic bytes (SplitMix64).
class ByteSource {
 public:
  explicit ByteSource(absl::string_view seed) {
    for (char c : seed) state_ = (state_ ^ static_cast<uint8_t>(c)) * kPrime;
  }

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }

  // Bytes that deflate cannot shrink.
  void FillRandom(char* data, uint64_t size) {
    for (uint64_t done = 0; done < size; done += 8) {
      const uint64_t value = Next();
      std::memcpy(data + done, &value, std::min<uint64_t>(8, size - done));
    }
  }

  // Lines of 4 to 12 words: text that deflate shrinks to about a sixth.
  void FillText(char* data, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
      const uint64_t words = 4 + Next() % 9;
      for (uint64_t i = 0; i < words && done < size; ++i) {
        const absl::string_view word = kWords[Next() % kWords.size()];
        const uint64_t length = std::min<uint64_t>(word.size(), size - done);
        std::memcpy(data + done, word.data(), length);
        done += length;
        if (done < size) data[done++] = i + 1 == words ? '\n' : ' ';
      }
    }
  }

 private:
  static constexpr uint64_t kPrime = 0x100000001B3;  // FNV-1a
  uint64_t state_ = 0xCBF29CE484222325;
};

// A file written under a temporary name in the folder of its final path,
// removed unless Commit() puts it in place.
class PendingFile {
 public:
  static absl::StatusOr<PendingFile> Create(const std::string& path) {
    std::string temporary = absl::StrCat(path, ".XXXXXX");
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return ErrnoError("mkstemp", temporary);
    return PendingFile(fd, std::move(temporary), path);
  }

  PendingFile(PendingFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        temporary_(std::move(other.temporary_)),
        path_(std::move(other.path_)) {}
  PendingFile& operator=(PendingFile&&) = delete;

  ~PendingFile() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(temporary_.c_str());
  }

  absl::Status Append(absl::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return ErrnoError("write", temporary_);
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return absl::OkStatus();
  }

  // Leaves `length` bytes of zeros that take no disk: a hole, or the file's
  // end, which Commit() then extends to.
  absl::Status Skip(uint64_t length) {
    if (lseek(fd_, static_cast<off_t>(length), SEEK_CUR) < 0) {
      return ErrnoError("lseek", temporary_);
    }
    return absl::OkStatus();
  }

  absl::Status WriteAt(uint64_t offset, absl::string_view bytes) {
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      return ErrnoError("pwrite", temporary_);
    }
    return absl::OkStatus();
  }

  // Makes the file readable as a program's would be, closes it and renames
  // it to its final path.
  absl::Status Commit() {
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ftruncate(fd_, end) != 0) {
      return ErrnoError("ftruncate", temporary_);
    }
    if (fchmod(fd_, 0644) != 0) return ErrnoError("fchmod", temporary_);
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) {
      unlink(temporary_.c_str());
      return ErrnoError("close", temporary_);
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
      const absl::Status status = ErrnoError("rename", temporary_);
      unlink(temporary_.c_str());
      return status;
    }
    return absl::OkStatus();
  }

 private:
  PendingFile(int fd, std::string temporary, std::string path)
      : fd_(fd), temporary_(std::move(temporary)), path_(std::move(path)) {}

  int fd_;
  std::string temporary_;
  std::string path_;
};

// A signer: its key and its certificate.
struct Identity {
  OpenSslPtr<EVP_PKEY> key;
  OpenSslPtr<X509> certificate;
};

absl::Status AddExtension(X509* certificate, X509* issuer, int nid,
                          const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  OpenSslPtr<X509_EXTENSION> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (extension == nullptr ||
      X509_add_ext(certificate, extension.get(), -1) != 1) {
    return OpenSslError(absl::StrCat("adding extension ", OBJ_nid2sn(nid)));
  }
  return absl::OkStatus();
}

// A certificate for a new key, valid from a day ago for kValidDays, with
// `extensions` (nid, value) added in order; self-signed when `issuer` is
// null.
absl::StatusOr<Identity> MakeIdentity(
    const char* common_name, long serial, const Identity* issuer,
    std::initializer_list<std::pair<int, const char*>> extensions) {
  Identity identity;
  identity.key.reset(EVP_RSA_gen(kKeyBits));
  identity.certificate.reset(X509_new());
  if (identity.key == nullptr || identity.certificate == nullptr) {
    return OpenSslError("making a key");
  }
  X509* certificate = identity.certificate.get();
  X509* issuer_certificate =
      issuer != nullptr ? issuer->certificate.get() : certificate;
  EVP_PKEY* signing_key =
      issuer != nullptr ? issuer->key.get() : identity.key.get();
  X509_NAME* name = X509_get_subject_name(certificate);
  if (X509_set_version(certificate, X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate), -86400) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate), kValidDays, 0,
                       nullptr) == nullptr ||
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_ASC,
          reinterpret_cast<const unsigned char*>(common_name), -1, -1,
          0) != 1 ||
      X509_set_issuer_name(certificate,
                           X509_get_subject_name(issuer_certificate)) != 1 ||
      X509_set_pubkey(certificate, identity.key.get()) != 1) {
    return OpenSslError("filling in a certificate");
  }
  for (const auto& [nid, value] : extensions) {
    absl::Status status =
        AddExtension(certificate, issuer_certificate, nid, value);
    if (!status.ok()) return status;
  }
  if (X509_sign(certificate, signing_key, EVP_sha256()) == 0) {
    return OpenSslError("signing a certificate");
  }
  return identity;
}

absl::StatusOr<Identity> MakeRoot() {
  return MakeIdentity("Torv Bench Root", 1, nullptr,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
}

absl::StatusOr<Identity> MakePublisher(const Identity& root) {
  return MakeIdentity("Torv Bench Publisher", 2, &root,
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "codeSigning"},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}});
}

// DER: a definite-length element of a low tag number.
std::string Der(uint8_t tag, absl::string_view contents) {
  std::string element(1, static_cast<char>(tag));
  const uint64_t size = contents.size();
  if (size < 0x80) {
    element.push_back(static_cast<char>(size));
  } else {
    std::string length;
    for (uint64_t rest = size; rest != 0; rest >>= 8) {
      length.insert(length.begin(), static_cast<char>(rest & 0xFF));
    }
    element.push_back(static_cast<char>(0x80 | length.size()));
    element += length;
  }
  return absl::StrCat(element, contents);
}

absl::StatusOr<std::string> DerObject(const char* dotted) {
  OpenSslPtr<ASN1_OBJECT> object(OBJ_txt2obj(dotted, /*no_name=*/1));
  unsigned char* encoded = nullptr;
  const int length =
      object == nullptr ? -1 : i2d_ASN1_OBJECT(object.get(), &encoded);
  if (length <= 0) return OpenSslError(absl::StrCat("encoding ", dotted));
  std::string der(reinterpret_cast<char*>(encoded), length);
  OPENSSL_free(encoded);
  return der;
}

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;

// The fields of SpcIndirectDataContent, DER, without the SEQUENCE around
// them: the PE image data (no flags, no file link) and the SHA-256 image
// digest. The signer's messageDigest covers exactly these bytes.
absl::StatusOr<std::string> IndirectDataFields(absl::string_view digest) {
  absl::StatusOr<std::string> pe_image_data = DerObject(kSpcPeImageDataOid);
  if (!pe_image_data.ok()) return pe_image_data.status();
  absl::StatusOr<std::string> sha256 = DerObject("2.16.840.1.101.3.4.2.1");
  if (!sha256.ok()) return sha256.status();
  const std::string no_flags = Der(kBitString, absl::string_view("\0", 1));
  const std::string data =
      Der(kSequence, absl::StrCat(*pe_image_data, Der(kSequence, no_flags)));
  const std::string algorithm =
      Der(kSequence, absl::StrCat(*sha256, Der(kNull, "")));
  const std::string digest_info =
      Der(kSequence, absl::StrCat(algorithm, Der(kOctetString, digest)));
  return absl::StrCat(data, digest_info);
}

absl::StatusOr<std::string> Sha256(absl::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    return OpenSslError("SHA-256");
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The content of a SignedData: SpcIndirectDataContent under its type.
absl::StatusOr<OpenSslPtr<PKCS7>> SignedContent(absl::string_view encoded) {
  OpenSslPtr<PKCS7> content(PKCS7_new());
  OpenSslPtr<ASN1_TYPE> value(ASN1_TYPE_new());
  ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  if (content == nullptr || value == nullptr || sequence == nullptr ||
      ASN1_STRING_set(sequence, encoded.data(),
                      static_cast<int>(encoded.size())) != 1) {
    ASN1_STRING_free(sequence);
    return OpenSslError("making the signed content");
  }
  ASN1_TYPE_set(value.get(), V_ASN1_SEQUENCE, sequence);
  content->type = OBJ_txt2obj(kSpcIndirectDataOid, /*no_name=*/1);
  if (content->type == nullptr) return OpenSslError("the content type");
  content->d.other = value.release();
  return content;
}

// The signer's authenticated attributes: the content type and the digest of
// the signed content's fields.
absl::Status AddSignedAttributes(PKCS7_SIGNER_INFO* signer,
                                 absl::string_view fields) {
  OpenSslPtr<ASN1_OBJECT> type(OBJ_txt2obj(kSpcIndirectDataOid, /*no_name=*/1));
  if (type == nullptr ||
      PKCS7_add_signed_attribute(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                 type.get()) != 1) {
    return OpenSslError("adding the content type");
  }
  type.release();
  absl::StatusOr<std::string> digest = Sha256(fields);
  if (!digest.ok()) return digest.status();
  OpenSslPtr<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  if (value == nullptr ||
      ASN1_OCTET_STRING_set(
          value.get(), reinterpret_cast<const unsigned char*>(digest->data()),
          static_cast<int>(digest->size())) != 1 ||
      PKCS7_add_signed_attribute(signer, NID_pkcs9_messageDigest,
                                 V_ASN1_OCTET_STRING, value.get()) != 1) {
    return OpenSslError("adding the message digest");
  }
  value.release();
  return absl::OkStatus();
}

// The DER of a PKCS #7 SignedData by `publisher` over the image digest.
absl::StatusOr<std::string> SignImageDigest(const Identity& publisher,
                                            absl::string_view image_digest) {
  absl::StatusOr<std::string> fields = IndirectDataFields(image_digest);
  if (!fields.ok()) return fields.status();
  OpenSslPtr<PKCS7> signed_data(PKCS7_new());
  if (signed_data == nullptr ||
      PKCS7_set_type(signed_data.get(), NID_pkcs7_signed) != 1) {
    return OpenSslError("making the SignedData");
  }
  PKCS7_SIGNER_INFO* signer =
      PKCS7_add_signature(signed_data.get(), publisher.certificate.get(),
                          publisher.key.get(), EVP_sha256());
  if (signer == nullptr ||
      PKCS7_add_certificate(signed_data.get(), publisher.certificate.get()) !=
          1) {
    return OpenSslError("adding the signer");
  }
  absl::StatusOr<OpenSslPtr<PKCS7>> content =
      SignedContent(Der(kSequence, *fields));
  if (!content.ok()) return content.status();
  if (PKCS7_set_content(signed_data.get(), content->get()) != 1) {
    return OpenSslError("setting the signed content");
  }
  content->release();
  absl::Status status = AddSignedAttributes(signer, *fields);
  if (!status.ok()) return status;
  if (PKCS7_SIGNER_INFO_sign(signer) != 1) {
    return OpenSslError("signing the attributes");
  }
  unsigned char* encoded = nullptr;
  const int length = i2d_PKCS7(signed_data.get(), &encoded);
  if (length <= 0) return OpenSslError("encoding the SignedData");
  std::string der(reinterpret_cast<char*>(encoded), length);
  OPENSSL_free(encoded);
  return der;
}

// The certificate table: one WIN_CERTIFICATE holding `signature`, padded to
// the table's alignment.
std::string CertificateTable(absl::string_view signature) {
  std::string table(8, '\0');
  PutUint32(table, 0, static_cast<uint32_t>(8 + signature.size()));
  PutUint16(table, 4, kWinCertRevision2);
  PutUint16(table, 6, kWinCertTypePkcsSignedData);
  table.append(signature.data(), signature.size());
  table.resize((table.size() + kCertificateAlignment - 1) /
               kCertificateAlignment * kCertificateAlignment);
  return table;
}

// The SHA-256 Authenticode digest of the image, taken as it is written.
class ImageDigest {
 public:
  absl::Status Start() {
    if (context_ == nullptr ||
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      return OpenSslError("starting the image digest");
    }
    return absl::OkStatus();
  }

  void Add(absl::string_view bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }

  // The headers as the digest takes them: without the CheckSum field and
  // the certificate-table entry.
  void AddHeaders(absl::string_view image_start) {
    Add(image_start.substr(0, kChecksumOffset));
    Add(image_start.substr(kChecksumOffset + 4,
                           kCertificateEntryOffset - kChecksumOffset - 4));
    Add(image_start.substr(kCertificateEntryOffset + 8));
  }

  absl::StatusOr<std::string> Finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
      return OpenSslError("finishing the image digest");
    }
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  OpenSslPtr<EVP_MD_CTX> context_{EVP_MD_CTX_new()};
};

// The payload's blocks, in order, each generated as it is needed.
class Payload {
 public:
  Payload(absl::string_view seed, bool sparse)
      : source_(seed),
        sparse_(sparse),
        block_(kBlockSize, '\0'),
        zeros_(kBlockSize, '\0') {}

  // Adds the next `size` bytes of the payload to `digest` and to `file`,
  // each unless it is null.
  absl::Status Add(uint64_t size, ImageDigest* digest, PendingFile* file) {
    for (uint64_t done = 0; done < size; ++index_) {
      const uint64_t length = std::min(kBlockSize, size - done);
      const bool hole = IsHole();
      const absl::string_view bytes =
          hole ? absl::string_view(zeros_).substr(0, length) : Fill(length);
      if (digest != nullptr) digest->Add(bytes);
      if (file != nullptr) {
        const absl::Status status =
            hole ? file->Skip(length) : file->Append(bytes);
        if (!status.ok()) return status;
      }
      done += length;
    }
    return absl::OkStatus();
  }

 private:
  bool IsHole() const {
    const uint64_t place = index_ % kSparsePeriod;
    return sparse_ && place != kSparseRandomBlock && place != kSparseTextBlock;
  }

  bool IsText() const {
    return sparse_ ? index_ % kSparsePeriod == kSparseTextBlock
                   : index_ % 4 == 3;
  }

  absl::string_view Fill(uint64_t length) {
    if (IsText()) {
      source_.FillText(block_.data(), length);
    } else {
      source_.FillRandom(block_.data(), length);
    }
    return absl::string_view(block_.data(), length);
  }

  ByteSource source_;
  bool sparse_;
  std::string block_;
  const std::string zeros_;
  uint64_t index_ = 0;
};

// Writes the image and the first `image_payload_size` bytes of `payload`,
// and adds to `digest` what the image digest covers of them.
absl::Status WriteImage(PendingFile& file, uint64_t image_payload_size,
                        Payload& payload, ImageDigest& digest) {
  const std::string start = ImageStart();
  digest.AddHeaders(start.substr(0, kSizeOfHeaders));
  digest.Add(absl::string_view(start).substr(kSizeOfHeaders));
  const absl::Status status = file.Append(start);
  if (!status.ok()) return status;
  return payload.Add(image_payload_size, &digest, &file);
}

absl::Status WriteRoot(const Identity& root, const std::string& path) {
  OpenSslPtr<BIO> pem(BIO_new(BIO_s_mem()));
  if (pem == nullptr ||
      PEM_write_bio_X509(pem.get(), root.certificate.get()) != 1) {
    return OpenSslError("encoding the root");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(pem.get(), &data);
  absl::StatusOr<PendingFile> file = PendingFile::Create(path);
  if (!file.ok()) return file.status();
  absl::Status status = file->Append(absl::string_view(data, length));
  if (!status.ok()) return status;
  return file->Commit();
}

struct Options {
  std::string output;
  std::string root;
  uint64_t size = kDefaultSize;
  std::string seed = "installer";
  bool sparse = false;
};

absl::Status MakeSignedInstaller(const Options& options) {
  absl::StatusOr<Identity> root = MakeRoot();
  if (!root.ok()) return root.status();
  absl::StatusOr<Identity> publisher = MakePublisher(*root);
  if (!publisher.ok()) return publisher.status();
  absl::StatusOr<PendingFile> file = PendingFile::Create(options.output);
  if (!file.ok()) return file.status();
  // The table starts right after the image, on its alignment; what the
  // image cannot hold follows the table.
  const uint64_t size = std::max(options.size, kPayloadOffset) /
                        kCertificateAlignment * kCertificateAlignment;
  const uint64_t image_size = std::min(size, kMaxImageSize);
  ImageDigest digest;
  absl::Status status = digest.Start();
  if (!status.ok()) return status;
  Payload payload(options.seed, options.sparse);
  status = WriteImage(*file, image_size - kPayloadOffset, payload, digest);
  if (!status.ok()) return status;
  // The rest is digested before the table, which the signature of the
  // digest makes, is written in front of it; then made again and written.
  Payload rest = payload;
  status = payload.Add(size - image_size, &digest, nullptr);
  if (!status.ok()) return status;
  absl::StatusOr<std::string> image_digest = digest.Finish();
  if (!image_digest.ok()) return image_digest.status();
  absl::StatusOr<std::string> signature =
      SignImageDigest(*publisher, *image_digest);
  if (!signature.ok()) return signature.status();
  const std::string table = CertificateTable(*signature);
  std::string entry(8, '\0');
  PutUint32(entry, 0, static_cast<uint32_t>(image_size));
  PutUint32(entry, 4, static_cast<uint32_t>(table.size()));
  status = file->Append(table);
  if (!status.ok()) return status;
  status = rest.Add(size - image_size, nullptr, &*file);
  if (!status.ok()) return status;
  status = file->WriteAt(kCertificateEntryOffset, entry);
  if (!status.ok()) return status;
  status = WriteRoot(*root, options.root);
  if (!status.ok()) return status;
  return file->Commit();
}

constexpr char kUsage[] =
    "usage: signed_installer_maker --output=FILE.exe --root=ROOT.pem "
    "[--size=BYTES] [--seed=TEXT] [--sparse]\n";

int Main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    bool understood = true;
    if (absl::ConsumePrefix(&arg, "--output=")) {
      options.output = std::string(arg);
    } else if (absl::ConsumePrefix(&arg, "--root=")) {
      options.root = std::string(arg);
    } else if (absl::ConsumePrefix(&arg, "--seed=")) {
      options.seed = std::string(arg);
    } else if (absl::ConsumePrefix(&arg, "--size=")) {
      understood =
          absl::SimpleAtoi(arg, &options.size) && options.size <= kMaxSize;
    } else if (arg == "--sparse") {
      options.sparse = true;
    } else {
      understood = false;
    }
    if (!understood) {
      std::fprintf(stderr, "signed_installer_maker: bad argument %s\n%s",
                   argv[i], kUsage);
      return 2;
    }
  }
  if (options.output.empty() || options.root.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const absl::Status status = MakeSignedInstaller(options);
  if (!status.ok()) {
    std::fprintf(stderr, "signed_installer_maker: %s\n",
                 std::string(status.message()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace torv_kestrane_packaging

int main(int argc, char** argv) {
  return ::torv_kestrane_packaging::Main(argc, argv);
}
