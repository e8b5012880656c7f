/*
 * Tests how column values become hashed keys and how those keys lead back to row offsets. A string
 * pool turns text into small ids, HotKey pairs a tag with a 64-bit payload, and HotKeyColumn reads
 * such keys from a column while from_scalar makes them from single values. Both routes must give
 * equal keys, or a lookup by value would miss indexed rows. KeyIndexer then links each row of an
 * append under its key, and under a key and partition pair when there is a partition column.
 * Reading a column adds strings to the pool, while converting a scalar just looks them up.
 */
#include <cmath>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "common/siphash.h"
#include "storage/hot_store/keys.h"
#include "storage/hot_store/string_pool.h"

namespace korvel::storage::hot_store {
namespace {

using types::ColumnArray;
using types::DataType;
using types::ScalarValue;

// One hasher is shared by the key columns and the row indexes below, so a hash computed while
// reading a column also fits the index it is used with.
const HotKeyHash hk_hash(1, 2);

// Wraps plain values as a column of array type A without NULLs. The bitmap is sized before the
// values are moved, because the vector gives up its length in the move.
template <class A>
ColumnArray hk_column(std::vector<typename decltype(A::values)::value_type> values) {
    A a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    a.values = std::move(values);
    return ColumnArray(std::move(a));
}

// VARCHAR rows; std::nullopt is a NULL row.
ColumnArray hk_strings(const std::vector<std::optional<std::string>>& values) {
    types::VarCharArray a;
    a.nulls = types::Bitmap::new_cleared(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A NULL row still pushes an empty string, which keeps string positions in step with the
        // bitmap. Without it, later rows would shift down by one.
        a.data.push_str(values[i].value_or(""));
        if (!values[i]) a.nulls.set(i);
    }
    return ColumnArray(std::move(a));
}

TEST(HotStoreStringPoolTest, IdsFollowInternOrderAndAreNeverReused) {
    StringPool pool;
    EXPECT_EQ(pool.intern("abc"), 0u);
    EXPECT_EQ(pool.intern("def"), 1u);
    EXPECT_EQ(pool.intern("abc"), 0u);
    EXPECT_EQ(pool.lookup("def"), 1u);
    EXPECT_EQ(pool.lookup("xyz"), std::nullopt);
    EXPECT_EQ(pool.ids_issued(), 2u) << "a lookup adds nothing";

    // Keeps id 1 and drops "abc", which had id 0. Interning "abc" again gives 2, so an old id held
    // elsewhere cannot come to mean a different entry. Two strings are then live although three
    // ids were issued.
    pool.retain_ids({1});
    EXPECT_EQ(pool.lookup("abc"), std::nullopt);
    EXPECT_EQ(pool.lookup("def"), 1u);
    EXPECT_EQ(pool.intern("abc"), 2u);
    EXPECT_EQ(pool.live_strings(), 2u);
}

TEST(HotStoreStringPoolTest, CacheCollisionsStillFindTheRightString) {
    StringPool pool(7, 9);
    std::vector<std::uint32_t> ids;
    // All 20000 strings are interned before the first is asked for again, so the early ones must
    // be found after many others have passed through the pool.
    for (int i = 0; i < 20000; ++i) ids.push_back(pool.intern("v" + std::to_string(i)));
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(pool.intern("v" + std::to_string(i)), ids[i]);
        ASSERT_EQ(pool.lookup("v" + std::to_string(i)), ids[i]);
    }
}

TEST(HotStoreStringPoolTest, EveryLengthAndTrailingZeroBytesKeepTheirOwnIds) {
    // Strings up to 16 bytes are compared in the cache by their zero-padded words: "a" and "a\0" must differ,
    // as must strings that differ only in their last byte.
    std::vector<std::string> values;
    // Length 0 adds one string and each length from 1 to 40 adds three, 121 in all. They are
    // pairwise distinct, which the live_strings check relies on.
    for (std::size_t n = 0; n <= 40; ++n) {
        values.push_back(std::string(n, 'x'));
        if (n > 0) values.push_back(std::string(n - 1, 'x') + '\0');
        if (n > 0) values.push_back(std::string(n - 1, 'x') + 'y');
    }
    StringPool pool(3, 4);
    std::vector<std::uint32_t> ids;
    for (const std::string& v : values) ids.push_back(pool.intern(v));
    EXPECT_EQ(pool.live_strings(), values.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(pool.intern(values[i]), ids[i]) << i;
            ASSERT_EQ(pool.lookup(values[i]), ids[i]) << i;
        }
    }
}

