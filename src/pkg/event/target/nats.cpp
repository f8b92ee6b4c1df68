#include "pkg/event/target/nats.h"

namespace vorex::target {

Error NATSArgs::Validate() const {
    if (!Enable) return {};
    if (Address.Name.empty()) return Error::New("empty address");
    if (Subject.empty()) return Error::New("empty subject");
    if (Streaming.Enable && Streaming.ClusterID.empty()) return Error::New("empty cluster id");
    return {};
}

}  // namespace vorex::target
