/*
 * Checks the object layer's small helpers: multipart ETags, the upload reader and its sealed ETag,
 * compression decisions, metadata cleaning, backend name handling and a reader that fails after a
 * disconnect. The upload tests share two helpers, one wrapping a string in a hashing reader and
 * one reading a stream to its end, since a digest covers only what has been read. The tests are
 * otherwise independent, but the sealing test replaces the process-wide object decryption and must
 * put the previous one back.
 */
#include "cmd/objectlayer/object_api_utils.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/http/header.h"
#include "base/sync.h"
#include "cmd/object/compression.h"
#include "cmd/objectlayer/object_decryption.h"
#include "pkg/dns/srv_record.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

TEST(GetCompleteMultipartMD5, Table) {
    const std::string emptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";
    auto emptyBytes = *HexDecode(emptyMD5);
    // The expected ETag is the MD5 of the parts' raw digests joined in order, followed by a dash
    // and the number of parts. Two parts give 32 bytes to hash and the suffix "-2".
    std::vector<uint8_t> two = emptyBytes;
    two.insert(two.end(), emptyBytes.begin(), emptyBytes.end());
    // A part ETag that is not hex goes into the hash as its literal text, quotes included. Quotes
    // around a hex ETag are dropped before it is decoded.
    std::string notHex = "\"not-hex\"";
    std::vector<uint8_t> mixed = emptyBytes;
    mixed.insert(mixed.end(), notHex.begin(), notHex.end());
    struct Case {
        std::vector<CompletePart> parts;
        std::string want;
    };
    const Case cases[] = {
        {{{1, "\"" + emptyMD5 + "\""}}, getMD5Hash(emptyBytes) + "-1"},
        {{{1, emptyMD5}, {2, "\"" + emptyMD5 + "\""}}, getMD5Hash(two) + "-2"},
        {{{1, emptyMD5}, {2, notHex}}, getMD5Hash(mixed) + "-2"},
        {{}, getMD5Hash(std::string_view()) + "-0"},
    };
    for (const auto& c : cases) EXPECT_EQ(getCompleteMultipartMD5(c.parts), c.want);
    // Known values, computed independently.
    EXPECT_EQ(getCompleteMultipartMD5({{1, "\"" + emptyMD5 + "\""}}), "59adb24ef3cdbe0297f05b395827453f-1");
    EXPECT_EQ(getCompleteMultipartMD5({{1, emptyMD5}, {2, emptyMD5}}), "5873dd45edd01f09c1ef2e7819369e8e-2");
}

std::shared_ptr<hash::Reader> hashReader(const std::string& data, bool md5) {
    auto r =
        hash::NewReader(std::make_unique<io::BytesReader>(std::vector<uint8_t>(data.begin(), data.end())),
                        static_cast<int64_t>(data.size()), "", "", -1, md5);
    EXPECT_TRUE(r.ok());
    return std::shared_ptr<hash::Reader>(std::move(*r));
}

void drain(io::Reader& r) {
    // End of stream is reported as an error too, so the loop stops there. Another read failure
    // would end it in the same way without being reported, and the later digest check would have
    // to catch it.
    std::vector<uint8_t> buf(64);
    while (!r.Read(buf).err) {
    }
}

TEST(PutObjReader, MD5CurrentHexString) {
    static const std::regex randomETag("^[0-9a-f]{32}-1$");
    std::string data = "hello";
    // With no MD5 to report, the result is 32 hex digits of filler plus "-1", which has the shape
    // of a one-part multipart ETag.
    auto noMD5 = NewPutObjReader(hashReader(data, false));
    drain(*noMD5);
    std::string a = noMD5->MD5CurrentHexString();
    EXPECT_TRUE(std::regex_match(a, randomETag)) << a;
    EXPECT_NE(a, noMD5->MD5CurrentHexString());  // fresh filler each time

    auto withMD5 = NewPutObjReader(hashReader(data, true));
    EXPECT_EQ(withMD5->Size(), 5);
    // The digest is a running one, so the reader must be drained before the string can equal the
    // MD5 of the whole data.
    drain(*withMD5);
    EXPECT_EQ(withMD5->MD5CurrentHexString(), getMD5Hash(data));
    EXPECT_FALSE(withMD5->sealMD5Fn);
}

