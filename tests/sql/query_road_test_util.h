#pragma once
// The fixture of the SELECT road's tests: an engine with table t (id INT64, k VARCHAR, v INT64) of four
// rows, and a query result as text for readable expectations.

#include <string>
#include <variant>
#include <vector>

#include "engine_test_util.h"
#include "sql/execution/engine/query_result.h"

namespace korvel::sql::execution::engine::testing {

// The column names joined by "|", then every row the same way ("a|5"), NULL as "NULL", in order.
using Rows = std::vector<std::string>;

inline Rows result_rows(const QueryResult& r) {
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    Rows out;
    std::string head;
    for (const auto& c : rows.schema) head += (head.empty() ? "" : "|") + c.name;
    out.push_back(head);
    for (const auto& b : rows.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            std::string line;
            for (std::size_t c = 0; c < b.columns().size(); ++c) {
                line += (c == 0 ? "" : "|") + b.columns()[c].scalar(i).to_text().value_or("NULL");
            }
            out.push_back(line);
        }
    }
    return out;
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
