/*
 * Decodes a byte stream into JSON values by recursive descent, one top-level value per Read. The
 * refill in more sits under peek and next, so the parsing methods need not care about chunk
 * borders, apart from string, which copies runs straight out of the buffer. The first byte of a
 * value picks its branch, and containers recurse with a depth count. `valueBytes_` meters the
 * input of the current value, and `srcErr_` keeps the source's end or failure until it is turned
 * into a result. The first failure stays in `err_`, so a broken stream is not resumed.
 */
#include "pkg/s3select/json/reader.h"

#include <charconv>

#include "base/utf8.h"

namespace vorex::json {

namespace {

constexpr size_t kReadChunk = 256 << 10;

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Error errJSONParsing(Error cause) {
    return s3Error("JSONParsingError", "Encountered an error parsing the JSON file. Check the file and try again.",
                   400, std::move(cause));
}

Reader::Reader(std::unique_ptr<io::ReadCloser> rc, const ReaderArgs& args)
    : args_(args), readCloser_(std::move(rc)) {}

// Refills the buffer and tells whether a byte is there. It overwrites `buf_`, so it may be called
// only when `pos_` has reached `end_`.
bool Reader::more() {
    // Bytes can arrive together with the end or an error. They are handed out first, and the stop
    // shows at the next call, which leaves `pos_` and `offset_` alone so that they still give the
    // right position.
    if (srcErr_) return false;
    if (buf_.empty()) buf_.resize(kReadChunk);
    offset_ += static_cast<int64_t>(end_);
    pos_ = 0;
    end_ = 0;
    for (int empty = 0; end_ == 0 && !srcErr_; ++empty) {
        io::ReadResult r = readCloser_->Read(std::span<uint8_t>(buf_.data(), buf_.size()));
        end_ = r.n;
        srcErr_ = r.err;
        // A read with neither bytes nor error is repeated; the 101st in a row ends the loop
        // instead of spinning forever.
        if (end_ == 0 && !srcErr_ && empty >= 100) srcErr_ = io::ErrNoProgress;
    }
    return end_ > 0;
}

int Reader::next() {
    if (pos_ >= end_ && !more()) return -1;
    ++valueBytes_;
    // The bytes are unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 of the
    // end.
    return buf_[pos_++];
}

void Reader::skipSpace() {
    for (;;) {
        int c = peek();
        // The -1 of peek is no blank, so the loop also stops at the end of the input.
        if (!isSpace(c)) return;
        ++pos_;
        ++valueBytes_;
    }
}

Error Reader::syntax(std::string_view what) {
    // To the parsing methods a failed source looks like a missing byte, so its own error takes
    // precedence over the syntax message.
    if (srcErr_ && srcErr_ != io::ErrEOF) return srcErr_;
    if (pos_ >= end_ && srcErr_ == io::ErrEOF) return io::ErrUnexpectedEOF;
    // The offset is that of the next unread byte: one past the offending byte if that was taken
    // with next, the byte itself if it was only peeked at.
    return Error::New(std::string(what) + " at offset " + std::to_string(offset_ + static_cast<int64_t>(pos_)));
}

Error Reader::literal(std::string_view word) {
    for (char w : word) {
        // The caller has only peeked at the first letter, so the whole word is compared here.
        if (next() != static_cast<unsigned char>(w)) return syntax("invalid literal");
    }
    return {};
}

Error Reader::string(std::string& out) {
    // The opening quote is taken already.
    for (;;) {
        if (pos_ >= end_ && !more()) return syntax("unterminated string");
        // Plain runs are copied at once.
        size_t start = pos_;
        while (pos_ < end_ && buf_[pos_] != '"' && buf_[pos_] != '\\' && buf_[pos_] >= 0x20) ++pos_;
        out.append(reinterpret_cast<const char*>(buf_.data()) + start, pos_ - start);
        // The run did not go through next, so its bytes are counted here. Checking the limit after
        // each run stops an endless string after at most one more chunk.
        valueBytes_ += pos_ - start;
        if (valueBytes_ > s3select::maxRecordSize) return s3select::errOverMaxRecordSize();
        // The run ended at the chunk's border, not at a quote; the string goes on after a refill.
        if (pos_ >= end_) continue;
        int c = next();
        if (c == '"') return {};
        // What remains is a control character below 0x20, which JSON allows in strings only as an
        // escape.
        if (c != '\\') return syntax("invalid character in string");
        int e = next();
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Reads four hex digits, high digit first: 00E9 gives 0xE9. The end of the input
                // yields -1, which fits no range and fails.
                auto hex4 = [&](uint32_t& r) -> bool {
                    r = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = next();
                        r <<= 4;
                        if (h >= '0' && h <= '9') r |= static_cast<uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') r |= static_cast<uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') r |= static_cast<uint32_t>(h - 'A' + 10);
                        else return false;
                    }
                    return true;
                };
                uint32_t r;
                if (!hex4(r)) return syntax("invalid escape");
                if (r >= 0xD800 && r < 0xDC00) {
                    // A high surrogate pairs with a following low one; alone it stands for U+FFFD.
                    if (peek() == '\\') {
                        next();
                        if (next() != 'u') return syntax("invalid escape");
                        uint32_t lo;
                        if (!hex4(lo)) return syntax("invalid escape");
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            AppendUTF8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                        } else {
                            AppendUTF8(out, 0xFFFD);
                            AppendUTF8(out, (lo >= 0xD800 && lo < 0xE000) ? 0xFFFD : lo);
                        }
                    } else {
                        AppendUTF8(out, 0xFFFD);
                    }
                } else if (r >= 0xDC00 && r < 0xE000) {
                    AppendUTF8(out, 0xFFFD);
                } else {
                    AppendUTF8(out, r);
                }
                break;
            }
            default: return syntax("invalid escape");
        }
    }
}

