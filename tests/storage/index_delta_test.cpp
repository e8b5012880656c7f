// The delta file: its bytes, the torn-tail rule, the fold and the three appenders.

#include <cerrno>

#include <gtest/gtest.h>

#include "base/log.h"
#include "index_test_util.h"
#include "platform/fault.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using index_codec::DeltaRecord;
using types::ScalarValue;
namespace log = common::log;

// Checks the unique index delta file at three levels: the bytes an append writes, the records a
// parse returns and the state those records fold into. Tests append through a file layer, read the
// whole file back and parse it, which yields the records and the offset where the last complete
// one ends. That offset, or the length returned by an append, is handed to the next append so that
// torn bytes behind it are cut first; passing nullopt cuts nothing. Injected faults go through a
// second file layer, so setup and checks on the same path stay free of them.
constexpr std::string_view kTornWarning = "unique index delta ends in a torn record; ignoring the trailing bytes";

// Key and values come from the same integer. With a five-character path the record takes 54 bytes
// on disk: 4 for the length, then 50 for type, key, values, path and row.
DeltaRecord::Insert insert_of(std::int64_t v, std::string path, std::uint64_t row) {
    return {int64_key(v), {ScalarValue::int64(v)}, {std::move(path), row}};
}

// The example delta: insert (INT64 7) at (a.dat, 2), withdraw that location, withdraw the key.
const Bytes& example_delta() {
    // A record is a four-byte little-endian body length, a type byte and its fields; the length
    // does not count itself. The bodies here are 0x32 = 50, 0x12 = 18 and 0x13 = 19 bytes, so
    // after the 8-byte magic the records end at 8 + 54 = 62, 62 + 22 = 84 and 84 + 23 = 107.
    // Several tests below use these offsets, so a change to the bytes has to be carried into them.
    static const Bytes bytes = hex(
        "4B 56 49 55 4B 44 32 00"
        "32 00 00 00 | 01 | 0E 00 00 00 | 01 00 00 00 05 01 07 00 00 00 00 00 00 00 |"
        "01 00 00 00 05 01 07 00 00 00 00 00 00 00 | 05 00 00 00 61 2E 64 61 74 | 02 00 00 00 00 00 00 00"
        "12 00 00 00 | 02 | 05 00 00 00 61 2E 64 61 74 | 02 00 00 00 00 00 00 00"
        "13 00 00 00 | 03 | 0E 00 00 00 | 01 00 00 00 05 01 07 00 00 00 00 00 00 00");
    return bytes;
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) {
        if (e.level != log::Level::Warn) continue;
        std::string line = e.message;
        // Fields are appended as " name=value" in logged order, so one string comparison covers
        // both the message and a detail such as " remaining=18".
        for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
        out.push_back(line);
    }
    return out;
}

class DeltaFile : public ScratchDir {
  protected:
    fs::path delta() const { return dir_ / "u.delta.kvi"; }
    // Reads the file again on each call, so a test sees what is on disk now and not a length
    // remembered from an earlier append.
    index_codec::DeltaParse parse() const { return index_codec::parse_delta_file(files_.read_file(delta())); }
    platform::FileLayer files_;
};

TEST_F(DeltaFile, WritesTheExampleAndFoldsItAway) {
    const DeltaRecord::Insert ins = insert_of(7, "a.dat", 2);
    index_codec::append_insert_records_synced(files_, delta(), std::span(&ins, 1), std::nullopt);
    const RowLocation loc{"a.dat", 2};
    // Locations are written before keys, which is what gives the example its order: insert, type
    // 2, type 3.
    const std::uint64_t length =
        index_codec::append_delete_records(files_, delta(), std::span(&loc, 1), std::span(&ins.key, 1), std::nullopt);
    EXPECT_EQ(files_.read_file(delta()), example_delta());
    EXPECT_EQ(length, 107u);

    // Parses the literal bytes instead of the file just written, which holds the reader to the
    // fixed format even if the writer's comparison above fails.
    index_codec::DeltaParse parsed = index_codec::parse_delta_file(example_delta());
    EXPECT_EQ(parsed.end, 107u);
    ASSERT_EQ(parsed.records.size(), 3u);
    const auto& first = std::get<DeltaRecord::Insert>(parsed.records[0].value);
    EXPECT_EQ(first.key, ins.key);
    EXPECT_EQ(first.values, ins.values);
    EXPECT_EQ(first.location, ins.location);
    // The key withdrawal is what empties `inserted`; the location withdrawal before it is only
    // noted. Both stay in the folded state, because they also have to hide matching entries of the
    // base file.
    const index_codec::DeltaState s = index_codec::fold_delta_records(std::move(parsed.records));
    EXPECT_TRUE(s.inserted.empty());
    EXPECT_EQ(s.inserted_count, 0u);
    EXPECT_EQ(s.deleted_locations, (std::unordered_set<RowLocation, RowLocationHash>{loc}));
    EXPECT_EQ(s.deleted_keys, std::unordered_set<EncodedKey>{ins.key});
}

