// The storage REST server on loopback: the node check, the routes and the
// handlers, against a drive whose answers the tests choose.
#include "cmd/storage/storage_rest_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes_reader.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/conn.h"
#include "base/strings.h"
#include "cmd/storage/storage_rest_test_util.h"

namespace vorex::testing {
namespace {

const std::string kDrivePath = "/mnt/disk1";

// A stream over bytes in memory that claims a length of its own choosing, as
// the local drive's streams report the length of their range.
class sizedBytes final : public SizedReadCloser {
public:
    // The claimed length is free to differ from the data: Read follows the data while Size reports
    // the claim.
    sizedBytes(std::span<const uint8_t> data, int64_t claimed) : r_(data), claimed_(claimed) {}
    io::ReadResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
    Error Close() override { return {}; }
    int64_t Size() const override { return claimed_; }

private:
    io::BytesReader r_;
    const int64_t claimed_;
};

// The same, copying itself out in pieces of 64 KiB, as the local drive's
// streams do (with whole buffers): the server hands it the answer.
class selfWritingBytes final : public SizedReadCloser, public io::WriterTo {
public:
    selfWritingBytes(std::span<const uint8_t> data, int64_t claimed) : data_(data), claimed_(claimed) {}
    // Fails on purpose, so a test gets its bytes from this stream just when the server copies it
    // out through WriteTo.
    io::ReadResult Read(std::span<uint8_t>) override { return {0, Error::New("read instead of copied out")}; }
    io::WriterTo* AsWriterTo() override { return this; }
    // res.n is both the count of bytes written and the start of the next piece, so a short write
    // goes on from where it stopped. A range of 2 MiB goes out as 32 pieces. The first write error
    // ends the copy, with the count so far.
    io::CopyResult WriteTo(io::Writer& w) override {
        io::CopyResult res;
        while (static_cast<size_t>(res.n) < data_.size()) {
            auto piece =
                data_.subspan(size_t(res.n), std::min<size_t>(64 << 10, data_.size() - size_t(res.n)));
            auto wr = w.Write(piece);
            res.n += static_cast<int64_t>(wr.n);
            if (wr.err) {
                res.err = wr.err;
                break;
            }
        }
        return res;
    }
    Error Close() override { return {}; }
    int64_t Size() const override { return claimed_; }

private:
    // A view and not a copy: the drive's file has to stay in place and unchanged while a stream is
    // open.
    const std::span<const uint8_t> data_;
    const int64_t claimed_;
};

// Records what reached it; answers with fixed data.
class RecordingDrive : public FakeDrive {
public:
    // NodeCheck reads the 100 back as Total and the 60 as Used.
    Result<::vorex::DiskInfo> DiskInfo() override { return ::vorex::DiskInfo{100, 40, 60, false}; }
    // Each byte is the low eight bits of its own offset in the file, so the answer shows which
    // range was asked for: offset 0 and length 4 give 0, 1, 2, 3. The buffer is filled whole,
    // whatever its size.
    ReadFileResult ReadFile(const std::string&, const std::string&, int64_t offset, std::span<uint8_t> buf,
                            const BitrotVerifier* v) override {
        std::lock_guard<std::mutex> l(mu);
        sawVerifier = v != nullptr;
        if (v) verifierSum = v->sum;
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = static_cast<uint8_t>(offset + static_cast<int64_t>(i));
        return {static_cast<int64_t>(buf.size()), {}};
    }
    // Returns at once and yields nothing by itself. The test takes the drive's part afterwards: it
    // calls the stored walkMeta, sends entries on walkCh and closes it to end the walk.
    Result<WalkResults> Walk(const std::string&, const std::string&, const std::string&, bool recursive,
                             const std::string&, readMetadataFunc meta,
                             std::shared_ptr<Signal> end) override {
        {
            std::lock_guard<std::mutex> l(mu);
            walkRecursive = recursive;
            walkEnd = end;
            walkMeta = std::move(meta);
        }
        return walkCh;
    }
    DeleteFileBulkResult DeleteFileBulk(const std::string&, const std::vector<std::string>& paths) override {
        DeleteFileBulkResult r;
        // One result per path, in the order of the paths; an empty Error stands for a deleted
        // file.
        for (const auto& p : paths) r.errs.push_back(p == "missing" ? errFileNotFound : Error());
        return r;
    }
    // Tells the test that the handler has got here, then blocks until the test closes
    // verifyRelease, so the test decides how long a verification lasts. The answer is a mismatch
    // whose expected hash is the digest from the request, written back as hexadecimal.
    Error VerifyFile(const std::string&, const std::string&, BitrotAlgorithm, std::span<const uint8_t> sum,
                     int64_t) override {
        verifyEntered.Close();
        verifyRelease.Wait();
        return HashMismatchError(HexEncode(sum), "cd34");
    }
    // Drains the body and drops it; a failure while reading becomes the result.
    Error WriteAll(const std::string&, const std::string&, io::Reader& r) override {
        auto b = io::ReadAll(r);
        return b.ok() ? Error() : b.err();
    }
    // The range of `file` past which it ends early, as a drive's stream does:
    // "sized" knows its length, "plain" does not, and "lying" claims the
    // whole range but ends early. The "self" ones copy themselves out;
    // "selfgrown" gives the range but claims only half of it, as a file that
    // grew after it was opened does.
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string&, const std::string& path,
                                                           int64_t off, int64_t len) override {
        const auto all = std::span<const uint8_t>(file);
        // Both ends are clamped. With a file of 3 MiB, an offset 10 bytes before the end and a
        // length of 100 give 10 bytes, and an offset past the end gives an empty range where a
        // bare subspan would be undefined.
        const auto range = all.subspan(std::min(all.size(), size_t(off)));
        const auto data = range.first(std::min(range.size(), size_t(len)));
        const auto size = int64_t(data.size());
        if (path == "sized") return std::unique_ptr<io::ReadCloser>(new sizedBytes(data, size));
        if (path == "lying") return std::unique_ptr<io::ReadCloser>(new sizedBytes(data, len));
        if (path == "self") return std::unique_ptr<io::ReadCloser>(new selfWritingBytes(data, size));
        if (path == "selflying") return std::unique_ptr<io::ReadCloser>(new selfWritingBytes(data, len));
        if (path == "selfgrown") return std::unique_ptr<io::ReadCloser>(new selfWritingBytes(data, size / 2));
        return io::NopCloser(std::make_unique<io::BytesReader>(data));
    }

