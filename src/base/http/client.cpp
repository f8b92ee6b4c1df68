// The outbound client over libcurl. Each call uses a (multi, easy) handle pair
// from the client's pool; the pair keeps at most one connection, so a pooled
// pair is a pooled connection. A call runs on the threads of its users: the
// caller of Do drives it until the answer's header is in, the reader of the body
// drives it from there, and curl is paused while the reader lags (back-pressure).
#include "base/http/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/http/idle_pool.h"
#include "base/http/status.h"
#include "base/strings.h"
#include "base/url.h"

namespace vorex::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a running transfer looks at its context and header deadline while
// it waits for the network.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long toMillis(Duration d) {
    if (d <= Duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms == 0 ? 1 : static_cast<long>(std::min<int64_t>(ms, INT32_MAX));
}

// "scheme://host:port" for pooling; connections are never shared across origins.
std::string originOf(const Result<URL>& u) {
    if (!u.ok()) return "";
    std::string port = u->Port();
    if (port.empty()) port = u->Scheme == "https" ? "443" : "80";
    return u->Scheme + "://" + ToLower(u->Hostname()) + ":" + port;
}

bool isRedirect(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Where the path of an absolute http or https URL begins: the first "/", "?"
// or "#" after the authority (the URL's length when there is none); npos for
// any other form.
size_t pathStart(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::string_view::npos;
    const std::string_view scheme = url.substr(0, sep);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return std::string_view::npos;
    const size_t at = url.find_first_of("/?#", sep + 3);
    return at == std::string_view::npos ? url.size() : at;
}

// The path and query of `url` when curl would send them exactly as written:
// printable ASCII without a fragment, an encoded dot or a "." or ".."
// segment (which curl would encode or resolve). Empty otherwise.
std::string_view plainTarget(std::string_view url) {
    const size_t at = pathStart(url);
    if (at == std::string_view::npos || at == url.size() || url[at] != '/') return {};
    const std::string_view target = url.substr(at);
    for (char c : target) {
        if (c <= 0x20 || c >= 0x7f || c == '#') return {};
    }
    std::string_view path = target.substr(0, target.find('?'));
    if (Contains(path, "%2e") || Contains(path, "%2E")) return {};
    while (!path.empty()) {
        path.remove_prefix(1);  // the "/"
        const std::string_view seg = path.substr(0, path.find('/'));
        if (seg == "." || seg == "..") return {};
        path.remove_prefix(seg.size());
    }
    return target;
}

}  // namespace

bool ProxyMayApply(const ClientOptions& o) {
    if (!o.ProxyFromEnvironment) return false;
    for (char** e = environ; e && *e; ++e) {
        // Every name looked for starts with "h" or "a", in either case.
        const char first = static_cast<char>((*e)[0] | 0x20);
        if (first != 'h' && first != 'a') continue;
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
        const std::string_view name = entry.substr(0, eq);
        if (EqualFold(name, "http_proxy") || EqualFold(name, "https_proxy") || EqualFold(name, "all_proxy"))
            return true;
    }
    return false;
}

std::string TransportOp(std::string_view method) {
    std::string out = ToLower(method.empty() ? std::string_view("GET") : method);
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::string TransportError::Message() const {
    return Op + " " + quote(URL) + ": " + Text;
}

bool IsTransportError(const Error& err) {
    return err.As<TransportError>() != nullptr;
}

// ---- the pool --------------------------------------------------------------------

namespace {

// The socket a handle connected on, recorded so that a caller driving several
// transfers can wait on all of them at once; closed here to forget it.
int onSocketMade(void* ud, curl_socket_t fd, curlsocktype) {
    *static_cast<curl_socket_t*>(ud) = fd;
    return CURL_SOCKOPT_OK;
}

int onSocketClose(void* ud, curl_socket_t fd) {
    auto* sock = static_cast<curl_socket_t*>(ud);
    if (*sock == fd) *sock = CURL_SOCKET_BAD;
    return close(fd);
}

struct Slot {
    Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
        if (!easy) return;
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketMade);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &sock);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onSocketClose);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sock);
    }
    ~Slot() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    curl_socket_t sock = CURL_SOCKET_BAD;  // the handle's connection, when it has one
    CURLM* multi;
    CURL* easy;
    bool configured = false;  // the options common to every call are set
    std::string origin;
    SteadyClock::time_point idleSince;
};

}  // namespace

