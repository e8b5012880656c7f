/*
 * Sets up an index manager and a segment manager over a scratch directory, and supplies the rows,
 * keys and entries that tests feed them. Segments are written to disk directly, without telling
 * either manager, and an index sees their rows only when it is refreshed. The append helpers
 * follow the write path: under the state's maintenance lock they extend the delta file first, and
 * then change the in-memory delta under its own lock. Lookups go through the state and the segment
 * manager together. One fault injector is shared between the test and the file layer of the
 * segment manager's context, so a test can make chosen file operations fail.
 */
#pragma once
// Index managers over scratch data directories with small segment files, for the index state, manager,
// refresh and compaction tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "platform/fault.h"
#include "storage/index/index_manager.h"
#include "storage/index/state_ops.h"
#include "storage/segment/context.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::storage::index::testing {

// One row of a test segment: id (INT64) and email (VARCHAR, none for NULL).
struct IdxRow {
    std::int64_t id = 0;
    std::optional<std::string> email;
};

// A standalone context whose file layer consults `faults`; null gives one without an injector. The
// parts are filled in before `create` takes them over.
inline segment::StorageContextPtr index_test_context(std::shared_ptr<platform::FaultInjector> faults) {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    parts.files = platform::FileLayer(std::move(faults));
    parts.settings.lock_timeouts.mutation_lock_timeout_secs = 60;
    parts.settings.lock_timeouts.mutation_lock_warn_secs = 60;
    return segment::StorageContext::create(std::move(parts));
}

// Writes a segment of (id, email) with one row group per entry of `groups`; `deleted` rows are set in its
// delete bitmap. `columns` renames the two columns when given.
inline void write_index_segment(const fs::path& path, const std::vector<std::vector<IdxRow>>& groups,
                                const std::vector<std::uint64_t>& deleted = {},
                                std::vector<std::string> names = {"id", "email"},
                                std::optional<std::size_t> bitmap_bytes = std::nullopt) {
    fs::create_directories(path.parent_path());
    // Both names are read by position, so `names` needs two entries. Renaming the second is how a
    // test gets a segment that lacks the index's key column.
    const std::vector<types::ColumnDef> cols = {types::ColumnDef::make(names[0], types::DataType::Int64),
                                                types::ColumnDef::make(names[1], types::DataType::VarChar)};
    // No injector here: faults armed in the fixture are left for the code under test and are not
    // used up by writing its input.
    const auto ctx = index_test_context(nullptr);
    auto w = segment::SegmentWriter::create(*ctx, path, cols, 1 << 20, {}, 1);
    std::uint64_t total = 0;
    for (const auto& rows : groups) {
        types::Int64Array ids;
        types::VarCharArray emails;
        emails.nulls = types::Bitmap::new_cleared(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ids.values.push_back(rows[i].id);
            // A NULL still pushes an empty string, which keeps the data aligned with the row
            // numbers; only the bit set below tells it from a real empty string.
            emails.data.push_str(rows[i].email.value_or(""));
            if (!rows[i].email) emails.nulls.set(i);
        }
        ids.nulls = types::Bitmap::new_cleared(rows.size());
        // One batch is appended per entry of `groups`, which is what the row group boundaries in
        // the tests rest on.
        w.append_batch(types::RecordBatch::try_new(
            types::Schema{cols}, {types::ColumnArray(std::move(ids)), types::ColumnArray(std::move(emails))}));
        total += rows.size();
    }
    std::vector<std::uint8_t> bitmap;
    // Without deleted rows the bitmap stays empty and `bitmap_bytes` has no effect. Otherwise the
    // default rounds up to whole bytes: 4 rows give (4 + 7) / 8 = 1 byte, 9 rows give 2. An
    // explicit size must still reach the highest deleted row.
    if (!deleted.empty()) bitmap.assign(bitmap_bytes.value_or(static_cast<std::size_t>((total + 7) / 8)), 0);
    // Rows are numbered through the whole segment, not per group, lowest bit first: row 2 sets
    // value 4 in byte 0, row 9 sets value 2 in byte 1.
    for (std::uint64_t r : deleted) bitmap[static_cast<std::size_t>(r / 8)] |= static_cast<std::uint8_t>(1u << (r % 8));
    // The length of the list is passed as the number of deleted rows, so each row may be listed
    // only once. Sealing consumes the writer.
    std::move(w).seal(bitmap, deleted.size());
}

// Ids and emails share their number: `idx_rows(10, 3)` gives 10 to 12 with "u10@x" to "u12@x".
inline std::vector<IdxRow> idx_rows(std::int64_t from, std::int64_t n) {
    std::vector<IdxRow> out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back({from + i, "u" + std::to_string(from + i) + "@x"});
    return out;
}

// Records and lookups both get their keys here, so the same email always encodes to the same
// bytes. The array has one element because the index has one column.
inline EncodedKey email_key(const std::string& email) {
    const types::ScalarValue v[] = {types::ScalarValue::varchar(email)};
    return index_codec::encode_key(v);
}

