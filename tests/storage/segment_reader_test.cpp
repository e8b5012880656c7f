/*
 * Writes small segment files to disk, damages or replaces chosen parts of them, and checks what
 * SegmentReader returns or which error it raises. A typical test seals a file with SegmentWriter,
 * reads its bytes or footer back, edits them, writes them over the same path and opens a fresh
 * reader. The edits rely on the file layout: a 32-byte header, the column chunks of each row group
 * back to back, the encoded footer, and a final 8-byte little-endian offset where the footer
 * starts. Many expectations compare the exact error text, so rewording a reader message breaks
 * tests here.
 */
#include "storage/segment/reader.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/log.h"
#include "segment_test_util.h"
#include "storage/codec/block_format.h"
#include "storage/codec/zstd.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "support/alloc_probe.h"

namespace korvel::storage::segment {
namespace {

using namespace test;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

class SegmentReaderTest : public SegmentFiles {
  protected:
    // Two row groups of (id INT64, name VARCHAR, price FLOAT64 with NULLs).
    fs::path write_sample(const std::string& name = "seg_00001.dat") {
        const auto path = file(name);
        auto w = SegmentWriter::create(ctx(), path, cols_, 3, {}, 1);
        types::Float64Array price;
        price.values = {1.5, 0, -2.25, 8, 9};
        // A 1 marks a NULL, so row 1 has no price and the 0 stored in its place must not be read
        // as a value.
        price.nulls = types::Bitmap::from_bool_bytes(std::vector<std::uint8_t>{0, 1, 0, 0, 0});
        w.append_batch(batch(cols_, {int64_range(100, 5), strings({"a", "bb", "", "ccc", "a"}),
                                     ColumnArray(std::move(price))}));
        std::move(w).seal({}, 0);
        return path;
    }
    // Turns the outcome of an open into one string, so a table of cases can expect either an exact
    // error text or "opened". An exception other than DbError passes through and fails the test.
    std::string open_error(const fs::path& p, bool in_memory = false) {
        try {
            (void)SegmentReader::open(ctx(), p, in_memory);
        } catch (const DbError& e) {
            return e.message();
        }
        return "opened";
    }
    // The order matters: write_sample supplies its arrays in this order, and the tests address id,
    // name and price as columns 0, 1 and 2.
    const std::vector<ColumnDef> cols_ = {ColumnDef::make("id", DataType::Int64),
                                          ColumnDef::make("name", DataType::VarChar),
                                          ColumnDef::make("price", DataType::Float64)};
};

TEST_F(SegmentReaderTest, ReadsBackWhatWasWrittenMappedAndInMemory) {
    const auto path = write_sample();
    // Both ways of loading the file must give the same answers, so the whole body runs once per
    // mode.
    for (bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory);
        SegmentReader r = SegmentReader::open(ctx(), path, in_memory);
        EXPECT_EQ(r.columns(), cols_);
        EXPECT_EQ(r.total_rows(), 5u);
        // Two groups give three starts: group g covers rows starts[g] up to but not including
        // starts[g + 1], and the last entry is the total row count.
        EXPECT_EQ(r.row_group_starts(), (std::vector<std::uint64_t>{0, 3, 5}));
        EXPECT_EQ(r.data_end(), le64_at(read(path), read(path).size() - 8));
        // Row indexes count from the start of the group, so row 1 of group 1 is file row 3 + 1 =
        // 4, whose id is 104.
        auto b = r.read_all_columns(1);
        ASSERT_EQ(b.num_rows(), 2u);
        EXPECT_EQ(b.columns()[0].scalar(1), ScalarValue::int64(104));
        EXPECT_EQ(b.columns()[1].scalar(0), ScalarValue::varchar("ccc"));
        EXPECT_EQ(b.columns()[2].scalar(1), ScalarValue::float64(9));
        auto g0 = r.read_all_columns(0);
        EXPECT_TRUE(g0.columns()[2].scalar(1).is_null());
        EXPECT_EQ(g0.columns()[1].scalar(2), ScalarValue::varchar(""));

        // These positions are out of schema order, and the result keeps the order of the request:
        // price comes back as column 0 and id as column 1.
        const std::size_t positions[] = {2, 0};
        auto par = r.read_columns_parallel(0, positions, false, false);
        EXPECT_EQ(par.schema().columns[0].name, "price");
        EXPECT_EQ(par.columns()[1].scalar(2), ScalarValue::int64(102));
        // Selected rows are packed together: row 2 of the group becomes row 1 of the result, with
        // id 100 + 2 = 102.
        const std::uint64_t rows[] = {0, 2};
        auto sel = r.decode_selected_rows_parallel(0, positions, rows);
        ASSERT_EQ(sel.size(), 2u);
        EXPECT_EQ(sel[1].second.len(), 2u);
        EXPECT_EQ(sel[1].second.scalar(1), ScalarValue::int64(102));
    }
}

// Column i holds i * 10 to i * 10 + 3, so a value tells which column it came from. An unknown
// position shortens the result instead of failing the call, so a caller must match results by the
// position in first, not by their index.
TEST_F(SegmentReaderTest, ParallelDecodesDropUnknownPositions) {
    std::vector<ColumnDef> five;
    std::vector<ColumnArray> cols;
    for (int i = 0; i < 5; ++i) {
        five.push_back(ColumnDef::make("c" + std::to_string(i), DataType::Int64));
        cols.push_back(int64_range(i * 10, 4));
    }
    const auto path = file("five.dat");
    auto w = SegmentWriter::create(ctx(), path, five, 100, {}, 1);
    w.append_batch(batch(five, std::move(cols)));
    std::move(w).seal({}, 0);
    SegmentReader r = SegmentReader::open(ctx(), path, false);
    const std::size_t some[] = {3, 99};
    auto out = r.decode_columns_parallel(0, some, false, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, 3u);
    EXPECT_EQ(out[0].second.scalar(0), ScalarValue::int64(30));
    EXPECT_TRUE(r.decode_columns_parallel(0, {}, false, false).empty());
    // Without selected rows even the valid column 3 yields no entry.
    EXPECT_TRUE(r.decode_selected_rows_parallel(0, some, {}).empty());
}

TEST_F(SegmentReaderTest, HeaderErrors) {
    const auto path = write_sample();
    const Bytes good = read(path);
    const std::string p = path.string();
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        std::string error;
    };
    // Bytes 0 to 3 hold the magic and byte 4 the version. A file of 31 bytes fails on its size,
    // while one of exactly 32 passes the header checks and then fails for want of a footer.
    const Case cases[] = {
        {"31 bytes", [](Bytes& b) { b.resize(31); }, "segment file too small: 31 bytes (need >= 32)"},
        {"version 3", [](Bytes& b) { b[4] = 3; },
         "unsupported segment version: 3 (supported: [1, 2], file: " + p +
             ") - run the migrate tool after upgrading"},
        {"version 0", [](Bytes& b) { b[4] = 0; },
         "unsupported segment version: 0 (supported: [1, 2], file: " + p +
             ") - run the migrate tool after upgrading"},
        {"zero magic", [](Bytes& b) { std::fill(b.begin(), b.begin() + 4, 0); },
         "invalid segment header magic: 00000000, expected 4B4F5258 (" + p + ")"},
        {"32 bytes, valid header", [](Bytes& b) { b.resize(32); },
         "missing embedded segment footer for " + p},
        {"version 1", [](Bytes& b) { b[4] = 1; }, "opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy of the good bytes, so damage does not carry over to the
        // next case.
        Bytes b = good;
        c.edit(b);
        write(path, b);
        EXPECT_EQ(open_error(path), c.error);
    }
}

TEST_F(SegmentReaderTest, FlippedChunkByteFailsTheSequentialRead) {
    const auto path = write_sample();
    Bytes b = read(path);
    // Chunk data begins right after the 32-byte header.
    b[32 + 2] ^= 0x01;  // inside the first chunk
    write(path, b);
    // The open still succeeds, because a chunk's checksum is tested when that chunk is decoded.
    SegmentReader r = SegmentReader::open(ctx(), path, false);
    try {
        (void)r.decode_column(0, 0, false, false);
        ADD_FAILURE() << "decoded";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "segment column checksum mismatch at row group 0 column 0");
    }
    // Other chunks are unaffected.
    EXPECT_EQ(r.decode_column(0, 1, false, false).scalar(1), ScalarValue::varchar("bb"));
}

