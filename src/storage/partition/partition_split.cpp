/*
 * Splits a record batch into one part per partition key and hands each part to a callback.
 * split_batch tries the cheapest way first: scan_first_key finds whether one key covers the batch,
 * contiguous_runs whether each key's rows lie together so that slices will do, and group_rows
 * otherwise collects row numbers per key for gathering. The first scan's result feeds the second,
 * which resumes at the first row with another key. Each pass makes its own PartitionRouter, so no
 * cached key carries over between them.
 */
#include "storage/partition/partition_split.h"

#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "common/hash_seed.h"
#include "common/flat_key_map.h"
#include "storage/segment/file_names.h"
#include "types/data_type.h"

namespace korvel::storage::partition_split {

namespace {

using partition_function::PartitionFunction;
using partition_function::PartitionRouter;

// Whether row r holds the value of row r - 1 (both NULL counts), so its key is the previous one's: a key
// is a function of the value. Floats are left out (0 and -0 compare equal but key apart).
using RepeatCheck = bool (*)(const types::ColumnArray&, std::size_t);

// Needs r of at least 1 and a column that is not a view. Two NULLs count as equal without
// comparing their slots, whose contents carry no meaning.
template <class A>
bool split_fixed_repeat(const types::ColumnArray& c, std::size_t r) {
    const A& a = c.as<A>();
    const bool null = a.nulls.is_set(r), prev_null = a.nulls.is_set(r - 1);
    return null == prev_null && (null || a.values[r] == a.values[r - 1]);
}

bool split_text_repeat(const types::ColumnArray& c, std::size_t r) {
    const types::VarCharArray& a = c.as<types::VarCharArray>();
    const bool null = a.nulls.is_set(r), prev_null = a.nulls.is_set(r - 1);
    return null == prev_null && (null || a.data.string_at(r) == a.data.string_at(r - 1));
}

// False means "not known to repeat", not "different": callers then ask the router for the key, so
// this answer costs time and cannot change the result.
bool split_never_repeat(const types::ColumnArray&, std::size_t) {
    return false;
}

// Chosen once per column, so the row loops pay one indirect call and not a type switch per row.
// Views get the constant false because the typed checks read the plain arrays directly.
RepeatCheck repeat_check(const types::ColumnArray& c) {
    if (c.is_view()) return split_never_repeat;
    switch (c.data_type()) {
        case types::DataType::Int8: return split_fixed_repeat<types::Int8Array>;
        case types::DataType::Int16: return split_fixed_repeat<types::Int16Array>;
        case types::DataType::Int32: return split_fixed_repeat<types::Int32Array>;
        case types::DataType::Int64: return split_fixed_repeat<types::Int64Array>;
        case types::DataType::UInt8: return split_fixed_repeat<types::UInt8Array>;
        case types::DataType::UInt16: return split_fixed_repeat<types::UInt16Array>;
        case types::DataType::UInt32: return split_fixed_repeat<types::UInt32Array>;
        case types::DataType::UInt64: return split_fixed_repeat<types::UInt64Array>;
        case types::DataType::Date: return split_fixed_repeat<types::DateArray>;
        case types::DataType::Time: return split_fixed_repeat<types::TimeArray>;
        case types::DataType::Timestamp: return split_fixed_repeat<types::TimestampArray>;
        case types::DataType::VarChar: return split_text_repeat;
        default: return split_never_repeat;
    }
}

// Partition keys are client data: seeded hashes keep crafted keys from colliding.
using SplitKeySet = std::unordered_set<std::string, common::SeededTextHash, std::equal_to<>>;

// The part takes the source batch's schema, so the columns must come in that batch's column order,
// as both write loops push them.
types::RecordBatch assemble_part(const types::RecordBatch& batch, std::vector<types::ColumnArray> columns) {
    return types::RecordBatch::try_new(batch.schema_ptr(), std::move(columns));
}

}  // namespace

FirstKey scan_first_key(const PartitionFunction& f, const types::ColumnArray& column) {
    const std::size_t rows = column.len();
    PartitionRouter router(f, column);
    const RepeatCheck repeat = repeat_check(column);
    // The key is copied because the router's view ends with its next call. first_other starts as
    // the row count and is set after the scan.
    FirstKey out{std::string(router.key_for_row(0)), rows};
    std::size_t r = 1;
    while (r < rows) {
        // Whole periods of a date key at a time, then the row that may start another key.
        r = router.same_key_until(r, rows);
        // The end test comes first, as row `rows` must not be read. The loop goes on just while
        // keys equal out.key, so the router's cached range belongs to the first key and
        // same_key_until may skip rows by it. Keys A A A B A stop at row 3.
        if (r == rows || !(repeat(column, r) || router.key_for_row(r) == out.key)) break;
        ++r;
    }
    out.first_other = r;
    return out;
}

// Gives none as soon as a key comes back after its run has ended. Keys A A B B C give the runs [0,
// 2), [2, 4) and [4, 5), while A B A fails at row 2. `first` must come from scan_first_key over
// the same function and column, since rows before first_other are not read again.
std::optional<std::vector<RowRun>> contiguous_runs(const PartitionFunction& f, const types::ColumnArray& column,
                                                   const FirstKey& first) {
    const std::size_t rows = column.len();
    PartitionRouter router(f, column);
    const RepeatCheck repeat = repeat_check(column);
    // A run's end stays 0 until the next run starts or the loop is over.
    std::vector<RowRun> runs{RowRun{first.key, 0, 0}};
    SplitKeySet seen{first.key};
    for (std::size_t r = first.first_other; r < rows; ++r) {
        if (repeat(column, r)) continue;
        const std::string_view k = router.key_for_row(r);
        // Has to precede the lookup in `seen`, which also holds the current run's key and would
        // report it as a return.
        if (k == runs.back().key) continue;
        if (seen.contains(k)) return std::nullopt;
        runs.back().end = r;
        // The view k lasts until the next router call, so both the set and the run take their own
        // copies.
        seen.emplace(k);
        runs.push_back(RowRun{std::string(k), r, 0});
    }
    runs.back().end = rows;
    return runs;
}

namespace {

using SplitKeyGroups = std::unordered_map<std::string, std::size_t, common::SeededTextHash, std::equal_to<>>;

// The group of row r by its key, made when the key is new.
std::size_t split_group_of_key(PartitionRouter& router, std::size_t r, SplitKeyGroups& group_of_key,
                               std::vector<PartitionGroup>& groups) {
    const std::string_view k = router.key_for_row(r);
    // The lookup uses the view itself; a string is built when the key is new.
    auto it = group_of_key.find(k);
    if (it == group_of_key.end()) {
        groups.push_back(PartitionGroup{std::string(k), {}});
        it = group_of_key.emplace(std::string(k), groups.size() - 1).first;
    }
    // An index and not a reference, because `groups` may reallocate when a later key adds a group.
    return it->second;
}

// Column values are client data just as keys are, so this hash is seeded too.
struct SplitValueHash {
    std::size_t operator()(std::int64_t v) const noexcept {
        return static_cast<std::size_t>(common::seeded_int_hash(static_cast<std::uint64_t>(v)));
    }
};

// A plain integer-like column: a group is found by the row's value first, which skips the key of a value
// seen before (the map holds the group number plus one).
template <class A>
void split_group_by_value(const A& a, PartitionRouter& router, SplitKeyGroups& group_of_key,
                          std::vector<PartitionGroup>& groups) {
    common::FlatKeyMap<std::int64_t, std::uint32_t, SplitValueHash> group_of_value(64, SplitValueHash{});
    const std::size_t rows = a.values.size();
    for (std::size_t r = 0; r < rows; ++r) {
        const auto row = static_cast<std::uint32_t>(r);
        // A NULL row's slot may hold the same number as a real value, so it is grouped by key and
        // kept out of the value map.
        if (a.nulls.is_set(r)) {
            groups[split_group_of_key(router, r, group_of_key, groups)].rows.push_back(row);
            continue;
        }
        // The reference stays good across the call below, which adds to the key map and the groups
        // but not to this map.
        std::uint32_t& slot = group_of_value[static_cast<std::int64_t>(a.values[r])];
        // Zero marks a value not met before, hence the plus one: group 0 is stored as 1. Different
        // values may lead to one group, as two timestamps of the same day do under Day.
        if (slot == 0) slot = static_cast<std::uint32_t>(split_group_of_key(router, r, group_of_key, groups) + 1);
        groups[slot - 1].rows.push_back(row);
    }
}

}  // namespace

// Groups come in the order their keys first appear, and the row numbers inside each ascend, so
// rows of one partition keep their order.
std::vector<PartitionGroup> group_rows(const PartitionFunction& f, const types::ColumnArray& column) {
    const std::size_t rows = column.len();
    // Row numbers are stored in 32 bits. The bound also keeps a group number plus one within 32
    // bits, as there are no more groups than rows.
    if (rows > UINT32_MAX) throw InternalFault("partitioned batch holds 2^32 rows or more");
    PartitionRouter router(f, column);
    SplitKeyGroups group_of_key;
    std::vector<PartitionGroup> groups;
    groups.reserve(4);
    const auto by_value = [&]<class A>() { split_group_by_value(column.as<A>(), router, group_of_key, groups); };
    if (!column.is_view()) {
        switch (column.data_type()) {
            case types::DataType::Int8: by_value.operator()<types::Int8Array>(); return groups;
            case types::DataType::Int16: by_value.operator()<types::Int16Array>(); return groups;
            case types::DataType::Int32: by_value.operator()<types::Int32Array>(); return groups;
            case types::DataType::Int64: by_value.operator()<types::Int64Array>(); return groups;
            case types::DataType::UInt8: by_value.operator()<types::UInt8Array>(); return groups;
            case types::DataType::UInt16: by_value.operator()<types::UInt16Array>(); return groups;
            case types::DataType::UInt32: by_value.operator()<types::UInt32Array>(); return groups;
            case types::DataType::UInt64: by_value.operator()<types::UInt64Array>(); return groups;
            case types::DataType::Date: by_value.operator()<types::DateArray>(); return groups;
            case types::DataType::Time: by_value.operator()<types::TimeArray>(); return groups;
            case types::DataType::Timestamp: by_value.operator()<types::TimestampArray>(); return groups;
            default: break;
        }
    }
    // Views and types without a case above, text among them, are grouped by building or recalling
    // the key of each row.
    for (std::size_t r = 0; r < rows; ++r) {
        groups[split_group_of_key(router, r, group_of_key, groups)].rows.push_back(static_cast<std::uint32_t>(r));
    }
    return groups;
}

// Each run is the half-open range [first, end), so a part is one slice of each column and needs no
// row list.
void write_runs(const types::RecordBatch& batch, const std::vector<RowRun>& runs, const PartWrite& write) {
    for (const RowRun& run : runs) {
        std::vector<types::ColumnArray> columns;
        columns.reserve(batch.columns().size());
        for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.slice(run.first, run.end));
        write(run.key, assemble_part(batch, std::move(columns)));
    }
}

