/*
 * Presents the columns of a stored segment in the shape of the current catalog. `find_in_segment`
 * is the base of it all: it maps a catalog column to a segment position or to none. From there two
 * paths part: `read_rows` and `resolve_columns` require every requested column and throw when one
 * is missing, while `read_catalog_column` and `read_catalog_batch` fill the gap with the column's
 * default. `match_rows_for_dml` picks between the two paths, runs the predicate over the resulting
 * batch and finally clears the rows already deleted.
 */
#include "storage/segment/catalog_view.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "storage/segment/reader.h"

namespace korvel::storage::segment {

using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

// NULL rows still get a value slot, holding the element type's zero, so values and null bits both
// have length n. The cast relies on the caller having checked that `value` came from a scalar of
// type `D`.
template <DataType D>
ColumnArray filled(std::int64_t value, bool null, std::uint64_t n) {
    types::FixedArray<D> a;
    a.values.assign(static_cast<std::size_t>(n),
                    null ? types::element_t<D>{} : static_cast<types::element_t<D>>(value));
    a.nulls = null ? types::Bitmap::new_all_set(static_cast<std::size_t>(n))
                   : types::Bitmap::new_cleared(static_cast<std::size_t>(n));
    return ColumnArray(std::move(a));
}

// Must cover every type `is_run_length_type` accepts, because `default_column` comes here on that
// answer; a type accepted there without a case here ends in `unreachable`.
ColumnArray filled_run_type(DataType t, std::int64_t value, bool null, std::uint64_t n) {
    switch (t) {
        case DataType::Int8:
            return filled<DataType::Int8>(value, null, n);
        case DataType::Int16:
            return filled<DataType::Int16>(value, null, n);
        case DataType::Int32:
            return filled<DataType::Int32>(value, null, n);
        case DataType::Int64:
            return filled<DataType::Int64>(value, null, n);
        case DataType::UInt8:
            return filled<DataType::UInt8>(value, null, n);
        case DataType::UInt16:
            return filled<DataType::UInt16>(value, null, n);
        case DataType::UInt32:
            return filled<DataType::UInt32>(value, null, n);
        case DataType::Decimal:
            return filled<DataType::Decimal>(value, null, n);
        case DataType::Date:
            return filled<DataType::Date>(value, null, n);
        case DataType::Time:
            return filled<DataType::Time>(value, null, n);
        case DataType::Timestamp:
            return filled<DataType::Timestamp>(value, null, n);
        case DataType::Interval:
            return filled<DataType::Interval>(value, null, n);
        case DataType::Bool:
        case DataType::UInt64:
        case DataType::Float32:
        case DataType::Float64:
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            break;
    }
    common::unreachable("filled_run_type on a type without runs");
}

}  // namespace

namespace catalog_view {

std::optional<std::size_t> find_in_segment(const ColumnDef& catalog_column,
                                           std::span<const ColumnDef> segment) {
    const std::uint32_t id = catalog_column.column_id;
    // An id match is final and looks at neither name nor type, so a renamed column is still found.
    // Id 0 means the catalog column has none, and matching on it would pick up any segment column
    // that also lacks an id.
    if (id != 0) {
        for (std::size_t i = 0; i < segment.size(); ++i) {
            if (segment[i].column_id == id) return i;
        }
    }
    // A name names the column only in a segment written before columns had ids; there no column changed
    // its type, so one of another type is a dropped column whose name came back.
    const auto same_column = [&](std::size_t at) {
        // Example: a catalog column with id 7 does not accept a same-named segment column with id
        // 3, but accepts one with id 0 if the types agree.
        const ColumnDef& stored = segment[at];
        if (id == 0) return true;
        return stored.column_id == 0 && stored.data_type == catalog_column.data_type;
    };
    // The first name that occurs in the segment decides. If that column is refused, the result is
    // none and no further name is tried.
    if (auto p = types::Schema::column_index(segment, catalog_column.name)) return same_column(*p) ? p : std::nullopt;
    for (const std::string& prev : catalog_column.previous_names) {
        if (auto p = types::Schema::column_index(segment, prev)) return same_column(*p) ? p : std::nullopt;
    }
    return std::nullopt;
}

// The result runs parallel to `indexes`, repeats included, and callers pair entry k of one with
// entry k of the other.
std::vector<std::size_t> segment_column_positions(std::span<const std::uint64_t> indexes,
                                                  std::span<const ColumnDef> catalog,
                                                  std::span<const ColumnDef> segment_columns) {
    std::vector<std::size_t> out;
    out.reserve(indexes.size());
    for (std::uint64_t i : indexes) {
        if (i >= catalog.size())
            throw DbError::internal(fmt::format("catalog column index {} out of range", i));
        auto p = find_in_segment(catalog[i], segment_columns);
        // Absence is an error here rather than a default; callers that want defaults check with
        // `lacks_catalog_columns` or read through `read_catalog_column`.
        if (!p) {
            throw DbError::storage(fmt::format("column '{}' not found in segment schema", catalog[i].name));
        }
        out.push_back(*p);
    }
    return out;
}

}  // namespace catalog_view

