// PEM blocks, X.509 certificates and the system's trusted roots: what the
// server needs to read its certificate files and to trust other servers.
//
// PEMDecode finds the next "-----BEGIN <type>-----" ... "-----END <type>-----"
// block (text before it is skipped), with its "Name: value" header lines and
// its base64 body, and gives what follows the block. DecryptPEMBlock undoes
// the legacy PEM encryption (RFC 1423: "Proc-Type: 4,ENCRYPTED" and
// "DEK-Info: <cipher>,<hex IV>", the key derived from the password with MD5).
// X509Certificate is one parsed certificate; SystemRootsPEM reads the
// system's trusted roots as PEM text.
//
// Thread safety: pure functions; an X509Certificate is immutable and may be
// shared by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex::http {

struct PEMBlock {
    std::string Type;  // "CERTIFICATE", "RSA PRIVATE KEY"
    // Header lines in file order ("DEK-Info", "AES-256-CBC,...").
    std::vector<std::pair<std::string, std::string>> Headers;
    std::vector<uint8_t> Bytes;  // the decoded body

    // The value of header `name` (exact spelling), or none.
    std::optional<std::string> Header(std::string_view name) const;
};

struct PEMDecodeResult {
    std::optional<PEMBlock> Block;  // none when no well-formed block was found
    // What follows the block: the rest of the END line and its line break are
    // consumed. Without a block, the whole input.
    std::string_view Rest;
};

// The first well-formed PEM block of `data`.
PEMDecodeResult PEMDecode(std::string_view data);

// The block as PEM text: BEGIN line, headers, a blank line after them, the
// body in base64 lines of 64 characters, END line.
std::string PEMEncode(const PEMBlock& block);

// A decryption with the wrong password (the padding does not check out).
inline const Error errPEMIncorrectPassword = Error::New("pem: decryption password incorrect");

// True when the block carries a "DEK-Info" header.
bool IsEncryptedPEMBlock(const PEMBlock& block);
// The block's body decrypted with `password`. Errors: a missing or malformed
// "DEK-Info", an unknown cipher, a body that is not whole cipher blocks, and
// errPEMIncorrectPassword.
Result<std::vector<uint8_t>> DecryptPEMBlock(const PEMBlock& block, std::string_view password);

// One X.509 certificate.
class X509Certificate {
public:
    // From its DER bytes; trailing bytes after the certificate are refused.
    static Result<std::shared_ptr<const X509Certificate>> Parse(std::span<const uint8_t> der);
    ~X509Certificate();
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;

    // The subject's common name, "" when it has none.
    const std::string& SubjectCommonName() const { return commonName_; }
    Time NotBefore() const { return notBefore_; }
    Time NotAfter() const { return notAfter_; }
    const std::vector<uint8_t>& Raw() const { return raw_; }

private:
    X509Certificate() = default;
    std::vector<uint8_t> raw_;
    std::string commonName_;
    Time notBefore_;
    Time notAfter_;
};

// Every "CERTIFICATE" block of `pem` without headers that parses, in order;
// other blocks and certificates that do not parse are skipped.
std::vector<std::shared_ptr<const X509Certificate>> ParseCertificatesPEM(std::string_view pem);

// The system's trusted roots as PEM text: the file named by SSL_CERT_FILE, else
// the TLS library's default bundle. Errors: the file cannot be read or holds
// no certificate.
Result<std::string> SystemRootsPEM();

}  // namespace vorex::http