// The rows of a group may lie scattered over the batch, so take gathers them by number where
// write_runs can slice.
void write_groups(const types::RecordBatch& batch, const std::vector<PartitionGroup>& groups,
                  const PartWrite& write) {
    for (const PartitionGroup& group : groups) {
        std::vector<types::ColumnArray> columns;
        columns.reserve(batch.columns().size());
        for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.take(group.rows));
        write(group.key, assemble_part(batch, std::move(columns)));
    }
}

void split_batch(const PartitionFunction& f, std::size_t column, types::RecordBatch batch, const PartWrite& write,
                 const std::function<void()>& after_scan) {
    // A reference into the batch, so nothing may read it once the batch has been moved into a
    // write call.
    const types::ColumnArray& values = batch.columns()[column];
    const FirstKey first = scan_first_key(f, values);
    // Runs once, after the first scan and before any key check or write; an empty function is
    // skipped.
    if (after_scan) after_scan();
    // Every key is checked before the first part is written: a refused row refuses the whole batch.
    if (first.first_other == values.len()) {
        segment::file_names::check_partition_key_fits(first.key);
        // With a single key the batch itself is passed on, without slicing or gathering its
        // columns.
        write(first.key, std::move(batch));
        return;
    }
    if (std::optional<std::vector<RowRun>> runs = contiguous_runs(f, values, first)) {
        for (const RowRun& run : *runs) segment::file_names::check_partition_key_fits(run.key);
        write_runs(batch, *runs, write);
        return;
    }
    // Reached when some key returns after another key's rows, so parts can no longer be cut as
    // slices.
    const std::vector<PartitionGroup> groups = group_rows(f, values);
    for (const PartitionGroup& group : groups) segment::file_names::check_partition_key_fits(group.key);
    if (groups.size() < 2) {
        write(groups.empty() ? std::string() : groups.front().key, std::move(batch));
        return;
    }
    write_groups(batch, groups, write);
}

}  // namespace korvel::storage::partition_split
