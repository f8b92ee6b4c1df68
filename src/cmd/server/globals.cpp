/*
 * Defines the endpoint state, which starts empty, zero and non-erasure.
 */
#include "cmd/server/globals.h"

namespace vorex {

EndpointList serverEndpoints;
uint64_t erasureSetDriveCount = 0;
std::atomic<bool> isErasureMode{false};

}  // namespace vorex
