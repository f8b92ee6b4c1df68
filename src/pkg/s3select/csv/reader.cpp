/*
 * Turns a stream of CSV bytes into records for the SQL package. Bytes pass from the source through
 * recordReader, which rewrites the record delimiter as a newline, then into parser, which cuts
 * lines and fields, and leave through Reader, which attaches column names. A record is one run of
 * text plus the end offset of each field, with one separator byte between fields. That text may
 * lie in the parser's own buffers, so a record holds good only until the next read.
 */
#include "pkg/s3select/csv/reader.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vorex::csv {

namespace {

// Reads from the object stream in large pieces: each crosses the decoder's hand-off once.
constexpr size_t kReadChunk = 1 << 20;

// The names _1, _2, ... for a record of `n` fields.
std::shared_ptr<const columnSet> positionalNames(size_t n) {
    std::vector<std::string> names;
    names.reserve(n);
    for (size_t i = 1; i <= n; ++i) names.push_back("_" + std::to_string(i));
    return std::make_shared<const columnSet>(std::move(names));
}

// Puts where each field of `line` ends into `ends` (the last at the line's
// end); false, with `ends` partly filled, when the line holds a double quote
// and needs the general parser. Most lines have none, so both bytes are
// looked for in one pass, 16 bytes at a time where the processor can.
bool splitUnquoted(std::string_view line, char comma, std::vector<uint32_t>& ends) {
    const char* p = line.data();
    const size_t n = line.size();
    size_t i = 0;
#ifdef __SSE2__
    const __m128i commas = _mm_set1_epi8(comma);
    const __m128i quotes = _mm_set1_epi8('"');
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // One quote anywhere sends the whole line to the general parser, which starts over; the
        // ends gathered so far are worthless then.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(block, quotes)) != 0) return false;
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, commas)));
        // Each set bit is a comma. The lowest one gives the next offset and is then cleared, so
        // the ends come out in rising order.
        while (mask != 0) {
            ends.push_back(static_cast<uint32_t>(i + static_cast<size_t>(__builtin_ctz(mask))));
            mask &= mask - 1;
        }
    }
    if (i < n && n >= 16) {
        // The rest: the line's last 16 bytes, less those already looked at.
        const size_t at = n - 16;
        // With 20 bytes, i is 16 and `at` is 4, so the low 12 bits of each mask cover bytes 4 to
        // 15, which the loop has already handled. Without the skip their commas would be counted
        // twice.
        const unsigned skip = static_cast<unsigned>(i - at);
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const auto quoteMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quotes)));
        if ((quoteMask >> skip) != 0) return false;
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, commas))) >> skip << skip;
        while (mask != 0) {
            ends.push_back(static_cast<uint32_t>(at + static_cast<size_t>(__builtin_ctz(mask))));
            mask &= mask - 1;
        }
        i = n;
    }
#endif
    // Handles lines shorter than 16 bytes, and whole lines where SSE2 is not available.
    for (; i < n; ++i) {
        if (p[i] == '"') return false;
        if (p[i] == comma) ends.push_back(static_cast<uint32_t>(i));
    }
    ends.push_back(static_cast<uint32_t>(n));
    return true;
}

}  // namespace

Error errCSVParsing(Error cause) {
    return s3Error("CSVParsingError", "Encountered an error parsing the CSV file. Check the file and try again.", 400,
                   std::move(cause));
}

// ---- recordReader -----------------------------------------------------------

