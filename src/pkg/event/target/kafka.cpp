#include "pkg/event/target/kafka.h"

#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error KafkaArgs::Validate() const {
    if (!Enable) return {};
    if (Brokers.empty()) return Error::New("no broker address found");
    for (const auto& b : Brokers) {
        if (auto h = net::ParseHost(b.String()); !h.ok()) return h.err();
    }
    if (Error err = checkQueueDir(QueueDir)) return err;
    return checkQueueLimit(QueueLimit);
}

}  // namespace vorex::target
