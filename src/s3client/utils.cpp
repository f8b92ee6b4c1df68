#include "s3client/utils.h"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/strings.h"

namespace vorex::s3client {

namespace {

constexpr std::array<std::string_view, 7> standardHeaderNames = {
    "content-type",     "cache-control", "content-encoding", "content-disposition", "content-language",
    "x-amz-website-redirect-location", "expires",
};

constexpr std::array<std::string_view, 6> sseHeaderNames = {
    "x-amz-server-side-encryption",
    "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-context",
    "x-amz-server-side-encryption-customer-algorithm",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-server-side-encryption-customer-key-MD5",
};

const RE2& credentialPattern() {
    static const RE2 re("Credential=([A-Z0-9]+)/");
    return re;
}

// The class also admits "[", as the pattern has always done.
const RE2& signaturePattern() {
    static const RE2 re("Signature=([[0-9a-f]+)");
    return re;
}

template <size_t N>
bool inLowerTable(const std::array<std::string_view, N>& table, std::string_view name) {
    for (auto e : table) {
        if (EqualFold(e, name)) return true;
    }
    return false;
}

}  // namespace

std::string sum256Hex(std::span<const uint8_t> data) {
    auto sum = SHA256Sum(data);
    return HexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
}

std::string sumMD5Base64(std::span<const uint8_t> data) {
    auto sum = MD5Sum(data);
    return Base64Encode(std::span<const uint8_t>(sum.data(), sum.size()));
}

void closeResponse(http::ClientResponse* resp) {
    if (!resp || !resp->Body) return;
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
        auto r = resp->Body->Read(buf);
        if (r.err) break;
    }
    ignoreError(resp->Body->Close(), "the body was read to its end; nothing is lost");
}

http::Header cloneHeader(const http::Header& h) {
    http::Header out;
    for (const auto& f : h) {
        for (const auto& v : f.Values) out.AddExact(f.Key, v);
    }
    return out;
}

http::Header filterHeader(const http::Header& h, std::initializer_list<std::string_view> names) {
    http::Header out = cloneHeader(h);
    for (auto n : names) out.Del(n);
    return out;
}

std::string redactSignature(std::string_view authorization) {
    if (!authorization.starts_with("AWS4-HMAC-SHA256")) return "AWS **REDACTED**:**REDACTED**";
    std::string out(authorization);
    RE2::GlobalReplace(&out, credentialPattern(), "Credential=**REDACTED**/");
    RE2::GlobalReplace(&out, signaturePattern(), "Signature=**REDACTED**");
    return out;
}

bool isStandardHeader(std::string_view name) { return inLowerTable(standardHeaderNames, name); }

bool isSSEHeader(std::string_view name) { return inLowerTable(sseHeaderNames, name); }

bool isAmzHeader(std::string_view name) {
    std::string lower = ToLower(name);
    return lower.starts_with("x-amz-meta-") || lower.starts_with("x-amz-grant-") || lower == "x-amz-acl" ||
           isSSEHeader(name);
}

}  // namespace vorex::s3client
