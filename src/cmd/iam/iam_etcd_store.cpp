/*
 * Stores identity documents as etcd keys through the config helpers and walks the records below a
 * prefix. The ObjectLayer argument is ignored, so it may be null here. forEachRecord lists the
 * keys, lets etcdKvsToSet fold them into record names and hands each name to the callback.
 */
#include "cmd/iam/iam_etcd_store.h"

#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config/config_etcd.h"
#include "pkg/etcd/client.h"

namespace vorex {
namespace {

class iamEtcdStore final : public IAMStorageAPI {
public:
    explicit iamEtcdStore(std::shared_ptr<etcd::Client> client) : client_(std::move(client)) {}

    bool isEtcd() const override { return true; }

    Result<std::vector<uint8_t>> readDocument(const Context& ctx, ObjectLayer*, const std::string& name) override {
        return readConfigEtcd(ctx, *client_, name);
    }

    Error saveDocument(const Context& ctx, ObjectLayer*, const std::string& name,
                       std::span<const uint8_t> data) override {
        return saveConfigEtcd(ctx, *client_, name, data);
    }

    Error deleteDocument(const Context& ctx, ObjectLayer*, const std::string& name) override {
        return deleteConfigEtcd(ctx, *client_, name);
    }

    Error forEachRecord(const Context& ctx, ObjectLayer*, std::string_view prefix, const IAMRecordFn& fn) override {
        // One deadline covers the listing and every record read and delete.
        auto [dctx, cancel] = WithTimeout(ctx, client_->RequestTimeout());
        auto release = makeScopeGuard(cancel);
        auto resp = client_->GetPrefix(dctx, prefix, true);
        if (!resp.ok()) return etcd::describeFailure(dctx, resp.err(), *client_);
        if (resp->Kvs.empty()) return {};
        for (const auto& name : etcdKvsToSet(prefix, resp->Kvs)) {
            // The callback gets dctx, not ctx, so requests it makes with that context count
            // against the shared deadline. Its first error ends the walk and leaves the later
            // names unvisited.
            if (Error err = fn(dctx, name)) return err;
        }
        return {};
    }

private:
    const std::shared_ptr<etcd::Client> client_;
};

}  // namespace

std::set<std::string> etcdKvsToSet(std::string_view prefix, const std::vector<etcd::KeyValue>& kvs) {
    std::set<std::string> out;
    for (const auto& kv : kvs) {
        std::string_view rest = kv.Key;
        // With prefix "users/", the keys "users/app1/identity.json" and "users/app1/policy.json"
        // both become "app1", which the set keeps once.
        if (HasPrefix(rest, prefix)) rest.remove_prefix(prefix.size());
        out.insert(PathClean(PathDir(rest)));
    }
    return out;
}

std::shared_ptr<IAMStorageAPI> newIAMEtcdStore(std::shared_ptr<etcd::Client> client) {
    return std::make_shared<iamEtcdStore>(std::move(client));
}

}  // namespace vorex
