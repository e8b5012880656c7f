#pragma once
// `QueryResult`: what every executed statement answers: rows with their columns, or a count (rows written
// or deleted; the new transaction id for BEGIN; the rows discarded for ROLLBACK; 0 otherwise).

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

struct QueryResult {
    struct Rows {
        std::vector<types::ColumnDef> schema;
        std::vector<types::RecordBatch> batches;
    };
    struct Affected {
        std::uint64_t count = 0;
    };
    std::variant<Rows, Affected> value;

    static QueryResult affected(std::uint64_t count) { return {Affected{count}}; }
    static QueryResult rows(std::vector<types::ColumnDef> schema, std::vector<types::RecordBatch> batches) {
        return {Rows{std::move(schema), std::move(batches)}};
    }
    bool is_affected() const { return std::holds_alternative<Affected>(value); }
    // The count of an `Affected` result; an `InternalFault` for rows.
    std::uint64_t affected_count() const;
};

}  // namespace korvel::sql::execution::engine
