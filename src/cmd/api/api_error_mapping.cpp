// The one table from the error values and error kinds of the layers below
// the handlers to rows of the API error table. Whatever is not here becomes
// InternalError and is logged; tests/cmd/api/api_error_mapping_test.cpp
// lists every error of the tree that is meant to.
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/crypto/error.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/response/api_errors.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/auth/credentials.h"
#include "pkg/dns/dns_errors.h"
#include "pkg/hash/checksum.h"
#include "s3client/error_response.h"

namespace vorex {

namespace {

// A row of the mapping: a fixed value (compared by identity) or an error kind.
struct errorMapping {
    // Tells the two sorts of row apart: index() files a row under its value when this is set and
    // looks at kind only when it is not. A row therefore fills just one of the two, and byValue
    // and byKind are there to keep it so.
    Error value;
    // A borrowed view that also becomes a key of the index. The rows below pass string literals,
    // which last as long as the program; a view into a temporary string would dangle in the static
    // table.
    std::string_view kind;
    APIErrorCode code;
};

// The row matches just the very error object given here. A layer has to return that constant
// itself; a new error with the same text is a different pointer and falls through to the kind
// lookup.
errorMapping byValue(const Error& v, APIErrorCode code) {
    return {v, {}, code};
}
// Leaves the value null, which is what sends the row to the kinds map. Kinds are compared by their
// text, so every error reporting this kind matches, whatever its message or details.
errorMapping byKind(std::string_view kind, APIErrorCode code) {
    return {{}, kind, code};
}

// The kinds of the bucket-notification configuration are matched by their
// type names, which is what their Kind() gives.
const std::vector<errorMapping>& errorMappings() {
    // Built on the first call and not at program start, so the rows copy the error constants of
    // other source files only when a lookup first needs them. C++ makes this initialisation safe
    // when several threads arrive at once.
    static const std::vector<errorMapping> table = {
        // fixed values
        byValue(errInvalidArguments, ErrXVorexAdminInvalidArgument),
        byValue(errUserDoesNotExist, ErrXVorexAdminNoSuchUser),
        byValue(errCannedPolicyDoesNotExist, ErrXVorexAdminNoSuchPolicy),
        byValue(errSignatureDoesNotMatch, ErrSignatureDoesNotMatch),
        // A body whose aws-chunked framing is broken is the client's fault.
        byValue(errMalformedChunkedEncoding, ErrIncompleteBody),
        byValue(errHeaderLineTooLong, ErrIncompleteBody),
        byValue(errInvalidChunkLengthByte, ErrIncompleteBody),
        byValue(errChunkLengthTooLarge, ErrIncompleteBody),
        byValue(hash::errInvalidChecksum, ErrInvalidChecksum),
        byValue(errInvalidRange, ErrInvalidRange),
        byValue(errDataTooLarge, ErrEntityTooLarge),
        byValue(errDataTooSmall, ErrEntityTooSmall),
        byValue(auth::errAccessKeyTooShort, ErrXVorexAdminInvalidAccessKey),
        byValue(auth::errSecretKeyTooShort, ErrXVorexAdminInvalidSecretKey),
        byValue(errEncryptionParamsNotApplicable, ErrInvalidEncryptionParameters),
        byValue(crypto::errEncryptionMethodNotSupported, ErrEncryptionMethodNotSupported),
        byValue(crypto::errSSECAlgorithmNotSupported, ErrInvalidSSECustomerAlgorithm),
        byValue(crypto::errSSECMissingCustomerKey, ErrMissingSSECustomerKey),
        byValue(crypto::errSSECMissingCustomerKeyMD5, ErrMissingSSECustomerKeyMD5),
        byValue(crypto::errSSECKeyMD5Mismatch, ErrSSECustomerKeyMD5Mismatch),
        byValue(errObjectModifiedCompromised, ErrXVorexObjectTampered),
        byValue(errObjectStoredEncrypted, ErrSSEEncryptedObject),
        byValue(errRotationKeyIncorrect, ErrInvalidSSECustomerParameters),
        byValue(crypto::errSSECClientKeyInvalid, ErrAccessDenied),
        byValue(crypto::errSecretKeyNotUploadKey, ErrAccessDenied),
        byValue(crypto::errSSECWithSSES3, ErrIncompatibleEncryptionMethod),
        byValue(errKMSNotConfiguredForObject, ErrKMSNotConfigured),
        byValue(crypto::errVaultNoAuthInfo, ErrKMSAuthFailure),
        byValue(errOperationTimedOut, ErrXVorexServerTimedOut),
        byValue(errContextCanceled, ErrXVorexServerTimedOut),
        byValue(errDeadlineExceeded, ErrXVorexServerTimedOut),
        byValue(errDiskNotFound, ErrSlowDown),
        byValue(errInvalidDecompressedSize, ErrXVorexInvalidDecompressedSize),
        byValue(dns::errNoEntriesFound, ErrNoSuchBucket),
        // kinds of the object layer
        byKind("BucketNotFound", ErrNoSuchBucket),
        byKind("BucketAlreadyOwnedByYou", ErrBucketAlreadyOwnedByYou),
        byKind("BucketExists", ErrBucketAlreadyOwnedByYou),
        byKind("BucketAlreadyExists", ErrBucketAlreadyExists),
        byKind("BucketNotEmpty", ErrBucketNotEmpty),
        byKind("BucketNameInvalid", ErrInvalidBucketName),
        byKind("BucketPolicyNotFound", ErrNoSuchBucketPolicy),
        byKind("ObjectNotFound", ErrNoSuchKey),
        byKind("ObjectAlreadyExists", ErrMethodNotAllowed),
        byKind("ObjectNameInvalid", ErrXVorexInvalidObjectName),
        byKind("ObjectExistsAsDirectory", ErrXVorexObjectExistsAsDirectory),
        byKind("ParentIsObject", ErrXVorexParentIsObject),
        byKind("ObjectTooLarge", ErrEntityTooLarge),
        byKind("ObjectTooSmall", ErrEntityTooSmall),
        byKind("PartTooBig", ErrEntityTooLarge),
        byKind("PartTooSmall", ErrEntityTooSmall),
        byKind("InvalidPart", ErrInvalidPart),
        byKind("InvalidUploadID", ErrNoSuchUpload),
        byKind("MalformedUploadID", ErrNoSuchUpload),
        byKind("IncompleteBody", ErrIncompleteBody),
        byKind("InsufficientReadQuorum", ErrSlowDown),
        byKind("InsufficientWriteQuorum", ErrSlowDown),
        byKind("StorageFull", ErrXVorexStorageFull),
        byKind("PrefixAccessDenied", ErrAccessDenied),
        byKind("AllAccessDisabled", ErrAllAccessDisabled),
        byKind("SignatureDoesNotMatch", ErrSignatureDoesNotMatch),
        byKind("NotImplemented", ErrNotImplemented),
        byKind("UnsupportedDelimiter", ErrNotImplemented),
        byKind("InvalidMarkerPrefixCombination", ErrNotImplemented),
        byKind("InvalidUploadIDKeyCombination", ErrNotImplemented),
        byKind("UnsupportedMetadata", ErrUnsupportedMetadata),
        byKind("BackendDown", ErrXVorexBackendDown),
        // kinds of the verifying hash reader and of the encryption metadata
        byKind("BadDigest", ErrBadDigest),
        byKind("SHA256Mismatch", ErrXAmzContentSHA256Mismatch),
        byKind("ChecksumMismatch", ErrBadChecksum),
        byKind("crypto.Error", ErrXVorexObjectTampered),
        // kinds of the bucket-notification configuration
        byKind("ErrInvalidEventName", ErrEventNotSupported),
        byKind("ErrInvalidARN", ErrInvalidDestinationARN),
        byKind("ErrARNNotFound", ErrInvalidDestinationARN),
        byKind("ErrUnknownRegion", ErrDestinationInOtherRegion),
        byKind("ErrDuplicateQueueConfiguration", ErrOverlappingFilterRules),
        byKind("ErrInvalidFilterName", ErrFilterRuleNameInvalid),
        byKind("ErrFilterNamePrefix", ErrFilterRulePrefixRepeated),
        byKind("ErrFilterNameSuffix", ErrFilterRuleSuffixRepeated),
        byKind("ErrInvalidFilterValue", ErrFilterRuleValueTooLong),
        byKind("ErrDuplicateEventName", ErrOverlappingConfigs),
        byKind("ErrUnsupportedConfiguration", ErrUnsupportedNotification),
    };
    return table;
}

// The table split into two hash maps, so that a lookup needs at most two probes and no scan of the
// rows. The keys of `values` are plain pointers that own nothing; the errors they point to are
// held by the rows of the static table. That table is complete before the index is, so it is also
// destroyed after it.
struct errorIndex {
    std::unordered_map<const ErrorBase*, APIErrorCode> values;
    std::unordered_map<std::string_view, APIErrorCode> kinds;
};

// Runs the lambda once, on the first lookup. Afterwards the maps are only read, so concurrent
// lookups need no lock.
const errorIndex& index() {
    static const errorIndex idx = [] {
        errorIndex out;
        for (const auto& m : errorMappings()) {
            if (m.value) {
                // emplace keeps an entry that is already there. If two rows name the same error or
                // the same kind, the earlier one decides and the later one has no effect and gives
                // no warning.
                out.values.emplace(m.value.get(), m.code);
            } else {
                out.kinds.emplace(m.kind, m.code);
            }
        }
        return out;
    }();
    return idx;
}

// Consumes a decimal integer with an optional sign from the front of `s`.
bool consumeInt(std::string_view& s, int64_t& v) {
    // On failure `s` is left untouched; it is shortened only once a number has been read. Digits
    // that are missing or a value beyond 64 bits both count as failure.
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    // from_chars accepts a leading minus but no plus, so the plus is stepped over by hand.
    if (begin != end && *begin == '+') ++begin;
    auto [p, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc()) return false;
    // Counts from the start of `s` and not from `begin`, so that a skipped plus is removed too:
    // with "+12 bytes", p stands three characters in and " bytes" remains.
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
}

// Removes `text` from the front of `s` if it stands there exactly, and otherwise leaves `s` alone.
// substr clamps the length, so an `s` shorter than `text` simply compares unequal.
bool consumeText(std::string_view& s, std::string_view text) {
    if (s.substr(0, text.size()) != text) return false;
    s.remove_prefix(text.size());
    return true;
}

// True for the HTTP server's text of a body shorter than its Content-Length
// (anything may follow the pattern).
bool isShortBody(std::string_view msg) {
    // The view is passed by value, so eating it up does not change the caller's message. The steps
    // are joined by && and run left to right, each starting where the one before stopped. "request
    // declared a Content-Length of 10 but only wrote 4 bytes" reads 10 and 4 and gives true; with
    // 4 declared and 10 written the text still parses, but the last comparison gives false.
    int64_t declared = 0;
    int64_t written = 0;
    return consumeText(msg, "request declared a Content-Length of ") && consumeInt(msg, declared) &&
           consumeText(msg, " but only wrote ") && consumeInt(msg, written) && consumeText(msg, " bytes") &&
           declared > written;
}

}  // namespace

// Tries the most specific match first: the error's identity, then its kind, then its message text.
// The first hit returns without logging, so expected failures such as a missing key stay out of
// the log.
APIErrorCode toAPIErrorCode(const Context& ctx, const Error& err) {
    if (!err) return ErrNone;
    const errorIndex& idx = index();
    // Comes before the kind lookup, so an error with a row of its own keeps that row even when its
    // kind has another.
    if (auto it = idx.values.find(err.get()); it != idx.values.end()) return it->second;
    if (auto it = idx.kinds.find(err.Kind()); it != idx.kinds.end()) return it->second;
    // Matching on text is the last resort, reached only by errors that have neither a value row
    // nor a kind row.
    if (isShortBody(err.Message())) return ErrIncompleteBody;
    logger::LogIf(ctx, err);
    return ErrInternalError;
}

APIError toAPIError(const Context& ctx, const Error& err) {
    if (!err) return apiErrorNone;
    const APIError& row = ToAPIErr(toAPIErrorCode(ctx, err));
    // Compares the row's text and not the error number, so whatever ends in a row called
    // "InternalError" goes on to the check for a remote answer. A remote error whose kind has a
    // row above keeps that row and is not passed through.
    if (row.Code != "InternalError") return row;
    // Looks at the type of the outermost error only; a remote answer wrapped inside another error
    // is not found and gets the plain InternalError row.
    if (auto* remote = dynamic_cast<const s3client::ErrorResponseError*>(err.get())) {
        return {remote->Response.Code, remote->Response.Message, remote->Response.StatusCode};
    }
    return row;
}

}  // namespace vorex
