/*
 * Splits both inputs of an inner join into partition files by a hash of the join key, then joins
 * file pairs of the same number one by one. `spill_join` drains the build input, then the probe
 * input, through `JsPartitioner`, and hands the pairs to a `SpilledJoin`. Its `next_batch` pulls
 * results: `load_chunk` builds a hash table from as many build row groups as fit, and one of the
 * two probe loops reads the whole probe file against it. All progress sits in `Current`, so a
 * probe loop can stop at a full output batch and resume on the next call.
 */
#include "sql/execution/operators/join_spill.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/saturating.h"
#include "common/hash_seed.h"
#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "common/siphash.h"
#include "sql/execution/join/join_residual.h"
#include "types/plain_traits.h"

namespace korvel::sql::execution::join_spill {

using eval::ScalarKey;
using join_hashtable::BuildPosition;
using join_hashtable::JoinHashTable;
using join_hashtable::KeySideRule;
using storage::spill::SpillFile;
using storage::spill::SpillWriter;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

namespace {

using Kind = ScalarKey::Kind;

// Feeds the low `bytes` bytes of `v` (at most 8), lowest first, so the hash input does not depend
// on the machine's byte order.
void js_write_le(common::siphash::SipHasher13& h, std::uint64_t v, std::size_t bytes) {
    std::uint8_t b[8];
    for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.write(b, bytes);
}

// The hash bytes of the value a key turns back into (`ScalarKey::to_scalar`): its variant number, a
// presence word, then the value, without building the value.
void js_hash_key(common::siphash::SipHasher13& h, const ScalarKey& k) {
    // The variant number is the type tag less one. It goes in first, so equal bits under different
    // types feed different input.
    const auto variant = [&](DataType t) { h.write_u64(types::data_type_tag(t) - 1u); };
    switch (k.kind) {
        case Kind::Bool:
            variant(DataType::Bool);
            h.write_u64(1);
            js_write_le(h, k.bits != 0 ? 1 : 0, 1);
            return;
        case Kind::Int64: variant(DataType::Int64); break;
        case Kind::UInt64: variant(DataType::UInt64); break;
        case Kind::Float: variant(DataType::Float64); break;
        case Kind::Time: variant(DataType::Time); break;
        case Kind::Timestamp: variant(DataType::Timestamp); break;
        case Kind::Date:
            variant(DataType::Date);
            h.write_u64(1);
            js_write_le(h, k.bits, 4);
            return;
        case Kind::Text:
            variant(DataType::VarChar);
            h.write_u64(1);
            h.write(k.bytes.data(), k.bytes.size());
            // The closing byte marks where a text ends: without it the keys ("ab", "c") and ("a",
            // "bc") would differ only by where the next variant number falls.
            h.write_u8(0xFF);
            return;
        case Kind::Blob:
            variant(DataType::Blob);
            h.write_u64(1);
            // A blob may hold any byte, so its length goes in front instead of a closing byte.
            h.write_u64(k.bytes.size());
            h.write(k.bytes.data(), k.bytes.size());
            return;
        case Kind::Vector:
            variant(DataType::Vector);
            // Each element holds the bits of a double and is hashed as a 4-byte float. Equal
            // elements narrow to equal floats, so equal vectors still meet in one partition.
            for (std::uint64_t e : k.elements) {
                double d;
                std::memcpy(&d, &e, sizeof d);
                const float f = static_cast<float>(d);
                std::uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                js_write_le(h, bits, 4);
            }
            return;
    }
    // Reached by the kinds that left the switch with `break`; they share the layout of a presence
    // word and eight value bytes.
    h.write_u64(1);
    js_write_le(h, k.bits, 8);
}

// True for the kinds whose whole value lies in `bits`. Text, blob and vector keys carry theirs in
// `bytes` or `elements` and need the full hasher.
bool js_fixed_kind(Kind k) { return k != Kind::Text && k != Kind::Blob && k != Kind::Vector; }

// One fixed-width key hashes as its bits alone, as the batch loop below reads them from the column.
std::uint64_t js_partition_of_fixed(Kind kind, std::uint64_t bits, std::uint64_t partitions) {
    // Both inputs must be split under the same seed and the same kind numbering, or matching rows
    // would land in files of different numbers. The mask picks a partition only because
    // `partitions` is a power of two: with 8 of them it keeps the low three bits, 0 to 7.
    const common::HashSeed& seed = common::process_hash_seed();
    return common::siphash::siphash13_u64(bits, seed.k2 ^ (static_cast<std::uint64_t>(kind) + 1), seed.k3) &
           (partitions - 1);
}

// The one place that decides between the two hash forms for keys already in `ScalarKey` form. A
// single fixed-width key has to take the short form here, because `JsPartitioner::add` uses that
// form when it reads a column directly, and the other input may arrive row by row.
std::uint64_t js_partition_of_keys(std::span<const ScalarKey> keys, std::uint64_t partitions) {
    if (keys.size() == 1 && js_fixed_kind(keys[0].kind)) {
        return js_partition_of_fixed(keys[0].kind, keys[0].bits, partitions);
    }
    const common::HashSeed& seed = common::process_hash_seed();
    common::siphash::SipHasher13 h(seed.k2, seed.k3);
    // The number of keys is part of the input, ahead of the keys themselves.
    h.write_u64(keys.size());
    for (const ScalarKey& k : keys) js_hash_key(h, k);
    return h.finish() & (partitions - 1);
}

// Rows and bytes held back across all partitions before the partition files get them (beyond one row
// group each), and the most row groups one append carries: the file writer encodes the groups of one
// append side by side. The bytes bound keeps wide rows from holding much memory outside the pool.
constexpr std::uint64_t kJsPendingRows = 262144;
constexpr std::uint64_t kJsPendingBytes = 16ull << 20;
constexpr std::uint64_t kJsMaxGroupsPerAppend = 4;

// How many row groups a partition gathers before it is flushed, from 1 to 4. With 16 partitions,
// groups of 4096 rows and 100-byte rows, `per_partition` is 65536; the row bound gives 4, the byte
// bound 167772 / 65536 = 2, so the answer is 2. With 64 partitions the byte bound gives 0 and the
// clamp raises it to 1. `group_rows` must not be zero, which the constructor of `JsPartitioner`
// ensures.
std::uint64_t js_groups_per_append(std::uint64_t partitions, std::uint64_t group_rows, std::uint64_t row_bytes) {
    const std::uint64_t per_partition = std::max<std::uint64_t>(1, partitions) * group_rows;
    const std::uint64_t by_rows = kJsPendingRows / per_partition;
    const std::uint64_t by_bytes = kJsPendingBytes / std::max<std::uint64_t>(1, row_bytes) / per_partition;
    return std::clamp<std::uint64_t>(std::min(by_rows, by_bytes), 1, kJsMaxGroupsPerAppend);
}

// The rows of one input on their way to the partition files. Each partition gathers its rows until a
// whole row group is there: a spill file cuts every append into row groups of its own.
struct JsPartitioner {
    // `side` and `place` are references to the caller's objects, which must outlive the
    // partitioner.
    const SpillSide& side;
    std::uint64_t partitions;
    std::uint64_t group_rows;
    // Always a multiple of `group_rows`, so each flush but a partition's last hands over whole row
    // groups.
    std::uint64_t flush_rows;
    const storage::spill::SpillPlace& place;
    std::vector<std::optional<SpillWriter>> writers;
    std::vector<std::vector<ColumnArray>> pending;
    std::vector<std::uint64_t> pending_rows;
    // Row numbers of the batch in `add`, by partition. They mean nothing once that batch is gone;
    // the vectors stay only to reuse their capacity.
    std::vector<std::vector<std::uint32_t>> rows_of;
    std::vector<ScalarKey> scratch;
    bool sized = false;  // `flush_rows` is fixed by the first rows' width