TEST(HotStoreStringPoolTest, OnePassHashIsSipHash13) {
    // Every tail length, below and above one word.
    std::string bytes;
    for (int n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        // The pointer is taken anew in each round, since the push_back at the end may move the
        // buffer.
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_EQ(pool_siphash13(bytes.data(), bytes.size(), 0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull),
                  common::siphash::siphash13(std::span(p, bytes.size()), 0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull));
        // The bytes run from 0xF0 to 0xFF and then wrap to 0x00 at n = 16. Those with the top bit
        // set would expose a hash that sign-extends char.
        bytes.push_back(static_cast<char>(0xF0 + n));
    }
}

TEST(HotStoreKeysTest, KeyHashesAreSipHash13OfTheirWords) {
    const std::uint64_t k0 = 0x0706050403020100ull;
    const std::uint64_t k1 = 0x0F0E0D0C0B0A0908ull;
    const HotKeyHash hash(k0, k1);
    const HotKey keys[] = {HotKey::null(), HotKey::boolean(true), HotKey::integer(-3), HotKey::unsigned_integer(3),
                           HotKey::floating(2.5), HotKey::str(7)};
    for (const HotKey& a : keys) {
        SCOPED_TRACE(static_cast<int>(a.tag));
        // A key is hashed as two 64-bit words, tag first, so equal payloads under different tags
        // are different input. A pair hashes four words, the first key's two before the second's,
        // which makes its order count.
        const std::uint64_t w[2] = {static_cast<std::uint64_t>(a.tag), a.payload};
        EXPECT_EQ(hash(a), common::siphash::siphash13(w, sizeof w, k0, k1));
        for (const HotKey& b : keys) {
            const std::uint64_t p[4] = {static_cast<std::uint64_t>(a.tag), a.payload, static_cast<std::uint64_t>(b.tag),
                                        b.payload};
            EXPECT_EQ(hash(HotKeyPair{a, b}), common::siphash::siphash13(p, sizeof p, k0, k1));
        }
    }
    // The block form, eight at a time and the rest one by one, gives each key's own hash.
    std::vector<HotKey> block;
    for (std::size_t i = 0; i < 19; ++i) block.push_back(i % 7 == 6 ? HotKey::null() : keys[i % 6]);
    block[3].payload = ~0ull;
    // The sizes cover no keys, a remainder alone, one full group of eight, and two groups with
    // three left over. The output has one slot more than n, whose preset value shows an overrun.
    for (std::size_t n : {0, 7, 8, 19}) {
        std::vector<std::uint32_t> got(n + 1, 0xABCDu);
        hash.hash_block(block.data(), n, got.data());
        for (std::size_t i = 0; i < n; ++i) {
            // The block form stores the low 32 bits of the 64-bit hash.
            EXPECT_EQ(got[i], static_cast<std::uint32_t>(hash(block[i]))) << n << " " << i;
        }
        EXPECT_EQ(got[n], 0xABCDu) << "nothing written past n";
    }
}

