// The materialised route of the SELECT road through `Engine::execute` and `exec_select`: tables read into
// memory inside a transaction, with the transaction's own rows, the input limit, the folded answer and the
// plan simplifications over the loaded batches.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_profile.h"
#include "engine_test_util.h"
#include "parser_test_util.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/query/select_exec/select_exec.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {
namespace {

using testing::EngineTest;
namespace select_exec = query::select_exec;

std::vector<std::string> mr_rows(const QueryResult& r) {
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    std::vector<std::string> out;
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

using Rows = std::vector<std::string>;

class MaterializedRoute : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        run("CREATE TABLE t (id INT64, k VARCHAR, v INT64)");
        run("INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'a', 5), (4, 'c', 7)");
    }
    Rows q(const std::string& sql) { return mr_rows(run(sql)); }
    // The statement through the road with a profile, inside the session's transaction when one is open.
    Rows profiled(const std::string& sql, const std::shared_ptr<common::QueryProfile>& profile) {
        return mr_rows(select_exec::exec_select(*engine_, "main", parser::testing::statement_of(sql),
                                                {.txn_id = session_.txn(), .profile = profile}));
    }
};

TEST_F(MaterializedRoute, Scratch) {
    run("BEGIN");
    run("INSERT INTO t VALUES (5, 'd', 1)");
    auto p = std::make_shared<common::QueryProfile>();
    for (const char* sql : {"SELECT * FROM t", "SELECT id FROM t WHERE v > 6", "SELECT k, id FROM t WHERE v > 6 ORDER BY id DESC",
                            "SELECT count(*) FROM t", "SELECT k, sum(v) FROM t GROUP BY k ORDER BY k", "SELECT id FROM t WHERE id = 3"}) {
        Rows r = profiled(sql, p);
        std::string all;
        for (auto& s : r) all += s + " ; ";
        std::printf("%s => %s\n", sql, all.c_str());
    }
}

}  // namespace
}  // namespace korvel::sql::execution::engine
