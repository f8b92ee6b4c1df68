// GET on a bucket with "events": a long-lived stream of the bucket's
// matching events, one JSON line each, with a space every half second while
// nothing happens. The stream lives on this node; the other nodes are asked
// to forward their events to it.
#include <memory>
#include <string>
#include <vector>

#include "base/scope_guard.h"
#include "cmd/api/handler_frame.h"
#include "cmd/endpoint/endpoint.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/notify/notification_store.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/objectlayer/object_layer.h"
#include "pkg/event/config.h"
#include "pkg/event/target/httpclient.h"
#include "pkg/net/host.h"

namespace vorex {

// Holds the request's thread for as long as the client listens. The order is: checks, stream
// target, rules on this node, saved listener, call to the other nodes, wait for the end, then
// removal.
void objectAPIHandlers::ListenBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "ListenBucketNotification");
    const std::string bucket = r.Var("bucket");
    if (!f.objectLayer()) return;
    if (!f.obj->IsNotificationSupported() || !f.obj->IsListenBucketSupported()) {
        return (void)f.fail(ErrNotImplemented);
    }
    if (!f.authorised("s3:ListenBucketNotification", bucket, "")) return;
    std::shared_ptr<NotificationSys> sys = currentNotificationSys.load();
    if (!sys) return (void)f.fail(ErrXVorexServerNotInitialized);

    const Values query = r.URL.Query();
    // False means an error has gone to the client and the handler must return. An absent key
    // leaves `out` empty and passes; a key given twice is refused with `repeated`.
    auto filterValue = [&](std::string_view key, const Error& repeated, std::string& out) -> bool {
        auto it = query.find(key);
        if (it == query.end() || it->second.empty()) return true;
        if (it->second.size() > 1) return f.fail(repeated);
        if (Error err = event::ValidateFilterRuleValue(it->second[0])) return f.fail(err);
        out = it->second[0];
        return true;
    };
    std::string prefix, suffix;
    if (!filterValue("prefix", event::ErrFilterNamePrefix(), prefix)) return;
    if (!filterValue("suffix", event::ErrFilterNameSuffix(), suffix)) return;
    const std::string pattern = event::NewPattern(prefix, suffix);

    std::vector<event::Name> eventNames;
    if (auto it = query.find("events"); it != query.end()) {
        for (const auto& v : it->second) {
            auto name = event::ParseName(v);
            // One unknown name refuses the whole request, and the error quotes the name as the
            // client sent it.
            if (!name.ok()) return (void)f.fail(event::ErrInvalidEventName(v));
            eventNames.push_back(*name);
        }
    }

    // The bucket and the client address are checked before the target exists, while an error can
    // still be answered without ending a stream first.
    if (auto info = f.obj->GetBucketInfo(f.ctx, bucket); !info.ok()) return (void)f.fail(info.err());
    auto client = net::ParseHost(r.RemoteAddr);
    if (!client.ok()) return (void)f.fail(client.err());

    // Set before the target is handed w, since a header has to be in place before the first byte
    // of the body.
    w.Header().Set("Content-Type", "text/event-stream");
    auto made = target::NewHTTPClientTarget(*client, w);
    if (!made.ok()) return (void)f.fail(made.err());
    std::shared_ptr<target::HTTPClientTarget> t = std::move(*made);
    const event::TargetID id = t->ID();
    // From here on an error document may only follow once the writer task has ended.
    auto failAfterStream = [&](const Error& err) {
        logger::GetReqInfo(f.ctx)->AppendTags("target", id.Name);
        ignoreError(t->Close(), "closing a stream never fails");
        t->DoneCh.Wait();
        f.fail(err);
    };

    // Only these local rules turn an empty pattern into "*"; SaveListener and the other nodes get
    // the pattern as NewPattern built it.
    const event::RulesMap rules = event::NewRulesMap(eventNames, pattern.empty() ? "*" : pattern, id);
    if (Error err = sys->AddRemoteTarget(bucket, t, rules)) return failAfterStream(err);
    // Made only once the target is registered, so a failed AddRemoteTarget removes nothing. The
    // final wait keeps the handler from returning, and w from going away, while the writer task
    // still runs.
    auto cleanup = makeScopeGuard([&] {
        sys->RemoveRulesMap(bucket, rules);
        sys->RemoveRemoteTarget(bucket, id);
        t->DoneCh.Wait();
    });

    auto here = net::ParseHost(GetLocalPeer(serverEndpoints));
    if (!here.ok()) return failAfterStream(here.err());
    if (Error err = SaveListener(*f.obj, bucket, eventNames, pattern, id, *here)) return failAfterStream(err);
    sys->ListenBucketNotification(f.ctx, bucket, eventNames, pattern, id, *here);

    // Blocks until the stream has ended. The saved listener is removed next, and the guard drops
    // the local rules and target last, on return.
    t->DoneCh.Wait();
    if (Error err = RemoveListener(*f.obj, bucket, id, *here)) {
        logger::GetReqInfo(f.ctx)->AppendTags("target", id.Name);
        f.fail(err);
    }
}

}  // namespace vorex
