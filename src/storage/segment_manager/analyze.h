#pragma once
// The statistics pass of ANALYZE TABLE: one walk over every live row of a table's segments, filling a sketch
// per column and per column group (column_stats.h) and counting the live rows. Row groups
// are read on the data-parallel pool, each decoded once, and their sketches merged in table order, so the
// result is the one a single walk in listing order gives. Runs under the table's read gate, directory pinned.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/catalog/schema/statistics.h"
#include "types/column_def.h"

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;
class SegmentManager;

namespace analyze {

// A group of columns ANALYZE counts together.
struct CompositeGroup {
    std::vector<std::string> columns;
    std::vector<std::uint64_t> positions;  // in the table schema, in `columns` order
    bool unique = false;
};

struct SegmentStatistics {
    std::unordered_map<std::string, catalog::schema::ColumnStatisticsMeta> columns;
    std::vector<catalog::schema::CompositeStatisticsMeta> composite_columns;
    std::uint64_t row_count = 0;  // live rows, saturating
};

// The pass over `<table_dir>`'s segments as if in listing order, readers from the manager's cache. Column k's
// sketch takes column k of each row group by position (a group lacking it leaves the sketch alone);
// deleted rows are left out everywhere. The listing's, reader's, decoding and filtering errors end it.
SegmentStatistics segment_statistics_pass(SegmentManager& manager, const fs::path& table_dir,
                                          std::span<const types::ColumnDef> columns,
                                          std::span<const CompositeGroup> groups);

// The pass with the table's content gate held for reading and its directory pinned, so no flushed group is
// published and no replaced segment file disappears meanwhile.
SegmentStatistics analyze_table(SegmentManager& manager, std::string_view database, std::string_view table,
                                std::span<const types::ColumnDef> columns, std::span<const CompositeGroup> groups);

}  // namespace analyze

}  // namespace korvel::storage::segment_manager
