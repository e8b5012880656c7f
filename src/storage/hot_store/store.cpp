/*
 * Appends copy batches into one open chunk and index each row by its key; when that chunk holds
 * kHotChunkCapacity rows it is sealed and a fresh one takes over, while reclaiming drops the
 * oldest rows from the front. The sealed chunks, the open chunk and the key counts hang off one
 * state object, which writers replace under state_mu_, so a snapshot keeps its list of sealed
 * chunks while the next state is built. The counts cover sealed chunks only; rows of the open
 * chunk enter them at sealing. Appending and reclaiming exclude each other through append_mu_,
 * taken first, and a chunk's lock is taken before the pool's.
 */
#include "storage/hot_store/store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/hash_seed.h"

namespace korvel::storage::hot_store {

namespace log = common::log;

namespace {

constexpr std::string_view kHotStoreTarget = "korvel::storage::core::hot_store";

std::pair<std::uint64_t, std::uint64_t> hs_random_seeds() {
    const common::HashSeed& k = common::process_hash_seed();
    return {k.k0, k.k1};
}

// The 4 bytes per row stand for the row's link in the key index, so 1000 rows add 4000 bytes to
// the column sizes. Map entries for new keys are not included; recount_bytes later replaces such
// estimates with sizes taken from the chunks.
std::uint64_t hs_batch_estimate(const types::RecordBatch& batch) {
    std::uint64_t total = 0;
    for (const types::ColumnArray& c : batch.columns()) total = base::saturating_add(total, c.memory_size());
    return base::saturating_add(total, 4 * static_cast<std::uint64_t>(batch.num_rows()));
}

// Charges 40 bytes per key and 56 per pair on top of 4 bytes per allocated link. With room for
// 1000 links and 10 keys, the key index counts as 4000 + 400 = 4400 bytes. Links count by
// capacity, so a new chunk is charged for its reserved room before it holds a row.
std::uint64_t hs_index_bytes(const KeyRows& key_rows, const std::optional<KeyPartitionRows>& pairs) {
    const std::uint64_t total = key_rows.estimated_bytes(40);
    return pairs ? base::saturating_add(total, pairs->estimated_bytes(56)) : total;
}

std::uint64_t hs_column_bytes(const ChunkColumns& columns) {
    std::uint64_t total = 0;
    for (const auto& c : columns) total = base::saturating_add(total, c->memory_size());
    return total;
}

// Both maps hash with the store's hasher, so the chunk's stored hashes serve the counts.
template <class Map, class Rows>
void hs_add_counts(Map& counts, const Rows& rows) {
    // A key's slot is hinted 16 keys ahead and its entry 8 ahead, so the slot hint comes 8 steps
    // before the entry hint for the same key.
    constexpr std::size_t kSlotAhead = 16;
    constexpr std::size_t kEntryAhead = 8;
    // Chunks mostly meet their keys in the order the counts first met them: each key is tried at the
    // entry after the last one before the table is probed, and the hints are left out while that holds.
    const std::size_t n = rows.size();
    // Starting past the last entry means there is no guess for the first key. With counts holding
    // A, B, C and a chunk holding B, C, D: B is found at entry 1, C is then guessed right at entry
    // 2, and D, guessed at 3 where nothing is held yet, becomes a new entry there.
    std::size_t next = counts.size();
    bool following = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!following) {
            if (i + kSlotAhead < n) counts.prefetch_slot(rows.hash_at(i + kSlotAhead));
            if (i + kEntryAhead < n) counts.prefetch_entry(rows.hash_at(i + kEntryAhead));
        }
        // Read before the lookup, which may itself append an entry at `next`; a newly added key
        // must not pass for a correct guess.
        const bool held = next < counts.size();
        const std::size_t e = counts.index_guessed(rows.key_at(i), rows.hash_at(i), next);
        following = held && e == next;
        next = e + 1;
        counts.value_at(e) += rows.list_at(i).size();
    }
}

