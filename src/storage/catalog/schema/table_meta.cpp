/*
 * Holds a table's metadata record: its JSON form, the lookup of columns by name and the edits that
 * keep ids and cached positions in step with the columns. Writing and reading follow one field
 * table, whose index selects the member to fill. A read record is taken as stored, so a caller
 * that needs missing ids filled or positions recomputed has to call normalize_column_ids and the
 * refresh methods itself. Column ids are handed out upwards from the highest one known, with 0
 * standing for a column that has none yet.
 */
#include "storage/catalog/schema/table_meta.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "storage/index/index_manager.h"

namespace korvel::storage::catalog::schema {

namespace {

// Same order as Durability, whose values index this table in variant_name and come back from
// read_durability by a cast.
constexpr json::VariantSpec kDurabilities[] = {{"Strict"}, {"Relaxed"}};
constexpr json::EnumSpec kDurabilitySpec{kDurabilities, "`Strict` or `Relaxed`"};

using json::Presence;
// The index of each entry is its case number in TableMeta::read, from name at 0 to
// compression_level at 28, and TableMeta::write emits the keys in this order. Put a new field at
// the end with its own case, or renumber the cases after it. Mark it Defaulted if documents
// without it must still load.
constexpr json::FieldSpec kMetaFields[] = {
    {"name"},
    {"database"},
    {"columns"},
    {"row_count"},
    {"segment_count"},
    {"created_at"},
    {"cluster_key", Presence::Defaulted},
    {"hot_time_column", Presence::Defaulted},
    {"hot_close_time", Presence::Defaulted},
    {"hot_last_close_date", Presence::Defaulted},
    {"hot_last_close_at", Presence::Defaulted},
    {"hot_mirror_covers_from", Presence::Defaulted},
    {"hot_index_column", Presence::Defaulted},
    {"row_group_size", Presence::Defaulted},
    {"partition_key", Presence::Defaulted},
    {"partition_type", Presence::Defaulted},
    {"partition_param", Presence::Defaulted},
    {"partitions", Presence::Defaulted},
    {"partition_key_idx", Presence::Defaulted},
    {"ttl", Presence::Defaulted},
    {"unique_indexes", Presence::Defaulted},
    {"secondary_indexes", Presence::Defaulted},
    {"auto_increment_next_value", Presence::Defaulted},
    {"next_column_id", Presence::Defaulted},
    {"schema_version", Presence::Defaulted},
    {"dropped_columns", Presence::Defaulted},
    {"statistics", Presence::Defaulted},
    {"durability", Presence::Defaulted},
    {"compression_level", Presence::Defaulted},
};
// The element count in the text is kept by hand and has to follow the table above.
constexpr json::StructSpec kMetaSpec{"struct TableMeta", "struct TableMeta with 29 elements", kMetaFields};

// Absent becomes null while an empty string stays a string, so the two are still distinct after
// read_opt_string.
void write_opt_string(json::Writer& w, const std::optional<std::string>& v) {
    if (v) {
        w.string_value(*v);
    } else {
        w.null_value();
    }
}

void write_opt_int(json::Writer& w, const std::optional<std::int64_t>& v) {
    if (v) {
        w.int_value(*v);
    } else {
        w.null_value();
    }
}

// take_null has to be tried first: it consumes a null if one is next, and otherwise leaves the
// value for read_string.
std::optional<std::string> read_opt_string(json::Reader& r) {
    if (r.take_null()) return std::nullopt;
    return r.read_string();
}

// T sets the accepted range and expecting names it, so the two must agree, as in std::int64_t with
// "i64".
template <class T>
std::optional<T> read_opt_int(json::Reader& r, std::string_view expecting) {
    if (r.take_null()) return std::nullopt;
    return r.read_int<T>(expecting);
}

// Runs one for each array element and builds a fresh vector, so assigning the result replaces the
// member's old content. An empty array gives an empty vector.
template <class T, class F>
std::vector<T> read_list(json::Reader& r, F&& one) {
    std::vector<T> out;
    json::read_seq(r, [&] { out.push_back(one(r)); });
    return out;
}

}  // namespace

// Indexes without a range check, so d must be a declared enumerator.
std::string_view variant_name(Durability d) {
    return kDurabilities[static_cast<std::size_t>(d)].name;
}

void write_durability(json::Writer& w, Durability d) {
    w.string_value(variant_name(d));
}

Durability read_durability(json::Reader& r) {
    return static_cast<Durability>(json::read_unit_enum(r, kDurabilitySpec));
}

// Writes every field, including those at their defaults, with null for an absent optional. The set
// and order of keys is therefore fixed, which same_compact_text relies on. The order is that of
// kMetaFields. If a nested writer throws, w is left with part of an object.
void TableMeta::write(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string_value(name);
    w.key("database");
    w.string_value(database);
    w.key("columns");
    write_column_defs(w, columns);
    w.key("row_count");
    w.int_value(row_count);
    w.key("segment_count");
    w.int_value(segment_count);
    w.key("created_at");
    w.int_value(created_at);
    w.key("cluster_key");
    w.begin_array();
    for (const std::string& c : cluster_key) w.string_value(c);
    w.end_array();
    w.key("hot_time_column");
    write_opt_string(w, hot_time_column);
    w.key("hot_close_time");
    write_opt_string(w, hot_close_time);
    w.key("hot_last_close_date");
    write_opt_string(w, hot_last_close_date);
    w.key("hot_last_close_at");
    write_opt_int(w, hot_last_close_at);
    w.key("hot_mirror_covers_from");
    write_opt_int(w, hot_mirror_covers_from);
    w.key("hot_index_column");
    write_opt_string(w, hot_index_column);
    w.key("row_group_size");
    w.int_value(row_group_size);
    w.key("partition_key");
    w.string_value(partition_key);
    w.key("partition_type");
    write_partition_type(w, partition_type);
    w.key("partition_param");
    w.int_value(partition_param);
    w.key("partitions");
    w.begin_array();
    for (const PartitionInfo& p : partitions) write_partition_info(w, p);
    w.end_array();
    w.key("partition_key_idx");
    w.int_value(partition_key_idx);
    w.key("ttl");
    if (ttl) {
        write_ttl_info(w, *ttl);
    } else {
        w.null_value();
    }
    w.key("unique_indexes");
    w.begin_array();
    for (const UniqueIndexMeta& u : unique_indexes) write_unique_index(w, u);
    w.end_array();
    w.key("secondary_indexes");
    w.begin_array();
    for (const SecondaryIndexMeta& s : secondary_indexes) write_secondary_index(w, s);
    w.end_array();
    w.key("auto_increment_next_value");
    w.uint_value(auto_increment_next_value);
    w.key("next_column_id");
    w.uint_value(next_column_id);
    w.key("schema_version");
    w.uint_value(schema_version);
    w.key("dropped_columns");
    // Dropped columns are stored in full, since normalize_column_ids needs their ids after a
    // reload.
    write_column_defs(w, dropped_columns);
    w.key("statistics");
    if (statistics) {
        write_table_statistics(w, *statistics);
    } else {
        w.null_value();
    }
    w.key("durability");
    write_durability(w, durability);
    w.key("compression_level");
    if (compression_level) {
        w.int_value(*compression_level);
    } else {
        w.null_value();
    }
    w.end_object();
}

// Fills a default record field by field; a Defaulted field that is missing keeps the member's
// initial value. Nothing is cross-checked here, so partition_key_idx or next_column_id may
// disagree with the columns if the document does.
TableMeta TableMeta::read(json::Reader& r) {
    TableMeta t;
    json::read_struct(r, kMetaSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                t.name = r.read_string();
                break;
            case 1:
                t.database = r.read_string();
                break;
            case 2:
                t.columns = read_column_defs(r);
                break;
            case 3:
                t.row_count = r.read_int<std::int64_t>("i64");
                break;
            case 4:
                t.segment_count = r.read_int<std::int32_t>("i32");
                break;
            case 5:
                t.created_at = r.read_int<std::int64_t>("i64");
                break;
            case 6:
                t.cluster_key = json::read_strings(r);
                break;
            case 7:
                t.hot_time_column = read_opt_string(r);
                break;
            case 8:
                t.hot_close_time = read_opt_string(r);
                break;
            case 9:
                t.hot_last_close_date = read_opt_string(r);
                break;
            case 10:
                t.hot_last_close_at = read_opt_int<std::int64_t>(r, "i64");
                break;
            case 11:
                t.hot_mirror_covers_from = read_opt_int<std::int64_t>(r, "i64");
                break;
            case 12:
                t.hot_index_column = read_opt_string(r);
                break;
            case 13:
                t.row_group_size = r.read_int<std::int32_t>("i32");
                break;
            case 14:
                t.partition_key = r.read_string();
                break;
            case 15:
                t.partition_type = read_partition_type(r);
                break;
            case 16:
                t.partition_param = r.read_int<std::int32_t>("i32");
                break;
            case 17:
                t.partitions = read_list<PartitionInfo>(r, read_partition_info);
                break;
            case 18:
                t.partition_key_idx = r.read_int<std::int32_t>("i32");
                break;
            case 19:
                // An explicit null means no rule, the same result as a missing key.
                if (r.take_null()) {
                    t.ttl.reset();
                } else {
                    t.ttl = read_ttl_info(r);
                }
                break;
            case 20:
                t.unique_indexes = read_list<UniqueIndexMeta>(r, read_unique_index);
                break;
            case 21:
                t.secondary_indexes = read_list<SecondaryIndexMeta>(r, read_secondary_index);
                break;
            case 22:
                t.auto_increment_next_value = r.read_int<std::uint64_t>("u64");
                break;
            case 23:
                t.next_column_id = r.read_int<std::uint32_t>("u32");
                break;
            case 24:
                t.schema_version = r.read_int<std::uint64_t>("u64");
                break;
            case 25:
                t.dropped_columns = read_column_defs(r);
                break;
            case 26:
                if (r.take_null()) {
                    t.statistics.reset();
                } else {
                    t.statistics = read_table_statistics(r);
                }
                break;
            case 27:
                t.durability = read_durability(r);
                break;
            case 28:
                // 32 bits, unlike the optional hot_ integers above, which are 64.
                t.compression_level = read_opt_int<std::int32_t>(r, "i32");
                break;
        }
    });
    return t;
}

