/*
 * Turns live counters, gauges and histograms into sorted families and writes them as exposition
 * text. Data flows one way: Collect copies the current numbers into samples, a gatherer groups the
 * samples by name and drops conflicting ones with an error, and WriteText prints what is left.
 * Metric updates are relaxed atomics outside any registry lock, so a scrape reads each number
 * whole but not all of them at one instant. A sample with no descriptor stands for a label count
 * mismatch and becomes an error only when a registry gathers it. Names are checked at
 * registration, and the writer prints them as they are.
 */
#include "pkg/prometheus/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace vorex::prometheus {

std::string_view TypeName(MetricType t) {
    switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: break;
    }
    return "untyped";
}

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> labelNames) {
    return std::make_shared<const Desc>(std::move(fqName), std::move(help), std::move(labelNames));
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
    std::string out;
    for (std::string_view part : {ns, subsystem, name}) {
        if (part.empty()) continue;
        if (!out.empty()) out += '_';
        out += part;
    }
    return out;
}

namespace {

// ASCII letters, '_' and ':' may stand anywhere, digits only after the first character: "a1"
// passes, "1a" and the empty name do not.
bool validMetricName(std::string_view n) {
    if (n.empty()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Like a metric name but without ':'. Names starting with "__" are refused because Prometheus
// reserves them for internal use.
bool validLabelName(std::string_view n) {
    if (n.empty() || n.starts_with("__")) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        const char c = n[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Value i belongs to label name i, so the pairing must come before the sort. Sorting by name gives
// each series one form: names {method, code} with values {GET, 200} become code=200, method=GET.
// There must be no more values than names; both callers check that the counts are equal first.
std::vector<LabelPair> zipLabels(const Desc& d, std::vector<std::string> values) {
    std::vector<LabelPair> out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) out.push_back({d.labelNames[i], std::move(values[i])});
    std::sort(out.begin(), out.end(), [](const LabelPair& a, const LabelPair& b) { return a.Name < b.Name; });
    return out;
}

// The views point into m and hold only while its labels are unchanged.
std::vector<std::string_view> labelValuesOf(const Metric& m) {
    std::vector<std::string_view> v;
    for (const auto& l : m.Labels) v.push_back(l.Value);
    return v;
}

// Compares pair by pair in order, which relies on both label lists being sorted by name.
bool sameLabels(const Metric& a, const Metric& b) {
    return a.Labels == b.Labels;
}

// Compares the values as text, in the order of the sorted label names, so "10" comes before "9".
void sortFamily(MetricFamily& f) {
    std::stable_sort(f.Metrics.begin(), f.Metrics.end(),
                     [](const Metric& a, const Metric& b) { return labelValuesOf(a) < labelValuesOf(b); });
}

// For error messages. Unlike appendSeries it does not escape values, and a series without labels
// keeps its braces, as in "up{}".
std::string seriesText(const std::string& name, const Metric& m) {
    std::string s = name + "{";
    for (size_t i = 0; i < m.Labels.size(); ++i) {
        if (i) s += ',';
        s += m.Labels[i].Name + "=\"" + m.Labels[i].Value + "\"";
    }
    return s + "}";
}

}  // namespace

// There is no error return, so a wrong number of values yields a sample that keeps its type but
// has no descriptor, labels or value. Two labels with one value end that way, and Registry::Gather
// reports it.
Sample NewConstMetric(const DescPtr& desc, MetricType type, double value, std::vector<std::string> labelValues) {
    Sample s;
    s.type = type;
    if (!desc || labelValues.size() != desc->labelNames.size()) return s;  // desc null: refused at gathering
    s.desc = desc;
    s.metric.Labels = zipLabels(*desc, std::move(labelValues));
    s.metric.Value = value;
    return s;
}

// ---- metric types ---------------------------------------------------------------

uint64_t AtomicFloat::toBits(double v) {
    // The bit pattern is stored so that the exchange in Add works on an integer. All bits zero is
    // 0.0, so a new AtomicFloat reads as zero.
    return std::bit_cast<uint64_t>(v);
}

double AtomicFloat::fromBits(uint64_t b) {
    return std::bit_cast<double>(b);
}

void AtomicFloat::Add(double v) {
    // A failed exchange reloads old with the current bits, and the sum is computed again from
    // them, so no addition is lost. If two threads add 1 to 5, the slower one finds 6 and stores
    // 7. Relaxed order is enough because no other data is published through this value.
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, toBits(fromBits(old) + v), std::memory_order_relaxed)) {
    }
}

Histogram::Histogram(const std::vector<double>& upperBounds)
    : bounds_(upperBounds), counts_(new std::atomic<uint64_t>[upperBounds.size() + 1]) {
    for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Only one slot is raised here; Read does the cumulating. With bounds {0.1, 1}, 0.1 goes to slot
// 0, 0.5 to slot 1 and 3 to slot 2. The slot and the sum are separate updates, so a Read in
// between can see the count without the value.
void Histogram::Observe(double v) {
    // The first bucket whose bound is at least v; past the last, the +Inf one.
    const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.Add(v);
}

// Turns the per-slot counts into running totals. With bounds {0.1, 1} and slots 2, 3, 1 the
// buckets are 2 and 5 and SampleCount is 6. The last slot gets no bucket of its own; WriteText
// prints it as +Inf from SampleCount.
void Histogram::Read(Metric& m) const {
    m.Buckets.clear();
    uint64_t cum = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
        cum += counts_[i].load(std::memory_order_relaxed);
        m.Buckets.push_back({bounds_[i], cum});
    }
    cum += counts_[bounds_.size()].load(std::memory_order_relaxed);
    m.SampleCount = cum;
    m.SampleSum = sum_.Load();
}

// Each metric type has its own make because a histogram needs bounds to be built. These
// specialisations must stay above the explicit instantiations further down.
template <>
std::unique_ptr<Counter> MetricVec<Counter>::make() const {
    return std::make_unique<Counter>();
}
template <>
std::unique_ptr<Gauge> MetricVec<Gauge>::make() const {
    return std::make_unique<Gauge>();
}
// Every series of one vector gets the same bounds.
template <>
std::unique_ptr<Histogram> MetricVec<Histogram>::make() const {
    return std::make_unique<Histogram>(buckets_);
}

template <class T>
void MetricVec<T>::Collect(std::vector<Sample>& out) {
    // Walks the list without the lock. The acquire pairs with the release store in
    // withLabelValues, so a node that is reached is fully built. Its next pointer never changes
    // and nodes live as long as the vector. A series added after this load appears at the next
    // collection.
    for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next) {
        Sample s;
        s.type = type_;
        // WithLabelValues accepts any number of values, so a mismatch comes to light here. Such a
        // series stays in the list and gives an error at every gathering.
        if (n->values.size() != desc_->labelNames.size()) {
            out.push_back(std::move(s));  // refused at gathering
            continue;
        }
        s.desc = desc_;
        s.metric.Labels = zipLabels(*desc_, n->values);
        // Must be decided at compile time: Histogram has no Value, and Counter and Gauge have no
        // Read.
        if constexpr (std::is_same_v<T, Histogram>) {
            n->metric->Read(s.metric);
        } else {
            s.metric.Value = n->metric->Value();
        }
        out.push_back(std::move(s));
    }
}

