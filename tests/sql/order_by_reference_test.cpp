// Random ORDER BY statements (several keys, ASC and DESC, NULLs, NaN, -0.0, texts that share prefixes),
// with and without LIMIT and OFFSET, and the window functions, each compared with an answer worked out
// here from the inserted rows: at one thread, at eight, and under a 2 MB query memory limit that makes
// the full sorts spill. The limits are installed once per process, so each setting runs in a child.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/config/engine_settings.h"
#include "sql/engine_test_util.h"
#include "sql/reference_rows.h"
#include "types/compare_scalars.h"
#include "types/scalar_value.h"
#include "types/value_order.h"

namespace korvel::sql::execution::engine::testing {
namespace {

using types::ScalarValue;

struct ObSetting {
    const char* name;
    std::uint64_t threads;
    std::uint64_t memory_mb;
};

// One stored row; `cols` holds id, a, f, s, g as values, in that order.
struct ObRow {
    std::vector<ScalarValue> cols;
    std::int64_t id() const { return cols[0].as_i64(); }
};

constexpr std::size_t kObRows = 24000;
constexpr std::int64_t kObWindowRows = 3000;  // the windows read the rows with id below this
const char* const kObNames[] = {"id", "a", "f", "s", "g"};

// Texts that share prefixes, the empty one, and bytes above ASCII.
const char* const kObTexts[] = {"", "p", "pre", "prefix", "prefix-a", "prefix-b", "prefix-ab", "q", "\xC3\xA9", "Z"};

std::vector<ObRow> ob_rows() {
    std::mt19937_64 rng(112);
    const auto pick = [&](std::uint64_t n) { return rng() % n; };
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::vector<ObRow> rows;
    for (std::size_t i = 0; i < kObRows; ++i) {
        ObRow r;
        r.cols.push_back(ScalarValue::int64(static_cast<std::int64_t>(i)));
        r.cols.push_back(pick(10) == 0 ? ScalarValue::int64(std::nullopt)
                                       : ScalarValue::int64(static_cast<std::int64_t>(pick(200)) - 100));
        const std::uint64_t fk = pick(20);
        r.cols.push_back(fk == 0   ? ScalarValue::float64(std::nullopt)
                         : fk < 4 ? ScalarValue::float64(specials[pick(5)])
                                  : ScalarValue::float64(static_cast<double>(pick(1000)) / 8 - 60));
        const std::uint64_t sk = pick(12);
        r.cols.push_back(sk == 0 ? ScalarValue::varchar(std::nullopt)
                                 : ScalarValue::varchar(std::string(kObTexts[pick(std::size(kObTexts))]) +
                                                        (sk < 4 ? std::to_string(pick(30)) : "")));
        r.cols.push_back(ScalarValue::int64(static_cast<std::int64_t>(pick(7))));
        rows.push_back(std::move(r));
    }
    return rows;
}

std::string ob_literal(const ScalarValue& v) {
    if (v.is_null()) return "NULL";
    if (v.data_type() == types::DataType::VarChar) {
        std::string out = "'";
        for (const char c : v.as_string()) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    if (v.data_type() == types::DataType::Float64) {
        const double d = v.as_f64();
        if (std::isnan(d)) return "CAST('nan' AS FLOAT64)";
        if (std::isinf(d)) return d > 0 ? "CAST('inf' AS FLOAT64)" : "CAST('-inf' AS FLOAT64)";
        if (d == 0 && std::signbit(d)) return "CAST('-0.0' AS FLOAT64)";
        return fmt::format("CAST({} AS FLOAT64)", d);
    }
    return std::to_string(v.as_i64());
}

struct ObKey {
    std::size_t column;
    bool desc;
};

// a before b under `keys`: the value order with NULL last (first in a window's order), reversed for DESC.
bool ob_before(const ObRow& a, const ObRow& b, const std::vector<ObKey>& keys, bool window = false) {
    for (const ObKey& k : keys) {
        std::weak_ordering o = types::compare_scalars(a.cols[k.column], b.cols[k.column],
                                                      window ? types::nulls_first : types::nulls_last);
        if (k.desc) o = 0 <=> o;
        if (o != 0) return o < 0;
    }
    return false;
}

std::string ob_order_text(const std::vector<ObKey>& keys) {
    std::string out;
    for (const ObKey& k : keys) {
        if (!out.empty()) out += ", ";
        out += std::string(kObNames[k.column]) + (k.desc ? " DESC" : "");
    }
    return out;
}

std::string ob_text(const ScalarValue& v) { return types::value_order::display_text(v); }

using ObTable = std::vector<std::vector<std::string>>;

// Random keys ending in id, so that every order is total.
std::vector<ObKey> ob_random_keys(std::mt19937_64& rng) {
    std::vector<std::size_t> columns = {1, 2, 3, 4};
    std::shuffle(columns.begin(), columns.end(), rng);
    std::vector<ObKey> keys;
    const std::size_t n = 1 + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) keys.push_back({columns[i], rng() % 2 == 0});
    keys.push_back({0, rng() % 2 == 0});
    return keys;
}

// The first four columns of the rows `from` .. `from + count` of `order`, as the answer shows them.
ObTable ob_page(const std::vector<const ObRow*>& order, std::size_t from, std::size_t count) {
    ObTable page;
    for (std::size_t i = from; i < order.size() && i < from + count; ++i) {
        std::vector<std::string> row;
        for (std::size_t c = 0; c < 4; ++c) row.push_back(ob_text(order[i]->cols[c]));
        page.push_back(std::move(row));
    }
    return page;
}

// An ORDER BY statement and its answer.
std::pair<std::string, ObTable> ob_sort_case(const std::vector<ObRow>& rows, std::mt19937_64& rng) {
    const std::vector<ObKey> keys = ob_random_keys(rng);
    std::vector<const ObRow*> order;
    for (const ObRow& r : rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [&](const ObRow* a, const ObRow* b) { return ob_before(*a, *b, keys); });
    std::string sql = "SELECT id, a, f, s FROM r ORDER BY " + ob_order_text(keys);
    std::size_t from = 0;
    std::size_t count = order.size();
    const std::uint64_t limits[] = {1, 7, 100, 5000};
    const std::uint64_t offsets[] = {0, 3, 1000, kObRows - 10, kObRows + 5};
    switch (rng() % 3) {
        case 0: break;
        case 1: count = limits[rng() % 4]; sql += fmt::format(" LIMIT {}", count); break;
        default:
            count = limits[rng() % 4];
            from = offsets[rng() % 5];
            sql += fmt::format(" LIMIT {} OFFSET {}", count, from);
    }
    return {sql, ob_page(order, from, count)};
}

// A top-N whose leading key is an INT64 column (id, a or g), whose cut the scan reads: after a filter or
// none, every kind of LIMIT and OFFSET, with the text column or without. Rows the scan leaves out for the
// cut must never be rows of the answer.
std::pair<std::string, ObTable> ob_cut_case(const std::vector<ObRow>& rows, std::mt19937_64& rng) {
    const std::size_t leads[] = {0, 1, 4};
    std::vector<ObKey> keys = {{leads[rng() % 3], rng() % 2 == 0}};
    if (keys[0].column != 0) {
        if (rng() % 2 == 0) keys.push_back({rng() % 2 == 0 ? std::size_t{3} : std::size_t{2}, rng() % 2 == 0});
        keys.push_back({0, rng() % 2 == 0});
    }
    const char* const filters[] = {"", " WHERE g <> 3", " WHERE a > -50"};
    const std::size_t filter = rng() % 3;
    std::vector<const ObRow*> order;
    for (const ObRow& r : rows) {
        if (filter == 1 && r.cols[4].as_i64() == 3) continue;
        if (filter == 2 && (r.cols[1].is_null() || r.cols[1].as_i64() <= -50)) continue;
        order.push_back(&r);
    }
    std::stable_sort(order.begin(), order.end(), [&](const ObRow* a, const ObRow* b) { return ob_before(*a, *b, keys); });
    const std::uint64_t limits[] = {1, 7, 100, 3000};
    const std::uint64_t offsets[] = {0, 0, 5, 2500};
    const std::size_t count = limits[rng() % 4];
    const std::size_t from = offsets[rng() % 4];
    // Without the text column every row is of a fixed width, and the scan's tasks keep the top-N.
    const bool fixed = rng() % 2 == 0;
    std::string sql = fmt::format("SELECT id, a, f{} FROM r{} ORDER BY {} LIMIT {}", fixed ? "" : ", s",
                                  filters[filter], ob_order_text(keys), count);
    if (from != 0) sql += fmt::format(" OFFSET {}", from);
    ObTable want = ob_page(order, from, count);
    if (fixed) {
        for (std::vector<std::string>& row : want) row.pop_back();
    }
    return {sql, want};
}

// A window function over the rows with id below `kObWindowRows`, partitioned by g or not, and the value
// it gives each row, by id.
struct ObWindow {
    std::string sql;  // the function with its OVER clause
    bool partitioned;
    std::vector<ObKey> order;
    // One partition's rows in window order; the value of each, in that order.
    std::function<std::vector<std::string>(const std::vector<const ObRow*>&)> compute;
};

std::vector<std::string> ob_each(const std::vector<const ObRow*>& p,
                                 const std::function<std::string(std::size_t)>& f) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.size(); ++i) out.push_back(f(i));
    return out;
}

