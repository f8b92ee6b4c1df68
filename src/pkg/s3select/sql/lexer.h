// The lexer of the S3 Select SQL dialect.
//
// The query text is cut into tokens by trying, at each position, the token
// kinds in a fixed order and taking the first that matches (first match, not
// longest): time words, keywords, identifiers, quoted identifiers, numbers,
// string literals, operators. Blanks (space, tab, line feed, form feed,
// carriage return) separate tokens and are dropped. Keywords and time words
// are whole words in any letter case, so a word that merely begins with one
// (selection, count_x) is an identifier.
//
// Thread safety: pure functions; safe from any task.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorex::sql {

enum class TokenType {
    End,  // the end of the input, always the last token
    Timeword,
    Keyword,
    Ident,
    QuotIdent,
    Number,
    LitString,
    Operators,
};

struct Token {
    TokenType type = TokenType::End;
    std::string_view text;  // the token as written, quotes included; a view into the query
    size_t line = 1;        // 1-based
    size_t column = 1;      // 1-based, in bytes
};

// The tokens of `query`, ending with one End token. The views point into
// `query`, which must outlive them. Fails with "<line>:<column>: invalid
// input text ..." at the first text that no token kind matches.
Result<std::vector<Token>> Lex(std::string_view query);

// Whether `word` (any letter case) is one of the dialect's keywords or time words.
bool isKeyword(std::string_view word);
bool isTimeword(std::string_view word);

}  // namespace vorex::sql
