/*
 * Parses media types with their parameters and splits a multipart body into parts without holding
 * it in memory. A reader and the parts it hands out share one state: the buffer, its read
 * position, a lasting error and a generation number. NextPart reads the current part to its end,
 * steps over the boundary, parses the next header and returns a part whose reads continue in that
 * same buffer. Since the position is shared, a part must be consumed before NextPart is called
 * again. The form reader builds on this: it collects text fields and stops at the file part,
 * leaving its content in the stream.
 */
#include "base/http/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"

namespace vorex::http {

namespace {

constexpr size_t kBufSize = 64 * 1024;

// The range check must come first: strchr also matches the terminating NUL, so a zero byte must
// not get that far.
bool isMIMETokenChar(unsigned char c) {
    if (c <= ' ' || c >= 0x7f) return false;
    return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool isLWSP(char c) {
    return c == ' ' || c == '\t';
}

Error mediaErr(std::string_view why) {
    return Error::New("mime: " + std::string(why));
}

// Decodes an extended parameter value: charset'language'percent-encoded.
Result<std::string> decodeExtended(std::string_view v) {
    // For "UTF-8''a%20b" the quotes are at 5 and 6, so the charset is "utf-8", the language is
    // empty and "a%20b" decodes to "a b". The language is skipped unread.
    auto first = v.find('\'');
    if (first == std::string_view::npos) return mediaErr("invalid extended parameter value");
    auto second = v.find('\'', first + 1);
    if (second == std::string_view::npos) return mediaErr("invalid extended parameter value");
    std::string charset = ToLower(v.substr(0, first));
    if (charset != "utf-8" && charset != "us-ascii") return mediaErr("unsupported charset " + quote(charset));
    std::string_view enc = v.substr(second + 1);
    std::string out;
    for (size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%') {
            // Both hex digits must be present: "%20" has size 3 and passes with i = 0 (2 < 3),
            // while "%2" has size 2 and fails.
            if (i + 2 >= enc.size()) return mediaErr("invalid percent encoding");
            auto hex = ParseUint(enc.substr(i + 1, 2), 16, 8);
            if (!hex.ok()) return mediaErr("invalid percent encoding");
            out.push_back(static_cast<char>(*hex));
            i += 2;
        } else {
            out.push_back(enc[i]);
        }
    }
    return out;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
    MediaType mt;
    auto semi = v.find(';');
    std::string_view type = TrimSpace(v.substr(0, semi));
    if (type.empty()) return mediaErr("no media type");
    {
        // The slash is optional, which lets MultipartPart parse a Content-Disposition such as
        // "form-data; name=x" with this same function.
        auto slash = type.find('/');
        std::string_view major = type.substr(0, slash);
        std::string_view minor = slash == std::string_view::npos ? "" : type.substr(slash + 1);
        auto allTokens = [](std::string_view s) {
            return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
                return isMIMETokenChar(static_cast<unsigned char>(c));
            });
        };
        if (!allTokens(major) || (slash != std::string_view::npos && !allTokens(minor))) {
            return mediaErr("expected token after slash");
        }
    }
    mt.Type = ToLower(type);
    if (semi == std::string_view::npos) return mt;
    std::string_view rest = v.substr(semi + 1);
    while (true) {
        rest = TrimLeft(rest, " \t");
        if (rest.empty()) break;
        if (rest.front() == ';') {  // empty parameter: tolerated
            rest.remove_prefix(1);
            continue;
        }
        // '*', '%' and the single quote count as token characters, so "filename*" is read whole as
        // a key and an extended value needs no double quotes.
        size_t k = 0;
        while (k < rest.size() && isMIMETokenChar(static_cast<unsigned char>(rest[k]))) ++k;
        if (k == 0) return mediaErr("invalid media parameter");
        std::string key = ToLower(rest.substr(0, k));
        rest.remove_prefix(k);
        rest = TrimLeft(rest, " \t");
        if (rest.empty() || rest.front() != '=') return mediaErr("invalid media parameter");
        rest.remove_prefix(1);
        rest = TrimLeft(rest, " \t");
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                char c = rest[i];
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. A backslash as the very last character is kept, but the value is then
                // unclosed and fails.
                if (c == '\\' && i + 1 < rest.size()) {
                    value.push_back(rest[++i]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return mediaErr("invalid media parameter");
            // i stands on the closing quote, so i + 1 drops both quotes: for "ab" in quotes i is 3
            // and four characters go.
            rest.remove_prefix(i + 1);
        } else {
            size_t j = 0;
            while (j < rest.size() && isMIMETokenChar(static_cast<unsigned char>(rest[j]))) ++j;
            if (j == 0) return mediaErr("invalid media parameter");
            value = std::string(rest.substr(0, j));
            rest.remove_prefix(j);
        }
        if (key.size() > 1 && key.back() == '*') {
            auto d = decodeExtended(value);
            if (!d.ok()) return d.err();
            key.pop_back();
            value = std::move(*d);
            mt.Params[key] = std::move(value);  // the extended form wins over the plain one
        } else {
            if (mt.Params.count(key)) return mediaErr("duplicate parameter name");
            mt.Params[key] = std::move(value);
        }
        rest = TrimLeft(rest, " \t");
        if (rest.empty()) break;
        if (rest.front() != ';') return mediaErr("invalid media parameter");
        rest.remove_prefix(1);
    }
    return mt;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
    auto mt = ParseMediaType(contentType);
    if (!mt.ok()) return mt.err();
    // Type is already lower case, so the prefix matches in any letter case, and every multipart
    // subtype passes.
    if (!HasPrefix(mt->Type, "multipart/"))
        return Error::New("request Content-Type isn't multipart/form-data");
    auto it = mt->Params.find("boundary");
    // RFC 2046 limits a boundary to 70 characters.
    if (it == mt->Params.end() || it->second.empty() || it->second.size() > 70) {
        return Error::New("no multipart boundary param in Content-Type");
    }
    return it->second;
}

// ---- the reader -------------------------------------------------------------------

namespace detail {

// The stream position shared by a reader and its parts. Unread bytes are buf[r, w), with r <= w <=
// buf.size().
struct MultipartState {
    io::Reader* body = nullptr;
    std::string delim;  // "\r\n--" boundary
    size_t maxHeader = 0;
    std::vector<uint8_t> buf;
    size_t r = 0, w = 0;
    bool eof = false;
    Error err;  // sticky
    // NextPart raises this for each boundary it passes; a part remembers the value it was made
    // with, and a mismatch shows that it is outdated.
    uint64_t gen = 0;
    // True once the content before a delimiter is used up; r then stands on the delimiter's first
    // byte. It starts false so that the preamble is skipped like a part.
    bool partDone = false;
    bool finished = false;