TEST(HotStoreKeysTest, RowsAndScalarsGiveTheSameNormalisedKeys) {
    StringPool pool;
    const double nan_a = std::numeric_limits<double>::quiet_NaN();
    // A NaN with its sign bit set and a nonzero payload. It must still give the same key as the
    // ordinary quiet NaN, so that all NaN rows meet under one key.
    const double nan_b = -std::bit_cast<double>(0x7FF0000000000123ull);
    struct Case {
        const char* name;
        ColumnArray column;
        std::size_t row;
        ScalarValue scalar;
        HotKey want;
    };
    const HotKey nan_key{HotKey::Tag::Float, 0x7FF8000000000000ull};
    const Case cases[] = {
        {"-0.0", hk_column<types::Float64Array>({-0.0}), 0, ScalarValue::float64(-0.0), HotKey::floating(0.0)},
        {"nan", hk_column<types::Float64Array>({nan_a}), 0, ScalarValue::float64(nan_a), nan_key},
        {"signed nan payload", hk_column<types::Float64Array>({nan_b}), 0, ScalarValue::float64(nan_b), nan_key},
        {"float32", hk_column<types::Float32Array>({0.1f}), 0, ScalarValue::float32(0.1f),
         HotKey::floating(static_cast<double>(0.1f))},
        {"int8 -1", hk_column<types::Int8Array>({-1}), 0, ScalarValue::int8(-1), HotKey::integer(-1)},
        {"uint8 255", hk_column<types::UInt8Array>({255}), 0, ScalarValue::uint8(255), HotKey::integer(255)},
        {"uint64 5", hk_column<types::UInt64Array>({5}), 0, ScalarValue::uint64(5), HotKey::unsigned_integer(5)},
        {"bool", hk_column<types::BoolArray>({1}), 0, ScalarValue::boolean(true), HotKey::boolean(true)},
        {"timestamp", hk_column<types::TimestampArray>({-7}), 0, ScalarValue::timestamp(-7), HotKey::integer(-7)},
    };
    for (const Case& c : cases) {
        HotKeyColumn acc = HotKeyColumn::from_column(c.column, hk_hash);
        EXPECT_EQ(acc.key_at(c.row, pool), c.want) << c.name;
        EXPECT_EQ(HotKey::from_scalar(c.scalar, pool), c.want) << c.name;
        HotKey filled;
        // The range is half-open, so this fills exactly one key and must agree with key_at for
        // that row.
        acc.keys_into(c.row, c.row + 1, pool, &filled);
        EXPECT_EQ(filled, c.want) << c.name << ": the one-pass form";
    }
    // The one-pass form over a column with NULLs keys them `Null`, the rest by value.
    ColumnArray with_nulls = hk_column<types::Int64Array>({4, 5, 6});
    // The value 5 stays in the array under the NULL bit, so an integer key here would mean the
    // bitmap was ignored.
    with_nulls.as<types::Int64Array>().nulls.set(1);
    HotKeyColumn acc = HotKeyColumn::from_column(with_nulls, hk_hash);
    HotKey keys[3];
    acc.keys_into(0, 3, pool, keys);
    EXPECT_EQ(keys[0], HotKey::integer(4));
    EXPECT_EQ(keys[1], HotKey::null());
    EXPECT_EQ(keys[2], HotKey::integer(6));
    // UInt64 values have a tag of their own, while the narrower uint8 above shares the signed
    // integer tag. The same number from the two types is therefore not the same key.
    EXPECT_NE(HotKey::unsigned_integer(5), HotKey::integer(5));
    EXPECT_EQ(hk_hash(HotKey::floating(-0.0)), hk_hash(HotKey::floating(0.0)));
}

TEST(HotStoreKeysTest, VarcharKeysInternOnAppendAndOnlyLookUpOnRead) {
    StringPool pool;
    ColumnArray col = hk_strings({"b", std::nullopt, "", "b"});
    HotKeyColumn acc = HotKeyColumn::from_column(col, hk_hash);
    // Reading a row interns its string, so ids follow first appearance: "b" gets 0 and the empty
    // string 1. The NULL row between them takes no id.
    EXPECT_EQ(acc.key_at(0, pool), HotKey::str(0));
    EXPECT_EQ(acc.key_at(1, pool), HotKey::null());
    EXPECT_EQ(acc.key_at(2, pool), HotKey::str(1)) << "the empty string is a value, not NULL";
    EXPECT_EQ(acc.key_at(3, pool), HotKey::str(0));

    EXPECT_EQ(HotKey::from_scalar(ScalarValue::varchar("b"), pool), HotKey::str(0));
    // A string that was never interned yields no key at all, which differs from the key for NULL.
    // The pool still has two ids afterwards.
    EXPECT_EQ(HotKey::from_scalar(ScalarValue::varchar("never"), pool), std::nullopt);
    EXPECT_EQ(pool.ids_issued(), 2u);
    EXPECT_EQ(HotKey::from_scalar(ScalarValue::null(DataType::Int64), pool), HotKey::null());
}

TEST(HotStoreKeysTest, BlobAndVectorAreRefused) {
    StringPool pool;
    types::BlobArray blob;
    // The column has no rows, so the refusal must come from its type alone.
    blob.nulls = types::Bitmap::new_cleared(0);
    const ColumnArray blob_column(std::move(blob));
    try {
        HotKeyColumn::from_column(blob_column, hk_hash);
        FAIL() << "a BLOB key column was accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(std::string(e.what()).find("hot store: column type BLOB is not supported as a cluster-key column") !=
                      std::string::npos,
                  true)
            << e.what();
    }
    // The BLOB value is NULL, yet it is refused as well: the type is checked before NULL can
    // become a key.
    for (const ScalarValue& v : {ScalarValue::blob(std::nullopt), ScalarValue::vector(std::vector<float>{1.0f})}) {
        try {
            HotKey::from_scalar(v, pool);
            FAIL() << "a BLOB or VECTOR value made a key";
        } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find("hot store: Blob/Vector are not supported as a cluster-key column"),
                      std::string::npos);
        }
    }
}

