// Executions of prepared statements: binding and authorisation before the run, the plan cache of a
// parameterless SELECT (filled, reused, refilled after a schema change or another database, never for
// markers or subqueries), the schema fingerprint, the batch path of INSERT and REPLACE, and the standby.

#include <mutex>
#include <string>
#include <vector>

#include "common/siphash.h"
#include "sql/execution/engine/core/prepared_schema.h"
#include "engine_test_util.h"
#include "sql/execution/prepared/prepared_statement.h"
#include "sql/optimizer/optimizer.h"
#include "sql/parser/parser.h"
#include "sql/planner/select.h"
#include "storage/catalog/auth/auth_store.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using prepared::PreparedStatement;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// Collects column 0 across all batches, in batch order, so a test does not depend on how rows are
// split. It expects a result that holds rows: std::get throws for anything else, and at(0) throws
// for a batch without columns.
std::vector<std::int64_t> first_column(const QueryResult& r) {
    std::vector<std::int64_t> out;
    for (const types::RecordBatch& b : std::get<QueryResult::Rows>(r.value).batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) out.push_back(b.columns().at(0).scalar(i).as_i64());
    }
    return out;
}

// The tests start from a table `t` with the rows (1, 'x'), (2, 'y') and (3, 'z'), on which their
// expected values rest. A statement is prepared from the session, given its `params` by the test
// and then run through the engine, which fills the cache fields in the statement itself. That is
// why the helper takes it by reference.
class PreparedExec : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        ASSERT_EQ(error_of("CREATE TABLE t (a INT64 NOT NULL, b VARCHAR)"), "ok");
        ASSERT_EQ(error_of("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')"), "ok");
    }
    PreparedStatement prepare(const std::string& sql) { return session_.prepared.prepare(sql); }
    // Without a session it runs as the fixture's own. Only a DbError becomes text; any other
    // exception escapes and fails the test.
    std::string error_of_prepared(PreparedStatement& p, Session* s = nullptr) {
        try {
            engine_->execute_prepared(s ? *s : session_, p);
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    // Takes the statement as const: the rows are passed beside it, and its own `params` stay
    // untouched. It runs as the fixture's session, so a check for another user calls the engine
    // directly.
    std::string error_of_batch(const PreparedStatement& p, const std::vector<std::vector<ScalarValue>>& rows) {
        try {
            engine_->execute_prepared_batch(session_, p, rows);
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    // The optimised plan of `sql` in `database`, as the cache would hold it.
    planner::LogicalPlan plan_of(const std::string& sql, const std::string& database = "main") {
        const parser::Statement s = parser::parse_sql(sql).at(0);
        // The plan context holds only a pointer to this map, so the map has to be a named local
        // that outlives the planning call.
        const planner::TableSchemaMap schemas = engine_->check_prepared_schema(database, s);
        return optimizer::optimize(planner::plan_select(s, planner::PlanContext{&schemas}));
    }
};

TEST_F(PreparedExec, ValuesAreBoundBeforeTheStatementIsAuthorisedAndRun) {
    PreparedStatement p = prepare("SELECT a FROM t WHERE a >= ? AND b <> ? ORDER BY a");
    // a >= 2 leaves the rows 2 and 3, and b <> 'z' removes 3.
    p.params = {ScalarValue::int64(2), ScalarValue::varchar("z")};
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{2}));
    // A value cannot become SQL: the text is a string compared with b.
    p.params = {ScalarValue::int64(0), ScalarValue::varchar("x' OR '1' = '1")};
    // No row has that text in b, and a >= 0 holds for all three, so all of them come back.
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{1, 2, 3}));
    // One value for two markers: index 0 is bound and index 1 is the first one missing. Indexes in
    // the message count from 0.
    p.params = {ScalarValue::int64(0)};
    EXPECT_EQ(error_of_prepared(p), "SQL error: parameter index 1 out of bounds (only 1 parameters provided)");
    // Markers left without any value are a binding error too, not whatever the planner makes of a marker.
    for (const char* sql : {"SELECT ?", "INSERT INTO t VALUES (?, ?)", "SELECT a FROM t WHERE a IN (SELECT ?)"}) {
        PreparedStatement unbound = prepare(sql);
        EXPECT_EQ(error_of_prepared(unbound), "SQL error: parameter index 0 out of bounds (only 0 parameters provided)")
            << sql;
    }

    PreparedStatement insert = prepare("INSERT INTO t VALUES (?, ?)");
    insert.params = {ScalarValue::int64(4), ScalarValue::varchar("w")};
    ASSERT_EQ(error_of("BEGIN"), "ok");
    // A prepared write counts as a write of the open transaction, just as a plain INSERT does.
    EXPECT_EQ(engine_->execute_prepared(session_, insert).affected_count(), 1u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    ASSERT_EQ(error_of("COMMIT"), "ok");

    engine_->auth()->create_user("ann", "pw");
    Session ann{.user = "ann", .database = "main"};
    PreparedStatement select = ann.prepared.prepare("SELECT * FROM t");
    EXPECT_EQ(error_of_prepared(select, &ann), "SQL error: access denied for user 'ann' to Select on Table 'main.t'");
    // The insert still carries its two values from above, so binding succeeds and the refusal can
    // only come from the missing permission.
    EXPECT_EQ(error_of_prepared(insert, &ann), "SQL error: access denied for user 'ann' to Insert on Table 'main.t'");
    // A refused run must not leave a plan behind in the statement.
    EXPECT_FALSE(select.cached_plan);
}

