/*
 * Runs requests through AuditLog and checks what reaches a capturing target, as exact JSON or as
 * entry fields. A test that expects an entry first declares `Audit`, which fixes the clock and
 * registers the target, then sends a status through a chain of writers ending in a
 * RecordingWriter, calls AuditLog and reads the target back. The status in an entry comes from the
 * recorder made by NewResponseWriter, whether AuditLog gets it directly or beneath another
 * wrapper. The last two tests exercise that recorder and the redaction functions without AuditLog.
 */
#include "cmd/logger/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cmd/logger/logger_test_peer.h"
#include "cmd/logger/message/audit/entry.h"
#include "cmd/logger/redact.h"

namespace vorex::logger {
namespace {

// The second argument is in nanoseconds; the expected JSON prints it as `.25`, so the exact
// comparisons also pin the dropping of trailing zeros.
constexpr Time kNow = Time::FromUnix(1577836800, 250000000);  // 2020-01-01T00:00:00.25Z

// A response writer that keeps what the handler did.
class RecordingWriter final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header_; }
    void WriteHeader(int code) override {
        // The first status wins, as on a real connection. `code_` stays 0 until a header is
        // written.
        if (!written_) code_ = code;
        written_ = true;
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        // A body without a header implies 200. The bytes themselves are dropped, but reported as
        // fully written.
        if (!written_) WriteHeader(200);
        return {p.size(), {}};
    }
    Error Flush() override { return {}; }
    bool ClientGone() const override { return false; }
    bool HeaderWritten() const override { return written_; }
    int code_ = 0;

private:
    http::Header header_;
    bool written_ = false;
};

// `scope` is declared first so that it is open before the constructor body changes the logger's
// clock and targets.
struct Audit {
    LoggerTestPeer::Scope scope;
    ManualClock clock{kNow};
    std::shared_ptr<CaptureTarget> target = std::make_shared<CaptureTarget>();
    Audit() {
        LoggerTestPeer::setClock(clock);
        AddAuditTarget(target);
    }
};

// Each secret has its own value, so a leak can be traced to its field. Harmless neighbours show
// that blanking stops at the secrets, and the repeated `a` and `X-Multi` show that values are
// joined with commas.
http::Request signedRequest() {
    http::Request r;
    r.Method = "PUT";
    r.URL.Path = "/photos/a.jpg";
    // Two spellings of the signature parameter differ only in case: both must be blanked, yet they
    // stay separate keys in the entry.
    r.URL.RawQuery =
        "a=1&a=2&X-Amz-Signature=sig4&Signature=sig2&token=browser-token&X-Amz-Security-Token=sts-q&"
        "x-amz-signature=lower";
    // The whole value is blanked, the credential part included, not just the signature.
    r.Header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=AKIA/20200101, Signature=deadbeef");
    r.Header.Set("X-Amz-Security-Token", "sts-h");
    r.Header.Set("X-Amz-Server-Side-Encryption-Customer-Key", "c3NlLWMta2V5");
    r.Header.Set("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key", "Y29weS1rZXk=");
    r.Header.Set("User-Agent", "aws-cli/2");
    r.Header.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
    r.Header.Add("X-Multi", "one");
    r.Header.Add("X-Multi", "two");
    r.RemoteAddr = "10.0.0.1:51000";
    r.Vars = {{"bucket", "photos"}, {"object", "a.jpg"}};
    return r;
}

