#include "pkg/s3select/sql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorex::sql {
namespace {

// One letter per token kind, so a case reads as a short string.
char kindLetter(TokenType t) {
    switch (t) {
        case TokenType::End: return '$';
        case TokenType::Timeword: return 'T';
        case TokenType::Keyword: return 'K';
        case TokenType::Ident: return 'I';
        case TokenType::QuotIdent: return 'Q';
        case TokenType::Number: return 'N';
        case TokenType::LitString: return 'S';
        case TokenType::Operators: return 'O';
    }
    return '?';
}

struct LexCase {
    std::string input;
    std::string kinds;                // token kinds, End excluded
    std::vector<std::string> texts;   // token texts, End excluded
};

TEST(Lexer, TokenOrderAndKinds) {
    const LexCase cases[] = {
        {"SELECT select SeLeCt", "KKK", {"SELECT", "select", "SeLeCt"}},
        // Keywords and time words are whole words only.
        {"selection count_x years count1", "IIII", {"selection", "count_x", "years", "count1"}},
        {"count Year TIMEZONE_hour", "KTT", {"count", "Year", "TIMEZONE_hour"}},
        {"_a a_1 Z9", "III", {"_a", "a_1", "Z9"}},
        // ".*" and "[*]" are single tokens; with blanks inside they are not.
        {"s.*", "IO", {"s", ".*"}},
        {"s[*]", "IO", {"s", "[*]"}},
        {"s[ * ]", "IOOO", {"s", "[", "*", "]"}},
        // A dot before digits is a number, not a path step.
        {"s.1", "IN", {"s", ".1"}},
        {".5 5. 1.5e+3 2E7", "NNONN", {".5", "5", ".", "1.5e+3", "2E7"}},
        {"1.e5", "NOI", {"1", ".", "e5"}},
        {"1e", "NI", {"1", "e"}},
        {"1.2.3", "NN", {"1.2", ".3"}},
        // No signed numbers: the minus is an operator.
        {"-1", "ON", {"-", "1"}},
        {"<> != <= >= < > = + - * / % , ( ) [ ]", "OOOOOOOOOOOOOOOOO",
         {"<>", "!=", "<=", ">=", "<", ">", "=", "+", "-", "*", "/", "%", ",", "(", ")", "[", "]"}},
        {"a<>b", "IOI", {"a", "<>", "b"}},
        {"'It''s'", "S", {"'It''s'"}},
        {"'a' 'b'", "SS", {"'a'", "'b'"}},
        {"''''", "S", {"''''"}},
        {"\"a\"\"b\"", "Q", {"\"a\"\"b\""}},
        {"\"count\"", "Q", {"\"count\""}},
        {"'multi\nline'", "S", {"'multi\nline'"}},
        {"'a'' '", "S", {"'a'' '"}},
        // A keyword needs a word boundary before it too.
        {"1select", "NI", {"1", "select"}},
        {"\t a\r\n\fb ", "II", {"a", "b"}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto toks = Lex(c.input);
        ASSERT_TRUE(toks.ok()) << toks.err().Message();
        ASSERT_FALSE(toks->empty());
        EXPECT_EQ(toks->back().type, TokenType::End);
        std::string kinds;
        std::vector<std::string> texts;
        for (size_t i = 0; i + 1 < toks->size(); ++i) {
            kinds += kindLetter((*toks)[i].type);
            texts.emplace_back((*toks)[i].text);
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(Lexer, EveryKeywordAnyCase) {
    for (std::string w : {"TOP", "distinct", "Group", "by", "HAVING", "union", "minus", "except", "intersect",
                          "order", "offset", "is", "any", "some", "character_length", "to_timestamp", "for"}) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(isKeyword(w));
        auto toks = Lex(w);
        ASSERT_TRUE(toks.ok());
        EXPECT_EQ((*toks)[0].type, TokenType::Keyword);
    }
    EXPECT_FALSE(isKeyword("date"));
    EXPECT_FALSE(isKeyword("year"));
    EXPECT_TRUE(isTimeword("timezone_minute"));
}

TEST(Lexer, RefusesUnknownText) {
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"a ! b", "1:3: invalid input text \"! b\""},
        {"a;", "1:2: invalid input text \";\""},
        {"'open", "1:1: invalid input text \"'open\""},
        // An unterminated text after a doubled quote ends at that pair.
        {"'a''", "1:4: invalid input text \"'\""},
        {"\"open", "1:1: invalid input text \"\\\"open\""},
        {"x\n  @", "2:3: invalid input text \"@\""},
        {"a & b", "1:3: invalid input text \"& b\""},
        {"\xc3\xa9", "1:1: invalid input text \"\xc3\xa9\""},
        {"a\vb", "1:2: invalid input text \"\\vb\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto toks = Lex(c.input);
        ASSERT_FALSE(toks.ok());
        EXPECT_EQ(toks.err().Message(), c.message);
    }
}

TEST(Lexer, PositionsCountLinesAndColumns) {
    auto toks = Lex("SELECT\n  a,\n 'x\ny' b");
    ASSERT_TRUE(toks.ok());
    ASSERT_EQ(toks->size(), 6u);
    EXPECT_EQ((*toks)[1].line, 2u);
    EXPECT_EQ((*toks)[1].column, 3u);
    EXPECT_EQ((*toks)[3].line, 3u);
    EXPECT_EQ((*toks)[3].column, 2u);
    EXPECT_EQ((*toks)[4].line, 4u);  // after the line break inside the string
    EXPECT_EQ((*toks)[4].column, 4u);
}

}  // namespace
}  // namespace vorex::sql
