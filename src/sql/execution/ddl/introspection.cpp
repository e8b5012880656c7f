/*
 * Answers the statements that describe the catalog by copying parts of its in-memory records into
 * a single batch of rows. The functions that read the catalog take its shared lock, look up the
 * database or table, and push rows into an AnswerBuilder, whose finish hands over the result.
 * Lookups return references into the catalog map, so the lock has to be held until the last value
 * is copied out. create_table_text takes no lock itself and relies on its caller for that.
 */
#include "sql/execution/ddl/introspection.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/float_plain.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::ddl::introspection {

namespace schema = storage::catalog::schema;
using engine::QueryResult;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

namespace {

// One answer being built: the columns as `ColumnDef::make` makes them and their arrays.
class AnswerBuilder {
  public:
    // Builds the column definitions and one empty array for each, in the same order; push relies
    // on that match.
    explicit AnswerBuilder(std::initializer_list<std::pair<const char*, DataType>> columns) {
        for (const auto& [name, type] : columns) schema_.push_back(ColumnDef::make(name, type));
        arrays_ = types::Schema::empty_arrays(schema_);
    }
    // The row must hold one value per column, in column order and of the column's type, because
    // the position alone selects the array.
    void push(std::initializer_list<ScalarValue> row) {
        std::size_t i = 0;
        for (const ScalarValue& v : row) arrays_[i++].push_scalar(v);
    }
    // Callable only on an rvalue, since it empties the builder. An answer without rows still
    // carries one batch, with zero rows, so the column names reach the client.
    QueryResult finish() && {
        std::vector<types::RecordBatch> batches;
        // The schema is copied into the batch because the result on the next line takes the
        // original.
        batches.push_back(types::RecordBatch::try_new(types::Schema{schema_}, std::move(arrays_)));
        return QueryResult::rows(std::move(schema_), std::move(batches));
    }

  private:
    std::vector<ColumnDef> schema_;
    std::vector<types::ColumnArray> arrays_;
};

ScalarValue text_value(std::string_view s) { return ScalarValue::varchar(std::string(s)); }

// The reference points into the map and is valid only while the caller holds the catalogs lock.
const schema::DatabaseCatalog& lookup_database(const engine::CatalogMap& map, const std::string& database) {
    const schema::DatabaseCatalog* catalog = engine::catalog::find_database(map, database);
    if (!catalog) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    return *catalog;
}

// A missing database is reported before a missing table, since the database lookup throws first.
// The lock rule of lookup_database applies here too.
const schema::TableMeta& lookup_table(const engine::CatalogMap& map, const std::string& database,
                                      const std::string& table) {
    const schema::TableMeta* meta = lookup_database(map, database).get_table(table);
    if (!meta) throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, table));
    return *meta;
}

// Gives "a, b" for two names and an empty string for none.
std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += names[i];
    }
    return out;
}

// The switch has no default, so a compiler can warn when a new index type is not handled. The
// return after it serves values outside the enumerators.
std::string_view secondary_type_upper(schema::SecondaryIndexType t) {
    switch (t) {
        case schema::SecondaryIndexType::Bloom: return "BLOOM";
        case schema::SecondaryIndexType::MinMax: return "MINMAX";
        case schema::SecondaryIndexType::Set: return "SET";
    }
    return "BLOOM";
}

// Spelling for the TYPE clause of CREATE INDEX; SHOW INDEX uses the upper-case one.
std::string_view secondary_type_lower(schema::SecondaryIndexType t) {
    switch (t) {
        case schema::SecondaryIndexType::Bloom: return "bloom";
        case schema::SecondaryIndexType::MinMax: return "minmax";
        case schema::SecondaryIndexType::Set: return "set";
    }
    return "bloom";
}

// Only INT64, FLOAT64 and VARCHAR literals are shown, and a NULL only for INT64.
void append_default(std::string& out, const std::optional<types::DefaultValue>& d) {
    if (!d) return;
    // Must come before the literal is read, because this kind of default has its own text and is
    // not written as a value.
    if (d->is_current_timestamp()) {
        out += " DEFAULT CURRENT_TIMESTAMP";
        return;
    }
    const ScalarValue& v = *d->literal_value();
    switch (v.data_type()) {
        case DataType::Int64:
            out += v.is_null() ? " DEFAULT NULL" : fmt::format(" DEFAULT {}", v.as_i64());
            return;
        case DataType::Float64:
            if (v.is_null()) return;
            out += " DEFAULT ";
            base::append_f64_text(out, v.as_f64());
            return;
        case DataType::VarChar:
            if (v.is_null()) return;
            out += " DEFAULT '";
            out += v.as_string();
            out += "'";
            return;
        // A default of another type is left out of the text silently, so the rebuilt statement can
        // say less than the record does.
        default:
            return;
    }
}

}  // namespace

