#include "sql/execution/helpers/value_compare.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "base/error.h"
#include "sql/planner/like_pattern.h"
#include "types/value_order.h"

namespace korvel::sql::execution::helpers::scalar_utils {

using types::DataType;
using types::ScalarValue;

namespace {

bool same_type_ordered(DataType t) {
    switch (t) {
        case DataType::Bool:
        case DataType::Date:
        case DataType::Time:
        case DataType::Timestamp:
        case DataType::Interval:
        case DataType::VarChar:
        case DataType::Blob: return true;
        default: return false;
    }
}

}  // namespace

bool value_like(const ScalarValue& value, const planner::LikePattern& pattern) {
    if (value.is_null()) return false;
    if (value.data_type() == DataType::VarChar) return pattern.matches(value.as_string());
    const auto text = value.to_text();
    return text && pattern.matches(*text);
}

bool value_like(const ScalarValue& value, std::string_view pattern) {
    return value_like(value, planner::LikePattern::compile(pattern));
}

std::optional<std::weak_ordering> compare_values(const ScalarValue& a, const ScalarValue& b) {
    if (auto c = a.partial_cmp(b)) return c;
    if (a.is_null() || b.is_null() || a.data_type() != b.data_type() || !same_type_ordered(a.data_type())) {
        return std::nullopt;
    }
    namespace vo = types::value_order;
    switch (a.data_type()) {
        case DataType::VarChar: return vo::bytes_order(a.as_string(), b.as_string());
        case DataType::Blob: return vo::bytes_order(a.as_bytes(), b.as_bytes());
        default: return vo::order_of(a.as_i64(), b.as_i64());  // BOOL as 0/1, temporal by stored integer
    }
}

bool values_equal(const ScalarValue& a, const ScalarValue& b) {
    if (types::is_integer(a.data_type()) && types::is_integer(b.data_type()) && !a.is_null() && !b.is_null()) {
        return *a.to_i128() == *b.to_i128();
    }
    return a.eq(b);
}

types::RecordBatch sort_batch(const types::RecordBatch& batch, std::span<const std::uint64_t> keys,
                              std::span<const bool> descending) {
    const std::size_t n = batch.num_rows();
    const auto& cols = batch.columns();
    for (const std::uint64_t k : keys) {
        if (k >= cols.size()) throw common::InternalFault("sort key column out of range");
    }
    if (n <= 1) return types::RecordBatch::try_new(batch.schema(), std::vector<types::ColumnArray>(cols));
    std::vector<std::uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    std::stable_sort(perm.begin(), perm.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::weak_ordering c = cols[keys[k]].compare_rows(a, b);
            if (c == 0) continue;
            const bool desc = k < descending.size() && descending[k];
            return desc ? c > 0 : c < 0;
        }
        return false;
    });
    std::vector<types::ColumnArray> out;
    out.reserve(cols.size());
    for (const auto& c : cols) out.push_back(c.take(perm));
    return types::RecordBatch::try_new(batch.schema(), std::move(out));
}

}  // namespace korvel::sql::execution::helpers::scalar_utils
