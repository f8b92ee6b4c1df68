#include "cmd/objectlayer/object_api_errors.h"

#include "base/io.h"
#include "base/strings.h"
#include "cmd/storage/storage_errors.h"

namespace vorex {

std::string SignatureDoesNotMatch::Message() const {
    return "The request signature we calculated does not match the signature you provided. Check your key "
           "and "
           "signing method.";
}
std::string StorageFull::Message() const {
    return "Storage reached its minimum free disk threshold.";
}
std::string SlowDown::Message() const {
    return "Please reduce your request rate";
}
std::string InsufficientReadQuorum::Message() const {
    return "Storage resources are insufficient for the read operation.";
}
std::string InsufficientWriteQuorum::Message() const {
    return "Storage resources are insufficient for the write operation.";
}
std::string PartTooBig::Message() const {
    return "Part size bigger than the allowed limit";
}
std::string InvalidETag::Message() const {
    return "etag of the object has changed";
}
std::string NotImplemented::Message() const {
    return "Not Implemented";
}
std::string UnsupportedMetadata::Message() const {
    return "Unsupported headers in Metadata";
}
std::string BackendDown::Message() const {
    return "Backend down";
}
std::string PreConditionFailed::Message() const {
    return "At least one of the pre-conditions you specified did not hold";
}

std::string BucketNotFound::Message() const {
    return "Bucket not found: " + Bucket;
}
std::string BucketAlreadyExists::Message() const {
    return "The requested bucket name is not available. The bucket namespace is shared by all users of the "
           "system. "
           "Please select a different name and try again.";
}
std::string BucketAlreadyOwnedByYou::Message() const {
    return "Bucket already owned by you: " + Bucket;
}
std::string BucketNotEmpty::Message() const {
    return "Bucket not empty: " + Bucket;
}
std::string ObjectNotFound::Message() const {
    return "Object not found: " + Bucket + "#" + Object;
}
std::string ObjectAlreadyExists::Message() const {
    return "Object: " + Bucket + "#" + Object + " already exists";
}
std::string ObjectExistsAsDirectory::Message() const {
    return "Object exists on : " + Bucket + " as directory " + Object;
}
std::string PrefixAccessDenied::Message() const {
    return "Prefix access is denied: " + Bucket + "/" + Object;
}
std::string ParentIsObject::Message() const {
    return "Parent is object " + Bucket + "/" + PathDir(Object);
}
std::string BucketExists::Message() const {
    return "Bucket exists: " + Bucket;
}
std::string BucketPolicyNotFound::Message() const {
    return "No bucket policy found for bucket: " + Bucket;
}
std::string BucketNameInvalid::Message() const {
    return "Bucket name invalid: " + Bucket;
}
std::string ObjectNameInvalid::Message() const {
    return "Object name invalid: " + Bucket + "#" + Object;
}
std::string AllAccessDisabled::Message() const {
    return "All access to this object has been disabled";
}
std::string IncompleteBody::Message() const {
    return Bucket + "#" + Object + "has incomplete body";
}
std::string ObjectTooLarge::Message() const {
    return "size of the object greater than what is allowed(5G)";
}
std::string ObjectTooSmall::Message() const {
    return "size of the object less than what is expected";
}

std::string UnsupportedDelimiter::Message() const {
    return "delimiter '" + Delimiter + "' is not supported. Only '/' is supported";
}
std::string InvalidUploadIDKeyCombination::Message() const {
    return "Invalid combination of uploadID marker '" + UploadIDMarker + "' and marker '" + KeyMarker + "'";
}
std::string InvalidMarkerPrefixCombination::Message() const {
    return "Invalid combination of marker '" + Marker + "' and prefix '" + Prefix + "'";
}
std::string InvalidRange::Message() const {
    return "The requested range \"bytes " + std::to_string(OffsetBegin) + "-" + std::to_string(OffsetEnd) +
           "/" + std::to_string(ResourceSize) + "\" is not satisfiable.";
}
std::string OperationTimedOut::Message() const {
    return "Operation timed out: " + Path;
}
std::string MalformedUploadID::Message() const {
    return "Malformed upload id " + UploadID;
}
std::string InvalidUploadID::Message() const {
    return "Invalid upload id " + UploadID;
}
std::string InvalidPart::Message() const {
    return "Specified part could not be found. PartNumber " + std::to_string(PartNumber) + ", Expected " +
           ExpETag + ", got " + GotETag;
}
std::string PartTooSmall::Message() const {
    return "Part size for " + std::to_string(PartNumber) + " should be at least 5MB";
}

Error toObjectErrParams(const Error& err, std::span<const std::string_view> params) {
    if (!err) return {};
    const size_t n = params.size();
    auto bucket = [&] { return std::string(params[0]); };
    auto object = [&] { return std::string(params[1]); };

    if (err == errVolumeNotFound) return n >= 1 ? Error(BucketNotFound(bucket())) : err;
    if (err == errVolumeNotEmpty) return n >= 1 ? Error(BucketNotEmpty(bucket())) : err;
    if (err == errVolumeExists) return n >= 1 ? Error(BucketExists(bucket())) : err;
    if (err == errDiskFull) return StorageFull();
    if (err == errTooManyOpenFiles) return SlowDown();
    if (err == errFileAccessDenied) return n >= 2 ? Error(PrefixAccessDenied(bucket(), object())) : err;
    if (err == errParentIsFile) return n >= 2 ? Error(ParentIsObject(bucket(), object())) : err;
    if (err == errNotRegularFile) return n >= 2 ? Error(ObjectExistsAsDirectory(bucket(), object())) : err;
    if (err == errFileNotFound) {
        if (n == 2) return ObjectNotFound(bucket(), object());
        if (n == 3) return InvalidUploadID(bucket(), object(), std::string(params[2]));
        return err;
    }
    if (err == errFileNameTooLong) return n >= 2 ? Error(ObjectNameInvalid(bucket(), object())) : err;
    if (err == errDataTooLarge) return n >= 2 ? Error(ObjectTooLarge(bucket(), object())) : err;
    if (err == errDataTooSmall) return n >= 2 ? Error(ObjectTooSmall(bucket(), object())) : err;
    if (err == errReadQuorum) return InsufficientReadQuorum();
    if (err == errWriteQuorum) return InsufficientWriteQuorum();
    if (err == io::ErrUnexpectedEOF || err == io::ErrShortWrite) return IncompleteBody();
    return err;
}

}  // namespace vorex
