/*
 * Reads and writes PEM text, undoes legacy PEM encryption and parses X.509 certificates with
 * OpenSSL. PEMDecode looks for a BEGIN line and lets pemBlockAt check and decode the block there;
 * callers walk through a text by feeding Rest back in. ParseCertificatesPEM does this and hands
 * the decoded bodies to X509Certificate::Parse, and SystemRootsPEM uses it to check the file it
 * has read. The parsing is done on views into the caller's text, while blocks and certificates own
 * copies of what they keep. The OpenSSL error queue is cleared or drained around its calls, so
 * failures do not leak into later ones.
 */
#include "base/http/x509.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/strings.h"

namespace vorex::http {

namespace {

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPEMEnd = "-----END ";
constexpr std::string_view kPEMDashes = "-----";

// One line without its line break (and trailing blanks), and what follows.
std::pair<std::string_view, std::string_view> pemLine(std::string_view data) {
    size_t nl = data.find('\n');
    std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
    std::string_view next = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    // Trimming "\r" makes CRLF text work: "abc \r\nxyz" gives "abc" and "xyz". A last line without
    // a line break leaves an empty view to follow.
    return {TrimRight(line, " \t\r"), next};
}

// The offset of `marker` at the start of a line of `data` at or after `from`.
size_t pemFindAtLineStart(std::string_view data, std::string_view marker, size_t from = 0) {
    for (size_t pos = data.find(marker, from); pos != std::string_view::npos; pos = data.find(marker, pos + 1)) {
        // A marker inside a line does not count: in "x-----BEGIN " it sits at offset 1 after an
        // "x", so the search goes on.
        if (pos == 0 || data[pos - 1] == '\n') return pos;
    }
    return std::string_view::npos;
}

// The block that starts right at `data` (which begins with kPEMBegin), and the
// rest after it; none when it is not well formed.
std::optional<std::pair<PEMBlock, std::string_view>> pemBlockAt(std::string_view data) {
    // With the prefix cut off, "-----BEGIN CERTIFICATE-----" leaves "CERTIFICATE-----", and
    // removing the dashes at its end gives the type.
    auto [typeLine, body] = pemLine(data.substr(kPEMBegin.size()));
    if (!typeLine.ends_with(kPEMDashes)) return std::nullopt;
    PEMBlock block;
    block.Type = std::string(typeLine.substr(0, typeLine.size() - kPEMDashes.size()));

    // Header lines ("Name: value") come first; the first line without a colon
    // ends them.
    while (!body.empty()) {
        auto [line, next] = pemLine(body);
        size_t colon = line.find(':');
        // Base64 has no colon, so body lines end the loop. The check for the END marker covers a
        // type that contains a colon. A blank line after the headers stays in `body` and is
        // dropped with the other white space below.
        if (colon == std::string_view::npos || line.starts_with(kPEMEnd)) break;
        block.Headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
        body = next;
    }

    // The END line must repeat the type of the BEGIN line, so a block cannot be closed by the end
    // of a different one.
    const std::string endLine = std::string(kPEMEnd) + block.Type + std::string(kPEMDashes);
    size_t end = pemFindAtLineStart(body, endLine);
    if (end == std::string_view::npos) return std::nullopt;
    auto [tail, rest] = pemLine(body.substr(end + endLine.size()));
    if (!tail.empty()) return std::nullopt;  // the END line holds more than its marker

    std::string b64;
    for (char c : body.substr(0, end)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
    }
    auto bytes = Base64Decode(b64);
    // A character that the decoder refuses rejects the whole block, and PEMDecode then looks for a
    // later one.
    if (!bytes.ok()) return std::nullopt;
    block.Bytes = std::move(*bytes);
    return std::make_pair(std::move(block), rest);
}

// Drains this thread's OpenSSL error queue into one line, joined by "; ". The result is empty when
// nothing was queued, which Parse checks before adding it to its message.
std::string opensslErrors() {
    std::string out;
    unsigned long e = 0;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

Time asn1TimeToTime(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
    // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
    // zone. A missing or unreadable time has already returned the default Time.
    return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

struct PEMCipher {
    std::string_view name;
    // A C string because EVP_CIPHER_fetch needs a terminated name, which a string_view does not
    // promise.
    const char* evpName;
};
// The ciphers of legacy PEM encryption.
constexpr PEMCipher kPEMCiphers[] = {
    {"DES-CBC", "DES-CBC"},         {"DES-EDE3-CBC", "DES-EDE3-CBC"}, {"AES-128-CBC", "AES-128-CBC"},
    {"AES-192-CBC", "AES-192-CBC"}, {"AES-256-CBC", "AES-256-CBC"},
};

}  // namespace

std::optional<std::string> PEMBlock::Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
        // The first match wins when a header is repeated.
        if (k == name) return v;
    }
    return std::nullopt;
}

// Rest is a view into `data`, so the text must live as long as the result is used.
PEMDecodeResult PEMDecode(std::string_view data) {
    // A BEGIN line that does not open a well-formed block is passed over.
    for (size_t pos = pemFindAtLineStart(data, kPEMBegin); pos != std::string_view::npos;
         pos = pemFindAtLineStart(data, kPEMBegin, pos + 1)) {
        if (auto found = pemBlockAt(data.substr(pos))) return {std::move(found->first), found->second};
    }
    // Rest is the whole input here, so a loop over the blocks must stop when Block is missing and
    // not wait for Rest to become empty.
    return {std::nullopt, data};
}

std::string PEMEncode(const PEMBlock& block) {
    std::string out = std::string(kPEMBegin) + block.Type + std::string(kPEMDashes) + "\n";
    for (const auto& [k, v] : block.Headers) out += k + ": " + v + "\n";
    // pemBlockAt ends the headers at the first line without a colon, and this blank line is one.
    if (!block.Headers.empty()) out += "\n";
    std::string b64 = Base64Encode(std::span<const uint8_t>(block.Bytes));
    // 100 bytes make 136 base64 characters, written as lines of 64, 64 and 8; append stops at the
    // end of the text. An empty body writes no lines.
    for (size_t i = 0; i < b64.size(); i += 64) {
        out.append(b64, i, 64);
        out += "\n";
    }
    out += std::string(kPEMEnd) + block.Type + std::string(kPEMDashes) + "\n";
    return out;
}

bool IsEncryptedPEMBlock(const PEMBlock& block) {
    return block.Header("DEK-Info").has_value();
}

Result<std::vector<uint8_t>> DecryptPEMBlock(const PEMBlock& block, std::string_view password) {
    auto dek = block.Header("DEK-Info");
    if (!dek) return Error::New("pem: no DEK-Info header in block");
    size_t comma = dek->find(',');
    if (comma == std::string::npos) return Error::New("pem: malformed DEK-Info header");
    // A view into `dek`, which stays alive until the function returns. For "AES-256-CBC,<hex>" it
    // covers the part before the comma.
    std::string_view mode = std::string_view(*dek).substr(0, comma);
    const PEMCipher* cipher = nullptr;
    for (const auto& c : kPEMCiphers) {
        // The comparison is exact, so a cipher name in lower case counts as unknown.
        if (c.name == mode) cipher = &c;
    }
    if (!cipher) return Error::New("pem: unknown encryption mode");
    auto iv = HexDecode(std::string_view(*dek).substr(comma + 1));
    if (!iv.ok()) return Error::New("pem: malformed initialization vector in DEK-Info header");

    ERR_clear_error();
    // A cipher in the table may still be missing at run time: in OpenSSL 3 DES-CBC belongs to the
    // legacy provider, which is not loaded by default.
    EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, cipher->evpName, nullptr);
    if (!evp) {
        ERR_clear_error();
        return Error::New("pem: encryption mode not available");
    }
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> evpGuard(evp, EVP_CIPHER_free);
    const int blockSize = EVP_CIPHER_get_block_size(evp);
    const int keyLen = EVP_CIPHER_get_key_length(evp);
    // The block size is 16 for AES and 8 for DES, and in CBC mode the IV has that same size. At
    // least 8 bytes are needed because the key derivation reads 8 of them as its salt.
    if (static_cast<int>(iv->size()) != blockSize || iv->size() < 8) {
        return Error::New("pem: incorrect initialization vector size");
    }
    // CBC padding adds at least one byte, so even an empty text encrypts to a full block. With
    // AES, 20 bytes leave a remainder of 4 and are refused.
    if (block.Bytes.empty() || block.Bytes.size() % static_cast<size_t>(blockSize) != 0) {
        return Error::New("pem: encrypted data is not a multiple of the block size");
    }