// Takes a chunk's rows out of the counts: all of them without a cut, otherwise those below offset
// `cut`. For a key at offsets 1, 4 and 9 and a cut of 5, one row lies at or above the cut, so 3 -
// 1 = 2 are subtracted. The result stops at zero instead of wrapping, and entries that reach zero
// stay in the map.
template <class Map, class Rows>
void hs_subtract_counts(Map& counts, const Rows& rows, std::optional<std::uint32_t> cut) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const HotRowList list = rows.list_at(i);
        const std::uint64_t n = cut ? list.size() - list.count_from(*cut) : list.size();
        if (n == 0) continue;
        auto it = counts.find(rows.key_at(i));
        if (it == counts.end()) continue;
        it->second = it->second > n ? it->second - n : 0;
    }
}

// Run once after all chunks have been subtracted, so that a reclaim sweeps each map a single time.
template <class Map>
void hs_drop_zero_counts(Map& counts) {
    counts.erase_if([](const auto& entry) { return entry.second == 0; });
}

}  // namespace

// Columns and index links get room for `capacity` rows up front, while the key maps start without
// reserved keys. Each column gets its own shared pointer with a single owner, which append_batch
// insists on before it extends one.
HotChunk HotChunk::create(const std::vector<types::ColumnDef>& schema, std::uint64_t base_row, std::size_t capacity,
                          bool partitioned, const HotKeyHash& hash) {
    HotChunk c{ChunkColumns{}, KeyRows(0, hash), std::nullopt, base_row, 0};
    c.columns.reserve(schema.size());
    for (const types::ColumnDef& def : schema) {
        c.columns.push_back(
            std::make_shared<types::ColumnArray>(types::ColumnArray::with_capacity(def.data_type, capacity)));
    }
    c.key_rows.reserve(0, capacity);
    if (partitioned) {
        c.key_partition_rows.emplace(0, hash);
        c.key_partition_rows->reserve(0, capacity);
    }
    return c;
}

std::uint64_t HotChunk::estimated_bytes() const {
    return base::saturating_add(hs_column_bytes(columns), hs_index_bytes(key_rows, key_partition_rows));
}

void HotStoreState::add_chunk_counts(const SealedHotChunk& chunk) {
    hs_add_counts(key_counts, *chunk.key_rows);
    if (chunk.key_partition_rows) hs_add_counts(key_partition_counts, *chunk.key_partition_rows);
}

// `cut` is an offset within the chunk, not a store position; without it the whole chunk is
// subtracted.
void HotStoreState::subtract_chunk_counts(const SealedHotChunk& chunk, std::optional<std::uint32_t> cut) {
    hs_subtract_counts(key_counts, *chunk.key_rows, cut);
    if (chunk.key_partition_rows) hs_subtract_counts(key_partition_counts, *chunk.key_partition_rows, cut);
}

HotStore::HotStore(std::vector<types::ColumnDef> schema, std::size_t key_column,
                   std::optional<std::size_t> partition_column, std::uint64_t memory_limit_bytes)
    : HotStore(
          [] {
              auto [k0, k1] = hs_random_seeds();
              return Seeds{k0, k1};
          }(),
          std::move(schema), key_column, partition_column, memory_limit_bytes) {}

// The pool is seeded with the same two values, swapped and one of them altered, so it does not
// share the seed pair of `hash_`. `covered_partitions_` is built from `hash_`, so `hash_` has to
// be declared before it in the class. The key column is not checked against the schema here;
// append_batch throws for one out of range.
HotStore::HotStore(Seeds seeds, std::vector<types::ColumnDef> schema, std::size_t key_column,
                   std::optional<std::size_t> partition_column, std::uint64_t memory_limit_bytes)
    : hash_(seeds.k0, seeds.k1),
      partition_column_(partition_column),
      schema_(std::move(schema)),
      key_column_(key_column),
      pool_(seeds.k1 ^ 0x9E3779B97F4A7C15ull, seeds.k0),
      covered_partitions_(0, hash_.bytes_hash()),
      soft_limit_bytes_(memory_limit_bytes),
      hard_limit_bytes_(memory_limit_bytes) {
    // The handle is set before the constructor returns and always comes with an open chunk, so
    // callers of snapshot() can use `open` without a null check.
    auto initial = std::make_shared<HotStoreState>(hash_);
    initial->open = std::make_shared<OpenHotChunk>(new_chunk(0));
    state_ = std::move(initial);
}

