// Load driver for a running `vorex server` on erasure-coded drives, started by
// bench/object/ec_server.sh, which passes VOREX_BENCH_ENDPOINT,
// VOREX_BENCH_ACCESS, VOREX_BENCH_SECRET and the server's process id
// (VOREX_BENCH_PID). Two modes:
//
//   puts       4 KiB PUTs of new keys beside 4 KiB overwrites of existing
//              keys, in alternating rounds by the same clients: the time of
//              one PUT of each kind per round, their medians and ranges, and
//              the overwrite's cost as a multiple of the new key's.
//   multipart  a 1 GiB multipart upload (16 MiB parts, 8 at a time) with the
//              server's resident size sampled every 50 ms: the throughput
//              beside the peak resident size, then the resident size over a
//              minute of idling.
//
// Environment: ROUNDS (6), CLIENTS (8), PUTS (200 per client and round),
// IDLE_SECONDS (60).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../s3client/bench_zeros.h"
#include "base/bytes_reader.h"
#include "base/http/client.h"
#include "base/io.h"
#include "s3client/api.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* dflt = nullptr) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
    if (dflt == nullptr) {
        std::fprintf(stderr, "%s is not set: run through bench/object/ec_server.sh\n", name);
        std::exit(2);
    }
    return dflt;
}

int envInt(const char* name, int dflt) {
    return std::atoi(env(name, std::to_string(dflt).c_str()).c_str());
}

std::shared_ptr<vorex::s3client::Client> connect() {
    auto c = vorex::s3client::NewV4(env("VOREX_BENCH_ENDPOINT"), env("VOREX_BENCH_ACCESS"),
                                    env("VOREX_BENCH_SECRET"), false);
    if (!c.ok()) {
        std::fprintf(stderr, "client: %s\n", c.err().Message().c_str());
        std::exit(1);
    }
    vorex::http::ClientOptions o;
    o.ProxyFromEnvironment = false;
    (*c)->SetCustomTransport(std::make_shared<vorex::http::Client>(o));
    return std::move(*c);
}

// The server's resident size and its peak so far, in MiB, from its status file.
struct resident {
    double now = 0, peak = 0;
};
resident serverResident(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    resident r;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.now = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) r.peak = std::atof(line.c_str() + 6) / 1024;
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each client PUTs `puts` objects of 4 KiB named by `name`; the wall time of
// the round per PUT, in microseconds.
template <typename Name>
double round4KiB(vorex::s3client::Client& c, int clients, int puts, Name name) {
    static const std::vector<uint8_t> body(4096, 'x');
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < clients; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < puts; i++) {
                vorex::io::BytesReader r{std::span<const uint8_t>(body)};
                auto res = c.PutObject("bench", name(t, i), r, int64_t(body.size()), {});
                if (!res.ok() && failed.fetch_add(1) == 0)
                    std::fprintf(stderr, "PUT: %s\n", res.err().Message().c_str());
            }
        });
    }
    for (auto& t : ts) t.join();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (failed.load() > 0) {
        std::fprintf(stderr, "%d PUTs failed\n", failed.load());
        std::exit(1);
    }
    return us / double(clients * puts);
}

