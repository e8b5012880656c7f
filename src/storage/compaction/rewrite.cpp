/*
 * Builds output batches for a compaction by collecting rows from decoded source row groups, each
 * output row being named by a source and a row in it. rewrite_row_groups checks the locations and
 * takes one of two routes: bulk copying when sources ascend, or scattering by output position when
 * they are mixed. Both read through RowGroupCache, which bounds what stays decoded, and both end
 * in rewrite_append_and_report. That step appends at once or holds batches back for a joint write,
 * so a caller using hold_back has to call flush_held_back after the last gather.
 */
#include "storage/compaction/rewrite.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "common/exec_pool.h"
#include "storage/compaction/records.h"
#include "storage/compaction/write_behind.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"

namespace korvel::storage::compaction::rewrite {

namespace log = common::log;
using types::ColumnArray;
using types::DataType;
using types::RecordBatch;

namespace {

constexpr std::string_view kRewriteTarget = "korvel::storage::compaction::rewrite";

// The row group is the digits after the last newline, so even a path that contains a newline
// cannot produce the key of another pair.
std::string rewrite_cache_key(const SourceRowGroup& s) {
    return fmt::format("{}\n{}", s.path.native(), s.row_group);
}

std::uint64_t rewrite_batch_memory(const RecordBatch& b) {
    std::uint64_t total = 0;
    for (const ColumnArray& c : b.columns()) total = base::saturating_add(total, c.memory_size());
    return total;
}

bool rewrite_is_var(DataType t) { return t == DataType::VarChar || t == DataType::Blob; }

// One output row of a variable-width or VECTOR column: where its value is.
struct RewriteRef {
    // Index into the gather's held list, not the source number of the location.
    std::uint32_t group = 0;
    std::uint32_t row = 0;
};

}  // namespace

// A limit of zero is raised to one, because insert would otherwise evict the batch it has just
// added.
RowGroupCache::RowGroupCache(std::vector<types::ColumnDef> source_schema, std::size_t max_entries)
    : schema_(std::move(source_schema)),
      schema_ptr_(std::make_shared<const types::Schema>(types::Schema{schema_})),
      max_entries_(std::max<std::size_t>(max_entries, 1)) {}

// Keeps two readers at most and drops the one added first. A lookup in reader_for does not renew a
// reader's place, so this is insertion order and not recency of use.
void RowGroupCache::remember_reader(const fs::path& path, std::shared_ptr<const segment::SegmentReader> reader) {
    for (auto& [p, r] : readers_) {
        if (p == path) {
            r = std::move(reader);
            return;
        }
    }
    if (readers_.size() >= 2) readers_.erase(readers_.begin());
    readers_.emplace_back(path, std::move(reader));
}

// Hands out a shared pointer, so a reader dropped from the short list stays usable for whoever is
// still decoding with it.
std::shared_ptr<const segment::SegmentReader> RowGroupCache::reader_for(segment_manager::SegmentManager& manager,
                                                                       const fs::path& path) {
    for (const auto& [p, r] : readers_) {
        if (p == path) return r;
    }
    auto reader = manager.cached_segment_reader(path);
    remember_reader(path, reader);
    return reader;
}

// Returns the decoded row group, reading its columns in parallel on a miss. The caller shares
// ownership, so the batch survives a later eviction for as long as the pointer is held.
std::shared_ptr<const RecordBatch> RowGroupCache::fetch(segment_manager::SegmentManager& manager,
                                                        const SourceRowGroup& source) {
    std::string key = rewrite_cache_key(source);
    if (auto it = entries_.find(key); it != entries_.end()) {
        ++hits_;
        // A hit moves the key to the back of order_. Eviction takes from the front, so the group
        // unused for longest goes first.
        auto pos = std::find(order_.begin(), order_.end(), key);
        if (pos != order_.end()) order_.erase(pos);
        order_.push_back(key);
        return it->second.batch;
    }
    ++misses_;
    const auto reader = reader_for(manager, source.path);
    std::vector<ColumnArray> cols = common::exec_pool::map(schema_.size(), [&](std::size_t c) {
        return reader->read_catalog_column(static_cast<std::size_t>(source.row_group), schema_, c);
    });
    return insert(std::move(key), std::move(cols));
}

// Decodes several absent groups in one parallel pass, so that the fetches that follow find them in
// the cache. It is a best effort: it takes sources in the given order and stops at the first limit
// it meets, leaving the rest to fetch.
void RowGroupCache::prefetch(segment_manager::SegmentManager& manager, std::span<const SourceRowGroup> sources) {
    std::vector<std::pair<const SourceRowGroup*, std::shared_ptr<const segment::SegmentReader>>> missing;
    std::uint64_t bytes = 0;
    for (const SourceRowGroup& s : sources) {
        // Counts the groups already cached together with those about to be added. Going past
        // max_entries_ would make the inserts below evict groups before they were used.
        if (missing.size() + entries_.size() >= max_entries_) break;
        if (entries_.count(rewrite_cache_key(s)) != 0) continue;
        auto reader = reader_for(manager, s.path);
        if (s.row_group >= reader->row_group_count()) break;  // the fetch reports it
        // Within half the soft size, so the groups fetched first are not evicted by the last ones.
        for (std::uint64_t len : reader->row_group(static_cast<std::size_t>(s.row_group)).uncompressed_lens) {
            bytes = base::saturating_add(bytes, len);
        }
        // The sum already includes the group being considered. The first absent group is accepted
        // whatever its size; after that, three groups of 0.4 of the limit each would reach 1.2 at
        // the third, so two are fetched.
        if (!missing.empty() && bytes > kCacheSoftBytes / 2) break;
        missing.emplace_back(&s, std::move(reader));
    }
    if (missing.empty()) return;
    const std::size_t ncols = schema_.size();
    // Columns of the chosen groups form one task list: with 4 columns, task 6 is column 2 of the
    // second group. A pass over many narrow groups thus still fills the pool.
    std::vector<ColumnArray> cols = common::exec_pool::map(missing.size() * ncols, [&](std::size_t t) {
        const auto& [s, reader] = missing[t / ncols];
        return reader->read_catalog_column(static_cast<std::size_t>(s->row_group), schema_, t % ncols);
    });
    for (std::size_t k = 0; k < missing.size(); ++k) {
        std::vector<ColumnArray> one(std::make_move_iterator(cols.begin() + static_cast<std::ptrdiff_t>(k * ncols)),
                                     std::make_move_iterator(cols.begin() + static_cast<std::ptrdiff_t>((k + 1) * ncols)));
        // The miss is counted here, where the decoding is done; the later fetch of this group
        // counts as a hit.
        ++misses_;
        insert(rewrite_cache_key(*missing[k].first), std::move(one));
    }
}

std::shared_ptr<const RecordBatch> RowGroupCache::insert(std::string key, std::vector<ColumnArray> cols) {
    // A segment may store a column under another type than the table now declares; the batch keeps the
    // stored type so that the gather reports the mismatch by name.
    std::shared_ptr<const types::Schema> schema = schema_ptr_;
    // One differing column is enough to need a private schema, and the inner loop then copies the
    // stored types of the whole batch, so the search can stop. The shared schema is left untouched
    // for other batches.
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (cols[c].data_type() == schema_[c].data_type) continue;
        auto own = std::make_shared<types::Schema>(*schema_ptr_);
        for (std::size_t k = 0; k < cols.size(); ++k) own->columns[k].data_type = cols[k].data_type();
        schema = std::move(own);
        break;
    }
    auto batch = std::make_shared<const RecordBatch>(RecordBatch::try_new(schema, std::move(cols)));
    const std::uint64_t size = rewrite_batch_memory(*batch);
    // Refused before it enters the cache, so a single oversized group leaves the entries and byte
    // count unchanged.
    if (size > kGatherBudgetBytes) throw_budget("cached row group", size, kGatherBudgetBytes);
    bytes_ = base::saturating_add(bytes_, size);
    entries_.emplace(key, Entry{batch, size});
    order_.push_back(std::move(key));
    // The entry limit applies strictly, the byte limit just while two or more entries remain. A
    // group larger than the soft size by itself therefore stays cached until the next insert.
    while (!order_.empty() && (entries_.size() > max_entries_ || (entries_.size() >= 2 && bytes_ > kCacheSoftBytes))) {
        auto it = entries_.find(order_.front());
        if (it != entries_.end()) {
            // bytes_ is a saturating sum and can be lower than the true total, so the subtraction
            // is clamped to keep it from wrapping below zero.
            bytes_ -= std::min(bytes_, it->second.bytes);
            entries_.erase(it);
        }
        order_.pop_front();
    }
    return batch;
}

