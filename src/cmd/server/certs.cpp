/*
 * Loads the served key pair, the trusted roots and the text of the expiry notice. getTLSConfig
 * parses the certificate chain for later display, then creates a watcher whose load callback is
 * loadX509KeyPair, so the certificate file is read separately for each purpose. loadX509KeyPair
 * decrypts the key when needed and overwrites the buffers that held it once they have served.
 * getRootCAs stands apart from that path, and getCertificateChainMsg works on an already parsed
 * chain.
 */
#include "cmd/server/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/auth/node_auth.h"
#include "cmd/server/server_flags.h"
#include "cmd/storage/fs_dirent.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/util/console_colors.h"
#include "cmd/util/ui_errors.h"

namespace vorex {

CertificateList publicCertificates;
std::shared_ptr<certs::Certs> certificateWatcher;

namespace {

constexpr Duration certsExpiryWindow = std::chrono::hours(24 * 30);

bool certsIsRegularFile(const std::string& path) {
    struct stat st {};
    // A stat failure of any sort gives false, not just a missing file, and getTLSConfig then
    // leaves TLS off.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Overwrites key material before its memory is given back.
void certsWipe(std::string& s) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless;
    // clear alone resets the length and leaves the bytes in memory.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}
void certsWipe(std::vector<uint8_t>& v) {
    volatile uint8_t* p = v.data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
    v.clear();
}

}  // namespace

Result<TLSConfigResult> getTLSConfig(const std::string& dir, const environment& env, certs::Options options) {
    const std::string certFile = (std::filesystem::path(dir) / publicCertFile).string();
    const std::string keyFile = (std::filesystem::path(dir) / privateKeyFile).string();
    if (!certsIsRegularFile(certFile) || !certsIsRegularFile(keyFile)) return TLSConfigResult{};

    auto chain = parsePublicCertFile(certFile);
    if (!chain.ok()) return chain.err();
    // The callback holds its own copy of env because the watcher outlives this call and may load
    // the pair again.
    auto watcher = certs::New(
        certFile, keyFile, [env](const std::string& c, const std::string& k) { return loadX509KeyPair(c, k, env); },
        std::move(options));
    if (!watcher.ok()) return watcher.err();
    return TLSConfigResult{std::move(*chain), std::move(*watcher), true};
}

Result<TLSConfigResult> getTLSConfig() {
    return getTLSConfig(certsDir.Get());
}

Result<CertificateList> parsePublicCertFile(const std::string& path) {
    auto data = io::ReadWholeFile(path);
    if (!data.ok()) return data.err();
    // Trimmed so that blank space at the end of the file is not taken for one more block. The view
    // points into data, which has to live until the loop ends.
    std::string_view rest = TrimUnicodeSpace(*data);
    CertificateList out;
    while (!rest.empty()) {
        auto d = http::PEMDecode(rest);
        if (!d.Block) return uiErrCertificate().Msg("Could not read PEM block from file %s", path);
        auto cert = http::X509Certificate::Parse(d.Block->Bytes);
        if (!cert.ok()) return uiErrCertificate(cert.err());
        out.push_back(std::move(*cert));
        rest = d.Rest;
    }
    if (out.empty()) return uiErrCertificate().Msg("Empty public certificate file %s", path);
    return out;
}

Result<certs::KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile,
                                       const environment& env) {
    auto certPEM = io::ReadWholeFile(certFile);
    if (!certPEM.ok()) return uiErrCertificateData(certPEM.err());
    auto keyPEM = io::ReadWholeFile(keyFile);
    if (!keyPEM.ok()) return uiErrCertificateData(keyPEM.err());

    auto d = http::PEMDecode(*keyPEM);
    // Tested before the next condition, which is also true when there is no block and would report
    // an empty file as having additional data.
    if (!d.Block && TrimSpace(*keyPEM).empty()) {
        return uiErrCertificate().Msg("Empty private key file %s", keyFile);
    }
    if (!d.Block || !d.Rest.empty()) {
        certsWipe(*keyPEM);
        return uiErrCertificate().Msg("The private key contains additional data");
    }
    if (http::IsEncryptedPEMBlock(*d.Block)) {
        auto password = env.Lookup("VOREX_CERT_PASSWD");
        if (!password) {
            certsWipe(*keyPEM);
            return uiErrCertPasswordMissing();
        }
        auto plain = http::DecryptPEMBlock(*d.Block, *password);
        // The password is wiped before the result is examined, so the failure path needs no wipe
        // of its own.
        certsWipe(*password);
        if (!plain.ok()) {
            certsWipe(*keyPEM);
            return uiErrCertPasswordWrong(plain.err());
        }
        // The header list is left empty so that the re-encoded block no longer carries the marks
        // of encryption and FromPEM reads it as a plain key.
        http::PEMBlock decrypted{d.Block->Type, {}, std::move(*plain)};
        certsWipe(*keyPEM);
        *keyPEM = http::PEMEncode(decrypted);
        certsWipe(decrypted.Bytes);
    }
    // The decoded copy is no longer needed; keyPEM still is, and goes right after the pair is
    // built, whether or not that succeeded.
    certsWipe(d.Block->Bytes);

    auto pair = http::TLSCertificate::FromPEM(*certPEM, *keyPEM);
    certsWipe(*keyPEM);
    if (!pair.ok()) return uiErrCertificate().Msg(pair.err().Message());
    std::string curve = (*pair)->ECDSACurveName();
    // The pair is already valid here; these curves are refused by name, while a P-256 key passes.
    if (curve == "P-384" || curve == "P-521") {
        return uiErrCertificate().Msg("tls: the ECDSA curve '%s' is not supported", curve);
    }
    return *pair;
}

RootCAsResult getRootCAs(const std::string& caDir) {
    auto system = http::SystemRootsPEM();
    // Failing to read the system roots is not an error: the result then holds only what the
    // directory adds.
    std::string systemPEM = system.ok() ? *system : std::string();

    auto entries = readDir(caDir);
    if (!entries.ok()) {
        if (entries.err() == errFileNotFound) return {};
        return {std::string(), entries.err()};
    }
    // Sorted so that the pool's order, and the file at which a read error stops, do not depend on
    // the directory's listing order.
    std::sort(entries->begin(), entries->end());
    std::string added;
    for (const auto& name : *entries) {
        // A trailing slash marks a subdirectory; its contents are not read.
        if (name.ends_with('/')) continue;
        const std::string path = (std::filesystem::path(caDir) / name).string();
        auto data = io::ReadWholeFile(path);
        if (!data.ok()) {
            return {added.empty() ? std::string() : systemPEM + "\n" + added, data.err()};
        }
        for (const auto& c : http::ParseCertificatesPEM(*data)) {
            // Only the certificates are encoded again, so other text in a file does not reach the
            // pool and a file without certificates adds nothing.
            added += http::PEMEncode(http::PEMBlock{"CERTIFICATE", {}, c->Raw()});
        }
    }
    if (added.empty()) return {};
    return {systemPEM.empty() ? added : systemPEM + "\n" + added, {}};
}

std::string getCertificateChainMsg(const CertificateList& certs, Time now) {
    std::string lines;
    int n = 0;
    const Time limit = now.Add(certsExpiryWindow);
    for (auto it = certs.rbegin(); it != certs.rend(); ++it) {
        const auto& c = **it;
        // Counting from now as day 0, a certificate ending on day 29 is listed, as is one already
        // expired, while one ending exactly on day 30 is not.
        if (!c.NotAfter().Before(limit)) continue;
        ++n;
        lines += colorBold("#%d %s will expire on %s\n", n, c.SubjectCommonName(), timeText(c.NotAfter()));
    }
    if (n == 0) return "";
    return colorBlue("\nCertificate expiry info:\n") + lines;
}

}  // namespace vorex