    // The handlers run on the server's threads while the test looks at the same fields, so both
    // sides take this lock.
    std::mutex mu;
    bool sawVerifier = false;          // guarded by mu
    std::vector<uint8_t> verifierSum;  // guarded by mu
    bool walkRecursive = false;        // guarded by mu
    std::shared_ptr<Signal> walkEnd;   // guarded by mu
    readMetadataFunc walkMeta;         // guarded by mu
    std::shared_ptr<Chan<FileInfo>> walkCh = MakeChan<FileInfo>(0);
    Signal verifyEntered, verifyRelease;
    std::vector<uint8_t> file;  // set before any request
};

// Serves one RecordingDrive over loopback. The server and the client share clock_, so the age of a
// token and the pauses of a long verification change when a test moves the clock, not with real
// time.
class StorageRESTServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive_ = std::make_shared<RecordingDrive>();
        // The 10 seconds are the interval between the spaces sent while a verification runs.
        harness_ = std::make_unique<StorageRESTHarness>(std::vector<LocalDrive>{{kDrivePath, drive_}},
                                                        &clock_, std::chrono::seconds(10));
        client_ = harness_->client(kDrivePath, &clock_);
    }

    // Takes its argument by value, so the caller's set is left as it was. Calls other than
    // getinstanceid are refused without this key, before their own arguments matter.
    Values withID(Values v = {}) {
        v.Set(storageRESTInstanceID, harness_->servers[0]->instanceID);
        return v;
    }
    // The error text of a call that must fail.
    std::string failure(std::string_view method, Values v, io::Reader* body = nullptr, int64_t len = 0) {
        auto r = client_->Call(method, &v, body, len);
        EXPECT_FALSE(r.ok());
        // An unexpected success is recorded above and gives an empty text, so the calling test
        // goes on to its own comparison.
        return r.ok() ? std::string() : r.err().Message();
    }
    std::string success(std::string_view method, Values v) {
        auto r = client_->Call(method, &v, nullptr, 0);
        EXPECT_TRUE(r.ok()) << r.err().Message();
        if (!r.ok()) return {};
        auto b = io::ReadAll(**r);
        EXPECT_TRUE(b.ok());
        return b.ok() ? std::string(b->begin(), b->end()) : std::string();
    }

    // Declared first and so destroyed last: the harness and the client below hold its address.
    ManualClock clock_{Time::Date(2024, 3, 4, 12, 0, 0)};
    std::shared_ptr<RecordingDrive> drive_;
    std::unique_ptr<StorageRESTHarness> harness_;
    std::unique_ptr<rest::Client> client_;
};

TEST_F(StorageRESTServerTest, NodeCheck) {
    // No token.
    auto u = ParseURL(harness_->URL() + storageRESTDrivePath(kDrivePath));
    // The token source gives an empty string, which the server answers in the same way as a
    // missing token.
    auto noToken =
        rest::Client::NewClient(*u, std::nullopt, std::chrono::seconds(5), [] { return std::string(); });
    Values v = withID();
    auto r = (*noToken)->Call("diskinfo", &v, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "JWT token missing");

    // A token of the right secret for another subject.
    auto other = harness_->client(kDrivePath, &clock_, {"intruder", kTestOwner.SecretKey});
    r = other->Call("diskinfo", &v, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "Authentication failed, check your access credentials");

    // The sender's clock: 15:00 behind passes, 15:01 behind does not.
    ManualClock behind(clock_.Now().Add(-std::chrono::minutes(15)));
    auto c15 = harness_->client(kDrivePath, &behind);
    DiskInfo di;
    auto ok = c15->Call("diskinfo", &v, nullptr, 0);
    ASSERT_TRUE(ok.ok()) << ok.err().Message();
    rest::StreamDecoder dec(**ok);
    // Next returns an Error, so false means that a record was decoded.
    ASSERT_FALSE(dec.Next(di));
    EXPECT_EQ(di.Total, 100u);
    EXPECT_EQ(di.Used, 60u);
    // One second past the limit: 12:00:00 less 15:01 is the 11:44:59 in the expected text.
    ManualClock tooFar(clock_.Now().Add(-std::chrono::minutes(15) - std::chrono::seconds(1)));
    auto c1501 = harness_->client(kDrivePath, &tooFar);
    r = c1501->Call("diskinfo", &v, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(),
              "client time 2024-03-04 11:44:59 +0000 UTC is too apart with server time 2024-03-04 12:00:00 "
              "+0000 UTC");
    // A clock that is off must not look like a lost connection, unlike the stale instance-id in
    // the next test.
    EXPECT_FALSE(rest::isNetworkError(r.err()));
}

TEST_F(StorageRESTServerTest, InstanceID) {
    const std::string id = harness_->servers[0]->instanceID;
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(success("getinstanceid", {}), id);  // needs no instance-id

    // An absent id and a wrong one get the same answer. It counts as a network error, so the
    // client side treats the drive as gone and not as refusing the call.
    for (const std::string& sent : {std::string(), std::string("0f0f0f0f-0000-4000-8000-000000000000")}) {
        Values v;
        if (!sent.empty()) v.Set(storageRESTInstanceID, sent);
        auto r = client_->Call("diskinfo", &v, nullptr, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err().Message(), "connection stale, REST client/server instance-id mismatch");
        EXPECT_TRUE(rest::isNetworkError(r.err()));
    }

    // Each served drive has its own id.
    StorageRESTHarness two({{"/a", drive_}, {"/b", drive_}});
    // Both paths serve the same drive object, so the id belongs to the server made for a path and
    // not to the drive.
    EXPECT_NE(two.servers[0]->instanceID, two.servers[1]->instanceID);
}

