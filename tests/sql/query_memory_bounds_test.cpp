// Under a small query memory limit, each road that holds much of a statement's data either answers by
// spilling or fails with the budget's message, and gives every reserved byte back afterwards: the GROUP BY
// folded from segment metadata, an IN subquery's values and the sort of a cross join. The limits are
// installed once per process, so each setting runs in a child of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/config/engine_settings.h"
#include "common/query_memory.h"
#include "sql/engine_test_util.h"
#include "storage/segment/context.h"

namespace korvel::sql::execution::engine::testing {
namespace {

class QueryMemoryBoundsTest : public EngineTest {
  protected:
    // Runs `body` in a child under `limits`; the child prints what went wrong.
    void in_child(const config::ExecutionLimits& limits, const std::function<std::string()>& body) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                config::install_buffer_settings(limits);
                std::string failure = "the limits were installed before";
                if (config::buffer_settings() == limits) {
                    open();
                    failure = body();
                }
                if (!failure.empty()) std::fprintf(stderr, "child failed: %s\n", failure.c_str());
                std::_Exit(failure.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // 50,000 rows of distinct ids in segments, and a small table beside them.
    void fill() {
        run("CREATE TABLE t (id INT64, k INT64)");
        for (int from = 0; from < 50000; from += 5000) {
            std::string sql = "INSERT INTO t VALUES ";
            for (int id = from; id < from + 5000; ++id) {
                if (id > from) sql += ", ";
                sql += "(" + std::to_string(id) + ", " + std::to_string(id % 1000) + ")";
            }
            run(sql);
        }
        run("FLUSH TABLE t");
        run("CREATE TABLE s (j INT64)");
        run("INSERT INTO s VALUES (0), (1), (2), (3)");
    }

    std::uint64_t pool_used() const { return engine_->context()->query_memory().used_bytes(); }
};

std::string expect_text(const std::string& what, const std::string& got, const std::string& want) {
    return got == want ? "" : what + ": got '" + got + "', want '" + want + "'";
}

TEST_F(QueryMemoryBoundsTest, EachRoadSpillsOrFailsWithinTheLimitAndGivesItsMemoryBack) {
    config::ExecutionLimits limits;
    limits.query_memory_limit_mb = 4;
    limits.max_aggregate_groups = 10000000;
    in_child(limits, [this]() -> std::string {
        fill();
        struct Case {
            const char* name;
            const char* sql;
            std::string want;  // the rows' summary, or the start of the error's message
        };
        const Case cases[] = {
            // 50,000 groups do not fit the fold's share of 4 MB: the aggregate over the scan answers.
            {"GROUP BY folded from metadata", "SELECT id, count(*) FROM t GROUP BY id", "50000 rows, ids 0..49999, counts 1"},
            {"IN subquery's values", "SELECT count(*) FROM t WHERE k IN (SELECT id FROM t)",
             "IN subquery exceeded the query memory budget ("},
            {"sort of a cross join", "SELECT a.id * 4 + b.j FROM t a CROSS JOIN s b ORDER BY a.id * 4 + b.j DESC",
             "200000 rows, from 199999 down to 0"},
        };
        std::string failures;
        for (const Case& c : cases) {
            std::string got;
            try {
                const auto rows = display_rows(run(c.sql));
                got = std::to_string(rows.size()) + " rows";
                if (rows.empty() || rows[0].empty()) {
                    got += ", none";
                } else if (rows[0].size() == 2) {
                    long lo = 1L << 40, hi = -1;
                    std::string counts = "1";
                    for (const auto& r : rows) {
                        lo = std::min(lo, std::stol(r[0]));
                        hi = std::max(hi, std::stol(r[0]));
                        if (r[1] != "1") counts = r[1];
                    }
                    got += ", ids " + std::to_string(lo) + ".." + std::to_string(hi) + ", counts " + counts;
                } else {
                    bool descending = true;
                    for (std::size_t i = 1; i < rows.size(); ++i) descending = descending && std::stol(rows[i - 1][0]) > std::stol(rows[i][0]);
                    got += ", from " + rows.front()[0] + " down to " + rows.back()[0] + (descending ? "" : " (out of order)");
                }
            } catch (const DbError& e) {
                got = e.message().substr(0, c.want.size());
            }
            failures += expect_text(c.name, got, c.want);
            if (pool_used() != 0) failures += std::string(c.name) + ": " + std::to_string(pool_used()) + " bytes kept; ";
        }
        return failures;
    });
}

TEST_F(QueryMemoryBoundsTest, TheGroupByFoldedFromMetadataHoldsTheGroupLimit) {
    config::ExecutionLimits limits;
    limits.max_aggregate_groups = 1000;
    in_child(limits, [this]() -> std::string {
        fill();
        // 1,000 groups pass; the 1,001st fails as the hash aggregate fails.
        std::string failures = expect_text("at the limit", display_rows(run("SELECT count(*) FROM (SELECT k, count(*) "
                                                                        "FROM t GROUP BY k) g"))[0][0],
                                           "1000");
        failures += expect_text("past the limit", error_of("SELECT id, count(*) FROM t GROUP BY id"),
                                "SQL error: aggregate group count exceeds limit 1000; consider refining GROUP BY to "
                                "reduce cardinality");
        return failures;
    });
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
