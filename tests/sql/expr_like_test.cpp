// LIKE patterns compiled once and matched over whole VARCHAR columns.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/execution/expr_vec/expr_vec.h"
#include "sql/execution/filter/evaluate_predicate.h"
#include "sql/planner/like_pattern.h"
#include "types/column_array.h"
#include "types/column_views.h"

namespace korvel::sql::execution::expr {
namespace {

using planner::LikePattern;
using types::ColumnArray;
using Kind = LikePattern::Kind;

// Characters of `s` as UTF-8 sequences.
std::vector<std::string> lt_chars(const std::string& s) {
    // A character is its first byte plus the continuation bytes (10xxxxxx) after it. For "ñb",
    // bytes C3 B1 62, the inner loop steps over B1 and stops at 62, giving "ñ" and "b".
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        // Starting one past i means the outer loop advances even on a stray continuation byte, so
        // it ends for any input.
        std::size_t n = i + 1;
        while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
        out.push_back(s.substr(i, n - i));
        i = n;
    }
    return out;
}

// A plain recursive matcher over characters, for patterns of literals, "%" and "_" (no escapes).
bool lt_reference(const std::vector<std::string>& t, std::size_t i, const std::vector<std::string>& p,
                  std::size_t j) {
    // With the pattern used up, only a text used up as well matches, so the match covers the whole
    // text and not just its beginning.
    if (j == p.size()) return i == t.size();
    // "%" either stands for nothing, moving on in the pattern, or takes one character and stays in
    // place. This has to come before the end-of-text test, since a trailing "%" still matches when
    // no text is left.
    if (p[j] == "%") return lt_reference(t, i, p, j + 1) || (i < t.size() && lt_reference(t, i + 1, p, j));
    // Also guards the read of t[i] in the next line.
    if (i == t.size()) return false;
    return (p[j] == "_" || p[j] == t[i]) && lt_reference(t, i + 1, p, j + 1);
}

// The NULL flags may be shorter than the texts or left out; rows without a flag are not NULL. The
// text of a NULL row is ignored.
ColumnArray lt_column(const std::vector<std::string>& texts, const std::vector<bool>& nulls = {}) {
    ColumnArray c = ColumnArray::new_empty(types::DataType::VarChar);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i < nulls.size() && nulls[i]) {
            c.push_null();
        } else {
            c.push_scalar(types::ScalarValue::varchar(texts[i]));
        }
    }
    return c;
}

TEST(LikePattern, ChoosesTheRoadByShape) {
    struct Case {
        const char* pattern;
        Kind kind;
    };
    // Runs of "%" count as one, and an escaped "%" or "_" is an ordinary character, so "50\\%" is
    // an exact text. The lone "%" is a prefix pattern with nothing before it. An unescaped "_"
    // needs the character-wise kind.
    const Case cases[] = {
        {"abc", Kind::Exact},       {"", Kind::Exact},      {"ab%", Kind::Prefix},
        {"%", Kind::Prefix},        {"%ab", Kind::Suffix},  {"%ab%", Kind::Contains},
        {"%%ab%%", Kind::Contains}, {"a%b", Kind::Pieces},  {"%a%b%", Kind::Pieces},
        {"a_b", Kind::Chars},       {"50\\%", Kind::Exact}, {"%\\_%", Kind::Contains},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(LikePattern::compile(c.pattern).kind(), c.kind);
    }
}

TEST(LikePattern, MatchesAsCharactersOnEveryRoad) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // Near misses matter most here: "a" against "a%a" fails because one character cannot serve as
    // both beginning and end, and "acb" against "%b%c%" fails because the pieces must occur in
    // order.
    const Case cases[] = {
        {"abc", "abc", true},
        {"abc", "ab", false},
        {"abc", "ab%", true},
        {"a", "ab%", false},
        {"abc", "%bc", true},
        {"c", "%bc", false},
        {"xaby", "%ab%", true},
        {"xayb", "%ab%", false},
        {"ab", "a%b", true},
        {"a", "a%a", false},
        {"aba", "a%a", true},
        {"abcab", "%ab%c%", true},
        {"acb", "%b%c%", false},
        {"50%", "50\\%", true},
        {"50x", "50\\%", false},
        {"a_b", "%\\_%", true},
        {"ab", "%\\_%", false},
        {"x\\", "%\\\\", true},
        {"añb", "a_b", true},
        {"añb", "%ñ%", true},
        // A piece that ends inside a character of the text is no match.
        {"a\xC3\xB1", "%a\xC3%", false},
        {"a\xC3\xB1", "a\xC3%", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
        const LikePattern p = LikePattern::compile(c.pattern);
        EXPECT_EQ(p.matches(c.text), c.match);
        // The same pair goes through the column matcher as a one-row column, so both entry points
        // have to agree on each case.
        const std::optional<std::vector<std::uint8_t>> m = p.match_column(lt_column({c.text}));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ((*m)[0], c.match ? 1 : 0);
    }
}

