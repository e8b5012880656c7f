/*
 * Answers a lookup by key on a hot store: constants become index keys, each chunk's index yields
 * candidate rows, the remaining conditions filter them, and the survivors are gathered into one
 * batch. `read_hot_store` does this under the store's state lock and a shared lock on the open
 * chunk, whose rows are copied out before that lock is released, while sealed columns are shared
 * by pointer. Chunks are visited in read order, so joining their selections keeps the rows
 * ordered. Large reads without a limit spread over the pool. An empty batch means the key was
 * found but no row qualified, which differs from no result.
 */
#include "storage/hot_store/read.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <shared_mutex>

#include "base/error.h"
#include "common/exec_pool.h"
#include "types/column_views.h"
#include "types/plain_traits.h"

namespace korvel::storage::hot_store {

namespace {

// Candidate rows from which a read without a limit spreads over the pool.
constexpr std::uint64_t kHrParallelCandidates = 32768;
// Results up to this many rows stay views over the chunks.
constexpr std::uint64_t kHrViewRows = 512;

using Offsets = std::vector<std::uint32_t>;

// When a partition is set, lookups go to the index of (key, partition) pairs and do not fall back
// to the key alone.
struct HrKeys {
    HotKey key;
    std::optional<HotKey> partition;
};

// What one chunk contributed: the offsets it selected and, for the open chunk, copies of those rows.
struct HrSelection {
    bool open = false;
    const ChunkColumns* columns = nullptr;
    std::shared_ptr<const Offsets> offsets;
    // One array per projection entry, not per table column, so a column projected twice has two
    // copies and each can be moved out once.
    std::vector<types::ColumnArray> copied;
};

// `found` says the index knows the key, even if no row passed the conditions; `skipped` says the
// index was not asked because the chunk lies before the start position. The reader needs both to
// choose between an empty batch and no result.
struct HrChunkResult {
    bool found = false;
    bool skipped = false;
    Offsets offsets;  // selected, in read order
};

std::optional<HotRowList> hr_lookup(const HotChunkView& v, const HrKeys& keys) {
    return keys.partition ? v.rows_for_key_partition(keys.key, *keys.partition) : v.rows_for_key(keys.key);
}

// Turns a store-wide start into an offset inside the chunk that begins at `position`: for a chunk
// at 1000, a start of 1250 gives 250 and a start of 900 gives 0. The cap keeps the narrowing to 32
// bits from wrapping round to a small offset.
std::uint32_t hr_start_offset(std::uint64_t position, std::uint64_t from_position) {
    if (from_position <= position) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(from_position - position, 0xFFFFFFFFu));
}

bool hr_bad_lookup_value(const types::ScalarValue& v) {
    if (v.is_null()) return true;
    const types::DataType t = v.data_type();
    return (t == types::DataType::Float32 || t == types::DataType::Float64) && std::isnan(v.as_f64());
}

// The selected offsets of one chunk, walking the candidates at or above `start` in read order.
Offsets hr_select(const HotChunkView& v, const HotRowList& list, std::uint32_t start, const HotReadRequest& req,
                  const HotStore& store, bool with_partition, std::uint64_t budget) {
    Offsets out;
    // A zero budget has to leave here, because the newest-first walk checks the budget only after
    // adding a row and would return one.
    if (list.size() == 0 || list.newest() < start || budget == 0) return out;
    // The partition equality is dropped only when the lookup went through the pair index.
    // Otherwise nothing has enforced it yet, so it must stay among the predicates.
    const std::vector<HotPredicate> preds =
        compile_predicates(*v.columns, req.equality_conditions, req.comparison_conditions, store.key_column(),
                           with_partition ? store.partition_column() : std::nullopt);
    auto pass = [&](std::uint32_t o) {
        for (const HotPredicate& p : preds) {
            if (!p.matches(o)) return false;
        }
        return true;
    };
    if (req.newest_first) {
        // The links run newest first: the walk stops at the budget without visiting older rows.
        if (preds.empty()) out.reserve(std::min<std::uint64_t>(list.size(), budget));
        list.for_each_newest_first(start, [&](std::uint32_t o) {
            if (pass(o)) out.push_back(o);
            return out.size() < budget;
        });
        return out;
    }
    // This call knows no budget, so the surplus is cut off afterwards.
    list.ascending_from(start, out);
    if (preds.empty()) {
        if (out.size() > budget) out.resize(static_cast<std::size_t>(budget));
        return out;
    }
    // The survivors are packed to the front of the same vector, which works because `kept` never
    // passes `i`. With candidates 3, 7, 9, 12 of which 7 and 12 pass, a budget of 1 stops after 7
    // and leaves just that offset.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size() && kept < budget; ++i) {
        if (pass(out[i])) out[kept++] = out[i];
    }
    out.resize(kept);
    return out;
}

