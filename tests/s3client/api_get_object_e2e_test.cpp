// Downloads, the seekable reader and the existence checks against the real
// `vorex` server.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes_reader.h"
#include "s3client/api.h"
#include "s3client/api_get_object.h"
#include "s3client/error_response.h"
#include "s3client/vorex_server_env.h"

namespace vorex::s3client {
namespace {

// The first test to get here uploads one object of 100 bytes, "A" to "Z" over and over, and later
// tests reuse it. `data_` keeps the same bytes on this side, so expected text is cut from it by
// offset.
class DownloadAgainstServer : public ClientAgainstServer {
protected:
    void SetUp() override {
        ClientAgainstServer::SetUp();
        // The base SetUp can skip or fail without stopping this one, and then no client may be
        // made.
        if (IsSkipped() || HasFatalFailure()) return;
        c_ = client();
        core_ = std::make_unique<Core>(c_);
        if (!made_) {
            Error err = c_->MakeBucket("dlb", "");
            ASSERT_FALSE(err) << err.Message();
            for (int i = 0; i < 100; i++) data_.push_back(static_cast<char>('A' + i % 26));
            io::StringReader body(data_);
            ASSERT_TRUE(core_->PutObject("dlb", "hundred", &body, 100, "", "", {{"Content-Type", "text/plain"}}, nullptr)
                            .ok());
            // Set only after the bucket and the object are there; a failed assertion above returns
            // first and the next test tries again.
            made_ = true;
        }
    }
    std::shared_ptr<Client> c_;
    std::unique_ptr<Core> core_;
    static inline bool made_ = false;
    static inline std::string data_;
};

TEST_F(DownloadAgainstServer, SeekTableOnAHundredBytes) {
    auto obj = c_->GetObject("dlb", "hundred", {});
    ASSERT_TRUE(obj.ok());
    // The rows run in order on one reader, so each relative seek starts from where the last good
    // one ended: -10 from the end gives 90, and 5 from there gives 95. Position 100, just past the
    // last byte, is allowed, while 101 is end of data.
    struct Case {
        int64_t offset;
        int whence;
        int64_t want;       // new offset when no error
        std::string err;    // "EOF" for end of data, else the message
    } cases[] = {
        {0, 2, 100, ""},
        {1, 2, 0, "EOF"},
        {-101, 2, 0, "Seeking at negative offset not allowed for 2"},
        {-1, 0, 0, "Negative position not allowed for 0"},
        {0, 3, 0, "Invalid whence 3"},
        {101, 0, 0, "EOF"},
        {100, 0, 100, ""},
        {-10, 2, 90, ""},
        {5, 1, 95, ""},
    };
    for (const auto& c : cases) {
        // The cast lets the table pass 3, which is no valid origin, to reach the error for it.
        auto r = (*obj)->Seek(c.offset, static_cast<io::Whence>(c.whence));
        if (c.err.empty()) {
            EXPECT_FALSE(r.err) << c.offset << "/" << c.whence << ": " << r.err.Message();
            EXPECT_EQ(r.off, c.want) << c.offset << "/" << c.whence;
        } else if (c.err == "EOF") {
            EXPECT_EQ(r.err, io::ErrEOF) << c.offset << "/" << c.whence;
        } else {
            EXPECT_EQ(r.err.Message(), c.err);
        }
    }
    // At 95: the last five bytes, with end of data; then end until a seek.
    uint8_t buf[10];
    auto r = (*obj)->Read(buf);
    // Data and end of data arrive in the same call, so a caller must use the `n` bytes before it
    // looks at the error.
    EXPECT_EQ(r.n, 5u);
    EXPECT_EQ(r.err, io::ErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), data_.substr(95));
    EXPECT_EQ((*obj)->Read(buf).err, io::ErrEOF);
    // A successful seek clears the end-of-data state, and the next read fills the whole buffer
    // without an error.
    ASSERT_FALSE((*obj)->Seek(10, io::SeekStart).err);
    r = (*obj)->Read(buf);
    EXPECT_EQ(r.n, 10u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), data_.substr(10, 10));
    EXPECT_FALSE((*obj)->Close());
    // A second close is an error and not a silent success, and reads after the close report the
    // same message.
    EXPECT_EQ((*obj)->Close().Message(), "Object is already closed. Bad file descriptor.");
    EXPECT_EQ((*obj)->Read(buf).err.Message(), "Object is already closed. Bad file descriptor.");
}

