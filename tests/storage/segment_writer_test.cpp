/*
 * Drives SegmentWriter through small files and checks the result from three sides: the raw bytes
 * on disk, the footer the reader parses back, and the row groups and counts the writer holds in
 * memory. A writer is created, takes batches and is then consumed by seal, so its row groups have
 * to be looked at or copied before sealing. The layout relied on here is a 32-byte header, the row
 * groups back to back, the footer, and 8 final bytes with the footer's offset. Refused or failed
 * appends must leave the writer's row groups and counts as they were.
 */
#include "storage/segment/writer.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "segment_test_util.h"
#include "storage/codec/crc32.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"

namespace korvel::storage::segment {
namespace {

using namespace test;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

class SegmentWriterTest : public SegmentFiles {};

const std::vector<ColumnDef> kId = {ColumnDef::make("id", DataType::Int64)};

// With no batches the size is 32 header bytes + 87 footer bytes + 8 offset bytes = 127. Checking
// bytes by position catches a changed field width or order even when writer and reader have
// changed together and still agree.
TEST_F(SegmentWriterTest, EmptySegmentLayout) {
    const auto path = file("seg_00001.dat");
    SegmentWriter::create(ctx(), path, kId, 16384, {}, 3).seal({}, 0);
    const Bytes b = read(path);
    ASSERT_EQ(b.size(), 127u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x58, 0x52, 0x4F, 0x4B, 0x02, 0, 0, 0}));
    EXPECT_TRUE(std::all_of(b.begin() + 16, b.begin() + 32, [](std::uint8_t x) { return x == 0; }));
    // The last 8 bytes are the footer's offset, low byte first. 0x20 is 32: without row groups the
    // footer starts right behind the header.
    EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0x20, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.end() - 16, b.end() - 12), (Bytes{0x33, 0x52, 0x43, 0x46}));
    const Bytes footer(b.begin() + 32, b.end() - 8);
    ASSERT_EQ(footer.size(), 87u);
    // The checksum covers the first 87 - 8 = 79 bytes of the footer. The 8 left out are four fixed
    // bytes and then the checksum itself, which is compared byte by byte, low byte first, so the
    // test does not depend on the host's byte order.
    const std::uint32_t crc = codec::crc32(std::span(footer).first(footer.size() - 8));
    EXPECT_EQ(Bytes(b.end() - 12, b.end() - 8),
              (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                     static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}));
    SegmentFooter f = reader::parse_footer(footer);
    EXPECT_EQ(f.total_rows, 0u);
    EXPECT_TRUE(f.segment_stats.empty());
}

// Row groups are cut inside one batch and never filled up from the next. The 40000 rows give 16384
// + 16384 + 7232, the two batches of 10 rows stay separate groups although the third group has
// room, and the empty batch adds none.
TEST_F(SegmentWriterTest, RowGroupsAreCutFromEachBatchAndRoundTrip) {
    const auto path = file("seg_00002.dat");
    std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64),
                                   ColumnDef::make("s", DataType::VarChar)};
    // These fields are set so that comparing the parsed columns with cols also proves that
    // nullability, scale, precision and column id survive the footer, not just name and type.
    cols[1].nullable = false;
    cols[1].scale = 3;
    cols[1].precision = 9;
    cols[1].column_id = 12;
    auto w = SegmentWriter::create(ctx(), path, cols, 16384, {}, 1);
    std::vector<std::string> s(40000);
    // Repeating 50 strings keeps the distinct count of this column small in each large group,
    // while the id column has a new value in each row. The value set checks below depend on that
    // contrast.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = "v" + std::to_string(i % 50);
    w.append_batch(batch(cols, {int64_range(0, 40000), strings(s)}));
    w.append_batch(batch(cols, {int64_range(40000, 10), strings(std::vector<std::string>(10, "x"))}));
    w.append_batch(batch(cols, {int64_range(40010, 10), strings(std::vector<std::string>(10, "y"))}));
    w.append_batch(batch(cols, {int64s({}), strings({})}));  // nothing
    // Copied now because seal takes the writer as an rvalue; the copy is later compared with what
    // the footer gives back.
    const std::vector<RowGroupMeta> groups = w.row_groups();
    std::move(w).seal({}, 0);

    std::vector<std::uint64_t> rows;
    for (const auto& g : groups) rows.push_back(g.row_count);
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{16384, 16384, 7232, 10, 10}));
    // The first group starts behind the 32-byte header, and each later one where the previous
    // ended, so a gap or overlap between groups fails here.
    std::uint64_t at = 32;
    for (const auto& g : groups) {
        EXPECT_EQ(g.offset, at);
        at += g.byte_len;
        EXPECT_EQ(g.compressed_lens, g.chunk_lens);
        EXPECT_EQ(g.sums.size(), 2u);
        EXPECT_EQ(g.crcs.size(), 2u);
    }
    const Bytes b = read(path);
    // After the loop `at` is the end of the last group, which must also be where the footer
    // begins.
    EXPECT_EQ(le64_at(b, b.size() - 8), at);
    SegmentFooter f = reader::parse_footer(std::span(b).subspan(at, b.size() - 8 - at));
    EXPECT_EQ(f.columns, cols);
    EXPECT_EQ(f.total_rows, 40020u);
    EXPECT_EQ(f.row_groups, groups);
    EXPECT_TRUE(f.delete_bitmap.empty());
    EXPECT_EQ(f.deleted_count, 0u);
    // Statistics of the first group and of the segment.
    EXPECT_EQ(groups[0].stats[0].min, ScalarValue::int64(0));
    EXPECT_EQ(groups[0].stats[0].max, ScalarValue::int64(16383));
    // The first group holds ids 0 to 16383, whose sum is 16383 * 16384 / 2 = 134209536.
    EXPECT_EQ(groups[0].sums[0], 16383ull * 16384 / 2);
    // A column with 16384 distinct values in the group carries no value set, while one with 50
    // does. Code that reads the sets must therefore accept a missing one.
    EXPECT_FALSE(groups[0].value_sets[0]);
    ASSERT_TRUE(groups[0].value_sets[1]);
    EXPECT_EQ(groups[0].value_sets[1]->size(), 50u);
    EXPECT_EQ(groups[0].value_sets[1]->front(), ScalarValue::varchar("v0"));
    // The segment's statistics span all groups: the largest id, 40019, comes from the last batch
    // of 10 rows starting at 40010.
    EXPECT_EQ(f.segment_stats.at(0).max, ScalarValue::int64(40019));
    EXPECT_EQ(f.segment_stats.at(1).min, ScalarValue::varchar("v0"));
}