// Replaces real sealing with a byte-wise inversion, so the test can work out the expected result
// itself: 0x0f becomes 0xf0. The remaining overrides return empty results or an error.
struct sealingFake final : ObjectDecryption {
    // Mutable because SealETag is const and still has to record the key it was given.
    mutable crypto::ObjectKey lastKey{};
    DecryptedRange GetDecryptedRange(const ObjectInfo&, const HTTPRangeSpec*) const override { return {}; }
    Result<int64_t> DecryptedSize(const ObjectInfo&) const override { return 0; }
    std::string getDecryptedETag(const http::Header&, const ObjectInfo&, bool) const override { return {}; }
    Result<std::unique_ptr<io::Reader>> DecryptBlocksRequestR(std::shared_ptr<io::Reader>,
                                                              const http::Header&, int64_t, int64_t, uint32_t,
                                                              int, const ObjectInfo&, bool) const override {
        return errSSEUnavailable;
    }
    std::vector<uint8_t> SealETag(const crypto::ObjectKey& key,
                                  std::span<const uint8_t> etag) const override {
        lastKey = key;
        std::vector<uint8_t> out(etag.begin(), etag.end());
        for (auto& b : out) b = static_cast<uint8_t>(~b);
        return out;
    }
};

TEST(PutObjReader, EncryptedReaderAndSealedETag) {
    auto fake = std::make_shared<sealingFake>();
    // The installed decryption is global, so it is saved here and restored on the last line. The
    // checks in between are EXPECTs, which do not return early, so a failed one does not skip the
    // restore.
    const auto prev = objectDecryption();
    setObjectDecryption(fake);
    std::string data = "plain data";
    auto raw = hashReader(data, true);
    auto enc = hashReader("encrypted!!", false);
    std::vector<uint8_t> key = {1, 2, 3};  // short keys are zero-padded
    auto p = NewPutObjReader(raw, enc, key);
    EXPECT_EQ(p->Reader, enc);
    EXPECT_EQ(p->rawReader, raw);
    // Size follows the encrypted stream, 11 bytes, and not the 10 bytes of plain data.
    EXPECT_EQ(p->Size(), 11);
    drain(*p);
    // The two streams are independent here, so draining `p` does not touch `raw`. The ETag is
    // taken from the raw reader and needs that one read to its end as well.
    drain(*raw);
    auto md5 = getMD5Sum(io::AsBytes(data));
    std::vector<uint8_t> sealed(md5.begin(), md5.end());
    for (auto& b : sealed) b = static_cast<uint8_t>(~b);
    EXPECT_EQ(p->MD5CurrentHexString(), HexEncode(sealed));
    crypto::ObjectKey want{};
    want[0] = 1, want[1] = 2, want[2] = 3;
    EXPECT_EQ(fake->lastKey, want);

    // No key, or no encrypted reader: plain.
    EXPECT_EQ(NewPutObjReader(raw, enc, {})->Reader, raw);
    EXPECT_EQ(NewPutObjReader(raw, nullptr, key)->Reader, raw);
    // An all-zero object key leaves the bytes alone.
    crypto::ObjectKey zero{};
    EXPECT_EQ(sealETag(zero, md5), std::vector<uint8_t>(md5.begin(), md5.end()));
    setObjectDecryption(nullptr);
    // Without an encryption subsystem, sealing is refused outright.
    EXPECT_THROW(sealETag(want, md5), CriticalError);
    setObjectDecryption(prev);
}

