// The operations of the object-layer contract that one erasure set does not
// serve yet. Each answers NotImplemented, so a caller gets a clear refusal
// and nothing on the drives changes.
#include "cmd/erasure/xl_objects.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

Result<ObjectInfo> xlObjects::CopyObject(const Context&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, ObjectInfo&,
                                         const ObjectOptions&, const ObjectOptions&) {
    return NotImplemented();
}

Error xlObjects::DeleteObject(const Context&, const std::string&, const std::string&) {
    return NotImplemented();
}

DeleteObjectsResult xlObjects::DeleteObjects(const Context&, const std::string&,
                                             const std::vector<std::string>& objects) {
    return {std::vector<Error>(objects.size(), NotImplemented()), {}};
}

Result<ListObjectsInfo> xlObjects::ListObjects(const Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&, int) {
    return NotImplemented();
}

Result<ListObjectsV2Info> xlObjects::ListObjectsV2(const Context&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, int, bool,
                                                   const std::string&) {
    return NotImplemented();
}

Error xlObjects::ReloadFormat(const Context&, bool) {
    return NotImplemented();
}

Result<vadmin::HealResultItem> xlObjects::HealFormat(const Context&, bool) {
    return NotImplemented();
}

Result<vadmin::HealResultItem> xlObjects::HealBucket(const Context&, const std::string&, bool, bool) {
    return NotImplemented();
}

Result<vadmin::HealResultItem> xlObjects::HealObject(const Context&, const std::string&, const std::string&,
                                                     bool, bool, vadmin::HealScanMode) {
    return NotImplemented();
}

Result<std::vector<BucketInfo>> xlObjects::ListBucketsHeal(const Context&) {
    return NotImplemented();
}

Result<ListObjectsInfo> xlObjects::ListObjectsHeal(const Context&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, int) {
    return NotImplemented();
}

Error xlObjects::HealObjects(const Context&, const std::string&, const std::string&, const HealObjectFn&) {
    return NotImplemented();
}

Error xlObjects::SetBucketPolicy(const Context&, const std::string&,
                                 const std::shared_ptr<const policy::Policy>&) {
    return NotImplemented();
}

Result<std::shared_ptr<const policy::Policy>> xlObjects::GetBucketPolicy(const Context&, const std::string&) {
    return NotImplemented();
}

}  // namespace vorex