// Whole columns against the character-level reference: hits never span two rows, rows longer and shorter
// than a vector block, empty rows, NULL rows (never a match) and dictionary columns alike.
TEST(LikePattern, ColumnsAgreeWithRowByRowMatching) {
    // The fixed seed produces the same rows on each run, so a failing row can be reproduced.
    std::mt19937 rng(7);
    // The two-byte "ñ" makes byte and character positions differ, which would expose a "_" that
    // steps over a single byte.
    const std::vector<std::string> alphabet = {"a", "b", "c", "ñ"};
    std::vector<std::string> texts;
    std::vector<bool> nulls;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        // Lengths run from 0 to 39 characters, so empty rows occur too.
        const int len = static_cast<int>(rng() % 40);
        for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
        texts.push_back(s);
        nulls.push_back(rng() % 9 == 0);
    }
    const ColumnArray plain = lt_column(texts, nulls);
    types::DictionaryVarChar dict;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Row i reads entry i % 50: row 120 holds texts[20], not texts[120]. NULL flags belong to
        // rows and not to entries, so one entry can be used by NULL and non-NULL rows alike.
        dict.codes.push_back(static_cast<std::uint32_t>(i % 50));
        dict.nulls.push(nulls[i]);
    }
    for (std::size_t k = 0; k < 50; ++k) dict.dictionary.push_str(texts[k]);
    const ColumnArray dictionary(std::move(dict));

    // No pattern holds a backslash, because the reference matcher does not know escapes. Between
    // them they reach all six kinds named in the shape test above.
    const char* patterns[] = {"%ab%",    "%a%", "%ñb%", "%abca%", "ab%", "%ba", "a%c",
                              "%a%b%c%", "_a%", "%b_",  "",       "%",   "abc", "%cc%c%"};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        const LikePattern p = LikePattern::compile(pattern);
        const std::vector<std::string> pc = lt_chars(pattern);
        const std::optional<std::vector<std::uint8_t>> got = p.match_column(plain);
        const std::optional<std::vector<std::uint8_t>> got_dict = p.match_column(dictionary);
        ASSERT_TRUE(got.has_value() && got_dict.has_value());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The NULL test comes first because "%" and the empty pattern could otherwise match a
            // row that has no text.
            const bool want = !nulls[i] && lt_reference(lt_chars(texts[i]), 0, pc, 0);
            ASSERT_EQ((*got)[i], want ? 1 : 0) << "row " << i << " '" << texts[i] << "'";
            const bool want_dict = !nulls[i] && lt_reference(lt_chars(texts[i % 50]), 0, pc, 0);
            ASSERT_EQ((*got_dict)[i], want_dict ? 1 : 0) << "dictionary row " << i;
        }
    }
    // A column that is not VARCHAR gets no answer at all, as opposed to a mask of zeros that would
    // read as "no row matches".
    EXPECT_FALSE(LikePattern::compile("%").match_column(ColumnArray::new_empty(types::DataType::Int64)));
}

// The filter keeps only rows whose text matches (never a NULL row, also under NOT LIKE); the value form
// answers NULL for them. Plans made before the pattern was compiled into the node match alike.
TEST(LikePattern, FilterAndValueKeepNullRowsUnknown) {
    const auto schema = std::make_shared<const types::Schema>(
        types::Schema{{types::ColumnDef::make("s", types::DataType::VarChar)}});
    std::vector<ColumnArray> cols;
    // Row 1 is the NULL row; its empty text is never stored.
    cols.push_back(lt_column({"xab", "", "zz", "ab"}, {false, true, false, false}));
    const types::RecordBatch batch = types::RecordBatch::try_new(schema, std::move(cols));
    // The second round leaves the node's compiled pattern null, so the evaluators have only the
    // pattern text to work from and must reach the same result.
    for (const bool compiled : {true, false}) {
        for (const bool negated : {false, true}) {
            SCOPED_TRACE(std::string(compiled ? "compiled" : "plain") + (negated ? " NOT LIKE" : " LIKE"));
            const planner::PlanExpr like =
                planner::PlanExpr::Like{planner::box_expr(planner::PlanExpr::column(0)), "%ab%", negated,
                                        compiled ? LikePattern::shared("%ab%") : nullptr};
            // The NOT LIKE mask is not the LIKE mask inverted: the NULL row is 0 in both, so only
            // "zz" is left under NOT LIKE.
            const std::vector<std::uint8_t> want =
                negated ? std::vector<std::uint8_t>{0, 0, 1, 0} : std::vector<std::uint8_t>{1, 0, 0, 1};
            EXPECT_EQ(filter::evaluate_predicate(like, batch, nullptr), want);
            const std::optional<ColumnArray> v = expr_vec::eval_expr(like, batch);
            ASSERT_TRUE(v.has_value());
            for (std::size_t i = 0; i < 4; ++i) {
                // Where the filter flattens unknown to 0, the value form has to keep NULL apart
                // from false, and under both LIKE and NOT LIKE.
                EXPECT_EQ(v->scalar(i), i == 1 ? types::ScalarValue::null(types::DataType::Bool)
                                               : types::ScalarValue::boolean(want[i] != 0))
                    << "row " << i;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::sql::execution::expr