int puts() {
    auto c = connect();
    const int rounds = envInt("ROUNDS", 6), clients = envInt("CLIENTS", 8), n = envInt("PUTS", 200);
    if (vorex::Error err = c->MakeBucket("bench", "")) {
        std::fprintf(stderr, "make bucket: %s\n", err.Message().c_str());
        return 1;
    }
    auto existing = [](int t, int i) { return "old/" + std::to_string(t) + "/" + std::to_string(i); };
    round4KiB(*c, clients, n, existing);  // the keys the overwrites replace
    std::vector<double> fresh, over, ratio;
    int serial = 0;
    for (int r = 0; r < rounds; r++) {
        auto newKeys = [&](int t, int i) {
            return "new/" + std::to_string(serial) + "/" + std::to_string(t) + "/" + std::to_string(i);
        };
        double f = 0, o = 0;
        if (r % 2 == 0) {
            f = round4KiB(*c, clients, n, newKeys);
            o = round4KiB(*c, clients, n, existing);
        } else {
            o = round4KiB(*c, clients, n, existing);
            f = round4KiB(*c, clients, n, newKeys);
        }
        serial++;
        fresh.push_back(f);
        over.push_back(o);
        ratio.push_back(o / f);
        std::printf(
            "round %d: new key %.0f us/PUT (%.0f PUT/s), overwrite %.0f us/PUT (%.0f PUT/s), ratio %.2f\n", r,
            f, 1e6 / f, o, 1e6 / o, o / f);
    }
    auto range = [](const std::vector<double>& v) {
        return std::to_string(*std::min_element(v.begin(), v.end())) + "-" +
               std::to_string(*std::max_element(v.begin(), v.end()));
    };
    std::printf(
        "4 KiB PUT, %d clients, %d rounds: new key median %.0f us (%.0f PUT/s), overwrite median %.0f us "
        "(%.0f PUT/s); overwrite/new median %.2f, range %s\n",
        clients, rounds, median(fresh), 1e6 / median(fresh), median(over), 1e6 / median(over), median(ratio),
        range(ratio).c_str());
    return 0;
}

int multipart() {
    auto c = connect();
    const std::string pid = env("VOREX_BENCH_PID");
    const int idle = envInt("IDLE_SECONDS", 60);
    if (vorex::Error err = c->MakeBucket("bench", "")) {
        std::fprintf(stderr, "make bucket: %s\n", err.Message().c_str());
        return 1;
    }
    const resident before = serverResident(pid);
    std::atomic<bool> done{false};
    double peak = 0;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, serverResident(pid).now);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const int64_t size = int64_t{1} << 30;
    vorex::s3client::PutObjectOptions opts;
    opts.PartSize = 16 << 20;
    opts.NumThreads = 8;
    vorex::bench::benchZeros src(size);
    const auto start = Clock::now();
    auto r = c->PutObject("bench", "multipart-1gib", src, size, opts);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    if (!r.ok()) {
        std::fprintf(stderr, "upload: %s\n", r.err().Message().c_str());
        return 1;
    }
    const resident after = serverResident(pid);
    peak = std::max(peak, after.peak);  // the kernel's own high-water mark
    std::printf(
        "1 GiB multipart upload, 16 MiB parts, 8 at a time: %.2f s (%.0f MiB/s); server resident %.0f MiB "
        "before, peak %.0f MiB, %.0f MiB at the end\n",
        secs, 1024 / secs, before.now, peak, after.now);
    double under = -1;
    for (int s = 1; s <= idle; s++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = serverResident(pid).now;
        if (under < 0 && now < 256) under = s;
        if (s % 10 == 0) std::printf("  idle %2d s: resident %.0f MiB\n", s, now);
    }
    if (under >= 0) {
        std::printf("resident size under 256 MiB after %.0f s of idling\n", under);
    } else {
        std::printf("resident size still at or above 256 MiB after %d s of idling\n", idle);
    }
    return 0;
}

// `n` sequential 4 KiB PUTs of new keys ("new") or over one key ("over"),
// for counting the server's system calls per PUT.
int sequential(const std::string& mode, int n) {
    auto c = connect();
    (void)c->MakeBucket("bench", "");
    auto over = [](int, int) { return std::string("over"); };
    if (mode == "over") round4KiB(*c, 1, 1, over);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);  // the counting starts
    if (mode == "over") {
        round4KiB(*c, 1, n, over);
    } else {
        round4KiB(*c, 1, n, [](int, int i) { return "new-" + std::to_string(i); });
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "puts") return puts();
    if (mode == "multipart") return multipart();
    if ((mode == "new" || mode == "over") && argc > 2) return sequential(mode, std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s puts|multipart|new N|over N (through bench/object/ec_server.sh)\n",
                 argv[0]);
    return 2;
}
