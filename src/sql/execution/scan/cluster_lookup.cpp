/*
 * Reads one row group for a scan bounded on the clustering key by settling row positions first and
 * decoding other columns only there. cluster_key_lookup picks the path: a pure equality goes to
 * cl_point_lookup, which searches the encoded key chunk; sorted keys are binary searched for a run
 * of rows; unsorted keys go to evaluate_on_columns. The first two paths collect arrays in a table
 * keyed by catalog column index, and those arrays must hold the same rows in the same order before
 * a batch is built from them. Row positions count from the start of the row group, but the delete
 * bitmap counts from the start of the segment.
 */
#include "sql/execution/scan/cluster_lookup.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/execution/scan/batch_helpers.h"
#include "sql/execution/scan/decoded_filter.h"
#include "sql/execution/scan/row_filter.h"
#include "storage/codec/predicate_scan.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::scan::row_filter {

namespace {

using storage::segment::SegmentReader;
using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;
using types::ScalarValue;

using ColumnTable = std::unordered_map<std::uint64_t, ColumnArray>;

bool cl_same(const ScalarValue& a, const ScalarValue& b) {
    return types::compare_scalars(a, b, types::nulls_last) == std::weak_ordering::equivalent;
}

std::shared_ptr<const types::Schema> cl_schema(std::span<const std::uint64_t> indexes,
                                               std::span<const ColumnDef> columns) {
    return std::make_shared<const types::Schema>(types::Schema{projected_schema(indexes, columns)});
}

RecordBatch cl_empty(std::span<const std::uint64_t> read_set, std::span<const ColumnDef> columns) {
    return empty_projected_batch(read_set, columns);
}

// One bit per segment row, lowest bit first: row 11 is bit 3 of byte 1. A row past the end of the
// bitmap counts as live, so a short bitmap is valid.
bool cl_deleted(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && ((bitmap[byte] >> (row % 8)) & 1u) != 0;
}


// The candidate batch of the needed columns out of the column table, filtered and projected.
RecordBatch cl_finish(ColumnTable& table, std::span<const std::uint64_t> needed, std::span<const ColumnDef> columns,
                      const ClusterLookup& q) {
    // The columns are laid out in the order of `needed`, because both the filter and
    // project_candidates find a column by its position in that list.
    std::vector<ColumnArray> parts;
    parts.reserve(needed.size());
    for (const std::uint64_t c : needed) {
        const auto it = table.find(c);
        if (it == table.end()) throw DbError::internal(fmt::format("candidate column {} was not read", c));
        parts.push_back(it->second);
    }
    // A batch that cannot be built here means the plan and the arrays read for it disagree, so the
    // error is turned into an internal one.
    RecordBatch candidates = [&] {
        try {
            return RecordBatch::try_new(cl_schema(needed, columns), std::move(parts));
        } catch (const DbError& e) {
            throw as_internal_error(e);
        }
    }();
    // Filtering has to come before projection: a conjunct may test a column that is not in the
    // read set, and that column is gone after project_candidates.
    const RecordBatch kept =
        filter_decoded_batch(candidates, needed, q.equalities, q.ranges, q.in_lists, q.residual);
    return project_candidates(kept, needed, q.read_set);
}

// Decodes `wanted` at `rows` into the table.
void cl_decode_at(const SegmentReader& reader, std::size_t g, std::span<const ColumnDef> columns,
                  std::span<const std::uint64_t> wanted, std::span<const std::uint64_t> rows, ColumnTable& table) {
    if (wanted.empty()) return;
    // Catalog indexes become the segment's own column positions here. The decoded arrays are
    // matched back by that position, not by their order in the result. A column without a decoded
    // array is left out of the table, and the later lookup by the caller throws for it.
    const std::vector<std::size_t> positions = reader.column_indexes(columns, wanted);
    std::vector<SegmentReader::Column> decoded = reader.decode_selected_rows_parallel(g, positions, rows);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto it = std::find_if(decoded.begin(), decoded.end(),
                                     [&](const SegmentReader::Column& d) { return d.first == positions[i]; });
        if (it != decoded.end()) table.insert_or_assign(wanted[i], it->second);
    }
}

