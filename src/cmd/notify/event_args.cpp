/*
 * Converts the arguments of a finished object operation into an event record. ToEvent supplies the
 * current time and toEventAt does the rest, combining the request and response maps, the object's
 * details and values of this server such as its origin address and deployment identifier. Apart
 * from those server values, the result depends only on the arguments and the given time.
 */
#include "cmd/notify/event_args.h"

#include <fmt/format.h>

#include "base/url.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/util/server_values.h"
#include "base/host_port.h"

namespace vorex {
namespace {

// A missing key and a key with an empty value look the same to callers; the lookup does not insert
// anything.
std::string getValue(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string eventOriginEndpoint() {
    std::string host = serverHost;
    if (host.empty()) {
        auto ips = sortIPs(localIPv4Set.ToSlice());
        // With no local IPv4 address either, host stays empty and the endpoint is still built from
        // it.
        if (!ips.empty()) host = ips.front();
    }
    return std::string(tlsEnabled ? "https" : "http") + "://" + net::JoinHostPort(host, serverPort);
}

event::Event eventArgs::ToEvent() const { return toEventAt(UTCNow()); }

event::Event eventArgs::toEventAt(Time now) const {
    const std::string accessKey = getValue(ReqParams, "accessKey");

    std::map<std::string, std::string> respElements;
    respElements["x-amz-request-id"] = getValue(RespElements, "requestId");
    respElements["x-vorex-origin-endpoint"] = eventOriginEndpoint();
    // The deployment identifier and content length are left out when empty, while the request
    // identifier is always present, even as an empty string.
    if (std::string id = clusterDeploymentID.Get(); !id.empty()) respElements["x-vorex-deployment-id"] = id;
    if (std::string cl = getValue(RespElements, "content-length"); !cl.empty()) respElements["content-length"] = cl;

    event::Event e;
    e.EventVersion = "2.0";
    e.EventSource = "vorex:s3";
    e.AwsRegion = getValue(ReqParams, "region");
    e.EventTime = FormatRFC3339(now);
    e.EventName = EventName;
    e.UserIdentity = event::Identity{accessKey};
    e.RequestParameters = ReqParams;
    e.ResponseElements = std::move(respElements);
    e.S3.SchemaVersion = "1.0";
    e.S3.ConfigurationID = "Config";
    e.S3.Bucket = event::Bucket{BucketName, event::Identity{accessKey}, "arn:aws:s3:::" + BucketName};
    e.S3.Object.Key = QueryEscape(Object.Name);
    e.S3.Object.VersionID = "1";
    // One second after the epoch is 1000000000 ns and gives "3B9ACA00"; the digits are not
    // zero-padded.
    e.S3.Object.Sequencer = fmt::format("{:X}", now.UnixNano());
    e.Source = event::Source{Host, "", UserAgent};

    // A deletion carries only the object's name, so these fields keep their defaults.
    if (EventName != event::ObjectRemovedDelete) {
        e.S3.Object.ETag = Object.ETag;
        e.S3.Object.ContentType = Object.ContentType;
        e.S3.Object.UserMetadata = Object.UserDefined;
        // A compressed object is reported by the size its client sent.
        e.S3.Object.Size = Object.IsCompressed() ? Object.GetActualSize() : Object.Size;
    }
    return e;
}

}  // namespace vorex