std::vector<ObWindow> ob_windows() {
    const auto peers = [](const ObRow& a, const ObRow& b, const std::vector<ObKey>& keys) {
        return !ob_before(a, b, keys, true) && !ob_before(b, a, keys, true);
    };
    const std::vector<ObKey> by_a_desc = {{1, true}};
    const std::vector<ObKey> by_s = {{3, false}};
    const std::vector<ObKey> by_f_id = {{2, false}, {0, false}};
    const std::vector<ObKey> by_a_id = {{1, false}, {0, true}};
    const std::vector<ObKey> by_id = {{0, false}};
    const std::vector<ObKey> by_id_desc = {{0, true}};
    const std::vector<ObKey> by_s_f_id = {{3, true}, {2, false}, {0, false}};
    std::vector<ObWindow> out;
    out.push_back({"row_number() OVER (PARTITION BY g ORDER BY f, id)", true, by_f_id, [](const auto& p) {
                       return ob_each(p, [](std::size_t i) { return std::to_string(i + 1); });
                   }});
    out.push_back({"rank() OVER (PARTITION BY g ORDER BY a DESC)", true, by_a_desc, [=](const auto& p) {
                       std::size_t rank = 1;
                       return ob_each(p, [&](std::size_t i) {
                           if (i > 0 && !peers(*p[i - 1], *p[i], by_a_desc)) rank = i + 1;
                           return std::to_string(rank);
                       });
                   }});
    out.push_back({"dense_rank() OVER (ORDER BY s)", false, by_s, [=](const auto& p) {
                       std::size_t rank = 1;
                       return ob_each(p, [&](std::size_t i) {
                           if (i > 0 && !peers(*p[i - 1], *p[i], by_s)) ++rank;
                           return std::to_string(rank);
                       });
                   }});
    out.push_back({"lead(a, 2) OVER (PARTITION BY g ORDER BY a, id DESC)", true, by_a_id, [](const auto& p) {
                       return ob_each(p, [&](std::size_t i) {
                           return i + 2 < p.size() ? ob_text(p[i + 2]->cols[1]) : std::string("NULL");
                       });
                   }});
    out.push_back({"lag(s, 1, 'none') OVER (ORDER BY id DESC)", false, by_id_desc, [](const auto& p) {
                       return ob_each(p, [&](std::size_t i) {
                           return i > 0 ? ob_text(p[i - 1]->cols[3]) : std::string("none");
                       });
                   }});
    // Sums over INT64 by ROWS frames; NULLs left out, an all-NULL frame NULL.
    const auto sum_a = [](const std::vector<const ObRow*>& p, std::size_t lo, std::size_t hi) {
        std::optional<std::int64_t> s;
        for (std::size_t j = lo; j < hi; ++j) {
            if (!p[j]->cols[1].is_null()) s = s.value_or(0) + p[j]->cols[1].as_i64();
        }
        return s ? std::to_string(*s) : std::string("NULL");
    };
    out.push_back({"sum(a) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 2 PRECEDING AND 1 FOLLOWING)", true, by_id,
                   [=](const auto& p) {
                       return ob_each(p, [&](std::size_t i) {
                           return sum_a(p, i >= 2 ? i - 2 : 0, std::min(p.size(), i + 2));
                       });
                   }});
    out.push_back({"count(f) OVER (PARTITION BY g)", true, {}, [](const auto& p) {
                       std::size_t n = 0;
                       for (const ObRow* r : p) n += r->cols[2].is_null() ? 0 : 1;
                       return ob_each(p, [&](std::size_t) { return std::to_string(n); });
                   }});
    // The default frame: from the partition's start to the current row (ids make every row its own peer).
    out.push_back({"max(a) OVER (PARTITION BY g ORDER BY s DESC, f, id)", true, by_s_f_id, [](const auto& p) {
                       std::optional<std::int64_t> m;
                       return ob_each(p, [&](std::size_t i) {
                           if (const ScalarValue& v = p[i]->cols[1]; !v.is_null()) m = std::max(m.value_or(v.as_i64()), v.as_i64());
                           return m ? std::to_string(*m) : std::string("NULL");
                       });
                   }});
    out.push_back({"sum(a) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING)", false, by_id,
                   [=](const auto& p) { return ob_each(p, [&](std::size_t i) { return sum_a(p, i, p.size()); }); }});
    return out;
}

