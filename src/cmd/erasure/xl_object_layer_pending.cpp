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

Result<ListMultipartsInfo> xlObjects::ListMultipartUploads(const Context&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&, const std::string&, int) {
    return NotImplemented();
}

Result<std::string> xlObjects::NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                                  const ObjectOptions&) {
    return NotImplemented();
}

Result<PartInfo> xlObjects::CopyObjectPart(const Context&, const std::string&, const std::string&,
                                           const std::string&, const std::string&, const std::string&, int,
                                           int64_t, int64_t, ObjectInfo&, const ObjectOptions&,
                                           const ObjectOptions&) {
    return NotImplemented();
}

Result<PartInfo> xlObjects::PutObjectPart(const Context&, const std::string&, const std::string&,
                                          const std::string&, int, PutObjReader&, const ObjectOptions&) {
    return NotImplemented();
}

Result<ListPartsInfo> xlObjects::ListObjectParts(const Context&, const std::string&, const std::string&,
                                                 const std::string&, int, int, const ObjectOptions&) {
    return NotImplemented();
}

Error xlObjects::AbortMultipartUpload(const Context&, const std::string&, const std::string&,
                                      const std::string&) {
    return NotImplemented();
}

Result<ObjectInfo> xlObjects::CompleteMultipartUpload(const Context&, const std::string&, const std::string&,
                                                      const std::string&, const CompletedParts&,
                                                      const ObjectOptions&) {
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
