// The base file: the writer's bytes, the reader's checks at open and per block, lookups across blocks, the
// block cache, the version 5 image and the atomic write of a new base.

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "support/alloc_probe.h"
#include "platform/fault.h"
#include "storage/column_encoding/varint.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
namespace codec = index_codec;

// Builds the header as the eight magic bytes, the three names, the column count and the column
// names, each string behind a four-byte length. For db, t, u and the single column id that is 8 +
// 6 + 5 + 5 + 4 + 6 = 34 bytes, which is where the first block starts in most images here.
Bytes header_bytes(const BaseFileHeader& h) {
    Bytes out(codec::kBaseMagic.begin(), codec::kBaseMagic.end());
    codec::put_string(out, h.database);
    codec::put_string(out, h.table);
    codec::put_string(out, h.index);
    codec::put_u32(out, static_cast<std::uint32_t>(h.columns.size()));
    for (const auto& c : h.columns) codec::put_string(out, c);
    return out;
}

// A version 6 image assembled from its parts, so that a test can break any one of them.
struct Image {
    Bytes header = header_bytes({"db", "t", "u", {"id"}});
    // Encoded entries of all blocks back to back; the directory's offsets and lengths are what
    // divide them.
    Bytes blocks;
    // Nothing derives this from the directory, so a test that adds blocks must set it as well, or
    // opening fails on the entry count.
    std::uint64_t total = 0;
    std::uint32_t capacity = 256;
    std::optional<std::uint32_t> block_count;  // none: the directory's size
    // Offsets count from the start of the file, not from the start of `blocks`, so a change to the
    // header or to an earlier block's length moves the later ones.
    std::vector<BlockDirectoryEntry> directory;
    std::vector<std::string> paths;
    IndexWatermark watermark;
    std::optional<std::uint64_t> footer_at;  // none: right after the blocks

    // Writes header, blocks, footer and finally the footer's offset in the last eight bytes. No
    // field is checked against another, so an inconsistent image comes out exactly as the test set
    // it up.
    Bytes bytes() const {
        Bytes out = concat({header, blocks});
        // Taken before the first footer field is appended, when the size so far is the footer's
        // own offset.
        const std::uint64_t f = out.size();
        codec::put_u64(out, total);
        codec::put_u32(out, capacity);
        codec::put_u32(out, block_count.value_or(static_cast<std::uint32_t>(directory.size())));
        for (const auto& d : directory) {
            codec::put_string(out, d.first_key);
            codec::put_u64(out, d.first_ordinal);
            codec::put_u32(out, d.entry_count);
            codec::put_u64(out, d.offset);
            codec::put_u32(out, d.byte_length);
        }
        codec::put_u32(out, static_cast<std::uint32_t>(paths.size()));
        for (const auto& p : paths) codec::put_string(out, p);
        codec::put_watermark(out, watermark);
        codec::put_u64(out, footer_at.value_or(f));
        return out;
    }
};

// Two one-entry blocks: INT64 1 at (s.dat, 0) and INT64 2 at (s.dat, 1).
Image two_block_image() {
    Image im;
    const std::uint64_t h = im.header.size();
    for (std::int64_t v : {1, 2}) {
        const EncodedKey k = int64_key(v);
        // The absolute offset, read before the entry is appended: 34 for the first block and 38
        // for the second, as each block is four bytes long.
        const std::uint64_t at = h + im.blocks.size();
        // The entry's key is the block's first key in full, so the prefix is 14 and the suffix is
        // empty. Prefix, suffix length, path number and row each fit in one byte, which gives the
        // length 4 used in the directory.
        codec::put_block_entry(im.blocks, k.size(), "", 0, static_cast<std::uint64_t>(v - 1));
        im.directory.push_back({k, static_cast<std::uint64_t>(v - 1), 1, at, 4});
    }
    im.total = 2;
    im.paths = {"s.dat"};
    return im;
}

class BaseFile : public ScratchDir {
  protected:
    fs::path base() const { return dir_ / "u.keys.kvi"; }
    // Puts the bytes in place of the current base and opens them through the normal path, so
    // errors found at open are thrown from here. Each call replaces the file of the previous one.
    std::shared_ptr<const BaseFileReader> open_image(const Bytes& bytes) {
        files_.replace_atomic(base(), bytes);
        return BaseFileReader::open(files_, base());
    }
    platform::FileLayer files_;
};

TEST_F(BaseFile, WritesTheExampleExactly) {
    IndexWatermark w;
    w.flush_epoch = 3;
    w.segment_rows["s1.dat"] = 2;
    write_base(files_, base(), {{int64_key(1), {"s1.dat", 0}}, {int64_key(2), {"s1.dat", 1}}}, w);
    // The second entry shares 6 bytes with the first key, since INT64 1 and 2 first differ at the
    // low byte of the value, and stores the other 8. The block is 4 + 12 = 16 bytes (10 hex) at
    // offset 34 (22 hex), so the footer starts at 50 (32 hex), the number in the last eight bytes.
    const Bytes expected = hex(
        "4B 56 49 55 4B 56 36 00 | 02 00 00 00 64 62 | 01 00 00 00 74 | 01 00 00 00 75 | 01 00 00 00 |"
        "02 00 00 00 69 64"
        "0E 00 00 00 | 06 08 02 00 00 00 00 00 00 00 00 01"
        "02 00 00 00 00 00 00 00 | 00 01 00 00 | 01 00 00 00 |"
        "0E 00 00 00 01 00 00 00 05 01 01 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | 02 00 00 00 |"
        "22 00 00 00 00 00 00 00 | 10 00 00 00 | 01 00 00 00 06 00 00 00 73 31 2E 64 61 74 | 01 |"
        "03 00 00 00 00 00 00 00 | 01 00 00 00 06 00 00 00 73 31 2E 64 61 74 02 00 00 00 00 00 00 00"
        "32 00 00 00 00 00 00 00");
    const Bytes written = files_.read_file(base());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(written.size(), 161u);
    // The temporary file the base is written through must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(dir_ / "u.keys.kvi.tmp"));

    const auto r = BaseFileReader::open(files_, base());
    EXPECT_EQ(r->header(), (BaseFileHeader{"db", "t", "u", {"id"}}));
    EXPECT_EQ(r->total(), 2u);
    EXPECT_EQ(r->watermark(), w);
    EXPECT_EQ(r->lookup(int64_key(2)), (std::vector<RowLocation>{{"s1.dat", 1}}));
}