// Results tell which plan ran. The statement's own text returns 1, 2, 3, while the plan put into
// the cache by hand returns only 3, so the rows show whether the cache was used or the text
// planned again.
TEST_F(PreparedExec, AParameterlessSelectCachesItsPlanUntilTheSchemaOrTheDatabaseChanges) {
    PreparedStatement p = prepare("SELECT a FROM t ORDER BY a");
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_TRUE(p.cached_plan);
    EXPECT_EQ(p.cached_database, "main");
    ASSERT_TRUE(p.schema_fingerprint);
    const std::uint64_t first_fingerprint = *p.schema_fingerprint;

    // A cache hit runs the cached plan as it is: a planted plan shows that nothing was planned again.
    p.cached_plan = plan_of("SELECT a FROM t WHERE a > 2 ORDER BY a");
    // Runs twice, because a hit must also leave the cached plan in place for the next execution.
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{3}));

    // A column added to the table: the fingerprint no longer matches, the query is planned again.
    {
        // The column is added straight to the catalog in memory. The block bounds the exclusive
        // lock, which is released before the next execution.
        std::unique_lock write(engine_->catalogs()->lock);
        auto* meta = catalog::find_database(engine_->catalogs()->map, "main")->table_mut("t");
        meta->columns.push_back(ColumnDef::make("c", DataType::Int32));
    }
    // The cache still held the plan with a > 2, so getting all three rows proves that it was
    // dropped and the query planned anew.
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_TRUE(p.schema_fingerprint);
    // The new fingerprint was stored together with the new plan, so the following run can match
    // it.
    EXPECT_NE(*p.schema_fingerprint, first_fingerprint);
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{1, 2, 3}));

    // Another database: the same text names another table, and the cache follows it.
    ASSERT_EQ(error_of("CREATE DATABASE other"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE other.t (a INT64)"), "ok");
    ASSERT_EQ(error_of("INSERT INTO other.t VALUES (100)"), "ok");
    // Plants the narrower plan again, built for main. Running it after the switch would not give
    // the expected 100.
    p.cached_plan = plan_of("SELECT a FROM t WHERE a > 2 ORDER BY a");
    ASSERT_EQ(error_of("USE other"), "ok");
    // The text names `t` without a database, so it now means other.t, whose only row is 100.
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{100}));
    EXPECT_EQ(p.cached_database, "other");
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), (std::vector<std::int64_t>{100}));

    // A failed execution leaves the cache alone.
    ASSERT_EQ(error_of("USE main"), "ok");
    engine_->auth()->create_user("ann", "pw");
    Session ann{.user = "ann", .database = "main"};
    // `ann` has no grants, and her database is main while the cache was filled for other. The
    // refusal must come before the cache is replaced, or `cached_database` would change to main.
    EXPECT_NE(error_of_prepared(p, &ann), "ok");
    EXPECT_EQ(p.cached_database, "other");
}

