#pragma once
// Batches made from column values, an operator drained to its end, and result rows and column names as
// text, for the tests of the SELECT road and its operator trees.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/execution/base/operator.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::testing {

// Every row as the text of its values joined by "|" ("1|x"), NULL as "NULL", in order.
inline std::vector<std::string> batch_texts(const std::vector<types::RecordBatch>& batches) {
    std::vector<std::string> out;
    for (const types::RecordBatch& b : batches) {
        for (std::size_t r = 0; r < b.num_rows(); ++r) {
            std::string line;
            for (std::size_t c = 0; c < b.columns().size(); ++c) {
                line += (c == 0 ? "" : "|") + b.columns()[c].scalar(r).to_text().value_or("NULL");
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

inline std::vector<types::RecordBatch> drain_batches(operators::Operator& op) {
    std::vector<types::RecordBatch> out;
    while (std::optional<types::RecordBatch> b = op.next_batch()) out.push_back(std::move(*b));
    return out;
}

// One batch of `schema` with the given values, column by column.
inline std::shared_ptr<types::RecordBatch> batch_of_columns(const types::Schema& schema,
                                                            const std::vector<std::vector<types::ScalarValue>>& cols) {
    std::vector<types::ColumnArray> arrays;
    for (std::size_t c = 0; c < cols.size(); ++c) {
        types::ColumnArray a = types::ColumnArray::with_capacity(schema.columns[c].data_type, cols[c].size());
        for (const types::ScalarValue& v : cols[c]) a.push_scalar(v);
        arrays.push_back(std::move(a));
    }
    return std::make_shared<types::RecordBatch>(types::RecordBatch::try_new(schema, std::move(arrays)));
}

// One batch of `schema` with INT64 values, column by column.
inline std::shared_ptr<types::RecordBatch> int64_batch(const types::Schema& schema,
                                                       const std::vector<std::vector<std::int64_t>>& cols) {
    std::vector<std::vector<types::ScalarValue>> values;
    for (const std::vector<std::int64_t>& col : cols) {
        std::vector<types::ScalarValue>& v = values.emplace_back();
        for (std::int64_t x : col) v.push_back(types::ScalarValue::int64(x));
    }
    return batch_of_columns(schema, values);
}

inline std::vector<std::string> column_names(const std::vector<types::ColumnDef>& columns) {
    std::vector<std::string> out;
    for (const types::ColumnDef& c : columns) out.push_back(c.name);
    return out;
}

}  // namespace korvel::sql::execution::testing