    JsPartitioner(const SpillSide& s, std::uint64_t p, std::uint64_t spill_batch_rows,
                  const storage::spill::SpillPlace& pl)
        : side(s),
          partitions(p),
          group_rows(std::max<std::uint64_t>(spill_batch_rows, 1)),
          flush_rows(group_rows),
          place(pl),
          writers(p),
          pending(p),
          pending_rows(p, 0),
          rows_of(p) {}

    // Writes what partition `p` has pending, whole groups or not, so before the input ends it may
    // be called only at `flush_rows`. The writer is created by the first flush: a partition that
    // never gets a row has no writer and hence no file.
    void flush(std::uint64_t p) {
        if (pending_rows[p] == 0) return;
        RecordBatch part = RecordBatch::try_new(side.schema, std::move(pending[p]));
        // Brings the moved-from vector back to a known empty state, which `add` takes as the sign
        // to set up new arrays.
        pending[p].clear();
        pending_rows[p] = 0;
        if (!writers[p]) writers[p].emplace(SpillWriter::create(place, side.schema, group_rows));
        writers[p]->append_batch(part);
    }

    // Rows with a NULL (or unmatchable) key go nowhere: an inner join never matches them.
    void add(const RecordBatch& batch) {
        for (auto& r : rows_of) r.clear();
        const std::size_t n = batch.num_rows();
        // The first batch with rows sets the width estimate, its column bytes divided by its rows.
        // This comes before any row is pending, so the threshold never changes under a half-filled
        // partition.
        if (!sized && n > 0) {
            std::uint64_t bytes = 0;
            for (const ColumnArray& c : batch.columns()) bytes = base::saturating_add(bytes, c.memory_size());
            flush_rows = group_rows * js_groups_per_append(partitions, group_rows, bytes / n);
            sized = true;
        }
        // One plain fixed-width key column is read from its buffer; every other key row by row.
        bool typed = false;
        // The direct path needs a plain key rule, since it takes the column's values as they
        // stand; any other rule has to go through `row_key_into`.
        if (side.keys.size() == 1 && side.keys[0] < batch.columns().size() && join_hashtable::rule_at(side.rules, 0).plain()) {
            const ColumnArray& column = batch.columns()[side.keys[0]].materialized();
            types::visit_column(
                [&]<class A>(const A& a) {
                    // For a column of another array type the visitor does nothing, `typed` stays
                    // false and the row loop below does the work.
                    if constexpr (types::kIsFixedArray<A>) {
                        constexpr DataType D = A::kType;
                        // Asked once for the column, so one without NULLs skips the test on each
                        // row.
                        const bool any_null = a.nulls.any_set();
                        for (std::size_t r = 0; r < n; ++r) {
                            if (any_null && a.nulls.is_set(r)) continue;
                            const auto v = a.values[r];
                            rows_of[js_partition_of_fixed(eval::element_key_kind<D>(v), eval::element_key_bits<D>(v),
                                                          partitions)]
                                .push_back(static_cast<std::uint32_t>(r));
                        }
                        typed = true;
                    }
                },
                column);
        }
        for (std::size_t r = 0; !typed && r < n; ++r) {
            // False means that the row has no usable key; it is then left out of every partition.
            if (!join_hashtable::row_key_into(batch, r, side.keys, side.rules, scratch)) continue;
            rows_of[js_partition_of_keys(scratch, partitions)].push_back(static_cast<std::uint32_t>(r));
        }
        // Columns are matched to the schema by position. A batch may bring more than the schema
        // names, and the surplus is not written; one with fewer would be read past its end below.
        if (batch.columns().size() < side.schema.columns.size()) {
            throw common::InternalFault("output column missing from join input");
        }
        for (std::uint64_t p = 0; p < partitions; ++p) {
            std::span<const std::uint32_t> rows(rows_of[p]);
            // Appends of whole row groups only: a remainder appended would become a short group of its own.
            while (!rows.empty()) {
                if (pending[p].empty()) pending[p] = types::Schema::empty_arrays(side.schema.columns);
                // Fills the partition up to the threshold and no further. With `flush_rows` 8192,
                // 8000 rows pending and 500 new ones, 192 are taken, the flush follows, and the
                // other 308 start the next round. The difference is never zero, because a
                // partition that reaches the threshold is flushed at once.
                const std::size_t take = std::min<std::uint64_t>(rows.size(), flush_rows - pending_rows[p]);
                for (std::size_t c = 0; c < side.schema.columns.size(); ++c) {
                    batch.columns()[c].gather_into(pending[p][c], rows.first(take));
                }
                pending_rows[p] += take;
                rows = rows.subspan(take);
                if (pending_rows[p] >= flush_rows) flush(p);
            }
        }
    }
};

}  // namespace

std::uint64_t partition_count(std::uint64_t join_spill_partitions) {
    // 0 and 1 give 2, 5 gives 8, and 8 stays 8. Doubling stops at 2^62: for a request above 2^63,
    // `p` would otherwise wrap to zero and the loop would never end.
    std::uint64_t p = 2;
    while (p < join_spill_partitions && p < (std::uint64_t{1} << 62)) p *= 2;
    return p;
}

// Ends in the same `js_partition_of_keys` as the rows do, so the answer names the file that
// `partition_input` puts such a row in.
std::uint64_t partition_of(std::span<const ScalarValue> key, std::span<const KeySideRule> rules,
                           std::uint64_t partitions) {
    std::vector<ScalarKey> keys;
    keys.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::optional<ScalarKey> k = join_hashtable::key_from_scalar(key[i], join_hashtable::rule_at(rules, i));
        // Rows without a key form are dropped while partitioning, so there is no partition number
        // to give for one.
        if (!k) throw common::InternalFault("a join key without a partition");
        keys.push_back(std::move(*k));
    }
    return js_partition_of_keys(keys, partitions);
}

