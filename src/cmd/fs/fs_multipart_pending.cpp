// The multipart operations of the FS object layer, not served yet. Each
// answers NotImplemented, so a caller gets a clear refusal and nothing on the
// drive changes.
#include "cmd/fs/fs_objects.h"
#include "cmd/objectlayer/object_api_errors.h"

namespace vorex {

// Refuses all seven multipart calls the same way, before looking at any argument: the parameters
// are unnamed, so a bad bucket name or an unknown upload gets the same error as a valid request.
// No lock is taken and no state is shared, so the order of calls does not matter.
Result<ListMultipartsInfo> FSObjects::ListMultipartUploads(const Context&, const std::string&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&, int) {
    return NotImplemented();
}

// No upload ID is ever handed out here, so a caller has none from this layer to pass to the part,
// abort or complete calls.
Result<std::string> FSObjects::NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                                  const ObjectOptions&) {
    return NotImplemented();
}

// The non-const ObjectInfo is left as the caller passed it.
Result<PartInfo> FSObjects::CopyObjectPart(const Context&, const std::string&, const std::string&,
                                           const std::string&, const std::string&, const std::string&, int,
                                           int64_t, int64_t, ObjectInfo&, const ObjectOptions&,
                                           const ObjectOptions&) {
    return NotImplemented();
}

// The reader is not touched: whatever data it holds is still unread when the error comes back.
Result<PartInfo> FSObjects::PutObjectPart(const Context&, const std::string&, const std::string&,
                                          const std::string&, int, PutObjReader&, const ObjectOptions&) {
    return NotImplemented();
}

Result<ListPartsInfo> FSObjects::ListObjectParts(const Context&, const std::string&, const std::string&,
                                                 const std::string&, int, int, const ObjectOptions&) {
    return NotImplemented();
}

// Returns a bare Error, where an empty one means success, so the refusal must be returned for a
// caller not to take the upload as aborted.
Error FSObjects::AbortMultipartUpload(const Context&, const std::string&, const std::string&,
                                      const std::string&) {
    return NotImplemented();
}

Result<ObjectInfo> FSObjects::CompleteMultipartUpload(const Context&, const std::string&, const std::string&,
                                                      const std::string&, const CompletedParts&,
                                                      const ObjectOptions&) {
    return NotImplemented();
}

}  // namespace vorex
