// A session's prepared-statement store: ids that are never reused, the limit on stored statements, texts
// without a statement, and entries that keep what an execution changed. A reused id would run another
// statement than the client prepared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"
#include "parser_test_util.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "sql/execution/prepared/prepared_statements.h"
#include "sql/parser/statement.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::prepared {
namespace {

using parser::testing::parse_error;
using parser::testing::sql_error;
using parser::testing::statement_of;

// The message of the `Sql` error `prepare` throws, or "<no error>".
std::string prepare_error(PreparedStatements& store, std::string_view sql) {
    // A prepare that succeeds in here stays in the store and uses up an id, so callers pass only
    // texts they expect to be refused.
    return sql_error([&] { store.prepare(sql); });
}

// Ids come from the counter `next_id`, not from the entries present. After 1 and 2 are issued and
// 1 is closed, the next statement gets 3 although only one entry is stored.
TEST(PreparedStore, IdsStartAtOneAndAreNeverReused) {
    PreparedStatements store;
    EXPECT_EQ(store.next_id, 1u);
    EXPECT_EQ(store.prepare("SELECT 1").id, 1u);
    EXPECT_EQ(store.prepare("SELECT 2").id, 2u);
    EXPECT_TRUE(store.close(1));
    EXPECT_EQ(store.prepare("SELECT 3").id, 3u);
    EXPECT_EQ(store.len(), 2u);
    // A client still holding the closed id finds nothing, rather than the statement prepared after
    // it.
    EXPECT_EQ(store.get(1), nullptr);
    ASSERT_NE(store.get(3), nullptr);
    EXPECT_EQ(store.get(3)->statement, statement_of("SELECT 3"));

    // Closing what is not there is no error.
    EXPECT_FALSE(store.close(1));
    // Id 99 was never issued, while 1 was issued and closed. Both give false, and neither moves
    // the counter or the entry count.
    EXPECT_FALSE(store.close(99));
    EXPECT_EQ(store.len(), 2u);
    EXPECT_EQ(store.next_id, 4u);
}

TEST(PreparedStore, PrepareStoresTheFirstStatementWithItsMarkerCount) {
    PreparedStatements store;
    // The text holds two statements and both marker styles. The entry keeps the whole text but the
    // tree of the first statement alone, and `?` and `$1` together count as 2.
    const std::string sql = "SELECT * FROM t WHERE a = ? AND b = $1; SELECT 2";
    const PreparedStatement p = store.prepare(sql);
    EXPECT_EQ(p.sql, sql);
    EXPECT_EQ(p.statement, statement_of("SELECT * FROM t WHERE a = ? AND b = $1"));
    EXPECT_EQ(p.param_count, 2u);
    // Prepare fills in the text, the tree and the marker count. Values, types, plan, database and
    // fingerprint start out empty.
    EXPECT_TRUE(p.params.empty());
    EXPECT_TRUE(p.param_types.empty());
    EXPECT_FALSE(p.cached_plan.has_value());
    EXPECT_FALSE(p.cached_database.has_value());
    EXPECT_FALSE(p.schema_fingerprint.has_value());
    EXPECT_EQ(store.len(), 1u);
    ASSERT_NE(store.get(p.id), nullptr);
    EXPECT_EQ(store.get(p.id)->statement, p.statement);

    // Markers are counted across all rows of the VALUES list: two rows of two make 4.
    EXPECT_EQ(store.prepare("INSERT INTO t VALUES (?, ?), (?, ?)").param_count, 4u);
    EXPECT_EQ(store.prepare("CREATE TABLE t (a INT64)").param_count, 0u);
}

TEST(PreparedStore, AFailedPrepareUsesNoId) {
    const std::string bad_syntax = "SELEC 1";
    struct Case {
        std::string_view sql;
        std::string error;
    };
    const Case cases[] = {
        {"", "empty query"},
        {"-- nothing but a comment", "empty query"},
        {"/* nothing */", "empty query"},
        // A parse error comes back as the parser gave it.
        {bad_syntax, parse_error(bad_syntax)},
    };
    // One store serves every case, so an id used up by an early failure would also show in the
    // later checks and in the final prepare, which must still get 1.
    PreparedStatements store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(prepare_error(store, c.sql), c.error);
        EXPECT_EQ(store.next_id, 1u);
        EXPECT_EQ(store.len(), 0u);
    }
    // Bare semicolons fail too, whichever of the two errors the parser leaves them to.
    for (std::string_view sql : {";", " ;; "}) {
        SCOPED_TRACE(sql);
        EXPECT_NE(prepare_error(store, sql), "<no error>");
        EXPECT_EQ(store.next_id, 1u);
        EXPECT_EQ(store.len(), 0u);
    }
    EXPECT_EQ(store.prepare("SELECT 1").id, 1u);
}

