/*
 * Appends a decoded bulk payload to the active segments of its partitions in two phases. The first
 * holds no partition lock: it checks the payload against the schema, routes rows to partitions,
 * cuts them into chunks, and slices and compresses every column of every chunk on the pool. The
 * second takes the partition locks, appends the ready bytes and raises the flush epoch; after the
 * locks it persists the epoch and seals the segments that grew full. `PreparedBulk` carries the
 * state between them, and its columns still view the payload's bytes, so the payload must outlive
 * the second phase. A `DbError` during the append is held back until the epoch and the seals are
 * dealt with, then thrown.
 */
#include "storage/segment_writer/direct_bulk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/config/engine_settings.h"
#include "common/exec_pool.h"
#include "common/insert_profile.h"
#include "platform/large_buffer.h"
#include "storage/codec/crc32.h"
#include "storage/codec/block_format.h"
#include "storage/codec/zstd.h"
#include "storage/column_encoding/plain.h"
#include "storage/partition/partition_function.h"
#include "storage/segment/catalog_view.h"
#include "storage/segment/path_text.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/active_files.h"
#include "storage/segment_writer/bulk_decode.h"
#include "storage/segment_writer/write_helpers.h"

namespace korvel::storage::segment_manager::direct_bulk {

using bulk_payload::BulkColumn;
using types::DataType;

namespace {

constexpr std::string_view kDirectBulkTarget = "korvel::storage::segment_manager::direct_bulk";
// Shared by the seal warning and the whole-append warning; both treat exactly 10 s as slow.
constexpr auto kSlowWork = std::chrono::seconds(10);
using BulkClock = std::chrono::steady_clock;

// Rounds toward zero, so 1,999,999 ns is reported as 1 ms.
std::uint64_t bulk_elapsed_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}


// The range lists of text slices, kept between calls: a load of millions of text rows fills hundreds of
// megabytes of them, and fresh memory costs a page fault per 4 KiB, about as much as filling it. Up to
// `kKeptBytes` of lists wait for the next call; more are freed.
class SliceRangePool {
  public:
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // One range is a pair of two 64-bit numbers, 16 bytes, so the 256 MiB hold 16,777,216 ranges
    // across all waiting lists.
    static constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

    // An empty list with room for `n` ranges.
    Ranges take(std::size_t n) {
        Ranges out;
        // Without `fresh_page_savings` both sides bypass the pool: `take` allocates a new list and
        // `give` lets the old one go.
        if (platform::fresh_page_savings()) {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                // The list given back last is taken whatever its capacity; if it is too small for
                // `n`, the `reserve` below grows it.
                out = std::move(free_.back());
                free_.pop_back();
                // Counted by capacity, as `give` counted it. The size would not do: it says how
                // many ranges were filled, not how much memory the list holds, and `bytes_` would
                // drift from what `free_` keeps.
                bytes_ -= out.capacity() * sizeof(Ranges::value_type);
            }
        }
        // A reused list still holds the ranges of its last slice; `clear` drops them but keeps the
        // capacity. Any allocation in `reserve` happens after the mutex is released, so it does
        // not hold up other pool threads.
        out.clear();
        out.reserve(n);
        return out;
    }
    void give(Ranges r) noexcept {
        if (!platform::fresh_page_savings()) return;
        const std::size_t bytes = r.capacity() * sizeof(Ranges::value_type);
        std::lock_guard lock(mu_);
        // `bytes_` never exceeds `kKeptBytes`, so the subtraction cannot wrap. With 200 MiB
        // waiting, a list of 100 MiB is over the remaining 56 MiB and is not kept. A list without
        // capacity would offer the next call nothing.
        if (bytes == 0 || bytes > kKeptBytes - bytes_) return;  // `r` is freed on return
        try {
            free_.push_back(std::move(r));
            // Added after `push_back` succeeded, so a failed push leaves the count matching the
            // lists.
            bytes_ += bytes;
        } catch (...) {
            // No room in the list: this one is freed.
        }
    }

  private:
    // Guards `free_` and `bytes_`: lists are taken by tasks on the pool's threads and given back
    // by the thread that finished the append.
    std::mutex mu_;
    std::vector<Ranges> free_;
    // Sum of the capacities in `free_`, in bytes; at most `kKeptBytes`.
    std::size_t bytes_ = 0;
};

// One pool for the process, built on first use. `slice_bulk_column` takes lists from it and
// `append_prepared_bulk` returns them; a list lost to an exception on the way is simply freed with
// its column.
SliceRangePool& slice_range_pool() {
    static SliceRangePool pool;
    return pool;
}

// A set bit means NULL, lowest bit first: row 10 is bit 2 of byte 1. Rows past the end of the
// bitmap count as not NULL, so an empty bitmap means that no row is NULL.
bool bulk_row_null(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && ((bitmap[byte] >> (row % 8)) & 1) != 0;
}

// Little-endian whatever the host's byte order: 258 is appended as 2, 1, 0, 0.
void bulk_put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The plain body of a slice read as an envelope would decode as something else: such a block goes
// through the column encoder, which stores those rows unambiguously.
std::vector<std::uint8_t> bulk_unambiguous_block(const BulkColumn& column, std::uint64_t rows,
                                                 std::vector<std::uint8_t> block) {
    // A block is a u32 bitmap length, the bitmap, then the body. With a bitmap of 8 bytes the body
    // starts at byte 12, without one at byte 4. Callers pass blocks that hold at least the head
    // and its bitmap, so the `subspan` stays in range.
    const std::uint32_t n = base::load_u32(block.data());
    if (!codec::starts_with_envelope(std::span<const std::uint8_t>(block).subspan(4 + std::size_t{n}))) return block;
    // Decodes from the slice, not from the block, since the block's bytes are what would be
    // misread. The price is a full decode and encode of the slice, paid just for bodies that look
    // like an envelope.
    const types::ColumnArray decoded = helpers::decode_bulk_column(column, rows);
    return column_encoding::encode_plain(decoded, 0, rows);
}

