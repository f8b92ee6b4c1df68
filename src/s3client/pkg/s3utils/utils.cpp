/*
 * Classifies storage endpoints by host name, percent-encodes paths and queries, and checks bucket
 * and object names. Endpoint tests compare the host with fixed names first and then try patterns
 * that capture a region, and the Amazon test builds on the region lookup. Query encoding is path
 * encoding with the slash escaped as well. The name checks return the first failure as an error,
 * and a default-constructed error means success.
 */
#include "s3client/pkg/s3utils/utils.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>

#include "base/strings.h"
#include "base/utf8.h"

namespace vorex::s3utils {
namespace {

// The published S3 host names of the public clouds.
constexpr std::string_view kAmazonS3Host = "s3.amazonaws.com";
constexpr std::string_view kAmazonS3External1Host = "s3-external-1.amazonaws.com";
constexpr std::string_view kAmazonGovCloudHost = "s3-us-gov-west-1.amazonaws.com";
constexpr std::array<std::string_view, 2> kAmazonFIPSGovCloudHosts = {
    "s3-fips-us-gov-west-1.amazonaws.com",
    "s3-fips.dualstack.us-gov-west-1.amazonaws.com",
};
constexpr std::array<std::string_view, 8> kAmazonFIPSUSEastWestHosts = {
    "s3-fips.us-east-1.amazonaws.com", "s3-fips.dualstack.us-east-1.amazonaws.com",
    "s3-fips.us-east-2.amazonaws.com", "s3-fips.dualstack.us-east-2.amazonaws.com",
    "s3-fips.us-west-1.amazonaws.com", "s3-fips.dualstack.us-west-1.amazonaws.com",
    "s3-fips.us-west-2.amazonaws.com", "s3-fips.dualstack.us-west-2.amazonaws.com",
};
constexpr std::string_view kGoogleStorageHost = googleStorageHost;

// One character, 1 to 61 more and a last one give the length range of 3 to 63. "My_b:1" fits here
// but not the strict pattern below.
const RE2& validBucketNamePattern() {
    static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9\.\-_:]{1,61}[A-Za-z0-9]$)");
    return re;
}
const RE2& validBucketNameStrictPattern() {
    static const RE2 re(R"(^[a-z0-9][a-z0-9\.\-]{1,61}[a-z0-9]$)");
    return re;
}
const RE2& ipAddressPattern() {
    static const RE2 re(R"(^(\d+\.){3}\d+$)");
    return re;
}
const RE2& noEncodingPattern() {
    static const RE2 re(R"(^[a-zA-Z0-9_.~/-]+$)");
    return re;
}
// Each host pattern covers the whole host and captures the region.
const RE2& dualStackHostPattern() {
    static const RE2 re(R"(^s3\.dualstack\.(.*)\.amazonaws\.com$)");
    return re;
}
// For example "s3-eu-west-1.amazonaws.com" yields "eu-west-1".
const RE2& dashedHostPattern() {
    static const RE2 re(R"(^s3-(.*?)\.amazonaws\.com$)");
    return re;
}
// For example "s3.cn-north-1.amazonaws.com.cn" yields "cn-north-1". The dotted pattern cannot
// match such a host, because it must end in ".com".
const RE2& chinaHostPattern() {
    static const RE2 re(R"(^s3\.(cn.*?)\.amazonaws\.com\.cn$)");
    return re;
}
const RE2& dottedHostPattern() {
    static const RE2 re(R"(^s3\.(.*?)\.amazonaws\.com$)");
    return re;
}

// One part that is set is enough to make a URL non-empty, so a URL with only a path passes this
// test and is then judged by its host.
bool isEmptyURL(const URL& u) {
    return u.Scheme.empty() && u.Opaque.empty() && !u.User && u.Host.empty() && u.Path.empty() &&
           u.RawPath.empty() && !u.OmitHost && !u.ForceQuery && u.RawQuery.empty() && u.Fragment.empty() &&
           u.RawFragment.empty();
}