// Looks for the key in all chunks regardless of the start position, stopping at the first hit.
// `open_locked` must be true when the calling thread already holds the open chunk's lock: taking a
// shared lock twice on one thread is not allowed for standard mutexes and can block behind a
// waiting writer.
bool hr_present_anywhere(const HotStoreState& s, const HrKeys& keys, bool open_locked) {
    for (const auto& c : s.sealed) {
        if (contains_key(HotChunkView::of(*c), keys.key, keys.partition)) return true;
    }
    if (open_locked) return contains_key(HotChunkView::of(s.open->chunk), keys.key, keys.partition);
    std::shared_lock lock(s.open->lock);
    return contains_key(HotChunkView::of(s.open->chunk), keys.key, keys.partition);
}

types::RecordBatch hr_empty(const std::shared_ptr<const types::Schema>& schema) {
    return types::RecordBatch::try_new(schema, types::Schema::empty_arrays(schema->columns));
}

std::vector<types::ColumnArray> hr_take(const HotChunkView& v, const std::vector<std::size_t>& projection,
                                        const Offsets& offsets) {
    std::vector<types::ColumnArray> out;
    out.reserve(projection.size());
    for (std::size_t c : projection) out.push_back((*v.columns)[c]->take(offsets));
    return out;
}

// Copied rows are already dense, so a view over them selects all of them in order: n = 3 gives 0,
// 1, 2.
std::shared_ptr<const Offsets> hr_identity(std::size_t n) {
    auto rows = std::make_shared<Offsets>(n);
    std::iota(rows->begin(), rows->end(), 0u);
    return rows;
}

// The bytes the selected rows of a VARCHAR or BLOB column hold; 0 for other columns.
std::uint64_t hr_var_bytes(const types::ColumnArray& column, const Offsets& rows) {
    const types::VarData* data = nullptr;
    if (const auto* a = column.get_if<types::VarCharArray>()) data = &a->data;
    if (const auto* a = column.get_if<types::BlobArray>()) data = &a->data;
    if (!data || data->offsets.empty()) return 0;
    std::uint64_t total = 0;
    const std::size_t n = data->len();
    for (std::uint32_t r : rows) {
        // Offsets 0, 3, 3, 8 with rows 0 and 2 selected give 3 + 5 = 8 bytes. A row past the end
        // counts as empty, just as it does when `hr_gather_parallel` copies the bytes; the two
        // must agree, or the parts' byte ranges would no longer line up.
        if (r < n) total += data->offsets[r + 1] - data->offsets[r];
    }
    return total;
}

// Counts the whole byte buffer, which fits the open chunk's copies because they hold nothing but
// selected rows.
std::uint64_t hr_var_size(const types::ColumnArray& column) {
    if (const auto* a = column.get_if<types::VarCharArray>()) return a->data.bytes.size();
    if (const auto* a = column.get_if<types::BlobArray>()) return a->data.bytes.size();
    return 0;
}

// The present size is added because `reserve` takes a total and not an increment.
void hr_reserve_bytes(types::ColumnArray& column, std::uint64_t bytes) {
    if (auto* a = column.get_if<types::VarCharArray>()) a->data.bytes.reserve(a->data.bytes.size() + bytes);
    if (auto* a = column.get_if<types::BlobArray>()) a->data.bytes.reserve(a->data.bytes.size() + bytes);
}

// One chunk's part of a merged result: its columns, the selected offsets and the first output row.
struct HrPart {
    const ChunkColumns* columns = nullptr;
    const Offsets* offsets = nullptr;
    std::uint64_t start = 0;
};

