/*
 * Loads PEM certificates, builds an OpenSSL server context and runs TLS over a Conn that the
 * caller owns. ServerTLS::New fixes the settings and registers callbacks that read its Impl during
 * a handshake. Handshake then puts the raw Conn behind a custom BIO, accepts the client and
 * returns a TLSConn with the session's facts copied into its state. From there data passes from
 * TLSConn through SSL and the BIO to the Conn, and back the same way. Errors gather in OpenSSL's
 * per-thread queue and in ConnBio's lastErr, and TLSConn::Impl::failure decides which of them the
 * caller sees.
 */
#include "base/http/tls.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/io.h"

namespace vorex::http {

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first, so nothing is left to be
// blamed on a later call. Two entries give "what: first; second"; with an empty queue the text is
// just `what`.
std::string sslErrorText(std::string_view what) {
    std::string out(what);
    unsigned long e = 0;
    bool first = true;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += first ? ": " : "; ";
        out += buf;
        first = false;
    }
    return out;
}

Error sslError(std::string_view what) {
    return Error::New(sslErrorText(what));
}

// ---- a BIO over a Conn -------------------------------------------------------
// TLS records travel through the Conn's own Read and Write so that its
// time-outs and byte counters see them.

struct ConnBio {
    Conn* conn = nullptr;
    Error lastErr;  // the Conn's error behind a failed BIO read or write
};

int bioWrite(BIO* b, const char* data, int len) {
    auto* cb = static_cast<ConnBio*>(BIO_get_data(b));
    // No retry flag is ever set again after this, so OpenSSL takes a failed write, a time-out
    // included, as final instead of asking for another try.
    BIO_clear_retry_flags(b);
    auto r = cb->conn->Write({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
    if (r.err) {
        cb->lastErr = r.err;
        return -1;
    }
    return static_cast<int>(r.n);
}

int bioRead(BIO* b, char* data, int len) {
    auto* cb = static_cast<ConnBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto r = cb->conn->Read({reinterpret_cast<uint8_t*>(data), static_cast<size_t>(len)});
    // Bytes win over an error that came with them: lastErr is set only when a read brings nothing.
    if (r.n > 0) return static_cast<int>(r.n);
    // A read with neither bytes nor an error is recorded as end of file too, though it returns -1;
    // only a reported ErrEOF returns 0.
    cb->lastErr = r.err ? r.err : io::ErrEOF;
    return r.err == io::ErrEOF ? 0 : -1;
}

// OpenSSL flushes the BIO after its handshake messages and takes a refusal as a failure, so flush
// must answer 1. There is nothing to do for it, since bioWrite hands the bytes on at once.
long bioCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}
int bioCreate(BIO* b) {
    // Reads and writes on a BIO fail until it is marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}
// Frees nothing: the ConnBio behind the BIO is a member of TLSConn::Impl and goes away with it.
int bioDestroy(BIO* /*b*/) {
    return 1;
}

BIO_METHOD* connBioMethod() {
    // A function-local static is built once, even when several threads make the first call
    // together, and is kept for the life of the process.
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorex-conn");
        BIO_meth_set_write(bm, bioWrite);
        BIO_meth_set_read(bm, bioRead);
        BIO_meth_set_ctrl(bm, bioCtrl);
        BIO_meth_set_create(bm, bioCreate);
        BIO_meth_set_destroy(bm, bioDestroy);
        return bm;
    }();
    return m;
}

// A negative length tells OpenSSL that there is no password, so reading an encrypted key fails and
// FromPEM returns an error.
int noPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
    return -1;
}

// Applies to TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately. Each cipher is listed
// for RSA and for ECDSA, so either kind of certificate key finds a match.
constexpr const char* kCipherList =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384";

}  // namespace

// ---- certificates ------------------------------------------------------------

