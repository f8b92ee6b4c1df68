// Uploads, presigned URLs and POST-policy forms of the client against the
// real `vorex` server, with curl and botocore beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "base/bytes_reader.h"
#include "base/hash.h"
#include "base/encoding.h"
#include "s3client/api.h"
#include "s3client/api_get_object.h"
#include "s3client/error_response.h"
#include "s3client/post_policy.h"
#include "s3client/vorex_server_env.h"

namespace vorex::s3client {
namespace {

// A deterministic byte pattern of a given size, read by position; fails at
// `failAt` when that is set.
class PatternSource final : public io::Reader, public io::ReaderAt, public io::Seeker {
public:
    explicit PatternSource(int64_t size, int64_t failAt = -1) : size_(size), failAt_(failAt) {}
    // The first term alone would repeat every 256 bytes, and parts of 5 MiB would then look alike.
    // The slow second term tells them apart: at(0) is 0, while at(5 MiB) is 0 + 1279, which is 255
    // in the low byte. Parts stored in the wrong order thus change the digest.
    static uint8_t at(int64_t i) { return static_cast<uint8_t>((i * 131 + i / 4099) & 0xff); }
    io::ReadResult Read(std::span<uint8_t> p) override {
        auto r = ReadAt(p, off_);
        off_ += static_cast<int64_t>(r.n);
        return r;
    }
    // Works from the given offset and leaves off_ alone, so several workers can read different
    // ranges of one source at once. A short last read returns its bytes without an error; the end
    // is reported by the next read, at or past size_.
    io::ReadResult ReadAt(std::span<uint8_t> p, int64_t off) override {
        if (off >= size_) return {0, io::ErrEOF};
        // The test is whether the requested range covers failAt_. If it does, the whole read fails
        // and the bytes before that position are not delivered either.
        if (failAt_ >= 0 && off <= failAt_ && failAt_ < off + static_cast<int64_t>(p.size())) {
            return {0, Error::New("source failed on purpose")};
        }
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), size_ - off));
        for (size_t i = 0; i < n; i++) p[i] = at(off + static_cast<int64_t>(i));
        return {n, {}};
    }
    io::SeekResult Seek(int64_t offset, io::Whence whence) override {
        off_ = whence == io::SeekStart ? offset : whence == io::SeekCurrent ? off_ + offset : size_ + offset;
        return {off_, {}};
    }

private:
    int64_t size_;
    int64_t failAt_;
    int64_t off_ = 0;
};

// Bytes that arrive with an error are hashed before the loop stops. An error other than the end
// stops it too, so a broken read shows up as a digest that does not match.
std::string md5Hex(io::Reader& r) {
    auto h = NewMD5();
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        auto got = r.Read(buf);
        h->Write(std::span<const uint8_t>(buf.data(), got.n));
        if (got.err) break;
    }
    return HexEncode(h->Sum());
}

// Runs the command through the shell and returns its standard output. The exit status is not
// passed on, so callers judge by the text, for instance the status code that curl prints.
// Arguments holding spaces or "&" must arrive already quoted.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

class UploadAgainstServer : public ClientAgainstServer {
protected:
    void SetUp() override {
        ClientAgainstServer::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only. Without
        // this check the code below would go on and talk to a server that may not be running.
        if (IsSkipped() || HasFatalFailure()) return;
        c_ = client();
        // GoogleTest builds a new fixture object for each test, so the flag is static and the
        // bucket is made once for the suite. It is set only after success, so a later test tries
        // again if this one failed.
        if (!made_) {
            Error err = c_->MakeBucket("upb", "");
            ASSERT_FALSE(err) << err.Message();
            made_ = true;
        }
    }
    std::string readBackMD5(const std::string& key) {
        auto obj = c_->GetObject("upb", key, {});
        // The error text in angle brackets can never equal a hex digest, so the caller's
        // comparison fails and prints the cause.
        if (!obj.ok()) return "<" + obj.err().Message() + ">";
        std::string sum = md5Hex(**obj);
        ignoreError((*obj)->Close(), "test");
        return sum;
    }
    std::shared_ptr<Client> c_;
    static inline bool made_ = false;
};