namespace reader {

ScalarValue missing_column_default(const ColumnDef& column) {
    if (!column.default_value) return ScalarValue::null(column.data_type);
    // The recorded time of adding makes each read give the same value. Only without it is the
    // clock read, with a time before the epoch raised to 0.
    if (column.default_value->is_current_timestamp()) {
        if (column.added_at_micros) return ScalarValue::timestamp(*column.added_at_micros);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return ScalarValue::timestamp(us < 0 ? 0 : us);
    }
    return *column.default_value->literal_value();
}

ColumnArray default_column(DataType type, const ScalarValue& value, std::uint64_t n) {
    // The direct fill takes at most 4294967295 rows; one more goes through the loop below.
    const bool fits_runs = types::is_run_length_type(type) && n <= std::numeric_limits<std::uint32_t>::max();
    // A NULL may take the direct fill whatever type it carries, but a literal must have exactly
    // the column's type, since `as_i64` drops the type and a mismatch would go unnoticed.
    // Mismatches go to `push_scalar` instead.
    if (fits_runs && (value.is_null() || value.data_type() == type)) {
        return filled_run_type(type, value.is_null() ? 0 : value.as_i64(), value.is_null(), n);
    }
    ColumnArray out = ColumnArray::new_empty(type);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (value.is_null()) {
            out.push_null();
        } else {
            out.push_scalar(value);
        }
    }
    return out;
}

// The default is worked out once for all n rows, so even one taken from the clock is the same
// throughout the column.
ColumnArray fill_missing_column(const ColumnDef& column, std::uint64_t n) {
    return default_column(column.data_type, missing_column_default(column), n);
}

}  // namespace reader

std::vector<std::size_t> SegmentReader::column_indexes(std::span<const ColumnDef> catalog,
                                                       std::span<const std::uint64_t> indexes) const {
    return catalog_view::segment_column_positions(indexes, catalog, columns_);
}

bool SegmentReader::lacks_catalog_columns(std::span<const ColumnDef> catalog,
                                          std::span<const ColumnDef> segment,
                                          std::span<const std::uint64_t> indexes) {
    for (std::uint64_t i : indexes) {
        // An index past the catalog is not counted as lacking; `segment_column_positions` throws
        // for it when the columns are read.
        if (i >= catalog.size()) continue;
        if (!catalog_view::find_in_segment(catalog[i], segment)) return true;
    }
    return false;
}

ColumnArray SegmentReader::read_catalog_column(std::size_t g, std::span<const ColumnDef> catalog,
                                               std::uint64_t i) const {
    if (i >= catalog.size()) throw DbError::storage(fmt::format("catalog column index {} out of bounds", i));
    if (auto p = catalog_view::find_in_segment(catalog[i], columns_))
        return decode_column(g, *p, false, false);
    // The default column takes its length from the group's row count, so that it lines up with the
    // decoded columns in one batch.
    return reader::fill_missing_column(catalog[i], group(g).row_count);
}