TEST_F(StorageRESTServerTest, RoutesNeedTheirQueryKeys) {
    Values v = withID();
    v.Set(storageRESTVolume, "vol");
    v.Set(storageRESTFilePath, "f");
    v.Set(storageRESTOffset, "0");
    v.Set(storageRESTLength, "4");
    // An empty value still counts as a key that is there, which is what lets the route match.
    v.Set(storageRESTBitrotAlgo, "");
    v.Set(storageRESTBitrotHash, "");
    // Every key there, the bitrot ones empty: read without verification.
    EXPECT_EQ(success("readfile", v), std::string("\0\1\2\3", 4));
    {
        std::lock_guard<std::mutex> l(drive_->mu);
        EXPECT_FALSE(drive_->sawVerifier);
    }

    // A missing key, an unknown method, another drive path: the router's
    // not-found answer (an S3 error document), never a 403 text.
    auto notFound = [](const std::string& text) {
        return text.find("<Code>MethodNotAllowed</Code>") != std::string::npos;
    };
    // Taking the key away differs from leaving it empty: the same request that was just served no
    // longer finds its route.
    v.Del(storageRESTBitrotHash);
    EXPECT_TRUE(notFound(failure("readfile", v)));
    EXPECT_TRUE(notFound(failure("nosuchmethod", withID())));
    auto elsewhere = harness_->client("/mnt/disk2", &clock_);
    Values id = withID();
    auto r = elsewhere->Call("diskinfo", &id, nullptr, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(notFound(r.err().Message())) << r.err().Message();
}

TEST_F(StorageRESTServerTest, ArgumentsAreChecked) {
    // This helper and the three after it set every key their route needs, so a bad value gets as
    // far as the handler's own checks and is not turned away by the router.
    auto read = [&](std::string off, std::string len, std::string algo, std::string hash) {
        Values v = withID();
        v.Set(storageRESTVolume, "vol");
        v.Set(storageRESTFilePath, "f");
        v.Set(storageRESTOffset, off);
        v.Set(storageRESTLength, len);
        v.Set(storageRESTBitrotAlgo, algo);
        v.Set(storageRESTBitrotHash, hash);
        return v;
    };
    auto stream = [&](std::string off, std::string len) {
        Values v = withID();
        v.Set(storageRESTVolume, "vol");
        v.Set(storageRESTFilePath, "f");
        v.Set(storageRESTOffset, off);
        v.Set(storageRESTLength, len);
        return v;
    };
    // Sets no hash: the route matches without one, and the cases below get the argument error.
    auto verify = [&](std::string algo, std::string len) {
        Values v = withID();
        v.Set(storageRESTVolume, "vol");
        v.Set(storageRESTFilePath, "f");
        v.Set(storageRESTBitrotAlgo, algo);
        v.Set(storageRESTLength, len);
        return v;
    };
    auto create = [&](std::string len) {
        Values v = withID();
        v.Set(storageRESTVolume, "vol");
        v.Set(storageRESTFilePath, "f");
        v.Set(storageRESTLength, len);
        return v;
    };
    struct Case {
        std::string name;
        std::string method;
        Values values;
        std::string want;
    };
    const std::string invalid = "Invalid arguments specified";
    // A value that parses but is out of range, or names an unknown algorithm, gives the fixed
    // text. One that does not parse comes back with the parser's own message, so the expected text
    // is made by calling that same parser on the same input.
    const std::vector<Case> cases = {
        {"negative offset", "readfile", read("-1", "4", "", ""), invalid},
        {"negative length", "readfile", read("0", "-4", "", ""), invalid},
        {"length above the limit", "readfile",
         read("0", std::to_string(storageRESTMaxBufferSize + 1), "", ""), invalid},
        {"unknown algorithm", "readfile", read("0", "4", "md5", "00"), invalid},
        {"hash not hexadecimal", "readfile", read("0", "4", "sha256", "zz"), HexDecode("zz").err().Message()},
        {"offset not a number", "readfile", read("x", "4", "", ""), ParseInt("x", 10, 64).err().Message()},
        {"stream negative offset", "readfilestream", stream("-1", "4"), invalid},
        {"stream negative length", "readfilestream", stream("0", "-1"), invalid},
        {"verify without algorithm", "verifyfile", verify("", "10"), invalid},
        {"verify unknown algorithm", "verifyfile", verify("crc32", "10"), invalid},
        {"verify negative shard size", "verifyfile", verify("sha256", "-1"), invalid},
        {"create below unknown size", "createfile", create("-2"), invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.method, c.values), c.want);
    }

    // A verifier reaches the drive with its digest, written in either case.
    Values v = read("0", "4", "sha256", "AB12");
    EXPECT_EQ(success("readfile", v).size(), 4u);
    std::lock_guard<std::mutex> l(drive_->mu);
    EXPECT_TRUE(drive_->sawVerifier);
    // The four digits of "AB12" arrive as two bytes: the drive is given the decoded digest, not
    // its text.
    EXPECT_EQ(drive_->verifierSum, (std::vector<uint8_t>{0xab, 0x12}));
}

