/*
 * Holds lists of the program's errors with the API error code each one answers, and checks them
 * from two sides. One test scans the source tree for error definitions by pattern and compares the
 * names with the lists, so an error without an entry fails, and so does an entry whose error is
 * gone. The others pass real values through toAPIErrorCode or toAPIError and compare code, status,
 * description and the number of log entries. The fixture gives each test its own capturing log
 * target, so those counts start from zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host_port.h"
#include "base/http/client.h"
#include "base/http/conn.h"
#include "base/http/form.h"
#include "base/http/handler.h"
#include "base/http/multipart.h"
#include "base/http/server.h"
#include "base/http/x509.h"
#include "base/io.h"
#include "base/json.h"
#include "base/jwt.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/cli.h"
#include "cli/template.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/api/handler_utils.h"
#include "cmd/auth/node_auth.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/auth/web_token.h"
#include "cmd/config/config_apply.h"
#include "cmd/config/config_etcd.h"
#include "cmd/config/config_sys.h"
#include "cmd/crypto/error.h"
#include "cmd/erasure/reed_solomon.h"
#include "cmd/web/json_rpc.h"
#include "cmd/web/web_errors.h"
#include "cmd/erasure/xl_errors.h"
#include "cmd/fs/file_lock.h"
#include "cmd/heal/heal_sequence.h"
#include "cmd/http/server.h"
#include "cmd/iam/iam_store.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/logger/target/http/http.h"
#include "cmd/notify/notification_store.h"
#include "cmd/nslock/lock_rest_common.h"
#include "cmd/nslock/namespace_lock.h"
#include "cmd/object/object_copy.h"
#include "cmd/objectlayer/httprange.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_decryption.h"
#include "cmd/peer/peer_services.h"
#include "cmd/response/api_errors.h"
#include "cmd/rest/client.h"
#include "cmd/rest/codec.h"
#include "cmd/sets/format_heal.h"
#include "cmd/sets/startup_wait.h"
#include "cmd/sse/object_encryption.h"
#include "cmd/storage/fs_ops.h"
#include "cmd/storage/posix.h"
#include "cmd/storage/bitrot_algorithm.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_rest_server.h"
#include "cmd/util/profiler.h"
#include "cmd/util/ui_errors.h"
#include "cmd/util/utils.h"
#include "highwayhash/highwayhash.h"
#include "pelta/lrwmutex.h"
#include "pkg/auth/credentials.h"
#include "pkg/dns/dns_errors.h"
#include "pkg/etcd/client.h"
#include "pkg/event/arn.h"
#include "pkg/event/config.h"
#include "pkg/event/name.h"
#include "pkg/event/target/common.h"
#include "pkg/event/target/kafka.h"
#include "pkg/hash/checksum.h"
#include "pkg/hash/reader.h"
#include "pkg/iam/validator/jwks.h"
#include "pkg/iam/validator/jwt.h"
#include "pkg/net/resolver.h"
#include "pkg/quick/not_exist.h"
#include "pkg/s3select/csv/record.h"
#include "pkg/s3select/message.h"
#include "pkg/safe/safe.h"
#include "pkg/snappy/stream.h"
#include "s3client/error_response.h"
#include "strela/strela.h"

namespace vorex {
namespace {

// ---- every error of the tree and the row it answers ----------------------------------------

struct knownError {
    // Used for failure messages and for the comparison with the scan, which knows names but not
    // namespaces. A value's name is therefore written bare; a type's name may be qualified,
    // because the scan test strips that part.
    const char* name;  // the value's name, or the error type's name
    Error err;         // the value, or one value of the type
    // What toAPIErrorCode must return for err. ErrInternalError is a decision like any other: it
    // records that the error was considered and left without a row.
    APIErrorCode want;
};

// The fixed values with a row of their own.
std::vector<knownError> mappedValues() {
    // The list is built on each call, not at namespace scope, so the Error values from other
    // source files are initialised before they are copied; the language fixes no order for that
    // across files. Names stay bare even where the value is qualified: hash::errInvalidChecksum is
    // listed as errInvalidChecksum, and with the prefix the scan test would report it as no longer
    // defined.
    return {
        {"errInvalidArguments", errInvalidArguments, ErrXVorexAdminInvalidArgument},
        {"errUserDoesNotExist", errUserDoesNotExist, ErrXVorexAdminNoSuchUser},
        {"errCannedPolicyDoesNotExist", errCannedPolicyDoesNotExist, ErrXVorexAdminNoSuchPolicy},
        {"errSignatureDoesNotMatch", errSignatureDoesNotMatch, ErrSignatureDoesNotMatch},
        // a broken aws-chunked body is the client's, never a server error
        {"errHeaderLineTooLong", errHeaderLineTooLong, ErrIncompleteBody},
        {"errMalformedChunkedEncoding", errMalformedChunkedEncoding, ErrIncompleteBody},
        {"errInvalidChunkLengthByte", errInvalidChunkLengthByte, ErrIncompleteBody},
        {"errChunkLengthTooLarge", errChunkLengthTooLarge, ErrIncompleteBody},
        {"errInvalidChecksum", hash::errInvalidChecksum, ErrInvalidChecksum},
        {"errInvalidRange", errInvalidRange, ErrInvalidRange},
        {"errDataTooLarge", errDataTooLarge, ErrEntityTooLarge},
        {"errDataTooSmall", errDataTooSmall, ErrEntityTooSmall},
        {"errAccessKeyTooShort", auth::errAccessKeyTooShort, ErrXVorexAdminInvalidAccessKey},
        {"errSecretKeyTooShort", auth::errSecretKeyTooShort, ErrXVorexAdminInvalidSecretKey},
        {"errEncryptionParamsNotApplicable", errEncryptionParamsNotApplicable,
         ErrInvalidEncryptionParameters},
        {"errEncryptionMethodNotSupported", crypto::errEncryptionMethodNotSupported,
         ErrEncryptionMethodNotSupported},
        {"errSSECAlgorithmNotSupported", crypto::errSSECAlgorithmNotSupported,
         ErrInvalidSSECustomerAlgorithm},
        {"errSSECMissingCustomerKey", crypto::errSSECMissingCustomerKey, ErrMissingSSECustomerKey},
        {"errSSECMissingCustomerKeyMD5", crypto::errSSECMissingCustomerKeyMD5, ErrMissingSSECustomerKeyMD5},
        {"errSSECKeyMD5Mismatch", crypto::errSSECKeyMD5Mismatch, ErrSSECustomerKeyMD5Mismatch},
        {"errObjectModifiedCompromised", errObjectModifiedCompromised, ErrXVorexObjectTampered},
        {"errObjectStoredEncrypted", errObjectStoredEncrypted, ErrSSEEncryptedObject},
        {"errRotationKeyIncorrect", errRotationKeyIncorrect, ErrInvalidSSECustomerParameters},
        {"errSSECClientKeyInvalid", crypto::errSSECClientKeyInvalid, ErrAccessDenied},
        {"errSecretKeyNotUploadKey", crypto::errSecretKeyNotUploadKey, ErrAccessDenied},
        {"errSSECWithSSES3", crypto::errSSECWithSSES3, ErrIncompatibleEncryptionMethod},
        {"errKMSNotConfiguredForObject", errKMSNotConfiguredForObject, ErrKMSNotConfigured},
        {"errVaultNoAuthInfo", crypto::errVaultNoAuthInfo, ErrKMSAuthFailure},
        {"errOperationTimedOut", errOperationTimedOut, ErrXVorexServerTimedOut},
        {"errContextCanceled", errContextCanceled, ErrXVorexServerTimedOut},
        {"errDeadlineExceeded", errDeadlineExceeded, ErrXVorexServerTimedOut},
        {"errDiskNotFound", errDiskNotFound, ErrSlowDown},
        {"errInvalidDecompressedSize", errInvalidDecompressedSize, ErrXVorexInvalidDecompressedSize},
        {"errNoEntriesFound", dns::errNoEntriesFound, ErrNoSuchBucket},
    };
}

// The fixed values deliberately left to InternalError: drive, quorum, lock,
// stream and protocol faults that the layers above turn into typed errors
// first (toObjectErr), or that only ever end inside a node.
std::vector<knownError> internalValues() {
    // Short form that keeps the long table readable; every entry below carries it.
    const APIErrorCode ie = ErrInternalError;
    // A new fixed value that should stay an internal error goes here, with the reason above its
    // group. Entering it here and in mappedValues as well would fail, since one of the two
    // expected codes has to be wrong. The name errInvalidKeySize occurs twice because two
    // namespaces define it: both values are tested for their code, while the name comparison sees
    // one.
    return {
        // the node's HTTP server: start and stop, never met by a request
        {"ErrListenerClosed", http::ErrListenerClosed, ie},
        {"errServerInShutdown", httpserver::errServerInShutdown, ie},
        {"errAbnormalShutdown", httpserver::errAbnormalShutdown, ie},
        // a document nested too deeply: each reader answers its own
        // "malformed" error before the value can reach a request's answer
        {"errJSONTooDeep", errJSONTooDeep, ie},
        // S3 Select: the causes inside its own errors, and the stream's end once the client has gone
        {"errInvalidDelim", csv::errInvalidDelim, ie},
        {"errMessageWriterDone", s3select::errMessageWriterDone, ie},
        // heal sequences: answered to the sequence, never to a request
        {"errHealStopSignaled", errHealStopSignaled, ie},
        {"errHealPushStopped", errHealPushStopped, ie},
        {"errHealResultsNotConsumed", errHealResultsNotConsumed, ie},
        // the event targets' queue, never met by a request
        {"errStoreLimitReached", target::errStoreLimitReached, ie},
        {"errTargetNotConnected", target::errTargetNotConnected, ie},
        {"errKafkaNoBrokers", target::errKafkaNoBrokers, ie},
        // the browser API's own: answered through its own mapping, never through S3's
        {"errBucketNotValid", errBucketNotValid, ie},
        {"errChangingCredentialsNotAllowed", errChangingCredentialsNotAllowed, ie},
        {"errCurrentCredentialsIncorrect", errCurrentCredentialsIncorrect, ie},
        {"errDataSizeUnspecified", errDataSizeUnspecified, ie},
        {"errMethodIsNotAllowed", errMethodIsNotAllowed, ie},
        {"errBucketAlreadyOwnedByCaller", errBucketAlreadyOwnedByCaller, ie},
        {"errNotEnoughPermissions", errNotEnoughPermissions, ie},
        // start-up only: settings that need a facility not in this build
        {"errLegacyConfigMigrationNotAvailable", errLegacyConfigMigrationNotAvailable, ie},
        // start-up only: the TLS key's decryption (its row is uiErrCertPasswordWrong)
        {"errPEMIncorrectPassword", http::errPEMIncorrectPassword, ie},
        // runtime: streams, parsing, HTTP, tokens
        {"ErrEOF", io::ErrEOF, ie},
        {"ErrUnexpectedEOF", io::ErrUnexpectedEOF, ie},
        {"ErrShortWrite", io::ErrShortWrite, ie},
        {"ErrClosedPipe", io::ErrClosedPipe, ie},
        {"ErrShortBuffer", io::ErrShortBuffer, ie},
        {"ErrNoProgress", io::ErrNoProgress, ie},
        {"ErrInvalidWrite", io::ErrInvalidWrite, ie},
        {"ErrWhence", io::ErrWhence, ie},
        {"ErrOffset", io::ErrOffset, ie},
        {"ErrRange", ErrRange, ie},
        {"ErrSyntax", ErrSyntax, ie},
        {"ErrTimeout", http::ErrTimeout, ie},
        {"ErrBodyNotAllowed", http::ErrBodyNotAllowed, ie},
        {"ErrFormBodyTooLarge", http::ErrFormBodyTooLarge, ie},
        {"ErrContentLength", http::ErrContentLength, ie},
        {"ErrBodyReadAfterClose", http::ErrBodyReadAfterClose, ie},
        {"ErrClientGone", http::ErrClientGone, ie},
        {"ErrMultipartMalformed", http::ErrMultipartMalformed, ie},
        {"ErrBodyTooLarge", http::ErrBodyTooLarge, ie},
        {"ErrMultipartHeaderTooLarge", http::ErrMultipartHeaderTooLarge, ie},
        {"ErrFormValueTooLarge", http::ErrFormValueTooLarge, ie},
        {"ErrFormTooLarge", http::ErrFormTooLarge, ie},
        {"errJWTMalformed", errJWTMalformed, ie},
        {"errJWTSegments", errJWTSegments, ie},
        {"errJWTSignatureInvalid", errJWTSignatureInvalid, ie},
        {"errJWTUnexpectedAlgorithm", errJWTUnexpectedAlgorithm, ie},
        {"errJWTExpired", errJWTExpired, ie},
        {"errJWTNotValidYet", errJWTNotValidYet, ie},
        {"errJWTNoExpiry", errJWTNoExpiry, ie},
        {"errJWTKeyMissing", errJWTKeyMissing, ie},
        {"errJWTIssuedInFuture", errJWTIssuedInFuture, ie},
        // identity tokens and key sets: answered from the STS error table
        {"errMalformedJWKRSAKey", validator::errMalformedJWKRSAKey, ie},
        {"errMalformedJWKECKey", validator::errMalformedJWKECKey, ie},
        {"errJWKSTooLarge", validator::errJWKSTooLarge, ie},
        {"errTokenExpired", validator::errTokenExpired, ie},
        {"errDurationBeyondTokenExpiry", validator::errDurationBeyondTokenExpiry, ie},
        // drives: toObjectErr gives the object layer's kinds of them
        {"errFaultyDisk", errFaultyDisk, ie},
        {"errFaultyRemoteDisk", errFaultyRemoteDisk, ie},
        {"errDiskFull", errDiskFull, ie},
        {"errDiskAccessDenied", errDiskAccessDenied, ie},
        {"errDiskTooSmall", errDiskTooSmall, ie},
        {"errVolumeExists", errVolumeExists, ie},
        {"errVolumeNotFound", errVolumeNotFound, ie},
        {"errVolumeNotEmpty", errVolumeNotEmpty, ie},
        {"errVolumeAccessDenied", errVolumeAccessDenied, ie},
        {"errFileNotFound", errFileNotFound, ie},
        {"errFileAccessDenied", errFileAccessDenied, ie},
        {"errFileNameTooLong", errFileNameTooLong, ie},
        {"errNotRegularFile", errNotRegularFile, ie},
        {"errTooManyOpenFiles", errTooManyOpenFiles, ie},
        {"errParentIsFile", errParentIsFile, ie},
        {"errLessData", errLessData, ie},
        {"errMoreData", errMoreData, ie},
        {"errCrossDeviceRename", errCrossDeviceRename, ie},
        {"errUnexpected", errUnexpected, ie},
        // Answered by the copy-part handler itself before the table.
        {"errInvalidRangeSource", errInvalidRangeSource, ie},
        {"errCorruptedFormat", errCorruptedFormat, ie},
        {"errUnformattedDisk", errUnformattedDisk, ie},
        {"errWalkAbort", errWalkAbort, ie},
        {"errServerBusy", errServerBusy, ie},
        {"errSkipDir", errSkipDir, ie},
        // the FS backend's file locks
        {"errFileAlreadyLocked", errFileAlreadyLocked, ie},
        {"errInvalidArgument", errInvalidArgument, ie},
        // quorum and erasure coding: toObjectErr gives Insufficient*Quorum
        {"errReadQuorum", errReadQuorum, ie},
        {"errWriteQuorum", errWriteQuorum, ie},
        {"errShortData", errShortData, ie},
        {"errTooFewShards", errTooFewShards, ie},
        {"errInvalidShardCount", errInvalidShardCount, ie},
        {"errMaxShardCount", errMaxShardCount, ie},
        {"errBitrotAlgoInvalid", errBitrotAlgoInvalid, ie},
        // a streaming shard file's reader reports a bad shard key as a checksum mismatch
        {"errBitrotKeyInvalid", errBitrotKeyInvalid, ie},
        // drive formats and start-up
        {"errNoHealRequired", errNoHealRequired, ie},
        {"errNotFirstDisk", errNotFirstDisk, ie},
        {"errFirstDiskWait", errFirstDiskWait, ie},
        {"errXLV3ThisEmpty", errXLV3ThisEmpty, ie},
        // locks
        {"errLockNodeDown", errLockNodeDown, ie},
        {"errUnlockWithoutLock", pelta::errUnlockWithoutLock, ie},
        {"errRUnlockWithoutRLock", pelta::errRUnlockWithoutRLock, ie},
        // node-to-node calls and signatures
        {"errInstanceIDMismatch", rest::errInstanceIDMismatch, ie},
        {"errRecordTooLarge", rest::errRecordTooLarge, ie},
        {"errRPCAPIVersionUnsupported", errRPCAPIVersionUnsupported, ie},
        {"errServerTimeMismatch", errServerTimeMismatch, ie},
        {"errSTSPayloadTooLarge", errSTSPayloadTooLarge, ie},
        {"errJWTTokenMissing", errJWTTokenMissing, ie},
        {"errAuthenticationFailed", errAuthenticationFailed, ie},
        {"errAccessKeyNotInRecords", errAccessKeyNotInRecords, ie},
        {"errInvalidExpiry", auth::errInvalidExpiry, ie},
        {"errServerNotInitialized", errServerNotInitialized, ie},
        // the peer protocol: its answers go to other nodes, never to S3 clients
        {"errPeerServerNotInitialized", errPeerServerNotInitialized, ie},
        {"errUnsupportedSignal", errUnsupportedSignal, ie},
        {"errPeerServiceUnavailable", errPeerServiceUnavailable, ie},
        // configuration
        {"errConfigFileNotFound", errConfigFileNotFound, ie},
        // answered as an empty configuration, never as an error
        {"errNoBucketNotifications", errNoBucketNotifications, ie},
        {"errNotExist", quick::errNotExist, ie},
        {"errWriteOnClosed", safe::errWriteOnClosed, ie},
        {"errWriteOnAborted", safe::errWriteOnAborted, ie},
        {"errCloseOnClosed", safe::errCloseOnClosed, ie},
        {"errCloseOnAborted", safe::errCloseOnAborted, ie},
        {"errAbortOnClosed", safe::errAbortOnClosed, ie},
        {"errAbortOnAborted", safe::errAbortOnAborted, ie},
        // encryption: sealed streams and key management fail as internal faults
        {"errNotEnoughRandomness", crypto::errNotEnoughRandomness, ie},
        {"errKMSInvalidDataKey", crypto::errKMSInvalidDataKey, ie},
        {"errKMSMalformedAnswer", crypto::errKMSMalformedAnswer, ie},
        {"errSSEUnavailable", errSSEUnavailable, ie},
        // an SSE-C key wanted where no client key was parsed: a fault of the caller
        {"errSSENoClientKey", errSSENoClientKey, ie},
        {"errUnsupportedVersion", strela::errUnsupportedVersion, ie},
        {"errUnsupportedCipher", strela::errUnsupportedCipher, ie},
        {"errPayloadSize", strela::errPayloadSize, ie},
        {"errAuthentication", strela::errAuthentication, ie},
        {"errSequenceNumber", strela::errSequenceNumber, ie},
        {"errNonceMismatch", strela::errNonceMismatch, ie},
        {"errUnexpectedData", strela::errUnexpectedData, ie},
        {"errUnexpectedEOF", strela::errUnexpectedEOF, ie},
        {"errTooLarge", strela::errTooLarge, ie},
        {"errSequenceExhausted", strela::errSequenceExhausted, ie},
        {"errUnknownMinVersion", strela::errUnknownMinVersion, ie},
        {"errUnknownMaxVersion", strela::errUnknownMaxVersion, ie},
        {"errInvalidKeySize", strela::errInvalidKeySize, ie},
        {"errInvalidKeySize", highwayhash::errInvalidKeySize, ie},
        {"errTooManyCipherSuites", strela::errTooManyCipherSuites, ie},
        {"errUnknownCipherSuite", strela::errUnknownCipherSuite, ie},
        {"errPayloadTooLarge", strela::errPayloadTooLarge, ie},
        {"errVersionOrder", strela::errVersionOrder, ie},
        {"errSizeNotValid", strela::errSizeNotValid, ie},
        // everything else
        {"errDataLargerThanExpected", errDataLargerThanExpected, ie},
        {"errContentMD5Empty", errContentMD5Empty, ie},
        {"errProfilerTypeUnknown", errProfilerTypeUnknown, ie},
        {"errProfilerNotEnabled", errProfilerNotEnabled, ie},
        {"errLogBufferFull", logger::target::http::errLogBufferFull, ie},
        {"errNestedReader", hash::errNestedReader, ie},
        {"ErrCorrupt", snappy::ErrCorrupt, ie},
        {"ErrUnsupported", snappy::ErrUnsupported, ie},
    };
}

// Values defined inside one .cpp file: they reach the front only as
// InternalError.
const std::set<std::string> fileLocalValues = {
    "errGzipHeader",
    "invalidActionError",
    "errKafkaProducerClosed",
    "ErrHelp",
    "errNoObjectLayer",
    "errZeroReference",
    "errUnsupportedBitrotAlgorithm",
    "errFileClosed",
    "errCopyReaderClosed",
    "errMissingEventNames",
    "errReadAfterClose",
    "errCipherFailure",
    "errSealAfterFinal",
    "errPeerBucketMissing",
    "errPeerPolicyMissing",
    "errPeerUserMissing",
    "errPeerProfilerMissing",
    "errPeerSignalMissing",
    "errPeerDryRunMissing",
    "errInvalidServiceAction",
    // a grouped part commit's mark of a part still in its round
    "errPartCommitUnfinished",
    // the Parquet reader's own: S3 Select answers each as ParquetParsingError
    "ErrThriftShort",
    "errThriftDepth",
    "errThriftVarint",
    "errNotInSchema",
    "errPageTooLarge",
    "errFewerValues",
    "errTooManyValues",
};

// The error types with a row, by kind.
std::vector<knownError> mappedKinds() {
    // The type decides the row, so the constructor arguments are arbitrary fillers. Several types
    // may share a row: BucketExists answers the same code as BucketAlreadyOwnedByYou, and both
    // quorum kinds answer ErrSlowDown. A type that carries a qualified name, crypto::Error, is
    // reduced to Error before it is compared with the scan.
    return {
        {"BucketNotFound", BucketNotFound("b"), ErrNoSuchBucket},
        // the bucket-notification configuration
        {"ErrInvalidEventName", event::ErrInvalidEventName("s3:x"), ErrEventNotSupported},
        {"ErrInvalidARN", event::ErrInvalidARN("arn"), ErrInvalidDestinationARN},
        {"ErrARNNotFound", event::ErrARNNotFound(event::ARN({"1", "webhook"}, "")), ErrInvalidDestinationARN},
        {"ErrUnknownRegion", event::ErrUnknownRegion("r"), ErrDestinationInOtherRegion},
        {"ErrDuplicateQueueConfiguration", event::ErrDuplicateQueueConfiguration(event::Queue{}),
         ErrOverlappingFilterRules},
        {"ErrInvalidFilterName", event::ErrInvalidFilterName("n"), ErrFilterRuleNameInvalid},
        {"ErrFilterNamePrefix", event::ErrFilterNamePrefix(), ErrFilterRulePrefixRepeated},
        {"ErrFilterNameSuffix", event::ErrFilterNameSuffix(), ErrFilterRuleSuffixRepeated},
        {"ErrInvalidFilterValue", event::ErrInvalidFilterValue("v"), ErrFilterRuleValueTooLong},
        {"ErrDuplicateEventName", event::ErrDuplicateEventName(event::ObjectCreatedPut),
         ErrOverlappingConfigs},
        {"ErrUnsupportedConfiguration", event::ErrUnsupportedConfiguration(), ErrUnsupportedNotification},
        {"BucketAlreadyOwnedByYou", BucketAlreadyOwnedByYou("b"), ErrBucketAlreadyOwnedByYou},
        {"BucketExists", BucketExists("b"), ErrBucketAlreadyOwnedByYou},
        {"BucketAlreadyExists", BucketAlreadyExists("b"), ErrBucketAlreadyExists},
        {"BucketNotEmpty", BucketNotEmpty("b"), ErrBucketNotEmpty},
        {"BucketNameInvalid", BucketNameInvalid("b"), ErrInvalidBucketName},
        {"BucketPolicyNotFound", BucketPolicyNotFound("b"), ErrNoSuchBucketPolicy},
        {"ObjectNotFound", ObjectNotFound("b", "o"), ErrNoSuchKey},
        {"ObjectAlreadyExists", ObjectAlreadyExists("b", "o"), ErrMethodNotAllowed},
        {"ObjectNameInvalid", ObjectNameInvalid("b", "o"), ErrXVorexInvalidObjectName},
        {"ObjectExistsAsDirectory", ObjectExistsAsDirectory("b", "o"), ErrXVorexObjectExistsAsDirectory},
        {"ParentIsObject", ParentIsObject("b", "o/p"), ErrXVorexParentIsObject},
        {"ObjectTooLarge", ObjectTooLarge("b", "o"), ErrEntityTooLarge},
        {"ObjectTooSmall", ObjectTooSmall("b", "o"), ErrEntityTooSmall},
        {"PartTooBig", PartTooBig(), ErrEntityTooLarge},
        {"PartTooSmall", PartTooSmall(1, 1, "e"), ErrEntityTooSmall},
        {"InvalidPart", InvalidPart(1, "a", "b"), ErrInvalidPart},
        {"InvalidUploadID", InvalidUploadID("b", "o", "u"), ErrNoSuchUpload},
        {"MalformedUploadID", MalformedUploadID("u"), ErrNoSuchUpload},
        {"IncompleteBody", IncompleteBody("b", "o"), ErrIncompleteBody},
        {"InsufficientReadQuorum", InsufficientReadQuorum(), ErrSlowDown},
        {"InsufficientWriteQuorum", InsufficientWriteQuorum(), ErrSlowDown},
        {"StorageFull", StorageFull(), ErrXVorexStorageFull},
        {"PrefixAccessDenied", PrefixAccessDenied("b", "o"), ErrAccessDenied},
        {"AllAccessDisabled", AllAccessDisabled("b", "o"), ErrAllAccessDisabled},
        {"SignatureDoesNotMatch", SignatureDoesNotMatch(), ErrSignatureDoesNotMatch},
        {"NotImplemented", NotImplemented(), ErrNotImplemented},
        {"UnsupportedDelimiter", UnsupportedDelimiter("x"), ErrNotImplemented},
        {"InvalidMarkerPrefixCombination", InvalidMarkerPrefixCombination("m", "p"), ErrNotImplemented},
        {"InvalidUploadIDKeyCombination", InvalidUploadIDKeyCombination("u", "k"), ErrNotImplemented},
        {"UnsupportedMetadata", UnsupportedMetadata(), ErrUnsupportedMetadata},
        {"BackendDown", BackendDown(), ErrXVorexBackendDown},
        {"BadDigest", hash::BadDigest("a", "b"), ErrBadDigest},
        {"SHA256Mismatch", hash::SHA256Mismatch("a", "b"), ErrXAmzContentSHA256Mismatch},
        {"ChecksumMismatch", hash::ChecksumMismatch("x-amz-checksum-crc32", "a", "b"), ErrBadChecksum},
        {"crypto::Error", crypto::Error("anything at all"), ErrXVorexObjectTampered},
    };
}

// The kinds of the bucket-notification configuration, matched by their
// names; until that package stands they are seen as they arrive from a peer.
std::vector<knownError> eventKinds() {
    // Builds an error as another node would report it: a kind name and a text. The text is the
    // same for every entry, so nothing but the kind name can select the row.
    auto remote = [](const char* kind) { return Error(rest::RemoteError(kind, "text")); };
    // The expected codes repeat those that mappedKinds gives for the local types of the same
    // names. Change both lists together, or an error would answer differently depending on whether
    // it arose here or came from a peer.
    return {
        {"ErrInvalidEventName", remote("ErrInvalidEventName"), ErrEventNotSupported},
        {"ErrInvalidARN", remote("ErrInvalidARN"), ErrInvalidDestinationARN},
        {"ErrARNNotFound", remote("ErrARNNotFound"), ErrInvalidDestinationARN},
        {"ErrUnknownRegion", remote("ErrUnknownRegion"), ErrDestinationInOtherRegion},
        {"ErrDuplicateQueueConfiguration", remote("ErrDuplicateQueueConfiguration"),
         ErrOverlappingFilterRules},
        {"ErrInvalidFilterName", remote("ErrInvalidFilterName"), ErrFilterRuleNameInvalid},
        {"ErrFilterNamePrefix", remote("ErrFilterNamePrefix"), ErrFilterRulePrefixRepeated},
        {"ErrFilterNameSuffix", remote("ErrFilterNameSuffix"), ErrFilterRuleSuffixRepeated},
        {"ErrInvalidFilterValue", remote("ErrInvalidFilterValue"), ErrFilterRuleValueTooLong},
        {"ErrDuplicateEventName", remote("ErrDuplicateEventName"), ErrOverlappingConfigs},
        {"ErrUnsupportedConfiguration", remote("ErrUnsupportedConfiguration"), ErrUnsupportedNotification},
    };
}

// The error types left to InternalError: the object layer's InvalidRange
// (its offsets come from the server's own range resolution, which answers
// errInvalidRange first), lock time-outs, ETag and precondition faults, and
// the runtime's and the protocols' own types.
std::vector<knownError> internalKinds() {
    // As in internalValues, one shared constant for the whole table.
    const APIErrorCode ie = ErrInternalError;
    // Three entries, configFatalError, NetworkError and WrappedError, carry errDiskNotFound, which
    // on its own answers ErrSlowDown: the cause inside must not leak through the wrapper. The
    // RemoteError entry has the unspecific kind "error" and a drive text, which shows that a
    // remote text is not matched either. SlowDown is listed as well: the type of that name is
    // internal although a code of that name exists.
    return {
        {"InvalidRange", InvalidRange(0, 1, 0), ie},
        {"OperationTimedOut", OperationTimedOut("p"), ie},
        {"SlowDown", SlowDown(), ie},
        {"InvalidETag", InvalidETag(), ie},
        {"PreConditionFailed", PreConditionFailed(), ie},
        {"HashMismatchError", HashMismatchError("a", "b"), ie},
        {"CrossDeviceRenameError", CrossDeviceRenameError("a", "b"), ie},
        // start-up only: the configuration's fatal failures
        {"configFatalError", configFatalError("Unable to setup the KMS", errDiskNotFound), ie},
        {"NetworkError", rest::NetworkError(errDiskNotFound), ie},
        {"DecodeError", rest::DecodeError("x", "y"), ie},
        {"RemoteError", rest::RemoteError("error", "disk not found"), ie},
        {"ErrorResponseError", s3client::ErrorResponseError({}), ie},
        {"uiErr", uiErr("m", "d", "a", "h"), ie},
        {"strela::Error", strela::Error("x"), ie},
        {"TemplateExecError", cli::TemplateExecError("n", 1, 1, "a", "m"), ie},
        {"ExitError", cli::ExitError("m", 1), ie},
        {"MultiError", cli::MultiError({}), ie},
        {"NumError", NumError("ParseInt", "x", ErrSyntax), ie},
        {"TransportError", http::TransportError("Get", "u", "t", false), ie},
        {"KafkaError", target::KafkaError(5, "Broker: Leader not available"), ie},
        // the browser's JSON-RPC answers carry it; it never reaches an S3 answer
        {"RPCError", jsonrpc::RPCError({0, "m", nullptr}), ie},
        {"TextError", TextError("t"), ie},
        {"WrappedError", WrappedError("c", errDiskNotFound), ie},
        {"SysError", SysError("open", "/x", 2), ie},
        {"URLError", URLError("parse", "u", ErrSyntax), ie},
        {"AddrError", net::AddrError("e", "a"), ie},
        {"DNSError", net::DNSError("n", "r", true, false), ie},
        {"EtcdError", etcd::EtcdError(500, "m"), ie},
    };
}

// Bases and templates that make no values of their own.
const std::set<std::string> abstractKinds = {"ErrorBase", "GenericError", "FixedError", "NamedError",
                                             "ExitCoder"};

// S3 Select's errors carry their own code and HTTP status and are answered by
// the select request itself, never through this table.
const std::set<std::string> selfAnsweredKinds = {"SelectError", "s3Error"};

// ---- the source scan ----------------------------------------------------------------------

struct definedErrors {
    // Names are stored without namespaces, so equal names from different namespaces count once.
    std::set<std::string> values;  // names of fixed values at namespace scope
    std::set<std::string> types;   // error types and the aliases of the templated ones
};

// Reads the whole file in one go, in binary so that the bytes are not translated. A file that
// cannot be opened gives an empty string, which to the scan looks like a file without definitions.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects error names from the text of the sources, without compiling them. Values and derived
// types are matched line by line, aliases over the whole file; afterwards the class hierarchy is
// followed from ErrorBase to find out which of the types are errors. A definition written in a
// shape the patterns do not know is not seen, so a new style of definition needs a change here.
definedErrors scanTree(const std::filesystem::path& src) {
    // The anchor at the line start limits this to unindented definitions, which leaves out locals
    // and members. The = or { at the end is what tells a definition from an extern declaration.
    // For example, "const Error errX = ..." yields errX, while "extern const Error errX;" yields
    // nothing.
    static const std::regex valueDef(
        R"(^(?:inline\s+)?(?:static\s+)?const\s+(?:vorex::)?Error\s+(\w+)\s*[={])");
    // Captures the type and its first public base, with the base's namespaces dropped: "class A
    // final : public ns::B" yields A and B. Name, colon, public and base have to stand on one
    // line, because the search sees a single line at a time.
    static const std::regex typeDef(
        R"((?:class|struct)\s+(\w+)(?:\s+final)?\s*:\s*public\s+(?:[\w]+::)*(\w+))");
    // An alias of FixedError or NamedError has no class line of its own, so it would be missed by
    // the inheritance pattern and is recorded as an error type directly.
    static const std::regex aliasDef(R"(using\s+(\w+)\s*=\s*(?:FixedError|NamedError)<)");
    definedErrors out;
    // Keyed by the bare type name; where two namespaces use the same name, the one read last is
    // kept. Types that are not errors are stored too, since that is known only once the hierarchy
    // is complete.
    std::map<std::string, std::string> bases;  // type -> its base
    // Visits subdirectories as well and throws if the directory does not exist, which is why the
    // test checks the root before it calls this.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        // Restricts the scan to regular .h and .cpp files; a directory with such a suffix is
        // passed over but still descended into.
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const std::string text = readFile(entry.path());
        std::istringstream lines(text);
        // Splitting into lines makes each line a string of its own, so the ^ in valueDef means the
        // start of a line and not the start of the file.
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, valueDef)) out.values.insert(m[1]);
            // Both patterns are tried on each line, independently of one another.
            if (std::regex_search(line, m, typeDef)) bases[m[1]] = m[2];
        }
        // Runs over the full text because an alias may break after the equals sign, and \s also
        // matches a newline. A default-constructed iterator marks the end.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), aliasDef); it != std::sregex_iterator();
             ++it) {
            out.types.insert((*it)[1]);
        }
    }
    // Every type that derives from ErrorBase at any depth.
    std::set<std::string> errorTypes = {"ErrorBase"};
    // Repeats until a pass adds nothing. One pass is not enough, because the map is ordered by
    // name and not by depth: with A deriving from B and B from ErrorBase, the first pass meets A
    // before B is known and adds only B, the second adds A, and the third finds nothing new and
    // ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [type, base] : bases) {
            // The insertion's second member is true only for a type that was not in the set yet.
            // Without that test a known type would keep setting grew, and the loop would never
            // end.
            if (errorTypes.count(base) && errorTypes.insert(type).second) grew = true;
        }
    }
    // The root served as the seed and is not a result. The scan test has to allow for its absence,
    // because abstractKinds lists it.
    errorTypes.erase("ErrorBase");
    // Joins the derived types with the aliases gathered earlier; a name found both ways is kept
    // once.
    out.types.insert(errorTypes.begin(), errorTypes.end());
    return out;
}

// "strela::Error" and "crypto::Error" are both "Error" in the source.
std::string sourceName(const std::string& name) {
    // Looks for the last separator, so deeper nesting is stripped too. For crypto::Error it is
    // found at 6, and the rest from position 8 is Error; a name without a separator comes back
    // unchanged.
    auto at = name.rfind("::");
    return at == std::string::npos ? name : name.substr(at + 2);
}

// Fixture shared by all tests of the mapping. The test framework creates a new object for each
// test, so the capture target and its entries are never carried over from one test to the next.
class ErrorMapping : public ::testing::Test {
protected:
    // Declared first so that it is constructed before SetUp registers the target and destroyed
    // after the fixture has released its own reference to that target. Keep this order.
    logger::LoggerTestPeer::Scope scope_;
    // Held through a shared pointer because the logger receives the same target; the fixture keeps
    // its own reference to count the entries.
    std::shared_ptr<logger::CaptureTarget> capture_ = std::make_shared<logger::CaptureTarget>();
    Context ctx_ = Context::Background();

    void SetUp() override { logger::AddTarget(capture_); }
    // The total since the test began. Tests that make several calls have to compare with an
    // earlier count or expect the sum.
    size_t logged() const { return capture_->LogEntries().size(); }
};

// A failure here most often means that an error was added or renamed: give it an entry in one of
// the lists and then let EveryListedErrorAnswersItsRow confirm the code.
TEST_F(ErrorMapping, EveryErrorOfTheTreeIsClassified) {
    // ctest names the tree; run by hand from build/<dir>, it is two levels up.
    const char* env = std::getenv("VOREX_SOURCE_DIR");
    // The fallback is relative to the working directory, not to the location of the test program.
    const std::filesystem::path root = env ? env : "../..";
    // An ASSERT, because going on without a tree would make the directory walk throw instead of
    // failing with this message.
    ASSERT_TRUE(std::filesystem::exists(root / "src/cmd/response/api_errors.h")) << "no source tree at " << root;
    const definedErrors defined = scanTree(root / "src");

    // Values local to one source file start the set: they have a name to compare but cannot be
    // named here as values, so they appear in no table.
    std::set<std::string> listedValues(fileLocalValues);
    // The tables are needed only for their names here; the set copies them and merges duplicates
    // such as errInvalidKeySize.
    for (const auto& list : {mappedValues(), internalValues()}) {
        for (const auto& k : list) listedValues.insert(k.name);
    }
    // Bases and self-answered types have no expected code, yet they must be listed, since the scan
    // finds them like any other type.
    std::set<std::string> listedTypes(abstractKinds);
    listedTypes.insert(selfAnsweredKinds.begin(), selfAnsweredKinds.end());
    // eventKinds is left out because its names already stand in mappedKinds.
    for (const auto& list : {mappedKinds(), internalKinds()}) {
        // The scan stores types without namespaces, so the qualified names have to be reduced
        // first.
        for (const auto& k : list) listedTypes.insert(sourceName(k.name));
    }
    // First direction: whatever the tree defines must be listed. The failures do not stop the
    // loop, so a single run names each unlisted error.
    for (const auto& v : defined.values) {
        EXPECT_TRUE(listedValues.count(v))
            << "error value " << v << " has no row: map it, or list it here as left to InternalError";
    }
    // The same for types, where a missing entry may also be an intermediate base that belongs in
    // abstractKinds.
    for (const auto& t : defined.types) {
        EXPECT_TRUE(listedTypes.count(t))
            << "error type " << t << " has no row: map its kind, or list it here as left to InternalError";
    }
    // No stale names in the lists either.
    for (const auto& v : listedValues) EXPECT_TRUE(defined.values.count(v)) << v << " is no longer defined";
    // Second direction: a removed or renamed type must also leave the lists.
    for (const auto& t : listedTypes) {
        // Skipped because scanTree removes the root from its result; without this the entry in
        // abstractKinds would fail every time.
        if (t == "ErrorBase") continue;
        EXPECT_TRUE(defined.types.count(t)) << t << " is no longer defined";
    }
    // Lower bounds on distinct names, to notice a scan that covers far less of the tree than it
    // should. They are floors, not exact counts, and need no change when errors are added.
    EXPECT_GT(defined.values.size(), 100u);
    EXPECT_GT(defined.types.size(), 50u);
}

// Runs the tables through the real mapping, the half that the name scan cannot check. It includes
// eventKinds, so the remote form of the notification errors is covered too.
TEST_F(ErrorMapping, EveryListedErrorAnswersItsRow) {
    for (const auto& list :
         {mappedValues(), internalValues(), mappedKinds(), eventKinds(), internalKinds()}) {
        // Each failure shows the entry's name with the error's own text, because the same bare
        // name may occur in more than one table.
        for (const auto& k : list) {
            // Only the code is compared; description and status are looked at in EdgeRows.
            EXPECT_EQ(toAPIErrorCode(ctx_, k.err), k.want) << k.name << ": " << k.err.Message();
        }
    }
}

// A row belongs to one particular value or type, not to a wording. New code that wants a mapped
// answer must pass the mapped value itself, since an equal text or a wrapper around it answers
// ErrInternalError. ShortBodyText covers the exception, an error that is recognised by its text.
TEST_F(ErrorMapping, IdentityNotText) {
    // A value with the same text as a mapped one is another error.
    EXPECT_EQ(toAPIErrorCode(ctx_, Error::New("disk not found")), ErrInternalError);
    // A second text, so that the rule is not shown for drive errors alone.
    EXPECT_EQ(toAPIErrorCode(ctx_, Error::New("Invalid range")), ErrInternalError);
    // A mapped value wrapped in another error is no longer that value.
    EXPECT_EQ(toAPIErrorCode(ctx_, Wrap("reading", errInvalidRange)), ErrInternalError);
}

// Checks the finished row, code string and HTTP status, for errors whose answer is easy to get
// wrong. Some are surprising on purpose: a drive that is not found asks the client to slow down, a
// cancelled request is reported as a timeout with 408, and a crypto error comes with status 206.
TEST_F(ErrorMapping, EdgeRows) {
    // The code is given as the text a client receives, not as the enumerator, so a wrong entry in
    // the table of rows is caught as well.
    struct Case {
        const char* name;
        Error err;
        const char* code;
        int status;
    } cases[] = {
        {"drive not found", errDiskNotFound, "SlowDown", 503},
        {"read quorum", InsufficientReadQuorum(), "SlowDown", 503},
        {"write quorum", InsufficientWriteQuorum(), "SlowDown", 503},
        {"crypto error", crypto::Error("The internal sealed key for SSE-C is invalid"),
         "XVorexObjectTampered", 206},
        {"object exists", ObjectAlreadyExists("b", "o"), "MethodNotAllowed", 405},
        {"bucket exists", BucketExists("b"), "BucketAlreadyOwnedByYou", 409},
        {"client key invalid", crypto::errSSECClientKeyInvalid, "AccessDenied", 403},
        {"cancelled request", errContextCanceled, "XVorexServerTimedOut", 408},
        {"range", errInvalidRange, "InvalidRange", 416},
        {"remote object-layer kind", rest::RemoteError("BucketNotFound", "Bucket not found: b"),
         "NoSuchBucket", 404},
    };
    // One conversion per case; the case name in the message tells which entry failed.
    for (const auto& c : cases) {
        APIError row = toAPIError(ctx_, c.err);
        EXPECT_EQ(row.Code, c.code) << c.name;
        EXPECT_EQ(row.HTTPStatusCode, c.status) << c.name;
    }
    // The client's key error shares the access-denied row, so its description is the general one
    // and does not mention a key.
    EXPECT_EQ(toAPIError(ctx_, crypto::errSSECClientKeyInvalid).Description, "Access Denied.");
    // Errors with a row of their own are not logged. After a dozen and more conversions the count
    // must still be zero, even for the ones that answer 503.
    EXPECT_EQ(logged(), 0u);
}

// A default-constructed Error means success. It maps to ErrNone and to the row apiErrorNone, and
// it must not fall through to the internal error with its log entry.
TEST_F(ErrorMapping, NoErrorIsNoRow) {
    EXPECT_EQ(toAPIErrorCode(ctx_, Error()), ErrNone);
    EXPECT_EQ(toAPIError(ctx_, Error()), apiErrorNone);
    EXPECT_EQ(logged(), 0u);
}

// The fallback: the client sees a general text that reveals nothing of the cause, and the cause
// goes to the log. This type serves as the example because internalKinds lists it without a row.
TEST_F(ErrorMapping, UnmappedErrorsAreLoggedAsInternalError) {
    APIError row = toAPIError(ctx_, PreConditionFailed());
    EXPECT_EQ(row.Code, "InternalError");
    EXPECT_EQ(row.Description, "We encountered an internal error, please try again.");
    EXPECT_EQ(row.HTTPStatusCode, 500);
    // Exactly one entry for one conversion, so the lookup must not log a second time while the row
    // is being built.
    ASSERT_EQ(logged(), 1u);
}

// An error that is known by its text and not by its identity: a body shorter than its declared
// length. The text must start with the phrase, hold two numbers and go on to the word bytes, and
// the declared length must be greater than the written one. So 10 against 4 is an incomplete body,
// while 4 against 10 and 4 against 4 are internal errors.
TEST_F(ErrorMapping, ShortBodyText) {
    // The second and third texts show what is tolerated, a tail after the word bytes and a plus
    // sign. The last four show what is not: a prefix before the phrase, a length that is no
    // number, and a text that stops before bytes, next to the equal lengths.
    struct Case {
        const char* text;
        APIErrorCode want;
    } cases[] = {
        {"request declared a Content-Length of 10 but only wrote 4 bytes", ErrIncompleteBody},
        {"request declared a Content-Length of 10 but only wrote 4 bytes, and more", ErrIncompleteBody},
        {"request declared a Content-Length of +10 but only wrote 4 bytes", ErrIncompleteBody},
        {"request declared a Content-Length of 4 but only wrote 10 bytes", ErrInternalError},
        {"request declared a Content-Length of 4 but only wrote 4 bytes", ErrInternalError},
        {"http: request declared a Content-Length of 10 but only wrote 4 bytes", ErrInternalError},
        {"request declared a Content-Length of x but only wrote 4 bytes", ErrInternalError},
        {"request declared a Content-Length of 10 but only wrote 4", ErrInternalError},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, because the target goes on collecting throughout the test.
        size_t before = logged();
        // Each text is made into a new value, so no row can be found through identity.
        EXPECT_EQ(toAPIErrorCode(ctx_, Error::New(c.text)), c.want) << c.text;
        // Ties the log to the result: one entry when the text is not recognised, none when it is.
        // It also shows that toAPIErrorCode does the logging by itself, without toAPIError.
        EXPECT_EQ(logged() - before, c.want == ErrInternalError ? 1u : 0u) << c.text;
    }
}

// An answer from another S3 server is handed on with its own code, message and status. This
// happens in toAPIError only: for the same type internalKinds expects ErrInternalError from
// toAPIErrorCode, so a caller that takes just the code loses the remote answer.
TEST_F(ErrorMapping, FederatedAnswersPassThrough) {
    // Bucket and key are filled in to show that they do not matter; the resulting row has only
    // code, description and status.
    s3client::ErrorResponse remote{"NoSuchKey", "The specified key does not exist.", "b", "k", "", "", "",
                                   404};
    // The type has no code in the table, so the row has to be taken from the response that the
    // error carries.
    APIError row = toAPIError(ctx_, s3client::ErrorResponseError(remote));
    EXPECT_EQ(row, (APIError{"NoSuchKey", "The specified key does not exist.", 404}));
    // Logged like any error without a row of its own.
    EXPECT_EQ(logged(), 1u);
    // A remote answer with an odd code and status still comes through as sent.
    remote = {"SomethingNew", "odd", "", "", "", "", "", 418};
    // Neither the code nor the status 418 needs to be known here, so the answer is not checked
    // against the program's own rows.
    EXPECT_EQ(toAPIError(ctx_, s3client::ErrorResponseError(remote)), (APIError{"SomethingNew", "odd", 418}));
}

}  // namespace
}  // namespace vorex