TEST_F(BaseFile, EmptyIndexHasOnlyHeaderFooterAndTrailer) {
    write_base(files_, base(), {});
    const Bytes h = header_bytes({"db", "t", "u", {"id"}});
    // After the header come total 0, block capacity 256, no blocks, no paths, and a watermark with
    // no epoch and no segments. Capacity is written even though there is no block to apply it to.
    Bytes expected = concat({h, hex("00 00 00 00 00 00 00 00 | 00 01 00 00 | 00 00 00 00 | 00 00 00 00 | 00 |"
                                    "00 00 00 00 00 00 00 00 | 00 00 00 00")});
    // With no blocks in between, the footer starts right where the header ends.
    codec::put_u64(expected, h.size());
    EXPECT_EQ(files_.read_file(base()), expected);
    const auto r = BaseFileReader::open(files_, base());
    EXPECT_EQ(r->block_count(), 0u);
    EXPECT_TRUE(r->lookup(int64_key(1)).empty());
}

TEST_F(BaseFile, BlocksHoldTwoHundredFiftySixEntries) {
    // The sizes lie on both sides of a full block: 255 and 256 entries make one block, 257 makes
    // two with a single entry in the last, and 513 makes three.
    for (std::size_t n : {255u, 256u, 257u, 513u}) {
        SCOPED_TRACE(n);
        Entries entries;
        for (std::size_t i = 0; i < n; ++i) entries.push_back({int64_key(static_cast<std::int64_t>(i)), {"s.dat", i}});
        // Encoded keys hold the integer with its low byte first, so byte order is not numeric
        // order: 256 (00 01 ...) sorts before 1 (01 00 ...). Without the sort the entries would
        // not be in key order.
        std::sort(entries.begin(), entries.end());
        write_base(files_, base(), entries);
        const auto r = BaseFileReader::open(files_, base());
        ASSERT_EQ(r->block_count(), (n + 255) / 256);
        // Blocks follow the header without gaps, so each block's offset is the previous offset
        // plus the previous length.
        std::uint64_t expected_offset = header_bytes(r->header()).size();
        for (std::uint32_t b = 0; b < r->block_count(); ++b) {
            const BlockDirectoryEntry& d = r->directory()[b];
            EXPECT_EQ(d.first_ordinal, b * 256u);
            EXPECT_EQ(d.entry_count, std::min<std::size_t>(256, n - b * 256));
            EXPECT_EQ(d.first_key, entries[b * 256].first);
            EXPECT_EQ(d.offset, expected_offset);
            expected_offset += d.byte_length;
            EXPECT_EQ(r->block(b)->size(), d.entry_count);
        }
    }
}

TEST_F(BaseFile, KeysShareTheirBlocksFirstKeyBytes) {
    // The same key at three rows, then a longer key starting with the whole first key.
    const EncodedKey k = int64_key(9);
    write_base(files_, base(), {{k, {"s.dat", 0}}, {k, {"s.dat", 1}}, {k, {"s.dat", 2}}, {k + "xy", {"s.dat", 3}}});
    const Bytes bytes = files_.read_file(base());
    const std::size_t h = header_bytes({"db", "t", "u", {"id"}}).size();
    // Each repeat of k takes four bytes: prefix 14, no suffix, path 0 and its row. The longer key
    // takes six, with the same prefix 14 and the two-byte suffix "xy". That makes 3 x 4 + 6 = 18
    // bytes.
    EXPECT_EQ(Bytes(bytes.begin() + h, bytes.begin() + h + 18),
              hex("0E 00 00 00 | 0E 00 00 01 | 0E 00 00 02 | 0E 02 78 79 00 03"));
    const auto r = BaseFileReader::open(files_, base());
    const KeyBlockPtr b = r->block(0);
    EXPECT_EQ(b->key(3), k + "xy");
    EXPECT_EQ(r->lookup(k).size(), 3u);
    EXPECT_EQ(r->lookup(k + "xy"), (std::vector<RowLocation>{{"s.dat", 3}}));
    // This probe sorts between k and k + "xy" and is a prefix of a stored key, so it must not
    // count as a match for either neighbour.
    EXPECT_TRUE(r->lookup(k + "x").empty());
}

TEST_F(BaseFile, PathsAreNumberedByFirstAppearanceAcrossTheFile) {
    Entries entries;
    // b.dat first, then a.dat, alternating in block 0; c.dat only in the last block.
    for (std::uint32_t i = 0; i < 257; ++i) {
        entries.push_back({ordered_key(i), {i == 256 ? "c.dat" : (i % 2 ? "a.dat" : "b.dat"), i}});
    }
    write_base(files_, base(), entries);
    const auto r = BaseFileReader::open(files_, base());
    // b.dat gets number 0 because it appears first, although a.dat sorts before it. The numbering
    // carries on into the second block, where c.dat gets 2.
    EXPECT_EQ(r->paths(), (std::vector<std::string>{"b.dat", "a.dat", "c.dat"}));
    for (const auto& [key, loc] : entries) ASSERT_EQ(r->lookup(key), std::vector<RowLocation>{loc});
}

