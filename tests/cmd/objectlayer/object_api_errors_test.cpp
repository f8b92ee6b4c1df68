/*
 * Checks the object layer's errors and the step that turns drive and stream errors into them. The
 * first tests build typed errors and look at their text, kind and stored fields. The mapping tests
 * then pass a low-level error with a list of names (bucket, object, upload ID) and check which
 * typed error comes out, or that the input comes back unchanged. How many names are given decides
 * part of the outcome, since an error that needs an object can't be built from a bucket alone. The
 * last test feeds a real failed read through the mapping.
 */
#include "cmd/objectlayer/object_api_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes_reader.h"
#include "base/io.h"
#include "cmd/storage/storage_errors.h"
#include "pkg/hash/reader.h"

namespace vorex {
namespace {

// Pins the exact message and kind of each error. The texts are compared in full, so a change of
// wording, spacing or punctuation in an error has to be made here too.
TEST(ObjectAPIErrors, Messages) {
    struct Case {
        Error err;
        std::string kind;
        std::string message;
    };
    // Some messages are derived from the arguments. ParentIsObject prints the parent of the
    // object's path, so "x/y/z" shows as b/x/y, and "z", which has no slash, shows as b/. with a
    // dot. InvalidRange prints its numbers as they are, even negative ones. The two plain error
    // values at the end have no type of their own and report the kind "error".
    const Case cases[] = {
        {SignatureDoesNotMatch(), "SignatureDoesNotMatch",
         "The request signature we calculated does not match the signature you provided. Check your key and "
         "signing method."},
        {StorageFull(), "StorageFull", "Storage reached its minimum free disk threshold."},
        {SlowDown(), "SlowDown", "Please reduce your request rate"},
        {InsufficientReadQuorum(), "InsufficientReadQuorum",
         "Storage resources are insufficient for the read operation."},
        {InsufficientWriteQuorum(), "InsufficientWriteQuorum",
         "Storage resources are insufficient for the write operation."},
        {BucketNotFound("b"), "BucketNotFound", "Bucket not found: b"},
        {BucketAlreadyExists("b"), "BucketAlreadyExists",
         "The requested bucket name is not available. The bucket namespace is shared by all users of the "
         "system. "
         "Please select a different name and try again."},
        {BucketAlreadyOwnedByYou("b"), "BucketAlreadyOwnedByYou", "Bucket already owned by you: b"},
        {BucketNotEmpty("b"), "BucketNotEmpty", "Bucket not empty: b"},
        {ObjectNotFound("b", "o/p"), "ObjectNotFound", "Object not found: b#o/p"},
        {ObjectAlreadyExists("b", "o"), "ObjectAlreadyExists", "Object: b#o already exists"},
        {ObjectExistsAsDirectory("b", "o"), "ObjectExistsAsDirectory", "Object exists on : b as directory o"},
        {PrefixAccessDenied("b", "o"), "PrefixAccessDenied", "Prefix access is denied: b/o"},
        {ParentIsObject("b", "x/y/z"), "ParentIsObject", "Parent is object b/x/y"},
        {ParentIsObject("b", "z"), "ParentIsObject", "Parent is object b/."},
        {BucketExists("b"), "BucketExists", "Bucket exists: b"},
        {UnsupportedDelimiter("|"), "UnsupportedDelimiter",
         "delimiter '|' is not supported. Only '/' is supported"},
        {InvalidUploadIDKeyCombination("u", "k/"), "InvalidUploadIDKeyCombination",
         "Invalid combination of uploadID marker 'u' and marker 'k/'"},
        {InvalidMarkerPrefixCombination("m", "p"), "InvalidMarkerPrefixCombination",
         "Invalid combination of marker 'm' and prefix 'p'"},
        {BucketPolicyNotFound("b"), "BucketPolicyNotFound", "No bucket policy found for bucket: b"},
        {BucketNameInvalid("B"), "BucketNameInvalid", "Bucket name invalid: B"},
        {ObjectNameInvalid("b", "o"), "ObjectNameInvalid", "Object name invalid: b#o"},
        {AllAccessDisabled("b", "o"), "AllAccessDisabled", "All access to this object has been disabled"},
        {IncompleteBody("b", "o"), "IncompleteBody", "b#ohas incomplete body"},
        {IncompleteBody(), "IncompleteBody", "#has incomplete body"},
        {InvalidRange(10, 20, 5), "InvalidRange",
         "The requested range \"bytes 10-20/5\" is not satisfiable."},
        {InvalidRange(-1, -2, 0), "InvalidRange",
         "The requested range \"bytes -1--2/0\" is not satisfiable."},
        {ObjectTooLarge("b", "o"), "ObjectTooLarge", "size of the object greater than what is allowed(5G)"},
        {ObjectTooSmall("b", "o"), "ObjectTooSmall", "size of the object less than what is expected"},
        {OperationTimedOut("/a/b"), "OperationTimedOut", "Operation timed out: /a/b"},
        {MalformedUploadID("u"), "MalformedUploadID", "Malformed upload id u"},
        {InvalidUploadID("b", "o", "u"), "InvalidUploadID", "Invalid upload id u"},
        {InvalidPart(3, "e1", "e2"), "InvalidPart",
         "Specified part could not be found. PartNumber 3, Expected e1, got e2"},
        {PartTooSmall(100, 2, "etag"), "PartTooSmall", "Part size for 2 should be at least 5MB"},
        {PartTooBig(), "PartTooBig", "Part size bigger than the allowed limit"},
        {InvalidETag(), "InvalidETag", "etag of the object has changed"},
        {NotImplemented(), "NotImplemented", "Not Implemented"},
        {UnsupportedMetadata(), "UnsupportedMetadata", "Unsupported headers in Metadata"},
        {BackendDown(), "BackendDown", "Backend down"},
        {PreConditionFailed(), "PreConditionFailed",
         "At least one of the pre-conditions you specified did not hold"},
        {errDataTooLarge, "error", "Object size larger than allowed limit"},
        {errDataTooSmall, "error", "Object size smaller than expected"},
    };
    for (const auto& c : cases) {
        // The kind is added to the failure output because rows have no name of their own.
        EXPECT_EQ(c.err.Message(), c.message) << c.kind;
        EXPECT_EQ(c.err.Kind(), c.kind);
    }
}

TEST(ObjectAPIErrors, FieldsAreKept) {
    Error e = BucketNotFound("b");
    // As gives a pointer, null when the error isn't of the asked type. The error is kept in a
    // named variable while the pointer is in use.
    const auto* bnf = e.As<BucketNotFound>();
    ASSERT_NE(bnf, nullptr);
    EXPECT_EQ(bnf->Bucket, "b");
    EXPECT_EQ(bnf->Object, "");
    // A bucket error can also be asked for as the general type that carries the names, but not as
    // a sibling type such as the object one below.
    EXPECT_NE(e.As<GenericError>(), nullptr);
    EXPECT_EQ(e.As<ObjectNotFound>(), nullptr);

    // The arguments are size, number and ETag, in that order. The first two are both numbers, so
    // swapping them would still compile; the different values 1024 and 7 catch it.
    Error p = PartTooSmall(1024, 7, "abc");
    const auto* pts = p.As<PartTooSmall>();
    ASSERT_NE(pts, nullptr);
    EXPECT_EQ(pts->PartSize, 1024);
    EXPECT_EQ(pts->PartNumber, 7);
    EXPECT_EQ(pts->PartETag, "abc");
}

// What a mapped error must be: its kind and the names it carries.
struct Mapped {
    // Returns true if the mapped error is the expected one. The std::function wrapper lets lambdas
    // with different captures share one table column.
    std::function<bool(const Error&)> check;
};

// Expects type T with exactly these names. The object defaults to empty, so a bucket-only
// expectation also checks that no object name slipped in: with the names b, o, u, a missing volume
// must still carry just "b".
template <class T>
Mapped isGeneric(std::string bucket, std::string object = "") {
    // The names are captured by copy because the parameters are gone by the time the table calls
    // the check.
    return {[=](const Error& e) {
        const auto* t = e.As<T>();
        return t != nullptr && t->Bucket == bucket && t->Object == object;
    }};
}
// For errors that carry no names: the type alone decides.
template <class T>
Mapped isPlain() {
    return {[](const Error& e) { return e.As<T>() != nullptr; }};
}
// Expects the input error itself to come back, which is how an unmapped case shows. The wanted
// error is copied into the check so that it stays valid after the call.
Mapped isSame(const Error& want) {
    return {[want](const Error& e) { return e == want; }};
}

// Runs each low-level error with different numbers of names. Volume errors need at least a bucket,
// and errors about a file or an object need both names. Disk, open-file, quorum and short-stream
// errors map without any.
TEST(ObjectAPIErrors, ToObjectErr) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Error err;
        Names names;
        Mapped want;
    };
    // The missing file depends most on the count: one name or none leaves it as it is, two give
    // ObjectNotFound, three give InvalidUploadID with the third name as upload ID, and four leave
    // it unchanged again. Short-stream errors become IncompleteBody with empty names, even when
    // bucket and object were passed.
    const Case cases[] = {
        {"volume not found", errVolumeNotFound, {"b"}, isGeneric<BucketNotFound>("b")},
        {"volume not found, no names", errVolumeNotFound, {}, isSame(errVolumeNotFound)},
        {"volume not found, three names", errVolumeNotFound, {"b", "o", "u"}, isGeneric<BucketNotFound>("b")},
        {"volume not empty", errVolumeNotEmpty, {"b"}, isGeneric<BucketNotEmpty>("b")},
        {"volume not empty, no names", errVolumeNotEmpty, {}, isSame(errVolumeNotEmpty)},
        {"volume exists", errVolumeExists, {"b", "o"}, isGeneric<BucketExists>("b")},
        {"volume exists, no names", errVolumeExists, {}, isSame(errVolumeExists)},
        {"disk full", errDiskFull, {}, isPlain<StorageFull>()},
        {"too many open files", errTooManyOpenFiles, {"b", "o"}, isPlain<SlowDown>()},
        {"file access denied", errFileAccessDenied, {"b", "o"}, isGeneric<PrefixAccessDenied>("b", "o")},
        {"file access denied, bucket only", errFileAccessDenied, {"b"}, isSame(errFileAccessDenied)},
        {"parent is file", errParentIsFile, {"b", "x/y"}, isGeneric<ParentIsObject>("b", "x/y")},
        {"parent is file, bucket only", errParentIsFile, {"b"}, isSame(errParentIsFile)},
        {"not regular file", errNotRegularFile, {"b", "o"}, isGeneric<ObjectExistsAsDirectory>("b", "o")},
        {"not regular file, bucket only", errNotRegularFile, {"b"}, isSame(errNotRegularFile)},
        {"file not found, bucket only", errFileNotFound, {"b"}, isSame(errFileNotFound)},
        {"file not found, no names", errFileNotFound, {}, isSame(errFileNotFound)},
        {"file not found", errFileNotFound, {"b", "o"}, isGeneric<ObjectNotFound>("b", "o")},
        {"file not found with upload", errFileNotFound, {"b", "o", "u"}, {[](const Error& e) {
             const auto* t = e.As<InvalidUploadID>();
             return t && t->Bucket == "b" && t->Object == "o" && t->UploadID == "u" &&
                    e.Message() == "Invalid upload id u";
         }}},
        {"file not found, four names", errFileNotFound, {"b", "o", "u", "x"}, isSame(errFileNotFound)},
        {"file name too long", errFileNameTooLong, {"b", "o"}, isGeneric<ObjectNameInvalid>("b", "o")},
        {"file name too long, bucket only", errFileNameTooLong, {"b"}, isSame(errFileNameTooLong)},
        {"data too large", errDataTooLarge, {"b", "o"}, isGeneric<ObjectTooLarge>("b", "o")},
        {"data too large, bucket only", errDataTooLarge, {"b"}, isSame(errDataTooLarge)},
        {"data too small", errDataTooSmall, {"b", "o", "u"}, isGeneric<ObjectTooSmall>("b", "o")},
        {"data too small, no names", errDataTooSmall, {}, isSame(errDataTooSmall)},
        {"read quorum", errReadQuorum, {"b", "o"}, isPlain<InsufficientReadQuorum>()},
        {"write quorum", errWriteQuorum, {}, isPlain<InsufficientWriteQuorum>()},
        {"unexpected EOF", io::ErrUnexpectedEOF, {"b", "o"}, isGeneric<IncompleteBody>("", "")},
        {"short write", io::ErrShortWrite, {}, isGeneric<IncompleteBody>("", "")},
        {"unmapped drive error", errDiskNotFound, {"b", "o"}, isSame(errDiskNotFound)},
        {"end of stream is not mapped", io::ErrEOF, {"b", "o"}, isSame(io::ErrEOF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The names are a run-time list here, so the test calls the form that takes a vector and
        // not the variadic one. The views point into the table's strings, which outlive the call.
        std::vector<std::string_view> v(c.names.begin(), c.names.end());
        Error got = toObjectErrParams(c.err, v);
        // The row's check decides, and the message of what came out is printed when it says no.
        EXPECT_TRUE(c.want.check(got)) << got.Message();
    }
}

TEST(ObjectAPIErrors, ToObjectErrComparesByIdentity) {
    // No error must stay no error, with or without names, so callers can pass any result through
    // the mapping without testing it first.
    EXPECT_FALSE(toObjectErr(Error()));
    EXPECT_FALSE(toObjectErr(Error(), "b", "o"));
    // Same text, different value: not mapped.
    Error lookalike = Error::New("file not found");
    EXPECT_EQ(toObjectErr(lookalike, "b", "o"), lookalike);
    // A drive error wrapped in another one is not the very value either.
    Error wrapped = Wrap("stat", errFileNotFound);
    EXPECT_EQ(toObjectErr(wrapped, "b", "o"), wrapped);
    // Already an object-layer error: unchanged.
    Error typed = BucketNotFound("b");
    EXPECT_EQ(toObjectErr(typed, "b"), typed);
    // The variadic form passes the names in order.
    const std::string bucket = "bk";
    // Mixes a std::string and a string_view in one call, so the variadic form has to accept
    // different string types side by side.
    EXPECT_NE(toObjectErr(errFileNotFound, bucket, std::string_view("ob")).As<ObjectNotFound>(), nullptr);
    // The result is kept in a variable because the pointer taken from it is read in later
    // statements.
    const Error upErr = toObjectErr(errFileNotFound, "b", "o", "u");
    const auto* up = upErr.As<InvalidUploadID>();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->UploadID, "u");
}

TEST(ObjectAPIErrors, ShortUploadBodyIsIncomplete) {
    // A client that announces 10 bytes and sends 4: the hash reader ends the
    // stream early, and the object layer reports an incomplete body.
    io::StringReader body("abcd");
    // Both size arguments are 10 while the body holds 4 bytes, so the reader runs out 6 bytes
    // early.
    auto r = hash::NewReader(body, 10, "", "", 10, false);
    // Must hold before the double dereference below: the first star takes the value out of the
    // result, the second reaches the reader it holds.
    ASSERT_TRUE(r.ok());
    auto data = io::ReadAll(**r);
    // Reading has to fail and not return the 4 bytes as if they were the whole body.
    ASSERT_FALSE(data.ok());
    Error mapped = toObjectErr(data.err(), "b", "o");
    // Only the final type is checked, not which stream error the reader gave. An ordinary end of
    // stream would not pass, since the mapping leaves that one unchanged.
    EXPECT_NE(mapped.As<IncompleteBody>(), nullptr) << mapped.Message();
}

}  // namespace
}  // namespace vorex
