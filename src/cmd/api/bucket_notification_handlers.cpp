// The notification sub-resource of a bucket: GET answers its stored
// configuration, PUT replaces it, installs its rules on this node and
// pushes them to the other nodes.
#include <memory>
#include <string>

#include "base/io.h"
#include "cmd/api/api_documents.h"
#include "cmd/api/handler_frame.h"
#include "cmd/notify/notification_store.h"
#include "cmd/notify/notification_sys.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/server_values.h"
#include "pkg/event/config.h"
#include "pkg/event/target_list.h"

namespace vorex {

namespace {

// The common start of both handlers; false when an error was answered.
bool notificationRequestStart(handlerFrame& f, std::string_view action, const std::string& bucket) {
    // The object layer comes first because f.obj stays null until objectLayer() has succeeded, and
    // the next check dereferences it. The bucket lookup comes after the authorisation, so a
    // refused caller gets the refusal whether or not the bucket exists.
    if (!f.objectLayer()) return false;
    if (!f.obj->IsNotificationSupported()) return f.fail(ErrNotImplemented);
    if (!f.authorised(action, bucket, "")) return false;
    if (auto info = f.obj->GetBucketInfo(f.ctx, bucket); !info.ok()) return f.fail(info.err());
    return true;
}

}  // namespace

void objectAPIHandlers::GetBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "GetBucketNotification");
    const std::string bucket = r.Var("bucket");
    if (!notificationRequestStart(f, "s3:GetBucketNotification", bucket)) return;

    event::Config cfg;
    // errNoBucketNotifications leaves cfg empty and still answers 200 with a configuration
    // document; any other read error is answered as that error.
    if (auto stored = readNotificationConfig(f.ctx, *f.obj, bucket); stored.ok()) {
        cfg = std::move(*stored);
    } else if (stored.err() != errNoBucketNotifications) {
        return (void)f.fail(stored.err());
    }
    if (cfg.XMLNS.empty()) cfg.XMLNS = std::string(s3DocumentNamespace);
    writeResponse(w, http::StatusOK, cfg.ToXML(), mimeXML);
}

// Nothing is stored or installed until the body has parsed. The save precedes the rule changes, so
// a failed save leaves the rules of this node and its peers as they were.
void objectAPIHandlers::PutBucketNotificationHandler(http::ResponseWriter& w, http::Request& r) const {
    handlerFrame f(*this, w, r, "PutBucketNotification");
    const std::string bucket = r.Var("bucket");
    if (!notificationRequestStart(f, "s3:PutBucketNotification", bucket)) return;
    if (r.ContentLength < 1) return (void)f.fail(ErrMissingContentLength);

    // Loaded once, so that the targets used for parsing and the rules installed below belong to
    // the same system.
    std::shared_ptr<NotificationSys> sys = currentNotificationSys.load();
    // Without a notification system no target is configured: every ARN is unknown.
    const std::shared_ptr<event::TargetList> none = sys ? nullptr : event::NewTargetList();
    // Both owners, sys and none, live until the handler returns, which keeps the list behind this
    // reference alive while the body is parsed.
    const event::TargetList& targets = sys ? sys->targetList() : *none;
    // A missing body becomes an error here and so shares the handling of parse failures below.
    Result<event::Config> cfg = [&]() -> Result<event::Config> {
        if (!r.Body) return Error::New("missing body");
        auto body = io::LimitReader(*r.Body, r.ContentLength);
        return event::ParseConfig(body, serverRegion.Get(), targets);
    }();
    if (!cfg.ok()) {
        // Event errors keep their own answer; other failures, such as XML that does not decode,
        // become ErrMalformedXML.
        if (event::IsEventError(cfg.err())) return (void)f.fail(cfg.err());
        return (void)f.fail(ErrMalformedXML);
    }

    if (Error err = saveNotificationConfig(f.ctx, *f.obj, bucket, *cfg)) return (void)f.fail(err);
    const event::RulesMap rules = cfg->ToRulesMap();
    // Without a notification system the configuration is stored but no rules are installed or
    // sent.
    if (sys) {
        sys->AddRulesMap(bucket, rules);
        sys->PutBucketNotification(f.ctx, bucket, rules);
    }
    writeResponse(w, http::StatusOK, std::nullopt, mimeNone);
}

}  // namespace vorex
