#include "pkg/event/target/webhook.h"

#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error WebhookArgs::Validate() const {
    if (!Enable) return {};
    if (Endpoint.String().empty()) return Error::New("endpoint empty");
    if (Error err = checkQueueDir(QueueDir)) return err;
    return checkQueueLimit(QueueLimit);
}

}  // namespace vorex::target
