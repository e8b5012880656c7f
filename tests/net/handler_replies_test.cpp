/*
 * Checks how replies are built and bounded, on frames made in memory with no server or socket. An
 * error becomes a text that may invite a retry, an OK carries its row count and a timing trailer,
 * and a finished result is measured against the message limit less that trailer. The trailer's 28
 * bytes link the last two: they are what an OK gains and what the size check holds back.
 */
#include "net/handler_replies.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/message_type.h"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
namespace message_type = protocol::codec::message_type;

// Reads eight bytes from the lowest up, so a payload starting 2A 00 00 ... gives 42. The payload
// must reach at least to `at` + 8.
std::uint64_t u64_at(const Frame& f, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(f.payload[at + i]) << (8 * i);
    return v;
}

TEST(Replies, ErrorTextsFollowTheRetryRule) {
    const std::string blanks(22, ' ');
    struct Case {
        DbError error;
        std::string text;
    };
    // Only a busy error whose message lacks the lower-case word "budget" gets the retry advice. An
    // empty `text` marks the case compared by its opening alone.
    const Case cases[] = {
        {DbError::resource_busy("all request slots are taken"),
         "[RETRYABLE] resource busy: all request slots are taken (transient server-side contention; the" + blanks +
             "built-in client auto-retries this only for read-only statements" + blanks +
             "\xE2\x80\x94 SELECT/SHOW/EXPLAIN; writes must be retried by the application)"},
        // The budget test is case-sensitive.
        {DbError::resource_busy("over the Memory Budget"), ""},
        {DbError::resource_busy("scan exceeded the budget"), "resource busy: scan exceeded the budget"},
        {DbError::resource_busy("over the memory budget"), "resource busy: over the memory budget"},
        {DbError::resource_busy("over the transaction budget"), "resource busy: over the transaction budget"},
        {DbError::sql("no such table"), "SQL error: no such table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.message());
        const Frame f = error_frame_for(c.error);
        EXPECT_EQ(f.msg_type, message_type::ERROR);
        const std::string text(f.payload.as_string_view());
        if (c.text.empty()) {
            EXPECT_EQ(text.rfind("[RETRYABLE] resource busy: over the Memory Budget (", 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(Replies, OkCarriesTheRowsAndTheTimingTrailer) {
    // Timings are cut to whole microseconds and negatives become 0: 3500 ns gives 3, 2 s + 999 ns
    // gives 2000000, -5 ns gives 0. The 36 bytes are 8 of count, 4 of tag and three 8-byte times.
    const Frame ok = ok_frame(42, {.total = 3500ns, .execution = 2s + 999ns, .assembly = -5ns});
    EXPECT_EQ(ok.msg_type, message_type::OK);
    ASSERT_EQ(ok.payload.size(), 36u);
    EXPECT_EQ(u64_at(ok, 0), 42u);
    EXPECT_EQ(std::string(ok.payload.as_string_view().substr(8, 4)), "MXTP");
    EXPECT_EQ(u64_at(ok, 12), 3u);
    EXPECT_EQ(u64_at(ok, 20), 2000000u);
    EXPECT_EQ(u64_at(ok, 28), 0u);
    EXPECT_EQ(ok_count_frame(7).payload.size(), 8u);

    const Frame end = append_timings(Frame(message_type::RESULT_END, std::vector<std::uint8_t>{}), {});
    EXPECT_EQ(end.msg_type, message_type::RESULT_END);
    EXPECT_EQ(end.payload.size(), 28u);
}

TEST(Replies, AWholeResultMayTakeTheLimitLessTheTrailer) {
    constexpr std::uint64_t kLimit = 64ull << 20;
    for (const std::uint64_t size : {kLimit - 28, kLimit - 27}) {
        // 67108836 bytes is the largest payload accepted under 64 MB; one byte more must throw, as
        // the trailer would no longer fit.
        SCOPED_TRACE(size);
        Frame f(message_type::BINARY_RESULT, std::vector<std::uint8_t>(size));
        if (size == kLimit - 28) {
            EXPECT_EQ(check_response_size(kLimit, std::move(f)).payload.size(), size);
        } else {
            try {
                check_response_size(kLimit, std::move(f));
                ADD_FAILURE() << "accepted";
            } catch (const DbError& e) {
                EXPECT_EQ(e.display(),
                          "resource busy: query response exceeded maximum message size of 64 MB; add filters or LIMIT");
            }
        }
    }
    // Below the trailer's own size nothing fits.
    EXPECT_THROW(check_response_size(20, Frame(message_type::BINARY_RESULT, std::vector<std::uint8_t>(1))), DbError);
    // The limit of 20 is below the 28 held back, so the allowance must stop at 0 and not wrap
    // round to a huge number: one byte is refused, an empty payload still passes.
    EXPECT_NO_THROW(check_response_size(20, Frame(message_type::BINARY_RESULT, std::vector<std::uint8_t>{})));
}

}  // namespace
}  // namespace korvel::net