TEST_F(StorageRESTServerTest, BodiesMustDeclareTheirLength) {
    // Gives one byte and then the end, without a way to tell its length beforehand.
    class Chunked final : public io::Reader {
    public:
        io::ReadResult Read(std::span<uint8_t> p) override {
            if (done_) return {0, io::ErrEOF};
            done_ = true;
            p[0] = 'x';
            return {1, {}};
        }
        bool done_ = false;
    };
    Values v = withID();
    v.Set(storageRESTVolume, "vol");
    v.Set(storageRESTFilePath, "f");
    for (std::string method : {"writeall", "appendfile"}) {
        SCOPED_TRACE(method);
        // A new one for each method, since done_ stays set once the byte has been read.
        Chunked body;
        EXPECT_EQ(failure(method, v, &body, 0), "Invalid arguments specified");
    }
    // The same 0 is passed as the length here, but a reader over bytes in memory has a known size,
    // and the call is accepted.
    io::BytesReader declared(io::AsBytes("content"));
    auto r = client_->Call("writeall", &v, &declared, 0);
    EXPECT_TRUE(r.ok()) << r.err().Message();
}

TEST_F(StorageRESTServerTest, AppendFileBodiesAreCapped) {
    Values v = withID();
    v.Set(storageRESTVolume, "vol");
    v.Set(storageRESTFilePath, "f");
    // At the cap the body reaches the drive (whose refusal shows it did).
    std::string data(size_t(storageRESTMaxBufferSize), 'a');
    io::BytesReader body(io::AsBytes(data));
    auto r = client_->Call("appendfile", &v, &body, storageRESTMaxBufferSize);
    // errUnexpected is the fake drive's own refusal, so getting it proves that the server let the
    // body through.
    EXPECT_EQ(r.ok() ? std::string() : r.err().Message(), errUnexpected.Message());

    // One byte above it is refused on the declared length alone, before a
    // byte of the body is read or anything is allocated for it: the request
    // sends no body at all.
    const std::string raw = "POST " + storageRESTDrivePath(kDrivePath) + "/appendfile?" + v.Encode() +
                            " HTTP/1.1\r\nHost: peer\r\nAuthorization: Bearer " +
                            newAuthToken(kTestOwner, clock_.Now()) +
                            "\r\nX-Vorex-Time: " + FormatRFC3339(clock_.Now()) +
                            "\r\nContent-Length: " + std::to_string(storageRESTMaxBufferSize + 1) + "\r\n\r\n";
    http::ConnOptions o;
    o.ReadTimeout = std::chrono::seconds(10);
    auto conn = http::DialTCP(harness_->Addr(), o);
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    ASSERT_FALSE((*conn)->Write(io::AsBytes(raw)).err);
    // Ends the sending side while the answer can still be read. A server that waited for the body
    // would find the stream ended and not the promised bytes.
    ASSERT_FALSE((*conn)->CloseWrite());
    std::string answer;
    uint8_t buf[4096];
    for (;;) {
        auto rr = (*conn)->Read(buf);
        // Appended before the error is looked at, since the last read may bring bytes together
        // with the end of the stream.
        answer.append(reinterpret_cast<const char*>(buf), rr.n);
        if (rr.err) break;
    }
    EXPECT_TRUE(HasPrefix(answer, "HTTP/1.1 403 ")) << answer;
    EXPECT_TRUE(Contains(answer, "Invalid arguments specified")) << answer;
}

