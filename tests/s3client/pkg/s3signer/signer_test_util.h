// Requests as the client builds them for its signers: an absolute URL, the
// header table, no host field unless a test sets one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/http/handler.h"
#include "base/url.h"

namespace vorex::s3signer::testutil {

inline const Time kExampleTime = Time::Date(2013, 5, 24, 0, 0, 0);
inline constexpr std::string_view kExampleAccess = "AKIDEXAMPLE0001";
inline constexpr std::string_view kExampleSecret = "example/secret+key/0123456789";
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline http::Request clientRequest(const std::string& method, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request r;
    r.Method = method;
    auto u = ParseURL(url);
    EXPECT_TRUE(u.ok()) << url;
    if (u.ok()) r.URL = *u;
    for (const auto& [k, v] : headers) r.Header.Add(k, v);
    return r;
}

}  // namespace vorex::s3signer::testutil
