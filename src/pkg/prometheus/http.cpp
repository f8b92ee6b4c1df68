/*
 * Serves gathered metrics over HTTP and measures that serving. HandlerFor gathers afresh for each
 * request and answers with either the exposition text or a plain list of errors.
 * InstrumentMetricHandler wraps a handler and passes it a recording writer in place of the real
 * one, so the status is known once the handler returns. The wrapper needs nothing from HandlerFor
 * and takes other handlers as well.
 */
#include "pkg/prometheus/http.h"

#include <string>

#include "base/http/status.h"

namespace vorex::prometheus {

http::Handler HandlerFor(std::shared_ptr<Gatherer> g, HandlerOpts opts) {
    return [g = std::move(g), opts](http::ResponseWriter& w, http::Request&) {
        GatherResult res = g->Gather();
        // Under ContinueOnError a partial result is served and its errors are dropped. Errors with
        // no family at all give a 500 in both modes.
        const bool failed = !res.errors.empty() &&
                            (opts.errorHandling == ErrorHandling::HTTPErrorOnError || res.families.empty());
        if (failed) {
            std::string text = "An error has occurred while serving metrics:\n\n";
            for (const Error& e : res.errors) text += e.Message() + "\n";
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(http::StatusInternalServerError);
            ignoreError(w.WriteString(text).err, "the scraper is gone");
            return;
        }
        std::string body = WriteText(res.families);
        w.Header().Set("Content-Type", std::string(textContentType));
        w.Header().Set("Content-Length", std::to_string(body.size()));
        ignoreError(w.WriteString(body).err, "the scraper is gone");
    };
}

namespace {

class statusRecorder final : public http::ResponseWriterWrapper {
public:
    using http::ResponseWriterWrapper::ResponseWriterWrapper;
    void WriteHeader(int code) override {
        // The first status wins: a 500 followed by a 200 stays recorded as 500.
        if (!HeaderWritten() && status == 0) status = code;
        http::ResponseWriterWrapper::WriteHeader(code);
    }
    io::WriteResult Write(std::span<const uint8_t> p) override {
        if (status == 0) status = http::StatusOK;
        return http::ResponseWriterWrapper::Write(p);
    }
    int status = 0;
};

}  // namespace

InstrumentedHandler InstrumentMetricHandler(Registry& reg, http::Handler h) {
    auto count = NewCounterVec({"", "", "metrics_handler_scrapes_total",
                                "Scrapes of this metrics route, by the status they were answered with."},
                               {"code"});
    auto inFlightVec = NewGaugeVec(
        {"", "", "metrics_handler_scrapes_in_flight", "Scrapes of this metrics route now being answered."},
        {});
    if (Error err = reg.Register(count)) return {std::move(h), err};
    if (Error err = reg.Register(inFlightVec)) return {std::move(h), err};
    // The reference stays valid inside the lambda because the captured inFlightVec owns the series
    // and never removes one.
    Gauge& inFlight = inFlightVec->WithLabelValues({});
    // Shown from the first scrape on, before any has finished.
    for (std::string_view code : {"200", "500", "503"}) count->WithLabelValues({code});
    return {[h = std::move(h), count, inFlightVec, &inFlight](http::ResponseWriter& w, http::Request& r) {
                inFlight.Inc();
                statusRecorder rec(w);
                h(rec, r);
                inFlight.Dec();
                // A handler that wrote nothing leaves the status at 0 and is counted as 200.
                count->WithLabelValues({std::to_string(rec.status == 0 ? http::StatusOK : rec.status)}).Inc();
            },
            {}};
}

}  // namespace vorex::prometheus