TEST_F(BaseFile, WatermarkEpochFlag) {
    struct Case {
        std::optional<std::uint64_t> epoch;
        const char* tail;  // flag, epoch, segment count
    };
    // Epoch 0 and no epoch have the same eight epoch bytes, so only the flag tells them apart.
    const Case cases[] = {{std::nullopt, "00 | 00 00 00 00 00 00 00 00 | 00 00 00 00"},
                          {0, "01 | 00 00 00 00 00 00 00 00 | 00 00 00 00"},
                          {5, "01 | 05 00 00 00 00 00 00 00 | 00 00 00 00"}};
    for (const Case& c : cases) {
        IndexWatermark w;
        w.flush_epoch = c.epoch;
        write_base(files_, base(), {}, w);
        const Bytes bytes = files_.read_file(base());
        // With no segments the watermark is 1 + 8 + 4 = 13 bytes and sits just before the
        // eight-byte footer offset.
        EXPECT_EQ(Bytes(bytes.end() - 8 - 13, bytes.end() - 8), hex(c.tail));
        EXPECT_EQ(BaseFileReader::open(files_, base())->watermark(), w);
    }
    // Any flag but 1 reads as no epoch.
    Image im;
    im.watermark.flush_epoch = 4;
    Bytes bytes = im.bytes();
    // Overwrites only the flag; the epoch bytes after it still hold 4, so the expected nullopt
    // comes from the flag alone.
    bytes[bytes.size() - 8 - 13] = 2;
    EXPECT_EQ(open_image(bytes)->watermark().flush_epoch, std::nullopt);
}

