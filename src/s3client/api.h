// The object-storage client and its request pipeline. Every S3 operation of
// the client describes its request as a `requestMetadata` and hands it to
// `executeMethod`, which builds and signs it (`newRequest`), sends it with
// retries (`do_`), learns and corrects the bucket's region, and returns the
// answer. A final unsuccessful answer comes back as an answer, not as an
// error, with its whole (bounded) body readable again; the operation checks
// the status and builds its error with httpRespToErrorResponse.
//
// Redirects are followed by the client itself, at most maxRedirects per
// exchange, only to the same host and never from https to http; the
// security token and SSE-C headers are not carried into a redirected
// request. SSE-C headers are never sent over plain http. Traces redact
// every credential, token, customer key and presigned signature.
//
// Thread safety: one client may serve any number of tasks at once. The
// credentials holder, the region cache, the random source and the endpoint
// carry their own locks; the Set and Trace operations are made before the
// client is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/io.h"
#include "base/result.h"
#include "base/retry_timer.h"
#include "base/url.h"
#include "base/chan.h"
#include "base/sync.h"
#include "s3client/api_records.h"
#include "s3client/bucket_cache.h"
#include "s3client/pkg/credentials/credentials.h"

namespace vorex::s3client {

class Object;
class PostPolicy;
struct BucketNotification;
struct NotificationInfo;
class SourceInfo;
struct DestinationInfo;
class SelectResults;
struct SelectObjectOptions;

enum class BucketLookupType : int64_t {
    LookupAuto = 0,  // virtual-host style where the endpoint supports it
    LookupDNS = 1,
    LookupPath = 2,
};
using enum BucketLookupType;

inline constexpr std::string_view libraryUserAgent = "Vorex (linux; amd64) s3client/v6.0.29";
// Redirects followed per exchange; the next one fails the exchange.
inline constexpr int maxRedirects = 5;

struct requestMetadata {
    bool presignURL = false;
    std::string bucketName;
    std::string objectName;
    Values queryValues;
    http::Header customHeader;
    int64_t expires = 0;
    std::string bucketLocation;
    // Borrowed; rewound between attempts when it can seek.
    io::Reader* contentBody = nullptr;
    // 0 sends no body; negative sends it chunked.
    int64_t contentLength = 0;
    std::string contentMD5Base64;
    std::string contentSHA256Hex;
};

// The URL's host without the port its scheme implies (":80" for http,
// ":443" for https), so that the signed Host is what other tools send.
std::string hostWithoutDefaultPort(const URL& u);

// The outcome of executeMethod: an answer, an error, or (attempts used up
// after a transport failure that followed an answer) both.
struct executeResult {
    std::optional<http::ClientResponse> resp;
    Error err;
};

// One GET's answer body (the caller reads and closes it) and the object's
// description; on error no body.
struct getObjectResult {
    std::unique_ptr<io::ReadCloser> body;
    ObjectInfo info;
    Error err;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    struct AppInfo {
        std::string appName;
        std::string appVersion;
    };

    // The settings.
    void SetAppInfo(std::string_view name, std::string_view version);
    void SetCustomTransport(std::shared_ptr<http::Client> transport);
    // Null writes to the process's standard output.
    void TraceOn(io::Writer* output);
    void TraceErrorsOnlyOn(io::Writer* output);
    void TraceErrorsOnlyOff();
    void TraceOff();
    void SetS3TransferAccelerate(std::string_view acceleratedEndpoint);
    // How retries wait; tests pass a clock that does not wait.
    void setRetryTimerOptions(RetryTimerOptions options);

    // The pipeline.
    executeResult executeMethod(const Context& ctx, std::string_view method, requestMetadata metadata);
    // The location lookup it may need runs under `ctx`.
    Result<http::Request> newRequest(const Context& ctx, std::string_view method, const requestMetadata& metadata);
    Result<http::Request> newRequest(std::string_view method, const requestMetadata& metadata) {
        return newRequest(Context::Background(), method, metadata);
    }
    // One exchange, redirects included.
    Result<http::ClientResponse> do_(const Context& ctx, http::Request& req);
    Result<URL> makeTargetURL(std::string_view bucketName, std::string_view objectName,
                              std::string_view bucketLocation, bool isVirtualHostStyle,
                              const Values& queryValues) const;
    bool isVirtualHostStyleRequest(const URL& endpointURL, std::string_view bucketName) const;
    void setUserAgent(http::Request& req) const;
    // The client's region, else the endpoint host's region, else "us-east-1".
    std::string getDefaultLocation() const;

