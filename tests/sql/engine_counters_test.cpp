// Auto-increment counters at open: restored from the catalog, and raised above every value already stored
// in segments and recovered tails, also after a crash that came before the catalog was saved.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_test_util.h"
#include "platform/fault.h"
#include "storage/catalog/auto_increment.h"

namespace korvel::sql::execution::engine::testing {
namespace {

std::shared_ptr<schema::TableMeta> counted_table(std::string name, std::int64_t row_count, std::uint64_t next,
                                                 bool auto_increment = true) {
    auto t = std::make_shared<schema::TableMeta>();
    t->name = std::move(name);
    t->database = "main";
    types::ColumnDef id = types::ColumnDef::make("id", types::DataType::Int64);
    id.auto_increment = auto_increment;
    t->columns = {types::ColumnDef::make("v", types::DataType::Int64), id};
    t->row_count = row_count;
    t->auto_increment_next_value = next;
    return t;
}

std::uint64_t counter_of(const Engine& e, const std::string& table) {
    storage::catalog::AutoIncrementCounterPtr c = e.auto_increment()->get("main", table);
    return c ? c->current() : 0;
}

std::string id_rows(int first, int last) {
    std::string sql = "INSERT INTO t (id, v) VALUES ";
    for (int i = first; i <= last; ++i) sql += (i == first ? "(" : ", (") + std::to_string(i) + ", 0)";
    return sql;
}

class EngineCounters : public EngineTest {};

TEST_F(EngineCounters, RestoredFromTheCatalogOrFromTheRowCount) {
    schema::DatabaseCatalog c = schema::DatabaseCatalog::make("main");
    c.tables["fresh"] = counted_table("fresh", 41, 0);
    c.tables["kept"] = counted_table("kept", 41, 7);
    c.tables["negative"] = counted_table("negative", -3, 0);
    c.tables["plain"] = counted_table("plain", 41, 0, false);
    write_catalog(c);
    for (const char* t : {"fresh", "kept", "negative", "plain"}) fs::create_directories(data_ / "main" / t);
    const std::string before = read_catalog("main").serialize();

    Engine& e = open();
    struct Case {
        const char* table;
        std::uint64_t counter;  // 0: none
    } cases[] = {{"fresh", 42}, {"kept", 7}, {"negative", 1}, {"plain", 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.table);
        EXPECT_EQ(counter_of(e, k.table), k.counter);
        if (k.counter) {
            EXPECT_EQ(table_meta("main", k.table)->auto_increment_next_value, k.counter);
        }
    }
    // Restoring writes no catalog file.
    EXPECT_EQ(read_catalog("main").serialize(), before);
}

TEST_F(EngineCounters, RiseAboveTheValuesOfFlushedSegments) {
    open();
    ASSERT_EQ(error_of("CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64)"), "ok");
    ASSERT_EQ(run(id_rows(1, 60)).affected_count(), 60u);
    ASSERT_EQ(error_of("FLUSH TABLE t"), "ok");
    ASSERT_FALSE(fs::exists(data_ / "main" / "t" / "memtable_tail") &&
                 !fs::is_empty(data_ / "main" / "t" / "memtable_tail"));
    // The insert raises the counter past explicit ids; a catalog saved before that (a crash between the
    // write and the save) still holds the old counter, which the segments' values must override.
    engine_->shutdown();
    engine_.reset();
    schema::DatabaseCatalog saved = read_catalog("main");
    ASSERT_EQ(saved.tables.at("t")->auto_increment_next_value, 61u);
    auto stale = std::make_shared<schema::TableMeta>(*saved.tables.at("t"));
    stale->auto_increment_next_value = 1;
    saved.tables["t"] = stale;
    write_catalog(saved);
    Engine& e = open();
    EXPECT_EQ(counter_of(e, "t"), 61u);
    EXPECT_EQ(table_meta("main", "t")->auto_increment_next_value, 61u);
}

KORVEL_ENGINE_CHILD(counters_killed_at_catalog_save) {
    Session s{.user = "root", .database = "main"};
    child.engine.execute(s, "CREATE TABLE t (id INT64 AUTO_INCREMENT, v INT64)");
    // From here on the process dies at whatever catalog save comes next.
    child.faults.kill_at(std::string(schema::kCatalogBeforeSave));
    for (int first = 1; first <= 100; first += 10) child.engine.execute(s, id_rows(first, first + 9));
    ::kill(::getpid(), SIGKILL);
}

TEST_F(EngineCounters, ACrashBeforeTheCatalogSaveLosesNoIdsToReuse) {
    // The throttle's clock stands still, so no insert finds a timed save due however slowly it runs: the
    // catalog file keeps the counter of the CREATE.
    const Clock::time_point frozen = Clock::now();
    ASSERT_NO_FATAL_FAILURE(run_killed_child("counters_killed_at_catalog_save", {}, {.frozen_clock = frozen}));
    ASSERT_EQ(read_catalog("main").tables.at("t")->auto_increment_next_value, 1u);
    ASSERT_EQ(read_catalog("main").tables.at("t")->row_count, 0);

    Engine& e = open();
    EXPECT_EQ(counter_of(e, "t"), 101u);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
