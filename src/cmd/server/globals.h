// Process-wide endpoint and setup state of the server: the endpoint list and
// set size chosen at start-up, the erasure-mode flag, the queue of stop
// signals, the bucket-federation address set, and the Docker check.
//
// Thread safety: `serverEndpoints`, `erasureSetDriveCount`, `isErasureMode`
// and `bucketDomainIPs` are written once by the start-up task, before other
// tasks read them, and only read afterwards. `osSignals` is a channel and
// safe from any task. (`isDistributedErasure` lives in util/server_values.h;
// `serverHost`, `serverPort` and `tlsEnabled` in endpoint/endpoint_net.h.)
#pragma once

#include <atomic>
#include <cstdint>

#include "base/chan.h"
#include "cmd/endpoint/endpoint.h"
#include "s3client/pkg/set/string_set.h"

namespace vorex {

// The endpoint list and the drives per set returned by createServerEndpoints.
extern EndpointList serverEndpoints;
extern uint64_t erasureSetDriveCount;
// XL or distributed XL.
extern std::atomic<bool> isErasureMode;

// Operating-system stop signals (their numbers), one slot. The start-up
// registers the interrupt and terminate signals on it; endpoint resolution
// takes a waiting one without blocking and gives up.
extern Chan<int> osSignals;

// The addresses published for bucket federation (updateDomainIPs).
extern set::StringSet bucketDomainIPs;

// True when "/.dockerenv" exists. A missing file gives false; any other
// status error is logged and gives false.
bool IsDocker();

}  // namespace vorex
