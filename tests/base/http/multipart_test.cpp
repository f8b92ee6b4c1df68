/*
 * Checks multipart parsing from the header value up to the whole form, with bodies held in memory.
 * A media type is parsed alone first, since it yields the boundary that a MultipartReader needs.
 * ReadFormUntilFile then pulls parts from that reader, collects the plain values and stops at the
 * file, whose content is still unread in the source. File, reader and source therefore share one
 * position: the file has to be read before the next part is asked for. The last tests cover size
 * and failure, with a body streamed from a generator and inputs that must each give one particular
 * error.
 */
#include "base/http/multipart.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes_reader.h"
#include "base/http/test_util.h"

namespace vorex::http {
namespace {

// Type and parameter names come back in lower case while values keep theirs, so `name=a; NAME=b`
// is a duplicate and fails. A trailing semicolon is accepted, but a parameter without `=` or with
// an unclosed quote is not. The `filename*` form is stored under plain `filename` after
// percent-decoding: `%C3%AF` becomes the two bytes C3 AF.
TEST(ParseMediaType, Table) {
    struct Case {
        const char* in;
        bool ok;
        const char* type;
        std::map<std::string, std::string> params;
    } cases[] = {
        {"text/plain", true, "text/plain", {}},
        {"Multipart/Form-Data; boundary=abc", true, "multipart/form-data", {{"boundary", "abc"}}},
        {"form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"",
         true,
         "form-data",
         {{"name", "file"}, {"filename", "a \"b\".txt"}}},
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt",
         true,
         "attachment",
         {{"filename", "na\xc3\xafve file.txt"}}},
        {"form-data; name=a;", true, "form-data", {{"name", "a"}}},
        {"", false, "", {}},
        {"text/", false, "", {}},
        {"form-data; name", false, "", {}},
        {"form-data; name=\"open", false, "", {}},
        {"form-data; name=a; NAME=b", false, "", {}},
        {"form-data; filename*=latin9''x", false, "", {}},
    };
    for (const auto& c : cases) {
        auto mt = ParseMediaType(c.in);
        EXPECT_EQ(mt.ok(), c.ok) << c.in;
        // A wrong outcome has been reported by the check above; skipping here keeps a failed
        // result from being dereferenced.
        if (!mt.ok() || !c.ok) continue;
        EXPECT_EQ(mt->Type, c.type) << c.in;
        EXPECT_EQ(mt->Params, c.params) << c.in;
    }
    // Dashes in the parameter belong to the boundary itself. The two that open a delimiter line
    // come on top of them.
    EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=----x"), "----x");
    EXPECT_FALSE(MultipartBoundary("application/xml").ok());
    EXPECT_FALSE(MultipartBoundary("multipart/form-data").ok());
}

// Hands out one byte per read, to reach every buffer edge.
class OneByteReader final : public io::Reader {
public:
    explicit OneByteReader(io::Reader& r) : r_(r) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        // The minimum keeps an empty span empty, as `first(1)` on it would be out of range.
        return r_.Read(p.first(std::min<size_t>(1, p.size())));
    }

private:
    // Not owned: the wrapped reader must outlive this one, and both advance the same position.
    io::Reader& r_;
};

const std::string kBoundary = "XyZ123";
// Five parts, with near misses in their content. `--XyZ123-not-a-boundary` has the whole delimiter
// but goes on with other text, and `--XyZ12 almost` differs at the last character; both must
// survive as data.
std::string formBody() {
    return "preamble to ignore\r\n"
           "--XyZ123\r\n"
           "Content-Disposition: form-data; name=\"key\"\r\n\r\n"
           "photos/${filename}\r\n"
           "--XyZ123   \r\n"  // transport padding
           "content-disposition: form-data; name=\"Policy\"\r\n\r\n"
           "eyJ\r\n--XyZ123-not-a-boundary\r\n"
           "--XyZ123\r\n"
           "Content-Disposition: form-data; name=\"unnamed-file\"; filename=\"\"\r\n\r\n"
           "no file chosen\r\n"
           "--XyZ123\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\n"
           "line1\r\n--XyZ12 almost\r\n\r\nend"
           "\r\n--XyZ123\r\n"
           "Content-Disposition: form-data; name=\"after\"\r\n\r\n"
           "late\r\n"
           "--XyZ123--\r\nepilogue";
}

TEST(MultipartReader, FormFieldsThenTheFileAsAStream) {
    for (bool oneByte : {false, true}) {
        io::StringReader src(formBody());
        OneByteReader slow(src);
        // The cast gives both branches a common type; the two reader classes don't convert to each
        // other.
        io::Reader& in = oneByte ? static_cast<io::Reader&>(slow) : src;
        MultipartReader mr(in, kBoundary);
        auto form = ReadFormUntilFile(mr);
        ASSERT_TRUE(form.ok()) << form.err().Message();
        EXPECT_EQ(form->Values["key"], std::vector<std::string>{"photos/${filename}"});
        EXPECT_EQ(form->Values["Policy"], std::vector<std::string>{"eyJ\r\n--XyZ123-not-a-boundary"});
        // An empty file name doesn't make a part the file, so reading goes on past it.
        EXPECT_EQ(form->Values["unnamed-file"], std::vector<std::string>{"no file chosen"});
        ASSERT_TRUE(form->File);
        EXPECT_EQ(form->File->FormName(), "file");
        // Only the last path element is kept of the `dir/a.txt` that was sent.
        EXPECT_EQ(form->File->FileName(), "a.txt");
        EXPECT_EQ(form->File->Header().Get("content-type"), "text/plain");
        auto content = io::ReadAll(*form->File);
        ASSERT_TRUE(content.ok());
        EXPECT_EQ(std::string(content->begin(), content->end()), "line1\r\n--XyZ12 almost\r\n\r\nend");
        // The parts after the file are still there for whoever wants them.
        auto next = mr.NextPart();
        ASSERT_TRUE(next.ok());
        EXPECT_EQ((*next)->FormName(), "after");
        auto late = io::ReadAll(**next);
        EXPECT_EQ(std::string(late->begin(), late->end()), "late");
        EXPECT_EQ(mr.NextPart().err(), io::ErrEOF);
        // The end is sticky: asking again gives the same error and doesn't run into the epilogue.
        EXPECT_EQ(mr.NextPart().err(), io::ErrEOF);
    }
}