TEST_F(DeltaFile, ParsingRules) {
    const Bytes& ex = example_delta();
    // Magic plus two complete records, 84 bytes. Putting a damaged third record behind it shows
    // that earlier good records do not soften the error.
    const Bytes first_two(ex.begin(), ex.begin() + 8 + 54 + 22);
    struct Case {
        const char* name;
        Bytes image;
        std::string error;  // empty: parses
        std::size_t records = 0;
        std::uint64_t end = 0;
        std::vector<std::string> warned = {};
    };
    // A tail is torn, and only warned about, when the file ends before the length or the body it
    // announces is complete. A record whose bytes are all there but do not decode is an error. For
    // the lost final byte the file has 106 bytes and the last record starts at 84; behind its
    // four-byte length 18 of 19 body bytes remain, hence remaining=18. Three stray bytes do not
    // even fill a length, so that warning carries no count.
    const Case cases[] = {
        {"empty file", {}, "", 0, 0, {}},
        {"magic only", Bytes(ex.begin(), ex.begin() + 8), "", 0, 8, {}},
        {"seven bytes", Bytes(ex.begin(), ex.begin() + 7), std::string(kTruncated)},
        {"another version", concat({bytes_of("KVIUKD3"), Bytes{0}}), "Storage: invalid unique index delta file"},
        {"last record lost its final byte", Bytes(ex.begin(), ex.end() - 1), "", 2, 84,
         {std::string(kTornWarning) + " remaining=18"}},
        {"three stray bytes", concat({ex, hex("01 02 03")}), "", 3, 107, {std::string(kTornWarning)}},
        {"type 4 after valid records", concat({first_two, hex("01 00 00 00 04")}),
         "Storage: invalid unique index delta record type 4"},
        {"zero-length record", concat({first_two, hex("00 00 00 00")}), std::string(kTruncated)},
        {"field past its body", concat({first_two, hex("05 00 00 00 02 05 00 00 00")}), std::string(kTruncated)},
        {"bad text in a record", concat({first_two, hex("0E 00 00 00 02 01 00 00 00 FF 00 00 00 00 00 00 00 00")}),
         "Storage: decode unique index string: invalid utf-8 sequence of 1 bytes from index 0"},
        {"bytes after a body's fields are skipped",
         concat({Bytes(ex.begin(), ex.begin() + 8), hex("13 00 00 00 | 02 | 05 00 00 00 61 2E 64 61 74 |"
                                                        "02 00 00 00 00 00 00 00 | EE")}),
         "", 1, 31, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps one case's torn warning out of the next case's
        // comparison.
        log::ScopedCapture capture;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { index_codec::parse_delta_file(c.image); }), c.error);
            continue;
        }
        const index_codec::DeltaParse p = index_codec::parse_delta_file(c.image);
        EXPECT_EQ(p.records.size(), c.records);
        EXPECT_EQ(p.end, c.end);
        EXPECT_EQ(warnings(capture.sink()), c.warned);
    }
}

