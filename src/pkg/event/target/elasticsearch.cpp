#include "pkg/event/target/elasticsearch.h"

#include "pkg/event/target/queue_args.h"

namespace vorex::target {

Error ElasticsearchArgs::Validate() const {
    if (!Enable) return {};
    if (URL.String().empty()) return Error::New("empty URL");
    if (Error err = checkFormat(Format, "format value unrecognized")) return err;
    if (Index.empty()) return Error::New("empty index value");
    return checkQueueLimit(QueueLimit);
}

}  // namespace vorex::target