struct Client::Impl {
    explicit Impl(ClientOptions o) : opts(std::move(o)) {}

    const ClientOptions opts;
    std::mutex mu;
    IdleConns<Slot> idle;  // guarded by mu

    // The scheme and authority of an absolute URL parsed, with its pool key.
    // Most clients call one origin, so its parse is kept.
    void parseOrigin(std::string_view prefix, Result<URL>& parsed, std::string& origin) {
        {
            std::lock_guard<std::mutex> l(originMu);
            if (!lastPrefix.empty() && lastPrefix == prefix) {
                parsed = lastParsed;
                origin = lastOrigin;
                return;
            }
        }
        parsed = ParseURL(prefix);
        origin = originOf(parsed);
        std::lock_guard<std::mutex> l(originMu);
        lastPrefix = std::string(prefix);
        lastParsed = parsed;
        lastOrigin = origin;
    }
    std::mutex originMu;
    std::string lastPrefix;          // guarded by originMu
    Result<URL> lastParsed = URL{};  // guarded by originMu
    std::string lastOrigin;          // guarded by originMu

    std::unique_ptr<Slot> take(const std::string& origin) {
        std::vector<std::unique_ptr<Slot>> expired;  // destroyed outside the lock
        std::unique_ptr<Slot> s;
        {
            std::lock_guard<std::mutex> l(mu);
            auto it = idle.find(origin);
            if (it != idle.end()) {
                auto& v = it->second;
                auto now = SteadyClock::now();
                while (!v.empty()) {
                    std::unique_ptr<Slot> c = std::move(v.back());
                    v.pop_back();
                    if (now - c->idleSince < opts.IdleConnTimeout) {
                        s = std::move(c);
                        break;
                    }
                    expired.push_back(std::move(c));
                }
            }
        }
        if (!s) {
            s = std::make_unique<Slot>();
            s->origin = origin;
        }
        return s;
    }

    void put(std::unique_ptr<Slot> s) {
        std::unique_ptr<Slot> dropped, overTotal;  // closed outside the lock
        std::lock_guard<std::mutex> l(mu);
        auto& v = idle[s->origin];
        s->idleSince = SteadyClock::now();
        // No idle connections kept: the connection is closed, outside the lock.
        if (opts.MaxIdleConnsPerHost <= 0) {
            dropped = std::move(s);
            return;
        }
        if (static_cast<int>(v.size()) >= opts.MaxIdleConnsPerHost) {
            dropped = std::move(v.front());
            v.erase(v.begin());
        }
        overTotal = takeOverTotal(idle, opts.MaxIdleConns);
        v.push_back(std::move(s));
    }
};

// ---- cookies ---------------------------------------------------------------------

struct CookieJar::Impl {
    CURLSH* share = nullptr;
    // One lock per kind of shared data, as the library asks.
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<CookieJar::Impl*>(ud)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* ud) {
    static_cast<CookieJar::Impl*>(ud)->locks[data].unlock();
}

}  // namespace

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->share = curl_share_init();
    if (!impl_->share) return;
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // The public suffix list's cache, which the cookie rules consult.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
}

CookieJar::~CookieJar() {
    if (impl_->share) curl_share_cleanup(impl_->share);
}

std::vector<std::string> CookieJar::Lines() const {
    std::vector<std::string> out;
    if (!impl_->share) return out;
    CURL* e = curl_easy_init();
    if (!e) return out;
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* l = list; l; l = l->next) out.emplace_back(l->data);
        curl_slist_free_all(list);
    }
    curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
    curl_easy_cleanup(e);
    return out;
}

// ---- one call --------------------------------------------------------------------