io::ReadResult recordReader::Read(std::span<uint8_t> p) {
    if (p.empty()) return {0, {}};
    size_t n = 0;
    io::ReadResult r;
    // The byte read ahead by the previous call goes first and is scanned with the new ones, since
    // it may itself begin a two-byte delimiter.
    if (useOneByte_) {
        p[0] = oneByte_;
        useOneByte_ = false;
        r = reader_->Read(p.subspan(1));
        n = r.n + 1;
    } else {
        r = reader_->Read(p);
        n = r.n;
    }
    // Bytes that came with a failure are delivered first; the failure comes
    // again from the source on the next call, since a reader that failed keeps
    // failing (and the end of input stays the end).
    if (r.err && n == 0) return {0, r.err};
    // The default delimiter is already what the parser splits on, so the bytes pass through
    // untouched.
    if (recordDelimiter_ == "\n") return {n, r.err};

    const uint8_t d0 = static_cast<uint8_t>(recordDelimiter_[0]);
    bool lastIsRawFirst = false;  // the last byte is an unreplaced first delimiter byte
    if (recordDelimiter_.size() == 1) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == d0) p[i] = '\n';
        }
        return {n, r.err};
    }
    const uint8_t d1 = static_cast<uint8_t>(recordDelimiter_[1]);
    // Pairs are squeezed in place; `w` never passes `i`, so no unread byte is overwritten. With
    // the delimiter "\r\n", the four bytes "a\r\nb" become the three bytes "a\nb".
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        if (p[i] == d0 && i + 1 < n && p[i + 1] == d1) {
            p[w++] = '\n';
            i += 2;
            continue;
        }
        lastIsRawFirst = (i + 1 == n && p[i] == d0);
        p[w++] = p[i++];
    }
    n = w;
    // The chunk ended on what may be half a delimiter, and one more byte decides it. If it
    // completes the pair, the last byte becomes the newline; if not, it is kept for the next call,
    // as `p` may have no room left.
    if (lastIsRawFirst && !r.err) {
        io::ReadResult one = reader_->Read(std::span<uint8_t>(&oneByte_, 1));
        while (one.n == 0 && !one.err) one = reader_->Read(std::span<uint8_t>(&oneByte_, 1));
        if (one.n == 1) {
            if (oneByte_ == d1) {
                p[n - 1] = '\n';
            } else {
                useOneByte_ = true;
            }
        }
        return {n, one.err};
    }
    return {n, r.err};
}

// ---- parser -----------------------------------------------------------------

parser::parser(io::Reader& source, char comma, char comment) : src_(&source), comma_(comma), comment_(comment) {}

// Refills the buffer from its start, so it may be called only when every buffered byte has been
// used, and it invalidates lines that point into the buffer. A source failure is not returned but
// kept in `srcErr_`, which lets readLine use up the bytes that came with it first.
Error parser::fill() {
    if (buf_.empty()) buf_.resize(kReadChunk);
    pos_ = 0;
    end_ = 0;
    while (!srcErr_ && end_ == 0) {
        io::ReadResult r = src_->Read(std::span<uint8_t>(buf_.data(), buf_.size()));
        end_ = r.n;
        srcErr_ = r.err;
        if (r.n == 0 && !r.err) {
            // A source that keeps answering with nothing would spin here.
            static constexpr int kMaxEmpty = 100;
            for (int i = 0; i < kMaxEmpty && end_ == 0 && !srcErr_; ++i) {
                io::ReadResult again = src_->Read(std::span<uint8_t>(buf_.data(), buf_.size()));
                end_ = again.n;
                srcErr_ = again.err;
            }
            // After the first empty answer and 100 more, the source is treated as failed.
            if (end_ == 0 && !srcErr_) srcErr_ = io::ErrNoProgress;
        }
    }
    return {};
}

// Gives the next line with its newline, if it had one, and with "\r\n" reduced to "\n". A line
// lying wholly in the buffer is returned in place; one that spans refills is gathered in
// `lineBuf_`. Either way the view lasts until the next call.
Error parser::readLine(std::string_view& line) {
    lineBuf_.clear();
    for (;;) {
        if (pos_ < end_) {
            char* start = reinterpret_cast<char*>(buf_.data()) + pos_;
            size_t avail = end_ - pos_;
            auto* nl = static_cast<char*>(std::memchr(start, '\n', avail));
            if (nl) {
                size_t len = static_cast<size_t>(nl - start) + 1;
                pos_ += len;
                if (lineBuf_.empty()) {
                    if (len >= 2 && start[len - 2] == '\r') {
                        // "a\r\n" becomes "a\n" by overwriting the carriage return and shortening
                        // the view; the leftover newline is already behind `pos_`.
                        start[len - 2] = '\n';
                        --len;
                    }
                    line = std::string_view(start, len);
                } else {
                    lineBuf_.append(start, len);
                    // The carriage return may have ended the previous chunk, so the test is made
                    // on the joined text.
                    size_t m = lineBuf_.size();
                    if (m >= 2 && lineBuf_[m - 2] == '\r') {
                        lineBuf_[m - 2] = '\n';
                        lineBuf_.pop_back();
                    }
                    line = lineBuf_;
                }
                // `recordBytes_` adds up all lines of one record, so a quoted field running over
                // many lines is bounded too. The extra 1 leaves room for the closing newline.
                if (recordBytes_ + line.size() > s3select::maxRecordSize + 1) return s3select::errOverMaxRecordSize();
                recordBytes_ += line.size();
                return {};
            }
            lineBuf_.append(start, avail);
            pos_ = end_;
            // Checked after each chunk as well, so input without any newline cannot grow
            // `lineBuf_` without limit.
            if (recordBytes_ + lineBuf_.size() > s3select::maxRecordSize + 1) return s3select::errOverMaxRecordSize();
        }
        if (srcErr_) {
            line = lineBuf_;
            if (line.empty()) return srcErr_;
            // An unfinished line is accepted only at the end of the input; after another failure
            // it is dropped and the failure reported.
            if (srcErr_ != io::ErrEOF) return srcErr_;
            // The last line has no newline; a carriage return before the end belongs to the line end.
            if (lineBuf_.back() == '\r') lineBuf_.pop_back();
            line = lineBuf_;
            if (recordBytes_ + line.size() > s3select::maxRecordSize) return s3select::errOverMaxRecordSize();
            recordBytes_ += line.size();
            return {};
        }
        if (Error err = fill()) return err;
    }
}