// A requested size of 0 becomes 1 and anything above 16384 becomes 16384; 7 is kept. The last part
// shows the clamped value in use: with 0 requested, 3 rows end up in 3 groups.
TEST_F(SegmentWriterTest, RowGroupSizeIsClamped) {
    struct Case {
        std::uint64_t requested, effective;
    };
    for (Case c : {Case{0, 1}, Case{20000, 16384}, Case{7, 7}}) {
        SCOPED_TRACE(c.requested);
        auto w = SegmentWriter::create(ctx(), file("seg.dat"), kId, c.requested, {}, 1);
        EXPECT_EQ(w.row_group_rows(), c.effective);
    }
    auto w = SegmentWriter::create(ctx(), file("seg.dat"), kId, 0, {}, 1);
    w.append_batch(batch(kId, {int64_range(0, 3)}));
    EXPECT_EQ(w.row_groups().size(), 3u);
}

TEST_F(SegmentWriterTest, BloomFlagsAndCompactionBloomEntries) {
    std::vector<ColumnDef> three = {ColumnDef::make("a", DataType::Int64),
                                    ColumnDef::make("b", DataType::Int64),
                                    ColumnDef::make("c", DataType::Int64)};
    // Position 2 marks the third column. Position 99 lies beyond the three columns and is ignored
    // rather than refused.
    const std::uint64_t positions[] = {2, 99};
    auto w = SegmentWriter::create(ctx(), file("a.dat"), three, 100, positions, 1);
    EXPECT_EQ(w.bloom_flags(), (std::vector<bool>{false, false, true}));

    const auto path = file("compacted.dat");
    auto c = SegmentWriter::create_for_compaction(ctx(), path, three, 100, 1);
    EXPECT_EQ(c.bloom_flags(), (std::vector<bool>{true, true, true}));
    c.append_batch(batch(three, {int64_range(0, 5), int64_range(5, 5), int64_range(-5, 5)}));
    std::move(c).seal({}, 0);
    const Bytes b = read(path);
    // This byte run must occur once per column, whatever the column's values are, so the three
    // filters share it although their ranges differ.
    const Bytes entry = {0x01, 0x68, 0x26, 0x00, 0x00, 0xB9, 0x32, 0x01, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t found = 0;
    // Moving on by one byte after each hit lets the next search start past it; without that step
    // the loop would find the same place forever.
    for (auto it = b.begin(); (it = std::search(it, b.end(), entry.begin(), entry.end())) != b.end(); ++it)
        ++found;
    EXPECT_EQ(found, 3u);
    SegmentFooter f = reader::parse_footer(std::span(b).subspan(
        static_cast<std::size_t>(le64_at(b, b.size() - 8)), b.size() - 8 - le64_at(b, b.size() - 8)));
    // The first value of each column's range. A Bloom filter has no false negatives, so a value
    // that was written must be reported as possible.
    const std::int64_t firsts[] = {0, 5, -5};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.row_groups.at(0).blooms.at(i));
        EXPECT_TRUE(bloom::might_contain(*f.row_groups[0].blooms[i], ScalarValue::int64(firsts[i])));
    }
}