namespace {

// Answer bytes that arrive while no reader waits are staged up to this much;
// past it curl is paused until the reader catches up.
constexpr size_t kStageLimit = 1 << 20;
// A reader buffer at least this large that already holds bytes is not topped
// up by staging: curl is paused instead, so its bytes reach the reader's
// buffer with one copy and not three. A small reader is served from the
// stage, since pausing per small read would make curl copy its buffer again
// each time.
constexpr size_t kLargeRead = 256 << 10;
// In-memory bodies up to this size go out with the request head.
constexpr int64_t kHeadBodyLimit = 64 << 10;

// One call, driven by whichever thread needs it next: the caller of Do until the
// header is in, then the reader of the body. Nothing crosses threads, so a small
// call costs no hand-off and a large body moves at the speed of the socket.
struct Transfer {
    std::shared_ptr<Client::Impl> client;
    std::unique_ptr<Slot> slot;
    bool added = false;  // the easy handle is in the slot's multi handle
    ClientRequest req;
    Result<URL> parsed = URL{};  // req.URL parsed once: scheme and authority, or all of it (see Do)
    Context ctx;
    bool watchCtx = false;
    std::string op;   // "Get"
    std::string url;  // redacted, for errors
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    bool headersDone = false;
    bool finished = false;
    bool cookiesAttached = false;  // the handle holds the request's jar
    Error finalErr;  // why the call ended early; empty after a complete answer

    int status = 0;
    std::string proto;
    std::string reason;
    http::Header header;
    int64_t contentLength = -1;  // the answer's declared body length; -1 when it has none
    int64_t sent = 0;
    std::vector<uint8_t> headBody;  // a small in-memory body sent with the head
    bool bodyEOF = false;
    Error uploadErr;
    bool uploadDone = false;
    SteadyClock::time_point uploadDoneAt;

    // The reader's buffer while it waits in Read; what does not fit is staged.
    std::span<uint8_t> dst;
    size_t dstFilled = 0;
    std::vector<uint8_t> stage;
    size_t stageOff = 0;
    bool paused = false;

    ~Transfer() {
        detach();
        releaseCookies();
        if (headers) curl_slist_free_all(headers);
        if (connectTo) curl_slist_free_all(connectTo);
    }

    size_t staged() const { return stage.size() - stageOff; }

    // Appends to the stage. The bytes already read go before the buffer would
    // have to grow, so the stage stays within its limit plus one piece and
    // is never copied whole to a larger one.
    void stageAppend(const uint8_t* p, size_t n) {
        if (stageOff == stage.size()) {
            stage.clear();
            stageOff = 0;
        }
        if (stage.capacity() == 0) {
            // A body of a smaller declared length never needs more room.
            const size_t full = kStageLimit + CURL_MAX_WRITE_SIZE;
            const bool small = contentLength >= 0 && static_cast<uint64_t>(contentLength) < full;
            stage.reserve(small ? std::max(n, static_cast<size_t>(contentLength)) : full);
        }
        if (stageOff > 0 && stage.size() + n > stage.capacity()) {
            stage.erase(stage.begin(), stage.begin() + static_cast<std::ptrdiff_t>(stageOff));
            stageOff = 0;
        }
        stage.insert(stage.end(), p, p + n);
    }

    void detach() {
        if (slot && added) curl_multi_remove_handle(slot->multi, slot->easy);
        added = false;
    }

    // The pooled handle must not keep the call's jar, which may go before it,
    // nor send its cookies on a later call that names none. The engine is
    // switched off while the jar is still attached, so its cookies stay.
    void releaseCookies() {
        if (!slot || !cookiesAttached) return;
        curl_easy_setopt(slot->easy, CURLOPT_COOKIEFILE, nullptr);
        curl_easy_setopt(slot->easy, CURLOPT_SHARE, nullptr);
        cookiesAttached = false;
    }

    void markUploadDone() {
        if (uploadDone) return;
        uploadDone = true;
        uploadDoneAt = SteadyClock::now();
    }

