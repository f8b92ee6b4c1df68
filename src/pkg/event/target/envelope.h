// The delivery envelope {"EventName", "Key", "Records"} of one event as the
// JSON text that the message-queue kinds publish.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/event/event.h"

namespace vorex::target {

// The envelope holding `e` under its event key; the key's unescaping error
// otherwise.
Result<std::string> envelopeJSON(const event::Event& e);

}  // namespace vorex::target