TEST_F(SegmentReaderTest, ChunkOutsideTheFileIsReported) {
    const auto path = write_sample();
    // Cut the data of the last group from the file, keeping its footer in a sidecar.
    auto [footer, offset] = reader::read_footer(ctx(), path);
    // Keeps a single byte of group 1, so its first chunk starts inside the data and ends outside
    // it. For a 10-byte chunk at offset 100, cut would be 101 and the reported range 100..110.
    const std::uint64_t cut = footer.row_groups[1].offset + 1;
    Bytes b = read(path);
    b.resize(cut);
    write(path, b);
    // The cut removed the embedded footer too, so the open depends on this sidecar. Its data end
    // equals the new file size, which keeps the sidecar acceptable and leaves the bad range to be
    // found at decode time.
    meta::write_sidecar(ctx(), path, kSidecarKindFull, cut,
        meta::encode_footer(footer.columns, footer.total_rows, footer.row_groups, {}, 0, "", {}));
    SegmentReader cutr = SegmentReader::open(ctx(), path, true);
    EXPECT_EQ(cutr.data_end(), cut);
    try {
        (void)cutr.decode_column(1, 0, false, false);
        ADD_FAILURE();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), fmt::format("segment column range {}..{} exceeds data length {}", cut - 1,
                                           cut - 1 + footer.row_groups[1].chunk_lens[0], cut));
    }
    const std::size_t all[] = {0};
    EXPECT_THROW(cutr.decode_columns_parallel(1, all, false, false), DbError);
    // Group 0 lies wholly before the cut, so it still decodes.
    EXPECT_EQ(cutr.decode_column(0, 0, false, false).scalar(0), ScalarValue::int64(100));
}

