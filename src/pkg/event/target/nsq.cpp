/*
 * Publishes event envelopes to an NSQ daemon over a hand-written client for its TCP protocol.
 * NSQTarget::Save builds the JSON and passes it to nsqProducer::Publish, which connects when
 * needed, sends one PUB command and reads frames until the answer arrives. One mutex covers that
 * whole exchange, so publishes run one after another and Stop waits for the current one. nsqConn
 * hides whether the bytes travel plain or through TLS, which is started after the IDENTIFY
 * exchange. A connection that fails or gives an unexpected answer is dropped, and the next publish
 * opens a new one.
 */
#include "pkg/event/target/nsq.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/http/conn.h"
#include "pkg/event/target/envelope.h"

namespace vorex::target {

// A frame is a big-endian size, a big-endian type and the data, where the size counts the four
// type bytes but not itself. For example, size bytes 00 00 00 06 mean two bytes of data, enough
// for "OK".
Result<nsqFrame> readNSQFrame(io::Reader& r) {
    uint8_t head[8];
    if (auto rr = io::ReadFull(r, head); rr.err) return rr.err;
    const uint32_t size =
        (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    // Checked before the resize: a size below 4 would wrap around in the subtraction, and a huge
    // one would allocate whatever the peer asked for.
    if (size < 4 || size > nsqMaxFrameSize) {
        return Error::New("nsq: frame size " + std::to_string(size) + " out of range");
    }
    nsqFrame f;
    f.type = static_cast<int32_t>((uint32_t(head[4]) << 24) | (uint32_t(head[5]) << 16) |
                                  (uint32_t(head[6]) << 8) | head[7]);
    f.data.resize(size - 4);
    if (auto rr =
            io::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(f.data.data()), f.data.size()));
        rr.err) {
        // The header has already arrived, so an end here is a truncated frame and must not look
        // like an orderly end of the stream.
        return rr.err == io::ErrEOF ? io::ErrUnexpectedEOF : rr.err;
    }
    return f;
}

bool validNSQTopic(const std::string& topic) {
    std::string_view name = topic;
    constexpr std::string_view ephemeral = "#ephemeral";
    // The suffix is taken off before the character check because '#' is not allowed elsewhere:
    // "orders#ephemeral" is checked as "orders". A topic that is just "#ephemeral" is not longer
    // than the suffix, stays whole and fails on the '#'.
    if (name.size() > ephemeral.size() && name.substr(name.size() - ephemeral.size()) == ephemeral) {
        name.remove_suffix(ephemeral.size());
    }
    // The limit of 64 applies to the full topic, so an ephemeral one has 54 characters left for
    // its own name.
    if (name.empty() || topic.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Makes daemon text fit for an error message: at most 256 bytes, with control characters replaced,
// so "bad\n" becomes "bad?". Bytes from 0x80 up are kept.
std::string nsqPrintable(const std::string& s) {
    std::string out = s.substr(0, 256);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f) c = '?';
    }
    return out;
}

}  // namespace

Result<bool> nsqIdentifyOffersTLS(const nsqFrame& f) {
    if (f.type == nsqFrameError) return Error::New("nsq: identify refused: " + nsqPrintable(f.data));
    if (f.type != nsqFrameResponse) return Error::New("nsq: unexpected answer to identify");
    // A bare "OK" is an answer without a feature list, so TLS counts as not offered.
    if (f.data == "OK") return false;
    // The last argument turns exceptions off; malformed JSON gives a discarded value, tested next.
    auto features = nlohmann::json::parse(f.data, nullptr, false);
    if (features.is_discarded() || !features.is_object())
        return Error::New("nsq: unreadable answer to identify");
    auto it = features.find("tls_v1");
    // A missing or non-boolean "tls_v1" counts as not offered.
    return it != features.end() && it->is_boolean() && it->get<bool>();
}