std::vector<std::optional<SpillFile>> partition_input(std::vector<RecordBatch> read, operators::Operator* child,
                                                      const SpillSide& side, std::uint64_t partitions,
                                                      std::uint64_t spill_batch_rows,
                                                      const storage::spill::SpillPlace& place) {
    // `child` may be null, in which case `read` is the whole input.
    JsPartitioner parts(side, partitions, spill_batch_rows, place);
    for (std::size_t i = 0; i < read.size(); ++i) {
        parts.add(read[i]);
        RecordBatch written = std::move(read[i]);  // its memory goes back as soon as it is partitioned
    }
    if (child != nullptr) {
        while (std::optional<RecordBatch> b = child->next_batch()) {
            common::query_cancel::check_current();
            parts.add(*b);
        }
    }
    std::vector<std::optional<SpillFile>> files(partitions);
    for (std::uint64_t p = 0; p < partitions; ++p) {
        // The rows left below the threshold go out now, as the file's last and possibly short row
        // group. This has to come before the writer is tested, since for a small partition it is
        // this flush that creates the writer.
        parts.flush(p);
        if (!parts.writers[p]) continue;
        files[p].emplace(parts.writers[p]->finish());
        parts.writers[p].reset();
    }
    return files;
}

// The pair being joined: its files and readers, the current chunk of its build file, the probe row group
// being read, and the probe row (row-wise) or the batch's pairs (batch-wise) in progress.
struct SpilledJoin::Current {
    Current(SpillPair p, storage::segment::SegmentReader reader)
        : pair(std::move(p)), build_reader(std::move(reader)) {}