RecordBatch SegmentReader::read_rows(std::size_t g, std::span<const ColumnDef> catalog,
                                     std::span<const std::uint64_t> indexes) const {
    // Resolving first means a bad index or a missing column throws before any chunk is decoded,
    // and makes the later `catalog[indexes[k]]` accesses in range.
    const std::vector<std::size_t> positions = column_indexes(catalog, indexes);
    std::vector<ColumnArray> cols;
    cols.reserve(positions.size());
    bool same = true;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        cols.push_back(decode_column(g, positions[k], false, false));
        same = same && columns_[positions[k]] == catalog[indexes[k]];
    }
    types::Schema schema;
    schema.columns.reserve(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        // One definition that compares unequal switches the whole schema to the catalog's, so the
        // batch never mixes definitions from both sides.
        schema.columns.push_back(same ? columns_[positions[k]] : catalog[indexes[k]]);
    }
    return RecordBatch::try_new(std::move(schema), std::move(cols));
}

std::vector<PredicateTerm> SegmentReader::resolve_columns(std::span<const ColumnDef> catalog,
                                                          std::span<const PredicateTerm> terms) const {
    if (terms.empty()) return {};
    std::vector<std::uint64_t> indexes;
    indexes.reserve(terms.size());
    // Two terms on one column, such as >= 3 and < 9, put its index in the list twice and get the
    // same position twice, which keeps positions[k] with terms[k].
    for (const PredicateTerm& t : terms) indexes.push_back(t.column);
    const std::vector<std::size_t> positions = column_indexes(catalog, indexes);
    std::vector<PredicateTerm> out;
    out.reserve(terms.size());
    for (std::size_t k = 0; k < terms.size(); ++k)
        out.push_back({terms[k].constant, positions[k], terms[k].op});
    return out;
}

// Columns come out in catalog order with none left out, so batch position i is catalog index i.
// The second attempt in `match_rows_for_dml` depends on this.
RecordBatch SegmentReader::read_catalog_batch(std::size_t g, std::span<const ColumnDef> catalog) const {
    std::vector<ColumnArray> cols;
    cols.reserve(catalog.size());
    for (std::uint64_t i = 0; i < catalog.size(); ++i) cols.push_back(read_catalog_column(g, catalog, i));
    return RecordBatch::try_new(types::Schema{std::vector<ColumnDef>(catalog.begin(), catalog.end())},
                                std::move(cols));
}

std::vector<std::uint8_t> SegmentReader::match_rows_for_dml(std::size_t g, const PredicateMask& predicate,
                                                            std::span<const std::uint64_t> needed,
                                                            std::span<const ColumnDef> catalog) const {
    const std::uint64_t rows = group(g).row_count;
    std::vector<std::uint8_t> mask;
    // An empty function stands for no WHERE clause: every row starts out selected and nothing is
    // decoded.
    if (!predicate) {
        mask.assign(static_cast<std::size_t>(rows), 1);
    } else {
        // `read_rows` would throw for a column the segment lacks, so such a list needs the full
        // batch with its defaults. An empty list takes the same way, as it would otherwise give a
        // batch without columns.
        const bool whole = needed.empty() || lacks_catalog_columns(catalog, columns_, needed);
        std::optional<RecordBatch> batch;
        batch.emplace(whole ? read_catalog_batch(g, catalog) : read_rows(g, catalog, needed));
        try {
            // The first attempt resolves against the batch's own schema, whose positions fit even
            // when only the needed columns were read. A `DbError` leads to one more attempt, and
            // an error from that one reaches the caller.
            mask = predicate(*batch, batch->schema().columns);
        } catch (const DbError&) {
            // Resolving against the whole catalog only makes sense over a batch of every catalog column:
            // over the needed columns alone, positions would name the wrong columns.
            if (!whole) batch.emplace(read_catalog_batch(g, catalog));
            mask = predicate(*batch, catalog);
        }
    }
    // Deletions are recorded by segment-wide row number: in a group starting at 1000, mask entry 5
    // is row 1005. They are applied last, so the predicate also sees deleted rows. If the sum
    // overflows, `is_deleted` is not asked about the wrapped number.
    const std::uint64_t first = row_group_starts_[g];
    for (std::size_t m = 0; m < mask.size(); ++m) {
        std::uint64_t id = 0;
        if (!__builtin_add_overflow(first, m, &id) && is_deleted(id)) mask[m] = 0;
    }
    return mask;
}

}  // namespace korvel::storage::segment
