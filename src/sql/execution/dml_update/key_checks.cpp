/*
 * Decides whether the rows an UPDATE rewrites would end up sharing a unique or primary key with
 * each other or with a row that stays. The descriptors of the touched keys are resolved to column
 * positions, and a tracker keeps one hash set of new keys per constraint. All new keys are staged
 * before any existing row is compared, since a probe only sees what the sets already hold.
 * Memtable rows are compared directly, stored rows through the indexes, with a scan of the
 * segments as the fallback. The first clash leaves as an exception, so returning normally means
 * that none was found.
 */
#include "sql/execution/dml_update/key_checks.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "base/error.h"
#include "base/saturating.h"
#include "platform/random.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/index_key_tracker.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/catalog/schema/table_meta.h"
#include "storage/table_write/row_locator.h"
#include "types/value_order.h"

namespace korvel::sql::execution::dml_update {

namespace delete_bitmap = storage::table_write::delete_bitmap;

namespace fs = std::filesystem;
using storage::index::KeyTuple;

namespace {

std::size_t random_seed() {
    std::size_t seed = 0;
    platform::random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return seed;
}

// The index that holds a constraint's stored locations: the primary key's are in the location index.
std::string_view lookup_index_name(std::string_view constraint) {
    return constraint == kPrimaryKeyName ? storage::table_write::primary_location_index() : constraint;
}

}  // namespace

bool key_touches_columns(const KeyDescriptor& key, std::span<const types::ColumnDef> schema,
                         const std::set<std::uint64_t>& assigned) {
    // One assigned column is enough, because changing any part of a composite key gives the row a
    // new key.
    return std::any_of(key.columns.begin(), key.columns.end(), [&](const std::string& column) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, column);
        return at && assigned.contains(*at);
    });
}

std::vector<KeyDescriptor> touched_keys(std::span<const storage::catalog::schema::UniqueIndexMeta> unique_keys,
                                        std::span<const types::ColumnDef> schema,
                                        const std::set<std::uint64_t>& assigned) {
    std::vector<KeyDescriptor> out;
    for (const storage::catalog::schema::UniqueIndexMeta& u : unique_keys) {
        KeyDescriptor key{u.name, u.columns};
        if (key_touches_columns(key, schema, assigned)) out.push_back(std::move(key));
    }
    // With no schema or nothing assigned, no primary-key column can have changed.
    if (schema.empty() || assigned.empty()) return out;
    // The first assigned primary-key column adds the whole key, and the break keeps it from being
    // added again: with key columns at 0 and 2 and both assigned, PRIMARY is pushed at i = 0 and
    // position 2 is not looked at.
    for (std::uint64_t i = 0; i < schema.size(); ++i) {
        if (!schema[i].primary_key || !assigned.contains(i)) continue;
        std::vector<std::string> columns = storage::catalog::schema::primary_key_names({schema.begin(), schema.end()});
        if (!columns.empty()) out.push_back({std::string(kPrimaryKeyName), std::move(columns)});
        break;
    }
    return out;
}

std::optional<ResolvedKey> resolve_key_columns(std::span<const types::ColumnDef> schema, const KeyDescriptor& key) {
    // Positions follow the key's own column order, not the schema's: for a key (b, a) with a at 0
    // and b at 1 the result is {1, 0}. One name that does not resolve gives up the whole key, as a
    // shortened key would report clashes that do not exist.
    ResolvedKey out{key.name, {}};
    out.positions.reserve(key.columns.size());
    for (const std::string& column : key.columns) {
        const std::optional<std::size_t> at = types::Schema::column_index(schema, column);
        if (!at) return std::nullopt;
        out.positions.push_back(*at);
    }
    return out;
}

