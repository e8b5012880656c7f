/*
 * Narrows a list of segment files to those whose partition key can satisfy the scan's conditions.
 * Constants are turned into keys with the table's partition function, each file name yields its
 * own key, and the two are compared as text. prune_partitions tries an equality first, then a
 * value list, then a time range; the first that applies decides alone, except that an equality
 * without a key passes on to the next. Where no key can be derived the list comes back unpruned,
 * since a wrongly kept segment costs a read but a wrongly dropped one loses rows.
 */
#include "sql/execution/scan/partition_prune.h"

#include <algorithm>

#include "base/ascii.h"
#include "storage/segment/path_text.h"
#include "storage/segment/file_names.h"
#include "storage/segment_manager/seq.h"

namespace korvel::sql::execution::scan::scan_executor {

namespace {

namespace fs = std::filesystem;
namespace pf = storage::partition_function;
using storage::catalog::schema::PartitionType;
using storage::catalog::schema::TableMeta;
using types::ScalarValue;

// An unreadable file name and a name without a key give the same empty result, and pp_keep keeps
// both.
std::optional<std::string> pp_segment_key(const fs::path& segment) {
    const std::optional<std::string> name = storage::segment::path_text::utf8_file_name(segment);
    if (!name) return std::nullopt;
    return storage::segment::file_names::partition_key_from_file_name(*name);
}

const types::ColumnDef* pp_partition_column(const TableMeta& meta) {
    if (meta.partition_key.empty()) return nullptr;
    for (const types::ColumnDef& c : meta.columns) {
        if (common::ascii_iequals(c.name, meta.partition_key)) return &c;
    }
    return nullptr;
}

// These kinds take their keys from date_partition_key, and a time range prunes for them alone,
// because their keys sort in time order.
bool pp_is_date_kind(pf::PartitionFunction::Kind k) {
    using K = pf::PartitionFunction::Kind;
    return k == K::Day || k == K::Month || k == K::Year;
}

// The key of one value; none where it has none or none can be computed.
std::optional<std::string> pp_value_key(const pf::PartitionFunction& f, const types::ColumnDef* column,
                                        const ScalarValue& value) {
    using K = pf::PartitionFunction::Kind;
    if (pp_is_date_kind(f.kind)) return pf::date_partition_key(f, value);
    if (f.kind != K::Value || column == nullptr || value.is_null()) return std::nullopt;
    // The scale goes into the conversion too, so the key is computed from the same stored form
    // that named the file.
    const std::optional<ScalarValue> stored = scan_spec::coerce_literal(value, column->data_type, column->scale);
    if (!stored || stored->is_null()) return std::nullopt;
    return pf::partition_key_for_value(f, *stored);
}

// Keeps the segments without a key and those whose key `keep` accepts.
template <class Keep>
std::vector<fs::path> pp_keep(std::vector<fs::path> segments, Keep keep) {
    std::vector<fs::path> out;
    out.reserve(segments.size());
    for (fs::path& s : segments) {
        const std::optional<std::string> key = pp_segment_key(s);
        if (!key || keep(*key)) out.push_back(std::move(s));
    }
    return out;
}

bool pp_contains(std::span<const std::string> keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// The result can be shorter than `values`, so an entry cannot be matched back to its value by
// index. An unknown partition function gives an empty list.
std::vector<std::string> partition_keys_of_values(std::span<const ScalarValue> values, const TableMeta& meta) {
    std::vector<std::string> out;
    const std::optional<pf::PartitionFunction> f = pf::from_table(meta.partition_type, meta.partition_param);
    if (!f) return out;
    const types::ColumnDef* column = pp_partition_column(meta);
    for (const ScalarValue& v : values) {
        if (std::optional<std::string> key = pp_value_key(*f, column, v)) out.push_back(std::move(*key));
    }
    return out;
}

std::vector<std::string> partition_keys_in_range(const pf::PartitionFunction& f, std::span<const std::string> keys,
                                                 const std::optional<ScalarValue>& start,
                                                 const std::optional<ScalarValue>& end) {
    std::optional<std::string> low;
    std::optional<std::string> high;
    if (start) {
        // The bound is reduced to the key of its whole partition. Under a month function a start
        // in mid-March becomes March's key, which is not less than itself, so March stays and the
        // rows before the start are left to the row conditions.
        low = pf::date_partition_key(f, *start);
        if (!low) return {keys.begin(), keys.end()};
    }
    if (end) {
        high = pf::date_partition_key(f, *end);
        if (!high) return {keys.begin(), keys.end()};
    }
    // Date keys are zero-padded numbers of fixed width: byte order is time order.
    std::vector<std::string> out;
    for (const std::string& k : keys) {
        if (low && k.compare(*low) < 0) continue;
        if (high && k.compare(*high) > 0) continue;
        out.push_back(k);
    }
    return out;
}

std::vector<fs::path> prune_partitions(std::vector<fs::path> segments, const ScanSpec& spec, const TableMeta& meta) {
    if (!spec.partition || !spec.partition->enabled || meta.partition_type == PartitionType::None) return segments;
    const PartitionPrune& p = *spec.partition;
    const std::optional<pf::PartitionFunction> f = pf::from_table(meta.partition_type, meta.partition_param);
    if (!f) return segments;

    if (p.column) {
        const auto eq = std::find_if(spec.equalities.begin(), spec.equalities.end(),
                                     [&](const ColumnEquality& e) { return e.column == *p.column; });
        if (eq != spec.equalities.end()) {
            const std::vector<std::string> keys = partition_keys_of_values(std::span(&eq->value, 1), meta);
            if (!keys.empty()) {
                // An empty key names no partition to compare with, so nothing is pruned.
                if (keys.front().empty()) return segments;
                return pp_keep(std::move(segments), [&](const std::string& k) { return k == keys.front(); });
            }
        }
    }

    if (p.filter && common::ascii_iequals(p.filter->column, meta.partition_key)) {
        const std::vector<std::string> keys = partition_keys_of_values(p.filter->values, meta);
        // Hash and Mod tables end here, as do lists in which no value has a key.
        if (keys.empty()) return segments;
        return pp_keep(std::move(segments), [&](const std::string& k) { return pp_contains(keys, k); });
    }

    if (pp_is_date_kind(f->kind) && p.time_range && common::ascii_iequals(p.time_range->column, meta.partition_key) &&
        (p.time_range->start || p.time_range->end)) {
        // The candidate keys come from the listing itself, so the range needs no enumeration of
        // days or months between its ends. An open end leaves that side unrestricted.
        const std::vector<std::string> listed = storage::segment_manager::partition::segment_partition_keys(segments);
        const std::vector<std::string> kept =
            partition_keys_in_range(*f, listed, p.time_range->start, p.time_range->end);
        return pp_keep(std::move(segments), [&](const std::string& k) { return pp_contains(kept, k); });
    }
    return segments;
}

}  // namespace korvel::sql::execution::scan::scan_executor
