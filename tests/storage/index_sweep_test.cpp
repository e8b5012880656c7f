// Hostile images for the unique-index readers: key tuples, delta records, progress files and both base
// file versions.

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "index_test_util.h"
#include "storage/column_encoding/varint.h"
#include "support/sweep.h"

namespace korvel::storage::index {
namespace {

namespace sweep = korvel::test::sweep;
namespace codec = index_codec;
using namespace testing;
using types::DataType;
using types::ScalarValue;

// Copies `width` bytes into the low end of a zeroed 64-bit value, which gives the stored number
// for little-endian fields on a little-endian host. Nothing is checked here: the caller keeps
// `width` at 8 or less and `at + width` inside the buffer.
std::uint64_t field(const Bytes& b, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, width);
    return v;
}

// The sweeps take this as their test of an acceptable failure, so a `DbError` of another kind,
// such as an internal error, doesn't pass as a refusal of bad bytes.
bool clean(const DbError& e) { return e.kind() == ErrorKind::Storage || e.kind() == ErrorKind::Io; }

// Mixes fixed-width values, three length-prefixed ones and a null, so a single key carries several
// lengths to damage. The tests' stamp offsets depend on this order and these sizes: changing a
// value ahead of the vector moves them.
KeyTuple mixed_key() {
    return {ScalarValue::int32(-5), ScalarValue::varchar("k\xC3\xA9y"), ScalarValue::blob(ScalarValue::Bytes{1, 2, 3}),
            ScalarValue::vector(std::vector<float>{1.5f, -2.0f}), ScalarValue::null(DataType::Bool),
            ScalarValue::float64(0.25)};
}

TEST(IndexSweep, HostileKeyTuplesGiveCleanErrors) {
    const EncodedKey k = codec::encode_key(mixed_key());
    // The count, the text's length, the blob's length and the vector's count.
    const sweep::Seed seed{"mixed key", Bytes(k.begin(), k.end()),
                           {{.offset = 0, .width = 4}, {.offset = 16, .width = 4}, {.offset = 26, .width = 4},
                            {.offset = 35, .width = 4}}};
    // These checks pin the offsets worked out by hand. The text takes 4 bytes, as its accented
    // letter needs two, and 2 bytes precede each length, so the blob's length sits at 16 + 4 + 4 +
    // 2 = 26 and the vector's count at 26 + 4 + 3 + 2 = 35.
    ASSERT_EQ(field(seed.bytes, 16, 4), 4u);
    ASSERT_EQ(field(seed.bytes, 26, 4), 3u);
    ASSERT_EQ(field(seed.bytes, 35, 4), 2u);
    sweep::run<DbError>(
        {seed}, [](std::span<const std::uint8_t> in) { codec::decode_key(in); }, clean);
}

Bytes delta_seed() {
    const platform::FileLayer files;
    Bytes out(codec::kDeltaMagic.begin(), codec::kDeltaMagic.end());
    std::vector<std::uint8_t> body;
    const EncodedKey key = codec::encode_key(mixed_key());
    // An insert, a withdrawn location and a withdrawn key, framed the way the appenders frame them.
    auto frame = [&] {
        // The length is taken from the finished body, so a record must be complete before `frame`
        // runs. Clearing the body afterwards lets the next record start empty.
        codec::put_u32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        body.clear();
    };
    body.push_back(1);
    codec::put_string(body, key);
    // Has to equal the number of values in `mixed_key`, which the loop below writes one after
    // another.
    codec::put_u32(body, 6);
    for (const ScalarValue& v : mixed_key()) codec::encode_scalar(body, v);
    codec::put_string(body, "db/t/seg_1.dat");
    codec::put_u64(body, 3);
    frame();
    body.push_back(2);
    codec::put_string(body, "db/t/seg_1.dat");
    codec::put_u64(body, 3);
    frame();
    body.push_back(3);
    codec::put_string(body, key);
    frame();
    return out;
}

TEST(IndexSweep, HostileDeltaFilesGiveCleanErrors) {
    const Bytes seed = delta_seed();
    const std::size_t key_len = codec::encode_key(mixed_key()).size();
    // Skips the 8-byte magic, the record's length, its kind byte, the key's length and the key.
    // The key's length at 13 is the same sum cut short: 8 + 4 + 1.
    const std::size_t values_at = 8 + 4 + 1 + 4 + key_len;
    std::vector<sweep::Stamp> stamps = {{.offset = 8, .width = 4},             // first record's length
                                        {.offset = 13, .width = 4},            // its key's length
                                        {.offset = values_at, .width = 4},     // its value count
                                        {.offset = values_at + 8, .width = 4}};  // the second value's text length
    ASSERT_EQ(field(seed, 13, 4), key_len);
    ASSERT_EQ(field(seed, values_at, 4), 6u);
    ASSERT_EQ(field(seed, values_at + 16, 4), 4u);
    common::log::ScopedCapture quiet;
    sweep::run<DbError>(
        {{"three records", seed, stamps}},
        [](std::span<const std::uint8_t> in) {
            codec::DeltaParse p = codec::parse_delta_file(in);
            // A damaged length may claim more bytes than there are, yet the reported end must stay
            // inside the input.
            EXPECT_LE(p.end, in.size());
            codec::fold_delta_records(std::move(p.records));
        },
        clean);
}

TEST(IndexSweep, HostileProgressFilesNeverFail) {
    IndexWatermark w;
    w.flush_epoch = 4;
    w.segment_rows = {{"db/t/seg_1.dat", 10}, {"db/t/seg_2.dat", 20}};
    const Bytes seed = codec::encode_progress(w);
    // No predicate for acceptable errors is passed, unlike in the other sweeps, because decoding a
    // damaged progress file isn't meant to throw.
    sweep::run<DbError>({{"two segments", seed, {{.offset = 17, .width = 4}, {.offset = 21, .width = 4}}}},
                        [](std::span<const std::uint8_t> in) { codec::decode_progress(in); });
}

// Writes the older base layout by hand: names, key columns, counts, block directory, path list,
// then the entries. The first block starts at ordinal 0 with keys 1 and 2, the second at ordinal 2
// with key 3, so the entry counts 2 + 1 agree with the total of 3.
Bytes v5_seed() {
    Bytes out(codec::kLegacyBaseMagic.begin(), codec::kLegacyBaseMagic.end());
    for (const char* name : {"db", "t", "u"}) codec::put_string(out, name);
    codec::put_u32(out, 1);
    codec::put_string(out, "id");
    codec::put_u64(out, 3);    // total
    codec::put_u32(out, 256);  // capacity
    codec::put_u32(out, 2);    // blocks
    const EncodedKey k1 = int64_key(1), k2 = int64_key(2), k3 = int64_key(3);
    codec::put_u64(out, 0);
    codec::put_u32(out, 2);
    codec::put_string(out, k1);
    codec::put_u64(out, 2);
    codec::put_u32(out, 1);
    codec::put_string(out, k3);
    codec::put_u32(out, 1);
    codec::put_string(out, "s.dat");
    // The directory already holds each block's first key, so a block's first entry shares all of
    // that key and has an empty suffix. Key 2 shares 6 of its 14 bytes with key 1 and stores the
    // other 8.
    codec::put_block_entry(out, k1.size(), "", 0, 0);
    codec::put_block_entry(out, 6, std::string_view(k2).substr(6), 0, 1);
    codec::put_block_entry(out, k3.size(), "", 0, 2);
    out.push_back(1);
    codec::put_u64(out, 9);
    codec::put_u32(out, 1);
    column_encoding::put_varint(out, 0);
    codec::put_u64(out, 3);
    return out;
}

TEST(IndexSweep, HostileLegacyBasesGiveCleanErrors) {
    // The total, the block count, the first block's entry count and its key's length.
    const Bytes seed = v5_seed();
    // The total follows 8 bytes of magic, 6 + 5 + 5 bytes of length-prefixed names, a 4-byte
    // column count and 6 bytes for `id`, which makes 34.
    ASSERT_EQ(field(seed, 34, 8), 3u);
    ASSERT_EQ(field(seed, 46, 4), 2u);
    ASSERT_EQ(field(seed, 62, 4), 14u);
    sweep::run<DbError>({{"two blocks", seed,
                          {{.offset = 34, .width = 8}, {.offset = 46, .width = 4}, {.offset = 58, .width = 4},
                           {.offset = 62, .width = 4}}}},
                        [](std::span<const std::uint8_t> in) {
                            LegacyBaseImage image = codec::decode_base_v5(in);
                            const auto r = BaseFileReader::from_decoded_v5(std::move(image));
                            // Looks up each directory key, so a damaged image that decoding lets
                            // through must still end in a result or an accepted error.
                            for (const auto& d : r->directory()) r->lookup(d.first_key);
                        },
                        clean);
}

class BaseSweep : public ScratchDir {};

TEST_F(BaseSweep, HostileBaseFilesGiveCleanErrors) {
    const platform::FileLayer files;
    const fs::path good = dir_ / "good.keys.kvi";
    Entries entries;
    // Rows 0 to 199 point into `a.dat` and 200 to 299 into `b.dat`, which gives the path count of
    // 2 checked below. There must be enough entries for a second block, as `dir1` relies on it.
    for (std::uint32_t i = 0; i < 300; ++i) entries.push_back({ordered_key(i), {i < 200 ? "a.dat" : "b.dat", i}});
    IndexWatermark w;
    w.flush_epoch = 2;
    w.segment_rows = {{"a.dat", 200}};
    write_base(files, good, entries, w);
    const Bytes seed = files.read_file(good);
    const auto r = BaseFileReader::open(files, good);
    const std::uint64_t footer_at = seed.size() - 8;
    std::uint64_t f;
    // The last 8 bytes of the file hold the offset F at which the total, the capacity and the
    // block count start.
    std::memcpy(&f, seed.data() + footer_at, 8);
    const std::uint64_t dir0 = f + 16;  // the first directory entry: key length, key, ordinal, count, offset, length
    // With 4-byte keys a directory entry takes 32 bytes, so the path count comes right after the
    // second entry, at `dir1 + 32`.
    const std::uint64_t dir1 = dir0 + 4 + 4 + 8 + 4 + 8 + 4;
    const std::vector<sweep::Stamp> stamps = {
        {.offset = 8, .width = 4},                      // database name length
        {.offset = footer_at, .width = 8},              // F
        {.offset = f, .width = 8},                      // total
        {.offset = f + 8, .width = 4},                  // capacity
        {.offset = f + 12, .width = 4},                 // block count
        {.offset = dir0, .width = 4},                   // first key length
        {.offset = dir0 + 8, .width = 8},               // first ordinal
        {.offset = dir0 + 16, .width = 4},              // entry count
        {.offset = dir0 + 20, .width = 8},              // offset
        {.offset = dir0 + 28, .width = 4},              // byte length
        {.offset = dir1 + 28, .width = 4},              // second block's byte length
        {.offset = dir1 + 32, .width = 4},              // path count
    };
    ASSERT_EQ(field(seed, dir1 + 28, 4), r->directory()[1].byte_length);
    ASSERT_EQ(field(seed, dir1 + 32, 4), 2u);
    const fs::path path = dir_ / "hostile.keys.kvi";
    sweep::Limits limits;
    limits.max_prefixes = 300;
    sweep::run<DbError>(
        {{"300 entries in two blocks", seed, stamps}},
        [&](std::span<const std::uint8_t> in) {
            {
                // The inner scope closes the stream, so all bytes are written out before the
                // reader opens the file. Truncating drops what a longer earlier input left behind.
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
            }
            const auto reader = BaseFileReader::open(files, path);
            for (std::uint32_t b = 0; b < reader->block_count(); ++b) {
                const KeyBlockPtr block = reader->block(b);
                // Reads each key of each block, so damage beyond the header and the directory is
                // exercised too.
                for (std::size_t i = 0; i < block->size(); ++i) block->key(i);
            }
            for (const auto& d : reader->directory()) reader->lookup(d.first_key);
        },
        clean, limits);
}

}  // namespace
}  // namespace korvel::storage::index
