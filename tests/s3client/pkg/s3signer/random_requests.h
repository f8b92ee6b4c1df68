// Random requests for comparing the client's signers with other signers and
// verifiers: names, paths, queries and header values drawn from the
// characters that encodings and trimming treat specially. Seeded, so a
// failure repeats.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "s3client/pkg/s3signer/request_signature_v2.h"
#include "s3client/pkg/s3signer/signer_test_util.h"

namespace vorex::s3signer::testutil {

// Every draw comes from one engine, so a request depends on the seed and on all draws before it.
// Adding, removing or reordering a call changes everything that follows for the same seed.
class randomRequests {
public:
    explicit randomRequests(uint64_t seed) : rng_(seed) {}

    // Returns 0 to n - 1. n must be at least 1: for 0 the bound wraps round to the largest size_t.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }

    // The list must not be empty, as below() needs a range.
    std::string pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

    // Text of 1..max pieces of `alphabet` (pieces may be several bytes, as
    // UTF-8 characters are).
    std::string text(const std::vector<std::string>& alphabet, size_t max) {
        std::string out;
        // At least one piece, so the keys, values and object names made from it are never empty.
        const size_t n = 1 + below(max);
        for (size_t i = 0; i < n; ++i) out += pick(alphabet);
        return out;
    }

    // The bucket part is plain, as in "/bucket-42/", so callers can find it by the second slash.
    // The key after it may itself start with a slash or hold several in a row.
    std::string objectPath() {
        static const std::vector<std::string> chars = {"a", "b", "Z", "0", "9", "-", "_", ".", "~", "/", " ",
                                                       "+", "!", "*", "'", "(", ")", "$", "&", "=", ",", ";",
                                                       ":", "@", "%", "\xc3\xa9", "\xe2\x82\xac"};
        return "/bucket-" + std::to_string(below(100)) + "/" + text(chars, 12);
    }

    std::string queryKey() {
        static const std::vector<std::string> chars = {"a", "k", "Q", "x", "1", "-", "_", ".", "~", " ", "[", "\xc3\xa9"};
        return text(chars, 6);
    }

    // `plain` leaves out what V2 signers read differently ("+", spaces).
    std::string queryValue(bool plain) {
        static const std::vector<std::string> wide = {"v", "W", "3", " ", "+", "/", "=", "&", "%", "~", "?",
                                                      "#", "\xc3\xa9", "*"};
        static const std::vector<std::string> narrow = {"v", "W", "3", "/", "=", "&", "%", "~", "-", "\xc3\xa9"};
        return text(plain ? narrow : wide, 8);
    }

    // A header value with inner runs and ends of spaces and tabs when `ragged`.
    std::string headerValue(bool ragged) {
        static const std::vector<std::string> chars = {"x", "Y", "7", ",", ";", "=", "/", "-"};
        static const std::vector<std::string> gaps = {" ", "  ", "\t", " \t "};
        // The coin is tossed only when `ragged`, so the two modes use up different numbers of
        // draws.
        std::string out = ragged && coin() ? pick(gaps) : "";
        const size_t words = 1 + below(3);
        for (size_t i = 0; i < words; ++i) {
            // With `ragged` unset the words are joined by a single space and the ends stay clean,
            // so there is nothing to trim or collapse.
            if (i > 0) out += ragged ? pick(gaps) : " ";
            out += text(chars, 5);
        }
        if (ragged && coin()) out += pick(gaps);
        return out;
    }

    std::string host() {
        return pick({"127.0.0.1:9000", "bkt.s3.example.com", "[::1]:9000", "localhost:9000", "store-host.example"});
    }

    std::string region() { return pick({"us-east-1", "eu-west-2", "vorex-region"}); }

    // Starts at 2000-01-01 00:00 UTC and spans 30 years of 365 days, which ends in late December
    // 2029.
    Time time() { return Time::FromUnix(946684800 + static_cast<int64_t>(below(60LL * 365 * 86400 / 2))); }

    // Decoded query pairs with unique keys and their raw form.
    std::vector<std::pair<std::string, std::string>> params(bool plain, size_t max) {
        std::vector<std::pair<std::string, std::string>> out;
        // `max` is an upper limit: 0 to max keys are drawn, and skipped ones are not replaced.
        const size_t n = below(max + 1);
        for (size_t i = 0; i < n; ++i) {
            std::string k = queryKey();
            bool dup = false;
            for (const auto& p : out) dup = dup || p.first == k;
            // Callers rely on unique keys and add repeats on purpose. Names starting with "X-Amz-"
            // are left to the presigner, which adds its own.
            if (dup || k.starts_with("X-Amz-")) continue;
            out.emplace_back(std::move(k), queryValue(plain));
        }
        return out;
    }

    // V2 queries: sub-resources bare or with a value, beside ordinary keys.
    std::vector<std::pair<std::string, std::string>> v2Params() {
        std::vector<std::pair<std::string, std::string>> out;
        const size_t n = below(4);
        for (size_t i = 0; i < n; ++i) {
            std::string k(v2SubResources[below(v2SubResources.size())]);
            bool dup = false;
            for (const auto& p : out) dup = dup || p.first == k;
            // An empty value stands for a bare sub-resource, which rawQuery() writes without "=".
            if (!dup) out.emplace_back(std::move(k), coin() ? "" : queryValue(true));
        }
        for (const auto& p : params(true, 2)) {
            // Drops keys with a space, a bracket or an accented letter; \xc3 is the first byte of
            // that letter's two-byte UTF-8 form, so finding it is enough.
            if (p.first.find_first_of(" [\xc3") == std::string::npos) out.emplace_back("q" + p.first, p.second);
        }
        return out;
    }

    // Keeps the order of the pairs. {"acl", ""} and {"qk", "v"} give "acl&qk=v".
    static std::string rawQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
        std::string out;
        for (const auto& [k, v] : pairs) {
            if (!out.empty()) out += '&';
            out += QueryEscape(k);
            if (!v.empty()) out += "=" + QueryEscape(v);
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> headers(bool ragged) {
        std::vector<std::pair<std::string, std::string>> out;
        const size_t n = below(4);
        for (size_t i = 0; i < n; ++i) {
            // Up to three entries from four names, so a name can repeat; callers Add them one by
            // one, which tests how several values of one header are signed.
            out.emplace_back("X-Amz-Meta-" + pick({"Color", "size", "A-B", "Owner"}), headerValue(ragged));
        }
        // Content-Type and Content-MD5 have lines of their own in a V2 string to sign, so each is
        // present in some requests and absent in others.
        if (coin()) out.emplace_back("Content-Type", pick({"text/plain", "application/octet-stream"}));
        if (coin()) out.emplace_back("Content-Md5", "1B2M2Y8AsgTpgAmY7PhCfg==");
        if (coin()) out.emplace_back("User-Agent", "Vorex (linux; amd64) s3client/v6.0.29");
        if (coin()) out.emplace_back("Range", "bytes=0-" + std::to_string(below(1000)));
        return out;
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace vorex::s3signer::testutil