namespace {

constexpr std::string_view nsqMagic = "  V2";
constexpr std::string_view nsqHeartbeat = "_heartbeat_";

// Big-endian length prefix: 258 becomes the bytes 00 00 01 02.
std::string nsqSize(size_t n) {
    std::string b(4, '\0');
    b[0] = static_cast<char>((n >> 24) & 0xff);
    b[1] = static_cast<char>((n >> 16) & 0xff);
    b[2] = static_cast<char>((n >> 8) & 0xff);
    b[3] = static_cast<char>(n & 0xff);
    return b;
}

// Takes the oldest error in this thread's OpenSSL queue and clears the rest, so that leftovers are
// not blamed on a later call.
std::string sslErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "handshake failed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// OpenSSL's input and output through the connection, so that its time-outs
// hold for the TLS traffic too.
int nsqBioWrite(BIO* b, const char* data, int len) {
    auto* c = static_cast<http::Conn*>(BIO_get_data(b));
    // With no retry flag set, a failure such as a time-out is final for OpenSSL, which does not
    // ask for the call to be repeated.
    BIO_clear_retry_flags(b);
    auto w =
        c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
    return w.err ? -1 : static_cast<int>(w.n);
}
int nsqBioRead(BIO* b, char* data, int len) {
    auto* c = static_cast<http::Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto r = c->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), static_cast<size_t>(len)));
    // Bytes that arrived are handed over before any error is looked at. After that, 0 stands for
    // the end of the stream and -1 for a failure.
    if (r.n > 0) return static_cast<int>(r.n);
    return r.err == io::ErrEOF ? 0 : -1;
}
long nsqBioCtrl(BIO*, int cmd, long, void*) {
    // The handshake flushes its output and would fail if this returned 0. Nothing is buffered
    // here, so there is nothing else to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}
int nsqBioCreate(BIO* b) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}
BIO_METHOD* nsqBioMethod() {
    // Built once, on first use, and kept for the life of the process, since live BIOs point to it.
    static BIO_METHOD* m = [] {
        BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorex nsq connection");
        BIO_meth_set_write(bm, nsqBioWrite);
        BIO_meth_set_read(bm, nsqBioRead);
        BIO_meth_set_ctrl(bm, nsqBioCtrl);
        BIO_meth_set_create(bm, nsqBioCreate);
        return bm;
    }();
    return m;
}

struct sslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// The connection to the daemon, plain or upgraded to TLS.
class nsqConn final : public io::Reader {
public:
    explicit nsqConn(std::unique_ptr<http::TCPConn> tcp) : tcp_(std::move(tcp)) {}
    ~nsqConn() override {
        // The TLS goodbye is written through tcp_, so it has to come before the socket is closed.
        if (ssl_) (void)SSL_shutdown(ssl_.get());
        ignoreError(tcp_->Close(), "the connection is given up");
    }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (!ssl_) return tcp_->Read(p);
        // The cap of 1 MiB keeps the length within int; a shorter read is fine, as readNSQFrame
        // uses ReadFull.
        int n = SSL_read(ssl_.get(), p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 20)));
        if (n > 0) return {static_cast<size_t>(n), {}};
        int e = SSL_get_error(ssl_.get(), n);
        // Only the peer's TLS close message counts as a normal end. A connection cut without it is
        // reported as an error.
        if (e == SSL_ERROR_ZERO_RETURN) return {0, io::ErrEOF};
        return {0, Error::New("nsq: tls read: " + sslErrorText())};
    }

    Error Write(std::string_view s) {
        if (!ssl_)
            return tcp_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
                .err;
        // Long data goes out in pieces of at most 1 MiB: 2.5 MiB takes three calls, with off at 1,
        // 2 and then 2.5 MiB.
        size_t off = 0;
        while (off < s.size()) {
            int n = SSL_write(ssl_.get(), s.data() + off,
                              static_cast<int>(std::min<size_t>(s.size() - off, 1 << 20)));
            if (n <= 0) return Error::New("nsq: tls write: " + sslErrorText());
            off += static_cast<size_t>(n);
        }
        return {};
    }

    // The client side of the TLS upgrade, checking the daemon's certificate
    // against `host` unless skipVerify.
    Error StartTLS(const std::string& host, bool skipVerify, const std::string& rootCAs) {
        std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx) return Error::New("nsq: tls: " + sslErrorText());
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        if (skipVerify) {
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        } else {
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
            // Configured roots replace the system's and are not added to them.
            if (rootCAs.empty()) {
                SSL_CTX_set_default_verify_paths(ctx.get());
            } else if (Error err = addRoots(ctx.get(), rootCAs)) {
                return err;
            }
        }
        // The session holds its own reference to the context, so ctx may be released when this
        // method returns.
        ssl_.reset(SSL_new(ctx.get()));
        if (!ssl_) return Error::New("nsq: tls: " + sslErrorText());
        BIO* bio = BIO_new(nsqBioMethod());
        BIO_set_data(bio, tcp_.get());
        // The session now owns the BIO, for both directions, while the BIO merely borrows tcp_.
        SSL_set_bio(ssl_.get(), bio, bio);
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        if (!skipVerify) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
            if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
                ASN1_OCTET_STRING_free(ip);
                X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
            }
        }
        if (SSL_connect(ssl_.get()) != 1) {
            std::string why = sslErrorText();
            long v = SSL_get_verify_result(ssl_.get());
            // A failed certificate check has a more telling reason than the general handshake
            // error.
            if (v != X509_V_OK) why = X509_verify_cert_error_string(v);
            // Without a session the destructor skips SSL_shutdown, which must not follow a failed
            // handshake.
            ssl_.reset();
            return Error::New("nsq: tls handshake with " + host + ": " + why);
        }
        return {};
    }

    // True when the daemon has sent something (a heartbeat, or the end of
    // the connection) that no publish has read yet.
    bool Readable() const {
        // Bytes OpenSSL has already decrypted are no longer in the socket, so poll would miss
        // them.
        if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
        pollfd p{tcp_->Fd(), POLLIN, 0};
        // A zero time-out makes this a check without waiting. A hang-up or socket error also
        // counts as readable, and the read that follows then reports it.
        return ::poll(&p, 1, 0) > 0;
    }