TEST(StorageRESTServerBodies, AppendBodiesDrawOnASharedBudget) {
    auto drive = std::make_shared<RecordingDrive>();
    // 3 MiB in all, shared by the append bodies of every drive this harness serves.
    auto budget = std::make_shared<BodyBudget>(int64_t{3} << 20);
    StorageRESTHarness harness({{kDrivePath, drive}}, nullptr, storageRESTVerifyKeepAlive, nullptr, budget);
    auto client = harness.client(kDrivePath);
    Values v;
    v.Set(storageRESTInstanceID, harness.servers[0]->instanceID);
    v.Set(storageRESTVolume, "vol");
    v.Set(storageRESTFilePath, "f");
    // The fake drive refuses every append: its error shows the body reached it.
    const std::string reached = errUnexpected.Message();
    // 512 KiB fits and 3 MiB fits exactly, while one byte more is refused even with the whole
    // budget free. The refusal comes second, so the last case also shows that a refused body
    // leaves nothing taken.
    struct Case {
        size_t size;
        std::string wantErr;
    } cases[] = {
        {512 << 10, reached},
        {(3 << 20) + 1, "server busy: too much request data in flight"},
        {3 << 20, reached},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data(c.size, 'd');
        io::BytesReader body(io::AsBytes(data));
        auto r = client->Call("appendfile", &v, &body, static_cast<int64_t>(data.size()));
        EXPECT_EQ(r.ok() ? std::string() : r.err().Message(), c.wantErr);
        // Whatever the outcome, the body's memory is given back.
        ASSERT_TRUE(budget->Take(int64_t{3} << 20));
        budget->Give(int64_t{3} << 20);
    }
    BodyBudget small(10);
    EXPECT_TRUE(small.Take(6));
    // 6 of 10 are taken, so 5 do not fit. The refused Take must leave the remaining 4 untouched,
    // or the next line would fail.
    EXPECT_FALSE(small.Take(5));
    EXPECT_TRUE(small.Take(4));
    small.Give(10);
    EXPECT_TRUE(small.Take(10));
}