TEST_F(BaseFile, OpenChecksHeaderAndFooter) {
    // Applies one change to a fresh valid image, so each case has a single defect and cannot
    // affect the next.
    const auto modified = [](auto change) {
        Image im = two_block_image();
        change(im);
        return im.bytes();
    };
    const Bytes valid = two_block_image().bytes();
    // The size of the unbroken image. Changing footer_at alters a value but no length, so S - 8 is
    // the position of the footer offset itself, which leaves a footer of no bytes.
    const std::uint64_t s = valid.size();
    struct Case {
        const char* name;
        Bytes image;
        std::string error;
    };
    // Each image breaks one rule. The ordinals must add up: block 0 holds one entry, so block 1
    // has to start at ordinal 1, not 2. The total must equal the sum of the entry counts, here 2.
    // A block's offset and length must both stay inside the block area, so one case spoils the
    // length and another the offset. The count 2^32 - 1 covers a size calculation that would wrap
    // in 32 bits.
    const Case cases[] = {
        {"15 bytes", Bytes(valid.begin(), valid.begin() + 15), "Storage: unique index base file too short"},
        {"other version", concat({bytes_of("KVIUKV5"), Bytes(30, 0)}), "Storage: unsupported unique index version"},
        {"header past the end", concat({Bytes(codec::kBaseMagic.begin(), codec::kBaseMagic.end()),
                                        hex("FF 00 00 00 61 62 63 64 65 66 67 68")}),
         std::string(kTruncated)},
        {"footer at S - 8", modified([&](Image& im) { im.footer_at = s - 8; }),
         "Storage: corrupt unique index footer offset"},
        {"footer inside the header", modified([](Image& im) { im.footer_at = 10; }),
         "Storage: corrupt unique index footer offset"},
        {"block capacity 0", modified([](Image& im) { im.capacity = 0; }), "Storage: corrupt unique index block size"},
        {"block count beyond the footer", modified([](Image& im) { im.block_count = 1000; }),
         "Storage: corrupt unique index block count"},
        {"block count 2^32 - 1", modified([](Image& im) { im.block_count = 0xFFFFFFFFu; }),
         "Storage: corrupt unique index block count"},
        {"second block's ordinal", modified([](Image& im) { im.directory[1].first_ordinal = 2; }),
         "Storage: corrupt unique index block directory"},
        {"block of no entries", modified([](Image& im) { im.directory[0].entry_count = 0; }),
         "Storage: corrupt unique index block directory"},
        {"block past the end", modified([&](Image& im) { im.directory[1].byte_length = 1000; }),
         "Storage: corrupt unique index block data window"},
        {"block offset past the end", modified([&](Image& im) { im.directory[1].offset = 5000; }),
         "Storage: corrupt unique index block data window"},
        {"total disagrees", modified([](Image& im) { im.total = 3; }), "Storage: corrupt unique index entry count"},
        {"bad path text", modified([](Image& im) { im.paths[0] = "\xFF"; }),
         "Storage: decode unique index string: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole message is compared, so a case also fails if a different check rejects the
        // image first.
        EXPECT_EQ(error_of([&] { open_image(c.image); }), c.error);
    }
    // A footer right at the header's end is valid.
    Image empty;
    EXPECT_EQ(open_image(empty.bytes())->block_count(), 0u);
    EXPECT_EQ(open_image(valid)->block_count(), 2u);
}

TEST_F(BaseFile, CorruptColumnCountFailsBeforeReadingNames) {
    // Four MiB of zeros read as a million empty names unless the count is held to the bytes left.
    Bytes image(codec::kBaseMagic.begin(), codec::kBaseMagic.end());
    image.resize(image.size() + 12, 0);  // three empty names
    // The count claims 2^32 - 1 columns, and the zeros that follow supply only 2^20 names, each a
    // four-byte length of 0.
    codec::put_u32(image, 0xFFFFFFFFu);
    image.resize(image.size() + (4u << 20), 0);
    files_.replace_atomic(base(), image);
    std::string error;
    std::size_t largest = 0;
    {
        // The probe lives only around the open, so the large image built above does not count
        // towards its largest allocation.
        korvel::test::AllocationProbe probe;
        error = error_of([&] { BaseFileReader::open(files_, base()); });
        largest = probe.largest();
    }
    EXPECT_EQ(error, kTruncated);
    // The limit is a quarter of the zeros in the file, so reading the whole file into one buffer
    // would fail here too, as would a name list grown from the bad count.
    EXPECT_LT(largest, std::size_t{1} << 20);
}

TEST_F(BaseFile, BlocksAreCheckedWhenDecoded) {
    // Builds an image that passes every check at open and is wrong only inside block 0. Block 0's
    // length and block 1's offset are recomputed from the bytes written, so the directory stays
    // consistent.
    const auto with_first_entry = [&](std::uint64_t prefix, std::uint64_t path) {
        Image im = two_block_image();
        im.blocks.clear();
        codec::put_block_entry(im.blocks, prefix, "", path, 0);
        im.directory[0].byte_length = static_cast<std::uint32_t>(im.blocks.size());
        im.directory[1].offset = im.header.size() + im.blocks.size();
        codec::put_block_entry(im.blocks, 14, "", 0, 1);
        return im.bytes();
    };
    struct Case {
        const char* name;
        Bytes image;
        std::string error;
    };
    // Int64 keys are 14 bytes long, so a prefix of 15 is one too many. The image has one path,
    // number 0, so path number 1 is the first invalid one.
    const Case cases[] = {
        {"prefix longer than the first key", with_first_entry(15, 0), "Storage: corrupt unique index block key prefix"},
        {"path number past the table", with_first_entry(14, 1), "Storage: corrupt unique index block path reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening must succeed here: entries are not decoded until a block is asked for.
        const auto r = open_image(c.image);
        EXPECT_EQ(error_of([&] { r->block(0); }), c.error);
        EXPECT_EQ(error_of([&] { r->lookup(int64_key(1)); }), c.error);
        // Key 2 may start inside block 0, so its lookup meets the same error; block 1 alone is sound.
        EXPECT_EQ(error_of([&] { r->lookup(int64_key(2)); }), c.error);
        EXPECT_EQ(r->block(1)->location(0), (RowLocation{"s.dat", 1}));
    }
    Image cut = two_block_image();
    // The bytes of block 1 follow directly in the file, so the error depends on decoding being
    // held to block 0's own four bytes.
    cut.blocks[1] = 0x05;  // suffix length 5 in a 4-byte block
    const auto r = open_image(cut.bytes());
    EXPECT_EQ(error_of([&] { r->block(0); }), kTruncated);
    // The image has blocks 0 and 1, so 2 is the first number out of range.
    EXPECT_EQ(error_of([&] { r->block(2); }), "Storage: unique index block out of range");
}

TEST_F(BaseFile, RunsOfOneKeyAreFoundAcrossBlocks) {
    // 200 smaller keys, the key 300 times from position 200 (into block 1), then larger keys.
    std::vector<EncodedKey> distinct;
    for (std::int64_t v = 0; v < 2000; ++v) distinct.push_back(int64_key(v));
    // Sorted by encoded bytes, so an index in `distinct` is a rank in key order and not the
    // integer's value.
    std::sort(distinct.begin(), distinct.end());
    // Lays out `smaller` single entries, then `run` entries of one key, then 99 larger keys. As
    // there is one entry per smaller key, the run starts exactly at position `smaller`.
    const auto build = [&](std::size_t smaller, std::size_t run) {
        Entries e;
        for (std::size_t i = 0; i < smaller; ++i) e.push_back({distinct[i], {"a.dat", i}});
        for (std::size_t i = 0; i < run; ++i) e.push_back({distinct[smaller], {"b.dat", i}});
        for (std::size_t i = smaller + 1; i < smaller + 100; ++i) e.push_back({distinct[i], {"a.dat", i}});
        return e;
    };
    struct Case {
        const char* name;
        std::size_t smaller, run;
    };
    // With 256 entries per block, the first run covers positions 200 to 499, so it ends inside
    // block 1. The second covers 762 to 771: six entries at the end of block 2 and four in block
    // 3, whose first key is the run's own key. The third covers 256 to 511, all of block 1.
    for (const Case& c : {Case{"from position 200 of block 0 into block 1", 200, 300},
                          Case{"equal to block 3's first key, starting in block 2", 762, 10},
                          Case{"filling block 1 exactly", 256, 256}}) {
        SCOPED_TRACE(c.name);
        write_base(files_, base(), build(c.smaller, c.run));
        const auto r = BaseFileReader::open(files_, base());
        std::vector<RowLocation> expected;
        for (std::size_t i = 0; i < c.run; ++i) expected.push_back({"b.dat", i});
        // The rows must come back complete and in entry order. A search that went straight to the
        // block whose first key equals the probe would miss the part of the run in the block
        // before it.
        EXPECT_EQ(r->lookup(distinct[c.smaller]), expected);
        // The key right after the run must be found without picking up any of the run's rows.
        EXPECT_EQ(r->lookup(distinct[c.smaller + 1]), (std::vector<RowLocation>{{"a.dat", c.smaller + 1}}));
    }
}

TEST_F(BaseFile, LookupsMatchAMapOfTheSameEntries) {
    std::mt19937_64 rng(5);
    // The map orders keys by unsigned bytes, the order the base needs, and keeps each key's
    // locations in the order they were drawn, which lookups are expected to return.
    std::map<EncodedKey, std::vector<RowLocation>> model;
    for (int i = 0; i < 3000; ++i) {
        const types::ScalarValue values[] = {types::ScalarValue::int64(static_cast<std::int64_t>(rng() % 2500)),
                                             types::ScalarValue::varchar(std::string(rng() % 4, 'k'))};
        model[codec::encode_key(values)].push_back({"seg_" + std::to_string(rng() % 3) + ".dat", rng() % 100000});
    }
    Entries entries;
    for (const auto& [k, locs] : model) {
        for (const auto& l : locs) entries.push_back({k, l});
    }
    write_base(files_, base(), entries);
    // Blocks are read from the file's mapping, or with pread where it cannot be mapped.
    auto unmappable = std::make_shared<platform::FaultInjector>();
    unmappable->add({platform::FileOp::Map, EIO, "", 0, 0});
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "read");
        const auto r = BaseFileReader::open(mapped ? files_ : platform::FileLayer(unmappable), base());
        EXPECT_EQ(r->total(), entries.size());
        for (const auto& [k, locs] : model) ASSERT_EQ(r->lookup(k), locs);
        std::mt19937_64 absent_rng(6);
        for (int i = 0; i < 200; ++i) {
            // Stored integers are below 2500, so values from 3000 to 3999 cannot be in the base.
            const EncodedKey absent = int64_key(static_cast<std::int64_t>(3000 + absent_rng() % 1000));
            ASSERT_TRUE(r->lookup(absent).empty());
        }
        EXPECT_TRUE(r->lookup("").empty());
        EXPECT_TRUE(r->lookup(std::string(40, '\xFF')).empty());
        EXPECT_EQ(r->block(1)->size(), 256u);
    }
    // Only the second pass uses the injector, so one injected failure shows that its open did try
    // to map the file and then carried on without the mapping.
    EXPECT_EQ(unmappable->injected(), 1u);
}