// Rewrites the file's footer with `edit` applied to its row groups; the data region stays as it is.
void rewrite_groups(const fs::path& path, const std::function<void(std::vector<RowGroupMeta>&)>& edit) {
    auto [footer, offset] = reader::read_footer(ctx(), path);
    edit(footer.row_groups);
    Bytes b = platform::read_file(path);
    b.resize(offset);
    auto encoded = meta::encode_footer(footer.columns, footer.total_rows, footer.row_groups, {}, 0, "", {});
    b.insert(b.end(), encoded.begin(), encoded.end());
    append_u64(b, offset);
    platform::FileLayer().replace_atomic(path, b);
}

TEST_F(SegmentReaderTest, ChunkLengthPastTheDataEndFailsOnEveryPath) {
    const auto path = write_sample();
    const std::uint64_t data_end = reader::read_footer(ctx(), path).second;
    // The last chunk of group 1 reaches 20 bytes into the footer: inside the file, past the data.
    rewrite_groups(path, [](std::vector<RowGroupMeta>& g) { g[1].chunk_lens[2] += 20; });
    // Guards the premise of the test: with a footer too short to absorb the 20 bytes, the chunk
    // would run past the file, and a check against the file size alone would catch it.
    ASSERT_LT(data_end + 20, fs::file_size(path));
    SegmentReader r = SegmentReader::open(ctx(), path, false);
    const std::size_t all[] = {0, 1, 2};
    const std::uint64_t rows[] = {0};
    const std::vector<std::pair<const char*, std::function<void()>>> paths = {
        {"decode_column", [&] { (void)r.decode_column(1, 2, false, false); }},
        {"read_row_group", [&] { (void)r.read_row_group(1, all, false, false); }},
        {"read_all_columns", [&] { (void)r.read_all_columns(1); }},
        {"verify_column_checksum", [&] { (void)r.verify_column_checksum(1, 2); }},
        {"decode_columns_parallel", [&] { (void)r.decode_columns_parallel(1, all, false, false); }},
        {"read_columns_parallel", [&] { (void)r.read_columns_parallel(1, all, false, false); }},
        {"decode_selected_rows_parallel", [&] { (void)r.decode_selected_rows_parallel(1, all, rows); }},
    };
    for (const auto& [name, read_it] : paths) {
        SCOPED_TRACE(name);
        try {
            read_it();
            ADD_FAILURE() << "read";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            // The limit named in the message has to be the data end, which shows that the reader
            // did not compare with the larger file size.
            EXPECT_NE(e.message().find(fmt::format("exceeds data length {}", data_end)), std::string::npos)
                << e.message();
        }
    }
    EXPECT_EQ(r.decode_column(0, 0, false, false).scalar(0), ScalarValue::int64(100));
}