// The reserve only saves early reallocations; longer records grow the string as usual. Throws what
// write throws, in which case no partial text reaches the caller.
std::string TableMeta::serialize() const {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::Compact);
    write(w);
    return out;
}

// Same content as serialize, differing only in the layout style.
std::string TableMeta::serialize_pretty() const {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::Pretty);
    write(w);
    return out;
}

TableMeta TableMeta::deserialize(std::string_view text) {
    return json::read_document(text, [](json::Reader& r) { return TableMeta::read(r); });
}

// Equality of stored form: two records match when they would be written alike. Column statistics
// are sorted by name when written, so the order inside their hash map does not matter, while the
// order of columns, partitions and indexes does. Builds both texts in full, so it costs two
// serializations.
bool same_compact_text(const TableMeta& a, const TableMeta& b) {
    return a.serialize() == b.serialize();
}

namespace {

// Stays at 4294967295 instead of wrapping, because a wrapped id would be 0 and read as a column
// without an id.
std::uint32_t saturating_next_id(std::uint32_t id) {
    return id == std::numeric_limits<std::uint32_t>::max() ? id : id + 1;
}

}  // namespace

// Ignores ASCII case and returns the first match: with columns id and Name, "NAME" gives 1. The
// result is -1 when nothing matches, so test the sign before using it as an index.
// DatabaseCatalog, by contrast, looks up tables by exact name.
std::int32_t column_position(const std::vector<types::ColumnDef>& columns, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (common::ascii_iequals(columns[i].name, name)) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// Names come in column order as spelled in the definitions; the result is empty for a table
// without a primary key.
std::vector<std::string> primary_key_names(const std::vector<types::ColumnDef>& columns) {
    std::vector<std::string> names;
    for (const types::ColumnDef& c : columns) {
        if (c.primary_key) names.push_back(c.name);
    }
    return names;
}

// The positions follow the order of names, not of the columns, and a repeated name gives a
// repeated position. One unknown name makes the whole result nullopt, while an empty list of names
// gives an empty vector, so the two cases must be told apart.
std::optional<std::vector<std::size_t>> column_positions(const std::vector<std::string>& names,
                                                         const std::vector<types::ColumnDef>& columns) {
    std::vector<std::size_t> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        const std::int32_t at = column_position(columns, n);
        if (at < 0) return std::nullopt;
        out.push_back(static_cast<std::size_t>(at));
    }
    return out;
}