    // Declared first and so destroyed last: the readers are gone before the files they read.
    SpillPair pair;
    storage::segment::SegmentReader build_reader;
    // The next row group to read from the build file. It keeps counting across chunks, so each
    // build row falls into exactly one chunk.
    std::size_t build_group = 0;
    std::optional<RecordBatch> put_back;  // the row group that opens the next chunk
    std::optional<JoinHashTable> chunk;
    std::optional<storage::segment::SegmentReader> probe_reader;
    std::size_t probe_group = 0;
    std::optional<RecordBatch> probe_batch;
    // The next row to take from `probe_batch`, not the one whose candidates are being judged; that
    // one lives on in `probe_values`.
    std::size_t probe_row = 0;
    std::vector<ScalarValue> probe_values;
    std::vector<BuildPosition> candidates;
    std::size_t candidate = 0;
    // Row-wise, the candidates from `window_first` on judged together: their build values and whether
    // each joins the probe row.
    std::size_t window_first = 0;
    std::vector<std::vector<ScalarValue>> window_values;
    std::vector<std::uint8_t> window_joins;
    // Batch-wise, the batch's pairs column-wise: probe rows, build rows within their batch, and that batch
    // (filled only while the chunk holds more than one batch).
    std::vector<std::uint32_t> pair_probe;
    // Runs parallel to `pair_probe`: entry i of both describes one output row.
    std::vector<std::uint32_t> pair_build;
    std::vector<std::uint32_t> pair_build_batch;
    std::size_t pair_cursor = 0;
    // For each row of the probe batch, the first build row with its key, or `kNoRow`.
    std::vector<JoinHashTable::RowId> heads;
    std::vector<ScalarKey> scratch;
};

