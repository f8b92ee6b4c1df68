// The client's operations against the scripted loopback stand-in: the exact
// requests they send and how they read the answers, including answers a real
// server does not give on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/task.h"
#include "s3client/api.h"
#include "s3client/error_response.h"
#include "s3client/s3client_test_env.h"

namespace vorex::s3client {
namespace {

using namespace testing;

// The opening of a listing document, deliberately left unclosed: each answer appends its own
// entries and the closing tag.
const std::string kListHead = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>)";

// Gives what follows the first '?' of the request target, or an empty string if there is none:
// "/b/?x=1" becomes "x=1".
std::string opsQueryOf(const Seen& s) {
    auto q = s.target.find('?');
    return q == std::string::npos ? "" : s.target.substr(q + 1);
}

// Answers the region lookup that can precede an operation and gives a default Answer for all else.
// It suits tests that expect no operation to reach the fake.
Answer opsLocation(const Seen& s, int) {
    if (s.target.find("?location=") != std::string::npos) return {200, kLocationUSEast, {}};
    return {};
}

TEST(ClientListing, PageQueriesCountsAndEmptyKeys) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        // "uploads" and "uploadId" differ in their seventh letter, so the listing of uploads and
        // the listing of parts cannot be mistaken for each other, whichever is tested first.
        if (s.target.find("uploads") != std::string::npos) return Answer{200, "<ListMultipartUploadsResult/>", {}};
        if (s.target.find("uploadId") != std::string::npos) return Answer{200, "<ListPartsResult/>", {}};
        return Answer{200, kListHead + "</ListBucketResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    ASSERT_TRUE(c->listObjectsQuery("bucket", "", "", "", 0).ok());
    // 1001 is above the page limit and is cut to 1000. The calls around it cover the other two
    // cases: 0 becomes 1000, and 5 is sent as it is.
    ASSERT_TRUE(c->listObjectsQuery("bucket", "p/", "m", "/", 1001).ok());
    ASSERT_TRUE(c->listObjectsQuery("bucket", "", "", "", 5).ok());
    ASSERT_TRUE(c->listObjectsV2Query("bucket", "", "", true, "", 0, "").ok());
    ASSERT_TRUE(c->listMultipartUploadsQuery("bucket", "", "", "", "", 0).ok());
    ASSERT_TRUE(c->listObjectPartsQuery("bucket", "obj", "u1", 0, 0).ok());
    auto ops = fake.operations();
    // One entry per call, in call order. The location lookups answered above are not expected in
    // this count.
    ASSERT_EQ(ops.size(), 6u);
    // The whole query is compared, so names must come out sorted. The prefix and the delimiter are
    // sent even when empty, whereas an empty marker is left out.
    EXPECT_EQ(opsQueryOf(ops[0]), "delimiter=&max-keys=1000&prefix=");
    EXPECT_EQ(opsQueryOf(ops[1]), "delimiter=%2F&marker=m&max-keys=1000&prefix=p%2F");
    EXPECT_EQ(opsQueryOf(ops[2]), "delimiter=&max-keys=5&prefix=");
    // Version 2 is selected by list-type=2, the true argument becomes fetch-owner, and the empty
    // continuation token is not sent.
    EXPECT_EQ(opsQueryOf(ops[3]), "delimiter=&fetch-owner=true&list-type=2&max-keys=1000&prefix=");
    EXPECT_EQ(opsQueryOf(ops[4]), "delimiter=&max-uploads=1000&prefix=&uploads=");
    // Unlike the string markers, the numeric part marker is sent even when it is 0.
    EXPECT_EQ(opsQueryOf(ops[5]), "max-parts=1000&part-number-marker=0&uploadId=u1");
}

TEST(ClientListing, StreamingV1YieldsObjectsThenPrefixesAndFollowsTheLastEntry) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        // The first request has no marker, which is how the handler tells the two pages apart.
        if (s.target.find("marker=") == std::string::npos) {
            // Truncated, no NextMarker: the next page starts after "d/", the
            // greatest entry of this one.
            return Answer{200,
                          kListHead + "<IsTruncated>true</IsTruncated><Contents><Key>a</Key><ETag>\"e1\"</ETag>"
                                      "<Size>3</Size><LastModified>2026-01-02T03:04:05.123Z</LastModified></Contents>"
                                      "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes></ListBucketResult>",
                          {}};
        }
        return Answer{200, kListHead + "<IsTruncated>false</IsTruncated><Contents><Key>e</Key></Contents></ListBucketResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto ch = c->ListObjects("bucket", "", false, nullptr);
    std::vector<std::string> keys;
    while (auto e = ch->Recv()) {
        ASSERT_FALSE(e->Err) << e->Err.Message();
        keys.push_back(e->Key);
        if (e->Key == "a") {
            // Listing entries keep the quotes of the ETag, unlike the result of Core::PutObject
            // and the part listings tested below.
            EXPECT_EQ(e->ETag, "\"e1\"");
            EXPECT_EQ(e->Size, 3);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "d/", "e"}));
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 2u);
    // Both objects and prefixes count when the greatest entry is picked: "d/" beats "a".
    // Continuing after "a" would make a server return "d/" a second time.
    EXPECT_NE(opsQueryOf(ops[1]).find("marker=d%2F"), std::string::npos) << opsQueryOf(ops[1]);
}