// The body of Collect is visible only here, so a vector over another metric type needs its own
// instantiation in this list.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const Opts& o, std::vector<std::string> labelNames) {
    return std::make_shared<CounterVec>(NewDesc(BuildFQName(o.Namespace, o.Subsystem, o.Name), o.Help,
                                                std::move(labelNames)),
                                        MetricType::Counter);
}

std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& o, std::vector<std::string> labelNames) {
    return std::make_shared<GaugeVec>(NewDesc(BuildFQName(o.Namespace, o.Subsystem, o.Name), o.Help,
                                              std::move(labelNames)),
                                      MetricType::Gauge);
}

std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& o, std::vector<std::string> labelNames) {
    std::vector<double> b = o.Buckets;
    // Observe searches the bounds by bisection, so they must ascend, and WriteText adds the +Inf
    // bucket itself, so an explicit one would appear twice. {1, 0.1, 1, +Inf} becomes {0.1, 1}.
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    std::erase_if(b, [](double x) { return std::isinf(x) && x > 0; });
    return std::make_shared<HistogramVec>(NewDesc(BuildFQName(o.Namespace, o.Subsystem, o.Name), o.Help,
                                                  std::move(labelNames)),
                                          MetricType::Histogram, std::move(b));
}

// ---- registries and gathering -------------------------------------------------