    // The key is derived from the password and the first 8 bytes of the IV
    // with one round of MD5, as the legacy PEM encryption defines it.
    unsigned char key[EVP_MAX_KEY_LENGTH];
    // The call returns the key length on success. No IV is requested from it because the header
    // supplies one.
    if (EVP_BytesToKey(evp, EVP_md5(), iv->data(), reinterpret_cast<const unsigned char*>(password.data()),
                       static_cast<int>(password.size()), 1, key, nullptr) != keyLen) {
        ERR_clear_error();
        return Error::New("pem: key derivation failed");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // One extra block, because EVP_DecryptUpdate may need up to a block more room than its input.
    std::vector<uint8_t> out(block.Bytes.size() + static_cast<size_t>(blockSize));
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), evp, nullptr, key, iv->data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out.data(), &n1, block.Bytes.data(), static_cast<int>(block.Bytes.size())) ==
                  1;
    // Wiped before `ok` is tested, so the key does not stay on the stack whichever way the
    // function leaves.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        ERR_clear_error();
        return Error::New("pem: decryption failed");
    }
    // A wrong password shows as padding that does not check out.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
        ERR_clear_error();
        // The earlier blocks have already been written to `out`, so they are wiped too.
        OPENSSL_cleanse(out.data(), out.size());
        return errPEMIncorrectPassword;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

