// The page and files under "/vorex": the asset route, the index fallback,
// and the compression of their answers.
#include "cmd/web/web_assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/http/router.h"
#include "browser/ui_assets.h"
#include "cmd/util/fake_response_writer.h"

namespace vorex {
namespace {

using utiltest::FakeResponseWriter;

// Holds copies of what the fake writer recorded, so a result stays valid after the router and
// writer made inside serve are gone.
struct answer {
    int status;
    http::Header header;
    std::string body;
};

// Each call builds its own router, so no request can influence a later one. Routes are registered
// on the "/vorex" subrouter but the request enters through the outer router, so the prefix match
// is exercised as well.
answer serve(const std::string& method, const std::string& path, const std::string& acceptEncoding = "",
             const std::string& ifModifiedSince = "") {
    http::Router router;
    http::Router& web = router.PathPrefix("/vorex").Subrouter();
    registerWebAssetRoutes(web);
    http::Request r = utiltest::bodyRequest("", 0);
    r.Method = method;
    r.URL.Path = path;
    // An empty argument leaves the header out altogether, so the "" case means no header was sent,
    // not an empty one.
    if (!acceptEncoding.empty()) r.Header.Set("Accept-Encoding", acceptEncoding);
    if (!ifModifiedSince.empty()) r.Header.Set("If-Modified-Since", ifModifiedSince);
    FakeResponseWriter w;
    router.ServeHTTP(w, r);
    return {w.status, w.sentHeader, w.body};
}

// windowBits tells zlib which wrapper to expect: 15 is a zlib stream with the largest window, and
// 31 (15 + 16) is a gzip stream. Data in the other wrapper fails to decode, so the caller also
// checks the format.
std::string inflateAll(const std::string& in, int windowBits) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
    std::string out;
    // zlib declares next_in without const by default, though inflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[4096];
    int rc = Z_OK;
    // Truncated input cannot loop forever: once no progress is possible inflate returns
    // Z_BUF_ERROR, which ends the loop and fails the check for Z_STREAM_END.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over, so the difference is what this round produced.
        out.append(buf, sizeof(buf) - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// A missing name fails the running test but does not stop it; the caller goes on with an empty
// string.
std::string asset(const std::string& name) {
    auto b = browser::Asset(name);
    EXPECT_TRUE(b.ok()) << name;
    return b.ok() ? std::string(b->begin(), b->end()) : "";
}

TEST(WebAssets, FilesAndThePage) {
    const std::string page = asset("production/index.html");
    answer css = serve("GET", "/vorex/loader.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, asset("production/loader.css"));
    EXPECT_EQ(css.header.Get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.header.Get("Last-Modified"), "Tue, 02 Jul 2019 18:48:12 GMT");
    EXPECT_EQ(serve("GET", "/vorex/index_bundle-2019-07-02T18-48-01Z.js").body,
              asset("production/index_bundle-2019-07-02T18-48-01Z.js"));
    EXPECT_EQ(serve("GET", "/vorex/favicon-32x32.png").body, asset("production/favicon-32x32.png"));
    // Every other path under the prefix is the page.
    for (const char* path : {"/vorex/", "/vorex/some/bucket/view", "/vorex/index.html", "/vorex/../../etc/passwd"}) {
        answer a = serve("GET", path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.body, page) << path;
        EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    }
    // In the asset pattern but not in the table.
    EXPECT_EQ(serve("GET", "/vorex/favicon.ico").status, 404);
    EXPECT_EQ(serve("GET", "/vorex/index_bundle-old.js").status, 404);

    // HEAD must announce the length GET would send while leaving the body empty.
    answer head = serve("HEAD", "/vorex/logo.svg");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(asset("production/logo.svg").size()));
    // A date equal to Last-Modified counts as unchanged; one second earlier means the file is
    // newer and is sent in full.
    EXPECT_EQ(serve("GET", "/vorex/logo.svg", "", "Tue, 02 Jul 2019 18:48:12 GMT").status, 304);
    EXPECT_EQ(serve("GET", "/vorex/logo.svg", "", "Tue, 02 Jul 2019 18:48:11 GMT").status, 200);
}

TEST(WebAssets, AnswersAreCompressedWhenTheBrowserOffersIt) {
    const std::string css = asset("production/loader.css");
    answer gz = serve("GET", "/vorex/loader.css", "gzip, deflate, br");
    EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.header.Get("Vary"), "Accept-Encoding");
    // The length of the plain file would be wrong for the compressed body, so none may be
    // announced.
    EXPECT_TRUE(gz.header.Get("Content-Length").empty());
    EXPECT_EQ(inflateAll(gz.body, 31), css);

    // br comes first in the offer but is passed over for deflate, which here means a zlib stream,
    // hence 15 below.
    answer df = serve("GET", "/vorex/", "br, deflate");
    EXPECT_EQ(df.header.Get("Content-Encoding"), "deflate");
    EXPECT_EQ(inflateAll(df.body, 15), asset("production/index.html"));

    // "gzip;q=0" names gzip only to refuse it, so finding the word in the header is not enough.
    for (const char* offer : {"", "br", "gzip;q=0", "identity"}) {
        answer plain = serve("GET", "/vorex/loader.css", offer);
        EXPECT_TRUE(plain.header.Get("Content-Encoding").empty()) << offer;
        EXPECT_EQ(plain.body, css) << offer;
    }
    // Nothing to compress: no encoding announced.
    EXPECT_TRUE(serve("HEAD", "/vorex/loader.css", "gzip").header.Get("Content-Encoding").empty());
    EXPECT_TRUE(serve("GET", "/vorex/loader.css", "gzip", "Tue, 02 Jul 2019 18:48:12 GMT")
                    .header.Get("Content-Encoding")
                    .empty());
    EXPECT_EQ(serve("GET", "/vorex/favicon.ico", "gzip").status, 404);
}

}  // namespace
}  // namespace vorex