TEST(PreparedStore, RefusesMoreThanTheLimitUntilOneIsClosed) {
    PreparedStatements store;
    // Equal texts are not merged: each call takes a place and an id, so the loop leaves ids 1 to
    // 4096 stored and the counter at 4097.
    for (std::uint64_t i = 0; i < kStatementLimit; ++i) store.prepare("SELECT 1");
    EXPECT_EQ(store.len(), 4096u);
    const std::string full =
        "too many prepared statements on session (limit 4096); close unused statements before preparing more";
    EXPECT_EQ(prepare_error(store, "SELECT 2"), full);
    // The helper compares the bare message. Catching the error here checks the displayed form too,
    // which puts "SQL error: " in front.
    try {
        store.prepare("SELECT 2");
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "SQL error: " + full);
    }
    // The text is not even parsed when the store is full.
    EXPECT_EQ(prepare_error(store, "SELEC 2"), full);
    // Three refused calls came before this, and none of them moved the counter.
    EXPECT_EQ(store.next_id, 4097u);

    // The limit counts stored entries, so closing one makes room for exactly one more. The
    // newcomer gets 4097, not the freed 17, and the store is full again.
    EXPECT_TRUE(store.close(17));
    EXPECT_EQ(store.prepare("SELECT 2").id, 4097u);
    EXPECT_EQ(prepare_error(store, "SELECT 3"), full);
}

TEST(PreparedStore, TheLastIdIsNeverIssued) {
    PreparedStatements store;
    // The counter is set directly, since reaching the end of the 32-bit range by preparing would
    // take over four billion calls. 4294967294 is the last id handed out; the counter then rests
    // on 4294967295, which means exhausted.
    store.next_id = kExhaustedId - 1;
    EXPECT_EQ(store.prepare("SELECT 1").id, 4294967294u);
    EXPECT_EQ(store.next_id, 4294967295u);
    EXPECT_EQ(prepare_error(store, "SELECT 2"), "prepared statement id space exhausted");
    EXPECT_EQ(store.next_id, 4294967295u);
    EXPECT_EQ(store.len(), 1u);
    // Closing frees room, not ids.
    EXPECT_TRUE(store.close(4294967294u));
    // The store is empty now, so this refusal comes from the counter and not from the statement
    // limit.
    EXPECT_EQ(prepare_error(store, "SELECT 2"), "prepared statement id space exhausted");
}

TEST(PreparedStore, TakeAndPutKeepWhatTheExecutionChanged) {
    PreparedStatements store;
    const std::uint32_t id = store.prepare("SELECT * FROM t WHERE a = ?").id;

    // Taking moves the entry out of the store. Until it is put back, its id behaves like a closed
    // one for `get`, `take` and `close`.
    std::optional<PreparedStatement> entry = store.take(id);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->id, id);
    EXPECT_EQ(store.len(), 0u);
    EXPECT_EQ(store.get(id), nullptr);
    EXPECT_FALSE(store.take(id).has_value());
    EXPECT_FALSE(store.close(id));

    entry->params = {types::ScalarValue::int64(5)};
    entry->cached_database = "shop";
    entry->schema_fingerprint = 42;
    // No id is passed: the entry goes back under the one it carries.
    store.put(std::move(*entry));
    EXPECT_EQ(store.len(), 1u);
    PreparedStatement* back = store.get(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cached_database, std::optional<std::string>("shop"));
    EXPECT_EQ(back->schema_fingerprint, std::optional<std::uint64_t>(42));
    ASSERT_EQ(back->params.size(), 1u);
    EXPECT_EQ(back->params[0], types::ScalarValue::int64(5));
    EXPECT_EQ(back->statement, statement_of("SELECT * FROM t WHERE a = ?"));

    // `get` changes in place; `put` under a stored id replaces the entry.
    back->cached_database = "other";
    EXPECT_EQ(store.get(id)->cached_database, std::optional<std::string>("other"));
    // This is a copy, so clearing its database leaves the stored entry alone until `put` replaces
    // it. The count stays 1 because the id is the same.
    PreparedStatement replacement = *store.get(id);
    replacement.cached_database.reset();
    store.put(std::move(replacement));
    EXPECT_EQ(store.len(), 1u);
    EXPECT_FALSE(store.get(id)->cached_database.has_value());
}

TEST(PreparedStore, ACopiedStoreIsDeep) {
    PreparedStatements store;
    store.prepare("SELECT 1");
    store.prepare("SELECT 2");

    // The copy takes the counter along with the entries. Both stores stand at 3, and the copy's
    // issuing of 3 must not advance the original.
    PreparedStatements copy(store);
    copy.get(1)->cached_database = "copy";
    copy.get(2)->statement = statement_of("SELECT 9");
    EXPECT_EQ(copy.prepare("SELECT 3").id, 3u);
    EXPECT_FALSE(store.get(1)->cached_database.has_value());
    EXPECT_EQ(store.get(2)->statement, statement_of("SELECT 2"));
    EXPECT_EQ(store.len(), 2u);
    EXPECT_EQ(store.next_id, 3u);

    PreparedStatements assigned;
    assigned = copy;
    // Assignment has to be as deep as construction: closing 1 in the source leaves it in the
    // target, and the later change to entry 3 checks the other direction.
    copy.close(1);
    ASSERT_NE(assigned.get(1), nullptr);
    EXPECT_EQ(assigned.get(1)->cached_database, std::optional<std::string>("copy"));
    EXPECT_EQ(assigned.next_id, 4u);
    assigned.get(3)->cached_database = "assigned";
    EXPECT_FALSE(copy.get(3)->cached_database.has_value());
}

}  // namespace
}  // namespace korvel::sql::execution::prepared
