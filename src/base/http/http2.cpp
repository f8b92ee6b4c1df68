// The HTTP/2 connection server over libnghttp2. The library owns the framing,
// flow control and header compression; this file owns the streams' hand-over
// to handlers. The library's session and the connection are driven under the
// session lock: by the connection's thread, which lets go of it only while it
// waits or runs handlers itself, or by a handler that finished on a task and
// found it free, which then sends its own answer (and whatever else is ready)
// instead of waking the thread, or by a stand-in task while the connection's
// thread runs handlers. Handlers meet the session otherwise only through each stream's
// buffers, under the connection's mutex, and wake the thread through an
// eventfd.
#include "base/http/http2.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/http/answer_head.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"

namespace vorex::http {

namespace {

using Clock = std::chrono::steady_clock;

// One read from the connection; a TLS read returns one record (16 KiB) at most.
constexpr size_t kReadChunk = 64 * 1024;
// Frames are collected up to this much before one write to the connection.
constexpr size_t kFlushAt = 256 * 1024;
// Answer bytes a handler's writer keeps before the first hand-over: an answer
// that fits goes out with an exact Content-Length in one piece.
constexpr size_t kWriterBuf = 16 * 1024;
// A write of at least this much is lent to the connection, not copied: the
// writer waits until the connection has taken it (and sends it itself when
// the connection is free), as a write to an HTTP/1.1 connection waits.
constexpr size_t kLendAt = 64 * 1024;
// Decrypted records read in one go before the answers get their turn.
constexpr int kReadsPerTurn = 16;
// How long whole requests that came together may wait for the connection's
// thread, which runs them one after another, before the ones not started yet
// go to tasks (a handler that takes long must not hold back the others).
constexpr auto kQueuedWait = std::chrono::milliseconds(5);
// From this many whole requests at once, a helper task takes its share of
// them, so that one connection's requests do not all wait for one thread.
constexpr size_t kHelperAt = 4;
// The size a header list is counted at: each field costs its name and value
// and this much besides (the standard's accounting).
constexpr size_t kFieldOverhead = 32;

bool isConnectionSpecific(std::string_view lowerName) {
    return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
           lowerName == "transfer-encoding" || lowerName == "upgrade";
}

// An answer's header as the library takes it: ":status" and its code, then
// each field's lower-case name and cleaned value, all in one text (one
// allocation, not two per field); `ends` holds where each piece ends.
struct answerFields {
    std::string text;
    std::vector<uint32_t> ends;

    // `name` is lower-case already.
    void add(std::string_view name, std::string_view value) {
        text.append(name);
        ends.push_back(static_cast<uint32_t>(text.size()));
        const size_t at = text.size();
        text.append(value);
        for (size_t i = at; i < text.size(); ++i) {
            if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') text[i] = ' ';
        }
        ends.push_back(static_cast<uint32_t>(text.size()));
    }
    // The pairs as the library's records, pointing into `text`.
    void fill(std::vector<nghttp2_nv>& nva) {
        nva.clear();
        auto* base = reinterpret_cast<uint8_t*>(text.data());
        uint32_t at = 0;
        for (size_t i = 0; i + 1 < ends.size(); i += 2) {
            nva.push_back({base + at, base + ends[i], ends[i] - at, ends[i + 1] - ends[i], NGHTTP2_NV_FLAG_NONE});
            at = ends[i + 1];
        }
    }
};

struct connState;

// A first-in first-out queue of pieces that, unlike std::deque, allocates
// nothing until the first piece comes (most streams have no body to queue).
template <typename T>
class pieceQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    T& front() { return items_[head_]; }
    template <typename... A>
    void emplace_back(A&&... a) {
        items_.emplace_back(std::forward<A>(a)...);
    }
    void push_back(T v) { items_.push_back(std::move(v)); }
    void pop_front() {
        items_[head_] = T{};
        if (++head_ == items_.size()) {
            clear();
        } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
            // A queue that never runs empty drops its taken pieces now and then.
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return items_.end(); }

private:
    std::vector<T> items_;
    size_t head_ = 0;
};

// A piece of an answer: bytes of its own, or a writer's bytes it lent and
// waits for (see h2Writer::lend).
struct outPiece {
    std::vector<uint8_t> owned;
    std::span<const uint8_t> lent;
    bool isLent() const { return !lent.empty(); }
    const uint8_t* data() const { return isLent() ? lent.data() : owned.data(); }
    size_t size() const { return isLent() ? lent.size() : owned.size(); }
};

// One request stream. Fields are grouped by who touches them.
struct stream2 {
    explicit stream2(int32_t i) : id(i) {}
    const int32_t id;

    // The connection's thread only, until the handler starts; then the
    // handler's (Request) alone.
    Request req;
    std::string method, path, authority, hostField;
    std::vector<std::string> cookies;
    size_t headerBytes = 0;
    size_t headerFields = 0;
    bool tooLarge = false;   // the header list broke a bound: answered 431
    bool badExpect = false;  // an expectation other than 100-continue: 417
    bool refused = false;    // refused before a handler ran
    bool started = false;    // a handler runs (or ran) for it
    CancelFunc cancel;       // the request context's, set before the handler starts

    // Guarded by connState::mu.
    pieceQueue<std::vector<uint8_t>> in;  // request body not yet read, its front from inOff
    size_t inOff = 0;
    size_t inBytes = 0;
    bool inEOF = false;  // the client ended the body
    Error inErr;         // the body cannot be read on (a reset, the connection's end, a time-out)
    bool bodyClosed = false;
    size_t toConsume = 0;  // body bytes read, not yet given back to the client's windows
    bool expect100 = false;
    bool continueWanted = false;
    bool continueSent = false;
    bool answerReady = false;  // the writer fixed status and header
    bool answerSubmitted = false;
    bool answerHasBody = true;
    answerFields answer;
    pieceQueue<outPiece> out;  // answer bytes the client has not taken, its front from outOff
    size_t outOff = 0;
    size_t outBytes = 0;
    size_t lentBytes = 0;   // of outBytes, those lent by the writer (not in connState::outTotal)
    bool outEOF = false;    // the handler finished its answer
    bool deferred = false;  // the library waits for answer bytes
    bool resetWanted = false;
    uint32_t resetCode = NGHTTP2_NO_ERROR;
    bool closed = false;           // the stream is over (answered in full, reset, or the connection ended)
    bool dirty = false;            // on connState::dirty
    std::condition_variable inCv;  // body bytes arrived, or the body ended
};

struct connState : std::enable_shared_from_this<connState> {
    connState(Conn& c, const ServerOptions& o, std::optional<TLSState> t)
        : conn(c), opts(o), h2(o.HTTP2), tls(std::move(t)), remote(c.RemoteAddr()) {}

    Conn& conn;
    const ServerOptions& opts;
    const HTTP2Options& h2;
    const std::optional<TLSState> tls;
    const std::string remote;