// Reads one record, skipping blank and comment lines. Field i runs from ends[i - 1] + 1, or 0 for
// the first, up to ends[i]. `fields` points into `buf` if the line held a quote, else into the
// parser's buffers, so `buf` must outlive it and no other read may come between.
Error parser::Read(std::string& buf, std::string_view& fields, std::vector<uint32_t>& ends) {
    if (comma_ == comment_ || !validDelim(comma_) || (comment_ != 0 && !validDelim(comment_))) {
        return errInvalidDelim;
    }
    recordBytes_ = 0;
    auto lengthNL = [](std::string_view l) -> size_t { return !l.empty() && l.back() == '\n' ? 1 : 0; };

    std::string_view line;
    Error errRead;
    for (;;) {
        errRead = readLine(line);
        if (errRead && errRead != io::ErrEOF) return errRead;
        // Tested only where a record starts, so a quoted field may contain lines that begin with
        // the comment character. Skipped lines do not count towards the record's size.
        if (!errRead && comment_ != 0 && !line.empty() && line[0] == comment_) {
            recordBytes_ = 0;
            continue;
        }
        if (!errRead && line.size() == lengthNL(line)) {
            recordBytes_ = 0;
            continue;
        }
        break;
    }
    if (errRead == io::ErrEOF) return io::ErrEOF;

    buf.clear();
    ends.clear();
    // Each field is followed by one separator byte in `buf`.
    auto endField = [&] {
        ends.push_back(static_cast<uint32_t>(buf.size()));
        buf += comma_;
    };
    if (const size_t n = line.size() - lengthNL(line); splitUnquoted(line.substr(0, n), comma_, ends)) {
        // No quotes: the line is its fields with their separators, split where it lies.
        fields = line.substr(0, n);
        return {};
    }
    // splitUnquoted may have stored some ends before it met the quote. From here on the offsets
    // refer to `buf`, where the removed quotes shift them: a,"b,c" becomes "a,b,c," with ends 1
    // and 5.
    ends.clear();
    for (;;) {
        // An empty rest after a separator still makes a field, so "a," has two. Quotes inside a
        // field that does not start with one are kept as data.
        if (line.empty() || line[0] != '"') {
            size_t i = line.find(comma_);
            if (i != std::string_view::npos) {
                // The field with its separator.
                buf.append(line.data(), i + 1);
                ends.push_back(static_cast<uint32_t>(buf.size() - 1));
                line.remove_prefix(i + 1);
                continue;
            }
            buf.append(line.substr(0, line.size() - lengthNL(line)));
            endField();
            break;
        }
        // A quoted field; with lazy quoting a quote that ends nothing is data.
        line.remove_prefix(1);
        bool more = true;
        bool nextFieldFollows = false;
        while (more) {
            size_t i = line.find('"');
            if (i != std::string_view::npos) {
                buf.append(line.substr(0, i));
                line.remove_prefix(i + 1);
                // A doubled quote stands for one quote of data and the field goes on.
                if (!line.empty() && line[0] == '"') {
                    buf += '"';
                    line.remove_prefix(1);
                } else if (!line.empty() && line[0] == comma_) {
                    line.remove_prefix(1);
                    nextFieldFollows = true;
                    more = false;
                } else if (lengthNL(line) == line.size()) {
                    more = false;
                } else {
                    // Neither a separator nor the line end follows, so the quote is data: "a"b"
                    // gives a"b.
                    buf += '"';
                }
            } else if (!line.empty()) {
                // No closing quote on this line: the rest, newline included, belongs to the field.
                // It must be copied before readLine, which may overwrite the memory behind `line`.
                buf.append(line);
                if (errRead) break;
                Error e = readLine(line);
                if (e && e != io::ErrEOF) return e;
                if (e == io::ErrEOF) {
                    // The input ended inside the quotes: the field ends there.
                    line = {};
                    errRead = io::ErrEOF;
                }
            } else {
                more = false;
            }
        }
        endField();
        if (!nextFieldFollows) break;
    }
    // Cuts off the separator that endField put after the last field.
    fields = std::string_view(buf).substr(0, ends.back());
    return {};
}

