// The metadata aggregate against the ordinary scan aggregated by hand, over random tables: several
// segments of random row-group sizes, deleted rows, a column added after the older segments were written,
// NULLs, NaN and -0.0, integer runs, row groups with one key, memtable rows, and random aggregates,
// GROUP BY lists and filters.

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_meta_test_util.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "sql/execution/scan/aggregate_meta/sum_cache.h"

namespace korvel::sql::execution::scan {
namespace {

using namespace testing;
using Op = BinaryOperator;

// (k INT64, v INT64, x INT32, f FLOAT64, g INT32, c INT32 DEFAULT 5); older segments lack c.
std::vector<ColumnDef> cross_columns() {
    // Rows of a segment without c read as this literal 5, and random_filter tests c = 5, so
    // defaulted and stored fives have to be treated alike.
    ColumnDef c = sc_def("c", DataType::Int32);
    c.default_value = types::DefaultValue::literal(ScalarValue::int32(5));
    // Positions here are the column numbers used by the aggregates, groups and filters below. c
    // has to stay last, since an older segment is written from the first five columns.
    return {sc_def("k", DataType::Int64),   sc_def("v", DataType::Int64), sc_def("x", DataType::Int32),
            sc_def("f", DataType::Float64), sc_def("g", DataType::Int32), c};
}

class MetaFoldCrossCheck : public MetaFoldTest {
  protected:
    // `n` rows of the first `columns` table columns.
    RecordBatch random_rows(std::mt19937_64& rng, std::size_t n, std::size_t columns) {
        const auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
        std::vector<std::optional<std::int64_t>> k, v;
        std::vector<std::optional<std::int32_t>> x, g, c;
        std::vector<std::optional<double>> f;
        // In sorted batches k is i / 300, so a 64-row group such as rows 0 to 63 holds one key
        // besides NULLs, while rows 256 to 319 straddle keys 0 and 1. Otherwise eight keys are
        // mixed.
        const bool sorted_keys = chance(40);
        std::int32_t run_value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            k.push_back(chance(10) ? std::nullopt
                                   : std::optional<std::int64_t>(sorted_keys
                                                                     ? static_cast<std::int64_t>(i / 300)
                                                                     : static_cast<std::int64_t>(rng() % 8)));
            v.push_back(chance(10)
                            ? std::nullopt
                            : std::optional<std::int64_t>(static_cast<std::int64_t>(rng() % 2001) - 1000));
            // x keeps one value from 0 to 20 for 100 rows and is never NULL, which gives the run
            // road something to fold.
            if (i % 100 == 0) run_value = static_cast<std::int32_t>(rng() % 21);
            x.push_back(run_value);
            // Each roll is made only when the one before failed: NULL takes 5% of rows, NaN 4.75%
            // and the zeros about 4.5%.
            if (chance(5)) {
                f.push_back(std::nullopt);
            } else if (chance(5)) {
                f.push_back(std::numeric_limits<double>::quiet_NaN());
            } else if (chance(5)) {
                f.push_back(chance(50) ? -0.0 : 0.0);
            } else {
                // Quarters: every sum of them is exact, whatever the order of addition.
                f.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 801) - 400) / 4.0);
            }
            // Blocks of 500 rows hold 0, 1, 2, NULL, 1, 2: row 1600 is in block 3 and NULL, row
            // 2100 is in block 4 and gets 4 % 3 = 1. Row groups of 500 therefore hold one g each,
            // or only NULLs.
            g.push_back((i / 500) % 4 == 3
                            ? std::nullopt
                            : std::optional<std::int32_t>(static_cast<std::int32_t>((i / 500) % 3)));
            c.push_back(chance(20) ? std::nullopt
                                   : std::optional<std::int32_t>(static_cast<std::int32_t>(rng() % 10)));
        }
        std::vector<ColumnArray> parts{sc_int64s(k),   sc_int64s(v),   meta_int32s(x),
                                       sc_float64s(f), meta_int32s(g), meta_int32s(c)};
        // Asked for five columns, this drops c so that the arrays match the definitions sliced
        // below. c is drawn all the same, so the width does not shift later draws.
        parts.resize(columns);
        return sc_batch(
            std::vector<ColumnDef>(cols_.begin(), cols_.begin() + static_cast<std::ptrdiff_t>(columns)),
            std::move(parts));
    }

    // The table is rebuilt in the same directory with segment numbers starting again at 1, so
    // readers and sums cached for the previous table must go first, or they could answer for new
    // files of the same name.
    void build_table(std::mt19937_64& rng) {
        fs::remove_all(table_dir());
        fs::create_directories(table_dir());
        manager_->invalidate_table_caches(table_dir());
        aggregate_meta::sum_cache::invalidate_prefix(table_dir());
        memtables_ = storage::memtable::MemtableStore::create(8192, 30, 8191, 3600);
        const std::size_t segments = 1 + rng() % 4;
        // A segment has at most 3000 rows, so 8192 puts it in a single row group, while 64 splits
        // it into as many as 47.
        const std::uint64_t sizes[] = {64, 500, 1000, 8192};
        for (std::size_t s = 0; s < segments; ++s) {
            const std::size_t n = 1 + rng() % 3000;
            // The newest segment always has c and each earlier one has it half the time, so a
            // table of one segment never depends on the default.
            const bool has_c = s + 1 == segments || rng() % 2 == 0;
            std::vector<std::uint64_t> deleted;
            if (rng() % 10 < 3) {
                for (std::size_t r = 0; r < n; ++r) {
                    if (rng() % 20 == 0) deleted.push_back(r);
                }
            }
            seg(static_cast<int>(s + 1), random_rows(rng, n, has_c ? 6 : 5),
                SegmentFile{.row_group_rows = sizes[rng() % 4], .deleted = deleted, .bloom_positions = {}});
        }
        if (rng() % 2 == 0) mem(random_rows(rng, 1 + rng() % 50, 6));
    }

    std::vector<AggregateExpr> random_aggregates(std::mt19937_64& rng) {
        std::vector<AggregateExpr> out;
        const std::size_t n = 1 + rng() % 3;
        for (std::size_t i = 0; i < n; ++i) {
            switch (rng() % 6) {
                case 0:
                    out.push_back(meta_agg(AggFunc::Count));
                    break;
                case 1:
                    out.push_back(meta_agg(AggFunc::Count, rng() % 6));
                    break;
                case 2:
                    // Column 3 is the float one. An unfiltered SUM over it can fill the sum cache,
                    // and a later query on the same table can then be answered from there.
                    out.push_back(
                        meta_agg(AggFunc::Sum, std::vector<std::uint64_t>{0, 1, 2, 3, 5}[rng() % 5]));
                    break;
                case 3:
                    out.push_back(meta_agg(AggFunc::Avg, std::vector<std::uint64_t>{1, 2, 3, 5}[rng() % 4]));
                    break;
                case 4:
                    out.push_back(meta_agg(AggFunc::Min, rng() % 6));
                    break;
                default:
                    out.push_back(meta_agg(AggFunc::Max, rng() % 6));
                    break;
            }
        }
        return out;
    }

    // Two of the six draws fall to the default, so about a third of the queries have no GROUP BY.
    // Grouping by column 3 turns NaN and both zeros into keys.
    static std::vector<std::uint64_t> random_groups(std::mt19937_64& rng) {
        switch (rng() % 6) {
            case 0:
                return {0};
            case 1:
                return {4};
            case 2:
                return {3};
            case 3:
                return {0, 4};
            default:
                return {};
        }
    }

    static std::optional<PlanExpr> random_filter(std::mt19937_64& rng) {
        // Drawn before the switch, so an unfiltered query uses up as many draws as a filtered one.
        // t is 0 to 14, which keeps x > t true for some values of x.
        const std::int64_t t = static_cast<std::int64_t>(rng() % 15);
        switch (rng() % 9) {
            case 0:
                return sc_bin(sc_col(2), Op::Gt, sc_int(t));
            case 1:
                return sc_bin(sc_col(0), Op::Eq, sc_int(t % 8));
            case 2:
                return sc_and(sc_bin(sc_col(1), Op::Lt, sc_int(t * 50)),
                              sc_bin(sc_col(2), Op::Gte, sc_int(t)));
            case 3:
                return sc_bin(sc_col(3), Op::Gt,
                              sc_lit(ScalarValue::float64(static_cast<double>(t) * 10 - 70)));
            case 4:
                // The list may repeat a value: t = 9 gives 1, 3, 1, and a row with k = 1 must
                // still count once.
                return sc_in(sc_col(0),
                             {ScalarValue::int64(1), ScalarValue::int64(3), ScalarValue::int64(t % 8)});
            case 5:
                // A segment without c can make the fold decline here, as its rows would have to be
                // tested against the default.
                return sc_bin(sc_col(5), Op::Eq, sc_int(5));
            default:
                return std::nullopt;
        }
    }
};