TEST_F(SegmentReaderTest, FlippedRawChunkByteFailsItsChecksumOnTheScanPaths) {
    // Scattered small integers: bit-packed, and zstd cannot shrink that enough to be stored.
    const auto path = file("raw.dat");
    std::vector<std::int64_t> v(4000);
    // The fixed seed gives the same values on each run. The multiplication wraps modulo 2^64, as
    // unsigned arithmetic allows, and the shift leaves 31 bits, so the values are non-negative and
    // fall in 0..999.
    std::uint64_t x = 12345;
    for (auto& e : v) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        e = static_cast<std::int64_t>((x >> 33) % 1000);
    }
    const std::vector<ColumnDef> one_col = {ColumnDef::make("n", DataType::Int64)};
    // 4000 rows stay below the 16384 per group, so the file has one row group with one chunk.
    auto w = SegmentWriter::create(ctx(), path, one_col, 16384, {}, 1);
    w.append_batch(batch(one_col, {int64s(v)}));
    std::move(w).seal({}, 0);
    auto [footer, offset] = reader::read_footer(ctx(), path);
    Bytes b = read(path);
    // A chunk stored without zstd: a flipped byte there would otherwise decode into wrong values.
    const RowGroupMeta& g = footer.row_groups[0];
    std::uint64_t at = g.offset;
    std::size_t column = 0;
    // Chunks of a group lie back to back, so adding lengths to the group's offset gives the start
    // of the next one. The walk stops at the first chunk that is not a zstd frame, and the assert
    // after it fails the test if there is none.
    while (column < g.chunk_lens.size() && codec::is_zstd_frame(std::span(b).subspan(at, g.chunk_lens[column]))) {
        at += g.chunk_lens[column];
        ++column;
    }
    ASSERT_LT(column, g.chunk_lens.size());
    b[at + g.chunk_lens[column] - 1] ^= 0x01;
    write(path, b);
    const std::string mismatch = fmt::format("segment column checksum mismatch at row group 0 column {}", column);
    const std::size_t one[] = {column};
    const std::uint64_t rows[] = {0, 1};
    for (bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory);
        SegmentReader r = SegmentReader::open(ctx(), path, in_memory);
        // The boolean arguments differ between the first two scans, and the checksum failure must
        // not depend on them.
        const std::vector<std::function<void()>> scans = {
            [&] { (void)r.decode_columns_parallel(0, one, false, false); },
            [&] { (void)r.read_columns_parallel(0, one, true, true); },
            [&] { (void)r.decode_selected_rows_parallel(0, one, rows); },
        };
        for (const auto& scan : scans) {
            try {
                scan();
                ADD_FAILURE() << "scanned";
            } catch (const DbError& e) {
                EXPECT_EQ(e.message(), mismatch);
            }
        }
    }
    // The test can be turned off, for whoever measures without it.
    SegmentReader unchecked = SegmentReader::open(ctx(), path, false, ReaderOptions{.verify_chunk_crc = false});
    // Decoding may succeed with a wrong value or throw another DbError; the one outcome ruled out
    // is the checksum message.
    try {
        (void)unchecked.decode_columns_parallel(0, one, false, false);
    } catch (const DbError& e) {
        EXPECT_NE(e.message(), mismatch);
    }
}

TEST_F(SegmentReaderTest, SidecarIsPreferredWhenItFitsTheFile) {
    const auto path = write_sample();
    auto [footer, offset] = reader::read_footer(ctx(), path);
    const std::uint64_t size = fs::file_size(path);
    // Describes only the first group.
    std::vector<RowGroupMeta> first(footer.row_groups.begin(), footer.row_groups.begin() + 1);
    // This footer lists one group and the embedded one lists two, so the number of groups after
    // the open reveals which footer was used.
    auto f = meta::encode_footer(footer.columns, 3, first, {}, 0, "", {});

    struct Case {
        const char* name;
        std::uint64_t data_end;
        bool sidecar_used;
    };
    // A data end of 31 falls inside the 32-byte header and size + 1 lies one past the file, so
    // both sidecars are turned down and the embedded footer takes over.
    for (Case c : {Case{"fits", offset, true}, Case{"data end 31", 31, false},
                   Case{"beyond the file", size + 1, false}}) {
        SCOPED_TRACE(c.name);
        meta::remove_sidecar(ctx(), path);
        meta::write_sidecar(ctx(), path, kSidecarKindFull, c.data_end, f);
        // The capture must exist before the open, since that is when the fallback is logged.
        common::log::ScopedCapture cap;
        SegmentReader r = SegmentReader::open(ctx(), path, true);
        EXPECT_EQ(r.row_groups().size(), c.sidecar_used ? 1u : 2u);
        EXPECT_EQ(cap.sink().contains("ignoring invalid segment sidecar and falling back to embedded footer"),
                  !c.sidecar_used);
    }
    // A sidecar record that passes its checksum but does not parse ends the open.
    meta::remove_sidecar(ctx(), path);
    // The data end is valid this time, so the fallback above does not apply: contents that cannot
    // be parsed are an error even though the embedded footer is intact.
    meta::write_sidecar(ctx(), path, kSidecarKindFull, offset, Bytes{1, 2, 3, 4});
    EXPECT_NE(open_error(path), "opened");
}