    // Drives the session and the connection; everything down to `failed`
    // is guarded by it. Taken before mu, never waited for by a handler.
    std::mutex sessMu;
    nghttp2_session* sess = nullptr;                         // null once the connection's thread is done
    std::map<int32_t, std::shared_ptr<stream2>> streams;     // open in the library's view
    std::vector<std::pair<int32_t, size_t>> pendingConsume;  // stream 0: the connection alone
    std::vector<uint8_t> readBuf;
    std::string outBuf;
    std::vector<std::shared_ptr<stream2>> dirtyWork;  // processDirty's, kept for its room
    std::vector<nghttp2_nv> nva;                      // likewise
    bool inputClosed = false;
    bool failed = false;
    bool ended = false;        // a stand-in found the connection over (see standIn)
    bool homeDriving = false;  // the connection's own thread drives, not a stand-in
    int watchFd = -1;  // an epoll set of the socket and efd, armed while a long inline run goes on
    uint64_t watchId = 0;
    bool noWatch = false;  // it cannot be watched: every handler runs on a task
    // When a handler last sent on its own (steady clock ticks): progress the
    // connection's thread did not see.
    std::atomic<Clock::rep> lastActivity{0};

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable outCv;  // answer buffers drained, or streams ended
    std::condition_variable handlersDone;
    std::vector<std::shared_ptr<stream2>> dirty;
    bool wakePending = false;
    size_t live = 0;      // handlers running
    // Tasks that may still wake the connection's thread (handlers on tasks
    // and helpers, until their last send): with none, and no wake-up
    // pending, that thread waits on its socket alone.
    size_t senders = 0;
    size_t outTotal = 0;  // answer bytes held by all streams (lent ones not counted)
    bool dead = false;
    int efd = -1;
    bool efdUnread = false;  // efd was written and not read since
    // Requests that came whole while no handler ran on a task: the
    // connection's own thread runs them one after another (runInline); a
    // stand-in sends the ones not started yet to tasks.
    std::deque<std::shared_ptr<stream2>> ready;
    // Nonzero while the connection's own thread runs handlers: the number of
    // that run, so that a stand-in drives for that run alone.
    uint64_t awayRun = 0;
    uint64_t runs = 0;

    // The watch of an inline run: running (the watcher looks at it now and
    // then), armed (the watch set is, once the run went on for a while or a
    // handler of it waits for the connection), then fired (a stand-in
    // starts) or ended by the thread when its handlers are done.
    static constexpr int kIdle = 0, kRunning = 1, kArmed = 2, kFired = 3;
    std::atomic<int> watch{kIdle};
    // The run under way (awayRun) for the watcher, 0 between runs; whether
    // requests wait behind its running one.
    std::atomic<uint64_t> inlineRun{0};
    std::atomic<bool> runQueued{false};

    // The stream has news for the connection's thread; `wake` when that
    // thread may be waiting for it. Under mu.
    void markDirty(const std::shared_ptr<stream2>& s, bool wake) {
        if (!s->dirty) {
            s->dirty = true;
            dirty.push_back(s);
        }
        if (wake) wakeLocked();
    }
    // Under mu.
    void wakeLocked() {
        if (!wakePending && !dead && efd >= 0) {
            wakePending = true;
            efdUnread = true;
            uint64_t one = 1;
            ssize_t n = ::write(efd, &one, sizeof one);
            (void)n;  // the counter cannot overflow at one write per wake-up
        }
        // During an inline run only a stand-in can read the wake-up.
        watchNowLocked();
    }
    // A handler about to wait for the connection (or wake it) while the
    // connection's own thread runs handlers: the watch set is armed now, so
    // that a stand-in drives the connection as soon as it has something to
    // do. Under mu.
    void watchNowLocked();

    Duration bodyTimeout() const {
        return opts.BodyReadTimeout > Duration::zero() ? opts.BodyReadTimeout : h2.StreamStallTimeout;
    }

    void run();
    // Drives the session and the connection until it is over, or (a
    // stand-in, `run` nonzero) until inline run `run` is done.
    void drive(std::unique_lock<std::mutex>& sl, uint64_t run);
    void startRequest(const std::shared_ptr<stream2>& s, bool endStream);
    void dispatch(const std::shared_ptr<stream2>& s);
    void dispatchReady();
    void runInline(std::unique_lock<std::mutex>& sl);
    void helpInline();
    bool addWatch();
    void watchFired(bool queued);
    void standIn(uint64_t run);
    bool awayFor(uint64_t run);
    void serveStream(const std::shared_ptr<stream2>& s);
    void runHandler(const std::shared_ptr<stream2>& s);
    void respondDirect(const std::shared_ptr<stream2>& s, int status);
    void processDirty();
    bool flush();
    void sendFromHandler();
    void sendFromWriter(const std::shared_ptr<stream2>& s);
    void readInput();
    void endInput();
    void cancelStreams();
    void shutdownStreams();
    std::shared_ptr<stream2> find(int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }
};

// ---- the watch over inline runs ------------------------------------------------------

// How often the watcher looks at the inline runs under way; one found at two
// looks in a row has its watch set armed.
constexpr auto kWatchTick = std::chrono::milliseconds(1);
// Looks that found no run before the watcher sleeps until a run begins.
constexpr int kQuietLooks = 1000;

// One process-wide thread watches the connections whose own thread runs
// handlers (connState::runInline). A short run costs no system call: the
// thread looks at the runs under way every kWatchTick; one it finds at two
// looks in a row (it went on for a tick at least) has its connection's watch
// set (the socket and the eventfd) armed one-shot, and when that becomes
// readable the connection's stand-in starts. One whose requests wait behind
// the running one has its stand-in started once they waited kQueuedWait. A
// handler of a run that waits for the connection, or wakes it, has the set
// armed at once (connState::watchNowLocked). While no run has been seen for
// kQuietLooks looks the thread sleeps until one begins.
class inlineWatcher {
public:
    static inlineWatcher& Get() {
        static inlineWatcher* w = new inlineWatcher();  // lives as long as the process
        return *w;
    }

    // Registers the watch set `fd` of `c`, disarmed; false when it cannot be watched.
    bool Add(int fd, const std::shared_ptr<connState>& c, uint64_t& id) {
        if (epfd_ < 0) return false;
        std::lock_guard<std::mutex> l(mu_);
        id = ++next_;
        if (!set(fd, id, EPOLL_CTL_ADD, EPOLLONESHOT)) {
            id = 0;
            return false;
        }
        conns_[id] = entry{c.get(), c, fd};
        return true;
    }
    bool Arm(int fd, uint64_t id) { return set(fd, id, EPOLL_CTL_MOD, EPOLLIN | EPOLLONESHOT); }
    void Disarm(int fd, uint64_t id) { (void)set(fd, id, EPOLL_CTL_MOD, EPOLLONESHOT); }
    // After this the watcher no longer touches `fd` or its connection.
    void Remove(int fd, uint64_t id) {
        {
            std::lock_guard<std::mutex> l(mu_);
            conns_.erase(id);
        }
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    }
    // An inline run began (its connState::inlineRun is set): a sleeping
    // watcher wakes up to look at it.
    void RunBegan() {
        if (sleeping_.load() && sleeping_.exchange(false)) {
            uint64_t one = 1;
            ssize_t n = ::write(wakeFd_, &one, sizeof one);
            (void)n;
        }
    }

private:
    struct entry {
        connState* c;  // alive while registered: its connection removes it first
        std::weak_ptr<connState> owner;
        int fd;
        uint64_t lastRun = 0;  // the run seen at the last look
        int looks = 0;         // looks in a row that saw it
    };
    static constexpr uint64_t kWakeId = 0;  // the id of wakeFd_'s events (connections count from 1)