HotChunk HotStore::new_chunk(std::uint64_t base_row) const {
    return HotChunk::create(schema_, base_row, kHotChunkCapacity, partition_column_.has_value(), hash_);
}

// The copied pointer keeps the state and its chunks alive after the lock is gone. It also raises
// the use count that seal_open_chunk tests. The open chunk it leads to can still grow, so reading
// that needs the chunk's own lock.
std::shared_ptr<const HotStoreState> HotStore::snapshot() const {
    std::shared_lock lock(state_mu_);
    return state_;
}

void HotStore::publish(std::shared_ptr<const HotStoreState> next) {
    std::unique_lock lock(state_mu_);
    // The swap leaves the old state in `next`. Destroying it can free whole chunks, which would
    // hold up readers if it happened under the lock.
    state_.swap(next);
    // The old state is released here, outside the lock, when this was its last handle.
    lock.unlock();
}

// The checks on column count, memory, key columns and types all come before the first write, so a
// batch they refuse adds no rows. An empty batch returns before any of them. A batch that crosses
// a chunk boundary is written in slices, each under its own hold of the chunk lock, so a reader
// can see the first slice before the last is in.
void HotStore::append_batch(const types::RecordBatch& batch) {
    const std::size_t n = batch.num_rows();
    if (n == 0) return;
    const auto& columns = batch.columns();
    if (columns.size() != schema_.size()) {
        throw DbError::internal(
            fmt::format("hot store append: expected {} columns but got {}", schema_.size(), columns.size()));
    }
    std::lock_guard append(append_mu_);

    const std::uint64_t estimate = hs_batch_estimate(batch);
    // Reaching the limit exactly is allowed: with a limit of 100 and 90 used, an estimate of 10
    // passes and 11 is refused. The saturating sum keeps an overflow from wrapping to a small
    // number that would pass.
    const std::uint64_t projected = base::saturating_add(used_bytes(), estimate);
    if (projected > hard_limit_bytes_) {
        log::error(kHotStoreTarget, "hot store hard memory limit would be exceeded; rejecting append (backpressure)",
                   {{"used_bytes", projected}, {"limit", hard_limit_bytes_}});
        throw DbError::resource_busy(fmt::format(
            "resident hot store hard memory limit exceeded ({} > {}); flush and retry", projected, hard_limit_bytes_));
    }
    if (key_column_ >= columns.size()) throw DbError::internal("hot store: missing key column in batch");
    if (partition_column_ && *partition_column_ >= columns.size())
        throw DbError::internal("hot store: missing partition column in batch");

    const types::ColumnArray& key_plain = columns[key_column_].materialized();
    const types::ColumnArray* partition_plain =
        partition_column_ ? &columns[*partition_column_].materialized() : nullptr;
    // Prepared once for the whole batch; each slice below indexes its own row range through it.
    KeyIndexer indexer = KeyIndexer::create(key_plain, partition_plain, hash_);

    // Every column is checked before the first slice, so a mismatch leaves no slice behind.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const types::DataType want = schema_[i].data_type;
        const types::DataType got = columns[i].data_type();
        if (want != got) {
            throw DbError::internal(fmt::format("cannot extend {} with {}", types::data_type_sql_name(want),
                                                types::data_type_sql_name(got)));
        }
    }

    std::size_t start = 0;
    while (start < n) {
        bool full = false;
        {
            // Scoped so that sealing finds the state held by nobody but the handle.
            const std::shared_ptr<OpenHotChunk> open = snapshot()->open;
            std::unique_lock chunk_lock(open->lock);
            HotChunk& chunk = open->chunk;
            // With a capacity of 1000, 900 rows present and 250 left to add, this slice takes 100
            // and the next one 150. The inner minimum keeps the subtraction from wrapping. A count
            // of zero would make the loop spin forever, hence the check that follows.
            const std::size_t count =
                std::min<std::uint64_t>(n - start, kHotChunkCapacity - std::min(chunk.rows, kHotChunkCapacity));
            if (count == 0) throw InternalFault("hot store open chunk is full");
            for (std::size_t i = 0; i < columns.size(); ++i) {
                std::shared_ptr<types::ColumnArray>& target = chunk.columns[i];
                // Sealing shares these column pointers with the sealed chunk, so extending a
                // column with a second owner would change rows that are meant to be final.
                if (target.use_count() != 1) throw InternalFault("open chunk columns are exclusively owned");
                if (start == 0 && count == n) {
                    target->extend(columns[i]);
                } else {
                    target->extend_from_range(columns[i], start, start + count);
                }
            }
            {
                std::unique_lock pool_lock(pool_mu_);
                // The last argument is the chunk offset of the slice's first row, so indexing has
                // to come before `chunk.rows` is raised.
                indexer.index_batch_rows(pool_, chunk.key_rows,
                                         chunk.key_partition_rows ? &*chunk.key_partition_rows : nullptr, start,
                                         start + count, static_cast<std::uint32_t>(chunk.rows));
            }
            chunk.rows += count;
            full = chunk.rows == kHotChunkCapacity;
            start += count;
        }
        // A chunk is sealed as soon as it is full, even when the batch ends exactly there, so the
        // next append finds room in the open chunk.
        if (full) seal_open_chunk();
    }

    resident_rows_.fetch_add(n, std::memory_order_acq_rel);
    // used_bytes() is read again because sealing may have stored a new total since the check
    // above.
    const std::uint64_t used = base::saturating_add(used_bytes(), estimate);
    used_bytes_.store(used, std::memory_order_release);
    // The rows are already stored, so passing the limit is only logged here. The next non-empty
    // append is refused unless usage has come down by then.
    if (used > hard_limit_bytes_) {
        log::error(kHotStoreTarget, "hot store exceeded hard memory limit; backpressure recommended",
                   {{"used_bytes", used}, {"limit", hard_limit_bytes_}});
    }
}