// The shared compression error names its direction; stored chunks report the plain library text.
std::vector<std::uint8_t> bulk_zstd(std::span<const std::span<const std::uint8_t>> pieces, std::uint32_t level) {
    try {
        return codec::zstd_compress_pieces(pieces, static_cast<int>(level));
    } catch (const DbError& e) {
        // "zstd compress error: X" becomes "zstd error: X". An error of another kind or with
        // another text is rethrown untouched.
        constexpr std::string_view kPrefix = "zstd compress error: ";
        const std::string_view m = e.message();
        if (e.kind() == ErrorKind::Storage && m.starts_with(kPrefix)) {
            throw DbError::storage("zstd error: " + std::string(m.substr(kPrefix.size())));
        }
        throw;
    }
}

// True when the ranges of rows [0, rows) tile the value bytes exactly: each value right behind a u32 prefix
// holding its length, the first at 0, the last ending at the end. Then the bytes are a plain body as they are.
bool bulk_ranges_tile(const BulkColumn& c, std::uint64_t rows) {
    // A missing or short list is a plain "no" here; `bulk_direct_body` has already turned both
    // into errors when it asks. Example: values "ab" and "c" have the ranges (4, 2) and (10, 1) in
    // 11 bytes; `at` goes 0, 6, 11 and meets the end.
    if (!c.value_ranges || c.value_ranges->size() < rows) return false;
    const auto& ranges = *c.value_ranges;
    const std::uint64_t size = c.values.size();
    std::uint64_t at = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const auto [off, len] = ranges[static_cast<std::size_t>(r)];
        // The order matters: `off` is known to be within the bytes before `size - off` is formed,
        // so that cannot wrap. Since `off` is `at + 4`, it also proves that the four prefix bytes
        // read below exist.
        if (off != at + 4 || off > size || len > size - off || len > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        if (base::load_u32(c.values.data() + at) != len) return false;
        at = off + len;
    }
    // Bytes left over behind the last value would become part of the stored body, so they rule out
    // the direct form.
    return at == size;
}

// Every byte below 0x80: the length prefixes of values under 128 bytes pass too, and ASCII text is UTF-8.
bool bulk_all_ascii(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    // Nothing is tested inside the loop: the bytes are ORed together and the top bits looked at
    // once at the end. Four separate accumulators keep the steps independent of one another, and
    // `memcpy` allows a start that is not aligned.
    std::uint64_t any[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + i + 8 * k, 8);
            any[k] |= w;
        }
    }
    std::uint64_t all = any[0] | any[1] | any[2] | any[3];
    // The up to 31 tail bytes all land in the lowest byte of `all`, which the mask covers like the
    // other seven. A "no" costs time, not correctness: the length 200 has the prefix byte 0xC8, so
    // even pure ASCII text then gets the check value by value.
    for (; i < n; ++i) all |= p[i];
    return (all & 0x8080808080808080ULL) == 0;
}

std::string bulk_partition_label(std::string_view key) { return key.empty() ? "<unpartitioned>" : std::string(key); }

// ---- routing

struct PartitionGroup {
    // Also the key under which the active writer is looked up and the partition locked; empty for
    // a table without a partition function.
    std::string key;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (first row, rows), ascending

    // Rows must come in ascending order, as `bulk_route` feeds them. Rows 0, 1 and 5 give the runs
    // (0, 2) and (5, 1).
    void add(std::uint64_t row) {
        if (!runs.empty() && runs.back().first + runs.back().second == row) {
            ++runs.back().second;
        } else {
            runs.emplace_back(row, 1);
        }
    }
};

// Whether all rows hold the same bytes, so that one partition key serves the whole payload. "No"
// merely means not proven: variable-width columns, columns with NULLs and short columns take the
// row-by-row route instead.
bool bulk_single_value(const BulkColumn& c, std::uint64_t rows) {
    if (!types::is_fixed_width(c.data_type)) return false;
    const std::uint64_t w = types::data_type_fixed_width(c.data_type);
    // Dividing the size avoids an overflow of `rows * w` and keeps every `memcmp` below inside the
    // values.
    if (rows > c.values.size() / w) return false;
    for (std::uint8_t b : c.null_bitmap) {
        if (b != 0) return false;
    }
    const std::uint8_t* p = c.values.data();
    for (std::uint64_t r = 1; r < rows; ++r) {
        if (std::memcmp(p, p + r * w, w) != 0) return false;
    }
    return true;
}

std::vector<PartitionGroup> bulk_route(const catalog::schema::TableMeta& meta, const bulk_payload::BulkPayload& p) {
    const std::uint64_t rows = p.rows;
    std::vector<PartitionGroup> groups;
    const std::optional<partition_function::PartitionFunction> f =
        partition_function::from_table(meta.partition_type, meta.partition_param);
    // No partition function: all rows form one group under the empty key. `rows` is not 0 here,
    // because `prepare_bulk_append` returns before routing an empty payload.
    if (!f) {
        groups.push_back({std::string(), {{0, rows}}});
        return groups;
    }
    if (meta.partition_key_idx < 0) {
        throw DbError::sql(fmt::format("partitioned table '{}' has no cached partition column index", meta.name));
    }
    const auto idx = static_cast<std::uint64_t>(meta.partition_key_idx);
    if (idx >= p.columns.size()) {
        throw DbError::protocol(fmt::format("partition column index {} out of bulk payload", idx));
    }
    const BulkColumn& c = p.columns[idx];
    // The common load into a single partition computes its key once, from row 0, instead of once
    // per row.
    if (bulk_single_value(c, rows)) {
        groups.push_back({partition_function::partition_key_for_value(*f, helpers::bulk_column_value(c, 0, nullptr)),
                          {{0, rows}}});
        return groups;
    }
    // Maps a key to its index in `groups`. An index stays right when `groups` reallocates, where a
    // pointer or reference to a group would not.
    std::unordered_map<std::string, std::size_t> at;
    const helpers::VariableRanges* ranges = c.value_ranges ? &*c.value_ranges : nullptr;
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::string key = partition_function::partition_key_for_value(*f, helpers::bulk_column_value(c, r, ranges));
        // `key` may be moved from after this, so the new group copies its name from the map's
        // entry. Groups end up in the order in which their first rows appear in the payload.
        auto [it, fresh] = at.try_emplace(std::move(key), groups.size());
        if (fresh) groups.push_back({it->first, {}});
        groups[it->second].add(r);
    }
    return groups;
}

