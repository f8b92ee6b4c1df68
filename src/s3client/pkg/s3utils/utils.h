// S3 naming rules and encodings shared by the server and the object-storage
// client: host-name and IP syntax, public cloud endpoints and their regions,
// the S3 percent-encoding of paths and queries, and the bucket-name and
// object-name checks with their error texts.
//
// Thread safety: stateless; the regular expressions are compiled once, on
// first use, and only read afterwards. Safe from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace vorex::s3utils {

// The storage host of the other public cloud: presigned V2 URLs for it name
// the access key differently.
inline constexpr std::string_view googleStorageHost = "storage.googleapis.com";

// Host-name syntax after trimming white space: not empty, at most 255 bytes,
// not beginning or ending with "-" or "_", not beginning with ".", and none
// of the characters ` ~ ! @ # $ % ^ & * ( ) + = { } [ ] | \ " ' ; : > < ? /.
// Labels and dots are not examined.
bool IsValidDomain(std::string_view host);
// Whether the text is an IPv4 or IPv6 address.
bool IsValidIP(std::string_view ip);

// Whether the bucket may be addressed as a prefix of the endpoint's host
// name: never for an empty URL, nor over https with a "." in the bucket name;
// otherwise for the public cloud S3 endpoints only.
bool IsVirtualHostSupported(const URL& endpointURL, std::string_view bucketName);

// Public cloud endpoint tests; an empty URL is none of them.
bool IsAmazonEndpoint(const URL& endpointURL);
bool IsAmazonGovCloudEndpoint(const URL& endpointURL);
bool IsAmazonFIPSGovCloudEndpoint(const URL& endpointURL);
bool IsAmazonFIPSUSEastWestEndpoint(const URL& endpointURL);
bool IsGoogleEndpoint(const URL& endpointURL);
// The region a public cloud S3 host names, or "".
std::string GetRegionFromURL(const URL& endpointURL);

// The S3 percent-encoding of a path: letters, digits and "-_.~/" kept, every
// other character's UTF-8 bytes as "%XX" (upper-case hex); an invalid UTF-8
// byte is encoded as U+FFFD.
std::string EncodePath(std::string_view pathName);
// "k=v&k=v2&k2=v" with keys sorted byte-wise and each key's values in their
// order, keys and values encoded with EncodePath and "/" as "%2F"; keys
// without values contribute nothing. No leading "?".
std::string QueryEncode(const Values& v);

// The bucket-name check in relaxed (upper case, "_" and ":" allowed) or
// strict mode: empty, length, IP-address shape, "..", ".-", "-." and the
// character pattern, tested in this order; the first failure's error.
Error checkBucketNameCommon(std::string_view bucketName, bool strict);
Error CheckValidBucketName(std::string_view bucketName);
Error CheckValidBucketNameStrict(std::string_view bucketName);

// Object names: at most 1024 bytes and valid UTF-8; the empty prefix passes,
// a name that is blank after trimming does not.
Error CheckValidObjectNamePrefix(std::string_view objectName);
Error CheckValidObjectName(std::string_view objectName);

}  // namespace vorex::s3utils
