// The StorageAPI conformance table against a remote drive: a local drive on
// the test's directory, served over loopback by the storage REST server and
// used through the storage REST client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/storage/posix.h"
#include "cmd/storage/storage_conformance.h"
#include "cmd/storage/storage_forwarding.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/storage_rest_test_util.h"

namespace vorex::testing {
namespace {

// The client, holding the server and the served drive for as long as it lives.
class RemoteDrive final : public ForwardingStorage {
public:
    RemoteDrive(std::shared_ptr<StorageAPI> local, std::unique_ptr<StorageRESTHarness> harness,
                std::shared_ptr<storageRESTClient> client)
        : ForwardingStorage(std::move(client)), local_(std::move(local)), harness_(std::move(harness)) {}
    ~RemoteDrive() override {
        // The client goes first (with the wrapper), then the server, then the drive.
        ignoreError(next().Close(), "test");
        harness_.reset();
        ignoreError(local_->Close(), "test");
    }

private:
    std::shared_ptr<StorageAPI> local_;
    std::unique_ptr<StorageRESTHarness> harness_;
};

std::unique_ptr<StorageAPI> remoteDrive(const std::string& dir) {
    PosixOptions po;
    po.isMountPoint = [](const std::string&) { return true; };  // no usage crawler
    auto local = newPosix(dir, po);
    EXPECT_TRUE(local.ok()) << local.err().Message();
    if (!local.ok()) return nullptr;
    std::shared_ptr<StorageAPI> drive(std::move(*local));
    auto harness = std::make_unique<StorageRESTHarness>(std::vector<LocalDrive>{{dir, drive}});

    URL endpoint;
    endpoint.Scheme = "http";
    endpoint.Host = harness->Addr();
    endpoint.Path = dir;
    StorageRESTClientOptions o;
    o.newAuthToken = [] { return newAuthToken(kTestOwner, UTCNow()); };
    o.proxyFromEnvironment = false;
    auto c = newStorageRESTClient(endpoint, o);
    EXPECT_TRUE(c.ok()) << c.err().Message();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->IsOnline()) << (*c)->LastError().Message();
    return std::make_unique<RemoteDrive>(drive, std::move(harness),
                                         std::shared_ptr<storageRESTClient>(std::move(*c)));
}

INSTANTIATE_TEST_SUITE_P(Remote, StorageConformance,
                         ::testing::Values(StorageBackend{"storageREST", remoteDrive, false}), StorageBackendName);

}  // namespace
}  // namespace vorex::testing
