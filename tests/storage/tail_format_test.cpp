// The tail log: frame layout, the validating scan, the decoder, the header and sequence probes, the
// trailing checksum of records, and hostile logs.

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "sql/execution/wal_helper/row_frame.h"
#include "storage/codec/crc32.h"
#include "support/sweep.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

std::uint64_t le64_at(const Bytes& b, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// A "HOLT" log: 16-byte frame headers without sequence and time.
Bytes legacy_log(const std::vector<std::vector<std::int64_t>>& frames) {
    Bytes out = format::encode_tail_header("p");
    out[0] = 'H';
    for (const auto& f : frames) {
        Bytes payload = sql::execution::wal_helper::encode_row_frame(int64_batch(f));
        Bytes frame(16 + payload.size() + 4);
        const std::uint64_t n = payload.size(), rows = f.size();
        std::memcpy(frame.data(), &n, 8);
        std::memcpy(frame.data() + 8, &rows, 8);
        std::memcpy(frame.data() + 16, payload.data(), payload.size());
        const std::uint32_t crc = codec::crc32(std::span(frame.data(), 16 + payload.size()));
        std::memcpy(frame.data() + 16 + payload.size(), &crc, 4);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

class TailFormat : public TailTable {
  protected:
    fs::path put(const Bytes& bytes) const {
        fs::path p = tails_ / "x.tail";
        write(p, bytes);
        return p;
    }
};

TEST(TailFrame, MatchesTheStoredLayout) {
    const Bytes abc{'a', 'b', 'c'};
    const Bytes frame = format::encode_tail_frame(abc, 1, 7, 0);
    ASSERT_EQ(frame.size(), 39u);
    EXPECT_EQ(le64_at(frame, 0), 3u);
    EXPECT_EQ(le64_at(frame, 8), 1u);
    EXPECT_EQ(le64_at(frame, 16), 7u);
    EXPECT_EQ(le64_at(frame, 24), 0u);
    EXPECT_EQ(Bytes(frame.begin() + 32, frame.end()), (Bytes{0x61, 0x62, 0x63, 0xF4, 0x61, 0xFC, 0x6C}));
    EXPECT_EQ(format::encode_tail_header(""), (Bytes{'V', 'O', 'L', 'T', 0, 0, 0, 0}));
}

TEST(TailFrame, SequencesFollowOneCounterThatOnlyRises) {
    const Bytes a = format::encode_batch_frame(int64_batch({1}));
    const Bytes b = format::encode_batch_frame(int64_batch({2}));
    EXPECT_EQ(le64_at(b, 16), le64_at(a, 16) + 1);
    EXPECT_EQ(le64_at(a, 8), 1u);
    EXPECT_GT(le64_at(a, 24), 0u) << "commit time";
    const std::uint64_t now = format::now_micros();
    format::raise_frame_sequence(now);
    format::raise_frame_sequence(5);  // never lowers
    EXPECT_GT(le64_at(format::encode_batch_frame(int64_batch({3})), 16), now);
}

TEST_F(TailFormat, LogsAreReadAsTheyStand) {
    struct Case {
        std::string name;
        Bytes log;
        bool intact;
        std::uint64_t rows;  // when intact
        std::string decode_error;  // empty: decodes to `ids`
        std::vector<std::int64_t> ids;
        bool has_last_sequence;
    };
    const Bytes three = tail_bytes({{1, 2}, {3}, {4, 5, 6}}, "p");
    Bytes torn = three;
    torn.pop_back();  // the last frame lacks its final checksum byte
    Bytes flipped = three;
    flipped[format::kTailHeaderFixed + 1 + format::kFrameHeaderSize + 3] ^= 0x40;  // a payload byte of frame 1
    Bytes huge = tail_bytes({{1}});
    const Bytes huge_frame(format::kFrameOverhead, 0xFF);  // payload length 2^64 - 1
    huge.insert(huge.end(), huge_frame.begin(), huge_frame.end());
    const std::vector<Case> cases = {
        {"header only", format::encode_tail_header("p"), true, 0, "storage error: durable tail log contains no complete frame", {}, false},
        {"three frames", three, true, 6, "", {1, 2, 3, 4, 5, 6}, true},
        {"torn last frame", torn, true, 3, "", {1, 2, 3}, true},
        {"flipped payload byte in frame 1", flipped, false, 0, "storage error: durable tail log frame checksum mismatch", {}, false},
        {"payload length of 2^64 - 1", huge, true, 1, "", {1}, true},
        {"legacy log", legacy_log({{7}, {8, 9}}), true, 3, "", {7, 8, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [intact, rows] = format::scan_tail_log(c.log);
        EXPECT_EQ(intact, c.intact);
        if (c.intact) {
            EXPECT_EQ(rows, c.rows);
        }
        const fs::path p = put(c.log);
        EXPECT_EQ(api::tail_row_count(ctx(), p), std::pair(c.intact, c.intact ? c.rows : 0));
        EXPECT_EQ(api::tail_last_sequence(ctx(), p).has_value(), c.has_last_sequence);
        if (c.decode_error.empty()) {
            format::DecodedTail d = format::decode_tail_log(ctx(), p, id_columns());
            EXPECT_EQ(ids_of(d.batch), c.ids);
        } else {
            EXPECT_EQ(error_text([&] { format::decode_tail_log(ctx(), p, id_columns()); }), c.decode_error);
        }
    }
}

TEST_F(TailFormat, FramesCarryTheirSequenceTimeAndRows) {
    const Bytes log = tail_bytes({{1, 2}, {3}}, "p");
    const format::DecodedTail d = format::decode_tail_bytes(log, id_columns());
    EXPECT_EQ(d.partition_key, "p");
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[1].sequence, d.frames[0].sequence + 1);
    EXPECT_EQ(d.frames[0].rows, 2u);
    EXPECT_EQ(api::tail_last_sequence(ctx(), put(log)), d.frames[1].sequence);
    const format::DecodedTail legacy = format::decode_tail_bytes(legacy_log({{4}}), id_columns());
    EXPECT_EQ(legacy.frames, (std::vector<format::TailFrameInfo>{{0, 0, 1}}));
    Bytes torn = log;
    torn.resize(torn.size() - 2);
    EXPECT_EQ(api::tail_last_sequence(ctx(), put(torn)), d.frames[0].sequence);
    EXPECT_EQ(api::tail_last_sequence(ctx(), tails_ / "missing.tail"), std::nullopt);
    EXPECT_TRUE(error_text([&] { api::tail_row_count(ctx(), tails_ / "missing.tail"); }).starts_with("I/O error"));
}

TEST_F(TailFormat, BrokenHeadersAreRefused) {
    Bytes long_key = format::encode_tail_header("abcdefghij");
    long_key.resize(12);
    Bytes bad_key = format::encode_tail_header("ab");
    bad_key[8] = 0xFF;
    struct Case {
        std::string name;
        Bytes log;
        std::string decode_error;
        std::optional<std::string> key;  // read_tail_key: a key, none, or (empty optional plus `key_error`)
        std::string key_error;
        bool magic;
    };
    const std::vector<Case> cases = {
        {"three bytes", {'V', 'O', 'L'}, "storage error: unsupported durable tail version", std::nullopt, "", false},
        {"another magic", {'X', 'O', 'L', 'T', 0, 0, 0, 0}, "storage error: unsupported durable tail version", std::nullopt, "", false},
        {"five bytes", {'V', 'O', 'L', 'T', 0}, "storage error: durable tail log is truncated", std::nullopt, "", true},
        {"key longer than the file", long_key, "storage error: invalid durable tail log header", std::nullopt,
         "I/O error: failed to fill whole buffer", true},
        {"key not UTF-8", bad_key, "storage error: invalid durable tail partition key", std::nullopt,
         "storage error: invalid durable tail partition key", true},
        {"empty key", format::encode_tail_header(""), "storage error: durable tail log contains no complete frame", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = put(c.log);
        EXPECT_EQ(error_text([&] { format::decode_tail_log(ctx(), p, id_columns()); }), c.decode_error);
        EXPECT_EQ(format::read_tail_magic(ctx(), p), c.magic);
        if (!c.key_error.empty()) {
            EXPECT_EQ(error_text([&] { format::read_tail_key(ctx(), p); }), c.key_error);
        } else {
            EXPECT_EQ(format::read_tail_key(ctx(), p), c.key);
        }
    }
    EXPECT_TRUE(error_text([&] { format::read_tail_key(ctx(), tails_ / "missing"); }).starts_with("I/O error"));
}

TEST(TailRecordChecksum, IsCheckedAndStripped) {
    Bytes rec{1, 2, 3};
    const std::uint32_t crc = codec::crc32(rec);
    rec.resize(7);
    std::memcpy(rec.data() + 3, &crc, 4);
    EXPECT_EQ(Bytes(format::verify_checksum(rec).begin(), format::verify_checksum(rec).end()), (Bytes{1, 2, 3}));
    Bytes flipped = rec;
    flipped[1] ^= 1;
    EXPECT_EQ(error_text([&] { format::verify_checksum(flipped); }), "storage error: durable tail checksum mismatch");
    EXPECT_EQ(error_text([&] { format::verify_checksum(Bytes{1, 2, 3}); }), "storage error: durable tail record is truncated");
}

TEST(TailLogSweep, HostileLogsGiveCleanErrors) {
    namespace sweep = korvel::test::sweep;
    Bytes log = format::encode_tail_header("part");
    for (int f = 0; f < 3; ++f) {
        Bytes frame = format::encode_batch_frame(int64_batch(range(f * 10, f * 10 + 5)));
        log.insert(log.end(), frame.begin(), frame.end());
    }
    // The key length and the first frame's payload length and row count.
    std::vector<sweep::Seed> seeds = {{"three frames", log, {{.offset = 4, .width = 4}, {.offset = 12, .width = 8}, {.offset = 20, .width = 8}}}};
    sweep::run<DbError>(
        seeds,
        [](std::span<const std::uint8_t> in) {
            format::scan_tail_log(in);
            format::decode_tail_bytes(in, id_columns());
        },
        // Internal errors come from the row-frame decoder behind a frame whose checksum still holds.
        [](const DbError& e) { return e.kind() == ErrorKind::Storage || e.kind() == ErrorKind::Internal; });
}

}  // namespace
}  // namespace korvel::storage::durable_tail
