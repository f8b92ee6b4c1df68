#include "pkg/event/target/nsq.h"

namespace vorex::target {

Error NSQArgs::Validate() const {
    if (!Enable) return {};
    if (NSQDAddress.Name.empty()) return Error::New("empty nsqdAddress");
    if (Topic.empty()) return Error::New("empty topic");
    return {};
}

}  // namespace vorex::target