std::string column_type_text(const ColumnDef& column) {
    // Precision 10 with scale 2 gives "DECIMAL(10,2)", and with scale 0 "DECIMAL(10)". Precision 0
    // means none was given, and the plain type name is used.
    if (column.data_type == DataType::Decimal && column.precision > 0) {
        return column.scale > 0 ? fmt::format("DECIMAL({},{})", column.precision, column.scale)
                                : fmt::format("DECIMAL({})", column.precision);
    }
    return std::string(types::data_type_sql_name(column.data_type));
}

QueryResult show_databases(engine::EngineServices& engine) {
    AnswerBuilder out({{"database", DataType::VarChar}});
    // Held until the function returns, so the list is one consistent view of the catalog.
    std::shared_lock read(engine.catalogs()->lock);
    for (const auto& [name, catalog] : engine.catalogs()->map) {
        // Databases with a leading dot are hidden from this list only; the other functions here
        // find them by name.
        if (!name.starts_with(".")) out.push({text_value(name)});
    }
    return std::move(out).finish();
}

QueryResult show_tables(engine::EngineServices& engine, const std::string& database) {
    AnswerBuilder out({{"table_name", DataType::VarChar}});
    std::shared_lock read(engine.catalogs()->lock);
    // An empty database gives an answer without rows, while a missing one throws.
    for (const auto& entry : lookup_database(engine.catalogs()->map, database).tables) {
        out.push({text_value(entry.first)});
    }
    return std::move(out).finish();
}

QueryResult describe_table(engine::EngineServices& engine, const std::string& database,
                           const std::string& table) {
    AnswerBuilder out({{"column_name", DataType::VarChar}, {"data_type", DataType::VarChar}, {"nullable", DataType::Bool}});
    std::shared_lock read(engine.catalogs()->lock);
    // Rows come in the order of the table's column list.
    for (const ColumnDef& c : lookup_table(engine.catalogs()->map, database, table).columns) {
        out.push({text_value(c.name), text_value(column_type_text(c)), ScalarValue::boolean(c.nullable)});
    }
    return std::move(out).finish();
}

QueryResult show_index(engine::EngineServices& engine, const std::string& database,
                       const std::string& table) {
    AnswerBuilder out({{"Table", DataType::VarChar},
                       {"Non_unique", DataType::Int64},
                       {"Key_name", DataType::VarChar},
                       {"Seq_in_index", DataType::Int64},
                       {"Column_name", DataType::VarChar},
                       {"Index_type", DataType::VarChar}});
    std::shared_lock read(engine.catalogs()->lock);
    const schema::TableMeta& meta = lookup_table(engine.catalogs()->map, database, table);
    // Writes one row per column of an index, numbered from 1: a unique index on (a, b) gives two
    // rows with the same Key_name and Seq_in_index 1 and 2. An empty column list writes nothing,
    // so a table without a clustering key needs no test.
    const auto add = [&](std::int64_t non_unique, std::string_view key, const std::vector<std::string>& columns,
                         std::string_view type) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            out.push({text_value(table), ScalarValue::int64(non_unique), text_value(key),
                      ScalarValue::int64(static_cast<std::int64_t>(i + 1)), text_value(columns[i]), text_value(type)});
        }
    };
    // The clustering key has no name of its own in the record, so it gets a fixed one. It is
    // listed with Non_unique 0, like the unique indexes.
    add(0, "cluster_key", meta.cluster_key, "CLUSTER_BY");
    for (const schema::UniqueIndexMeta& u : meta.unique_indexes) add(0, u.name, u.columns, "UNIQUE");
    for (const schema::SecondaryIndexMeta& s : meta.secondary_indexes) {
        add(1, s.name, s.columns, secondary_type_upper(s.index_type));
    }
    return std::move(out).finish();
}

QueryResult show_stats(engine::EngineServices& engine, const std::string& database) {
    AnswerBuilder out({{"Table", DataType::VarChar},
                       {"Rows", DataType::Int64},
                       {"Size", DataType::Int64},
                       {"LastUpdated", DataType::Timestamp}});
    std::shared_lock read(engine.catalogs()->lock);
    // Searched directly instead of through lookup_database, which would throw for a missing
    // database.
    auto it = engine.catalogs()->map.find(database);
    if (it == engine.catalogs()->map.end()) return std::move(out).finish();
    for (const auto& [name, meta] : it->second.tables) {
        // Only the row count comes from the table's record; Size and LastUpdated are fixed at
        // zero.
        out.push({text_value(name), ScalarValue::int64(meta->row_count), ScalarValue::int64(0),
                  ScalarValue::timestamp(0)});
    }
    return std::move(out).finish();
}

