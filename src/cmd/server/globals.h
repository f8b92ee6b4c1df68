// Process-wide endpoint state of the server: the endpoint list and set size
// chosen at start-up, and the erasure-mode flag.
//
// Thread safety: every member is written once by the start-up task, before
// other tasks read it, and only read afterwards. (`isDistributedErasure`,
// `osSignals`, `bucketDomainIPs` and `IsDocker` live in util/server_values.h;
// `serverHost`, `serverPort` and `tlsEnabled` in endpoint/endpoint_net.h.)
#pragma once

#include <atomic>
#include <cstdint>

#include "cmd/endpoint/endpoint.h"

namespace vorex {

// The endpoint list and the drives per set returned by createServerEndpoints.
extern EndpointList serverEndpoints;
extern uint64_t erasureSetDriveCount;
// XL or distributed XL.
extern std::atomic<bool> isErasureMode;

}  // namespace vorex
