/*
 * Pins down the byte layout of the segment footer and how its parser treats damaged input. Footers
 * are either produced by the encoder and then edited, or assembled field by field when a test
 * needs a shape the encoder does not write. Integers are little-endian, and a sealed footer ends
 * in a four-byte marker followed by a CRC-32 of the bytes before that marker. An edit therefore
 * has to be followed by a new checksum if the test aims at a check that a stale one could hide.
 * The last tests cover row-count limits and replacing the delete section in place.
 */
#include "storage/segment/footer.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/codec/crc32.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/format.h"

namespace korvel::storage::segment {
namespace {

using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using Bytes = std::vector<std::uint8_t>;

std::string error_of(const Bytes& footer) {
    // A successful parse returns a fixed word, so one comparison covers both outcomes. Exceptions
    // other than DbError are not caught and fail the test.
    try {
        (void)reader::parse_footer(footer);
    } catch (const DbError& e) {
        return e.message();
    }
    return "parsed";
}

ColumnDef int64_col(const char* name) {
    return ColumnDef::make(name, DataType::Int64);
}

// One INT64 column holding 1, 2 and 3.
RowGroupMeta group_123(std::uint64_t offset) {
    // The numbers describe a chunk that is never written, since the footer tests do not read
    // column data. The per-column vectors must have one entry for each column in the schema, so
    // tests with more columns extend them.
    RowGroupMeta g;
    g.offset = offset;
    g.byte_len = 40;
    g.row_count = 3;
    g.chunk_lens = {40};
    g.compressed_lens = {40};
    g.uncompressed_lens = {52};
    g.stats = {{ScalarValue::int64(1), ScalarValue::int64(3), 0, 3}};
    g.blooms = {std::nullopt};
    g.value_sets = {
        std::vector<ScalarValue>{ScalarValue::int64(1), ScalarValue::int64(2), ScalarValue::int64(3)}};
    // The column sum is 1 + 2 + 3.
    g.sums = {6};
    g.crcs = {0xDEADBEEF};
    return g;
}

Bytes encode(const std::vector<ColumnDef>& cols, std::uint64_t rows, const std::vector<RowGroupMeta>& groups,
             const std::vector<ColumnStats>& seg = {}, const Bytes& bitmap = {}) {
    // The deleted count is fixed at 0 and the label is empty, so the offsets computed in these
    // tests need no allowance for label bytes.
    return meta::encode_footer(cols, rows, groups, bitmap, 0, "", seg);
}

void put_u32_at(Bytes& b, std::size_t at, std::uint32_t v) {
    // Writes the low byte first, matching the footer's integers. The four bytes must already
    // exist, as nothing here grows the buffer.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rewrites the trailing checksum after an edit, so that a test reaches the structural check it aims at.
void reseal(Bytes& b) {
    // The last eight bytes are the marker and the checksum itself, and neither is covered by the
    // sum.
    put_u32_at(b, b.size() - 4, codec::crc32(std::span(b).first(b.size() - 8)));
}

TEST(SegmentFooter, EmptySegmentFooterIs87Bytes) {
    Bytes f = encode({int64_col("id")}, 0, {});
    // The fixed part takes 44 bytes, the empty label 4 and the column count 4. The column takes
    // 14: a length of 4, two letters, four single bytes and a 4-byte id. Then come the statistics
    // flag 1, the deleted count 8, the bitmap length 4 and the trailer 8, which makes 87.
    ASSERT_EQ(f.size(), 87u);
    // The magic 4B4F5258 appears with its bytes reversed because it is stored low byte first.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x58, 0x52, 0x4F, 0x4B}));
    EXPECT_EQ(Bytes(f.end() - 8, f.end() - 4), (Bytes{0x33, 0x52, 0x43, 0x46}));
    std::uint32_t crc = 0;
    // Assembled by hand from the last four bytes, so that the byte order on disk is tested and not
    // just agreement between encoder and parser.
    for (int i = 0; i < 4; ++i) crc |= static_cast<std::uint32_t>(f[f.size() - 4 + i]) << (8 * i);
    EXPECT_EQ(crc, codec::crc32(std::span(f).first(f.size() - 8)));

    SegmentFooter p = reader::parse_footer(f);
    EXPECT_EQ(p.version, 2u);
    EXPECT_EQ(p.total_rows, 0u);
    EXPECT_EQ(p.row_group_count, 0u);
    EXPECT_EQ(p.created_secs, p.modified_secs);
    ASSERT_EQ(p.columns.size(), 1u);
    EXPECT_EQ(p.columns[0], int64_col("id"));
    EXPECT_TRUE(p.segment_stats.empty());
    EXPECT_TRUE(p.delete_bitmap.empty());
}

TEST(SegmentFooter, RowGroupEntryAndSegmentStatsSizes) {
    const Bytes empty = encode({int64_col("id")}, 0, {});
    const std::vector<ColumnStats> seg = {{ScalarValue::int64(1), ScalarValue::int64(3), 0, 3}};
    // The 39 bytes are a flag of 1, a count of 4 and one entry of 34, which holds two INT64
    // scalars of 9 bytes (tag and value) and two 8-byte counters. The flag was already there in
    // the empty footer, so the net growth is 38.
    const Bytes one = encode({int64_col("id")}, 3, {group_123(32)}, seg);
    // 147 bytes per entry; the statistics replace the one flag byte by 39 bytes.
    EXPECT_EQ(one.size(), empty.size() + 147 + 38);
    SegmentFooter p = reader::parse_footer(one);
    ASSERT_EQ(p.row_groups.size(), 1u);
    EXPECT_EQ(p.row_groups[0], group_123(32));
    EXPECT_EQ(p.segment_stats, seg);
}

TEST(SegmentFooter, RoundTripsColumnsStatsBloomsAndDeletes) {
    std::vector<ColumnDef> cols = {int64_col("id"), ColumnDef::make("name", DataType::VarChar),
                                   ColumnDef::make("price", DataType::Decimal)};
    cols[1].nullable = false;
    cols[1].column_id = 7;
    cols[2].scale = 300;  // only the low byte is stored
    cols[2].precision = 18;
    RowGroupMeta g;
    g.offset = 32;
    g.row_count = 2;
    g.chunk_lens = {10, 20, 30};
    g.byte_len = 60;
    g.compressed_lens = g.chunk_lens;
    g.uncompressed_lens = {10, 25, 30};
    // The three columns cover negative numbers, an empty string beside multi-byte UTF-8, and a
    // column without a minimum or maximum, whose typed NULLs must keep their type.
    g.stats = {{ScalarValue::int64(-5), ScalarValue::int64(9), 0, 2},
               {ScalarValue::varchar(""), ScalarValue::varchar("zz\xC3\xA9"), 1, 2},
               {ScalarValue::null(DataType::Decimal), ScalarValue::null(DataType::Decimal), 2, 2}};
    auto bf = BloomFilter::with_default_size();
    bf.insert_fixed(4, 9, 8);
    g.blooms = {bf, std::nullopt, std::nullopt};
    // A missing value set and an empty one are different states, and the comparison of the whole
    // group below fails if the footer merges them.
    g.value_sets = {std::nullopt, std::vector<ScalarValue>{ScalarValue::varchar("zz")},
                    std::vector<ScalarValue>{}};
    g.sums = {4, 0, 0};
    g.crcs = {1, 2, 3};
    const Bytes bitmap = {0x05, 0x80};
    // The bitmap has three bits set, two in 0x05 and one in 0x80, which agrees with the deleted
    // count passed here.
    Bytes f = meta::encode_footer(cols, 2, {g}, bitmap, 3, "tbl", {});
    SegmentFooter p = reader::parse_footer(f);
    EXPECT_EQ(p.label, "tbl");
    EXPECT_EQ(p.columns[1].name, "name");
    EXPECT_FALSE(p.columns[1].nullable);
    EXPECT_EQ(p.columns[1].column_id, 7u);
    // 300 does not fit in one byte, and 300 - 256 leaves 44.
    EXPECT_EQ(p.columns[2].scale, 44);
    EXPECT_EQ(p.columns[2].precision, 18);
    EXPECT_EQ(p.row_groups.at(0), g);
    EXPECT_EQ(p.deleted_count, 3u);
    EXPECT_EQ(p.delete_bitmap, bitmap);
}

TEST(SegmentFooter, ScalarBinaryFormRoundTrips) {
    // Most types appear with an extreme or negative value, so that a wrong width or a lost sign
    // shows up as a changed value.
    const ScalarValue values[] = {
        ScalarValue::boolean(true),
        ScalarValue::int8(-1),
        ScalarValue::int16(-300),
        ScalarValue::int32(-70000),
        ScalarValue::int64(INT64_MIN),
        ScalarValue::uint8(255),
        ScalarValue::uint16(65535),
        ScalarValue::uint32(4000000000u),
        ScalarValue::uint64(~0ull),
        ScalarValue::float32(-0.0f),
        ScalarValue::float64(1.5),
        ScalarValue::decimal(-12345),
        ScalarValue::date(-1),
        ScalarValue::time(86399999999),
        ScalarValue::timestamp(1),
        ScalarValue::interval(-7),
        ScalarValue::varchar("h\xC3\xA9"),
        ScalarValue::blob(ScalarValue::Bytes{0, 0xFF}),
        ScalarValue::vector(std::vector<float>{1.0f, -2.5f}),
        ScalarValue::null(DataType::Vector),
    };
    for (const ScalarValue& v : values) {
        SCOPED_TRACE(v.debug());
        Bytes b;
        write_scalar_binary(v, b);
        FooterCursor c(b);
        EXPECT_EQ(read_scalar_binary(c), v);
        // Equality alone would miss a writer that emits extra bytes. In a footer those would shift
        // every field that follows.
        EXPECT_TRUE(c.at_end());
    }
    Bytes null_varchar, empty_varchar;
    write_scalar_binary(ScalarValue::null(DataType::VarChar), null_varchar);
    write_scalar_binary(ScalarValue::varchar(""), empty_varchar);
    // NULL is the type's tag with the top bit set, 0x11 + 0x80 = 0x91, and has no payload. An
    // empty string keeps the plain tag and a zero length, so the two stay distinct.
    EXPECT_EQ(null_varchar, Bytes{0x91});
    EXPECT_EQ(empty_varchar, (Bytes{0x11, 0, 0, 0, 0}));
}

TEST(SegmentFooter, ScalarReadErrors) {
    struct Case {
        Bytes bytes;
        const char* error;
    };
    // The tag errors report the type without the NULL bit: 0x94 less 0x80 is 20, while 0x30 is
    // reported whole as 48. The vector case claims 2^32 - 1 elements with four bytes present, so
    // the length has to be checked against the input before it is used to size anything.
    const Case cases[] = {
        {{}, "read tag: failed to fill whole buffer"},
        {{0x00}, "bad scalar tag: 0"},
        {{0x30}, "bad scalar tag: 48"},
        {{0x94}, "bad scalar tag: 20"},
        {{0x05, 1, 2}, "failed to fill whole buffer"},
        {{0x11, 3, 0, 0, 0, 'a'}, "scalar varchar: truncated value"},
        {{0x12, 1, 0, 0, 0}, "scalar blob: truncated value"},
        {{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, "scalar vector: truncated value"},
        {{0x11, 3, 0}, "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FooterCursor cur(c.bytes);
        try {
            (void)read_scalar_binary(cur);
            // Reached only when the read did not throw. Without it such a case would pass
            // unnoticed.
            ADD_FAILURE() << "read";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // A BOOL byte other than 0 reads as true.
    Bytes b = {0x01, 0x07};
    FooterCursor cur(b);
    EXPECT_EQ(read_scalar_binary(cur), ScalarValue::boolean(true));
}

TEST(SegmentFooter, StructuralErrorsComeBeforeTheChecksum) {
    // group_123 describes one column, so each per-column vector is widened to two before encoding.
    // The chunk lengths of 20 and 20 still add up to the group's 40 bytes.
    const Bytes good = encode({int64_col("id"), int64_col("v")}, 3, {[] {
                                  RowGroupMeta g = group_123(32);
                                  g.chunk_lens = {20, 20};
                                  g.compressed_lens = {20, 20};
                                  g.uncompressed_lens = {20, 20};
                                  g.stats.push_back(g.stats[0]);
                                  g.blooms.push_back(std::nullopt);
                                  g.value_sets.push_back(std::nullopt);
                                  g.sums = {6, 6};
                                  g.crcs = {1, 2};
                                  return g;
                              }()});
    const std::size_t L = good.size();
    // Positions inside the encoding: the bitmap length sits 12 + 8 bytes before the end, the column name
    // "id" starts after the fixed part, the label and the column count.
    const std::size_t bitmap_len_at = L - 12;
    // The fixed part is 44 bytes, followed by the label length, the column count and the length of
    // the first name, 4 bytes each, so the name starts at 56. The bitmap is empty, so its length
    // field is the last thing before the 8-byte trailer, at L - 12.
    const std::size_t name_at = 44 + 4 + 4 + 4;
    std::size_t sums_at = 0;
    // The column-sum block lies after entries of varying size, so it is found by its marker
    // instead of by arithmetic.
    for (std::size_t i = 0; i + 4 <= L; ++i) {
        if (good[i] == 'M' && good[i + 1] == 'U' && good[i + 2] == 'S' && good[i + 3] == 'C') sums_at = i;
    }
    // Zero means the marker was not found. The edit below would then overwrite bytes in the fixed
    // part and test something else.
    ASSERT_NE(sums_at, 0u);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        std::string error;
    };
    // Edits that leave the structure readable, such as a changed name letter, are caught by the
    // checksum alone. The bitmap length is not resealed, yet its own error wins: 9 bytes are
    // claimed where only the 8 of the trailer remain.
    const Case cases[] = {
        {"column name byte changed", [&](Bytes& b) { b[name_at] ^= 1; }, "segment footer checksum mismatch"},
        {"bitmap longer than the rest", [&](Bytes& b) { put_u32_at(b, bitmap_len_at, 9); },
         "delete bitmap length 9 exceeds remaining footer bytes"},
        {"sum block count",
         [&](Bytes& b) {
             // The block's column count follows its four-byte marker. The schema has 2 columns, so
             // 3 cannot be matched up with them.
             put_u32_at(b, sums_at + 4, 3);
             reseal(b);
         },
         "column-sum extension count mismatch: 3 columns stored, 2 in schema"},
        {"wrong magic", [](Bytes& b) { put_u32_at(b, 0, 0); },
         "invalid segment magic: 00000000, expected 4B4F5258"},
        {"trailing byte", [](Bytes& b) { b.push_back(0); },
         fmt::format("trailing bytes after segment footer: parsed {}, footer size {}", L, L + 1)},
        {"shorter than the fixed part", [](Bytes& b) { b.resize(43); }, "failed to fill whole buffer"},
        {"shorter than the magic", [](Bytes& b) { b.resize(3); }, "failed to fill whole buffer"},
        {"unknown column type",
         [&](Bytes& b) {
             // The type tag comes straight after the two letters of "id".
             b[name_at + 2] = 99;
             reseal(b);
         },
         "unknown DataType: 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy, so changes do not build up from one case to the next.
        Bytes b = good;
        c.edit(b);
        EXPECT_EQ(error_of(b), c.error);
    }
}

// Hand-built footer pieces for blocks the encoder never leaves out.
struct FooterBuilder {
    // The calls must follow the order of the format: the constructor writes everything up to the
    // segment statistics, then come group_head and the bloom flags for each group, and end()
    // closes the footer. Tests may append to the bytes directly between those steps.
    Bytes b;
    explicit FooterBuilder(std::uint32_t row_groups, std::uint32_t n, std::uint8_t tag = 5) {
        // Writes the same 44-byte fixed part as the encoder, then the label and the columns. The
        // number of row groups is only declared here, and the test has to supply that many.
        append_u32(b, kSegmentMagic);
        append_u32(b, 2);
        append_u64(b, 0);
        append_u64(b, 0);
        append_u32(b, row_groups);
        append_u64(b, 0);
        append_u64(b, 0);
        append_string(b, "");
        append_u32(b, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            append_string(b, "c");
            append_u8(b, tag);
            append_u8(b, 1);
            append_u8(b, 0);
            append_u8(b, 0);
            append_u32(b, i);
        }
        // This flag says that no segment statistics follow. It is the last byte the constructor
        // writes, which lets a test switch it on through back().
        append_u8(b, 0);
    }
    // Entry words, lengths and NULL INT64 stats for n columns.
    void group_head(std::uint32_t n) {
        // All words are zero, including the group's row count. This agrees with the zero total in
        // the fixed part, so the row-total check passes.
        for (int i = 0; i < 3; ++i) append_u64(b, 0);
        for (std::uint32_t i = 0; i < 3 * n; ++i) append_u64(b, 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            // 0x85 is the INT64 tag 5 with the NULL bit set. It has no payload, so the minimum and
            // maximum take one byte each.
            append_u8(b, 0x85);
            append_u8(b, 0x85);
            append_u64(b, 0);
            append_u64(b, 0);
        }
    }
    void end() {
        // Writes a zero deleted count and an empty bitmap. No marker and checksum follow, and the
        // parser accepts a footer without them.
        append_u64(b, 0);
        append_u32(b, 0);
    }
};

TEST(SegmentFooter, OptionalBlocksMayBeAbsent) {
    FooterBuilder f(1, 1, 0);  // tag 0 reads as BOOL
    f.group_head(1);
    append_u8(f.b, 0);  // no bloom; no value sets, sums, checksums
    f.end();
    SegmentFooter p = reader::parse_footer(f.b);
    EXPECT_EQ(p.columns[0].data_type, DataType::Bool);
    ASSERT_EQ(p.row_groups.size(), 1u);
    // When the block is absent the value sets are still sized to the columns, with nothing in
    // them, while sums and checksums stay empty vectors. Code that indexes sums or checksums by
    // column has to check for emptiness first.
    EXPECT_EQ(p.row_groups[0].value_sets.size(), 1u);
    EXPECT_FALSE(p.row_groups[0].value_sets[0].has_value());
    EXPECT_TRUE(p.row_groups[0].sums.empty());
    EXPECT_TRUE(p.row_groups[0].crcs.empty());
}

TEST(SegmentFooter, UnacceptableBloomBodiesAreSkipped) {
    FooterBuilder f(1, 3);
    f.group_head(3);
    append_u8(f.b, 1);  // column 0: a 10-byte body, too short to be a filter
    // The body's length is what lets the parser step over a filter it cannot use and find the next
    // column's flag. If it stopped at the bad body, column 2 would be read from the wrong place.
    append_u32(f.b, 10);
    for (int i = 0; i < 10; ++i) append_u8(f.b, 0xEE);
    append_u8(f.b, 1);  // column 1: 33 hashes
    // 17 bytes are the bit count of 8, the hash count of 8 and a single byte holding 8 filter
    // bits. The sizes are consistent here, so the hash count of 33 is the reason for dropping this
    // filter.
    append_u32(f.b, 17);
    append_u64(f.b, 8);
    append_u64(f.b, 33);
    append_u8(f.b, 0xFF);
    append_u8(f.b, 1);  // column 2: a valid 8-bit filter
    append_u32(f.b, 17);
    append_u64(f.b, 8);
    append_u64(f.b, 2);
    append_u8(f.b, 0x81);
    f.end();
    SegmentFooter p = reader::parse_footer(f.b);
    const auto& blooms = p.row_groups.at(0).blooms;
    // The vector keeps a place for each column even when a filter was dropped, so positions still
    // line up with the schema.
    ASSERT_EQ(blooms.size(), 3u);
    EXPECT_FALSE(blooms[0]);
    EXPECT_FALSE(blooms[1]);
    ASSERT_TRUE(blooms[2]);
    EXPECT_EQ(blooms[2]->bits, Bytes{0x81});

    FooterBuilder g(1, 1);
    g.group_head(1);
    append_u8(g.b, 1);
    // The reported offset is where the body would begin, just after the four-byte length. A length
    // that runs past the footer is an error and is not skipped, because nothing after it could be
    // located.
    const std::size_t at = g.b.size() + 4;
    append_u32(g.b, 100);
    g.end();
    EXPECT_EQ(
        error_of(g.b),
        fmt::format("invalid bloom filter length: 100 at footer offset {} (footer size {})", at, g.b.size()));
}

TEST(SegmentFooter, LenientSegmentStatsStopAtTheEnd) {
    // Flag 1 with a count far beyond the bytes and nothing after it: defaults, no failure, bounded work.
    FooterBuilder f(0, 1);
    // Turns the constructor's closing flag from 0 to 1, so the parser now expects a count and
    // entries.
    f.b.back() = 1;
    append_u32(f.b, 0xFFFFFFFF);
    // Provides one NULL minimum and then ends the input, so the read stops in the middle of the
    // first entry.
    append_u8(f.b, 0x85);
    SegmentFooter p = reader::parse_footer(f.b);
    // The result is sized by the schema's one column, not by the stored count of 2^32 - 1. Values
    // that could not be read become NULLs of the column's type.
    ASSERT_EQ(p.segment_stats.size(), 1u);
    EXPECT_TRUE(p.segment_stats[0].min.is_null());
    EXPECT_EQ(p.segment_stats[0].max, ScalarValue::null(DataType::Int64));
    EXPECT_EQ(p.deleted_count, 0u);
}

// Footers come from disk and from the network: no prefix or corrupted count may crash or reserve
// memory out of proportion to the bytes.
TEST(SegmentFooter, CorruptCountsAndPrefixesFailCleanly) {
    const Bytes good =
        encode({int64_col("id")}, 3, {group_123(32)}, {{ScalarValue::int64(1), ScalarValue::int64(3), 0, 3}});
    // The blocks after the row groups are optional or lenient, so some prefixes parse: as a footer of
    // the same schema and group, without the checksum.
    for (std::size_t len = 0; len < good.size(); ++len) {
        // The cut also lands inside multi-byte fields, so both whole and partly read integers are
        // covered.
        Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        try {
            SegmentFooter p = reader::parse_footer(b);
            // The columns and the row groups are required, so a prefix that parses must contain
            // them complete. The length is added to the message to show which cut went wrong.
            EXPECT_EQ(p.columns.size(), 1u) << len;
            EXPECT_EQ(p.row_groups.size(), 1u) << len;
        } catch (const DbError&) {
        }
    }
    // Moves one byte at a time, so the huge value also falls across the border of two neighbouring
    // fields. The checksum is left stale, because the parser meets the counts before it gets to
    // compare the sum.
    for (std::size_t at = 0; at + 4 <= good.size(); ++at) {
        Bytes b = good;
        put_u32_at(b, at, 0xFFFFFFF0u);
        (void)error_of(b);  // any DbError or a parse, never a crash or a huge reservation
    }
}

// Readers size columns from a group's row count, so a count no writer produces fails the parse, checksum
// right or not. A sidecar's row-group delta carries the segment's total beside only its new groups.
TEST(SegmentFooter, RowCountsAreHeldToTheRowGroupBoundAndTheTotal) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> group_rows;
        std::uint64_t total;
        std::string checked;  // the error, empty when the footer parses
        std::string unchecked;
    };
    const std::string over = "segment row group 1 claims {} rows, more than the 16384 a row group holds";
    // The bound is inclusive: 16384 rows pass and 16385 do not. With 2^32 rows the low 32 bits are
    // zero, so a count narrowed to 32 bits would slip through. With 2^64 - 1 the sum 3 + (2^64 -
    // 1) would wrap round to 2, so the groups have to be checked one by one and not just through
    // their sum.
    const Case cases[] = {
        {"two full groups", {16384, 16384}, 32768, "", ""},
        {"a group one row over",
         {3, 16385},
         16388,
         fmt::format(fmt::runtime(over), 16385),
         fmt::format(fmt::runtime(over), 16385)},
        {"2^32 rows",
         {3, 1ull << 32},
         (1ull << 32) + 3,
         fmt::format(fmt::runtime(over), 1ull << 32),
         fmt::format(fmt::runtime(over), 1ull << 32)},
        {"2^64-1 rows in the group and the total",
         {3, ~0ull},
         ~0ull,
         fmt::format(fmt::runtime(over), ~0ull),
         fmt::format(fmt::runtime(over), ~0ull)},
        {"total 2^64-1",
         {3, 3},
         ~0ull,
         "segment row groups hold 6 rows but the footer's total is 18446744073709551615",
         ""},
        {"total 2^40 over no groups",
         {},
         1ull << 40,
         "segment row groups hold 0 rows but the footer's total is 1099511627776",
         ""},
        {"total short of the groups",
         {3, 3},
         5,
         "segment row groups hold 6 rows but the footer's total is 5",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RowGroupMeta> groups;
        for (std::uint64_t rows : c.group_rows) {
            // The groups are copies that differ only in their row count, so the row count alone
            // decides the result. The encoder accepts these counts as given.
            groups.push_back(group_123(32));
            groups.back().row_count = rows;
        }
        const Bytes f = encode({int64_col("id")}, c.total, groups);
        EXPECT_EQ(error_of(f), c.checked.empty() ? "parsed" : c.checked);
        // The second parse leaves out the comparison with the total but keeps the bound on each
        // group. So the last three cases pass here, while the oversized groups fail in both modes.
        try {
            (void)reader::parse_footer(f, reader::RowTotal::Unchecked);
            // Reached only when the footer parses, so a case that expects an error fails here
            // instead of passing silently.
            EXPECT_EQ(c.unchecked, "");
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            EXPECT_EQ(e.message(), c.unchecked);
        }
    }
}

TEST(SegmentFooter, DeleteSectionRewriteKeepsPrefixAndTailEntries) {
    Bytes f = encode({int64_col("id")}, 3, {group_123(32)});
    const std::uint64_t at = reader::find_deleted_count_offset(f);
    // With an empty bitmap the deleted count is followed by 4 bytes of bitmap length and 8 of
    // trailer, so it starts 20 bytes before the end.
    EXPECT_EQ(at, f.size() - 8 - 4 - 8);
    // Give the footer tail entries 7 and 9, as a foreign writer might.
    Bytes with_tail(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(at) + 12);
    // The copy above stops 12 bytes past the deleted count, which keeps the count and the zero
    // bitmap length but drops the old trailer. The tail entries go in between, and a new trailer
    // has to follow them.
    auto tail = footer_ext::encode_tail_entries({{7, {1, 2}}, {9, {}}});
    with_tail.insert(with_tail.end(), tail.begin(), tail.end());
    append_u32(with_tail, kFooterCrcMarker);
    // The marker has already been appended when the sum is taken, so leaving out the last four
    // bytes covers everything before the marker. This is the same range that reseal computes once
    // the checksum is in place.
    append_u32(with_tail, codec::crc32(std::span(with_tail).first(with_tail.size() - 4)));
    ASSERT_EQ(reader::parse_footer(with_tail).tail_entries.size(), 2u);

    const Bytes bitmap = {0x02};
    Bytes rewritten = footer_ext::replace_delete_section(with_tail, 1, bitmap);
    // The bytes before the deleted count must not change at all, since they describe column data
    // that the rewrite does not touch.
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(at), rewritten.begin()));
    SegmentFooter p = reader::parse_footer(rewritten);
    EXPECT_EQ(p.deleted_count, 1u);
    EXPECT_EQ(p.delete_bitmap, bitmap);
    // The new bitmap is one byte longer than the empty one, so the tail entries move. Both must
    // survive, including entry 9, which has no content.
    EXPECT_EQ(p.tail_entries, (std::vector<FooterTailEntry>{{7, {1, 2}}, {9, {}}}));
    // The search has to give the same answer with tail entries and a bitmap present, so that a
    // footer can be rewritten again.
    EXPECT_EQ(reader::find_deleted_count_offset(rewritten), at);

    Bytes bad = with_tail;
    // The bitmap is still empty in this copy, so the tail section starts 12 bytes after the
    // deleted count, and the low byte of the first entry's length is 10 bytes further on. Its
    // value changes from 2 to 255.
    bad[at + 8 + 4 + 4 + 4 + 2] = 0xFF;  // first entry's length now runs past the footer
    reseal(bad);
    EXPECT_EQ(error_of(bad),
              fmt::format("footer tail entry 7 length 255 exceeds footer size {}", bad.size()));
}

}  // namespace
}  // namespace korvel::storage::segment
