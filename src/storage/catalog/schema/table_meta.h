#pragma once
// The persisted description of one table (29 keys), held in a database catalog and copied into the DDL
// journal's `before.json`; two records are compared by their compact text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/catalog/record_json.h"
#include "storage/catalog/schema/descriptors.h"
#include "storage/catalog/schema/statistics.h"
#include "types/column_def.h"

namespace korvel::storage::catalog::schema {

enum class Durability : std::uint8_t { Strict, Relaxed };

std::string_view variant_name(Durability d);
void write_durability(json::Writer& w, Durability d);
Durability read_durability(json::Reader& r);

// A plain value record; the member defaults are those a reader gives to keys an older file lacks.
struct TableMeta {
    std::string name;
    std::string database;
    std::vector<types::ColumnDef> columns;
    std::int64_t row_count = 0;
    std::int32_t segment_count = 0;
    std::int64_t created_at = 0;
    std::vector<std::string> cluster_key;
    std::optional<std::string> hot_time_column;
    std::optional<std::string> hot_close_time;
    std::optional<std::string> hot_last_close_date;
    std::optional<std::int64_t> hot_last_close_at;
    std::optional<std::int64_t> hot_mirror_covers_from;
    std::optional<std::string> hot_index_column;
    std::int32_t row_group_size = 8192;
    std::string partition_key;
    PartitionType partition_type = PartitionType::None;
    std::int32_t partition_param = 0;
    std::vector<PartitionInfo> partitions;
    std::int32_t partition_key_idx = -1;
    std::optional<TtlInfo> ttl;
    std::vector<UniqueIndexMeta> unique_indexes;
    std::vector<SecondaryIndexMeta> secondary_indexes;
    std::uint64_t auto_increment_next_value = 1;
    std::uint32_t next_column_id = 1;
    std::uint64_t schema_version = 0;
    std::vector<types::ColumnDef> dropped_columns;
    std::optional<TableStatisticsMeta> statistics;
    Durability durability = Durability::Strict;
    std::optional<std::int32_t> compression_level;

    // `TableMeta::new`: a new table of `database` with `columns`, created now: columns without an id get
    // the next ones above the largest given, `next_column_id` above them all (saturating), schema
    // version 1, every option at its default.
    static TableMeta make(std::string database, std::string table, std::vector<types::ColumnDef> columns);
    static TableMeta make(std::string database, std::string table, std::vector<types::ColumnDef> columns,
                          std::int64_t created_at);

    // Appends a unique index; `Sql` "index '{}' already exists" when a unique or secondary index has the
    // name or would share its files (equal file stems, ASCII case ignored), "unique index column '{}' not
    // found" for a name no column has.
    void add_unique_index(std::string index, std::vector<std::string> index_columns);
    // The TTL rule with its column's position (-1 when no column has the name).
    void set_ttl(std::string column, std::int64_t duration_secs);
    // Derived positions from the stored names (ASCII case ignored, first match, -1 for none).
    void refresh_partition_key_idx();
    void refresh_ttl_column_idx();
    // Gives every column without an id the next one and keeps `next_column_id` above every id used in
    // `columns` and `dropped_columns` (saturating).
    void normalize_column_ids();

    // The compact text (no whitespace), used only for comparing two records.
    std::string serialize() const;
    // The pretty text of the record as a whole document (`before.json`).
    std::string serialize_pretty() const;
    // Reads a whole document; only whitespace may follow the record. Throws json::Error.
    static TableMeta deserialize(std::string_view text);

    // The record at the writer's or reader's position inside a larger document.
    void write(json::Writer& w) const;
    static TableMeta read(json::Reader& r);

    friend bool operator==(const TableMeta&, const TableMeta&) = default;
};

// The position of the first column named `name`, ASCII case ignored; -1 for none.
std::int32_t column_position(const std::vector<types::ColumnDef>& columns, std::string_view name);
// `schema::primary_key_names`: the primary-key columns' names in column order.
std::vector<std::string> primary_key_names(const std::vector<types::ColumnDef>& columns);
// `schema::column_positions`: the position of each name (as `column_position`); none when one has none.
std::optional<std::vector<std::size_t>> column_positions(const std::vector<std::string>& names,
                                                         const std::vector<types::ColumnDef>& columns);

// Whether two records are the same by their compact texts, byte for byte: what DDL recovery compares.
// Throws what a writer throws.
bool same_compact_text(const TableMeta& a, const TableMeta& b);

}  // namespace korvel::storage::catalog::schema
