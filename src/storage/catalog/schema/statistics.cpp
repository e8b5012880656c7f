/*
 * Turns table statistics into JSON and back. The table level nests the others: a map of column
 * statistics, each with optional bounds and a list of histogram buckets, and a list of statistics
 * for column groups. Every level follows one pattern, in which a field table gives each key an
 * index, the writer emits the keys in that order and the reader's switch fills the member for the
 * index. All levels share the caller's single writer or reader, so each function has to write or
 * consume exactly one whole value.
 */
#include "storage/catalog/schema/statistics.h"

#include <algorithm>

namespace korvel::storage::catalog::schema {

namespace {

// The order fixes the case numbers in read_table_statistics. Statistics without composite_columns
// are accepted and leave that list empty.
constexpr json::FieldSpec kTableFields[] = {{"row_count"},
                                            {"schema_version"},
                                            {"collected_at"},
                                            {"columns"},
                                            {"composite_columns", json::Presence::Defaulted}};
constexpr json::StructSpec kTableSpec{"struct TableStatisticsMeta",
                                      "struct TableStatisticsMeta with 5 elements", kTableFields};

// The bounds are Optional and stay nullopt when their key is missing, while a missing histogram
// leaves an empty list.
constexpr json::FieldSpec kColumnFields[] = {{"distinct_count"},
                                             {"null_count"},
                                             {"min_value", json::Presence::Optional},
                                             {"max_value", json::Presence::Optional},
                                             {"histogram", json::Presence::Defaulted}};
constexpr json::StructSpec kColumnSpec{"struct ColumnStatisticsMeta",
                                       "struct ColumnStatisticsMeta with 5 elements", kColumnFields};

// No field has a fallback here: a bucket makes sense only with both bounds and its count.
constexpr json::FieldSpec kBucketFields[] = {{"lower_bound"}, {"upper_bound"}, {"sample_count"}};
constexpr json::StructSpec kBucketSpec{"struct HistogramBucketMeta",
                                       "struct HistogramBucketMeta with 3 elements", kBucketFields};

// Without unique the member keeps false, so uniqueness is not claimed unless the document says so.
constexpr json::FieldSpec kCompositeFields[] = {
    {"columns"}, {"distinct_count"}, {"null_count"}, {"unique", json::Presence::Defaulted}};
constexpr json::StructSpec kCompositeSpec{"struct CompositeStatisticsMeta",
                                          "struct CompositeStatisticsMeta with 4 elements", kCompositeFields};

// An absent bound becomes a plain null and the key stays in place. A bound that is present goes
// through write_scalar_value even when it is a typed NULL, because the test asks whether there is
// a value, not what it holds.
void write_optional_scalar(json::Writer& w, const std::optional<types::ScalarValue>& v) {
    if (v) {
        write_scalar_value(w, *v);
    } else {
        w.null_value();
    }
}

}  // namespace

void write_table_statistics(json::Writer& w, const TableStatisticsMeta& s) {
    w.begin_object();
    w.key("row_count");
    w.int_value(s.row_count);
    w.key("schema_version");
    w.uint_value(s.schema_version);
    w.key("collected_at");
    w.int_value(s.collected_at);
    w.key("columns");
    // The map iterates in no fixed order, so the entries are sorted before writing. Pointers are
    // sorted instead of the entries to avoid copying whole column statistics; they stay valid
    // because the map is not changed here.
    std::vector<const std::pair<const std::string, ColumnStatisticsMeta>*> entries;
    entries.reserve(s.columns.size());
    for (const auto& e : s.columns) entries.push_back(&e);
    // Compares bytes without regard to locale or case, so "Zip" comes before "age". Map keys are
    // distinct, so there is only one possible order.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* e : entries) {
        w.key(e->first);
        write_column_statistics(w, e->second);
    }
    w.end_object();
    w.key("composite_columns");
    w.begin_array();
    for (const CompositeStatisticsMeta& c : s.composite_columns) write_composite_statistics(w, c);
    w.end_array();
    w.end_object();
}