// Each statement runs twice, and the cache fields are checked after both runs, so neither the
// first nor a repeated execution may fill them. The rows must stay right all the same.
TEST_F(PreparedExec, MarkersSubqueriesAndDerivedTablesAreNeverCached) {
    struct Case {
        const char* sql;
        std::vector<ScalarValue> params;
        std::vector<std::int64_t> rows;
    };
    // Each of these takes a different way out of caching: a marker, an IN subquery, a scalar
    // subquery, a derived table and a set operation. The UNION drops its duplicate, so it gives a
    // single 1.
    const Case cases[] = {
        {"SELECT a FROM t WHERE a = ?", {ScalarValue::int64(2)}, {2}},
        {"SELECT a FROM t WHERE a IN (SELECT a FROM t WHERE a > 2)", {}, {3}},
        {"SELECT a FROM t WHERE a = (SELECT MAX(a) FROM t)", {}, {3}},
        {"SELECT d.a FROM (SELECT a FROM t WHERE a < 2) d", {}, {1}},
        {"SELECT a FROM t WHERE a = 1 UNION SELECT a FROM t WHERE a = 1", {}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        PreparedStatement p = prepare(c.sql);
        p.params = c.params;
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(first_column(engine_->execute_prepared(session_, p)), c.rows);
            EXPECT_FALSE(p.cached_plan);
            EXPECT_FALSE(p.schema_fingerprint);
        }
    }
}

// What the fingerprint covers decides when a cached plan is thrown away. This test builds the
// expected bytes by hand, so a change of order, separator or width shows up here even if two
// fingerprints still agree with each other.
TEST_F(PreparedExec, TheFingerprintIsOverNamesTypesAndScalesOnly) {
    auto col = [](const char* name, DataType t, std::int32_t scale = 0, bool nullable = true) {
        ColumnDef c = ColumnDef::make(name, t);
        c.scale = scale;
        c.nullable = nullable;
        return c;
    };
    planner::TableSchemaMap one;
    one["t"] = types::Schema{{col("a", DataType::Int64), col("p", DataType::Decimal, 2)}};
    one["db.u"] = types::Schema{{col("b", DataType::VarChar)}};
    planner::TableSchemaMap other_order;
    other_order["db.u"] = one["db.u"];
    other_order["t"] = one["t"];
    // The same two tables inserted in the opposite order must give the same value, which is why
    // the names are sorted before hashing.
    EXPECT_EQ(prepared_schema_fingerprint(one), prepared_schema_fingerprint(other_order));

    // The bytes: "db.u" sorts before "t"; per column its name, 0xFF, the type tag and the scale in four
    // little-endian bytes.
    std::vector<std::uint8_t> bytes;
    // The 0xFF ends a name. That byte cannot occur in UTF-8, so the names "ab", "c" and "a", "bc"
    // give different bytes.
    auto text = [&](std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0xFF);
    };
    auto column = [&](std::string_view name, DataType t, std::int32_t scale) {
        text(name);
        bytes.push_back(types::data_type_tag(t));
        // The scale is made unsigned before the shift, so the bytes are well defined for a
        // negative scale too. Scale 2 gives 02 00 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(scale) >> (8 * i)));
    };
    text("db.u");
    column("b", DataType::VarChar, 0);
    // Table `t` adds 't' FF, then 'a' FF, the Int64 tag and 00 00 00 00, then 'p' FF, the Decimal
    // tag and 02 00 00 00.
    text("t");
    column("a", DataType::Int64, 0);
    column("p", DataType::Decimal, 2);
    EXPECT_EQ(prepared_schema_fingerprint(one), common::siphash::siphash13(bytes, 0, 0));

    planner::TableSchemaMap not_null = one;
    // Nullability and precision are not part of the bytes, so changing either one keeps the
    // fingerprint.
    not_null["t"].columns[0].nullable = false;
    not_null["t"].columns[0].precision = 18;
    EXPECT_EQ(prepared_schema_fingerprint(not_null), prepared_schema_fingerprint(one));
    planner::TableSchemaMap rescaled = one;
    // Only the scale of `p` changes, from 2 to 3, and that is enough for a new fingerprint.
    rescaled["t"].columns[1].scale = 3;
    EXPECT_NE(prepared_schema_fingerprint(rescaled), prepared_schema_fingerprint(one));
    // With no tables, nothing is added to the input: there is no count or header in front of the
    // names.
    EXPECT_EQ(prepared_schema_fingerprint({}), common::siphash::siphash13(std::span<const std::uint8_t>{}, 0, 0));
}