TEST_F(BaseFile, SortedLookupsMatchOneKeyLookups) {
    // Random keys, one of them 600 times over three blocks, probed many at a time: every key of the base, keys
    // that are absent, below every first key or repeated, and a stretch out of order.
    std::mt19937_64 rng(9);
    std::map<EncodedKey, std::vector<RowLocation>> model;
    for (int i = 0; i < 3000; ++i) {
        // The doubled value makes every stored integer even, so each odd probe is sure to be
        // absent.
        model[int64_key(static_cast<std::int64_t>(rng() % 5000) * 2)].push_back({"seg_" + std::to_string(rng() % 3) + ".dat", rng() % 100000});
    }
    const EncodedKey long_run = int64_key(2468);
    // Random draws may already have put rows under this key; clearing them leaves exactly 600. At
    // 256 entries per block, 600 entries need at least three blocks wherever they start.
    model[long_run].clear();
    for (std::uint64_t i = 0; i < 600; ++i) model[long_run].push_back({"run.dat", i});
    Entries entries;
    for (const auto& [k, locs] : model) {
        for (const auto& l : locs) entries.push_back({k, l});
    }
    write_base(files_, base(), entries);
    std::vector<EncodedKey> ascending;
    // Steps of 1 to 3 pass over some stored keys and also hit absent ones, from below the smallest
    // integer to above the largest, 9998.
    for (std::int64_t v = -3; v < 10010; v += 1 + static_cast<std::int64_t>(rng() % 3)) ascending.push_back(int64_key(v));
    ascending.push_back(long_run);
    // The empty key sorts before every stored key, and forty FF bytes sort after them all, so both
    // ends of the walk are covered.
    ascending.push_back("");
    ascending.push_back(std::string(40, '\xFF'));
    std::sort(ascending.begin(), ascending.end());
    std::vector<EncodedKey> repeated = ascending;
    for (std::size_t i = 0; i < ascending.size(); i += 7) repeated.push_back(ascending[i]);
    std::sort(repeated.begin(), repeated.end());
    std::vector<EncodedKey> disordered = ascending;
    // Reverses the stretch from one third to one half of the list and leaves the rest ascending.
    // Answers have to stay right where a probe is smaller than the one before it.
    std::reverse(disordered.begin() + disordered.size() / 3, disordered.begin() + disordered.size() / 2);
    auto unmappable = std::make_shared<platform::FaultInjector>();
    unmappable->add({platform::FileOp::Map, EIO, "", 0, 0});
    for (const bool mapped : {true, false}) {
        const auto r = BaseFileReader::open(mapped ? files_ : platform::FileLayer(unmappable), base());
        for (const auto* probes : {&ascending, &repeated, &disordered}) {
            SCOPED_TRACE(std::string(mapped ? "mapped, " : "read, ") +
                         (probes == &ascending ? "ascending" : probes == &repeated ? "repeated" : "disordered"));
            // The views point into the probe vector's strings, which outlive the calls below.
            const std::vector<std::string_view> views(probes->begin(), probes->end());
            std::vector<std::vector<RowLocation>> found(views.size());
            std::size_t calls = 0;
            // The callback gets the probe's index and all its locations at once, with paths as
            // numbers into paths(). Returning false lets the walk go on.
            r->find_sorted(views, [&](std::size_t i, std::span<const BaseLocation> locs) {
                for (const BaseLocation& l : locs) found[i].push_back({r->paths()[l.path], l.row});
                ++calls;
                return false;
            });
            std::size_t hits = 0;
            for (std::size_t i = 0; i < views.size(); ++i) {
                // The single-key lookup is the reference, so absent probes are compared too: they
                // must have received nothing.
                ASSERT_EQ(found[i], r->lookup(views[i])) << i;
                hits += found[i].empty() ? 0 : 1;
            }
            // The callback runs once for each probe that has locations and not at all for absent
            // ones. A key repeated in the list counts once per occurrence.
            EXPECT_EQ(calls, hits);
            // Guards against a run in which nearly all probes miss and the comparison above would
            // prove little.
            EXPECT_GT(hits, 1000u);
            // A true answer ends the walk at that key.
            calls = 0;
            // The third call returns true, so a count above 3 would mean the walk went on after
            // being told to stop.
            r->find_sorted(views, [&](std::size_t, std::span<const BaseLocation>) { return ++calls == 3; });
            EXPECT_EQ(calls, 3u);
        }
    }
}