    // Ends the call; the connection is pooled only after a complete exchange.
    void finish(Error err) {
        if (finished) return;
        detach();
        releaseCookies();
        // The handle outlives this call in the pool: it must not keep our buffer.
        if (slot) curl_easy_setopt(slot->easy, CURLOPT_ERRORBUFFER, nullptr);
        if (!err && slot) {
            headersDone = true;
            client->put(std::move(slot));
        }
        slot.reset();
        finished = true;
        finalErr = std::move(err);
    }
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->headersDone) return len;  // trailer fields are not passed on
    if (HasPrefix(line, "HTTP/")) {
        // A new status line: an interim answer or a redirect hop came before.
        t->header.Clear();
        t->status = 0;
        auto sp = line.find(' ');
        t->proto = std::string(line.substr(0, sp));
        // HTTP/2 has no reason phrase; the answer reads as over HTTP/1.1.
        const bool h2 = t->proto == "HTTP/2";
        if (h2) t->proto = "HTTP/2.0";
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            auto code = ParseInt(rest.substr(0, sp2), 10, 32);
            t->status = code.ok() ? static_cast<int>(*code) : 0;
            t->reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
            if (h2 && t->reason.empty()) t->reason = StatusText(t->status);
        }
        return len;
    }
    if (line.empty()) {
        if (t->status >= 200 &&
            !(t->client->opts.FollowRedirects && isRedirect(t->status) && t->header.Has("Location"))) {
            t->headersDone = true;
            std::string cl = t->header.Get("Content-Length");
            if (!cl.empty() && !t->header.Has("Transfer-Encoding")) {
                auto v = ParseInt(TrimSpace(cl), 10, 64);
                if (v.ok() && *v >= 0) t->contentLength = *v;
            }
        }
        return len;
    }
    if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding: dropped
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    t->headersDone = true;
    if (t->dstFilled > 0 && len > t->dst.size() - t->dstFilled && t->dst.size() >= kLargeRead) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t used = 0;
    if (t->dstFilled < t->dst.size()) {
        used = std::min(len, t->dst.size() - t->dstFilled);
        std::memcpy(t->dst.data() + t->dstFilled, data, used);
        t->dstFilled += used;
    }
    if (used == len) return len;
    if (used == 0 && t->staged() >= kStageLimit) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // handed to us again once unpaused
    }
    t->stageAppend(reinterpret_cast<const uint8_t*>(data) + used, len - used);
    return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->uploadErr) return CURL_READFUNC_ABORT;
    size_t cap = size * n;
    const int64_t declared = t->req.ContentLength;
    if (declared >= 0)
        cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), declared - t->sent));
    if (t->bodyEOF || cap == 0) {
        t->markUploadDone();
        return 0;
    }
    for (;;) {
        auto r = t->req.Body->Read({reinterpret_cast<uint8_t*>(buf), cap});
        if (r.n > 0) {
            t->sent += static_cast<int64_t>(r.n);
            if (r.err == io::ErrEOF) {
                t->bodyEOF = true;
            } else if (r.err) {
                t->uploadErr = r.err;  // reported after these bytes
            }
            if (t->bodyEOF && declared >= 0 && t->sent < declared) {
                t->uploadErr = Error::New("http: request body ended before its ContentLength");
            }
            // With a declared length the library asks for no more once it has
            // it, so the header wait starts with the last byte handed over.
            if (declared >= 0 && t->sent == declared) t->markUploadDone();
            return r.n;
        }
        if (r.err == io::ErrEOF) {
            if (declared >= 0 && t->sent < declared) {
                t->uploadErr = Error::New("http: request body ended before its ContentLength");
                return CURL_READFUNC_ABORT;
            }
            t->markUploadDone();
            return 0;
        }
        if (r.err) {
            t->uploadErr = r.err;
            return CURL_READFUNC_ABORT;
        }
    }
}