TEST_F(SegmentReaderTest, DecompressChunkRules) {
    // Three bytes are one short of the zstd frame magic, so the chunk counts as not compressed,
    // and the result is empty instead of an error.
    const Bytes short_magic = {0x28, 0xB5, 0x2F};
    EXPECT_FALSE(reader::decompress_chunk(short_magic));
    const Bytes small = codec::zstd_compress(Bytes(1000, 7), 1);
    EXPECT_EQ(reader::decompress_chunk(small), Bytes(1000, 7));
    // One byte over the limit is enough to be refused. The zeros compress to very little, so the
    // limit has to act on the decompressed size.
    const Bytes huge = codec::zstd_compress(Bytes(kMaxDecompressedChunk + 1, 0), 1);
    try {
        (void)reader::decompress_chunk(huge);
        ADD_FAILURE();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message().rfind("zstd decompress error: ", 0), 0u) << e.message();
    }
}

// A 3-row segment whose footer, checksum recomputed, claims far more rows: the open fails before any
// reader sizes a column from the claim.
TEST_F(SegmentReaderTest, FooterClaimingMoreRowsThanARowGroupHoldsFailsTheOpen) {
    const auto path = file("seg_00001.dat");
    {
        auto w = SegmentWriter::create(ctx(), path, {cols_[0]}, kMaxRowGroupRows, {}, 1);
        w.append_batch(batch({cols_[0]}, {int64_range(1, 3)}));
        std::move(w).seal({}, 0);
    }
    auto [footer, offset] = reader::read_footer(ctx(), path);
    Bytes data = read(path);
    data.resize(offset);
    // Starts from the same data region each time, so claims do not pile up. The group's count and
    // the total are set separately, which lets the last case keep 3 true rows and misstate just
    // the total.
    const auto claim = [&](std::uint64_t group_rows, std::uint64_t total) {
        std::vector<RowGroupMeta> groups = footer.row_groups;
        groups[0].row_count = group_rows;
        Bytes b = data;
        append_bytes(b, meta::encode_footer(footer.columns, total, groups, {}, 0, "", {}));
        append_u64(b, offset);
        write(path, b);
    };
    const std::string over = "segment row group 0 claims {} rows, more than the 16384 a row group holds";
    struct Case {
        const char* name;
        std::uint64_t group_rows;
        std::uint64_t total;
        std::string message;
    };
    const Case cases[] = {
        {"2^32 rows", 1ull << 32, 1ull << 32, fmt::format(fmt::runtime(over), 1ull << 32)},
        {"2^40 rows", 1ull << 40, 1ull << 40, fmt::format(fmt::runtime(over), 1ull << 40)},
        {"2^64-1 rows", ~0ull, ~0ull, fmt::format(fmt::runtime(over), ~0ull)},
        {"a total of 2^64-1 over 3 rows", 3, ~0ull,
         "segment row groups hold 3 rows but the footer's total is 18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claim(c.group_rows, c.total);
        for (bool in_memory : {false, true}) {
            // The bound is 64 MiB. Believing 2^32 rows of 8-byte ids would take 32 GiB for one
            // column, so a reader that allocates before checking shows up in largest().
            korvel::test::AllocationProbe probe(std::size_t{64} << 20);
            try {
                SegmentReader r = SegmentReader::open(ctx(), path, in_memory);
                (void)r.read_all_columns(0);
                ADD_FAILURE() << "opened";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Storage);
                EXPECT_EQ(e.message(), c.message);
            }
            EXPECT_LE(probe.largest(), std::size_t{64} << 20);
        }
    }
    // The same rewriting with true counts opens and reads 3 rows, so the failures above come from
    // the claims and not from the rebuilt footer.
    claim(3, 3);
    EXPECT_EQ(SegmentReader::open(ctx(), path, false).read_all_columns(0).num_rows(), 3u);
}

TEST_F(SegmentReaderTest, EmptySegmentHasOneRowGroupStart) {
    const auto path = file("empty.dat");
    // Sealed without a batch. There is one more start than there are groups, so zero groups still
    // give the single start 0.
    SegmentWriter::create(ctx(), path, cols_, 10, {}, 1).seal({}, 0);
    SegmentReader r = SegmentReader::open(ctx(), path, false);
    EXPECT_EQ(r.row_group_starts(), std::vector<std::uint64_t>{0});
    EXPECT_TRUE(r.segment_stats().empty());
}

}  // namespace
}  // namespace korvel::storage::segment
