// A TTL pass killed after each segment file it deleted and before its catalog save: the reopened engine
// reads the partition's remaining files, counts the rows they hold, and its next pass finishes the purge.

#include "ttl_purge_test_util.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// args: the step the pass dies at and which time reaching it kills.
KORVEL_ENGINE_CHILD(ttl_pass_killed) {
    kill_at_nth(child.faults, child.args.at(0), std::stoi(child.args.at(1)));
    BackgroundTiming timing;
    timing.wall = [] { return kFebruaryExpires; };
    ttl_purge::purge_table(child.engine, timing);
}

TEST_F(TtlPurgeTest, AKilledPassIsFinishedByTheNextOne) {
    struct Case {
        std::string_view step;
        int nth;
        std::size_t files_left;  // of the three February segments
    };
    const Case cases[] = {
        {ttl_purge::kTtlFileRemoved, 1, 2},
        {ttl_purge::kTtlFileRemoved, 2, 1},
        {ttl_purge::kTtlFileRemoved, 3, 0},
        {ttl_purge::kTtlBeforeCatalogSave, 1, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string t = "t" + std::to_string(n++);
        SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.nth));
        open_engine(1);
        create_month_table(t);
        for (int round = 0; round < 3; ++round) {
            insert_month(t, "2024-02", round * 10, 2);
            flush(t);
        }
        insert_month(t, "2024-03", 100, 4);
        flush(t);
        set_partitions(t, {"202402", "202403"});
        {
            std::unique_lock write(engine_->catalogs()->lock);
            engine_->save_catalog_locked("main");
        }
        const std::int64_t rows_before = table_meta("main", t)->row_count;
        ASSERT_EQ(files_of(t, "202402").size(), 3u);
        close_engine();

        ASSERT_NO_FATAL_FAILURE(run_killed_child("ttl_pass_killed", {std::string(c.step), std::to_string(c.nth)}));

        open_engine(1);
        EXPECT_EQ(files_of(t, "202402").size(), c.files_left);
        // The catalog keeps the entry, listed with the rows its files still hold.
        const std::vector<std::string> rows{"202402|" + std::to_string(2 * c.files_left), "202403|4"};
        EXPECT_EQ(partition_rows(t), rows);
        // The count is what the files hold, not the one saved before the files went: the next pass then
        // takes off only the rows it deletes itself.
        const auto files_rows = static_cast<std::int64_t>(2 * c.files_left + 4);
        EXPECT_EQ(rows_before, 10);
        EXPECT_EQ(table_meta("main", t)->row_count, files_rows);
        EXPECT_EQ(partitions_of(t), (std::vector<std::string>{"202402", "202403"}));

        EXPECT_EQ(purge_at(kFebruaryExpires), 2 * c.files_left);
        EXPECT_TRUE(files_of(t, "202402").empty());
        EXPECT_EQ(partition_rows(t), std::vector<std::string>{"202403|4"});
        EXPECT_EQ(partitions_of(t), std::vector<std::string>{"202403"});
        EXPECT_EQ(table_meta("main", t)->row_count, files_rows - static_cast<std::int64_t>(2 * c.files_left));
        close_engine();
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