// ---- Reader -----------------------------------------------------------------

Reader::Reader(std::unique_ptr<io::ReadCloser> rc, const ReaderArgs& args)
    : args_(args),
      readCloser_(std::move(rc)),
      delimiterReader_(*readCloser_, args_.RecordDelimiter),
      csvReader_(delimiterReader_, args_.FieldDelimiter[0], args_.CommentCharacter[0]) {}

// Takes over `rc` and, unless the header mode is "none", uses up the first record. If that read
// fails the source is handed back through `rc`, so the caller still owns it and can close it;
// after success `rc` is null.
Result<std::unique_ptr<Reader>> Reader::New(std::unique_ptr<io::ReadCloser>& rc, const ReaderArgs& args) {
    // Allocated before anything is read, because `csvReader_` keeps the address of
    // `delimiterReader_` and the Reader must not move.
    std::unique_ptr<Reader> r(new Reader(std::move(rc), args));
    if (r->args_.FileHeaderInfo != "none") {
        std::string buf;
        std::string_view fields;
        std::vector<uint32_t> ends;
        Error err = r->csvReader_.Read(buf, fields, ends);
        if (err) {
            rc = std::move(r->readCloser_);
            // With a header expected, input holding no record at all ends here with the end of
            // input.
            if (err == io::ErrEOF) return io::ErrEOF;
            if (err.As<sql::s3Error>()) return err;
            return errCSVParsing(err);
        }
        if (r->args_.FileHeaderInfo == "use") {
            std::vector<std::string> header;
            for (size_t i = 0; i < ends.size(); ++i) {
                const size_t start = i == 0 ? 0 : ends[i - 1] + 1;
                // The names are copied, since `fields` stops being valid at the next read. In
                // "ignore" mode the record is dropped and positional names are used.
                header.emplace_back(fields.substr(start, ends[i] - start));
            }
            r->columnNames_ = std::make_shared<const columnSet>(std::move(header));
        }
    }
    return r;
}

// Returns the same record object each time, refilled, so a caller must finish with one record or
// copy it before asking for the next.
Result<sql::Record*> Reader::Read() {
    Error err = csvReader_.Read(record_.fieldBuf_, record_.fields_, record_.fieldEnds_);
    if (err) {
        // The end of input and errors already shaped for the client pass unchanged; others are
        // wrapped as CSVParsingError.
        if (err == io::ErrEOF || err.As<sql::s3Error>()) return err;
        return errCSVParsing(err);
    }
    if (columnNames_) {
        if (record_.columns_ != columnNames_) record_.columns_ = columnNames_;
    } else {
        const size_t n = record_.fieldEnds_.size();
        // The names are rebuilt only when the field count changes. A new set is made instead of
        // altering the old one, which other holders may share.
        if (!positional_ || positional_->names.size() != n) positional_ = positionalNames(n);
        if (record_.columns_ != positional_) record_.columns_ = positional_;
    }
    return static_cast<sql::Record*>(&record_);
}

Error Reader::Close() {
    // The source is null once New has handed it back, and closing then does nothing.
    return readCloser_ ? readCloser_->Close() : Error{};
}

}  // namespace vorex::csv
