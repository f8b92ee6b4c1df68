/*
 * Tests the server's general helpers: splitting requests into bucket and object, the request log
 * context, header checks, XML and JSON reading, ETags, client settings and host names. Most tests
 * call one helper with small inputs and compare the result. Several helpers read process-wide
 * values such as bucketDomains, rootCAPool or the trusted proxies. A test stores the value it
 * needs before the call and resets it at the end, so that tests after it start from the empty
 * state.
 */
#include "cmd/util/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "cmd/logger/reqinfo.h"
#include "cmd/util/fake_response_writer.h"
#include "cmd/util/server_values.h"
#include "pkg/handlers/source_ip.h"
#include "testutil/temp_dir.h"

namespace vorex {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// One leading slash is dropped if present; the text up to the next slash is the bucket and the
// rest is the object. "/bucket/x/y/" gives "bucket" and "x/y/", with the last slash kept in the
// object name. "//x" gives an empty bucket, because only one slash is dropped.
TEST(URLPath2BucketObjectName, SplitsAtTheFirstSlash) {
    struct Case {
        std::string path;
        BucketObject want;
    };
    const std::vector<Case> cases = {
        {"", {"", ""}},
        {"/", {"", ""}},
        {"/bucket", {"bucket", ""}},
        {"/bucket/", {"bucket", ""}},
        {"/bucket/x/y/", {"bucket", "x/y/"}},
        {"bucket/x", {"bucket", "x"}},
        {"//x", {"", "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlPath2BucketObjectName(c.path), c.want) << c.path;
    }
}

TEST(Request2BucketObjectName, UsesVirtualHostBuckets) {
    bucketDomains.Store({"example.com"});
    http::Request r;
    r.URL.Path = "/a/b";
    // The port is ignored and the domain is matched at the end of the host, which leaves "photos"
    // as the bucket. The whole path "a/b" is then the object.
    r.Host = "photos.example.com:9000";
    EXPECT_EQ(request2BucketObjectName(r), (BucketObject{"photos", "a/b"}));
    // The bare domain has no bucket in front, so the path alone decides: "a" is the bucket and "b"
    // the object.
    r.Host = "example.com";
    EXPECT_EQ(request2BucketObjectName(r), (BucketObject{"a", "b"}));
    // A Host that does not split aborts the request.
    r.Host = "[::1";
    EXPECT_THROW(request2BucketObjectName(r), CriticalError);
    // Without this reset the domain would stay in force for later tests in the same process.
    bucketDomains.Store({});
}

TEST(NewContext, FillsTheRequestLogContext) {
    clusterDeploymentID.Store("deploy-1");
    http::Request r;
    r.RemoteAddr = "10.0.0.1:1234";
    r.Header.Set("X-Forwarded-For", "192.0.2.7, 10.0.0.1");
    r.Header.Set("User-Agent", "aws-cli/2");
    r.Vars["bucket"] = "b";
    r.Vars["object"] = "o";
    utiltest::FakeResponseWriter w;
    // The request ID is taken from the response headers, so it has to be set there before
    // newContext is called.
    w.Header().Set("x-amz-request-id", "16B2D");
    auto info = logger::GetReqInfo(newContext(r, w, "PutObject"));
    EXPECT_EQ(info->DeploymentID, "deploy-1");
    EXPECT_EQ(info->RequestID, "16B2D");
    // The client is no trusted proxy: its forwarding header is not believed.
    EXPECT_EQ(info->RemoteHost, "10.0.0.1");
    EXPECT_EQ(info->UserAgent, "aws-cli/2");
    EXPECT_EQ(info->API, "PutObject");
    EXPECT_EQ(info->BucketName, "b");
    EXPECT_EQ(info->ObjectName, "o");
    // The object variable is still set to "o", so this also shows that the prefix wins when both
    // are present.
    r.Vars["prefix"] = "p/";
    EXPECT_EQ(logger::GetReqInfo(newContext(r, w, "ListObjects"))->ObjectName, "p/");
    handlers::SetTrustedProxies({"10.0.0.1"});
    EXPECT_EQ(logger::GetReqInfo(newContext(r, w, "PutObject"))->RemoteHost, "192.0.2.7");
    handlers::SetTrustedProxies({});
    clusterDeploymentID.Store("");
}

TEST(CloneHeader, CopiesEveryValue) {
    http::Header h;
    h.Add("A", "1");
    h.Add("A", "2");
    h.SetExact("ETag", "x");
    http::Header c = cloneHeader(h);
    // Added after cloning: the copy must still hold two values, which shows that the lists are not
    // shared.
    h.Add("A", "3");
    EXPECT_EQ(c.Values("A"), (std::vector<std::string>{"1", "2"}));
    // The spelling given to SetExact has to survive the copy.
    EXPECT_EQ(c.begin()[1].Key, "ETag");
}

TEST(XMLDecoder, DecodesUpToTheGivenSize) {
    std::string got;
    // xmlDecoder passes the root element of the parsed document to this callback, whose Error is
    // empty on success.
    auto decode = [&](const pugi::xml_node& root) -> Error {
        got = root.child("V").text().get();
        return {};
    };
    const std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><V>caf\xc3\xa9</V></R>";
    // The size passed below covers doc alone, so the extra element after it must not reach the
    // parser.
    io::StringReader body(doc + "<trailing/>");
    EXPECT_FALSE(xmlDecoder(body, decode, static_cast<int64_t>(doc.size())));
    EXPECT_EQ(got, "caf\xc3\xa9");  // bytes as sent, whatever the declaration says

    io::StringReader empty("");
    // An empty body gives io::ErrEOF itself, so a caller can tell an absent document from a
    // malformed one.
    EXPECT_EQ(xmlDecoder(empty, decode, -1), io::ErrEOF);
    io::StringReader broken("<R><V>");
    EXPECT_TRUE(xmlDecoder(broken, decode, -1));
    io::StringReader cut("<R><V>x</V></R>");
    // Five bytes leave "<R><V", which is not a complete document.
    EXPECT_TRUE(xmlDecoder(cut, decode, 5));  // the size ends the document early
}

// Three results must stay distinct: no header is a success with an empty value, an empty header is
// errContentMD5Empty, and a valid header gives the decoded bytes.
TEST(CheckValidMD5, DecodesTheHeader) {
    http::Header h;
    auto none = checkValidMD5(h);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    h.Set("Content-Md5", "");
    EXPECT_EQ(checkValidMD5(h).err(), errContentMD5Empty);
    EXPECT_EQ(checkValidMD5(h).err().Message(), "Content-Md5 header set to empty value");

    h.Set("Content-Md5", "not base64!");
    EXPECT_FALSE(checkValidMD5(h).ok());

    // 24 base64 characters with two padding signs decode to 24 / 4 * 3 - 2 = 16 bytes, the length
    // of an MD5 digest.
    h.Set("Content-Md5", "1B2M2Y8AsgTpgAmY7PhCfg==");
    auto md5 = checkValidMD5(h);
    ASSERT_TRUE(md5.ok());
    EXPECT_EQ(md5->size(), 16u);
}

TEST(DumpRequest, IsOneLineWithSecretsBlanked) {
    http::Request r;
    r.Method = "GET";
    r.RequestURI = "/b/o%20x?X-Amz-Signature=abc&a=1";
    r.Host = "example.com";
    r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=AK/1, Signature=ff");
    r.Header.Set("X-Amz-Security-Token", "tok");
    r.Header.Set("X-Amz-Date", "20200101T000000Z");
    r.Header.Set("Content-Type", "a<b&c>");
    // The values of the signature parameter, Authorization and the security token are emptied
    // while their names stay, so the dump still shows what was sent. "%20" appears as "%%20",
    // which a printf-style format would print as "%20" again. Host is listed among the headers,
    // and "<", "&" and ">" are not escaped.
    EXPECT_EQ(dumpRequest(r),
              R"({"method":"GET","reqURI":"/b/o%%20x?X-Amz-Signature=&a=1","header":{"Authorization":[""],)"
              R"("Content-Type":["a<b&c>"],"Host":["example.com"],"X-Amz-Date":["20200101T000000Z"],)"
              R"("X-Amz-Security-Token":[""]}})");
}

TEST(IsFile, OnlyRegularFiles) {
    TempDir d;
    std::string file = (d.fsPath() / "f").string();
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before it is checked.
    std::ofstream(file) << "x";
    fs::create_symlink(file, d.fsPath() / "link");
    EXPECT_TRUE(isFile(file));
    // The check follows symbolic links: what counts is the target, here a regular file.
    EXPECT_TRUE(isFile((d.fsPath() / "link").string()));
    EXPECT_FALSE(isFile(d.fsPath().string()));
    EXPECT_FALSE(isFile((d.fsPath() / "missing").string()));
    EXPECT_FALSE(isFile("/dev/null"));
}

TEST(IsErr, MatchesSentinelsByIdentityAndTypedErrorsByValue) {
    const Error a = Error::New("same text");
    const Error b = Error::New("same text");
    // One matching entry is enough, wherever it stands in the list. The same text does not make b
    // equal to a, as the next check shows.
    EXPECT_TRUE(IsErr(a, {b, a}));
    EXPECT_FALSE(IsErr(a, {b}));
    // Two separately built system errors match when operation, path and errno agree; a different
    // path is enough to tell them apart.
    EXPECT_TRUE(IsErr(SysError("open", "/x", ENOENT), {SysError("open", "/x", ENOENT)}));
    EXPECT_FALSE(IsErr(SysError("open", "/x", ENOENT), {SysError("open", "/y", ENOENT)}));
    EXPECT_FALSE(IsErr(a, std::vector<Error>{}));
    // An empty Error, which means success, matches an empty entry in the list.
    EXPECT_TRUE(IsErr(Error(), {Error()}));
}

TEST(ListHelpers, ContainsReverseRestQueries) {
    std::vector<std::string> s = {"a", "b", "c"};
    EXPECT_TRUE(contains(s, std::string("b")));
    EXPECT_FALSE(contains(s, std::string("d")));
    reverseStringSlice(s);
    EXPECT_EQ(s, (std::vector<std::string>{"c", "b", "a"}));
    // Each name is followed by a pattern that holds the name in braces, so two names give four
    // strings in name and value pairs.
    EXPECT_EQ(restQueries({"volume", "path"}),
              (std::vector<std::string>{"volume", "{volume:.*}", "path", "{path:.*}"}));
}

TEST(ToS3ETag, StripsQuotesAndAddsThePartCount) {
    const std::string hex = "5d41402abc4b2a76b9719d911017c592";
    EXPECT_EQ(ToS3ETag("\"" + hex + "\""), hex + "-1");
    // A text that already ends in "-1" is left alone, so a second call changes nothing. Other part
    // counts are not recognised: "-2" becomes "-2-1".
    EXPECT_EQ(ToS3ETag(hex + "-1"), hex + "-1");
    EXPECT_EQ(ToS3ETag(hex + "-2"), hex + "-2-1");
    std::string g = GenETag();
    // 32 characters and the two of "-1".
    EXPECT_EQ(g.size(), 34u);
    EXPECT_TRUE(HasSuffix(g, "-1"));
    EXPECT_NE(g, GenETag());
}

TEST(JSONFile, SaveReplacesTheWholeFile) {
    TempDir d;
    std::string path = (d.fsPath() / "config.json").string();
    std::ofstream(path) << R"({"a":"a much longer document than the next one","b":[1,2,3,4,5,6,7,8]})";
    ASSERT_FALSE(jsonSave(path, nlohmann::json{{"v", 1}}, 0600));
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, R"({"v":1})");  // no tail of the longer document
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes. The old file was created without
    // this mode, so 0600 has to come from the save.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file itself is left: the temporary was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.fsPath()), fs::directory_iterator()), 1);

    nlohmann::json back;
    ASSERT_FALSE(jsonLoad(path, back));
    EXPECT_EQ(back["v"], 1);
}

TEST(JSONFile, LoadReportsMissingAndCorruptFiles) {
    TempDir d;
    // The 5 is a marker: both failed loads below must leave the output as it was.
    nlohmann::json out = 5;
    Error err = jsonLoad((d.fsPath() / "missing.json").string(), out);
    ASSERT_TRUE(err);
    // The errno stays readable through the returned error, so a caller can treat a missing file
    // differently from a corrupt one.
    EXPECT_EQ(errnoOf(err), ENOENT);
    std::string path = (d.fsPath() / "bad.json").string();
    std::ofstream(path) << R"({"v":)";
    EXPECT_TRUE(jsonLoad(path, out));
    EXPECT_EQ(out, 5);  // untouched
    // A save into a directory that does not exist fails and leaves nothing.
    EXPECT_TRUE(jsonSave((d.fsPath() / "no" / "x.json").string(), nlohmann::json::object()));
}

TEST(NewCustomHTTPTransport, HasTheServerSettings) {
    // Must be stored before the options are built, because they pick it up as RootCAsPEM.
    rootCAPool.Store("-----BEGIN CERTIFICATE-----\n");
    http::ClientOptions o = NewCustomHTTPTransportOptions();
    EXPECT_EQ(o.ConnectTimeout, std::chrono::seconds(30));
    EXPECT_EQ(o.KeepAlive, std::chrono::seconds(30));
    EXPECT_EQ(o.MaxIdleConnsPerHost, 1024);
    EXPECT_EQ(o.IdleConnTimeout, std::chrono::seconds(30));
    EXPECT_EQ(o.TLSHandshakeTimeout, std::chrono::seconds(10));
    EXPECT_EQ(o.ExpectContinueTimeout, std::chrono::seconds(1));
    EXPECT_TRUE(o.ProxyFromEnvironment);
    EXPECT_EQ(o.TLS.RootCAsPEM, "-----BEGIN CERTIFICATE-----\n");
    rootCAPool.Store("");
    auto a = NewCustomHTTPTransport();
    auto b = NewCustomHTTPTransport();
    // Each call builds its own transport; the two pointers must differ.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->Options().MaxIdleConnsPerHost, 1024);
}

TEST(GetResource, VirtualHostBuckets) {
    struct Case {
        std::string path, host;
        std::vector<std::string> domains;
        std::string want;
        bool fails = false;
    };
    const std::vector<std::string> one = {"example.com"};
    // The host minus a matching domain is the bucket, put in front of the path, provided it is a
    // valid bucket name. With two domains, "xyz.abc.example.com" matches "abc.example.com" and
    // gives "xyz". For "x.abc.example.com" the same domain would leave "x", which is too short, so
    // "example.com" is used and gives "x.abc".
    const std::vector<Case> cases = {
        {"/a/b", "photos.example.com:9000", one, "/photos/a/b"},
        {"/a/b", "photos.example.com", one, "/photos/a/b"},
        {"/a/b", "example.com", one, "/a/b"},
        {"/a/b", "photos.example.com", {}, "/a/b"},
        {"/a/b", "photos.other.org", one, "/a/b"},
        {"/", "photos.example.com", one, "/photos/"},
        {"/a/b", "xyz.abc.example.com", {"abc.example.com", "example.com"}, "/xyz/a/b"},
        {"/a/b", "x.abc.example.com", {"abc.example.com", "example.com"}, "/x.abc/a/b"},
        // Not valid bucket names: treated as path-style requests.
        {"/a/b", "..example.com", one, "/a/b"},
        {"/a/b", "x/../../etc.example.com", one, "/a/b"},
        {"/a/b", "192.168.1.1.example.com", one, "/a/b"},
        {"/a/b", "ab.example.com", one, "/a/b"},  // too short
        {"/a/b", "[::1", one, "", true},
    };
    for (const auto& c : cases) {
        auto got = getResource(c.path, c.host, c.domains);
        // A failed result holds no path, so the loop moves on before *got is read.
        if (c.fails) {
            EXPECT_FALSE(got.ok()) << c.host;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.host << ": " << got.err().Message();
        EXPECT_EQ(*got, c.want) << c.host;
    }
}

TEST(GetHostName, OwnEndpointInDistributedMode) {
    http::Request r;
    r.Host = "client-facing:9000";
    EXPECT_EQ(getHostName(r).host, "client-facing:9000");
    // In distributed mode the node's own address is returned instead of the Host header sent by
    // the client.
    isDistributedErasure.store(true);
    localPeerAddress.Store("node2:9000");
    EXPECT_EQ(getHostName(r).host, "node2:9000");
    // A port that is not a number gives two things at once: the request's Host as a fallback, and
    // an error that tells the caller so.
    localPeerAddress.Store("node2:notaport");
    auto bad = getHostName(r);
    EXPECT_EQ(bad.host, "client-facing:9000");
    EXPECT_TRUE(bad.err);
    isDistributedErasure.store(false);
    localPeerAddress.Store("");
}

}  // namespace
}  // namespace vorex
