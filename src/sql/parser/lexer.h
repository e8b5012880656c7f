#pragma once
// The lexer: one forward pass from SQL text to tokens. The parser pulls tokens one at a time, so that a
// text's tokens never exist all at once; `tokenize` collects the whole list. Text that string literals and
// quoted identifiers carry in must be valid UTF-8 ("string literal is not valid UTF-8: ..."); outside them
// only ASCII forms tokens.

#include <string_view>
#include <vector>

#include "sql/parser/token.h"

namespace korvel::sql::parser::lexer {

// A position in one text, moving only forward; the text must outlive it. Not for several threads.
class Lexer {
public:
    explicit Lexer(std::string_view text);

    // The next token into `out`, EndOfInput at and after the end; throws the `Sql` DbError of a lexical fault.
    void next(Token& out);
    // Reads the rest of the text for its first lexical fault (and throws it), keeping no tokens.
    void check_rest();

private:
    bool next_is(char c) const { return p_ + 1 < end_ && p_[1] == c; }
    void punctuation(TokenKind k, int length, Token& out) {
        out.set_kind(k);
        p_ += length;
    }

    void line_comment();
    void block_comment();
    void string_literal(Token& out);
    void quoted_identifier(char quote, Token& out);
    void number(bool negative, Token& out);
    void word(Token& out);
    void placeholder(Token& out);

    const char* p_;
    const char* end_;
};

// The tokens of `sql`, ending with exactly one EndOfInput; throws the `Sql` DbError of the first lexical
// fault, with no tokens returned.
std::vector<Token> tokenize(std::string_view sql);

}  // namespace korvel::sql::parser::lexer
