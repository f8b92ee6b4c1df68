#include "cmd/util/http_trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/host_port.h"
#include "base/lossy_queue.h"
#include "base/strings.h"
#include "cmd/logger/redact.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex {

pubsub::PubSub<TraceRecord> traceHub;

namespace {

// Field names of the documents that hand out credentials: the STS answers,
// the admin user and service-account documents and the browser's login.
constexpr std::array<std::string_view, 6> credentialMarkers = {
    "SecretAccessKey", "secretAccessKey", "secretKey", "SessionToken", "sessionToken", "X-Amz-Security-Token",
};
constexpr size_t shortestCredentialMarker = [] {
    size_t n = credentialMarkers.front().size();
    for (std::string_view m : credentialMarkers) n = std::min(n, m.size());
    return n;
}();

struct BodyCopy {
    std::vector<uint8_t> bytes;
    bool truncated = false;

    void Append(std::span<const uint8_t> p) {
        size_t room = traceMaxBodyBytes - std::min(bytes.size(), traceMaxBodyBytes);
        size_t n = std::min(room, p.size());
        bytes.insert(bytes.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < p.size()) truncated = true;
    }
};

// The request body as the handler reads it, with a copy of every byte read.
class RecordingBody final : public io::ReadCloser {
public:
    RecordingBody(std::unique_ptr<io::ReadCloser> inner, std::shared_ptr<BodyCopy> copy)
        : inner_(std::move(inner)), copy_(std::move(copy)) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        auto res = inner_->Read(p);
        if (res.n > 0) copy_->Append(p.first(res.n));
        return res;
    }
    Error Close() override { return inner_->Close(); }

private:
    std::unique_ptr<io::ReadCloser> inner_;
    std::shared_ptr<BodyCopy> copy_;
};

// Forwards the answer and remembers its status, header fields (into
// `header`, the record's own) and body.
class RecordingWriter final : public http::ResponseWriterWrapper {
public:
    RecordingWriter(http::ResponseWriter& inner, bool recordBodies, http::Header& header)
        : http::ResponseWriterWrapper(inner), recordBodies_(recordBodies), header_(header) {}

    void WriteHeader(int code) override {
        if (!headerSeen_) {
            headerSeen_ = true;
            status_ = code;
            header_.AssignAndSet(Header(), {});  // the fields as they go on the wire
        }
        http::ResponseWriterWrapper::WriteHeader(code);
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (!headerSeen_) WriteHeader(200);
        auto res = http::ResponseWriterWrapper::Write(p);
        // Without bodies only an answer other than 200 and 206 (an error
        // document, a redirect's text) is kept: object data never is.
        if (res.n > 0 && (recordBodies_ || (status_ != 200 && status_ != 206))) body_.Append(p.first(res.n));
        return res;
    }

    int Status() const { return headerSeen_ ? status_ : 200; }
    // Records the fields when the handler wrote no answer at all.
    void RecordHeaderIfUnseen() {
        if (!headerSeen_) header_.AssignAndSet(Header(), {});
    }
    BodyCopy& Body() { return body_; }

private:
    const bool recordBodies_;
    bool headerSeen_ = false;
    int status_ = 0;
    http::Header& header_;
    BodyCopy body_;
};

std::vector<uint8_t> placeholder() {
    return {trace::bodyPlaceholder.begin(), trace::bodyPlaceholder.end()};
}

// Sets `body` to the placeholder in the room it has (a reused record's
// placeholder is overwritten in place).
void setPlaceholder(std::vector<uint8_t>& body) {
    constexpr size_t n = trace::bodyPlaceholder.size();
    if (body.size() == n) return (void)std::memcpy(body.data(), trace::bodyPlaceholder.data(), n);
    body.assign(trace::bodyPlaceholder.begin(), trace::bodyPlaceholder.end());
}