TEST_F(UploadAgainstServer, ThreePartsOnEightWorkersReadBackEqual) {
    // Two full parts of 5 MiB and a last one of 12345 bytes, 10498105 bytes in all.
    const int64_t size = (int64_t{5} << 20) * 2 + 12345;
    PatternSource src(size);
    PutObjectOptions o;
    o.PartSize = 5 << 20;
    o.NumThreads = 8;
    o.ContentType = "application/x-test";
    auto r = c_->PutObject("upb", "three", src, size, o);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*r, size);
    PatternSource again(size);
    EXPECT_EQ(readBackMD5("three"), md5Hex(again));
    auto st = c_->StatObject("upb", "three", {});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Size, size);
    // The ETag of a multipart object ends in the number of its parts, which shows that the upload
    // really was split in three.
    EXPECT_TRUE(st->ETag.ends_with("-3")) << st->ETag;
    EXPECT_EQ(st->ContentType, "application/x-test");
}

TEST_F(UploadAgainstServer, StreamsOfUnknownLengthIncludingEmptyAndSpooledParts) {
    testing::OnceReader empty("");
    auto r = c_->PutObject("upb", "empty", empty, -1, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*r, 0);
    auto st = c_->StatObject("upb", "empty", {});
    ASSERT_TRUE(st.ok()) << st.err().Message();
    EXPECT_EQ(st->Size, 0);

    // A part of unknown length (640 MiB at most) goes through a temporary
    // file, never into memory whole.
    const int64_t part = int64_t{17} << 20;
    PatternSource pattern(part + 5);
    // Forwards Read and hides ReadAt and Seek, so the upload cannot read the pattern by position
    // and has to treat it as a plain stream.
    struct Sequential final : io::Reader {
        io::Reader* r;
        io::ReadResult Read(std::span<uint8_t> p) override { return r->Read(p); }
    } seq;
    seq.r = &pattern;
    r = c_->PutObject("upb", "spooled", seq, -1, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // The caller gave -1, so this total can only come from counting the bytes read: 17 MiB and 5,
    // or 17825797.
    EXPECT_EQ(*r, part + 5);
    PatternSource again(part + 5);
    EXPECT_EQ(readBackMD5("spooled"), md5Hex(again));
}

TEST_F(UploadAgainstServer, AFailedUploadLeavesNoUploadBehind) {
    const int64_t size = (int64_t{5} << 20) * 3;
    // Part 2 covers offsets 5242880 to 10485759, and the source fails at 5242890, when the upload
    // is already under way.
    PatternSource src(size, (int64_t{5} << 20) + 10);  // inside part 2
    PutObjectOptions o;
    o.PartSize = 5 << 20;
    auto r = c_->PutObject("upb", "failing", src, size, o);
    ASSERT_FALSE(r.ok());
    size_t left = 0;
    // Asks the server itself for unfinished uploads under this key. An upload that was started but
    // not aborted would be listed here and keep its parts stored.
    auto ch = c_->ListIncompleteUploads("upb", "failing", true, nullptr);
    while (auto e = ch->Recv()) {
        ASSERT_FALSE(e->Err) << e->Err.Message();
        left++;
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(ToErrorResponse(c_->StatObject("upb", "failing", {}).err()).Code, "NoSuchKey");
}

TEST_F(UploadAgainstServer, FPutObjectTakesTheTypeOfTheExtension) {
    testutil::TempDir dir;
    const std::string path = dir.path() + "/photo.JPG";
    // The temporary stream is closed at the end of this statement, so the 20 bytes are on disk
    // before the upload opens the file. They are plain text, so the type checked below can only
    // come from the name, whose extension is in upper case.
    std::ofstream(path) << "not really a picture";
    auto r = c_->FPutObject("upb", "photo", path, {});
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(*r, 20);
    auto st = c_->StatObject("upb", "photo", {});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->ContentType, "image/jpeg");
}

TEST_F(UploadAgainstServer, PresignedURLsWorkWithCurlAndEqualBotocores) {
    io::StringReader body("presigned body");
    Core core(c_);
    // The key holds a slash, which must stay a path separator, and a space, which must be encoded
    // the same way in the URL and in the signature.
    ASSERT_TRUE(core.PutObject("upb", "dir/pre signed", &body, 14, "", "", {}, nullptr).ok());
    auto get = c_->PresignedGetObject("upb", "dir/pre signed", std::chrono::seconds(600), {});
    ASSERT_TRUE(get.ok()) << get.err().Message();
    // The single quotes keep the shell from splitting the URL at "&", and --noproxy sends curl
    // straight to the local server whatever proxy the environment sets.
    EXPECT_EQ(run("curl -s --noproxy '*' '" + get->String() + "'"), "presigned body");

    auto put = c_->PresignedPutObject("upb", "via-curl", std::chrono::seconds(600));
    ASSERT_TRUE(put.ok());
    testutil::TempDir dir;
    std::ofstream(dir.path() + "/data") << "curl-data";
    // With -T curl sends a PUT. The body is thrown away and the status code printed, so the output
    // is exactly "200" on success.
    EXPECT_EQ(run("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -T " + dir.path() + "/data '" +
                  put->String() + "'"),
              "200");
    EXPECT_EQ(readBackMD5("via-curl"), HexEncode(MD5Sum(std::string_view("curl-data"))));

    // The skip comes after the curl checks, so those have already run on a machine without
    // botocore.
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/botocore")) GTEST_SKIP() << "no python3-botocore";
    const std::string script = std::string(std::getenv("VOREX_SOURCE_DIR") ? std::getenv("VOREX_SOURCE_DIR") : ".") + "/tests/s3client/presign_botocore.py";
    // The script gets the URL made above along with the same address, keys and 600 seconds,
    // because a signature can only agree if its inputs do.
    std::string theirs = run("/usr/bin/python3 " + script + " '" + get->String() + "' http://" + addr_ + " " +
                             kServerAccess + " " + kServerSecret + " 600");
    while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
    // The same URL, signature included; botocore does not sort its query.
    auto parsed = ParseURL(theirs);
    ASSERT_TRUE(parsed.ok()) << theirs;
    EXPECT_EQ(parsed->Scheme + "://" + parsed->Host + parsed->EscapedPath(), get->Scheme + "://" + get->Host + get->EscapedPath());
    // Splits the query at "&" and sorts the pieces. For "b&a" the loop takes "b" at 0 and "a" at
    // 2, then stops because at has become 4, past the size of 3.
    auto sorted = [](const std::string& q) {
        std::vector<std::string> kv;
        for (size_t at = 0; at <= q.size();) {
            size_t amp = q.find('&', at);
            if (amp == std::string::npos) amp = q.size();
            kv.push_back(q.substr(at, amp - at));
            at = amp + 1;
        }
        std::sort(kv.begin(), kv.end());
        return kv;
    };
    EXPECT_EQ(sorted(parsed->RawQuery), sorted(get->RawQuery));
    // Two queries that both lacked a signature would also compare equal, so its presence is
    // checked separately.
    EXPECT_NE(get->RawQuery.find("X-Amz-Signature="), std::string::npos);
}

TEST_F(UploadAgainstServer, APostPolicyFormUploadsThroughTheServer) {
    PostPolicy p;
    ASSERT_FALSE(p.SetExpires(UTCNow().Add(std::chrono::minutes(10))));
    ASSERT_FALSE(p.SetBucket("upb"));
    ASSERT_FALSE(p.SetKey("from-form"));
    // The 9 bytes uploaded below lie within this range.
    ASSERT_FALSE(p.SetContentLengthRange(1, 1000));
    auto r = c_->PresignedPostPolicy(p);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    testutil::TempDir dir;
    std::ofstream(dir.path() + "/f.txt") << "form data";
    std::string cmd = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}'";
    // Each field of the signed form is passed on as it is. The file has to come last, because S3
    // ignores form fields that follow it.
    for (const auto& [k, v] : r->formData) cmd += " -F '" + k + "=" + v + "'";
    cmd += " -F 'file=@" + dir.path() + "/f.txt' '" + r->u.String() + "'";
    // S3 answers a form upload with 204 unless the form asks for another status.
    EXPECT_EQ(run(cmd), "204");
    EXPECT_EQ(readBackMD5("from-form"), HexEncode(MD5Sum(std::string_view("form data"))));
}

}  // namespace
}  // namespace vorex::s3client