// ---- chunking and compression

struct ChunkPlan {
    std::size_t group = 0;
    std::uint64_t first = 0;
    std::uint64_t rows = 0;
};

// Cuts each run on its own, so a chunk is always one contiguous row range of one partition and can
// be sliced without gathering rows. With a limit of 1000 the run (500, 2300) gives (500, 1000),
// (1500, 1000) and (2500, 300). `limit` must be at least 1, or the loop would not advance;
// `prepare_bulk_append` sees to that.
std::vector<ChunkPlan> bulk_plan_chunks(const std::vector<PartitionGroup>& groups, std::uint64_t limit) {
    std::vector<ChunkPlan> out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const auto& [first, rows] : groups[g].runs) {
            for (std::uint64_t done = 0; done < rows; done += std::min(limit, rows - done)) {
                out.push_back({g, first + done, std::min(limit, rows - done)});
            }
        }
    }
    return out;
}

// What each chunk's footer entry gets besides its bytes.
struct BulkEntryPlan {
    bool full_metadata = true;
    // Must be set in spite of the null default, since `bulk_prepare` dereferences it for every
    // task; the list it points to has to live until the tasks are done. A list that is absent
    // selects statistics for every column.
    const std::optional<std::vector<std::uint64_t>>* stats_columns = nullptr;
};

// Slices and compresses every planned chunk, with the sums, statistics and value sets its entry needs, so
// the locked append only writes. Every column of every chunk is one task on the pool (slice, plain block,
// compression, entry), so a payload of many chunks keeps every core busy; the first failure in chunk and
// column order is thrown.
std::vector<BulkChunk> bulk_prepare(const bulk_payload::BulkPayload& p, const std::vector<PartitionGroup>& groups,
                                    const std::vector<ChunkPlan>& plan, std::uint32_t level, bool profile,
                                    const BulkEntryPlan& entry) {
    const std::size_t cols = p.columns.size();
    std::vector<BulkChunk> chunks(plan.size());
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const ChunkPlan& c = plan[k];
        // Keeps `first + rows` from wrapping in the slicing code, which adds the two without a
        // check of its own.
        if (c.rows > std::numeric_limits<std::uint64_t>::max() - c.first) {
            throw DbError::protocol("bulk row range overflow");
        }
        BulkChunk& chunk = chunks[k];
        chunk.partition_key = groups[c.group].key;
        chunk.first_row = c.first;
        chunk.rows = c.rows;
        // All slots exist before the tasks start. Each task then writes just its own elements of
        // these vectors and of `errors` and `spent`, so the tasks need no lock and no vector is
        // resized under them.
        chunk.columns.resize(cols);
        chunk.bitmaps.resize(cols);
        chunk.compressed.resize(cols);
    }
    std::vector<std::exception_ptr> errors(plan.size() * cols);
    std::vector<std::chrono::nanoseconds> spent(plan.size() * cols);
    common::exec_pool::run(plan.size() * cols, [&](std::size_t t) {
        // Tasks are numbered chunk by chunk: with 3 columns, task 7 is column 1 of chunk 2.
        BulkChunk& chunk = chunks[t / cols];
        const std::size_t col = t % cols;
        const auto start = BulkClock::now();
        try {
            BulkSlice s = slice_bulk_column(p.columns[col], chunk.first_row, chunk.rows);
            // A moved vector keeps its buffer, so the column's bitmap view stays valid.
            chunk.bitmaps[col] = std::move(s.bitmap);
            chunk.columns[col] = std::move(s.column);
            CompressedColumn& z = chunk.compressed[col];
            z = compress_bulk_column(chunk.columns[col], chunk.rows, level);
            helpers::prepare_bulk_column_meta(chunk.columns[col], chunk.rows, entry.full_metadata,
                                              helpers::bulk_stats_wanted(*entry.stats_columns, col), z);
        } catch (...) {
            // Kept instead of thrown, so the other tasks still finish and the choice of the
            // reported error does not depend on which thread failed first.
            errors[t] = std::current_exception();
        }
        spent[t] = BulkClock::now() - start;
    });
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        // Sum of the chunk's task times, not elapsed time: columns compressed side by side can add
        // up to more than the stage took.
        std::chrono::nanoseconds chunk_time{0};
        for (std::size_t col = 0; col < cols; ++col) {
            if (errors[k * cols + col]) std::rethrow_exception(errors[k * cols + col]);
            chunk_time += spent[k * cols + col];
        }
        print_stage_profile(profile, "compress", chunks[k].rows, chunk_time);
    }
    return chunks;
}

// Columns whose entries get real statistics. With metadata flushed per chunk there is no list,
// which means all columns. Otherwise it is the partition column followed by the cluster key,
// without duplicates: partition column 2 and a cluster key on columns 2 and 0 give {2, 0}. A
// cluster key name that the table does not have is skipped.
std::optional<std::vector<std::uint64_t>> bulk_key_columns(const catalog::schema::TableMeta& meta, bool per_chunk) {
    if (per_chunk) return std::nullopt;
    std::vector<std::uint64_t> out;
    if (meta.partition_key_idx >= 0) out.push_back(static_cast<std::uint64_t>(meta.partition_key_idx));
    for (const std::string& name : meta.cluster_key) {
        const std::optional<std::size_t> at = types::Schema::column_index(meta.columns, name);
        if (at && std::find(out.begin(), out.end(), *at) == out.end()) out.push_back(*at);
    }
    return out;
}

// The append of encoded row groups needs the concrete writer, while the map holds the base type. A
// writer of another class is an internal fault, not an error of the payload.
active_writer::ActiveSegmentWriter& bulk_own(segment_manager::ActiveSegmentWriter& w) {
    auto* own = dynamic_cast<active_writer::ActiveSegmentWriter*>(&w);
    if (!own) throw InternalFault("active segment writer of another kind in the active-writer map");
    return *own;
}