// A missing table or database is left out of the map without an error here. Keys follow the text
// of the query, so `t` is not turned into main.t, while other.u keeps its database.
TEST_F(PreparedExec, TheSchemaMapHoldsTheTablesThatExistKeyedAsWritten) {
    ASSERT_EQ(error_of("CREATE DATABASE other"), "ok");
    ASSERT_EQ(error_of("CREATE TABLE other.u (x INT32)"), "ok");
    const parser::Statement s =
        parser::parse_sql("SELECT * FROM t JOIN other.u ON t.a = u.x JOIN missing ON 1 = 1 JOIN nodb.v ON 1 = 1")
            .at(0);
    const planner::TableSchemaMap map = engine_->check_prepared_schema("main", s);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("t").columns.size(), 2u);
    EXPECT_EQ(map.at("other.u").columns.at(0).name, "x");
    EXPECT_TRUE(engine_->check_prepared_schema("main", parser::parse_sql("SELECT 1").at(0)).empty());
}

// The order of the checks matters: no rows at all, then the kind of statement, then the number of
// values in each row and their binding, and only then the single write.
TEST_F(PreparedExec, TheBatchPathBindsEveryRowBeforeItsOneDispatch) {
    PreparedStatement update = prepare("UPDATE t SET b = ? WHERE a = ?");
    // An empty batch returns 0 even for an UPDATE, so it is answered before the kind of statement
    // is looked at. With one row the same statement is refused.
    EXPECT_EQ(engine_->execute_prepared_batch(session_, update, {}).affected_count(), 0u);
    EXPECT_EQ(error_of_batch(update, {{ScalarValue::varchar("q"), ScalarValue::int64(1)}}),
              "SQL error: prepared batch fast path only supports INSERT and REPLACE");

    ASSERT_EQ(error_of("CREATE TABLE three (a INT64, b INT64, c VARCHAR)"), "ok");
    PreparedStatement three = prepare("INSERT INTO three VALUES (?, ?, ?)");
    const auto row = [](std::int64_t i) {
        return std::vector<ScalarValue>{ScalarValue::int64(i), ScalarValue::int64(i * 2), ScalarValue::varchar("r")};
    };
    // Row 2 has two values for three markers, and rows are counted from 0. Rows 0 and 1 were fine,
    // yet the count below stays 0: no row is written until all have passed.
    EXPECT_EQ(error_of_batch(three, {row(0), row(1), {ScalarValue::int64(2), ScalarValue::int64(4)}, row(3)}),
              "SQL error: row 2 parameter count mismatch: expected 3, got 2");
    EXPECT_EQ(first_column(run("SELECT COUNT(*) FROM three")), (std::vector<std::int64_t>{0}));

    // $2 with one marker: the count says 1, so a one-value row passes the count and fails its binding.
    PreparedStatement numbered = prepare("INSERT INTO three (a) VALUES ($2)");
    EXPECT_EQ(error_of_batch(numbered, {{ScalarValue::int64(1)}}),
              "SQL error: row 0 parameter bind failed: SQL error: parameter index 1 out of bounds (only 1 "
              "parameters provided)");

    ASSERT_EQ(error_of("CREATE TABLE pairs (a INT64, b VARCHAR)"), "ok");
    // Each batch row binds three markers and yields two table rows, the second with the literal
    // 'fixed'. So 500 batch rows make 1000 table rows.
    PreparedStatement pairs = prepare("INSERT INTO pairs VALUES (?, ?), (?, 'fixed')");
    std::vector<std::vector<ScalarValue>> rows;
    for (int i = 0; i < 500; ++i) {
        rows.push_back({ScalarValue::int64(i), ScalarValue::varchar("v"), ScalarValue::int64(-i)});
    }
    // One statement: inside a transaction it is one write, rolled back whole.
    ASSERT_EQ(error_of("BEGIN"), "ok");
    EXPECT_EQ(engine_->execute_prepared_batch(session_, pairs, rows).affected_count(), 1000u);
    EXPECT_EQ(session_.txn_state, kTxnWrites);
    EXPECT_EQ(run("ROLLBACK").affected_count(), 1000u);
    EXPECT_EQ(engine_->execute_prepared_batch(session_, pairs, rows).affected_count(), 1000u);
    // The batch ran twice, but the first run was rolled back. If its rows had survived, this count
    // would be 1000 instead of 500.
    EXPECT_EQ(first_column(run("SELECT COUNT(*) FROM pairs WHERE b = 'fixed'")), (std::vector<std::int64_t>{500}));

    PreparedStatement replace = prepare("REPLACE INTO pairs VALUES (?, ?)");
    EXPECT_EQ(error_of_batch(replace, {{ScalarValue::int64(1), ScalarValue::varchar("a")},
                                       {ScalarValue::int64(2), ScalarValue::varchar("b")}}),
              "ok");
    EXPECT_EQ(first_column(run("SELECT COUNT(*) FROM pairs WHERE b = 'a' OR b = 'b'")),
              (std::vector<std::int64_t>{2}));

    engine_->auth()->create_user("ann", "pw");
    Session ann{.user = "ann", .database = "main"};
    // The batch path checks permissions too. The rows were accepted for the fixture's session just
    // before, so only the change of user can make this throw.
    EXPECT_THROW(engine_->execute_prepared_batch(ann, pairs, rows), DbError);
}

// The statements are prepared before the engine becomes read-only, which shows that a write is
// refused when it is executed, not only when it is prepared.
TEST_F(PreparedExec, AStandbyRunsPreparedReadsOnly) {
    PreparedStatement select = prepare("SELECT a FROM t WHERE a = 1");
    PreparedStatement insert = prepare("INSERT INTO t VALUES (?, 'n')");
    PreparedStatement del = prepare("DELETE FROM t WHERE a = 1");
    engine_->set_read_only();
    EXPECT_EQ(first_column(engine_->execute_prepared(session_, select)), (std::vector<std::int64_t>{1}));
    const std::string refused = "SQL error: server is running as a replication standby and is read-only";
    // The value is supplied so that the refusal cannot be mistaken for a missing parameter.
    insert.params = {ScalarValue::int64(9)};
    EXPECT_EQ(error_of_prepared(insert), refused);
    EXPECT_EQ(error_of_batch(insert, {{ScalarValue::int64(9)}}), refused);
    EXPECT_EQ(error_of_prepared(del), refused);
    // The row count is still that of the fixture, so neither the refused inserts nor the refused
    // DELETE had any effect.
    EXPECT_EQ(first_column(run("SELECT COUNT(*) FROM t")), (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
