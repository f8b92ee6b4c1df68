// The typed errors of the object layer, and `toObjectErr`, which turns drive
// errors into them.
//
// Each error is a small immutable record; callers tell them apart by type
// (`err.As<BucketNotFound>()`), and the S3 front maps each type to an S3
// error code. Most carry the bucket and object of the failed call
// (`GenericError`); a type that only names a bucket leaves Object empty.
// Kind() is the type's name, so an error keeps its identity across nodes.
//
// Thread safety: immutable values; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vorex {

// ---- fixed values --------------------------------------------------------------

inline const Error errDataTooLarge = Error::New("Object size larger than allowed limit");
inline const Error errDataTooSmall = Error::New("Object size smaller than expected");
// The quorum failures of the erasure engine.
inline const Error errReadQuorum = Error::New("Read failed. Insufficient number of disks online");
inline const Error errWriteQuorum = Error::New("Write failed. Insufficient number of disks online");

// ---- errors without fields -------------------------------------------------------

class SignatureDoesNotMatch final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "SignatureDoesNotMatch"; }
};

class StorageFull final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "StorageFull"; }
};

class SlowDown final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "SlowDown"; }
};

class InsufficientReadQuorum final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "InsufficientReadQuorum"; }
};

class InsufficientWriteQuorum final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "InsufficientWriteQuorum"; }
};

class PartTooBig final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "PartTooBig"; }
};

class InvalidETag final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "InvalidETag"; }
};

class NotImplemented final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "NotImplemented"; }
};

class UnsupportedMetadata final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "UnsupportedMetadata"; }
};

class BackendDown final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "BackendDown"; }
};

class PreConditionFailed final : public ErrorBase {
public:
    std::string Message() const override;
    std::string_view Kind() const override { return "PreConditionFailed"; }
};

// ---- errors naming a bucket and an object --------------------------------------

class GenericError : public ErrorBase {
public:
    explicit GenericError(std::string bucket = {}, std::string object = {})
        : Bucket(std::move(bucket)), Object(std::move(object)) {}

    const std::string Bucket;
    const std::string Object;
};

class BucketNotFound final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketNotFound"; }
};

class BucketAlreadyExists final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketAlreadyExists"; }
};

class BucketAlreadyOwnedByYou final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketAlreadyOwnedByYou"; }
};

class BucketNotEmpty final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketNotEmpty"; }
};

class ObjectNotFound final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ObjectNotFound"; }
};

class ObjectAlreadyExists final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ObjectAlreadyExists"; }
};

class ObjectExistsAsDirectory final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ObjectExistsAsDirectory"; }
};

class PrefixAccessDenied final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "PrefixAccessDenied"; }
};

// The message names the parent directory of Object ("." when it has no "/").
class ParentIsObject final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ParentIsObject"; }
};

class BucketExists final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketExists"; }
};

class BucketPolicyNotFound final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketPolicyNotFound"; }
};

class BucketNameInvalid final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "BucketNameInvalid"; }
};

class ObjectNameInvalid final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ObjectNameInvalid"; }
};

class AllAccessDisabled final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "AllAccessDisabled"; }
};

class IncompleteBody final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "IncompleteBody"; }
};

class ObjectTooLarge final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ObjectTooLarge"; }
};

class ObjectTooSmall final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override;
    std::string_view Kind() const override { return "ObjectTooSmall"; }
};

// ---- errors with their own fields ----------------------------------------------

class UnsupportedDelimiter final : public ErrorBase {
public:
    explicit UnsupportedDelimiter(std::string delimiter) : Delimiter(std::move(delimiter)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "UnsupportedDelimiter"; }

    const std::string Delimiter;
};

class InvalidUploadIDKeyCombination final : public ErrorBase {
public:
    InvalidUploadIDKeyCombination(std::string uploadIDMarker, std::string keyMarker)
        : UploadIDMarker(std::move(uploadIDMarker)), KeyMarker(std::move(keyMarker)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "InvalidUploadIDKeyCombination"; }

    const std::string UploadIDMarker;
    const std::string KeyMarker;
};

class InvalidMarkerPrefixCombination final : public ErrorBase {
public:
    InvalidMarkerPrefixCombination(std::string marker, std::string prefix)
        : Marker(std::move(marker)), Prefix(std::move(prefix)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "InvalidMarkerPrefixCombination"; }

    const std::string Marker;
    const std::string Prefix;
};

class InvalidRange final : public ErrorBase {
public:
    InvalidRange(int64_t offsetBegin, int64_t offsetEnd, int64_t resourceSize)
        : OffsetBegin(offsetBegin), OffsetEnd(offsetEnd), ResourceSize(resourceSize) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "InvalidRange"; }

    const int64_t OffsetBegin;
    const int64_t OffsetEnd;
    const int64_t ResourceSize;
};

class OperationTimedOut final : public ErrorBase {
public:
    explicit OperationTimedOut(std::string path) : Path(std::move(path)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "OperationTimedOut"; }

    const std::string Path;
};

class MalformedUploadID final : public ErrorBase {
public:
    explicit MalformedUploadID(std::string uploadID) : UploadID(std::move(uploadID)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "MalformedUploadID"; }

    const std::string UploadID;
};

class InvalidUploadID final : public ErrorBase {
public:
    InvalidUploadID(std::string bucket, std::string object, std::string uploadID)
        : Bucket(std::move(bucket)), Object(std::move(object)), UploadID(std::move(uploadID)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "InvalidUploadID"; }

    const std::string Bucket;
    const std::string Object;
    const std::string UploadID;
};

class InvalidPart final : public ErrorBase {
public:
    InvalidPart(int partNumber, std::string expETag, std::string gotETag)
        : PartNumber(partNumber), ExpETag(std::move(expETag)), GotETag(std::move(gotETag)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "InvalidPart"; }

    const int PartNumber;
    const std::string ExpETag;
    const std::string GotETag;
};

class PartTooSmall final : public ErrorBase {
public:
    PartTooSmall(int64_t partSize, int partNumber, std::string partETag)
        : PartSize(partSize), PartNumber(partNumber), PartETag(std::move(partETag)) {}
    std::string Message() const override;
    std::string_view Kind() const override { return "PartTooSmall"; }

    const int64_t PartSize;
    const int PartNumber;
    const std::string PartETag;
};

// ---- toObjectErr -------------------------------------------------------------------

// The object-layer error for a drive error, given the names of the call:
// bucket, object and upload ID, in this order, as many as the call has.
// Compares `err` by identity with the drive, size and quorum errors and the
// stream errors "unexpected EOF" and "short write" (IncompleteBody); anything
// else, and a known error with too few names for its mapping, is returned
// unchanged. errFileNotFound becomes ObjectNotFound with exactly two names and
// InvalidUploadID with exactly three. Never fails, never logs.
Error toObjectErrParams(const Error& err, std::span<const std::string_view> params);

template <class... S>
requires(std::is_convertible_v<const S&, std::string_view>&&...) Error
    toObjectErr(const Error& err, const S&... params) {
    if constexpr (sizeof...(S) == 0) {
        return toObjectErrParams(err, {});
    } else {
        const std::string_view v[] = {std::string_view(params)...};
        return toObjectErrParams(err, v);
    }
}

}  // namespace vorex
