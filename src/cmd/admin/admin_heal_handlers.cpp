// The heal routes: start, status, force start and stop of heal sequences,
// and the background heal's state summed over the nodes.
#include "cmd/admin/admin_heal_handlers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/task.h"
#include "cmd/admin/admin_handlers.h"
#include "cmd/api/api_error_mapping.h"
#include "cmd/heal/background_heal.h"
#include "cmd/heal/heal_sequence.h"
#include "cmd/logger/logger.h"
#include "cmd/objectlayer/object_api_input_checks.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "cmd/peer/peer_fanout.h"
#include "cmd/peer/peer_services.h"
#include "cmd/response/api_response.h"
#include "cmd/util/server_values.h"
#include "cmd/util/utils.h"
#include "pkg/handlers/source_ip.h"

namespace vorex {
namespace {

// The body, at most maxHealOptsSize bytes; longer is an error.
Result<std::string> readHealOptsBody(http::Request& r) {
    // A request without a body gives an empty text, not an error; what that means is left to the
    // parser of the options.
    if (!r.Body) return std::string();
    if (r.ContentLength > maxHealOptsSize) return Error::New("heal options: the body is too large");
    // Without a declared length, one byte more than allowed is read. That extra byte is how the
    // size test after the read tells a body of exactly the limit, which is accepted, from a longer
    // one.
    const int64_t limit = r.ContentLength >= 0 ? r.ContentLength : maxHealOptsSize + 1;
    io::LimitedReader body = io::LimitReader(*r.Body, limit);
    auto all = io::ReadAll(body);
    if (!all.ok()) return all.err();
    if (int64_t(all->size()) > maxHealOptsSize) return Error::New("heal options: the body is too large");
    return std::string(all->begin(), all->end());
}

// A variable that the matched route does not have reads as empty, so one handler can serve the
// routes with and without a bucket or prefix.
std::string routeVar(const http::Request& r, std::string_view name) {
    auto it = r.Vars.find(name);
    return it == r.Vars.end() ? std::string() : it->second;
}

// Once the header is out, status and content type are fixed, so only the document is appended and
// `status` has no effect. This happens when keepHealConnAlive has already sent blanks.
void writeHealDocument(http::ResponseWriter& w, const std::string& doc, int status) {
    if (!w.HeaderWritten()) {
        setCommonHeaders(w);
        w.Header().Set("Content-Type", std::string(mimeJSON));
        w.WriteHeader(status);
    }
    (void)w.WriteString(doc);
    (void)w.Flush();
}

}  // namespace

// The first failed check sets errCode and returns with the later fields at their defaults, so a
// caller must test errCode before it uses anything else.
healInitParams extractHealInitParams(const Context& ctx, http::Request& r) {
    healInitParams p;
    p.bucket = routeVar(r, "bucket");
    p.objPrefix = routeVar(r, "prefix");
    if (!p.bucket.empty() && isReservedOrInvalidBucket(p.bucket, false)) {
        p.errCode = ErrInvalidBucketName;
        return p;
    }
    // Both empty is allowed and asks for a heal with no bucket named; a prefix alone is refused
    // because it has no bucket to apply to.
    if (p.bucket.empty() && !p.objPrefix.empty()) {
        p.errCode = ErrXVorexHealMissingBucket;
        return p;
    }
    if (!IsValidObjectPrefix(p.objPrefix)) {
        p.errCode = ErrXVorexInvalidObjectName;
        return p;
    }
    const Values& q = r.Query();
    p.clientToken = q.Get("clientToken");
    // Only the presence of the parameter counts, so "forceStart=false" also sets the flag. The
    // same holds for forceStop.
    p.forceStart = q.Has("forceStart");
    p.forceStop = q.Has("forceStop");
    // A client token means an existing sequence is being polled, so the body is not read and the
    // options keep their defaults.
    if (p.clientToken.empty()) {
        auto body = readHealOptsBody(r);
        auto opts = body.ok() ? vadmin::ParseHealOpts(*body) : Result<vadmin::HealOpts>(body.err());
        if (!opts.ok()) {
            logger::LogIf(ctx, opts.err());
            p.errCode = ErrXVorexRequestBodyParse;
            return p;
        }
        p.hs = *opts;
    }
    return p;
}

// Waits for the one answer of the heal task and writes a blank at each tick, so that the
// connection does not look idle. The loop ends only when the queue delivers or is closed. Blanks
// before a JSON document are legal white space, so the client can still parse the whole body.
void keepHealConnAlive(const Context& ctx, http::ResponseWriter& w, http::Request& r,
                       const std::shared_ptr<Chan<healResp>>& respCh, Clock& clock, Duration interval) {
    Ticker ticker = clock.NewTicker(interval);
    bool headerWritten = false;
    std::optional<healResp> answer;
    for (;;) {
        RecvCase<healResp> resp(respCh);
        RecvCase<Time> tick(ticker.C());
        // Select gives the index of the case that fired: 0 is the answer, 1 the tick.
        if (Select(std::array<SelectCase*, 2>{&resp, &tick}) == 0) {
            answer = std::move(resp.value);
            break;
        }
        // The first tick commits the response to status 200. An error that arrives later can be
        // recognised only by the document in the body. An answer that comes before the first tick
        // still gets its proper status and content type.
        if (!headerWritten) {
            setCommonHeaders(w);
            w.Header().Set("Content-Type", "text/event-stream");
            w.WriteHeader(200);
            headerWritten = true;
        }
        (void)w.WriteString(" ");
        (void)w.Flush();
    }
    ticker.Stop();
    // The task always hands over an answer; a closed queue is an internal fault.
    if (!answer) answer = healResp{"", ToAPIErr(ErrInternalError), ""};

    if (answer->apiErr == apiErrorNone) {
        if (headerWritten) {
            (void)w.WriteString(answer->respBytes);
            (void)w.Flush();
        } else {
            writeResponse(w, 200, answer->respBytes, mimeJSON);
        }
        return;
    }
    const std::string requestID = w.Header().Get("X-Amz-Request-Id");
    const std::string hostID = clusterDeploymentID.Get();
    std::string doc;
    // A message from the task replaces the table's description, while code and status still come
    // from the table row. Without one, the standard error document is built.
    if (!answer->errBody.empty()) {
        nlohmann::ordered_json j{{"Code", answer->apiErr.Code},
                                 {"Message", answer->errBody},
                                 {"Resource", r.URL.Path},
                                 {"RequestId", requestID},
                                 {"HostId", hostID}};
        doc = encodeResponseJSON(j);
    } else {
        nlohmann::ordered_json j = getAPIErrorResponse(ctx, answer->apiErr, r.URL.Path, requestID, hostID);
        doc = encodeResponseJSON(j);
    }
    writeHealDocument(w, doc, answer->apiErr.HTTPStatusCode);
}

// Folds an error into one line of text with the code and description of its API row, in the form
// "Heal internal error: <code>: <description>".
Error healInternalAPIError(const Context& ctx, const Error& err) {
    const APIError e = toAPIError(ctx, err);
    return Error::New(fmt::format("Heal internal error: {}: {}", e.Code, e.Description));
}

// Counts are added, but for the activity the latest time wins. Nodes with 10 and 5 scanned items,
// last active at 09:00 and 11:00, give 15 and 11:00. An empty list gives the default state.
BgHealState sumBgHealStates(const std::vector<BgHealState>& states) {
    BgHealState sum;
    for (const BgHealState& s : states) {
        sum.ScannedItemsCount += s.ScannedItemsCount;
        if (s.LastHealActivity.After(sum.LastHealActivity)) sum.LastHealActivity = s.LastHealActivity;
    }
    return sum;
}

void adminAPIHandlers::HealHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "Heal");
    std::shared_ptr<ObjectLayer> objectAPI = validateAdminReq(ctx, w, r);
    if (!objectAPI) return;
    auto fail = [&](APIErrorCode code) { writeErrorResponseJSON(ctx, w, ToAPIErr(code), r.URL); };
    std::shared_ptr<allHealState> state = adminHealState();
    // Healing needs erasure mode and a published heal state; this is tested before the parameters
    // are parsed.
    if (!isErasureMode.load() || !state) return fail(ErrXVorexHealNotImplemented);

    healInitParams p = extractHealInitParams(ctx, r);
    if (p.errCode != ErrNone) return fail(p.errCode);

    const ::vorex::StorageInfo info = objectAPI->StorageInfo(ctx);
    // Offline disks count as well, so the number handed to the new sequence is that of all disks
    // known to the backend.
    const int numDisks = info.Backend.OnlineDisks + info.Backend.OfflineDisks;
    const std::string healPath = pathJoin(p.bucket, p.objPrefix);

    // Without a force flag there are two cases: no token starts a sequence or rejoins the running
    // one, and a token fetches status. Only the start goes on to the launch below; the other two
    // answer at once.
    if (!p.forceStart && !p.forceStop) {
        if (p.clientToken.empty()) {
            // A client that lost its token picks up the running sequence.
            std::shared_ptr<healSequence> h = state->getHealSequence(healPath);
            // The running sequence is offered only while it still has results nobody has fetched.
            // If it has ended or has nothing waiting, control falls through to
            // LaunchNewHealSequence, which decides about the new one.
            if (h && !h->hasEnded() && h->unpoppedCount() > 0) {
                const vadmin::HealStartSuccess hss{h->clientToken, h->clientAddress, h->startTime};
                // The replace handler puts a substitute character in place of invalid UTF-8; the
                // default handler would throw.
                writeResponse(w, 200,
                              nlohmann::ordered_json(hss).dump(
                                  -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                              mimeJSON);
                return;
            }
        } else {
            // The heal path and the token both go into the lookup, so a poll has to name the same
            // bucket and prefix as the start did.
            healStatusPop pop = state->PopHealStatusJSON(healPath, p.clientToken);
            if (pop.code != ErrNone) return fail(pop.code);
            writeResponse(w, 200, pop.body, mimeJSON);
            return;
        }
    } else if (!p.forceStop && !p.clientToken.empty()) {
        // A token names a sequence to poll, a force start makes a new one:
        // both at once ask for nothing that can be answered.
        return fail(ErrInvalidRequest);
    }

    auto respCh = MakeChan<healResp>();
    // Tested first, so a stop wins when both force flags are given; a token sent along with a stop
    // is ignored.
    if (p.forceStop) {
        // Stopping may take long, so it runs in its own task while this one keeps the connection
        // alive. The captures are copies, and the shared pointers keep the state and the queue
        // alive for the task.
        go([state, healPath, respCh] {
            healStopAnswer a = state->stopHealSequence(healPath);
            (void)respCh->Send(healResp{std::move(a.body), a.err, ""});
        });
    } else {
        auto nh =
            newHealSequence(p.bucket, p.objPrefix, handlers::GetSourceIP(r), numDisks, p.hs, p.forceStart);
        // The sequence is built before the task starts because its source address comes from the
        // request, which the task does not capture.
        go([state, nh, respCh] {
            healLaunchResult a = state->LaunchNewHealSequence(nh);
            const APIError err = a.code == ErrNone ? apiErrorNone : ToAPIErr(a.code);
            (void)respCh->Send(healResp{std::move(a.body), err, std::move(a.message)});
        });
    }
    keepHealConnAlive(ctx, w, r, respCh);
}

void adminAPIHandlers::BackgroundHealStatusHandler(http::ResponseWriter& w, http::Request& r) const {
    const Context ctx = newContext(r, w, "HealBackgroundStatus");
    if (!validateAdminReq(ctx, w, r)) return;
    if (!isErasureMode.load()) {
        return writeErrorResponseJSON(ctx, w, ToAPIErr(ErrXVorexHealNotImplemented), r.URL);
    }
    // The list starts with this node's own state, so the answer holds at least that when the mode
    // is not distributed or no peer fan-out exists.
    std::vector<BgHealState> states{getLocalBackgroundHealStatus()};
    if (isDistributedErasure.load()) {
        if (std::shared_ptr<peerFanOut> peers = globalPeerFanOut()) {
            for (const BgHealState& s : peers->BackgroundHealStatus()) states.push_back(s);
        }
    }
    const BgHealState sum = sumBgHealStates(states);
    const nlohmann::ordered_json j{{"ScannedItemsCount", sum.ScannedItemsCount},
                                   {"LastHealActivity", FormatRFC3339Nano(sum.LastHealActivity)}};
    writeResponse(w, 200, j.dump() + "\n", mimeNone);
}

}  // namespace vorex
