// The segment fetch against a scripted primary: chunking, events parked between chunks, a file that changes
// under the fetch, and the replies that must end it.

#include <gtest/gtest.h>

#include "base/error.h"
#include "net/standby/fetch.h"
#include "standby/standby_test_util.h"

namespace korvel::net::standby::testing {
namespace {

// The byte at i is i * 31 + salt cut to eight bits, so byte 2 of file_of(n, 7) is 62 + 7 = 69.
// Files with salts 0 and 7 differ at every index they share, which lets a comparison tell a mix of
// old and new chunks from the new file.
std::vector<std::uint8_t> file_of(std::size_t n, std::uint8_t salt = 0) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + salt);
    return out;
}

// A primary serving `file`: each request answered with at most its chunk limit from the offset asked.
std::function<std::vector<Frame>(const Frame&)> serve(const std::vector<std::uint8_t>& file) {
    // The lambda holds a reference, not a copy: `file` must outlive it, and a test that alters the
    // vector between requests changes the bytes and total of the next answer.
    return [&file](const Frame& f) -> std::vector<Frame> {
        const auto [offset, max] = fetch_request(f);
        // Clamping keeps file.size() - from from wrapping below zero when the offset lies past the
        // end; such a request gets an empty chunk that still carries the offset asked.
        const std::size_t from = std::min<std::size_t>(offset, file.size());
        const std::size_t n = std::min<std::size_t>(max, file.size() - from);
        return {chunk_frame(file.size(), offset, std::span(file).subspan(from, n))};
    };
}

// The result is discarded, so "fetched" stands for a normal return of either kind, a file or the
// empty optional of a segment that is gone.
std::string fetch_error(ScriptedStream& stream, std::uint64_t max_total = 1ull << 30) {
    DeferredQueue deferred;
    try {
        (void)fetch_segment(stream, deferred, "d", "t", "seg_00001.dat", max_total);
        return "fetched";
    } catch (const DbError& e) {
        return e.display();
    }
}

TEST(StandbyFetch, FetchesTenMegabytesInFourMegabyteChunksAndParksEventsInOrder) {
    const std::vector<std::uint8_t> file = file_of(10485760);
    ScriptedStream stream;
    std::uint64_t seq = 40;
    stream.reply = [&](const Frame& f) {
        std::vector<Frame> out = serve(file)(f);
        // Three pushes arrive before each chunk after the first.
        if (fetch_request(f).first != 0) {
            // The events go ahead of the chunk in the queue, so the fetch has to read past three
            // of them before it gets the bytes it waits for.
            std::vector<Frame> with;
            for (int i = 0; i < 3; ++i) with.push_back(auth_event_frame(++seq, "{}"));
            with.push_back(std::move(out[0]));
            return with;
        }
        return out;
    };
    DeferredQueue deferred;
    const std::optional<std::vector<std::uint8_t>> got =
        fetch_segment(stream, deferred, "d", "t", "seg_00001.dat", 1ull << 30);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, file);
    std::vector<std::uint64_t> offsets;
    for (const Frame& f : stream.sent) {
        EXPECT_EQ(f.msg_type, mt::REPL_SEGMENT_FETCH);
        EXPECT_EQ(fetch_request(f).second, kFetchChunkBytes);
        offsets.push_back(fetch_request(f).first);
    }
    // 10485760 is 2 * 4194304 + 2097152, so the third chunk is short and completes the total; no
    // fourth request follows.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4194304, 8388608}));
    ASSERT_EQ(deferred.events.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(deferred.events[i].seq, 41 + i);
        // An event is charged for its body alone: 2 tag bytes, 4 length bytes and the 2 of "{}"
        // make 8, without the sequence number and the outer length. Two batches of three give 48.
        EXPECT_EQ(deferred.events[i].bytes, 8u);
    }
    EXPECT_EQ(deferred.bytes, 48u);
}

TEST(StandbyFetch, FileThatChangesBetweenChunksIsFetchedAgainWhole) {
    std::vector<std::uint8_t> file = file_of(6000000);
    ScriptedStream stream;
    int requests = 0;
    stream.reply = [&](const Frame& f) {
        // After the first chunk the primary's active segment gains a row group.
        if (++requests == 2) file = file_of(6500000, 7);
        return serve(file)(f);
    };
    DeferredQueue deferred;
    const auto got = fetch_segment(stream, deferred, "d", "t", "seg_00001.dat", 1ull << 30);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, file_of(6500000, 7));
    std::vector<std::uint64_t> offsets;
    for (const Frame& f : stream.sent) offsets.push_back(fetch_request(f).first);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4194304, 0, 4194304}));
}

TEST(StandbyFetch, FileThatNeverHoldsStillFailsAfterEightRestarts) {
    // The size must exceed one chunk of 4194304 bytes: the mismatch shows in the second reply of
    // an attempt, and a file that fitted in one chunk would be complete before it.
    std::vector<std::uint8_t> file = file_of(5000000);
    ScriptedStream stream;
    stream.reply = [&](const Frame& f) {
        std::vector<Frame> out = serve(file)(f);
        // Growing after the reply is built makes the totals 5000000, 5000001, 5000002 and so on,
        // so the two replies of an attempt never agree.
        file.push_back(1);
        return out;
    };
    EXPECT_EQ(fetch_error(stream), "storage error: segment seg_00001.dat kept changing during fetch");
    // The first attempt and its kFetchRestarts repeats cost two requests apiece.
    EXPECT_EQ(stream.sent.size(), 2u * (kFetchRestarts + 1));
}