// Size at which a segment is detached for its seal. The larger setting wins, so a maximum
// configured below the minimum for sealing does not cause seals that are too small.
std::uint64_t bulk_max_bytes(const SegmentManager& manager) {
    return std::max(manager.sizing().max_segment_bytes, manager.sizing().min_seal_bytes);
}

// Seals outside the locks; the first failure is returned, the others logged.
std::optional<DbError> bulk_seal_all(SegmentManager& manager, std::string_view database, std::string_view table,
                                     std::vector<std::unique_ptr<DetachedSegment>>& detached, bool& any_sealed) {
    std::optional<DbError> first;
    // Shared with the guard below. After a normal loop it equals the size and the guard just
    // clears the list; after an exception it still names the writer in progress, which is then put
    // back too unless it was already reset.
    std::size_t next = 0;
    // Another exception ends the loop: the writers not sealed yet go back as a failed seal leaves them.
    ScopeExit keep_rest([&] {
        for (; next < detached.size(); ++next) {
            try {
                if (detached[next]) active_writer::keep_after_failed_seal(*detached[next]);
                detached[next].reset();
            } catch (...) {
                // Out of memory even for that: the file keeps what reached it.
            }
        }
        detached.clear();
    });
    for (; next < detached.size(); ++next) {
        std::unique_ptr<DetachedSegment>& d = detached[next];
        const std::string partition = bulk_partition_label(d->partition_key());
        // Read before the seal for the error log; on success the size is read again, since the
        // seal itself may write more. The partition label is copied for the same reason: `d` is
        // gone by the time the warning is printed.
        const std::uint64_t size = d->writer().bytes_written();
        const auto start = BulkClock::now();
        try {
            active_writer::seal_detached(manager, *d);
            any_sealed = true;
            const std::uint64_t sealed_bytes = d->writer().bytes_written();
            d.reset();  // sealed: nothing may put it back as a writer
            warn_slow_seal(database, table, partition, sealed_bytes, BulkClock::now() - start);
        } catch (const DbError& e) {
            common::log::error(kDirectBulkTarget, "segment seal failed outside the locks",
                               {{"db", std::string(database)},
                                {"table", std::string(table)},
                                {"partition", partition},
                                {"size_bytes", size},
                                {"error", e.display()}});
            // The loop goes on after a `DbError`, so one failing segment does not keep the others
            // from being sealed.
            if (!first) first = e;
        }
        d.reset();  // ends the in-flight seal
    }
    return first;
}

}  // namespace

// ---- schema check

void validate_bulk_schema(const bulk_payload::BulkPayload& payload, const std::vector<types::ColumnDef>& schema) {
    // Columns are matched by position, so count, type, decimal scale and name must all agree at
    // the same index. Names are compared without regard to ASCII case. The first mismatch is
    // thrown as a `Protocol` error, before any directory is made or byte written.
    if (payload.columns.size() != schema.size()) {
        throw DbError::protocol(fmt::format("bulk column count mismatch: schema has {} columns but payload has {}",
                                            schema.size(), payload.columns.size()));
    }
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const types::ColumnDef& s = schema[i];
        const BulkColumn& p = payload.columns[i];
        if (s.data_type != p.data_type) {
            throw DbError::protocol(fmt::format("bulk column {} type mismatch for '{}': schema={} payload={}", i,
                                                s.name, types::data_type_sql_name(s.data_type),
                                                types::data_type_sql_name(p.data_type)));
        }
        if (s.data_type == DataType::Decimal && s.scale != static_cast<std::int32_t>(p.scale)) {
            throw DbError::protocol(fmt::format("bulk column {} decimal scale mismatch for '{}': schema={} payload={}",
                                                i, s.name, s.scale, p.scale));
        }
        if (!common::ascii_iequals(s.name, p.name)) {
            throw DbError::protocol(
                fmt::format("bulk column {} name mismatch: schema='{}' payload='{}'", i, s.name, p.name));
        }
        // A primary key column refuses NULL even when its `nullable` flag is set.
        if ((s.primary_key || !s.nullable) && payload.rows > 0 && helpers::bulk_null_count(p.null_bitmap, payload.rows) > 0) {
            throw DbError::protocol(fmt::format("bulk column '{}' does not allow NULL values", s.name));
        }
    }
}

// ---- slicing

std::optional<std::vector<std::uint8_t>> slice_null_bitmap(std::span<const std::uint8_t> bitmap, std::uint64_t start,
                                                           std::uint64_t count) {
    // The bits of rows [start, start + count) moved down to bit 0, padded with zeros to whole
    // 8-byte words. Start 10 and count 70 need 9 bytes of bits, read from byte 1 on with a shift
    // of 2, and give 16 bytes. A bitmap shorter than the range leaves the remaining rows not NULL.
    if (bitmap.empty() || count == 0) return std::nullopt;
    const std::uint64_t bytes = (count + 7) / 8;
    std::vector<std::uint8_t> out(static_cast<std::size_t>((count + 63) / 64 * 8), 0);
    const std::uint64_t shift = start % 8;
    const std::uint64_t from = start / 8;
    auto at = [&](std::uint64_t i) -> unsigned { return i < bitmap.size() ? bitmap[i] : 0u; };
    bool any = false;
    for (std::uint64_t i = 0; i < bytes; ++i) {
        if (from + i >= bitmap.size()) break;
        unsigned v = at(from + i) >> shift;
        // Each output byte joins two neighbours. For start 3 it takes bits 3 to 7 of one byte as
        // its low five bits and bits 0 to 2 of the next as its top three. Without a shift the
        // second byte has no part in it.
        if (shift != 0) v |= at(from + i + 1) << (8 - shift);
        // Clears the bits of rows behind the slice: for count 10 the second byte keeps its low 2
        // bits. Otherwise a NULL of the next chunk would appear in this one's bitmap and make
        // `any` true.
        if (i == bytes - 1 && count % 8 != 0) v &= (1u << (count % 8)) - 1;
        out[i] = static_cast<std::uint8_t>(v);
        any = any || out[i] != 0;
    }
    // A slice without NULLs gets no bitmap at all, even if the column has NULLs elsewhere. That is
    // what lets `bulk_direct_body` use its bytes as they are.
    if (!any) return std::nullopt;
    return out;
}

