#include "pkg/event/target/redis.h"

#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error RedisArgs::Validate() const {
    if (!Enable) return {};
    if (Error err = checkFormat(Format, "unrecognized format")) return err;
    if (Key.empty()) return Error::New("empty key");
    if (Error err = checkQueueDir(QueueDir)) return err;
    return checkQueueLimit(QueueLimit);
}

}  // namespace vorex::target
