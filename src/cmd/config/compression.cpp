/*
 * Keeps the process-wide compression settings and works out new ones from environment variables.
 * Readers take a shared pointer to an immutable record, and a change swaps in a whole new record,
 * so a reader that holds the old one can finish with it. lookupCompressionConfig only returns its
 * result; it takes effect when passed to setGlobalCompressionConfig.
 */
#include "cmd/config/compression.h"

#include <atomic>
#include <cstdlib>
#include <optional>

namespace vorex {

namespace {

// A function-local static is built on first use, so even another static initializer finds the
// default record here.
std::atomic<std::shared_ptr<const CompressionConfig>>& current() {
    static std::atomic<std::shared_ptr<const CompressionConfig>> c{
        std::make_shared<const CompressionConfig>()};
    return c;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// For example ".txt, ,.log" gives ".txt" and ".log". An empty text gives an empty list, so a
// variable set to nothing clears the list it overrides.
std::vector<std::string> splitList(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        size_t i = s.find(',');
        // Without a further comma `i` is npos, and substr then takes the whole rest as the last
        // element.
        std::string_view e = trim(s.substr(0, i));
        if (!e.empty()) out.emplace_back(e);
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

// Spellings are compared exactly; any other text gives nothing, which the caller turns into an
// error.
std::optional<bool> parseSwitch(std::string_view v) {
    static constexpr std::string_view on[] = {"on", "1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view off[] = {"off", "0", "f", "F", "FALSE", "false", "False"};
    for (auto s : on) {
        if (v == s) return true;
    }
    for (auto s : off) {
        if (v == s) return false;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const CompressionConfig> globalCompressionConfig() {
    return current().load();
}

void setGlobalCompressionConfig(CompressionConfig cfg) {
    current().store(std::make_shared<const CompressionConfig>(std::move(cfg)));
}

Result<CompressionConfig> lookupCompressionConfig(
    CompressionConfig base, const std::function<std::optional<std::string>(std::string_view)>& getenv) {
    auto get = [&](std::string_view k) -> std::optional<std::string> {
        if (getenv) return getenv(k);
        // A string_view need not end in a null character, so the name is copied before the C call.
        const char* v = std::getenv(std::string(k).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    if (auto v = get("VOREX_COMPRESS")) {
        auto b = parseSwitch(trim(*v));
        if (!b) return Error::New("Invalid value for VOREX_COMPRESS: \"" + *v + "\" (expected on or off)");
        base.compressionEnabled = *b;
    }
    if (auto v = get("VOREX_COMPRESS_EXTENSIONS")) base.compressExtensions = splitList(*v);
    if (auto v = get("VOREX_COMPRESS_MIMETYPES")) base.compressMimeTypes = splitList(*v);
    return base;
}

}  // namespace vorex