// The options every call of a client shares, set once per handle: they
// depend on the client's options alone, which never change.
void configureHandle(CURL* e, const ClientOptions& o) {
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(o.HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    long maxAge =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.IdleConnTimeout).count());
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, maxAge));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, toMillis(o.ExpectContinueTimeout));
    if (o.KeepAlive > Duration::zero()) {
        long secs = std::max<long>(
            1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(o.KeepAlive).count()));
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (o.FollowRedirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.MaxRedirects));
    }
    if (!o.ProxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");

    // TLS
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (o.TLS.InsecureSkipVerify) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!o.TLS.RootCAsPEM.empty()) {
        curl_blob blob{const_cast<char*>(o.TLS.RootCAsPEM.data()), o.TLS.RootCAsPEM.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    } else if (!o.TLS.RootCAFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, o.TLS.RootCAFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!o.TLS.CertPEM.empty() && !o.TLS.KeyPEM.empty()) {
        curl_blob cert{const_cast<char*>(o.TLS.CertPEM.data()), o.TLS.CertPEM.size(), CURL_BLOB_COPY};
        curl_blob key{const_cast<char*>(o.TLS.KeyPEM.data()), o.TLS.KeyPEM.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!o.TLS.CertFile.empty() && !o.TLS.KeyFile.empty()) {
        // By name: the library reads both files for every new connection.
        curl_easy_setopt(e, CURLOPT_SSLCERT, o.TLS.CertFile.c_str());
        curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(e, CURLOPT_SSLKEY, o.TLS.KeyFile.c_str());
        curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
}

// Sets the easy handle up for one call: every option a call may change is set
// again, to its value or back to the default. An error means the request
// cannot be made.
Error configure(Transfer& t) {
    CURL* e = t.slot->easy;
    const ClientOptions& o = t.client->opts;
    const ClientRequest& req = t.req;
    if (!t.slot->configured) {
        configureHandle(e, o);
        t.slot->configured = true;
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    // Back to a plain GET: clears the post, upload, HEAD and custom-method settings of the previous call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
    if (req.Cookies && req.Cookies->impl()->share) {
        // The jar's cookies go out with the call and those it is given are kept;
        // an empty file name switches the engine on without reading a file.
        curl_easy_setopt(e, CURLOPT_SHARE, req.Cookies->impl()->share);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        t.cookiesAttached = true;
    }

    const auto& u = t.parsed;
    std::string url = req.URL;
    if (!o.TLS.ServerName.empty()) {
        // Connect to the URL's host but speak TLS to ServerName.
        if (u.ok() && u->Scheme == "https" && u->Hostname() != o.TLS.ServerName) {
            std::string port = u->Port().empty() ? "443" : u->Port();
            std::string connectTo = o.TLS.ServerName + ":" + port + ":" + u->Hostname() + ":" + port;
            // The same URL with the server name and port for its host (after
            // any userinfo).
            const size_t sep = url.find("://");
            const size_t at = pathStart(url);
            if (sep != std::string::npos && at != std::string::npos) {
                const size_t hostAt = sep + 3;
                const size_t user = std::string_view(url).substr(hostAt, at - hostAt).rfind('@');
                const size_t keep = user == std::string_view::npos ? hostAt : hostAt + user + 1;
                url = url.substr(0, keep) + o.TLS.ServerName + ":" + port + url.substr(at);
            } else {
                vorex::URL v = *u;
                v.Host = o.TLS.ServerName + ":" + port;
                url = v.String();
            }
            t.connectTo = curl_slist_append(nullptr, connectTo.c_str());
            curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectTo);
            if (!req.Header.Has("Host"))
                t.headers = curl_slist_append(t.headers, ("Host: " + u->Host).c_str());
        }
    }
    // curl formats a URL's path and query through its own printf several
    // times per request (parsing, authentication, the request line), which
    // costs more than the rest of a small call. A target it would send
    // unchanged goes as the request target beside the bare origin instead.
    // Not through a proxy, which needs the absolute form, nor when redirects
    // are followed, which resolve against the whole URL, nor with a jar, whose
    // cookies are matched to the path.
    std::string_view target;
    if (!o.FollowRedirects && !ProxyMayApply(o) && !req.Cookies) target = plainTarget(url);
    CURLcode rc;
    if (!target.empty()) {
        const std::string origin = url.substr(0, url.size() - target.size()) + "/";
        rc = curl_easy_setopt(e, CURLOPT_URL, origin.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, std::string(target).c_str());
    } else {
        rc = curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, nullptr);
    }
    if (rc != CURLE_OK) return TransportError(t.op, t.url, "invalid URL", false);

    bool https = u.ok() ? u->Scheme == "https" : HasPrefix(ToLower(url), "https:");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     toMillis(o.ConnectTimeout + (https ? o.TLSHandshakeTimeout : Duration{0})));

    // Method and body
    const std::string method = ToUpper(req.Method.empty() ? "GET" : req.Method);
    bool bodyless =
        method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
    bool withHead = false;
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.Body && req.BodyInMemory && req.ContentLength > 0 && req.ContentLength <= kHeadBodyLimit) {
        // Read whole now, so that curl writes it with the head: one segment,
        // and one wake-up of the server instead of two.
        t.headBody.resize(static_cast<size_t>(req.ContentLength));
        auto r = io::ReadFull(*req.Body, t.headBody);
        t.sent = static_cast<int64_t>(r.n);
        if (r.err == io::ErrEOF || r.err == io::ErrUnexpectedEOF) {
            const Error short_ = Error::New("http: request body ended before its ContentLength");
            return TransportError(t.op, t.url, short_.Message(), false, short_);
        }
        if (r.err) return TransportError(t.op, t.url, r.err.Message(), false, r.err);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.headBody.data());
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        withHead = true;
        t.markUploadDone();
    } else if (req.Body || !bodyless) {
        // A body (or the empty body that POST, PUT and PATCH announce) goes up
        // through the read callback.
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        int64_t len = req.Body ? req.ContentLength : 0;
        if (len >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
        if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!req.Body) t.markUploadDone();

    // Header fields: the library adds none of its own that the caller did not ask for.
    curl_slist* h = t.headers;
    bool hasExpect = false, hasAccept = false, hasContentType = false;
    for (const auto& f : req.Header) {
        if (!ValidHeaderFieldName(f.Key)) continue;
        if (EqualFold(f.Key, "Expect")) hasExpect = true;
        if (EqualFold(f.Key, "Accept")) hasAccept = true;
        if (EqualFold(f.Key, "Content-Type")) hasContentType = true;
        if (EqualFold(f.Key, "Content-Length") || EqualFold(f.Key, "Transfer-Encoding")) continue;
        for (const auto& v : f.Values) {
            std::string line;
            line.reserve(f.Key.size() + 2 + v.size());
            line.append(f.Key);
            line.append(v.empty() ? ";" : ": ");
            const size_t at = line.size();
            line.append(v);
            for (size_t i = at; i < line.size(); ++i) {
                if (line[i] == '\r' || line[i] == '\n' || line[i] == '\0') line[i] = ' ';
            }
            h = curl_slist_append(h, line.c_str());
        }
    }
    if (!hasExpect) h = curl_slist_append(h, "Expect:");
    if (!hasAccept) h = curl_slist_append(h, "Accept:");
    // A posted body gets no content type the caller did not set.
    if (withHead && !hasContentType) h = curl_slist_append(h, "Content-Type:");
    t.headers = h;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return {};
}

