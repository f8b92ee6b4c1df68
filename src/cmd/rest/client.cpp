#include "cmd/rest/client.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes_buffer.h"
#include "base/bytes_reader.h"
#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"

namespace vorex::rest {

namespace {

// At most this much of an error answer becomes the error's text.
constexpr int64_t kMaxErrorBody = 4096;

// How often the watchdog of a client looks for calls past their time-outs: a
// small part of the shortest, at most a second.
Duration watchdogPeriod(Duration answerTimeout, const std::optional<LivenessProbe>& probe) {
    Duration shortest = std::chrono::seconds(8);
    if (answerTimeout > Duration::zero()) shortest = std::min(shortest, answerTimeout);
    if (probe && probe->suspectAfter > Duration::zero()) shortest = std::min(shortest, probe->suspectAfter);
    return std::clamp<Duration>(shortest / 8, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

// A call that is not waiting on its node (between reads of its reply).
constexpr int64_t kNotWaiting = INT64_MIN;

int64_t ticksOf(Clock::Monotime t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
}

// What a firing time-out touches of a call; shared, since the watchdog may
// still hold it while the call ends.
struct Expiry {
    explicit Expiry(CancelFunc c) : cancel(std::move(c)) {}
    // Since when (monotonic ticks) the call has been waiting on the node, or
    // kNotWaiting.
    std::atomic<int64_t> waitingSince{kNotWaiting};
    std::atomic<bool> fired{false};
    std::string reason;  // written once, before `fired`
    const CancelFunc cancel;

    void fire(std::string why) {
        if (fired) return;
        reason = std::move(why);
        fired = true;
        cancel();
    }
};

}  // namespace

// What the clients of one node (host and port: its drives, its lock table,
// its peer service) know of whether it answers at all. The first client
// whose liveness question goes unanswered marks the node hung and fails the
// waiting calls of every client of the node; while it is hung, calls fail at
// once, and each call that finds it so may ask again (one question at a
// time, at most one per suspectAfter), until an answer clears the mark.
struct HostLiveness {
    std::mutex mu;
    bool hung = false;     // guarded by mu
    bool probing = false;  // guarded by mu: a question is out
    // When the last question went out (monotonic ticks of its asker's clock).
    std::optional<int64_t> probedAt;                  // guarded by mu
    std::vector<std::weak_ptr<Client::Watchdog>> dogs;  // guarded by mu

    std::atomic<bool> hungFlag{false};  // `hung`, read without the lock

    // The record of `host`, shared while any client of it lives.
    static std::shared_ptr<HostLiveness> Of(const std::string& host) {
        static std::mutex registryMu;
        static std::unordered_map<std::string, std::weak_ptr<HostLiveness>> registry;
        std::lock_guard<std::mutex> l(registryMu);
        for (auto it = registry.begin(); it != registry.end();) {
            it = it->second.expired() ? registry.erase(it) : std::next(it);
        }
        auto& slot = registry[host];
        auto h = slot.lock();
        if (!h) {
            h = std::make_shared<HostLiveness>();
            slot = h;
        }
        return h;
    }
};

// The calls of one client that wait for an answer, checked at a steady pace
// by one timer of the client's clock: arming and ending a call only touch a
// table, so no call starts or stops a timer of its own. With a liveness
// probe it also asks the node, from a task of its own, whether it answers at all.
struct Client::Watchdog : std::enable_shared_from_this<Client::Watchdog> {
    Watchdog(Clock& c, Duration t, std::optional<LivenessProbe> p, std::function<Error(const Context&)> ask,
             std::shared_ptr<HostLiveness> h)
        : clock(c),
          timeout(t),
          probe(std::move(p)),
          askNode(std::move(ask)),
          host(std::move(h)),
          period(watchdogPeriod(t, probe)) {}

    static constexpr Clock::Monotime kNoDeadline = Clock::Monotime::max();

    // Joins the clients of the node; after construction.
    void join() {
        if (!host) return;
        std::lock_guard<std::mutex> l(host->mu);
        host->dogs.push_back(weak_from_this());
    }

    // `watched`: a call the probe looks after (not the probe's own).
    uint64_t add(std::shared_ptr<Expiry> e, bool watched) {
        std::lock_guard<std::mutex> l(mu);
        uint64_t id = ++lastID;
        calls.emplace(id, Entry{kNoDeadline, watched, std::move(e)});
        if (!armed && !closed) {
            armed = true;
            scheduleLocked();
        }
        return id;
    }
    // The answer time-out of call `id` starts now.
    void startAnswerTimeout(uint64_t id) {
        if (timeout <= Duration::zero()) return;
        std::lock_guard<std::mutex> l(mu);
        if (auto it = calls.find(id); it != calls.end()) it->second.deadline = clock.Monotonic() + timeout;
    }
    // A streamed reply: no answer time-out from now on.
    void endAnswerTimeout(uint64_t id) {
        std::lock_guard<std::mutex> l(mu);
        if (auto it = calls.find(id); it != calls.end()) it->second.deadline = kNoDeadline;
    }
    void remove(uint64_t id) {
        std::lock_guard<std::mutex> l(mu);
        calls.erase(id);
    }
    // Stops the checks and waits for a running question (its own time-out
    // bounds it; closing cuts it short).
    void close() {
        CancelFunc cancelProbe;
        {
            std::lock_guard<std::mutex> l(mu);
            closed = true;
            timer.Stop();
            cancelProbe = probeCancel;
        }
        if (cancelProbe) cancelProbe();
        probes.Wait();
    }
    int64_t now() const { return ticksOf(clock.Monotonic()); }

    // The node is taken to be hung: the error of a call made now (which may
    // have the node asked again); none when it is not.
    Error hungError() {
        if (!host || !host->hungFlag.load()) return {};
        maybeProbe(now());
        return Error::New("the node answers no liveness check");
    }

    // Fails every watched call waiting on the node since `askedAt` or before.
    void failWaiting(int64_t askedAt, const std::string& why) {
        std::vector<std::shared_ptr<Expiry>> due;
        {
            std::lock_guard<std::mutex> l(mu);
            for (auto it = calls.begin(); it != calls.end();) {
                const int64_t since = it->second.expiry->waitingSince.load();
                if (it->second.watched && since != kNotWaiting && since <= askedAt) {
                    due.push_back(std::move(it->second.expiry));
                    it = calls.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& e : due) e->fire(why);
    }

private:
    struct Entry {
        Clock::Monotime deadline;
        bool watched;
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
        bool suspect = false;
        int64_t now = 0;
        {
            std::lock_guard<std::mutex> l(mu);
            const auto at = clock.Monotonic();
            now = ticksOf(at);
            for (auto it = calls.begin(); it != calls.end();) {
                if (it->second.deadline <= at) {
                    due.push_back(std::move(it->second.expiry));
                    it = calls.erase(it);
                    continue;
                }
                const int64_t since = it->second.expiry->waitingSince.load();
                if (probe && it->second.watched && since != kNotWaiting &&
                    now - since >= probe->suspectAfter.count()) {
                    suspect = true;
                }
                ++it;
            }
            armed = !calls.empty() && !closed;
            if (armed) scheduleLocked();
        }
        const std::string why = "no answer within " + DurationString(timeout);
        for (auto& e : due) e->fire(why);
        if (suspect) maybeProbe(now);
    }

    // Asks the node unless a question is out or went out less than
    // suspectAfter ago.
    void maybeProbe(int64_t now) {
        if (!probe || !host) return;
        {
            std::lock_guard<std::mutex> h(host->mu);
            if (host->probing || (host->probedAt && now - *host->probedAt < probe->suspectAfter.count())) return;
            host->probing = true;
            host->probedAt = now;
        }
        std::lock_guard<std::mutex> l(mu);
        if (closed) {
            std::lock_guard<std::mutex> h(host->mu);
            host->probing = false;
            return;
        }
        auto [ctx, cancel] = WithTimeout(Context::Background(), probe->timeout, clock);
        probeCancel = cancel;
        probes.Add(1);
        std::shared_ptr<Watchdog> self = shared_from_this();
        try {
            go([self, ctx = std::move(ctx), cancel = std::move(cancel), now] {
                Error err = self->askNode(ctx);
                cancel();
                self->probed(now, err);
                self->probes.Done();
            });
        } catch (...) {
            // No task for the question: the calls keep their answer time-out.
            probeCancel = nullptr;
            probes.Done();
            std::lock_guard<std::mutex> h(host->mu);
            host->probing = false;
        }
    }
    // The question put at `askedAt` came back with `err`: without an answer
    // the node is hung, and every watched call of its clients waiting on it
    // since before the question fails.
    void probed(int64_t askedAt, const Error& err) {
        {
            std::lock_guard<std::mutex> l(mu);
            probeCancel = nullptr;
        }
        std::vector<std::shared_ptr<Watchdog>> dogs;
        {
            std::lock_guard<std::mutex> h(host->mu);
            host->probing = false;
            host->hung = static_cast<bool>(err);
            host->hungFlag = host->hung;
            if (err) {
                for (auto& w : host->dogs) {
                    if (auto d = w.lock()) dogs.push_back(std::move(d));
                }
            }
            std::erase_if(host->dogs, [](const auto& w) { return w.expired(); });
        }
        if (!err) return;
        const std::string why = "no answer within " + DurationString(probe->suspectAfter) +
                                ", nor to a liveness check within " + DurationString(probe->timeout) + ": " +
                                err.Message();
        for (auto& d : dogs) d->failWaiting(d.get() == this ? askedAt : d->now(), why);
    }

    Clock& clock;
    const Duration timeout;
    const std::optional<LivenessProbe> probe;
    const std::function<Error(const Context&)> askNode;
    const std::shared_ptr<HostLiveness> host;  // null without a probe
    const Duration period;
    WaitGroup probes;  // the running question
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> calls;  // guarded by mu
    uint64_t lastID = 0;                        // guarded by mu
    bool armed = false;                         // guarded by mu: the check timer is pending
    bool closed = false;                        // guarded by mu
    CancelFunc probeCancel;                     // guarded by mu
    Timer timer;                                // guarded by mu
};

namespace {

// The time-outs of one call: registered when the call starts; the answer
// time-out is armed once the request body has gone out, and the watchdog
// cancels the call's context when it finds the call overdue.
struct AnswerWatch {
    AnswerWatch(std::shared_ptr<Client::Watchdog> w, Duration d, CancelFunc cancelCall)
        : dog(std::move(w)), timeout(d), expiry(std::make_shared<Expiry>(std::move(cancelCall))) {}
    ~AnswerWatch() { stop(); }

    // The call starts: it waits on the node (to connect and send) from now.
    void begin(bool watched) {
        if (!dog) return;
        waiting();
        std::lock_guard<std::mutex> l(mu);
        if (registered || stopped) return;
        registered = true;
        id = dog->add(expiry, watched);
    }
    // The node took more of the body.
    void progress() {
        if (dog) waiting();
    }
    // The body is out: the answer time-out starts.
    void arm() {
        if (!dog) return;
        waiting();
        std::lock_guard<std::mutex> l(mu);
        if (armed || stopped || !registered) return;
        armed = true;
        dog->startAnswerTimeout(id);
    }
    // The answer header is in; with `streamed` no answer time-out applies to
    // the body. Reads of the body count as waits on the node.
    void answered(bool streamed) {
        if (!dog) return;
        expiry->waitingSince = kNotWaiting;
        if (!streamed) return;
        std::lock_guard<std::mutex> l(mu);
        if (registered && !stopped) dog->endAnswerTimeout(id);
    }
    void readStarts() {
        if (dog) waiting();
    }
    void readEnds() {
        if (dog) expiry->waitingSince = kNotWaiting;
    }
    void stop() {
        std::lock_guard<std::mutex> l(mu);
        stopped = true;
        if (registered) dog->remove(id);
        registered = false;
    }
    bool fired() const { return expiry->fired; }
    const std::string& reason() const { return expiry->reason; }

    const std::shared_ptr<Client::Watchdog> dog;
    const Duration timeout;
    const std::shared_ptr<Expiry> expiry;
    std::mutex mu;
    bool registered = false;  // guarded by mu
    bool armed = false;       // guarded by mu
    bool stopped = false;     // guarded by mu
    uint64_t id = 0;          // guarded by mu

private:
    void waiting() { expiry->waitingSince = dog->now(); }
};

// The caller's body, watched for its end so the answer time-out starts then.
class WatchedBody final : public io::Reader {
public:
    WatchedBody(io::Reader& r, int64_t declared, AnswerWatch& w) : r_(r), declared_(declared), w_(w) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        w_.progress();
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
// when it was a time-out of this client that ended the call.
Error networkErrorOf(const CallState& cs, const Error& err) {
    if (cs.watch.fired()) return NetworkError(http::TransportError(cs.op, cs.url, cs.watch.reason(), true));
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
        cs_->watch.readStarts();
        auto r = body_->Read(p);
        cs_->watch.readEnds();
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
    if (opts_.answerTimeout > Duration::zero() || opts_.probe) {
        std::shared_ptr<HostLiveness> host;
        if (opts_.probe) host = HostLiveness::Of(url.Scheme + "://" + url.Host);
        watchdog_ = std::make_shared<Watchdog>(
            clock_, opts_.answerTimeout, opts_.probe, [this](const Context& ctx) { return askLiveness(ctx); },
            std::move(host));
        watchdog_->join();
    }
}

Error Client::askLiveness(const Context& ctx) {
    io::BytesReader body(std::span<const uint8_t>(opts_.probe->body.data(), opts_.probe->body.size()));
    io::Reader* b = opts_.probe->body.empty() ? nullptr : &body;
    const auto length = static_cast<int64_t>(opts_.probe->body.size());
    auto [cs, req] = prepare(ctx, opts_.probe->method, nullptr, b, length, true);
    auto r = answerOf(cs, plainClient ? plainClient->Do(cs->ctx, std::move(req)) : httpClient.Do(cs->ctx, std::move(req)),
                      Reply::Bounded);
    if (r.ok()) {
        // The answer is what counts, not what it says.
        http::DrainBody(r->get());
        return {};
    }
    if (isNetworkError(r.err())) return r.err();
    return {};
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
    if (watchdog_) {
        if (Error err = watchdog_->hungError()) {
            return NetworkError(http::TransportError("Post", base_ + "/" + std::string(method), err.Message(), true));
        }
    }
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
    std::vector<std::pair<size_t, Error>> hung;  // calls to nodes taken to be hung, answered at once
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        if (c.client->watchdog_) {
            if (Error err = c.client->watchdog_->hungError()) {
                hung.emplace_back(i, NetworkError(http::TransportError("Post", c.client->base_ + "/" + std::string(c.method),
                                                                       err.Message(), true)));
                states.push_back(nullptr);
                continue;
            }
        }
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
    for (auto& [i, err] : hung) onAnswer(i, std::move(err));
    if (!plain.empty()) http::DoConcurrently(plain, answer(plainAt), deadline, fire);
    if (!other.empty()) {
        http::DoConcurrently(other, answer(otherAt), deadlineFired ? decltype(deadline){} : deadline, fire);
    }
}

std::pair<std::shared_ptr<CallState>, http::ClientRequest> Client::prepare(const Context& ctx,
                                                                          std::string_view method,
                                                                          const Values* values, io::Reader* body,
                                                                          int64_t length, bool liveness) {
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
    cs->watch.begin(!liveness);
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

    cs->watch.answered(resp->StatusCode == http::StatusOK && reply == Reply::Stream);
    if (resp->StatusCode == http::StatusOK) {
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