// Sets the record's `body` from `copy` (taken out of it), or to the placeholder.
void setRecordedBody(std::vector<uint8_t>& body, BodyCopy& copy, bool record) {
    std::string_view text(reinterpret_cast<const char*>(copy.bytes.data()), copy.bytes.size());
    if (!record || bodyCarriesCredentials(text)) return setPlaceholder(body);
    body = std::move(copy.bytes);
}

// Records subscribers handed back, for traceOp to fill again: a record made
// in the room of a spent one costs (nearly) no allocation, and its memory is
// not freed on the subscriber's thread and taken anew on a request's. At most
// this many wait; one with large buffers gives them up first.
constexpr size_t spentRecordsKept = 256;
constexpr size_t spentBodyRoom = 16 << 10;
constexpr size_t spentHeaderBytes = 16 << 10;

// At namespace scope: read on every traced request, with no guard to check.
LossyQueue<std::shared_ptr<trace::Info>> spentRecordQueue(spentRecordsKept);

LossyQueue<std::shared_ptr<trace::Info>>& spentRecords() {
    return spentRecordQueue;
}

// A record to fill: a spent one when there is one.
std::shared_ptr<trace::Info> recordToFill() {
    if (auto spent = spentRecords().TryRecv()) return std::move(*spent);
    return std::make_shared<trace::Info>();
}

size_t headerBytes(const http::Header& h) {
    size_t n = 0;
    for (const auto& f : h) {
        n += f.Key.size();
        for (const auto& v : f.Values) n += v.size();
    }
    return n;
}

// A field whose name differs from every secret name in its length or its
// initial, and does not start like the internal prefix, is not secret: most
// fields are passed over without a comparison of their names.
constexpr char lowerInitial(std::string_view name) {
    return static_cast<char>(static_cast<unsigned char>(name.front()) | 0x20);
}
constexpr uint64_t secretHeaderLengths = [] {
    uint64_t bits = 0;
    for (std::string_view name : logger::secretHeaders) bits |= uint64_t{1} << name.size();
    return bits;
}();
static_assert([] {
    for (std::string_view name : logger::secretHeaders) {
        if (name.size() >= 64) return false;
    }
    return true;
}());

bool maybeSecretHeader(std::string_view key) {
    const size_t n = key.size();
    if (n >= logger::internalHeaderPrefix.size() && lowerInitial(key) == lowerInitial(logger::internalHeaderPrefix))
        return true;
    if (n >= 64 || (secretHeaderLengths >> n & 1) == 0) return false;
    for (std::string_view name : logger::secretHeaders) {
        if (n == name.size() && lowerInitial(key) == lowerInitial(name)) return true;
    }
    return false;
}

// Empties the values of secret fields (their keys stay); the
// "Authorization" field keeps its access key alone. Only the secret fields
// are touched, so a record without secrets costs no copy.
void redactHeaderInPlace(http::Header& h) {
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto& f : h) {
        if (!maybeSecretHeader(f.Key)) continue;
        if (EqualFold(f.Key, "Authorization")) {
            changes.emplace_back(f.Key, f.Values.empty() ? std::string() : authorizationAccessKey(f.Values.front()));
        } else if (logger::IsSecretHeader(f.Key)) {
            changes.emplace_back(f.Key, "");
        }
    }
    for (auto& [key, value] : changes) h.SetExact(key, std::move(value));
}

// Sets `out` to a distributed node's own peer address, else the request's
// Host value; without its port. Assigned into the room `out` has.
void setNodeName(std::string& out, const http::Request& r) {
    const bool distributed = isDistributedErasure.load(std::memory_order_relaxed);
    std::string peer;
    if (distributed) peer = getHostName(r).host;
    const std::string_view name = distributed ? std::string_view(peer) : std::string_view(r.Host);
    // The common "host:port" with a name or an IPv4 address needs no parser.
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return AssignText(out, name);
    const std::string_view port = name.substr(colon + 1);
    if (name.find(':') == colon && name.front() != '[' && !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return AssignText(out, name.substr(0, colon));
    }
    auto hp = net::SplitHostPort(name);
    AssignText(out, hp.ok() ? std::string_view(hp->Host) : name);
}