Error transportErrorOf(Transfer& t, CURLcode code) {
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    bool timeout = code == CURLE_OPERATION_TIMEDOUT;
    return TransportError(t.op, t.url, text, timeout);
}

// The outcome of a transfer that curl reports as done.
Error doneError(Transfer& t, CURLcode result) {
    if (t.uploadErr) return TransportError(t.op, t.url, t.uploadErr.Message(), false, t.uploadErr);
    if (result == CURLE_OK) return {};
    return (t.headersDone && result == CURLE_PARTIAL_FILE) ? io::ErrUnexpectedEOF : transportErrorOf(t, result);
}

// Runs the transfer on the calling thread until `ready()` holds or the call
// ends. Waits on the socket in rounds of kPollInterval, so cancellation and the
// header deadline are seen within one round.
// One round of work on the transfer without waiting: true when the call
// ended or `ready()` holds.
template <typename Ready>
bool advance(Transfer& t, Ready ready) {
    if (t.finished) return true;
    CURLM* m = t.slot->multi;
    const Duration headerTimeout = t.client->opts.ResponseHeaderTimeout;
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
        t.finish(TransportError(t.op, t.url, curl_multi_strerror(mc), false));
        return true;
    }
    int q = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &q)) {
        if (msg->msg == CURLMSG_DONE) {
            t.finish(doneError(t, msg->data.result));
            return true;
        }
    }
    if (ready()) return true;
    if (t.watchCtx && t.ctx.Err()) {
        Error ce = t.ctx.Err();
        t.finish(TransportError(t.op, t.url, ce.Message(), false, ce));
        return true;
    }
    if (!t.headersDone && headerTimeout > Duration::zero() && t.uploadDone &&
        SteadyClock::now() - t.uploadDoneAt > headerTimeout) {
        t.finish(TransportError(t.op, t.url, "timeout awaiting response headers", true));
        return true;
    }
    return false;
}