TEST_F(DownloadAgainstServer, SequentialReadsReadAtAndStat) {
    auto obj = c_->GetObject("dlb", "hundred", {});
    ASSERT_TRUE(obj.ok());
    std::string got;
    // 33 doesn't divide 100: three full buffers make 99 bytes and one byte is left, so the last
    // read is a short one.
    uint8_t buf[33];
    // The bound keeps a reader that never reports its end from hanging the test.
    for (int i = 0; i < 10; i++) {
        auto r = (*obj)->Read(buf);
        // Appended before the error is looked at, since the last bytes may come together with end
        // of data.
        got.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) {
            EXPECT_EQ(r.err, io::ErrEOF);
            break;
        }
    }
    EXPECT_EQ(got, data_);
    auto at = (*obj)->ReadAt(std::span<uint8_t>(buf, 7), 40);
    // End of data is sticky for reads until a seek.
    EXPECT_EQ(at.err, io::ErrEOF);
    ASSERT_FALSE((*obj)->Seek(0, io::SeekStart).err);
    at = (*obj)->ReadAt(std::span<uint8_t>(buf, 7), 40);
    EXPECT_EQ(at.n, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), data_.substr(40, 7));
    // Offset 100 is the size of the object, so there is nothing to read there.
    EXPECT_EQ((*obj)->ReadAt(std::span<uint8_t>(buf, 7), 100).err, io::ErrEOF);
    // Stat still answers after a read has hit the end of the data.
    auto st = (*obj)->Stat();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Size, 100);
    EXPECT_EQ(st->ContentType, "text/plain");

    // A fresh reader served by ReadAt alone.
    auto fresh = c_->GetObject("dlb", "hundred", {});
    ASSERT_TRUE(fresh.ok());
    // These ten bytes end exactly at the last one, so only the count and the text are checked and
    // the error is left open.
    at = (*fresh)->ReadAt(std::span<uint8_t>(buf, 10), 90);
    EXPECT_EQ(at.n, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), data_.substr(90));
    st = (*fresh)->Stat();
    ASSERT_TRUE(st.ok()) << st.err().Message();
    // The size must be that of the whole object, though the only request so far asked for its last
    // ten bytes.
    EXPECT_EQ(st->Size, 100);
}

TEST_F(DownloadAgainstServer, MissingObjectFailsEveryOperation) {
    auto obj = c_->GetObject("dlb", "nothing-here", {});
    // Opening a missing object succeeds; the server's refusal comes out at the first operation,
    // and the later ones report the same code.
    ASSERT_TRUE(obj.ok());
    uint8_t buf[4];
    auto r = (*obj)->Read(buf);
    EXPECT_EQ(ToErrorResponse(r.err).Code, "NoSuchKey");
    EXPECT_EQ(ToErrorResponse((*obj)->ReadAt(buf, 0).err).Code, "NoSuchKey");
    EXPECT_EQ(ToErrorResponse((*obj)->Seek(0, io::SeekStart).err).Code, "NoSuchKey");
    EXPECT_EQ(ToErrorResponse((*obj)->Stat().err()).Code, "NoSuchKey");
}

TEST_F(DownloadAgainstServer, GetStatAndExistenceThroughCore) {
    GetObjectOptions o;
    // An end of 0 after a positive start means "to the end of the object", so this asks for bytes
    // 90 to 99.
    ASSERT_FALSE(o.SetRange(90, 0));
    auto g = core_->GetObject("dlb", "hundred", o);
    ASSERT_FALSE(g.err) << g.err.Message();
    auto body = io::ReadAll(*g.body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(std::string(body->begin(), body->end()), data_.substr(90));
    // For a ranged download the size is the length of the range, while the StatObject below
    // reports all 100 bytes.
    EXPECT_EQ(g.info.Size, 10);
    EXPECT_EQ(g.info.ContentType, "text/plain");
    EXPECT_EQ(g.info.ETag.find('"'), std::string::npos);
    ignoreError(g.body->Close(), "test");

    auto st = core_->StatObject("dlb", "hundred", {});
    ASSERT_TRUE(st.ok()) << st.err().Message();
    EXPECT_EQ(st->Size, 100);
    EXPECT_EQ(st->ETag, g.info.ETag);
    EXPECT_FALSE(st->LastModified.IsZero());
    EXPECT_EQ(ToErrorResponse(core_->StatObject("dlb", "nope", {}).err()).Code, "NoSuchKey");
    EXPECT_EQ(ToErrorResponse(core_->StatObject("no-such-bucket", "x", {}).err()).Code, "NoSuchBucket");

    auto present = c_->BucketExists("dlb");
    ASSERT_TRUE(present.ok()) << present.err().Message();
    EXPECT_TRUE(*present);
    auto missing = c_->BucketExists("not-there");
    // A missing bucket is a valid answer with the value false, not an error.
    ASSERT_TRUE(missing.ok()) << missing.err().Message();
    EXPECT_FALSE(*missing);
    // A caller the server does not accept is refused, not told "missing".
    auto stranger = client("not-the-secret-key");
    auto forbidden = stranger->BucketExists("dlb");
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(ToErrorResponse(forbidden.err()).StatusCode, 403);
    EXPECT_FALSE(stranger->StatObject("dlb", "hundred", {}).ok());
}

TEST_F(DownloadAgainstServer, FGetObjectWritesTheFile) {
    testutil::TempDir dir;
    // Neither "a" nor "b" exists yet, so the download has to create the directories.
    const std::string path = dir.path() + "/a/b/copy.txt";
    ASSERT_FALSE(c_->FGetObject("dlb", "hundred", path, {}));
    EXPECT_EQ(fileText(path), data_);
}

}  // namespace
}  // namespace vorex::s3client