void scan_keys_for_validation(storage::segment_manager::SegmentManager& segments, const fs::path& table_dir,
                              std::span<const types::ColumnDef> schema, std::span<const std::uint64_t> key_columns,
                              const StagedBitmaps& staged, const KeyBatchCheck& check) {
    // No key column, nothing to compare.
    if (key_columns.empty()) return;

    // One schema object is built up front and shared by every batch handed out. A bad position is
    // therefore thrown before a segment is opened.
    auto projection = std::make_shared<types::Schema>();
    projection->columns.reserve(key_columns.size());
    for (const std::uint64_t p : key_columns) {
        if (p >= schema.size()) throw InternalFault("key column position beyond the table schema");
        projection->columns.push_back(schema[p]);
    }
    const std::shared_ptr<const types::Schema> shared = std::move(projection);

    for (const fs::path& path : storage::table_write::listed_segments_if_present(segments, table_dir)) {
        const storage::table_write::SegmentRows segment(segments, path);
        const auto found = staged.find(path);
        // A segment in which the statement matched no row has no staged bitmap and gets an empty
        // span.
        const std::span<const std::uint8_t> rewritten = found == staged.end() ? std::span<const std::uint8_t>{}
                                                                              : found->second;
        std::vector<std::uint32_t> live;
        for (const storage::table_write::GroupSpan& s : segment.groups()) {
            const std::size_t g = s.group;
            live.clear();
            for (std::uint64_t i = 0; i < s.count; ++i) {
                // The bitmaps are indexed by the row's number in the segment, the columns by its
                // number in the group. In a group that starts at row 1000, i = 3 tests bit 1003
                // but puts 3 in the live list.
                const std::uint64_t row = s.first + i;
                if (!segment.is_deleted(row) && !delete_bitmap::delete_bit(rewritten, row)) live.push_back(static_cast<std::uint32_t>(i));
            }
            if (live.empty()) continue;
            // Read column by column in the catalog's terms: a column the segment predates reads as its default.
            std::vector<types::ColumnArray> columns;
            columns.reserve(key_columns.size());
            for (const std::uint64_t p : key_columns) {
                types::ColumnArray column = segment.read_catalog_column(g, schema, p);
                // Equal sizes mean that no row was dropped, so the column is passed on whole and
                // the copy made by take is spared. Each column is cut by the same list, which
                // keeps the values of a row lined up across the batch.
                columns.push_back(live.size() == column.len() ? std::move(column) : column.take(live));
            }
            check(types::RecordBatch::try_new(shared, std::move(columns)));
        }
    }
}

