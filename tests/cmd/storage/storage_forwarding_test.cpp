#include "cmd/storage/storage_forwarding.h"

#include <gtest/gtest.h>

#include <memory>

#include "cmd/storage/storage_rest_test_util.h"

namespace vorex::testing {
namespace {

// A drive that knows one volume; everything else fails as FakeDrive does.
class OneVolumeDrive : public FakeDrive {
public:
    Result<VolInfo> StatVol(const std::string& volume) override {
        if (volume != "vol") return errVolumeNotFound;
        VolInfo v;
        v.Name = volume;
        return v;
    }
};

// A fault injector written the way the engine's tests write theirs: one override.
class FullDisk final : public ForwardingStorage {
public:
    using ForwardingStorage::ForwardingStorage;
    Error MakeVol(const std::string&) override { return errDiskFull; }
};

TEST(ForwardingStorage, OverridesOneAndForwardsTheRest) {
    auto inner = std::make_shared<OneVolumeDrive>();
    FullDisk drive(inner);
    EXPECT_EQ(drive.MakeVol("vol"), errDiskFull);
    EXPECT_EQ(drive.String(), "fake");
    EXPECT_TRUE(drive.IsOnline());
    auto st = drive.StatVol("vol");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Name, "vol");
    EXPECT_EQ(drive.StatVol("other").err(), errVolumeNotFound);
    EXPECT_EQ(drive.DeleteVol("vol"), errUnexpected);
    EXPECT_EQ(drive.DeleteFileBulk("vol", {"a"}).err, errUnexpected);
}

}  // namespace
}  // namespace vorex::testing