    inlineWatcher() {
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epfd_ >= 0 && (wakeFd_ < 0 || !set(wakeFd_, kWakeId, EPOLL_CTL_ADD, EPOLLIN))) {
            ::close(epfd_);
            epfd_ = -1;
        }
        if (epfd_ >= 0) std::thread([this] { run(); }).detach();
    }

    bool set(int fd, uint64_t id, int op, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        return ::epoll_ctl(epfd_, op, fd, &ev) == 0;
    }

    void run();
    bool look(std::vector<std::shared_ptr<connState>>& fire);
    bool anyRun();

    int epfd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> sleeping_{false};
    std::mutex mu_;
    uint64_t next_ = 0;                           // guarded by mu_
    std::unordered_map<uint64_t, entry> conns_;  // guarded by mu_
};

// One look at the runs under way: arms the sets of those seen at the last
// look too, and collects the connections whose queued requests waited long
// enough. True when a run is under way.
bool inlineWatcher::look(std::vector<std::shared_ptr<connState>>& fire) {
    constexpr int queuedLooks = static_cast<int>(kQueuedWait / kWatchTick) + 1;
    bool any = false;
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, e] : conns_) {
        const uint64_t run = e.c->inlineRun.load();
        if (run == 0 || run != e.lastRun) {
            e.lastRun = run;
            e.looks = run == 0 ? 0 : 1;
            any = any || run != 0;
            continue;
        }
        any = true;
        ++e.looks;
        int running = connState::kRunning;
        bool standIn = false;
        if (e.c->watch.compare_exchange_strong(running, connState::kArmed)) {
            // A set that cannot be armed has its stand-in started instead.
            standIn = !Arm(e.fd, id);
        }
        if (e.looks == queuedLooks && e.c->runQueued.load()) standIn = true;
        if (standIn) {
            if (auto c = e.owner.lock()) fire.push_back(std::move(c));
        }
    }
    return any;
}

bool inlineWatcher::anyRun() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, e] : conns_) {
        if (e.c->inlineRun.load() != 0) return true;
    }
    return false;
}

void inlineWatcher::run() {
    epoll_event evs[64];
    std::vector<std::shared_ptr<connState>> fire;
    auto nextLook = Clock::now() + kWatchTick;
    int quiet = 0;  // looks in a row that found no run
    for (;;) {
        int timeoutMs = -1;
        if (quiet >= kQuietLooks) {
            // A run that began before the flag was set is found here, one
            // that begins after it wakes the watcher.
            sleeping_.store(true);
            if (anyRun() && sleeping_.exchange(false)) quiet = 0;
        }
        if (quiet < kQuietLooks) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
        }
        int n = ::epoll_wait(epfd_, evs, 64, timeoutMs);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            const uint64_t id = evs[i].data.u64;  // copied out of the packed event
            if (id == kWakeId) {
                uint64_t v;
                ssize_t got = ::read(wakeFd_, &v, sizeof v);
                (void)got;
                if (quiet >= kQuietLooks) nextLook = Clock::now() + kWatchTick;
                quiet = 0;
                continue;
            }
            std::shared_ptr<connState> c;
            {
                std::lock_guard<std::mutex> l(mu_);
                auto it = conns_.find(id);
                if (it != conns_.end()) c = it->second.owner.lock();
            }
            if (c) c->watchFired(false);
        }
        if (quiet >= kQuietLooks || Clock::now() < nextLook) continue;
        nextLook = Clock::now() + kWatchTick;
        quiet = look(fire) ? 0 : quiet + 1;
        for (auto& c : fire) c->watchFired(true);
        fire.clear();
    }
}

// ---- the request body as the handler reads it -------------------------------------

class h2Body final : public io::ReadCloser {
public:
    h2Body(std::shared_ptr<connState> c, std::shared_ptr<stream2> s) : c_(std::move(c)), s_(std::move(s)) {}
    ~h2Body() override { ignoreError(Close(), "the handler is done with the body"); }

    io::ReadResult Read(std::span<uint8_t> p) override {
        if (p.empty()) return {};
        connState& c = *c_;
        stream2& s = *s_;
        std::unique_lock<std::mutex> l(c.mu);
        if (s.bodyClosed) return {0, ErrBodyReadAfterClose};
        auto ready = [&] { return s.inBytes > 0 || s.inEOF || s.inErr || c.dead; };
        if (!ready()) {
            // About to wait: what was read goes back to the client now, else
            // the windows could stay shut with every handler waiting.
            bool wake = s.toConsume > 0;
            if (s.expect100 && !s.continueSent && !s.continueWanted) {
                s.continueWanted = true;
                wake = true;
            }
            if (wake) c.markDirty(s_, true);
            c.watchNowLocked();
            if (!s.inCv.wait_for(l, c.bodyTimeout(), ready)) {
                s.inErr = ErrTimeout;
                s.resetWanted = true;
                s.resetCode = NGHTTP2_CANCEL;
                c.markDirty(s_, true);
                return {0, ErrTimeout};
            }
        }
        size_t n = 0;
        while (n < p.size() && !s.in.empty()) {
            auto& front = s.in.front();
            size_t take = std::min(p.size() - n, front.size() - s.inOff);
            std::memcpy(p.data() + n, front.data() + s.inOff, take);
            n += take;
            s.inOff += take;
            if (s.inOff == front.size()) {
                s.in.pop_front();
                s.inOff = 0;
            }
        }
        s.inBytes -= n;
        s.toConsume += n;
        if (n > 0) {
            c.markDirty(s_, s.toConsume >= c.h2.StreamWindow / 2);
            return {n, {}};
        }
        if (s.inEOF) return {0, io::ErrEOF};
        if (s.inErr) return {0, s.inErr};
        return {0, ErrClientGone};
    }

    Error Close() override {
        std::lock_guard<std::mutex> l(c_->mu);
        if (s_->bodyClosed) return {};
        s_->bodyClosed = true;
        s_->toConsume += s_->inBytes;
        s_->in.clear();
        s_->inOff = 0;
        s_->inBytes = 0;
        // What was not read goes back to the client's windows; a body read
        // to its end leaves nothing to do (and nobody to wake).
        if (s_->toConsume > 0) c_->markDirty(s_, true);
        return {};
    }

private:
    std::shared_ptr<connState> c_;
    std::shared_ptr<stream2> s_;
};

// ---- the answer as the handler writes it ----------------------------------------------

class h2Writer final : public ResponseWriter {
public:
    h2Writer(std::shared_ptr<connState> c, std::shared_ptr<stream2> s)
        : c_(std::move(c)), s_(std::move(s)), isHead_(s_->req.Method == MethodHead) {}

    http::Header& Header() override { return header_; }