// The parts' rows of every projected column, sized once and filled by (column, chunk) tasks on the pool,
// each writing its own range. Columns the fast path does not cover (VECTOR, a view form) are gathered
// part after part.
std::vector<types::ColumnArray> hr_gather_parallel(const std::vector<HrPart>& parts,
                                                   const std::vector<std::size_t>& projection,
                                                   const types::Schema& schema, std::uint64_t total) {
    const std::size_t nc = projection.size();
    const std::size_t np = parts.size();
    auto source = [&](std::size_t c, std::size_t p) -> const types::ColumnArray& {
        return *(*parts[p].columns)[projection[c]];
    };
    std::vector<char> fast(nc, 0);
    std::vector<types::ColumnArray> out;
    out.reserve(nc);
    for (std::size_t c = 0; c < nc; ++c) {
        const types::DataType t = schema.columns[c].data_type;
        bool ok = t != types::DataType::Vector;
        // One part in a view form or of another type takes the whole column off the fast path, as
        // the fill writes all parts of a column through a single array type.
        for (std::size_t p = 0; ok && p < np; ++p) ok = !source(c, p).is_view() && source(c, p).data_type() == t;
        fast[c] = ok ? 1 : 0;
        out.push_back(ok ? types::ColumnArray::new_empty(t) : types::ColumnArray::with_capacity(t, total));
    }
    // The slot for column c and part p is c * np + p, so with three parts task 7 is column 2, part
    // 1. The slots first receive byte counts, each written by its own task and so without a lock,
    // and are then turned into start positions.
    std::vector<std::uint64_t> byte_start(nc * np, 0);
    common::exec_pool::for_each(nc * np, [&](std::size_t k) {
        if (fast[k / np]) byte_start[k] = hr_var_bytes(source(k / np, k % np), *parts[k % np].offsets);
    });
    for (std::size_t c = 0; c < nc; ++c) {
        if (!fast[c]) continue;
        std::uint64_t bytes = 0;
        // Replaces each count by the sum of those before it: counts 10, 0, 5 become starts 0, 10,
        // 10, and `bytes` ends at 15, the size of the column's buffer.
        for (std::size_t p = 0; p < np; ++p) {
            const std::uint64_t b = byte_start[c * np + p];
            byte_start[c * np + p] = bytes;
            bytes += b;
        }
        types::visit_column(
            [&]<class A>(A& a) {
                if constexpr (types::kIsFixedArray<A>) {
                    a.values.resize(total);
                    a.nulls = types::Bitmap::new_cleared(total);
                } else if constexpr (types::kIsVarArray<A>) {
                    // The check has to precede the sizing and the fill, which narrows byte
                    // positions to 32-bit offsets.
                    types::VarData::check_growth(0, bytes);
                    a.data.offsets.resize(total + 1);
                    // A task writes only the end offsets of its own rows, from `at` + 1 on, so
                    // slot 0 belongs to no task and is set here. A later part's first row begins
                    // at the end offset written by the part before it, which equals its own
                    // `byte_start`.
                    a.data.offsets[0] = 0;
                    a.data.bytes.resize(bytes);
                    a.nulls = types::Bitmap::new_cleared(total);
                }
            },
            out[c]);
    }
    // All output buffers must have their final size by now, since the tasks write through raw
    // pointers that a resize would invalidate.
    common::exec_pool::for_each(nc * np, [&](std::size_t k) {
        const std::size_t c = k / np;
        const std::size_t p = k % np;
        if (!fast[c]) return;
        const Offsets& rows = *parts[p].offsets;
        const std::uint64_t at = parts[p].start;
        types::visit_column(
            [&]<class A>(const A& src) {
                if constexpr (types::kIsFixedArray<A>) {
                    auto* dst = out[c].template stored<A>().values.data() + at;
                    const std::size_t n = src.values.size();
                    // A row beyond the source's values yields 0 instead of a read past the buffer.
                    for (std::size_t j = 0; j < rows.size(); ++j) dst[j] = rows[j] < n ? src.values[rows[j]] : 0;
                } else if constexpr (types::kIsVarArray<A>) {
                    types::VarData& d = out[c].template stored<A>().data;
                    const types::VarData& v = src.data;
                    const std::size_t n = v.len();
                    std::uint64_t pos = byte_start[k];
                    for (std::size_t j = 0; j < rows.size(); ++j) {
                        const std::uint32_t r = rows[j];
                        if (r < n) {
                            const std::uint32_t len = v.offsets[r + 1] - v.offsets[r];
                            std::memcpy(d.bytes.data() + pos, v.bytes.data() + v.offsets[r], len);
                            pos += len;
                        }
                        // Written even for a row past the source's end, which thus becomes an
                        // empty value. Skipping it would leave the 0 from the resize and break the
                        // rising order of the offsets.
                        d.offsets[at + j + 1] = static_cast<std::uint32_t>(pos);
                    }
                }
            },
            source(c, p));
    });
    for (std::size_t c = 0; c < nc; ++c) {
        if (!fast[c]) {
            // These columns grow by appending, so the parts must go in one after another to keep
            // the row order.
            for (std::size_t p = 0; p < np; ++p) source(c, p).gather_into(out[c], *parts[p].offsets);
            continue;
        }
        // NULL flags last, part after part: neighbouring parts share bitmap words.
        types::visit_column(
            [&]<class A>(A& a) {
                if constexpr (types::kIsFixedArray<A> || types::kIsVarArray<A>) {
                    for (std::size_t p = 0; p < np; ++p) {
                        const types::Bitmap& nulls = source(c, p).null_bitmap();
                        // The output bitmap starts out cleared, so a part without NULLs has
                        // nothing to add.
                        if (!nulls.any_set()) continue;
                        const Offsets& rows = *parts[p].offsets;
                        for (std::size_t j = 0; j < rows.size(); ++j) {
                            if (nulls.is_set(rows[j])) a.nulls.set(parts[p].start + j);
                        }
                    }
                }
            },
            out[c]);
    }
    return out;
}

