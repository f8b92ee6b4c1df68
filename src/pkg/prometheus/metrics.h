// A small metrics library for a Prometheus scraper: descriptors, counters,
// gauges and histograms (alone or as vectors by label values), collectors
// that build constant metrics at collection time, registries, a combined
// gatherer and the text exposition format (version 0.0.4).
//
//   auto h = prometheus::NewHistogramVec({"req_seconds", "Time taken", {0.1, 1}}, {"method"});
//   h->WithLabelValues({"GET"}).Observe(0.02);
//   prometheus::DefaultRegistry().MustRegister(h);
//   std::string text = prometheus::WriteText(prometheus::DefaultRegistry().Gather().families);
//
// Thread safety: observing and setting metrics is lock-free and may run from
// any task; a vector takes its lock only to add a new label combination.
// Registries serialise registration and gathering with their own lock;
// collectors may be collected by several registries at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorex::prometheus {

enum class MetricType { Counter, Gauge, Histogram, Untyped };

// "counter", "gauge", "histogram", "untyped".
std::string_view TypeName(MetricType t);

// The description of one metric: its full name, help text and the names of
// its labels.
class Desc {
public:
    Desc(std::string fqName, std::string help, std::vector<std::string> labelNames)
        : fqName(std::move(fqName)), help(std::move(help)), labelNames(std::move(labelNames)) {}
    const std::string fqName;
    const std::string help;
    const std::vector<std::string> labelNames;
};
using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> labelNames = {});

// Namespace, subsystem and name joined with "_", the empty ones left out.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

struct LabelPair {
    std::string Name;
    std::string Value;
    bool operator==(const LabelPair&) const = default;
};

// One bucket of a histogram: the count of observations at most UpperBound
// (cumulative).
struct Bucket {
    double UpperBound = 0;
    uint64_t CumulativeCount = 0;
};

// One series of a family: its labels (sorted by name) and its value, or for
// a histogram its buckets (without +Inf), count and sum.
struct Metric {
    std::vector<LabelPair> Labels;
    double Value = 0;
    std::vector<Bucket> Buckets;
    uint64_t SampleCount = 0;
    double SampleSum = 0;
};

struct MetricFamily {
    std::string Name;
    std::string Help;
    MetricType Type = MetricType::Untyped;
    std::vector<Metric> Metrics;  // sorted by label values
};

// One collected metric with its descriptor.
struct Sample {
    DescPtr desc;
    MetricType type = MetricType::Untyped;
    Metric metric;
};

// Something that describes its metrics once and produces them at every
// collection.
class Collector {
public:
    virtual ~Collector() = default;
    virtual void Describe(std::vector<DescPtr>& out) const = 0;
    virtual void Collect(std::vector<Sample>& out) = 0;
};
using CollectorPtr = std::shared_ptr<Collector>;

// A metric built on the spot, with label values for the descriptor's labels
// (a count mismatch is reported when the metric is gathered).
Sample NewConstMetric(const DescPtr& desc, MetricType type, double value,
                      std::vector<std::string> labelValues = {});

// ---- metric types ---------------------------------------------------------------

// A float updated atomically.
class AtomicFloat {
public:
    void Add(double v);
    void Set(double v) { bits_.store(toBits(v), std::memory_order_relaxed); }
    double Load() const { return fromBits(bits_.load(std::memory_order_relaxed)); }

private:
    static uint64_t toBits(double v);
    static double fromBits(uint64_t b);
    std::atomic<uint64_t> bits_{0};
};

class Counter {
public:
    void Inc() { v_.Add(1); }
    // A negative amount is ignored: counters only grow.
    void Add(double v) {
        if (v > 0) v_.Add(v);
    }
    double Value() const { return v_.Load(); }

private:
    AtomicFloat v_;
};

class Gauge {
public:
    void Set(double v) { v_.Set(v); }
    void Add(double v) { v_.Add(v); }
    void Inc() { v_.Add(1); }
    void Dec() { v_.Add(-1); }
    double Value() const { return v_.Load(); }

private:
    AtomicFloat v_;
};

class Histogram {
public:
    // `upperBounds` ascending, without +Inf.
    explicit Histogram(const std::vector<double>& upperBounds);
    void Observe(double v);
    // Buckets cumulative; the count is the sum of every bucket, so it always
    // equals the +Inf bucket.
    void Read(Metric& m) const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, the last above every bound
    AtomicFloat sum_;
};

