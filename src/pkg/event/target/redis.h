// The settings of a Redis target ("redis" entries of the notify section) and
// their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pkg/net/host.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct RedisArgs {
    bool Enable = false;
    std::string Format;
    net::Host Addr;
    std::string Password;
    std::string Key;
    std::string QueueDir;
    uint64_t QueueLimit = 0;

    // In order: "unrecognized format", "empty key", the queue directory and
    // limit. The address and password are not checked.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<RedisArgs>(
            "RedisArgs", quick::Field("Enable", "enable", &RedisArgs::Enable),
            quick::Field("Format", "format", &RedisArgs::Format), quick::Field("Addr", "address", &RedisArgs::Addr),
            quick::Field("Password", "password", &RedisArgs::Password), quick::Field("Key", "key", &RedisArgs::Key),
            quick::Field("QueueDir", "queueDir", &RedisArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &RedisArgs::QueueLimit));
    }
};

}  // namespace vorex::target
