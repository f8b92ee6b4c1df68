/*
 * Delivers events to an Elasticsearch server as JSON documents, either directly or through a queue
 * on disk. With a store, Save only writes the event there, and the loops started at construction
 * deliver it through Send; without one, Save probes the server and sends at once. Both ways share
 * a client that is made on first need, after the server has answered and the index exists, and is
 * then kept. A plain TCP probe comes before each delivery, so an unreachable server is reported as
 * errTargetNotConnected and a queued event stays in the store.
 */
#include "pkg/event/target/elasticsearch.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/bytes_reader.h"
#include "base/context.h"
#include "base/host_port.h"
#include "base/http/client.h"
#include "base/http/conn.h"
#include "base/io.h"
#include "base/json.h"
#include "base/url.h"
#include "pkg/event/event.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/queue_args.h"
#include "pkg/event/target/store_loops.h"

namespace vorex::target {

namespace {

// The most of an answer's body that is read.
constexpr int64_t maxAnswerBody = 1 << 20;
// The documents' type.
constexpr std::string_view docType = "event";

http::ClientOptions clientOptions(const ElasticsearchOptions& opts) {
    http::ClientOptions o;
    o.ConnectTimeout = opts.dialTimeout;
    o.ResponseHeaderTimeout = opts.requestTimeout;
    // With redirects off, a 3xx answer comes back as it is and counts as a failure in expect2xx.
    o.FollowRedirects = false;
    o.ProxyFromEnvironment = false;
    return o;
}

std::string hostPort(const net::URL& u) {
    // The text form leaves a scheme's default port out; the probe needs one.
    std::string port = u.Port();
    // An https URL for host "search" without a port gives "search:443", any other scheme
    // "search:80"; a port in the URL is kept.
    if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
    return net::JoinHostPort(u.Hostname(), port);
}

std::string recordsDocument(const event::Event& e) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    // Always an array of one record, so a PUT to an existing id replaces the earlier record
    // instead of adding to it.
    doc["Records"] = nlohmann::ordered_json::array({event::EventToJSON(e)});
    return DumpJSON(doc);
}

}  // namespace

