/*
 * Measures the resident memory of the process and averages it over time. GetUsage reads the
 * kernel's page counts and parseStatm turns them into bytes; the sampler task folds each sample
 * into the one process-wide average, which Get copies out under the same lock. The JSON
 * conversions share templates, so that plain and ordered JSON behave alike.
 */
#include "pkg/mem/mem.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/json_detail.h"
#include "base/sampler.h"
#include "base/task.h"

namespace vorex::mem {

namespace {

template <class J>
void toJSON(J& j, const Usage& u) {
    j = J::object();
    j["mem"] = u.Mem;
    if (!u.Error.empty()) j["error"] = u.Error;
}

template <class J>
void fromJSON(const J& j, Usage& u) {
    // Starting from a fresh value keeps old contents of u from surviving where a member is absent.
    u = Usage{};
    if (auto it = j.find("mem"); it != j.end()) u.Mem = getJSONInteger<uint64_t>(*it);
    if (auto it = j.find("error"); it != j.end()) u.Error = it->template get<std::string>();
}

// Cuts the next field off the front of s, which shrinks with each call; an empty result means that
// no field is left.
std::string_view nextField(std::string_view& s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) {
        s = {};
        return {};
    }
    s.remove_prefix(b);
    size_t e = s.find_first_of(" \t\n");
    std::string_view f = s.substr(0, e);
    s.remove_prefix(e == std::string_view::npos ? s.size() : e);
    return f;
}

}  // namespace

void to_json(nlohmann::json& j, const Usage& u) {
    toJSON(j, u);
}
void to_json(nlohmann::ordered_json& j, const Usage& u) {
    toJSON(j, u);
}
void from_json(const nlohmann::json& j, Usage& u) {
    fromJSON(j, u);
}
void from_json(const nlohmann::ordered_json& j, Usage& u) {
    fromJSON(j, u);
}

Result<uint64_t> parseStatm(std::string_view text, uint64_t pageSize) {
    std::string_view rest = text;
    uint64_t vals[2] = {0, 0};
    for (uint64_t& v : vals) {
        std::string_view f = nextField(rest);
        auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
        // The end check refuses a number with trailing text, such as "12x", which from_chars alone
        // would accept as 12.
        if (f.empty() || ec != std::errc() || p != f.data() + f.size()) {
            return Error::New("malformed statm: " + std::string(text.substr(0, 64)));
        }
    }
    // The first field is parsed just to reach the second: "1000 250" with 4096-byte pages gives
    // 250 * 4096 = 1024000.
    return vals[1] * pageSize;
}

Usage GetUsage() {
    std::ifstream in("/proc/self/statm");
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return Usage{0, "unable to read /proc/self/statm"};
    long page = ::sysconf(_SC_PAGESIZE);
    Result<uint64_t> r = parseStatm(ss.str(), page > 0 ? static_cast<uint64_t>(page) : 4096);
    if (!r.ok()) return Usage{0, r.err().Message()};
    return Usage{*r, ""};
}

void HistoricUsage::Fold(const Usage& sample) {
    std::lock_guard lock(mu_);
    // Samples of 100, 50 and 25 give 100, then 150 / 2 = 75, then (2 * 75 + 25) / 3 = 58.
    usage_.Mem = (n_ * usage_.Mem + sample.Mem) / (n_ + 1);
    ++n_;
}

Usage HistoricUsage::Get() const {
    std::lock_guard lock(mu_);
    return usage_;
}

HistoricUsage& historicUsage() {
    static HistoricUsage h;
    return h;
}

void runSampler(Clock& clock, Duration interval, const std::function<Usage()>& sample, HistoricUsage& into,
                const Signal& stop) {
    RunSampler(clock, interval, sample, into, stop);
}

void StartHistoricSampler() {
    StartProcessSampler(std::chrono::seconds(5), GetUsage, historicUsage());
}

}  // namespace vorex::mem
