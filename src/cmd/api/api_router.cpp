/*
 * Builds one table of S3 routes and lays it over several routers, two for each bucket domain and
 * one for path-style addresses. At start-up registerAPIRouter fills a single handler record,
 * creates those routers and registers every row on each of them in table order. A request is then
 * narrowed by host or path prefix, goes to the first row whose method, path, header and query
 * conditions all hold, and enters the record's operation through a trace wrapper. Because the
 * first match decides, the order of the routers and of the rows is part of the behaviour.
 */
#include "cmd/api/api_router.h"

#include <memory>

#include "base/http/router.h"
#include "cmd/objectlayer/cache_object_layer.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/response/api_response.h"
#include "cmd/util/http_trace.h"
#include "cmd/util/server_values.h"

namespace vorex {

namespace {

// A header value naming a source object: a slash or its escape anywhere.
constexpr std::string_view copySourcePattern = ".*?(\\/|%2F).*?";
// Matches "multipart/form-dat" followed by any number of "a".
constexpr std::string_view formPattern = "multipart/form-data*";

// A flat list of key, value, key, value. The braces name a variable and give its pattern, so
// partNumber=7 fits while partNumber=x does not, and such a request goes on to the later rows.
const std::vector<std::string> partQuery = {"partNumber", "{partNumber:[0-9]+}", "uploadId", "{uploadId:.*}"};
const std::vector<std::string> uploadIdQuery = {"uploadId", "{uploadId:.*}"};

std::vector<std::string> present(std::string key) {
    return {std::move(key), ""};
}

using H = objectAPIHandlers;

// Rows are tried from the top, so a narrower row must stand above a wider one of the same method.
// A PUT on an object with partNumber, uploadId and a matching X-Amz-Copy-Source runs
// CopyObjectPart, without the header PutObjectPart, with the header alone CopyObject, and with
// none of them PutObject; were PutObject first, the other three would not be reached. Object rows
// precede bucket rows because a bucket row sets no path condition: a plain DELETE of an object
// would otherwise reach DeleteBucket.
std::vector<apiRoute> makeBucketAPIRoutes() {
    // clang-format off
    return {
        // Object routes.
        {"HEAD",   true,  {}, {}, {}, &H::HeadObjectHandler, "HeadObjectHandler", "HeadObject", true},
        {"PUT",    true,  partQuery, "X-Amz-Copy-Source", copySourcePattern,
                   &H::CopyObjectPartHandler, "CopyObjectPartHandler", "CopyObjectPart", true},
        {"PUT",    true,  partQuery, {}, {}, &H::PutObjectPartHandler, "PutObjectPartHandler", "PutObjectPart", false},
        {"GET",    true,  uploadIdQuery, {}, {}, &H::ListObjectPartsHandler, "ListObjectPartsHandler", "ListObjectParts", true},
        {"POST",   true,  uploadIdQuery, {}, {}, &H::CompleteMultipartUploadHandler, "CompleteMultipartUploadHandler",
                   "CompleteMultipartUpload", true},
        {"POST",   true,  present("uploads"), {}, {}, &H::NewMultipartUploadHandler, "NewMultipartUploadHandler",
                   "NewMultipartUpload", true},
        {"DELETE", true,  uploadIdQuery, {}, {}, &H::AbortMultipartUploadHandler, "AbortMultipartUploadHandler",
                   "AbortMultipartUpload", true},
        {"GET",    true,  present("acl"), {}, {}, &H::GetObjectACLHandler, "GetObjectACLHandler", "GetObjectACL", false},
        {"GET",    true,  present("tagging"), {}, {}, &H::GetObjectTaggingHandler, "GetObjectTaggingHandler",
                   "GetObjectTagging", false},
        {"POST",   true,  {"select", "", "select-type", "2"}, {}, {}, &H::SelectObjectContentHandler,
                   "SelectObjectContentHandler", "SelectObjectContent", false},
        {"GET",    true,  {}, {}, {}, &H::GetObjectHandler, "GetObjectHandler", "GetObject", false},
        {"PUT",    true,  {}, "X-Amz-Copy-Source", copySourcePattern, &H::CopyObjectHandler, "CopyObjectHandler",
                   "CopyObject", true},
        {"PUT",    true,  {}, {}, {}, &H::PutObjectHandler, "PutObjectHandler", "PutObject", false},
        {"DELETE", true,  {}, {}, {}, &H::DeleteObjectHandler, "DeleteObjectHandler", "DeleteObject", true},

        // Bucket routes.
        {"GET",    false, present("location"), {}, {}, &H::GetBucketLocationHandler, "GetBucketLocationHandler",
                   "GetBucketLocation", true},
        {"GET",    false, present("policy"), {}, {}, &H::GetBucketPolicyHandler, "GetBucketPolicyHandler",
                   "GetBucketPolicy", true},
        {"GET",    false, present("acl"), {}, {}, &H::GetBucketACLHandler, "GetBucketACLHandler", "GetBucketACL", true},
        {"GET",    false, present("cors"), {}, {}, &H::GetBucketCorsHandler, "GetBucketCorsHandler", "GetBucketCors", true},
        {"GET",    false, present("website"), {}, {}, &H::GetBucketWebsiteHandler, "GetBucketWebsiteHandler",
                   "GetBucketWebsite", true},
        {"GET",    false, present("versioning"), {}, {}, &H::GetBucketVersioningHandler, "GetBucketVersioningHandler",
                   "GetBucketVersioning", true},
        {"GET",    false, present("accelerate"), {}, {}, &H::GetBucketAccelerateHandler, "GetBucketAccelerateHandler",
                   "GetBucketAccelerate", true},
        {"GET",    false, present("requestPayment"), {}, {}, &H::GetBucketRequestPaymentHandler,
                   "GetBucketRequestPaymentHandler", "GetBucketRequestPayment", true},
        {"GET",    false, present("logging"), {}, {}, &H::GetBucketLoggingHandler, "GetBucketLoggingHandler",
                   "GetBucketLogging", true},
        {"GET",    false, present("lifecycle"), {}, {}, &H::GetBucketLifecycleHandler, "GetBucketLifecycleHandler",
                   "GetBucketLifecycle", true},
        {"GET",    false, present("replication"), {}, {}, &H::GetBucketReplicationHandler,
                   "GetBucketReplicationHandler", "GetBucketReplication", true},
        {"GET",    false, present("tagging"), {}, {}, &H::GetBucketTaggingHandler, "GetBucketTaggingHandler",
                   "GetBucketTagging", true},
        {"DELETE", false, present("website"), {}, {}, &H::DeleteBucketWebsiteHandler, "DeleteBucketWebsiteHandler",
                   "DeleteBucketWebsite", true},
        {"DELETE", false, present("tagging"), {}, {}, &H::DeleteBucketTaggingHandler, "DeleteBucketTaggingHandler",
                   "DeleteBucketTagging", true},
        {"GET",    false, present("notification"), {}, {}, &H::GetBucketNotificationHandler,
                   "GetBucketNotificationHandler", "GetBucketNotification", true},
        {"GET",    false, {"events", "{events:.*}"}, {}, {}, &H::ListenBucketNotificationHandler,
                   "ListenBucketNotificationHandler", "ListenBucketNotification", true},
        {"GET",    false, present("uploads"), {}, {}, &H::ListMultipartUploadsHandler, "ListMultipartUploadsHandler",
                   "ListMultipartUploads", true},
        {"GET",    false, {"list-type", "2"}, {}, {}, &H::ListObjectsV2Handler, "ListObjectsV2Handler",
                   "ListObjectsV2", true},
        {"GET",    false, {}, {}, {}, &H::ListObjectsV1Handler, "ListObjectsV1Handler", "ListObjectsV1", true},
        {"PUT",    false, present("policy"), {}, {}, &H::PutBucketPolicyHandler, "PutBucketPolicyHandler",
                   "PutBucketPolicy", true},
        {"PUT",    false, present("notification"), {}, {}, &H::PutBucketNotificationHandler,
                   "PutBucketNotificationHandler", "PutBucketNotification", true},
        {"PUT",    false, {}, {}, {}, &H::PutBucketHandler, "PutBucketHandler", "PutBucket", true},
        {"HEAD",   false, {}, {}, {}, &H::HeadBucketHandler, "HeadBucketHandler", "HeadBucket", true},
        {"POST",   false, {}, "Content-Type", formPattern, &H::PostPolicyBucketHandler, "PostPolicyBucketHandler",
                   "PostPolicyBucket", false},
        {"POST",   false, present("delete"), {}, {}, &H::DeleteMultipleObjectsHandler, "DeleteMultipleObjectsHandler",
                   "DeleteMultipleObjects", true},
        {"DELETE", false, present("policy"), {}, {}, &H::DeleteBucketPolicyHandler, "DeleteBucketPolicyHandler",
                   "DeleteBucketPolicy", true},
        {"DELETE", false, {}, {}, {}, &H::DeleteBucketHandler, "DeleteBucketHandler", "DeleteBucket", true},
    };
    // clang-format on
}

// The route's handler: the record's operation under the trace recorder.
http::Handler routeHandler(const std::shared_ptr<const objectAPIHandlers>& api, const apiRoute& rt) {
    // The lambda copies the shared pointer and the member pointer, not the row, so each installed
    // route keeps the record alive after registerAPIRouter has returned.
    http::Handler h = [api, fn = rt.handler](http::ResponseWriter& w, http::Request& r) { ((*api).*fn)(w, r); };
    std::string name = "objectAPIHandlers." + std::string(rt.handlerName);
    // Rows that carry object data, such as GetObject, PutObjectPart and PostPolicyBucket, have
    // traceBodies false and take the httpTraceHdrs wrapper.
    return rt.traceBodies ? httpTraceAll(std::move(name), std::move(h)) : httpTraceHdrs(std::move(name), std::move(h));
}

void registerBucketRoutes(http::Router& bucket, const std::shared_ptr<const objectAPIHandlers>& api) {
    for (const apiRoute& rt : bucketAPIRoutes()) {
        // The conditions below all narrow this same route and must hold together; an empty header
        // or query list adds none.
        http::Route& route = bucket.NewRoute().Methods({rt.method});
        // The pattern needs at least one character and accepts slashes, so 2020/a.jpg is one
        // object name, while a request with nothing after the bucket falls to the bucket rows.
        if (rt.object) route.Path("/{object:.+}");
        if (!rt.header.empty()) route.HeadersRegexp({rt.header, rt.headerPattern});
        if (!rt.queries.empty()) route.Queries(rt.queries);
        route.Handler(routeHandler(api, rt)).Name(std::string(rt.apiName));
    }
}

}  // namespace

std::span<const apiRoute> bucketAPIRoutes() {
    // Built on the first call and kept until the program ends, so the returned span stays valid
    // and every bucket router is filled from the same rows.
    static const std::vector<apiRoute> routes = makeBucketAPIRoutes();
    return routes;
}

void registerAPIRouter(http::Router& router, bool encryptionEnabled, bool allowSSEKMS) {
    // Every route shares the one record; it is never changed after this.
    auto api = std::make_shared<objectAPIHandlers>();
    // The functions themselves are stored, not their results: handlers ask for the layer on each
    // request and answer ErrXVorexServerNotInitialized when they get null, so routes can be
    // registered before the object layer exists.
    api->ObjectAPI = newObjectLayerFn;
    api->CacheAPI = newCacheObjectsFn;
    api->EncryptionEnabled = [encryptionEnabled] { return encryptionEnabled; };
    api->AllowSSEKMS = [allowSSEKMS] { return allowSSEKMS; };
    std::shared_ptr<const objectAPIHandlers> record = std::move(api);

    // Paths are matched decoded, as the middleware and the handlers read
    // bucket and object names from them.
    http::Router& apiRouter = router.NewRoute().DecodedPath().PathPrefix("/").Subrouter();

    std::vector<http::Router*> bucketRouters;
    for (const std::string& domain : *bucketDomains.Load()) {
        // For the domain example.com, the host photos.example.com gives the bucket photos, and
        // a.b.example.com gives a.b because the pattern accepts dots. The second router takes the
        // same hosts followed by a port, such as photos.example.com:9000.
        bucketRouters.push_back(&apiRouter.NewRoute().Host("{bucket:.+}." + domain).Subrouter());
        bucketRouters.push_back(&apiRouter.NewRoute().Host("{bucket:.+}." + domain + ":{port:.*}").Subrouter());
    }
    // Path style must come last: it sets no host condition, so placed earlier it would read the
    // object in photos.example.com/key as a bucket named key.
    bucketRouters.push_back(&apiRouter.NewRoute().PathPrefix("/{bucket}").Subrouter());
    // With two domains this fills five routers, two for each domain and one for path style, all
    // sharing the one record.
    for (http::Router* bucket : bucketRouters) registerBucketRoutes(*bucket, record);

    // Kept out of the table because it belongs to no bucket. A GET of "/" on a bucket's own host
    // is taken by the routers above and lists that bucket's objects instead.
    apiRouter.NewRoute()
        .Methods({"GET"})
        .Path("/")
        .Handler(httpTraceAll("objectAPIHandlers.ListBucketsHandler",
                              [record](http::ResponseWriter& w, http::Request& r) { record->ListBucketsHandler(w, r); }))
        .Name(std::string(listBucketsAPIName));
    apiRouter.NotFoundHandler(httpTraceAll(std::string(notFoundAPIName), notFoundHandler));
}

}  // namespace vorex
