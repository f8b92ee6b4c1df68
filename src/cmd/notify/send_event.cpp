/*
 * Takes an event from the request path to the notification system and turns delivery failures into
 * log entries. The metadata is stripped before the event is handed on, so no target gets the
 * listed keys. Logging runs in its own task on copies of what it needs.
 */
#include "cmd/notify/send_event.h"

#include <string_view>

#include "base/task.h"
#include "cmd/crypto/crypto_metadata.h"
#include "cmd/crypto/sse.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/notify/notification_sys.h"

namespace vorex {

namespace {

// Keys and sealed keys never leave the server in an event.
constexpr std::string_view sendEventStrippedKeys[] = {
    crypto::SSECKey,       crypto::SSECopyKey, crypto::MetaMultipart,     crypto::MetaIV,
    crypto::MetaAlgorithm, crypto::MetaSealedKeySSEC, crypto::MetaSealedKeyS3, crypto::MetaKeyID,
    crypto::MetaDataEncryptionKey,
};

}  // namespace

void sendEvent(eventArgs& args) {
    for (std::string_view key : sendEventStrippedKeys) args.Object.UserDefined.erase(std::string(key));

    // Loaded once and held as a shared pointer, so the check and Send use the same system even if
    // another is stored meanwhile.
    std::shared_ptr<NotificationSys> sys = currentNotificationSys.load();
    if (!sys) return;
    std::vector<event::TargetIDErr> failures = sys->Send(args);
    if (failures.empty()) return;

    // Copies, since `args` belongs to the caller and may be gone when the task runs.
    go([failures = std::move(failures), bucket = args.BucketName, object = args.Object.Name,
        name = args.EventName.String()] {
        for (const auto& f : failures) {
            auto info = logger::NewReqInfo({.BucketName = bucket, .ObjectName = object});
            info->AppendTags("EventName", name);
            info->AppendTags("targetID", f.ID.Name);
            logger::LogOnceIf(logger::SetReqInfo(Context::Background(), info), f.Err, f.ID.String());
        }
    });
}

}  // namespace vorex