Error Registry::Register(CollectorPtr c) {
    if (!c) return Error::New("collector is null");
    std::vector<DescPtr> descs;
    // Runs before the lock is taken, so collector code never executes while this function holds
    // mu_.
    c->Describe(descs);
    if (descs.empty()) return Error::New("collector has no descriptors");
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> added;
    for (const DescPtr& d : descs) {
        if (!d || !validMetricName(d->fqName)) {
            return Error::New("\"" + (d ? d->fqName : std::string()) + "\" is not a valid metric name");
        }
        for (const auto& ln : d->labelNames) {
            if (!validLabelName(ln)) return Error::New("\"" + ln + "\" is not a valid label name");
        }
        // Checks against earlier collectors and against this collector's own earlier descriptors.
        // The name alone decides, so two descriptors with one name clash even when their labels
        // differ.
        if (std::find(names_.begin(), names_.end(), d->fqName) != names_.end() ||
            std::find(added.begin(), added.end(), d->fqName) != added.end()) {
            return Error::New("duplicate metrics collector registration attempted: " + d->fqName);
        }
        added.push_back(d->fqName);
    }
    // Nothing is stored until every descriptor has passed, so a refused collector leaves no names
    // behind and can be registered again under corrected ones.
    names_.insert(names_.end(), added.begin(), added.end());
    collectors_.push_back(std::move(c));
    return {};
}

void Registry::MustRegister(CollectorPtr c) {
    if (Error err = Register(std::move(c))) {
        std::fprintf(stderr, "fatal error: metrics registration: %s\n", err.Message().c_str());
        std::abort();
    }
}

GatherResult Registry::Gather() {
    std::vector<CollectorPtr> cs;
    {
        // Only the pointers are copied under the lock. Collect then runs without it, so a slow
        // collector does not hold up registration, and the shared pointers keep the collectors
        // alive meanwhile.
        std::lock_guard<std::mutex> l(mu_);
        cs = collectors_;
    }
    GatherResult res;
    std::map<std::string, MetricFamily> byName;
    for (const CollectorPtr& c : cs) {
        std::vector<Sample> samples;
        c->Collect(samples);
        for (Sample& s : samples) {
            if (!s.desc) {
                res.errors.push_back(Error::New("collected metric with inconsistent label cardinality"));
                continue;
            }
            // The first sample of a name settles the type and help of its family; later ones must
            // agree or are dropped. The map's order is what leaves the families sorted by name.
            auto [it, fresh] = byName.try_emplace(s.desc->fqName);
            MetricFamily& f = it->second;
            if (fresh) {
                f.Name = s.desc->fqName;
                f.Help = s.desc->help;
                f.Type = s.type;
            } else if (f.Type != s.type || f.Help != s.desc->help) {
                res.errors.push_back(Error::New("collected metric " + s.desc->fqName +
                                                " has a type or help inconsistent with its family"));
                continue;
            }
            // The first series with given labels is kept and a repeat is dropped with an error, so
            // a family never lists one series twice.
            if (std::any_of(f.Metrics.begin(), f.Metrics.end(),
                            [&](const Metric& m) { return sameLabels(m, s.metric); })) {
                res.errors.push_back(Error::New("collected metric " + seriesText(f.Name, s.metric) +
                                                " was collected before with the same name and label values"));
                continue;
            }
            f.Metrics.push_back(std::move(s.metric));
        }
    }
    for (auto& [name, f] : byName) {
        if (f.Metrics.empty()) continue;
        sortFamily(f);
        res.families.push_back(std::move(f));
    }
    return res;
}

Registry& DefaultRegistry() {
    // The initialiser runs once even when several threads call first. The registry is never
    // deleted, so references to it stay valid while static objects are destroyed at exit.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->MustRegister(NewProcessCollector());
        return reg;
    }();
    return *r;
}

