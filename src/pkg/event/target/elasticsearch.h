// The settings of an Elasticsearch target ("elasticsearch" entries of the
// notify section) and their check.
//
// Thread safety: a plain record.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pkg/net/url.h"
#include "pkg/quick/net_codecs.h"
#include "pkg/quick/record.h"

namespace vorex::target {

struct ElasticsearchArgs {
    bool Enable = false;
    std::string Format;  // "namespace" or "access"
    net::URL URL;
    std::string Index;
    std::string QueueDir;  // empty: no queue
    uint64_t QueueLimit = 0;

    // In order: "empty URL", "format value unrecognized", "empty index
    // value", the queue limit. The queue directory is not checked here.
    Error Validate() const;

    static constexpr auto quickRecord() {
        return quick::Record<ElasticsearchArgs>(
            "ElasticsearchArgs", quick::Field("Enable", "enable", &ElasticsearchArgs::Enable),
            quick::Field("Format", "format", &ElasticsearchArgs::Format),
            quick::Field("URL", "url", &ElasticsearchArgs::URL),
            quick::Field("Index", "index", &ElasticsearchArgs::Index),
            quick::Field("QueueDir", "queueDir", &ElasticsearchArgs::QueueDir),
            quick::Field("QueueLimit", "queueLimit", &ElasticsearchArgs::QueueLimit));
    }
};

}  // namespace vorex::target