std::size_t SeededKeyHash::operator()(const KeyTuple& key) const {
    std::size_t h = seed ^ key.size();
    for (const types::ScalarValue& v : key) {
        // The running hash is shifted into each step, so the order of the values counts and (1, 2)
        // and (2, 1) normally hash differently. Unsigned arithmetic wraps here without harm.
        h ^= types::value_order::key_hash(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

UniqueKeyTracker::UniqueKeyTracker(std::string table, std::span<const types::ColumnDef> projection,
                                   std::span<const KeyDescriptor> constraints)
    : table_(std::move(table)), own_(statement_budget()) {
    // The two vectors run in parallel: names_[c] is the constraint whose keys tracked_[c] holds. A
    // constraint that cannot be resolved is skipped in both, so an index into one remains good for
    // the other.
    for (const KeyDescriptor& c : constraints) {
        const std::optional<ResolvedKey> at = resolve_key_columns(projection, c);
        if (!at || at->positions.empty()) continue;
        names_.push_back(c);
        tracked_.push_back({std::vector<std::size_t>(at->positions.begin(), at->positions.end()),
                            SeededKeySet(0, SeededKeyHash{random_seed()})});
    }
}

std::optional<KeyTuple> UniqueKeyTracker::key_of(std::span<const types::ColumnArray> columns,
                                                 std::span<const std::size_t> key_positions, const Tracked& t,
                                                 std::size_t row) const {
    // Two lookups lead to a value. With a projection of schema columns 1 and 3, a key on column 3
    // has position 1 here; a table-layout batch maps that through key_positions {1, 3} to its
    // column 3, a scanned batch through {0, 1} to its column 1. A NULL in any part, or a column or
    // row out of range, yields no key.
    KeyTuple key;
    key.reserve(t.positions.size());
    for (const std::size_t p : t.positions) {
        if (p >= key_positions.size() || key_positions[p] >= columns.size()) return std::nullopt;
        const types::ColumnArray& column = columns[key_positions[p]];
        if (row >= column.len() || column.is_null(row)) return std::nullopt;
        key.push_back(column.scalar(row));
    }
    return key;
}

void UniqueKeyTracker::stage_rows(std::span<const types::ColumnArray> columns,
                                  std::span<const std::size_t> key_positions, std::size_t from,
                                  std::size_t to) {
    // The budget must be chosen before the first row is staged, because release hands the whole of
    // charged_ back to the external one.
    StatementBudget& budget = external_ != nullptr ? *external_ : own_;
    for (std::size_t r = from; r < to; ++r) {
        for (std::size_t c = 0; c < tracked_.size(); ++c) {
            std::optional<KeyTuple> key = key_of(columns, key_positions, tracked_[c], r);
            if (!key) continue;
            const std::uint64_t bytes = dml_delete::key_cost(*key);
            // The charge comes before the insert and throws when the budget is exceeded, so
            // charged_ counts only bytes that the budget accepted.
            charge_statement_budget(budget, bytes);
            charged_ = base::saturating_add(charged_, bytes);
            // When the insert fails, the tuple may already have been moved from, so the message
            // takes the equal key found in the set.
            const auto [at, fresh] = tracked_[c].keys.insert(std::move(*key));
            if (!fresh) throw storage::index::duplicate_unique_key_error(table_, names_[c].name, *at);
        }
    }
}

void UniqueKeyTracker::probe_existing(const types::RecordBatch& batch,
                                      std::span<const std::size_t> key_positions,
                                      std::span<const std::uint32_t> excluded) const {
    // Excluded rows are skipped because the statement gives them new keys, which were staged.
    // Probing them in their new image would make each one clash with itself.
    const std::unordered_set<std::uint32_t> skip(excluded.begin(), excluded.end());
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
        if (!skip.empty() && skip.contains(static_cast<std::uint32_t>(r))) continue;
        for (std::size_t c = 0; c < tracked_.size(); ++c) {
            // With nothing staged for this constraint there can be no clash, and building the
            // row's key is spared.
            if (tracked_[c].keys.empty()) continue;
            const std::optional<KeyTuple> key = key_of(batch.columns(), key_positions, tracked_[c], r);
            if (key && tracked_[c].keys.contains(*key)) {
                throw storage::index::duplicate_unique_key_error(table_, names_[c].name, *key);
            }
        }
    }
}

// The pointer refers into the tracker and is valid as long as the tracker lives; after release the
// same set is there but empty.
const SeededKeySet* UniqueKeyTracker::keys_of(std::string_view name) const {
    for (std::size_t c = 0; c < tracked_.size(); ++c) {
        if (names_[c].name == name) return &tracked_[c].keys;
    }
    return nullptr;
}

void UniqueKeyTracker::release() {
    // Only this tracker's share is returned: of 100 charged bytes with 30 staged here, 70 remain.
    // The min keeps the unsigned subtraction from wrapping.
    if (external_ != nullptr) external_->charged -= std::min(external_->charged, charged_);
    charged_ = 0;
    // Assigning a fresh set drops the bucket array too, which clear need not do. The old hash
    // function is passed on, so the seed stays the same.
    for (Tracked& t : tracked_) t.keys = SeededKeySet(0, t.keys.hash_function());
}

void check_update_keys(const UpdateKeyCheck& check, StatementBudget& budget) {
    UniqueKeyTracker tracker(std::string(check.table), check.projection_defs, check.constraints);
    tracker.use_budget(budget);
    // New images and memtable batches are in table layout, so projection column i is found at its
    // schema position.
    const std::vector<std::size_t> image_positions(check.projection.begin(), check.projection.end());

    for (const types::RecordBatch& b : check.new_images)
        tracker.stage_rows(b.columns(), image_positions, 0, b.num_rows());
    for (const MemtableUpdate& u : check.memtable_images) {
        // An updated memtable batch holds all rows of the memtable, so only the rewritten
        // positions are staged, one row at a time. The others are probed below.
        for (const std::uint32_t p : u.positions)
            tracker.stage_rows(u.updated->columns(), image_positions, p, p + 1);
    }

    // Memtable rows the statement leaves as they are; an updated memtable is probed in its new image.
    const storage::table_write::WriteStores stores = engine::write_stores(check.engine);
    for (const storage::memtable::MemtablePtr& m :
         storage::table_write::live_memtables(stores, check.database, check.table, 0)) {
        const auto image = std::find_if(check.memtable_images.begin(), check.memtable_images.end(),
                                        [&](const MemtableUpdate& u) { return u.memtable == m; });
        if (image != check.memtable_images.end()) {
            // Rows outside the positions have the same values in the new image as before, so this
            // finds clashes between rewritten and untouched rows of the same memtable.
            tracker.probe_existing(*image->updated, image_positions, image->positions);
            continue;
        }
        const std::shared_ptr<const types::RecordBatch> data = storage::table_write::memtable_rows(stores, *m, check.schema);
        if (!data || data->num_rows() == 0) continue;
        tracker.probe_existing(*data, image_positions, {});
    }

    // Stored rows: a location is a clash unless this statement deletes its row (or it was deleted before).
    std::unordered_map<std::string, std::span<const std::uint8_t>> bitmaps;
    for (const StagedSegmentDelete& d : check.footer_changes)
        bitmaps[d.path.filename().string()] = d.new_bitmap;
    storage::index::IndexManager& indexes = *check.engine.index_manager();
    bool scan = false;
    for (const KeyDescriptor& c : tracker.tracked()) {
        const SeededKeySet* keys = tracker.keys_of(c.name);
        if (keys == nullptr) continue;
        for (const KeyTuple& key : *keys) {
            const std::optional<std::vector<storage::table_write::KeyLocation>> found =
                storage::table_write::index_key_locations(indexes, check.database, check.table,
                                                          lookup_index_name(c.name), key);
            // No answer from the index is different from an empty list, which means that the key
            // is stored nowhere. One missing answer ends the lookups for all constraints, since
            // the scan compares every tracked key anyway.
            if (!found) {
                scan = true;
                break;
            }
            for (const storage::table_write::KeyLocation& l : *found) {
                if (l.segment_path.empty()) continue;
                const auto bitmap = bitmaps.find(fs::path(l.segment_path).filename().string());
                // If the staged bitmap has bit 7 set, a location at row 7 is no clash, as that row
                // is going away; a location at row 8 with its bit clear is. A segment without a
                // staged bitmap loses no row, so any location in it counts.
                if (bitmap != bitmaps.end() && delete_bitmap::delete_bit(bitmap->second, l.row))
                    continue;
                throw storage::index::duplicate_unique_key_error(check.table, c.name, key);
            }
        }
        if (scan) break;
    }
    if (scan) {
        // Scanned batches hold just the projected columns in projection order, so column i is
        // simply at i. The projection covers the columns of all constraints, which lets one pass
        // serve them all.
        std::vector<std::size_t> in_batch(check.projection.size());
        std::iota(in_batch.begin(), in_batch.end(), 0);
        scan_keys_for_validation(
            *check.engine.segment_manager(), check.table_dir, check.schema, check.projection,
            staged_bitmaps(check.footer_changes),
            [&](const types::RecordBatch& batch) { tracker.probe_existing(batch, in_batch, {}); });
    }
    tracker.release();
}

}  // namespace korvel::sql::execution::dml_update