TEST_F(BaseFile, KeyOrderHoldsForShortKeysOfHighAndLowBytes) {
    // Keys of 0 to 5 bytes from {00, 01, 7F, 80, FF}: prefixes of one another, bytes on both sides of 0x80.
    std::mt19937_64 rng(21);
    // Bytes from 80 up are negative where char is signed. Comparing them as plain char would place
    // 80 and FF before 00, while std::string compares them as unsigned.
    const char alphabet[] = {'\x00', '\x01', '\x7F', '\x80', '\xFF'};
    std::map<EncodedKey, std::vector<RowLocation>> model;
    for (int i = 0; i < 1500; ++i) {
        EncodedKey k;
        // Lengths run from 0 to 5, so the empty key can be stored as well. These are raw byte
        // strings, not encoded values.
        for (std::uint64_t n = rng() % 6; n > 0; --n) k += alphabet[rng() % 5];
        model[k].push_back({"s.dat", static_cast<std::uint64_t>(i)});
    }
    Entries entries;
    for (const auto& [k, locs] : model) {
        for (const auto& l : locs) entries.push_back({k, l});
    }
    write_base(files_, base(), entries);
    const auto r = BaseFileReader::open(files_, base());
    ASSERT_GT(r->block_count(), 3u);
    std::vector<EncodedKey> probes;
    for (int i = 0; i < 400; ++i) {
        EncodedKey k;
        // Probes may be six bytes long, one more than any stored key, so some extend a stored key.
        for (std::uint64_t n = rng() % 7; n > 0; --n) k += alphabet[rng() % 5];
        probes.push_back(k);
    }
    for (const EncodedKey& probe : probes) {
        const auto it = model.find(probe);
        ASSERT_EQ(r->lookup(probe), it == model.end() ? std::vector<RowLocation>{} : it->second);
    }
    const KeyBlockPtr b = r->block(1);
    for (std::size_t i = 0; i < b->size(); ++i) {
        for (const EncodedKey& probe : probes) {
            const int expected = b->key(i).compare(probe);
            // Only the sign is compared, since neither compare function promises a particular
            // magnitude. Each key of the block meets each probe, which covers prefixes in both
            // directions.
            ASSERT_EQ(b->compare_key(i, probe) < 0, expected < 0);
            ASSERT_EQ(b->compare_key(i, probe) == 0, expected == 0);
        }
    }
}

TEST_F(BaseFile, KeyBelowEveryFirstKeyReadsNoBlock) {
    write_base(files_, base(), {{int64_key(5), {"s.dat", 0}}});
    auto faults = std::make_shared<platform::FaultInjector>();
    // Unmapped, the reader reads blocks with pread, where a read can be seen failing.
    faults->add({platform::FileOp::Map, EIO, "", 0, 0});
    const auto r = BaseFileReader::open(platform::FileLayer(faults), base());
    ASSERT_EQ(faults->injected(), 1u);
    // Added only after the open, which has to read the file's header and footer itself and would
    // otherwise run into this fault.
    faults->add({platform::FileOp::Read, EIO, "", 0, 0});
    // The first five bytes of the only key: a proper prefix sorts before the full string, so this
    // is below every first key.
    const EncodedKey below = std::string(int64_key(5)).substr(0, 5);
    EXPECT_TRUE(r->lookup(below).empty());
    // The count is still the 1 from the failed mapping, so the lookup answered from the directory
    // without a read.
    EXPECT_EQ(faults->injected(), 1u);
    // The same fault does fire once a block is needed, which shows that the check above could have
    // failed.
    EXPECT_EQ(error_of([&] { r->lookup(int64_key(5)); }), "Io: Input/output error");
}

TEST_F(BaseFile, CacheKeepsTheMostRecentThousandTwentyFourBlocks) {
    Entries entries;
    // 1025 full blocks are one more than the cache holds.
    for (std::uint32_t i = 0; i < 1025 * 256; ++i) entries.push_back({ordered_key(i), {"s.dat", i}});
    write_base(files_, base(), entries);
    const auto r = BaseFileReader::open(files_, base());
    ASSERT_EQ(r->block_count(), 1025u);
    // Reading the blocks in order makes block 0 the least recently used, so loading block 1024
    // pushes it out.
    for (std::uint32_t b = 0; b < 1025; ++b) r->block(b);
    EXPECT_EQ(r->cached_block_count(), 1024u);
    EXPECT_FALSE(r->block_cached(0));
    EXPECT_TRUE(r->block_cached(1));
    EXPECT_TRUE(r->block_cached(1024));
    // Block 1 used again outlives block 2 at the next eviction.
    r->block(1);
    // Block 0 is no longer cached, so this loads it again and forces one eviction. Without the use
    // of block 1 just before, block 1 would have been the one to go.
    r->block(0);
    EXPECT_TRUE(r->block_cached(1));
    EXPECT_FALSE(r->block_cached(2));
}

TEST(BlockCache, EvictsTheLeastRecentlyUsed) {
    BlockCache cache(3);
    EXPECT_EQ(cache.get(0), nullptr);
    // Empty blocks are enough here, because the test only asks which pointers the cache holds.
    const auto block = [] { return std::make_shared<const KeyBlock>(); };
    const KeyBlockPtr first = block();
    cache.insert(1, first);
    cache.insert(2, block());
    cache.insert(3, block());
    EXPECT_EQ(cache.get(1), first);  // 1 is now the most recent
    cache.insert(4, block());        // evicts 2
    EXPECT_FALSE(cache.contains(2));
    // Replacing a cached block keeps its place: 3 is still the least recent.
    const KeyBlockPtr replacement = block();
    cache.insert(3, replacement);
    EXPECT_EQ(cache.size(), 3u);
    // From most to least recent the order is now 4, 1, 3, so 3 goes although its block was
    // replaced a moment ago.
    cache.insert(5, block());
    EXPECT_FALSE(cache.contains(3));
    EXPECT_TRUE(cache.contains(1));
    EXPECT_TRUE(cache.contains(4));
    EXPECT_TRUE(cache.contains(5));
}