SpilledJoin::SpilledJoin(Options options, std::deque<SpillPair> pairs)
    : o_(std::move(options)), pairs_(std::move(pairs)) {
    // Without a pool there is no reservation, and `chunk_limit` alone decides where a chunk ends.
    if (o_.pool != nullptr) reservation_.emplace("join", std::max<std::uint64_t>(o_.chunk_limit, 1), *o_.pool);
}

SpilledJoin::~SpilledJoin() = default;

// Builds the next chunk's table and rewinds the probe side to its start. Returns false once the
// build file is used up, which tells `next_batch` that the pair is finished.
bool SpilledJoin::load_chunk() {
    Current& cur = *current_;
    // The last chunk's table is gone before this one is counted.
    cur.chunk.reset();
    if (reservation_) reservation_->release();
    if (!cur.put_back && cur.build_group >= cur.build_reader.row_group_count()) return false;
    JoinHashTable table(o_.build.keys, o_.build.rules);
    std::uint64_t total = 0;
    while (cur.put_back || cur.build_group < cur.build_reader.row_group_count()) {
        common::query_cancel::check_current();
        // A group put back by the last chunk goes first. It was already read and counted in
        // `build_group`, so without it those rows would be lost.
        RecordBatch group = cur.put_back ? std::move(*cur.put_back) : cur.build_reader.read_all_columns(cur.build_group++);
        cur.put_back.reset();
        total = base::saturating_add(total, join_hashtable::build_charge(group));
        // The larger of the summed row group charges and the table's own figure, so neither can
        // understate what the chunk holds.
        const std::uint64_t held = std::max(total, table.held_bytes_after(group));
        // A refused first row group is still taken: a chunk of one is the least the join can work with.
        const bool granted = held <= o_.chunk_limit && (!reservation_ || reservation_->try_resize_within(held));
        // With a limit of 100 and two groups that bring `held` to 60 and then 120, the second is
        // put back and opens the next chunk. A lone group of 150 is accepted, as the table is
        // still empty; refusing it would leave the join unable to advance.
        if (table.row_count() > 0 && !granted) {
            cur.put_back.emplace(std::move(group));
            break;
        }
        common::profile::record_current_peak_memory(total);
        table.append_batch(std::move(group));
    }
    table.reset_matched();
    // If this leaves one batch, `probe_batch_wise` can use row ids directly as row numbers and
    // needs no batch numbers.
    if (o_.fast_path) table.coalesce_batches();
    cur.chunk.emplace(std::move(table));
    // Each chunk needs a full pass over the probe file, since a probe row may match build rows in
    // several chunks. No pair comes out twice, because the chunks share no build row.
    cur.probe_reader.emplace(cur.pair.probe.open_reader());
    cur.probe_group = 0;
    cur.probe_batch.reset();
    cur.probe_row = 0;
    cur.candidates.clear();
    cur.candidate = 0;
    cur.window_first = 0;
    cur.window_values.clear();
    cur.pair_probe.clear();
    cur.pair_build.clear();
    cur.pair_build_batch.clear();
    cur.pair_cursor = 0;
    return true;
}

