#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error checkQueueDir(const std::string& queueDir) {
    if (!queueDir.empty() && queueDir.front() != '/') return Error::New("queueDir path should be absolute");
    return {};
}

Error checkQueueLimit(uint64_t queueLimit) {
    if (queueLimit > maxQueueLimit) return Error::New("queueLimit should not exceed 10000");
    return {};
}

}  // namespace vorex::target
