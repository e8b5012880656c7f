/*
 * Tests how a segment written under an older schema is read through the table's current catalog. A
 * fixture seals a small two-group segment and reopens it, and the tests then hand the reader
 * catalogs whose columns were renamed, added or reordered. Column matching goes by current name
 * first and then by former names, and a column the segment lacks is filled from its default when
 * read singly or through a predicate. The DML tests combine this lookup with the delete bitmap,
 * whose bits are numbered over the whole segment and not per row group.
 */
#include "storage/segment/catalog_view.h"

#include <gtest/gtest.h>

#include "segment_test_util.h"
#include "storage/segment/reader.h"

namespace korvel::storage::segment {
namespace {

using namespace test;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::DefaultValue;
using types::RecordBatch;
using types::ScalarValue;

// The former names are listed newest first in these tests, so {"b", "a"} describes a column
// created as a, renamed to b and then renamed to its present name.
ColumnDef col(const char* name, DataType t, std::vector<std::string> previous = {}) {
    ColumnDef c = ColumnDef::make(name, t);
    c.previous_names = std::move(previous);
    return c;
}

// Only DbError is turned into text. Another exception type escapes and fails the test, and "ok"
// stands for a call that did not throw, so it must not be compared with a real message.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.message();
    }
    return "ok";
}

class SegmentCatalogView : public SegmentFiles {
  protected:
    // Segment (id INT64, a INT64) of 15 rows in groups of 10 and 5, ids 0..14, a = 100 + id.
    SegmentReader write(std::vector<std::uint8_t> delete_bitmap = {}) {
        // Each test that calls this gets its file from the fixture, and a second call in one test
        // reuses the same name, so the later segment is written over the same path.
        const auto path = file("seg_00001.dat");
        auto w = SegmentWriter::create(ctx(), path, segment_cols_, 10, {}, 1);
        w.append_batch(batch(segment_cols_, {int64_range(0, 10), int64_range(100, 10)}));
        w.append_batch(batch(segment_cols_, {int64_range(10, 5), int64_range(110, 5)}));
        std::uint64_t deleted = 0;
        // The writer takes the deleted count separately from the bitmap, so it is derived here to
        // keep the two in step: {0x00, 0x28} gives 2 and {0xFF} gives 8.
        for (auto b : delete_bitmap) deleted += static_cast<std::uint64_t>(__builtin_popcount(b));
        // Sealing consumes the writer, hence the move. The segment is opened for reading only
        // after that.
        std::move(w).seal(delete_bitmap, deleted);
        return SegmentReader::open(ctx(), path, false);
    }
    const std::vector<ColumnDef> segment_cols_ = {col("id", DataType::Int64), col("a", DataType::Int64)};
};