// A server that claims more pages but repeats its marker would keep the listing going for ever;
// the client has to notice and end it with an error.
TEST(ClientListing, StreamingV1StopsWhenTheMarkerDoesNotAdvance) {
    // Atomic because the handler may run on another thread than the check. It is declared before
    // the fake, whose handler holds a reference to it, so it is destroyed later.
    std::atomic<int> pages{0};
    FakeS3 fake([&](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        pages++;
        return Answer{200, kListHead + "<IsTruncated>true</IsTruncated><NextMarker>k</NextMarker></ListBucketResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto ch = c->ListObjects("bucket", "", true, nullptr);
    std::vector<std::string> errs;
    while (auto e = ch->Recv()) errs.push_back(e->Err ? e->Err.Message() : "entry " + e->Key);
    // The pages hold no entries, so the single item received is the error, after which the channel
    // closes.
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("marker that advances"), std::string::npos) << errs[0];
    // The first page moves the marker from nothing to "k". The second, asked for with "k", returns
    // "k" again and stops the listing.
    EXPECT_EQ(pages.load(), 2);
}

// Covers two failures of the version 2 stream, one found in an answer and one in the arguments.
// Both reach the caller as a channel entry, not as a return value.
TEST(ClientListing, StreamingV2TruncatedWithoutTokenAndBadBucket) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        return Answer{200, "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>x</Key></Contents></ListBucketResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    std::vector<std::string> got;
    // Both listings are started before either is read, but they are drained one after the other,
    // so the order of the messages is fixed.
    for (auto ch : {c->ListObjectsV2("bucket", "", true, nullptr), c->ListObjectsV2("ab", "", true, nullptr)}) {
        while (auto e = ch->Recv()) got.push_back(e->Err ? e->Err.Message() : "entry " + e->Key);
    }
    // The key "x" of the broken page is not delivered: the missing token is detected before its
    // entries are passed on. "ab" has two characters, one below the minimum.
    EXPECT_EQ(got, (std::vector<std::string>{"Truncated response should have continuation token set",
                                             "Bucket name cannot be smaller than 3 characters"}));
}

TEST(ClientListing, DoneEndsAWaitingListing) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        std::string page = kListHead;
        // Ten entries on one page leave the listing with nine still to hand over when the reader
        // stops after the first.
        for (int i = 0; i < 10; i++) page += "<Contents><Key>k" + std::to_string(i) + "</Key></Contents>";
        return Answer{200, page + "</ListBucketResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto done = std::make_shared<Signal>();
    auto ch = c->ListObjects("bucket", "", true, done);
    // Receiving one entry first makes sure that the listing is under way, past its request, when
    // done is raised.
    auto first = ch->Recv();
    ASSERT_TRUE(first.has_value());
    done->Close();
    // The drain loop ends only when the channel closes. A listing that ignored done would deliver
    // nine more entries and fail the bound below.
    int more = 0;
    while (ch->Recv()) more++;
    EXPECT_LE(more, 2);  // at most the entries already handed over when done was raised
    EXPECT_TRUE(ch->IsClosed());
}

TEST(ClientListing, PartsLoseTheirQuotesAndFindUploadIDsIsExact) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.target.find("uploadId=") != std::string::npos) {
            // The three parts cover a quoted ETag, an unquoted one and a lone quote character,
            // which opens and closes at once.
            return Answer{200, "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>\"q\"</ETag><Size>4</Size></Part>"
                               "<Part><PartNumber>2</PartNumber><ETag>plain</ETag><Size>5</Size></Part>"
                               "<Part><PartNumber>3</PartNumber><ETag>\"</ETag><Size>6</Size></Part></ListPartsResult>", {}};
        }
        return Answer{200, "<ListMultipartUploadsResult><Upload><Key>obj</Key><UploadId>u1</UploadId></Upload>"
                           "<Upload><Key>obj-longer</Key><UploadId>u2</UploadId></Upload></ListMultipartUploadsResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto parts = c->listObjectParts("bucket", "obj", "u1");
    ASSERT_TRUE(parts.ok()) << parts.err().Message();
    // Parts are looked up by part number, which starts at 1, and not by a position from 0.
    EXPECT_EQ((*parts)[1].ETag, "q");
    EXPECT_EQ((*parts)[2].ETag, "plain");
    // Removing a quote from each end must cope with a text of length one; nothing is left here.
    EXPECT_EQ((*parts)[3].ETag, "");
    auto total = c->getTotalMultipartSize("bucket", "obj", "u1");
    ASSERT_TRUE(total.ok());
    // The sum of the part sizes 4, 5 and 6.
    EXPECT_EQ(*total, 15);
    auto ids = c->findUploadIDs("bucket", "obj");
    ASSERT_TRUE(ids.ok());
    // The fake ignores the prefix and returns both uploads, so it is the client that drops
    // "obj-longer" by comparing the whole key.
    EXPECT_EQ(*ids, std::vector<std::string>{"u1"});
}

TEST(ClientRemoval, BatchesOfAThousandAndPerKeyErrors) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        // The answer is the same for each batch and names keys that were not sent. The results are
        // therefore taken from the Error elements, not matched against the names put in.
        return Answer{200, "<DeleteResult><Error><Key>k1</Key><Code>AccessDenied</Code><Message>no</Message></Error>"
                           "<Error><Key>k2</Key><Code>InternalError</Code><Message>oops</Message></Error></DeleteResult>", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    auto names = MakeChan<std::string>(0);
    auto out = c->RemoveObjects("bucket", names);
    // The channel is unbuffered, so the names are sent from a task of their own while the test
    // body drains the results. Close() lets the last batch of one key go out.
    go([names] {
        for (int i = 0; i < 1001; i++) names->Send("obj-" + std::to_string(i));
        names->Close();
    });
    std::vector<std::pair<std::string, std::string>> got;
    while (auto e = out->Recv()) got.emplace_back(e->ObjectName, ToErrorResponse(e->Err).Code);
    // An empty answer would give no entries at all, since a deleted key is not reported.
    ASSERT_EQ(got.size(), 4u);  // two Error elements per answer, two answers
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"k1", "AccessDenied"}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"k2", "InternalError"}));
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 2u);
    // Counts the keys of a request body by their opening tags.
    auto countKeys = [](const std::string& b) {
        size_t n = 0;
        for (size_t p = b.find("<Key>"); p != std::string::npos; p = b.find("<Key>", p + 1)) n++;
        return n;
    };
    EXPECT_EQ(ops[0].method, "POST");
    EXPECT_EQ(countKeys(ops[0].body), 1000u);
    EXPECT_EQ(countKeys(ops[1].body), 1u);
    // Numbering starts at 0, so obj-1000 is the 1001st name and falls alone into the second batch.
    EXPECT_NE(ops[1].body.find("<Key>obj-1000</Key>"), std::string::npos);
    // In quiet mode the server lists only the keys it failed to delete, which is why silence can
    // be read as success. The check also pins the order of the elements.
    EXPECT_TRUE(ops[0].body.starts_with("<Delete><Quiet>true</Quiet><Object><Key>obj-0</Key></Object>"));
    EXPECT_FALSE(ops[0].header.Get("Content-Md5").empty());
}