// The slice views the payload's value bytes and owns just its bitmap and its range list. It can be
// moved but not safely separated from the payload, which must stay alive as long as the slice is
// read.
BulkSlice slice_bulk_column(const BulkColumn& column, std::uint64_t start, std::uint64_t count) {
    BulkSlice out;
    out.column.name = column.name;
    out.column.data_type = column.data_type;
    out.column.scale = column.scale;
    out.column.precision = column.precision;
    if (std::optional<std::vector<std::uint8_t>> b = slice_null_bitmap(column.null_bitmap, start, count)) {
        out.bitmap = std::move(*b);
        // Taken after the move into `out.bitmap`, so the view points at the buffer that `out`
        // owns.
        out.column.null_bitmap = out.bitmap;
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    auto truncated = [&] {
        return DbError::protocol(
            fmt::format("bulk column '{}' rows {}..{} are truncated", column.name, start, start + count));
    };
    if (types::is_fixed_width(column.data_type)) {
        const std::uint64_t w = types::data_type_fixed_width(column.data_type);
        // The products are checked by division before they are formed. For width 8, start 100 and
        // count 50 the slice is the 400 bytes from offset 800.
        if (start > max / w) throw DbError::protocol("bulk column offset overflow");
        if (count > max / w) throw DbError::protocol("bulk column length overflow");
        const std::uint64_t off = start * w, len = count * w;
        if (len > max - off) throw DbError::protocol("bulk column offset overflow");
        if (column.values.size() < off + len) throw truncated();
        out.column.values = column.values.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
        return out;
    }
    if (!column.value_ranges) {
        throw DbError::protocol(fmt::format("bulk column '{}' is missing variable value ranges", column.name));
    }
    const auto& ranges = *column.value_ranges;
    if (ranges.size() < start + count) throw truncated();
    // Must come before the lookups below: with no rows, `start + count - 1` would not be a row of
    // the slice.
    if (count == 0) return out;
    const auto& first = ranges[static_cast<std::size_t>(start)];
    const auto& last = ranges[static_cast<std::size_t>(start + count - 1)];
    // A value's range starts behind its u32 length prefix. The slice begins at the first value's
    // prefix, so these 4 bytes must exist; with them included, the slice can tile its bytes just
    // as the whole column did.
    if (first.first < 4) throw DbError::protocol("bulk variable range underflow");
    if (last.second > max - last.first) throw DbError::protocol("bulk variable range overflow");
    // Just the first and last ranges are looked at, and the ones between are checked when the
    // block is made. Example: for ranges (4, 2), (10, 1), (15, 5), the slice of rows 1 and 2
    // covers bytes 6 to 20 and its own ranges become (4, 1) and (9, 5). An `end` before `begin`
    // means the ranges do not ascend.
    const std::uint64_t begin = first.first - 4, end = last.first + last.second;
    if (end > column.values.size() || end < begin) throw truncated();
    out.column.values = column.values.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> own = slice_range_pool().take(static_cast<std::size_t>(count));
    for (std::uint64_t r = start; r < start + count; ++r) {
        const auto& [off, len] = ranges[static_cast<std::size_t>(r)];
        // A range before the slice wraps to a huge offset, which the block builder refuses.
        own.emplace_back(off - begin, len);
    }
    out.column.value_ranges = std::move(own);
    return out;
}

// ---- plain blocks

namespace {

// The body of a slice's plain block when it is the slice's value bytes as they are: no NULL row and fixed
// width, or variable values (not vectors, whose stored length counts elements) that tile their bytes. The
// checks of the built block run first, so both forms fail alike.
std::optional<std::span<const std::uint8_t>> bulk_direct_body(const BulkColumn& column, std::uint64_t rows) {
    // The bitmap's length is stored as a u32 at the head of the block.
    if (column.null_bitmap.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw DbError::protocol(fmt::format("bulk column '{}' null bitmap is too large", column.name));
    }
    const bool nulls = !column.null_bitmap.empty();
    const DataType t = column.data_type;
    if (types::is_fixed_width(t)) {
        const std::uint64_t w = types::data_type_fixed_width(t);
        if (rows > column.values.size() / w) {
            throw DbError::protocol(fmt::format("bulk column '{}' rows 0..{} are truncated", column.name, rows));
        }
        // A stored block leaves out the values of NULL rows, while the payload has a slot for
        // them, so the bytes cannot be used directly.
        if (nulls) return std::nullopt;
        return column.values.first(static_cast<std::size_t>(rows * w));
    }
    if (!column.value_ranges) {
        throw DbError::protocol(fmt::format("bulk column '{}' is missing variable value ranges", column.name));
    }
    const auto& ranges = *column.value_ranges;
    if (ranges.size() < rows) {
        throw DbError::protocol(fmt::format("bulk column '{}' variable data truncated", column.name));
    }
    // None of these is an error: the slice goes to `bulk_built_block`, which copies value by value
    // and throws for ranges that are really out of bounds.
    if (nulls || t == DataType::Vector || !bulk_ranges_tile(column, rows)) return std::nullopt;
    // All bytes below 0x80 settle the whole slice in one pass. Otherwise the values are checked
    // one by one, because the length prefixes between them are not text. `bulk_ranges_tile` has
    // already proved every range to be inside the bytes.
    if (t == DataType::VarChar && !bulk_all_ascii(column.values)) {
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto [off, len] = ranges[static_cast<std::size_t>(r)];
            if (!segment::path_text::is_valid_utf8(
                    std::string_view(reinterpret_cast<const char*>(column.values.data() + off), len))) {
                throw DbError::protocol("invalid utf8 in bulk varchar");
            }
        }
    }
    return column.values;
}

// The plain block of a slice whose body is not its bytes as they are: the non-NULL rows' values, variable
// ones behind their stored lengths.
std::vector<std::uint8_t> bulk_built_block(const BulkColumn& column, std::uint64_t rows) {
    const std::span<const std::uint8_t> bitmap = column.null_bitmap;
    const bool nulls = !bitmap.empty();
    std::vector<std::uint8_t> block;
    const DataType t = column.data_type;
    if (types::is_fixed_width(t)) {
        const std::uint64_t w = types::data_type_fixed_width(t);
        // An upper bound, as NULL rows add nothing. The product fits and the rows are all present
        // because `bulk_direct_body` checked them; it has to run on the same slice first.
        block.reserve(4 + bitmap.size() + static_cast<std::size_t>(rows * w));
        bulk_put_u32(block, static_cast<std::uint32_t>(bitmap.size()));
        block.insert(block.end(), bitmap.begin(), bitmap.end());
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (bulk_row_null(bitmap, r)) continue;
            const std::uint8_t* v = column.values.data() + r * w;
            block.insert(block.end(), v, v + w);
        }
        return bulk_unambiguous_block(column, rows, std::move(block));
    }
    // Dereferenced without a check: `bulk_direct_body` throws when the list is missing or shorter
    // than `rows`.
    const auto& ranges = *column.value_ranges;
    block.reserve(4 + bitmap.size() + column.values.size());
    bulk_put_u32(block, static_cast<std::uint32_t>(bitmap.size()));
    block.insert(block.end(), bitmap.begin(), bitmap.end());
    const std::uint64_t size = column.values.size();
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Skipped before its range is read, so what the range of a NULL row says does not matter
        // here.
        if (nulls && bulk_row_null(bitmap, r)) continue;
        const auto [off, len] = ranges[static_cast<std::size_t>(r)];
        // Checked before the sum is formed. Offsets that wrapped in `slice_bulk_column` are
        // refused here or by the size check below: offset 2 in a slice beginning at 6 becomes 2^64
        // - 4.
        if (len > std::numeric_limits<std::uint64_t>::max() - off) {
            throw DbError::protocol(fmt::format("bulk column '{}' range overflow", column.name));
        }
        if (off + len > size) throw DbError::protocol(fmt::format("bulk column '{}' variable data truncated", column.name));
        if (len > std::numeric_limits<std::uint32_t>::max()) {
            throw DbError::protocol(fmt::format("bulk column '{}' value is too large", column.name));
        }
        const std::uint8_t* v = column.values.data() + off;
        if (t == DataType::VarChar) {
            if (!segment::path_text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(v), len))) {
                throw DbError::protocol("invalid utf8 in bulk varchar");
            }
            bulk_put_u32(block, static_cast<std::uint32_t>(len));
        } else if (t == DataType::Vector) {
            // A payload of 12 bytes is stored behind the count 3; one of 10 bytes is refused
            // because it is no whole number of elements.
            if (len % 4 != 0) throw DbError::protocol("bulk vector payload length must be a multiple of 4");
            // Stored vectors count their elements, not their bytes.
            bulk_put_u32(block, static_cast<std::uint32_t>(len / 4));
        } else {
            bulk_put_u32(block, static_cast<std::uint32_t>(len));
        }
        block.insert(block.end(), v, v + len);
    }
    return bulk_unambiguous_block(column, rows, std::move(block));
}