QueryResult show_engines() {
    AnswerBuilder out({{"Engine", DataType::VarChar}, {"Support", DataType::VarChar}, {"Comment", DataType::VarChar}});
    // A constant row, so no engine and no lock are needed.
    out.push({text_value("COLUMNAR"), text_value("DEFAULT"), text_value("Columnar storage engine")});
    return std::move(out).finish();
}

// Clauses are appended in a fixed order, and optional ones appear only when the record sets them.
// The table name is written as passed in, not taken from the record.
std::string create_table_text(const schema::TableMeta& meta, std::string_view table) {
    std::string out = fmt::format("CREATE TABLE {} (\n", table);
    for (std::size_t i = 0; i < meta.columns.size(); ++i) {
        const ColumnDef& c = meta.columns[i];
        out += "  ";
        out += c.name;
        out += ' ';
        out += column_type_text(c);
        if (!c.nullable) out += " NOT NULL";
        if (c.auto_increment) out += " AUTO_INCREMENT";
        if (c.primary_key) out += " PRIMARY KEY";
        append_default(out, c.default_value);
        // The last column ends without a comma, because each unique key below brings its own in
        // front. That leaves exactly one comma between entries whether or not there are unique
        // keys.
        out += i + 1 < meta.columns.size() ? ",\n" : "\n";
    }
    for (const schema::UniqueIndexMeta& u : meta.unique_indexes) {
        out += fmt::format(",\n  UNIQUE KEY {} ({})", u.name, joined_names(u.columns));
    }
    out += ')';
    if (!meta.cluster_key.empty()) out += fmt::format(" CLUSTER BY ({})", joined_names(meta.cluster_key));
    // INDEX and CLOSE AT are parts of HOT BY, so they are written only when a hot time column is
    // set.
    if (meta.hot_time_column) {
        out += fmt::format(" HOT BY ({})", *meta.hot_time_column);
        if (meta.hot_index_column) out += fmt::format(" INDEX ({})", *meta.hot_index_column);
        if (meta.hot_close_time) out += fmt::format(" CLOSE AT '{}'", *meta.hot_close_time);
    }
    // There is no default, so a compiler can point out a partition type without a clause here.
    // Only HASH and MOD use partition_param: key id with parameter 16 gives "PARTITION BY HASH(id,
    // 16)".
    switch (meta.partition_type) {
        case schema::PartitionType::None: break;
        case schema::PartitionType::Value: out += fmt::format(" PARTITION BY {}", meta.partition_key); break;
        case schema::PartitionType::Day: out += fmt::format(" PARTITION BY DAY({})", meta.partition_key); break;
        case schema::PartitionType::Year: out += fmt::format(" PARTITION BY YEAR({})", meta.partition_key); break;
        case schema::PartitionType::Month: out += fmt::format(" PARTITION BY MONTH({})", meta.partition_key); break;
        case schema::PartitionType::Hash:
            out += fmt::format(" PARTITION BY HASH({}, {})", meta.partition_key, meta.partition_param);
            break;
        case schema::PartitionType::Mod:
            out += fmt::format(" PARTITION BY MOD({}, {})", meta.partition_key, meta.partition_param);
            break;
    }
    // The duration is written in seconds, so one day reads as 86400.
    if (meta.ttl) out += fmt::format(" TTL ({}, {})", meta.ttl->column, meta.ttl->duration_secs);
    // Only the relaxed setting is spelled out; with any other value the clause is absent.
    if (meta.durability == schema::Durability::Relaxed) out += " DURABILITY = RELAXED";
    if (meta.compression_level) out += fmt::format(" COMPRESSION_LEVEL = {}", *meta.compression_level);
    // Secondary indexes cannot go inside the parentheses, so each follows as its own statement.
    // The semicolon is written before each one, which leaves none at the end of the text.
    for (const schema::SecondaryIndexMeta& s : meta.secondary_indexes) {
        out += fmt::format(";\nCREATE INDEX {} ON {} ({}) TYPE {}", s.name, table, joined_names(s.columns),
                           secondary_type_lower(s.index_type));
    }
    return out;
}

QueryResult show_create_table(engine::EngineServices& engine, const std::string& database,
                              const std::string& table) {
    AnswerBuilder out({{"Table", DataType::VarChar}, {"Create Table", DataType::VarChar}});
    std::shared_lock read(engine.catalogs()->lock);
    const schema::TableMeta& meta = lookup_table(engine.catalogs()->map, database, table);
    // The text is built while the lock is still held, as meta refers to the live catalog record.
    out.push({text_value(table), text_value(create_table_text(meta, table))});
    return std::move(out).finish();
}

}  // namespace korvel::sql::execution::ddl::introspection
