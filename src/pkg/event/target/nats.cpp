/*
 * Publishes event envelopes as JSON on a NATS subject. NewNATSTarget opens either a plain or a
 * streaming connection and hands it to the target, whose Save picks the publish call by looking at
 * which of the two pointers is set. Close takes the lock alone and sets the pointers to null, so a
 * later Save finds neither and returns an error. Client failures become errors through natsError.
 */
#include "pkg/event/target/nats.h"

#include <nats/nats.h>

#include <mutex>

#include "pkg/event/target/common.h"
#include "pkg/event/target/envelope.h"

namespace vorex::target {

// The one connection of a target: plain or streaming.
class natsConnections {
public:
    natsConnections() = default;
    ~natsConnections() { ignoreError(Close(), "the target goes"); }
    natsConnections(const natsConnections&) = delete;
    natsConnections& operator=(const natsConnections&) = delete;

    Error Close();

    // At most one of the two is non-null, and both are null after Close or a failed connect.
    natsConnection* natsConn = nullptr;
    stanConnection* stanConn = nullptr;
};

namespace {

// The client's text of a failure, with the detail it recorded when there is one.
Error natsError(std::string_view what, natsStatus s) {
    std::string text = "nats: " + std::string(what) + ": " + natsStatus_GetText(s);
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    // The recorded detail is added in parentheses, unless the text already contains it.
    if (detail && *detail && text.find(detail) == std::string::npos) text += " (" + std::string(detail) + ")";
    return Error::New(text);
}

struct natsOptionsDeleter {
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct stanOptionsDeleter {
    void operator()(stanConnOptions* o) const { stanConnOptions_Destroy(o); }
};

// Each option is set only while s is still NATS_OK, so the first failure skips the rest and is the
// one reported. The options are freed on return, since the client works from its own copy.
Error natsConnectPlain(const NATSArgs& args, natsConnections& out) {
    natsOptions* raw = nullptr;
    if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return natsError("options", s);
    std::unique_ptr<natsOptions, natsOptionsDeleter> opts(raw);
    const std::string url = "nats://" + args.Address.String();
    natsStatus s = natsOptions_SetURL(opts.get(), url.c_str());
    // Credentials left empty are not sent at all.
    if (s == NATS_OK && (!args.Username.empty() || !args.Password.empty())) {
        s = natsOptions_SetUserInfo(opts.get(), args.Username.c_str(), args.Password.c_str());
    }
    if (s == NATS_OK && !args.Token.empty()) s = natsOptions_SetToken(opts.get(), args.Token.c_str());
    if (s == NATS_OK && args.Secure) s = natsOptions_SetSecure(opts.get(), true);
    if (s != NATS_OK) return natsError("options", s);
    if (s = natsConnection_Connect(&out.natsConn, opts.get()); s != NATS_OK) {
        out.natsConn = nullptr;
        return natsError("connect to " + args.Address.String(), s);
    }
    return {};
}

// A streaming cluster refuses a client identifier already in use, hence a fresh UUID for each
// connection.
Error natsConnectStreaming(const NATSArgs& args, natsConnections& out) {
    auto clientID = getNewUUID();
    if (!clientID.ok()) return clientID.err();
    stanConnOptions* raw = nullptr;
    if (natsStatus s = stanConnOptions_Create(&raw); s != NATS_OK) return natsError("streaming options", s);
    std::unique_ptr<stanConnOptions, stanOptionsDeleter> opts(raw);
    const std::string url = natsStreamingURL(args);
    natsStatus s = stanConnOptions_SetURL(opts.get(), url.c_str());
    // Zero or a negative number leaves the client's own default in place.
    if (s == NATS_OK && args.Streaming.MaxPubAcksInflight > 0) {
        s = stanConnOptions_SetMaxPubAcksInflight(opts.get(), args.Streaming.MaxPubAcksInflight, 1.0f);
    }
    if (s != NATS_OK) return natsError("streaming options", s);
    s = stanConnection_Connect(&out.stanConn, args.Streaming.ClusterID.c_str(), clientID->c_str(),
                               opts.get());
    if (s != NATS_OK) {
        out.stanConn = nullptr;
        // The message names the cluster and the address, not the URL, because the URL holds the
        // password.
        return natsError(
            "connect to streaming cluster " + args.Streaming.ClusterID + " at " + args.Address.String(), s);
    }
    return {};
}

}  // namespace

// The pointers are set to null, so the destructor can call this again after an explicit Close
// without a double free. A failed streaming close is still followed by the destroy, and its error
// is kept for the caller.
Error natsConnections::Close() {
    Error err;
    if (stanConn) {
        if (natsStatus s = stanConnection_Close(stanConn); s != NATS_OK) err = natsError("close", s);
        stanConnection_Destroy(stanConn);
        stanConn = nullptr;
    }
    if (natsConn) {
        natsConnection_Close(natsConn);
        natsConnection_Destroy(natsConn);
        natsConn = nullptr;
    }
    return err;
}

std::string natsStreamingURL(const NATSArgs& args) {
    return std::string(args.Secure ? "tls" : "nats") + "://" + args.Username + ":" + args.Password + "@" +
           args.Address.String();
}

NATSTarget::NATSTarget(std::string id, NATSArgs args, std::unique_ptr<natsConnections> conns)
    : id_{std::move(id), "nats"}, args_(std::move(args)), conns_(std::move(conns)) {}

// Defined here because the header only declares natsConnections, and unique_ptr needs the full
// type to delete it.
NATSTarget::~NATSTarget() = default;

Error NATSTarget::Close() {
    std::unique_lock<std::shared_mutex> l(mu_);
    return conns_->Close();
}

Error NATSTarget::Save(const event::Event& e) {
    // The envelope is built before the lock is taken, so a waiting Close is held up by the publish
    // alone.
    auto body = envelopeJSON(e);
    if (!body.ok()) return body.err();
    std::shared_lock<std::shared_mutex> l(mu_);
    const auto* data = body->data();
    const int len = static_cast<int>(body->size());
    natsStatus s = NATS_OK;
    if (conns_->natsConn) {
        // Success means the client accepted the message, not that the server has received it.
        s = natsConnection_Publish(conns_->natsConn, args_.Subject.c_str(), data, len);
    } else if (conns_->stanConn && args_.Streaming.Async) {
        // With no acknowledgement handler passed, a failure that comes after this call returns
        // does not reach the caller.
        s = stanConnection_PublishAsync(conns_->stanConn, args_.Subject.c_str(), data, len, nullptr, nullptr);
    } else if (conns_->stanConn) {
        s = stanConnection_Publish(conns_->stanConn, args_.Subject.c_str(), data, len);
    } else {
        return Error::New("nats: the target is closed");
    }
    if (s != NATS_OK) return natsError("publish on " + args_.Subject, s);
    return {};
}

Result<std::shared_ptr<NATSTarget>> NewNATSTarget(const std::string& id, const NATSArgs& args) {
    auto conns = std::make_unique<natsConnections>();
    // On failure conns goes out of scope, and its destructor releases whatever it still holds.
    Error err = args.Streaming.Enable ? natsConnectStreaming(args, *conns) : natsConnectPlain(args, *conns);
    if (err) return err;
    return std::make_shared<NATSTarget>(id, args, std::move(conns));
}

// A disabled entry passes unchecked, so it may stay half filled in.
Error NATSArgs::Validate() const {
    if (!Enable) return {};
    if (Address.Name.empty()) return Error::New("empty address");
    if (Subject.empty()) return Error::New("empty subject");
    if (Streaming.Enable && Streaming.ClusterID.empty()) return Error::New("empty cluster id");
    return {};
}

}  // namespace vorex::target