TEST(ClientRemoval, EarlyFailuresAndEmptyInput) {
    FakeS3 fake(opsLocation);
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    // A null channel is reported through the returned channel: exactly one error entry, then it
    // closes, so the caller's usual receive loop is enough.
    auto nil = c->RemoveObjects("bucket", nullptr);
    auto e = nil->Recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Err.Message(), "Objects channel cannot be nil");
    EXPECT_FALSE(nil->Recv().has_value());

    // Closed without a name: no result comes out, and no delete request with an empty list is
    // sent. The final check covers both calls.
    auto names = MakeChan<std::string>(0);
    names->Close();
    auto out = c->RemoveObjects("bucket", names);
    EXPECT_FALSE(out->Recv().has_value());
    EXPECT_TRUE(fake.operations().empty());
}

TEST(ClientRemoval, AbortAnswered404AndBucketCache) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.target.find("uploadId") != std::string::npos) {
            // With an empty body there is no error code to parse. The client has to derive
            // NoSuchUpload from the 404 itself and take the request ID, host ID and region from
            // the headers.
            return Answer{404, "", {{"x-amz-request-id", "rid"}, {"x-amz-id-2", "hid"}, {"x-amz-bucket-region", "r1"}}};
        }
        // rfind with position 0 is a prefix test: only paths that begin with "/gone" match, and
        // "full" falls through to the 409.
        if (s.target.rfind("/gone", 0) == 0) return Answer{204, "", {}};
        return Answer{409, errorDoc("BucketNotEmpty"), {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    Error err = c->abortMultipartUpload(Context::Background(), "bucket", "obj", "u1");
    ErrorResponse er = ToErrorResponse(err);
    EXPECT_EQ(er.Code, "NoSuchUpload");
    EXPECT_EQ(er.RequestID, "rid");
    EXPECT_EQ(er.HostID, "hid");
    EXPECT_EQ(er.Region, "r1");
    // The error built for this case does not carry the HTTP status, so callers have to test Code
    // and not StatusCode.
    EXPECT_EQ(er.StatusCode, 0);

    // Both regions are put in the cache by hand, so that the checks below can tell an entry that
    // was dropped from one that was never there.
    c->bucketLocCache().Set("gone", "us-east-1");
    c->bucketLocCache().Set("full", "us-east-1");
    EXPECT_FALSE(c->RemoveBucket("gone"));
    EXPECT_FALSE(c->bucketLocCache().Get("gone").has_value());
    EXPECT_EQ(ToErrorResponse(c->RemoveBucket("full")).Code, "BucketNotEmpty");
    // The bucket still exists after the refused removal, so its cached region must stay. Only a
    // successful removal drops the entry.
    EXPECT_TRUE(c->bucketLocCache().Get("full").has_value());
}

// An empty document sent to either setter means removal. The table separates "nothing was there",
// which counts as success, from real refusals and from a missing bucket, although both kinds of
// absence arrive as a 404.
TEST(ClientBucketConfig, PolicyAndLifecycleRemovalSucceedOnlyWhenRemovedOrAbsent) {
    struct Case {
        Answer answer;
        std::string code;  // empty: success
    };
    const Case cases[] = {
        {{204, "", {}}, ""},
        {{200, "", {}}, ""},
        {{404, errorDoc("NoSuchBucketPolicy"), {}}, ""},
        {{404, errorDoc("NoSuchLifecycleConfiguration"), {}}, ""},
        {{403, errorDoc("AccessDenied"), {}}, "AccessDenied"},
        {{404, errorDoc("NoSuchBucket"), {}}, "NoSuchBucket"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case gets its own fake and client, so the request count below starts from zero.
        FakeS3 fake([&](const Seen& s, int) {
            if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
            return c.answer;
        });
        InstantClock clock;
        auto cl = clientOf(fake.addr(), false, clock);
        // Each absent-document code is success only for its own document.
        bool lifecycle = c.answer.body.find("Lifecycle") != std::string::npos;
        // Only the case whose body names the lifecycle code goes through the lifecycle call; the
        // other five use the policy call.
        Error err = lifecycle ? cl->SetBucketLifecycle("bucket", "") : cl->SetBucketPolicy("bucket", "");
        // Without an error the response has an empty Code, which is what the success rows expect.
        EXPECT_EQ(ToErrorResponse(err).Code, c.code) << i;
        auto ops = fake.operations();
        // A single request also shows that the refusals are not retried.
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].method, "DELETE");
        i++;
    }
}