GatherResult Gatherers::Gather() {
    GatherResult res;
    std::map<std::string, MetricFamily> byName;
    // Order matters: the earliest gatherer with a family fixes its type and help, and its series
    // win over later duplicates. Errors from all parts are carried along.
    for (const auto& g : gs_) {
        GatherResult part = g->Gather();
        res.errors.insert(res.errors.end(), part.errors.begin(), part.errors.end());
        for (MetricFamily& pf : part.families) {
            auto [it, fresh] = byName.try_emplace(pf.Name);
            MetricFamily& f = it->second;
            if (fresh) {
                f = std::move(pf);
                continue;
            }
            // A mismatch drops the whole later family with a single error, where Registry::Gather
            // reports each sample.
            if (f.Type != pf.Type || f.Help != pf.Help) {
                res.errors.push_back(Error::New("gathered metric family " + pf.Name +
                                                " has a type or help inconsistent with previously gathered ones"));
                continue;
            }
            for (Metric& m : pf.Metrics) {
                if (std::any_of(f.Metrics.begin(), f.Metrics.end(),
                                [&](const Metric& have) { return sameLabels(have, m); })) {
                    res.errors.push_back(Error::New("collected metric " + seriesText(f.Name, m) +
                                                    " was collected before with the same name and label values"));
                    continue;
                }
                f.Metrics.push_back(std::move(m));
            }
        }
    }
    for (auto& [name, f] : byName) {
        // Merging appends at the end, so each family is sorted again: {a, c} joined by {b} must
        // come out as a, b, c.
        sortFamily(f);
        res.families.push_back(std::move(f));
    }
    return res;
}

namespace {

class registryGatherer final : public Gatherer {
public:
    explicit registryGatherer(Registry& r) : r_(r) {}
    GatherResult Gather() override { return r_.Gather(); }

private:
    // Not owned: the registry must outlive this gatherer, which holds for DefaultRegistry.
    Registry& r_;
};

}  // namespace

std::shared_ptr<Gatherer> GathererOf(Registry& r) {
    return std::make_shared<registryGatherer>(r);
}

// ---- text format -------------------------------------------------------------------