private:
    static Error addRoots(SSL_CTX* ctx, const std::string& pem) {
        BIO* mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int added = 0;
        // Reads certificates until none is left. The store takes its own reference, so each one is
        // freed here.
        while (X509* x = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, x) == 1) ++added;
            X509_free(x);
        }
        BIO_free(mem);
        // The loop ends on a PEM error even when all went well; left in the queue, it would turn
        // up in a later sslErrorText.
        ERR_clear_error();
        if (added == 0) return Error::New("nsq: tls: no certificate among the trusted roots");
        return {};
    }

    std::unique_ptr<http::TCPConn> tcp_;
    // Declared after tcp_ so that it is destroyed first, as its BIO points to tcp_.
    std::unique_ptr<SSL, sslDeleter> ssl_;
};

// The producer: one connection at a time, one publish at a time.
class nsqProducer {
public:
    nsqProducer(net::Host addr, NSQTLS tls, NSQOptions opts)
        : addr_(std::move(addr)), tls_(tls), opts_(std::move(opts)) {}

    Error Publish(const std::string& topic, std::string_view body) {
        std::lock_guard<std::mutex> l(mu_);
        if (stopped_) return Error::New("nsq: producer stopped");
        // The topic goes into a command line ended by a newline, so a stray space or newline would
        // change the command.
        if (!validNSQTopic(topic)) return Error::New("nsq: invalid topic name");
        if (conn_) {
            // An idle connection that turns out to be dead is replaced at once, and the caller
            // sees an error only if the reconnect or the publish fails.
            if (Error err = drainIdle()) conn_.reset();
        }
        if (!conn_) {
            if (Error err = connect()) return err;
        }
        // The command is the line "PUB <topic>", a four-byte body length and the raw body.
        std::string cmd = "PUB " + topic + "\n" + nsqSize(body.size());
        cmd.append(body);
        if (Error err = conn_->Write(cmd)) return fail(err);
        // Heartbeats can arrive ahead of the answer; each gets a NOP and the wait goes on.
        for (;;) {
            auto f = readNSQFrame(*conn_);
            if (!f.ok()) return fail(f.err());
            if (f->type == nsqFrameResponse && f->data == nsqHeartbeat) {
                if (Error err = conn_->Write("NOP\n")) return fail(err);
                continue;
            }
            if (f->type == nsqFrameResponse && f->data == "OK") return {};
            if (f->type == nsqFrameError)
                return fail(Error::New("nsq: publish refused: " + nsqPrintable(f->data)));
            return fail(Error::New("nsq: unexpected answer to a publish: " + nsqPrintable(f->data)));
        }
    }

