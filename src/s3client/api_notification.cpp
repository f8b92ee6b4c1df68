/*
 * Reads, replaces and clears a bucket's notification settings, and turns a long-running event
 * answer into entries on a channel. The settings calls are single requests that carry XML and
 * report failure through their return value. Listening runs in a task of its own: on a tick of a
 * retry timer it connects, splits the answer into lines, decodes them and sends the results on. A
 * refused request ends the listening, and its error is offered as the last entry before the
 * channel closes.
 */
#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/bytes_reader.h"
#include "base/task.h"
#include "s3client/api.h"
#include "s3client/bucket_notification.h"
#include "s3client/error_response.h"
#include "s3client/pkg/s3signer/request_signature_streaming.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/retry.h"
#include "s3client/utils.h"

namespace vorex::s3client {
namespace {

// The longest line of a listening answer.
constexpr size_t notifyMaxLine = 65535;

// Reads lines from a streamed answer, at most notifyMaxLine bytes each.
class notifyLineReader {
public:
    explicit notifyLineReader(io::Reader& r) : r_(&r) {}
    // False at the end of the answer, on a read failure and on an over-long line.
    bool next(std::string& line) {
        // Buffered bytes are searched before more are read, since one chunk may hold several
        // lines. With a, newline, b, newline, c in the buffer, two calls return a and b without a
        // read, and c waits for its newline or the end.
        for (;;) {
            if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            // Remembers how far the search got, so that after the next read the new bytes are
            // searched and not the whole buffer again.
            scanned_ = buf_.size();
            if (buf_.size() > notifyMaxLine) return false;
            if (ended_) {
                // What is left without a newline counts as a last line; the call after that finds
                // the buffer empty and returns false.
                if (buf_.empty()) return false;
                line = std::move(buf_);
                buf_.clear();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            uint8_t chunk[4096];
            auto got = r_->Read(chunk);
            // Bytes can arrive together with an error, so they are kept before the error is looked
            // at. The error itself is not passed on: a failed read looks like a normal end.
            buf_.append(reinterpret_cast<const char*>(chunk), got.n);
            if (got.err) ended_ = true;
        }
    }

private:
    // Borrowed, so the answer's body must outlive this reader.
    io::Reader* r_;
    std::string buf_;
    size_t scanned_ = 0;
    bool ended_ = false;
};

}  // namespace

Result<BucketNotification> Client::GetBucketNotification(std::string_view bucketName) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    return getBucketNotification(bucketName);
}

Result<BucketNotification> Client::getBucketNotification(std::string_view bucketName) {
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.queryValues.Set("notification", "");
    md.contentSHA256Hex = std::string(s3signer::emptySHA256);
    auto r = executeMethod(Context::Background(), "GET", std::move(md));
    if (Error err = checkAnswer(r, 200, bucketName, "")) return err;
    BucketNotification out;
    // The decoding error is held rather than returned at once, so that the response is closed on
    // both outcomes.
    Error err = xmlDecoder(*r.resp->Body, [&](const pugi::xml_node& root) { return decodeBucketNotification(root, out); });
    closeResponse(&*r.resp);
    if (err) return err;
    return out;
}

Error Client::SetBucketNotification(std::string_view bucketName, const BucketNotification& config) {
    if (Error err = s3utils::CheckValidBucketName(bucketName)) return err;
    // The text is built in full first because its length, MD5 and SHA-256 go into the request. The
    // request holds a bare pointer to body, which must stay in scope until executeMethod returns.
    std::string doc = config.marshalXML();
    io::StringReader body(doc);
    requestMetadata md;
    md.bucketName = std::string(bucketName);
    md.queryValues.Set("notification", "");
    md.contentBody = &body;
    md.contentLength = static_cast<int64_t>(doc.size());
    md.contentMD5Base64 = sumMD5Base64(io::AsBytes(doc));
    md.contentSHA256Hex = sum256Hex(io::AsBytes(doc));
    auto r = executeMethod(Context::Background(), "PUT", std::move(md));
    if (Error err = checkAnswer(r, 200, bucketName, "")) return err;
    closeResponse(&*r.resp);
    return {};
}

Error Client::RemoveAllBucketNotification(std::string_view bucketName) {
    return SetBucketNotification(bucketName, BucketNotification{});
}

std::shared_ptr<Chan<NotificationInfo>> Client::ListenBucketNotification(std::string_view bucketName,
                                                                         std::string_view prefix,
                                                                         std::string_view suffix,
                                                                         std::vector<std::string> events,
                                                                         std::shared_ptr<Signal> done) {
    auto out = MakeChan<NotificationInfo>(1);
    if (!done) done = std::make_shared<Signal>();
    // The strings are copied because the caller's views may be gone by the time the task runs, and
    // self keeps the client alive until the task resets it.
    go([self = shared_from_this(), out, bucket = std::string(bucketName), prefix = std::string(prefix),
        suffix = std::string(suffix), events = std::move(events), done]() mutable {
        auto stop = std::make_shared<Signal>();
        // Everything that uses the client ends inside `listen`; the client
        // is let go before the caller learns that the stream is over, so
        // nothing of it outlives the caller's last read (a caller may end
        // the process right after).
        auto listen = [&]() -> Error {
            if (Error err = s3utils::CheckValidBucketName(bucket)) return err;
            URL ep = self->endpointURL();
            if (s3utils::IsAmazonEndpoint(ep) || s3utils::IsGoogleEndpoint(ep)) {
                return ErrAPINotSupported("Listening for bucket notification is specific only to `vorex` server endpoints");
            }
            auto ticks = newRetryTimerContinous(DefaultRetryUnit, DefaultRetryCap, MaxJitter, stop, self->retryOptions_);
            while (ticks->Recv()) {
                requestMetadata md;
                md.bucketName = bucket;
                md.queryValues.Set("prefix", prefix);
                md.queryValues.Set("suffix", suffix);
                // Add keeps the earlier values, so two events give two parameters; Set would leave
                // just the last one.
                for (const auto& e : events) md.queryValues.Add("events", e);
                md.contentSHA256Hex = std::string(s3signer::emptySHA256);
                auto r = self->executeMethod(Context::Background(), "GET", std::move(md));
                // Returning here ends the whole listening. The loop reconnects after a stream that
                // broke off or ended, not after a request that failed.
                if (Error err = checkAnswer(r, 200, bucket, "")) return err;
                notifyLineReader lines(*r.resp->Body);
                std::string line;
                bool stopped = false;
                while (!stopped && lines.next(line)) {
                    NotificationInfo info;
                    // A line that cannot be decoded gives up this connection, and the next tick
                    // opens a new one.
                    if (decodeNotificationInfo(line, info)) break;
                    if (done->IsClosed() || !out->SendUntil(std::move(info), *done)) stopped = true;
                }
                // The stream never ends by itself: drop the connection rather
                // than drain it.
                ignoreError(r.resp->Body->Close(), "the listening gives this answer up");
                if (stopped) break;
            }
            return Error();
        };
        Error err = listen();
        // Ends the retry timer, whichever way listen returned.
        stop->Close();
        self.reset();
        // An error entry gives way to the done signal: a caller that stopped
        // reading must not leave this task waiting.
        if (err) {
            NotificationInfo info;
            info.Err = std::move(err);
            out->SendUntil(std::move(info), *done);
        }
        // Closed after the error entry, so a reader that keeps going to the end meets the error
        // first.
        out->Close();
    });
    return out;
}

}  // namespace vorex::s3client
