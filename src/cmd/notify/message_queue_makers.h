// The constructors of the message-queue target kinds (AMQP, MQTT, NATS,
// NSQ) as the configuration calls them.
//
// Thread safety: fills the record it is given; call it before publishing it.
#pragma once

#include "cmd/config/config_apply.h"

namespace vorex {

void addMessageQueueTargetMakers(notificationTargetMakers& makers);

}  // namespace vorex
