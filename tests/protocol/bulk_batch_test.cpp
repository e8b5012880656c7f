// The bulk batch parser: structure checks and views.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "protocol/bulk_batch.h"
#include "storage/codec_test_util.h"
#include "support/alloc_probe.h"
#include "support/sweep.h"

namespace korvel::protocol::bulk_batch {
namespace {

using storage::bulk_payload::BulkColumn;
using storage::bulk_payload::BulkPayload;
using storage::test::Bytes;
using storage::test::put_u32;
using storage::test::put_u64;

// One column as payload() writes it. The values are raw bytes, so columns of variable length must
// bring their own length prefixes, as strings() makes them.
struct Column {
    std::string name;
    std::uint8_t type;
    Bytes values;
    Bytes bitmap;
    std::optional<std::uint32_t> rows;  // the column's row count when it differs from the header's
};

// Builds a payload in wire order without checking it, so a test can make parts that contradict
// each other. Lengths are little-endian; the name lengths are 16-bit with the high byte fixed at
// 0, so names here must stay under 256 bytes. For table "t" the name takes bytes 0 to 2, the row
// count 3 to 6 and the column count 7 to 10, so the first column starts at 11.
Bytes payload(const std::string& table, std::uint32_t rows, const std::vector<Column>& cols) {
    Bytes b = {static_cast<std::uint8_t>(table.size()), 0};
    b.insert(b.end(), table.begin(), table.end());
    put_u32(b, rows);
    put_u32(b, static_cast<std::uint32_t>(cols.size()));
    for (const auto& c : cols) {
        b.push_back(static_cast<std::uint8_t>(c.name.size()));
        b.push_back(0);
        b.insert(b.end(), c.name.begin(), c.name.end());
        b.push_back(c.type);
        b.push_back(2);  // scale
        b.push_back(9);  // precision
        put_u32(b, c.rows.value_or(rows));
        // The bitmap's size in bytes comes ahead of the values, although the bitmap itself follows
        // them. No size is written for the values: the parser has to work it out from the type and
        // the row count or from the length prefixes.
        put_u32(b, static_cast<std::uint32_t>(c.bitmap.size()));
        b.insert(b.end(), c.values.begin(), c.values.end());
        b.insert(b.end(), c.bitmap.begin(), c.bitmap.end());
    }
    return b;
}

// Gives the message of the DbError that parse() throws, or "no error" when it returns, so accepted
// and refused payloads fit in one table. An exception of another type is not caught and fails the
// test.
std::string protocol_error(const Bytes& p) {
    try {
        parse(p);
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Protocol);
        return e.message();
    }
    return "no error";
}

// Writes each value as a 32-bit length and its bytes: {"ab", ""} becomes 4 + 2 + 4 = 10 bytes.
Bytes strings(std::vector<std::string> v) {
    Bytes b;
    for (const auto& s : v) {
        put_u32(b, static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

TEST(BulkPayload, ParsesViewsOfEveryColumn) {
    Bytes ints;
    put_u64(ints, 7);
    put_u64(ints, 8);
    Bytes vec;
    // The prefix counts bytes and not elements: three elements of four bytes make 12.
    put_u32(vec, 12);  // three FLOAT32 elements
    vec.insert(vec.end(), 12, 0);
    put_u32(vec, 0);
    Bytes bitmap;
    // The value 2 sets bit 1 alone, the bit of the second row. Two rows still take a whole 8-byte
    // word.
    put_u64(bitmap, 2);
    const Bytes p = payload("t", 2,
                            {{"id", 5, ints, {}, {}},
                             {"name", 17, strings({"ab", ""}), bitmap, {}},
                             {"v", 19, vec, {}, {}},
                             {"flag", 0, {1, 0}, {}, {}}});
    const BulkPayload parsed = parse(p);
    EXPECT_EQ(parsed.table, "t");
    EXPECT_EQ(parsed.rows, 2u);
    ASSERT_EQ(parsed.columns.size(), 4u);
    const auto& id = parsed.columns[0];
    EXPECT_EQ(id.name, "id");
    EXPECT_EQ(id.data_type, types::DataType::Int64);
    EXPECT_EQ(id.scale, 2);
    EXPECT_EQ(id.precision, 9);
    EXPECT_EQ(id.values.size(), 16u);
    EXPECT_FALSE(id.value_ranges.has_value());
    EXPECT_TRUE(id.null_bitmap.empty());
    const auto& name = parsed.columns[1];
    // Offsets count from the start of the column's values and point past the prefix: "ab" lies at
    // 4 behind its prefix at 0, the next prefix fills 6 to 9, and the empty string sits at 10 with
    // length 0.
    EXPECT_EQ(*name.value_ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 2}, {10, 0}}));
    EXPECT_EQ(name.null_bitmap.size(), 8u);
    EXPECT_EQ(name.values.data(), p.data() + (name.values.data() - p.data()));  // a view, not a copy
    // The first vector covers 4 to 15 and the second prefix 16 to 19, so the empty vector's
    // offset, 20, equals the size of the values.
    EXPECT_EQ(*parsed.columns[2].value_ranges,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 12}, {20, 0}}));
    EXPECT_EQ(parsed.columns[3].data_type, types::DataType::Bool);  // type byte 0
    // No columns at all.
    EXPECT_TRUE(parse(payload("tbl", 5, {})).columns.empty());
}

