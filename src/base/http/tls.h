// TLS for the HTTP server: certificates, the server-side configuration and the
// connection wrapper that runs TLS over an accepted connection (OpenSSL).
//
// A ServerTLS is built once from a ServerTLSConfig and shared by every
// connection: TLS 1.2 and newer, the server's cipher-suite order (ECDHE with
// ChaCha20-Poly1305 first, then AES-GCM), curves X25519 then P-256, and the ALPN
// protocols of the configuration. The certificate is either fixed or chosen per
// handshake by a callback that sees the client's server name (SNI).
//
// Thread safety: TLSCertificate and ServerTLS are immutable and may be shared by
// any number of threads. A TLSConn is used by one thread at a time: its Read and
// Write must not run concurrently (the TLS session state is shared), while
// Shutdown may be called from any thread to wake a blocked call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/conn.h"
#include "base/result.h"

namespace vorex::http {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// What a handler learns about the TLS session of its request.
struct TLSState {
    uint16_t Version = 0;            // kVersionTLS12 or kVersionTLS13
    std::string CipherSuite;         // the suite's standard name, "TLS_AES_128_GCM_SHA256"
    std::string ServerName;          // the client's SNI, "" when it sent none
    std::string NegotiatedProtocol;  // the ALPN protocol, "" when none was agreed
    // The client's certificate chain in DER form, leaf first; empty when the
    // client presented none.
    std::vector<std::vector<uint8_t>> PeerCertificates;
};

// A certificate chain with its private key, loaded once.
class TLSCertificate {
public:
    // From PEM text: the leaf certificate followed by any intermediates, and the
    // private key (PKCS#8, RSA or EC). Fails when either does not parse or the
    // key does not belong to the leaf. An encrypted key is refused, never
    // prompted for.
    static Result<std::shared_ptr<const TLSCertificate>> FromPEM(std::string_view certChainPEM,
                                                                 std::string_view keyPEM);
    // The same from two files.
    static Result<std::shared_ptr<const TLSCertificate>> LoadX509KeyPair(const std::string& certFile,
                                                                         const std::string& keyFile);
    ~TLSCertificate();
    TLSCertificate(const TLSCertificate&) = delete;
    TLSCertificate& operator=(const TLSCertificate&) = delete;

    // For an ECDSA private key the NIST name of its curve ("P-256", "P-384";
    // the library's own name for a curve without one); "" for other keys.
    std::string ECDSACurveName() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit TLSCertificate(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct ServerTLSConfig {
    // Used when GetCertificate is absent or returns null.
    std::shared_ptr<const TLSCertificate> Certificate;
    // Chooses the certificate for one handshake from the client's server name
    // ("" without SNI). Called on the connection's thread; must be thread-safe.
    std::function<std::shared_ptr<const TLSCertificate>(std::string_view serverName)> GetCertificate;
    // ALPN protocols in the server's order of preference: of those the client
    // offers, the first in this list is chosen ("http/1.1" and "h2" are
    // served).
    std::vector<std::string> NextProtos = {"http/1.1"};
    uint16_t MinVersion = kVersionTLS12;
    // PEM certificates of the CAs whose client certificates are asked for and
    // verified; empty means client certificates are not asked for.
    std::string ClientCAsPEM;
};

class TLSConn;

// The shared server-side TLS context.
class ServerTLS {
public:
    // Fails when there is no certificate source or a setting is refused by the library.
    static Result<std::shared_ptr<ServerTLS>> New(ServerTLSConfig config);
    ~ServerTLS();
    ServerTLS(const ServerTLS&) = delete;
    ServerTLS& operator=(const ServerTLS&) = delete;

    // Runs the server handshake over `raw` on the calling thread. All TLS
    // traffic goes through `raw` (borrowed: it must outlive the TLSConn), so its
    // time-outs and byte counters apply. Fails with the handshake's error.
    Result<std::unique_ptr<TLSConn>> Handshake(Conn& raw) const;

    struct Impl;

private:
    explicit ServerTLS(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A TLS session over another connection.
class TLSConn final : public Conn {
public:
    ~TLSConn() override;
    io::ReadResult Read(std::span<uint8_t> p) override;
    io::WriteResult Write(std::span<const uint8_t> p) override;
    // Sends the close-notify alert (best effort); the connection below stays
    // open: its owner closes it.
    Error Close() override;
    void Shutdown() override;
    void SetReadTimeout(Duration d) override;
    bool HasPending() const override;
    int Fd() const override;
    std::string RemoteAddr() const override;
    std::string LocalAddr() const override;

    const TLSState& State() const { return state_; }

    struct Impl;

private:
    friend class ServerTLS;
    explicit TLSConn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    TLSState state_;
};

}  // namespace vorex::http