    // The region of a bucket.
    Result<std::string> GetBucketLocation(const Context& ctx, std::string_view bucketName);
    Result<std::string> getBucketLocation(const Context& ctx, std::string_view bucketName);
    Result<http::Request> getBucketLocationRequest(std::string_view bucketName);

    // Single PUT (upload options in api_records.h).
    Result<int64_t> putObjectNoChecksum(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                        io::Reader& reader, int64_t size, const PutObjectOptions& opts);
    Result<ObjectInfo> putObjectDo(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                   io::Reader* reader, std::string_view md5Base64, std::string_view sha256Hex,
                                   int64_t size, const PutObjectOptions& opts);

    // Multipart requests; none aborts on its own.
    Result<initiateMultipartUploadResult> initiateMultipartUpload(const Context& ctx, std::string_view bucketName,
                                                                  std::string_view objectName,
                                                                  const PutObjectOptions& opts);
    Result<std::string> newUploadID(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                    const PutObjectOptions& opts);
    // The reader is borrowed and streamed as it is; empty digests send none.
    Result<ObjectPart> uploadPart(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                  std::string_view uploadID, io::Reader* reader, int partNumber,
                                  std::string_view md5Base64, std::string_view sha256Hex, int64_t size,
                                  const encrypt::ServerSidePtr& sse);
    // A 200 answer that holds an Error document is that error.
    Result<completeMultipartUploadResult> completeMultipartUpload(const Context& ctx, std::string_view bucketName,
                                                                  std::string_view objectName,
                                                                  std::string_view uploadID,
                                                                  const struct completeMultipartUpload& complete);

    // Uploads: one PUT below the threshold (PartSize, else 128 MiB), else a
    // multipart upload, which is aborted when it fails. The result is the
    // count of bytes uploaded. The reader is borrowed; a reader with
    // positioned reads is read by several workers at once.
    Result<int64_t> PutObject(std::string_view bucketName, std::string_view objectName, io::Reader& reader,
                              int64_t size, const PutObjectOptions& opts);
    Result<int64_t> PutObjectWithContext(const Context& ctx, std::string_view bucketName,
                                         std::string_view objectName, io::Reader& reader, int64_t size,
                                         const PutObjectOptions& opts);
    Result<int64_t> FPutObject(std::string_view bucketName, std::string_view objectName,
                               const std::string& filePath, const PutObjectOptions& opts);
    Result<int64_t> FPutObjectWithContext(const Context& ctx, std::string_view bucketName,
                                          std::string_view objectName, const std::string& filePath,
                                          PutObjectOptions opts);
    Result<int64_t> putObjectCommon(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                    io::Reader& reader, int64_t size, const PutObjectOptions& opts);
    Result<int64_t> putObjectMultipart(const Context& ctx, std::string_view bucketName,
                                       std::string_view objectName, io::Reader& reader, int64_t size,
                                       const PutObjectOptions& opts);
    Result<int64_t> putObjectMultipartStream(const Context& ctx, std::string_view bucketName,
                                             std::string_view objectName, io::Reader& reader, int64_t size,
                                             const PutObjectOptions& opts);
    Result<int64_t> putObjectFallback(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                      io::Reader& reader, int64_t size, const PutObjectOptions& opts,
                                      Result<int64_t> attempt);
    Result<int64_t> putObjectMultipartStreamNoLength(const Context& ctx, std::string_view bucketName,
                                                     std::string_view objectName, io::Reader& reader,
                                                     const PutObjectOptions& opts);
    Result<int64_t> putObjectMultipartNoStream(const Context& ctx, std::string_view bucketName,
                                               std::string_view objectName, io::Reader& reader,
                                               const PutObjectOptions& opts);
    Result<int64_t> putObjectMultipartStreamFromReadAt(const Context& ctx, std::string_view bucketName,
                                                       std::string_view objectName, io::ReaderAt& reader,
                                                       int64_t size, const PutObjectOptions& opts);
    Result<int64_t> putObjectMultipartStreamNoChecksum(const Context& ctx, std::string_view bucketName,
                                                       std::string_view objectName, io::Reader& reader,
                                                       int64_t size, const PutObjectOptions& opts);

