// Small server records kept as etcd keys: get, put and delete of one key,
// each under its own deadline derived from the caller's context (the client's
// RequestTimeout, 30 seconds unless configured otherwise).
//
// Failures come back as one of two texts naming the configured endpoints:
// "etcd setup is unreachable, please check your endpoints [...]" when the
// request ran out of time, "unexpected error <text> returned by etcd setup,
// please check your endpoints [...]" otherwise.
//
// Thread safety: safe from any task.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace vorex {

namespace etcd {
class Client;
}

// A record that does not exist (or, in the meta bucket, is empty).
inline const Error errConfigFileNotFound = Error::New("config file not found");

// The value stored under exactly `key`; errConfigFileNotFound when none is.
Result<std::vector<uint8_t>> readConfigEtcd(const Context& ctx, etcd::Client& client, std::string_view key);
Error saveConfigEtcd(const Context& ctx, etcd::Client& client, std::string_view key, std::span<const uint8_t> data);
Error deleteConfigEtcd(const Context& ctx, etcd::Client& client, std::string_view key);

}  // namespace vorex