template <typename Ready>
void pump(Transfer& t, Ready ready) {
    while (!advance(t, ready)) {
        curl_multi_poll(t.slot->multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
}

class ResponseBody final : public io::ReadCloser {
public:
    explicit ResponseBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    ~ResponseBody() override { ignoreError(Close(), "destructor"); }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (closed_) return {0, io::ErrClosedPipe};
        if (p.empty()) return {0, {}};
        Transfer& t = *t_;
        for (;;) {
            if (size_t k = std::min(p.size(), t.staged()); k > 0) {
                std::memcpy(p.data(), t.stage.data() + t.stageOff, k);
                t.stageOff += k;
                if (t.stageOff == t.stage.size()) {
                    t.stage.clear();
                    t.stageOff = 0;
                }
                return {k, {}};
            }
            if (t.finished) return {0, t.finalErr ? t.finalErr : io::ErrEOF};
            t.dst = p;
            t.dstFilled = 0;
            if (t.paused) {
                // curl hands the held-back piece to onWrite from inside this call.
                t.paused = false;
                curl_easy_pause(t.slot->easy, CURLPAUSE_CONT);
            }
            if (t.dstFilled == 0) pump(t, [&] { return t.dstFilled > 0 || t.staged() > 0; });
            size_t n = t.dstFilled;
            t.dst = {};
            t.dstFilled = 0;
            if (n > 0) return {n, {}};
        }
    }

    // Closing before the end drops the connection.
    Error Close() override {
        if (closed_) return {};
        closed_ = true;
        t_->finish(io::ErrClosedPipe);
        t_->stage = {};
        return {};
    }

private:
    std::shared_ptr<Transfer> t_;
    bool closed_ = false;
};

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    globalInit();
}

Client::~Client() {
    CloseIdleConnections();
}

const ClientOptions& Client::Options() const {
    return impl_->opts;
}

void Client::CloseIdleConnections() {
    IdleConns<Slot> drop;
    {
        std::lock_guard<std::mutex> l(impl_->mu);
        drop.swap(impl_->idle);
    }
}

namespace {

// A call set up and started: the request handed to curl, nothing waited for yet.
Result<std::shared_ptr<Transfer>> startTransfer(const std::shared_ptr<Client::Impl>& impl, const Context& ctx,
                                                ClientRequest req) {
    auto t = std::make_shared<Transfer>();
    t->client = impl;
    t->ctx = ctx;
    t->watchCtx = &ctx.Done() != &Context().Done();
    t->op = TransportOp(req.Method);
    // Only credentials in the URL need its redacted form for errors, which
    // takes the whole parse; otherwise scheme and authority do.
    const bool hasUser = req.URL.find('@') != std::string::npos;
    const size_t pathAt = pathStart(req.URL);
    std::string origin;
    if (hasUser || pathAt == std::string::npos) {
        t->parsed = ParseURL(req.URL);
        origin = originOf(t->parsed);
    } else {
        impl->parseOrigin(std::string_view(req.URL).substr(0, pathAt), t->parsed, origin);
    }
    t->url = t->parsed.ok() && hasUser ? t->parsed->Redacted() : req.URL;
    if (Error ce = ctx.Err()) return TransportError(t->op, t->url, ce.Message(), false, ce);
    t->slot = impl->take(origin);
    if (!t->slot->easy || !t->slot->multi)
        return TransportError(t->op, t->url, "cannot make a transfer", false);
    t->req = std::move(req);
    if (Error err = configure(*t)) return err;
    if (curl_multi_add_handle(t->slot->multi, t->slot->easy) != CURLM_OK)
        return TransportError(t->op, t->url, "cannot start a transfer", false);
    t->added = true;
    return t;
}

// What Do returns once the transfer's header is in or the call ended.
Result<ClientResponse> responseOf(const std::shared_ptr<Transfer>& t) {
    if (!t->headersDone) {
        Error err = t->finalErr;
        if (!err) err = TransportError(t->op, t->url, "no answer", false);
        return err;
    }
    ClientResponse resp;
    resp.StatusCode = t->status;
    resp.Status = std::to_string(t->status) + (t->reason.empty() ? "" : " " + t->reason);
    resp.Proto = t->proto;
    resp.Header = std::move(t->header);  // trailer fields are not collected, so the call needs it no more
    resp.ContentLength = t->contentLength;
    resp.Body = std::make_unique<ResponseBody>(t);
    return resp;
}

}  // namespace