    void WriteHeader(int code) override {
        if (wroteHeader_) return;
        sent_ = header_;
        AnswerHead head;
        if (!FixAnswerHead(code, sent_, head)) return;
        wroteHeader_ = true;
        status_ = head.Status;
        bodyAllowed_ = head.BodyAllowed;
        declared_ = head.Declared;
    }

    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (!wroteHeader_) WriteHeader(StatusOK);
        if (err_) return {0, err_};
        if (!bodyAllowed_) return {0, ErrBodyNotAllowed};
        if (isHead_) return {p.size(), {}};
        if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_)
            return {0, ErrContentLength};
        written_ += static_cast<int64_t>(p.size());
        if (!committed_ && buf_.size() + p.size() <= kWriterBuf) {
            buf_.insert(buf_.end(), p.begin(), p.end());
            return {p.size(), {}};
        }
        if (!committed_) commit(false);
        if (!handOverBuffer()) return {0, err_};
        if (!(p.size() >= kLendAt ? lend(p) : handOver(p))) return {0, err_};
        return {p.size(), {}};
    }

    Error Flush() override {
        if (!wroteHeader_) WriteHeader(StatusOK);
        if (err_) return err_;
        if (!committed_) commit(false);
        if (!handOverBuffer()) return err_;
        return {};
    }

    bool ClientGone() const override {
        if (err_) return true;
        std::lock_guard<std::mutex> l(c_->mu);
        return s_->closed || c_->dead;
    }
    bool HeaderWritten() const override { return wroteHeader_; }
    bool Committed() const { return committed_; }

    // Ends the answer after the handler returned (failed: it threw) and
    // counts the handler out, in one step with the end of the answer so that
    // a client that sees the answer end finds the handler gone.
    void Finish(bool failed) {
        // A handler that failed after its answer began leaves it cut short.
        const bool cutShort = failed && committed_;
        if (failed && !committed_) {
            header_.Clear();
            buf_.clear();
            wroteHeader_ = false;
            declared_ = -1;
            written_ = 0;
            WriteHeader(StatusInternalServerError);
        }
        if (!wroteHeader_) WriteHeader(StatusOK);
        if (!err_ && !committed_) commit(true);
        if (!err_) (void)handOverBuffer();  // a failure is in err_
        std::lock_guard<std::mutex> l(c_->mu);
        stream2& s = *s_;
        bool incomplete =
            err_ || cutShort || (declared_ >= 0 && written_ < declared_ && bodyAllowed_ && !isHead_);
        if (incomplete && !s.closed) {
            s.resetWanted = true;
            s.resetCode = NGHTTP2_INTERNAL_ERROR;
        }
        s.outEOF = true;
        c_->markDirty(s_, false);
        c_->live--;
        if (c_->live == 0) c_->handlersDone.notify_all();
    }

private:
    void commit(bool final) {
        committed_ = true;
        answerFields fields;
        size_t size = 16;
        for (const auto& f : sent_) {
            for (const auto& v : f.Values) size += f.Key.size() + v.size();
        }
        fields.text.reserve(size + 64);  // room for a Content-Length and a Date
        fields.ends.reserve(2 * sent_.Len() + 6);
        char code[8];
        const int codeLen = std::snprintf(code, sizeof code, "%d", status_);
        fields.add(":status", std::string_view(code, static_cast<size_t>(std::max(codeLen, 0))));
        std::string lower;
        for (const auto& f : sent_) {
            if (!ValidHeaderFieldName(f.Key)) continue;
            lower.assign(f.Key);
            for (char& ch : lower) {
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            }
            if (isConnectionSpecific(lower)) continue;
            for (const auto& v : f.Values) fields.add(lower, v);
        }
        if (bodyAllowed_ && !isHead_ && declared_ < 0 && final) {
            declared_ = static_cast<int64_t>(buf_.size());
            fields.add("content-length", std::to_string(buf_.size()));
        }
        if (!sent_.Has("Date")) fields.add("date", FormatHTTPDate(UTCNow()));
        std::lock_guard<std::mutex> l(c_->mu);
        stream2& s = *s_;
        s.answer = std::move(fields);
        s.answerHasBody = bodyAllowed_ && !isHead_ && !(final && buf_.empty());
        s.answerReady = true;
        // A final answer is sent by its handler's thread when it is done (or
        // that thread wakes the connection's).
        c_->markDirty(s_, !final);
    }

    // Hands what the writer kept to the connection; the buffer itself goes
    // when it fits in one piece (the answer of a small request: no copy).
    // After the first hand-over nothing is kept any more.
    bool handOverBuffer() {
        if (buf_.empty()) return true;
        std::vector<uint8_t> kept = std::move(buf_);
        buf_.clear();
        return handOver(kept, &kept);
    }

    // Hands `p` to the connection in pieces of at most the stream's send
    // buffer, waiting while the buffers are full; false (err_ set) when the
    // stream ended or made no progress within the stall time-out. `owned`,
    // when it holds `p` whole, is moved in instead of copied.
    bool handOver(std::span<const uint8_t> p, std::vector<uint8_t>* owned = nullptr) {
        connState& c = *c_;
        stream2& s = *s_;
        const size_t piece = std::max<size_t>(c.h2.StreamSendBuffer, 1);
        if (owned && owned->size() > piece) owned = nullptr;
        std::unique_lock<std::mutex> l(c.mu);
        while (!p.empty()) {
            auto room = [&] {
                return s.closed || c.dead ||
                       (s.outBytes < c.h2.StreamSendBuffer && c.outTotal < c.h2.ConnectionSendBuffer);
            };
            if (!room()) c.watchNowLocked();
            if (!c.outCv.wait_for(l, c.h2.StreamStallTimeout, room)) {
                s.resetWanted = true;
                s.resetCode = NGHTTP2_CANCEL;
                c.markDirty(s_, true);
                err_ = ErrTimeout;
                return false;
            }
            if (s.closed || c.dead) {
                err_ = ErrClientGone;
                return false;
            }
            size_t n = std::min(p.size(), piece);
            if (owned) {
                s.out.push_back({std::move(*owned), {}});
            } else {
                s.out.push_back(
                    {std::vector<uint8_t>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)), {}});
            }
            s.outBytes += n;
            c.outTotal += n;
            p = p.subspan(n);
            c.markDirty(s_, s.deferred);
        }
        return true;
    }

    // Lends `p` to the connection and waits until it has taken all of it;
    // false (err_ set) when the stream ended or made no progress within the
    // stall time-out, and then nothing refers to `p` any more.
    bool lend(std::span<const uint8_t> p) {
        connState& c = *c_;
        stream2& s = *s_;
        std::unique_lock<std::mutex> l(c.mu);
        if (s.closed || c.dead) {
            err_ = ErrClientGone;
            return false;
        }
        s.out.push_back({{}, p});
        s.outBytes += p.size();
        s.lentBytes += p.size();
        c.markDirty(s_, false);
        l.unlock();
        c.sendFromWriter(s_);
        l.lock();
        if (s.lentBytes != 0) c.watchNowLocked();
        const bool taken = c.outCv.wait_for(l, c.h2.StreamStallTimeout,
                                            [&] { return s.lentBytes == 0 || s.closed || c.dead; });
        if (s.lentBytes == 0 && !s.closed && !c.dead) return true;
        // What the connection did not take becomes the stream's own, so that
        // the caller's buffer is free; the stream is over or reset anyway.
        for (auto& piece : s.out) {
            if (!piece.isLent()) continue;
            piece.owned.assign(piece.lent.begin(), piece.lent.end());
            piece.lent = {};
        }
        c.outTotal += s.lentBytes;
        s.lentBytes = 0;
        if (!taken) {
            s.resetWanted = true;
            s.resetCode = NGHTTP2_CANCEL;
            c.markDirty(s_, true);
            err_ = ErrTimeout;
        } else {
            err_ = ErrClientGone;
        }
        return false;
    }

    std::shared_ptr<connState> c_;
    std::shared_ptr<stream2> s_;
    const bool isHead_;
    http::Header header_;
    http::Header sent_;
    std::vector<uint8_t> buf_;
    int status_ = StatusOK;
    bool wroteHeader_ = false;
    bool committed_ = false;
    bool bodyAllowed_ = true;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    Error err_;
};

