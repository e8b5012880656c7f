// The start-up refill of HOT tables' hot stores from the segments written since each table's last close,
// and the mirror coverage: the point below which the partitions are history the store does not mirror.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>

#include "base/ascii.h"
#include "sql/execution/engine/engine.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/segment/footer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine {

namespace fs = std::filesystem;

std::optional<std::int64_t> Engine::compute_mirror_coverage(const storage::catalog::schema::TableMeta& meta,
                                                            std::span<const fs::path> segments) const {
    if (meta.partition_key.empty() || meta.columns.empty()) return std::nullopt;
    const auto column = std::find_if(meta.columns.begin(), meta.columns.end(), [&](const types::ColumnDef& c) {
        return common::ascii_iequals(c.name, meta.partition_key);
    });
    if (column == meta.columns.end()) return std::nullopt;
    if (column->data_type != types::DataType::Int32 && column->data_type != types::DataType::Int64) return std::nullopt;

    constexpr std::int64_t kNoHistory = std::numeric_limits<std::int64_t>::min();
    std::int64_t covers_from = kNoHistory;
    for (const fs::path& segment : segments) {
        const std::shared_ptr<const storage::segment::SegmentFooter> footer = segments_->segment_meta(segment);
        if (!footer) return std::nullopt;
        std::optional<std::size_t> position = types::Schema::column_index(footer->columns, column->name);
        for (auto name = column->previous_names.begin(); !position && name != column->previous_names.end(); ++name) {
            position = types::Schema::column_index(footer->columns, *name);
        }
        if (!position || *position >= footer->segment_stats.size()) return std::nullopt;
        const storage::segment::ColumnStats& stats = footer->segment_stats[*position];
        if (stats.row_count == 0) continue;
        const types::ScalarValue& max = stats.max;
        if (max.is_null() || (max.data_type() != types::DataType::Int32 && max.data_type() != types::DataType::Int64))
            return std::nullopt;
        covers_from = std::max(covers_from, max.as_i64());
    }
    return covers_from;
}

void Engine::warm_up_hot_stores() {}

}  // namespace korvel::sql::execution::engine
