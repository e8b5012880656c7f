// The tail log: frame layout, the validating scan, the decoder, the header and sequence probes, the
// trailing checksum of records, and hostile logs.

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "storage/durable_tail/row_frame.h"
#include "storage/codec/crc32.h"
#include "support/sweep.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

// memcpy allows any offset, aligned or not. Nothing checks the bounds, so the caller must make
// sure that at + 8 does not pass the end of the buffer.
std::uint64_t le64_at(const Bytes& b, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// A "HOLT" log: 16-byte frame headers without sequence and time.
Bytes legacy_log(const std::vector<std::vector<std::int64_t>>& frames) {
    // Takes the current header with key "p" and changes its first letter, so "VOLT" becomes
    // "HOLT"; the key length and the key stay as they are.
    Bytes out = format::encode_tail_header("p");
    out[0] = 'H';
    for (const auto& f : frames) {
        Bytes payload = storage::durable_tail::row_frame::encode_row_frame(int64_batch(f));
        // 16 bytes of header, the payload and 4 bytes of CRC. The header holds the payload length
        // at 0 and the row count at 8; a current frame has 32 bytes here.
        Bytes frame(16 + payload.size() + 4);
        const std::uint64_t n = payload.size(), rows = f.size();
        std::memcpy(frame.data(), &n, 8);
        std::memcpy(frame.data() + 8, &rows, 8);
        std::memcpy(frame.data() + 16, payload.data(), payload.size());
        // The CRC covers the header as well as the payload, so a changed length or row count is
        // noticed too.
        const std::uint32_t crc = codec::crc32(std::span(frame.data(), 16 + payload.size()));
        std::memcpy(frame.data() + 16 + payload.size(), &crc, 4);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// Writes the log under test to one fixed path in the tail directory. A later put replaces the
// earlier log, so the returned path is good for the latest one only.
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
    // The payload need not be a row frame here: the encoder wraps any bytes. 32 bytes of header, 3
    // of payload and 4 of CRC make the 39 expected below, with length, rows, sequence and time at
    // 0, 8, 16 and 24.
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
    // Holds only while nothing else in the process draws a sequence between the two calls above.
    EXPECT_EQ(le64_at(b, 16), le64_at(a, 16) + 1);
    EXPECT_EQ(le64_at(a, 8), 1u);
    EXPECT_GT(le64_at(a, 24), 0u) << "commit time";
    const std::uint64_t now = format::now_micros();
    // Lifts the counter to the current time in microseconds. The call with 5 that follows must
    // change nothing, so the next frame still gets a number above `now`.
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
    // Header 8, key 1 and frame header 32 put this at byte 44, the fourth payload byte of the
    // first frame. Two whole frames stand behind it, so this is damage and not a torn end.
    flipped[format::kTailHeaderFixed + 1 + format::kFrameHeaderSize + 3] ^= 0x40;  // a payload byte of frame 1
    Bytes huge = tail_bytes({{1}});
    // 36 bytes of 0xFF, just enough for a frame's header and CRC. Adding the 36 to a length of
    // 2^64 - 1 would wrap round to 35, so the bound has to be tested without that sum.
    const Bytes huge_frame(format::kFrameOverhead, 0xFF);  // payload length 2^64 - 1
    huge.insert(huge.end(), huge_frame.begin(), huge_frame.end());
    // Torn ends count as intact and give the rows before them; damage in front of whole frames
    // does not. The legacy log is intact with 3 rows but has no last sequence, since its frames do
    // not store one.
    const std::vector<Case> cases = {
        {"header only", format::encode_tail_header("p"), true, 0, "", {}, false},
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
            // The count is compared only for an intact log, because the table gives no meaning to
            // the scan's rows otherwise.
            EXPECT_EQ(rows, c.rows);
        }
        const fs::path p = put(c.log);
        // Unlike the raw scan, this query has a fixed answer for a damaged log: false with 0 rows,
        // so no partial count can be taken for a durable one.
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

// Where each frame of a log starts.
std::vector<std::size_t> frame_starts(const Bytes& log) {
    // Walks by the stored lengths alone and checks no CRC, so it is meant for logs the test built
    // itself. The key length at offset 4 tells where the first frame starts.
    std::uint32_t key = 0;
    std::memcpy(&key, log.data() + 4, 4);
    std::vector<std::size_t> out;
    // A frame needs at least 36 bytes, so the walk ends when fewer are left. With key "p" it
    // starts at 9, and a payload of n bytes moves it on by 36 + n.
    for (std::size_t p = format::kTailHeaderFixed + key; p + format::kFrameOverhead <= log.size();) {
        out.push_back(p);
        p += format::kFrameOverhead + le64_at(log, p);
    }
    return out;
}

// Joins frames that were encoded beforehand, which lets a test choose their sequences and row
// counts freely, even false ones.
Bytes with_frames(std::vector<Bytes> frames) {
    Bytes out = format::encode_tail_header("p");
    for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

Bytes payload_of(const std::vector<std::int64_t>& ids) {
    return storage::durable_tail::row_frame::encode_compressed_payload(int64_batch(ids));
}

TEST_F(TailFormat, OnlyWhatCanBeNothingButATearIsCut) {
    const Bytes three = tail_bytes({{1, 2}, {3}, {4, 5, 6}}, "p");
    const std::vector<std::size_t> at = frame_starts(three);
    ASSERT_EQ(at.size(), 3u);
    // Changes a fresh copy, so the cases stay independent and the offsets in `at` hold for each of
    // them.
    auto changed = [&](auto&& change) {
        Bytes b = three;
        change(b);
        return b;
    };
    struct Case {
        std::string name;
        Bytes log;
        format::TailFault fault;
        std::size_t fault_offset;
        std::uint64_t rows;          // when intact
        std::size_t complete_end;    // when intact
        std::string decode_error;    // empty: decodes to every row of the whole frames
    };
    // What stays behind the fault decides. Cut to at[2] + 40, the last frame has its header and 8
    // payload bytes and is dropped as torn. With its bytes all there and only the length damaged
    // it is reported: flipping bit 0 of length byte 5 adds or takes 2^40.
    const std::vector<Case> cases = {
        {"last frame torn", changed([](Bytes& b) { b.pop_back(); }), format::TailFault::None, 0, 3, at[2], ""},
        {"64 zero bytes behind the last frame", changed([](Bytes& b) { b.resize(b.size() + 64, 0); }),
         format::TailFault::None, 0, 6, three.size(), ""},
        {"20 zero bytes behind the last frame", changed([](Bytes& b) { b.resize(b.size() + 20, 0); }),
         format::TailFault::None, 0, 6, three.size(), ""},
        {"a length past the end torn behind", changed([&](Bytes& b) { b.resize(at[2] + 40); }), format::TailFault::None, 0,
         3, at[2], ""},
        // One flipped bit: read as a tear it would take the whole frames behind it away.
        {"middle frame's length past the end", changed([&](Bytes& b) { b[at[1] + 5] ^= 0x01; }),
         format::TailFault::LengthPastEnd, at[1], 0, 0, "storage error: durable tail log frame length runs past the end of the file"},
        {"last frame's length past the end", changed([&](Bytes& b) { b[at[2] + 6] ^= 0x10; }),
         format::TailFault::LengthPastEnd, at[2], 0, 0, "storage error: durable tail log frame length runs past the end of the file"},
        {"first frame's length one too long", changed([&](Bytes& b) { b[at[0]] += 1; }), format::TailFault::Checksum,
         at[0], 0, 0, "storage error: durable tail log frame checksum mismatch"},
        {"zeros, then a byte", changed([](Bytes& b) {
             // 64 zeros are more than the 36 bytes of an empty frame, so a whole header can be
             // read there. Left all zero they would be cut; the 1 in the last byte turns them into
             // a fault at the old end of the log.
             b.resize(b.size() + 64, 0);
             b.back() = 1;
         }),
         format::TailFault::Checksum, three.size(), 0, 0, "storage error: durable tail log frame checksum mismatch"},
        // A power loss kept a later block of the unsynced appends and not the one before it.
        {"zeros to a sector boundary, then a whole frame", changed([&](Bytes& b) {
             // The last frame has to be copied before the resize below drops it, as it is put back
             // behind the gap.
             const Bytes last(b.begin() + static_cast<std::ptrdiff_t>(at[2]), b.end());
             b.resize(at[2]);
             // Leaves at least one full zeroed sector. Were at[2] 200, the zeros would run from
             // 200 to 1024 and the frame would follow at 1024, on a sector boundary.
             b.resize((at[2] / 512 + 2) * 512, 0);
             b.insert(b.end(), last.begin(), last.end());
         }),
         format::TailFault::None, 0, 3, at[2], ""},
        {"a frame with a zeroed sector inside, then a whole frame", changed([&](Bytes& b) {
             const Bytes last(b.begin() + static_cast<std::ptrdiff_t>(at[2]), b.end());
             // Growing keeps the old frame bytes and fills the rest with 0x5A, so what follows the
             // frame header is neither zero nor a valid frame.
             b.resize(at[2] + 8 + 1200, 0x5A);
             // The two bytes give a length of 0x0480, or 1152. With its 36 bytes of overhead the
             // frame spans 1188 of the 1208 bytes, so it passes the bound and has to be judged by
             // its content.
             b[at[2]] = 0x80;  // a length that covers what follows
             b[at[2] + 1] = 0x04;
             // Zeroes the first full sector behind at[2]. It ends at most 1024 bytes after at[2],
             // so it lies wholly inside the 1188 bytes the length claims.
             std::fill(b.begin() + static_cast<std::ptrdiff_t>((at[2] / 512 + 1) * 512),
                       b.begin() + static_cast<std::ptrdiff_t>((at[2] / 512 + 2) * 512), 0);
             b.insert(b.end(), last.begin(), last.end());
         }),
         format::TailFault::None, 0, 3, at[2], ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const format::TailScan scan = format::scan_frames(c.log);
        EXPECT_EQ(scan.fault, c.fault);
        EXPECT_EQ(scan.intact, c.fault == format::TailFault::None);
        // An intact scan is judged by its rows and by where the whole frames end, the point a
        // writer would cut to; a failed one by where the frame at fault starts.
        if (scan.intact) {
            EXPECT_EQ(scan.rows, c.rows);
            EXPECT_EQ(scan.complete_end, c.complete_end);
        } else {
            EXPECT_EQ(scan.fault_offset, c.fault_offset);
        }
        if (c.decode_error.empty()) {
            // Decoding must yield as many rows as the scan promised, so both have to stop at the
            // same frame.
            EXPECT_EQ(ids_of(format::decode_tail_bytes(c.log, id_columns()).batch).size(), c.rows);
        } else {
            EXPECT_EQ(error_text([&] { format::decode_tail_bytes(c.log, id_columns()); }), c.decode_error);
        }
    }
    const Bytes legacy = legacy_log({{7}, {8, 9}});
    Bytes legacy_zeros = legacy;
    // Zeros behind the last frame are cut from a legacy log as well, although its frame headers
    // are only 16 bytes long: the 1 + 2 rows remain.
    legacy_zeros.resize(legacy.size() + 64, 0);
    EXPECT_EQ(format::scan_tail_log(legacy_zeros), std::pair(true, std::uint64_t{3}));
}

TEST_F(TailFormat, FramesAreCheckedByTheirContent) {
    // The distance of 1000 leaves room for seq - 5 below without dropping under zero.
    const std::uint64_t seq = format::next_frame_sequence() + 1000;
    const Bytes good = format::encode_tail_frame(payload_of({1, 2, 3}), 3, seq, 1);
    struct Case {
        std::string name;
        Bytes log;
        format::TailFault fault;
        std::string decode_error;
    };
    // The encoder computes the CRC over whatever header it is given, so these frames all pass the
    // checksum, and just the comparison with the payload or with the frame before can reject them.
    // A lower sequence is accepted; the same one twice in a row is not.
    const std::vector<Case> cases = {
        // Summed without decoding, a false count vouched for rows that were never written.
        {"header claims 2^64 - 1 rows of 3", with_frames({format::encode_tail_frame(payload_of({1, 2, 3}), ~0ull, seq, 1)}),
         format::TailFault::RowCount, "storage error: durable tail log frame row count differs from its payload"},
        {"header claims 4 rows of 3", with_frames({good, format::encode_tail_frame(payload_of({4, 5, 6}), 4, seq + 1, 1)}),
         format::TailFault::RowCount, "storage error: durable tail log frame row count differs from its payload"},
        {"a frame repeats the sequence before it", with_frames({good, format::encode_tail_frame(payload_of({4}), 1, seq, 1)}),
         format::TailFault::RepeatedSequence, "storage error: durable tail log frame repeats the sequence before it"},
        {"a payload that is no row frame", with_frames({good, format::encode_tail_frame(Bytes{'a', 'b', 'c'}, 1, seq + 1, 1)}),
         format::TailFault::Payload, "storage error: WAL data too short"},
        {"sequences may fall, only not repeat", with_frames({good, format::encode_tail_frame(payload_of({4}), 1, seq - 5, 1)}),
         format::TailFault::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const format::TailScan scan = format::scan_frames(c.log);
        EXPECT_EQ(scan.fault, c.fault);
        EXPECT_EQ(scan.intact, c.fault == format::TailFault::None);
        if (c.decode_error.empty()) {
            EXPECT_EQ(ids_of(format::decode_tail_bytes(c.log, id_columns()).batch), (std::vector<std::int64_t>{1, 2, 3, 4}));
        } else {
            EXPECT_EQ(error_text([&] { format::decode_tail_bytes(c.log, id_columns()); }), c.decode_error);
        }
    }
    // The same frame twice repeats its sequence at once. The second copy starts at 8 + 1 +
    // good.size(), which is the offset the message must name.
    const fs::path p = put(with_frames({good, good}));
    const format::TailScan scan = format::scan_frames(read(p));
    EXPECT_EQ(format::corrupt_tail(p, scan).display(),
              "storage error: unsupported or corrupt durable tail version: " + p.string() +
                  ": the frame repeats the sequence of the frame before it (frame at offset " +
                  std::to_string(format::kTailHeaderFixed + 1 + good.size()) + ")");
    // The first frame is whole and valid, yet none of its rows are counted once the log has a
    // fault.
    EXPECT_EQ(api::tail_row_count(ctx(), p), std::pair(false, std::uint64_t{0}));
}

TEST_F(TailFormat, ColumnsStoredAsAnotherTypeNameTheTail) {
    const fs::path p = put(tail_bytes({{1, 2}}, "p"));
    // The log stores the ids as INT64. A schema that says otherwise must be refused with the path
    // and the column, not met by converting the values.
    const std::vector<ColumnDef> floats = {ColumnDef::make("id", DataType::Float64)};
    EXPECT_EQ(error_text([&] { format::decode_tail_log(ctx(), p, floats); }),
              "storage error: WAL column type mismatch in " + p.string() +
                  ": column 0 ('id') is stored as INT64, the schema has FLOAT64");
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
    // Legacy frames carry neither sequence nor time, so both read as 0 and the row count is the
    // one real value.
    EXPECT_EQ(legacy.frames, (std::vector<format::TailFrameInfo>{{0, 0, 1}}));
    Bytes torn = log;
    // Two bytes off the end break the CRC of the second frame, so the last sequence falls back to
    // that of the first.
    torn.resize(torn.size() - 2);
    EXPECT_EQ(api::tail_last_sequence(ctx(), put(torn)), d.frames[0].sequence);
    // A missing file has no last sequence, which is a plain answer, while asking for its row count
    // is an I/O error: a caller must not read absence as zero rows.
    EXPECT_EQ(api::tail_last_sequence(ctx(), tails_ / "missing.tail"), std::nullopt);
    EXPECT_TRUE(error_text([&] { api::tail_row_count(ctx(), tails_ / "missing.tail"); }).starts_with("I/O error"));
}

TEST_F(TailFormat, BrokenHeadersAreRefused) {
    Bytes long_key = format::encode_tail_header("abcdefghij");
    // The header still claims 10 key bytes, but 12 - 8 = 4 are left.
    long_key.resize(12);
    Bytes bad_key = format::encode_tail_header("ab");
    // Byte 8 is the first of the key, and 0xFF cannot occur in UTF-8.
    bad_key[8] = 0xFF;
    struct Case {
        std::string name;
        Bytes log;
        std::string decode_error;
        std::optional<std::string> key;  // read_tail_key: a key, none, or (empty optional plus `key_error`)
        std::string key_error;
        bool magic;
    };
    // The three readers look at different amounts of the header. With five bytes the magic is
    // accepted, the key reader answers none and the decoder throws. An empty key is a value of its
    // own and must not come back as none.
    const std::vector<Case> cases = {
        {"three bytes", {'V', 'O', 'L'}, "storage error: unsupported durable tail version", std::nullopt, "", false},
        {"another magic", {'X', 'O', 'L', 'T', 0, 0, 0, 0}, "storage error: unsupported durable tail version", std::nullopt, "", false},
        {"five bytes", {'V', 'O', 'L', 'T', 0}, "storage error: durable tail log is truncated", std::nullopt, "", true},
        {"key longer than the file", long_key, "storage error: invalid durable tail log header", std::nullopt,
         "I/O error: failed to fill whole buffer", true},
        {"key not UTF-8", bad_key, "storage error: invalid durable tail partition key", std::nullopt,
         "storage error: invalid durable tail partition key", true},
        {"empty key", format::encode_tail_header(""), "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = put(c.log);
        if (c.decode_error.empty()) {
            EXPECT_EQ(format::decode_tail_log(ctx(), p, id_columns()).batch.num_rows(), 0u);
        } else {
            EXPECT_EQ(error_text([&] { format::decode_tail_log(ctx(), p, id_columns()); }), c.decode_error);
        }
        EXPECT_EQ(format::read_tail_magic(ctx(), p), c.magic);
        // The key reader either throws or returns an optional, so a case with a `key_error` is not
        // compared with `key`.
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
    // begin and end come from two separate calls, so the result has to be a view into `rec`; two
    // copies would give iterators into different buffers.
    EXPECT_EQ(Bytes(format::verify_checksum(rec).begin(), format::verify_checksum(rec).end()), (Bytes{1, 2, 3}));
    Bytes flipped = rec;
    flipped[1] ^= 1;
    EXPECT_EQ(error_text([&] { format::verify_checksum(flipped); }), "storage error: durable tail checksum mismatch");
    // Three bytes cannot hold the 4-byte CRC, so the size is checked before the stored sum is
    // read.
    EXPECT_EQ(error_text([&] { format::verify_checksum(Bytes{1, 2, 3}); }), "storage error: durable tail record is truncated");
}

TEST(TailLogSweep, HostileLogsGiveCleanErrors) {
    namespace sweep = korvel::test::sweep;
    // The key of 4 bytes makes the header 12 long. That puts the first frame's payload length at
    // 12 and its row count at 20, the offsets marked in the seed.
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
            // Scan and decoder get the same bytes, as they are separate entry points and both must
            // answer a broken log with nothing worse than a Storage error.
            format::scan_tail_log(in);
            format::decode_tail_bytes(in, id_columns());
        },
        // Stored bytes that do not parse, the row-frame decoder's behind a frame whose checksum holds too.
        [](const DbError& e) { return e.kind() == ErrorKind::Storage; });
}

}  // namespace
}  // namespace korvel::storage::durable_tail