// Takes the time from the system clock and leaves the rest to the overload below. A clock set
// before 1970 would give a negative count, which becomes 0.
TableMeta TableMeta::make(std::string database, std::string table, std::vector<types::ColumnDef> columns) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return make(std::move(database), std::move(table), std::move(columns), secs < 0 ? 0 : secs);
}

TableMeta TableMeta::make(std::string database, std::string table, std::vector<types::ColumnDef> columns,
                          std::int64_t created_at) {
    TableMeta m;
    m.name = std::move(table);
    m.database = std::move(database);
    m.columns = std::move(columns);
    m.created_at = created_at;
    m.schema_version = 1;
    m.auto_increment_next_value = 1;
    std::uint32_t h = 0;
    // The highest given id is found before any is assigned, so that a new id cannot collide with
    // one on a later column. With ids 0, 5, 0 the maximum is 5, the first column gets 6, the third
    // gets 7 and next_column_id becomes 8.
    for (const types::ColumnDef& c : m.columns) h = std::max(h, c.column_id);
    for (types::ColumnDef& c : m.columns) {
        // An id the caller supplied is kept.
        if (c.column_id != 0) continue;
        h = saturating_next_id(h);
        c.column_id = h;
    }
    // One past the highest id in use; without columns h is 0 and this is 1.
    m.next_column_id = saturating_next_id(h);
    return m;
}