TEST_F(BaseFile, ConcurrentLookupsAgreeWhileTheCacheEvicts) {
    Entries entries;
    // 1300 blocks exceed the cache's 1024, so random lookups keep evicting blocks while other
    // threads use the cache.
    for (std::uint32_t i = 0; i < 1300 * 256; ++i) entries.push_back({ordered_key(i), {"s.dat", i}});
    write_base(files_, base(), entries);
    const auto r = BaseFileReader::open(files_, base());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own generator with a fixed seed: no state is shared between
            // threads, and each one repeats the same keys on every run.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 3000; ++i) {
                const auto& [key, loc] = entries[rng() % entries.size()];
                // Mismatches are only counted here and checked after the join. The entries are
                // read by all threads but changed by none.
                if (r->lookup(key) != std::vector<RowLocation>{loc}) wrong.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(r->cached_block_count(), kBlockCacheCapacity);
}

TEST_F(BaseFile, FailedWriteKeepsTheOldBase) {
    write_base(files_, base(), {{int64_key(1), {"s.dat", 0}}});
    const Bytes old = files_.read_file(base());
    // First failure: the callback that supplies the entries throws after one has been added, and
    // the exception must reach the caller.
    EXPECT_THROW(write_base_file(files_, base(), {"db", "t", "u", {"id"}},
                                 [](BaseFileWriter& w) -> IndexWatermark {
                                     w.add_entry(int64_key(2), {"s.dat", 1});
                                     throw DbError::storage("build cancelled");
                                 }),
                 DbError);
    auto faults = std::make_shared<platform::FaultInjector>();
    // Second failure: the entries are all written, but syncing the temporary file fails, so it
    // must not take the old base's place.
    faults->add({platform::FileOp::Sync, EIO, "keys.kvi.tmp"});
    EXPECT_EQ(error_of([&] { write_base(platform::FileLayer(faults), base(), {{int64_key(3), {"s.dat", 2}}}); }),
              "Io: Input/output error");
    // Checked after both failures: the old base must be unchanged byte for byte and no temporary
    // file may be left behind.
    EXPECT_EQ(files_.read_file(base()), old);
    EXPECT_FALSE(fs::exists(dir_ / "u.keys.kvi.tmp"));
}

TEST_F(BaseFile, ReaderKeepsItsFileWhenANewBaseReplacesIt) {
    write_base(files_, base(), {{int64_key(1), {"old.dat", 0}}});
    const auto old_reader = BaseFileReader::open(files_, base());
    write_base(files_, base(), {{int64_key(1), {"new.dat", 0}}});
    // The old reader must go on answering from the file it opened. That works only if a new base
    // takes over the name and is not written into the existing file.
    EXPECT_EQ(old_reader->lookup(int64_key(1)), (std::vector<RowLocation>{{"old.dat", 0}}));
    EXPECT_EQ(BaseFileReader::open(files_, base())->lookup(int64_key(1)), (std::vector<RowLocation>{{"new.dat", 0}}));
}

TEST_F(BaseFile, WriterMemoryEstimateCountsPathsAndFirstKeys) {
    platform::File f = files_.open(dir_ / "m", platform::OpenMode::Truncate);
    platform::BufferedWriter out(f, 8192);
    BaseFileWriter w = BaseFileWriter::create(out, {"db", "t", "u", {"id"}});
    // 300 entries close one block of 256 and leave 44 in an open block, whose first key is not
    // part of the expected sum.
    for (std::uint32_t i = 0; i < 300; ++i) w.add_entry(int64_key(i), {i < 150 ? "ab" : "abcd", i});
    // Two paths (2 x 2 + 128, 2 x 4 + 128) and one closed block's 14-byte first key.
    EXPECT_EQ(w.memory_estimate(), 132u + 136u + 14u);
    w.finish({});
}

// ---- version 5

struct LegacyEntry {
    // The full key; v5_image splits it into prefix and suffix.
    EncodedKey key;
    // An index into the image's path list. It is written unchecked, so a test can point it past
    // the end.
    std::uint64_t path;
    std::uint64_t row;
};

// A version 5 image of one block per `blocks` element.
Bytes v5_image(const std::vector<std::vector<LegacyEntry>>& blocks, const std::vector<std::string>& paths,
               std::optional<std::uint64_t> total = std::nullopt,
               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& segments = {{0, 7}}) {
    // In this version the directory and the paths come before the entries, and the watermark ends
    // the image. Directory entries carry an ordinal, a count and a first key but no offset, so the
    // entries can only be read in sequence.
    Bytes out(codec::kLegacyBaseMagic.begin(), codec::kLegacyBaseMagic.end());
    for (const char* name : {"db", "t", "u"}) codec::put_string(out, name);
    codec::put_u32(out, 1);
    codec::put_string(out, "id");
    std::uint64_t n = 0;
    for (const auto& b : blocks) n += b.size();
    // `total` replaces the real entry count when a test wants the two to disagree.
    codec::put_u64(out, total.value_or(n));
    codec::put_u32(out, 256);
    codec::put_u32(out, static_cast<std::uint32_t>(blocks.size()));
    std::uint64_t ordinal = 0;
    for (const auto& b : blocks) {
        codec::put_u64(out, ordinal);
        codec::put_u32(out, static_cast<std::uint32_t>(b.size()));
        // Takes the first key from front(), so no element of `blocks` may be empty.
        codec::put_string(out, b.front().key);
        ordinal += b.size();
    }
    codec::put_u32(out, static_cast<std::uint32_t>(paths.size()));
    for (const auto& p : paths) codec::put_string(out, p);
    for (const auto& b : blocks) {
        for (const auto& e : b) {
            // The first entry is recognised by its address, so the loop has to iterate by
            // reference. It shares its whole key with the directory's first key; later entries use
            // prefix 0 and store the key in full, which is valid though not the shortest form.
            const std::size_t prefix = &e == &b.front() ? e.key.size() : 0;
            codec::put_block_entry(out, prefix, std::string_view(e.key).substr(prefix), e.path, e.row);
        }
    }
    // The watermark: flag 1, epoch 11, then for each segment a path number and its row count. The
    // default pair {0, 7} gives path 0 seven rows.
    out.push_back(1);
    codec::put_u64(out, 11);
    codec::put_u32(out, static_cast<std::uint32_t>(segments.size()));
    for (const auto& [path, rows] : segments) {
        column_encoding::put_varint(out, path);
        codec::put_u64(out, rows);
    }
    return out;
}

