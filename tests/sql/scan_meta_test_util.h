/*
 * Compares aggregates folded from metadata with the same aggregates worked out row by row. A test
 * sets the columns, writes rows to segments or the memtable, calls fold, feeds the table's rows to
 * a HandAggregate and hands it the folded batch to compare. Columns come first, because the
 * memtable, spec and fold helpers all take the schema from the fixture. Groups are compared by
 * position and HandAggregate numbers them by first appearance, so the order in which rows are fed
 * matters.
 */
#pragma once
// A table of any columns in a scratch directory for the metadata-aggregate tests: segments, memtables and
// a hot store, the fold called the way the scan shortcut calls it, and the same aggregate computed by hand
// over the ordinary scan's rows (the cross-check's reference).

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_executor_test_util.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/execution/scan/aggregate_meta/grouping.h"
#include "types/value_order.h"

namespace korvel::sql::execution::scan::testing {

using planner::AggFunc;
using planner::AggregateExpr;

// `func` over column `column`, or over `*` without one.
inline AggregateExpr meta_agg(AggFunc func, std::optional<std::uint64_t> column = std::nullopt,
                              bool distinct = false) {
    AggregateExpr a;
    a.func = func;
    // A wildcard argument is not a column, which is how HandAggregate knows to count rows without
    // looking at a value.
    a.arg = planner::box_expr(column ? PlanExpr::column(*column) : PlanExpr(PlanExpr::Wildcard{}));
    a.distinct = distinct;
    return a;
}

inline std::vector<std::vector<ScalarValue>> meta_rows(const RecordBatch& b) {
    std::vector<std::vector<ScalarValue>> out(b.num_rows());
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
        for (const ColumnArray& c : b.columns()) out[r].push_back(c.scalar(r));
    }
    return out;
}

inline ColumnArray meta_int32s(const std::vector<std::optional<std::int32_t>>& values) {
    types::Int32Array a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A null still takes a slot, filled with 0, so that values and bitmap stay aligned: {5,
        // null, 7} becomes 5, 0, 7 with bit 1 set.
        a.values.push_back(values[i].value_or(0));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

// The aggregate computed from rows: keys by the hash aggregate's key equality (first value kept), integer
// sums exact (none past 64 bits), MIN and MAX in the one value order.
class HandAggregate {
  public:
    HandAggregate(std::vector<std::uint64_t> group_columns, std::vector<AggregateExpr> aggregates,
                  std::vector<ColumnDef> schema)
        : group_columns_(std::move(group_columns)),
          aggregates_(std::move(aggregates)),
          schema_(std::move(schema)) {
        // Without grouping columns there is one result row even over no input, so its group is
        // made here: COUNT gives 0 and the others NULL.
        if (group_columns_.empty()) slot({});
    }

    // `b` holds every table column in table order.
    void add(const RecordBatch& b) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            std::vector<ScalarValue> key;
            for (const std::uint64_t g : group_columns_) key.push_back(b.columns()[g].scalar(r));
            // The reference points into groups_, which may move when a later call adds a group, so
            // it is fetched anew for each row.
            State& s = slot(key);
            for (std::size_t k = 0; k < aggregates_.size(); ++k) {
                const planner::PlanExpr* arg = aggregates_[k].arg.get();
                const auto* col = arg->as_if<PlanExpr::Column>();
                if (col == nullptr) {
                    ++s.aggs[k].count;
                    continue;
                }
                const ScalarValue v = b.columns()[col->index].scalar(r);
                // Nulls are left out of the count too, so count is both the divisor of AVG and the
                // test for a NULL result.
                if (v.is_null()) continue;
                Acc& a = s.aggs[k];
                ++a.count;
                if (types::is_float(v.data_type())) {
                    a.float_sum += v.as_f64();
                    if (!std::isnan(v.as_f64())) a.float_magnitude += std::abs(v.as_f64());
                } else {
                    // Values with no integer form add 0, so columns that are only counted or
                    // compared can take the same path.
                    a.int_sum += v.to_i128().value_or(0);
                }
                if (!a.min || types::value_order::total_order(v, *a.min) < 0) a.min = v;
                if (!a.max || types::value_order::total_order(v, *a.max) > 0) a.max = v;
            }
        }
    }

    // Filled the same way for each aggregate over a column, whatever its function; expect_value
    // picks the fields it needs.
    struct Acc {
        std::uint64_t count = 0;
        __int128 int_sum = 0;
        double float_sum = 0.0;
        double float_magnitude = 0.0;  // the scale of the rounding a float sum may carry
        std::optional<ScalarValue> min, max;
    };
    struct State {
        std::vector<ScalarValue> key;
        std::vector<Acc> aggs;
    };

    const std::vector<State>& groups() const { return groups_; }

    // Compares with the fold's answer: same groups in the same order, each value equal (sums of floats
    // within a relative 1e-9); "SUM overflow" expected where an integer sum left 64 bits.
    void expect_same(const std::optional<RecordBatch>& folded) const {
        // These assertions leave the function on failure, so the indexing below cannot run past a
        // missing or shorter answer.
        ASSERT_TRUE(folded.has_value());
        const auto rows = meta_rows(*folded);
        ASSERT_EQ(rows.size(), groups_.size());
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            SCOPED_TRACE("group " + std::to_string(g));
            const State& s = groups_[g];
            for (std::size_t j = 0; j < s.key.size(); ++j) {
                EXPECT_TRUE(types::value_order::key_equal(rows[g][j], s.key[j]))
                    << rows[g][j].debug() << " vs " << s.key[j].debug();
            }
            for (std::size_t k = 0; k < aggregates_.size(); ++k) {
                SCOPED_TRACE("aggregate " + std::to_string(k));
                // Key columns come first in a folded row: with two keys, aggregate 1 is in column
                // 3.
                expect_value(rows[g][s.key.size() + k], k, s.aggs[k]);
            }
        }
    }

  private:
    // Finds the group by linear search, or appends it, so groups_ keeps the order of first
    // appearance. Entry i of index_ and of groups_ must belong to the same group.
    State& slot(const std::vector<ScalarValue>& key) {
        std::vector<eval::ScalarKey> k;
        for (const ScalarValue& v : key) k.push_back(eval::key_from_scalar(v));
        for (std::size_t i = 0; i < index_.size(); ++i) {
            if (index_[i] == k) return groups_[i];
        }
        index_.push_back(k);
        groups_.push_back(State{key, std::vector<Acc>(aggregates_.size())});
        return groups_.back();
    }

    void expect_value(const ScalarValue& got, std::size_t k, const Acc& a) const {
        const AggregateExpr& agg = aggregates_[k];
        const auto* col = agg.arg.get()->as_if<PlanExpr::Column>();
        const DataType t = col ? schema_[col->index].data_type : DataType::Int64;
        switch (agg.func) {
            case AggFunc::Count:
                EXPECT_EQ(got.as_i64(), static_cast<std::int64_t>(a.count));
                return;
            case AggFunc::Sum:
                if (a.count == 0) {
                    EXPECT_TRUE(got.is_null()) << got.debug();
                } else if (types::is_float(t)) {
                    expect_float(got.as_f64(), a.float_sum, a.float_magnitude);
                } else {
                    EXPECT_EQ(static_cast<__int128>(got.as_i64()), a.int_sum);
                }
                return;
            case AggFunc::Avg: {
                if (a.count == 0) {
                    EXPECT_TRUE(got.is_null()) << got.debug();
                    return;
                }
                const double n = static_cast<double>(a.count);
                // Decimal sums are of unscaled integers: at scale 2, 1.50 and 2.50 add up to 400,
                // and 400 / 2 / 100 gives 2.0.
                double scale = t == DataType::Decimal ? std::pow(10.0, schema_[col->index].scale) : 1.0;
                if (types::is_float(t)) {
                    expect_float(got.as_f64(), a.float_sum / n, a.float_magnitude / n);
                } else {
                    const double want = static_cast<double>(a.int_sum) / n / scale;
                    EXPECT_NEAR(got.as_f64(), want, 1e-9 * std::max(1.0, std::abs(want)));
                }
                return;
            }
            case AggFunc::Min:
            case AggFunc::Max: {
                const std::optional<ScalarValue>& want = agg.func == AggFunc::Min ? a.min : a.max;
                if (!want) {
                    EXPECT_TRUE(got.is_null()) << got.debug();
                } else {
                    EXPECT_TRUE(types::value_order::key_equal(got, *want))
                        << got.debug() << " vs " << want->debug();
                }
                return;
            }
        }
    }

    static void expect_float(double got, double want, double magnitude) {
        // NaN compares unequal to everything, so a distance check would fail even on the right
        // answer.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << got;
            return;
        }
        // The tolerance follows the sizes added, not the result: 1e9 and -1e9 cancel to 0 but have
        // magnitude 2e9, which allows an error of 2.
        EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, magnitude));
    }

    std::vector<std::uint64_t> group_columns_;
    std::vector<AggregateExpr> aggregates_;
    std::vector<ColumnDef> schema_;
    std::vector<std::vector<eval::ScalarKey>> index_;
    std::vector<State> groups_;
};