bool indexCreationAcknowledged(std::string_view body) {
    if (body.size() > static_cast<size_t>(maxAnswerBody)) return false;
    // Parsing is set not to throw: malformed text gives a discarded value, which is no object and
    // so counts as not acknowledged.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return false;
    auto it = j.find("acknowledged");
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The requests of the target to one server: the index, and documents of
// type "event" in it. Safe for concurrent use (the HTTP client pools).
class esClient {
public:
    esClient(const net::URL& u, const ElasticsearchOptions& opts) : opts_(opts), http_(clientOptions(opts)) {
        // The paths added later begin with "/", so trailing slashes are dropped here to avoid a
        // double one.
        base_ = u.String();
        while (!base_.empty() && base_.back() == '/') base_.pop_back();
    }

    struct answer {
        int status = 0;
        std::string statusText;
        std::string body;
    };

    // One request, tried again while no server answers or it is briefly
    // unavailable, all within the request bound.
    Result<answer> call(const std::string& method, const std::string& path, const std::string& body = "") {
        // One deadline covers all attempts and the pauses between them; each attempt gets only
        // what is left.
        const auto deadline = std::chrono::steady_clock::now() + opts_.requestTimeout;
        Result<answer> last = Error::New("elasticsearch: no attempt");
        // The bound is inclusive: maxRetries of 2 allows three attempts.
        for (int attempt = 0; attempt <= opts_.maxRetries; ++attempt) {
            if (attempt > 0) {
                // A pause that would reach the deadline is not begun, and the last result is
                // returned as it stands. That may be a successful Result holding a 503, so callers
                // must check the status as well.
                if (std::chrono::steady_clock::now() + opts_.retryBackoff >= deadline) break;
                opts_.clock->Sleep(opts_.retryBackoff);
            }
            last = once(method, path, body, deadline);
            if (!retryable(last)) break;
        }
        return last;
    }

    // Whether the server answers at all: a failure to reach it is no error
    // but no client (nullopt).
    Result<bool> reachable() {
        auto a = call("HEAD", "/");
        // Any HTTP answer counts as reachable, even an error status. Only a transport failure
        // means false; other errors are passed on.
        if (!a.ok()) return a.err().As<http::TransportError>() ? Result<bool>(false) : Result<bool>(a.err());
        return true;
    }

    // HEAD on a path: 200 exists, 404 does not, anything else fails.
    Result<bool> exists(const std::string& path) {
        auto a = call("HEAD", path);
        if (!a.ok()) return a.err();
        if (a->status == 200) return true;
        if (a->status == 404) return false;
        return failed("HEAD", path, *a);
    }

    Error expect2xx(const std::string& method, const std::string& path, const std::string& body = "") {
        auto a = call(method, path, body);
        if (!a.ok()) return a.err();
        if (a->status < 200 || a->status > 299) return failed(method, path, *a);
        return {};
    }

    // Like expect2xx, but hands the answer back, because createIndex must read its body.
    Result<answer> created(const std::string& path) {
        auto a = call("PUT", path);
        if (!a.ok()) return a.err();
        if (a->status < 200 || a->status > 299) return failed("PUT", path, *a);
        return a;
    }

private:
    static bool retryable(const Result<answer>& a) {
        if (!a.ok()) {
            const auto* te = a.err().As<http::TransportError>();
            // Transport failures are tried again unless they were timeouts; errors of other kinds
            // are final.
            return te && !te->IsTimeout;
        }
        return a->status == 502 || a->status == 503 || a->status == 504;
    }

    static Error failed(const std::string& method, const std::string& path, const answer& a) {
        // Names the path and not base_, whose text can contain the URL's user information.
        return Error::New("elasticsearch: " + method + " " + path + " answered " + a.statusText);
    }

    Result<answer> once(const std::string& method, const std::string& path, const std::string& body,
                        std::chrono::steady_clock::time_point deadline) {
        // The deadline may have just passed, which would make the remainder zero or negative; 1 ms
        // is the least an attempt gets.
        auto left = std::max<Duration>(
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()),
            std::chrono::milliseconds(1));
        auto [ctx, cancel] = WithTimeout(Context::Background(), left);
        // The request only points at this reader, and the reader at body, so both must outlive the
        // call to Do.
        io::BytesReader reader(io::AsBytes(body));
        http::ClientRequest req;
        req.Method = method;
        req.URL = base_ + path;
        // HEAD, DELETE and the PUT that creates the index have no body, and so no content type
        // either.
        if (!body.empty()) {
            req.Header.Set("Content-Type", "application/json");
            req.Body = &reader;
            req.ContentLength = static_cast<int64_t>(body.size());
            req.BodyInMemory = true;
        }
        auto resp = http_.Do(ctx, std::move(req));
        if (!resp.ok()) {
            cancel();
            return resp.err();
        }
        answer a{resp->StatusCode, resp->Status, ""};
        // Limits the answer to 1048576 bytes before it is read, so a huge body cannot fill memory.
        auto limited = io::LimitReader(*resp->Body, maxAnswerBody);
        auto read = io::ReadAll(limited);
        // The rest of an answer too long to read whole means nothing here.
        ignoreError(resp->Body->Close(), "the answer was read or is abandoned");
        cancel();
        if (!read.ok()) return read.err();
        a.body.assign(read->begin(), read->end());
        return a;
    }

    const ElasticsearchOptions opts_;
    http::Client http_;
    std::string base_;
};

namespace {

std::string indexPath(const ElasticsearchArgs& args) {
    // Escaped so that special characters in the index name stay inside one path segment.
    return "/" + PathEscape(args.Index);
}

std::string docPath(const ElasticsearchArgs& args, const std::string& id) {
    std::string p = indexPath(args) + "/" + std::string(docType);
    // With index "events" and no id the path is "/events/event", where a POST lets the server
    // choose the id. Otherwise the escaped id follows as one more segment.
    if (!id.empty()) p += "/" + PathEscape(id);
    return p;
}

Error createIndex(esClient& c, const ElasticsearchArgs& args) {
    auto there = c.exists(indexPath(args));
    if (!there.ok()) return there.err();
    if (*there) return {};
    auto a = c.created(indexPath(args));
    if (!a.ok()) return a.err();
    // A 2xx status is not enough: the body must also contain "acknowledged": true.
    if (!indexCreationAcknowledged(a->body)) return Error::New("index " + args.Index + " not created");
    return {};
}

// A client for the server with the index in place; null while no server answers.
Result<std::shared_ptr<esClient>> newClient(const ElasticsearchArgs& args, const ElasticsearchOptions& opts) {
    auto c = std::make_shared<esClient>(args.URL, opts);
    auto up = c->reachable();
    if (!up.ok()) return up.err();
    // A null pointer in a successful Result means "not now", which callers keep apart from an
    // error such as a failed index creation.
    if (!*up) return std::shared_ptr<esClient>();
    if (Error err = createIndex(*c, args)) return err;
    return c;
}

}  // namespace

Error ElasticsearchArgs::Validate() const {
    // A disabled entry passes unchecked, so it may be incomplete.
    if (!Enable) return {};
    if (URL.String().empty()) return Error::New("empty URL");
    if (Error err = checkFormat(Format, "format value unrecognized")) return err;
    if (Index.empty()) return Error::New("empty index value");
    return checkQueueLimit(QueueLimit);
}