TEST(Compression, Decision) {
    CompressionConfig on;
    on.compressionEnabled = true;
    CompressionConfig off;
    CompressionConfig jpg = on;
    // With one list filled and the other empty, only the filled list selects; the empty type list
    // does not let everything through. Endings are compared with case, so "photo.jpg" does not
    // match ".JPG".
    jpg.compressExtensions = {".JPG"};
    jpg.compressMimeTypes = {};
    CompressionConfig all = on;
    all.compressExtensions = {};
    all.compressMimeTypes = {};
    struct Case {
        const char* name;
        const CompressionConfig* cfg;
        std::string object;
        std::string contentType;
        bool sseC;
        bool want;
    };
    // Exclusions win over the configured lists: "x.txt.gz" with type text/plain matches by type
    // and is still refused, and so is "a.txt" once the SSE-C key header is present.
    const Case cases[] = {
        {"default include by extension", &on, "a.txt", "", false, true},
        {"default include by type", &on, "a.bin", "text/plain", false, true},
        {"default neither", &on, "a.bin", "application/octet-stream", false, false},
        {"switched off", &off, "a.txt", "text/plain", false, false},
        {"case counts", &jpg, "photo.jpg", "", false, false},
        {"named ending", &jpg, "photo.JPG", "", false, true},
        {"gz never", &all, "backup.tar.gz", "", false, false},
        {"gz never even listed", &on, "x.txt.gz", "text/plain", false, false},
        {"video never", &all, "movie", "video/mp4", false, false},
        {"zip type never", &all, "x.txt", "application/zip", false, false},
        {"empty lists take all", &all, "anything", "application/octet-stream", false, true},
        {"SSE-C never", &on, "a.txt", "text/plain", true, false},
    };
    for (const auto& c : cases) {
        http::Header h;
        if (!c.contentType.empty()) h.Set("Content-Type", c.contentType);
        if (c.sseC) h.Set("X-Amz-Server-Side-Encryption-Customer-Key", "k");
        EXPECT_EQ(isCompressible(h, c.object, *c.cfg), c.want) << c.name;
    }
    // An empty ending matches any string, while an empty list matches nothing. The rule that empty
    // lists take everything therefore belongs to isCompressible and not to this helper.
    EXPECT_TRUE(hasStringSuffixInSlice("x", {""}));
    EXPECT_FALSE(hasStringSuffixInSlice("x", {}));
    EXPECT_TRUE(hasPattern({"text/*"}, "text/csv"));
    // "?" matches a single character and "*" a run of them.
    EXPECT_TRUE(hasPattern({"te?t/csv"}, "text/csv"));
    EXPECT_FALSE(hasPattern({"text/*"}, "application/json"));
}

TEST(Metadata, Cleaning) {
    std::map<std::string, std::string> m = {
        {"X-Amz-Meta-X-Vorex-Internal-actual-size", "10"}, {"X-Amz-Meta-Color", "red"}, {"etag", "e"}};
    // The user metadata prefix is stripped only where an internal key follows it, so
    // X-Amz-Meta-Color keeps its full name.
    auto c = CleanVorexInternalMetadataKeys(m);
    EXPECT_EQ(c, (std::map<std::string, std::string>{
                     {"X-Vorex-Internal-actual-size", "10"}, {"X-Amz-Meta-Color", "red"}, {"etag", "e"}}));
    // Keys are removed on a full match only: "X-Amz-Meta-Colo" leaves "X-Amz-Meta-Color" in place,
    // so two of the three entries remain.
    auto d = cleanMetadataKeys(m, {"etag", "X-Amz-Meta-Colo"});
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.count("etag"), 0u);
    EXPECT_EQ(m.size(), 3u);  // the original is unchanged
}