    // The view ends its life at the next fill(), which may move the bytes or reallocate the
    // buffer, so callers fetch it again in each round.
    std::string_view avail() const { return {reinterpret_cast<const char*>(buf.data() + r), w - r}; }

    // Reads more from the body; false when nothing more came (eof or err).
    bool fill() {
        if (eof || err) return false;
        // Moving the unread bytes to the front first means the buffer doubles only when they fill
        // it entirely. Without free room the read below would get an empty span and could bring
        // nothing.
        if (r > 0) {
            std::memmove(buf.data(), buf.data() + r, w - r);
            w -= r;
            r = 0;
        }
        if (w == buf.size()) buf.resize(buf.size() * 2);
        for (;;) {
            auto res = body->Read({buf.data() + w, buf.size() - w});
            w += res.n;
            if (res.err == io::ErrEOF) {
                eof = true;
                // Bytes that arrive together with the end still count as progress; the next call
                // then returns false.
                return res.n > 0;
            }
            if (res.err) {
                err = res.err;
                return res.n > 0;
            }
            if (res.n > 0) return true;
        }
    }

    // Hands out content up to the next delimiter and leaves r on that delimiter for NextPart. The
    // last bytes come together with ErrEOF when they fit in p: ten bytes read through a four-byte
    // p arrive as 4, 4, then 2 with ErrEOF.
    io::ReadResult readPart(std::span<uint8_t> p) {
        if (partDone) return {0, io::ErrEOF};
        if (p.empty()) return {};
        for (;;) {
            std::string_view a = avail();
            size_t boundaryAt = std::string_view::npos;
            size_t dataEnd = 0;
            size_t from = 0;
            for (;;) {
                size_t pos = a.find(delim, from);
                if (pos == std::string_view::npos) {
                    // The tail may be the start of a delimiter, so one byte less than its length
                    // is held back. With a 5-byte delimiter and 12 bytes buffered, 12 - 5 + 1 = 8
                    // are content and 4 stay.
                    dataEnd = a.size() >= delim.size() ? a.size() - delim.size() + 1 : 0;
                    break;
                }
                if (pos + delim.size() >= a.size()) {
                    // The byte after the delimiter decides; it is not here yet.
                    if (eof) {
                        // Nothing can follow any more, so the part ends here; NextPart then misses
                        // the two bytes it needs after the delimiter and reports a malformed body.
                        boundaryAt = pos;
                    } else {
                        dataEnd = pos;
                    }
                    break;
                }
                char c = a[pos + delim.size()];
                if (c == '\r' || c == '\n' || isLWSP(c)) {
                    boundaryAt = pos;
                    break;
                }
                if (c == '-') {
                    // Only "--" after the boundary closes the body.
                    if (pos + delim.size() + 1 >= a.size()) {
                        if (eof) {
                            // A single '-' at the end of the body can no longer become "--", so
                            // this match is content and the search goes on.
                            from = pos + 1;
                            continue;
                        }
                        dataEnd = pos;
                        break;
                    }
                    if (a[pos + delim.size() + 1] == '-') {
                        boundaryAt = pos;
                        break;
                    }
                }
                from = pos + 1;  // a longer line that starts like the delimiter: content
            }
            size_t limit = boundaryAt != std::string_view::npos ? boundaryAt : dataEnd;
            if (limit > 0) {
                size_t n = std::min(limit, p.size());
                std::memcpy(p.data(), a.data(), n);
                r += n;
                if (boundaryAt != std::string_view::npos && n == boundaryAt) {
                    partDone = true;
                    return {n, io::ErrEOF};
                }
                return {n, {}};
            }
            // Reached when a part is empty, or when its content was handed out before the byte
            // after the delimiter had arrived.
            if (boundaryAt == 0) {
                partDone = true;
                return {0, io::ErrEOF};
            }
            if (!fill()) {
                if (err) return {0, err};
                // Stored, so that later reads and NextPart calls fail the same way.
                err = ErrMultipartMalformed;  // the body ended inside a part
                return {0, err};
            }
        }
    }

