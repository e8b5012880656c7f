#pragma once
// The fixture of the SELECT road's tests: an engine with table t (id INT64, k VARCHAR, v INT64) of four
// rows, a query result as text for readable expectations, and the display text of a failure.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "batch_text_test_util.h"
#include "engine_test_util.h"
#include "sql/execution/services/query_result.h"

namespace korvel::sql::execution::engine::testing {

// The column names joined by "|", then every row the same way ("a|5"), NULL as "NULL", in order.
using Rows = std::vector<std::string>;

inline std::string column_header(const std::vector<types::ColumnDef>& schema) {
    std::string head;
    for (const auto& c : schema) head += (head.empty() ? "" : "|") + c.name;
    return head;
}

inline Rows result_rows(const QueryResult& r) {
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    Rows out{column_header(rows.schema)};
    for (std::string& line : execution::testing::batch_texts(rows.batches)) out.push_back(std::move(line));
    return out;
}

// The display text of the error `f` fails with, "ok" when it returns.
inline std::string display_error(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const DbError& e) {
        return e.display();
    }
}

class QueryRoadTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (id INT64, k VARCHAR, v INT64)");
        run("INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'a', 5), (4, 'c', 7)");
    }
    Rows q(const std::string& sql) { return result_rows(run(sql)); }
};

}  // namespace korvel::sql::execution::engine::testing
