#include "cmd/rest/client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/http/status.h"
#include "base/strings.h"

namespace vorex::rest {

namespace {

// At most this much of an error answer becomes the error's text.
constexpr int64_t kMaxErrorBody = 4096;

// How often the watchdog of a client looks for calls past their answer
// time-out: a small part of the time-out, at most a second.
Duration watchdogPeriod(Duration timeout) {
    return std::clamp<Duration>(timeout / 8, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

// What a firing time-out touches of a call; shared, since the watchdog may
// still hold it while the call ends.
struct Expiry {
    explicit Expiry(CancelFunc c) : cancel(std::move(c)) {}
    std::atomic<bool> fired{false};
    const CancelFunc cancel;
};

}  // namespace

// The calls of one client that wait for an answer, checked at a steady pace
// by one timer of the client's clock: arming and ending a call only touch a
// table, so no call starts or stops a timer of its own.
struct Client::Watchdog : std::enable_shared_from_this<Client::Watchdog> {
    Watchdog(Clock& c, Duration t) : clock(c), timeout(t), period(watchdogPeriod(t)) {}

    uint64_t add(std::shared_ptr<Expiry> e) {
        std::lock_guard<std::mutex> l(mu);
        uint64_t id = ++lastID;
        calls.emplace(id, Entry{clock.Monotonic() + timeout, std::move(e)});
        if (!armed && !closed) {
            armed = true;
            scheduleLocked();
        }
        return id;
    }
    void remove(uint64_t id) {
        std::lock_guard<std::mutex> l(mu);
        calls.erase(id);
    }
    void close() {
        std::lock_guard<std::mutex> l(mu);
        closed = true;
        timer.Stop();
    }

private:
    struct Entry {
        Clock::Monotime deadline;
        std::shared_ptr<Expiry> expiry;
    };

    void scheduleLocked() {
        std::weak_ptr<Watchdog> self = weak_from_this();
        timer = clock.AfterFunc(period, [self] {
            if (auto s = self.lock()) s->check();
        });
    }
    void check() {
        std::vector<std::shared_ptr<Expiry>> due;
        {
            std::lock_guard<std::mutex> l(mu);
            const auto now = clock.Monotonic();
            for (auto it = calls.begin(); it != calls.end();) {
                if (it->second.deadline <= now) {
                    due.push_back(std::move(it->second.expiry));
                    it = calls.erase(it);
                } else {
                    ++it;
                }
            }
            armed = !calls.empty() && !closed;
            if (armed) scheduleLocked();
        }
        for (auto& e : due) {
            e->fired = true;
            e->cancel();
        }
    }

    Clock& clock;
    const Duration timeout;
    const Duration period;
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> calls;  // guarded by mu
    uint64_t lastID = 0;                        // guarded by mu
    bool armed = false;                         // guarded by mu: the check timer is pending
    bool closed = false;                        // guarded by mu
    Timer timer;                                // guarded by mu
};

namespace {

// The answer time-out of one call: armed once the request body has gone out,
// it cancels the call's context when the watchdog finds it overdue.
struct AnswerWatch {
    AnswerWatch(std::shared_ptr<Client::Watchdog> w, Duration d, CancelFunc cancelCall)
        : dog(std::move(w)), timeout(d), expiry(std::make_shared<Expiry>(std::move(cancelCall))) {}
    ~AnswerWatch() { stop(); }

    void arm() {
        if (!dog || timeout <= Duration::zero()) return;
        std::lock_guard<std::mutex> l(mu);
        if (armed || stopped) return;
        armed = true;
        id = dog->add(expiry);
    }
    void stop() {
        std::lock_guard<std::mutex> l(mu);
        stopped = true;
        if (armed) dog->remove(id);
        armed = false;
    }
    bool fired() const { return expiry->fired; }

    const std::shared_ptr<Client::Watchdog> dog;
    const Duration timeout;
    const std::shared_ptr<Expiry> expiry;
    std::mutex mu;
    bool armed = false;    // guarded by mu
    bool stopped = false;  // guarded by mu
    uint64_t id = 0;       // guarded by mu
};

// The caller's body, watched for its end so the answer time-out starts then.
class WatchedBody final : public io::Reader {
public:
    WatchedBody(io::Reader& r, int64_t declared, AnswerWatch& w) : r_(r), declared_(declared), w_(w) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        auto r = r_.Read(p);
        sent_ += static_cast<int64_t>(r.n);
        if (r.err || (declared_ >= 0 && sent_ >= declared_)) w_.arm();
        return r;
    }

private:
    io::Reader& r_;
    const int64_t declared_;
    AnswerWatch& w_;
    int64_t sent_ = 0;
};

}  // namespace

// Everything one call needs until its reply is closed.
struct CallState {
    CallState(std::shared_ptr<Client::Watchdog> dog, Duration timeout, Context c, CancelFunc cancelCall)
        : ctx(std::move(c)), watch(std::move(dog), timeout, std::move(cancelCall)) {}
    ~CallState() { cancel(); }