X509Certificate::~X509Certificate() = default;

Result<std::shared_ptr<const X509Certificate>> X509Certificate::Parse(std::span<const uint8_t> der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    // Moves `p` past what it parsed, which is how trailing bytes are found below.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
        std::string why = opensslErrors();
        return Error::New("x509: malformed certificate" + (why.empty() ? "" : ": " + why));
    }
    // The OpenSSL object lives only until this function returns, so whatever the certificate needs
    // is copied out of it.
    std::unique_ptr<X509, decltype(&X509_free)> guard(x, X509_free);
    if (p != der.data() + der.size()) return Error::New("x509: trailing data after the certificate");

    // The constructor is private, which rules out make_shared.
    std::shared_ptr<X509Certificate> c(new X509Certificate());
    c->raw_.assign(der.begin(), der.end());
    c->notBefore_ = asn1TimeToTime(X509_get0_notBefore(x));
    c->notAfter_ = asn1TimeToTime(X509_get0_notAfter(x));
    const X509_NAME* subject = X509_get_subject_name(x);
    // The last common name of the subject, as printed names show it.
    int idx = -1, last = -1;
    while ((idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0) last = idx;
    if (last >= 0) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        // A negative length means that the text could not be converted; the name then stays empty
        // and the certificate is still accepted.
        if (n >= 0) c->commonName_.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
    }
    // A failed date or name conversion does not fail Parse, so the errors it queued are discarded
    // here.
    ERR_clear_error();
    return std::shared_ptr<const X509Certificate>(std::move(c));
}

std::vector<std::shared_ptr<const X509Certificate>> ParseCertificatesPEM(std::string_view pem) {
    std::vector<std::shared_ptr<const X509Certificate>> out;
    for (;;) {
        auto d = PEMDecode(pem);
        if (!d.Block) break;
        // Moves on before the checks, so that skipping a block with `continue` still makes
        // progress.
        pem = d.Rest;
        // The type must match exactly, so "TRUSTED CERTIFICATE" blocks are skipped.
        if (d.Block->Type != "CERTIFICATE" || !d.Block->Headers.empty()) continue;
        auto c = X509Certificate::Parse(d.Block->Bytes);
        if (c.ok()) out.push_back(std::move(*c));
    }
    return out;
}

Result<std::string> SystemRootsPEM() {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    // A variable that is set but empty counts as not set.
    std::string path = env && *env ? env : X509_get_default_cert_file();
    std::ifstream in(path, std::ios::binary);
    if (!in) return SysError("open", path, errno);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Parsing is only a check that at least one certificate is usable; the text goes back
    // unchanged, with any other blocks still in it.
    if (ParseCertificatesPEM(text).empty()) {
        return Error::New("x509: no certificates in the system roots file " + path);
    }
    return text;
}

}  // namespace vorex::http