TEST_F(DeltaFile, RecordsParseFromAKnownOffset) {
    const Bytes& ex = example_delta();
    // Offset 62 is the end of the insert record. The offset has to be a record boundary, since
    // parsing takes the next four bytes as a length, and no magic is expected there. `end` still
    // counts from the start of the file, not from the offset.
    const index_codec::DeltaParse tail = index_codec::parse_delta_records(ex, 8 + 54);
    ASSERT_EQ(tail.records.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<DeltaRecord::DeleteLocation>(tail.records[0].value));
    EXPECT_EQ(tail.end, 107u);
    // An offset beyond the image is no error: it yields no records, and `end` falls back to the
    // image size.
    const index_codec::DeltaParse past = index_codec::parse_delta_records(ex, 5000);
    EXPECT_TRUE(past.records.empty());
    EXPECT_EQ(past.end, 107u);
}

TEST(DeltaFold, FollowsRecordOrder) {
    const auto ins = [](std::int64_t v, std::uint64_t row) { return DeltaRecord{insert_of(v, "s.dat", row)}; };
    const auto del_key = [](std::int64_t v) { return DeltaRecord{DeltaRecord::DeleteKey{int64_key(v)}}; };
    const auto del_loc = [](std::uint64_t row) { return DeltaRecord{DeltaRecord::DeleteLocation{{"s.dat", row}}}; };
    struct Case {
        const char* name;
        std::vector<DeltaRecord> records;
        std::vector<RowLocation> key1;  // inserted[key 1]; empty: absent
        std::uint64_t count;
        bool key1_deleted;
        std::size_t deleted_locations;
    };
    // A key withdrawal removes what was inserted for that key so far and leaves the key marked for
    // good, so an insert after it makes the key both inserted and deleted. A location withdrawal
    // does not touch `inserted` or its count. In the last case the one insert belongs to key 2, so
    // the count stays 1 while key 1 is marked.
    const Case cases[] = {
        {"nothing", {}, {}, 0, false, 0},
        {"two locations of one key, in order", {ins(1, 4), ins(1, 2)}, {{"s.dat", 4}, {"s.dat", 2}}, 2, false, 0},
        {"a key withdrawn", {ins(1, 4), ins(1, 2), del_key(1)}, {}, 0, true, 0},
        {"a location withdrawn leaves inserted alone", {ins(1, 4), del_loc(4)}, {{"s.dat", 4}}, 1, false, 1},
        {"re-inserted after its withdrawal", {ins(1, 4), del_key(1), ins(1, 9)}, {{"s.dat", 9}}, 1, true, 0},
        {"withdrawing an absent key", {ins(2, 1), del_key(1)}, {}, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const index_codec::DeltaState s = index_codec::fold_delta_records(c.records);
        EXPECT_EQ(s.inserted.locations(int64_key(1)), c.key1);
        EXPECT_EQ(s.inserted_count, c.count);
        EXPECT_EQ(s.deleted_keys.contains(int64_key(1)), c.key1_deleted);
        EXPECT_EQ(s.deleted_locations.size(), c.deleted_locations);
    }
}

TEST_F(DeltaFile, MagicGoesOnlyIntoAMissingOrEmptyFile) {
    // Both lists empty still create the file with its magic.
    EXPECT_EQ(index_codec::append_delete_records(files_, delta(), {}, {}, std::nullopt), 8u);
    EXPECT_EQ(files_.read_file(delta()), Bytes(index_codec::kDeltaMagic.begin(), index_codec::kDeltaMagic.end()));

    // Leaves the file present but with zero bytes, the other state in which an append has to write
    // the magic.
    files_.open(delta(), platform::OpenMode::Truncate);
    const DeltaRecord::Insert ins = insert_of(1, "s.dat", 0);
    // This form hands back the open file and leaves the sync to the caller, unlike the synced one.
    index_codec::DeltaAppend a = index_codec::append_insert_records(files_, delta(), std::span(&ins, 1), std::nullopt);
    a.file.sync_data();
    EXPECT_EQ(a.length, a.file.size());
    // The parse would throw if the append had put its record at offset 0 without the magic.
    EXPECT_EQ(parse().records.size(), 1u);

    // A file holding only a torn record gets no second magic.
    files_.replace_atomic(delta(), hex("05 00"));
    // With nullopt the append trusts whatever the file holds, so the two torn bytes stay in front.
    // A caller that wants them cut has to pass the parsed length.
    index_codec::append_delete_records(files_, delta(), {}, std::span(&ins.key, 1), std::nullopt);
    const Bytes image = files_.read_file(delta());
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 2), hex("05 00"));
    // The key record is 4 bytes of length plus a 19-byte body, 25 bytes in all; a second magic
    // would make it 33.
    EXPECT_EQ(image.size(), 2u + 4 + 19);
}

