/*
 * Wraps one event as the sole record of a log entry; a key error returns before marshalling.
 */
#include "pkg/event/target/envelope.h"

#include "pkg/event/target/common.h"

namespace vorex::target {

Result<std::string> envelopeJSON(const event::Event& e) {
    auto key = eventKey(e);
    if (!key.ok()) return key.err();
    return event::MarshalLog(event::Log{e.EventName, *key, {e}});
}

}  // namespace vorex::target
