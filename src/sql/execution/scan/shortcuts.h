#pragma once
// The fast paths a materializing scan is offered before it reads a segment: a one-column DISTINCT from
// segment metadata, a plain aggregate folded from segment and row-group statistics, and the rows of a table
// the hot store keeps whole in memory. Each answers the whole scan or declines; none approximates. They run
// on the query's thread under the table's content read gate, which the caller holds (the scan executor, or
// the folded aggregate operator for `FoldedAggregateShortcut` on its own).
//
//   const ShortcutContext ctx{dir, spec, meta, columns, "db", "t", manager, memtables, hot_stores};
//   ShortcutOutcome o = FoldedAggregateShortcut(*spec.aggregate).run(ctx);

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sql/execution/scan/scan_spec.h"
#include "storage/catalog/schema/table_meta.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}
namespace korvel::storage::memtable {
class MemtableStore;
}
namespace korvel::storage::hot_store {
class HotStoreManager;
}

namespace korvel::sql::execution::scan {

namespace aggregate_meta {
struct FoldRoads;
}

// What the shortcuts of one scan read; built once per call, every reference outliving it.
struct ShortcutContext {
    std::filesystem::path table_dir;
    const ScanSpec& spec;
    const storage::catalog::schema::TableMeta& table_meta;
    std::span<const types::ColumnDef> columns;
    const std::string& database;
    // The catalog's name of the table, which the in-memory stores are keyed by.
    const std::string& table;
    storage::segment_manager::SegmentManager& segments;
    // Null when the scan carries none; the shortcuts that need them decline.
    const storage::memtable::MemtableStore* memtables = nullptr;
    const storage::hot_store::HotStoreManager* hot_stores = nullptr;
    // Where the folded aggregate counts how it answered its sources, when given.
    aggregate_meta::FoldRoads* roads = nullptr;
};

// Errors of the parts a shortcut calls are thrown, not returned.
struct ShortcutOutcome {
    // The complete result of the scan, one batch.
    struct Answer {
        types::RecordBatch batch;
    };
    // The table's rows, pushed into the scan's sink like any scanned batch.
    struct Rows {
        types::RecordBatch batch;
    };
    // `record`: the scan statistics list `name` among the shortcuts that declined.
    struct NotApplicable {
        std::string_view name;
        bool record = true;
    };
    std::variant<Answer, Rows, NotApplicable> value;
};

// One fast path. Implementations are small values built for one call; any number may run one after another
// with one context.
class ScanShortcut {
  public:
    virtual ~ScanShortcut() = default;

    // ---- identity
    // A static text: "distinct_metadata", "folded_aggregate", "resident_hot".
    virtual std::string_view name() const = 0;

    // ---- answering
    virtual ShortcutOutcome run(const ShortcutContext& ctx) const = 0;
};

// SELECT DISTINCT of the `ScanSpec`'s `distinct_column` from segment metadata; declines unrecorded when the
// scan asks for no DISTINCT.
class DistinctMetadataShortcut final : public ScanShortcut {
  public:
    std::string_view name() const override { return "distinct_metadata"; }
    ShortcutOutcome run(const ShortcutContext& ctx) const override;
};

// The plain aggregate `shape` (which must outlive the shortcut) folded from metadata; a table directory that
// is not there folds as one without segments.
class FoldedAggregateShortcut final : public ScanShortcut {
  public:
    explicit FoldedAggregateShortcut(const AggregateShape& shape) : shape_(shape) {}
    std::string_view name() const override { return "folded_aggregate"; }
    ShortcutOutcome run(const ShortcutContext& ctx) const override;

  private:
    const AggregateShape& shape_;
};

// The table's rows when the hot store holds them whole, as the read plan reads them (`read_set`, which must
// outlive the shortcut, and whether the TTL column was added for the expiry filter alone).
class ResidentHotShortcut final : public ScanShortcut {
  public:
    ResidentHotShortcut(std::span<const std::uint64_t> read_set, bool ttl_column_added)
        : read_set_(read_set), ttl_column_added_(ttl_column_added) {}
    std::string_view name() const override { return "resident_hot"; }
    ShortcutOutcome run(const ShortcutContext& ctx) const override;

  private:
    std::span<const std::uint64_t> read_set_;
    bool ttl_column_added_;
};

}  // namespace korvel::sql::execution::scan