    // Cancels the call's context (the one function, shared with the watchdog).
    void cancel() const { watch.expiry->cancel(); }

    Context ctx;
    AnswerWatch watch;
    std::unique_ptr<WatchedBody> body;
    std::string op;
    std::string url;
};

namespace {

// The failure of an exchange as the caller sees it: a NetworkError, saying so
// when it was the answer time-out that ended the call.
Error networkErrorOf(const CallState& cs, const Error& err) {
    if (cs.watch.fired()) {
        return NetworkError(http::TransportError(
            cs.op, cs.url, "no answer within " + DurationString(cs.watch.timeout), true));
    }
    if (err.As<NetworkError>()) return err;
    return NetworkError(err);
}

// A read failure of a reply: transport failures and the time-out are network
// errors; a short body and the like pass unchanged.
Error replyReadError(const CallState& cs, const Error& err) {
    if (!err || err == io::ErrEOF) return err;
    if (cs.watch.fired() || http::IsTransportError(err)) return networkErrorOf(cs, err);
    return err;
}

class ReplyBody final : public io::ReadCloser {
public:
    ReplyBody(std::shared_ptr<CallState> cs, std::unique_ptr<io::ReadCloser> body)
        : cs_(std::move(cs)), body_(std::move(body)) {}
    ~ReplyBody() override { ignoreError(Close(), "destructor"); }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (!body_) return {0, io::ErrClosedPipe};
        auto r = body_->Read(p);
        r.err = replyReadError(*cs_, r.err);
        return r;
    }
    Error Close() override {
        if (!body_) return {};
        // A reply closed before its end stops its transfer at once, instead
        // of when the server next sends something. Closing then waits until
        // the request body is no longer read, so the call state may go after it.
        cs_->cancel();
        ignoreError(body_->Close(), "the reply is done with");
        body_.reset();
        cs_->watch.stop();
        cs_.reset();
        return {};
    }

private:
    std::shared_ptr<CallState> cs_;
    std::unique_ptr<io::ReadCloser> body_;
};

int64_t inMemoryLength(io::Reader* body) {
    if (auto* br = dynamic_cast<io::BytesReader*>(body)) return static_cast<int64_t>(br->Len());
    if (auto* bb = dynamic_cast<io::BytesBuffer*>(body)) return static_cast<int64_t>(bb->Len());
    return -1;
}

}  // namespace

bool isNetworkError(const Error& err) {
    if (!err) return false;
    if (err.As<NetworkError>()) return true;
    return err.Message() == errInstanceIDMismatch.Message();
}

http::ClientOptions newCustomDialContext(Duration timeout) {
    http::ClientOptions o;
    o.ConnectTimeout = timeout;
    o.KeepAlive = timeout;
    o.TLSHandshakeTimeout = std::chrono::seconds(30);
    o.ExpectContinueTimeout = std::chrono::seconds(10);
    o.ResponseHeaderTimeout = Duration{0};
    o.IdleConnTimeout = std::chrono::seconds(60);
    o.MaxIdleConnsPerHost = 256;
    o.FollowRedirects = false;
    o.ProxyFromEnvironment = true;
    return o;
}

Client::Client(const URL& url, http::ClientOptions httpOptions, TokenFunc tokenFn, ClientOptions options)
    : httpClient(std::move(httpOptions)),
      url_(url),
      base_(std::string(TrimSuffix(url.String(), "/"))),
      newAuthToken(std::move(tokenFn)),
      opts_(options),
      clock_(options.clock ? *options.clock : realClock()) {
    if (http::PlainClient::Serves(httpClient.Options(), base_ + "/"))
        plainClient = std::make_unique<http::PlainClient>(httpClient.Options());
    httpIdleConnsCloser = [this] {
        httpClient.CloseIdleConnections();
        if (plainClient) plainClient->CloseIdleConnections();
    };
    if (opts_.answerTimeout > Duration::zero())
        watchdog_ = std::make_shared<Watchdog>(clock_, opts_.answerTimeout);
}

Client::~Client() {
    if (watchdog_) watchdog_->close();
}

Result<std::unique_ptr<Client>> Client::NewClient(const URL& url, std::optional<http::ClientTLSConfig> tls,
                                                  Duration timeout, TokenFunc newAuthToken,
                                                  ClientOptions options) {
    http::ClientOptions ho = newCustomDialContext(timeout);
    ho.ProxyFromEnvironment = options.proxyFromEnvironment;
    if (tls) ho.TLS = std::move(*tls);
    return std::unique_ptr<Client>(new Client(url, std::move(ho), std::move(newAuthToken), options));
}

void Client::Close() {
    httpIdleConnsCloser();
}

Result<std::unique_ptr<io::ReadCloser>> Client::Call(std::string_view method, const Values* values,
                                                     io::Reader* body, int64_t length, Reply reply) {
    return CallWithContext(Context::Background(), method, values, body, length, reply);
}

Result<std::unique_ptr<io::ReadCloser>> Client::CallWithContext(const Context& ctx, std::string_view method,
                                                                const Values* values, io::Reader* body,
                                                                int64_t length, Reply reply) {
    auto [cs, req] = prepare(ctx, method, values, body, length);
    if (plainClient) return answerOf(cs, plainClient->Do(cs->ctx, std::move(req)), reply);
    return answerOf(cs, httpClient.Do(cs->ctx, std::move(req)), reply);
}

void Client::CallConcurrently(std::span<const ConcurrentCall> calls,
                              const std::function<void(size_t, Result<std::unique_ptr<io::ReadCloser>>)>& onAnswer,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              const std::function<void()>& onDeadline) {
    std::vector<std::shared_ptr<CallState>> states;
    states.reserve(calls.size());
    // The calls of lean clients and of the others go in two groups, each side
    // by side (in a cluster every node is reached the same way, so one of
    // them is empty); the deadline is the same for both, and fires once.
    std::vector<http::PlainConcurrentRequest> plain;
    std::vector<http::ConcurrentRequest> other;
    std::vector<size_t> plainAt, otherAt;  // the call of each request
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        auto [cs, req] = c.client->prepare(Context::Background(), c.method, c.values, c.body, c.length);
        if (c.client->plainClient) {
            plain.push_back(http::PlainConcurrentRequest{c.client->plainClient.get(), cs->ctx, std::move(req)});
            plainAt.push_back(i);
        } else {
            other.push_back(http::ConcurrentRequest{&c.client->httpClient, cs->ctx, std::move(req)});
            otherAt.push_back(i);
        }
        states.push_back(std::move(cs));
    }
    bool deadlineFired = false;
    std::function<void()> fire;
    if (onDeadline) {
        fire = [&] {
            if (deadlineFired) return;
            deadlineFired = true;
            onDeadline();
        };
    }
    auto answer = [&](const std::vector<size_t>& at) {
        return [&](size_t k, Result<http::ClientResponse> resp) {
            const size_t i = at[k];
            onAnswer(i, answerOf(states[i], std::move(resp), Reply::Bounded));
        };
    };
    if (!plain.empty()) http::DoConcurrently(plain, answer(plainAt), deadline, fire);
    if (!other.empty()) {
        http::DoConcurrently(other, answer(otherAt), deadlineFired ? decltype(deadline){} : deadline, fire);
    }
}