// The slash counts as unreserved so that path separators survive; QueryEncode escapes it
// afterwards.
bool isUnreserved(char32_t r) {
    return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' ||
           r == '_' || r == '.' || r == '~' || r == '/';
}

}  // namespace

bool IsValidDomain(std::string_view host) {
    host = TrimSpace(host);
    if (host.empty() || host.size() > 255) return false;
    if (host.front() == '-' || host.back() == '-') return false;
    if (host.front() == '_' || host.back() == '_') return false;
    if (host.front() == '.') return false;
    // The colon is in this set, so a host with a port, such as "localhost:9000", is refused.
    constexpr std::string_view kBad = "`~!@#$%^&*()+={}[]|\\\"';:><?/";
    return host.find_first_of(kBad) == std::string_view::npos;
}

bool IsValidIP(std::string_view ip) {
    // inet_pton needs a zero-terminated string, which a view does not promise. The 16-byte buffer
    // is large enough for an IPv6 address, the larger of the two results.
    const std::string s(ip);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsAmazonFIPSGovCloudEndpoint(const URL& endpointURL) {
    if (isEmptyURL(endpointURL)) return false;
    const std::string host = endpointURL.Hostname();
    for (std::string_view h : kAmazonFIPSGovCloudHosts) {
        if (host == h) return true;
    }
    return false;
}

bool IsAmazonGovCloudEndpoint(const URL& endpointURL) {
    if (isEmptyURL(endpointURL)) return false;
    return endpointURL.Hostname() == kAmazonGovCloudHost || IsAmazonFIPSGovCloudEndpoint(endpointURL);
}

bool IsAmazonFIPSUSEastWestEndpoint(const URL& endpointURL) {
    if (isEmptyURL(endpointURL)) return false;
    const std::string host = endpointURL.Hostname();
    for (std::string_view h : kAmazonFIPSUSEastWestHosts) {
        if (host == h) return true;
    }
    return false;
}

std::string GetRegionFromURL(const URL& endpointURL) {
    if (isEmptyURL(endpointURL)) return "";
    const std::string host = endpointURL.Hostname();
    // This must come before the patterns, since the dashed one would report "external-1" as the
    // region.
    if (host == kAmazonS3External1Host) return "";
    // The GovCloud hosts are also settled early: the dashed pattern would read
    // "s3-fips-us-gov-west-1.amazonaws.com" as region "fips-us-gov-west-1".
    if (IsAmazonGovCloudEndpoint(endpointURL)) return "us-gov-west-1";
    std::string region;
    // The order matters: the dotted pattern also matches dual-stack hosts and would return
    // "dualstack.eu-west-1" instead of "eu-west-1", so the dual-stack pattern is tried first.
    for (const RE2* re :
         {&dualStackHostPattern(), &dashedHostPattern(), &chinaHostPattern(), &dottedHostPattern()}) {
        if (RE2::FullMatch(host, *re, &region)) return region;
    }
    return "";
}

bool IsAmazonEndpoint(const URL& endpointURL) {
    if (isEmptyURL(endpointURL)) return false;
    const std::string host = endpointURL.Hostname();
    // These two hosts are compared by name because GetRegionFromURL returns an empty region for
    // both, and the test below would reject them.
    if (host == kAmazonS3Host || host == kAmazonS3External1Host) return true;
    return !GetRegionFromURL(endpointURL).empty();
}

bool IsGoogleEndpoint(const URL& endpointURL) {
    if (isEmptyURL(endpointURL)) return false;
    return endpointURL.Hostname() == kGoogleStorageHost;
}

bool IsVirtualHostSupported(const URL& endpointURL, std::string_view bucketName) {
    if (isEmptyURL(endpointURL)) return false;
    // Wildcard certificates do not cover bucket names with dots.
    if (endpointURL.Scheme == "https" && Contains(bucketName, ".")) return false;
    return IsAmazonEndpoint(endpointURL) || IsGoogleEndpoint(endpointURL);
}

std::string EncodePath(std::string_view pathName) {
    // A path made only of kept characters is returned as it is. The empty path does not match, but
    // falls through the loop to an empty result.
    if (RE2::FullMatch(pathName, noEncodingPattern())) return std::string(pathName);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output characters for each input byte are enough for valid UTF-8. An invalid byte
    // takes nine, "%EF%BF%BD", and the string may then have to grow.
    out.reserve(pathName.size() * 3);
    std::string bytes;
    while (!pathName.empty()) {
        Rune rn = DecodeRune(pathName);
        pathName.remove_prefix(rn.width);
        if (isUnreserved(rn.r)) {
            // The cast loses nothing, because isUnreserved accepts ASCII characters only.
            out += static_cast<char>(rn.r);
            continue;
        }
        // The buffer is reused and AppendUTF8 adds to its end, so without clearing, earlier
        // characters would be written again.
        bytes.clear();
        AppendUTF8(bytes, rn.r);
        for (unsigned char b : bytes) {
            out += '%';
            // The high half of the byte comes first: U+00E9 is the bytes C3 A9 and becomes
            // "%C3%A9".
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

std::string QueryEncode(const Values& v) {
    std::string out;
    // Values is ordered by key, byte-wise.
    for (const auto& [key, vals] : v) {
        // A slash left by EncodePath is a literal one, so replacing it afterwards is exact. Key
        // "a/b" with values "1" and "x y" gives "a%2Fb=1&a%2Fb=x%20y".
        const std::string k = ReplaceAll(EncodePath(key), "/", "%2F");
        for (const std::string& val : vals) {
            if (!out.empty()) out += '&';
            out += k;
            out += '=';
            out += ReplaceAll(EncodePath(val), "/", "%2F");
        }
    }
    return out;
}

Error checkBucketNameCommon(std::string_view bucketName, bool strict) {
    if (TrimSpace(bucketName).empty()) return Error::New("Bucket name cannot be empty");
    // Lengths are counted in bytes, which equals characters for the names that pass, since both
    // patterns admit ASCII only.
    if (bucketName.size() < 3) return Error::New("Bucket name cannot be smaller than 3 characters");
    if (bucketName.size() > 63) return Error::New("Bucket name cannot be greater than 63 characters");
    if (RE2::FullMatch(bucketName, ipAddressPattern()))
        return Error::New("Bucket name cannot be an ip address");
    // The patterns judge characters one at a time and would let "a..b" or "a.-b" through, so
    // neighbouring pairs are tested separately.
    if (Contains(bucketName, "..") || Contains(bucketName, ".-") || Contains(bucketName, "-.")) {
        return Error::New("Bucket name contains invalid characters");
    }
    const RE2& re = strict ? validBucketNameStrictPattern() : validBucketNamePattern();
    if (!RE2::FullMatch(bucketName, re)) return Error::New("Bucket name contains invalid characters");
    return {};
}

Error CheckValidBucketName(std::string_view bucketName) {
    return checkBucketNameCommon(bucketName, false);
}

Error CheckValidBucketNameStrict(std::string_view bucketName) {
    return checkBucketNameCommon(bucketName, true);
}

Error CheckValidObjectNamePrefix(std::string_view objectName) {
    // The limit is in bytes, so 512 two-byte letters already reach it.
    if (objectName.size() > 1024) return Error::New("Object name cannot be greater than 1024 characters");
    if (!ValidUTF8(objectName)) return Error::New("Object name with non UTF-8 strings are not supported");
    return {};
}

Error CheckValidObjectName(std::string_view objectName) {
    // Trimming serves this test only. The name is passed on with its surrounding spaces, and they
    // count towards the length limit.
    if (TrimSpace(objectName).empty()) return Error::New("Object name cannot be empty");
    return CheckValidObjectNamePrefix(objectName);
}

}  // namespace vorex::s3utils