ObTable ob_window_answer(const std::vector<ObRow>& rows, const ObWindow& w) {
    std::vector<std::vector<const ObRow*>> parts(w.partitioned ? 7 : 1);
    for (const ObRow& r : rows) {
        if (r.id() >= kObWindowRows) continue;
        parts[w.partitioned ? static_cast<std::size_t>(r.cols[4].as_i64()) : 0].push_back(&r);
    }
    std::vector<std::string> by_id(static_cast<std::size_t>(kObWindowRows));
    for (std::vector<const ObRow*>& p : parts) {
        std::stable_sort(p.begin(), p.end(),
                         [&](const ObRow* a, const ObRow* b) { return ob_before(*a, *b, w.order, true); });
        const std::vector<std::string> values = w.compute(p);
        for (std::size_t i = 0; i < p.size(); ++i) by_id[static_cast<std::size_t>(p[i]->id())] = values[i];
    }
    ObTable out;
    for (std::int64_t id = 0; id < kObWindowRows; ++id) out.push_back({std::to_string(id), by_id[static_cast<std::size_t>(id)]});
    return out;
}

class OrderByReference : public EngineTest, public ::testing::WithParamInterface<ObSetting> {
  protected:
    void fill(const std::vector<ObRow>& rows) {
        run("CREATE TABLE r (id INT64, a INT64, f FLOAT64, s VARCHAR, g INT64)");
        // Four flushed segments and a last part left in memory.
        for (std::size_t from = 0; from < rows.size(); from += 2000) {
            std::string sql = "INSERT INTO r VALUES ";
            for (std::size_t i = from; i < std::min(rows.size(), from + 2000); ++i) {
                if (i > from) sql += ", ";
                sql += "(";
                for (std::size_t c = 0; c < 5; ++c) sql += (c ? ", " : "") + ob_literal(rows[i].cols[c]);
                sql += ")";
            }
            run(sql);
            if ((from / 2000) % 3 == 2 && from + 2000 < rows.size()) run("FLUSH TABLE r");
        }
    }

