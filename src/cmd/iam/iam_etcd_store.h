// The identity records as etcd keys of the same names. Every request is
// bounded by the client's request time-out (30 s); a walk over a prefix
// lists its keys once (keys only) and reads every record under one deadline
// of that length.
//
// Thread safety: stateless besides the shared client; safe from any task.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/iam/iam_store_api.h"

namespace vorex {

namespace etcd {
class Client;
struct KeyValue;
}  // namespace etcd

std::shared_ptr<IAMStorageAPI> newIAMEtcdStore(std::shared_ptr<etcd::Client> client);

// The record names of the keys under `prefix`: each key without the prefix
// and without its last path element (the file), cleaned; each name once, in
// ascending byte order.
std::set<std::string> etcdKvsToSet(std::string_view prefix, const std::vector<etcd::KeyValue>& kvs);

}  // namespace vorex