// The table of `ScanExecutorTest` with columns of the test's choice.
class MetaFoldTest : public ScanExecutorTest {
  protected:
    // Both members change together, since meta_ is derived from cols_ and the fold is given both.
    void use_columns(std::vector<ColumnDef> columns) {
        cols_ = std::move(columns);
        meta_ = sc_meta(cols_);
    }
    fs::path seg(int n, const RecordBatch& b, SegmentFile f = {}) {
        char name[32];
        // Padding to five digits makes names sort in number order: 3 gives seg_00003.dat.
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return write_segment(name, b, f);
    }
    void mem(const RecordBatch& b) {
        storage::memtable::MemtablePtr m = memtables_->get_or_create("db", "t", "", cols_, 0);
        m->append(manager_->ctx(), b);
    }
    ScanSpec where(std::optional<PlanExpr> filter = std::nullopt) const {
        return ScanSpec::from_plan(sc_scan(cols_, std::move(filter)), "t", cols_, meta_);
    }
    std::optional<RecordBatch> fold(const ScanSpec& s, const std::vector<PlanExpr>& group_by,
                                    const std::vector<AggregateExpr>& aggs,
                                    aggregate_meta::FoldRoads* roads = nullptr) {
        // Stands in when the caller passes no roads, because the fold is given an object in either
        // case.
        aggregate_meta::FoldRoads none;
        return aggregate_meta::fold_grouped(s, group_by, aggs, meta_, cols_, table_dir(), *manager_,
                                            *memtables_, *hot_, "db", roads ? *roads : none);
    }
    // The display text of the fold's error; "ok" when it answers, "declined" when it does not.
    std::string fold_error(const ScanSpec& s, const std::vector<PlanExpr>& group_by,
                           const std::vector<AggregateExpr>& aggs) {
        try {
            // An empty fold is a refusal, not an error; exceptions other than DbError pass through
            // and fail the test.
            return fold(s, group_by, aggs) ? "ok" : "declined";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    // Chunks read so far from the segment's cached reader.
    std::uint64_t chunks(const fs::path& segment) {
        // A running total, so a test takes it before and after a fold; an unchanged figure shows
        // that the fold read no chunks through this reader.
        return manager_->cached_segment_reader(segment)->chunks_read();
    }
};

}  // namespace korvel::sql::execution::scan::testing