TEST_F(MetaFoldCrossCheck, TheFoldAnswersAsTheOrdinaryScanDoes) {
    use_columns(cross_columns());
    aggregate_meta::FoldRoads seen;
    std::size_t answered = 0;
    std::size_t declined = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        std::mt19937_64 rng(seed);
        build_table(rng);
        for (int q = 0; q < 40; ++q) {
            const std::vector<AggregateExpr> aggs = random_aggregates(rng);
            const std::vector<std::uint64_t> groups = random_groups(rng);
            const std::optional<PlanExpr> filter = random_filter(rng);
            std::vector<PlanExpr> group_by;
            for (const std::uint64_t g : groups) group_by.push_back(sc_col(g));
            SCOPED_TRACE("seed " + std::to_string(seed) + " query " + std::to_string(q));
            aggregate_meta::FoldRoads roads;
            std::optional<RecordBatch> got;
            try {
                // The drawn values are far too small to overflow a 64-bit sum, so an error is a
                // failure and never an acceptable answer.
                got = fold(where(filter), group_by, aggs, &roads);
            } catch (const DbError& e) {
                ADD_FAILURE() << e.display();
                continue;
            }
            // Declining is allowed and only counted; the roads of a declined query are left out of
            // the totals.
            if (!got) {
                ++declined;
                continue;
            }
            ++answered;
            seen.row_groups_from_stats += roads.row_groups_from_stats;
            seen.row_groups_from_runs += roads.row_groups_from_runs;
            seen.row_groups_decoded += roads.row_groups_decoded;
            seen.segments_from_stats += roads.segments_from_stats;
            HandAggregate hand(groups, aggs, cols_);
            for (const RecordBatch& b : run(where(filter))) {
                ASSERT_EQ(b.schema().columns.size(), cols_.size());
                hand.add(b);
            }
            hand.expect_same(got);
        }
    }
    // Every road was taken, and declines stay the exception (SUM over c declines where a segment lacks it
    // only with a NULL default, which c does not have).
    EXPECT_GT(seen.row_groups_from_stats, 0u);
    EXPECT_GT(seen.row_groups_from_runs, 0u);
    EXPECT_GT(seen.row_groups_decoded, 0u);
    // If all 320 queries run without error, 35 declines pass (285 > 280) and 36 do not (284 <
    // 288).
    EXPECT_GT(answered, 8 * declined);
}

}  // namespace
}  // namespace korvel::sql::execution::scan
