// The batched walk that a drive without one of its own gets: a feeder that
// packs the entries of the drive's one-entry Walk into batches.
#include "cmd/storage/storage_interface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/storage/storage_rest_test_util.h"

namespace vorex::testing {
namespace {

// A drive whose one-entry walk the test feeds.
class FedWalkDrive : public FakeDrive {
public:
    Result<WalkResults> Walk(const std::string&, const std::string&, const std::string&, bool,
                             const std::string&, readMetadataFunc, std::shared_ptr<Signal>) override {
        return entries;
    }

    const WalkResults entries = MakeChan<FileInfo>(0);
};

FileInfo entry(const std::string& name) {
    FileInfo fi;
    fi.Volume = "vol";
    fi.Name = name;
    return fi;
}

std::vector<std::string> names(const std::optional<std::vector<FileInfo>>& batch) {
    std::vector<std::string> out;
    if (batch) {
        for (const auto& fi : *batch) out.push_back(fi.Name);
    }
    return out;
}

// While the reader has batches still to take, the batch being made waits for
// more of the walk's entries; once the reader waits, it goes with what it has.
TEST(GenericWalkBatches, ABatchGoesAsSoonAsItsReaderWaits) {
    using namespace std::chrono_literals;
    FedWalkDrive drive;
    auto ch = drive.WalkBatches("vol", "", "", true, "xl.json", nullptr, nullptr);
    ASSERT_TRUE(ch.ok()) << ch.err().Message();

    ASSERT_TRUE(drive.entries->SendFor(entry("a"), 10s));
    for (int i = 0; i < 10000 && (*ch)->Len() == 0; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ((*ch)->Len(), 1u) << "the first batch was not queued";
    // The reader is busy: b and c go into one batch, which waits for more.
    ASSERT_TRUE(drive.entries->SendFor(entry("b"), 10s));
    ASSERT_TRUE(drive.entries->SendFor(entry("c"), 10s));

    EXPECT_EQ(names((*ch)->RecvFor(10s)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(names((*ch)->RecvFor(10s)), (std::vector<std::string>{"b", "c"}));
    drive.entries->Close();
    EXPECT_FALSE((*ch)->RecvFor(10s).has_value());
    EXPECT_TRUE((*ch)->IsClosed());
}

}  // namespace
}  // namespace vorex::testing