TEST(BackendHelpers, GetPartFile) {
    std::vector<std::string> entries = {"00002.abc.100", "00001.abd.50", "00001.abc.50", "00001.abc.60"};
    // Entries read as part number padded to five digits, ETag and a last number. Two entries fit
    // part 1 with "abc", and the earlier one in the list is returned.
    EXPECT_EQ(getPartFile(entries, 1, "abc"), "00001.abc.50");
    EXPECT_EQ(getPartFile(entries, 2, "abc"), "00002.abc.100");
    EXPECT_EQ(getPartFile(entries, 3, "abc"), "");
    // Padding is a minimum width, so a six-digit part number is matched whole.
    EXPECT_EQ(getPartFile({"123456.e.1"}, 123456, "e"), "123456.e.1");
    // The ETag has to match up to the next dot; "abc" is not accepted as the beginning of "abcd".
    EXPECT_EQ(getPartFile({"00001.abcd.1"}, 1, "abc"), "");
}

TEST(BackendHelpers, ReservedOrInvalidBucket) {
    struct Case {
        std::string name;
        bool want;
    };
    // A trailing slash is ignored, so "vorex/" is as reserved as "vorex". The others are refused
    // for their form: two characters, empty, or two dots in a row.
    for (const auto& c :
         {Case{"vorex/", true}, Case{".vorex.sys", true}, Case{"vorex", true}, Case{"my-bucket", false},
          Case{"my-bucket/", false}, Case{"ab", true}, Case{"", true}, Case{"a..b", true}}) {
        EXPECT_EQ(isReservedOrInvalidBucket(c.name, false), c.want) << c.name;
    }
    EXPECT_FALSE(isReservedOrInvalidBucket("My_Bucket", false));
    // The flag turns on the strict naming rules, under which capitals and underscores are refused.
    EXPECT_TRUE(isReservedOrInvalidBucket("My_Bucket", true));
}

TEST(BackendHelpers, FederationHosts) {
    std::vector<dns::SrvRecord> recs(2);
    recs[0].Host = "fe80::1";
    recs[0].Port = 9000;
    recs[1].Host = "node1.example";
    recs[1].Port = 9001;
    EXPECT_EQ(getHostsSlice(recs), (std::vector<std::string>{"fe80::1", "node1.example"}));
    // An IPv6 address is put in brackets so that its own colons cannot be confused with the one
    // before the port. getHostsSlice returns the bare address without brackets or port.
    EXPECT_EQ(getHostFromSrv({recs[0]}), "[fe80::1]:9000");
    EXPECT_EQ(getHostFromSrv({recs[1]}), "node1.example:9001");
    std::set<std::string> seen;
    // With two records and even odds, 200 draws would miss one of them with a chance of about 2 to
    // the power of -199.
    for (int i = 0; i < 200; i++) seen.insert(getHostFromSrv(recs));
    EXPECT_EQ(seen.size(), 2u);  // both are chosen, without reseeding in the same second
    EXPECT_EQ(getHostFromSrv({}), "");
}

TEST(DetectDisconnect, FailsOnceTheClientIsGone) {
    struct body final : io::ReadCloser {
        io::BytesReader r{io::AsBytes(std::string_view("payload"))};
        bool closed = false;
        io::ReadResult Read(std::span<uint8_t> p) override { return r.Read(p); }
        Error Close() override {
            closed = true;
            return {};
        }
    };
    auto b = std::make_shared<body>();
    Signal done;
    detectDisconnect d(b, done);
    // Three of the seven bytes are read first, so four are still waiting when the signal closes.
    // The empty read that follows is therefore due to the disconnect and not to the end of the
    // data.
    std::vector<uint8_t> buf(3);
    auto r = d.Read(buf);
    EXPECT_EQ(r.n, 3u);
    EXPECT_FALSE(r.err);
    done.Close();
    r = d.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, io::ErrUnexpectedEOF);
    // Close still reaches the wrapped body after the disconnect, so the body is not left open.
    EXPECT_FALSE(d.Close());
    EXPECT_TRUE(b->closed);
}

}  // namespace
}  // namespace vorex