// Sequential-mode result from the chunks' selections (the state lock is still held).
types::RecordBatch hr_build(std::vector<HrSelection>& sels, std::uint64_t total,
                            const std::vector<std::size_t>& projection, const std::shared_ptr<const types::Schema>& schema) {
    // With the open chunk as the only contributor, its copies already are the projected columns in
    // read order, so they are moved out without a second copy.
    if (sels.size() == 1 && sels.front().open) return types::RecordBatch::try_new(schema, std::move(sels.front().copied));
    std::vector<types::ColumnArray> out;
    out.reserve(projection.size());
    // A result of 512 rows still becomes a view, one of 513 is copied. The view shares ownership
    // of the sealed columns and of the open chunk's copies, so it stays valid after the state lock
    // is gone.
    if (total <= kHrViewRows) {
        for (std::size_t i = 0; i < projection.size(); ++i) {
            auto chunks = std::make_shared<std::vector<types::GatherChunk>>();
            chunks->reserve(sels.size());
            for (HrSelection& s : sels) {
                if (s.open) {
                    // The length is read before the array is moved from in the next statement.
                    const std::size_t n = s.copied[i].len();
                    chunks->push_back(types::GatherChunk{
                        std::make_shared<const types::ColumnArray>(std::move(s.copied[i])), hr_identity(n)});
                } else {
                    chunks->push_back(types::GatherChunk{(*s.columns)[projection[i]], s.offsets});
                }
            }
            types::Gathered g;
            g.chunks = std::move(chunks);
            g.row_count = total;
            g.data_type = schema->columns[i].data_type;
            out.emplace_back(std::move(g));
        }
        return types::RecordBatch::try_new(schema, std::move(out));
    }
    for (std::size_t i = 0; i < projection.size(); ++i) {
        types::ColumnArray col = types::ColumnArray::with_capacity(schema->columns[i].data_type, total);
        std::uint64_t bytes = 0;
        for (const HrSelection& s : sels) {
            // The exact number of bytes is summed first so that the string buffer is reserved once
            // and does not grow chunk by chunk.
            bytes += s.open ? hr_var_size(s.copied[i]) : hr_var_bytes(*(*s.columns)[projection[i]], *s.offsets);
        }
        hr_reserve_bytes(col, bytes);
        for (HrSelection& s : sels) {
            if (s.open) {
                col.append(std::move(s.copied[i]));
            } else {
                (*s.columns)[projection[i]]->gather_into(col, *s.offsets);
            }
        }
        out.push_back(std::move(col));
    }
    return types::RecordBatch::try_new(schema, std::move(out));
}

}  // namespace

// A view borrows the chunk's columns and indexes, so it may be used only while the chunk is kept
// alive and, for the open chunk, locked. The last field marks the open chunk, whose selected rows
// must be copied in the sequential path.
HotChunkView HotChunkView::of(const HotChunk& chunk) {
    return HotChunkView{chunk.base_row, chunk.rows, &chunk.columns, &chunk.key_rows,
                        chunk.key_partition_rows ? &*chunk.key_partition_rows : nullptr, true};
}

HotChunkView HotChunkView::of(const SealedHotChunk& chunk) {
    return HotChunkView{chunk.base_row, chunk.rows, &chunk.columns, chunk.key_rows.get(),
                        chunk.key_partition_rows.get(), false};
}

std::optional<HotRowList> HotChunkView::rows_for_key(const HotKey& key) const { return key_rows->find(key); }