// Turns the open chunk into a sealed one and publishes a state with an empty successor. The state
// is read first and replaced later, so the caller must hold append_mu_, as append_batch does;
// another writer in between would have its state overwritten.
void HotStore::seal_open_chunk() {
    const std::shared_ptr<const HotStoreState> s = snapshot();
    std::shared_ptr<const SealedHotChunk> sealed;
    {
        std::shared_lock chunk_lock(s->open->lock);
        const HotChunk& chunk = s->open->chunk;
        if (chunk.rows == 0) return;
        // The chunk is full and the next append goes to the new open chunk, so its indexes are final and
        // are shared rather than copied.
        const std::shared_ptr<const OpenHotChunk> origin = s->open;
        // Both index pointers use the aliasing form of shared_ptr: they point at a member of the
        // open chunk but own the whole chunk, which therefore lives as long as the sealed chunk
        // refers to it.
        std::shared_ptr<const KeyPartitionRows> pairs;
        if (chunk.key_partition_rows) pairs = std::shared_ptr<const KeyPartitionRows>(origin, &*chunk.key_partition_rows);
        sealed = std::make_shared<const SealedHotChunk>(
            SealedHotChunk{chunk.columns, std::shared_ptr<const KeyRows>(origin, &chunk.key_rows), std::move(pairs),
                           chunk.base_row, chunk.estimated_bytes(), static_cast<std::uint32_t>(chunk.rows)});
    }
    auto next = std::make_shared<HotStoreState>(hash_);
    next->sealed = s->sealed;
    next->sealed.push_back(sealed);
    // Positions run on without a gap: after a sealed chunk with base 2000 and 1000 rows, the new
    // one starts at 3000.
    HotChunk fresh = new_chunk(sealed->base_row + sealed->rows);
    // The next chunk likely sees as many keys as this one: sized once instead of rehashing as it fills.
    fresh.key_rows.reserve(sealed->key_rows->size(), 0);
    if (fresh.key_partition_rows && sealed->key_partition_rows)
        fresh.key_partition_rows->reserve(sealed->key_partition_rows->size(), 0);
    next->open = std::make_shared<OpenHotChunk>(std::move(fresh));
    next->first_row = s->first_row;
    std::shared_ptr<const HotStoreState> retired;  // released after the lock
    {
        std::unique_lock lock(state_mu_);
        // Readers reach a state only through the handle, under this lock, or through a snapshot. With
        // none out (the handle and `s` are the only owners) the counts move to the next state instead of
        // being copied; readers wait for the chunk's counts to be added, not for a copy of every key.
        if (state_ == s && s.use_count() == 2) {
            // The cast is allowed because states are created as non-const objects. The moves strip
            // `s` of its counts, which no reader can notice: the exclusive lock is held until the
            // handle points to the next state.
            auto& old = const_cast<HotStoreState&>(*s);
            next->key_counts = std::move(old.key_counts);
            next->key_partition_counts = std::move(old.key_partition_counts);
            next->add_chunk_counts(*sealed);
            retired = std::exchange(state_, std::move(next));
        } else {
            // publish() takes this same lock, so it must be released first. Copying the counts
            // then does not block readers, and append_mu_ keeps another writer from replacing the
            // state meanwhile.
            lock.unlock();
            next->key_counts = s->key_counts;
            next->key_partition_counts = s->key_partition_counts;
            next->add_chunk_counts(*sealed);
            publish(std::move(next));
        }
    }
    recount_bytes();
}

// Stores a fresh total instead of adjusting the old one: the bytes noted for each sealed chunk,
// the open chunk's present estimate and 24 bytes per id the pool has issued. It runs with
// append_mu_ held, since a concurrent append's update would otherwise be overwritten. The chunk
// and pool locks are taken one after the other, not nested.
void HotStore::recount_bytes() {
    const std::shared_ptr<const HotStoreState> s = snapshot();
    std::uint64_t total = 0;
    for (const auto& c : s->sealed) total = base::saturating_add(total, c->bytes);
    {
        std::shared_lock chunk_lock(s->open->lock);
        total = base::saturating_add(total, s->open->chunk.estimated_bytes());
    }
    {
        std::shared_lock pool_lock(pool_mu_);
        total = base::saturating_add(total, 24 * static_cast<std::uint64_t>(pool_.ids_issued()));
    }
    used_bytes_.store(total, std::memory_order_release);
}

// Indexes a chunk's columns from scratch, numbering rows from offset 0, under the exclusive pool
// lock for the whole pass. If the key column raises a DbError both indexes stay empty; if only the
// partition column does, the key index is still filled.
void HotStore::index_chunk_rows(const ChunkColumns& columns, KeyRows& key_rows,
                                std::optional<KeyPartitionRows>& pairs) {
    std::unique_lock pool_lock(pool_mu_);
    if (key_column_ >= columns.size()) return;
    std::optional<HotKeyColumn> key;
    try {
        key.emplace(HotKeyColumn::from_column(*columns[key_column_], hash_));
    } catch (const DbError&) {
        return;
    }
    std::optional<HotKeyColumn> partition;
    if (pairs && partition_column_ && *partition_column_ < columns.size()) {
        try {
            partition.emplace(HotKeyColumn::from_column(*columns[*partition_column_], hash_));
        } catch (const DbError&) {
        }
    }
    const std::size_t n = columns[key_column_]->len();
    // link() throws for an offset that add_rows has not covered and for one that does not ascend,
    // so the room is made first and the loop runs upwards. A key at offsets 0 and 2 ends with
    // newest 2, count 2 and a link from 2 back to 0.
    key_rows.add_rows(static_cast<std::uint32_t>(n));
    if (partition) pairs->add_rows(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const HotKey k = key->key_at(i, pool_);
        key_rows.link(key_rows.entry(k), static_cast<std::uint32_t>(i));
        if (partition) {
            pairs->link(pairs->entry(HotKeyPair{k, partition->key_at(i, pool_)}), static_cast<std::uint32_t>(i));
        }
    }
}

// Builds a chunk from rows [cut, rows) of the given columns. With base 1000, 500 rows and a cut of
// 200 the result has base 1200 and 300 rows; the row at offset 250 moves to offset 50 and keeps
// its position 1250. Because offsets shift, the old index cannot be reused and is rebuilt.
std::pair<HotChunk, std::uint64_t> HotStore::trimmed(const ChunkColumns& columns, std::uint64_t base_row,
                                                     std::uint64_t rows, std::uint64_t cut) {
    HotChunk out{ChunkColumns{}, KeyRows(0, hash_), std::nullopt, base_row + cut, rows - cut};
    out.columns.reserve(columns.size());
    for (const auto& c : columns) out.columns.push_back(std::make_shared<types::ColumnArray>(c->slice(cut, rows)));
    if (partition_column_) out.key_partition_rows.emplace(0, hash_);
    index_chunk_rows(out.columns, out.key_rows, out.key_partition_rows);
    // Measured before the return statement moves `out` away.
    const std::uint64_t bytes = out.estimated_bytes();
    return {std::move(out), bytes};
}

// Drops up to `rows` of the oldest rows and returns how many went, which is less than asked when
// fewer are resident. The next state is assembled beside the current one, and chunks that change
// are replaced rather than edited, so holders of the old state keep their rows.
std::uint64_t HotStore::reclaim_prefix(std::uint64_t rows) {
    if (rows == 0) return 0;
    std::lock_guard append(append_mu_);
    const std::uint64_t resident = resident_rows();
    if (resident == 0) return 0;
    const std::uint64_t k = std::min(resident, rows);
    const std::shared_ptr<const HotStoreState> s = snapshot();
    // The first position that stays. With first_row 1000 and 200 rows to drop it is 1200: a sealed
    // chunk covering 1000 to 1099 goes, one covering 1100 to 1399 is cut at offset 100, and one
    // starting at 1400 is shared unchanged.
    const std::uint64_t w = s->first_row + k;

    auto next = std::make_shared<HotStoreState>(hash_);
    // Copied, not moved, because readers may still be using the counts of `s`.
    next->key_counts = s->key_counts;
    next->key_partition_counts = s->key_partition_counts;
    for (const auto& chunk : s->sealed) {
        const std::uint64_t end = chunk->base_row + chunk->rows;
        if (end <= w) {
            next->subtract_chunk_counts(*chunk, std::nullopt);
        } else if (chunk->base_row < w) {
            const std::uint64_t cut = w - chunk->base_row;
            next->subtract_chunk_counts(*chunk, static_cast<std::uint32_t>(cut));
            auto [t, bytes] = trimmed(chunk->columns, chunk->base_row, chunk->rows, cut);
            std::shared_ptr<const KeyPartitionRows> pairs;
            if (t.key_partition_rows) pairs = std::make_shared<const KeyPartitionRows>(std::move(*t.key_partition_rows));
            next->sealed.push_back(std::make_shared<const SealedHotChunk>(
                SealedHotChunk{std::move(t.columns), std::make_shared<const KeyRows>(std::move(t.key_rows)),
                               std::move(pairs), t.base_row, bytes, static_cast<std::uint32_t>(t.rows)}));
        } else {
            next->sealed.push_back(chunk);
        }
    }
    // A key whose sealed rows are all gone would otherwise keep an entry with a count of zero.
    hs_drop_zero_counts(next->key_counts);
    hs_drop_zero_counts(next->key_partition_counts);

    {
        // A shared lock is enough, as append_mu_ keeps appends out. The open chunk is trimmed into
        // a new one, replaced by an empty one that starts where it ended so later positions
        // continue, or, if the cut does not reach into it, shared by both states.
        std::shared_lock chunk_lock(s->open->lock);
        const HotChunk& open = s->open->chunk;
        if (open.base_row < w && open.rows > 0) {
            if (w < open.base_row + open.rows) {
                HotChunk c = trimmed(open.columns, open.base_row, open.rows, w - open.base_row).first;
                next->open = std::make_shared<OpenHotChunk>(std::move(c));
            } else {
                next->open = std::make_shared<OpenHotChunk>(new_chunk(open.base_row + open.rows));
            }
        } else {
            next->open = s->open;
        }
    }
    next->first_row = w;
    publish(next);
    resident_rows_.fetch_sub(k, std::memory_order_acq_rel);

    // Gathers the pool ids that the remaining indexes refer to; the pool is then told to retain
    // just these. The open chunk has to be included, or keys found only there would be missing
    // from the set. No append can index new keys in between, since append_mu_ is still held.
    std::unordered_set<std::uint32_t> keep;
    for (const auto& chunk : next->sealed) {
        collect_pool_ids(*chunk->key_rows, chunk->key_partition_rows.get(), keep);
    }
    {
        std::shared_lock chunk_lock(next->open->lock);
        const HotChunk& open = next->open->chunk;
        collect_pool_ids(open.key_rows, open.key_partition_rows ? &*open.key_partition_rows : nullptr, keep);
        std::unique_lock pool_lock(pool_mu_);
        pool_.retain_ids(keep);
    }
    recount_bytes();
    return k;
}

