/*
 * Checks that records survive Encode followed by Decode, that Decode refuses malformed bytes, and
 * that StreamDecoder pulls successive values out of a reader that splits them at arbitrary points.
 * Decode is given a whole buffer that must hold exactly one value, while StreamDecoder finds the
 * value boundaries itself and reports how the stream ended. A true Error means failure, which is
 * why successful calls sit inside ASSERT_FALSE. TrickleReader plays the network, and
 * sampleFileInfo supplies the record that the round-trip, malformed-input and long-stream tests
 * build on.
 */
#include "cmd/rest/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "cmd/storage/storage_errors.h"
#include "cmd/storage/storage_rest_common.h"

namespace vorex::rest {
namespace {

// Hands its data out in pieces of at most `step` bytes, as a network stream may.
class TrickleReader final : public io::Reader {
public:
    // `end` is what Read reports once the data has run out. The default is a clean end of stream;
    // passing another error imitates a connection that breaks after the last byte.
    TrickleReader(std::vector<uint8_t> data, size_t step, Error end = io::ErrEOF)
        : data_(std::move(data)), step_(step), end_(std::move(end)) {}
    // Data and the end error are not returned together: the last bytes come with an empty Error,
    // and every later call gives zero bytes and end_. With 10 bytes, a step of 7 and a large p,
    // the calls return 7, 3, then {0, end_}.
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (pos_ >= data_.size()) return {0, end_};
        size_t n = std::min({p.size(), step_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
        pos_ += n;
        return {n, {}};
    }

private:
    std::vector<uint8_t> data_;
    size_t step_;
    Error end_;
    size_t pos_ = 0;
};

// The values sit near edges on purpose: a negative size, a name ending in a slash, a time with
// nanoseconds, quotes inside a metadata value, and a second part whose text and sizes are empty or
// zero.
FileInfo sampleFileInfo() {
    FileInfo fi;
    fi.Volume = "bucket";
    fi.Name = "dir/obj/";
    fi.ModTime = Time::FromUnix(1700000000, 123456789);
    fi.Size = -1;
    fi.Mode = ModeDir | 0755;
    fi.Metadata = {{"content-type", "text/plain"}, {"etag", "\"abc\""}};
    fi.Parts = {{1, "part.1", "e1", 5 << 20, 6 << 20}, {2, "part.2", "", 0, 0}};
    fi.Quorum = 8;
    return fi;
}

TEST(Codec, RecordsRoundTrip) {
    FileInfo fi = sampleFileInfo();
    FileInfo got;
    ASSERT_FALSE(Decode(Encode(fi), got));
    EXPECT_EQ(got.Volume, fi.Volume);
    EXPECT_EQ(got.Name, fi.Name);
    EXPECT_EQ(got.ModTime, fi.ModTime);
    EXPECT_EQ(got.Size, fi.Size);
    EXPECT_EQ(got.Mode, fi.Mode);
    EXPECT_EQ(got.Metadata, fi.Metadata);
    EXPECT_EQ(got.Parts, fi.Parts);
    EXPECT_EQ(got.Quorum, fi.Quorum);

    // The first value has all 64 bits set, so passing it through a signed or floating-point number
    // on the way would show up as a mismatch.
    DiskInfo di{~uint64_t{0}, 12345, 0, true};
    DiskInfo gotDi;
    ASSERT_FALSE(Decode(Encode(di), gotDi));
    EXPECT_EQ(gotDi.Total, di.Total);
    EXPECT_EQ(gotDi.Free, di.Free);
    EXPECT_EQ(gotDi.Used, di.Used);
    EXPECT_TRUE(gotDi.RootDisk);

    // The zero time is not the Unix epoch and must survive as itself.
    std::vector<VolInfo> vols = {{"a", Time{}}, {"b", Time::FromUnix(0)}, {"c", Time::FromUnix(-5, 7)}};
    std::vector<VolInfo> gotVols;
    ASSERT_FALSE(Decode(Encode(vols), gotVols));
    ASSERT_EQ(gotVols.size(), 3u);
    EXPECT_TRUE(gotVols[0].Created.IsZero());
    EXPECT_EQ(gotVols[1].Created, Time::FromUnix(0));
    EXPECT_FALSE(gotVols[1].Created.IsZero());
    EXPECT_EQ(gotVols[2].Created, Time::FromUnix(-5, 7));
}

TEST(Codec, EmptyFieldsWithoutStorage) {
    // Fields that never held anything have no storage (a null data pointer);
    // they encode as empty values all the same.
    const std::vector<uint8_t> noBytes;
    // The standard does not promise a null pointer for an empty vector, so this checks that the
    // test really exercises the null case before relying on it.
    ASSERT_EQ(noBytes.data(), nullptr);
    Encoder e;
    e.Bin(noBytes);
    e.Str(std::string_view());
    e.Bin(std::span<const uint8_t>());
    // Each Bin call yields the two bytes c4 00, a marker and a zero length, while the empty Str is
    // the single byte a0 with its length folded in.
    EXPECT_EQ(e.Bytes(), (std::vector<uint8_t>{0xc4, 0x00, 0xa0, 0xc4, 0x00}));

    walkEntry entry;
    ASSERT_EQ(entry.Leaf.data(), nullptr);
    walkEntry back;
    // The target starts out filled so that the test can tell an empty value that was decoded from
    // a field that was merely left alone.
    back.Leaf = {1, 2, 3};
    ASSERT_FALSE(Decode(Encode(entry), back));
    EXPECT_TRUE(back.Leaf.empty());
    EXPECT_TRUE(back.Info.Name.empty());
}

TEST(Codec, ErrorsKeepTheirKind) {
    // The list mixes no error, a fixed value, a typed error and a plain message. The empty entry
    // has to keep its place, or the later errors would shift to the wrong index.
    bulkErrorsResponse in{
        {Error(), errFileNotFound, HashMismatchError("ab12", "cd34"), Error::New("disk is faulty")}};
    bulkErrorsResponse out;
    ASSERT_FALSE(Decode(Encode(in), out));
    ASSERT_EQ(out.Errs.size(), 4u);
    EXPECT_FALSE(out.Errs[0]);
    // A fixed value arrives as its text; the protocol client maps it back.
    EXPECT_EQ(out.Errs[1].Message(), "file not found");
    // The text is equal yet the errors are not, so code receiving decoded errors can't compare
    // them with the fixed values directly.
    EXPECT_NE(out.Errs[1], errFileNotFound);
    const auto* hm = out.Errs[2].As<HashMismatchError>();
    ASSERT_NE(hm, nullptr);
    EXPECT_EQ(hm->Expected, "ab12");
    EXPECT_EQ(hm->Computed, "cd34");
    EXPECT_EQ(out.Errs[3].Message(), "disk is faulty");
    EXPECT_EQ(out.Errs[3].Kind(), "error");
}

TEST(Codec, UnknownFieldsAreSkipped) {
    // A newer sender's record with a field this version does not know.
    Encoder e;
    // The count must match the pairs that follow: Name, Future and Created. The unknown value is a
    // map holding a list, so skipping it means walking nested values, and reading Created
    // afterwards shows that the decoder stopped at the right byte.
    e.MapHeader(3);
    e.Str("Name");
    e.Str("vol");
    e.Str("Future");
    e.MapHeader(1);
    e.Str("x");
    e.ArrayHeader(2);
    e.Int(-1);
    e.Bool(true);
    e.Str("Created");
    e.TimeValue(Time::FromUnix(10));
    VolInfo v;
    ASSERT_FALSE(Decode(e.Bytes(), v));
    EXPECT_EQ(v.Name, "vol");
    EXPECT_EQ(v.Created, Time::FromUnix(10));
}

TEST(Codec, MalformedInputIsRefused) {
    auto good = Encode(sampleFileInfo());
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // The cuts cover empty input, a lone first byte, a break in the middle and a record lacking
    // just its final byte.
    for (size_t cut : {size_t{0}, size_t{1}, good.size() / 2, good.size() - 1}) {
        cases.push_back(
            {"cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut)});
    }
    auto trailing = good;
    // The added byte is a complete value by itself, so the refusal comes from something following
    // the record, not from a broken encoding.
    trailing.push_back(0xc0);
    cases.push_back({"trailing bytes", trailing});
    {
        Encoder e;  // a list that claims far more entries than bytes follow
        e.MapHeader(1);
        e.Str("Parts");
        // The header claims 4294967295 entries and none follow. Reserving room by that count
        // before looking at the remaining bytes would ask for an enormous allocation.
        e.ArrayHeader(0xffffffffu);
        cases.push_back({"list count lie", e.Take()});
    }
    {
        Encoder e;  // a field of the wrong kind
        e.MapHeader(1);
        e.Str("Size");
        e.Str("12");
        cases.push_back({"wrong kind", e.Take()});
    }
    {
        Encoder e;  // a value that does not fit the field
        e.MapHeader(1);
        e.Str("Quorum");
        // The number is 1099511627776, a well-formed integer whose low 32 bits are all zero.
        // Narrowing it to 32 bits without a range check would quietly store 0.
        e.Uint(uint64_t{1} << 40);
        cases.push_back({"out of range", e.Take()});
    }
    {
        Encoder e;  // a string header claiming more bytes than there are
        e.MapHeader(1);
        e.Str("Name");
        auto b = e.Take();
        b.push_back(0xdb);  // str32
        // The length is big-endian, so these four bytes claim 2147483647 characters while one
        // follows.
        for (uint8_t x : {0x7f, 0xff, 0xff, 0xff}) b.push_back(x);
        b.push_back('a');
        cases.push_back({"string length lie", b});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfo fi;
        Error err = Decode(c.bytes, fi);
        ASSERT_TRUE(err);
        EXPECT_NE(err.As<DecodeError>(), nullptr) << err.Message();
    }
}

TEST(StreamDecoder, ReadsValuesAsTheyArrive) {
    std::vector<uint8_t> stream;
    std::vector<FileInfo> sent;
    for (int i = 0; i < 50; i++) {
        FileInfo fi = sampleFileInfo();
        fi.Name = "obj-" + std::to_string(i);
        // The padding grows from 0 to 34300 characters.
        fi.Metadata["pad"] = std::string(static_cast<size_t>(i * 700), 'x');  // crosses buffer sizes
        // Records are joined without separators, so bytes read past the end of one value have to
        // be kept for the next call.
        auto b = Encode(fi);
        stream.insert(stream.end(), b.begin(), b.end());
        sent.push_back(fi);
    }
    // One byte at a time forces a wait inside every multi-byte item, 7 drifts across record
    // boundaries, and 100000 lets a single read deliver as much as the caller's buffer takes.
    for (size_t step : {size_t{1}, size_t{7}, size_t{100000}}) {
        SCOPED_TRACE("step " + std::to_string(step));
        TrickleReader r(stream, step);
        StreamDecoder dec(r);
        for (const auto& want : sent) {
            FileInfo got;
            ASSERT_FALSE(dec.Next(got));
            EXPECT_EQ(got.Name, want.Name);
            EXPECT_EQ(got.Metadata, want.Metadata);
        }
        FileInfo extra;
        EXPECT_EQ(dec.Next(extra), io::ErrEOF);
    }
}

TEST(StreamDecoder, EndsAndFailures) {
    auto one = Encode(VolInfo{"v", Time::FromUnix(1)});
    struct Case {
        std::string name;
        std::vector<uint8_t> data;
        Error end;
        Error want;  // of the first Next
    };
    // Dropping one byte leaves a value that has begun but can't be finished. The same bytes then
    // give ErrUnexpectedEOF after a plain end of stream, but the reader's own error unchanged
    // after a failure.
    std::vector<uint8_t> cut(one.begin(), one.end() - 1);
    Error reset = Error::New("connection reset");
    const Case cases[] = {
        {"empty", {}, io::ErrEOF, io::ErrEOF},
        {"inside a value", cut, io::ErrEOF, io::ErrUnexpectedEOF},
        {"stream failure", cut, reset, reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrickleReader r(c.data, 3, c.end);
        StreamDecoder dec(r);
        VolInfo v;
        EXPECT_EQ(dec.Next(v), c.want);
    }

    // A value may not grow beyond the decoder's maximum.
    std::vector<uint8_t> big = Encode(std::string(5000, 'z'));
    TrickleReader r(big, 512);
    // The limit is 1024 bytes and the string alone has 5000, so Next gives up with its own error
    // although the reader could supply the rest.
    StreamDecoder dec(r, 1024);
    std::string s;
    EXPECT_EQ(dec.Next(s), errRecordTooLarge);
}

TEST(StreamDecoder, SkipsLeadingSpaces) {
    std::vector<uint8_t> data(3, ' ');
    auto rec = Encode(VerifyFileResp{HashMismatchError("aa", "bb")});
    data.insert(data.end(), rec.begin(), rec.end());
    TrickleReader r(data, 1);
    StreamDecoder dec(r);
    // This has to run before Next, because a space byte is itself a valid small integer in this
    // encoding and would be taken as the value. It must also leave the first byte of the record
    // unread.
    ASSERT_FALSE(dec.SkipLeading(' '));
    VerifyFileResp resp;
    ASSERT_FALSE(dec.Next(resp));
    ASSERT_NE(resp.Err.As<HashMismatchError>(), nullptr);

    TrickleReader onlySpaces(std::vector<uint8_t>(4, ' '), 1);
    StreamDecoder dec2(onlySpaces);
    // With nothing but spaces there is no record to stop at, so the end of the stream surfaces
    // here and not in a later Next.
    EXPECT_EQ(dec2.SkipLeading(' '), io::ErrEOF);
}

}  // namespace
}  // namespace vorex::rest