    // Server-side copies. A compose of several parts is a multipart upload
    // of part copies, aborted when a part fails. A progress reader (may be
    // null) is read as many bytes as were copied.
    Error CopyObject(const DestinationInfo& dst, const SourceInfo& src);
    Error CopyObjectWithProgress(const DestinationInfo& dst, const SourceInfo& src, io::Reader* progress);
    Error ComposeObject(const DestinationInfo& dst, std::vector<SourceInfo> srcs);
    Error ComposeObjectWithProgress(const DestinationInfo& dst, std::vector<SourceInfo> srcs,
                                    io::Reader* progress);
    Result<ObjectInfo> copyObjectDo(const Context& ctx, std::string_view srcBucket, std::string_view srcObject,
                                    std::string_view destBucket, std::string_view destObject,
                                    const std::map<std::string, std::string>& metadata);
    Result<CompletePart> copyObjectPartDo(const Context& ctx, std::string_view srcBucket,
                                          std::string_view srcObject, std::string_view destBucket,
                                          std::string_view destObject, std::string_view uploadID, int partID,
                                          int64_t startOffset, int64_t length,
                                          const std::map<std::string, std::string>& metadata);
    Result<CompletePart> uploadPartCopy(const Context& ctx, std::string_view bucket, std::string_view object,
                                        std::string_view uploadID, int partNumber, const http::Header& headers);
    // Size, ETag and "x-amz-meta-" metadata of a copy source.
    struct sourceProps {
        int64_t size = 0;
        std::string etag;
        std::map<std::string, std::string> userMeta;
    };
    Result<sourceProps> getProps(const SourceInfo& src);

    // Bucket notifications. The listening queue holds one entry; it closes
    // after an error entry, or when `done` is closed while a record waits.
    Result<BucketNotification> GetBucketNotification(std::string_view bucketName);
    Result<BucketNotification> getBucketNotification(std::string_view bucketName);
    Error SetBucketNotification(std::string_view bucketName, const BucketNotification& config);
    Error RemoveAllBucketNotification(std::string_view bucketName);
    std::shared_ptr<Chan<NotificationInfo>> ListenBucketNotification(std::string_view bucketName,
                                                                     std::string_view prefix,
                                                                     std::string_view suffix,
                                                                     std::vector<std::string> events,
                                                                     std::shared_ptr<Signal> done);

    // Presigned URLs: nothing is sent. The expiry is 1 s to 7 days.
    Result<URL> presignURL(std::string_view method, std::string_view bucketName, std::string_view objectName,
                           Duration expires, const Values& reqParams);
    Result<URL> PresignedGetObject(std::string_view bucketName, std::string_view objectName, Duration expires,
                                   const Values& reqParams);
    Result<URL> PresignedHeadObject(std::string_view bucketName, std::string_view objectName, Duration expires,
                                    const Values& reqParams);
    Result<URL> PresignedPutObject(std::string_view bucketName, std::string_view objectName, Duration expires);
    Result<URL> Presign(std::string_view method, std::string_view bucketName, std::string_view objectName,
                        Duration expires, const Values& reqParams);
    // Signs the policy (adding its signature conditions and form fields to
    // it) and returns the URL to post the form to and the form's fields.
    struct presignedPost {
        URL u;
        std::map<std::string, std::string> formData;
    };
    Result<presignedPost> PresignedPostPolicy(PostPolicy& p);