// The conjuncts hold nothing but k = v on the range column, and the bounds say the same.
bool cl_is_point(const ClusterLookup& q) {
    const ClusterKeyBounds& b = *q.bounds;
    // A key prefix, an IN list or a residual has to be evaluated on column values, which the point
    // path does not do.
    if (!b.eq_prefix.empty() || !q.in_lists.empty() || q.residual != nullptr) return false;
    if (!b.lower || !b.upper || !b.lower->inclusive || !b.upper->inclusive) return false;
    const ScalarValue& v = b.lower->value;
    // k = 7 gives two inclusive bounds of 7 and passes; k between 7 and 8 stops here.
    if (!cl_same(v, b.upper->value)) return false;
    // The conjuncts are checked as well as the bounds because the point path never runs the row
    // filter. With k = 7 AND x = 2 the bounds still say 7, but taking the shortcut would return
    // rows with any x.
    for (const ColumnEquality& e : q.equalities) {
        if (e.column != b.range_column || !cl_same(e.value, v)) return false;
    }
    for (const ColumnComparison& r : q.ranges) {
        if (r.column != b.range_column || r.op != ComparisonOp::Eq || !cl_same(r.value, v)) return false;
    }
    return true;
}

// Every matching row holds v: the key is found in its encoded chunk and never decoded.
RecordBatch cl_point_lookup(const SegmentReader& reader, std::size_t g, std::span<const ColumnDef> columns,
                            const ClusterLookup& q) {
    const std::uint64_t k = q.bounds->range_column;
    const ScalarValue& v = q.bounds->lower->value;
    const std::size_t position = reader.column_indexes(columns, std::span(&k, 1)).front();
    const std::vector<std::uint8_t> chunk = reader.verify_column_checksum(g, position);
    std::vector<std::uint64_t> matches = storage::codec::predicate_scan::scan_block(
        chunk, reader.row_group_rows(g), reader.columns()[position], v);
    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    if (!bitmap.empty()) {
        // Matches are numbered within the row group and must be shifted before the bitmap is
        // asked. If the group starts at segment row 1000, match 5 is tested as row 1005, which is
        // bit 5 of byte 125.
        const std::uint64_t first = group_first_row(reader, g);
        std::erase_if(matches, [&](std::uint64_t r) { return cl_deleted(bitmap, first + r); });
    }
    if (matches.empty()) return cl_empty(q.read_set, columns);

    ColumnTable table;
    table.reserve(q.read_set.size());
    // The key is kept out of this list, and a column named twice in the read set is decoded once.
    std::vector<std::uint64_t> others;
    bool key_read = false;
    for (const std::uint64_t c : q.read_set) {
        if (c == k) {
            key_read = true;
        } else if (std::find(others.begin(), others.end(), c) == others.end()) {
            others.push_back(c);
        }
    }
    // The key column is rebuilt instead of decoded: `matches.size()` copies of v, made plain if
    // they come as a view. The count must be taken after deleted rows are erased, or the key would
    // be longer than the columns decoded at `matches`.
    if (key_read) {
        if (v.is_null()) throw DbError::internal("cluster key equality value cannot be NULL");
        ColumnArray constant = storage::segment::reader::default_column(columns[k].data_type, v, matches.size());
        if (constant.is_view()) constant.make_plain();
        table.emplace(k, std::move(constant));
    }
    cl_decode_at(reader, g, columns, others, matches, table);

    std::vector<ColumnArray> parts;
    // Walking the read set itself, not the table, restores the requested order and repeats a
    // column that was asked for twice.
    parts.reserve(q.read_set.size());
    for (const std::uint64_t c : q.read_set) {
        const auto it = table.find(c);
        if (it == table.end()) throw DbError::internal(fmt::format("projected column {} was not read", c));
        parts.push_back(it->second);
    }
    try {
        return RecordBatch::try_new(cl_schema(q.read_set, columns), std::move(parts));
    } catch (const DbError& e) {
        throw as_internal_error(e);
    }
}

