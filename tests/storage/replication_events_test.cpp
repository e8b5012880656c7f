// The replication event body and the REPL_EVENT payload: the byte layout, the round trip of every kind, and
// the decoder's refusals of short, unknown or hostile bodies.

#include "storage/replication/events.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/alloc_probe.h"

namespace korvel::storage::replication {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ids made from different values of b differ in their other bytes, while index 6 is fixed at 0x40
// whatever b is.
segment::MemtableId id_of(std::uint8_t b) {
    segment::MemtableId id{};
    id.fill(b);
    id[6] = 0x40;
    return id;
}

// Hands back the refusal's message so that the cases can compare text. A body that decodes yields
// "<decoded>", which matches no expected message, and an exception other than DbError passes
// through and fails the test.
std::string decode_error(const Bytes& body) {
    try {
        (void)ReplicationEvent::decode(body);
    } catch (const DbError& e) {
        // The kind is checked here so that each refusal below has to be a Storage error, whatever
        // its message says.
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        return e.message();
    }
    return "<decoded>";
}

// Low byte first: 1000000, which is 0x000F4240, becomes 40 42 0F 00.
void append_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A u32 byte count and then the raw bytes, with no terminator: "d" becomes 01 00 00 00 64. The
// bytes are not checked, which lets the refusal cases write names that are not UTF-8.
void append_string(Bytes& b, std::string_view s) {
    append_u32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

TEST(ReplicationEventCodec, WritesTheDocumentedBytes) {
    const ReplicationEvent removed{SegmentsRemovedEvent{"d", "t", {"s"}}};
    // Tag 5 takes two bytes, "d" and "t" five each, the count of one four, and "s" five: 2 + 5 + 5
    // + 4 + 5 = 21 bytes.
    const Bytes body{0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x01, 0x00, 0x00, 0x00, 0x74,
                     0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x73};
    EXPECT_EQ(removed.encode(), body);
    // The sequence number 7 takes eight bytes and the body's length four; 0x15 is the 21 bytes
    // counted above.
    Bytes payload{0x07, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0};
    payload.insert(payload.end(), body.begin(), body.end());
    EXPECT_EQ(encode_repl_event(7, removed), payload);
    EXPECT_EQ(ReplicationEvent::decode(body), removed);

    EXPECT_EQ((ReplicationEvent{UserStoreEvent{{'{', '}'}}}.encode()), (Bytes{0x07, 0x00, 0x02, 0, 0, 0, 0x7B, 0x7D}));
}

// A TTL purge's removal and a compaction's replacement are two kinds: each comes back as itself.
TEST(ReplicationEventCodec, EveryKindRoundTrips) {
    const Bytes frames{1, 2, 3, 4, 5};
    const std::vector<ReplicationEvent> events = {
        {TailAppendEvent{"db", "t", "p1", frames, id_of(1), 5, 9}},
        {TailAppendEvent{}},
        {segment::SegmentEvent{"db", "t", "seg_00001.dat", SegmentUpdateKind::kNamedSegment, {id_of(1), id_of(2)}}},
        {segment::SegmentEvent{"db", "t", "p1_0003.dat", SegmentUpdateKind::kActiveSegment, {}}},
        {segment::DeleteBitmapEvent{"db", "t", "seg_00002.dat", {0xFF, 0x01}, 77}},
        {segment::SegmentReplacementEvent{"db", "t", {"seg_00009.dat"}, {"seg_00001.dat", "seg_00002.dat"}}},
        {segment::SegmentReplacementEvent{"db", "t", {}, {"seg_00001.dat"}}},
        {SegmentsRemovedEvent{"db", "t", {"p202402_0001.dat", "p202402_0002.dat"}}},
        {SegmentsRemovedEvent{"", "", {}}},
        {CatalogEvent{"sales", {'{', '}'}}},
        {CatalogEvent{"gone", {}}},
        {UserStoreEvent{{}}},
        {TailSidecarEvent{"db", "t", id_of(3), 1, 123456789, {9, 8, 7}}},
        {TailSidecarEvent{"db", "t", id_of(4), 0, 1, {}}},
    };
    for (const ReplicationEvent& e : events) {
        SCOPED_TRACE(e.tag());
        const Bytes body = e.encode();
        const ReplicationEvent back = ReplicationEvent::decode(body);
        EXPECT_EQ(back, e);
        EXPECT_EQ(back.tag(), e.tag());
        EXPECT_EQ(back.encode(), body);
        // Bytes after the last field are ignored, so a body with two extra bytes must still decode
        // to the same event.
        Bytes longer = body;
        longer.insert(longer.end(), {0xAA, 0xBB});
        EXPECT_EQ(ReplicationEvent::decode(longer), e);
    }
}

TEST(ReplicationEventCodec, RefusesBodiesWithTheFieldThatFailed) {
    // The four frame bytes end the body, right after their u32 length. Dropping one byte therefore
    // cuts the frames, and dropping six leaves only two of the length's four bytes.
    const Bytes tail = ReplicationEvent{TailAppendEvent{"d", "t", "", {1, 2, 3, 4}, id_of(1), 1, 1}}.encode();
    // tag, "d", "t", "", the id: first_lsn starts here.
    const std::size_t first_lsn = 2 + 5 + 5 + 4 + 16;
    Bytes bad_kind = ReplicationEvent{segment::SegmentEvent{"d", "t", "s", 1, {}}}.encode();
    // 2 + 5 + 5 + 5 = 17 skips the tag and three one-letter strings, which lands on the kind byte.
    bad_kind[2 + 5 + 5 + 5] = 2;
    Bytes million_ids{0x02, 0x00};
    append_string(million_ids, "d");
    append_string(million_ids, "t");
    append_string(million_ids, "s");
    million_ids.push_back(1);
    // The count claims a million ids, but the 32 bytes after it fill only two of sixteen bytes
    // each, so reading the third fails.
    append_u32(million_ids, 1000000);
    million_ids.insert(million_ids.end(), 32, 0x11);
    Bytes bad_name{0x05, 0x00};
    append_string(bad_name, "d");
    append_string(bad_name, "t");
    append_u32(bad_name, 1);
    append_string(bad_name, "\xFF");
    Bytes bad_db{0x06, 0x00};
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent. The zero length after it
    // completes the body, so only the text can be refused.
    append_string(bad_db, "\xC3");
    append_u32(bad_db, 0);
    Bytes auth_short{0x07, 0x00, 0x0A, 0x00, 0x00, 0x00, '{', '}'};

    struct Case {
        const char* name;
        Bytes body;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "replication event truncated while reading tag"},
        {"one byte", {0x05}, "replication event truncated while reading tag"},
        {"tag 0", {0x00, 0x00}, "unknown replication event tag 0"},
        {"tag 9", {0x09, 0x00}, "unknown replication event tag 9"},
        {"kind 2", bad_kind, "unknown replication segment-update kind tag 2"},
        {"a million ids, two carried", million_ids, "replication event truncated while reading memtable id"},
        {"cut in first_lsn", Bytes(tail.begin(), tail.begin() + first_lsn + 3),
         "replication event truncated while reading u64"},
        {"cut in the frames", Bytes(tail.begin(), tail.end() - 1), "replication event truncated while reading frames"},
        {"cut in the frames' length", Bytes(tail.begin(), tail.end() - 6), "replication event truncated while reading u32"},
        {"cut in the db", Bytes(tail.begin(), tail.begin() + 6), "replication event truncated while reading db"},
        {"name not UTF-8", bad_name, "invalid UTF-8 in names"},
        {"db not UTF-8", bad_db, "invalid UTF-8 in db"},
        {"auth of 5 bytes", {0x07, 0x00, 0x02, 0x00, 0x00}, "replication event truncated while reading u32"},
        {"auth declaring 10, carrying 2", auth_short, "replication event truncated while reading auth json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.body), c.error);
    }
}

// A hostile count reserves no more than 4096 elements before they are read.
TEST(ReplicationEventCodec, ACountIsNeverTrustedForTheReservation) {
    // Reserving for the claimed count would ask for a million ids of sixteen bytes, about 16 MB,
    // before the first one is read.
    Bytes ids{0x02, 0x00};
    append_string(ids, "d");
    append_string(ids, "t");
    append_string(ids, "s");
    ids.push_back(1);
    append_u32(ids, 1000000);
    ids.insert(ids.end(), 32, 0x11);
    Bytes names{0x05, 0x00};
    append_string(names, "d");
    append_string(names, "t");
    append_u32(names, 0xFFFFFFFF);
    append_string(names, "a");
    for (const Bytes& body : {ids, names}) {
        test::AllocationProbe probe(1u << 20);
        EXPECT_NE(decode_error(body), "<decoded>");
        // The refusal alone would not prove the point, so the largest single allocation made on
        // the way to it is measured too.
        EXPECT_LE(probe.largest(), event_reader::kMaxListReserve * sizeof(std::string));
        EXPECT_EQ(probe.refused(), 0u);
    }
}

}  // namespace
}  // namespace korvel::storage::replication
