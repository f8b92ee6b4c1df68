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

#include <cstddef>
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
// A compressed object whose actual size is missing or unreadable.
inline const Error errInvalidDecompressedSize = Error::New("Invalid Decompressed Size");

// ---- errors without fields: the kind and the fixed text -----------------------

// A literal usable as a template argument: the kind and text of an error type.
template <size_t N>
struct errorText {
    constexpr errorText(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
        for (size_t i = 0; i < N; i++) v[i] = s[i];
    }
    constexpr std::string_view view() const { return {v, N - 1}; }
    char v[N];
};

template <errorText K, errorText Text>
class FixedError final : public ErrorBase {
public:
    std::string Message() const override { return std::string(Text.view()); }
    std::string_view Kind() const override { return K.view(); }
};

using SignatureDoesNotMatch =
    FixedError<"SignatureDoesNotMatch",
               "The request signature we calculated does not match the signature you "
               "provided. Check your key and signing method.">;
using StorageFull = FixedError<"StorageFull", "Storage reached its minimum free disk threshold.">;
using SlowDown = FixedError<"SlowDown", "Please reduce your request rate">;
using InsufficientReadQuorum =
    FixedError<"InsufficientReadQuorum", "Storage resources are insufficient for the read operation.">;
using InsufficientWriteQuorum =
    FixedError<"InsufficientWriteQuorum", "Storage resources are insufficient for the write operation.">;
using PartTooBig = FixedError<"PartTooBig", "Part size bigger than the allowed limit">;
using InvalidETag = FixedError<"InvalidETag", "etag of the object has changed">;
using NotImplemented = FixedError<"NotImplemented", "Not Implemented">;
using UnsupportedMetadata = FixedError<"UnsupportedMetadata", "Unsupported headers in Metadata">;
using BackendDown = FixedError<"BackendDown", "Backend down">;
using PreConditionFailed =
    FixedError<"PreConditionFailed", "At least one of the pre-conditions you specified did not hold">;

// ---- errors naming a bucket and an object --------------------------------------

class GenericError : public ErrorBase {
public:
    explicit GenericError(std::string bucket = {}, std::string object = {})
        : Bucket(std::move(bucket)), Object(std::move(object)) {}

    const std::string Bucket;
    const std::string Object;
};

// The text of a NamedError: "{b}" stands for the bucket, "{o}" for the object
// and "{d}" for the object's parent directory ("." when it has no "/").
std::string namedErrorText(std::string_view text, const std::string& bucket, const std::string& object);

template <errorText K, errorText Text>
class NamedError final : public GenericError {
public:
    using GenericError::GenericError;
    std::string Message() const override { return namedErrorText(Text.view(), Bucket, Object); }
    std::string_view Kind() const override { return K.view(); }
};

using BucketNotFound = NamedError<"BucketNotFound", "Bucket not found: {b}">;
using BucketAlreadyExists =
    NamedError<"BucketAlreadyExists",
               "The requested bucket name is not available. The bucket namespace is "
               "shared by all users of the system. Please select a different name and "
               "try again.">;
using BucketAlreadyOwnedByYou = NamedError<"BucketAlreadyOwnedByYou", "Bucket already owned by you: {b}">;
using BucketNotEmpty = NamedError<"BucketNotEmpty", "Bucket not empty: {b}">;
using ObjectNotFound = NamedError<"ObjectNotFound", "Object not found: {b}#{o}">;
using ObjectAlreadyExists = NamedError<"ObjectAlreadyExists", "Object: {b}#{o} already exists">;
using ObjectExistsAsDirectory =
    NamedError<"ObjectExistsAsDirectory", "Object exists on : {b} as directory {o}">;
using PrefixAccessDenied = NamedError<"PrefixAccessDenied", "Prefix access is denied: {b}/{o}">;
using ParentIsObject = NamedError<"ParentIsObject", "Parent is object {b}/{d}">;
using BucketExists = NamedError<"BucketExists", "Bucket exists: {b}">;
using BucketPolicyNotFound = NamedError<"BucketPolicyNotFound", "No bucket policy found for bucket: {b}">;
using BucketNameInvalid = NamedError<"BucketNameInvalid", "Bucket name invalid: {b}">;
using ObjectNameInvalid = NamedError<"ObjectNameInvalid", "Object name invalid: {b}#{o}">;
using AllAccessDisabled = NamedError<"AllAccessDisabled", "All access to this object has been disabled">;
using IncompleteBody = NamedError<"IncompleteBody", "{b}#{o}has incomplete body">;
using ObjectTooLarge = NamedError<"ObjectTooLarge", "size of the object greater than what is allowed(5G)">;
using ObjectTooSmall = NamedError<"ObjectTooSmall", "size of the object less than what is expected">;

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
