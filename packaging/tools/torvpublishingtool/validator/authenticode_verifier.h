// The Authenticode verifier of this program, built on OpenSSL: the trust
// provider that signature checks use unless a test substitutes another.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_AUTHENTICODE_VERIFIER_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_AUTHENTICODE_VERIFIER_H_

#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"

namespace torv_kestrane_packaging {

// Verifies the primary Authenticode signature of a PE file and answers with
// the codes the Windows verifier gives for the same file:
// - the image digest (SHA-1, SHA-256, SHA-384 or SHA-512) over the file
//   without its CheckSum field, its certificate-table entry and the table;
// - the signer's messageDigest over the signed SpcIndirectDataContent and
//   the signer's signature over the authenticated attributes;
// - the signer's chain to the system trust store (the OpenSSL default paths,
//   so SSL_CERT_FILE and SSL_CERT_DIR choose it), loaded anew for each file,
//   with the code-signing usage on every certificate that restricts usage;
//   no revocation check, nothing fetched from the network;
// - the chain is checked at the time of a valid timestamp (an Authenticode
//   countersignature or an RFC 3161 token) if the signature has one, else
//   now; always now when the signer's certificate has the lifetime-signing
//   usage (1.3.6.1.4.1.311.10.3.13), whose signatures expire with it.
//
// Results: no certificate table, or a first entry of an unknown revision
// (neither 1.0 nor 2.0) or not of the PKCS #7 type: TRUST_E_NOSIGNATURE
// (also as last error); a table that runs past the end
// of the file or a malformed signature: TRUST_E_NOSIGNATURE with an ASN.1
// last error; not a regular file, not a PE image or broken headers:
// TRUST_E_SUBJECT_FORM_UNKNOWN; a digest or signer-signature mismatch:
// TRUST_E_BAD_DIGEST; a self-signed or untrusted root: CERT_E_UNTRUSTEDROOT;
// no chain to a trusted root: CERT_E_CHAINING; a certificate outside its
// validity: CERT_E_EXPIRED; no code-signing usage: CERT_E_WRONG_USAGE; a
// root marked as rejected for code signing in the trust store:
// TRUST_E_EXPLICIT_DISTRUST; anything else, including a file that cannot be
// opened or read: TRUST_E_FAIL (with ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED or ERROR_READ_FAULT as last error for those). Except
// where named, the last error equals the result.
//
// The image digest is read in large pieces, each hashed for the file's
// recorded reads (if it records them) on the other cores while the verifier
// digests it.
class AuthenticodeTrustProvider : public TrustProvider {
 public:
  using TrustProvider::Verify;
  TrustVerdict Verify(const ImageFile& file) override;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_AUTHENTICODE_VERIFIER_H_