std::string FormatValue(double v) {
    // std::to_chars would write "nan" and "inf", which are not the spellings wanted here, so both
    // cases are taken first.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision this gives the shortest text that reads back as the same double: 0.1
    // gives "0.1" and 1000000 gives "1e+06". Such a text is at most 24 characters, so the buffer
    // suffices.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

namespace {

// HELP text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view s) {
    // A raw line feed would end the HELP line early. The backslash is doubled so that an original
    // "\n" in two characters stays distinct from an escaped line feed.
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Label values: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view s) {
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// The extra label goes last, outside the sorted ones: x_bucket{method="GET",le="0.1"} 3. With no
// labels at all the braces are left out, as in "up 1". The value arrives as text, so integer
// counts are printed in full and never pass through a double.
void appendSeries(std::string& out, std::string_view name, const std::vector<LabelPair>& labels,
                  const LabelPair* extra, std::string_view value) {
    out += name;
    if (!labels.empty() || extra) {
        out += '{';
        bool first = true;
        auto one = [&](const LabelPair& l) {
            if (!first) out += ',';
            first = false;
            out += l.Name;
            out += "=\"";
            appendLabelValue(out, l.Value);
            out += '"';
        };
        for (const auto& l : labels) one(l);
        if (extra) one(*extra);
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

std::string WriteText(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const MetricFamily& f : families) {
        if (f.Metrics.empty()) continue;
        out += "# HELP ";
        out += f.Name;
        out += ' ';
        appendHelp(out, f.Help);
        out += "\n# TYPE ";
        out += f.Name;
        out += ' ';
        out += TypeName(f.Type);
        out += '\n';
        for (const Metric& m : f.Metrics) {
            if (f.Type != MetricType::Histogram) {
                appendSeries(out, f.Name, m.Labels, nullptr, FormatValue(m.Value));
                continue;
            }
            // One histogram series becomes a line per bound plus three more, so bounds {0.1, 1}
            // give five lines.
            const std::string bucket = f.Name + "_bucket";
            for (const Bucket& b : m.Buckets) {
                LabelPair le{"le", FormatValue(b.UpperBound)};
                appendSeries(out, bucket, m.Labels, &le, std::to_string(b.CumulativeCount));
            }
            LabelPair inf{"le", "+Inf"};
            // The +Inf bucket and the _count line both print SampleCount, so they cannot disagree.
            appendSeries(out, bucket, m.Labels, &inf, std::to_string(m.SampleCount));
            appendSeries(out, f.Name + "_sum", m.Labels, nullptr, FormatValue(m.SampleSum));
            appendSeries(out, f.Name + "_count", m.Labels, nullptr, std::to_string(m.SampleCount));
        }
    }
    return out;
}

// ---- the process collector ------------------------------------------------------

namespace {

// Reads the figures from /proc and the system at each collection. It keeps nothing but its
// descriptors, so collections may overlap without a lock. A source that cannot be opened has its
// samples left out instead of being reported as zero.
class processCollector final : public Collector {
public:
    processCollector()
        : cpu_(NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")),
          openFDs_(NewDesc("process_open_fds", "Number of open file descriptors.")),
          maxFDs_(NewDesc("process_max_fds", "Maximum number of open file descriptors.")),
          vmem_(NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
          rss_(NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.")),
          start_(NewDesc("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.")) {}

    void Describe(std::vector<DescPtr>& out) const override {
        out.insert(out.end(), {cpu_, openFDs_, maxFDs_, vmem_, rss_, start_});
    }

    void Collect(std::vector<Sample>& out) override {
        // The CPU and start times in the stat file count clock ticks and rss counts pages; these
        // two factors turn them into seconds and bytes.
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
        std::ifstream statFile("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // The fields after the command name, which is in parentheses and may hold blanks.
        auto close = stat.rfind(')');
        // The last ')' is sought because the command name may contain one itself: "7 (a) b) S 1"
        // still yields "S" first. Skipping two characters passes the parenthesis and the blank,
        // and field n is then f[n - 3].
        if (close != std::string::npos && ticks > 0) {
            std::istringstream in(stat.substr(close + 2));
            std::vector<std::string> f;
            for (std::string w; in >> w;) f.push_back(w);
            // Field 3 (state) is f[0]; utime 14, stime 15, starttime 22, vsize 23, rss 24.
            if (f.size() > 21) {
                const double utime = std::stod(f[11]), stime = std::stod(f[12]);
                // 150 user and 50 system ticks at 100 per second give 2 seconds.
                out.push_back(NewConstMetric(cpu_, MetricType::Counter, (utime + stime) / ticks));
                out.push_back(NewConstMetric(vmem_, MetricType::Gauge, std::stod(f[20])));
                out.push_back(NewConstMetric(rss_, MetricType::Gauge, std::stod(f[21]) * page));
                // The start time is counted from boot, so the boot time is added: boot at 1000 and
                // 500 ticks at 100 per second give 1005. Without a boot time the sample is
                // omitted.
                if (double boot = bootTime(); boot > 0) {
                    out.push_back(NewConstMetric(start_, MetricType::Gauge, boot + std::stod(f[19]) / ticks));
                }
            }
        }
        if (DIR* d = opendir("/proc/self/fd")) {
            double n = 0;
            while (dirent* e = readdir(d)) {
                // Leaves out "." and ".."; descriptor entries are plain numbers.
                if (e->d_name[0] != '.') ++n;
            }
            closedir(d);
            out.push_back(NewConstMetric(openFDs_, MetricType::Gauge, n - 1));  // less the directory itself
        }
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            // This is the soft limit, the one in force for the process.
            out.push_back(NewConstMetric(maxFDs_, MetricType::Gauge, static_cast<double>(rl.rlim_cur)));
        }
    }

private:
    // Finds the "btime" line, which holds the boot time in seconds since the epoch. 0 means it was
    // not found, and the caller tests for that.
    static double bootTime() {
        std::ifstream in("/proc/stat");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("btime ")) return std::stod(line.substr(6));
        }
        return 0;
    }

    DescPtr cpu_, openFDs_, maxFDs_, vmem_, rss_, start_;
};

}  // namespace

CollectorPtr NewProcessCollector() {
    return std::make_shared<processCollector>();
}

}  // namespace vorex::prometheus