struct TLSCertificate::Impl {
    X509* leaf = nullptr;
    STACK_OF(X509) * chain = nullptr;  // intermediates
    EVP_PKEY* key = nullptr;
    // The three pointers are owned here. Each of these calls accepts null, so an Impl that FromPEM
    // abandons half-filled is released correctly.
    ~Impl() {
        X509_free(leaf);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

TLSCertificate::TLSCertificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
TLSCertificate::~TLSCertificate() = default;

Result<std::shared_ptr<const TLSCertificate>> TLSCertificate::FromPEM(std::string_view certChainPEM,
                                                                      std::string_view keyPEM) {
    // Errors left on this thread by earlier calls would otherwise end up in this function's
    // messages.
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    // The memory BIO reads the caller's text in place without copying it, so it must not outlive
    // the view.
    BIO* cb = BIO_new_mem_buf(certChainPEM.data(), static_cast<int>(certChainPEM.size()));
    // The PEM reader passes over blocks of other types, so a private key ahead of the certificate
    // does no harm.
    impl->leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!impl->leaf) {
        BIO_free(cb);
        return sslError("tls: failed to find any PEM certificate");
    }
    impl->chain = sk_X509_new_null();
    while (X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, x);
    ERR_clear_error();  // the end of the PEM text reads as an error
    BIO_free(cb);

    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    // Without a callback the library would ask the terminal for a password.
    impl->key = PEM_read_bio_PrivateKey(kb, nullptr, noPassword, nullptr);
    BIO_free(kb);
    if (!impl->key) return sslError("tls: failed to find any PEM private key");
    // Catches a mismatched pair at load time; otherwise it would only show when a handshake tries
    // to use it.
    if (X509_check_private_key(impl->leaf, impl->key) != 1) {
        return sslError("tls: private key does not match public key");
    }
    return std::shared_ptr<const TLSCertificate>(new TLSCertificate(std::move(impl)));
}

std::string TLSCertificate::ECDSACurveName() const {
    if (EVP_PKEY_get_base_id(impl_->key) != EVP_PKEY_EC) return "";
    char group[80] = {0};
    size_t len = 0;
    // The library's group name is mapped to the NIST one through its numeric id: "prime256v1"
    // becomes "P-256". A curve without a NIST name, such as "secp256k1", is returned as it is.
    if (EVP_PKEY_get_utf8_string_param(impl_->key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
        ERR_clear_error();
        return "";
    }
    int nid = OBJ_txt2nid(group);
    const char* nist = nid == NID_undef ? nullptr : EC_curve_nid2nist(nid);
    return nist ? nist : group;
}

Result<std::shared_ptr<const TLSCertificate>> TLSCertificate::LoadX509KeyPair(const std::string& certFile,
                                                                              const std::string& keyFile) {
    auto cert = io::ReadWholeFile(certFile);
    if (!cert.ok()) return cert.err();
    auto key = io::ReadWholeFile(keyFile);
    if (!key.ok()) return key.err();
    return FromPEM(*cert, *key);
}

// ---- the server context --------------------------------------------------------

struct ServerTLS::Impl {
    SSL_CTX* ctx = nullptr;
    ServerTLSConfig config;
    std::string alpn;  // wire form: length-prefixed names
    // Each SSL holds its own reference to the context, so this only drops the one owned here.
    ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

bool useCertificate(SSL* ssl, const TLSCertificate& c) {
    const auto& i = c.impl();
    // The final 1 replaces a certificate already set on the session. OpenSSL takes its own
    // references, so the caller's shared_ptr may go once this returns.
    return SSL_use_cert_and_key(ssl, i.leaf, i.key, i.chain, 1) == 1;
}

// Runs inside SSL_accept, once the client's hello has been read. The callback's choice comes
// first, then the fixed certificate; returning 0 aborts the handshake.
int certCallback(SSL* ssl, void* arg) {
    auto* impl = static_cast<ServerTLS::Impl*>(arg);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::shared_ptr<const TLSCertificate> cert;
    if (impl->config.GetCertificate) cert = impl->config.GetCertificate(sni ? sni : "");
    if (!cert) cert = impl->config.Certificate;
    if (!cert) return 0;
    return useCertificate(ssl, *cert) ? 1 : 0;
}

int alpnSelect(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
    auto* impl = static_cast<ServerTLS::Impl*>(arg);
    unsigned char* sel = nullptr;
    const auto* srv = reinterpret_cast<const unsigned char*>(impl->alpn.data());
    // The server's list comes first, so its order decides: with "h2", "http/1.1" here and
    // "http/1.1", "h2" from the client, "h2" wins. Without a match `sel` is still set, to a client
    // entry, so it is used only after success; NOACK lets the handshake go on without ALPN.
    if (SSL_select_next_proto(&sel, outlen, srv, static_cast<unsigned int>(impl->alpn.size()), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ServerTLS::ServerTLS(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTLS::~ServerTLS() = default;

Result<std::shared_ptr<ServerTLS>> ServerTLS::New(ServerTLSConfig config) {
    if (!config.Certificate && !config.GetCertificate) return Error::New("tls: no certificates configured");
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl->ctx) return sslError("tls: cannot make a context");
    SSL_CTX* ctx = impl->ctx;
    // A value below kVersionTLS13 means TLS 1.2, so 0x0301 cannot lower the floor.
    int minVersion = config.MinVersion >= kVersionTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_options(ctx,
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Gives back the record buffers while a connection is idle, which saves memory when many are
    // kept open.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return sslError("tls: cipher suites refused");
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) return sslError("tls: curves refused");
    for (const auto& p : config.NextProtos) {
        // The wire form has a single length byte, so an empty name or one over 255 bytes cannot be
        // expressed and is left out.
        if (p.empty() || p.size() > 255) continue;
        // "h2" becomes the byte 2 and then its two letters; "http/1.1" becomes the byte 8 and its
        // eight characters.
        impl->alpn.push_back(static_cast<char>(p.size()));
        impl->alpn += p;
    }
    if (!config.ClientCAsPEM.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        BIO* b = BIO_new_mem_buf(config.ClientCAsPEM.data(), static_cast<int>(config.ClientCAsPEM.size()));
        int added = 0;
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, x);
            // The store holds its own reference, so the one from the PEM reader is released here.
            X509_free(x);
            ++added;
        }
        BIO_free(b);
        ERR_clear_error();
        if (added == 0) return Error::New("tls: no client CA certificate found");
        // SSL_VERIFY_PEER alone asks for a certificate and ends the handshake when one does not
        // verify, but a client that sends none is still accepted.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    impl->config = std::move(config);
    // The callbacks keep this raw address. Moving the unique_ptr into the ServerTLS does not move
    // the object itself, so the address stays valid as long as the ServerTLS does.
    SSL_CTX_set_cert_cb(ctx, certCallback, impl.get());
    if (!impl->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, impl.get());
    return std::shared_ptr<ServerTLS>(new ServerTLS(std::move(impl)));
}

// ---- connections -------------------------------------------------------------------

struct TLSConn::Impl {
    Conn* raw = nullptr;
    SSL* ssl = nullptr;
    ConnBio bio;
    bool closed = false;
    bool fatal = false;  // after a fatal error no close-notify may be sent
    // Frees the BIO as well, since SSL_set_bio handed it over. This body runs before the `bio`
    // member is destroyed.
    ~Impl() { SSL_free(ssl); }

    // The error of a failed SSL call, preferring the Conn's own error.
    Error failure(int rc, std::string_view what) {
        // Must come right after the failed call, because the answer depends on the session's state
        // and this thread's error queue.
        int e = SSL_get_error(ssl, rc);
        // The peer sent its close-notify. That is not fatal, so Close can still send ours.
        if (e == SSL_ERROR_ZERO_RETURN) return io::ErrEOF;
        fatal = true;
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            Error err = bio.lastErr ? bio.lastErr : io::ErrUnexpectedEOF;
            // Cleared so that a later failure does not report this error again.
            bio.lastErr = {};
            return err;
        }
        return sslError(what);
    }
};

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Close may still write the close-notify through the raw Conn, which is why that Conn has to
// outlive this object.
TLSConn::~TLSConn() {
    ignoreError(Close(), "destructor");
}

Result<std::unique_ptr<TLSConn>> ServerTLS::Handshake(Conn& raw) const {
    ERR_clear_error();
    auto impl = std::make_unique<TLSConn::Impl>();
    impl->raw = &raw;
    impl->bio.conn = &raw;
    impl->ssl = SSL_new(impl_->ctx);
    if (!impl->ssl) return sslError("tls: cannot make a session");
    BIO* b = BIO_new(connBioMethod());
    // The BIO keeps the address of a member of the heap-allocated Impl, which stays put when the
    // unique_ptr is moved into the TLSConn.
    BIO_set_data(b, &impl->bio);
    // One BIO serves both directions, and the session now owns it, so it is not freed here.
    SSL_set_bio(impl->ssl, b, b);
    int rc = SSL_accept(impl->ssl);
    if (rc != 1) {
        Error err = impl->failure(rc, "tls: handshake failed");
        // No TLSConn exists yet: the Impl frees the session on return, and `raw` is left open for
        // its owner.
        return Wrap("tls handshake", err);
    }
    std::unique_ptr<TLSConn> c(new TLSConn(std::move(impl)));
    SSL* ssl = c->impl_->ssl;
    // OpenSSL's version numbers are the protocol's own, so they compare directly with
    // kVersionTLS12 and kVersionTLS13.
    c->state_.Version = static_cast<uint16_t>(SSL_version(ssl));
    if (const SSL_CIPHER* ci = SSL_get_current_cipher(ssl)) {
        if (const char* n = SSL_CIPHER_standard_name(ci)) c->state_.CipherSuite = n;
    }
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) c->state_.ServerName = sni;
    const unsigned char* proto = nullptr;
    unsigned int protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    // The selected name has no terminating zero, so its length must be passed.
    if (proto) c->state_.NegotiatedProtocol.assign(reinterpret_cast<const char*>(proto), protoLen);
    if (STACK_OF(X509)* peers = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(peers); ++i) {
            X509* x = sk_X509_value(peers, i);
            unsigned char* der = nullptr;
            // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied out
            // before it is released.
            int n = i2d_X509(x, &der);
            if (n > 0) {
                c->state_.PeerCertificates.emplace_back(der, der + n);
                OPENSSL_free(der);
            }
        }
    }
    return c;
}

io::ReadResult TLSConn::Read(std::span<uint8_t> p) {
    // An empty span returns neither bytes nor an error, even on a closed connection.
    if (p.empty()) return {};
    if (impl_->closed) return {0, io::ErrClosedPipe};
    size_t n = 0;
    int rc = SSL_read_ex(impl_->ssl, p.data(), p.size(), &n);
    if (rc == 1) return {n, {}};
    return {0, impl_->failure(rc, "tls: read")};
}

io::WriteResult TLSConn::Write(std::span<const uint8_t> p) {
    if (impl_->closed) return {0, io::ErrClosedPipe};
    size_t done = 0;
    // Goes on until OpenSSL has taken the whole span. On failure `done` counts what it accepted
    // before, and an empty span succeeds at once.
    while (done < p.size()) {
        size_t n = 0;
        int rc = SSL_write_ex(impl_->ssl, p.data() + done, p.size() - done, &n);
        if (rc != 1) return {done, impl_->failure(rc, "tls: write")};
        done += n;
    }
    return {done, {}};
}

Error TLSConn::Close() {
    if (!impl_ || impl_->closed) return {};
    // Set before the alert goes out, so a second Close, such as the destructor's, does nothing.
    impl_->closed = true;
    if (!impl_->fatal) SSL_shutdown(impl_->ssl);  // close-notify; the peer's answer is not awaited
    // The result of SSL_shutdown is ignored, so its errors are dropped before another call on this
    // thread can pick them up.
    ERR_clear_error();
    return {};
}

void TLSConn::Shutdown() {
    // Goes straight to the raw Conn without touching the SSL, so it can run beside a blocked Read
    // or Write.
    impl_->raw->Shutdown();
}
void TLSConn::SetReadTimeout(Duration d) {
    impl_->raw->SetReadTimeout(d);
}
bool TLSConn::HasPending() const {
    // Bytes already held by OpenSSL no longer show up when Fd is polled, so a caller must ask here
    // before waiting. They may be part of an incomplete record, so true does not promise that Read
    // returns at once.
    return !impl_->closed && SSL_has_pending(impl_->ssl) == 1;
}
int TLSConn::Fd() const {
    return impl_->raw->Fd();
}
std::string TLSConn::RemoteAddr() const {
    return impl_->raw->RemoteAddr();
}
std::string TLSConn::LocalAddr() const {
    return impl_->raw->LocalAddr();
}

}  // namespace vorex::http