// The sidecar is planted twice because create and seal each have to remove it: one left from an
// earlier file at create, and one that appeared while the writer was open at seal.
TEST_F(SegmentWriterTest, SidecarIsRemovedAtCreateAndSeal) {
    const auto path = file("seg_00003.dat");
    const auto side = meta::sidecar_path(path);
    write(side, {1, 2, 3});
    auto w = SegmentWriter::create(ctx(), path, kId, 10, {}, 1);
    EXPECT_FALSE(fs::exists(side));
    write(side, {1, 2, 3});
    std::move(w).seal({}, 0);
    EXPECT_FALSE(fs::exists(side));
}

// The batch has one column where the segment declares two. The column is reported by its position,
// and the file size, group count and row count stay at what the first batch left, so the check
// comes before any write.
TEST_F(SegmentWriterTest, MissingBatchColumnWritesNothing) {
    const auto path = file("seg_00004.dat");
    std::vector<ColumnDef> two = {ColumnDef::make("a", DataType::Int64),
                                  ColumnDef::make("b", DataType::Int64)};
    auto w = SegmentWriter::create(ctx(), path, two, 10, {}, 1);
    w.append_batch(batch(two, {int64_range(0, 5), int64_range(0, 5)}));
    const auto size = fs::file_size(path);
    try {
        w.append_batch(batch(kId, {int64_range(0, 5)}));
        ADD_FAILURE() << "appended";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "missing column 1 in write batch");
    }
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(w.row_groups().size(), 1u);
    EXPECT_EQ(w.total_rows(), 5u);
}

// The header is write 0; a third write fails. Written chunk by chunk, the first row group of three columns
// would already need writes 1 to 3.
TEST_F(SegmentWriterTest, EachRowGroupIsOneWrite) {
    const auto path = file("seg_00007.dat");
    const std::vector<ColumnDef> three = {ColumnDef::make("a", DataType::Int64), ColumnDef::make("b", DataType::Int64),
                                          ColumnDef::make("c", DataType::Int64)};
    auto faults = std::make_shared<platform::FaultInjector>();
    // The 2 lets two matching writes pass, the header and the first row group, so the failure hits
    // the second append.
    faults->add({platform::FileOp::Write, ENOSPC, "seg_00007", 2});
    const auto context = make_test_context({}, faults);
    auto w = SegmentWriter::create(*context, path, three, 10, {}, 1);
    w.append_batch(batch(three, {int64_range(0, 10), int64_range(10, 10), int64_range(20, 10)}));
    EXPECT_EQ(w.row_groups().size(), 1u);
    EXPECT_EQ(fs::file_size(path), w.row_groups()[0].offset + w.row_groups()[0].byte_len);
    EXPECT_THROW(w.append_batch(batch(three, {int64_range(0, 5), int64_range(0, 5), int64_range(0, 5)})), DbError);
    // One injected failure means the failed write was not tried again. The group of 5 rows is not
    // recorded, and the totals stay at the 10 rows already written.
    EXPECT_EQ(faults->injected(), 1u);
    EXPECT_EQ(w.row_groups().size(), 1u);
    EXPECT_EQ(w.total_rows(), 10u);
}

types::ColumnArray int32s(std::vector<std::int32_t> v) {
    types::Int32Array a;
    a.values = std::move(v);
    a.nulls = types::Bitmap::new_cleared(a.values.size());
    return types::ColumnArray(std::move(a));
}