TEST(ClientBucketConfig, MakeBucketBodiesAndPolicyReads) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        if (s.method == "GET" && s.target.find("policy") != std::string::npos) return Answer{404, errorDoc("NoSuchBucketPolicy"), {}};
        if (s.method == "PUT" && s.target.find("policy") != std::string::npos) return Answer{204, "", {}};
        return Answer{200, "", {}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    EXPECT_FALSE(c->MakeBucket("plain", ""));
    EXPECT_FALSE(c->MakeBucket("euro", "eu-west-1"));
    // Capital letters are refused when a bucket is created, before anything is sent. Reading the
    // policy of "Upper" further down is still allowed, so the name check is looser for existing
    // buckets.
    EXPECT_TRUE(c->MakeBucket("Upper", ""));
    // Creating a bucket records its region in the cache, with the empty region stored as
    // us-east-1.
    EXPECT_EQ(c->bucketLocCache().Get("plain").value_or(""), "us-east-1");
    EXPECT_EQ(c->bucketLocCache().Get("euro").value_or(""), "eu-west-1");
    auto p = c->GetBucketPolicy("Upper");
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ(*p, "");
    auto raw = c->getBucketPolicy("plain");
    EXPECT_EQ(ToErrorResponse(raw.err()).Code, "NoSuchBucketPolicy");
    EXPECT_FALSE(c->SetBucketPolicy("plain", "{\"Version\":\"2012-10-17\"}"));
    auto ops = fake.operations();
    // Two creations, two policy reads and one policy write; the refused "Upper" creation adds
    // nothing.
    ASSERT_EQ(ops.size(), 5u);
    // The default region is expressed by sending no body; any LocationConstraint would be for
    // another region, as in the next request.
    EXPECT_TRUE(ops[0].body.empty());
    EXPECT_EQ(ops[1].body,
              R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>)");
    EXPECT_FALSE(ops[1].header.Get("Content-Md5").empty()) << ops[1].method << " " << ops[1].target;
    EXPECT_EQ(ops[4].method, "PUT");
    EXPECT_EQ(ops[4].body, "{\"Version\":\"2012-10-17\"}");
}