// A body that reads as an envelope goes through the column encoder instead (`bulk_unambiguous_block`).
bool bulk_body_stands_alone(std::span<const std::uint8_t> body) { return !codec::starts_with_envelope(body); }

constexpr std::uint8_t kNoBitmapHead[4] = {0, 0, 0, 0};  // the u32 bitmap length 0

// The plain block, given what `bulk_direct_body` found for the slice.
std::vector<std::uint8_t> bulk_block_of(const BulkColumn& column, std::uint64_t rows,
                                        const std::optional<std::span<const std::uint8_t>>& body) {
    if (!body) return bulk_built_block(column, rows);
    std::vector<std::uint8_t> block;
    block.reserve(4 + body->size());
    // The same layout that `bulk_built_block` writes for a slice without NULLs: bitmap length 0,
    // then the body.
    block.insert(block.end(), std::begin(kNoBitmapHead), std::end(kNoBitmapHead));
    block.insert(block.end(), body->begin(), body->end());
    return bulk_unambiguous_block(column, rows, std::move(block));
}

}  // namespace

// The uncompressed bytes that `compress_bulk_column` puts into its frame for the same slice,
// whichever of its two ways it takes.
std::vector<std::uint8_t> bulk_plain_block(const BulkColumn& column, std::uint64_t rows) {
    return bulk_block_of(column, rows, bulk_direct_body(column, rows));
}

// Fills the stored bytes, their plain length and the checksum. `prepared` stays false, and the
// sum, statistics and value set wait for `prepare_bulk_column_meta`.
CompressedColumn compress_bulk_column(const BulkColumn& column, std::uint64_t rows, std::uint32_t level) {
    CompressedColumn out;
    const std::optional<std::span<const std::uint8_t>> body = bulk_direct_body(column, rows);
    // The envelope test has to precede the streaming, because a streamed body is never seen as a
    // block that `bulk_unambiguous_block` could replace.
    if (body && bulk_body_stands_alone(*body)) {
        // Head and payload bytes streamed into one frame: the plain block is never built.
        const std::span<const std::uint8_t> pieces[2] = {kNoBitmapHead, *body};
        // 1000 rows of 8 bytes give 8004: the 4 head bytes count too.
        out.plain_len = sizeof kNoBitmapHead + body->size();
        out.stored = bulk_zstd(pieces, level);
    } else {
        const std::vector<std::uint8_t> plain = bulk_block_of(column, rows, body);
        const std::span<const std::uint8_t> whole[1] = {plain};
        out.plain_len = plain.size();
        out.stored = bulk_zstd(whole, level);
    }
    // Taken over the compressed bytes, so it must follow the compression.
    out.crc = codec::crc32(out.stored);
    return out;
}

