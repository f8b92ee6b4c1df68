#include "pkg/event/target/mqtt.h"

#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error MQTTArgs::Validate() const {
    if (!Enable) return {};
    auto u = net::ParseURL(Broker.String());
    if (!u.ok()) return u.err();
    const std::string& s = u->Scheme;
    if (s != "ws" && s != "tcp" && s != "ssl" && s != "tls" && s != "wss" && s != "tcps") {
        return Error::New("unknown protocol in broker address");
    }
    if (!QueueDir.empty()) {
        if (Error err = checkQueueDir(QueueDir)) return err;
        if (QoS == 0) return Error::New("qos should be set to 1 or 2 if queueDir is set");
    }
    return checkQueueLimit(QueueLimit);
}

}  // namespace vorex::target
