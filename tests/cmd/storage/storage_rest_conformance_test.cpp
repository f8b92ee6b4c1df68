// The StorageAPI conformance table against a remote drive: a local drive on
// the test's directory, served over loopback by the storage REST server and
// used through the storage REST client.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/storage/posix.h"
#include "cmd/storage/storage_conformance.h"
#include "cmd/storage/storage_rest_client.h"
#include "cmd/storage/storage_rest_test_util.h"

namespace vorex::testing {
namespace {

// The client, holding the server and the served drive for as long as it lives.
class RemoteDrive final : public StorageAPI {
public:
    RemoteDrive(std::shared_ptr<StorageAPI> local, std::unique_ptr<StorageRESTHarness> harness,
                std::unique_ptr<storageRESTClient> client)
        : local_(std::move(local)), harness_(std::move(harness)), c_(std::move(client)) {}
    ~RemoteDrive() override {
        c_.reset();
        harness_.reset();
        ignoreError(local_->Close(), "test");
    }

    std::string String() const override { return c_->String(); }
    bool IsOnline() const override { return c_->IsOnline(); }
    Error LastError() const override { return c_->LastError(); }
    Result<::vorex::DiskInfo> DiskInfo() override { return c_->DiskInfo(); }
    Error Close() override { return c_->Close(); }
    Error MakeVol(const std::string& v) override { return c_->MakeVol(v); }
    Result<std::vector<VolInfo>> ListVols() override { return c_->ListVols(); }
    Result<VolInfo> StatVol(const std::string& v) override { return c_->StatVol(v); }
    Error DeleteVol(const std::string& v) override { return c_->DeleteVol(v); }
    Result<std::vector<std::string>> ListDir(const std::string& v, const std::string& d, int n,
                                             const std::string& leaf) override {
        return c_->ListDir(v, d, n, leaf);
    }
    Result<WalkResults> Walk(const std::string& v, const std::string& d, const std::string& m, bool rec,
                             const std::string& leaf, readMetadataFunc f,
                             std::shared_ptr<Signal> end) override {
        return c_->Walk(v, d, m, rec, leaf, std::move(f), std::move(end));
    }
    Result<std::vector<uint8_t>> ReadAll(const std::string& v, const std::string& p) override {
        return c_->ReadAll(v, p);
    }
    Result<int64_t> ReadFile(const std::string& v, const std::string& p, int64_t off, std::span<uint8_t> buf,
                             const BitrotVerifier* ver) override {
        return c_->ReadFile(v, p, off, buf, ver);
    }
    Result<std::unique_ptr<io::ReadCloser>> ReadFileStream(const std::string& v, const std::string& p,
                                                           int64_t off, int64_t len) override {
        return c_->ReadFileStream(v, p, off, len);
    }
    Error CreateFile(const std::string& v, const std::string& p, int64_t size, io::Reader& r) override {
        return c_->CreateFile(v, p, size, r);
    }
    Error WriteAll(const std::string& v, const std::string& p, io::Reader& r) override {
        return c_->WriteAll(v, p, r);
    }
    Error AppendFile(const std::string& v, const std::string& p, std::span<const uint8_t> b) override {
        return c_->AppendFile(v, p, b);
    }
    Error RenameFile(const std::string& sv, const std::string& sp, const std::string& dv,
                     const std::string& dp) override {
        return c_->RenameFile(sv, sp, dv, dp);
    }
    Result<FileInfo> StatFile(const std::string& v, const std::string& p) override {
        return c_->StatFile(v, p);
    }
    Error DeleteFile(const std::string& v, const std::string& p) override { return c_->DeleteFile(v, p); }
    DeleteFileBulkResult DeleteFileBulk(const std::string& v,
                                        const std::vector<std::string>& paths) override {
        return c_->DeleteFileBulk(v, paths);
    }
    Error VerifyFile(const std::string& v, const std::string& p, BitrotAlgorithm a,
                     std::span<const uint8_t> sum, int64_t shard) override {
        return c_->VerifyFile(v, p, a, sum, shard);
    }

private:
    std::shared_ptr<StorageAPI> local_;
    std::unique_ptr<StorageRESTHarness> harness_;
    std::unique_ptr<storageRESTClient> c_;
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
    return std::make_unique<RemoteDrive>(drive, std::move(harness), std::move(*c));
}

INSTANTIATE_TEST_SUITE_P(Remote, StorageConformance,
                         ::testing::Values(StorageBackend{"storageREST", remoteDrive}), StorageBackendName);

}  // namespace
}  // namespace vorex::testing