// ---- library callbacks (the connection's thread) -------------------------------------

connState* stateOf(void* ud) {
    return static_cast<connState*>(ud);
}

// The library asks how much of the answer goes in the next DATA frame; the
// bytes themselves go out in sendAnswerData, straight from the stream's
// buffers into the connection's output.
ssize_t readAnswer(nghttp2_session* /*sess*/, int32_t /*id*/, uint8_t* /*buf*/, size_t length,
                   uint32_t* flags, nghttp2_data_source* src, void* ud) {
    connState& c = *stateOf(ud);
    auto* s = static_cast<stream2*>(src->ptr);
    std::lock_guard<std::mutex> l(c.mu);
    if (s->outBytes == 0) {
        if (s->outEOF) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, s->outBytes);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s->outBytes == n && s->outEOF) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

int sendAnswerData(nghttp2_session* /*sess*/, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                   nghttp2_data_source* src, void* ud) {
    connState& c = *stateOf(ud);
    auto* s = static_cast<stream2*>(src->ptr);
    const size_t padlen = frame->data.padlen;
    c.outBuf.append(reinterpret_cast<const char*>(framehd), 9);
    if (padlen > 0) c.outBuf.push_back(static_cast<char>(padlen - 1));
    {
        std::lock_guard<std::mutex> l(c.mu);
        // Only the session's holder takes bytes out, and readAnswer counted
        // these just now.
        size_t n = 0, lentTaken = 0;
        while (n < length && !s->out.empty()) {
            auto& front = s->out.front();
            size_t take = std::min(length - n, front.size() - s->outOff);
            c.outBuf.append(reinterpret_cast<const char*>(front.data() + s->outOff), take);
            n += take;
            if (front.isLent()) lentTaken += take;
            s->outOff += take;
            if (s->outOff == front.size()) {
                s->out.pop_front();
                s->outOff = 0;
            }
        }
        if (n < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
        const size_t streamBefore = s->outBytes, totalBefore = c.outTotal;
        s->outBytes -= n;
        s->lentBytes -= lentTaken;
        c.outTotal -= n - lentTaken;
        if (lentTaken > 0 && s->lentBytes == 0) c.outCv.notify_all();  // the lender may go on
        // Writers waiting for room are woken once a buffer is down to half
        // (or the stream's is empty), not at every frame; a waiter that is not
        // woken still finds the room when its stall time-out comes.
        const size_t streamHalf = c.h2.StreamSendBuffer / 2, totalHalf = c.h2.ConnectionSendBuffer / 2;
        if (s->outBytes == 0 || (streamBefore > streamHalf && s->outBytes <= streamHalf) ||
            (totalBefore > totalHalf && c.outTotal <= totalHalf)) {
            c.outCv.notify_all();
        }
    }
    if (padlen > 1) c.outBuf.append(padlen - 1, '\0');
    // A full output buffer goes to the connection before more frames are made.
    return c.outBuf.size() >= kFlushAt ? NGHTTP2_ERR_PAUSE : 0;
}

int onBeginHeaders(nghttp2_session* sess, const nghttp2_frame* frame, void* ud) {
    connState& c = *stateOf(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<stream2>(frame->hd.stream_id);
    c.streams[s->id] = s;
    size_t live;
    {
        std::lock_guard<std::mutex> l(c.mu);
        live = c.live;
    }
    if (live >= c.h2.MaxConcurrentStreams) {
        // Handlers of reset streams still run: the client may retry later.
        s->refused = true;
        s->bodyClosed = true;
        return nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM) == 0
                   ? 0
                   : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int onHeader(nghttp2_session* /*sess*/, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t /*flags*/, void* ud) {
    connState& c = *stateOf(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = c.find(frame->hd.stream_id);
    if (!s || s->refused || s->tooLarge) return 0;
    s->headerBytes += namelen + valuelen + kFieldOverhead;
    s->headerFields++;
    if (s->headerBytes > c.opts.MaxHeaderBytes || s->headerFields > c.opts.MaxHeaderFields) {
        s->tooLarge = true;
        s->req.Header.Clear();
        s->cookies.clear();
        return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
        if (n == ":method") s->method = v;
        if (n == ":path") s->path = v;
        if (n == ":authority") s->authority = v;
        return 0;  // the library checks the others
    }
    if (n == "host") {
        s->hostField = v;
        return 0;
    }
    if (n == "cookie") {
        // Split into several fields for compression; one field to handlers.
        s->cookies.emplace_back(v);
        return 0;
    }
    if (n == "expect") {
        if (EqualFold(TrimSpace(v), "100-continue")) {
            s->expect100 = true;
        } else {
            s->badExpect = true;
        }
    }
    s->req.Header.Add(n, std::string(v));
    return 0;
}

int onFrameRecv(nghttp2_session* /*sess*/, const nghttp2_frame* frame, void* ud) {
    connState& c = *stateOf(ud);
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (!s->refused) c.startRequest(s, endStream);
        return 0;
    }
    if (endStream) {
        std::lock_guard<std::mutex> l(c.mu);
        s->inEOF = true;
        s->inCv.notify_all();
    }
    return 0;
}

int onDataChunk(nghttp2_session* /*sess*/, uint8_t /*flags*/, int32_t id, const uint8_t* data, size_t len,
                void* ud) {
    connState& c = *stateOf(ud);
    auto s = c.find(id);
    if (s) {
        std::lock_guard<std::mutex> l(c.mu);
        if (!s->bodyClosed && !s->closed) {
            s->in.emplace_back(data, data + len);
            s->inBytes += len;
            s->inCv.notify_all();
            return 0;
        }
    }
    c.pendingConsume.emplace_back(id, len);  // nobody reads it: the windows reopen at once
    return 0;
}

int onFrameSend(nghttp2_session* sess, const nghttp2_frame* frame, void* ud) {
    connState& c = *stateOf(ud);
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return 0;
    }
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    bool bodyPending;
    {
        std::lock_guard<std::mutex> l(c.mu);
        bodyPending = !s->inEOF;
    }
    // The answer is complete while the client still sends a body nobody
    // reads: it is told to stop (not an error).
    if (bodyPending) nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    return 0;
}

int onStreamClose(nghttp2_session* /*sess*/, int32_t id, uint32_t /*code*/, void* ud) {
    connState& c = *stateOf(ud);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    auto s = it->second;
    c.streams.erase(it);
    size_t back;
    {
        std::lock_guard<std::mutex> l(c.mu);
        s->closed = true;
        if (!s->inEOF && !s->inErr) s->inErr = io::ErrUnexpectedEOF;
        c.outTotal -= s->outBytes - s->lentBytes;
        s->out.clear();
        s->outOff = 0;
        s->outBytes = 0;
        s->lentBytes = 0;
        back = s->inBytes + s->toConsume;
        s->in.clear();
        s->inOff = 0;
        s->inBytes = 0;
        s->toConsume = 0;
        s->inCv.notify_all();
        c.outCv.notify_all();
    }
    if (back > 0) c.pendingConsume.emplace_back(0, back);
    if (s->started && s->cancel) s->cancel();
    return 0;
}

// ---- the connection -------------------------------------------------------------------

void connState::startRequest(const std::shared_ptr<stream2>& s, bool endStream) {
    if (s->tooLarge) return respondDirect(s, StatusRequestHeaderFieldsTooLarge);
    if (s->badExpect) return respondDirect(s, StatusExpectationFailed);
    Request& r = s->req;
    r.Method = s->method;
    r.RequestURI = s->path;
    auto u = ParseRequestURI(s->path);
    if (s->path.empty() || !u.ok()) return respondDirect(s, StatusBadRequest);
    r.URL = std::move(*u);
    r.Proto = "HTTP/2.0";
    r.ProtoMajor = 2;
    r.ProtoMinor = 0;
    r.Host = !s->authority.empty() ? s->authority : s->hostField;
    if (r.Host.empty()) r.Host = r.URL.Host;
    if (!s->cookies.empty()) r.Header.Set("Cookie", Join(s->cookies, "; "));
    r.ContentLength = -1;
    if (endStream) {
        r.ContentLength = 0;
    } else if (std::string cl = r.Header.Get("Content-Length"); !cl.empty()) {
        auto n = ParseInt(TrimSpace(cl), 10, 64);
        if (!n.ok() || *n < 0) return respondDirect(s, StatusBadRequest);
        r.ContentLength = *n;
    }
    r.RemoteAddr = remote;
    r.TLS = tls;
    auto [ctx, cancel] = WithCancel(opts.BaseContext);
    r.SetContext(ctx);
    s->cancel = cancel;
    r.Body = std::make_unique<h2Body>(shared_from_this(), s);
    s->started = true;
    {
        std::lock_guard<std::mutex> l(mu);
        if (endStream) s->inEOF = true;
        // A whole request while no handler runs on a task waits for the
        // connection's own thread, which runs it once the input read with it
        // is done; a request with a body to come goes to a task, and so do
        // the waiting ones then.
        const bool inlineOK = endStream && live == ready.size() && homeDriving && !inputClosed;
        live++;
        if (inlineOK) {
            ready.push_back(s);
            return;
        }
    }
    dispatchReady();
    dispatch(s);
}

// The requests that wait for the connection's thread go to tasks.
void connState::dispatchReady() {
    std::deque<std::shared_ptr<stream2>> q;
    {
        std::lock_guard<std::mutex> l(mu);
        q.swap(ready);
    }
    for (const auto& s : q) dispatch(s);
}

// Starts the handler of a started stream on a task of its own.
void connState::dispatch(const std::shared_ptr<stream2>& s) {
    {
        std::lock_guard<std::mutex> l(mu);
        senders++;
    }
    try {
        go([self = shared_from_this(), s] { self->runHandler(s); });
    } catch (const std::system_error&) {
        {
            std::lock_guard<std::mutex> l(mu);
            live--;
            senders--;
        }
        s->started = false;
        s->req.Body.reset();
        nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    }
}

void connState::serveStream(const std::shared_ptr<stream2>& s) {
    Request& req = s->req;
    h2Writer w(shared_from_this(), s);
    const bool failed = !CallHandler(opts.Handler, w, req);
    s->cancel();
    if (req.Body) ignoreError(req.Body->Close(), "the rest of the body is dropped");
    w.Finish(failed);
    req.Body.reset();  // it holds the stream
}

void connState::runHandler(const std::shared_ptr<stream2>& s) {
    serveStream(s);
    sendFromHandler();
}

// The handler's thread sends what is ready (its own answer at least) when
// nobody drives the session, else leaves it to the connection's thread. It
// wakes that thread only when the thread must look again: the session was
// busy, writing failed, or the connection may end now (the client stopped
// sending, or the session wants no more traffic). The task's last call.
void connState::sendFromHandler() {
    std::unique_lock<std::mutex> sl(sessMu, std::try_to_lock);
    bool wake = !sl.owns_lock() || sess == nullptr || failed;
    if (!wake) {
        processDirty();
        if (!flush()) failed = true;
        lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        wake =
            failed || inputClosed || (!nghttp2_session_want_read(sess) && !nghttp2_session_want_write(sess));
    }
    std::lock_guard<std::mutex> l(mu);
    if (wake) wakeLocked();
    senders--;
}

// A writer that lent its bytes sends them itself when nobody drives the
// session; else the driver sends them (woken if the library waits for them).
void connState::sendFromWriter(const std::shared_ptr<stream2>& s) {
    {
        std::unique_lock<std::mutex> sl(sessMu, std::try_to_lock);
        if (sl.owns_lock()) {
            if (sess != nullptr && !failed) {
                processDirty();
                if (!flush()) failed = true;
                lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            }
            if (sess != nullptr && !failed) return;
            std::lock_guard<std::mutex> l(mu);
            wakeLocked();  // the connection's thread ends it
            return;
        }
    }
    std::lock_guard<std::mutex> l(mu);
    if (s->deferred) wakeLocked();
}

void connState::respondDirect(const std::shared_ptr<stream2>& s, int status) {
    {
        std::lock_guard<std::mutex> l(mu);
        s->bodyClosed = true;
    }
    s->refused = true;
    std::string code = std::to_string(status);
    nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                        reinterpret_cast<uint8_t*>(code.data()), 7, code.size(), NGHTTP2_NV_FLAG_NONE}};
    if (nghttp2_submit_response(sess, s->id, nv, 1, nullptr) != 0) {
        nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    }
}