TEST_F(StorageRESTServerTest, ReadFileStreamDeclaresOnlyTheLengthItSends) {
    drive_->file.resize(3 << 20);
    // i * 7 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern by one every 512
    // bytes, so two neighbouring pieces of 64 KiB differ and a piece that is lost, doubled or out
    // of place shows up.
    for (size_t i = 0; i < drive_->file.size(); i++) drive_->file[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    const int64_t size = static_cast<int64_t>(drive_->file.size());
    // A bare HTTP client is used because the test needs the reply's declared length.
    http::Client hc;
    struct Case {
        std::string path;
        int64_t off, len;
        int64_t wantLength;  // the declared Content-Length; -1: none (chunked)
        int64_t wantBytes;
    };
    // A "plain" stream cannot tell its length, yet 10 and 1000 bytes are declared, because the
    // stream ended before the server had to start its answer. From "selfgrown" 2 MiB are on offer,
    // but half is claimed, so the reply stops after 1 MiB.
    const Case cases[] = {
        {"sized", 0, 100, 100, 100},
        {"sized", size - 10, 100, 10, 10},           // past the end: what is there
        {"sized", size + 10, 100, 0, 0},             // wholly past the end
        {"sized", 1000, 2 << 20, 2 << 20, 2 << 20},  // large and known
        {"sized", 0, 0, 0, 0},
        {"plain", size - 10, 100, 10, 10},  // ends within the first piece
        {"plain", 5, 1000, 1000, 1000},
        {"plain", 0, 2 << 20, -1, 2 << 20},  // large and unknown: chunked
        {"plain", size - (1 << 20), 2 << 20, -1, 1 << 20},
        {"self", 1000, 2 << 20, 2 << 20, 2 << 20},
        {"self", size - 10, 100, 10, 10},
        {"self", size + 10, 100, 0, 0},
        {"selfgrown", 1000, 2 << 20, 1 << 20, 1 << 20},  // the first bytes, as declared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.off) + "+" + std::to_string(c.len));
        Values v = withID();
        v.Set(storageRESTVolume, "vol");
        v.Set(storageRESTFilePath, c.path);
        v.Set(storageRESTOffset, std::to_string(c.off));
        v.Set(storageRESTLength, std::to_string(c.len));
        http::ClientRequest req;
        req.Method = "POST";
        req.URL = harness_->URL() + storageRESTDrivePath(kDrivePath) + "/readfilestream?" + v.Encode();
        req.Header.Set("Authorization", "Bearer " + newAuthToken(kTestOwner, clock_.Now()));
        req.Header.Set("X-Vorex-Time", FormatRFC3339(clock_.Now()));
        auto resp = hc.Do(Context::Background(), std::move(req));
        ASSERT_TRUE(resp.ok()) << resp.err().Message();
        ASSERT_EQ(resp->StatusCode, 200);
        EXPECT_EQ(resp->ContentLength, c.wantLength);
        auto body = io::ReadAll(*resp->Body);
        ASSERT_TRUE(body.ok()) << body.err().Message();
        // Fatal on purpose: the comparison below runs for as long as the body does and would read
        // past the end of the file if the body were too long.
        ASSERT_EQ(int64_t(body->size()), c.wantBytes);
        // For an offset past the end this stops at the file's size, which keeps the iterator
        // valid; the body is empty there.
        const size_t from = std::min(drive_->file.size(), size_t(c.off));
        EXPECT_TRUE(std::equal(body->begin(), body->end(), drive_->file.begin() + ptrdiff_t(from)));
    }

    // A stream that gives less than it declared: the reply ends short, and the
    // reader sees a failure, never a clean end.
    for (const char* path : {"lying", "selflying"}) {
        SCOPED_TRACE(path);
        Values v = withID();
        v.Set(storageRESTVolume, "vol");
        v.Set(storageRESTFilePath, path);
        // 10 bytes are left in the file while the stream claims 100.
        v.Set(storageRESTOffset, std::to_string(size - 10));
        v.Set(storageRESTLength, "100");
        auto r = client_->Call("readfilestream", &v, nullptr, 0, rest::Reply::Stream);
        ASSERT_TRUE(r.ok()) << r.err().Message();
        std::vector<uint8_t> got;
        // Keeps what arrived before the failure, so the bytes and the error can both be checked.
        Error err = io::ReadAllInto(**r, got);
        EXPECT_EQ(got.size(), 10u);
        EXPECT_TRUE(err == io::ErrUnexpectedEOF) << err.Message();
    }
}

TEST_F(StorageRESTServerTest, DeleteFileBulkAnswersPerPath) {
    Values v = withID();
    v.Set(storageRESTVolume, "vol");
    // Add and not Set: the paths are three values of one key, and their order ties each answer to
    // its path.
    for (const char* p : {"p1", "missing", "p3"}) v.Add(storageRESTFilePath, p);
    auto r = client_->Call("deletefilebulk", &v, nullptr, 0);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    bulkErrorsResponse resp;
    rest::StreamDecoder dec(**r);
    ASSERT_FALSE(dec.Next(resp));
    // Has to stop the test on a wrong count, since the lines below index the answers.
    ASSERT_EQ(resp.Errs.size(), 3u);
    EXPECT_FALSE(resp.Errs[0]);
    EXPECT_EQ(resp.Errs[1].Message(), "file not found");
    EXPECT_FALSE(resp.Errs[2]);
}

TEST_F(StorageRESTServerTest, WalkStreamsEntriesAsTheDriveYieldsThem) {
    Values v = withID();
    v.Set(storageRESTVolume, "vol");
    v.Set(storageRESTDirPath, "");
    v.Set(storageRESTMarkerPath, "");
    v.Set(storageRESTLeafFile, "xl.json");
    v.Set(storageRESTRecursive, "yes");
    // The flag is refused before a reply begins, so the caller gets the parser's message and not a
    // broken stream.
    EXPECT_EQ(failure("walk", v), ParseBool("yes").err().Message());

    v.Set(storageRESTRecursive, "True");
    auto r = client_->Call("walk", &v, nullptr, 0, rest::Reply::Stream);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    rest::StreamDecoder dec(**r);
    // Each entry arrives while the walk is still going.
    readMetadataFunc meta;
    {
        std::lock_guard<std::mutex> l(drive_->mu);
        // Copied without waiting: this relies on the handler having called Walk before its reply
        // starts, so that Call returns after walkMeta is set. The copy is then called outside the
        // lock.
        meta = drive_->walkMeta;
    }
    ASSERT_TRUE(meta);
    for (int i = 0; i < 3; i++) {
        // As a drive does: an object's FileInfo comes from the reader, a
        // directory's from the walk itself.
        FileInfo fi;
        fi.Volume = "vol";
        fi.Name = "obj" + std::to_string(i);
        const std::string leaf = "leaf bytes " + std::to_string(i);
        // The middle entry plays the directory: it never goes through the metadata reader, so it
        // has no leaf bytes to send along.
        if (i == 1) {
            fi.Name += "/";
            fi.Mode = ModeDir;
        } else {
            // Passing the bytes through the server's reader is what makes them part of the entry:
            // the client later gets them in Leaf, with HasLeaf set.
            auto read = meta(io::AsBytes(leaf), fi.Volume, fi.Name);
            ASSERT_TRUE(read.ok());
            fi = std::move(*read);
        }
        ASSERT_TRUE(drive_->walkCh->Send(fi));
        walkEntry got;
        // Read before the next entry is sent. A server that held entries back to fill a buffer
        // would leave this call waiting.
        ASSERT_FALSE(dec.Next(got));
        EXPECT_EQ(got.Info.Name, fi.Name);
        EXPECT_EQ(got.Info.Volume, "vol");
        EXPECT_EQ(got.HasLeaf, i != 1);
        EXPECT_EQ(std::string(got.Leaf.begin(), got.Leaf.end()), i != 1 ? leaf : "");
    }
    {
        std::lock_guard<std::mutex> l(drive_->mu);
        EXPECT_TRUE(drive_->walkRecursive);
        EXPECT_FALSE(drive_->walkEnd->IsClosed());
    }
    // Closing the channel is how a drive ends its walk; the reply then ends cleanly and the
    // decoder reports ErrEOF.
    drive_->walkCh->Close();
    walkEntry end;
    EXPECT_EQ(dec.Next(end), io::ErrEOF);
    // The handler raised the walk's end signal on its way out.
    std::shared_ptr<Signal> walkEnd;
    {
        std::lock_guard<std::mutex> l(drive_->mu);
        walkEnd = drive_->walkEnd;
    }
    // Waits and does not just look, because the client can see the end of the reply before the
    // handler has finished.
    EXPECT_TRUE(walkEnd->WaitFor(std::chrono::seconds(10)));
}

TEST_F(StorageRESTServerTest, VerifyFileSendsSpacesThenItsRecord) {
    Values v = withID();
    v.Set(storageRESTVolume, "vol");
    v.Set(storageRESTFilePath, "f");
    v.Set(storageRESTBitrotAlgo, "highwayhash256");
    v.Set(storageRESTLength, "1024");
    v.Set(storageRESTBitrotHash, "ab12");
    // Stream hands the reply over while the handler is still at work; the spaces could not be read
    // one by one otherwise.
    auto r = client_->Call("verifyfile", &v, nullptr, 0, rest::Reply::Stream);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    ASSERT_TRUE(drive_->verifyEntered.WaitFor(std::chrono::seconds(10)));
    // A verification that takes 25 s: two spaces, 10 s apart.
    for (int i = 0; i < 2; i++) {
        // The handler must have set its timer before the clock moves. If the clock went first, the
        // timer would start from the later time and the space would not come.
        clock_.WaitForTimers(1);
        clock_.Advance(std::chrono::seconds(10));
        uint8_t b = 0;
        ASSERT_FALSE(io::ReadFull(**r, {&b, 1}).err);
        EXPECT_EQ(b, ' ');
    }
    clock_.Advance(std::chrono::seconds(5));
    // At 25 s the next space would still be 5 s away, so the drive's answer is what ends the wait.
    drive_->verifyRelease.Close();
    auto rest = io::ReadAll(**r);
    ASSERT_TRUE(rest.ok()) << rest.err().Message();
    VerifyFileResp resp;
    ASSERT_FALSE(rest::Decode(*rest, resp));
    const auto* hm = resp.Err.As<HashMismatchError>();
    ASSERT_NE(hm, nullptr) << resp.Err.Message();
    // The digest from the request, decoded by the server and encoded again by the drive. The error
    // keeps its kind inside the record, so both hashes arrive as fields and need no parsing of a
    // text.
    EXPECT_EQ(hm->Expected, "ab12");
    EXPECT_EQ(hm->Computed, "cd34");
}

}  // namespace
}  // namespace vorex::testing
