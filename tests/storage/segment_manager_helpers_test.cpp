/*
 * Checks the small value rules that other segment code builds on: when two path spellings mean one
 * file, which row ranges may be cut from a batch, and how many rows a writer holds that its
 * metadata does not cover. The checks work on literal paths and in-memory batches and writers, so
 * they touch no segment files. Most cases sit at the edges, where a careless sum would wrap or a
 * lossy text conversion would merge two names.
 */
#include <gtest/gtest.h>

#include "segment_manager_test_util.h"
#include "storage/segment_manager/active_writer.h"
#include "storage/segment_manager/helpers.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
namespace {

TEST(SegmentPaths, EqualComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Backslashes count as separators, and doubled separators, single dots and a trailing slash
    // are ignored. A parent step is not resolved, so "/d/db/../db/t" differs from "/d/db/t".
    // Letter case and the leading slash matter.
    const Case cases[] = {
        {"/d/db/t/seg_00001.dat", "/d/db/t/seg_00001.dat", true},
        {"/d/db/t/seg_00001.dat", "\\d\\db\\t\\seg_00001.dat", true},
        {"/d//db/./t/seg_00001.dat", "/d/db/t/seg_00001.dat", true},
        {"/d/db/t/", "/d/db/t", true},
        {"/d/db/t/seg_00001.dat", "d/db/t/seg_00001.dat", false},
        {"/d/db/t/seg_00001.dat", "/d/db/t/seg_00002.dat", false},
        {"/d/db/../db/t", "/d/db/t", false},
        {"./d/db/t", "d/db/t", true},
        {"/d/db/t/seg_00001.dat", "/d/db/T/seg_00001.dat", false},
        // Names that are not UTF-8 go byte for byte: lossy texts would make these one file.
        {"/d/db/t/\xff.dat", "/d/db/t/\xfe.dat", false},
        {"/d/db/t/\xff.dat", "/d//db/t/\xff.dat", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal);
        // The key must agree with the comparison in every case, otherwise a lookup by key and a
        // direct comparison could give different answers for the same two paths.
        EXPECT_EQ(path_key(c.a) == path_key(c.b), c.equal);
    }
    PathSet set{"/d/t/a", "/d//t/./a", "\\d\\t\\a"};
    EXPECT_EQ(set.size(), 1u);
}

// Row i holds the value i and no row is null, so the values of a slice show directly which rows
// were taken.
types::RecordBatch ids(std::int64_t n) {
    types::Int64Array a;
    for (std::int64_t i = 0; i < n; ++i) a.values.push_back(i);
    a.nulls = types::Bitmap::new_cleared(static_cast<std::size_t>(n));
    return types::RecordBatch::try_new(types::Schema{{types::ColumnDef::make("id", types::DataType::Int64)}},
                                       {types::ColumnArray(std::move(a))});
}

TEST(SliceBatch, TakesARangeOrNamesWhyNot) {
    types::RecordBatch b = ids(10);
    types::RecordBatch s = helpers::slice_batch(b, 3, 4);
    EXPECT_EQ(s.num_rows(), 4u);
    EXPECT_EQ(s.columns()[0].as<types::Int64Array>().values, (std::vector<std::int64_t>{3, 4, 5, 6}));
    EXPECT_EQ(s.schema(), b.schema());
    EXPECT_EQ(helpers::slice_batch(b, 10, 0).num_rows(), 0u);
    struct Case {
        std::uint64_t first, count;
        const char* message;
    };
    // A start equal to the row count is valid for an empty slice, as 10 and 0 above show, but 11
    // is refused even with a count of 0. The last case needs its own check: UINT64_MAX plus 1
    // wraps to 0, and an end of 0 would pass the comparison with 10 rows.
    const Case cases[] = {
        {8, 3, "batch slice 8..11 exceeds 10 rows"},
        {11, 0, "batch slice 11..11 exceeds 10 rows"},
        {UINT64_MAX, 1, "batch slice range overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            helpers::slice_batch(b, c.first, c.count);
            FAIL() << "sliced";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(ActiveWriterValues, UnflushedRowsCountWhatTheMetadataMisses) {
    testing::TestSegmentWriter w("/d/db/t/seg_00001.dat");
    EXPECT_EQ(w.unflushed_rows(), 0u);
    w.groups = {100, 50};
    w.written = 150;
    w.meta_groups = 1;
    w.buffered = 7;
    // Of the 150 written rows the metadata covers the first group of 100, so 50 are missing, and
    // the 7 buffered ones make 57. With both groups covered only the buffer is left.
    EXPECT_EQ(w.unflushed_rows(), 57u);
    w.meta_groups = 2;
    EXPECT_EQ(w.unflushed_rows(), 7u);
    // All 150 written rows are uncovered here, and adding them to a full counter must stop at the
    // maximum instead of wrapping to 149.
    w.buffered = UINT64_MAX;
    w.meta_groups = 0;
    EXPECT_EQ(w.unflushed_rows(), UINT64_MAX);
    EXPECT_EQ(buffered_write::segment_file_name(w.path()), "seg_00001.dat");
    // A file name that is not UTF-8 is refused with an error, not turned into a lossy text that
    // could stand for another file.
    EXPECT_THROW(buffered_write::segment_file_name("/d/db/t/seg\xff.dat"), DbError);
}

}  // namespace
}  // namespace korvel::storage::segment_manager