void connState::processDirty() {
    std::vector<std::shared_ptr<stream2>>& work = dirtyWork;
    {
        std::lock_guard<std::mutex> l(mu);
        work.swap(dirty);
        wakePending = false;
    }
    for (const auto& s : work) {
        bool open = streams.count(s->id) > 0;
        size_t consume;
        bool sendContinue = false, submit = false, resume = false, reset = false;
        uint32_t resetCode = NGHTTP2_NO_ERROR;
        bool hasBody = false;
        answerFields fields;
        {
            std::lock_guard<std::mutex> l(mu);
            s->dirty = false;
            consume = std::exchange(s->toConsume, 0);
            if (open && !s->closed) {
                if (s->continueWanted && !s->continueSent && !s->answerReady) {
                    sendContinue = true;
                    s->continueSent = true;
                }
                if (s->answerReady && !s->answerSubmitted) {
                    submit = true;
                    s->answerSubmitted = true;
                    fields = std::move(s->answer);
                    hasBody = s->answerHasBody;
                } else if (s->answerSubmitted && s->deferred && (s->outBytes > 0 || s->outEOF)) {
                    resume = true;
                    s->deferred = false;
                }
                if (s->resetWanted) {
                    reset = true;
                    s->resetWanted = false;
                    resetCode = s->resetCode;
                }
            }
        }
        if (consume > 0) pendingConsume.emplace_back(open ? s->id : 0, consume);
        if (!open) continue;
        if (sendContinue) {
            nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                                reinterpret_cast<uint8_t*>(const_cast<char*>("100")), 7, 3,
                                NGHTTP2_NV_FLAG_NONE}};
            nghttp2_submit_headers(sess, NGHTTP2_FLAG_NONE, s->id, nullptr, nv, 1, nullptr);
        }
        if (submit && !reset) {
            fields.fill(nva);
            nghttp2_data_provider prd;
            prd.source.ptr = s.get();
            prd.read_callback = readAnswer;
            if (nghttp2_submit_response(sess, s->id, nva.data(), nva.size(), hasBody ? &prd : nullptr) != 0) {
                reset = true;
                resetCode = NGHTTP2_INTERNAL_ERROR;
            }
        }
        if (resume && !reset) nghttp2_session_resume_data(sess, s->id);
        if (reset) nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, s->id, resetCode);
    }
    for (const auto& [id, n] : pendingConsume) {
        if (id == 0) {
            nghttp2_session_consume_connection(sess, n);
        } else {
            nghttp2_session_consume(sess, id, n);
        }
    }
    work.clear();
    pendingConsume.clear();
}

