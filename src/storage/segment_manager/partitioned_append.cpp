// Splitting a bulk batch by partition key: one partition is passed on whole, contiguous runs as slices,
// and only interleaved keys are regrouped row by row. Parts go out in the order their keys first occur.

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/partition/partition_function.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/manager_core.h"
#include "types/data_type.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {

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
                                                       types::RecordBatch batch, bool publish_meta, bool publish_rows,
                                                       const PartitionAppend& append) {
    using catalog::schema::PartitionType;
    if (meta.partition_type == PartitionType::None || meta.partition_key_idx < 0)
        return append(database, table, "", std::move(batch), publish_meta, publish_rows);
    const auto idx = static_cast<std::size_t>(meta.partition_key_idx);
    if (idx >= batch.columns().size()) throw InternalFault("partitioned table must expose its partition column");
    const std::size_t rows = batch.num_rows();
    if (rows == 0) return append(database, table, "", std::move(batch), publish_meta, publish_rows);

    // Day, Year, Month, Hash and Mod as stored; anything else routes by value.
    const partition_function::PartitionFunction function =
        partition_function::from_table(meta.partition_type, meta.partition_param)
            .value_or(partition_function::PartitionFunction{partition_function::PartitionFunction::Kind::Value, 0});
    std::vector<PartitionRun> runs;
    {
        const types::ColumnArray& column = batch.columns()[idx];
        auto router = std::make_unique<partition_function::PartitionRouter>(function, column);
        const PartitionRepeat repeat = partition_repeat_check(column);
        const std::string key0(router->key_for_row(0));
        std::size_t r = 1;
        while (r < rows) {
            // Whole periods of a date key at a time, then the row that may start another key.
            r = router->same_key_until(r, rows);
            if (r == rows || !(repeat(column, r) || router->key_for_row(r) == key0)) break;
            ++r;
        }
        if (r == rows) return append(database, table, key0, std::move(batch), publish_meta, publish_rows);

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
            total += append(database, table, run.key, helpers::slice_batch(batch, run.first, run.count), publish_meta,
                            publish_rows);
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
        auto router = std::make_unique<partition_function::PartitionRouter>(function, column);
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
        total += append(database, table, key, std::move(part), publish_meta, publish_rows);
    }
    return total;
}

}  // namespace korvel::storage::segment_manager
