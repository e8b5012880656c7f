// GROUP BY statements over a table of several segments of several row groups each, with deleted rows and
// rows still in memory, compared with answers worked out here from the inserted rows: at one thread, at
// eight (where the segment rows are grouped inside the scan's row-group tasks) and at eight under a 2 MB
// query memory limit that makes the groups spill. The limits are installed once per process, so each
// setting runs in a child.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/engine_settings.h"
#include "sql/engine_test_util.h"
#include "sql/reference_rows.h"

namespace korvel::sql::execution::engine::testing {
namespace {

struct AtSetting {
    const char* name;
    std::uint64_t threads;
    std::uint64_t memory_mb;
};

struct AtRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> k;
    std::int64_t g = 0;
    std::optional<std::string> s;
    std::optional<std::int64_t> v;
};

// Four stored segments of two row groups each (the row group target is 8,192 rows), then rows in memory.
constexpr std::size_t kAtRows = 44000;
constexpr std::size_t kAtInsert = 2000;
constexpr std::size_t kAtFlushEvery = 5;

std::vector<AtRow> at_rows() {
    std::mt19937_64 rng(110);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
    std::vector<AtRow> rows;
    for (std::size_t i = 0; i < kAtRows; ++i) {
        AtRow r;
        r.id = static_cast<std::int64_t>(i);
        if (pick(20) != 0) r.k = pick(40) - 5;
        r.g = pick(3000);
        if (pick(15) != 0) r.s = fmt::format("text-{:04}", pick(300));
        if (pick(10) != 0) r.v = pick(2000) - 1000;
        rows.push_back(std::move(r));
    }
    return rows;
}

bool at_deleted(const AtRow& r) { return r.id % 13 == 0; }

std::string at_opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

// count, sum, min and max of v, as the statements print them.
struct AtAcc {
    std::int64_t count = 0;
    std::optional<std::int64_t> sum, min, max;
    void add(const std::optional<std::int64_t>& v) {
        ++count;
        if (!v) return;
        sum = sum.value_or(0) + *v;
        min = std::min(min.value_or(*v), *v);
        max = std::max(max.value_or(*v), *v);
    }
};

using AtTable = std::vector<std::vector<std::string>>;

AtTable at_sorted(AtTable t) {
    std::sort(t.begin(), t.end());
    return t;
}

class AggregateTasksReference : public EngineTest, public ::testing::WithParamInterface<AtSetting> {
  protected:
    void fill(const std::vector<AtRow>& rows) {
        run("CREATE TABLE r (id INT64, k INT64, g INT64, s VARCHAR, v INT64)");
        for (std::size_t from = 0, n = 0; from < rows.size(); from += kAtInsert, ++n) {
            std::string sql = "INSERT INTO r VALUES ";
            for (std::size_t i = from; i < std::min(rows.size(), from + kAtInsert); ++i) {
                const AtRow& r = rows[i];
                sql += fmt::format("{}({}, {}, {}, {}, {})", i > from ? ", " : "", r.id, at_opt(r.k), r.g,
                                   r.s ? "'" + *r.s + "'" : std::string("NULL"), at_opt(r.v));
            }
            run(sql);
            if (n % kAtFlushEvery == kAtFlushEvery - 1 && from + 2 * kAtInsert < rows.size()) run("FLUSH TABLE r");
        }
        run("DELETE FROM r WHERE id % 13 = 0");
    }

    std::string check(const std::string& sql, const AtTable& want, bool ordered) {
        AtTable got;
        try {
            got = display_rows(run(sql));
        } catch (const DbError& e) {
            return sql + ": " + e.display();
        }
        if (!ordered) got = at_sorted(std::move(got));
        return first_row_difference(sql, got, want);
    }

    std::string in_child(const AtSetting& setting) {
        install_reference_limits(setting.threads, setting.memory_mb);
        try {
            open();
            const std::vector<AtRow> rows = at_rows();
            fill(rows);
            std::vector<const AtRow*> kept;
            for (const AtRow& r : rows) {
                if (!at_deleted(r)) kept.push_back(&r);
            }
            std::string failure;
            const auto expect = [&](const std::string& sql, const AtTable& want, bool ordered = false) {
                if (failure.empty()) failure = check(sql, ordered ? want : at_sorted(want), ordered);
            };

            // One integer key with NULLs, every call.
            std::map<std::optional<std::int64_t>, AtAcc> by_k;
            for (const AtRow* r : kept) by_k[r->k].add(r->v);
            AtTable want;
            for (const auto& [k, a] : by_k) {
                want.push_back({at_opt(k), std::to_string(a.count), at_opt(a.sum), at_opt(a.min), at_opt(a.max)});
            }
            expect("SELECT k, count(*), sum(v), min(v), max(v) FROM r GROUP BY k", want);

            // A text key with NULLs.
            std::map<std::optional<std::string>, AtAcc> by_s;
            for (const AtRow* r : kept) by_s[r->s].add(r->v);
            want.clear();
            for (const auto& [s, a] : by_s) want.push_back({s.value_or("NULL"), std::to_string(a.count), at_opt(a.sum)});
            expect("SELECT s, count(*), sum(v) FROM r GROUP BY s", want);

            // Two integer keys, many groups.
            std::map<std::pair<std::optional<std::int64_t>, std::int64_t>, AtAcc> by_kg;
            for (const AtRow* r : kept) by_kg[{r->k, r->g}].add(r->v);
            want.clear();
            for (const auto& [key, a] : by_kg) {
                if (a.count < 2) continue;
                want.push_back({at_opt(key.first), std::to_string(key.second), std::to_string(a.count), at_opt(a.sum)});
            }
            // HAVING keeps the answer small enough for the smallest limit; the groups are all still held.
            expect("SELECT k, g, count(*), sum(v) FROM r GROUP BY k, g HAVING count(*) > 1", want);

            // Many groups of one key under an order and a limit, and a key under a condition.
            std::map<std::int64_t, AtAcc> by_g;
            for (const AtRow* r : kept) by_g[r->g].add(r->v);
            std::vector<std::pair<std::int64_t, AtAcc>> top(by_g.begin(), by_g.end());
            std::stable_sort(top.begin(), top.end(),
                             [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
            want.clear();
            for (std::size_t i = 0; i < 10 && i < top.size(); ++i) {
                want.push_back({std::to_string(top[i].first), std::to_string(top[i].second.count), at_opt(top[i].second.max)});
            }
            expect("SELECT g, count(*), max(v) FROM r GROUP BY g ORDER BY count(*) DESC, g LIMIT 10", want, true);
            std::map<std::optional<std::int64_t>, AtAcc> by_k_where;
            for (const AtRow* r : kept) {
                if (r->g < 1000) by_k_where[r->k].add(r->v);
            }
            want.clear();
            for (const auto& [k, a] : by_k_where) want.push_back({at_opt(k), std::to_string(a.count)});
            expect("SELECT k, count(*) FROM r WHERE g < 1000 GROUP BY k", want);
            return failure;
        } catch (const DbError& e) {
            return e.display();
        }
    }
};

TEST_P(AggregateTasksReference, GroupsAgreeWithTheReference) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = in_child(GetParam());
            if (!failure.empty()) std::fprintf(stderr, "child failed: %s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Settings, AggregateTasksReference,
                         ::testing::Values(AtSetting{"one_thread", 1, 4096}, AtSetting{"eight_threads", 8, 4096},
                                           AtSetting{"spilling", 8, 2}),
                         [](const ::testing::TestParamInfo<AtSetting>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