Result<ClientResponse> Client::Do(const Context& ctx, ClientRequest req) {
    auto t = startTransfer(impl_, ctx, std::move(req));
    if (!t.ok()) return t.err();
    pump(**t, [&] { return (*t)->headersDone; });
    return responseOf(*t);
}

void DoConcurrently(std::span<ConcurrentRequest> requests,
                    const std::function<void(size_t, Result<ClientResponse>)>& onAnswer,
                    std::optional<SteadyClock::time_point> deadline, const std::function<void()>& onDeadline) {
    const size_t n = requests.size();
    std::vector<std::shared_ptr<Transfer>> ts(n);
    std::vector<bool> answered(n, false);
    size_t left = n;
    for (size_t i = 0; i < n; ++i) {
        auto t = startTransfer(requests[i].client->impl_, requests[i].ctx, std::move(requests[i].req));
        if (!t.ok()) {
            answered[i] = true;
            --left;
            onAnswer(i, t.err());
            continue;
        }
        ts[i] = std::move(*t);
    }
    std::vector<curl_waitfd> others;
    std::vector<size_t> otherIndex;       // the transfer of each entry of `others`
    std::vector<bool> quiet(n, false);    // its socket had nothing in the last wait
    while (left > 0) {
        // The first transfer still waiting is waited on through its own
        // multi handle (its sockets and timers); the others join by their
        // connection's socket, or wake the wait soon while they have none.
        // A transfer whose socket stayed quiet through a wait that ended
        // before its time is not worked on again until it has something.
        Transfer* lead = nullptr;
        long waitMs = static_cast<long>(kPollInterval.count());
        others.clear();
        otherIndex.clear();
        for (size_t i = 0; i < n; ++i) {
            if (answered[i]) continue;
            Transfer& t = *ts[i];
            if (quiet[i] && lead) {
                long ms = -1;
                curl_multi_timeout(t.slot->multi, &ms);
                if (ms != 0) {
                    if (ms > 0) waitMs = std::min(waitMs, ms);
                    others.push_back(curl_waitfd{t.slot->sock, CURL_WAIT_POLLIN, 0});
                    otherIndex.push_back(i);
                    continue;
                }
            }
            quiet[i] = false;
            if (advance(t, [&] { return t.headersDone; })) {
                answered[i] = true;
                --left;
                onAnswer(i, responseOf(ts[i]));
                continue;
            }
            if (!lead) {
                lead = &t;
                continue;
            }
            long ms = -1;
            curl_multi_timeout(t.slot->multi, &ms);
            if (ms >= 0) waitMs = std::min(waitMs, ms);
            const curl_socket_t fd = t.slot->sock;
            if (t.uploadDone && fd != CURL_SOCKET_BAD) {
                others.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
                otherIndex.push_back(i);
            } else {
                waitMs = std::min(waitMs, 1L);
            }
        }
        if (!lead) continue;
        if (deadline && onDeadline) {
            const auto now = SteadyClock::now();
            if (now >= *deadline) {
                deadline.reset();
                onDeadline();
                continue;
            }
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            waitMs = std::min(waitMs, static_cast<long>(rest));
        }
        int woken = 0;
        curl_multi_poll(lead->slot->multi, others.data(), static_cast<unsigned>(others.size()),
                        static_cast<int>(waitMs), &woken);
        // Only a wait that ended on some socket says the others' quiet ones
        // have nothing: after a time-out every transfer is worked on again.
        for (size_t k = 0; k < others.size(); ++k) quiet[otherIndex[k]] = woken > 0 && others[k].revents == 0;
    }
}

}  // namespace vorex::http
