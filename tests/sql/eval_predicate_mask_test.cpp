// Selection masks of UPDATE and DELETE: the kernel fast paths agree with the row evaluator, literals are
// converted (or fail) as the fast paths convert them, and the storage row matching takes the mask.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/row_eval_reference.h"
#include "sql/parser_test_util.h"
#include "storage/segment/reader.h"
#include "storage/segment_test_util.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::eval {
namespace {

using parser::testing::expr_of;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// c over [NULL, 3, 5, 7] in the given integer type; d DATE over days 19782..19785 (2024-02-29 ..
// 2024-03-03); p DECIMAL(10, 2) over [1.50, 0.02, NULL, 2.00].
struct MaskFixture {
    std::vector<ColumnDef> schema;
    RecordBatch batch;
};

ScalarValue mask_int_of(DataType t, std::optional<std::int64_t> v) {
    if (!v) return ScalarValue::null(t);
    switch (t) {
        case DataType::Int8: return ScalarValue::int8(static_cast<std::int8_t>(*v));
        case DataType::Int32: return ScalarValue::int32(static_cast<std::int32_t>(*v));
        case DataType::UInt16: return ScalarValue::uint16(static_cast<std::uint16_t>(*v));
        default: return ScalarValue::int64(*v);
    }
}

MaskFixture mask_fixture(DataType c_type, std::size_t rows = 4) {
    ColumnDef p = ColumnDef::make("p", DataType::Decimal);
    p.scale = 2;
    std::vector<ColumnDef> defs = {ColumnDef::make("c", c_type), ColumnDef::make("d", DataType::Date), p};
    ColumnArray c = ColumnArray::new_empty(c_type);
    ColumnArray d = ColumnArray::new_empty(DataType::Date);
    ColumnArray pc = ColumnArray::new_empty(DataType::Decimal);
    const std::optional<std::int64_t> cs[] = {std::nullopt, 3, 5, 7};
    const std::optional<std::int64_t> ps[] = {150, 2, std::nullopt, 200};
    for (std::size_t i = 0; i < rows; ++i) {
        c.push_scalar(mask_int_of(c_type, cs[i]));
        d.push_scalar(ScalarValue::date(19782 + static_cast<std::int32_t>(i)));
        pc.push_scalar(ScalarValue::decimal(ps[i]));
    }
    RecordBatch batch = RecordBatch::try_new(types::Schema{defs}, {std::move(c), std::move(d), std::move(pc)});
    return {std::move(defs), std::move(batch)};
}

MaskFixture mask_int32_fixture(std::size_t rows = 4) { return mask_fixture(DataType::Int32, rows); }

std::string mask_error(const MaskFixture& f, const char* sql) {
    try {
        predicate_mask(expr_of(sql), f.batch, f.schema);
    } catch (const common::DbError& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(PredicateMask, SelectsRowsWherePredicateIsTrue) {
    const MaskFixture f = mask_int32_fixture();
    const std::pair<const char*, Mask> cases[] = {
        {"1", {1, 1, 1, 1}},
        {"0", {0, 0, 0, 0}},
        {"NULL", {0, 0, 0, 0}},
        {"c = NULL", {0, 0, 0, 0}},
        {"c IS NULL", {1, 0, 0, 0}},
        {"c IS NOT NULL", {0, 1, 1, 1}},
        {"c = 5", {0, 0, 1, 0}},
        {"5 = c", {0, 0, 1, 0}},
        {"c <> 5", {0, 1, 0, 1}},
        {"NOT (c = 5)", {0, 1, 0, 1}},
        {"5 < c", {0, 0, 0, 1}},
        {"NOT (5 < c)", {0, 1, 1, 0}},
        {"NOT (c >= 5)", {0, 1, 0, 0}},
        {"c + 0 = 'abc'", {0, 0, 0, 0}},
        {"c NOT IN (1, 2, 3, 4, NULL)", {0, 0, 0, 0}},
        {"c IN (1, 2, 3, 4, NULL)", {0, 1, 0, 0}},
        {"c IN (1, 3, 5, 7, 9)", {0, 1, 1, 1}},
        {"c IN (1, 3, 5, 7)", {0, 1, 1, 1}},
        {"c NOT IN (1, 3, 8, 9, 10)", {0, 0, 1, 1}},
        // A float entry meets the integer column by number, as in a SELECT filter.
        {"c IN (3.0, 5, 11, 12, 13)", {0, 1, 1, 0}},
        {"c IN (3.5, 5, 11, 12, 13)", {0, 0, 1, 0}},
        // Numbers meet the integer column by number: no cast of 5.0 to INT32 is asked, none fails.
        {"c = 5.0", {0, 0, 1, 0}},
        {"c = 5.5", {0, 0, 0, 0}},
        {"c < 5.5", {0, 1, 1, 0}},
        {"c BETWEEN 2.5 AND 5", {0, 1, 1, 0}},
        {"c BETWEEN 4 AND 7", {0, 0, 1, 1}},
        {"c NOT BETWEEN 4 AND 7", {0, 1, 0, 0}},
        {"c = 3 OR c = 7", {0, 1, 0, 1}},
        {"c > 3 AND c < 7", {0, 0, 1, 0}},
        {"t.c = 5", {0, 0, 1, 0}},
        {"NOT (c = 5) OR c IS NULL", {1, 1, 0, 1}},
        // Text against DATE: the fast path, BETWEEN and IN read it as a date.
        {"d < '2024-03-01'", {1, 0, 0, 0}},
        {"d = '2024-03-01 23:59:59'", {0, 1, 0, 0}},
        {"d BETWEEN '2024-03-01' AND '2024-03-02'", {0, 1, 1, 0}},
        {"d IN ('2024-03-01', '2024-03-03', 'garbage', '2024-01-01', '2024-01-02')", {0, 1, 0, 1}},
        {"d NOT IN ('2024-03-01', '2024-03-03', 'garbage', '2024-01-01', '2024-01-02')", {1, 0, 1, 0}},
        {"d = 'garbage'", {0, 0, 0, 0}},
        // DECIMAL(10, 2) against numbers in its scale.
        {"p = 1.5", {1, 0, 0, 0}},
        {"p > 1", {1, 0, 0, 1}},
        {"p < 1.505", {1, 1, 0, 0}},
        {"p = 1.505", {0, 0, 0, 0}},
        {"p <> 1.505", {1, 1, 0, 1}},
        {"NOT (p > 1.505)", {1, 1, 0, 0}},
        {"p BETWEEN 0.02 AND 1.5", {1, 1, 0, 0}},
        {"p IN (1.5, 2, 0.025, 7, 8)", {1, 0, 0, 1}},
        {"p IN (1.5, 2)", {1, 0, 0, 1}},
    };
    for (const auto& [sql, want] : cases) {
        const parser::Expr e = expr_of(sql);
        EXPECT_EQ(predicate_mask(e, f.batch, f.schema), want) << sql;
    }
}

TEST(PredicateMask, IntegerLiteralsMeetNarrowColumnsByNumber) {
    for (const DataType t : {DataType::Int8, DataType::UInt16}) {
    const MaskFixture f = mask_fixture(t);
    const std::pair<const char*, Mask> cases[] = {
        {"c = 5", {0, 0, 1, 0}},
        {"c IN (3, 5, 11, 12, 13)", {0, 1, 1, 0}},
        {"c IN (3, 5)", {0, 1, 1, 0}},
        {"c IN (3, 300, 11, 12, 13)", {0, 1, 0, 0}},
        {"t.c = 5", {0, 0, 1, 0}},
    };
    for (const auto& [sql, want] : cases) EXPECT_EQ(predicate_mask(expr_of(sql), f.batch, f.schema), want) << sql;
    }
}

TEST(PredicateMask, FastPathsMatchTheRowEvaluator) {
    const MaskFixture f = mask_int32_fixture();
    for (const char* sql : {"c = 5", "c <> 3", "c < 5", "c >= 5", "7 > c", "c IS NULL", "c IN (1, 3, 5, 6, 8)",
                            "c BETWEEN 3 AND 5", "c = 3 OR c > 5", "d < '2024-03-02'", "p <= 1.5",
                            "p > 1.505", "d IN ('2024-03-01', '2024-03-02', 'x', 'y', 'z')"}) {
        const parser::Expr e = expr_of(sql);
        EXPECT_EQ(predicate_mask(e, f.batch, f.schema), rowwise_mask(e, f.batch, f.schema)) << sql;
    }
}

TEST(PredicateMask, ErrorsOfConversionAndEvaluation) {
    const MaskFixture f = mask_int32_fixture();
    const MaskFixture empty = mask_int32_fixture(0);
    EXPECT_EQ(mask_error(f, "c = 'abc'"), "cannot cast VarChar(Some(\"abc\")) to INT32");
    EXPECT_EQ(mask_error(empty, "c = 'abc'"), "cannot cast VarChar(Some(\"abc\")) to INT32");
    // A qualified name reads the same column, so its literal converts alike.
    EXPECT_EQ(mask_error(empty, "t.c = 'abc'"), "cannot cast VarChar(Some(\"abc\")) to INT32");
    EXPECT_EQ(mask_error(f, "'abc' <> t.c OR c = 3"), "cannot cast VarChar(Some(\"abc\")) to INT32");
    EXPECT_EQ(mask_error(f, "c BETWEEN 'x' AND 5"), "cannot cast VarChar(Some(\"x\")) to INT32");
    EXPECT_EQ(mask_error(f, "'x'"), "predicate must be boolean or numeric, got VarChar");
    EXPECT_EQ(mask_error(f, "c + 1"), "operator Add cannot be used as a boolean predicate");
    EXPECT_EQ(predicate_mask(expr_of("c = 1"), empty.batch, empty.schema), Mask{});
}

// What is not a truth where one is needed is refused before a row is read, so over a batch without rows
// too: a statement fails before it changes anything. A number computed there would otherwise count TRUE
// when not zero, where a SELECT's WHERE keeps no row for it.
TEST(PredicateMask, RefusesWhatIsNoTruthBeforeReadingARow) {
    const MaskFixture f = mask_int32_fixture();
    const MaskFixture empty = mask_int32_fixture(0);
    const std::string number = ": compare the number, as in x <> 0, to test it";
    const std::pair<const char*, std::string> cases[] = {
        {"c", "column reference cannot be used as a boolean predicate"},
        {"c = 3 AND d", "column reference cannot be used as a boolean predicate"},
        {"'x'", "predicate must be boolean or numeric, got VarChar"},
        {"-c", "unsupported predicate expression in DML statement"},
        {"COALESCE(c, 0)", "condition must be boolean, got Int64" + number},
        {"c = 3 OR abs(c)", "condition must be boolean, got Float64" + number},
        {"NOT abs(c)", "condition must be boolean, got Float64" + number},
        {"CASE WHEN abs(c) THEN TRUE END", "condition must be boolean, got Float64" + number},
        {"CASE WHEN c = 3 THEN p END", "condition must be boolean, got Decimal" + number},
        {"CASE WHEN c = 3 THEN d END", "predicate must be boolean or numeric, got Date"},
        {"(NOT c) = TRUE", "NOT requires a boolean operand, got Int32"},
        {"NOT 0", "NOT requires a boolean operand, got Int64"},
        {"$1 = 1", "unresolved placeholder in expression"},
        // as a SELECT's WHERE refuses them
        {"c IN (1, 2, 3, 4, c)",
         "IN (SELECT ...) is only supported as an uncorrelated subquery or as a top-level WHERE conjunct "
         "(AND-separated)"},
        {"CAST(c AS VARCHAR) LIKE CAST(c AS VARCHAR)", "LIKE pattern must be a string constant"},
    };
    for (const auto& [sql, message] : cases) {
        EXPECT_EQ(mask_error(f, sql), message) << sql;
        EXPECT_EQ(mask_error(empty, sql), message) << sql << " (no rows)";
    }
    // A number literal is taken where a truth is needed, as a SELECT's WHERE takes it.
    const std::pair<const char*, Mask> taken[] = {
        {"1", {1, 1, 1, 1}}, {"0", {0, 0, 0, 0}}, {"2.5 AND c > 3", {0, 0, 1, 1}}, {"NULL OR c = 3", {0, 1, 0, 0}},
        {"NOT FALSE", {1, 1, 1, 1}}, {"NOT NULL", {0, 0, 0, 0}}, {"c > 3 OR (c IS NULL) = TRUE", {1, 0, 1, 1}},
    };
    for (const auto& [sql, want] : taken) EXPECT_EQ(predicate_mask(expr_of(sql), f.batch, f.schema), want) << sql;
}

// A batch written before a column was added lacks it: the column reads as NULL on every road.
TEST(PredicateMask, AColumnTheBatchLacksReadsAsNull) {
    MaskFixture f = mask_int32_fixture();
    f.schema.push_back(ColumnDef::make("ghost", DataType::Int64));
    const std::pair<const char*, Mask> cases[] = {
        {"ghost IS NULL", {1, 1, 1, 1}},
        {"ghost = 1", {0, 0, 0, 0}},
        {"c = 5 AND ghost IS NULL", {0, 0, 1, 0}},
        {"c > 3 OR ghost > 0", {0, 0, 1, 1}},
        {"COALESCE(ghost, c) = 7", {0, 0, 0, 1}},
    };
    for (const auto& [sql, want] : cases) {
        const parser::Expr e = expr_of(sql);
        EXPECT_EQ(predicate_mask(e, f.batch, f.schema), want) << sql;
        EXPECT_EQ(rowwise_mask(e, f.batch, f.schema), want) << sql;
    }
}

// A clause bound once answers every batch as a binding per batch would: batches of the bound schema, a
// batch under another schema (bound for itself), and the errors, which come on the first mask, not on
// binding.
TEST(BoundPredicate, BoundOnceAnswersAsEachBatchBoundAlone) {
    const MaskFixture f = mask_int32_fixture();
    for (const char* sql : {"c = 5", "c IN (1, 3, 5, 6, 8)", "NOT (c = 5) OR c IS NULL", "d < '2024-03-02'",
                            "p <= 1.5", "COALESCE(c, 0) IN (0, 5)", "1", "NULL", "COALESCE(c, 0) > 3"}) {
        const parser::Expr e = expr_of(sql);
        const BoundPredicate bound(e, f.schema);
        EXPECT_EQ(bound.mask(f.batch, f.schema), predicate_mask(e, f.batch, f.schema)) << sql;
        // The schema of the bound clause copied elsewhere is still the same schema.
        const std::vector<ColumnDef> copy = f.schema;
        EXPECT_EQ(bound.mask(f.batch, copy), predicate_mask(e, f.batch, f.schema)) << sql;
    }

    // A batch whose column goes by another name is bound for itself: the name resolves there or fails.
    std::vector<ColumnDef> renamed = f.schema;
    renamed[0].name = "k";
    const BoundPredicate on_c(expr_of("c = 5"), f.schema);
    const BoundPredicate on_k(expr_of("k = 5"), renamed);
    EXPECT_EQ(on_c.mask(f.batch, f.schema), (Mask{0, 0, 1, 0}));
    EXPECT_EQ(on_k.mask(f.batch, renamed), (Mask{0, 0, 1, 0}));
    EXPECT_THROW(on_c.mask(f.batch, renamed), common::DbError);

    // Batches of other schemas, more of them than the bindings kept, each asked twice: the same rows as
    // a binding of its own, also once the kept bindings are full.
    const BoundPredicate on_p(expr_of("p > 1 OR c = 3"), f.schema);
    for (int round = 0; round < 2; ++round) {
        for (int variant = 0; variant < 6; ++variant) {
            std::vector<ColumnDef> other = f.schema;
            other[1].name = "d" + std::to_string(variant);
            SCOPED_TRACE(other[1].name);
            EXPECT_EQ(on_p.mask(f.batch, other), (Mask{1, 1, 0, 1}));
        }
    }

    // A literal that does not convert fails on each mask, also of a batch without rows, and only there.
    const MaskFixture empty = mask_int32_fixture(0);
    const BoundPredicate text(expr_of("c = 'abc'"), f.schema);
    for (const MaskFixture* batch : {&f, &empty}) {
        try {
            (void)text.mask(batch->batch, batch->schema);
            ADD_FAILURE() << "no conversion error";
        } catch (const common::DbError& e) {
            EXPECT_EQ(e.message(), "cannot cast VarChar(Some(\"abc\")) to INT32");
        }
    }
    // A batch written before the column existed lacks it: the column reads as NULL, nothing converts.
    std::vector<ColumnDef> wider = f.schema;
    wider.push_back(ColumnDef::make("ghost", DataType::Int64));
    const BoundPredicate ghost(expr_of("ghost = 'abc' OR c = 3"), wider);
    EXPECT_EQ(ghost.mask(f.batch, wider), (Mask{0, 1, 0, 0}));
}

class PredicateMaskRowMatching : public storage::segment::test::SegmentFiles {};

TEST_F(PredicateMaskRowMatching, SegmentRowMatchingTakesTheMask) {
    namespace seg = storage::segment;
    const std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("a", DataType::Int64)};
    const auto path = file("seg_00001.dat");
    auto w = seg::SegmentWriter::create(seg::ctx(), path, cols, 10, {}, 1);
    w.append_batch(seg::test::batch(cols, {seg::test::int64_range(0, 10), seg::test::int64_range(100, 10)}));
    const std::uint8_t deleted[] = {0x02};  // row 1
    std::move(w).seal(deleted, 1);
    const seg::SegmentReader r = seg::SegmentReader::open(seg::ctx(), path, false);

    const parser::Expr where = expr_of("a IN (100, 101, 102, 103, 109) AND id < 9");
    const seg::PredicateMask mask = [&](const RecordBatch& b, std::span<const ColumnDef> schema) {
        return predicate_mask(where, b, schema);
    };
    EXPECT_EQ(r.match_rows_for_dml(0, mask, {}, cols), (Mask{1, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
    const std::uint64_t needed[] = {1};
    const parser::Expr only_a = expr_of("a >= 108");
    const seg::PredicateMask a_mask = [&](const RecordBatch& b, std::span<const ColumnDef> schema) {
        return predicate_mask(only_a, b, schema);
    };
    EXPECT_EQ(r.match_rows_for_dml(0, a_mask, needed, cols), (Mask{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

}  // namespace
}  // namespace korvel::sql::execution::eval
