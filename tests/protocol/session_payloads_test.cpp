// The LOGIN and replication payloads: the bytes the client and the standby write are the ones the handler
// reads back, and the layout is pinned so that a change to it shows.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "protocol/login.h"
#include "protocol/replication.h"
#include "protocol/wire_test_support.h"

namespace korvel::protocol {
namespace {

using test::to_hex;

TEST(LoginPayloadTest, RoundTripsWithItsFixedLayout) {
    const std::vector<std::uint8_t> bytes = login::encode_login(
        {.user = "u", .password = "pw", .database = "", .tz_offset_hours = -2, .streaming_results = true});
    // The three texts each have a 4-byte length, so the empty database is four zero bytes. The
    // last five are the capabilities: the offset as a little-endian signed 32-bit number, -2 being
    // FEFFFFFF, and one byte for streaming.
    EXPECT_EQ(to_hex(bytes), "0100000075" "020000007077" "00000000" "FEFFFFFF" "01");
    const login::LoginRequest back = login::decode_login(bytes);
    EXPECT_EQ(back.user, "u");
    EXPECT_EQ(back.password, "pw");
    EXPECT_EQ(back.database, "");
    EXPECT_EQ(back.tz_offset_hours, -2);
    EXPECT_TRUE(back.streaming_results);
}

TEST(LoginPayloadTest, RefusesAnythingButFiveCapabilityBytes) {
    std::vector<std::uint8_t> bytes = login::encode_login({.user = "u", .password = "p", .database = "d"});
    // Four and six capability bytes are both refused, so the block must end the payload exactly.
    for (const int change : {-1, 1}) {
        std::vector<std::uint8_t> wrong = bytes;
        if (change < 0) wrong.pop_back();
        else wrong.push_back(0);
        try {
            login::decode_login(wrong);
            // Reached only when decode_login returns; without it an accepted payload would pass
            // unnoticed.
            ADD_FAILURE() << "accepted " << to_hex(wrong);
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), "protocol error: invalid login capabilities");
        }
    }
}

TEST(ReplicationPayloadTest, RoundTripsEveryRequest) {
    const std::vector<std::uint8_t> hello =
        replication::encode_repl_hello({.user = "r", .password = "s", .from_seq = 0x0102});
    // from_seq is 64 bits, low byte first, so 0x0102 begins with 02 01.
    EXPECT_EQ(to_hex(hello), "0100000072" "0100000073" "0201000000000000");
    const auto h = replication::decode_repl_hello(hello);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->user, "r");
    EXPECT_EQ(h->password, "s");
    EXPECT_EQ(h->from_seq, 0x0102u);

    const std::vector<std::uint8_t> fetch = replication::encode_segment_fetch(
        {.database = "d", .table = "t", .file = "f", .offset = 5, .max_len = 7});
    // The offset takes eight bytes but max_len only four.
    EXPECT_EQ(to_hex(fetch), "0100000064" "0100000074" "0100000066" "0500000000000000" "07000000");
    const auto f = replication::decode_segment_fetch(fetch);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->database, "d");
    EXPECT_EQ(f->table, "t");
    EXPECT_EQ(f->file, "f");
    EXPECT_EQ(f->offset, 5u);
    EXPECT_EQ(f->max_len, 7u);

    EXPECT_EQ(replication::decode_repl_ack(replication::encode_repl_ack(9)), 9u);

    std::vector<std::uint8_t> chunk;
    // Writes only the two 64-bit numbers; the caller appends the data, and the reader takes what
    // follows those 16 bytes as the chunk. One byte against a total of 10 is accepted, as a chunk
    // may be a part.
    replication::put_segment_chunk_header(chunk, 10, 4);
    chunk.push_back(0xAB);
    const auto c = replication::decode_segment_chunk(chunk);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->total, 10u);
    EXPECT_EQ(c->offset, 4u);
    EXPECT_EQ(to_hex({c->bytes.begin(), c->bytes.end()}), "AB");
}

// A number cut short is no answer, for the caller to name; a text cut short is the string reader's error.
TEST(ReplicationPayloadTest, ShortNumbersGiveNone) {
    std::vector<std::uint8_t> hello = replication::encode_repl_hello({.user = "r", .password = "s"});
    // Seven of the eight from_seq bytes remain, while both texts are whole.
    hello.pop_back();
    EXPECT_FALSE(replication::decode_repl_hello(hello));
    std::vector<std::uint8_t> fetch =
        replication::encode_segment_fetch({.database = "d", .table = "t", .file = "f"});
    fetch.pop_back();
    EXPECT_FALSE(replication::decode_segment_fetch(fetch));
    // One byte less than the 8 of an acknowledgement; the next line does the same to the 16 of a
    // chunk header.
    EXPECT_FALSE(replication::decode_repl_ack(std::vector<std::uint8_t>(7, 0)));
    EXPECT_FALSE(replication::decode_segment_chunk(std::vector<std::uint8_t>(15, 0)));
    // The length asks for five bytes and one follows, so this fails in the text, before from_seq
    // is reached.
    EXPECT_THROW(replication::decode_repl_hello(std::vector<std::uint8_t>{5, 0, 0, 0, 'r'}), DbError);
}

}  // namespace
}  // namespace korvel::protocol