// With a file field named, a file name on any other part does not end the
// fields: that part is read as one.
TEST(MultipartReader, OnlyTheNamedFieldIsTheFile) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"key\"; filename=\"k.txt\"\r\n\r\nphotos/k\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"FILE\"; filename=\"a.bin\"\r\n\r\ndata\r\n"
        "--b--\r\n";
    io::StringReader src(body);
    MultipartReader mr(src, "b");
    // The field name matches without regard to case, so `file` selects the part called `FILE`.
    auto form = ReadFormUntilFile(mr, {}, "file");
    ASSERT_TRUE(form.ok()) << form.err().Message();
    EXPECT_EQ(form->Values["key"], std::vector<std::string>{"photos/k"});
    ASSERT_TRUE(form->File);
    EXPECT_EQ(form->File->FormName(), "FILE");
    auto content = io::ReadAll(*form->File);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(std::string(content->begin(), content->end()), "data");

    // Without a file field named, the first part with a file name is the file.
    io::StringReader again(body);
    // Needs a fresh source, as the first reader has already consumed the other one.
    MultipartReader first(again, "b");
    auto any = ReadFormUntilFile(first);
    ASSERT_TRUE(any.ok());
    ASSERT_TRUE(any->File);
    EXPECT_EQ(any->File->FormName(), "key");
}

TEST(MultipartReader, UnreadPartsAreSkippedAndInvalidated) {
    io::StringReader src(formBody());
    MultipartReader mr(src, kBoundary);
    auto first = mr.NextPart();
    ASSERT_TRUE(first.ok());
    auto second = mr.NextPart();
    ASSERT_TRUE(second.ok());
    uint8_t b[4];
    // Moving on closes the earlier part, so a late read fails instead of returning bytes of its
    // successor.
    EXPECT_EQ((*first)->Read(b).err, io::ErrClosedPipe);
    EXPECT_EQ((*second)->FormName(), "Policy");
    // Two parts are already taken; the loop adds the remaining three.
    int parts = 2;
    while (mr.NextPart().ok()) ++parts;
    EXPECT_EQ(parts, 5);
}

TEST(MultipartReader, LargeFileStreams) {
    const int64_t n = 5 << 20;
    io::StringReader head("--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n");
    testing::PatternReader data(n, 7777);
    io::StringReader tail("\r\n--b--\r\n");
    // Holds pointers, so the three pieces must outlive it. Their joins put the headers, the
    // content and the closing delimiter in separate readers.
    io::MultiReader body(std::vector<io::Reader*>{&head, &data, &tail});
    MultipartReader mr(body, "b");
    auto form = ReadFormUntilFile(mr);
    ASSERT_TRUE(form.ok());
    ASSERT_TRUE(form->File);
    testing::PatternChecker check;
    auto c = io::Copy(check, *form->File);
    EXPECT_FALSE(c.err);
    // An exact count shows that the line break before the closing delimiter isn't delivered as
    // file content.
    EXPECT_EQ(check.n, n);
    EXPECT_EQ(check.firstBad, -1);
}

// Limits are chosen so that just one can trip. A value of 2000 bytes breaks the 1000 per value,
// far below the 1 MiB total; two of 600 each pass alone but make 1200 against a total of 1000;
// three empty parts add no bytes and exceed only the count of 2.
TEST(MultipartReader, Errors) {
    struct Case {
        const char* name;
        std::string body;
        FormLimits limits;
        Error want;
    } cases[] = {
        {"no closing boundary",
         "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",
         {},
         ErrMultipartMalformed},
        {"no boundary at all", "just text", {}, ErrMultipartMalformed},
        {"header without colon", "--b\r\nbroken header\r\n\r\nx\r\n--b--", {}, ErrMultipartMalformed},
        {"header too large",
         "--b\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--b--",
         {},
         ErrMultipartHeaderTooLarge},
        {"value too large",
         "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(2000, 'v') + "\r\n--b--",
         FormLimits{1000, 1 << 20, 10}, ErrFormValueTooLarge},
        {"values too large together",
         "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(600, 'v') +
             "\r\n--b\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n" + std::string(600, 'v') +
             "\r\n--b--",
         FormLimits{1000, 1000, 10}, ErrFormTooLarge},
        {"too many parts", "--b\r\n\r\n\r\n--b\r\n\r\n\r\n--b\r\n\r\n\r\n--b--", FormLimits{10, 10, 2},
         ErrFormTooLarge},
    };
    for (const auto& c : cases) {
        io::StringReader src(c.body);
        MultipartReader mr(src, "b");
        auto form = ReadFormUntilFile(mr, c.limits);
        // Stops the test on an unexpected success, since there would be no error to compare below.
        ASSERT_FALSE(form.ok()) << c.name;
        EXPECT_EQ(form.err(), c.want) << c.name << ": " << form.err().Message();
    }
}

}  // namespace
}  // namespace vorex::http