TEST(AuditLog, EntryWithSecretsBlankedAndETagBare) {
    Audit a;
    SetDeploymentID("dep-1");
    RecordingWriter inner;
    auto w = NewResponseWriter(inner);
    // Stored in lower case, the id is expected twice in the entry: as `requestID`, and among the
    // response headers under its canonical name.
    w->Header().SetExact("x-amz-request-id", "16A1");
    w->Header().SetExact("ETag", "\"9b2cf535f27731c974343645a3985328\"");
    w->WriteHeader(404);
    http::Request r = signedRequest();
    nlohmann::json claims = {{"accessKey", "AKIA"}, {"exp", 1577840400}};
    AuditLog(*w, r, "PutObject", &claims);

    auto json = a.target->JSON();
    ASSERT_EQ(json.size(), 1u);
    // "remotehost" is the connection's: the client is no trusted proxy.
    EXPECT_EQ(
        json[0],
        R"({"version":"1","deploymentid":"dep-1","time":"2020-01-01T00:00:00.25Z",)"
        R"("api":{"name":"PutObject","bucket":"photos","object":"a.jpg","status":"Not Found","statusCode":404},)"
        R"("remotehost":"10.0.0.1","requestID":"16A1","userAgent":"aws-cli/2",)"
        R"("requestClaims":{"accessKey":"AKIA","exp":1577840400},)"
        R"("requestQuery":{"Signature":"","X-Amz-Security-Token":"","X-Amz-Signature":"","a":"1,2",)"
        R"("token":"","x-amz-signature":""},)"
        R"("requestHeader":{"Authorization":"","User-Agent":"aws-cli/2",)"
        R"("X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key":"","X-Amz-Security-Token":"",)"
        R"("X-Amz-Server-Side-Encryption-Customer-Key":"","X-Forwarded-For":"203.0.113.7, 10.0.0.1",)"
        R"("X-Multi":"one,two"},)"
        R"("responseHeader":{"ETag":"9b2cf535f27731c974343645a3985328","X-Amz-Request-Id":"16A1"}})");
    // Names the leaked value on failure, which the long comparison above would bury.
    for (const char* secret : {"sig4", "sig2", "browser-token", "sts-q", "sts-h", "deadbeef", "c3NlLWMta2V5",
                               "Y29weS1rZXk=", "lower"}) {
        EXPECT_EQ(json[0].find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(inner.code_, 404);
}

// Empty sections are left out, but `ETag` stays with an empty value. The address loses its port
// and its IPv6 brackets. No `deploymentid` is expected either, so an id set by another test in the
// same process must not carry over.
TEST(AuditLog, DefaultsWithoutETagStatusOrClaims) {
    Audit a;
    RecordingWriter inner;
    auto w = NewResponseWriter(inner);
    http::Request r;
    r.RemoteAddr = "[::1]:9000";
    AuditLog(*w, r, "ListBuckets");
    auto json = a.target->JSON();
    ASSERT_EQ(json.size(), 1u);
    // A handler that never wrote a header answered 200.
    EXPECT_EQ(json[0], R"({"version":"1","time":"2020-01-01T00:00:00.25Z",)"
                       R"("api":{"name":"ListBuckets","status":"OK","statusCode":200},)"
                       R"("remotehost":"::1","responseHeader":{"ETag":""}})");
}

TEST(AuditLog, OtherWritersLeaveTheStatusOut) {
    Audit a;
    RecordingWriter inner;
    // Every outer quote must go, not just one pair, and the entry spells the key `ETag` whatever
    // the stored spelling.
    inner.Header().Set("Etag", "\"\"abc\"\"");  // canonical spelling, doubled quotes
    http::Request r;
    AuditLog(inner, r, "GetObject");
    auto entries = a.target->Entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = std::get<audit::Entry>(entries[0]);
    EXPECT_EQ(e.API.StatusCode, 0);
    EXPECT_EQ(e.API.Status, "");
    EXPECT_EQ(e.RespHeader, (std::map<std::string, std::string>{{"ETag", "abc"}}));
    // This substring also covers `statusCode`, so both fields must be absent rather than zero or
    // empty.
    EXPECT_EQ(a.target->JSON()[0].find("status"), std::string::npos);
}

// The 403 passes from `outer` through the recorder to `inner`; AuditLog is handed only `outer` and
// has to look beneath it for the status.
TEST(AuditLog, FindsTheStatusUnderOtherWrappers) {
    Audit a;
    RecordingWriter inner;
    auto w = NewResponseWriter(inner);
    http::ResponseWriter& recorder = *w;  // as a plain writer, so the wrapper wraps it rather than copying it
    http::ResponseWriterWrapper outer(recorder);  // e.g. a trace recorder around the status recorder
    outer.WriteHeader(403);
    http::Request r;
    AuditLog(outer, r, "GetObject");
    auto entries = a.target->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::get<audit::Entry>(entries[0]).API.StatusCode, 403);
}

TEST(AuditLog, EveryTargetGetsItsOwnEntry) {
    Audit a;
    auto second = std::make_shared<CaptureTarget>();
    AddAuditTarget(second);
    RecordingWriter inner;
    auto w = NewResponseWriter(inner);
    http::Request r;
    AuditLog(*w, r, "HeadBucket");
    EXPECT_EQ(a.target->Entries().size(), 1u);
    EXPECT_EQ(second->Entries().size(), 1u);
}

// Opens a bare scope because `Audit` would register a target.
TEST(AuditLog, NothingWithoutAuditTargets) {
    LoggerTestPeer::Scope scope;
    RecordingWriter inner;
    http::Request r;
    AuditLog(inner, r, "HeadBucket");  // nothing to send to, nothing built
    EXPECT_TRUE(AuditTargets()->empty());
}

TEST(ResponseWriter, KeepsTheStatusThatWentOnTheWire) {
    RecordingWriter inner;
    auto w = NewResponseWriter(inner);
    EXPECT_EQ(w->StatusCode(), 200);
    w->WriteHeader(503);
    // `inner` also keeps its first code, so it is the recorder's own StatusCode that shows the
    // late 200 was ignored.
    w->WriteHeader(200);  // too late: the wire has 503
    EXPECT_EQ(w->StatusCode(), 503);
    EXPECT_EQ(inner.code_, 503);
}

// Names match whole, so the `-Md5` variant is not secret. The internal family matches by prefix,
// and that prefix includes the trailing hyphen.
TEST(Redact, SharedListMatchesWithoutCase) {
    EXPECT_TRUE(IsSecretHeader("authorization"));
    EXPECT_TRUE(IsSecretHeader("X-Amz-Server-Side-Encryption-Customer-Key"));
    EXPECT_TRUE(IsSecretHeader("x-amz-copy-source-server-side-encryption-customer-key"));
    EXPECT_FALSE(IsSecretHeader("X-Amz-Server-Side-Encryption-Customer-Key-Md5"));
    EXPECT_TRUE(IsSecretHeader("X-Vorex-Internal-Server-Side-Encryption-Sealed-Key"));
    EXPECT_TRUE(IsSecretHeader("x-vorex-internal-anything"));
    EXPECT_FALSE(IsSecretHeader("X-Vorex-Internal"));
    EXPECT_TRUE(IsSecretQueryParam("X-Amz-Signature"));
    EXPECT_TRUE(IsSecretQueryParam("signature"));
    EXPECT_FALSE(IsSecretQueryParam("X-Amz-Credential"));

    // Only the value is cut; order, separators and escapes stay as sent. In `token=t&&token` the
    // empty piece and the bare name survive, `;` separates like `&`, and `X%2DAmz%2DSignature` is
    // recognised by its decoded name but kept encoded.
    struct Case {
        const char* raw;
        const char* want;
    } cases[] = {
        {"", ""},
        {"a=1&b=2", "a=1&b=2"},
        {"X-Amz-Credential=AK%2F1&X-Amz-Signature=abc&x=1", "X-Amz-Credential=AK%2F1&X-Amz-Signature=&x=1"},
        {"Signature=abc", "Signature="},
        {"token=t&&token", "token=&&token"},
        {"a=1;Signature=s", "a=1;Signature="},
        {"X%2DAmz%2DSignature=abc", "X%2DAmz%2DSignature="},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactRawQuery(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace vorex::logger
