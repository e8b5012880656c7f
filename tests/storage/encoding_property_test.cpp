// Round trips of every encoding over random chunks: lengths 0..20000, random NULL density, values at the
// limits of each type.

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

#include "codec_test_util.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/type_dispatch.h"
#include "storage/codec/writer.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/adaptive.h"
#include "storage/column_encoding/gorilla.h"
#include "storage/column_encoding/integer.h"
#include "storage/column_encoding/plain.h"

namespace korvel::storage {
namespace {

using codec::ColumnEncoding;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;

// Shape sets how the values of one column relate to each other. The tests index kShapes with iter
// % 6, so a new shape needs an entry there and a new modulus. Failure traces print it as a number,
// 0 for Constant to 5 for Random.
enum class Shape { Constant, Runs, Sorted, SmallRange, Limits, Random };
constexpr Shape kShapes[] = {Shape::Constant, Shape::Runs, Shape::Sorted, Shape::SmallRange, Shape::Limits,
                             Shape::Random};

// Draws the value for row i. Runs and Sorted build on prev, the value drawn for row i - 1, so a
// caller must go through the rows in order from 0 and hand each result back in.
template <class E>
E pick(std::mt19937_64& rng, Shape shape, std::size_t i, E prev) {
    using L = std::numeric_limits<E>;
    if constexpr (std::is_floating_point_v<E>) {
        switch (shape) {
            case Shape::Constant: return E(1.25);
            case Shape::Runs: return i % 50 == 0 ? E(rng() % 100) : prev;
            case Shape::Sorted: return prev + E(rng() % 4);
            case Shape::SmallRange: return E(rng() % 8) / E(4);
            case Shape::Limits: {
                // NaN is among these, so the scalar comparison in expect_rows has to count a NaN
                // as equal to itself.
                const E specials[] = {L::max(), L::lowest(), L::min(), L::denorm_min(), L::infinity(),
                                      -L::infinity(), L::quiet_NaN(), E(-0.0), E(0.0)};
                return specials[rng() % 9];
            }
            case Shape::Random: {
                using U = std::conditional_t<sizeof(E) == 4, std::uint32_t, std::uint64_t>;
                return std::bit_cast<E>(static_cast<U>(rng()));
            }
        }
    } else {
        switch (shape) {
            case Shape::Constant: return L::max();
            case Shape::Runs: return i % 37 == 0 ? static_cast<E>(rng()) : prev;
            // Stops climbing before the type overflows. For int8 the bound is 124, so 123 may
            // still grow to 125, and from 124 on the value repeats to the end of the column.
            case Shape::Sorted: return prev < L::max() - 3 ? static_cast<E>(prev + rng() % 3) : prev;
            case Shape::SmallRange: return static_cast<E>(L::min() + static_cast<E>(rng() % 5));
            case Shape::Limits: {
                const E specials[] = {L::max(), L::min(), E(0), static_cast<E>(L::max() - 1),
                                      static_cast<E>(L::min() + 1)};
                return specials[rng() % 5];
            }
            case Shape::Random: return static_cast<E>(rng());
        }
    }
    return prev;
}

// Builds n rows of type t. The NULL flags are drawn first, and a NULL row then stores the type's
// empty value (empty string, empty vector or zero) under its set bit. Vector and Bool columns
// ignore shape.
ColumnArray random_column(DataType t, std::size_t n, double null_rate, Shape shape, std::mt19937_64& rng) {
    std::bernoulli_distribution is_null(null_rate);
    std::vector<std::uint8_t> flags(n);
    for (auto& f : flags) f = is_null(rng) ? 1 : 0;
    auto nulls = types::Bitmap::from_bool_bytes(flags);
    switch (t) {
        case DataType::VarChar:
        case DataType::Blob: {
            types::VarData d;
            for (std::size_t i = 0; i < n; ++i) {
                std::string s;
                // Lengths count pieces, not bytes: 0 to 29 for Random, 0 to 2 otherwise. Zero is
                // possible in both, so empty strings that are not NULL must stay distinct from
                // NULL rows.
                const std::size_t len = shape == Shape::Random ? rng() % 30 : rng() % 3;
                // VARCHAR text stays valid UTF-8 (invalid text is decoded lossily by design); BLOB takes any byte.
                static const char* const kText[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "MXE1"};
                for (std::size_t k = 0; k < len; ++k) {
                    if (t == DataType::Blob && shape == Shape::Limits) {
                        s.push_back(static_cast<char>(rng()));
                    } else {
                        s += kText[rng() % (shape == Shape::Limits ? 6 : 2)];
                    }
                }
                if (flags[i]) s.clear();
                d.push_str(s);
            }
            if (t == DataType::Blob) return ColumnArray(types::BlobArray{std::move(d), std::move(nulls)});
            return ColumnArray(types::VarCharArray{std::move(d), std::move(nulls)});
        }
        case DataType::Vector: {
            std::vector<std::vector<float>> v(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (!flags[i]) v[i].assign(rng() % 4, static_cast<float>(rng() % 100));
            }
            return ColumnArray(types::VectorArray::from_rows(v, std::move(nulls)));
        }
        default:
            return codec::with_fixed_type(t, [&](auto tag) {
                constexpr DataType D = decltype(tag)::value;
                using E = types::element_t<D>;
                types::FixedArray<D> a;
                a.values.resize(n);
                E prev{};
                for (std::size_t i = 0; i < n; ++i) {
                    E v;
                    if constexpr (D == DataType::Bool) {
                        v = static_cast<E>(rng() & 1);
                    } else {
                        v = pick<E>(rng, shape, i, prev);
                    }
                    // prev takes the drawn value even when the row is NULL and stores zero. A run
                    // or an ascending sequence therefore carries on behind a NULL: draws of 5, 5,
                    // 6 with the middle row NULL are stored as 5, 0, 6.
                    prev = v;
                    a.values[i] = flags[i] ? E{} : v;
                }
                a.nulls = std::move(nulls);
                return ColumnArray(std::move(a));
            });
    }
}

// Compares got with the rows of src from start on and stops at the first mismatch. A failed ASSERT
// or FAIL leaves just this helper, so the calling test goes on with its next check.
void expect_rows(const ColumnArray& got, const ColumnArray& src, std::uint64_t start, std::uint64_t count) {
    ASSERT_EQ(got.len(), count);
    for (std::uint64_t r = 0; r < count; ++r) {
        if (!(got.scalar(r) == src.scalar(start + r))) {
            FAIL() << "row " << r << ": " << got.scalar(r).debug() << " vs " << src.scalar(start + r).debug();
        }
    }
}

// Each column passes through the adaptive encoder, the chunk writer, the plain encoder and a
// decode of selected rows. The seed is fixed, and adding or removing a draw shifts all later
// columns.
TEST(EncodingProperty, EveryTypeRoundTripsThroughEveryPath) {
    std::mt19937_64 rng(20240611);
    const double densities[] = {0.0, 0.0, 0.01, 0.3, 1.0};
    std::map<int, int> kinds_seen;
    for (DataType t : types::kAllDataTypes) {
        for (int iter = 0; iter < 30; ++iter) {
            const Shape shape = kShapes[iter % 6];
            const std::size_t len = iter < 4 ? rng() % 300 : rng() % 20001;
            const double density = densities[rng() % 5];
            SCOPED_TRACE(testing::Message() << types::data_type_sql_name(t) << " len=" << len << " nulls=" << density
                                            << " shape=" << static_cast<int>(shape));
            const ColumnArray col = random_column(t, len, density, shape, rng);
            // Encodes a slice: for len 100, start is 0 to 25 and count at least 75. The + 1 keeps
            // the modulus above zero for columns shorter than four rows.
            const std::uint64_t start = len == 0 ? 0 : rng() % (len / 4 + 1);
            const std::uint64_t count = len - start;
            const ColumnDef def = ColumnDef::make("c", t);

            const auto [block, eligible] = column_encoding::encode_adaptive(col, start, count);
            // The block opens with a four-byte length l and l further bytes, and the body follows.
            // An envelope carries its kind in its fifth byte, so with l = 10 the body starts at 14
            // and the kind is at 18. The counts feed the check at the end of the test.
            const std::uint32_t l = codec::load_u32(block.data());
            if (codec::starts_with_envelope(std::span(block).subspan(4 + l))) ++kinds_seen[block[4 + l + 4]];
            const bool keep = (iter & 1) != 0;
            expect_rows(codec::column_codec::decode_block(block, count, def, keep, keep).materialized(), col, start,
                        count);

            const auto chunk = codec::writer::encode_column_chunk(col, start, count, 1, true);
            const auto stored = codec::is_zstd_frame(chunk.bytes)
                                    ? codec::zstd_decompress(chunk.bytes, codec::kMaxChunkBlockBytes)
                                    : chunk.bytes;
            ASSERT_EQ(stored.size(), chunk.uncompressed_len);
            expect_rows(codec::column_codec::decode_block(stored, count, def, false, false), col, start, count);

            const auto plain = column_encoding::encode_plain(col, start, count);
            expect_rows(codec::column_codec::decode_block(plain, count, def, false, false), col, start, count);

            std::vector<std::uint64_t> positions;
            for (std::uint64_t r = 0; r < count; ++r) {
                if (rng() % 7 == 0) positions.push_back(r);
            }
            // Positions ascend and count from the start of the block, so the matching source row
            // is start + position. The list may be empty, and the decode must then return a column
            // of length zero.
            const auto picked = codec::column_codec::decode_selected(stored, count, def, positions);
            ASSERT_EQ(picked.len(), positions.size());
            for (std::size_t i = 0; i < positions.size(); ++i) {
                ASSERT_EQ(picked.scalar(i), col.scalar(start + positions[i])) << positions[i];
            }
        }
    }
    // Every adaptive kind was produced by the writer somewhere in the run.
    for (int k : {1, 2, 5, 6, 7}) EXPECT_GT(kinds_seen[k], 0) << "kind " << k;
}

// Each size function must predict its encoder's output to the byte, so the two have to change
// together.
TEST(EncodingProperty, EveryIntegerEncoderRoundTripsAndMeasuresExactly) {
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 60; ++iter) {
        const std::size_t n = 1 + rng() % 3000;
        std::vector<std::int64_t> x(n);
        const Shape shape = kShapes[iter % 6];
        std::int64_t prev = 0;
        for (std::size_t i = 0; i < n; ++i) prev = x[i] = pick<std::int64_t>(rng, shape, i, prev);
        SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << static_cast<int>(shape));
        using namespace column_encoding;
        const auto rle = encode_rle(x);
        EXPECT_EQ(rle.size(), rle_size(x));
        EXPECT_EQ(expand_rle(rle, n), x);
        const auto drle = encode_delta_rle(x);
        EXPECT_EQ(drle.size(), delta_rle_size(x));
        EXPECT_EQ(expand_delta_rle(drle, n), x);
        const auto dod = encode_delta_of_delta(x);
        EXPECT_EQ(dod.size(), delta_of_delta_size(x));
        EXPECT_EQ(decode_delta_of_delta(dod, n), x);
        // Bit packing may decline the input by returning nothing. When it does return a block,
        // bitpacked_size must have a value too, since it is dereferenced here.
        if (auto bp = encode_bitpacked(x)) {
            EXPECT_EQ(bp->size(), *bitpacked_size(x));
            EXPECT_EQ(decode_bitpacked(*bp, n), x);
        }
        if (std::is_sorted(x.begin(), x.end())) {
            if (auto d = encode_delta(x)) {
                EXPECT_EQ(d->size(), *delta_size(x));
                EXPECT_EQ(decode_delta(*d, n), x);
            }
        }
        std::vector<std::uint64_t> patterns(x.begin(), x.end());
        EXPECT_EQ(decode_gorilla_bits(encode_gorilla(patterns, 64), 64, n), patterns);
        // A width of 32 leaves no room for the upper half, so it is cleared first; otherwise the
        // decoded patterns could not equal the input.
        for (auto& p : patterns) p &= 0xFFFFFFFFu;
        EXPECT_EQ(decode_gorilla_bits(encode_gorilla(patterns, 32), 32, n), patterns);
    }
}

}  // namespace
}  // namespace korvel::storage
