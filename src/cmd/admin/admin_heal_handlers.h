// The heal routes of the admin API: start a heal sequence over the whole
// deployment, a bucket or a prefix of a bucket; poll its status and new
// results with its client token; force-start or stop one; and the state of
// the background heal summed over the nodes. A start or stop can take long
// (a force start first waits for the old sequence to end), so the request
// writes a space every 10 seconds until the answer is ready.
//
// The sequences themselves live in adminHealState (cmd/heal).
//
// Thread safety: the handlers keep no state; each heal request starts one
// task that hands exactly one answer to the waiting request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "cmd/peer/peer_rest_common.h"
#include "cmd/response/api_errors.h"
#include "pkg/vadmin/heal_records.h"

namespace vorex {

// The largest heal-options body a request may carry.
inline constexpr int64_t maxHealOptsSize = 64 << 10;
// How often a waiting heal request writes a space.
inline constexpr Duration healKeepAliveInterval = std::chrono::seconds(10);

struct healInitParams {
    std::string bucket;
    std::string objPrefix;
    vadmin::HealOpts hs;
    std::string clientToken;
    bool forceStart = false;
    bool forceStop = false;
    APIErrorCode errCode = ErrNone;
};

// The parameters of a heal request: the route's "bucket" and "prefix", the
// query's "clientToken", "forceStart" and "forceStop", and (only without a
// client token) the heal options from the JSON body. errCode is the first
// failure: InvalidBucketName, XVorexHealMissingBucket,
// XVorexInvalidObjectName or XVorexRequestBodyParse (logged under `ctx`).
healInitParams extractHealInitParams(const Context& ctx, http::Request& r);

// What a heal task hands to the waiting request: the answer bytes, or an API
// error and (for a refused launch) its message.
struct healResp {
    std::string respBytes;
    APIError apiErr;
    std::string errBody;
};

// Waits for the one answer on `respCh`, writing a space (after a 200 with
// Content-Type "text/event-stream") every `interval` of `clock` meanwhile,
// then writes the answer or its JSON error document. No time limit.
void keepHealConnAlive(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                       const std::shared_ptr<Chan<healResp>>& respCh, Clock& clock = realClock(),
                       Duration interval = healKeepAliveInterval);

// "Heal internal error: <S3 code>: <description>", the code and description
// that the S3 front gives `err` under `ctx`: what start-up plugs into the
// heal sequences (setHealInternalError).
Error healInternalAPIError(const Context& ctx, const Error& err);

// The nodes' states summed: the scanned items added up and the latest
// activity (from the zero time on).
BgHealState sumBgHealStates(const std::vector<BgHealState>& states);

}  // namespace vorex