// The result is a position in meta.columns: ts is 0, sym is 1 and payload is 2. Without a hot time
// column there is no key. A named index column decides alone, and otherwise the first cluster-key
// column is used, so {"SYM", "ts"} gives 1.
TEST(HotStoreKeysTest, HotKeyColumnChoice) {
    struct Case {
        const char* name;
        std::optional<std::string> hot_time;
        std::optional<std::string> hot_index;
        std::vector<std::string> cluster;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {"not HOT", std::nullopt, "sym", {"sym"}, std::nullopt},
        {"first cluster-key column", "ts", std::nullopt, {"SYM", "ts"}, 1},
        {"index column by ASCII case", "ts", "TS", {"sym"}, 0},
        {"index column missing, no fall-back", "ts", "nope", {"sym"}, std::nullopt},
        {"no index column, no cluster key", "ts", std::nullopt, {}, std::nullopt},
        {"blob column", "ts", "payload", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        catalog::schema::TableMeta meta;
        meta.columns = {types::ColumnDef::make("ts", DataType::Timestamp), types::ColumnDef::make("sym", DataType::VarChar),
                        types::ColumnDef::make("payload", DataType::Blob)};
        meta.hot_time_column = c.hot_time;
        meta.hot_index_column = c.hot_index;
        meta.cluster_key = c.cluster;
        EXPECT_EQ(hot_key_column(meta), c.want) << c.name;
    }
}

TEST(HotStoreKeysTest, IndexingSlicesKeepsListsAscendingInBothModes) {
    for (bool partitioned : {false, true}) {
        StringPool pool;
        ColumnArray keys = hk_strings({"a", "a", std::nullopt, "a", "b", std::nullopt});
        ColumnArray parts = hk_column<types::Int32Array>({1, 2, 1, 1, 2, 1});
        KeyIndexer indexer = KeyIndexer::create(keys, partitioned ? &parts : nullptr, hk_hash);
        EXPECT_EQ(indexer.varchar_mode(), !partitioned);
        KeyRows key_rows(0, hk_hash);
        KeyPartitionRows pair_rows(0, hk_hash);
        KeyPartitionRows* pairs = partitioned ? &pair_rows : nullptr;
        // Two slices of one append, placed behind 100 rows the chunk already holds.
        indexer.index_batch_rows(pool, key_rows, pairs, 0, 4, 100);
        // The last argument is the chunk offset of the slice's first row. Rows 4 and 5 land on 104
        // and 105, following rows 0 to 3 on 100 to 103.
        indexer.index_batch_rows(pool, key_rows, pairs, 4, 6, 104);

        const HotKey a = HotKey::str(*pool.lookup("a"));
        const HotKey b = HotKey::str(*pool.lookup("b"));
        using Rows = std::vector<std::uint32_t>;
        EXPECT_EQ(key_rows.size(), 3u) << partitioned;
        EXPECT_EQ(key_rows.rows_of(a), (Rows{100, 101, 103})) << partitioned;
        EXPECT_EQ(key_rows.rows_of(HotKey::null()), (Rows{102, 105})) << partitioned;
        EXPECT_EQ(key_rows.rows_of(b), (Rows{104})) << partitioned;
        if (partitioned) {
            // Rows 0 and 3 hold "a" in partition 1. Row 1 is also "a" but in partition 2, so
            // offset 101 is missing from this list.
            EXPECT_EQ(pair_rows.rows_of(HotKeyPair{a, HotKey::integer(1)}), (Rows{100, 103}));
            EXPECT_EQ(pair_rows.rows_of(HotKeyPair{HotKey::null(), HotKey::integer(1)}), (Rows{102, 105}));
        }
        std::unordered_set<std::uint32_t> ids;
        // Gathers string ids alone. The partition values 1 and 2 are integer payloads, and the 2
        // would turn up in the set if tags were ignored.
        collect_pool_ids(key_rows, pairs, ids);
        EXPECT_EQ(ids, (std::unordered_set<std::uint32_t>{0, 1}));
    }
}

}  // namespace
}  // namespace korvel::storage::hot_store