// Each turn of the loop does the first step that applies: judge a candidate of the current probe
// row, look up the next probe row, read the next probe row group, or end the chunk. It may return
// after any output row, so everything it needs to go on is kept in `Current`.
void SpilledJoin::probe_row_wise(std::vector<ColumnArray>& out, std::size_t& rows) {
    Current& cur = *current_;
    JoinHashTable& chunk = *cur.chunk;
    const std::size_t left_count = o_.left_schema.columns.size();
    while (rows < o_.out_rows) {
        if (cur.candidate < cur.candidates.size()) {
            // A new probe row starts with an empty window, so its first candidate lands here as
            // well. 2500 candidates are judged as 0 to 1023, 1024 to 2047 and 2048 to 2499.
            if (cur.candidate >= cur.window_first + cur.window_values.size()) {
                // The next candidates of the probe row, judged as one batch when there are enough of them;
                // a window keeps a key met by very many build rows from holding all their values at once.
                constexpr std::size_t kWindow = 1024;
                cur.window_first = cur.candidate;
                cur.window_values.clear();
                const std::size_t end = std::min(cur.candidates.size(), cur.candidate + kWindow);
                for (std::size_t i = cur.candidate; i < end; ++i) {
                    const BuildPosition p = cur.candidates[i];
                    cur.window_values.push_back(chunk.row_values(p, chunk.batches()[p.batch].columns().size()));
                }
                cur.window_joins = join_residual::eval_pairs(o_.condition, cur.window_values, cur.probe_values,
                                                             o_.build_left, left_count, o_.joined_schema);
            }
            // Turns the candidate's number into its place in the window: candidate 1030 in the
            // window that starts at 1024 is entry 6. The candidate is consumed whether it joins or
            // not.
            const std::size_t at = cur.candidate++ - cur.window_first;
            if (cur.window_joins[at] == 0) continue;
            const std::vector<ScalarValue>& build_values = cur.window_values[at];
            // Output columns are always left then right, whichever side the table was built from.
            const std::vector<ScalarValue>& lv = o_.build_left ? build_values : cur.probe_values;
            const std::vector<ScalarValue>& rv = o_.build_left ? cur.probe_values : build_values;
            if (lv.size() + rv.size() > out.size()) throw common::InternalFault("join output column missing");
            for (std::size_t c = 0; c < lv.size(); ++c) out[c].push_scalar(lv[c]);
            for (std::size_t c = 0; c < rv.size(); ++c) out[lv.size() + c].push_scalar(rv[c]);
            ++rows;
            continue;
        }
        if (cur.probe_batch && cur.probe_row < cur.probe_batch->num_rows()) {
            const RecordBatch& b = *cur.probe_batch;
            cur.probe_values.clear();
            for (const ColumnArray& c : b.columns()) cur.probe_values.push_back(c.scalar(cur.probe_row));
            ++cur.probe_row;
            std::vector<ScalarValue> keys;
            keys.reserve(o_.probe.keys.size());
            for (std::size_t k : o_.probe.keys) {
                // A key column the probe batch does not have is looked up as NULL.
                keys.push_back(k < cur.probe_values.size() ? cur.probe_values[k] : ScalarValue::null(DataType::Int64));
            }
            cur.candidates = chunk.lookup(keys, o_.probe.rules);
            cur.candidate = 0;
            cur.window_first = 0;
            cur.window_values.clear();
            continue;
        }
        if (!cur.probe_reader) throw common::InternalFault("join probe reader missing");
        if (cur.probe_group < cur.probe_reader->row_group_count()) {
            cur.probe_batch.emplace(cur.probe_reader->read_all_columns(cur.probe_group++));
            cur.probe_row = 0;
            continue;
        }
        // The probe file is read through. The missing chunk is the signal for `next_batch` to call
        // `load_chunk` again.
        cur.chunk.reset();
        cur.probe_reader.reset();
        return;
    }
}

