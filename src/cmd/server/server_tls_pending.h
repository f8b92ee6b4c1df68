// Stand-ins for the start-up steps whose subsystems are still being built:
// the peer wiring of the notification system. Each is one call site of
// the start-up sequence or the stop sequence, so that the real one replaces
// it here without touching serverMain.
//
// Thread safety: the functions run in the start-up or main task only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cmd/endpoint/endpoint.h"

namespace vorex {

class ObjectLayer;

// Makes and initialises the notification system (its error is only logged by the caller).
Error initNotificationSysAtStartup(const std::shared_ptr<ObjectLayer>& objLayer, const EndpointList& endpoints);
// Distributed mode, after the peer fan-out is made: the admin handlers and
// STS tell the other nodes of identity-store changes through it.
void initIdentityPeersAtStartup();
// The notification targets' ARNs for the banner.
std::vector<std::string> notificationARNList();
// Stop sequence step 1: removes every remote target of the notification system.
void removeAllRemoteTargetsAtStop();

}  // namespace vorex