TEST(ClientPut, CorePutObjectHeadersAndETag) {
    FakeS3 fake([](const Seen& s, int) {
        if (s.target.find("?location=") != std::string::npos) return Answer{200, kLocationUSEast, {}};
        return Answer{200, "", {{"ETag", "\"abc\""}}};
    });
    InstantClock clock;
    auto c = clientOf(fake.addr(), false, clock);
    Core core(c);
    io::StringReader data("hello");
    // The map mixes a standard header, prefixed user metadata, an Amazon header in capitals and an
    // internal name, each of which is treated differently.
    auto info = core.PutObject("bucket", "obj", &data, 5, "", "",
                               {{"Content-Type", "text/plain"},
                                {"x-amz-meta-colour", "red"},
                                {"X-AMZ-WEBSITE-REDIRECT-LOCATION", "/else"},
                                {"X-Vorex-Internal-actual-size", "5"}},
                               nullptr);
    ASSERT_TRUE(info.ok()) << info.err().Message();
    EXPECT_EQ(info->ETag, "abc");
    EXPECT_EQ(info->Size, 5);
    auto ops = fake.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].header.Get("Content-Type"), "text/plain");
    // Recognised whatever its case, and sent as a header of its own without the user metadata
    // prefix.
    EXPECT_EQ(ops[0].header.Get("X-Amz-Website-Redirect-Location"), "/else");
    EXPECT_EQ(ops[0].header.Get("X-Amz-Meta-Colour"), "red");
    // Internal names are dropped silently; the upload itself still succeeds.
    EXPECT_FALSE(ops[0].header.Has("X-Vorex-Internal-Actual-Size"));

    // A name or value that would not be one well-formed header is refused
    // before anything is sent.
    for (auto md : {std::map<std::string, std::string>{{"bad name", "v"}},
                    std::map<std::string, std::string>{{"colour", "a\r\nX-Evil: 1"}}}) {
        // The earlier reader was consumed by the first upload, so each attempt gets a fresh one.
        // The first case has a space in the name, the second a line break in the value that would
        // begin another header.
        io::StringReader again("hello");
        auto r = core.PutObject("bucket", "obj", &again, 5, "", "", md, nullptr);
        EXPECT_EQ(ToErrorResponse(r.err()).Code, "InvalidArgument");
    }
    // Still the one request of the successful upload.
    EXPECT_EQ(fake.operations().size(), 1u);
}

}  // namespace
}  // namespace vorex::s3client