// Starts from a default record, so a field that the callback is not run for keeps its initial
// value.
TableStatisticsMeta read_table_statistics(json::Reader& r) {
    TableStatisticsMeta s;
    json::read_struct(r, kTableSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                s.row_count = r.read_int<std::int64_t>("i64");
                break;
            case 1:
                // Unsigned over the full 64 bits, matching uint_value in the writer; a signed read
                // could not hold the upper half of the range.
                s.schema_version = r.read_int<std::uint64_t>("u64");
                break;
            case 2:
                s.collected_at = r.read_int<std::int64_t>("i64");
                break;
            case 3:
                // Emptied first so that the result holds only the entries of this map.
                s.columns.clear();
                json::read_map(r, [&](std::string name) {
                    // A name that comes up again replaces the earlier entry, where a plain insert
                    // would keep the first. The nested reader takes the column's object from the
                    // same r, so it has to run here, between this key and the next.
                    s.columns.insert_or_assign(std::move(name), read_column_statistics(r));
                });
                break;
            case 4:
                s.composite_columns.clear();
                json::read_seq(r, [&] { s.composite_columns.push_back(read_composite_statistics(r)); });
                break;
        }
    });
    return s;
}

void write_column_statistics(json::Writer& w, const ColumnStatisticsMeta& s) {
    w.begin_object();
    w.key("distinct_count");
    w.int_value(s.distinct_count);
    w.key("null_count");
    w.int_value(s.null_count);
    w.key("min_value");
    // Both bounds are written even when absent, so the set of keys does not depend on the data.
    write_optional_scalar(w, s.min_value);
    w.key("max_value");
    write_optional_scalar(w, s.max_value);
    w.key("histogram");
    w.begin_array();
    // Buckets keep their order in the vector; nothing here sorts them or checks that their bounds
    // adjoin.
    for (const HistogramBucketMeta& b : s.histogram) write_histogram_bucket(w, b);
    w.end_array();
    w.end_object();
}

ColumnStatisticsMeta read_column_statistics(json::Reader& r) {
    ColumnStatisticsMeta s;
    json::read_struct(r, kColumnSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                s.distinct_count = r.read_int<std::int64_t>("i64");
                break;
            case 1:
                s.null_count = r.read_int<std::int64_t>("i64");
                break;
            case 2:
                // Gives nullopt for no bound, the counterpart of write_optional_scalar.
                s.min_value = read_optional_scalar_value(r);
                break;
            case 3:
                s.max_value = read_optional_scalar_value(r);
                break;
            case 4:
                // As with the maps and lists above, reading replaces the list instead of adding to
                // it.
                s.histogram.clear();
                json::read_seq(r, [&] { s.histogram.push_back(read_histogram_bucket(r)); });
                break;
        }
    });
    return s;
}

// Bounds are written as scalar values, not as text, so read_scalar_value can restore them. One
// that cannot be written throws and leaves the output unfinished.
void write_histogram_bucket(json::Writer& w, const HistogramBucketMeta& b) {
    w.begin_object();
    w.key("lower_bound");
    write_scalar_value(w, b.lower_bound);
    w.key("upper_bound");
    write_scalar_value(w, b.upper_bound);
    w.key("sample_count");
    w.uint_value(b.sample_count);
    w.end_object();
}

HistogramBucketMeta read_histogram_bucket(json::Reader& r) {
    HistogramBucketMeta b;
    json::read_struct(r, kBucketSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                b.lower_bound = read_scalar_value(r);
                break;
            case 1:
                b.upper_bound = read_scalar_value(r);
                break;
            case 2:
                // The count is 32 bits wide, narrower than the row counts, and is read with that
                // range.
                b.sample_count = r.read_int<std::uint32_t>("u32");
                break;
        }
    });
    return b;
}

// The column names keep their order in the group; they are names only and are not checked against
// the table.
void write_composite_statistics(json::Writer& w, const CompositeStatisticsMeta& c) {
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const std::string& s : c.columns) w.string_value(s);
    w.end_array();
    w.key("distinct_count");
    w.int_value(c.distinct_count);
    w.key("null_count");
    w.int_value(c.null_count);
    w.key("unique");
    w.bool_value(c.unique);
    w.end_object();
}

CompositeStatisticsMeta read_composite_statistics(json::Reader& r) {
    CompositeStatisticsMeta c;
    json::read_struct(r, kCompositeSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                c.columns = json::read_strings(r);
                break;
            case 1:
                c.distinct_count = r.read_int<std::int64_t>("i64");
                break;
            case 2:
                c.null_count = r.read_int<std::int64_t>("i64");
                break;
            case 3:
                c.unique = r.read_bool();
                break;
        }
    });
    return c;
}

}  // namespace korvel::storage::catalog::schema