namespace {

// Checks that source column `s` can fill output column `c` of `schema`.
void rewrite_check_column(const std::vector<types::ColumnDef>& schema, std::size_t c, const RecordBatch& batch,
                          std::uint64_t src) {
    // The batch follows the source schema given to the cache, which can have fewer columns than
    // the output.
    if (c >= batch.columns().size()) {
        throw DbError::storage(fmt::format("missing source column {} in row group {}", c, src));
    }
    const ColumnArray& s = batch.columns()[c];
    const DataType want = schema[c].data_type;
    // The form matters as well as the type: a column of the right type that is not plain is
    // refused too.
    if (s.form() == types::ColumnForm::Plain && s.data_type() == want) return;
    if (rewrite_is_var(want)) throw DbError::storage("variable-width column type mismatch while compacting");
    throw DbError::storage(fmt::format("column type mismatch while compacting: dst={} src={}",
                                       types::data_type_sql_name(want), types::data_type_sql_name(s.data_type())));
}

void rewrite_append_and_report(GatherContext& gc, RecordBatch batch);

// Locations already grouped by source (the unsorted rewrite's case): each source's rows are one
// contiguous stretch of the output, taken column by column in bulk.
void gather_in_source_order(GatherContext& gc, std::span<const SourceRowGroup> sources,
                            std::span<const Location> locations) {
    const std::size_t n = locations.size();
    struct Piece {
        std::shared_ptr<const RecordBatch> batch;
        std::vector<std::uint32_t> rows;
    };
    std::vector<Piece> pieces;
    std::uint64_t estimate = 0;
    // Each pass uses up one run of equal sources, and the inner loop is what advances i. Sources
    // 0, 0, 2 give two pieces, of two rows and one row.
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t src = locations[i].source;
        Piece p;
        p.batch = gc.cache.fetch(gc.manager, sources[static_cast<std::size_t>(src)]);
        const runs::RowEstimator rows_bytes(*p.batch);
        for (; i < n && locations[i].source == src; ++i) {
            const auto row = static_cast<std::uint32_t>(locations[i].row);
            p.rows.push_back(row);
            estimate = base::saturating_add(estimate, rows_bytes.row(row));
        }
        // The estimate runs over the whole output, not one source, and is tested before any column
        // is copied.
        if (estimate > kGatherBudgetBytes) throw_budget("output gather", estimate, kGatherBudgetBytes);
        for (std::size_t c = 0; c < gc.schema.size(); ++c) rewrite_check_column(gc.schema, c, *p.batch, src);
        pieces.push_back(std::move(p));
    }
    std::vector<ColumnArray> out = common::exec_pool::map(gc.schema.size(), [&](std::size_t c) {
        // A single piece is already the complete column, so its take is returned without a second
        // copy. Otherwise pieces are appended in location order, which keeps the output rows in
        // the order asked for. No locations at all give empty columns.
        if (pieces.size() == 1) return pieces[0].batch->columns()[c].take(pieces[0].rows);
        ColumnArray col = ColumnArray::with_capacity(gc.schema[c].data_type, n);
        for (const Piece& p : pieces) col.append(p.batch->columns()[c].take(p.rows));
        return col;
    });
    rewrite_append_and_report(gc, RecordBatch::try_new(types::Schema{gc.schema}, std::move(out)));
}

