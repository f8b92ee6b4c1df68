// Bucket policy evaluation as an anonymous request meets it: a 20-statement
// policy asked one question with three condition values in play, and the
// reading of that policy.
//
// Reference in the same run: the statements' condition block evaluated once
// per statement (20 times), which is the work a scan that reaches every
// statement's conditions cannot avoid.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/policy/policy.h"

namespace vorex {
namespace {

const char* const kConditions = R"({"IpAddress": {"aws:SourceIp": ["10.0.0.0/8", "192.168.0.0/16"]},
    "Bool": {"aws:SecureTransport": true}, "StringEquals": {"aws:UserAgent": ["client/1.0", "client/2.0"]}})";

// 18 Allow statements on their own prefixes and 2 Deny statements, all under
// the same three conditions; the question is answered by the last Allow.
std::string twentyStatements() {
    std::string text = R"({"Version": "2012-10-17", "Statement": [)";
    for (int i = 0; i < 20; i++) {
        const bool deny = i < 2;
        if (i > 0) text += ",";
        text += std::string(R"({"Effect": ")") + (deny ? "Deny" : "Allow") +
                R"(", "Principal": "*", "Action": ["s3:GetObject", "s3:PutObject"], "Resource": "arn:aws:s3:::mybucket/)" +
                (deny ? "private" : "dir") + std::to_string(i) + R"(/*", "Condition": )" + kConditions + "}";
    }
    return text + "]}";
}

policy::Args question() {
    policy::Args a;
    a.Action = policy::GetObjectAction;
    a.BucketName = "mybucket";
    a.ObjectName = "dir19/photos/2026/beach.jpg";
    a.ConditionValues = {
        {"CurrentTime", {"2026-12-15T10:00:00Z"}}, {"EpochTime", {"1797328800"}}, {"principaltype", {"Anonymous"}},
        {"SecureTransport", {"true"}},             {"SourceIp", {"10.20.30.40"}}, {"UserAgent", {"client/1.0"}},
        {"Referer", {""}},                          {"userid", {""}},               {"username", {""}},
        {"Host", {"localhost:9000"}},               {"X-Amz-Date", {"20261215T100000Z"}},
    };
    return a;
}

void BM_BucketPolicyIsAllowed20Statements(benchmark::State& state) {
    policy::ParsedPolicy p = policy::ParseConfig(twentyStatements(), "mybucket");
    if (p.err) {
        state.SkipWithError(p.err.Message().c_str());
        return;
    }
    const policy::Args args = question();
    bool all = true;
    for (auto _ : state) {
        all = p.policy->IsAllowed(args) && all;
        benchmark::DoNotOptimize(all);
    }
    if (!all) state.SkipWithError("question was refused");
    state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BucketPolicyIsAllowed20Statements);

void BM_ReferenceConditionBlockTwentyTimes(benchmark::State& state) {
    condition::Functions fns;
    if (fns.UnmarshalJSON(kConditions)) {
        state.SkipWithError("block did not read");
        return;
    }
    const policy::Args args = question();
    bool all = true;
    for (auto _ : state) {
        for (int i = 0; i < 20; i++) all = fns.Evaluate(args.ConditionValues) && all;
        benchmark::DoNotOptimize(all);
    }
    state.counters["checks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceConditionBlockTwentyTimes);

void BM_BucketPolicyParse20Statements(benchmark::State& state) {
    const std::string text = twentyStatements();
    for (auto _ : state) {
        policy::ParsedPolicy p = policy::ParseConfig(text, "mybucket");
        benchmark::DoNotOptimize(p.err);
    }
}
BENCHMARK(BM_BucketPolicyParse20Statements)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorex
