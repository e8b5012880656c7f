/*
 * Records what open transactions have staged against tables: deleted positions in segments and
 * memtables, delete and update events, row counts, and the bytes charged against a memory budget.
 * Each transaction has a record with one entry per table, guarded by a single mutex; helpers
 * ending in _locked expect it to be held. Recording calls charge the budget before they store
 * staged data, so an overrun throws with that data unchanged. Readers receive shared bitmaps and
 * position sets that later calls replace instead of altering. At commit, take_for_commit moves the
 * record out and leaves pins behind; release_commit_pins, restore_txn or discard_txn follows,
 * depending on the outcome.
 */
#include "storage/memtable/txn_mutations.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/helpers.h"

namespace korvel::storage::memtable {

namespace {

constexpr std::uint64_t kTxnU64Max = std::numeric_limits<std::uint64_t>::max();

// Tests against the remaining room before adding, so a sum that would wrap becomes the maximum and
// still fails a budget comparison.
std::uint64_t txn_add_sat(std::uint64_t a, std::uint64_t b) { return a > kTxnU64Max - b ? kTxnU64Max : a + b; }
// The test for zero guards the division; a product too large for 64 bits becomes the maximum.
std::uint64_t txn_mul_sat(std::uint64_t count, std::uint64_t each) {
    return each != 0 && count > kTxnU64Max / each ? kTxnU64Max : count * each;
}

// The total reported is what the transaction would have reached with the refused bytes, not what
// it currently holds.
DbError txn_budget_error(std::uint64_t total, std::uint64_t budget) {
    return DbError::resource_busy(fmt::format(
        "transaction in-memory mutation budget exceeded: {} bytes charged against a {} byte limit (deferred DML "
        "plans plus buffered transactional inserts); the transaction is too large to keep in memory - commit or "
        "roll back and split the work",
        total, budget));
}

bool txn_same_segment(const std::filesystem::path& a, const std::filesystem::path& b) {
    return segment_manager::paths_equal(a, b);
}

// The positions ascending without repeats; the common ascending input is copied as it is.
template <class Position>
std::vector<Position> txn_sorted_unique(std::span<const Position> positions) {
    std::vector<Position> out(positions.begin(), positions.end());
    // Sorted input may still hold repeats, so unique runs either way: {4, 4, 7} skips the sort and
    // becomes {4, 7}.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The ascending positions of `from` not in the ascending `without`.
std::vector<std::uint64_t> txn_difference(const std::vector<std::uint64_t>& from,
                                          const std::vector<std::uint64_t>& without) {
    // Returns early when nothing can overlap, as for {10, 20} without {1, 5}, where 5 < 10. The
    // empty tests come first because front() and back() need an element.
    if (without.empty() || from.empty() || without.back() < from.front() || from.back() < without.front()) {
        return from;
    }
    std::vector<std::uint64_t> out;
    out.reserve(from.size());
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(out));
    return out;
}

// An exclusively owned copy of a shared value (copy-on-write).
template <class T>
std::shared_ptr<T> txn_own(const std::shared_ptr<const T>& shared) {
    // A null pointer yields an empty value to fill. Otherwise the copy lets holders of the old
    // pointer go on reading it without a lock while the new value is built.
    return shared ? std::make_shared<T>(*shared) : std::make_shared<T>();
}

}  // namespace

TxnMutations::TxnMutations() : budget_(txn_mutations::mutation_budget_bytes()) {}
TxnMutations::TxnMutations(std::uint64_t budget_bytes) : budget_(budget_bytes) {}

// Computes the new total without storing it, so a throw leaves the record's charge as it was.
// Reaching the budget exactly is allowed: with a budget of 100 and 60 charged, 40 more fits and 41
// throws.
std::uint64_t TxnMutations::fitting_total(std::uint64_t charged, std::uint64_t bytes) const {
    const std::uint64_t total = txn_add_sat(charged, bytes);
    if (total > budget_) throw txn_budget_error(total, budget_);
    return total;
}

// Finds the table's entry, creating it and the transaction's record as needed; mu_ must be held.
// An entry without a partition list stands for the whole table, and a null argument or an empty
// optional widens it to that.
TxnTableEntry& TxnMutations::table_entry_locked(std::uint64_t txn, std::string_view database, std::string_view table,
                                                const std::optional<std::vector<std::string>>* partitions) {
    TxnRecord& record = records_[txn];
    for (TxnTableEntry& e : record.tables) {
        if (e.database != database || e.table != table) continue;
        if (partitions == nullptr || !partitions->has_value()) {
            e.partitions.reset();
        } else if (e.partitions && !(*partitions)->empty()) {
            for (const std::string& key : **partitions) {
                bool held = false;
                for (const std::string& have : *e.partitions) held = held || have == key;
                if (!held) e.partitions->push_back(key);
            }
        }
        return e;
    }
    TxnTableEntry& e = record.tables.emplace_back();
    e.database = std::string(database);
    e.table = std::string(table);
    if (partitions != nullptr && partitions->has_value()) e.partitions = **partitions;
    return e;
}

// Lookup without creation, for the calls that undo or count: an unknown transaction or table gives
// null and gains no record. mu_ must be held.
TxnTableEntry* TxnMutations::find_entry_locked(std::uint64_t txn, std::string_view database, std::string_view table) {
    auto it = records_.find(txn);
    if (it == records_.end()) return nullptr;
    for (TxnTableEntry& e : it->second.tables) {
        if (e.database == database && e.table == table) return &e;
    }
    return nullptr;
}

// The table's entry is made before the budget is checked, so it exists even when the charge is
// refused.
void TxnMutations::charge(std::uint64_t txn, std::string_view database, std::string_view table, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    table_entry_locked(txn, database, table, nullptr);
    TxnRecord& record = records_[txn];
    record.charged_bytes = fitting_total(record.charged_bytes, bytes);
}

// A check ahead of the work that reserves nothing; the recording calls test the budget again when
// they charge. charged_bytes takes mu_ itself, so this must not be called with it held.
void TxnMutations::check_deferred_budget(std::uint64_t txn, std::uint64_t bytes) const {
    const std::uint64_t charged = charged_bytes(txn);
    const std::uint64_t total = txn_add_sat(charged, bytes);
    if (total > budget_) {
        throw DbError::resource_busy(fmt::format(
            "transaction deferred mutations would charge {} bytes against the {} byte in-memory mutation budget; "
            "commit or roll back and split the work",
            total, budget_));
    }
}

std::uint64_t TxnMutations::charged_bytes(std::uint64_t txn) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(txn);
    return it == records_.end() ? 0 : it->second.charged_bytes;
}

void TxnMutations::release_charge(std::uint64_t txn, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    auto it = records_.find(txn);
    if (it == records_.end()) return;
    // Clamped at zero: releasing 80 from a charge of 50 leaves 0 rather than wrapping to a huge
    // number.
    it->second.charged_bytes = it->second.charged_bytes > bytes ? it->second.charged_bytes - bytes : 0;
}

// Moves the source's charge plus extra to the target and returns the amount moved. With 40 on the
// source, 10 extra and 20 on the target, the target ends at 70 and 50 is returned. The two
// transactions must differ, because the source's whole record is erased at the end, its table
// entries included.
std::uint64_t TxnMutations::transfer_charge(std::uint64_t source, std::uint64_t target, std::string_view database,
                                            std::string_view table, std::uint64_t extra) {
    std::lock_guard lock(mu_);
    auto src = records_.find(source);
    // Computed before the target's record may be inserted, so the source iterator is not used
    // after a change to the map.
    const std::uint64_t moved = txn_add_sat(extra, src == records_.end() ? 0 : src->second.charged_bytes);
    table_entry_locked(target, database, table, nullptr);
    TxnRecord& to = records_[target];
    // May throw; it stands before the erase so that a refused transfer leaves the source's record
    // and charge in place.
    to.charged_bytes = fitting_total(to.charged_bytes, moved);
    records_.erase(source);
    return moved;
}

// Sizes the batches before locking to keep the locked part short. The combined size is charged in
// one step ahead of the appends, so either the whole group is stored or none of it.
void TxnMutations::push_events(std::uint64_t txn, std::string_view database, std::string_view table,
                               std::vector<types::RecordBatch> batches, bool updates) {
    std::uint64_t bytes = 0;
    for (const types::RecordBatch& b : batches) bytes = txn_add_sat(bytes, txn_mutations::batch_memory_bytes(b));
    std::lock_guard lock(mu_);
    TxnTableEntry& e = table_entry_locked(txn, database, table, nullptr);
    TxnRecord& record = records_[txn];
    record.charged_bytes = fitting_total(record.charged_bytes, bytes);
    std::vector<types::RecordBatch>& into = updates ? e.update_events : e.delete_events;
    for (types::RecordBatch& b : batches) into.push_back(std::move(b));
}

void TxnMutations::push_delete_events(std::uint64_t txn, std::string_view database, std::string_view table,
                                      std::vector<types::RecordBatch> batches) {
    push_events(txn, database, table, std::move(batches), false);
}

void TxnMutations::push_update_events(std::uint64_t txn, std::string_view database, std::string_view table,
                                      std::vector<types::RecordBatch> batches) {
    push_events(txn, database, table, std::move(batches), true);
}

// Keeps a segment's staged deletes in two forms: an ascending list of positions, which is what
// gets charged, and a bitmap for lookups. A position staged twice is charged once.
void TxnMutations::record_segment_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                          const std::optional<std::vector<std::string>>& partitions,
                                          const std::filesystem::path& segment_path,
                                          std::span<const std::uint8_t> bitmap,
                                          std::span<const std::uint64_t> positions) {
    std::lock_guard lock(mu_);
    TxnTableEntry& e = table_entry_locked(txn, database, table, &partitions);
    SegmentDeferredDelete* found = nullptr;
    for (SegmentDeferredDelete& d : e.segment_deletes) {
        if (txn_same_segment(d.segment_path, segment_path)) found = &d;
        if (found) break;
    }
    std::vector<std::uint64_t> fresh = txn_sorted_unique(positions);
    // Leaves the positions not staged before: with {3, 5} held and {5, 9} passed in, just 9 is new
    // and charged.
    if (found) fresh = txn_difference(fresh, found->positions);
    TxnRecord& record = records_[txn];
    record.charged_bytes =
        fitting_total(record.charged_bytes, txn_mul_sat(fresh.size(), kDeferredPositionBytes));
    // Created after the charge has passed, so a refused call leaves no empty entry for the
    // segment.
    if (!found) {
        found = &e.segment_deletes.emplace_back();
        found->segment_path = segment_path;
    }
    std::shared_ptr<std::vector<std::uint8_t>> bits = txn_own(found->bitmap);
    // Grows to the longer of the two bitmaps and does not shrink, because bits set by earlier
    // calls must survive.
    if (bits->size() < bitmap.size()) bits->resize(bitmap.size(), 0);
    for (std::size_t i = 0; i < bitmap.size(); ++i) (*bits)[i] |= bitmap[i];
    if (!fresh.empty()) {
        // The bitmap passed in may end before the highest position; the largest new one, last in
        // ascending order, decides the length needed.
        const std::size_t last_byte = static_cast<std::size_t>(fresh.back() >> 3);
        if (bits->size() <= last_byte) bits->resize(last_byte + 1, 0);
    }
    // Bits count from the lowest of each byte: position 13 sets bit 5 of byte 1, as 13 >> 3 is 1
    // and 13 & 7 is 5.
    for (std::uint64_t p : fresh) (*bits)[static_cast<std::size_t>(p >> 3)] |= static_cast<std::uint8_t>(1u << (p & 7));
    std::vector<std::uint64_t>& held = found->positions;
    // When the new positions follow the held ones, appending keeps the order and the merge is
    // skipped. Otherwise two ascending runs without common values are merged, which preserves the
    // strict order that forget_segment_deletes needs for its binary search.
    const bool appends = held.empty() || fresh.empty() || held.back() < fresh.front();
    // Kept as an index because the insert may reallocate and invalidate iterators.
    const std::size_t middle = held.size();
    held.insert(held.end(), fresh.begin(), fresh.end());
    if (!appends) std::inplace_merge(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(middle), held.end());
    // Published last, as a finished value; readers holding the former bitmap are unaffected.
    found->bitmap = std::move(bits);
}

// The memtable counterpart of record_segment_deletes, matched by id and kept as an ordered set.
// The memtable must not be null; its pointer is stored with the id when the entry is first made.
void TxnMutations::record_memtable_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                           const std::optional<std::vector<std::string>>& partitions,
                                           const MemtablePtr& memtable, std::span<const std::uint32_t> positions) {
    std::lock_guard lock(mu_);
    TxnTableEntry& e = table_entry_locked(txn, database, table, &partitions);
    MemtableDeferredDelete* found = nullptr;
    for (MemtableDeferredDelete& d : e.memtable_deletes) {
        if (d.id == memtable->id()) found = &d;
        if (found) break;
    }
    std::vector<std::uint32_t> fresh = txn_sorted_unique(positions);
    if (found && found->positions && !found->positions->empty()) {
        // Drops rows already staged, so that repeating a delete adds no charge.
        std::erase_if(fresh, [&](std::uint32_t p) { return found->positions->contains(p); });
    }
    TxnRecord& record = records_[txn];
    record.charged_bytes =
        fitting_total(record.charged_bytes, txn_mul_sat(fresh.size(), kDeferredPositionBytes));
    if (!found) {
        found = &e.memtable_deletes.emplace_back();
        found->memtable = memtable;
        found->id = memtable->id();
    }
    std::shared_ptr<RowPositions> set = txn_own(found->positions);
    // The end hint makes inserting ascending rows cheap when they follow the held ones; in other
    // cases the set still places them correctly.
    for (std::uint32_t p : fresh) set->insert(set->end(), p);
    found->positions = std::move(set);
}

// Adds rows without charging the budget and without a memtable pointer. Empty input returns before
// a record is created.
void TxnMutations::stage_deleted_rows(std::uint64_t txn, const MemtableId& id, std::span<const std::uint32_t> rows) {
    if (rows.empty()) return;
    std::lock_guard lock(mu_);
    // Staged by id alone: kept under an entry of no table, so it pins no named table.
    TxnTableEntry& e = table_entry_locked(txn, "", "", nullptr);
    MemtableDeferredDelete* found = nullptr;
    for (MemtableDeferredDelete& d : e.memtable_deletes) {
        if (d.id == id) found = &d;
        if (found) break;
    }
    if (!found) {
        found = &e.memtable_deletes.emplace_back();
        found->id = id;
    }
    // The set absorbs rows that were staged before as well as repeats in the input.
    std::shared_ptr<RowPositions> set = txn_own(found->positions);
    set->insert(rows.begin(), rows.end());
    found->positions = std::move(set);
}

// Takes back staged positions and returns their charge. Unknown transactions, tables, segments and
// positions are ignored.
void TxnMutations::forget_segment_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                          const std::filesystem::path& segment_path,
                                          std::span<const std::uint64_t> positions) {
    std::lock_guard lock(mu_);
    TxnTableEntry* e = find_entry_locked(txn, database, table);
    if (e == nullptr) return;
    for (std::size_t i = 0; i < e->segment_deletes.size(); ++i) {
        SegmentDeferredDelete& d = e->segment_deletes[i];
        if (!txn_same_segment(d.segment_path, segment_path)) continue;
        const std::vector<std::uint64_t> gone = txn_sorted_unique(positions);
        std::vector<std::uint64_t> kept = txn_difference(d.positions, gone);
        // Counts what was really held, so the release matches the earlier charge: from {3, 5, 9},
        // forgetting {5, 7} keeps {3, 9} and releases one position.
        const std::uint64_t count = d.positions.size() - kept.size();
        if (count != 0) {
            std::shared_ptr<std::vector<std::uint8_t>> bits = txn_own(d.bitmap);
            for (std::uint64_t p : gone) {
                // Clears bits for held positions alone; a bit that came in through the caller's
                // bitmap without a listed position stays set.
                if (!std::binary_search(d.positions.begin(), d.positions.end(), p)) continue;
                const std::size_t byte = static_cast<std::size_t>(p >> 3);
                if (byte < bits->size()) (*bits)[byte] &= static_cast<std::uint8_t>(~(1u << (p & 7)));
            }
            d.bitmap = std::move(bits);
            d.positions = std::move(kept);
        }
        // Filled from the last entry, so the order of entries is not kept. After this block d no
        // longer refers to the segment, which is why the release below relies on count.
        if (d.positions.empty()) {
            e->segment_deletes[i] = std::move(e->segment_deletes.back());
            e->segment_deletes.pop_back();
        }
        if (count != 0) {
            TxnRecord& record = records_[txn];
            const std::uint64_t release = txn_mul_sat(count, kDeferredPositionBytes);
            record.charged_bytes = record.charged_bytes > release ? record.charged_bytes - release : 0;
        }
        // Stopping at the first match is enough, since recording creates an entry just when no
        // path matches.
        return;
    }
}

void TxnMutations::forget_memtable_deletes(std::uint64_t txn, std::string_view database, std::string_view table,
                                           const MemtableId& id, std::span<const std::uint32_t> positions) {
    std::lock_guard lock(mu_);
    TxnTableEntry* e = find_entry_locked(txn, database, table);
    if (e == nullptr) return;
    for (std::size_t i = 0; i < e->memtable_deletes.size(); ++i) {
        MemtableDeferredDelete& d = e->memtable_deletes[i];
        if (d.id != id) continue;
        std::shared_ptr<RowPositions> set = txn_own(d.positions);
        std::uint64_t count = 0;
        // erase returns 0 for a row that is not staged, so unknown or repeated positions release
        // nothing extra.
        for (std::uint32_t p : positions) count += set->erase(p);
        d.positions = set;
        // An emptied entry is removed by moving the last one into its slot, so d must not be used
        // below.
        if (set->empty()) {
            e->memtable_deletes[i] = std::move(e->memtable_deletes.back());
            e->memtable_deletes.pop_back();
        }
        if (count != 0) {
            TxnRecord& record = records_[txn];
            const std::uint64_t release = txn_mul_sat(count, kDeferredPositionBytes);
            record.charged_bytes = record.charged_bytes > release ? record.charged_bytes - release : 0;
        }
        return;
    }
}

// Without an entry for the table the count is dropped; this call does not create one. discard_txn
// later reads the sum.
void TxnMutations::add_deleted_rows(std::uint64_t txn, std::string_view database, std::string_view table,
                                    std::uint64_t n) {
    std::lock_guard lock(mu_);
    if (TxnTableEntry* e = find_entry_locked(txn, database, table)) e->deleted_rows = txn_add_sat(e->deleted_rows, n);
}

void TxnMutations::add_own_deleted_rows(std::uint64_t txn, std::string_view database, std::string_view table,
                                        std::uint64_t n) {
    std::lock_guard lock(mu_);
    if (TxnTableEntry* e = find_entry_locked(txn, database, table)) {
        e->own_deleted_rows = txn_add_sat(e->own_deleted_rows, n);
    }
}

// Unlike the deleted-row counters, this creates the entry when needed, since an insert may be the
// first thing a transaction does to a table.
void TxnMutations::add_inserted_rows(std::uint64_t txn, std::string_view database, std::string_view table,
                                     std::uint64_t n) {
    std::lock_guard lock(mu_);
    TxnTableEntry& e = table_entry_locked(txn, database, table, nullptr);
    e.inserted_rows = txn_add_sat(e.inserted_rows, n);
}

// Resets the counters as it reads them, so a second call returns just the rows added since. Tables
// without inserts are left out.
std::vector<InsertedRowCount> TxnMutations::take_inserted_row_counts(std::uint64_t txn) {
    std::lock_guard lock(mu_);
    std::vector<InsertedRowCount> out;
    auto it = records_.find(txn);
    if (it == records_.end()) return out;
    for (TxnTableEntry& e : it->second.tables) {
        if (e.inserted_rows == 0) continue;
        out.push_back({e.database, e.table, e.inserted_rows});
        e.inserted_rows = 0;
    }
    return out;
}

// Searches the pins left by take_for_commit, passing over those of skip_txn. mu_ must be held.
bool TxnMutations::commit_pinned_locked(std::uint64_t skip_txn, std::string_view database,
                                        std::string_view table) const {
    for (const auto& [id, pins] : commit_pins_) {
        if (id == skip_txn) continue;
        for (const CommitPin& p : pins) {
            if (p.database == database && p.table == table) return true;
        }
    }
    return false;
}

// Looks at commit pins as well as open records, because a committing transaction's record has
// already been taken. Both are read under one lock, so a table cannot slip through while its
// record turns into pins.
bool TxnMutations::is_table_pinned(std::string_view database, std::string_view table) const {
    std::lock_guard lock(mu_);
    // Zero stands for no transaction, as in the store's get_or_create, so no transaction's pins
    // are passed over.
    if (commit_pinned_locked(0, database, table)) return true;
    for (const auto& [id, record] : records_) {
        for (const TxnTableEntry& e : record.tables) {
            if (e.database == database && e.table == table && e.pins()) return true;
        }
    }
    return false;
}

// The same test with the asking transaction's own record and pins left out, so that its own staged
// work does not block it.
bool TxnMutations::pinned_by_other_txn(std::uint64_t txn, std::string_view database, std::string_view table) const {
    std::lock_guard lock(mu_);
    if (commit_pinned_locked(txn, database, table)) return true;
    for (const auto& [id, record] : records_) {
        if (id == txn) continue;
        for (const TxnTableEntry& e : record.tables) {
            if (e.database == database && e.table == table && e.pins()) return true;
        }
    }
    return false;
}

// Asks across all transactions, those in commit included. An entry whose set is missing or empty
// does not count.
bool TxnMutations::memtable_has_deferred_deletes(const MemtableId& id) const {
    std::lock_guard lock(mu_);
    for (const auto& [txn, pins] : commit_pins_) {
        for (const CommitPin& p : pins) {
            if (std::find(p.memtables.begin(), p.memtables.end(), id) != p.memtables.end()) return true;
        }
    }
    for (const auto& [txn, record] : records_) {
        for (const TxnTableEntry& e : record.tables) {
            for (const MemtableDeferredDelete& d : e.memtable_deletes) {
                if (d.id == id && d.positions && !d.positions->empty()) return true;
            }
        }
    }
    return false;
}

// The pointer is a snapshot: later staging installs a new set, so the caller can read this one
// without the lock. Null means no entry was found.
std::shared_ptr<const RowPositions> TxnMutations::memtable_deferred_positions(std::uint64_t txn,
                                                                              const MemtableId& id) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(txn);
    if (it == records_.end()) return nullptr;
    for (const TxnTableEntry& e : it->second.tables) {
        for (const MemtableDeferredDelete& d : e.memtable_deletes) {
            if (d.id == id) return d.positions;
        }
    }
    return nullptr;
}

RowPositions TxnMutations::staged_rows(std::uint64_t txn, const MemtableId& id) const {
    std::shared_ptr<const RowPositions> p = memtable_deferred_positions(txn, id);
    return p ? *p : RowPositions{};
}

std::shared_ptr<const std::vector<std::uint8_t>> TxnMutations::segment_delete_bitmap(
    std::uint64_t txn, const std::filesystem::path& segment_path) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(txn);
    if (it == records_.end()) return nullptr;
    for (const TxnTableEntry& e : it->second.tables) {
        for (const SegmentDeferredDelete& d : e.segment_deletes) {
            if (txn_same_segment(d.segment_path, segment_path)) return d.bitmap;
        }
    }
    return nullptr;
}

// Returns a copy, unlike the shared bitmap above, because recording changes the position list in
// place.
std::vector<std::uint64_t> TxnMutations::segment_deferred_positions(std::uint64_t txn,
                                                                    const std::filesystem::path& segment_path) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(txn);
    if (it == records_.end()) return {};
    for (const TxnTableEntry& e : it->second.tables) {
        for (const SegmentDeferredDelete& d : e.segment_deletes) {
            if (txn_same_segment(d.segment_path, segment_path)) return d.positions;
        }
    }
    return {};
}

// Moves the record out and installs pins within the same lock, so other threads see the tables as
// pinned throughout. The pins remain until release_commit_pins or discard_txn; a failed commit
// hands the record back with restore_txn.
std::optional<TxnRecord> TxnMutations::take_for_commit(std::uint64_t txn) {
    std::lock_guard lock(mu_);
    auto it = records_.find(txn);
    if (it == records_.end()) return std::nullopt;
    TxnRecord out = std::move(it->second);
    records_.erase(it);
    std::vector<CommitPin> pins;
    for (const TxnTableEntry& e : out.tables) {
        if (!e.pins()) continue;
        CommitPin& pin = pins.emplace_back();
        pin.database = e.database;
        pin.table = e.table;
        for (const MemtableDeferredDelete& d : e.memtable_deletes) {
            // Pins the memtables that have staged rows, which lets memtable_has_deferred_deletes
            // keep reporting them once the record is gone.
            if (d.positions && !d.positions->empty()) pin.memtables.push_back(d.id);
        }
    }
    // Pins an earlier, failed attempt kept stay beside the new ones.
    if (!pins.empty()) {
        // Appending may repeat a pin after a retry, which is harmless because the lookups stop at
        // the first match.
        std::vector<CommitPin>& held = commit_pins_[txn];
        std::move(pins.begin(), pins.end(), std::back_inserter(held));
    }
    return out;
}

void TxnMutations::release_commit_pins(std::uint64_t txn) {
    std::lock_guard lock(mu_);
    commit_pins_.erase(txn);
}

// Puts the whole record back, replacing anything recorded under the transaction since it was
// taken.
void TxnMutations::restore_txn(std::uint64_t txn, TxnRecord record) {
    std::lock_guard lock(mu_);
    // The commit pins stay: the tables applied already left the record, and until the transaction ends
    // their deletes hang on rows that are not durable, which no compaction or other DELETE may move.
    records_[txn] = std::move(record);
}

// Forgets the transaction, pins included, and returns its deleted rows less those counted as its
// own. Pins are cleared even if there is no record, in which case the result is 0.
std::uint64_t TxnMutations::discard_txn(std::uint64_t txn) {
    // Declared outside the locked block so that the record's batches and memtable references are
    // released after the mutex.
    std::optional<TxnRecord> gone;
    {
        std::lock_guard lock(mu_);
        commit_pins_.erase(txn);
        auto it = records_.find(txn);
        if (it == records_.end()) return 0;
        gone = std::move(it->second);
        records_.erase(it);
    }
    std::uint64_t deleted = 0;
    for (const TxnTableEntry& e : gone->tables) {
        // Subtracted per table and not below zero: 10 deleted with 4 own, and 2 deleted with 5
        // own, give 6 + 0 = 6.
        if (e.deleted_rows > e.own_deleted_rows) deleted = txn_add_sat(deleted, e.deleted_rows - e.own_deleted_rows);
    }
    return deleted;
}

// Keeps the input order and skips null pointers and other owners. Row counts are those at the time
// of the call.
std::vector<segment::StatementJournalEntry> collect_txn_memtables(std::span<const MemtablePtr> memtables,
                                                                  std::uint64_t txn) {
    std::vector<segment::StatementJournalEntry> out;
    for (const MemtablePtr& m : memtables) {
        if (!m || m->owner_txn() != txn) continue;
        out.push_back({m->partition(), m->id(), m->row_count()});
    }
    return out;
}

namespace txn_mutations {

// Zero cannot be configured: "0" and unreadable text both fall back to the default.
std::uint64_t parse_mutation_budget(std::optional<std::string_view> value) {
    if (!value) return kDefaultMutationBudgetBytes;
    // The one rule of settings read from text: Unicode white space trimmed, "+", digits, 0 for anything else.
    const std::uint64_t parsed = segment_manager::parse_u64_text(*value);
    return parsed == 0 ? kDefaultMutationBudgetBytes : parsed;
}

// The environment is read on the first call and the result kept, so later changes to the variable
// have no effect in this process. A value that is not valid UTF-8 counts as unset.
std::uint64_t mutation_budget_bytes() {
    static std::once_flag once;
    static std::uint64_t budget = kDefaultMutationBudgetBytes;
    std::call_once(once, [] {
        const char* raw = std::getenv("KORVEL_TXN_MUTATION_BUDGET_BYTES");
        std::optional<std::string_view> value;
        if (raw != nullptr && segment::path_text::is_valid_utf8(raw)) value = std::string_view(raw);
        budget = parse_mutation_budget(value);
    });
    return budget;
}

std::uint64_t batch_memory_bytes(const types::RecordBatch& batch) { return batch.memory_size(); }

// Copies the batch without the listed rows. Positions past the end match no row and are ignored.
types::RecordBatch without_positions(const types::RecordBatch& batch, const RowPositions& positions) {
    const std::size_t n = batch.num_rows();
    std::vector<std::uint32_t> kept;
    if (!positions.empty()) {
        kept.reserve(n);
        for (std::uint32_t row = 0; row < n; ++row) {
            if (!positions.contains(row)) kept.push_back(row);
        }
    }
    // The empty case needs its own test because kept was not filled then and its size says
    // nothing.
    if (positions.empty() || kept.size() == n) {
        return types::RecordBatch::try_new(batch.schema_ptr(), types::ColumnArray::clone_vec(batch.columns()));
    }
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.take(kept));
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), kept.size());
}

// Hides the transaction's own staged deletes from its reads. The second value maps view rows to
// memtable rows: with 4 rows and row 1 staged it is {0, 2, 3}, so view row 1 is memtable row 2.
// Without staged rows the batch is passed through and the mapping is absent, meaning the numbers
// are the same.
VisibleRows visible_memtable_rows(const TxnMutations& registry, std::uint64_t txn, const Memtable& memtable,
                                  std::shared_ptr<const types::RecordBatch> batch) {
    std::shared_ptr<const RowPositions> deferred = registry.memtable_deferred_positions(txn, memtable.id());
    if (!deferred || deferred->empty()) return {std::move(batch), std::nullopt};
    auto rows = std::make_shared<std::vector<std::uint32_t>>();
    for (std::uint32_t row = 0; row < batch->num_rows(); ++row) {
        if (!deferred->contains(row)) rows->push_back(row);
    }
    auto view = std::make_shared<const types::RecordBatch>(batch->take_shared(rows));
    return {std::move(view), *rows};
}

types::RecordBatch select_pending_rows(const types::RecordBatch& batch, const RowPositions& excluded) {
    const std::size_t n = batch.num_rows();
    auto first_hit = excluded.begin();
    // The set is ascending, so if its smallest position lies past the last row nothing is excluded
    // and the batch is returned whole.
    if (first_hit == excluded.end() || *first_hit >= n) return batch;
    std::vector<std::uint32_t> kept;
    kept.reserve(n);
    // Walks rows and excluded positions side by side instead of searching the set per row: with 6
    // rows and {1, 4} excluded, 0, 2, 3 and 5 are kept.
    auto next = excluded.begin();
    for (std::uint32_t row = 0; row < n; ++row) {
        while (next != excluded.end() && *next < row) ++next;
        // next stays on the matched position here; the loop above moves it on at the following
        // row.
        if (next != excluded.end() && *next == row) continue;
        kept.push_back(row);
    }
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& c : batch.columns()) columns.push_back(c.take(kept));
    // The row count is passed explicitly, as a batch without columns has none to take it from.
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), kept.size());
}

}  // namespace txn_mutations
}  // namespace korvel::storage::memtable
