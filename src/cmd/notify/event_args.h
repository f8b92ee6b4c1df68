// eventArgs: what a request handler says about a finished object operation,
// and its conversion into the event record that targets receive.
//
// Thread safety: a value type; ToEvent reads the clock and the start-up
// values (listen address, TLS, local addresses, deployment identifier),
// which are only read once the server runs.
#pragma once

#include <map>
#include <string>

#include "base/time.h"
#include "cmd/objectlayer/object_api_datatypes.h"
#include "pkg/event/event.h"
#include "pkg/event/name.h"

namespace vorex {

struct eventArgs {
    event::Name EventName;  // always a concrete name
    std::string BucketName;
    ObjectInfo Object;  // for deletions only the name is filled
    // "region", "accessKey" and "sourceIPAddress" of the request.
    std::map<std::string, std::string> ReqParams;
    // "requestId" and "content-length" of the response; may be empty.
    std::map<std::string, std::string> RespElements;
    std::string Host;
    std::string UserAgent;

    // The record at the current time (UTCNow).
    event::Event ToEvent() const;
    // The record at `now`: "eventTime" is `now` to whole seconds and
    // "sequencer" its nanoseconds since the epoch in upper-case hexadecimal.
    event::Event toEventAt(Time now) const;
};

// This node's address in events: "<scheme>://<host>:<port>" with the listen
// address's host, or the first local IPv4 address in sortIPs order when
// the listen address has none.
std::string eventOriginEndpoint();

}  // namespace vorex
