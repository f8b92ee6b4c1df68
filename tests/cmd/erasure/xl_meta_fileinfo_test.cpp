#include "cmd/erasure/xl_meta_fileinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io.h"

namespace vorex {
namespace {

TEST(ReadMetadata, ObjectRecord) {
    const std::string xl = R"({
        "version": "1.0.1", "format": "xl",
        "stat": {"size": 6291456, "modTime": "2024-02-03T04:05:06.789Z"},
        "erasure": {"algorithm": "orbitwise/reedsolomon/vandermonde", "data": 4, "parity": 2,
                    "blockSize": 10485760, "index": 1, "distribution": [1, 2, 3, 4, 5, 6]},
        "meta": {"etag": "abc", "content-type": "text/plain"},
        "parts": [{"number": 1, "name": "part.1", "etag": "e1", "size": 5242880, "actualSize": 5242880},
                  {"number": 2, "name": "part.2", "etag": "e2", "size": 1048576, "actualSize": 2000000}]
    })";
    FileInfo fi = readMetadata(io::AsBytes(xl), "bucket", "dir/obj");
    EXPECT_EQ(fi.Volume, "bucket");
    EXPECT_EQ(fi.Name, "dir/obj");
    EXPECT_EQ(fi.Size, 6291456);
    EXPECT_EQ(fi.ModTime, Time::Date(2024, 2, 3, 4, 5, 6, 789000000));
    EXPECT_EQ(fi.Mode, 0u);
    EXPECT_EQ(fi.Quorum, 4);
    EXPECT_EQ(fi.Metadata,
              (std::map<std::string, std::string>{{"content-type", "text/plain"}, {"etag", "abc"}}));
    ASSERT_EQ(fi.Parts.size(), 2u);
    EXPECT_EQ(fi.Parts[1], (ObjectPartInfo{2, "part.2", "e2", 1048576, 2000000}));
}

TEST(ReadMetadata, UndecodableBytesGiveAnEmptyRecord) {
    for (const std::string& bad :
         {std::string("not json"), std::string("[1,2]"), std::string(R"({"meta":{"a":1}})"),
          std::string(R"({"stat":{"modTime":"yesterday"}})"), std::string(R"({"stat":{"size":"big"}})"),
          // Numbers that do not fit their field.
          std::string(R"({"stat":{"size":1e300}})"), std::string(R"({"stat":{"size":-1e19}})"),
          std::string(R"({"stat":{"size":18446744073709551615}})"),
          std::string(R"({"erasure":{"data":-1e19}})"), std::string(R"({"erasure":{"data":4294967296}})"),
          std::string(R"({"parts":[{"number":1e10}]})"), std::string(R"({"parts":[{"size":1e300}]})"),
          std::string(R"({"parts":[{"actualSize":-1e300}]})"), std::string(R"({"parts":[7]})")}) {
        SCOPED_TRACE(bad);
        FileInfo fi = readMetadata(io::AsBytes(bad), "bucket", "obj");
        EXPECT_TRUE(fi.Volume.empty());
        EXPECT_TRUE(fi.Name.empty());
        EXPECT_EQ(fi.Size, 0);
        EXPECT_TRUE(fi.Metadata.empty());
    }
}

}  // namespace
}  // namespace vorex