    // Makes sure at least `n` bytes are buffered; false at the end.
    bool need(size_t n) {
        while (w - r < n) {
            if (!fill()) return false;
        }
        return true;
    }

    // Collects fields up to the empty line. The limit counts line breaks too: "A: b" and the empty
    // line make 6 + 2 = 8 bytes.
    Result<Header> readHeader() {
        Header h;
        size_t total = 0;
        for (;;) {
            std::string_view a = avail();
            size_t eol = a.find("\r\n");
            if (eol == std::string_view::npos) {
                // Checked before reading more, otherwise a line without a break would make fill()
                // grow the buffer endlessly.
                if (a.size() > maxHeader) return ErrMultipartHeaderTooLarge;
                if (!fill()) return err ? err : ErrMultipartMalformed;
                continue;
            }
            std::string_view line = a.substr(0, eol);
            total += eol + 2;
            if (total > maxHeader) return ErrMultipartHeaderTooLarge;
            std::string lineCopy(line);
            r += eol + 2;
            if (lineCopy.empty()) return h;
            if (isLWSP(lineCopy[0])) return ErrMultipartMalformed;  // folding is not allowed in parts
            auto colon = lineCopy.find(':');
            if (colon == std::string::npos) return ErrMultipartMalformed;
            std::string_view name = TrimSpace(std::string_view(lineCopy).substr(0, colon));
            if (!ValidHeaderFieldName(name)) return ErrMultipartMalformed;
            h.Add(name, std::string(TrimSpace(std::string_view(lineCopy).substr(colon + 1))));
        }
    }
};

}  // namespace detail

// A missing or unparsable Content-Disposition is no error: the names stay empty, and
// ReadFormUntilFile skips a part without a form name.
MultipartPart::MultipartPart(std::shared_ptr<detail::MultipartState> s, uint64_t gen, http::Header h)
    : s_(std::move(s)), gen_(gen), header_(std::move(h)) {
    std::string cd = header_.Get("Content-Disposition");
    if (cd.empty()) return;
    auto mt = ParseMediaType(cd);
    if (!mt.ok()) return;
    if (mt->Type == "form-data") {
        auto it = mt->Params.find("name");
        if (it != mt->Params.end()) formName_ = it->second;
    }
    auto f = mt->Params.find("filename");
    if (f != mt->Params.end()) {
        hasFileName_ = true;
        // Trailing slashes go first, so "a/b/" gives "b" and not an empty name. "/" alone does
        // give an empty name, with hasFileName_ still true.
        std::string_view name = TrimRight(f->second, "/");
        auto slash = name.rfind('/');
        fileName_ = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    }
}

MultipartPart::~MultipartPart() = default;

io::ReadResult MultipartPart::Read(std::span<uint8_t> p) {
    // The generation check keeps an outdated part from consuming bytes that belong to its
    // successor.
    if (closed_ || s_->gen != gen_) return {0, io::ErrClosedPipe};
    if (s_->err) return {0, s_->err};
    return s_->readPart(p);
}

Error MultipartPart::Close() {
    closed_ = true;
    return {};
}

MultipartReader::MultipartReader(io::Reader& body, std::string boundary, size_t maxHeaderBytes)
    : s_(std::make_shared<detail::MultipartState>()) {
    s_->body = &body;
    s_->delim = "\r\n--" + boundary;
    s_->maxHeader = maxHeaderBytes;
    // Room for a header of the greatest allowed size plus a delimiter, so reading one does not
    // normally have to enlarge the buffer.
    s_->buf.resize(std::max(kBufSize, maxHeaderBytes + s_->delim.size() + 8));
    // The first boundary may open the body: a line break in front of it lets
    // one delimiter search find every boundary, and the preamble reads as a
    // part that is skipped.
    s_->buf[0] = '\r';
    s_->buf[1] = '\n';
    s_->w = 2;
}

MultipartReader::~MultipartReader() = default;

Result<std::unique_ptr<MultipartPart>> MultipartReader::NextPart() {
    auto& s = *s_;
    if (s.finished) return io::ErrEOF;
    if (s.err) return s.err;
    // Skip what is left of the current part (or the preamble).
    uint8_t scratch[8192];
    // Ends because readPart sets partDone whenever it returns ErrEOF; other errors leave the
    // function.
    while (!s.partDone) {
        auto r = s.readPart(scratch);
        if (r.err && r.err != io::ErrEOF) return r.err;
    }
    ++s.gen;  // parts handed out before are done now
    // The two extra bytes tell the closing "--" from padding or a line break.
    if (!s.need(s.delim.size() + 2)) return s.err ? s.err : ErrMultipartMalformed;
    s.r += s.delim.size();
    std::string_view a = s.avail();
    if (a.substr(0, 2) == "--") {
        // Remembered, so further calls return ErrEOF again and whatever follows the closing
        // boundary is left unparsed.
        s.finished = true;
        return io::ErrEOF;
    }
    // Transport padding, then the line break.
    for (;;) {
        // Two bytes in each round, because the first one that is not padding must be checked as a
        // full "\r\n" below.
        if (!s.need(2)) return s.err ? s.err : ErrMultipartMalformed;
        char c = static_cast<char>(s.buf[s.r]);
        if (!isLWSP(c)) break;
        ++s.r;
    }
    if (s.avail().substr(0, 2) != "\r\n") return ErrMultipartMalformed;
    s.r += 2;
    auto h = s.readHeader();
    if (!h.ok()) {
        // The position is now somewhere inside a header and partDone is still true, so another
        // call would step over arbitrary bytes as if they were a delimiter. The stored error
        // prevents that.
        if (!s.err) s.err = h.err();
        return h.err();
    }
    s.partDone = false;
    // The constructor is private and open to this class as a friend; std::make_unique could not
    // call it.
    return std::unique_ptr<MultipartPart>(new MultipartPart(s_, s.gen, std::move(*h)));
}

Result<MultipartForm> ReadFormUntilFile(MultipartReader& reader, const FormLimits& limits,
                                        std::string_view fileField) {
    MultipartForm form;
    size_t total = 0;
    size_t parts = 0;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
        auto next = reader.NextPart();
        if (!next.ok()) {
            if (next.err() == io::ErrEOF) return form;
            return next.err();
        }
        // Counts every part, including the file and those without a name: with a limit of 1000 the
        // 1001st fails.
        if (++parts > limits.MaxParts) return ErrFormTooLarge;
        std::unique_ptr<MultipartPart> part = std::move(*next);
        if (part->FormName().empty()) continue;
        if (!part->FileName().empty() && (fileField.empty() || EqualFold(part->FormName(), fileField))) {
            // The caller must read the file before using the reader again, as NextPart would skip
            // its content.
            form.File = std::move(part);
            return form;
        }
        std::string value;
        for (;;) {
            auto r = part->Read(buf);
            // Appended before the error is looked at, since the last bytes may come with ErrEOF.
            // Checking the size after each piece keeps an oversized value within one buffer of its
            // limit.
            value.append(reinterpret_cast<const char*>(buf.data()), r.n);
            if (value.size() > limits.MaxValueBytes) return ErrFormValueTooLarge;
            if (r.err == io::ErrEOF) break;
            if (r.err) return r.err;
        }
        total += value.size();
        if (total > limits.MaxTotalBytes) return ErrFormTooLarge;
        // Fields that repeat a name are collected under it in order.
        form.Values[part->FormName()].push_back(std::move(value));
    }
}

}  // namespace vorex::http