std::optional<HotRowList> HotChunkView::rows_for_key_partition(const HotKey& key, const HotKey& partition) const {
    // A chunk without a pair index answers as if the pair were absent.
    if (!key_partition_rows) return std::nullopt;
    return key_partition_rows->find(HotKeyPair{key, partition});
}

std::optional<std::pair<HotKey, std::optional<HotKey>>> resolve_lookup_keys(
    const HotStore& store, const types::ScalarValue& key_value,
    const std::optional<types::ScalarValue>& partition_value) {
    // `k = NULL` holds for no row, and the scans' own filter finds no row for `k = NaN`.
    if (hr_bad_lookup_value(key_value)) return std::nullopt;
    if (partition_value && hr_bad_lookup_value(*partition_value)) return std::nullopt;
    return store.read_pool([&](const StringPool& pool) -> std::optional<std::pair<HotKey, std::optional<HotKey>>> {
        try {
            std::optional<HotKey> key = HotKey::from_scalar(key_value, pool);
            if (!key) return std::nullopt;
            std::optional<HotKey> partition;
            if (partition_value) {
                partition = HotKey::from_scalar(*partition_value, pool);
                // A partition value that has no key form ends the lookup; going on with the key
                // alone would return rows of other partitions.
                if (!partition) return std::nullopt;
            }
            return std::pair{*key, partition};
        } catch (const DbError&) {
            return std::nullopt;
        }
    });
}

// Tells only whether the index has an entry, without regard to start position or conditions.
bool contains_key(const HotChunkView& chunk, const HotKey& key, const std::optional<HotKey>& partition) {
    return (partition ? chunk.rows_for_key_partition(key, *partition) : chunk.rows_for_key(key)).has_value();
}

