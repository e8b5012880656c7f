// The registry of running requests: the listed text, KILL through the token, the order of the listing and
// the end of an entry with its registration.

#include "sql/execution/query_registry/query_registry.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::sql::execution::query_registry {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<CancelToken> new_token() { return CancelToken::create(0); }

QueryRegistration register_text(const std::shared_ptr<QueryRegistry>& registry,
                                const std::shared_ptr<CancelToken>& token, std::string_view sql) {
    return QueryRegistry::register_query(registry, token, "session-1", "alice", "main", sql);
}

// The error a check of `token` fails with, or "" when it passes.
std::string check_error(const CancelToken& token) {
    try {
        token.check();
    } catch (const DbError& e) {
        return e.display();
    }
    return "";
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(QueryRegistry, ListsTheTextNormalisedCappedAndMasked) {
    // "ab" pieces one byte of white space apart, longer than the cap once joined.
    std::string joined = repeated("ab ", 300);
    joined.resize(kMaxInfoBytes);
    const std::string cases[][2] = {
        {"a\n\tb", "a b"},
        {" \t\r\n ", ""},
        {"", ""},
        {"  SELECT   1 \n", "SELECT 1"},
        // U+3000 and U+00A0 are white space as well.
        {"a\xE3\x80\x80" "b\xC2\xA0\xC2\xA0" "c", "a b c"},
        {std::string(600, 'x'), std::string(512, 'x')},
        {std::string(512, 'x'), std::string(512, 'x')},
        // A two-byte character at byte offsets 511 and 512 is left out whole.
        {std::string(511, 'x') + "\xC3\xA9" + std::string(50, 'y'), std::string(511, 'x')},
        {repeated("ab\n\n", 300), joined},
        // White space beyond the first prefix the registry masks.
        {std::string(10000, ' ') + "SELECT\n1", "SELECT 1"},
        {"CREATE USER bob IDENTIFIED BY 'pw'", "CREATE USER bob IDENTIFIED BY '***'"},
        {"alter  user bob\nidentified by 'pw'", "alter user bob identified by '***'"},
        // Words parted by white space the mask does not read as such (an ideographic space).
        {"CREATE\u3000USER bob IDENTIFIED BY 'pw'", "CREATE USER bob IDENTIFIED BY '***'"},
        {"-- who\nCREATE USER bob IDENTIFIED BY 'p w'", "-- who CREATE USER bob IDENTIFIED BY '***'"},
        {"CREATE USER bob IDENTIFIED BY '" + std::string(9000, 's') + "'", "CREATE USER bob IDENTIFIED BY '***'"},
        {"SELECT 'pw' FROM t", "SELECT 'pw' FROM t"},
    };
    auto registry = QueryRegistry::create();
    for (const auto& [sql, listed] : cases) {
        SCOPED_TRACE(sql.substr(0, 60));
        const QueryRegistration r = register_text(registry, new_token(), sql);
        const std::vector<RunningQuerySnapshot> rows = registry->list();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].info, listed);
        EXPECT_EQ(normalise_statement_text(listed), listed);
    }
}

TEST(QueryRegistry, SnapshotCopiesTheFieldsAndReadsTheToken) {
    auto registry = QueryRegistry::create();
    auto token = new_token();
    const QueryRegistration r = QueryRegistry::register_query(registry, token, "sid", "bob", "db1", "SELECT 1");
    EXPECT_EQ(r.id(), token->query_id());
    std::vector<RunningQuerySnapshot> rows = registry->list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, "sid");
    EXPECT_EQ(rows[0].user, "bob");
    EXPECT_EQ(rows[0].database, "db1");
    EXPECT_EQ(rows[0].id, token->query_id());
    EXPECT_EQ(rows[0].elapsed_secs, 0u);
    EXPECT_FALSE(rows[0].cancelled);
    EXPECT_EQ(rows[0].phase, 0);
    token->mark_running();
    EXPECT_EQ(registry->list().at(0).phase, 1);

    // A passed deadline shows as cancelled without any KILL.
    auto late = CancelToken::create(1, Clock::now() - 5s);
    const QueryRegistration timed_out = register_text(registry, late, "SELECT 2");
    rows = registry->list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, late->query_id());
    EXPECT_TRUE(rows[0].cancelled);
    EXPECT_FALSE(rows[1].cancelled);
}

TEST(QueryRegistry, KillCancelsThroughTheTokenAndTheFirstReasonStays) {
    auto registry = QueryRegistry::create();
    auto token = new_token();
    const QueryRegistration r = register_text(registry, token, "SELECT 1");
    EXPECT_FALSE(registry->kill(token->query_id() + 1000, "nobody"));
    EXPECT_FALSE(registry->list().at(0).cancelled);
    EXPECT_EQ(check_error(*token), "");

    EXPECT_TRUE(registry->kill(token->query_id(), "first"));
    EXPECT_TRUE(registry->kill(token->query_id(), "second"));
    EXPECT_TRUE(registry->list().at(0).cancelled);
    EXPECT_EQ(check_error(*token), DbError::sql("first").display());

    // Past its commit point a request is not shown as cancelled, killed or not.
    auto committing = new_token();
    committing->make_not_cancellable();
    const QueryRegistration c = register_text(registry, committing, "COMMIT");
    EXPECT_TRUE(registry->kill(committing->query_id(), "late"));
    const RunningQuerySnapshot row = registry->list().at(0);
    EXPECT_EQ(row.id, committing->query_id());
    EXPECT_FALSE(row.cancelled);
    EXPECT_EQ(row.phase, 2);
}

TEST(QueryRegistry, ListsTheHighestIdFirst) {
    auto registry = QueryRegistry::create();
    EXPECT_TRUE(registry->list().empty());
    auto low = new_token();
    auto mid = new_token();
    auto high = new_token();
    const QueryRegistration a = register_text(registry, low, "low");
    const QueryRegistration b = register_text(registry, high, "high");
    const QueryRegistration c = register_text(registry, mid, "mid");
    std::vector<std::string> order;
    for (const RunningQuerySnapshot& row : registry->list()) order.push_back(row.info);
    EXPECT_EQ(order, (std::vector<std::string>{"high", "mid", "low"}));
}

TEST(QueryRegistry, AnEntryEndsWithItsRegistration) {
    auto registry = QueryRegistry::create();
    auto token = new_token();
    std::optional<QueryRegistration> r = register_text(registry, token, "SELECT 1");
    // A moved registration keeps the entry; the moved-from one no longer owns it.
    QueryRegistration moved = std::move(*r);
    r.reset();
    ASSERT_EQ(registry->list().size(), 1u);
    moved.reset();
    EXPECT_TRUE(registry->list().empty());
    EXPECT_FALSE(registry->kill(token->query_id(), "gone"));
    EXPECT_EQ(check_error(*token), "");

    // The registration keeps the registry alive past its other owners.
    auto other = new_token();
    QueryRegistration last = register_text(registry, other, "SELECT 2");
    std::weak_ptr<QueryRegistry> weak = registry;
    registry.reset();
    EXPECT_FALSE(weak.expired());
    last.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace korvel::sql::execution::query_registry