    void Stop() {
        std::lock_guard<std::mutex> l(mu_);
        // Without this flag a publish after Stop would simply connect again.
        stopped_ = true;
        conn_.reset();
    }

private:
    // Called with mu_ held.
    Error connect() {
        const std::string where = addr_.String();
        http::ConnOptions co;
        co.ReadTimeout = opts_.ioTimeout;
        co.WriteTimeout = opts_.ioTimeout;
        auto tcp = http::DialTCPTimeout(where, opts_.dialTimeout, co);
        if (!tcp.ok()) return tcp.err();
        auto c = std::make_unique<nsqConn>(std::move(*tcp));
        nlohmann::json identify = {{"client_id", hostName()},
                                   {"hostname", hostName()},
                                   {"feature_negotiation", true},
                                   {"tls_v1", tls_.Enable}};
        std::string body = identify.dump();
        // The protocol magic must be the first bytes on a new connection, so it is sent in front
        // of IDENTIFY.
        std::string cmd = std::string(nsqMagic) + "IDENTIFY\n" + nsqSize(body.size()) + body;
        if (Error err = c->Write(cmd)) return err;
        auto f = readNSQFrame(*c);
        if (!f.ok()) return f.err();
        auto offers = nsqIdentifyOffersTLS(*f);
        if (!offers.ok()) return offers.err();
        const bool offersTLS = *offers;
        if (tls_.Enable) {
            // Never fall back to plain text when TLS was asked for.
            if (!offersTLS) return Error::New("nsq: daemon " + where + " does not offer TLS");
            if (Error err = c->StartTLS(addr_.Name, tls_.SkipVerify, opts_.rootCAs)) return err;
            // The daemon confirms the upgrade with an "OK" frame inside TLS. It has to be read
            // here, or the first publish would take it for its own answer.
            auto ok = readNSQFrame(*c);
            if (!ok.ok()) return ok.err();
            if (ok->type != nsqFrameResponse || ok->data != "OK") {
                return Error::New("nsq: unexpected answer after the TLS upgrade: " + nsqPrintable(ok->data));
            }
        }
        conn_ = std::move(c);
        return {};
    }

    // Answers the heartbeats that came while the connection was idle; an
    // error when it was closed meanwhile. Called with mu_ held.
    Error drainIdle() {
        while (conn_->Readable()) {
            auto f = readNSQFrame(*conn_);
            if (!f.ok()) return f.err();
            // With no publish under way, a heartbeat is the one frame expected; after anything
            // else, answers could no longer be matched to publishes.
            if (f->type != nsqFrameResponse || f->data != nsqHeartbeat) {
                return Error::New("nsq: unexpected frame from an idle connection");
            }
            if (Error err = conn_->Write("NOP\n")) return err;
        }
        return {};
    }

    // Drops the connection with the error, since a late answer to this publish could otherwise be
    // read as the answer to the next. The event is not sent again here.
    Error fail(Error err) {
        conn_.reset();
        return err;
    }

    static std::string hostName() {
        char buf[256] = {};
        // One byte is held back so that the zeroed buffer stays terminated even if the name is cut
        // short.
        if (::gethostname(buf, sizeof buf - 1) != 0) return "";
        return buf;
    }

    const net::Host addr_;
    const NSQTLS tls_;
    const NSQOptions opts_;
    std::mutex mu_;
    std::unique_ptr<nsqConn> conn_;  // guarded by mu_
    bool stopped_ = false;           // guarded by mu_
};

Error NSQArgs::Validate() const {
    if (!Enable) return {};
    if (NSQDAddress.Name.empty()) return Error::New("empty nsqdAddress");
    // Only emptiness is checked here; the characters and length are checked by validNSQTopic on
    // each publish.
    if (Topic.empty()) return Error::New("empty topic");
    return {};
}

NSQTarget::NSQTarget(std::string id, NSQArgs args, std::unique_ptr<nsqProducer> producer)
    : id_{std::move(id), "nsq"}, args_(std::move(args)), producer_(std::move(producer)) {}

// Defined here, where nsqProducer is a complete type that unique_ptr can delete.
NSQTarget::~NSQTarget() = default;

Error NSQTarget::Close() {
    producer_->Stop();
    return {};
}

Error NSQTarget::Save(const event::Event& e) {
    auto body = envelopeJSON(e);
    if (!body.ok()) return body.err();
    return producer_->Publish(args_.Topic, *body);
}

// Does not connect: the first Save does, so an unreachable daemon shows up there as an error and
// not at creation.
Result<std::shared_ptr<NSQTarget>> NewNSQTarget(const std::string& id, const NSQArgs& args, NSQOptions opts) {
    if (args.NSQDAddress.IsEmpty()) return Error::New("empty nsqdAddress");
    auto producer = std::make_unique<nsqProducer>(args.NSQDAddress, args.TLS, std::move(opts));
    return std::make_shared<NSQTarget>(id, args, std::move(producer));
}

}  // namespace vorex::target
