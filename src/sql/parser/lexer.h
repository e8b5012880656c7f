#pragma once
// The lexer: one forward pass from SQL text to the complete token list, before any parsing.

#include <string_view>
#include <vector>

#include "sql/parser/token.h"

namespace korvel::sql::parser::lexer {

// The tokens of `sql`, ending with exactly one EndOfInput; throws the `Sql` DbError of the first lexical
// fault, with no tokens returned.
std::vector<Token> tokenize(std::string_view sql);

}  // namespace korvel::sql::parser::lexer