TEST(LegacyBase, DecodesWholeAndServesLookupsFromMemory) {
    // Key 3 occurs twice with different paths, so one lookup has to return both locations in entry
    // order.
    const std::vector<std::vector<LegacyEntry>> blocks = {
        {{int64_key(1), 0, 10}, {int64_key(2), 1, 11}}, {{int64_key(3), 0, 12}, {int64_key(3), 1, 13}}};
    LegacyBaseImage image = codec::decode_base_v5(v5_image(blocks, {"a.dat", "b.dat"}));
    EXPECT_EQ(image.header, (BaseFileHeader{"db", "t", "u", {"id"}}));
    EXPECT_EQ(image.total, 4u);
    ASSERT_EQ(image.keys.size(), 4u);
    EXPECT_EQ(image.key_values[1], KeyTuple{types::ScalarValue::int64(2)});
    // Keys and locations run on across blocks: index 3 is the second entry of the second block,
    // and its path number 1 has become b.dat.
    EXPECT_EQ(image.locations[3], (RowLocation{"b.dat", 13}));
    EXPECT_EQ(image.directory[1].first_ordinal, 2u);
    EXPECT_EQ(image.watermark.flush_epoch, 11u);
    EXPECT_EQ(image.watermark.segment_rows, (std::map<std::string, std::uint64_t>{{"a.dat", 7}}));

    // The image is moved from here on, so everything checked on it has to come before this line.
    const auto r = BaseFileReader::from_decoded_v5(std::move(image));
    EXPECT_TRUE(r->memory_backed());
    EXPECT_EQ(r->total(), 4u);
    EXPECT_EQ(r->lookup(int64_key(3)), (std::vector<RowLocation>{{"a.dat", 12}, {"b.dat", 13}}));
    EXPECT_EQ(r->lookup(int64_key(2)), (std::vector<RowLocation>{{"b.dat", 11}}));
    EXPECT_TRUE(r->lookup(int64_key(4)).empty());
    // The reader has no file behind its blocks, so the directory offset stays 0.
    EXPECT_EQ(r->directory()[1].offset, 0u);
    EXPECT_EQ(error_of([&] { r->block(2); }), "Storage: unique index block out of range");
}

TEST(LegacyBase, DecodingErrors) {
    const std::vector<std::vector<LegacyEntry>> good = {{{int64_key(1), 0, 0}, {int64_key(2), 0, 1}}};
    std::vector<std::vector<LegacyEntry>> bad_path = good;
    // The image has the single path number 0, so 1 is the first number past the list.
    bad_path[0][1].path = 1;
    const Bytes whole = v5_image(good, {"a"});
    struct Case {
        const char* name;
        Bytes image;
        std::string error;
    };
    // The magic is eight bytes with a closing zero, so seven bytes are already too short, and in
    // the version 6 case the first padding zero completes it. The watermark takes 1 + 8 + 4 + 1 +
    // 8 = 22 bytes, so cutting 30 from the end removes it and the last 8 bytes of the final entry.
    const Case cases[] = {
        {"seven bytes", bytes_of("KVIUKV5"), std::string(kTruncated)},
        {"version 6 magic", concat({bytes_of("KVIUKV6"), Bytes(40, 0)}), "Storage: unsupported unique index version"},
        {"total disagrees", v5_image(good, {"a"}, 3), "Storage: corrupt unique index entry count"},
        {"path reference", v5_image(bad_path, {"a"}), "Storage: corrupt unique index path reference"},
        {"watermark path reference", v5_image(good, {"a"}, std::nullopt, {{1, 5}}),
         "Storage: corrupt unique index watermark path reference"},
        {"cut inside the entries", Bytes(whole.begin(), whole.end() - 30), std::string(kTruncated)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { codec::decode_base_v5(c.image); }), c.error);
    }
    // A prefix longer than the block's first key: the second entry claims 15 leading bytes of a 14-byte key.
    Bytes image = whole;
    // Counts back from the end over the 22-byte watermark and the last entry, which is 18 bytes:
    // prefix, suffix length, 14 key bytes, path and row. The result is the position of that
    // entry's prefix byte.
    const std::size_t second = image.size() - (1 + 8 + 4 + 1 + 8) - (1 + 1 + 14 + 1 + 1);
    ASSERT_EQ(image[second], 0);  // the second entry's prefix 0 with a whole-key suffix
    image[second] = 15;
    EXPECT_EQ(error_of([&] { codec::decode_base_v5(image); }), "Storage: corrupt unique index key prefix");
}

TEST(LegacyBase, FirstOrdinalBeyondTheKeysIsCorrupt) {
    LegacyBaseImage image = codec::decode_base_v5(v5_image({{{int64_key(1), 0, 0}}}, {"a"}));
    // One key is decoded, so ordinal 2 lies past the end of the keys. The decoder builds a sound
    // image; the changed directory has to be caught when the reader is made from it.
    image.directory[0].first_ordinal = 2;
    EXPECT_EQ(error_of([&] { BaseFileReader::from_decoded_v5(image); }), "Storage: corrupt unique index block directory");
}

}  // namespace
}  // namespace korvel::storage::index