struct Opts {
    std::string Namespace;
    std::string Subsystem;
    std::string Name;
    std::string Help;
};

struct HistogramOpts {
    std::string Namespace;
    std::string Subsystem;
    std::string Name;
    std::string Help;
    std::vector<double> Buckets;
};

// The series of one metric by label values. The lookup of an existing
// combination takes no lock; series are never removed.
template <class T>
class MetricVec : public Collector {
public:
    MetricVec(DescPtr desc, MetricType type, std::vector<double> buckets = {})
        : desc_(std::move(desc)), type_(type), buckets_(std::move(buckets)) {}
    ~MetricVec() override {
        Node* n = head_.load();
        while (n) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

    // The series of these label values (as many as the descriptor has labels),
    // made at its first use.
    T& WithLabelValues(std::initializer_list<std::string_view> values) {
        return withLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
    }
    T& withLabelValues(std::span<const std::string_view> values) {
        if (T* t = find(values)) return *t;
        std::lock_guard<std::mutex> l(mu_);
        if (T* t = find(values)) return *t;
        auto* n = new Node{std::vector<std::string>(values.begin(), values.end()), make(), head_.load()};
        head_.store(n, std::memory_order_release);
        size_.fetch_add(1, std::memory_order_relaxed);
        return *n->metric;
    }
    // True when these label values have their series already.
    bool Has(std::initializer_list<std::string_view> values) const {
        return find(std::span<const std::string_view>(values.begin(), values.size())) != nullptr;
    }
    // The number of label combinations made so far.
    size_t Size() const { return size_.load(std::memory_order_relaxed); }

    void Describe(std::vector<DescPtr>& out) const override { out.push_back(desc_); }
    void Collect(std::vector<Sample>& out) override;

    const DescPtr& GetDesc() const { return desc_; }

private:
    struct Node {
        std::vector<std::string> values;
        std::unique_ptr<T> metric;
        Node* next;
    };
    std::unique_ptr<T> make() const;
    T* find(std::span<const std::string_view> values) const {
        for (Node* n = head_.load(std::memory_order_acquire); n; n = n->next) {
            if (n->values.size() != values.size()) continue;
            bool same = true;
            for (size_t i = 0; i < values.size() && same; ++i) same = n->values[i] == values[i];
            if (same) return n->metric.get();
        }
        return nullptr;
    }

    DescPtr desc_;
    MetricType type_;
    std::vector<double> buckets_;
    std::mutex mu_;  // serialises additions
    std::atomic<Node*> head_{nullptr};
    std::atomic<size_t> size_{0};
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labelNames);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labelNames);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames);

// ---- registries and gathering -------------------------------------------------

struct GatherResult {
    std::vector<MetricFamily> families;  // sorted by name
    std::vector<Error> errors;           // what could not be gathered
};

class Gatherer {
public:
    virtual ~Gatherer() = default;
    virtual GatherResult Gather() = 0;
};

class Registry final : public Gatherer {
public:
    // Refuses a collector with no descriptor, an invalid metric or label
    // name, or a descriptor whose name a registered collector already has.
    Error Register(CollectorPtr c);
    // Register, aborting the process on failure (a programming error).
    void MustRegister(CollectorPtr c);
    GatherResult Gather() override;

private:
    std::mutex mu_;
    std::vector<CollectorPtr> collectors_;
    std::vector<std::string> names_;
};

// The process's default registry; it holds the process collector.
Registry& DefaultRegistry();

// Several gatherers as one: families of one name are merged; a series (same
// name and label values) that an earlier gatherer produced already is
// reported as an error and left out.
class Gatherers final : public Gatherer {
public:
    explicit Gatherers(std::vector<std::shared_ptr<Gatherer>> gs) : gs_(std::move(gs)) {}
    GatherResult Gather() override;

private:
    std::vector<std::shared_ptr<Gatherer>> gs_;
};

// A Gatherer over a registry that lives elsewhere (the default one).
std::shared_ptr<Gatherer> GathererOf(Registry& r);

// The families in the text exposition format, version 0.0.4.
std::string WriteText(const std::vector<MetricFamily>& families);
// The value as the text format writes it: shortest exact form, "+Inf",
// "-Inf", "NaN".
std::string FormatValue(double v);

// The process's figures: CPU seconds, resident and virtual memory, open and
// maximum file descriptors, start time.
CollectorPtr NewProcessCollector();

}  // namespace vorex::prometheus