TEST_F(DeltaFile, AppendingWithTheKnownLengthCutsATornTail) {
    const DeltaRecord::Insert two[] = {insert_of(1, "s.dat", 0), insert_of(2, "s.dat", 1)};
    // 8 + 54 + 54 = 116 bytes, the boundary that the torn record below must not move.
    const std::uint64_t known = index_codec::append_insert_records_synced(files_, delta(), two, std::nullopt);
    // A third record that a crash cut after 30 bytes.
    const DeltaRecord::Insert third = insert_of(3, "s.dat", 2);
    // The third record is written to a file of its own first, so that its real bytes can be cut at
    // a chosen point.
    const fs::path scratch = dir_ / "scratch";
    index_codec::append_insert_records_synced(files_, scratch, std::span(&third, 1), std::nullopt);
    const Bytes whole_third = files_.read_file(scratch);
    {
        platform::File f = files_.open(delta(), platform::OpenMode::Append);
        // Skips the scratch file's magic and takes the 4-byte length with 26 of the 50 body bytes,
        // so the length promises more than the file holds.
        f.write_all(std::span(whole_third).subspan(8, 30));
    }
    {
        log::ScopedCapture capture;
        const index_codec::DeltaParse torn = parse();
        EXPECT_EQ(torn.records.size(), 2u);
        EXPECT_EQ(torn.end, known);
        EXPECT_EQ(warnings(capture.sink()).size(), 1u);
    }

    const DeltaRecord::Insert next = insert_of(4, "s.dat", 3);
    // Passing `known` drops the 30 torn bytes before writing. Without the cut, the new record's
    // first bytes would be taken for the rest of the torn body and everything after it would be
    // misread.
    const std::uint64_t length =
        index_codec::append_insert_records_synced(files_, delta(), std::span(&next, 1), known);
    log::ScopedCapture capture;
    const index_codec::DeltaParse p = parse();
    ASSERT_EQ(p.records.size(), 3u);
    EXPECT_EQ(std::get<DeltaRecord::Insert>(p.records[2].value).key, next.key);
    EXPECT_EQ(p.end, length);
    // Parsed end, returned length and file size must agree; a larger file would mean that part of
    // the torn tail outlived the cut.
    EXPECT_EQ(files_.stat(delta())->size, length);
    EXPECT_TRUE(warnings(capture.sink()).empty());

    // The direct writer cuts the same way; a length shorter than the magic starts the file over.
    {
        platform::File f = files_.open(delta(), platform::OpenMode::Append);
        // Three bytes are fewer than a record length, the shortest kind of torn tail.
        f.write_all(hex("40 00 00"));
    }
    const RowLocation loc{"s.dat", 3};
    EXPECT_EQ(index_codec::append_delete_records(files_, delta(), std::span(&loc, 1), {}, length), length + 4 + 18);
    EXPECT_EQ(parse().records.size(), 4u);
    // A known length of 3 lies inside the magic, so nothing of the old file can be kept. The four
    // records go, and the new file holds a magic and this one record.
    index_codec::append_delete_records(files_, delta(), std::span(&loc, 1), {}, 3);
    EXPECT_EQ(parse().records.size(), 1u);
}