constexpr std::string_view stsAction = "Action=AssumeRole";

bool namesSTSAction(std::string_view text) {
    return text.size() >= stsAction.size() && Contains(text, stsAction);
}

struct opGroup {
    std::string_view group;
    std::string_view word;
};

constexpr std::array<opGroup, 7> opGroups = {{
    {"objectAPIHandlers", "s3"},
    {"webAPIHandlers", "s3"},
    {"adminAPIHandlers", "admin"},
    {"storageRESTServer", "internal"},
    {"peerRESTServer", "internal"},
    {"lockRESTServer", "internal"},
    {"stsAPIHandlers", "sts"},
}};

}  // namespace

std::string getOpName(std::string_view name) {
    if (name == "LivenessCheckHandler" || name == "ReadinessCheckHandler") return "healthcheck";
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::string(name);
    const std::string_view group = name.substr(0, dot);
    for (const opGroup& g : opGroups) {
        if (g.group != group) continue;
        std::string_view fn = name.substr(dot + 1);
        if (fn.ends_with("Handler")) fn.remove_suffix(7);
        return std::string(g.word) + "." + std::string(fn);
    }
    return std::string(name);
}

std::string authorizationAccessKey(std::string_view v) {
    // "AWS4-HMAC-SHA256 Credential=<key>/<scope>, ..." or "AWS <key>:<signature>".
    if (auto at = v.find("Credential="); at != std::string_view::npos && v.starts_with("AWS4-HMAC-SHA256")) {
        std::string_view rest = v.substr(at + 11);
        return std::string(rest.substr(0, rest.find_first_of("/, ")));
    }
    if (v.starts_with("AWS ")) {
        std::string_view rest = v.substr(4);
        auto colon = rest.find(':');
        // Already reduced to the key: keep it.
        return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
    }
    // A key alone (a record redacted before) has no blank; anything else
    // (a bearer token) goes.
    return v.find_first_of(" :/") == std::string_view::npos && v.size() <= 128 ? std::string(v) : std::string();
}

void redactTraceInfo(trace::Info& info) {
    if (!info.ReqInfo.RawQuery.empty()) info.ReqInfo.RawQuery = logger::RedactRawQuery(info.ReqInfo.RawQuery);
    redactHeaderInPlace(info.ReqInfo.Headers);
    redactHeaderInPlace(info.RespInfo.Headers);
    std::string_view reqBody(reinterpret_cast<const char*>(info.ReqInfo.Body.data()), info.ReqInfo.Body.size());
    std::string_view respBody(reinterpret_cast<const char*>(info.RespInfo.Body.data()), info.RespInfo.Body.size());
    const bool sts = namesSTSAction(info.ReqInfo.RawQuery) || namesSTSAction(reqBody);
    if (sts || bodyCarriesCredentials(reqBody)) info.ReqInfo.Body = placeholder();
    if (sts || bodyCarriesCredentials(respBody)) info.RespInfo.Body = placeholder();
}

bool bodyCarriesCredentials(std::string_view body) {
    // Shorter than every marker (the placeholder, say): nothing to look for.
    if (body.size() < shortestCredentialMarker) return false;
    return std::any_of(credentialMarkers.begin(), credentialMarkers.end(),
                       [&](std::string_view m) { return Contains(body, m); });
}

