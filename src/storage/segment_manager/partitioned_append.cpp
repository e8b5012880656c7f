// Splitting a bulk batch by partition key: one partition is passed on whole, contiguous runs as slices,
// and only interleaved keys are regrouped row by row. Parts go out in the order their keys first occur.

#include "storage/segment_manager/partitioned_append.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/data_type.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {

namespace partitioned_append {

namespace {

using catalog::schema::PartitionType;

// VALUE keys: an integer's decimal text, a text as it is, the empty key for NULL. The last integer's key
// is kept for a repeat of the value.
class PartitionValueRouter : public RowKeyRouter {
  public:
    explicit PartitionValueRouter(const types::ColumnArray& column)
        : column_(column.materialized()), cacheable_(router_caches_values(column)) {}

    std::string_view key_for_row(std::size_t row) override {
        if (column_.is_null(row)) return {};
        if (const types::VarCharArray* text = column_.get_if<types::VarCharArray>()) return text->data.string_at(row);
        const std::optional<std::int64_t> v = column_.int_at(row);
        if (!v) return {};
        if (cacheable_ && cache_valid_ && cached_value_ == *v) return cached_key_;
        cached_key_ = column_.data_type() == types::DataType::UInt64
                          ? fmt::format("{}", static_cast<std::uint64_t>(*v))
                          : fmt::format("{}", *v);
        cache_valid_ = cacheable_;
        cached_value_ = *v;
        return cached_key_;
    }

