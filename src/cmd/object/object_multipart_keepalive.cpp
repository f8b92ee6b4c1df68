// The multipart documents, the completion body's reader and the keep-alive
// of a long completion.
#include <pugixml.hpp>

#include "base/bytes_reader.h"
#include "base/strings.h"
#include "base/task.h"
#include "cmd/api/api_documents.h"
#include "cmd/object/object_multipart_handlers.h"
#include "cmd/util/utils.h"

namespace vorex {

Snapshot<completeKeepAliveSettings> completeKeepAlive;

namespace {

// The prolog that encodeResponse puts before every document, sent by the
// keep-alive so that the document can follow without one.
constexpr std::string_view keepAlivePrologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace

void InitiateMultipartUploadResponse::EncodeXML(XMLWriter& x) const {
    x.Open("InitiateMultipartUploadResult", {{"xmlns", s3DocumentNamespace}});
    x.Element("Bucket", Bucket).Element("Key", Key).Element("UploadId", UploadID);
    x.Close();
}

void CompleteMultipartUploadResponse::EncodeXML(XMLWriter& x) const {
    x.Open("CompleteMultipartUploadResult", {{"xmlns", s3DocumentNamespace}});
    x.Element("Location", Location).Element("Bucket", Bucket).Element("Key", Key).Element("ETag", ETag);
    x.Close();
}

Result<CompleteMultipartUpload> parseCompleteMultipartUpload(std::span<const uint8_t> body) {
    CompleteMultipartUpload out;
    io::BytesReader r(body);
    Error err = xmlDecoder(
        r,
        [&out](const pugi::xml_node& root) -> Error {
            for (pugi::xml_node part : root.children("Part")) {
                CompletePart p;
                const std::string number(TrimSpace(part.child("PartNumber").text().as_string()));
                if (!number.empty()) {
                    auto n = ParseInt(number, 10, 32);
                    if (!n.ok()) return Error::New("PartNumber is not an integer: " + number);
                    p.PartNumber = int(*n);
                }
                p.ETag = part.child("ETag").text().as_string();
                out.Parts.push_back(std::move(p));
            }
            return {};
        },
        int64_t(body.size()));
    if (err) return err;
    return out;
}

io::WriteResult whiteSpaceWriter::Write(std::span<const uint8_t> p) {
    io::WriteResult res = Inner().Write(p);
    written.store(true);
    return res;
}

void whiteSpaceWriter::WriteHeader(int statusCode) {
    if (!written.load()) Inner().WriteHeader(statusCode);
}

bool whiteSpaceTask::Done() {
    stop.Close();
    return result.Recv().value_or(false);
}

std::shared_ptr<whiteSpaceTask> sendWhiteSpace(whiteSpaceWriter& w) {
    const completeKeepAliveSettings settings = completeKeepAlive.Get();
    Clock& clock = settings.clock ? *settings.clock : realClock();
    auto task = std::make_shared<whiteSpaceTask>();
    // The ticker starts now, not when the task first runs.
    auto ticker = std::make_shared<Ticker>(clock.NewTicker(settings.interval));
    go([task, ticker, &w] {
        bool headerWritten = false;
        for (;;) {
            RecvCase<Time> tick(ticker->C());
            RecvCase<bool> stop(&task->stop);
            SelectCase* cases[] = {&tick, &stop};
            if (Select(cases) == 1) break;
            if (!headerWritten) {
                // A client that went away makes these writes fail; the
                // handler finds that out with its own answer.
                ignoreError(w.WriteString(keepAlivePrologue).err, "client gone");
                headerWritten = true;
            }
            ignoreError(w.WriteString(" ").err, "client gone");
            ignoreError(w.Flush(), "client gone");
        }
        ticker->Stop();
        // The last write above happens before this hand-over.
        (void)task->result.Send(headerWritten);
    });
    return task;
}

}  // namespace vorex