// Joins on the key alone and never looks at `condition`, so it may run only under `fast_path`. It
// collects all pairs of one probe row group, then copies them out column by column, possibly over
// several calls.
void SpilledJoin::probe_batch_wise(std::vector<ColumnArray>& out, std::size_t& rows) {
    Current& cur = *current_;
    JoinHashTable& chunk = *cur.chunk;
    const std::size_t nl = o_.left_schema.columns.size();
    while (rows < o_.out_rows) {
        if (cur.pair_cursor < cur.pair_probe.size()) {
            const std::size_t s = cur.pair_cursor;
            // One run of pairs from one build batch, at most what the output batch still takes.
            std::size_t e = std::min<std::size_t>(cur.pair_probe.size(), s + (o_.out_rows - rows));
            // Stays 0 when no batch numbers were recorded, as the chunk then has a single batch.
            std::uint32_t b = 0;
            if (!cur.pair_build_batch.empty()) {
                // One gather can read from one build batch only, so the run ends where the batch
                // number changes: pairs from batches 0, 0, 1, 1 go out as two runs of two.
                b = cur.pair_build_batch[s];
                std::size_t t = s;
                while (t < e && cur.pair_build_batch[t] == b) ++t;
                e = t;
            }
            const std::span<const std::uint32_t> build_rows(cur.pair_build.data() + s, e - s);
            const std::span<const std::uint32_t> probe_rows(cur.pair_probe.data() + s, e - s);
            const RecordBatch& build = chunk.batches()[b];
            const RecordBatch& probe = *cur.probe_batch;
            const RecordBatch& left = o_.build_left ? build : probe;
            const RecordBatch& right = o_.build_left ? probe : build;
            const std::span<const std::uint32_t> left_rows = o_.build_left ? build_rows : probe_rows;
            const std::span<const std::uint32_t> right_rows = o_.build_left ? probe_rows : build_rows;
            if (left.columns().size() < nl || right.columns().size() < out.size() - nl) {
                throw common::InternalFault("join output column missing");
            }
            for (std::size_t c = 0; c < nl; ++c) left.columns()[c].gather_into(out[c], left_rows);
            for (std::size_t c = nl; c < out.size(); ++c) right.columns()[c - nl].gather_into(out[c], right_rows);
            rows += e - s;
            cur.pair_cursor = e;
            continue;
        }
        if (!cur.probe_reader) throw common::InternalFault("join probe reader missing");
        // The pair lists hold row numbers of `probe_batch`, so the batch may be replaced only
        // here, after the cursor has passed the last pair.
        if (cur.probe_group < cur.probe_reader->row_group_count()) {
            cur.probe_batch.emplace(cur.probe_reader->read_all_columns(cur.probe_group++));
            const RecordBatch& pb = *cur.probe_batch;
            cur.pair_probe.clear();
            cur.pair_build.clear();
            cur.pair_build_batch.clear();
            cur.pair_cursor = 0;
            const bool one_batch = chunk.batches().size() <= 1;
            const auto add = [&](std::uint32_t row, JoinHashTable::RowId head) {
                // Follows the chain of build rows with the same key, so a probe row that meets
                // three of them adds three pairs.
                for (JoinHashTable::RowId g = head; g != JoinHashTable::kNoRow; g = chunk.next_row(g)) {
                    cur.pair_probe.push_back(row);
                    if (one_batch) {
                        cur.pair_build.push_back(g);
                    } else {
                        const BuildPosition p = chunk.position_of(g);
                        cur.pair_build.push_back(static_cast<std::uint32_t>(p.row));
                        cur.pair_build_batch.push_back(static_cast<std::uint32_t>(p.batch));
                    }
                }
            };
            const std::vector<std::size_t>& keys = o_.probe.keys;
            // With one fixed-width key the table looks up the whole column in one call; otherwise
            // each row's key is formed and looked up on its own.
            if (chunk.single_fixed_key() && keys.size() == 1 && keys[0] < pb.columns().size()) {
                chunk.first_rows_of_column(pb.columns()[keys[0]], cur.heads);
                for (std::size_t i = 0; i < pb.num_rows(); ++i) {
                    if (cur.heads[i] != JoinHashTable::kNoRow) add(static_cast<std::uint32_t>(i), cur.heads[i]);
                }
            } else {
                for (std::size_t i = 0; i < pb.num_rows(); ++i) {
                    if (!join_hashtable::row_key_into(pb, i, keys, o_.probe.rules, cur.scratch)) continue;
                    const JoinHashTable::RowId head = chunk.first_row(cur.scratch);
                    if (head != JoinHashTable::kNoRow) add(static_cast<std::uint32_t>(i), head);
                }
            }
            continue;
        }
        // As in the row-wise loop, dropping the chunk asks `next_batch` for the next one.
        cur.chunk.reset();
        cur.probe_reader.reset();
        return;
    }
}