// Called after a seal that succeeded; a failed one is logged as an error instead, however long it
// took.
void warn_slow_seal(std::string_view database, std::string_view table, std::string_view partition,
                    std::uint64_t size_bytes, std::chrono::nanoseconds elapsed) {
    if (elapsed < kSlowWork) return;
    common::log::warn(kDirectBulkTarget,
                      "slow segment seal; it runs outside the table locks so writers keep going, but the disk/fsync "
                      "behind it is slow",
                      {{"db", std::string(database)},
                       {"table", std::string(table)},
                       {"partition", std::string(partition)},
                       {"size_bytes", size_bytes},
                       {"elapsed_ms", bulk_elapsed_ms(elapsed)}});
}

// ---- the locked append

AppendOutcome append_chunks(const AppendContext& cx) {
    // Runs with the partition locks held. A `DbError` is returned in the outcome, next to the rows
    // written and the writers detached so far, because the caller still has to raise the epoch and
    // seal those writers.
    AppendOutcome out;
    bool returned = false;
    // A fault or an allocation failure passes on and poisons the locks, but not before the chunks that reached
    // a file moved the epoch and the writers detached for their seal went back unsealed with their rows.
    ScopeExit on_fault([&] {
        // `returned` is set on the normal way out, which a caught `DbError` also takes; the guard
        // then leaves the work to the caller.
        if (returned) return;
        try {
            if (out.any_written) cx.manager.raise_flush_epoch(cx.database, cx.table);
        } catch (...) {
        }
        // Each step has its own `try`: an exception leaving the guard during unwinding would end
        // the process, and one writer's failure must not keep the next from going back.
        for (std::unique_ptr<DetachedSegment>& d : out.detached) {
            try {
                if (d) active_writer::keep_after_failed_seal(*d);
                d.reset();
            } catch (...) {
            }
        }
    });
    try {
        // The preparation ran before the locks were taken, so the table may have been removed in
        // the meantime. This has to be settled before the first byte is written.
        helpers::ensure_table_not_removed(*cx.state, cx.database, cx.table);
        const std::uint64_t max_bytes = bulk_max_bytes(cx.manager);
        for (BulkChunk& chunk : cx.chunks) {
            TableState::LockedWriters writers = cx.state->lock_active_writers();
            open_or_recover_active_segment(cx.manager, *cx.state, writers, cx.table_dir, cx.schema, chunk.partition_key);
            // Relies on the call above having left a writer under this key. That holds for a later
            // chunk of a partition whose segment was just detached too: its entry is gone, and a
            // new one is opened.
            auto it = writers.writers.find(chunk.partition_key);
            active_writer::ActiveSegmentWriter& w = bulk_own(*it->second);
            // The chunk's bytes were encoded for `cx.schema`, so they must not go into a segment
            // whose columns have other types.
            if (!buffered_write::columns_match(w.schema(), cx.schema)) {
                throw DbError::internal("active segment append column type mismatch");
            }
            const std::uint64_t before = w.rows_written();
            w.append_encoded_row_group(chunk.columns, chunk.compressed, chunk.rows, cx.flush_meta_per_chunk, cx.key_columns);
            // Set before the metadata flush below, which can fail: the epoch must move for a chunk
            // already appended.
            out.any_written = true;
            // The run is recorded when the writer's row count grew by exactly this chunk. With
            // 5000 rows in the segment before, a chunk of payload rows 2000 to 2999 is placed as
            // (path, 5000, 2000, 1000).
            if (cx.placed && w.rows_written() == before + chunk.rows) {
                cx.placed->push_back({w.path(), before, chunk.first_row, chunk.rows});
            }
            if (w.bytes_written() < max_bytes) {
                if (cx.flush_meta_per_chunk) w.flush_meta(cx.manager);
            } else {
                // A crash before the seal must leave a file readers can open; once per full segment.
                w.flush_meta(cx.manager);
                // The writer leaves the map while the map is still locked, so no later append can
                // find a segment that is about to be sealed. Its path is then registered as an
                // in-flight seal, which `bulk_seal_all` ends by destroying the `DetachedSegment`.
                std::unique_ptr<segment_manager::ActiveSegmentWriter> taken = std::move(it->second);
                writers.writers.erase(it);
                cx.state->begin_inflight_seal(taken->path());
                out.detached.push_back(
                    std::make_unique<DetachedSegment>(cx.state, chunk.partition_key, std::move(taken)));
            }
            out.rows += chunk.rows;
        }
    } catch (const DbError& e) {
        // Chunks appended before the failure stay in their files; nothing here takes them back.
        out.error = e;
    }
    returned = true;
    return out;
}

// ---- the whole append

void print_stage_profile(bool on, std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed) {
    if (on) common::insert_profile::write_stage(platform::StdStream::Out, "direct_bulk_", stage, rows, elapsed);
}

