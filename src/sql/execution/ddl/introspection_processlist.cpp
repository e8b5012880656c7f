/*
 * Lists running statements and cancels one by its id, both through the engine's query registry.
 * The listing works on a snapshot, so statements may end or change phase while the rows are built.
 * Each snapshot passes through `processlist_state` and `processlist_info` for its last two
 * columns. An engine without a registry is treated as one where nothing runs: the list is empty
 * and a kill finds no statement.
 */
#include "sql/execution/ddl/introspection_processlist.h"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "sql/execution/query_registry/query_registry.h"
#include "sql/execution/services/services.h"
#include "sql/functions/utf8.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::ddl::introspection {

namespace log = common::log;
using query_registry::RunningQuerySnapshot;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace {

constexpr std::string_view kProcesslistTarget = "korvel::sql::execution::ddl::introspection";

// Cancellation is tested before the phase, so a killed statement reads "Killed" wherever it was
// when the kill came. A phase other than `kNew` and `kRunning` reads "Committing".
std::string_view processlist_state(const RunningQuerySnapshot& q) {
    if (q.cancelled) return "Killed";
    switch (q.phase) {
        case common::query_cancel::CancelToken::kNew:
            return "Planning";
        case common::query_cancel::CancelToken::kRunning:
            return "Executing";
        default:
            return "Committing";
    }
}

}  // namespace

// With 100 ASCII characters the text comes back unchanged; with 101 the first 100 are kept and the
// dots make it 103 bytes.
std::string processlist_info(std::string_view text, bool full) {
    if (full || text.size() <= kProcesslistInfoBytes) return std::string(text);
    // The test counts bytes, the cut characters: a short text of wide characters keeps them all.
    std::size_t end = 0;
    // Steps by whole characters, so the cut does not fall inside a multi-byte one. The second test
    // ends the loop when the text has fewer characters than the limit, for instance 40 characters
    // of three bytes each.
    for (std::size_t n = 0; n < kProcesslistInfoBytes && end < text.size(); ++n) {
        end = functions::utf8::next_char(text, end);
    }
    std::string out(text.substr(0, end));
    out += "...";
    return out;
}

engine::QueryResult show_processlist(engine::EngineServices& engine, bool full) {
    const std::vector<RunningQuerySnapshot> running =
        engine.query_registry() ? engine.query_registry()->list() : std::vector<RunningQuerySnapshot>{};
    std::vector<ColumnDef> schema{
        ColumnDef::make("Id", DataType::Int64),         ColumnDef::make("User", DataType::VarChar),
        ColumnDef::make("Database", DataType::VarChar), ColumnDef::make("Command", DataType::VarChar),
        ColumnDef::make("Time", DataType::Int64),       ColumnDef::make("State", DataType::VarChar),
        ColumnDef::make("Info", DataType::VarChar),
    };
    std::vector<types::ColumnArray> arrays = types::Schema::empty_arrays(schema);
    // The array numbers follow the order of `schema` above; a column added or moved there has to
    // be added or moved here too.
    for (const RunningQuerySnapshot& q : running) {
        // The column type is signed, so the id is cast; ids up to the int64 maximum keep their
        // value.
        arrays[0].push_scalar(ScalarValue::int64(static_cast<std::int64_t>(q.id)));
        arrays[1].push_scalar(ScalarValue::varchar(q.user));
        arrays[2].push_scalar(ScalarValue::varchar(q.database));
        arrays[3].push_scalar(ScalarValue::varchar(std::string("Query")));
        arrays[4].push_scalar(ScalarValue::int64(static_cast<std::int64_t>(q.elapsed_secs)));
        arrays[5].push_scalar(ScalarValue::varchar(std::string(processlist_state(q))));
        arrays[6].push_scalar(ScalarValue::varchar(processlist_info(q.info, full)));
    }
    std::vector<types::RecordBatch> batches;
    batches.push_back(types::RecordBatch::try_new(types::Schema{schema}, std::move(arrays)));
    return engine::QueryResult::rows(std::move(schema), std::move(batches));
}

engine::QueryResult kill_query(engine::EngineServices& engine, const std::string& killer, std::uint64_t query_id) {
    const std::shared_ptr<query_registry::QueryRegistry>& registry = engine.query_registry();
    std::string reason = fmt::format("query {} was killed by user '{}'", query_id, killer);
    // A missing registry and a `kill` that returns false end in the same error. The reason is
    // handed over by move and is empty for later use, which is why the error text is built afresh
    // from the id.
    if (!registry || !registry->kill(query_id, std::move(reason))) {
        throw DbError::sql(fmt::format("query {} is not running", query_id));
    }
    // Reached once the registry has accepted the kill. The statement itself may still be running
    // at this point.
    log::info(kProcesslistTarget, "KILL QUERY dispatched", {{"query_id", query_id}, {"killer", killer}});
    return engine::QueryResult::affected(0);
}

}  // namespace korvel::sql::execution::ddl::introspection