  private:
    const types::ColumnArray& column_;
    bool cacheable_;
    bool cache_valid_ = false;
    std::int64_t cached_value_ = 0;
    std::string cached_key_;
};

bool partition_integer_type(types::DataType t) {
    switch (t) {
        case types::DataType::Int8:
        case types::DataType::Int16:
        case types::DataType::Int32:
        case types::DataType::Int64:
        case types::DataType::UInt8:
        case types::DataType::UInt16:
        case types::DataType::UInt32:
        case types::DataType::UInt64:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool router_caches_values(const types::ColumnArray& column) {
    if (column.is_view()) return false;
    switch (column.data_type()) {
        case types::DataType::Int32:
        case types::DataType::Int64:
        case types::DataType::UInt32:
        case types::DataType::Date:
        case types::DataType::Time:
        case types::DataType::Timestamp:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<RowKeyRouter> make_router(PartitionType type, std::int32_t /*param*/,
                                          const types::ColumnArray& column) {
    const types::DataType t = column.data_type();
    if (type == PartitionType::Value && (partition_integer_type(t) || t == types::DataType::VarChar))
        return std::make_unique<PartitionValueRouter>(column);
    throw DbError::internal(fmt::format("partition routing of {} keys over {} columns is not available",
                                        catalog::schema::variant_name(type), types::data_type_sql_name(t)));
}

}  // namespace partitioned_append

namespace {

// Whether row r holds the value of row r - 1 (both NULL counts), so its key is the previous one's: a key
// is a function of the value. Floats are left out (0 and -0 compare equal but key apart).
using PartitionRepeat = bool (*)(const types::ColumnArray&, std::size_t);

template <class A>
bool partition_fixed_repeat(const types::ColumnArray& c, std::size_t r) {
    const A& a = c.as<A>();
    const bool null = a.nulls.is_set(r), prev_null = a.nulls.is_set(r - 1);
    return null == prev_null && (null || a.values[r] == a.values[r - 1]);
}

bool partition_text_repeat(const types::ColumnArray& c, std::size_t r) {
    const types::VarCharArray& a = c.as<types::VarCharArray>();
    const bool null = a.nulls.is_set(r), prev_null = a.nulls.is_set(r - 1);
    return null == prev_null && (null || a.data.string_at(r) == a.data.string_at(r - 1));
}

bool partition_never_repeat(const types::ColumnArray&, std::size_t) {
    return false;
}

PartitionRepeat partition_repeat_check(const types::ColumnArray& c) {
    if (c.is_view()) return partition_never_repeat;
    switch (c.data_type()) {
        case types::DataType::Int8: return partition_fixed_repeat<types::Int8Array>;
        case types::DataType::Int16: return partition_fixed_repeat<types::Int16Array>;
        case types::DataType::Int32: return partition_fixed_repeat<types::Int32Array>;
        case types::DataType::Int64: return partition_fixed_repeat<types::Int64Array>;
        case types::DataType::UInt8: return partition_fixed_repeat<types::UInt8Array>;
        case types::DataType::UInt16: return partition_fixed_repeat<types::UInt16Array>;
        case types::DataType::UInt32: return partition_fixed_repeat<types::UInt32Array>;
        case types::DataType::UInt64: return partition_fixed_repeat<types::UInt64Array>;
        case types::DataType::Date: return partition_fixed_repeat<types::DateArray>;
        case types::DataType::Time: return partition_fixed_repeat<types::TimeArray>;
        case types::DataType::Timestamp: return partition_fixed_repeat<types::TimestampArray>;
        case types::DataType::VarChar: return partition_text_repeat;
        default: return partition_never_repeat;
    }
}

struct PartitionRun {
    std::string key;
    std::size_t first = 0;
    std::size_t count = 0;
};

struct PartitionStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PartitionKeySet = std::unordered_set<std::string, PartitionStringHash, std::equal_to<>>;

}  // namespace

std::uint64_t SegmentManager::append_batch_partitioned(std::string_view database, std::string_view table,
                                                       const catalog::schema::TableMeta& meta,
                                                       types::RecordBatch batch, bool flag_a, bool flag_b,
                                                       const PartitionAppend& append) {
    using catalog::schema::PartitionType;
    if (meta.partition_type == PartitionType::None || meta.partition_key_idx < 0)
        return append(database, table, "", std::move(batch), flag_a, flag_b);
    const auto idx = static_cast<std::size_t>(meta.partition_key_idx);
    if (idx >= batch.columns().size()) throw InternalFault("partitioned table must expose its partition column");
    const std::size_t rows = batch.num_rows();
    if (rows == 0) return append(database, table, "", std::move(batch), flag_a, flag_b);

    std::vector<PartitionRun> runs;
    {
        std::unique_ptr<partitioned_append::RowKeyRouter> router =
            partitioned_append::make_router(meta.partition_type, meta.partition_param, batch.columns()[idx]);
        const types::ColumnArray& column = batch.columns()[idx];
        const PartitionRepeat repeat = partition_repeat_check(column);
        const std::string key0(router->key_for_row(0));
        std::size_t r = 1;
        while (r < rows && (repeat(column, r) || router->key_for_row(r) == key0)) ++r;
        if (r == rows) return append(database, table, key0, std::move(batch), flag_a, flag_b);

        // Contiguous runs while no key comes back after its run ended.
        PartitionKeySet seen{key0};
        runs.push_back(PartitionRun{key0, 0, 0});
        bool interleaved = false;
        for (; r < rows; ++r) {
            if (repeat(column, r)) continue;
            const std::string_view k = router->key_for_row(r);
            if (k == runs.back().key) continue;
            if (seen.contains(k)) {
                interleaved = true;
                break;
            }
            runs.back().count = r - runs.back().first;
            seen.emplace(k);
            runs.push_back(PartitionRun{std::string(k), r, 0});
        }
        if (!interleaved) {
            runs.back().count = rows - runs.back().first;
        } else {
            runs.clear();
        }
    }
    std::uint64_t total = 0;
    if (!runs.empty()) {
        for (const PartitionRun& run : runs)
            total += append(database, table, run.key, helpers::slice_batch(batch, run.first, run.count), flag_a,
                            flag_b);
        return total;
    }

    // Regrouped by key in first-appearance order; row indices are 32-bit. Groups are found by key, and for
    // integer values first by the value, which skips the key of a value seen before.
    if (rows > UINT32_MAX) throw InternalFault("partitioned batch holds 2^32 rows or more");
    std::unordered_map<std::string, std::size_t, PartitionStringHash, std::equal_to<>> group_of_key;
    std::vector<std::vector<std::uint32_t>> groups;
    std::vector<std::string> order;
    {
        const types::ColumnArray& column = batch.columns()[idx];
        std::unique_ptr<partitioned_append::RowKeyRouter> router =
            partitioned_append::make_router(meta.partition_type, meta.partition_param, column);
        const bool by_value = partition_repeat_check(column) != partition_never_repeat &&
                              column.data_type() != types::DataType::VarChar;
        std::unordered_map<std::int64_t, std::size_t> group_of_value;
        for (std::size_t r = 0; r < rows; ++r) {
            std::optional<std::int64_t> value;
            if (by_value && !column.is_null(r)) {
                value = column.int_at(r);
                if (auto v = group_of_value.find(*value); v != group_of_value.end()) {
                    groups[v->second].push_back(static_cast<std::uint32_t>(r));
                    continue;
                }
            }
            const std::string_view k = router->key_for_row(r);
            auto it = group_of_key.find(k);
            if (it == group_of_key.end()) {
                order.emplace_back(k);
                groups.emplace_back();
                it = group_of_key.emplace(std::string(k), groups.size() - 1).first;
            }
            if (value) group_of_value.emplace(*value, it->second);
            groups[it->second].push_back(static_cast<std::uint32_t>(r));
        }
    }
    for (std::size_t g = 0; g < order.size(); ++g) {
        const std::string& key = order[g];
        const std::vector<std::uint32_t> indices = std::move(groups[g]);
        std::vector<types::ColumnArray> columns;
        columns.reserve(batch.columns().size());
        for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.take(indices));
        types::RecordBatch part = types::RecordBatch::try_new(batch.schema_ptr(), std::move(columns));
        total += append(database, table, key, std::move(part), flag_a, flag_b);
    }
    return total;
}

}  // namespace korvel::storage::segment_manager
