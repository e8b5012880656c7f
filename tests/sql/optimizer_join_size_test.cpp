/*
 * Checks the estimates made for a join: its row count, the distinct counts of its columns and the
 * key sets it passes on. Two small builders turn literals into count maps and predicate pointers,
 * and the table of cases feeds these to the row estimate together with the column ids of each
 * side. The two propagation tests then take a row count as given and check how joined columns
 * share their counts and how that row count caps them. The last test covers the ordered map that
 * carries these counts.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "sql/optimizer/join_size.h"
#include "sql/optimizer_test_util.h"

namespace korvel::sql::optimizer {
namespace {

using namespace testing;
using join_order::estimate_join_rows;
using join_order::join_distinct_counts;
using join_order::join_key_sets;

// Expected result when an estimate does not fit in 64 bits: it stops at the maximum and does not
// wrap.
constexpr std::uint64_t kJszMax = std::numeric_limits<std::uint64_t>::max();

// Left columns have ids 0..2, right columns 10..12.
const std::vector<std::uint64_t> kJszLeft{0, 1, 2};
// Ids differ from list positions on this side (id 10 is at position 0), so mixing up the two shows
// in the results.
const std::vector<std::uint64_t> kJszRight{10, 11, 12};

// Entries go in through set, so an id listed twice keeps its last count.
DistinctCountMap jsz_counts(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> entries) {
    DistinctCountMap m;
    for (const auto& [id, n] : entries) m.set(id, n);
    return m;
}

// The result points into preds, so the vector passed in must outlive it and must not grow. A
// temporary argument would compile and leave dangling pointers.
std::vector<const PlanExpr*> jsz_refs(const std::vector<PlanExpr>& preds) {
    std::vector<const PlanExpr*> out;
    for (const auto& p : preds) out.push_back(&p);
    return out;
}

// A non-equality: it brings no column counts into the estimate, only a flat factor of 10.
PlanExpr jsz_lt(std::uint64_t a, std::uint64_t b) { return bin(col(a), BinaryOperator::Lt, col(b)); }

TEST(JoinSizeEstimate, RowsFromEqualitiesKeysAndDefaults) {
    struct Case {
        const char* what;
        std::uint64_t a, b;
        std::vector<PlanExpr> preds;
        // An empty map or list means that nothing is known about that side. When neither side
        // knows a joined pair, the equality divides by 10.
        DistinctCountMap lc, rc;
        std::vector<KeySet> lk, rk;
        std::uint64_t expected;
    };
    // The base is a * b divided by the larger count of each joined pair: 1000 * 5000 / max(1000,
    // 900) = 5000. With counts 100 and 900 it is 5555.6, rounded up to 5556, and a joined unique
    // key then caps it at the other side's rows. A composite key set stands for several pairs at
    // once: 100 * 100 / max(20, 30) gives 334, and 40 against 5 * 3 gives 250. With a left set of
    // 50 and nothing known on the right the divisor is 100, two default factors of 10. Three
    // non-equalities divide 60000 by 1000.
    const Case cases[] = {
        {"counts 1000 and 900", 1000, 5000, {eq(col(0), col(10))}, jsz_counts({{0, 1000}}), jsz_counts({{10, 900}}),
         {}, {}, 5000},
        {"equality written right to left", 1000, 5000, {eq(col(10), col(0))}, jsz_counts({{0, 1000}}),
         jsz_counts({{10, 900}}), {}, {}, 5000},
        {"unique left key caps at the right rows", 1000, 5000, {eq(col(0), col(10))}, jsz_counts({{0, 100}}),
         jsz_counts({{10, 900}}), {KeySet{{0}, 100, true}}, {}, 5000},
        {"unique right key caps at the left rows", 1000, 5000, {eq(col(0), col(10))}, jsz_counts({{0, 900}}),
         jsz_counts({{10, 100}}), {}, {KeySet{{10}, 100, true}}, 1000},
        {"a unique key that does not join caps nothing", 1000, 5000, {eq(col(0), col(10))}, jsz_counts({{0, 100}}),
         jsz_counts({{10, 900}}), {KeySet{{1}, 100, true}}, {}, 5556},
        {"left composite key, no right counts", 100, 100, {eq(col(0), col(10)), eq(col(1), col(11))}, {}, {},
         {KeySet{{0, 1}, 50, false}}, {}, 100},
        {"composite key meets the right key set", 100, 100, {eq(col(0), col(10)), eq(col(1), col(11))}, {}, {},
         {KeySet{{0, 1}, 20, false}}, {KeySet{{11, 10}, 30, false}}, 334},
        {"right composite key over left counts", 100, 100, {eq(col(0), col(10)), eq(col(1), col(11))},
         jsz_counts({{0, 5}, {1, 3}}), {}, {}, {KeySet{{10, 11}, 40, false}}, 250},
        {"composite key with an unjoined column is skipped", 100, 100, {eq(col(0), col(10))}, {}, {},
         {KeySet{{0, 1}, 50, false}}, {}, 1000},
        {"the same pair twice counts once", 1000, 5000, {eq(col(0), col(10)), eq(col(10), col(0))},
         jsz_counts({{0, 1000}}), jsz_counts({{10, 900}}), {}, {}, 5000},
        {"no estimates: factor 10", 100, 100, {eq(col(0), col(10))}, {}, {}, {}, {}, 1000},
        {"three non-equalities", 200, 300, {jsz_lt(0, 10), jsz_lt(1, 11), jsz_lt(2, 12)}, {}, {}, {}, {}, 60},
        {"rounded up", 7, 3, {jsz_lt(0, 10)}, {}, {}, {}, {}, 3},
        {"at least one row", 1, 1, {eq(col(0), col(10))}, jsz_counts({{0, 1000000}}), {}, {}, {}, 1},
        {"empty left", 0, 100, {eq(col(0), col(10))}, {}, {}, {}, {}, 0},
        {"empty right", 100, 0, {eq(col(0), col(10))}, {}, {}, {}, {}, 0},
        {"saturates", std::uint64_t{1} << 40, std::uint64_t{1} << 40, {jsz_lt(0, 10)}, {}, {}, {}, {}, kJszMax},
    };
    for (const Case& c : cases) {
        // The pointers stay valid because c.preds lives in the cases array.
        const auto refs = jsz_refs(c.preds);
        EXPECT_EQ(estimate_join_rows(c.a, c.b, refs, c.lc, c.rc, c.lk, c.rk, kJszLeft, kJszRight), c.expected)
            << c.what;
    }
}

// Columns 0 and 10 meet at min(1000, 900) = 900 and are then cut to the 500 rows. Column 11 had no
// count and takes 7 from column 1, although that equality is written right to left. Column 12 gets
// no entry because a less-than passes nothing across.
TEST(JoinSizeEstimate, DistinctCountsMeetAcrossEqualitiesAndCapAtRows) {
    const std::vector<PlanExpr> preds{eq(col(0), col(10)), eq(col(11), col(1)), jsz_lt(2, 12)};
    const auto refs = jsz_refs(preds);
    const auto lc = jsz_counts({{0, 1000}, {1, 7}, {2, 5000}});
    const auto rc = jsz_counts({{10, 900}});
    const auto out = join_distinct_counts(500, refs, lc, rc, kJszLeft, kJszRight);
    EXPECT_EQ(out, jsz_counts({{0, 500}, {1, 7}, {2, 500}, {10, 500}, {11, 7}}));
}

// The joined keys 0 and 10 both end at min(100, 80) = 80, while {1, 2} keeps its 900 because it is
// not joined. With 50 rows, each count falls to 50. Left sets come before right ones, and
// uniqueness is dropped since a join can repeat a row.
TEST(JoinSizeEstimate, KeySetsLoseUniquenessAndShareJoinedCounts) {
    const std::vector<PlanExpr> preds{eq(col(0), col(10))};
    const auto refs = jsz_refs(preds);
    const std::vector<KeySet> lk{KeySet{{0}, 100, true}, KeySet{{1, 2}, 900, false}};
    const std::vector<KeySet> rk{KeySet{{10}, 80, true}};
    struct Case {
        std::uint64_t rows;
        std::vector<KeySet> expected;
    };
    const Case cases[] = {
        {1000, {KeySet{{0}, 80, false}, KeySet{{1, 2}, 900, false}, KeySet{{10}, 80, false}}},
        {50, {KeySet{{0}, 50, false}, KeySet{{1, 2}, 50, false}, KeySet{{10}, 50, false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(join_key_sets(c.rows, refs, lk, rk, kJszLeft, kJszRight), c.expected);
    // Without a joining equality the counts stay each side's own.
    EXPECT_EQ(join_key_sets(1000, {}, lk, rk, kJszLeft, kJszRight),
              (std::vector<KeySet>{KeySet{{0}, 100, false}, KeySet{{1, 2}, 900, false}, KeySet{{10}, 80, false}}));
}

TEST(JoinSizeEstimate, DistinctCountMapKeepsIdsSortedAndMergesLaterWins) {
    DistinctCountMap a;
    a.set(5, 1);
    a.set(2, 3);
    a.set(5, 4);
    EXPECT_EQ(a.entries(), (std::vector<DistinctCountMap::Entry>{{2, 3}, {5, 4}}));
    EXPECT_EQ(a.get(5), 4u);
    EXPECT_FALSE(a.get(3).has_value());
    // Id 5 is in both maps, and the second argument's 8 replaces the 4.
    const auto m = DistinctCountMap::merged(a, jsz_counts({{1, 9}, {5, 8}, {7, 7}}));
    EXPECT_EQ(m.entries(), (std::vector<DistinctCountMap::Entry>{{1, 9}, {2, 3}, {5, 8}, {7, 7}}));
}

}  // namespace
}  // namespace korvel::sql::optimizer