bool connState::flush() {
    for (;;) {
        while (outBuf.size() < kFlushAt) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(sess, &data);
            if (n < 0) {
                failed = true;
                return false;
            }
            if (n == 0) break;
            outBuf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (outBuf.empty()) return true;
        auto r = conn.Write(io::AsBytes(outBuf));
        outBuf.clear();
        if (r.err) {
            failed = true;
            return false;
        }
    }
}

// The client ended its side: it is gone, as an HTTP/1.1 client that hangs
// up is, so the running handlers' requests are cancelled now (their answers
// still go out if the client reads them).
void connState::endInput() {
    inputClosed = true;
    std::vector<CancelFunc> cancels;
    {
        std::lock_guard<std::mutex> l(mu);
        for (auto& [id, s] : streams) {
            if (!s->inEOF && !s->inErr) s->inErr = io::ErrUnexpectedEOF;
            s->inCv.notify_all();
            if (s->started && s->cancel) cancels.push_back(s->cancel);
        }
    }
    for (auto& c : cancels) c();
}

void connState::readInput() {
    for (int i = 0; i < kReadsPerTurn; ++i) {
        auto r = conn.Read(readBuf);
        if (r.n > 0) {
            ssize_t rv = nghttp2_session_mem_recv(sess, readBuf.data(), r.n);
            if (rv < 0) {
                // A flood, a broken preface or a callback's refusal: what the
                // library queued (its GOAWAY) goes out, then the connection ends.
                // A flooder does not read: nothing more is written to it.
                if (rv != NGHTTP2_ERR_FLOODED) {
                    nghttp2_session_terminate_session(sess, NGHTTP2_PROTOCOL_ERROR);
                    (void)flush();  // the connection ends either way
                }
                failed = true;
                return;
            }
        }
        if (r.err) {
            if (r.err == io::ErrEOF || r.err == io::ErrUnexpectedEOF) {
                endInput();
            } else {
                failed = true;
            }
            return;
        }
        if (!conn.HasPending()) return;
    }
}

// Marks the connection over for the handlers and cancels their requests.
void connState::cancelStreams() {
    std::vector<CancelFunc> cancels;
    {
        std::lock_guard<std::mutex> l(mu);
        dead = true;
        for (auto& [id, s] : streams) {
            s->closed = true;
            if (!s->inEOF && !s->inErr) s->inErr = ErrClientGone;
            s->inCv.notify_all();
            if (s->started && s->cancel) cancels.push_back(s->cancel);
        }
        outCv.notify_all();
    }
    for (auto& c : cancels) c();
}

void connState::shutdownStreams() {
    cancelStreams();
    std::unique_lock<std::mutex> l(mu);
    handlersDone.wait(l, [this] { return live == 0; });
    l.unlock();
    if (watchId != 0) inlineWatcher::Get().Remove(watchFd, watchId);
    l.lock();
    if (watchFd >= 0) ::close(watchFd);
    watchFd = -1;
    watchId = 0;
    ::close(efd);
    efd = -1;
}

// ---- handlers on the connection's own thread -----------------------------------------
//
// Requests that came whole while no handler ran on a task are run by the
// connection's own thread, one after another, as HTTP/1.1 requests are: no
// hand-over to a task and back, and their answers leave together in one
// write. Meanwhile nobody reads the connection, so once the run went on for a
// while (or a handler of it waits for the connection) the watcher waits on
// its socket and its eventfd; when one becomes readable (the client sent
// more, a handler's answer is long and must go out while it writes), or the
// requests queued behind the running one waited kQueuedWait, a stand-in task
// sends the requests not started yet to tasks and drives the connection
// until the running handler is done; the connection's own thread takes over
// again after it.