std::pair<std::shared_ptr<CallState>, http::ClientRequest> Client::prepare(const Context& ctx,
                                                                          std::string_view method,
                                                                          const Values* values, io::Reader* body,
                                                                          int64_t length) {
    std::string target =
        base_ + "/" + std::string(method) + "?" + (values ? values->Encode() : std::string());

    auto [callCtx, cancel] = WithCancel(ctx);
    auto cs =
        std::make_shared<CallState>(watchdog_, opts_.answerTimeout, std::move(callCtx), std::move(cancel));
    cs->op = "Post";
    cs->url = target;

    http::ClientRequest req;
    req.Method = "POST";
    req.URL = target;
    req.Header.Set("Authorization", "Bearer " + (newAuthToken ? newAuthToken() : std::string()));
    req.Header.Set("X-Vorex-Time", FormatRFC3339(clock_.Now()));
    if (body) {
        const int64_t inMemory = inMemoryLength(body);
        int64_t declared = length > 0 ? length : inMemory;
        req.ContentLength = declared;
        req.BodyInMemory = inMemory >= 0;
        cs->body = std::make_unique<WatchedBody>(*body, declared, cs->watch);
        req.Body = cs->body.get();
        if (declared == 0) cs->watch.arm();
    } else {
        cs->watch.arm();
    }
    return {std::move(cs), std::move(req)};
}

Result<std::unique_ptr<io::ReadCloser>> Client::answerOf(const std::shared_ptr<CallState>& cs,
                                                         Result<http::ClientResponse> resp, Reply reply) {
    if (!resp.ok()) return networkErrorOf(*cs, resp.err());

    if (resp->StatusCode == http::StatusOK) {
        if (reply == Reply::Stream) cs->watch.stop();
        return std::unique_ptr<io::ReadCloser>(std::make_unique<ReplyBody>(cs, std::move(resp->Body)));
    }

    ReplyBody errBody(cs, std::move(resp->Body));
    io::LimitedReader limited(errBody, kMaxErrorBody);
    std::vector<uint8_t> text;
    Error readErr = io::ReadAllInto(limited, text);
    // The rest of the answer is read and dropped, so the connection can be reused.
    ignoreError(io::Copy(io::Discard, errBody).err, "draining an error answer");
    ignoreError(errBody.Close(), "done with the error answer");
    if (readErr) return readErr;
    if (!text.empty()) return Error::New(std::string(text.begin(), text.end()));
    std::string status = resp->Status;
    if (status.find(' ') == std::string::npos) status = http::StatusLine(resp->StatusCode);
    return Error::New(status);
}

}  // namespace vorex::rest