TEST(StandbyFetch, RepliesThatEndTheFetch) {
    const std::vector<std::uint8_t> small = file_of(100);
    struct Case {
        std::string name;
        std::function<std::vector<Frame>(const Frame&)> reply;
        std::string error;
    };
    // 0xFF cannot occur in UTF-8; the expected text has the replacement character U+FFFD in its
    // place, encoded as EF BF BD.
    const std::vector<std::uint8_t> bad_text{'n', 'o', 0xFF};
    // The chunk header is two 8-byte numbers, so a payload of 15 bytes is one short of it.
    const std::vector<Case> cases{
        {"non-zero first offset", [&](const Frame&) { return std::vector<Frame>{chunk_frame(100, 5, small)}; },
         "storage error: REPL_SEGMENT_CHUNK started at a non-zero offset"},
        {"short chunk header",
         [](const Frame&) { return std::vector<Frame>{Frame(mt::REPL_SEGMENT_CHUNK, std::vector<std::uint8_t>(15))}; },
         "storage error: REPL_SEGMENT_CHUNK truncated"},
        {"total past the limit",
         [&](const Frame&) { return std::vector<Frame>{chunk_frame(3000, 0, std::span(small).first(10))}; },
         "storage error: segment seg_00001.dat announced 3000 bytes, more than twice the largest segment (1000 "
         "bytes)"},
        {"no bytes before the end",
         [&](const Frame& f) {
             // Ten bytes arrive, then none: a fetch that accepted the empty chunk would ask for
             // offset 10 again without end.
             return std::vector<Frame>{fetch_request(f).first == 0 ? chunk_frame(100, 0, std::span(small).first(10))
                                                                   : chunk_frame(100, 10, {})};
         },
         "storage error: segment seg_00001.dat chunk brought no bytes at offset 10 of 100"},
        {"bytes past the total", [&](const Frame&) { return std::vector<Frame>{chunk_frame(50, 0, small)}; },
         "storage error: segment seg_00001.dat chunk runs past the file's 50 bytes"},
        {"error from the primary",
         [&](const Frame&) { return std::vector<Frame>{Frame(mt::ERROR, bad_text)}; },
         "storage error: segment fetch rejected: no\xEF\xBF\xBD"},
        {"closed stream", [](const Frame&) { return std::vector<Frame>{}; },
         "storage error: primary closed the stream during fetch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream;
        stream.reply = c.reply;
        // 2000 is the cap on an announced total, and the message halves it to name the largest
        // segment as 1000 bytes. The 3000 is refused on the announcement, though that chunk
        // carries 10 bytes.
        EXPECT_EQ(fetch_error(stream, 2000), c.error);
    }
}

TEST(StandbyFetch, GoneAfterTwoChunksDropsWhatWasHeld) {
    const std::vector<std::uint8_t> file = file_of(10485760);
    ScriptedStream stream;
    stream.reply = [&](const Frame& f) {
        // Two full chunks, 8388608 bytes, are held by now. The result is an empty optional,
        // neither an exception nor a partial file.
        if (fetch_request(f).first == 8388608) return std::vector<Frame>{Frame(mt::REPL_SEGMENT_GONE)};
        return serve(file)(f);
    };
    DeferredQueue deferred;
    EXPECT_FALSE(fetch_segment(stream, deferred, "d", "t", "seg_00001.dat", 1ull << 30));
}

TEST(StandbyFetch, EmptyFileAndOtherFramesDuringTheFetch) {
    ScriptedStream stream;
    stream.reply = [](const Frame&) {
        // The unrelated OK frame is passed over without a new request. A total of 0 is complete at
        // once, so the rule against chunks without bytes does not apply, and the caller gets an
        // empty vector, distinct from the empty optional for a segment that is gone.
        return std::vector<Frame>{Frame(mt::OK, std::vector<std::uint8_t>(8)), chunk_frame(0, 0, {})};
    };
    DeferredQueue deferred;
    const auto got = fetch_segment(stream, deferred, "d", "t", "seg_00001.dat", 1ull << 30);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(stream.sent.size(), 1u);
}

TEST(StandbyFetch, EventPastTheDeferralBudgetEndsTheFetch) {
    ScriptedStream stream;
    stream.reply = [](const Frame&) { return std::vector<Frame>{auth_event_frame(9, "{}")}; };
    DeferredQueue deferred;
    // Seven bytes of budget remain and the event needs 8, so it lands one byte over.
    deferred.bytes = kDeferralBudgetBytes - 7;
    try {
        (void)fetch_segment(stream, deferred, "d", "t", "seg_00001.dat", 1ull << 30);
        ADD_FAILURE() << "fetched";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(),
                  "deferred replication events exceeded the 268435456 byte budget                          during a "
                  "segment fetch; reconnecting to resume from the                          applied sequence");
    }
}

}  // namespace
}  // namespace korvel::net::standby::testing