    // Listings. A streaming listing fills its queue (one entry of room) from a
    // task of its own and closes it at the end; `done` (may be null) stops it.
    Result<std::vector<BucketInfo>> ListBuckets();
    std::shared_ptr<Chan<ObjectInfo>> ListObjects(std::string_view bucketName, std::string_view prefix,
                                                  bool recursive, std::shared_ptr<Signal> done);
    std::shared_ptr<Chan<ObjectInfo>> ListObjectsV2(std::string_view bucketName, std::string_view prefix,
                                                    bool recursive, std::shared_ptr<Signal> done);
    Result<ListBucketResult> listObjectsQuery(std::string_view bucketName, std::string_view prefix,
                                              std::string_view marker, std::string_view delimiter, int maxkeys);
    Result<ListBucketV2Result> listObjectsV2Query(std::string_view bucketName, std::string_view prefix,
                                                  std::string_view continuationToken, bool fetchOwner,
                                                  std::string_view delimiter, int maxkeys,
                                                  std::string_view startAfter);
    std::shared_ptr<Chan<ObjectMultipartInfo>> ListIncompleteUploads(std::string_view bucketName,
                                                                     std::string_view prefix, bool recursive,
                                                                     std::shared_ptr<Signal> done);
    std::shared_ptr<Chan<ObjectMultipartInfo>> listIncompleteUploads(std::string_view bucketName,
                                                                     std::string_view prefix, bool recursive,
                                                                     bool aggregateSize,
                                                                     std::shared_ptr<Signal> done);
    Result<ListMultipartUploadsResult> listMultipartUploadsQuery(std::string_view bucketName,
                                                                 std::string_view keyMarker,
                                                                 std::string_view uploadIDMarker,
                                                                 std::string_view prefix, std::string_view delimiter,
                                                                 int maxUploads);
    Result<ListObjectPartsResult> listObjectPartsQuery(std::string_view bucketName, std::string_view objectName,
                                                       std::string_view uploadID, int partNumberMarker,
                                                       int maxParts);
    Result<std::map<int64_t, ObjectPart>> listObjectParts(std::string_view bucketName, std::string_view objectName,
                                                          std::string_view uploadID);
    Result<int64_t> getTotalMultipartSize(std::string_view bucketName, std::string_view objectName,
                                          std::string_view uploadID);
    Result<std::vector<std::string>> findUploadIDs(std::string_view bucketName, std::string_view objectName);

    // Removals. The object removal sends POSTs of at most 1000 names and
    // reports failures on its queue; the caller reads it until it closes.
    Error RemoveBucket(std::string_view bucketName);
    Error RemoveObject(std::string_view bucketName, std::string_view objectName);
    std::shared_ptr<Chan<RemoveObjectError>> RemoveObjectsWithContext(const Context& ctx, std::string_view bucketName,
                                                                      std::shared_ptr<Chan<std::string>> objects);
    std::shared_ptr<Chan<RemoveObjectError>> RemoveObjects(std::string_view bucketName,
                                                           std::shared_ptr<Chan<std::string>> objects);
    Error RemoveIncompleteUpload(std::string_view bucketName, std::string_view objectName);
    Error abortMultipartUpload(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                               std::string_view uploadID);

    // Downloads. GetObject sends nothing yet: the reader's first operation
    // does. FGetObject resumes an earlier partial download of the same
    // object version from "<file><etag>.part.vorex".
    Result<std::shared_ptr<Object>> GetObject(std::string_view bucketName, std::string_view objectName,
                                              const GetObjectOptions& opts);
    Result<std::shared_ptr<Object>> GetObjectWithContext(const Context& ctx, std::string_view bucketName,
                                                         std::string_view objectName, const GetObjectOptions& opts);
    Result<std::shared_ptr<Object>> getObjectWithContext(const Context& ctx, std::string_view bucketName,
                                                         std::string_view objectName, const GetObjectOptions& opts);
    getObjectResult getObject(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                              const GetObjectOptions& opts);
    Error FGetObject(std::string_view bucketName, std::string_view objectName, const std::string& filePath,
                     const GetObjectOptions& opts);
    Error FGetObjectWithContext(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                const std::string& filePath, const GetObjectOptions& opts);

