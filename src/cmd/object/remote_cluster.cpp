/*
 * Decides whether a request concerns a bucket this cluster does not hold, and builds the client
 * that reaches another cluster as the requester.
 */
#include "cmd/object/remote_cluster.h"

#include "cmd/api/handler_utils.h"
#include "cmd/objectlayer/object_api_errors.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"

namespace vorex {

bool needsRemoteCall(const Context& ctx, const std::string& bucket, ObjectLayer& obj) {
    // Without a bucket DNS store the answer is no, and the object layer is not asked.
    if (!bucketDNSStore.load()) return false;
    Result<BucketInfo> info = obj.GetBucketInfo(ctx, bucket);
    if (info.ok()) return false;
    const BucketNotFound* nf = info.err().As<BucketNotFound>();
    // Other lookup failures also give false, so a local fault is not taken for a remote bucket.
    return nf && nf->Bucket == bucket && nf->Object.empty();
}

Result<s3client::Core> remoteClusterClient(const http::Request& r, std::string_view host) {
    const auth::Credentials cred = getReqAccessCred(r, serverRegion.Get());
    auto core = s3client::NewCore(host, cred.AccessKey, cred.SecretKey, tlsEnabled);
    if (!core.ok()) return core.err();
    core->client().SetCustomTransport(NewCustomHTTPTransport());
    return core;
}

}  // namespace vorex
