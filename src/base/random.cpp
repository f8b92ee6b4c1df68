#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace vorex {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t freshSeed() {
    uint64_t seed = 0;
    std::array<uint8_t, 8> b{};
    if (!CryptoRandom(b)) {
        std::memcpy(&seed, b.data(), b.size());
        return seed;
    }
    // Jitter needs no secrecy; an unusable crypto generator must not stop back-off.
    std::random_device rd;
    seed = (uint64_t(rd()) << 32) ^ rd();
    return seed ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

struct SharedJitter {
    std::mutex mu;
    JitterSource src;  // guarded by mu
};

SharedJitter& sharedJitter() {
    static SharedJitter s;
    return s;
}

Error uuidError(std::string_view what, std::string_view s) {
    std::string msg = "invalid UUID ";
    msg += what;
    msg += ": \"";
    // The text comes from outside; keep the message printable and bounded.
    size_t n = 0;
    for (char c : s) {
        if (++n > 64) {
            msg += "...";
            break;
        }
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
            msg += "\\x";
            msg += kHex[u >> 4];
            msg += kHex[u & 15];
        } else {
            msg += c;
        }
    }
    msg += '"';
    return Error::New(std::move(msg));
}

// UUIDs are drawn on every lock and request, and one call into the crypto
// library's generator costs more than the rest of a local lock: each thread
// takes its UUID bytes from its own block of crypto-random bytes, refilled a
// block at a time. A forked child drops the blocks it inherited, so parent
// and child never hand out the same bytes.
std::atomic<uint64_t> uuidForkGeneration{0};

struct UUIDBytes {
    static constexpr size_t kBlock = 16 * 32;
    std::array<uint8_t, kBlock> block{};
    size_t used = kBlock;  // nothing drawn yet
    uint64_t generation = 0;

    ~UUIDBytes() { std::fill(block.begin(), block.end(), uint8_t{0}); }

    Error take(UUID& u) {
        uint64_t g = uuidForkGeneration.load(std::memory_order_relaxed);
        if (used == kBlock || g != generation) {
            if (Error err = CryptoRandom(block)) {
                used = kBlock;
                return err;
            }
            used = 0;
            generation = g;
        }
        std::memcpy(u.data(), block.data() + used, u.size());
        // Bytes handed out are not kept.
        std::memset(block.data() + used, 0, u.size());
        used += u.size();
        return Error();
    }
};

UUIDBytes& uuidBytes() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork(nullptr, nullptr, [] { uuidForkGeneration.fetch_add(1, std::memory_order_relaxed); });
    });
    thread_local UUIDBytes b;
    return b;
}

}  // namespace

Error CryptoRandom(std::span<uint8_t> out) {
    while (!out.empty()) {
        int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
        if (RAND_bytes(out.data(), n) != 1) {
            unsigned long code = ERR_get_error();
            char buf[256] = "unknown error";
            if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
            ERR_clear_error();
            return Error::New(std::string("random source failed: ") + buf);
        }
        out = out.subspan(static_cast<size_t>(n));
    }
    return Error();
}

std::string FormatUUID(const UUID& u) {
    std::string s(36, '-');
    size_t p = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++p;
        s[p++] = kHex[u[i] >> 4];
        s[p++] = kHex[u[i] & 15];
    }
    return s;
}

Result<std::string> NewUUID() {
    UUID u{};
    if (Error err = uuidBytes().take(u)) return err;
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return FormatUUID(u);
}

Result<UUID> ParseUUID(std::string_view s) {
    std::string_view t = s;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    bool dashed;
    if (t.size() == 36) {
        dashed = true;
    } else if (t.size() == 32) {
        dashed = false;
    } else {
        return uuidError("length", s);
    }
    UUID u{};
    size_t p = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (t[p] != '-') return uuidError("format", s);
            ++p;
        }
        int hi = hexValue(t[p]);
        int lo = hexValue(t[p + 1]);
        if (hi < 0 || lo < 0) return uuidError("format", s);
        u[i] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    return u;
}

JitterSource::JitterSource() : gen_(freshSeed()) {}

uint64_t JitterSource::Uint64n(uint64_t n) {
    if (n == 0) return 0;
    // Rejection keeps every value equally likely: drop draws from the
    // incomplete last stretch of the 64-bit range.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % n + 1) % n;
    uint64_t v;
    do {
        v = gen_();
    } while (v > limit);
    return v % n;
}

void JitterSource::Fill(std::span<uint8_t> out) {
    while (!out.empty()) {
        uint64_t v = gen_();
        size_t k = out.size() < sizeof v ? out.size() : sizeof v;
        std::memcpy(out.data(), &v, k);
        out = out.subspan(k);
    }
}

double JitterFloat() {
    auto& s = sharedJitter();
    std::lock_guard lk(s.mu);
    return s.src.Float();
}

uint64_t JitterUint64() {
    auto& s = sharedJitter();
    std::lock_guard lk(s.mu);
    return s.src.Uint64();
}

uint64_t JitterUint64n(uint64_t n) {
    auto& s = sharedJitter();
    std::lock_guard lk(s.mu);
    return s.src.Uint64n(n);
}

void JitterFill(std::span<uint8_t> out) {
    auto& s = sharedJitter();
    std::lock_guard lk(s.mu);
    s.src.Fill(out);
}

std::string mustGetUUID() {
    auto u = NewUUID();
    if (!u.ok()) throw CriticalError(u.err());
    return std::move(*u);
}

}  // namespace vorex