    // Existence checks. BucketExists: false without error only for
    // "NoSuchBucket"; any other failure is an error (and false).
    Result<bool> BucketExists(std::string_view bucketName);
    Result<ObjectInfo> StatObject(std::string_view bucketName, std::string_view objectName,
                                  const StatObjectOptions& opts);
    Result<ObjectInfo> statObject(const Context& ctx, std::string_view bucketName, std::string_view objectName,
                                  const StatObjectOptions& opts);

    // S3 Select: the record bytes of the answer's event stream, read on demand.
    Result<std::shared_ptr<SelectResults>> SelectObjectContent(const Context& ctx, std::string_view bucketName,
                                                               std::string_view objectName,
                                                               const SelectObjectOptions& opts);

    // Bucket creation and configuration documents (passed through as text).
    Error MakeBucket(std::string_view bucketName, std::string_view location);
    Result<std::string> GetBucketPolicy(std::string_view bucketName);
    Result<std::string> getBucketPolicy(std::string_view bucketName);
    Error SetBucketPolicy(std::string_view bucketName, std::string_view policy);
    Error putBucketPolicy(std::string_view bucketName, std::string_view policy);
    Error removeBucketPolicy(std::string_view bucketName);
    Result<std::string> GetBucketLifecycle(std::string_view bucketName);
    Result<std::string> getBucketLifecycle(std::string_view bucketName);
    Error SetBucketLifecycle(std::string_view bucketName, std::string_view lifecycle);
    Error putBucketLifecycle(std::string_view bucketName, std::string_view lifecycle);
    Error removeBucketLifecycle(std::string_view bucketName);
    // The object's entry with its ACL in Metadata: "X-Amz-Acl" for a canned
    // list, else the grant headers.
    Result<ObjectInfo> GetObjectACL(std::string_view bucketName, std::string_view objectName);

    // A copy of the endpoint (it moves on a followed redirect).
    URL endpointURL() const;
    bool secure() const { return secure_; }
    const std::string& region() const { return region_; }
    bucketLocationCache& bucketLocCache() { return *bucketLocCache_; }
    credentials::SignatureType overrideSignerType() const { return overrideSignerType_; }

    // The exchange as text, secrets redacted; for tests and traces.
    Error dumpHTTP(const http::Request& req, http::ClientResponse& resp);

private:
    friend Result<std::shared_ptr<Client>> privateNew(std::string_view endpoint,
                                                      std::shared_ptr<credentials::Credentials> creds,
                                                      bool secure, std::string_view region,
                                                      BucketLookupType lookup);
    friend Result<std::shared_ptr<Client>> NewV4(std::string_view endpoint, std::string_view accessKeyID,
                                                 std::string_view secretAccessKey, bool secure);
    Client() = default;
    Result<ObjectInfo> aclStatObject(std::string_view bucketName, std::string_view objectName);

    std::shared_ptr<http::Client> httpClient() const;
    // The request that follows a redirect answer to `last`, or the error
    // that stops the exchange; `followed` redirects were followed before.
    Result<http::Request> redirectHeaders(http::Request& last, const http::ClientResponse& resp, int followed);

    mutable std::mutex mu_;  // guards endpoint_ and httpClient_
    URL endpoint_;
    std::shared_ptr<http::Client> httpClient_;
    // The cookies servers set, sent back on later requests; it outlives a
    // change of transport.
    std::unique_ptr<http::CookieJar> cookies_;
    std::shared_ptr<credentials::Credentials> credsProvider_;
    credentials::SignatureType overrideSignerType_ = credentials::SignerDefault;
    AppInfo appInfo_;
    bool secure_ = false;
    std::shared_ptr<bucketLocationCache> bucketLocCache_;
    bool isTraceEnabled_ = false;
    bool traceErrorsOnly_ = false;
    io::Writer* traceOutput_ = nullptr;
    std::string s3AccelerateEndpoint_;
    std::string region_;
    std::shared_ptr<lockedRandSource> random_;
    BucketLookupType lookup_ = LookupAuto;
    RetryTimerOptions retryOptions_;
};

Result<std::shared_ptr<Client>> privateNew(std::string_view endpoint,
                                           std::shared_ptr<credentials::Credentials> creds, bool secure,
                                           std::string_view region, BucketLookupType lookup);
// A V4 client for static credentials, its region discovered per bucket.
Result<std::shared_ptr<Client>> NewV4(std::string_view endpoint, std::string_view accessKeyID,
                                      std::string_view secretAccessKey, bool secure);

// The low-level face of a client.
class Core {
public:
    explicit Core(std::shared_ptr<Client> c) : client_(std::move(c)) {}
    Client* operator->() const { return client_.get(); }
    Client& client() const { return *client_; }