inline InitialEntry email_entry(const std::string& email, RowLocation location) {
    return {{types::ScalarValue::varchar(email)}, std::move(location)};
}

// A data directory with a segment manager and an index manager over it; table db.t, index "u" on email.
class IndexManagerTest : public ScratchDir {
  protected:
    // The order matters: the segment manager's context takes the injector, and the index manager
    // takes the segment manager.
    void SetUp() override {
        ScratchDir::SetUp();
        faults_ = std::make_shared<platform::FaultInjector>();
        segments_ = segment_manager::SegmentManager::create(index_test_context(faults_), dir_);
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
    }
    // Released in reverse order of creation, and before the base class's teardown, so that the
    // managers are gone first.
    void TearDown() override {
        manager_.reset();
        segments_.reset();
        ScratchDir::TearDown();
    }

    fs::path table_dir(const std::string& table = "t") const { return dir_ / "db" / table; }
    fs::path seg(int n, const std::string& table = "t") const {
        char name[32];
        // Five digits with leading zeros, so 1 gives "seg_00001.dat". Even the longest int fits
        // the buffer.
        std::snprintf(name, sizeof name, "seg_%05d.dat", n);
        return table_dir(table) / name;
    }
    IndexPaths paths(const std::string& index = "u", const std::string& table = "t") const {
        return manager_->index_paths("db", table, index);
    }
    // An index over email with the given entries and no segment rows covered, current with epoch `epoch`.
    void create(std::vector<InitialEntry> entries, std::optional<std::uint64_t> epoch = std::nullopt,
                const std::string& index = "u", const std::string& table = "t") {
        // The empty map is not the same as `nullopt`, which would count the rows of existing
        // segments as covered. With the map, a refresh finds them all unindexed.
        manager_->create_index("db", table, index, {"email"}, std::move(entries), epoch,
                               std::map<std::string, std::uint64_t>{});
    }
    // A miss is recorded as a failure and gives null, since gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    StatePtr loaded(const std::string& index = "u") {
        auto s = manager_->load_state("db", "t", index);
        EXPECT_TRUE(s.has_value());
        return s ? *s : nullptr;
    }
    // What an appender does: the records go to the delta file and the state under the maintenance lock.
    void append_inserts(const StatePtr& state, const std::vector<std::pair<std::string, RowLocation>>& keys,
                        const std::string& index = "u") {
        std::vector<index_codec::DeltaRecord::Insert> records;
        for (const auto& [email, loc] : keys) {
            records.push_back({email_key(email), {types::ScalarValue::varchar(email)}, loc});
        }
        // Held over both the file append and the memory change, so another holder of this lock
        // never sees one without the other.
        std::lock_guard lock(state->maintenance_lock());
        append_inserts_locked(state, records, index);
    }
    // The same with `maintenance_lock` already held.
    void append_inserts_locked(const StatePtr& state, std::vector<index_codec::DeltaRecord::Insert> records,
                               const std::string& index = "u") {
        const IndexPaths p = paths(index);
        // The file comes first: if the append throws, neither the recorded length nor the
        // in-memory delta has changed. The length stored here is where the next append continues.
        state->set_delta_length(
            index_codec::append_insert_records_synced(manager_->files(), p.delta(), records, state->delta_length()));
        // Taken only after the synced write, so readers of the delta do not wait for the disk. The
        // order is maintenance lock, then delta lock.
        std::unique_lock delta(state->delta_lock());
        for (auto& r : records) {
            state->delta().inserted.add(r.key, r.location);
            // Counts locations, not distinct keys: inserting "x", "y" and "x" again adds 3.
            ++state->delta().inserted_count;
        }
    }
    void append_deletes(const StatePtr& state, const std::vector<RowLocation>& locations,
                        const std::vector<std::string>& emails, const std::string& index = "u") {
        std::vector<EncodedKey> keys;
        for (const auto& e : emails) keys.push_back(email_key(e));
        std::lock_guard lock(state->maintenance_lock());
        state->set_delta_length(index_codec::append_delete_records(manager_->files(), paths(index).delta(),
                                                                   locations, keys, state->delta_length()));
        std::unique_lock delta(state->delta_lock());
        for (const auto& l : locations) index_codec::add_deleted_location(state->delta(), l);
        for (const auto& k : keys) {
            // Lowering the count by what `erase` returns keeps it in step with the locations still
            // held.
            state->delta().inserted_count -= state->delta().inserted.erase(k);
            // Erasing the insert is not enough, because the base may hold the key too and is not
            // rewritten here.
            state->delta().deleted_keys.insert(k);
        }
    }
    bool taken(const StatePtr& state, const std::string& email) {
        return state->contains_key(*segments_, email_key(email));
    }

    // Members are destroyed in reverse order, so even without `TearDown` the index manager goes
    // before the segment manager it uses.
    std::shared_ptr<platform::FaultInjector> faults_;
    std::shared_ptr<segment_manager::SegmentManager> segments_;
    std::unique_ptr<IndexManager> manager_;
};

}  // namespace korvel::storage::index::testing
