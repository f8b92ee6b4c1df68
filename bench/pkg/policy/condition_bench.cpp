// Policy primitives: the wildcard matchers on hostile and typical inputs, and
// condition blocks as a request evaluates them.
//
// References in the same run: the recursive rules as written (exponential,
// so only at a small size) and a plain comparison of the same 10 kB name.
#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

#include "pkg/policy/condition/func.h"
#include "pkg/wildcard/wildcard.h"

namespace vorex {
namespace {

// Times wildcard matching on patterns that fail only at their last letter, then the reading and
// evaluation of a JSON condition block, with cheap or naive references between them. Inputs are
// built ahead of the matching loops, and DoNotOptimize keeps the compiler from dropping results
// nobody reads. The hostile patterns come from n copies of a text and a star, closed by a b: two
// copies of "a" give "a*a*b", which no name made of a alone can match. The condition benchmarks
// share one request and one block.
std::string stars(int n, const std::string& between) {
    std::string p;
    for (int i = 0; i < n; i++) p += between + "*";
    return p + "b";
}

// 30 stars against a 10 kB name that does not fit: exponential for plain
// backtracking.
void BM_MatchThirtyStarsNoMatch(benchmark::State& state) {
    // Argument 0 puts one letter before each star, argument 1 puts ten. Even the longer pattern
    // needs only 30 * 10 + 1 = 301 characters, far fewer than the 10240 of the name, so length
    // alone cannot settle the answer.
    const std::string pattern = stars(30, state.range(0) ? "aaaaaaaaaa" : "a");
    const std::string name(10 * 1024, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(wildcard::Match(pattern, name));
}
BENCHMARK(BM_MatchThirtyStarsNoMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MatchSimpleThirtyStarsNoMatch(benchmark::State& state) {
    const std::string pattern = stars(30, "a");
    const std::string name(10 * 1024, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(wildcard::MatchSimple(pattern, name));
}
BENCHMARK(BM_MatchSimpleThirtyStarsNoMatch)->Unit(benchmark::kMicrosecond);

// Floor: comparing two 10 kB names byte for byte.
void BM_ReferencePlainCompare10k(benchmark::State& state) {
    const std::string a(10 * 1024, 'a');
    std::string b = a;
    // Equal lengths and a difference in the last byte alone force the comparison through the whole
    // string.
    b.back() = 'b';
    for (auto _ : state) {
        benchmark::DoNotOptimize(a == b);
        // Makes the compiler assume memory has changed, so the comparison is not worked out once
        // and reused.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferencePlainCompare10k)->Unit(benchmark::kMicrosecond);

// Each call shortens the name or the pattern, so the recursion ends. A used-up pattern matches
// only a used-up name.
bool recursive(std::span<const char32_t> str, std::span<const char32_t> pattern) {
    while (!pattern.empty()) {
        const char32_t c = pattern[0];
        // A star first stands for nothing, then takes one character and stays in the pattern. For
        // "aa" against "a*b" both branches run until the name is empty, and b is never found.
        if (c == U'*') return recursive(str, pattern.subspan(1)) || (!str.empty() && recursive(str.subspan(1), pattern));
        // A question mark accepts any character but still needs one.
        if (str.empty() || (c != U'?' && str[0] != c)) return false;
        str = str.subspan(1);
        pattern = pattern.subspan(1);
    }
    return str.empty();
}

// The rules taken literally, at a size they survive: n stars, 3n-character name.
void BM_ReferenceRecursiveRules(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::u32string p;
    for (int i = 0; i < n; i++) p += U"a*";
    p += U"b";
    const std::u32string s(static_cast<size_t>(3 * n), U'a');
    for (auto _ : state) benchmark::DoNotOptimize(recursive(s, p));
}
// The failing b makes the recursion try every way to share out the letters, C(3n, n) of them:
// 18564 for 6 stars, 735471 for 8 and 30045015 for 10.
BENCHMARK(BM_ReferenceRecursiveRules)->Arg(6)->Arg(8)->Arg(10)->Unit(benchmark::kMicrosecond);

// Pattern, name and arguments must stay equal to those of the recursive reference, or the two
// times no longer compare.
void BM_MatchAgainstSameAsRecursive(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string p;
    for (int i = 0; i < n; i++) p += "a*";
    p += "b";
    const std::string s(static_cast<size_t>(3 * n), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(wildcard::Match(p, s));
}
BENCHMARK(BM_MatchAgainstSameAsRecursive)->Arg(6)->Arg(8)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_MatchTypicalResource(benchmark::State& state) {
    // For a match the first star covers "alice" and the second has to run across a slash, covering
    // "holiday/beach".
    const std::string pattern = "arn:aws:s3:::photos/home/*/2024/*.jpg";
    const std::string name = "arn:aws:s3:::photos/home/alice/2024/holiday/beach.jpg";
    for (auto _ : state) benchmark::DoNotOptimize(wildcard::Match(pattern, name));
}
BENCHMARK(BM_MatchTypicalResource);

// Built once and handed out by reference, so later calls pay for no map. The keys carry no "aws:"
// or "s3:" prefix, unlike the names in the block.
const condition::ConditionValues& typicalRequest() {
    static const condition::ConditionValues values{
        {"CurrentTime", {"2026-12-15T10:00:00Z"}},
        {"EpochTime", {"1797328800"}},
        {"principaltype", {"User"}},
        {"SecureTransport", {"true"}},
        {"SourceIp", {"10.20.30.40"}},
        {"UserAgent", {"client/1.0"}},
        {"Referer", {""}},
        {"userid", {"alice"}},
        {"username", {"alice"}},
        {"Authorization", {"AWS4-HMAC-SHA256 ..."}},
        {"Content-Length", {"0"}},
        {"Host", {"localhost:9000"}},
        {"X-Amz-Date", {"20261215T100000Z"}},
        {"prefix", {"home/alice/photos/"}},
        {"delimiter", {"/"}},
        {"max-keys", {"1000"}},
    };
    return values;
}

const char* const kTypicalBlock = R"({
    "StringLike": {"s3:prefix": ["home/${aws:username}/*", "shared/*"]},
    "IpAddress": {"aws:SourceIp": ["10.0.0.0/8", "192.168.0.0/16"]},
    "Bool": {"aws:SecureTransport": true},
    "StringEquals": {"s3:delimiter": "/"}
})";

// One statement's condition block as an authorisation check asks it.
void BM_EvaluateTypicalBlock(benchmark::State& state) {
    condition::Functions fns;
    if (fns.UnmarshalJSON(kTypicalBlock)) {
        state.SkipWithError("block did not read");
        return;
    }
    bool all = true;
    for (auto _ : state) {
        // Evaluate stands left of the && so that it still runs in each iteration after a false
        // answer.
        all = fns.Evaluate(typicalRequest()) && all;
        benchmark::DoNotOptimize(all);
    }
    if (!all) state.SkipWithError("block did not hold");
    // kIsRate divides the iterations by the elapsed time, which gives checks per second.
    state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateTypicalBlock);

// Floor: the five map look-ups the block needs, nothing compared.
void BM_ReferenceMapLookups(benchmark::State& state) {
    // The request has no key spelled "Prefix", only the lower-case one.
    const char* const names[] = {"Prefix", "prefix", "SourceIp", "SecureTransport", "delimiter"};
    for (auto _ : state) {
        size_t n = 0;
        for (const char* name : names) n += typicalRequest().count(std::string_view(name));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReferenceMapLookups);

void BM_ReadTypicalBlock(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh object for each pass makes every read start empty; its destruction is timed too.
        condition::Functions fns;
        benchmark::DoNotOptimize(fns.UnmarshalJSON(kTypicalBlock));
    }
}
BENCHMARK(BM_ReadTypicalBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorex
