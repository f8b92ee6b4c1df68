// The server's TLS material: the certificate chain "public.crt" and the key
// "private.key" of the certificates directory (the key may be protected by
// the legacy PEM encryption, its password in VOREX_CERT_PASSWD), the watcher
// that keeps the served pair current, the trusted roots of outbound calls
// (the system's and those of the CAs directory), and the certificate expiry
// lines of the start-up banner.
//
// Every error here is a start-up error: the start-up prints it through the
// fatal path ("Unable to load the TLS configuration", "Failed to read root
// CAs (%v)"). The password is never printed, logged or put in an error.
//
// Thread safety: the functions run in the start-up task. `publicCertificates`
// and `certificateWatcher` are written once by start-up, before other tasks
// read them; the watcher itself is safe from any task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/tls.h"
#include "base/http/x509.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/server/server_env.h"
#include "pkg/certs/certs.h"

namespace vorex {

inline constexpr const char* publicCertFile = "public.crt";
inline constexpr const char* privateKeyFile = "private.key";

using CertificateList = std::vector<std::shared_ptr<const http::X509Certificate>>;

// The chain parsed at start-up, in file order (the banner's expiry lines),
// and the watcher of the pair, or null without TLS.
extern CertificateList publicCertificates;
extern std::shared_ptr<certs::Certs> certificateWatcher;

struct TLSConfigResult {
    CertificateList certs;
    std::shared_ptr<certs::Certs> watcher;
    bool tlsEnabled = false;
};

// The chain and the watcher of `public.crt` and `private.key` in `dir`; TLS
// stays off, without error, unless both are regular files (links followed).
// Errors: parsePublicCertFile's, certs::New's (with loadX509KeyPair's).
Result<TLSConfigResult> getTLSConfig(const std::string& dir, const environment& env = environment(),
                                     certs::Options options = {});
// getTLSConfig of `certsDir`.
Result<TLSConfigResult> getTLSConfig();

// The certificates of the PEM file at `path`, in file order. A read error is
// returned as it is; a part that is not PEM, a block that is no certificate
// and an empty file are uiErrCertificate errors.
Result<CertificateList> parsePublicCertFile(const std::string& path);

// The key pair of the two files, the key decrypted with VOREX_CERT_PASSWD
// when it is encrypted. uiErrCertificateData for an unreadable file,
// uiErrCertPasswordMissing / uiErrCertPasswordWrong for an encrypted key,
// uiErrCertificate for trailing data after the key, a pair that does not
// match and an ECDSA key on P-384 or P-521.
Result<certs::KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile,
                                       const environment& env = environment());

// The trusted roots as PEM text, with the error that stopped the reading (the
// roots read so far are kept). The system's roots followed by every
// certificate in the regular files of `caDir`; a missing directory adds
// nothing. Empty when the directory adds nothing: clients then use the
// system's roots themselves (see rootCAPool).
struct RootCAsResult {
    std::string pool;
    Error err;
};
RootCAsResult getRootCAs(const std::string& caDir);

// The banner's certificate expiry lines: every certificate of `certs`, from
// the last to the first, that expires before `now` plus 30 days, numbered
// from 1, under a "Certificate expiry info:" heading; "" when none does.
std::string getCertificateChainMsg(const CertificateList& certs, Time now);

}  // namespace vorex