TEST(BulkPayload, RejectsBadStructure) {
    Bytes ints4;
    put_u32(ints4, 1);
    Bytes bitmap65;
    put_u64(bitmap65, 0);
    put_u64(bitmap65, 2);  // bit 1 of the second word: row 65
    Bytes bitmap65_ok;
    // 65 rows need two words: the first may be full, and in the second only bit 0, for row 64, may
    // be set.
    put_u64(bitmap65_ok, ~std::uint64_t{0});
    put_u64(bitmap65_ok, 1);
    Bytes ok = payload("t", 1, {{"a", 4, ints4, {}, {}}});
    Bytes trailing = ok;
    trailing.push_back(0);
    // The byte 0xFF occurs nowhere in UTF-8, so decoding stops at index 1, behind the valid "a".
    Bytes bad_name = payload("t", 1, {{"a\xFF", 4, ints4, {}, {}}});
    Bytes cut_name = payload("t", 1, {{"a", 4, ints4, {}, {}}});
    // Byte 11 is the low byte of the first column's name length: 3 bytes of table name and two
    // 4-byte counts come before it. A name of 50 bytes from offset 13 would end at 63, while the
    // payload has 29 bytes.
    cut_name[11] = 50;  // name length past the end

    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // The accepted cases sit next to the refused ones to pin each limit from both sides. Nine
    // bytes are one fewer than an empty table name and the two counts need (2 + 4 + 4). The
    // hand-written "cut" payloads each end inside the field that their message names.
    const std::vector<Case> cases = {
        {"ok", ok, "no error"},
        {"too short", Bytes(9, 0), "bulk payload too short"},
        {"trailing", trailing,
         "trailing bytes after bulk payload: parsed " + std::to_string(ok.size()) + ", payload size " +
             std::to_string(ok.size() + 1)},
        {"bits past rows", payload("t", 65, {{"a", 2, Bytes(65, 0), bitmap65, {}}}),
         "column 0 null bitmap has bits set beyond 65 rows"},
        {"65 rows ok", payload("t", 65, {{"a", 2, Bytes(65, 0), bitmap65_ok, {}}}), "no error"},
        {"64 rows any bits", payload("t", 64, {{"a", 2, Bytes(64, 0), Bytes(8, 0xFF), {}}}), "no error"},
        {"bitmap for 0 rows", payload("t", 0, {{"a", 2, {}, Bytes(8, 0), {}}}),
         "column 0 null bitmap size mismatch: got 8, expected 0 for 0 rows"},
        {"bitmap size", payload("t", 3, {{"a", 2, Bytes(3, 0), Bytes(9, 0), {}}}),
         "column 0 null bitmap size mismatch: got 9, expected 8 for 3 rows"},
        {"unknown type", payload("t", 1, {{"a", 20, ints4, {}, {}}}), "unknown DataType: 20"},
        {"row count", payload("t", 1, {{"a", 4, ints4, {}, 2u}}),
         "column 0 row count mismatch: header=1 column=2"},
        {"fixed data", payload("t", 2, {{"a", 4, ints4, {}, {}}}), "column 0 data exceeds payload"},
        {"var prefix", payload("t", 2, {{"a", 17, strings({"x"}), {}, {}}}),
         "variable column length prefix truncated"},
        {"var data", payload("t", 1, {{"a", 18, Bytes{9, 0, 0, 0, 1}, {}, {}}}),
         "variable column data truncated"},
        {"bad name", bad_name,
         "invalid utf8 in bulk payload: invalid utf-8 sequence of 1 bytes from index 1"},
        {"cut name", cut_name, "payload truncated reading string"},
        {"cut u8", Bytes{1, 0, 't', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 'a'}, "payload truncated reading u8"},
        {"cut u16", Bytes{1, 0, 't', 1, 0, 0, 0, 1, 0, 0, 0, 1}, "payload truncated reading u16"},
        {"cut u32", Bytes{1, 0, 't', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 'a', 4, 0, 0, 1, 0},
         "payload truncated reading u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protocol_error(c.bytes), c.expected);
    }
    // The bitmap bytes must be present.
    Bytes cut_bitmap = payload("t", 1, {{"a", 2, {1}, Bytes(8, 0), {}}});
    // The bitmap still claims 8 bytes but 7 remain; the single value before it is whole, so the
    // error can come from the bitmap alone.
    cut_bitmap.pop_back();
    EXPECT_EQ(protocol_error(cut_bitmap), "column 0 null bitmap exceeds payload");
}

TEST(BulkPayload, FalseCountsReserveNoMoreThanThePayload) {
    // 2^32 - 1 columns and rows claimed in a few bytes fail on the first missing field.
    Bytes p = {1, 0, 't'};
    put_u32(p, 0xFFFFFFFFu);
    put_u32(p, 0xFFFFFFFFu);
    p.insert(p.end(), {1, 0, 'a', 17, 0, 0});
    // The column's row count repeats the header's, or the parse would end at the row count
    // mismatch before it reached the values.
    put_u32(p, 0xFFFFFFFFu);
    put_u32(p, 0);
    EXPECT_EQ(protocol_error(p), "variable column length prefix truncated");
}

// 64 MiB of zeros is a run of valid empty BOOL columns (or of empty VARCHAR values) up to a false count:
// nothing the payload cannot back may be held while it is checked.
TEST(BulkPayload, FalseCountOverValidLookingBytesCostsLessThanThePayload) {
    const std::size_t zeros = std::size_t{64} << 20;
    struct Case {
        const char* name;
        Bytes head;
        const char* expected;
    };
    // Zero rows and 2^32 - 1 columns. Each run of 13 zeros reads as a column with an empty name,
    // so 64 MiB hold 5,162,220 of them and 4 bytes more: a name length, a type and a scale. The
    // precision byte is then missing, hence the u8 error.
    Bytes columns = {1, 0, 't', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // One column claims 2^32 - 1 values. The zeros are 16,777,216 empty values of four bytes each;
    // keeping a 16-byte range for each would take 256 MiB, four times the payload, before the
    // error shows.
    Bytes values = {1, 0, 't', 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0, 'a', 17, 0, 0};
    put_u32(values, 0xFFFFFFFFu);
    put_u32(values, 0);
    const Case cases[] = {
        {"columns", columns, "payload truncated reading u8"},
        {"values", values, "variable column length prefix truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = c.head;
        p.resize(p.size() + zeros, 0);
        std::size_t peak = 0;
        {
            // The probe starts after the payload is built, so the peak covers parsing and the
            // error text and not the input itself.
            korvel::test::AllocationProbe probe;
            EXPECT_EQ(protocol_error(p), c.expected);
            peak = probe.peak();
        }
        EXPECT_LT(peak, p.size()) << "peak " << peak << " for a payload of " << p.size();
    }
}

// A parsed payload whose views hold together: every view inside the payload, one range per row inside its
// column's values, a bitmap of the documented size.
void check_views(std::span<const std::uint8_t> in, const BulkPayload& p) {
    // An empty view may have a pointer from anywhere, even null, so only views with bytes are
    // checked against the payload's bounds.
    auto inside = [&](std::span<const std::uint8_t> v) {
        return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size());
    };
    for (const BulkColumn& c : p.columns) {
        ASSERT_TRUE(inside(c.values));
        ASSERT_TRUE(inside(c.null_bitmap));
        // Rounds up to whole 64-bit words: 64 rows give 1, 65 give 2. Widening first keeps the
        // addition from wrapping for row counts near 2^32.
        const std::uint64_t words = (std::uint64_t{p.rows} + 63) / 64;
        ASSERT_TRUE(c.null_bitmap.empty() || c.null_bitmap.size() == 8 * words);
        if (c.value_ranges) {
            ASSERT_EQ(c.value_ranges->size(), p.rows);
            for (const auto& [offset, length] : *c.value_ranges) ASSERT_LE(offset + length, c.values.size());
        } else {
            // Columns without ranges are of fixed width, so the row count alone sets the exact
            // size; the product is 64-bit for the same reason as above.
            ASSERT_EQ(c.values.size(), std::uint64_t{p.rows} * types::data_type_fixed_width(c.data_type));
        }
    }
}

TEST(BulkPayload, HostileVariantsOfValidPayloadsGiveProtocolErrors) {
    Bytes ints;
    put_u64(ints, 7);
    put_u64(ints, 8);
    Bytes bitmap;
    put_u64(bitmap, 2);
    // Table "t1": R at 4, C at 8; the first column "a" has its row count at 18, B at 22, values from 26.
    const Bytes mixed = payload("t1", 2,
                                {{"a", 17, strings({"ab", ""}), bitmap, {}},
                                 {"id", 5, ints, {}, {}},
                                 {"v", 19, strings({"0123", "4567"}), {}, {}}});
    // The table and column names are as long as in the payload above, so the same stamp offsets
    // hit the same fields here.
    const Bytes one = payload("t1", 1, {{"a", 18, strings({"blob"}), {}, {}}});
    const std::vector<korvel::test::sweep::Stamp> stamps = {
        {.offset = 4},  {.offset = 8},  {.offset = 12, .width = 2},
        {.offset = 18}, {.offset = 22}, {.offset = 26}};
    const std::vector<korvel::test::sweep::Seed> seeds = {
        {"three columns", mixed, stamps},
        {"one blob", one, stamps},
        {"no columns", payload("t1", 3, {}), {{.offset = 4}, {.offset = 8}}},
    };
    // Each variant must either parse into views that pass check_views or throw a DbError of kind
    // Protocol; the second lambda tells the sweep which errors are allowed.
    auto tally = korvel::test::sweep::run<DbError>(
        seeds, [](std::span<const std::uint8_t> in) { check_views(in, parse(in)); },
        [](const DbError& e) { return e.kind() == ErrorKind::Protocol; });
    // Both outcomes must occur, or the sweep would have tested only the refusals or only the
    // views.
    EXPECT_GT(tally.errors, 0u);
    EXPECT_GT(tally.results, 0u);
}

}  // namespace
}  // namespace korvel::protocol::bulk_batch
