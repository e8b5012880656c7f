/*
 * Checks parse_topic and topic_matches through tables of cases, one loop per table. The first two
 * tests cover parsing: accepted text must give the expected tokens and trimmed text, refused text
 * a DbError of kind Protocol with an exact message. The third hands the parsed tokens to
 * topic_matches with a database and a table name, so its patterns must parse before they can be
 * matched.
 */
#include "sql/execution/change_events/topic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::sql::execution::change_events {
namespace {

struct Accepted {
    std::string topic;
    std::vector<std::string> tokens;
    std::string trimmed;
};

TEST(Topic, AcceptedTopicsKeepTheirTrimmedTokensAndText) {
    // Whitespace goes from both ends of the text and from each token, but spaces around an inner
    // dot stay in the kept text: "shop . orders" still gives the tokens shop and orders. U+00A0
    // and U+3000 count as whitespace too.
    const std::vector<Accepted> cases = {
        {"  shop.orders  ", {"shop", "orders"}, "shop.orders"},
        {"shop . orders", {"shop", "orders"}, "shop . orders"},
        {"\u00a0shop.*\u3000", {"shop", "*"}, "shop.*"},
        {"shop.>", {"shop", ">"}, "shop.>"},
        {"*.>", {"*", ">"}, "*.>"},
        {">", {">"}, ">"},
        {"orders", {"orders"}, "orders"},
        {"*", {"*"}, "*"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.topic);
        const TopicPattern p = parse_topic(c.topic);
        EXPECT_EQ(p.tokens, c.tokens);
        EXPECT_EQ(p.topic, c.trimmed);
    }
}

TEST(Topic, RefusedTopicsNameTheirFault) {
    // Messages quote the topic after trimming, so "shop. " is reported as 'shop.', while empty or
    // blank text gets a message with no quoted topic.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty subscription topic"},
        {" \t ", "empty subscription topic"},
        {"shop.", "invalid subscription topic 'shop.': empty token"},
        {".orders", "invalid subscription topic '.orders': empty token"},
        {".", "invalid subscription topic '.': empty token"},
        {"shop. ", "invalid subscription topic 'shop.': empty token"},
        {"a.b.c", "invalid subscription topic 'a.b.c': expected 'database.table', 'database.*' or '>'"},
        {"shop.ord*", "invalid subscription topic 'shop.ord*': wildcards must fill a whole token"},
        {"sh>p.orders", "invalid subscription topic 'sh>p.orders': wildcards must fill a whole token"},
        {"**", "invalid subscription topic '**': wildcards must fill a whole token"},
        {">.orders", "invalid subscription topic '>.orders': '>' is only allowed as the last token"},
        {">.*", "invalid subscription topic '>.*': '>' is only allowed as the last token"},
    };
    for (const auto& [topic, message] : cases) {
        SCOPED_TRACE(topic);
        try {
            parse_topic(topic);
            // Reached only when parse_topic returns; the failure is recorded and the loop goes on
            // to the next case.
            ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Protocol);
            EXPECT_EQ(e.message(), message);
        }
    }
}

TEST(Topic, MatchingFoldsAsciiCaseOnly) {
    struct Case {
        std::string topic;
        std::string db;
        std::string table;
        bool matches;
    };
    // Case is folded on both sides, pattern and name. A lone > covers both parts of a name, while
    // a lone * parses but does not match a.b, being one token against two parts.
    const std::vector<Case> cases = {
        {"shop.orders", "SHOP", "Orders", true},
        {"Sales.Orders", "sales", "orders", true},
        {"shop.orders", "shop", "orders2", false},
        {"shop.orders", "other", "orders", false},
        {"shop.*", "shop", "anything", true},
        {"shop.>", "shop", "anything", true},
        {"shop.*", "other", "anything", false},
        {"*.orders", "any", "ORDERS", true},
        {"*.*", "a", "b", true},
        {">", "a", "b", true},
        {"\u00c9t\u00e9.t", "\u00e9t\u00e9", "t", false},  // non-ASCII letters compare exactly
        {"orders", "orders", "orders", false},            // one plain token never matches
        {"*", "a", "b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic + " on " + c.db + "." + c.table);
        EXPECT_EQ(topic_matches(parse_topic(c.topic).tokens, c.db, c.table), c.matches);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::change_events
