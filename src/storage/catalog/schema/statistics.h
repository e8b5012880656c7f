#pragma once
// The statistics that ANALYZE TABLE stores with a table's metadata, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/catalog/record_json.h"
#include "types/scalar_value.h"

namespace korvel::storage::catalog::schema {

struct HistogramBucketMeta {
    types::ScalarValue lower_bound;
    types::ScalarValue upper_bound;
    std::uint32_t sample_count = 0;
    friend bool operator==(const HistogramBucketMeta&, const HistogramBucketMeta&) = default;
};

struct ColumnStatisticsMeta {
    std::int64_t distinct_count = 0;
    std::int64_t null_count = 0;
    // Absent is not the same as a bound that is a typed NULL.
    std::optional<types::ScalarValue> min_value;
    std::optional<types::ScalarValue> max_value;
    std::vector<HistogramBucketMeta> histogram;
    friend bool operator==(const ColumnStatisticsMeta&, const ColumnStatisticsMeta&) = default;
};

// The statistics of a group of columns taken together.
struct CompositeStatisticsMeta {
    std::vector<std::string> columns;
    std::int64_t distinct_count = 0;
    std::int64_t null_count = 0;
    bool unique = false;
    friend bool operator==(const CompositeStatisticsMeta&, const CompositeStatisticsMeta&) = default;
};

struct TableStatisticsMeta {
    std::int64_t row_count = 0;
    std::uint64_t schema_version = 0;
    std::int64_t collected_at = 0;
    // Keyed by column name; written in byte order of the names so equal statistics give equal text.
    std::unordered_map<std::string, ColumnStatisticsMeta> columns;
    std::vector<CompositeStatisticsMeta> composite_columns;
    friend bool operator==(const TableStatisticsMeta&, const TableStatisticsMeta&) = default;
};

// Writers throw the `Sql` DbError for a VECTOR bound with a non-finite element (see record_json.h).
void write_table_statistics(json::Writer& w, const TableStatisticsMeta& s);
TableStatisticsMeta read_table_statistics(json::Reader& r);
void write_column_statistics(json::Writer& w, const ColumnStatisticsMeta& s);
ColumnStatisticsMeta read_column_statistics(json::Reader& r);
void write_histogram_bucket(json::Writer& w, const HistogramBucketMeta& b);
HistogramBucketMeta read_histogram_bucket(json::Reader& r);
void write_composite_statistics(json::Writer& w, const CompositeStatisticsMeta& c);
CompositeStatisticsMeta read_composite_statistics(json::Reader& r);

}  // namespace korvel::storage::catalog::schema
