// The region of every bucket a client touches: the client's own region wins,
// else a per-client cache, else one location request to the server whose
// answer is remembered. Entries never expire; they are replaced by later
// answers and region corrections, and removed when a bucket is removed.
//
// Thread safety: a cache may be shared by any number of tasks; lookups take
// its read lock, stores and removals its write lock, and no lock is held
// while a request is in flight.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorex::http {
struct ClientResponse;
}

namespace vorex::s3client {

class bucketLocationCache {
public:
    std::optional<std::string> Get(std::string_view bucketName) const;
    void Set(std::string_view bucketName, std::string location);
    void Delete(std::string_view bucketName);

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::string, std::less<>> items_;  // guarded by mu_
};

std::shared_ptr<bucketLocationCache> newBucketLocationCache();

// The region a location answer names. A refusal for region or access
// reasons counts as an answer: its region, else "us-east-1". Other
// unsuccessful answers fail with their ErrorResponse; a body that is not one
// XML document fails with the decoder's error. The body is read, not closed.
Result<std::string> processBucketLocationResponse(http::ClientResponse& resp, std::string_view bucketName);

}  // namespace vorex::s3client