    // The first difference between the answer and `want`, or nothing.
    std::string check(const std::string& sql, const ObTable& want) {
        ObTable got;
        try {
            got = display_rows(run(sql));
        } catch (const DbError& e) {
            return sql + ": " + e.display();
        }
        return first_row_difference(sql, got, want);
    }

    // The whole comparison under `setting`, in the child; the first difference, or nothing.
    std::string in_child(const ObSetting& setting) {
        install_reference_limits(setting.threads, setting.memory_mb);
        std::string failure;
        try {
            open();
            const std::vector<ObRow> rows = ob_rows();
            fill(rows);
            std::mt19937_64 rng(7 + setting.threads + setting.memory_mb);
            for (int i = 0; i < 40 && failure.empty(); ++i) {
                const auto [sql, want] = ob_sort_case(rows, rng);
                failure = check(sql, want);
            }
            for (const ObWindow& w : ob_windows()) {
                if (!failure.empty()) break;
                failure = check(fmt::format("SELECT id, {} FROM r WHERE id < {} ORDER BY id", w.sql, kObWindowRows),
                                ob_window_answer(rows, w));
            }
            for (int i = 0; i < 30 && failure.empty(); ++i) {
                const auto [sql, want] = ob_cut_case(rows, rng);
                failure = check(sql, want);
            }
            // Deleted rows, in the flushed segments and in memory, are never the ones the cut keeps.
            run("DELETE FROM r WHERE id % 5 = 1 OR id >= 23990");
            std::vector<ObRow> live;
            for (const ObRow& r : rows) {
                if (r.id() % 5 != 1 && r.id() < 23990) live.push_back(r);
            }
            for (int i = 0; i < 30 && failure.empty(); ++i) {
                const auto [sql, want] = ob_cut_case(live, rng);
                failure = check(sql, want);
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return failure;
    }
};

TEST_P(OrderByReference, SortsTopNAndWindowsAgreeWithTheReference) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = in_child(GetParam());
            if (!failure.empty()) std::fprintf(stderr, "child failed: %s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Settings, OrderByReference,
                         ::testing::Values(ObSetting{"one_thread", 1, 4096}, ObSetting{"eight_threads", 8, 4096},
                                           ObSetting{"spilling", 8, 2}),
                         [](const ::testing::TestParamInfo<ObSetting>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::sql::execution::engine::testing

namespace korvel::sql::execution::engine::testing {
namespace {

// A top-N whose leading key ties across flushed segments, so that rows that only tie the cut, NULLs of a
// descending key and the live rows a footer counts must all stay. Every row is flushed, so none reaches the
// top-N past the cut by another road. Table `few` holds small segments; table `many` segments of several row
// groups, whose footers give the cut before anything is read.
class TopNCutTest : public EngineTest {
  protected:
    struct Row {
        std::int64_t id;
        std::optional<std::int64_t> k;
    };

    // One flushed segment per end; the middle one holds the only NULL key.
    void fill(const std::string& table, std::span<const std::int64_t> ends) {
        run(fmt::format("CREATE TABLE {} (id INT64, k INT64)", table));
        const std::int64_t null_at = (ends[0] + ends[1]) / 2;
        std::int64_t id = 0;
        for (const std::int64_t end : ends) {
            for (; id < end;) {
                std::string sql = fmt::format("INSERT INTO {} VALUES ", table);
                for (std::int64_t i = 0; i < 2000 && id < end; ++i, ++id) {
                    const std::optional<std::int64_t> k = id == null_at ? std::nullopt : std::optional(id % 3);
                    rows_[table].push_back({id, k});
                    sql += fmt::format("{}({}, {})", i ? ", " : "", id, k ? std::to_string(*k) : "NULL");
                }
                run(sql);
            }
            run("FLUSH TABLE " + table);
        }
    }

    // The ids of `ORDER BY k [DESC], id [DESC]` (or of id alone) over the live rows, from `offset` on.
    std::vector<std::string> want(const std::vector<Row>& rows, bool by_k, bool k_desc, bool id_desc,
                                  std::size_t limit, std::size_t offset) const {
        std::vector<Row> order = rows;
        std::stable_sort(order.begin(), order.end(), [&](const Row& a, const Row& b) {
            if (by_k && a.k != b.k) {
                // NULL after every value; a DESC key reversed.
                if (!a.k || !b.k) return !a.k == k_desc;
                return k_desc ? *a.k > *b.k : *a.k < *b.k;
            }
            return id_desc ? a.id > b.id : a.id < b.id;
        });
        std::vector<std::string> out;
        for (std::size_t i = offset; i < order.size() && i < offset + limit; ++i) out.push_back(std::to_string(order[i].id));
        return out;
    }

    void check_all(const std::string& table, const char* phase) {
        struct Case {
            bool by_k, k_desc, id_desc;
            std::size_t limit, offset;
        };
        const Case cases[] = {
            {true, true, true, 3, 0},    {true, false, true, 5, 0},      {true, true, false, 2, 4},
            {true, false, false, 4, 2995}, {false, false, true, 10, 3000}, {false, false, false, 4, 2},
            {false, false, true, 1, 0},  {true, true, true, 9000, 5000},
        };
        for (const Case& c : cases) {
            std::string order = c.by_k ? std::string("k") + (c.k_desc ? " DESC, " : ", ") : std::string();
            order += c.id_desc ? "id DESC" : "id";
            const std::string sql =
                fmt::format("SELECT id FROM {} ORDER BY {} LIMIT {} OFFSET {}", table, order, c.limit, c.offset);
            SCOPED_TRACE(std::string(phase) + ": " + sql);
            std::vector<std::string> got;
            for (const std::vector<std::string>& r : display_rows(run(sql))) got.push_back(r.at(0));
            const std::vector<std::string> expected = want(rows_[table], c.by_k, c.k_desc, c.id_desc, c.limit, c.offset);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "row " << i;
        }
    }

    std::map<std::string, std::vector<Row>> rows_;
};

TEST_F(TopNCutTest, RowsThatTieTheCutNullsAndLiveRowsStay) {
    open();
    const std::int64_t few[] = {3000, 6000, 9000};
    const std::int64_t many[] = {10000, 20000, 40000};
    fill("few", few);
    fill("many", many);
    // Deletes in the last row groups: a footer that counted them as live would cut too far.
    const auto both_phases = [&](const std::string& table, std::int64_t last) {
        check_all(table, "stored");
        run(fmt::format("DELETE FROM {} WHERE id >= {} OR id % 7 = 0", table, last));
        std::erase_if(rows_[table], [last](const Row& r) { return r.id >= last || r.id % 7 == 0; });
        check_all(table, "after deletes");
    };
    both_phases("many", 38000);
    both_phases("few", 8000);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
