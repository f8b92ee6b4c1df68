// sendEvent: the request path's one entry into the notification system.
//
// Thread safety: runs in the task of the request that raised the event and
// blocks it until every matching target has taken the event; only the
// logging of failures runs in a task of its own.
#pragma once

#include "cmd/notify/event_args.h"

namespace vorex {

// Strips the client keys and the sealed-key entries from
// `args.Object.UserDefined` (the caller's map is changed), then delivers the
// event through currentNotificationSys and waits. Delivery failures are
// logged once per target and error text, never returned. Before the
// notification system exists the event is dropped.
void sendEvent(eventArgs& args);

}  // namespace vorex