TEST(SegmentCatalogColumns, FoundByCurrentOrFormerNamesIgnoringCase) {
    const ColumnDef c = col("c", DataType::Int64, {"b", "a"});
    struct Case {
        const char* name;
        std::vector<ColumnDef> segment;
        std::optional<std::size_t> position;
    };
    // The catalog column is c, formerly b, formerly a. In the second case the segment's b matches
    // a former name directly, and in the third the exact match at position 1 beats the former name
    // at position 0, so the search cannot stop at the first column that matches in some way.
    const Case cases[] = {
        {"written under the oldest name", {col("x", DataType::Int64), col("a", DataType::Int64)}, 1},
        {"segment column renamed with its own former name", {col("b", DataType::Int64, {"a"})}, 0},
        {"current name wins over former", {col("a", DataType::Int64), col("C", DataType::Int64)}, 1},
        {"missing", {col("d", DataType::Int64)}, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(catalog_view::find_in_segment(c, k.segment), k.position);
    }
    const std::vector<ColumnDef> upper = {col("PRICE", DataType::Int64)};
    EXPECT_EQ(catalog_view::find_in_segment(col("Price", DataType::Int64), upper), 0u);
    // Ignoring case must not loosen the comparison into a prefix match: PRICE is one letter short
    // of PRICES.
    EXPECT_FALSE(types::Schema::column_index(upper, "PRICES"));
}

TEST(SegmentCatalogColumns, MissingColumnDefaults) {
    ColumnDef lit = col("d", DataType::Int32);
    lit.default_value = DefaultValue::literal(ScalarValue::int32(7));
    ColumnDef none = col("n", DataType::VarChar);
    ColumnDef stamp = col("t", DataType::Timestamp);
    stamp.default_value = DefaultValue::current_timestamp();
    // A CURRENT_TIMESTAMP default is filled with the moment the column was added, not the time of
    // the read, so old rows show the same value on every read.
    stamp.added_at_micros = 1700000000000000;
    ColumnDef text = col("s", DataType::VarChar);
    text.default_value = DefaultValue::literal(ScalarValue::varchar("hi"));

    struct Case {
        const ColumnDef* column;
        ScalarValue row;
    };
    const Case cases[] = {{&lit, ScalarValue::int32(7)},
                          {&none, ScalarValue::null(DataType::VarChar)},
                          {&stamp, ScalarValue::timestamp(1700000000000000)},
                          {&text, ScalarValue::varchar("hi")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column->name);
        ColumnArray filled = reader::fill_missing_column(*c.column, 4);
        // The caller supplies the length, because a missing column has no stored data from which a
        // row count could be taken.
        ASSERT_EQ(filled.len(), 4u);
        EXPECT_EQ(filled.data_type(), c.column->data_type);
        for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(filled.scalar(r), c.row);
    }
    EXPECT_EQ(reader::default_column(DataType::UInt32, ScalarValue::uint32(4000000000u), 2).scalar(1),
              ScalarValue::uint32(4000000000u));
    EXPECT_TRUE(reader::default_column(DataType::Float64, ScalarValue::null(DataType::Float64), 3)
                    .scalar(2)
                    .is_null());
    // Zero rows must give an empty column and not a single default value.
    EXPECT_EQ(reader::default_column(DataType::Int32, ScalarValue::int32(1), 0).len(), 0u);
    // A literal of another type than the column is not converted.
    EXPECT_NE(error_of([] { (void)reader::default_column(DataType::Int32, ScalarValue::int64(7), 2); }),
              "ok");
}

TEST_F(SegmentCatalogView, ReadsCatalogColumnsWithRenamesAndDefaults) {
    SegmentReader r = write();
    ColumnDef added = col("added", DataType::Int64);
    added.default_value = DefaultValue::literal(ScalarValue::int64(7));
    const std::vector<ColumnDef> catalog = {col("id", DataType::Int64), col("b", DataType::Int64, {"a"}),
                                            added};

    // The catalog's b is stored as a. Row 0 of group 1 has id 10, hence 100 + 10 = 110.
    EXPECT_EQ(r.read_catalog_column(1, catalog, 1).scalar(0), ScalarValue::int64(110));
    // The segment has no such column, so the length of 5 comes from the row count of group 1 and
    // the values from the default.
    ColumnArray d = r.read_catalog_column(1, catalog, 2);
    ASSERT_EQ(d.len(), 5u);
    EXPECT_EQ(d.scalar(4), ScalarValue::int64(7));
    // Index 3 equals the catalog's size, the first position that is out of bounds.
    EXPECT_EQ(error_of([&] { (void)r.read_catalog_column(0, catalog, 3); }),
              "catalog column index 3 out of bounds");

    // The projection holds catalog positions, not segment positions. The result has one column, so
    // b sits at position 0 of the batch although it is 1 in the catalog.
    const std::uint64_t renamed[] = {1};
    RecordBatch b = r.read_rows(0, catalog, renamed);
    EXPECT_EQ(b.schema().columns.at(0).name, "b");  // the catalog's definition replaces the segment's
    EXPECT_EQ(b.columns()[0].scalar(9), ScalarValue::int64(109));
    const std::uint64_t same[] = {0};
    EXPECT_EQ(r.read_rows(0, catalog, same).schema().columns.at(0), segment_cols_[0]);
    // With no columns requested the batch has no rows either, although group 0 holds 10. A caller
    // that needs a row count cannot get it from an empty projection.
    EXPECT_EQ(r.read_rows(0, catalog, {}).num_rows(), 0u);

    // Unlike read_catalog_column, read_rows does not fill in a default: a column absent from the
    // segment is an error. Callers can ask lacks_catalog_columns beforehand.
    const std::uint64_t missing[] = {2};
    EXPECT_EQ(error_of([&] { (void)r.read_rows(0, catalog, missing); }),
              "column 'added' not found in segment schema");
    const std::uint64_t beyond[] = {5};
    EXPECT_EQ(error_of([&] { (void)r.column_indexes(catalog, beyond); }),
              "catalog column index 5 out of range");

    const std::uint64_t none[] = {0, 1};
    EXPECT_FALSE(SegmentReader::lacks_catalog_columns(catalog, r.columns(), none));
    EXPECT_TRUE(SegmentReader::lacks_catalog_columns(catalog, r.columns(), missing));
    EXPECT_FALSE(SegmentReader::lacks_catalog_columns(catalog, r.columns(), {}));
    // An index beyond the catalog does not count as a lacking column. It is column_indexes that
    // reports it.
    EXPECT_FALSE(SegmentReader::lacks_catalog_columns(catalog, r.columns(), beyond));

    // The middle value of a term is the column position, and resolving translates it from catalog
    // to segment order. Here b and id land on the positions they already had, so the terms come
    // back equal.
    const PredicateTerm terms[] = {{ScalarValue::int64(3), 1, 2}, {ScalarValue::int64(4), 0, 1}};
    EXPECT_EQ(r.resolve_columns(catalog, terms),
              (std::vector<PredicateTerm>{{ScalarValue::int64(3), 1, 2}, {ScalarValue::int64(4), 0, 1}}));
    const std::vector<ColumnDef> swapped = {col("a", DataType::Int64), col("id", DataType::Int64)};
    // In the swapped catalog position 1 is id, which the segment stores at 0. The value stays the
    // same and only the position moves.
    EXPECT_EQ(r.resolve_columns(swapped, terms)[0].column, 0u);
    EXPECT_TRUE(r.resolve_columns(catalog, {}).empty());
}

TEST_F(SegmentCatalogView, DmlMaskClearsDeletedRows) {
    // Rows 11 and 13 deleted: bits 3 and 5 of byte 1.
    SegmentReader r = write({0x00, 0x28});
    const std::vector<ColumnDef> catalog = segment_cols_;
    // Without a predicate the mask is simply the rows not deleted. Group 1 starts at row 10, so
    // row 11 is entry 1 and row 13 is entry 3.
    EXPECT_EQ(r.match_rows_for_dml(1, {}, {}, catalog), (std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
    // A one-byte bitmap leaves ids 8 and above undeleted.
    SegmentReader s = write({0xFF});
    // Rows 10 to 14 lie past the eight bits of the bitmap, and a row without a bit counts as
    // present.
    EXPECT_EQ(s.match_rows_for_dml(1, {}, {}, catalog), (std::vector<std::uint8_t>(5, 1)));
    // Rows 7 and 8 are the two sides of the bitmap's end: the last bit it has, and the first row
    // it does not cover.
    EXPECT_EQ(s.match_rows_for_dml(0, {}, {}, catalog)[7], 0);
    EXPECT_EQ(s.match_rows_for_dml(0, {}, {}, catalog)[8], 1);
}

// A predicate as the expression layer evaluates it: references resolved by name against the schema it is
// given, values read from the batch column at the resolved position.
PredicateMask where_equal(std::string name, std::int64_t value) {
    // The name and value are captured by copy, because the predicate outlives this call and is run
    // later by the reader.
    return [name, value](const RecordBatch& b, std::span<const ColumnDef> schema) {
        auto p = types::Schema::column_index(schema, name);
        // Throwing is the only way this predicate can say that a name is not in the schema it was
        // given. The retry case below depends on it when the needed columns are too few.
        if (!p) throw DbError::sql("unknown column " + name);
        const ColumnArray& c = b.columns().at(*p);
        std::vector<std::uint8_t> mask(b.num_rows());
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = c.scalar(i) == ScalarValue::int64(value);
        return mask;
    };
}

TEST_F(SegmentCatalogView, DmlMaskEvaluatesThePredicate) {
    SegmentReader r = write({0x00, 0x28});
    ColumnDef added = col("added", DataType::Int64);
    added.default_value = DefaultValue::literal(ScalarValue::int64(7));
    const std::vector<ColumnDef> catalog = {col("id", DataType::Int64), col("b", DataType::Int64, {"a"}),
                                            added};

    struct Case {
        const char* name;
        PredicateMask predicate;
        std::vector<std::uint64_t> needed;
        std::vector<std::uint8_t> mask;
    };
    // Group 1 has ids 10 to 14 and b values 110 to 114, with ids 11 and 13 deleted. So b = 112
    // hits entry 2, while b = 113 matches only a deleted row and leaves the mask empty. The
    // default 7 matches the whole group, which leaves the three surviving rows.
    const Case cases[] = {
        {"needed columns only", where_equal("b", 112), {1}, {0, 0, 1, 0, 0}},
        {"deleted row stays cleared", where_equal("b", 113), {1}, {0, 0, 0, 0, 0}},
        {"added column reads its default", where_equal("added", 7), {2}, {1, 0, 1, 0, 1}},
        {"no needed columns reads the catalog", where_equal("id", 14), {}, {0, 0, 0, 0, 1}},
        // The predicate names a column missing from `needed`: the retry resolves against the whole catalog
        // and must see every catalog column, not the needed ones under the catalog's positions.
        {"retry over the whole catalog", where_equal("id", 10), {1}, {1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.match_rows_for_dml(1, c.predicate, c.needed, catalog), c.mask);
    }
    // No catalog column is called zz, so the wider retry fails as well and the predicate's own
    // message must reach the caller.
    const std::uint64_t needed[] = {1};
    EXPECT_EQ(error_of([&] { (void)r.match_rows_for_dml(1, where_equal("zz", 1), needed, catalog); }),
              "unknown column zz");
}

}  // namespace
}  // namespace korvel::storage::segment