PreparedBulk prepare_bulk_append(SegmentManager& manager, std::string_view database,
                                 const bulk_payload::BulkPayload& p, const catalog::schema::DatabaseCatalog& catalog,
                                 bool flush_meta_per_chunk) {
    PreparedBulk out;
    out.entry = BulkClock::now();
    out.rows = p.rows;
    out.flush_meta_per_chunk = flush_meta_per_chunk;
    const bool profile = common::config::insert_profile_enabled();
    // Returns before the table is looked up, so an empty payload for an unknown table raises no
    // error. `meta` stays unset, which is why `append_prepared_bulk` returns first thing on 0
    // rows.
    if (p.rows == 0) return out;

    auto found = catalog.tables.find(std::string(p.table));
    if (found == catalog.tables.end() || !found->second) {
        throw DbError::sql(fmt::format("table '{}.{}' does not exist", database, p.table));
    }
    out.meta = found->second;
    const catalog::schema::TableMeta& meta = *out.meta;
    validate_bulk_schema(p, meta.columns);

    // Starts after the lookup and the schema check, and feeds the slow-append warning. The
    // reported `total` counts from `entry` instead and so includes them.
    out.total_start = BulkClock::now();
    // The directory comes from the catalog's name of the table, never from the payload's bytes.
    out.table = meta.name.empty() ? std::string(p.table) : meta.name;
    out.table_dir = join_table_dir(manager.data_dir(), database, out.table);
    manager.ctx().files().create_directories(out.table_dir);
    std::optional<std::uint32_t> level_override;
    // A level of 0 or less counts as no override, and the absent value is handed on as well. This
    // comes before the level is read back from the manager, so compression uses what the manager
    // settled on.
    if (meta.compression_level && *meta.compression_level > 0) {
        level_override = static_cast<std::uint32_t>(*meta.compression_level);
    }
    manager.set_table_compression_level(database, out.table, level_override);
    out.level = manager.table_compression_level_for_dir(out.table_dir);

    auto stage = BulkClock::now();
    const std::vector<PartitionGroup> groups = bulk_route(meta, p);
    print_stage_profile(profile, "partition", p.rows, BulkClock::now() - stage);

    stage = BulkClock::now();
    // At least 1, which `bulk_plan_chunks` needs in order to advance.
    const std::uint64_t limit = std::max<std::uint64_t>(manager.sizing().row_group_rows, 1);
    // Stored in `out` before the chunks are prepared, since the entry plan points to it; the
    // append later gets the same list, so both phases agree on which columns have statistics.
    out.key_columns = bulk_key_columns(meta, flush_meta_per_chunk);
    out.chunks = bulk_prepare(p, groups, bulk_plan_chunks(groups, limit), out.level, profile,
                              BulkEntryPlan{flush_meta_per_chunk, &out.key_columns});
    out.prepare = BulkClock::now() - stage;
    print_stage_profile(profile, "prepare", p.rows, out.prepare);
    // One key per group, without duplicates; these are the partitions that the append locks.
    for (const PartitionGroup& g : groups) out.partition_keys.push_back(g.key);
    return out;
}

// Uses `prepared` up: its partition keys are moved away and its chunks cleared, so it serves a
// single append. `timings` and `placed` may be null.
std::uint64_t append_prepared_bulk(SegmentManager& manager, std::string_view database, PreparedBulk& prepared,
                                   BulkAppendTimings* timings, std::vector<PlacedRun>* placed) {
    if (prepared.rows == 0) return 0;
    const bool profile = common::config::insert_profile_enabled();
    const std::string& table = prepared.table;
    std::vector<BulkChunk>& chunks = prepared.chunks;
    std::shared_ptr<TableState> state = manager.table_state(SegmentManager::table_key(database, table));

    std::chrono::nanoseconds locked{0}, epoch{0};
    AppendOutcome outcome = manager.with_partitions_locked(database, table, std::move(prepared.partition_keys), [&] {
        const auto start = BulkClock::now();
        AppendOutcome o = append_chunks(AppendContext{chunks, state, database, table, manager, prepared.table_dir,
                                                      prepared.meta->columns, prepared.flush_meta_per_chunk,
                                                      prepared.key_columns, placed});
        // Readers and unique-index states trust an unchanged epoch: any chunk that reached a file changes it
        // before the locks go. Only its file, read at start-up alone, is written after them.
        const auto epoch_start = BulkClock::now();
        if (o.any_written) manager.raise_flush_epoch(database, table);
        epoch = BulkClock::now() - epoch_start;
        if (!o.error) print_stage_profile(profile, "append", o.rows, BulkClock::now() - start);
        locked = BulkClock::now() - start;
        return o;
    });
    // The range lists go back to the pool, and the compressed bytes are freed, after the locks are
    // released and before the slow disk work of persisting and sealing.
    for (BulkChunk& chunk : chunks) {
        for (bulk_payload::BulkColumn& c : chunk.columns) {
            if (c.value_ranges) slice_range_pool().give(std::move(*c.value_ranges));
        }
    }
    chunks.clear();
    manager.ctx().files().crash_point("direct_bulk.after_locked_append");
    const auto persist_start = BulkClock::now();
    if (outcome.any_written) manager.persist_flush_epoch(database, table);
    const auto persist = BulkClock::now() - persist_start;

    // Also after a failed append: a detached segment left unsealed would never be resumed at its size.
    bool any_sealed = false;
    std::optional<DbError> seal_error = bulk_seal_all(manager, database, table, outcome.detached, any_sealed);
    // Once for all seals together, and not at all when none succeeded.
    if (any_sealed) manager.advance_flush_epoch(database, table);

    const auto total = BulkClock::now() - prepared.total_start;
    // Filled before the held-back errors are thrown, so a caller sees the times of an append that
    // ended in one of them too.
    if (timings) {
        timings->total = BulkClock::now() - prepared.entry;
        timings->prepare = prepared.prepare;
        timings->locked = locked;
        timings->epoch = epoch;
        timings->epoch_persist = persist;
    }
    if (total >= kSlowWork) {
        common::log::warn(kDirectBulkTarget,
                          "slow direct bulk append: high table COMPRESSION_LEVEL makes column compression dominate "
                          "(zstd 19 is single-digit MB/s per core); a saturated disk is the other usual cause "
                          "(segment seals run outside the locks)",
                          {{"db", std::string(database)},
                           {"table", table},
                           {"rows", std::uint64_t{prepared.rows}},
                           {"compression_level", prepared.level},
                           {"elapsed_ms", bulk_elapsed_ms(total)}});
    }
    // The append's error goes before a seal's. A seal error is thrown even though all rows reached
    // their files, so an exception from here does not mean that nothing was written.
    if (outcome.error) throw *outcome.error;
    if (seal_error) throw *seal_error;
    return outcome.rows;
}

// Both phases back to back. A caller that runs them separately must keep the payload's bytes alive
// until the second has returned, as the prepared columns view them.
std::uint64_t bulk_append(SegmentManager& manager, std::string_view database, const bulk_payload::BulkPayload& p,
                          const catalog::schema::DatabaseCatalog& catalog, bool flush_meta_per_chunk,
                          BulkAppendTimings* timings, std::vector<PlacedRun>* placed) {
    PreparedBulk prepared = prepare_bulk_append(manager, database, p, catalog, flush_meta_per_chunk);
    return append_prepared_bulk(manager, database, prepared, timings, placed);
}

}  // namespace korvel::storage::segment_manager::direct_bulk