// Takes ownership of a finished batch and counts its rows at once, even when it is held back and
// not yet written.
void rewrite_append_and_report(GatherContext& gc, RecordBatch batch) {
    gc.rows_written += batch.num_rows();
    if (gc.hold_back == 0) {
        // Waiting also keeps the output in order, as batches pushed earlier are written before
        // this one is appended.
        if (gc.behind) gc.behind->finish();  // the writer is the helper's until then
        gc.writer.append_batch(batch);
    } else {
        gc.held_back_bytes = base::saturating_add(gc.held_back_bytes, rewrite_batch_memory(batch));
        gc.held_back.push_back(std::move(batch));
        // Whichever comes first, the batch count or the byte budget, triggers the write, so wide
        // rows cannot pile up while the count is still low.
        if (gc.held_back.size() >= gc.hold_back || gc.held_back_bytes >= kGatherBudgetBytes) flush_held_back(gc);
    }
    // An interval of zero must not reach the modulo. The event needs an exact multiple: with an
    // interval of 100 and batches of 60 rows, the first total that qualifies is 300.
    const bool progress =
        gc.progress_interval == 0 ? gc.rows_written == 0 : gc.rows_written % gc.progress_interval == 0;
    if (progress) {
        log::info(kRewriteTarget, "compact write progress",
                  {{"db", gc.db},
                   {"table", gc.table},
                   {"table_full_name", fmt::format("{}.{}", gc.db, gc.table)},
                   {"partition_key", gc.partition},
                   {"rows_written", gc.rows_written}});
    }
}

}  // namespace

