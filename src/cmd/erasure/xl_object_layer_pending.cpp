// The operations of the object-layer contract that one erasure set does not
// serve yet. Each answers NotImplemented, so a caller gets a clear refusal
// and nothing on the drives changes.
#include "cmd/erasure/xl_objects.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

Result<ListObjectsInfo> xlObjects::ListObjects(const Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&, int) {
    return NotImplemented();
}

Result<ListObjectsV2Info> xlObjects::ListObjectsV2(const Context&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, int, bool,
                                                   const std::string&) {
    return NotImplemented();
}

}  // namespace vorex