// Gathers the digits in `text` because a number may span two chunks. The JSON grammar is enforced
// while gathering, as from_chars alone would also take forms such as "1.".
Error Reader::number(sql::JSONValue& out) {
    std::string text;
    auto digits = [&]() -> size_t {
        size_t n = 0;
        while (peek() >= '0' && peek() <= '9') {
            text += static_cast<char>(next());
            ++n;
        }
        return n;
    };
    if (peek() == '-') text += static_cast<char>(next());
    // A leading zero ends the integer part: in [01] the 1 stays unread, and the array then fails
    // for want of a comma.
    if (peek() == '0') {
        text += static_cast<char>(next());
    } else if (digits() == 0) {
        return syntax("invalid number");
    }
    if (peek() == '.') {
        text += static_cast<char>(next());
        if (digits() == 0) return syntax("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
        text += static_cast<char>(next());
        if (peek() == '+' || peek() == '-') text += static_cast<char>(next());
        if (digits() == 0) return syntax("invalid number");
    }
    if (text.size() > 1024) return syntax("number too long");
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Reached for a well-formed number that a double cannot hold, such as 1e999.
    if (ec != std::errc() || p != text.data() + text.size()) {
        return Error::New("number " + text + " is out of range");
    }
    out.V = d;
    return {};
}

Error Reader::object(sql::KVS& out, int depth) {
    // The opening brace is taken already.
    skipSpace();
    if (peek() == '}') {
        next();
        return {};
    }
    for (;;) {
        skipSpace();
        // Also reached after a comma, so {"a":1,} fails here.
        if (next() != '"') return syntax("expected object key");
        sql::KV kv;
        if (Error err = string(kv.Key)) return err;
        skipSpace();
        if (next() != ':') return syntax("expected colon after object key");
        if (Error err = value(kv.Value, depth)) return err;
        out.push_back(std::move(kv));
        skipSpace();
        int c = next();
        if (c == '}') return {};
        if (c != ',') return syntax("expected comma after object value");
    }
}

Error Reader::value(sql::JSONValue& out, int depth) {
    // Checked on entry to each nested value, so a container of many small elements is stopped
    // while it grows.
    if (valueBytes_ > s3select::maxRecordSize) return s3select::errOverMaxRecordSize();
    skipSpace();
    int c = peek();
    switch (c) {
        case '{': {
            // The outermost container has depth 0, so 512 nested ones pass and the 513th fails;
            // this bounds the recursion and with it the stack.
            if (depth >= maxDepth) return syntax("exceeded max depth");
            next();
            sql::KVS kvs;
            if (Error err = object(kvs, depth + 1)) return err;
            out.V = std::move(kvs);
            return {};
        }
        case '[': {
            if (depth >= maxDepth) return syntax("exceeded max depth");
            next();
            sql::JSONValue::Array arr;
            skipSpace();
            if (peek() == ']') {
                next();
                out.V = std::move(arr);
                return {};
            }
            for (;;) {
                arr.emplace_back();
                // In [1,] this call meets the bracket and fails, so a trailing comma is refused.
                if (Error err = value(arr.back(), depth + 1)) return err;
                skipSpace();
                int d = next();
                if (d == ']') break;
                if (d != ',') return syntax("expected comma after array element");
            }
            out.V = std::move(arr);
            return {};
        }
        case '"': {
            next();
            std::string s;
            if (Error err = string(s)) return err;
            out.V = std::move(s);
            return {};
        }
        case 't':
            out.V = true;
            return literal("true");
        case 'f':
            out.V = false;
            return literal("false");
        case 'n':
            out.V = std::monostate{};
            return literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number(out);
            return syntax("invalid character looking for beginning of value");
    }
}

Result<sql::Record*> Reader::Read() {
    if (err_) return err_;
    valueBytes_ = 0;
    skipSpace();
    if (peek() < 0) {
        // The end of the input is a normal end only here, between two values; inside a value it
        // becomes io::ErrUnexpectedEOF.
        err_ = srcErr_ && srcErr_ != io::ErrEOF ? errJSONParsing(srcErr_) : io::ErrEOF;
        return err_;
    }
    // Blanks in front of the value do not count towards its size.
    valueBytes_ = 0;
    sql::JSONValue v;
    if (Error err = value(v, 0)) {
        // An s3Error is already meant for the client and passes unchanged; anything else becomes
        // the cause of a JSONParsingError.
        err_ = err.As<sql::s3Error>() ? err : errJSONParsing(err);
        return err_;
    }
    // The nested checks run before a value or within a string, so the last bytes taken can still
    // exceed the limit.
    if (valueBytes_ > s3select::maxRecordSize) {
        err_ = s3select::errOverMaxRecordSize();
        return err_;
    }
    // One record serves all calls: the pointer from an earlier Read shows the new value from here
    // on.
    record_.Reset();
    record_.SelectFormat = sql::SelectObjectFormat::JSON;
    if (auto* kvs = std::get_if<sql::KVS>(&v.V)) {
        record_.KVS = std::move(*kvs);
    } else {
        record_.KVS.push_back(sql::KV{"_1", std::move(v)});
    }
    return static_cast<sql::Record*>(&record_);
}

Error Reader::Close() {
    return readCloser_ ? readCloser_->Close() : Error{};
}

}  // namespace vorex::json