// The flag is an atomic outside coverage_mu_, so it is reset separately from the names; either one
// left set would still report coverage.
void HotStore::clear_coverage() {
    all_partitions_covered_.store(false, std::memory_order_release);
    std::unique_lock lock(coverage_mu_);
    covered_partitions_.clear();
}

void HotStore::mark_partition_covered(std::string name) {
    std::unique_lock lock(coverage_mu_);
    covered_partitions_.insert(std::move(name));
}

void HotStore::mark_all_covered() { all_partitions_covered_.store(true, std::memory_order_release); }

// The flag answers for every partition, including an absent name, without taking the lock.
// Otherwise an absent name is not covered, and a given name must be in the set.
bool HotStore::covers_partition(const std::optional<std::string>& name) const {
    if (all_partitions_covered_.load(std::memory_order_acquire)) return true;
    if (!name) return false;
    std::shared_lock lock(coverage_mu_);
    if (covered_partitions_.empty()) return false;
    return covered_partitions_.contains(*name);
}

HotCoverage HotStore::coverage_snapshot() const {
    HotCoverage out{PartitionNameSet(0, hash_.bytes_hash()), false};
    std::shared_lock lock(coverage_mu_);
    out.partitions = covered_partitions_;
    out.all_partitions = all_partitions_covered_.load(std::memory_order_acquire);
    return out;
}

void HotStore::restore_coverage(HotCoverage coverage) {
    all_partitions_covered_.store(coverage.all_partitions, std::memory_order_release);
    std::unique_lock lock(coverage_mu_);
    // The replaced names end up in the parameter, which is destroyed after the lock has been
    // released.
    covered_partitions_.swap(coverage.partitions);
}

}  // namespace korvel::storage::hot_store