TEST_F(DeltaFile, FailuresAreReportedAndLeaveOnlyATornTail) {
    const DeltaRecord::Insert ins = insert_of(1, "s.dat", 0);
    struct Case {
        const char* name;
        platform::Fault fault;
        bool buffered;
        std::string error;
    };
    const Case cases[] = {
        {"buffer write-out at the end", {platform::FileOp::Write, ENOSPC, "delta"}, true,
         "Storage: unique index delta flush failed: No space left on device"},
        {"data sync of the buffered form", {platform::FileOp::Sync, EIO, "delta"}, true, "Io: Input/output error"},
        {"body of a direct record", {platform::FileOp::Write, ENOSPC, "delta", 1}, false,
         "Io: No space left on device"},
        {"open refused", {platform::FileOp::Open, EACCES, "delta"}, false, "Io: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a file with exactly one good record, written through the plain
        // layer, so the fault can only hit the append under test.
        fs::remove(delta());
        const std::uint64_t known = index_codec::append_insert_records_synced(files_, delta(), std::span(&ins, 1), std::nullopt);
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        const platform::FileLayer faulty(faults);
        EXPECT_EQ(error_of([&] {
                      if (c.buffered) {
                          index_codec::append_insert_records_synced(faulty, delta(), std::span(&ins, 1), known);
                      } else {
                          index_codec::append_delete_records(faulty, delta(), {}, std::span(&ins.key, 1), known);
                      }
                  }),
                  c.error);
        log::ScopedCapture capture;
        const index_codec::DeltaParse p = parse();
        // How much of the failed append reached the file differs by case: a refused open adds
        // nothing, while a failed sync may leave a whole second record. The test therefore fixes
        // only the lower bounds, that the first record survives and that the valid end never falls
        // below `known`.
        EXPECT_GE(p.records.size(), 1u);
        EXPECT_EQ(p.end >= known, true);
        // The next append with the parsed length is whole again.
        index_codec::append_insert_records_synced(files_, delta(), std::span(&ins, 1), p.end);
        // Exactly one more record than before shows that the torn bytes were cut and did not
        // swallow the new record.
        EXPECT_EQ(parse().records.size(), p.records.size() + 1);
    }
}

TEST_F(DeltaFile, SyncedAppendsSyncTheDirectoryOfAFileTheyCreate) {
    const DeltaRecord::Insert ins = insert_of(1, "s.dat", 0);
    struct Case {
        const char* name;
        bool exists;
        bool buffered;
    };
    for (const Case& c : {Case{"new file, buffered", false, true}, Case{"new file, direct", false, false},
                          Case{"existing file, buffered", true, true}, Case{"existing file, direct", true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(delta());
        std::optional<std::uint64_t> known;
        // The existing file is just the 8-byte magic, so `known` is 8; for a new file it stays
        // nullopt.
        if (c.exists) known = index_codec::append_delete_records(files_, delta(), {}, {}, std::nullopt);
        auto faults = std::make_shared<platform::FaultInjector>();
        // No path filter here: any directory sync made through the faulty layer trips it.
        faults->add({platform::FileOp::SyncDir, EIO});
        const platform::FileLayer faulty(faults);
        const std::string error = error_of([&] {
            if (c.buffered) {
                index_codec::append_insert_records_synced(faulty, delta(), std::span(&ins, 1), known);
            } else {
                index_codec::append_delete_records(faulty, delta(), {}, std::span(&ins.key, 1), known);
            }
        });
        // Only a name this append made has to be made durable; a failure to do so is the append's failure.
        EXPECT_EQ(error, c.exists ? "no error" : "Io: Input/output error");
        // The error text alone would not show a directory sync whose failure was swallowed, so the
        // count also proves that existing files cause none.
        EXPECT_EQ(faults->injected(), c.exists ? 0u : 1u);
    }
}

TEST_F(DeltaFile, LargeBatchesCrossTheWriteBuffer) {
    std::vector<DeltaRecord::Insert> batch;
    // Each record takes 70 bytes with this 21-character path, so the file comes to 8 + 30000 * 70
    // = 2100008 bytes.
    for (int i = 0; i < 30000; ++i) batch.push_back(insert_of(i, "db/t/seg_00000001.dat", static_cast<std::uint64_t>(i)));
    const std::uint64_t length = index_codec::append_insert_records_synced(files_, delta(), batch, std::nullopt);
    EXPECT_GT(length, index_codec::kDeltaWriteBuffer);
    const index_codec::DeltaParse p = parse();
    ASSERT_EQ(p.records.size(), batch.size());
    // The last record decodes correctly only if no bytes were lost, repeated or reordered at a
    // buffer boundary before it.
    EXPECT_EQ(std::get<DeltaRecord::Insert>(p.records.back().value).location, batch.back().location);
    EXPECT_EQ(index_codec::fold_delta_records(p.records).inserted_count, batch.size());
}

}  // namespace
}  // namespace korvel::storage::index
