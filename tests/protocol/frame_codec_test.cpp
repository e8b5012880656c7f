/*
 * Checks how messages are framed for the wire: a 7-byte header of two magic bytes, the type and a
 * little-endian length, then a payload that may be a zlib stream. Bytes come from encode() or are
 * built by hand with header() and framed(), go into a ReceiveBuffer, and leave it through decode()
 * once a whole frame is there. A payload that does not inflate is handed over as received, while a
 * bad header is an error. Allocation probes bound the memory that false lengths and highly
 * compressed streams can claim. The tests share helpers but no state.
 */
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "protocol/codec.h"
#include "protocol/compress.h"
#include "protocol/wire_test_support.h"
#include "support/alloc_probe.h"

namespace korvel::protocol::codec {
namespace {

using test::concat;
using test::hex;
using test::error_of;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The server's codec at its defaults.
FrameCodec server_codec() { return FrameCodec(64 * kMiB).with_max_bulk_message_size(128 * kMiB); }

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t byte) { return std::vector<std::uint8_t>(n, byte); }

// A fixed seed gives the same bytes on every run, and bytes like these hardly compress, which
// keeps streams of them about as long as their input.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t word = rng();
        // The last word is cut to what is left: for n = 5 only 5 of its 8 bytes are copied, so
        // nothing is written past the end.
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// The length is whatever the caller says and need not match a payload, so a header can announce
// bytes that never come. 4097, or 0x1001, is written as 01 10 00 00.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t n) {
    return {0x01, 0xDB, type, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::vector<std::uint8_t> framed(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    return concat({header(type, static_cast<std::uint32_t>(payload.size())), payload});
}

// A zlib stream of `input` at `level` (0 stores it, so the stream is longer than its input).
std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& input, int level) {
    // compressBound gives the largest size the stream can have; compress2 then sets len to the
    // size it used, and the buffer is cut to that.
    uLongf len = compressBound(static_cast<uLong>(input.size()));
    std::vector<std::uint8_t> out(len);
    EXPECT_EQ(compress2(out.data(), &len, input.data(), static_cast<uLong>(input.size()), level), Z_OK);
    out.resize(len);
    return out;
}

// Decodes from a buffer of its own and returns nothing if the frame is incomplete. A frame that is
// returned must have used up all the bytes. The buffer is gone by the time the caller reads the
// payload, so the frame has to keep the payload's storage alive itself.
std::optional<Frame> decode_bytes(const FrameCodec& codec, const std::vector<std::uint8_t>& bytes) {
    ReceiveBuffer buffer;
    buffer.append(bytes);
    auto frame = codec.decode(buffer);
    if (frame) {
        EXPECT_TRUE(buffer.empty());
    }
    return frame;
}

TEST(FrameEncode, CompressesOnlyLongPayloadsOfTypesNotExempt) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::vector<std::uint8_t> payload;
        bool compressed;
    };
    // Two conditions decide: the payload must be longer than 4096 bytes and its type must not be
    // exempt. The two error cases differ by one byte around that limit, and the exempt types stay
    // plain at 10,000 bytes.
    const std::vector<Case> cases = {
        {"error at the threshold", message_type::ERROR, filled(4096, 'a'), false},
        {"error past it", message_type::ERROR, filled(4097, 'a'), true},
        {"binary result", message_type::BINARY_RESULT, filled(10'000, 7), true},
        {"query", message_type::QUERY, filled(10'000, 'a'), false},
        {"prepare", message_type::PREPARE, filled(10'000, 'a'), false},
        {"batch execute", message_type::BATCH_EXECUTE, filled(10'000, 'a'), false},
        {"bulk insert", message_type::BULK_INSERT, filled(10'000, 'a'), false},
        {"change push", message_type::CHANGE_INSERT, filled(10'000, 'a'), false},
        {"repl event", message_type::REPL_EVENT, filled(10'000, 'a'), false},
        {"unassigned 33", 33, filled(10'000, 'a'), false},
        // Sent compressed although the stream is longer than the payload.
        {"random", message_type::OK, random_bytes(5'000, 1), true},
        {"empty", message_type::PING, {}, false},
    };
    const FrameCodec codec = server_codec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out = {0xEE};  // frames are appended behind what the buffer holds
        codec.encode(Frame(c.type, c.payload), out);
        // The byte already held and a 7-byte header make 8, which is all that the empty ping
        // produces.
        ASSERT_GE(out.size(), 8u);
        EXPECT_EQ(out[0], 0xEE);
        const std::vector<std::uint8_t> sent(out.begin() + 8, out.end());
        // The length in the header must count the bytes sent, so for a compressed payload it is
        // the size of the stream and not of the original.
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.begin() + 8),
                  header(c.type, static_cast<std::uint32_t>(sent.size())));
        if (!c.compressed) {
            EXPECT_EQ(sent, c.payload);
            continue;
        }
        ASSERT_GE(sent.size(), 2u);
        // The first byte of a zlib stream; it names deflate with a 32 KiB window.
        EXPECT_EQ(sent[0], 0x78);
        EXPECT_EQ(sent[1], 0x01);  // level 1
        EXPECT_EQ(compress::zlib_decompress(sent), c.payload);
        // The receiver gives back what was sent.
        const auto frame = decode_bytes(codec, {out.begin() + 1, out.end()});
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload.to_vector(), c.payload);
    }
}

TEST(FrameEncode, LogsWhatCompressionDid) {
    common::log::ScopedCapture capture;
    std::vector<std::uint8_t> out;
    server_codec().encode(Frame(message_type::ERROR, filled(4097, 'a')), out);
    // This payload is exactly at the threshold and goes out plain, so it must add no event; its
    // frame still lands behind the first in the same vector.
    server_codec().encode(Frame(message_type::ERROR, filled(4096, 'a')), out);
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, common::log::Level::Trace);
    EXPECT_EQ(events[0].target, "korvel::protocol::codec");
    EXPECT_EQ(events[0].message, "payload compressed");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].name, "original");
    EXPECT_EQ(events[0].fields[0].value, "4097");
    EXPECT_EQ(events[0].fields[1].name, "compressed");
    // The vector holds two frames. Taking off both headers and the 4096 plain bytes of the second
    // leaves the size of the first one's stream.
    EXPECT_EQ(events[0].fields[1].value, std::to_string(out.size() - 2 * kHeaderSize - 4096));
}

TEST(FrameEncode, RefusesPayloadsPastTheLengthField) {
    // A view that claims 2^32 bytes: the encoder must refuse it before it reads a byte.
    const std::uint8_t byte = 0;
    // The span covers a single real byte, so reading any further would run out of bounds. 2^32 is
    // one past what 32 bits hold, and a plain narrowing of it would send a length of 0.
    const SharedBytes huge(nullptr, std::span<const std::uint8_t>(&byte, std::size_t{1} << 32));
    std::vector<std::uint8_t> out = {0xEE};
    EXPECT_EQ(error_of([&] { server_codec().encode(Frame(message_type::QUERY, huge), out); }),
              "Protocol: payload length 4294967296 exceeds the frame length field (max 4294967295)");
    // A refused frame leaves the output as it was, with no half-written header, so the same vector
    // can take the next frame.
    EXPECT_EQ(out, hex("EE"));
    server_codec().encode(Frame(message_type::PONG), out);
    EXPECT_EQ(out, hex("EE 01 DB 05 00000000"));
}

TEST(FrameEncode, ErrorOfFourKiBGoesOutAsIs) {
    std::vector<std::uint8_t> out;
    server_codec().encode(Frame(message_type::ERROR, filled(4096, 'a')), out);
    // 4096 is 0x1000, so the length bytes are 00 10 00 00.
    EXPECT_EQ(out, concat({hex("01 DB 03 00 10 00 00"), filled(4096, 'a')}));
}

TEST(FrameEncode, NeverCompressThresholdSendsEverythingPlainButStillInflates) {
    // The threshold governs sending only; the same codec must still inflate what a peer
    // compressed.
    const FrameCodec codec = server_codec().with_compression_threshold(kNeverCompress);
    const auto payload = filled(100'000, 'a');
    std::vector<std::uint8_t> out;
    codec.encode(Frame(message_type::BINARY_RESULT, payload), out);
    EXPECT_EQ(out, framed(message_type::BINARY_RESULT, payload));

    // QUERY is exempt when sending but is inflated when received, so the two directions do not
    // follow the same list of types.
    const auto frame = decode_bytes(codec, framed(message_type::QUERY, zlib_stream(payload, 6)));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.to_vector(), payload);
}

TEST(FrameDecode, RefusesBadMagicAndOversizedLengthsFromTheHeaderAlone) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;  // empty: more bytes are asked for
    };
    // Each entry is a bare 7-byte header, so the verdict cannot depend on a payload. The bytes 01
    // 00 00 04 read as 0x04000001, or 67,108,865, one past 64 MiB. The pairs at and past a limit
    // show that the limit itself is allowed and that only bulk inserts get the larger one.
    const std::vector<Case> cases = {
        {"tls hello", hex("16 03 01 00 2E 01 00"), "invalid magic: expected [0x01, 0xDB], got [0x16, 0x03]"},
        {"text", hex("47 45 54 20 2F 20 48"), "invalid magic: expected [0x01, 0xDB], got [0x47, 0x45]"},
        {"query past the limit", hex("01 DB 01 01 00 00 04"), "payload length 67108865 exceeds max 67108864"},
        {"query at the limit", header(message_type::QUERY, 64 * kMiB), ""},
        {"bulk at its limit", header(message_type::BULK_INSERT, 128 * kMiB), ""},
        {"bulk past it", header(message_type::BULK_INSERT, 128 * kMiB + 1),
         "payload length 134217729 exceeds max 134217728"},
        {"binary result at the limit", header(message_type::BINARY_RESULT, 64 * kMiB), ""},
        {"binary result past it", header(message_type::BINARY_RESULT, 64 * kMiB + 1),
         "payload length 67108865 exceeds max 67108864"},
        {"largest length", header(message_type::OK, 0xFFFFFFFFu), "payload length 4294967295 exceeds max 67108864"},
    };
    const FrameCodec codec = server_codec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBuffer buffer;
        buffer.append(c.bytes);
        // A length within the limit is no error: decode() returns nothing and waits for the
        // payload.
        if (c.error.empty()) {
            EXPECT_FALSE(codec.decode(buffer));
        } else {
            EXPECT_EQ(error_of([&] { codec.decode(buffer); }), "Protocol: " + c.error);
        }
        // Nothing is taken off the buffer either way.
        EXPECT_TRUE(std::ranges::equal(buffer.readable(), c.bytes));
    }
}

TEST(FrameDecode, BulkLimitIsNeverBelowTheNormalOne) {
    // The larger of the two limits wins: asking for 10 beside a normal limit of 1000 gives 1000,
    // while 5000 is kept.
    const FrameCodec codec = FrameCodec(1000).with_max_bulk_message_size(10);
    EXPECT_EQ(codec.max_bulk_message_size(), 1000u);
    EXPECT_EQ(FrameCodec(1000).with_max_bulk_message_size(5000).max_bulk_message_size(), 5000u);
    EXPECT_EQ(FrameCodec(1000).compression_threshold(), kDefaultCompressionThreshold);
}

TEST(FrameDecode, AHeaderAnnouncingTheLimitReservesNothingYet) {
    const FrameCodec codec = server_codec();
    ReceiveBuffer buffer;
    buffer.append(header(message_type::QUERY, 64 * kMiB));
    // Taken before decode(), so the comparison below shows whether the announced 64 MiB made the
    // buffer grow.
    const std::size_t capacity = buffer.capacity();
    {
        korvel::test::AllocationProbe probe;
        EXPECT_FALSE(codec.decode(buffer));
        // A largest allocation of 0 means that decode() allocated nothing at all: memory is spent
        // on bytes that arrive and not on a length that is only claimed.
        EXPECT_EQ(probe.largest(), 0u);
    }
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_LE(capacity, ReceiveBuffer::kReadChunk);
}

TEST(FrameDecode, WaitsForWholeFramesAndTakesThemInOrder) {
    const FrameCodec codec = server_codec();
    const auto first = filled(100, 'q');
    // The frames take 107, 7 and 9 bytes. The ping has no payload, so it is complete with the last
    // byte of its header.
    const auto stream = concat({framed(message_type::QUERY, first), framed(message_type::PING, {}),
                                framed(message_type::OK, hex("0102"))});
    ReceiveBuffer buffer;
    std::vector<Frame> frames;
    // One byte at a time: every prefix of a frame asks for more and takes nothing.
    for (std::uint8_t b : stream) {
        buffer.append(std::span(&b, 1));
        const std::size_t before = buffer.size();
        auto frame = codec.decode(buffer);
        if (!frame) {
            // An incomplete frame must leave its bytes in place, because the next call reads the
            // header again from the start.
            EXPECT_EQ(buffer.size(), before);
            continue;
        }
        frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(frames[0].msg_type, message_type::QUERY);
    EXPECT_EQ(frames[0].payload.to_vector(), first);
    EXPECT_EQ(frames[1].msg_type, message_type::PING);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(frames[2].payload.to_vector(), hex("0102"));
}

TEST(FrameDecode, PlainPayloadsAreViewsThatLaterReadsDoNotDisturb) {
    const FrameCodec codec = server_codec();
    ReceiveBuffer buffer;
    const auto payload = random_bytes(1000, 2);
    buffer.append(concat({framed(message_type::QUERY, payload), framed(message_type::QUERY, payload)}));
    // The address of the first frame before decoding; comparing the payload with it shows that the
    // payload was not copied.
    const std::uint8_t* at = buffer.readable().data();
    const auto a = codec.decode(buffer);
    const auto b = codec.decode(buffer);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->payload.data(), at + kHeaderSize);
    // Both frames arrived in one block, so each payload keeps that whole block alive for as long
    // as it is held.
    EXPECT_TRUE(a->payload.shares_storage_with(b->payload));

    // Much more traffic: the buffer moves and grows, the payloads held keep their bytes.
    const auto big = random_bytes(3 * ReceiveBuffer::kRetainedBlock, 3);
    const auto stream = concat({framed(message_type::OK, hex("AB")), framed(message_type::BINARY_RESULT, big)});
    std::vector<Frame> more;
    for (std::size_t off = 0; off < stream.size(); off += 1500) {
        // Pieces of 1500 bytes end at arbitrary places inside frames, and the last piece is
        // whatever remains. The loop after it takes every frame that a piece completes.
        buffer.append(std::span(stream).subspan(off, std::min<std::size_t>(1500, stream.size() - off)));
        while (auto f = codec.decode(buffer)) more.push_back(std::move(*f));
    }
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[1].payload.to_vector(), big);
    // These bytes would differ if the buffer had reused or moved the held block in place while the
    // later traffic came in.
    EXPECT_EQ(a->payload.to_vector(), payload);
    EXPECT_EQ(b->payload.to_vector(), payload);
}

TEST(ReceiveBuffer, GrowsWithArrivingBytesAndLetsLargeBlocksGo) {
    const FrameCodec codec = server_codec();
    ReceiveBuffer buffer;
    const std::size_t n = 8 * kMiB;
    const auto stream = framed(message_type::BINARY_RESULT, random_bytes(n, 4));
    std::size_t peak = 0;
    {
        korvel::test::AllocationProbe probe;
        // Reads of 16 KiB, as a socket might give them.
        for (std::size_t off = 0; off < stream.size();) {
            // prepare() hands out room to write into, and commit() makes the first len bytes of it
            // readable. They have to be called in that order for each read, and len must not
            // exceed the room.
            auto room = buffer.prepare();
            const std::size_t len = std::min({room.size(), stream.size() - off, std::size_t{16 * 1024}});
            std::memcpy(room.data(), stream.data() + off, len);
            buffer.commit(len);
            off += len;
            // Capacity follows what has arrived and not the 8 MiB that the header announced: at
            // most four times the bytes held, or one read chunk while little is there.
            EXPECT_LE(buffer.capacity(), std::max<std::size_t>(4 * buffer.size(), ReceiveBuffer::kReadChunk));
        }
        // Read while the probe is still alive; the decode below is outside the measurement.
        peak = probe.peak();
    }
    // The old block and its successor at most, while one is copied into the other.
    EXPECT_LE(peak, 4 * n);
    const auto frame = codec.decode(buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.span().size(), n);
    // The frame now holds the large block, and the buffer has let go of it instead of keeping it
    // for later reads.
    EXPECT_EQ(buffer.capacity(), 0u);  // emptied and larger than a retained block
}

// A connection reads its next request while the payload of the one before is still in use: the room behind
// that payload takes the read, with no new block per request, and no held payload is overwritten.
TEST(ReceiveBuffer, ReadsGoBehindASmallPayloadStillHeld) {
    const FrameCodec codec = server_codec();
    ReceiveBuffer buffer;
    buffer.prepare();  // the first block
    const std::vector<std::uint8_t> text = {'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'};
    const auto request = framed(message_type::QUERY, text);
    std::vector<Frame> held;
    std::size_t blocks = 0;
    const std::uint8_t* last_room = nullptr;
    for (int i = 0; i < 20000; ++i) {
        const auto room = buffer.prepare();
        // Room that starts right behind the last request means that the same block is still in
        // use; any other address counts as a new block. A request is 7 + 8 = 15 bytes long.
        if (last_room == nullptr || room.data() != last_room + request.size()) ++blocks;
        last_room = room.data();
        ASSERT_GE(room.size(), ReceiveBuffer::kMinReadRoom);
        std::memcpy(room.data(), request.data(), request.size());
        buffer.commit(request.size());
        std::optional<Frame> frame = codec.decode(buffer);
        ASSERT_TRUE(frame);
        held.push_back(std::move(*frame));
        // Dropping the oldest frame releases its share of the block. At most two stay held, so old
        // blocks can be freed while the test runs.
        if (held.size() > 2) held.erase(held.begin());  // the one in use and the one just read
        // Compares every held payload after each read, so a read that landed on bytes still in use
        // shows up in that very round.
        for (const Frame& f : held) ASSERT_EQ(f.payload.to_vector(), text);
    }
    // A new block only once a block has no room left: 20000 requests of 15 bytes fill a 64 KiB block
    // about every 4000.
    EXPECT_LE(blocks, 8u);
}

TEST(FrameDecode, InflatesOnlyCompleteZlibStreamsOfTypesThatAllowIt) {
    const auto text = filled(20'000, 'z');
    const auto stream = zlib_stream(text, 6);
    auto truncated = stream;
    // The stream ends with a 4-byte checksum, so this cuts the checksum and leaves the compressed
    // data whole.
    truncated.pop_back();
    auto bad_checksum = stream;
    // One flipped bit in the checksum: the data still inflates to the full text, and only the
    // final comparison can tell.
    bad_checksum.back() ^= 0x01;
    struct Case {
        const char* name;
        std::uint8_t type;
        std::vector<std::uint8_t> payload;
        bool inflated;
    };
    // What does not inflate is passed on unchanged and is no error, since a plain payload may
    // happen to start like a stream. The letter x is 0x78, the first byte of a zlib stream, so the
    // last two cases look like one at first: seven bytes are too few for any stream, and "xS"
    // fails the header's check, which needs 0x7853 to be a multiple of 31.
    const std::vector<Case> cases = {
        {"query", message_type::QUERY, stream, true},
        {"bulk insert", message_type::BULK_INSERT, stream, true},
        {"stream and one byte", message_type::QUERY, concat({stream, hex("00")}), false},
        {"truncated stream", message_type::QUERY, truncated, false},
        {"bad checksum", message_type::QUERY, bad_checksum, false},
        {"prepare", message_type::PREPARE, stream, false},
        {"execute", message_type::EXECUTE, stream, false},
        {"close statement", message_type::CLOSE_STATEMENT, stream, false},
        {"batch execute", message_type::BATCH_EXECUTE, stream, false},
        {"seven bytes from x", message_type::QUERY, hex("78 01 02 03 04 05 06"), false},
        {"select text", message_type::QUERY, std::vector<std::uint8_t>{'x', 'S', 'E', 'L', 'E', 'C', 'T', ' '}, false},
    };
    const FrameCodec codec = server_codec();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = decode_bytes(codec, framed(c.type, c.payload));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->msg_type, c.type);
        EXPECT_EQ(frame->payload.to_vector(), c.inflated ? text : c.payload);
    }
}

TEST(ZlibDecompress, BoundsTheOutputAndWhatItSetsAside) {
    struct Case {
        const char* name;
        std::size_t output;
        bool accepted;
    };
    // The bound is tested between inflate steps, so an output may pass the limit by part of a step
    // if the stream ends there. The smallest output sure to be refused is therefore a full step
    // and one byte past the limit.
    const std::vector<Case> cases = {
        {"at the limit", compress::kMaxInflatedBytes, true},
        // The step that crosses the limit ends the stream.
        {"ends in the crossing step", compress::kMaxInflatedBytes + 100, true},
        {"one step and a byte past", compress::kMaxInflatedBytes + compress::kInflateStep + 1, false},
        {"seventy million", 70'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = zlib_stream(filled(c.output, 'a'), 1);
        // Starts after the stream is made, so compressing the input does not count towards the
        // largest allocation.
        korvel::test::AllocationProbe probe;
        const auto out = compress::zlib_decompress(stream);
        EXPECT_EQ(out.has_value(), c.accepted);
        if (out) {
            EXPECT_EQ(out->size(), c.output);
        }
        // Holds for refused streams too: output may be set aside only up to the limit and one
        // step, however much the stream would inflate to.
        EXPECT_LE(probe.largest(), compress::kMaxInflatedBytes + compress::kInflateStep);
    }
}

TEST(ZlibDecompress, StartsNoLargerThanTheOutputCanGrow) {
    // A stored stream is longer than its output: twice its length would be far past the bound.
    const auto data = random_bytes(48 * kMiB, 5);
    // Level 0 stores the bytes, so the stream is slightly longer than 48 MiB and a first guess of
    // twice its length would be about 96 MiB.
    const auto stream = zlib_stream(data, 0);
    korvel::test::AllocationProbe probe;
    const auto out = compress::zlib_decompress(stream);
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == data);
    EXPECT_LE(probe.largest(), compress::kMaxInflatedBytes + compress::kInflateStep);
}

TEST(FrameDecode, PayloadInflatingPastTheBoundStaysAsReceived) {
    // Zeros compress so well that the stream is far below the frame limit; only its inflated size
    // is past a bound.
    const auto stream = zlib_stream(filled(70'000'000, 0), 1);
    const auto frame = decode_bytes(server_codec(), framed(message_type::QUERY, stream));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.to_vector(), stream);
}

// Before LOGIN the server bounds what a payload inflates to by its frame limit.
TEST(FrameDecode, ASmallerInflationBoundKeepsLargerOutputsAsReceived) {
    const FrameCodec pre_login = FrameCodec(65536).with_max_inflated_size(65536);
    // 60,000 bytes are within the bound of 65,536 and so come out inflated; the million below do
    // not.
    const auto fits = zlib_stream(filled(60'000, 0), 1);
    const auto inflated = decode_bytes(pre_login, framed(message_type::QUERY, fits));
    ASSERT_TRUE(inflated);
    EXPECT_EQ(inflated->payload.size(), 60'000u);
    const auto bomb = zlib_stream(filled(1'000'000, 0), 1);
    // The stream itself must fit the frame limit, or decode() would refuse the frame for its
    // length and the inflation bound would go untested.
    ASSERT_LE(bomb.size(), 65536u);
    const auto kept = decode_bytes(pre_login, framed(message_type::QUERY, bomb));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload.to_vector(), bomb);
}

TEST(ZlibCompress, RoundTripsAndRefusesShortInput) {
    // Covers no input, a single byte and an input that is not tiny; even no input must give a
    // stream that inflates back to nothing.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100'000}}) {
        SCOPED_TRACE(n);
        const auto data = random_bytes(n, 6);
        const auto stream = compress::zlib_compress(data);
        ASSERT_GE(stream.size(), 8u);  // header, an empty block and the checksum at least
        // Compares an optional with a vector: a failed inflation is an empty optional and equals
        // no vector, not even the empty one.
        EXPECT_EQ(compress::zlib_decompress(stream), data);
    }
    // The stream of an empty input with one checksum byte missing: two header bytes, two for the
    // empty block, and three of the four checksum bytes.
    EXPECT_FALSE(compress::zlib_decompress(hex("78 9C 03 00 00 00 01")));  // seven bytes
}

}  // namespace
}  // namespace korvel::protocol::codec
