#pragma once
// The direct-write tests' engine: payloads for its tables, the bulk call as a result or an error text, and
// the rows its segment files hold.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/bulk_insert.h"
#include "sql/engine_test_util.h"
#include "storage/bulk_test_util.h"
#include "storage/segment/reader.h"

namespace korvel::sql::execution::engine::testing {

using storage::bulk_test::Bytes;
using storage::bulk_test::fixed;
using types::DataType;

class BulkEngineTest : public EngineTest {
  public:
    // Rows (id, v) of table `t`: v is ten times the id; a child half builds them too.
    static Bytes rows_of(const std::string& table, const std::vector<std::int64_t>& ids) {
        std::vector<std::int64_t> v;
        for (std::int64_t id : ids) v.push_back(id * 10);
        return storage::bulk_test::payload(
            table, static_cast<std::uint32_t>(ids.size()),
            {fixed("id", DataType::Int64, ids), fixed("v", DataType::Int64, v)});
    }

  protected:
    // Rows (ts, id, v) of a HOT table.
    static Bytes hot_rows(const std::string& table, const std::vector<std::int64_t>& ids) {
        std::vector<std::int64_t> ts, v;
        for (std::int64_t id : ids) {
            ts.push_back(1'700'000'000'000'000 + id);
            v.push_back(id * 10);
        }
        return storage::bulk_test::payload(
            table, static_cast<std::uint32_t>(ids.size()),
            {fixed("ts", DataType::Timestamp, ts), fixed("id", DataType::Int64, ids),
             fixed("v", DataType::Int64, v)});
    }
    // Opens with changed settings.
    Engine& open_with(config::EngineStorageSettings s, EngineOptions options = {}) {
        if (engine_) engine_->shutdown();
        engine_.reset();
        engine_ = Engine::open(s, config::PubSubSettings{}, std::move(options));
        return *engine_;
    }
    // The rows written, or the error's message.
    std::string bulk(const Bytes& payload, bool bulk_import_mode = false, const std::string& user = "root") {
        try {
            return std::to_string(
                net::insert_bulk_payload(*engine_, "main", payload, bulk_import_mode, user));
        } catch (const DbError& e) {
            return e.message();
        }
    }
    // The first column's value -> how many rows of the table's segment files hold it.
    std::map<std::int64_t, int> stored_ids(const std::string& table) const {
        std::map<std::int64_t, int> out;
        const fs::path dir = data_ / "main" / table;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".dat") continue;
            const storage::segment::SegmentReader r =
                storage::segment::SegmentReader::open(*engine_->context(), e.path(), true);
            const std::size_t id_at = *types::Schema::column_index(r.columns(), "id");
            for (std::size_t g = 0; g < r.row_group_count(); ++g) {
                const types::RecordBatch b = r.read_all_columns(g);
                for (std::size_t i = 0; i < b.num_rows(); ++i) ++out[b.columns()[id_at].scalar(i).as_i64()];
            }
        }
        return out;
    }
    std::int64_t row_count(const std::string& table) const { return table_meta("main", table)->row_count; }
};

}  // namespace korvel::sql::execution::engine::testing