std::optional<types::RecordBatch> read_hot_store(const HotStore& store, const HotReadRequest& req) {
    const std::vector<types::ColumnDef>& schema_defs = store.schema();
    std::vector<std::size_t> projection;
    if (req.projection) {
        projection = *req.projection;
        for (std::size_t c : projection) {
            // A column outside the schema ends the read before any lock is taken, and the indexing
            // below relies on this check.
            if (c >= schema_defs.size()) return std::nullopt;
        }
    } else {
        projection.resize(schema_defs.size());
        std::iota(projection.begin(), projection.end(), std::size_t{0});
    }
    const auto resolved = resolve_lookup_keys(store, req.key_value, req.partition_value);
    if (!resolved) return std::nullopt;
    const HrKeys keys{resolved->first, resolved->second};
    const bool with_partition = keys.partition.has_value();

    types::Schema projected;
    projected.columns.reserve(projection.size());
    // The result's columns follow the projection's order, repeats included, so from here on output
    // column i is table column projection[i].
    for (std::size_t c : projection) projected.columns.push_back(schema_defs[c]);
    const auto schema = std::make_shared<const types::Schema>(std::move(projected));

    try {
        return store.read_state([&](const HotStoreState& s) -> std::optional<types::RecordBatch> {
            // Taken inside the state lock and held while the open chunk's index and columns are
            // read; the views built next point straight into that chunk.
            std::shared_lock open_lock(s.open->lock);
            std::vector<HotChunkView> views;
            views.reserve(s.sealed.size() + 1);
            if (req.newest_first) {
                views.push_back(HotChunkView::of(s.open->chunk));
                for (auto it = s.sealed.rbegin(); it != s.sealed.rend(); ++it) views.push_back(HotChunkView::of(**it));
            } else {
                for (const auto& c : s.sealed) views.push_back(HotChunkView::of(*c));
                views.push_back(HotChunkView::of(s.open->chunk));
            }
            // Positions count from the state's first row. With `first_row` 5000, a chunk with
            // `base_row` 6000 and 500 rows covers 1000 to 1499: a start of 1500 skips it, and a
            // start of 1499 reads only its last row.
            auto position = [&](const HotChunkView& v) { return v.base_row - s.first_row; };

            bool parallel = false;
            // Candidates are counted before any condition is evaluated, and only until the
            // threshold is met: 20000 in one chunk and 13000 in the next make 33000, so the rest
            // are not looked up. A read with a limit stays sequential, as each chunk's budget
            // depends on what earlier ones selected.
            if (!req.limit && views.size() >= 2) {
                std::uint64_t count = 0;
                for (const HotChunkView& v : views) {
                    if (position(v) + v.rows <= req.from_position) continue;
                    const std::optional<HotRowList> list = hr_lookup(v, keys);
                    if (!list) continue;
                    count += list->count_from(hr_start_offset(position(v), req.from_position));
                    if (count >= kHrParallelCandidates) {
                        parallel = true;
                        break;
                    }
                }
            }

            if (parallel) {
                // Conditions are evaluated chunk by chunk on the pool; then each projected column is
                // gathered once, sized for every chunk's rows, also on the pool. The pool's tasks take no
                // lock: this thread holds the state and the open chunk for them.
                std::vector<HrChunkResult> results = common::exec_pool::map(views.size(), [&](std::size_t i) {
                    const HotChunkView& v = views[i];
                    HrChunkResult r;
                    if (position(v) + v.rows <= req.from_position) {
                        r.skipped = true;
                        return r;
                    }
                    const std::optional<HotRowList> list = hr_lookup(v, keys);
                    if (!list) return r;
                    r.found = true;
                    r.offsets = hr_select(v, *list, hr_start_offset(position(v), req.from_position), req, store,
                                          with_partition, std::numeric_limits<std::uint64_t>::max());
                    return r;
                });
                bool found = false;
                bool skipped = false;
                std::uint64_t total = 0;
                for (const HrChunkResult& r : results) {
                    found = found || r.found;
                    skipped = skipped || r.skipped;
                    total += r.offsets.size();
                }
                // The open chunk's lock is still held on this path, hence true.
                if (!found && skipped) found = hr_present_anywhere(s, keys, true);
                if (total == 0) return found ? std::optional(hr_empty(schema)) : std::nullopt;
                std::vector<HrPart> parts;
                std::uint64_t at = 0;
                for (std::size_t c = 0; c < views.size(); ++c) {
                    if (results[c].offsets.empty()) continue;
                    // The part points into `results`, which must stay unchanged until the gather
                    // is done. `at` adds up the sizes before it, so parts of 300 and 200 rows
                    // start at 0 and 300.
                    parts.push_back(HrPart{views[c].columns, &results[c].offsets, at});
                    at += results[c].offsets.size();
                }
                std::vector<types::ColumnArray> merged = hr_gather_parallel(parts, projection, *schema, total);
                // Only now may the open chunk be released: this path gathers directly from its
                // columns, and `merged` owns its data from here on.
                open_lock.unlock();
                return types::RecordBatch::try_new(schema, std::move(merged));
            }

            bool found = false;
            bool skipped = false;
            std::uint64_t total = 0;
            std::vector<HrSelection> sels;
            for (const HotChunkView& v : views) {
                const std::uint64_t pos = position(v);
                if (pos + v.rows <= req.from_position) {
                    skipped = true;
                    // Newest first, the remaining chunks are older and lie further before the
                    // start, so none can contribute. In ascending order later chunks still may, so
                    // the loop goes on.
                    if (req.newest_first) break;
                    continue;
                }
                // This test also protects the budget below, where the subtraction would wrap round
                // if `total` exceeded the limit. With a limit of 10 and 4 rows taken, the next
                // chunk may give 6.
                if (req.limit && total >= *req.limit) break;
                const std::optional<HotRowList> list = hr_lookup(v, keys);
                if (!list) continue;
                found = true;
                const std::uint64_t budget =
                    req.limit ? *req.limit - total : std::numeric_limits<std::uint64_t>::max();
                Offsets sel = hr_select(v, *list, hr_start_offset(pos, req.from_position), req, store, with_partition,
                                        budget);
                if (sel.empty()) continue;
                total += sel.size();
                HrSelection out;
                out.open = v.open;
                out.columns = v.columns;
                // The copy must be made while the open chunk is locked, and before `sel` is moved
                // away in the next statement.
                if (v.open) out.copied = hr_take(v, projection, sel);
                out.offsets = std::make_shared<const Offsets>(std::move(sel));
                sels.push_back(std::move(out));
            }
            // From here only sealed columns and copies are read, so writers need not wait for the
            // result to be built.
            open_lock.unlock();
            // A skipped chunk was never asked for the key, so it may exist there although no
            // visited chunk had it. The open chunk's lock has just been released, hence false: the
            // helper takes it again.
            if (!found && skipped) found = hr_present_anywhere(s, keys, false);
            if (sels.empty()) return found ? std::optional(hr_empty(schema)) : std::nullopt;
            return hr_build(sels, total, projection, schema);
        });
    } catch (const DbError&) {
        // A storage error raised during the read is reported as no result, the same answer as for
        // a key that was not found.
        return std::nullopt;
    }
}

}  // namespace korvel::storage::hot_store