namespace {

// Trace with the operation name already worked out, into `t`. Every field
// of the record is set here: a spent record's values are all overwritten
// (the assignments keep its buffers).
void traceOp(const std::string& opName, const http::Handler& f, bool recordBodies, http::ResponseWriter& w,
             http::Request& r, trace::Info& t) {
    AssignText(t.FuncName, opName);
    setNodeName(t.NodeName, r);

    char length[24];
    const auto printed = std::to_chars(std::begin(length), std::end(length), r.ContentLength);
    // Both keys are in their canonical spelling already.
    t.ReqInfo.Headers.AssignAndSet(r.Header, {{"Content-Length", std::string_view(length, printed.ptr)},
                                              {"Host", r.Host}});
    for (const auto& te : r.TransferEncoding) t.ReqInfo.Headers.Add("Transfer-Encoding", te);
    AssignText(t.ReqInfo.Method, r.Method);
    AssignText(t.ReqInfo.Path, r.URL.Path);
    // Secrets are taken out once, by redactTraceInfo at the end.
    AssignText(t.ReqInfo.RawQuery, r.URL.RawQuery);
    AssignText(t.ReqInfo.Client, r.RemoteAddr);

    std::shared_ptr<BodyCopy> reqCopy;
    if (recordBodies && r.Body) {
        reqCopy = std::make_shared<BodyCopy>();
        r.Body = std::make_unique<RecordingBody>(std::move(r.Body), reqCopy);
    }

    RecordingWriter rw(w, recordBodies, t.RespInfo.Headers);
    t.ReqInfo.Time = UTCNow();
    f(rw, r);
    t.RespInfo.Time = UTCNow();

    if (reqCopy) {
        setRecordedBody(t.ReqInfo.Body, *reqCopy, true);
    } else if (recordBodies) {
        t.ReqInfo.Body.clear();
    } else {
        setPlaceholder(t.ReqInfo.Body);
    }
    t.RespInfo.StatusCode = rw.Status();
    rw.RecordHeaderIfUnseen();
    setRecordedBody(t.RespInfo.Body, rw.Body(), recordBodies || rw.Status() >= 400);
    redactTraceInfo(t);
}

}  // namespace

trace::Info Trace(std::string_view funcName, const http::Handler& f, bool recordBodies,
                  http::ResponseWriter& w, http::Request& r) {
    trace::Info t;
    traceOp(getOpName(funcName), f, recordBodies, w, r, t);
    return t;
}

void recycleTraceInfo(TraceRecord&& rec) {
    TraceRecord held = std::move(rec);
    auto& q = spentRecords();
    // Another holder may still read it: the last one hands it back.
    if (!held || held.use_count() != 1 || !q.HasRoom()) return;
    // Whatever the other holders did with it happens before it is filled again.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::shared_ptr<trace::Info> info = std::const_pointer_cast<trace::Info>(std::move(held));
    for (auto* body : {&info->ReqInfo.Body, &info->RespInfo.Body}) {
        if (body->capacity() > spentBodyRoom) std::vector<uint8_t>().swap(*body);
    }
    for (auto* h : {&info->ReqInfo.Headers, &info->RespInfo.Headers}) {
        if (headerBytes(*h) > spentHeaderBytes) h->Clear();
    }
    (void)q.TryOffer(info);
}

namespace {

http::Handler traceWrapper(std::string funcName, http::Handler h, bool recordBodies) {
    return [opName = getOpName(funcName), h = std::move(h), recordBodies](http::ResponseWriter& w,
                                                                          http::Request& r) {
        // Nobody subscribes, or every queue is full so the record would be
        // dropped anyway: the request runs untraced.
        if (!traceHub.WantsItems()) {
            h(w, r);
            return;
        }
        std::shared_ptr<trace::Info> rec = recordToFill();
        traceOp(opName, h, recordBodies, w, r, *rec);
        TraceRecord published(std::move(rec));
        traceHub.Publish(std::move(published));
        // Taken by nobody (every queue filled up meanwhile): fill it again.
        if (published) recycleTraceInfo(std::move(published));
    };
}

}  // namespace

http::Handler httpTraceAll(std::string funcName, http::Handler h) {
    return traceWrapper(std::move(funcName), std::move(h), true);
}

http::Handler httpTraceHdrs(std::string funcName, http::Handler h) {
    return traceWrapper(std::move(funcName), std::move(h), false);
}

}  // namespace vorex