// Fills one output batch across as many chunks and pairs as it takes, so a batch comes out short
// only when the pairs have run out. `out_rows` must be at least 1: with 0 the loop would not run,
// and the join would report its end at once.
std::optional<RecordBatch> SpilledJoin::next_batch() {
    std::vector<ColumnArray> out = types::Schema::arrays_with_capacity(o_.output_schema->columns, o_.out_rows);
    std::size_t rows = 0;
    while (rows < o_.out_rows) {
        if (!current_) {
            if (pairs_.empty()) break;
            SpillPair pair = std::move(pairs_.front());
            pairs_.pop_front();
            // Opened before `pair` is moved into `Current`, as the moved-from pair can no longer
            // be relied on.
            storage::segment::SegmentReader reader = pair.build.open_reader();
            current_ = std::make_unique<Current>(std::move(pair), std::move(reader));
        }
        // There is no chunk either for a new pair or after a probe loop has finished one; both
        // cases lead to the next part of the build file.
        if (!current_->chunk && !load_chunk()) {
            current_.reset();  // the pair is done: its files go
            continue;
        }
        if (o_.fast_path) {
            probe_batch_wise(out, rows);
        } else {
            probe_row_wise(out, rows);
        }
    }
    if (rows == 0) return std::nullopt;
    return RecordBatch::try_new(o_.output_schema, std::move(out));
}

std::unique_ptr<SpilledJoin> spill_join(std::vector<RecordBatch> build_batches, operators::Operator& build_child,
                                        operators::Operator& probe_child, SpilledJoin::Options options,
                                        std::uint64_t join_spill_partitions, std::uint64_t spill_batch_rows,
                                        const storage::spill::SpillPlace& place) {
    // Both inputs must be split by the same count, since files are paired by number alone.
    const std::uint64_t p = partition_count(join_spill_partitions);
    std::vector<std::optional<SpillFile>> build =
        partition_input(std::move(build_batches), &build_child, options.build, p, spill_batch_rows, place);
    std::vector<std::optional<SpillFile>> probe =
        partition_input({}, &probe_child, options.probe, p, spill_batch_rows, place);
    std::deque<SpillPair> pairs;
    for (std::uint64_t i = 0; i < p; ++i) {
        // A partition with rows of one side only joins nothing; its file goes with the optional.
        if (build[i] && probe[i]) pairs.push_back(SpillPair{std::move(*build[i]), std::move(*probe[i])});
    }
    // `options` is moved only now, because both partitioning calls above read their side from it
    // by reference.
    return std::make_unique<SpilledJoin>(std::move(options), std::move(pairs));
}

}  // namespace korvel::sql::execution::join_spill
