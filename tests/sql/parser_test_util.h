#pragma once
// Helpers of the parser tests: a compact text form of trees for readable expectations, and parse entry
// points over a text.

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sql/parser/grammar.h"

#include "support/run_on_stack.h"

namespace korvel::sql::parser::testing {

// Eq(a, 1), Not(IsNull(x)), COUNT(DISTINCT a), Select(a; FROM t; WHERE Gt(a, 1)), Union(.., ..) ...
std::string show(const Expr& e);
std::string show(const Statement& s);
std::string show(const TableRef& t);

// One expression over the whole text (fails the test when tokens are left).
Expr expr_of(std::string_view sql);
// The single statement of the text.
Statement statement_of(std::string_view sql);
// The message of the `Sql` error that `f` throws, or "<no error>".
std::string sql_error(const std::function<void()>& f);
// The parse_sql error of a text.
std::string parse_error(std::string_view sql);

// The statements of a text, each in its `show` form, joined by " | ".
std::string show_all(std::string_view sql);

// A text and what it shows as (or the error it fails with), for tables of cases.
struct ShownCase {
    std::string_view sql;
    std::string_view shown;
};
// Each text's statements show as given.
void expect_shown(std::initializer_list<ShownCase> cases);
// Each expression text shows as given.
void expect_expr_trees(std::initializer_list<ShownCase> cases);
// Each text's single statement shows as given.
void expect_statement_trees(std::initializer_list<ShownCase> cases);
// Each text fails to parse with the given message.
void expect_faults(std::initializer_list<ShownCase> cases);

using ::korvel::test::run_on_stack;

// Unoptimised or sanitised code takes several times the stack per level; there a statement near
// the limit may end in the nesting error on a small stack, so deep accepted inputs are kept shallower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
// The stack a deep statement's test runs on, as a request thread has. The sanitizer runtimes run on the
// caller's stack and the stack check keeps a larger reserve for them there, so those builds get a larger one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kRequestStack = 4 << 20;
#else
constexpr std::size_t kRequestStack = 1 << 20;
#endif
constexpr std::string_view kNesting = "statement nesting exceeds the limit of 1000 levels";

// `s` written `n` times.
std::string repeat(std::string_view s, std::size_t n);

}  // namespace korvel::sql::parser::testing

namespace korvel::sql::parser {
// Test failures print statements in their `show` form (passwords hidden), never as raw bytes.
void PrintTo(const Statement& s, std::ostream* os);
}  // namespace korvel::sql::parser