// Checks that neighbouring rows never descend, comparing key columns left to right until one
// differs. (1, 9) before (2, 3) is in order because the first column decides; (2, 3) before (2, 1)
// is not. Equal rows are fine. At least one key column is required.
bool cl_sorted(std::span<const ColumnArray> keys) {
    const std::size_t n = keys.front().len();
    for (std::size_t i = 1; i < n; ++i) {
        for (const ColumnArray& c : keys) {
            const std::weak_ordering o = c.compare_rows(i, i - 1);
            if (o == std::weak_ordering::less) return false;
            if (o == std::weak_ordering::greater) break;
        }
    }
    return true;
}

// `upper`: the first row above the tuple, else the first row not below it.
std::size_t cl_bound(std::span<const ColumnArray> keys, std::span<const ScalarValue> tuple, bool upper) {
    if (keys.empty()) return 0;
    // The answer stays within lo and hi, and only an equal row is treated differently by the two
    // modes. For keys 1, 3, 3, 5 and tuple 3, the lower bound probes rows 2, 1 and 0 and returns
    // 1; the upper bound probes rows 2 and 3 and returns 3.
    std::size_t lo = 0;
    std::size_t hi = keys.front().len();
    const std::size_t n = std::min(tuple.size(), keys.size());
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        std::weak_ordering o = std::weak_ordering::equivalent;
        for (std::size_t i = 0; i < n; ++i) {
            // A comparison without an answer counts as above the tuple, so the search moves left.
            // This agrees with keys that hold their NULLs last.
            o = keys[i].compare_with_scalar(mid, tuple[i]).value_or(std::weak_ordering::greater);
            if (o != std::weak_ordering::equivalent) break;
        }
        const bool right = o == std::weak_ordering::less || (upper && o == std::weak_ordering::equivalent);
        if (right) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

std::size_t key_lower_bound(std::span<const ColumnArray> keys, std::span<const ScalarValue> tuple) {
    return cl_bound(keys, tuple, false);
}

std::size_t key_upper_bound(std::span<const ColumnArray> keys, std::span<const ScalarValue> tuple) {
    return cl_bound(keys, tuple, true);
}

std::vector<std::uint64_t> union_columns(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    std::vector<std::uint64_t> out;
    out.reserve(a.size() + b.size());
    for (const auto* list : {&a, &b}) {
        for (const std::uint64_t c : *list) {
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        }
    }
    return out;
}

// `needed` and the columns of `filtered` must run in parallel, since a position found in the first
// is used to index the second.
RecordBatch project_candidates(const RecordBatch& filtered, std::span<const std::uint64_t> needed,
                               std::span<const std::uint64_t> read_set) {
    types::Schema schema;
    std::vector<ColumnArray> parts;
    schema.columns.reserve(read_set.size());
    parts.reserve(read_set.size());
    for (const std::uint64_t c : read_set) {
        const auto at = std::find(needed.begin(), needed.end(), c);
        if (at == needed.end()) throw DbError::internal(fmt::format("projected column {} was not read", c));
        const auto k = static_cast<std::size_t>(at - needed.begin());
        if (k >= filtered.columns().size())
            throw DbError::internal(fmt::format("projected column {} missing from candidate batch", c));
        schema.columns.push_back(filtered.schema().columns[k]);
        parts.push_back(filtered.columns()[k]);
    }
    try {
        // The row count is passed on explicitly because an empty read set leaves no column to take
        // it from.
        return RecordBatch::try_new_with_rows(std::make_shared<const types::Schema>(std::move(schema)),
                                              std::move(parts), filtered.num_rows());
    } catch (const DbError& e) {
        throw DbError::internal(e.display());
    }
}

RecordBatch cluster_key_lookup(const SegmentReader& reader, std::size_t g, std::span<const ColumnDef> columns,
                               const ClusterLookup& q) {
    if (q.bounds == nullptr) throw DbError::internal("cluster key bounds present for cluster key strategy");
    if (cl_is_point(q)) return cl_point_lookup(reader, g, columns, q);

    const ClusterKeyBounds& b = *q.bounds;
    const std::vector<std::uint64_t> key_columns = b.key_columns();
    const std::vector<std::size_t> key_positions = reader.column_indexes(columns, key_columns);
    // Rows of this batch serve as row-group positions from here on: the run, the live rows, the
    // mask and the decode of the other columns all rely on that numbering.
    const RecordBatch key_batch = reader.read_columns_parallel(g, key_positions, false, false);
    if (key_batch.num_rows() == 0) return cl_empty(q.read_set, columns);
    const std::span<const ColumnArray> keys = key_batch.columns();
    if (keys.size() < key_columns.size()) throw DbError::internal("cluster key columns missing from key batch");
    // Binary search over unsorted keys could miss matching rows, so this check must stay ahead of
    // the bounds.
    if (!cl_sorted(keys))
        return evaluate_on_columns(reader, columns, g, q.predicate_columns, q.read_set, q.equalities, q.ranges,
                                   q.in_lists, q.residual);

    const std::vector<ScalarValue> prefix = b.prefix_values();
    auto tuple = [&](const KeyBound& bound) {
        std::vector<ScalarValue> t = prefix;
        t.push_back(bound.value);
        return t;
    };
    // The run is half open, from `start` up to but not including `end`. With keys 1, 3, 3, 5, the
    // condition >= 3 starts at row 1 and > 3 at row 3; <= 3 ends at row 3 and < 3 at row 1. A
    // missing bound leaves its side open to the edge of the row group, and cl_finish still applies
    // the conjuncts to what remains.
    std::size_t start = 0;
    if (b.lower) start = b.lower->inclusive ? key_lower_bound(keys, tuple(*b.lower)) : key_upper_bound(keys, tuple(*b.lower));
    std::size_t end = key_batch.num_rows();
    if (b.upper) end = b.upper->inclusive ? key_upper_bound(keys, tuple(*b.upper)) : key_lower_bound(keys, tuple(*b.upper));
    // Bounds that fall between two keys, or contradict each other, end here before any other
    // column is decoded.
    if (end <= start) return cl_empty(q.read_set, columns);

    const std::vector<std::uint8_t>& bitmap = reader.delete_bitmap();
    const bool deletions = !bitmap.empty();
    std::vector<std::uint64_t> candidates;
    if (deletions) {
        candidates = live_rows(reader, group_first_row(reader, g), start, end);
        if (candidates.empty()) return cl_empty(q.read_set, columns);
    } else {
        candidates.resize(end - start);
        for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i] = start + i;
    }

    const std::vector<std::uint64_t> needed = union_columns(q.read_set, q.predicate_columns);
    ColumnTable table;
    table.reserve(needed.size());
    std::vector<std::uint8_t> mask;
    if (deletions) {
        // The mask spans the whole row group because the key arrays do, while `candidates` lists
        // only live rows of the run.
        mask.assign(key_batch.num_rows(), 0);
        for (const std::uint64_t r : candidates) mask[r] = 1;
    }
    std::vector<std::uint64_t> others;
    for (const std::uint64_t c : needed) {
        const auto key_at = std::find(key_columns.begin(), key_columns.end(), c);
        if (key_at == key_columns.end()) {
            others.push_back(c);
            continue;
        }
        const ColumnArray& key = keys[static_cast<std::size_t>(key_at - key_columns.begin())];
        // Key columns are already decoded and are only cut down to the candidates, matching the
        // arrays cl_decode_at adds. For a run of rows 10 to 13 with row 12 deleted, the mask keeps
        // 10, 11 and 13; without deletions the slice takes the run as it is.
        table.insert_or_assign(c, deletions ? key.filter(mask, candidates.size()) : key.slice(start, end));
    }
    cl_decode_at(reader, g, columns, others, candidates, table);
    return cl_finish(table, needed, columns, q);
}

}  // namespace korvel::sql::execution::scan::row_filter
