/*
 * Writes a segment file from front to back: a header, then row groups of encoded column chunks,
 * then a footer with the schema, statistics and delete bitmap. Creation writes the header, each
 * append splits batches into row groups and encodes their columns in parallel, and sealing adds
 * the footer. The calling thread does all file writes, in row order, while pool tasks only fill
 * result slots. Metadata of written groups gathers in the writer until the seal, and before that
 * the file has no footer.
 */
#include "storage/segment/writer.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/codec/crc32.h"
#include "storage/codec/writer.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/stats.h"
#include "types/compare_scalars.h"

namespace korvel::storage::segment {

using types::ColumnDef;
using types::RecordBatch;
using types::ScalarValue;

namespace {

constexpr std::string_view kWriterTarget = "korvel::storage::segment::writer";

// A system clock set before 1970 gives 0 instead of a huge number from the unsigned cast.
std::uint64_t header_now_secs() {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace

namespace writer {

// Runs as a pool task, so it only reads the job and returns everything in the record. Statistics
// and encoding get the same start and row count, which keeps the bounds, sum and NULL count true
// for exactly the encoded rows.
ColumnChunkRecord encode_row_group_column(const ColumnChunkJob& job, std::uint64_t position) {
    const auto& cols = job.batch.columns();
    if (position >= cols.size()) {
        throw DbError::storage(fmt::format("missing column {} in write batch", position));
    }
    const types::ColumnArray& column = cols[position];
    const types::DataType declared = job.columns.at(position).data_type;
    const bool flag = job.bloom_flags.at(position);

    ColumnChunkStats stats = compute_column_chunk_stats(column, job.start, job.row_count, flag);
    codec::writer::EncodedChunk chunk =
        codec::writer::encode_column_chunk(column, job.start, job.row_count, job.level, true);

    ColumnChunkRecord r;
    // The statistics pass yields distinct values in no set order; sorting gives the stored set
    // one. The set holds no NULLs, so the NULL placement passed to the comparison has no effect.
    if (stats.value_set && stats.value_set->size() >= 2) {
        std::stable_sort(stats.value_set->begin(), stats.value_set->end(),
                         [](const ScalarValue& a, const ScalarValue& b) {
                             return types::compare_scalars(a, b, types::nulls_last) < 0;
                         });
    }
    // Only the minimum is tested, so the statistics must set both bounds or neither. A chunk
    // without non-NULL rows gets NULL bounds of the declared type.
    if (stats.min) {
        r.min = std::move(*stats.min);
        r.max = std::move(*stats.max);
    } else {
        r.min = ScalarValue::null(declared);
        r.max = ScalarValue::null(declared);
    }
    // A filter without a set bit is dropped, leaving the record as if none had been asked for.
    if (stats.bloom && stats.bloom->any_bit_set()) r.bloom = std::move(stats.bloom);
    r.bytes = std::move(chunk.bytes);
    r.value_set = std::move(stats.value_set);
    r.null_count = stats.null_count;
    r.row_count = job.row_count;
    r.uncompressed_len = chunk.uncompressed_len;
    r.sum = stats.sum;
    return r;
}

}  // namespace writer

// The column check comes before the truncating open, so a rejected schema leaves an existing
// file's contents alone. The sidecar goes before the file is emptied, so it does not outlast the
// contents it belonged to.
SegmentWriter SegmentWriter::create(const StorageContext& ctx, const std::filesystem::path& path,
                                    std::vector<ColumnDef> columns, std::uint64_t row_group_rows,
                                    std::span<const std::uint64_t> bloom_positions, int level) {
    meta::check_footer_columns(columns);
    meta::remove_sidecar(ctx, path);
    platform::File file = ctx.files().open(path, platform::OpenMode::Truncate);
    SegmentWriter w = create_on(ctx, std::move(file), path, std::move(columns), row_group_rows, bloom_positions, level);
    w.on_descriptor_ = false;
    return w;
}

// Writes the header at once to a file the caller has already opened. The path then serves only for
// the log, since sealing such a writer leaves any sidecar at that path in place; `create` clears
// the flag afterwards to get the removal.
SegmentWriter SegmentWriter::create_on(const StorageContext& ctx, platform::File file, const std::filesystem::path& path,
                                       std::vector<ColumnDef> columns, std::uint64_t row_group_rows,
                                       std::span<const std::uint64_t> bloom_positions, int level) {
    meta::check_footer_columns(columns);
    SegmentWriter w;
    // Shared ownership keeps the context alive as long as the writer; the context must already be
    // held by a shared pointer.
    w.ctx_ = ctx.shared_from_this();
    w.file_ = std::move(file);
    w.on_descriptor_ = true;
    std::vector<std::uint8_t> header;
    header.reserve(kHeaderSize);
    append_u32(header, kSegmentMagic);
    append_u32(header, kSegmentVersion);
    append_u64(header, header_now_secs());
    // The fields above take 4 + 4 + 8 = 16 bytes, and zeros fill the rest of the header.
    header.resize(kHeaderSize, 0);
    w.file_.write_all(header);

    w.path_ = path;
    w.bloom_flags_.assign(columns.size(), false);
    for (std::uint64_t p : bloom_positions) {
        // Positions past the last column are ignored, and repeated ones change nothing.
        if (p < columns.size()) w.bloom_flags_[p] = true;
    }
    w.columns_ = std::move(columns);
    // A size of 0 becomes 1, because the splitting loop in `append_batches` advances by this value
    // and would never end with 0.
    w.row_group_rows_ = row_group_rows == 0 ? 1 : std::min(row_group_rows, kMaxRowGroupRows);
    w.level_ = level;
    return w;
}

SegmentWriter SegmentWriter::create_for_compaction(const StorageContext& ctx, const std::filesystem::path& path,
                                                   std::vector<ColumnDef> columns,
                                                   std::uint64_t row_group_rows, int level) {
    // Every column gets a bloom filter. The list is built before the columns are moved away.
    std::vector<std::uint64_t> all(columns.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return create(ctx, path, std::move(columns), row_group_rows, all, level);
}

namespace {

// A column of another type than declared would be encoded by its own type and read back by the declared one.
void check_batch_columns(const RecordBatch& batch, const std::vector<ColumnDef>& columns) {
    const auto& cols = batch.columns();
    // The batch's column count is also the index of the first missing column: 3 columns against 5
    // reports column 3.
    if (cols.size() < columns.size()) {
        throw DbError::storage(fmt::format("missing column {} in write batch", cols.size()));
    }
    if (cols.size() > columns.size()) {
        throw DbError::storage(fmt::format("write batch has {} columns but the segment has {}", cols.size(),
                                           columns.size()));
    }
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const types::DataType actual = cols[i].data_type();
        if (actual != columns[i].data_type) {
            throw DbError::storage(fmt::format("write batch column {} ({}) is {} but the segment declares {}", i,
                                               columns[i].name, types::data_type_sql_name(actual),
                                               types::data_type_sql_name(columns[i].data_type)));
        }
    }
}

}  // namespace

void SegmentWriter::append_batch(const RecordBatch& batch) { append_batches(std::span(&batch, 1)); }

// At least 1, since the encoding loop advances by this number.
std::size_t SegmentWriter::encode_window() const { return std::max<std::size_t>(1, ctx_->pool().concurrency()); }

// All batches are split and checked before anything is encoded, so a mismatched batch fails the
// call with nothing written. Batches without rows are skipped unchecked. Groups point into the
// caller's batches, which must stay unchanged during the call.
void SegmentWriter::append_batches(std::span<const RecordBatch> batches) {
    struct Group {
        const RecordBatch* batch;
        std::uint64_t start;
        std::uint64_t rows;
    };
    std::vector<Group> groups;
    for (const RecordBatch& batch : batches) {
        const std::uint64_t n = batch.num_rows();
        if (n == 0) continue;
        check_batch_columns(batch, columns_);
        // A row group never spans two batches. With 1000 rows per group, a batch of 2500 gives
        // groups of 1000, 1000 and 500 rows, and the next batch starts a new group.
        for (std::uint64_t start = 0; start < n; start += row_group_rows_) {
            groups.push_back({&batch, start, std::min(row_group_rows_, n - start)});
        }
    }
    const std::size_t ncols = columns_.size();
    // Several row groups are encoded at once so that narrow schemas still keep every core busy; they are
    // written strictly in order, and a failing group stops the call before any of its bytes reach the file.
    const std::size_t window = encode_window();

    for (std::size_t first = 0; first < groups.size(); first += window) {
        const std::size_t count = std::min(window, groups.size() - first);
        struct Slot {
            std::optional<ColumnChunkRecord> record;
            std::exception_ptr error;
        };
        // One slot per group and column, group by group. With 3 columns, task 7 encodes column 7 %
        // 3 = 1 of the window's group 7 / 3 = 2. Each task writes only its own slot, so no lock is
        // needed.
        std::vector<Slot> slots(count * ncols);
        ctx_->pool().run(slots.size(), [&](std::size_t t) {
            const Group& g = groups[first + t / ncols];
            ColumnChunkJob job{*g.batch, columns_, bloom_flags_, level_, g.start, g.rows};
            // The exception is kept in the slot so that it surfaces on the calling thread, in
            // group order rather than in the order tasks happen to fail.
            try {
                slots[t].record.emplace(writer::encode_row_group_column(job, t % ncols));
            } catch (...) {
                slots[t].error = std::current_exception();
            }
        });
        for (std::size_t k = 0; k < count; ++k) {
            std::vector<ColumnChunkRecord> records;
            records.reserve(ncols);
            for (std::size_t c = 0; c < ncols; ++c) {
                Slot& s = slots[k * ncols + c];
                // Earlier groups of the window are already written and counted by now: if group 2
                // fails, groups 0 and 1 stay in the segment.
                if (s.error) std::rethrow_exception(s.error);
                records.push_back(std::move(*s.record));
            }
            const Group& g = groups[first + k];
            write_row_group(records, g.rows);
            total_rows_ += g.rows;
        }
    }
}

// The records' vectors are parallel in the metadata: entry i of each belongs to column i. The
// group is recorded only after its bytes are written, so a failed write leaves no metadata for it.
void SegmentWriter::write_row_group(std::vector<ColumnChunkRecord>& records, std::uint64_t rows) {
    RowGroupMeta g;
    // Must be read before the write below, while the file still ends where this group begins.
    g.offset = file_.size();
    g.row_count = rows;
    const std::size_t n = records.size();
    g.chunk_lens.reserve(n);
    g.uncompressed_lens.reserve(n);
    g.stats.reserve(n);
    g.blooms.reserve(n);
    g.value_sets.reserve(n);
    g.sums.reserve(n);
    g.crcs.reserve(n);
    // One write per row group: a chunk per call costs a system call per column on wide tables.
    if (n == 1) {
        file_.write_all(records[0].bytes);
    } else {
        std::size_t total = 0;
        for (const ColumnChunkRecord& r : records) total += r.bytes.size();
        std::vector<std::uint8_t> gathered;
        gathered.reserve(total);
        for (const ColumnChunkRecord& r : records) gathered.insert(gathered.end(), r.bytes.begin(), r.bytes.end());
        file_.write_all(gathered);
    }
    // Chunks lie back to back, so lengths of 100, 50 and 30 put the third at the group's offset
    // plus 150 and make the group 180 bytes long.
    for (ColumnChunkRecord& r : records) {
        const std::uint32_t crc = codec::crc32(r.bytes);
        g.chunk_lens.push_back(r.bytes.size());
        g.byte_len += r.bytes.size();
        g.uncompressed_lens.push_back(r.uncompressed_len);
        g.stats.push_back({std::move(r.min), std::move(r.max), r.null_count, r.row_count});
        g.blooms.push_back(std::move(r.bloom));
        g.value_sets.push_back(std::move(r.value_set));
        // The cast keeps the bits, so a sum of -1 is stored as 2^64 - 1 and casts back unchanged.
        g.sums.push_back(static_cast<std::uint64_t>(r.sum));
        g.crcs.push_back(crc);
    }
    g.compressed_lens = g.chunk_lens;
    row_groups_.push_back(std::move(g));
}

void SegmentWriter::seal(std::span<const std::uint8_t> delete_bitmap, std::uint64_t deleted_count) && {
    (void)std::move(*this).seal_keeping_file(delete_bitmap, deleted_count);
}

// Consumes the writer and hands its file to the caller. The footer starts at the current end of
// the file, and its offset forms the last eight bytes, so the footer can be found from the end.
platform::File SegmentWriter::seal_keeping_file(std::span<const std::uint8_t> delete_bitmap,
                                                std::uint64_t deleted_count) && {
    platform::File file = std::move(file_);
    const std::uint64_t footer_offset = file.size();
    // Merged from every group written so far, so no append may follow.
    const auto segment_stats = segment_stats::merge_row_group_stats(row_groups_, columns_.size());
    std::vector<std::uint8_t> tail = meta::encode_footer(columns_, total_rows_, row_groups_, delete_bitmap,
                                                         deleted_count, "", segment_stats);
    append_u64(tail, footer_offset);
    file.write_all(tail);
    if (sync_on_seal_) file.sync();
    // A sidecar that appeared at the path since `create` is removed once the new footer is
    // written.
    if (!on_descriptor_) meta::remove_sidecar(*ctx_, path_);
    if (common::log::enabled(common::log::Level::Debug, kWriterTarget)) {
        common::log::debug(kWriterTarget, "segment sealed",
                           {{"path", path_.string()},
                            {"rows", total_rows_},
                            {"row_groups", row_groups_.size()},
                            {"deleted", deleted_count}});
    }
    return file;
}

}  // namespace korvel::storage::segment