ElasticsearchTarget::ElasticsearchTarget(std::string id, ElasticsearchArgs args, std::shared_ptr<Store> store,
                                         ElasticsearchOptions opts)
    : id_{std::move(id), "elasticsearch"},
      args_(std::move(args)),
      store_(std::move(store)),
      opts_(std::move(opts)) {}

ElasticsearchTarget::~ElasticsearchTarget() = default;

Error ElasticsearchTarget::probe() const {
    // Shows only that something accepts connections on the port. It costs at most dialTimeout,
    // while a request to a dead server would go through its retries first.
    auto conn = http::DialTCPTimeout(hostPort(args_.URL), opts_.dialTimeout);
    if (!conn.ok()) return conn.err();
    ignoreError((*conn)->Close(), "the probe connection carried nothing");
    return {};
}

Result<std::shared_ptr<esClient>> ElasticsearchTarget::client() {
    // Held while the client is made, so concurrent callers wait and share one client instead of
    // each creating the index.
    std::lock_guard<std::mutex> l(mu_);
    if (client_) return client_;
    auto made = newClient(args_, opts_);
    if (!made.ok()) return made.err();
    // A null result is stored as null and an error stores nothing, so in both cases the next call
    // tries again.
    client_ = *made;
    return client_;
}

Error ElasticsearchTarget::send(esClient& c, const event::Event& e) const {
    // One document per object, with the event key as its id: object "a.jpg" in bucket "photos" has
    // the id "photos/a.jpg". Later events overwrite it and a delete event removes it.
    if (args_.Format == "namespace") {
        auto key = eventKey(e);
        if (!key.ok()) return key.err();
        const std::string path = docPath(args_, *key);
        if (e.EventName == event::ObjectRemovedDelete) {
            // Deleting a missing document would be answered with 404, which expect2xx treats as a
            // failure. Checking first lets a delete that is sent twice succeed.
            auto there = c.exists(path);
            if (!there.ok()) return there.err();
            if (!*there) return {};
            return c.expect2xx("DELETE", path);
        }
        return c.expect2xx("PUT", path, recordsDocument(e));
    }
    // Each event becomes a new document under an id chosen by the server, so sending an event
    // twice leaves two documents.
    if (args_.Format == "access") return c.expect2xx("POST", docPath(args_, ""), recordsDocument(e));
    return {};
}

Error ElasticsearchTarget::Save(const event::Event& e) {
    // With a queue, success means the event was stored, not that it was delivered; the state of
    // the server plays no part here.
    if (store_) return store_->Put(e);
    if (probe()) return errTargetNotConnected;
    auto c = client();
    if (!c.ok()) return c.err();
    if (!*c) return errTargetNotConnected;
    return send(**c, e);
}

Error ElasticsearchTarget::Send(const std::string& key) {
    auto c = client();
    if (!c.ok()) return c.err();
    // A client made earlier is returned without any request, so this probe is what notices a
    // server that has gone down since.
    if (probe()) return errTargetNotConnected;
    // A server that went away between the two: tried again.
    if (!*c) return errTargetNotConnected;
    auto e = store_->Get(key);
    if (!e.ok()) {
        // Delivered and removed by an earlier offer of the same key.
        if (errnoOf(e.err()) == ENOENT) return {};
        return e.err();
    }
    // Sent first, deleted after: a failed send leaves the entry in the store. If only the deletion
    // fails, the event can be sent again.
    if (Error err = send(**c, *e)) return err;
    return store_->Del(key);
}

Result<std::shared_ptr<ElasticsearchTarget>> NewElasticsearchTarget(const std::string& id,
                                                                    const ElasticsearchArgs& args,
                                                                    std::shared_ptr<Signal> done,
                                                                    ElasticsearchOptions opts) {
    std::shared_ptr<QueueStore> store;
    if (!args.QueueDir.empty()) {
        auto opened = openQueue("elasticsearch", id, args.QueueDir, args.QueueLimit);
        if (!opened.ok()) return opened.err();
        store = std::move(*opened);
    }
    auto t = std::make_shared<ElasticsearchTarget>(id, args, store, opts);
    if (Error err = t->probe()) {
        // Without a queue an unreachable server fails the construction; with one, events can wait
        // in the store until it is back.
        if (!store) return err;
    } else {
        // Made early so that a server error or a refused index shows at construction. A null
        // client is no error here; later calls try again.
        auto c = t->client();
        if (!c.ok()) return c.err();
    }
    // The loops start last, so a construction that fails above leaves none running.
    if (store) {
        storeLoopOptions lo{opts.clock, opts.retryInterval, opts.logError};
        sendEvents(t, replayEvents(store, done, lo), done, lo);
    }
    return t;
}

}  // namespace vorex::target
