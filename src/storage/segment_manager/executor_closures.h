#pragma once
// Small steps other executors run beside the segment manager: the column lookup of a unique-key index's
// definition and the segment sets and key hand-off of the unique-index rebuild after compaction. Pure
// functions of their arguments, except the hand-off, which feeds a build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/index/stream_build.h"
#include "types/column_def.h"

namespace korvel::storage::segment_manager {

namespace fs = std::filesystem;

namespace dml_insert {

// One unique-key index as the rebuilds use it.
struct UniqueKeySpec {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::uint64_t> positions;
    friend bool operator==(const UniqueKeySpec&, const UniqueKeySpec&) = default;
};

inline constexpr std::string_view kPrimaryLocationIndex = "__korvel_primary_location";

// The schema positions of the index's columns, in index order, each found by its name or a former name
// (ASCII case ignored). `Internal` "unique index column '{}' is missing" for the first name not found.
std::vector<std::uint64_t> unique_index_column_positions(std::span<const std::string> columns,
                                                         std::span<const types::ColumnDef> schema);

// Every unique index of the metadata in order, then, when the schema has primary-key columns, one entry
// "__korvel_primary_location" over them. The first lookup error stops it.
std::vector<UniqueKeySpec> collect_primary_location_keys(const catalog::schema::TableMeta& meta,
                                                         std::span<const types::ColumnDef> schema);

}  // namespace dml_insert

namespace optimize {

// A listed segment with its one-byte flag.
struct SegmentEntry {
    fs::path path;
    std::uint8_t flag = 0;
    friend bool operator==(const SegmentEntry&, const SegmentEntry&) = default;
};

// Path texts: lossy UTF-8, as the compaction outputs are keyed.
using PathTextSet = std::unordered_set<std::string>;

void segment_path_set(std::span<const SegmentEntry> entries, PathTextSet& set);
bool is_segment_outside_set(const PathTextSet& set, const SegmentEntry& entry);

// An external-sort build of one unique index, as the rebuilds feed it. Implemented by the index layer; one
// thread at a time.
class IndexBuild {
  public:
    virtual ~IndexBuild() = default;
    // Buffers the key, writing a sorted run once the memory budget is reached; "one unique index entry
    // exceeds the index build memory budget" for a single key above the budget.
    virtual void push_entry(index::stream_build::KeyEntry entry) = 0;
};

// Hands one entry produced while rows are rewritten to the build.
void push_index_entry_callback(IndexBuild& build, index::stream_build::KeyEntry entry);

}  // namespace optimize

}  // namespace korvel::storage::segment_manager