// Column types are compared by position, not by name. In the swapped case both columns exist, yet
// position 0 holds VARCHAR; the message then says (a), the segment's name for that position,
// although the batch calls it b.
TEST_F(SegmentWriterTest, BatchOfOtherColumnsThanDeclaredWritesNothing) {
    const std::vector<ColumnDef> schema = {ColumnDef::make("a", DataType::Int64),
                                           ColumnDef::make("b", DataType::VarChar)};
    struct Case {
        const char* name;
        std::vector<ColumnDef> defs;
        std::vector<types::ColumnArray> cols;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"INT32 under an INT64 definition",
                     {ColumnDef::make("a", DataType::Int32), schema[1]},
                     {int32s({1, 2, 3}), strings({"x", "y", "z"})},
                     "write batch column 0 (a) is INT32 but the segment declares INT64"});
    cases.push_back({"columns swapped",
                     {schema[1], schema[0]},
                     {strings({"x", "y", "z"}), int64_range(0, 3)},
                     "write batch column 0 (a) is VARCHAR but the segment declares INT64"});
    cases.push_back({"one column too many",
                     {schema[0], schema[1], ColumnDef::make("c", DataType::Int64)},
                     {int64_range(0, 3), strings({"x", "y", "z"}), int64_range(0, 3)},
                     "write batch has 3 columns but the segment has 2"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so create also has to replace the sealed file of the case
        // before; the size check against kHeaderSize would fail if old bytes remained.
        const auto path = file("seg_00005.dat");
        auto w = SegmentWriter::create(ctx(), path, schema, 10, {}, 1);
        try {
            w.append_batch(batch(c.defs, std::move(c.cols)));
            ADD_FAILURE() << "appended";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), c.error);
        }
        EXPECT_EQ(fs::file_size(path), kHeaderSize);
        EXPECT_TRUE(w.row_groups().empty());
        // The writer is still good for batches of its schema.
        w.append_batch(batch(schema, {int64_range(7, 2), strings({"p", "q"})}));
        std::move(w).seal({}, 0);
        // Row group 0 must be the accepted batch with ids 7 and 8, so row 1 reads 8. Anything kept
        // from the refused batch would come first and change that.
        auto b = SegmentReader::open(ctx(), path, false).read_all_columns(0);
        EXPECT_EQ(b.columns()[0].scalar(1), ScalarValue::int64(8));
    }
}

TEST_F(SegmentWriterTest, DecimalBeyondTheFooterByteIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::int32_t precision;
        std::int32_t scale;
        bool refused;
    };
    // Both fields have to fit 0 to 255. 300 and 256 are too large and -1 too small in either
    // place, while 255 with 255 is the upper edge and must come back unchanged.
    const Case cases[] = {{300, 2, true}, {18, 256, true}, {-1, 0, true}, {18, -1, true}, {255, 255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.precision << "," << c.scale);
        const auto path = file("seg_00006.dat");
        // Removed first so that the later check for a missing file speaks for this case alone:
        // create must refuse before it makes the file.
        fs::remove(path);
        std::vector<ColumnDef> cols = {ColumnDef::make("d", DataType::Decimal)};
        cols[0].precision = c.precision;
        cols[0].scale = c.scale;
        if (c.refused) {
            try {
                (void)SegmentWriter::create(ctx(), path, cols, 10, {}, 1);
                ADD_FAILURE() << "created";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Storage);
                EXPECT_EQ(e.message(), fmt::format("DECIMAL column d has precision {} and scale {}; a segment "
                                                   "stores each as 0 to 255",
                                                   c.precision, c.scale));
            }
            EXPECT_FALSE(fs::exists(path));
        } else {
            SegmentWriter::create(ctx(), path, cols, 10, {}, 1).seal({}, 0);
            auto f = reader::read_footer(ctx(), path).first;
            EXPECT_EQ(f.columns[0].precision, c.precision);
            EXPECT_EQ(f.columns[0].scale, c.scale);
        }
    }
}

TEST_F(SegmentWriterTest, ChunkRecordsFollowTheDeclaredType) {
    // An all-NULL chunk: NULL bounds of the declared type, an empty value set and no filter.
    types::Int32Array a;
    a.values = {1, 2, 3};
    // Set bits mean NULL, so the values 1, 2 and 3 beneath must not reach the bounds, the sum or
    // the filter.
    a.nulls = types::Bitmap::new_all_set(3);
    std::vector<ColumnDef> defs = {ColumnDef::make("x", DataType::Int32)};
    auto b = batch(defs, {types::ColumnArray(std::move(a))});
    const std::vector<bool> flags = {true};
    ColumnChunkJob job{b, defs, flags, 1, 0, 3};
    ColumnChunkRecord r = writer::encode_row_group_column(job, 0);
    EXPECT_EQ(r.min, ScalarValue::null(DataType::Int32));
    EXPECT_EQ(r.max, ScalarValue::null(DataType::Int32));
    EXPECT_EQ(r.null_count, 3u);
    EXPECT_EQ(r.row_count, 3u);
    // The value set is present but empty, which says that there are no non-NULL values; that
    // differs from a missing set. The filter is absent although the column's flag asks for one.
    ASSERT_TRUE(r.value_set);
    EXPECT_TRUE(r.value_set->empty());
    EXPECT_FALSE(r.bloom);
    EXPECT_EQ(r.sum, 0);
    // The job has a single column, so index 1 is out of range and is refused with an error.
    EXPECT_THROW(writer::encode_row_group_column(job, 1), DbError);
}

}  // namespace
}  // namespace korvel::storage::segment