// Writes the held batches in the order they arrived and does nothing when there are none. The list
// and its byte count are reset before the hand-over, so the context is ready for new batches even
// if the write throws.
void flush_held_back(GatherContext& gc) {
    if (gc.held_back.empty()) return;
    std::vector<RecordBatch> batches = std::move(gc.held_back);
    gc.held_back.clear();
    gc.held_back_bytes = 0;
    if (gc.behind) {
        gc.behind->push(std::move(batches));
    } else {
        gc.writer.append_batches(batches);
    }
}

void rewrite_row_groups(GatherContext& gc, std::span<const SourceRowGroup> sources, std::uint64_t source_count,
                        std::span<const Location> locations) {
    const std::size_t n = locations.size();
    // Checked for the whole slice before any fetch, so a bad source number fails without decoding
    // anything or changing the output.
    for (const Location& l : locations) {
        if (l.source >= source_count || l.source >= sources.size()) {
            throw DbError::storage(fmt::format("missing source row group {} during gather", l.source));
        }
    }
    // Ascending order guarantees one stretch per source. It is stricter than grouping: sources 2,
    // 2, 0 are grouped but still take the scattering route. An empty slice counts as sorted.
    if (std::is_sorted(locations.begin(), locations.end(),
                       [](const Location& a, const Location& b) { return a.source < b.source; })) {
        gather_in_source_order(gc, sources, locations);
        return;
    }
    // Output positions grouped by source, ascending, slice order kept within a source.
    std::vector<std::uint32_t> by_source(n);
    for (std::size_t i = 0; i < n; ++i) by_source[i] = static_cast<std::uint32_t>(i);
    // For sources 1, 0, 1, 0 this yields positions 1, 3, 0, 2: first the output rows filled from
    // source 0, then those from source 1. Each source then has to be fetched just once in this
    // gather.
    std::stable_sort(by_source.begin(), by_source.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return locations[a].source < locations[b].source; });

    const std::vector<types::ColumnDef>& schema = gc.schema;
    std::vector<ColumnArray> out;
    out.reserve(schema.size());
    std::vector<std::vector<RewriteRef>> refs(schema.size());
    for (std::size_t c = 0; c < schema.size(); ++c) {
        ColumnArray col = ColumnArray::with_capacity(schema[c].data_type, n);
        types::visit_column(
            [&]<class A>(A& x) {
                // Fixed-width values are sized in full now, because the scatter below assigns them
                // by position in no particular order. Null bits start cleared, so the scatter only
                // sets bits.
                if constexpr (requires { typename A::Elem; }) {
                    x.values.assign(n, typename A::Elem{});
                    x.nulls = types::Bitmap::new_cleared(n);
                } else if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray> ||
                                     std::is_same_v<A, types::VectorArray>) {
                    x.nulls = types::Bitmap::new_cleared(n);
                    // Variable-width data can only grow at the end, so for now each output row
                    // gets a slot that will remember where its value is. Fixed-width columns keep
                    // an empty list.
                    refs[c].resize(n);
                }
            },
            col);
        out.push_back(std::move(col));
    }

    // The references are resolved after the loop, when the cache may already have evicted an early
    // source. Holding the batches here keeps the referenced bytes alive.
    std::vector<std::shared_ptr<const RecordBatch>> held;
    std::uint64_t estimate = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::uint64_t src = locations[by_source[i]].source;
        std::size_t j = i;
        while (j < n && locations[by_source[j]].source == src) ++j;
        auto batch = gc.cache.fetch(gc.manager, sources[static_cast<std::size_t>(src)]);
        const auto group = static_cast<std::uint32_t>(held.size());
        held.push_back(batch);
        const runs::RowEstimator rows_bytes(*batch);
        for (std::size_t k = i; k < j; ++k) {
            estimate = base::saturating_add(
                estimate, rows_bytes.row(static_cast<std::size_t>(locations[by_source[k]].row)));
        }
        // Tested after each source is added and before its rows are scattered, so the gather stops
        // at the first source that takes the total past the budget.
        if (estimate > kGatherBudgetBytes) throw_budget("output gather", estimate, kGatherBudgetBytes);
        for (std::size_t c = 0; c < out.size(); ++c) {
            if (c >= batch->columns().size()) {
                throw DbError::storage(fmt::format("missing source column {} in row group {}", c, src));
            }
            const ColumnArray& s = batch->columns()[c];
            ColumnArray& d = out[c];
            // The visitor below reads s as the array type that d holds, so both must be the same
            // alternative before stored is called.
            if (s.index() != d.index()) {
                if (rewrite_is_var(schema[c].data_type)) {
                    throw DbError::storage("variable-width column type mismatch while compacting");
                }
                throw DbError::storage(fmt::format("column type mismatch while compacting: dst={} src={}",
                                                   types::data_type_sql_name(d.data_type()),
                                                   types::data_type_sql_name(s.data_type())));
            }
            types::visit_column(
                [&]<class A>(A& x) {
                    if constexpr (requires { typename A::Elem; }) {
                        const A& y = s.stored<A>();
                        for (std::size_t k = i; k < j; ++k) {
                            // k runs over the rows of this source and pos is where the row belongs
                            // in the output. In the example above, source 0 fills positions 1 and
                            // 3, and source 1 later fills 0 and 2.
                            const std::uint32_t pos = by_source[k];
                            const auto row = static_cast<std::size_t>(locations[pos].row);
                            x.values[pos] = y.values[row];
                            if (y.nulls.is_set(row)) x.nulls.set(pos);
                        }
                    } else if constexpr (std::is_same_v<A, types::VarCharArray> ||
                                         std::is_same_v<A, types::BlobArray> ||
                                         std::is_same_v<A, types::VectorArray>) {
                        const A& y = s.stored<A>();
                        for (std::size_t k = i; k < j; ++k) {
                            const std::uint32_t pos = by_source[k];
                            const auto row = static_cast<std::uint32_t>(locations[pos].row);
                            // Only the origin is noted: the neighbouring output rows may come from
                            // sources not fetched yet. The null bit can be set now because it is
                            // addressed by position.
                            refs[c][pos] = {group, row};
                            if (y.nulls.is_set(row)) x.nulls.set(pos);
                        }
                    }
                },
                d);
        }
        i = j;
    }

    // Variable-width values are copied in output order once every source is known.
    for (std::size_t c = 0; c < out.size(); ++c) {
        if (refs[c].empty()) continue;
        types::visit_column(
            [&]<class A>(A& x) {
                if constexpr (std::is_same_v<A, types::VarCharArray> || std::is_same_v<A, types::BlobArray>) {
                    // A first pass adds up the lengths so that the buffer is reserved once. The
                    // second pushes a slice for each output row, null rows included, which keeps
                    // slice k belonging to row k.
                    std::uint64_t total = 0;
                    for (const RewriteRef& r : refs[c]) {
                        total += held[r.group]->columns()[c].stored<A>().data.bytes_at(r.row).size();
                    }
                    x.data.reserve(n, static_cast<std::size_t>(total));
                    for (const RewriteRef& r : refs[c]) {
                        x.data.push_slice(held[r.group]->columns()[c].stored<A>().data.bytes_at(r.row));
                    }
                } else if constexpr (std::is_same_v<A, types::VectorArray>) {
                    for (const RewriteRef& r : refs[c]) {
                        x.push_row(held[r.group]->columns()[c].stored<A>().row(r.row));
                    }
                }
            },
            out[c]);
    }

    rewrite_append_and_report(gc, RecordBatch::try_new(types::Schema{schema}, std::move(out)));
}

}  // namespace korvel::storage::compaction::rewrite