// Makes all checks before the only change, so a refusal leaves the record as it was. The name must
// be new among both kinds of index, ignoring ASCII case, and every column must exist.
void TableMeta::add_unique_index(std::string index, std::vector<std::string> index_columns) {
    for (const UniqueIndexMeta& u : unique_indexes) {
        // Two names can differ and still map to the same file stem; they are refused as well,
        // since the two indexes would share a file name.
        if (common::ascii_iequals(u.name, index) || index::index_manager::same_file_stem(u.name, index)) {
            throw DbError::sql(fmt::format("index '{}' already exists", index));
        }
    }
    for (const SecondaryIndexMeta& s : secondary_indexes) {
        // Secondary indexes are compared by name alone, without the file stem test.
        if (common::ascii_iequals(s.name, index)) throw DbError::sql(fmt::format("index '{}' already exists", index));
    }
    for (const std::string& c : index_columns) {
        if (column_position(columns, c) < 0) throw DbError::sql(fmt::format("unique index column '{}' not found", c));
    }
    unique_indexes.push_back(UniqueIndexMeta{std::move(index), std::move(index_columns)});
}

// Replaces any earlier rule. An unknown column is not refused: the rule is stored with position
// -1, so a caller that wants an error has to check the column first.
void TableMeta::set_ttl(std::string column, std::int64_t duration_secs) {
    // Looked up before column is moved from on the next line.
    const std::int32_t idx = column_position(columns, column);
    ttl = TtlInfo{std::move(column), duration_secs, idx};
}

// Call after columns are added, removed or renamed: dropping column 0 moves a key at position 2 to
// 1. An empty key means no partition column and gives -1 without a lookup, so it cannot match a
// column with an empty name.
void TableMeta::refresh_partition_key_idx() {
    partition_key_idx = partition_key.empty() ? -1 : column_position(columns, partition_key);
}

// Does nothing without a rule. If the column is gone, the rule stays and its position becomes -1;
// removing the rule is up to the caller.
void TableMeta::refresh_ttl_column_idx() {
    if (ttl) ttl->column_idx = column_position(columns, ttl->column);
}

// Gives an id to each column that has 0 and moves next_column_id past all known ids, which suits
// records whose document lacked them. Existing ids are not changed, and a second call changes
// nothing.
void TableMeta::normalize_column_ids() {
    // next_column_id is one past the highest id handed out, so one less is the starting maximum; 0
    // means unset and is handled apart because subtracting would wrap.
    std::uint32_t m = next_column_id == 0 ? 0 : next_column_id - 1;
    for (const types::ColumnDef& c : columns) m = std::max(m, c.column_id);
    // Dropped columns count too, so that their ids are not given to new columns. With live ids 1
    // and 0, a dropped id 4 and next_column_id 0, the maximum is 4, the second column gets 5 and
    // next_column_id becomes 6.
    for (const types::ColumnDef& c : dropped_columns) m = std::max(m, c.column_id);
    for (types::ColumnDef& c : columns) {
        if (c.column_id != 0) continue;
        m = saturating_next_id(m);
        c.column_id = m;
    }
    next_column_id = saturating_next_id(m);
}

}  // namespace korvel::storage::catalog::schema
