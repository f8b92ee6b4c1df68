#include "pkg/s3select/sql/lexer.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace vorex::sql {

namespace {

constexpr std::array<std::string_view, 8> kTimewords = {
    "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "TIMEZONE_HOUR", "TIMEZONE_MINUTE",
};

// The grammar's words and the reserved ones it never accepts (TOP, DISTINCT,
// ALL, GROUP, BY, HAVING, UNION, MINUS, EXCEPT, INTERSECT, ORDER, OFFSET, IS,
// ANY, SOME): a query using one of those fails to parse.
constexpr std::array<std::string_view, 62> kKeywords = {
    "SELECT",   "FROM",        "TOP",          "DISTINCT",  "ALL",         "WHERE",       "GROUP",
    "BY",       "HAVING",      "UNION",        "MINUS",     "EXCEPT",      "INTERSECT",   "ORDER",
    "LIMIT",    "OFFSET",      "TRUE",         "FALSE",     "NULL",        "IS",          "NOT",
    "ANY",      "SOME",        "BETWEEN",      "AND",       "OR",          "LIKE",        "ESCAPE",
    "AS",       "IN",          "BOOL",         "INT",       "INTEGER",     "STRING",      "FLOAT",
    "DECIMAL",  "NUMERIC",     "TIMESTAMP",    "AVG",       "COUNT",       "MAX",         "MIN",
    "SUM",      "COALESCE",    "NULLIF",       "CAST",      "DATE_ADD",    "DATE_DIFF",   "EXTRACT",
    "TO_STRING", "TO_TIMESTAMP", "UTCNOW",     "CHAR_LENGTH", "CHARACTER_LENGTH", "LOWER", "SUBSTRING",
    "TRIM",     "UPPER",       "LEADING",      "TRAILING",  "BOTH",        "FOR",
};

bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Length of the number at the start of s ("\d*\.?\d+([eE][-+]?\d+)?"), 0 when none.
size_t numberLength(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    size_t end;
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && digit(s[i + 1])) {
        end = i + 1;
        while (end < s.size() && digit(s[end])) ++end;
    } else if (i > 0) {
        end = i;  // the last digit run is the required one; a dot without digits stays out
    } else {
        return 0;
    }
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        size_t j = end + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && digit(s[j])) {
            while (j < s.size() && digit(s[j])) ++j;
            end = j;
        }
    }
    return end;
}

// Length of the quoted text at the start of s (s[0] is the quote), where a
// doubled quote stands for one; 0 when unterminated. As the pattern
// q([^q]|qq)*q would, an unterminated text whose last step was a doubled
// quote ends at the first quote of that pair.
size_t quotedLength(std::string_view s, char q) {
    size_t i = 1;
    size_t lastPair = 0;
    while (i < s.size()) {
        if (s[i] != q) {
            ++i;
        } else if (i + 1 < s.size() && s[i + 1] == q) {
            lastPair = i;
            i += 2;
        } else {
            return i + 1;
        }
    }
    return lastPair ? lastPair + 1 : 0;
}

size_t operatorLength(std::string_view s) {
    static constexpr std::array<std::string_view, 6> kTwo = {"<>", "!=", "<=", ">=", ".*", "[*]"};
    for (auto op : kTwo) {
        if (HasPrefix(s, op)) return op.size();
    }
    static constexpr std::string_view kOne = "-+*/%,.()=<>[]";
    return kOne.find(s[0]) != std::string_view::npos ? 1 : 0;
}

template <size_t N>
bool inWords(const std::array<std::string_view, N>& words, std::string_view w) {
    for (auto k : words) {
        if (EqualFold(k, w)) return true;
    }
    return false;
}

}  // namespace

bool isKeyword(std::string_view word) { return inWords(kKeywords, word); }
bool isTimeword(std::string_view word) { return inWords(kTimewords, word); }

Result<std::vector<Token>> Lex(std::string_view query) {
    std::vector<Token> out;
    size_t line = 1, lineStart = 0;
    size_t i = 0;
    while (true) {
        while (i < query.size() && blank(query[i])) {
            if (query[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
            ++i;
        }
        Token t;
        t.line = line;
        t.column = i - lineStart + 1;
        if (i == query.size()) {
            out.push_back(t);
            return out;
        }
        std::string_view rest = query.substr(i);
        size_t n = 0;
        // A word: a time word or keyword when it stands alone (word boundaries
        // on both sides), else an identifier when it starts like one.
        if (wordChar(rest[0])) {
            size_t w = 0;
            while (w < rest.size() && wordChar(rest[w])) ++w;
            std::string_view word = rest.substr(0, w);
            bool boundaryBefore = i == 0 || !wordChar(query[i - 1]);
            if (boundaryBefore && isTimeword(word)) {
                t.type = TokenType::Timeword;
                n = w;
            } else if (boundaryBefore && isKeyword(word)) {
                t.type = TokenType::Keyword;
                n = w;
            } else if (identStart(rest[0])) {
                t.type = TokenType::Ident;
                n = w;
            }
        }
        if (n == 0 && rest[0] == '"' && (n = quotedLength(rest, '"')) > 0) t.type = TokenType::QuotIdent;
        if (n == 0 && (n = numberLength(rest)) > 0) t.type = TokenType::Number;
        if (n == 0 && rest[0] == '\'' && (n = quotedLength(rest, '\'')) > 0) t.type = TokenType::LitString;
        if (n == 0 && (n = operatorLength(rest)) > 0) t.type = TokenType::Operators;
        if (n == 0) {
            constexpr size_t kShown = 16;
            std::string shown(rest.substr(0, kShown));
            return Error::New(std::to_string(t.line) + ":" + std::to_string(t.column) + ": invalid input text " +
                              quote(shown + (rest.size() > kShown ? "..." : "")));
        }
        t.text = rest.substr(0, n);
        // Quoted texts may span lines; keep the positions of later tokens right.
        for (size_t k = 0; k < n; ++k) {
            if (rest[k] == '\n') {
                ++line;
                lineStart = i + k + 1;
            }
        }
        out.push_back(t);
        i += n;
    }
}

}  // namespace vorex::sql
