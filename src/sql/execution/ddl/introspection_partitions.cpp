/*
 * Counts rows and segments per partition for SHOW PARTITIONS. `partitions_tables` copies the names
 * of the tables and their listed partitions under the catalogs lock and lets it go.
 * `partitions_count_table` then adds up sealed segments, active segments and memtables in one map
 * per table, and `show_partitions` turns each map entry into a row. A key turns up if any source
 * or the catalog names it.
 */
#include "sql/execution/ddl/introspection_partitions.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "sql/execution/services/services.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/memtable/store.h"
#include "storage/segment/file_names.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"
#include "types/column_def.h"
#include "types/record_batch.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::ddl::introspection {

namespace fs = std::filesystem;
namespace log = common::log;
namespace schema = storage::catalog::schema;

namespace {

constexpr std::string_view kPartitionsTarget = "korvel::sql::execution::ddl::introspection";

// Signed because both numbers end up in Int64 columns.
struct PartitionCounts {
    std::int64_t rows = 0;
    std::int64_t segments = 0;
};

// By key in byte order: `std::string`'s order compares as unsigned bytes.
using PartitionCountMap = std::map<std::string, PartitionCounts, std::less<>>;

// Caps instead of wrapping: 2^63 becomes 2^63 - 1, where a plain cast would turn it negative.
std::int64_t partitions_signed(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

// Adds one source's share to a partition. Both sums stop at the int64 limits, so a huge count
// cannot wrap round into a negative one.
void partitions_add(PartitionCounts& c, std::uint64_t rows, std::int64_t segments) {
    c.rows = base::saturating_add_signed(c.rows, partitions_signed(rows));
    c.segments = base::saturating_add_signed(c.segments, segments);
}

// A partitioned table to count and the partitions its catalog entry lists (a truncated one among them).
struct PartitionedTable {
    std::string name;
    std::vector<std::string> listed;
};

// The partitioned tables to count, under the catalogs read lock only.
std::vector<PartitionedTable> partitions_tables(engine::EngineServices& engine, const std::string& database,
                                                const std::optional<std::string>& table) {
    // Held until the function returns, because `catalog` and `meta` point into the shared map. The
    // result owns copies, so the slow reading of footers can follow without the lock.
    std::shared_lock read(engine.catalogs()->lock);
    const schema::DatabaseCatalog* catalog = engine::catalog::find_database(engine.catalogs()->map, database);
    if (!catalog) throw DbError::sql(fmt::format("database '{}' does not exist", database));
    std::vector<PartitionedTable> out;
    const auto take = [&](const std::string& name) {
        const schema::TableMeta* meta = catalog->get_table(name);
        // Ends quietly for a missing or unpartitioned table. With a table named, the result is
        // then empty rather than an error.
        if (!meta || meta->partition_type == schema::PartitionType::None) return;
        PartitionedTable t{name, {}};
        for (const schema::PartitionInfo& p : meta->partitions) t.listed.push_back(p.key);
        out.push_back(std::move(t));
    };
    if (table) {
        take(*table);
        return out;
    }
    for (const auto& [name, meta] : catalog->tables) take(name);
    return out;
}

// Takes a key's total from three sources. A sealed segment of 100 rows with 30 deleted, an active
// one with 5 pending rows and 3 rows in memtables give 78 rows and 2 segments.
PartitionCountMap partitions_count_table(engine::EngineServices& engine, const std::string& database,
                                         const PartitionedTable& partitioned) {
    storage::segment_manager::SegmentManager& segments = *engine.segment_manager();
    const std::string& table = partitioned.name;
    PartitionCountMap counts;
    // Starts each listed partition at zero, so one without rows or segments still gets its line.
    for (const std::string& key : partitioned.listed) counts.try_emplace(key);
    const fs::path dir = engine.data_dir() / database / table;
    for (const fs::path& path : segments.list_sealed_segments(database, table, dir)) {
        const std::optional<std::string> name = storage::segment::path_text::utf8_file_name(path);
        // Files whose names give no text or no partition key are not counted.
        if (!name) continue;
        std::optional<std::string> key = storage::segment::file_names::partition_key_from_file_name(*name);
        if (!key) continue;
        // Adds the key if the catalog does not list it. The reference is taken before the `try`
        // because both outcomes count the segment.
        PartitionCounts& c = counts[std::move(*key)];
        try {
            const auto [footer, offset] = storage::segment::reader::read_footer(*engine.context(), path);
            // The comparison guards an unsigned subtraction: 100 rows with 30 deleted leave 70,
            // while 120 deleted of 100 give 0 and not a number near 2^64.
            const std::uint64_t live =
                footer.deleted_count >= footer.total_rows ? 0 : footer.total_rows - footer.deleted_count;
            partitions_add(c, live, 1);
        } catch (const DbError& e) {
            log::warn(kPartitionsTarget, "SHOW PARTITIONS cannot read segment footer",
                      {{"db", database},
                       {"table", table},
                       {"file", storage::segment::path_text::of(path)},
                       {"error", e.display()}});
            partitions_add(c, 0, 1);
        }
    }
    // Rows without a partition value live under the empty key in all three sources alike.
    for (const storage::segment_manager::PartitionRowEntry& active : segments.partition_stats(database, table)) {
        // Each entry stands for one active segment, which therefore counts as 1 beside the sealed
        // files.
        partitions_add(counts[active.partition_key], active.pending_rows, 1);
    }
    for (const auto& [key, rows] : engine.memtables()->partition_row_counts(database, table)) {
        // Rows in memory have no file yet, hence 0 segments.
        partitions_add(counts[key], rows, 0);
    }
    return counts;
}

}  // namespace

// The four arrays are filled in step, one value each per partition, in the order of `columns`.
// Without any partition the result is a single empty batch that still carries the headings.
engine::QueryResult show_partitions(engine::EngineServices& engine, const std::string& database,
                                    const std::optional<std::string>& table) {
    std::vector<types::ColumnDef> columns{types::ColumnDef::make("Table", types::DataType::VarChar),
                                          types::ColumnDef::make("Partition", types::DataType::VarChar),
                                          types::ColumnDef::make("Rows", types::DataType::Int64),
                                          types::ColumnDef::make("Segments", types::DataType::Int64)};
    std::vector<types::ColumnArray> arrays = types::Schema::empty_arrays(columns);
    for (const PartitionedTable& t : partitions_tables(engine, database, table)) {
        for (const auto& [key, c] : partitions_count_table(engine, database, t)) {
            arrays[0].push_scalar(types::ScalarValue::varchar(t.name));
            arrays[1].push_scalar(types::ScalarValue::varchar(key));
            arrays[2].push_scalar(types::ScalarValue::int64(c.rows));
            arrays[3].push_scalar(types::ScalarValue::int64(c.segments));
        }
    }
    std::vector<types::RecordBatch> batches;
    // The batch takes a copy of `columns`; the original moves into the result on the next line.
    batches.push_back(types::RecordBatch::try_new(types::Schema{columns}, std::move(arrays)));
    return engine::QueryResult::rows(std::move(columns), std::move(batches));
}

}  // namespace korvel::sql::execution::ddl::introspection