    // Single requests without the client's conveniences.
    Result<ListBucketResult> ListObjects(std::string_view bucket, std::string_view prefix, std::string_view marker,
                                         std::string_view delimiter, int maxKeys) const;
    Result<ListBucketV2Result> ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                             std::string_view continuationToken, bool fetchOwner,
                                             std::string_view delimiter, int maxKeys,
                                             std::string_view startAfter) const;
    Result<ListMultipartUploadsResult> ListMultipartUploads(std::string_view bucket, std::string_view prefix,
                                                            std::string_view keyMarker,
                                                            std::string_view uploadIDMarker,
                                                            std::string_view delimiter, int maxUploads) const;
    Result<ListObjectPartsResult> ListObjectParts(std::string_view bucket, std::string_view object,
                                                  std::string_view uploadID, int partNumberMarker,
                                                  int maxParts) const;
    Error AbortMultipartUpload(std::string_view bucket, std::string_view object, std::string_view uploadID) const;
    Result<std::string> GetBucketPolicy(std::string_view bucket) const;
    Error PutBucketPolicy(std::string_view bucket, std::string_view policy) const;
    // One PUT of the whole object; content headers and the redirect location
    // are taken out of `metadata`, the rest travels as user metadata.
    Result<ObjectInfo> PutObject(std::string_view bucket, std::string_view object, io::Reader* data, int64_t size,
                                 std::string_view md5Base64, std::string_view sha256Hex,
                                 const std::map<std::string, std::string>& metadata,
                                 encrypt::ServerSidePtr sse) const;

    Result<ObjectInfo> CopyObject(std::string_view sourceBucket, std::string_view sourceObject,
                                  std::string_view destBucket, std::string_view destObject,
                                  const std::map<std::string, std::string>& metadata) const;
    Result<CompletePart> CopyObjectPart(std::string_view srcBucket, std::string_view srcObject,
                                        std::string_view destBucket, std::string_view destObject,
                                        std::string_view uploadID, int partID, int64_t startOffset, int64_t length,
                                        const std::map<std::string, std::string>& metadata) const;
    Result<std::string> NewMultipartUpload(std::string_view bucket, std::string_view object,
                                           const PutObjectOptions& opts) const;
    Result<ObjectPart> PutObjectPart(std::string_view bucket, std::string_view object, std::string_view uploadID,
                                     int partID, io::Reader* data, int64_t size, std::string_view md5Base64,
                                     std::string_view sha256Hex, encrypt::ServerSidePtr sse) const;
    // The completed object's ETag.
    Result<std::string> CompleteMultipartUpload(std::string_view bucket, std::string_view object,
                                                std::string_view uploadID,
                                                const std::vector<CompletePart>& parts) const;
    getObjectResult GetObject(std::string_view bucket, std::string_view object, const GetObjectOptions& opts) const;
    Result<ObjectInfo> StatObject(std::string_view bucket, std::string_view object,
                                  const StatObjectOptions& opts) const;

private:
    std::shared_ptr<Client> client_;
};

// The body of a multi-object delete (quiet, names escaped) and the reading
// of its answer: one entry per Error element, or one for an undecodable body.
std::string generateRemoveMultiObjectsRequest(const std::vector<std::string>& names);
void processRemoveMultiObjectsResponse(io::Reader& body, const std::vector<std::string>& batch,
                                       Chan<RemoveObjectError>& out);

Result<Core> NewCore(std::string_view endpoint, std::string_view accessKeyID, std::string_view secretAccessKey,
                     bool secure);

}  // namespace vorex::s3client
