// A bucket's stored notification settings in the meta bucket:
// "buckets/<bucket>/notification.xml", the configuration document the PUT
// handler stores and the start-up loading reads, and, in a distributed
// cluster only, "buckets/<bucket>/listener.json", the clients listening to
// the bucket on some node, so that a node that starts later can forward to
// them. Changes of a listener list are serialised across the cluster by the
// namespace lock "buckets/<bucket>/listener.json.transaction".
//
// Thread safety: safe from any task; the object layer does its own locking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/event/config.h"
#include "pkg/event/name.h"
#include "pkg/event/target_id.h"
#include "pkg/net/host.h"

namespace vorex {

class ObjectLayer;

inline const Error errNoBucketNotifications = Error::New("The specified bucket does not have bucket notifications");

// The meta-bucket paths of a bucket's configuration, listener list and the
// lock of the listener list.
std::string notificationConfigPath(const std::string& bucket);
std::string listenerConfigPath(const std::string& bucket);
std::string listenerLockPath(const std::string& bucket);

// The stored configuration, checked again against the running node's region
// and configured targets (those of currentNotificationSys).
// errNoBucketNotifications when none (or an empty one) is stored; a read
// error as readConfig gives it; a parse or check error (logged).
Result<event::Config> readNotificationConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket);
// Stores the configuration's XML form; the object layer's error.
Error saveNotificationConfig(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket,
                             const event::Config& cfg);

// One entry of a listener list.
struct ListenBucketNotificationArgs {
    std::string BucketName;  // never stored
    std::vector<event::Name> EventNames;
    std::string Pattern;
    event::TargetID TargetID;
    net::Host Addr;

    // Addresses compare by their text forms.
    friend bool operator==(const ListenBucketNotificationArgs& a, const ListenBucketNotificationArgs& b) {
        return a.EventNames == b.EventNames && a.Pattern == b.Pattern && a.TargetID == b.TargetID &&
               a.Addr.Equal(b.Addr);
    }
};

// The stored form: a compact JSON array of {"eventNames", "pattern",
// "targetId", "addr"}; an empty list is "[]".
std::string encodeListenerRecords(const std::vector<ListenBucketNotificationArgs>& list);
// Reads that form back; no bytes (and null) are an empty list. Unknown keys
// are ignored and missing ones stay empty. Errors: malformed JSON, a value
// of the wrong type, an unknown event name, a target id without exactly one
// colon, a host that does not parse.
Result<std::vector<ListenBucketNotificationArgs>> decodeListenerRecords(std::string_view json);

// Appends one entry to the bucket's listener list (distributed erasure mode
// only; elsewhere nothing is stored). Errors: the lock's time-out, read
// errors other than a missing list or drive, decoding, encoding and write
// errors; a failure leaves the stored list as it was.
Error SaveListener(ObjectLayer& objAPI, const std::string& bucket, const std::vector<event::Name>& eventNames,
                   const std::string& pattern, const event::TargetID& id, const net::Host& addr);
// Removes every entry of the listener `id` at `addr`; an absent or empty
// list is left unwritten. Errors as SaveListener's.
Error RemoveListener(ObjectLayer& objAPI, const std::string& bucket, const event::TargetID& id,
                     const net::Host& addr);

// The bucket's listener list read under the lock in shared mode, as the
// start-up loading reads it (distributed erasure mode only; an empty list
// elsewhere). `err` is a lock or read failure; `decodeErr` (logged) a stored
// list that does not decode.
struct listenerRecords {
    std::vector<ListenBucketNotificationArgs> list;
    Error err;
    Error decodeErr;
};
listenerRecords readListenerRecords(const Context& ctx, ObjectLayer& objAPI, const std::string& bucket);

}  // namespace vorex