bool connState::addWatch() {
    watchFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (watchFd < 0) return false;
    for (int fd : {efd, conn.Fd()}) {
        if (fd < 0) continue;  // a connection without a socket: no socket to watch
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(watchFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    }
    return inlineWatcher::Get().Add(watchFd, shared_from_this(), watchId);
}

void connState::runInline(std::unique_lock<std::mutex>& sl) {
    // What is queued goes out first: the client may be waiting for it.
    processDirty();
    if (!flush()) return dispatchReady();
    if (watchId == 0 && !noWatch && !addWatch()) {
        noWatch = true;
        if (watchFd >= 0) ::close(watchFd);
        watchFd = -1;
    }
    if (noWatch) return dispatchReady();
    bool helped;
    uint64_t run;
    {
        std::lock_guard<std::mutex> l(mu);
        if (efdUnread) {  // an old wake-up would start a stand-in at once
            efdUnread = false;
            uint64_t v;
            ssize_t got = ::read(efd, &v, sizeof v);
            (void)got;
        }
        runQueued.store(ready.size() > 1);
        helped = ready.size() >= kHelperAt;
        watch.store(kRunning);
        run = awayRun = ++runs;
    }
    inlineRun.store(run);
    inlineWatcher::Get().RunBegan();
    homeDriving = false;
    sl.unlock();
    if (helped) {
        {
            std::lock_guard<std::mutex> l(mu);
            senders++;
        }
        try {
            go([self = shared_from_this()] { self->helpInline(); });
        } catch (const std::system_error&) {
            // No task: this thread runs them all.
            std::lock_guard<std::mutex> l(mu);
            senders--;
        }
    }
    for (;;) {
        std::shared_ptr<stream2> s;
        {
            std::lock_guard<std::mutex> l(mu);
            // Once the watch fired, a stand-in sends the rest to tasks.
            if (ready.empty() || watch.load() == kFired) break;
            s = std::move(ready.front());
            ready.pop_front();
        }
        serveStream(s);
    }
    inlineRun.store(0);
    const int was = watch.exchange(kIdle);
    if (was == kArmed) inlineWatcher::Get().Disarm(watchFd, watchId);
    {
        std::lock_guard<std::mutex> l(mu);
        awayRun = 0;
        if (was == kFired) wakeLocked();  // the stand-in lets go of the connection
    }
    sl.lock();
    homeDriving = true;
    dispatchReady();  // left when the watch fired but no stand-in could start
}

// A helper task of an inline run: takes waiting requests until none is
// left, then sends their answers as a handler on a task does.
void connState::helpInline() {
    for (;;) {
        std::shared_ptr<stream2> s;
        {
            std::lock_guard<std::mutex> l(mu);
            if (ready.empty()) break;
            s = std::move(ready.front());
            ready.pop_front();
        }
        serveStream(s);
    }
    sendFromHandler();
}

void connState::watchNowLocked() {
    if (awayRun == 0) return;
    int running = kRunning;
    if (!watch.compare_exchange_strong(running, kArmed)) return;
    if (inlineWatcher::Get().Arm(watchFd, watchId)) return;
    // Not armed: the stand-in starts now.
    watch.store(kFired);
    try {
        go([self = shared_from_this(), run = awayRun] { self->standIn(run); });
    } catch (const std::system_error&) {
        // No task: the connection waits for its own thread.
    }
}

// The watcher's thread: the connection became readable during an inline
// run, or (`queued`) the requests behind its running one waited long enough.
void connState::watchFired(bool queued) {
    int armed = kArmed;
    if (!watch.compare_exchange_strong(armed, kFired)) {
        int running = kRunning;
        if (!queued || armed != kRunning || !watch.compare_exchange_strong(running, kFired)) return;
    }
    uint64_t run;
    {
        std::lock_guard<std::mutex> l(mu);
        run = awayRun;
    }
    if (run == 0) return;
    try {
        go([self = shared_from_this(), run] { self->standIn(run); });
    } catch (const std::system_error&) {
        // No task: the connection waits for its own thread.
    }
}

void connState::standIn(uint64_t run) {
    std::unique_lock<std::mutex> sl(sessMu);
    if (!awayFor(run)) return;
    dispatchReady();
    drive(sl, run);
}

bool connState::awayFor(uint64_t run) {
    std::lock_guard<std::mutex> l(mu);
    return awayRun == run;
}

// ---- the connection's turns ----------------------------------------------------------------

void connState::drive(std::unique_lock<std::mutex>& sl, uint64_t run) {
    auto lastProgress = Clock::now();
    while (!failed && !ended) {
        if (run != 0 && !awayFor(run)) return;  // the connection's own thread is back
        processDirty();
        if (!flush()) break;
        if (!nghttp2_session_want_read(sess) && !nghttp2_session_want_write(sess)) break;
        bool idle, wakers;
        {
            std::lock_guard<std::mutex> l(mu);
            idle = streams.empty() && live == 0;
            // A stand-in is woken when the connection's own thread is back.
            wakers = run != 0 || senders > 0 || wakePending || !dirty.empty();
        }
        if (inputClosed && idle) break;
        // Idle: the idle time-out since the last progress (the handlers' own
        // sends count); after the client's end, no progress for the stall
        // time-out ends the wait for the handlers. Busy, the thread still looks
        // again after the idle time-out: a handler that sends its last answer
        // itself leaves the connection idle without waking it.
        int timeoutMs = -1;
        const bool sinceProgress = inputClosed || idle;
        Duration limit = inputClosed ? h2.StreamStallTimeout : opts.IdleTimeout;
        if (limit > Duration::zero()) {
            const auto handlersLast =
                Clock::time_point(Clock::duration(lastActivity.load(std::memory_order_relaxed)));
            const auto since = sinceProgress ? std::max(lastProgress, handlersLast) : Clock::now();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
        }
        bool readable = false;
        if (!inputClosed && conn.HasPending()) {
            readable = true;
        } else if (conn.Fd() < 0 && !inputClosed) {
            readable = true;  // a connection without a socket never waits
        } else {
            pollfd p[2] = {{efd, POLLIN, 0}, {conn.Fd(), POLLIN, 0}};
            const bool socket = !inputClosed && conn.Fd() >= 0;
            const int first = socket && !wakers ? 1 : 0;  // nobody can wake it: the socket alone
            sl.unlock();
            int n = ::poll(p + first, (socket ? 2 : 1) - first, timeoutMs);
            sl.lock();
            if (run != 0 && !awayFor(run)) return;
            if (n < 0 && errno != EINTR) break;
            if (n == 0) {
                const auto handlersLast =
                    Clock::time_point(Clock::duration(lastActivity.load(std::memory_order_relaxed)));
                if (sinceProgress && Clock::now() - handlersLast >= limit) {
                    nghttp2_session_terminate_session(sess, NGHTTP2_NO_ERROR);
                    (void)flush();  // the connection ends either way
                    break;
                }
                continue;
            }
            if (p[0].revents & POLLIN) {
                {
                    std::lock_guard<std::mutex> l(mu);
                    efdUnread = false;
                }
                uint64_t v;
                ssize_t got = ::read(efd, &v, sizeof v);
                (void)got;  // drained; a spurious wake-up costs one turn
            }
            readable = !inputClosed && conn.Fd() >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR));
        }
        lastProgress = Clock::now();
        if (readable) readInput();
        bool queued;
        {
            std::lock_guard<std::mutex> l(mu);
            queued = !ready.empty();
        }
        if (queued) {
            // Run here only once the input read with them is done.
            if (run == 0 && !failed && !inputClosed && !conn.HasPending()) {
                runInline(sl);
            } else {
                dispatchReady();
            }
        }
    }
    if (run != 0) {
        // A stand-in found the connection over: the handlers, the inline one
        // too, learn it now; the connection's own thread ends it.
        ended = true;
        cancelStreams();
    }
}

void connState::run() {
    readBuf.resize(kReadChunk);
    efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return;

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(cbs, sendAnswerData);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_closed_streams(opt, 1);
    nghttp2_option_set_stream_reset_rate_limit(opt, h2.ResetBurst, h2.ResetRate);
    // Enough frames for a header list at the header limit, and no more.
    nghttp2_option_set_max_continuations(opt, opts.MaxHeaderBytes / 16384 + 1);
    int rc = nghttp2_session_server_new2(&sess, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) {
        ::close(efd);
        return;
    }
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2.MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min<uint32_t>(h2.StreamWindow, NGHTTP2_MAX_WINDOW_SIZE)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(opts.MaxHeaderBytes, UINT32_MAX))},
    };
    nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
    nghttp2_session_set_local_window_size(
        sess, NGHTTP2_FLAG_NONE, 0,
        static_cast<int32_t>(std::min<uint32_t>(h2.ConnectionWindow, NGHTTP2_MAX_WINDOW_SIZE)));
    // A partly received record may hold a read this long at most.
    conn.SetReadTimeout(h2.StreamStallTimeout);

    // Handlers see the session only after this; they never wait for the lock.
    std::unique_lock<std::mutex> sl(sessMu);
    homeDriving = true;
    drive(sl, 0);
    homeDriving = false;
    shutdownStreams();
    nghttp2_session_del(sess);
    sess = nullptr;
    streams.clear();
}

}  // namespace

void ServeHTTP2(Conn& conn, const ServerOptions& options, std::optional<TLSState> tls) {
    auto c = std::make_shared<connState>(conn, options, std::move(tls));
    c->run();
}

}  // namespace vorex::http
