#include "storage/segment_writer/active_segment_writer.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "common/exec_pool.h"
#include "storage/codec/crc32.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/stats.h"

namespace korvel::storage::segment_manager::active_writer {

using types::ColumnArray;
using types::RecordBatch;

namespace {

constexpr std::string_view kTarget = "korvel::storage::segment_manager::active_writer";

std::uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

void check_types(const RecordBatch& batch, const std::vector<types::ColumnDef>& schema) {
    if (batch.columns().size() != schema.size()) {
        throw DbError::internal(fmt::format("active segment append column count mismatch: {} != {}",
                                            batch.columns().size(), schema.size()));
    }
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (batch.columns()[i].data_type() != schema[i].data_type) {
            throw DbError::internal("active segment append column type mismatch");
        }
    }
}

}  // namespace

std::string segment_table_label(const fs::path& segment) {
    fs::path dir = segment.parent_path().filename();
    return dir.empty() ? std::string() : segment::path_text::of(dir);
}

std::optional<std::pair<std::string, std::string>> segment_db_table(const fs::path& segment) {
    return segment::segment_path_components(segment);
}

ActiveSegmentWriter::ActiveSegmentWriter(const segment::StorageContext& ctx, fs::path path,
                                         std::vector<types::ColumnDef> schema, std::uint64_t row_group_rows,
                                         std::uint32_t level, pubsub::ChangeSinkPtr hub, platform::File file)
    : ctx_(ctx.shared_from_this()),
      file_(std::move(file)),
      out_(file_, kWriteBufferBytes),
      path_(std::move(path)),
      schema_(std::move(schema)),
      last_write_(Clock::now()),
      file_len_(segment::kHeaderSize),
      data_end_(segment::kHeaderSize),
      row_group_rows_(std::max<std::uint64_t>(row_group_rows, 1)),
      pubsub_hub_(std::move(hub)),
      compression_level_(level),
      stats_merger_(schema_.size()) {}

ActiveSegmentWriter::~ActiveSegmentWriter() {
    try {
        out_.flush();
    } catch (...) {
        // The file is closed either way; what did not reach it was never described by a footer.
    }
}

std::unique_ptr<ActiveSegmentWriter> ActiveSegmentWriter::create(const segment::StorageContext& ctx, fs::path path,
                                                                 std::vector<types::ColumnDef> schema,
                                                                 std::uint64_t row_group_rows, std::uint32_t level,
                                                                 pubsub::ChangeSinkPtr hub,
                                                                 std::string_view partition_key) {
    segment::meta::check_footer_columns(schema);
    const platform::FileLayer& files = ctx.files();
    // A leftover sidecar would be read in preference to the new file's own footer.
    if (files.exists(segment::meta::sidecar_path(path))) {
        throw DbError::storage(
            fmt::format("segment meta target already exists: {}", segment::path_text::of(path)));
    }
    platform::File created = files.open(path, platform::OpenMode::CreateNew);
    platform::File file;
    try {
        std::vector<std::uint8_t> header;
        header.reserve(segment::kHeaderSize);
        base::append_u32(header, segment::kSegmentMagic);
        base::append_u32(header, segment::kSegmentVersion);
        base::append_u64(header, now_secs());
        header.resize(segment::kHeaderSize, 0);
        created.write_all(header);
        // Appending keeps every write at the end, so cutting the file also places the next write.
        file = files.open(path, platform::OpenMode::AppendExisting);
        created = platform::File();
        files.sync_directory(path.parent_path());
    } catch (...) {
        created = platform::File();
        file = platform::File();
        files.try_unlink(path);
        throw;
    }
    auto w = std::unique_ptr<ActiveSegmentWriter>(new ActiveSegmentWriter(
        ctx, std::move(path), std::move(schema), row_group_rows, level, std::move(hub), std::move(file)));
    common::log::info(kTarget, "created new active segment",
                      {{"path", segment::path_text::of(w->path_)}, {"partition_key", partition_key}});
    return w;
}

std::unique_ptr<ActiveSegmentWriter> ActiveSegmentWriter::resume(const segment::StorageContext& ctx, fs::path path,
                                                                 ResumedFile resumed, std::uint64_t row_group_rows,
                                                                 std::uint32_t level, pubsub::ChangeSinkPtr hub) {
    platform::File file = ctx.files().open(path, platform::OpenMode::AppendExisting);
    file.truncate(resumed.data_end);
    ctx.files().crash_point("active_segment.resume.after_cut");
    auto w = std::unique_ptr<ActiveSegmentWriter>(new ActiveSegmentWriter(
        ctx, std::move(path), std::move(resumed.schema), row_group_rows, level, std::move(hub), std::move(file)));
    w->row_groups_ = std::move(resumed.row_groups);
    w->group_rows_.reserve(w->row_groups_.size());
    for (const segment::RowGroupMeta& g : w->row_groups_) w->group_rows_.push_back(g.row_count);
    w->delete_bitmap_ = std::move(resumed.delete_bitmap);
    w->deleted_rows_ = resumed.deleted_rows;
    w->rows_ = resumed.rows;
    w->data_end_ = resumed.data_end;
    w->file_len_ = resumed.data_end;
    // The footer is gone with the cut: the first meta flush writes it and a full sidecar record again.
    w->meta_dirty_ = true;
    w->delete_changed_ = true;
    w->sidecar_counted_ = false;
    return w;
}

void ActiveSegmentWriter::append_batch(const RecordBatch& batch, bool publish_rows) {
    const std::uint64_t n = batch.num_rows();
    if (!has_buffer_ && !publish_rows && n >= row_group_rows_) {
        // Full groups are held for one encoding pass with the next ones; only the short rest is buffered.
        const std::uint64_t groups = n / row_group_rows_;
        const std::uint64_t full = groups * row_group_rows_;
        HeldGroups h;
        h.schema = batch.schema_ptr();
        h.groups = groups;
        std::vector<ColumnArray> rest;
        if (full == n) {
            h.columns = ColumnArray::clone_vec(batch.columns());
        } else {
            h.columns.reserve(batch.columns().size());
            rest.reserve(batch.columns().size());
            for (const ColumnArray& c : batch.columns()) {
                h.columns.push_back(c.slice(0, full));
                rest.push_back(c.slice(full, n));
            }
        }
        held_.push_back(std::move(h));
        held_groups_ += groups;
        hold_rest(batch.schema_ptr(), std::move(rest), n - full);
        return;
    }
    settle();
    const std::uint64_t old_pending = pending_rows_;
    const std::uint64_t old_offset = buffer_offset_;
    if (!has_buffer_) {
        start_buffer(batch.schema_ptr(), ColumnArray::clone_vec(batch.columns()), n);
    } else {
        const auto& cols = batch.columns();
        if (cols.size() != buffer_.size()) {
            throw DbError::internal(fmt::format("active segment append column count mismatch: {} != {}",
                                                cols.size(), buffer_.size()));
        }
        for (std::size_t i = 0; i < cols.size(); ++i) {
            try {
                buffer_[i].extend(cols[i]);
            } catch (...) {
                // Columns of unequal length would shift every later row group.
                for (std::size_t j = 0; j < i; ++j) buffer_[j] = buffer_[j].slice(0, buffer_rows_);
                throw;
            }
        }
        buffer_rows_ += n;
        pending_rows_ += n;
    }
    after_append(old_pending, old_offset, publish_rows);
}

namespace {

// Rows [start, end) of the batches taken one after another, as new columns sized once.
std::vector<ColumnArray> asw_rows_of(std::span<const RecordBatch* const> batches, std::uint64_t start,
                                     std::uint64_t end) {
    std::vector<ColumnArray> out;
    out.reserve(batches.front()->columns().size());
    for (const ColumnArray& c : batches.front()->columns()) {
        out.push_back(ColumnArray::with_capacity(c.data_type(), static_cast<std::size_t>(end - start)));
    }
    std::uint64_t at = 0;
    for (const RecordBatch* b : batches) {
        const std::uint64_t n = b->num_rows();
        const std::uint64_t lo = std::max(start, at);
        const std::uint64_t hi = std::min(end, at + n);
        if (lo < hi) {
            if (b->columns().size() != out.size()) {
                throw DbError::internal(fmt::format("active segment append column count mismatch: {} != {}",
                                                    b->columns().size(), out.size()));
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
                const ColumnArray& c = b->columns()[i];
                if (lo == at && hi == at + n) {
                    out[i].extend(c);
                } else {
                    out[i].extend(c.slice(static_cast<std::size_t>(lo - at), static_cast<std::size_t>(hi - at)));
                }
            }
        }
        at += n;
        if (at >= end) break;
    }
    return out;
}

}  // namespace

void ActiveSegmentWriter::append_batches(std::span<const RecordBatch* const> batches, bool publish_rows) {
    if (batches.empty()) return;
    if (batches.size() == 1) {
        append_batch(*batches.front(), publish_rows);
        return;
    }
    std::uint64_t n = 0;
    for (const RecordBatch* b : batches) n += b->num_rows();
    const std::shared_ptr<const types::Schema>& schema = batches.front()->schema_ptr();
    if (!has_buffer_ && !publish_rows && n >= row_group_rows_) {
        // As `append_batch`: full groups are held, the short rest is buffered. Everything is copied before
        // anything changes, each group into columns of its own, so a failure takes no row.
        hold_split(split_batches(batches, n));
        return;
    }
    settle();
    const std::uint64_t old_pending = pending_rows_;
    const std::uint64_t old_offset = buffer_offset_;
    if (!has_buffer_) {
        start_buffer(schema, asw_rows_of(batches, 0, n), n);
    } else {
        for (const RecordBatch* b : batches) {
            if (b->columns().size() != buffer_.size()) {
                throw DbError::internal(fmt::format("active segment append column count mismatch: {} != {}",
                                                    b->columns().size(), buffer_.size()));
            }
        }
        try {
            for (const RecordBatch* b : batches) {
                for (std::size_t i = 0; i < buffer_.size(); ++i) buffer_[i].extend(b->columns()[i]);
            }
        } catch (...) {
            // Columns of unequal length would shift every later row group.
            for (ColumnArray& c : buffer_) {
                if (c.len() > buffer_rows_) c = c.slice(0, static_cast<std::size_t>(buffer_rows_));
            }
            throw;
        }
        buffer_rows_ += n;
        pending_rows_ += n;
    }
    after_append(old_pending, old_offset, publish_rows);
}

ActiveSegmentWriter::PreparedBatches ActiveSegmentWriter::prepare_batches(
    std::span<const RecordBatch* const> batches) const {
    std::uint64_t n = 0;
    for (const RecordBatch* b : batches) n += b->num_rows();
    if (!can_prepare(n)) throw InternalFault("active segment rows prepared while the writer holds rows");
    PreparedBatches p = split_batches(batches, n);
    std::vector<GroupSource> sources;
    sources.reserve(p.groups.size());
    for (const std::vector<ColumnArray>& cols : p.groups) sources.push_back({cols, 0, row_group_rows_});
    p.encoded = encode_group_list(sources, schema_, compression_level_);
    return p;
}

void ActiveSegmentWriter::take_prepared(PreparedBatches&& prepared) {
    PreparedBatches p = std::move(prepared);
    if (!held_.empty() || has_buffer_ || p.encoded.size() != p.groups.size()) {
        throw InternalFault("prepared active segment rows taken by a writer that changed");
    }
    hold_split(std::move(p));
}

ActiveSegmentWriter::PreparedBatches ActiveSegmentWriter::split_batches(std::span<const RecordBatch* const> batches,
                                                                        std::uint64_t n) const {
    PreparedBatches p;
    p.schema = batches.front()->schema_ptr();
    const std::uint64_t groups = n / row_group_rows_;
    const std::uint64_t full = groups * row_group_rows_;
    p.groups.reserve(groups);
    for (std::uint64_t g = 0; g < groups; ++g) {
        p.groups.push_back(asw_rows_of(batches, g * row_group_rows_, (g + 1) * row_group_rows_));
    }
    if (full < n) p.rest = asw_rows_of(batches, full, n);
    p.rest_rows = n - full;
    return p;
}

void ActiveSegmentWriter::hold_split(PreparedBatches&& split) {
    PreparedBatches p = std::move(split);
    held_.reserve(held_.size() + p.groups.size());
    for (std::vector<ColumnArray>& cols : p.groups) held_.push_back({p.schema, std::move(cols), 1});
    held_groups_ += p.groups.size();
    // Encoded groups come along only from `take_prepared`, which holds nothing else.
    if (!p.encoded.empty()) held_encoded_ = std::move(p.encoded);
    hold_rest(p.schema, std::move(p.rest), p.rest_rows);
}

void ActiveSegmentWriter::start_buffer(std::shared_ptr<const types::Schema> schema, std::vector<ColumnArray> cols,
                                       std::uint64_t rows) {
    buffer_schema_ = std::move(schema);
    buffer_ = std::move(cols);
    buffer_rows_ = rows;
    has_buffer_ = true;
    pending_rows_ = rows;
}

void ActiveSegmentWriter::hold_rest(std::shared_ptr<const types::Schema> schema, std::vector<ColumnArray> rest,
                                    std::uint64_t rest_rows) {
    if (rest_rows != 0) start_buffer(std::move(schema), std::move(rest), rest_rows);
    // Two groups per core: the longest chunk of a pass then leaves the other cores idle for less of it.
    if (held_groups_ >= 2 * std::max<std::uint64_t>(1, common::exec_pool::concurrency())) settle();
}

void ActiveSegmentWriter::append_checked(RecordBatch&& batch, bool publish_rows) {
    RecordBatch taken = std::move(batch);
    check_types(taken, schema_);
    settle();
    const std::uint64_t old_pending = pending_rows_;
    const std::uint64_t old_offset = buffer_offset_;
    const std::uint64_t n = taken.num_rows();
    if (!has_buffer_) {
        auto schema = taken.schema_ptr();  // before the columns leave the batch
        start_buffer(std::move(schema), std::move(taken).into_columns(), n);
    } else {
        std::vector<ColumnArray> cols = std::move(taken).into_columns();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            try {
                buffer_[i].append(std::move(cols[i]));
            } catch (...) {
                for (std::size_t j = 0; j < i; ++j) buffer_[j] = buffer_[j].slice(0, buffer_rows_);
                throw;
            }
        }
        buffer_rows_ += n;
        pending_rows_ += n;
    }
    after_append(old_pending, old_offset, publish_rows);
}

void ActiveSegmentWriter::after_append(std::uint64_t old_pending, std::uint64_t old_offset, bool publish_rows) {
    if (publish_rows && old_offset + old_pending < old_offset + pending_rows_) {
        publish_ranges_.emplace_back(old_offset + old_pending, old_offset + pending_rows_);
    }
    if (pending_rows_ < row_group_rows_) return;
    write_full_groups(buffer_, buffer_offset_, pending_rows_ / row_group_rows_, [](std::uint64_t) {});
}

std::uint64_t ActiveSegmentWriter::write_full_groups(std::span<const ColumnArray> cols, std::uint64_t first,
                                                     std::uint64_t groups,
                                                     const std::function<void(std::uint64_t)>& keep_rest) {
    const bool from_buffer = has_buffer_ && cols.data() == buffer_.data();
    // Several groups encode at once, so a batch of many groups keeps every core busy; they are written in
    // order, and the first failed one stops the writing as a one-group-at-a-time writer would.
    const std::uint64_t wave = std::max<std::uint64_t>(1, common::exec_pool::concurrency());
    std::uint64_t done = 0;
    try {
        while (done < groups) {
            const std::uint64_t k = std::min(wave, groups - done);
            std::vector<EncodedRowGroup> encoded = encode_row_groups(
                cols, schema_, first + done * row_group_rows_, row_group_rows_, k, compression_level_);
            for (EncodedRowGroup& g : encoded) {
                if (g.error) std::rethrow_exception(g.error);
                const std::uint64_t at = first + done * row_group_rows_;
                write_group(g.chunks, row_group_rows_);
                if (from_buffer) consume_buffer_rows(at, row_group_rows_);
                ++done;
            }
        }
    } catch (...) {
        keep_rest(first + done * row_group_rows_);
        throw;
    }
    keep_rest(first + done * row_group_rows_);
    return done;
}

void ActiveSegmentWriter::settle() {
    if (held_.empty()) return;
    std::vector<GroupSource> sources;
    sources.reserve(held_groups_);
    for (const HeldGroups& h : held_) {
        for (std::uint64_t g = 0; g < h.groups; ++g) sources.push_back({h.columns, g * row_group_rows_, row_group_rows_});
    }
    std::vector<EncodedRowGroup> encoded;
    std::size_t done = 0;  // groups written
    try {
        if (held_encoded_.size() == sources.size()) {
            encoded = std::move(held_encoded_);
        } else {
            encoded = encode_group_list(sources, schema_, compression_level_);
        }
        held_encoded_.clear();
        for (; done < encoded.size(); ++done) {
            if (encoded[done].error) std::rethrow_exception(encoded[done].error);
            write_group(encoded[done].chunks, row_group_rows_);
        }
    } catch (...) {
        // The rows not written go in front of the buffer's, where a retry finds them.
        std::vector<ColumnArray> rows;
        std::uint64_t count = 0;
        std::size_t at = 0;
        for (const HeldGroups& h : held_) {
            for (std::uint64_t g = 0; g < h.groups; ++g, ++at) {
                if (at < done) continue;
                const std::uint64_t first = g * row_group_rows_;
                if (rows.empty()) {
                    for (const ColumnArray& c : h.columns) rows.push_back(c.slice(first, first + row_group_rows_));
                } else {
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        rows[i].extend_from_range(h.columns[i], first, first + row_group_rows_);
                    }
                }
                count += row_group_rows_;
            }
        }
        if (has_buffer_) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                rows[i].extend_from_range(buffer_[i], buffer_offset_, buffer_rows_);
            }
            for (auto& r : publish_ranges_) r = {r.first - buffer_offset_ + count, r.second - buffer_offset_ + count};
            count += buffer_rows_ - buffer_offset_;
        }
        buffer_schema_ = held_.front().schema;
        held_.clear();
        held_groups_ = 0;
        held_encoded_.clear();
        buffer_ = std::move(rows);
        buffer_rows_ = count;
        buffer_offset_ = 0;
        pending_rows_ = count;
        has_buffer_ = true;
        throw;
    }
    held_.clear();
    held_groups_ = 0;
}

const ActiveSegmentWriter& ActiveSegmentWriter::settled() const {
    if (held_.empty()) return *this;
    try {
        const_cast<ActiveSegmentWriter*>(this)->settle();
    } catch (...) {
        // The failed group's rows are buffered again; the write that retries them reports its own failure.
    }
    return *this;
}

void ActiveSegmentWriter::cut_to_data_end() {
    if (file_len_ == data_end_ && !torn_) return;
    file_.truncate(data_end_);
    file_len_ = data_end_;
    torn_ = false;
}

void ActiveSegmentWriter::flush_pending_rows() {
    settle();
    // An append whose group writing failed leaves more than a group buffered: every pending row goes, a
    // group at a time, or a seal would close the file without them.
    while (has_buffer_ && buffer_offset_ < buffer_rows_) {
        const std::uint64_t first = buffer_offset_;
        const std::uint64_t n = std::min(buffer_rows_ - first, row_group_rows_);
        std::vector<EncodedColumnChunk> chunks = encode_row_group(buffer_, schema_, first, n, compression_level_);
        write_group(chunks, n);
        consume_buffer_rows(first, n);
    }
}

void ActiveSegmentWriter::write_group(std::vector<EncodedColumnChunk>& chunks, std::uint64_t n) {
    // Everything that allocates comes before the bytes: a group in the file that is not counted would sit
    // below the next one, which then lands past `data_end_`.
    segment::RowGroupMeta meta = row_group_meta(chunks, data_end_, n);
    if (row_groups_.size() == row_groups_.capacity()) {
        row_groups_.reserve(std::max<std::size_t>(8, 2 * row_groups_.size()));
    }
    if (group_rows_.size() == group_rows_.capacity()) {
        group_rows_.reserve(std::max<std::size_t>(8, 2 * group_rows_.size()));
    }
    cut_to_data_end();
    try {
        for (const EncodedColumnChunk& c : chunks) out_.write(c.stored);
        // Each group reaches the file whole before it counts, so a later failed write cannot take it along.
        out_.flush();
    } catch (...) {
        torn_ = true;
        throw;
    }
    const std::uint64_t stored = meta.byte_len;
    row_groups_.push_back(std::move(meta));
    group_rows_.push_back(n);
    file_len_ += stored;
    data_end_ = file_len_;
    rows_ += n;
    meta_dirty_ = true;
    last_write_ = Clock::now();
}

void ActiveSegmentWriter::consume_buffer_rows(std::uint64_t first, std::uint64_t n) {
    // The rows are in the file: the buffer gives them up however the change batch's cut ends, or a retry
    // would write them a second time.
    ScopeExit consumed([&] {
        for (auto& r : publish_ranges_) r.first = std::max(r.first, first + n);
        std::erase_if(publish_ranges_, [](const auto& r) { return r.first >= r.second; });
        buffer_offset_ += n;
        if (buffer_offset_ == buffer_rows_) {
            drop_buffer();
        } else {
            pending_rows_ = buffer_rows_ - buffer_offset_;
        }
    });
    cut_change_batch(first, n);
}

void ActiveSegmentWriter::cut_change_batch(std::uint64_t first, std::uint64_t count) {
    if (count == 0 || !pubsub_hub_) return;
    const auto names = segment_db_table(path_);
    if (!names || !pubsub_hub_->wants_changes(names->first, names->second)) return;
    std::vector<std::uint32_t> rows;
    const std::uint64_t end = first + count;
    for (const auto& [lo, hi] : publish_ranges_) {
        for (std::uint64_t r = std::max(lo, first); r < std::min(hi, end); ++r) rows.push_back(static_cast<std::uint32_t>(r));
    }
    if (rows.empty()) return;
    std::sort(rows.begin(), rows.end());
    try {
        std::vector<ColumnArray> cols;
        cols.reserve(buffer_.size());
        for (const ColumnArray& c : buffer_) cols.push_back(c.take(rows));
        pending_publish_.push_back(
            RecordBatch::try_new(std::make_shared<types::Schema>(*buffer_schema_), std::move(cols)));
    } catch (const DbError&) {
        // Publishing never fails a write.
    }
}

void ActiveSegmentWriter::drop_buffer() {
    has_buffer_ = false;
    buffer_.clear();
    buffer_schema_.reset();
    buffer_rows_ = 0;
    buffer_offset_ = 0;
    pending_rows_ = 0;
    publish_ranges_.clear();
}

void ActiveSegmentWriter::set_delete_bitmap(std::vector<std::uint8_t> bitmap, std::uint64_t deleted_rows) {
    // The bitmap covers the rows the caller saw written, held groups among them.
    (void)settled();
    delete_bitmap_ = std::move(bitmap);
    deleted_rows_ = deleted_rows;
    delete_changed_ = true;
    meta_dirty_ = true;
}

void ActiveSegmentWriter::write_footer() {
    try {
        out_.write(footer_parts_.head);
        for (const auto& piece : entry_pieces_) out_.write(piece);
        out_.write(footer_parts_.tail);
        std::uint8_t offset[8];
        for (int i = 0; i < 8; ++i) offset[i] = static_cast<std::uint8_t>(data_end_ >> (8 * i));
        out_.write(std::span<const std::uint8_t>(offset, 8));
        out_.flush();
    } catch (...) {
        torn_ = true;
        throw;
    }
    file_len_ = data_end_ + footer_parts_.head.size() + entries_len_ + footer_parts_.tail.size() +
                segment::kFooterOffsetSize;
}

const std::vector<std::uint8_t>& ActiveSegmentWriter::whole_footer() {
    std::vector<std::uint8_t>& f = footer_buf_;
    f.clear();
    const std::size_t need = footer_parts_.head.size() + entries_len_ + footer_parts_.tail.size();
    // Grown by half again, so a footer that grows with every flush moves to new memory only now and then.
    if (f.capacity() < need) f.reserve(std::max(need, f.capacity() + f.capacity() / 2));
    f.insert(f.end(), footer_parts_.head.begin(), footer_parts_.head.end());
    for (const auto& piece : entry_pieces_) f.insert(f.end(), piece.begin(), piece.end());
    f.insert(f.end(), footer_parts_.tail.begin(), footer_parts_.tail.end());
    return f;
}

void ActiveSegmentWriter::encode_new_entries() {
    const std::size_t first = encoded_groups_;
    const std::size_t n = row_groups_.size() - first;
    if (n == 0) return;
    // Entries of many groups (a value set of up to 1024 scalars each) encode side by side, then go in order.
    std::vector<std::vector<std::uint8_t>> parts(n);
    common::exec_pool::for_each(n, [&](std::size_t i) {
        segment::meta::encode_row_group_entry(row_groups_[first + i], schema_.size(), parts[i]);
    });
    // Memory first, so nothing below throws and a failure leaves the entries as they were.
    std::vector<std::vector<std::uint8_t>> fresh;
    bool have = !entry_pieces_.empty();
    std::size_t room = have ? entry_pieces_.back().capacity() - entry_pieces_.back().size() : 0;
    for (const auto& p : parts) {
        if (!have || p.size() > room) {
            have = true;
            fresh.emplace_back().reserve(std::max(kEntryPiece, p.size()));
            room = fresh.back().capacity();
        }
        room -= p.size();
    }
    entry_pieces_.reserve(entry_pieces_.size() + fresh.size());
    entry_starts_.reserve(entry_starts_.size() + n);
    std::size_t next_fresh = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<std::uint8_t>& p = parts[i];
        if (entry_pieces_.empty() || p.size() > entry_pieces_.back().capacity() - entry_pieces_.back().size()) {
            entry_pieces_.push_back(std::move(fresh[next_fresh++]));
        }
        entry_starts_.push_back(entries_len_);
        entry_pieces_.back().insert(entry_pieces_.back().end(), p.begin(), p.end());
        entries_len_ += p.size();
        entries_crc_ = codec::crc32_update(entries_crc_, p);
        stats_merger_.add(row_groups_[first + i]);
    }
    encoded_groups_ = row_groups_.size();
}

std::span<const std::uint8_t> ActiveSegmentWriter::entries_from(std::uint64_t at) {
    const std::uint64_t last_start = entries_len_ - (entry_pieces_.empty() ? 0 : entry_pieces_.back().size());
    if (at >= last_start && !entry_pieces_.empty()) {
        return std::span<const std::uint8_t>(entry_pieces_.back()).subspan(static_cast<std::size_t>(at - last_start));
    }
    entries_scratch_.clear();
    std::uint64_t start = 0;
    for (const auto& piece : entry_pieces_) {
        const std::uint64_t end = start + piece.size();
        if (end > at) {
            const std::size_t from = at > start ? static_cast<std::size_t>(at - start) : 0;
            entries_scratch_.insert(entries_scratch_.end(), piece.begin() + static_cast<std::ptrdiff_t>(from), piece.end());
        }
        start = end;
    }
    return entries_scratch_;
}

void ActiveSegmentWriter::flush_meta(segment::SegmentManagerHooks& notify) {
    settle();
    if (!meta_dirty_) return;
    const platform::FileLayer& files = ctx_->files();
    out_.flush();
    file_.truncate(data_end_);
    file_len_ = data_end_;
    torn_ = false;

    const bool full = sidecar_row_groups_ == 0 || sidecar_row_groups_ >= row_groups_.size() || delete_changed_;
    // A delta record waits only for the groups' data to be durable, so that sync runs while the entries and
    // the record are encoded.
    common::exec_pool::Pending data_sync;
    if (!full) data_sync = common::exec_pool::submit([this] { file_.sync(); });
    const std::string label = segment_table_label(path_);
    std::vector<std::uint8_t> delta;
    try {
        encode_new_entries();
        segment::meta::encode_footer_parts(schema_, rows_, static_cast<std::uint32_t>(row_groups_.size()),
                                           entries_len_, entries_crc_, delete_bitmap_, deleted_rows_,
                                           label, stats_merger_.stats(), footer_parts_);
        if (!full) {
            // The entries of the groups added since the last record, as a footer of their own.
            const std::span<const std::uint8_t> added = entries_from(entry_starts_[sidecar_row_groups_]);
            delta = segment::meta::encode_footer_from_entries(
                schema_, rows_, static_cast<std::uint32_t>(row_groups_.size() - sidecar_row_groups_), added, {}, 0,
                label, {});
        }
    } catch (...) {
        try {
            data_sync.wait();
        } catch (...) {
            // The encoding failure is the one reported; the next flush syncs again.
        }
        throw;
    }
    if (full) {
        // No sidecar record to lean on yet (or one that would not carry the change): the embedded footer is
        // made durable first, then the full record.
        write_footer();
        file_.sync();
    } else {
        data_sync.wait();
    }
    files.crash_point("active_segment.meta.after_footer_sync");

    // Readers and recovery take the sidecar first, so the embedded footer of a delta flush needs no sync of
    // its own and is written beside the record; the next group cuts it, the seal syncs the last one.
    common::exec_pool::Pending footer;
    if (!full) footer = common::exec_pool::submit([this] { write_footer(); });
    bool compacted = false;
    try {
        if (full) {
            segment::meta::write_sidecar(*ctx_, path_, segment::kSidecarKindFull, data_end_, whole_footer());
        } else {
            segment::meta::write_sidecar(*ctx_, path_, segment::kSidecarKindDelta, data_end_, delta);
        }
        files.crash_point("active_segment.meta.after_sidecar");
        const fs::path side = segment::meta::sidecar_path(path_);
        const std::uint64_t before = sidecar_bytes_;
        // Sizes only pace the compaction of the sidecar: one that cannot be read keeps the last count.
        std::optional<platform::FileStat> st = files.stat_or_error(side).stat;
        sidecar_bytes_ = st ? st->size : sidecar_bytes_;
        if (full) sidecar_full_bytes_ = sidecar_bytes_ - std::min(before, sidecar_bytes_);
        if (!sidecar_counted_) {
            // Records an earlier run left are of unknown number: start over from this one full record.
            segment::meta::rewrite_sidecar(*ctx_, path_, data_end_, whole_footer());
            compacted = true;
        } else {
            ++sidecar_records_;
            // Past the newest full record: a footer above the byte limit alone must not make every meta
            // flush rewrite the sidecar. The writer's own counts decide, so the sidecar is not read again.
            if (sidecar_records_ >= segment::meta::kCompactMaxRecords ||
                sidecar_bytes_ - std::min(sidecar_full_bytes_, sidecar_bytes_) >= segment::meta::kCompactMaxBytes) {
                segment::meta::rewrite_sidecar(*ctx_, path_, data_end_, whole_footer());
                compacted = true;
            }
        }
        if (compacted || !sidecar_counted_) {
            sidecar_records_ = 1;
            st = files.stat_or_error(side).stat;
            sidecar_bytes_ = st ? st->size : 0;
            sidecar_full_bytes_ = sidecar_bytes_;
        }
        sidecar_counted_ = true;
    } catch (...) {
        sidecar_counted_ = false;
        try {
            footer.wait();
        } catch (...) {
            // The sidecar failure is the one reported; the next flush cuts whatever the footer left.
        }
        throw;
    }
    if (compacted) {
        common::log::debug(kTarget, "segment sidecar meta compacted",
                           {{"path", segment::path_text::of(path_)}, {"rows", rows_}, {"row_groups", row_groups_.size()}});
    }
    // The sidecar describes every group now; a failed footer write leaves the flush to be done again, and
    // then as a full record, so no group is described twice.
    sidecar_row_groups_ = row_groups_.size();
    footer.wait();
    meta_dirty_ = false;
    delete_changed_ = false;
    notify.invalidate_segment_caches(path_);
    common::log::debug(kTarget, "segment meta flushed",
                       {{"path", segment::path_text::of(path_)}, {"rows", rows_}, {"row_groups", row_groups_.size()}});
    publish_pending_batches();
}

void ActiveSegmentWriter::publish_pending_batches() {
    if (pending_publish_.empty()) return;
    auto names = segment_db_table(path_);
    if (names && pubsub_hub_) {
        for (RecordBatch& b : pending_publish_) {
            pubsub_hub_->publish_inserted_rows(names->first, names->second,
                                               std::make_shared<const RecordBatch>(std::move(b)));
        }
    }
    pending_publish_.clear();
}

void ActiveSegmentWriter::seal(segment::SegmentManagerHooks& notify) {
    const platform::FileLayer& files = ctx_->files();
    flush_pending_rows();
    files.crash_point("active_segment.seal.after_last_row_group");
    // A file without a footer after its data (never flushed, or cut for a group) would seal unreadable.
    if (file_len_ == data_end_ || torn_) meta_dirty_ = true;
    flush_meta(notify);
    files.crash_point("active_segment.seal.after_footer");
    out_.flush();
    file_.sync();
    files.crash_point("active_segment.seal.after_sync");
    common::log::info(kTarget, "segment finalized and closed",
                      {{"path", segment::path_text::of(path_)},
                       {"size_mb", file_len_ >> 20},
                       {"rows", rows_},
                       {"row_groups", row_groups_.size()}});
    segment::meta::remove_sidecar(*ctx_, path_);
    files.crash_point("active_segment.seal.after_sidecar_removal");
    notify.invalidate_segment_caches(path_);
    common::log::info(kTarget, "segment sealed",
                      {{"path", segment::path_text::of(path_)},
                       {"size_mb", file_len_ >> 20},
                       {"rows", rows_},
                       {"row_groups", row_groups_.size()}});
}

DetachedSegment::DetachedSegment(std::shared_ptr<TableState> table_state, std::string partition_key,
                                 std::unique_ptr<segment_manager::ActiveSegmentWriter> writer)
    : guard_path_(writer->path()),
      table_state_(std::move(table_state)),
      writer_(std::move(writer)),
      partition_key_(std::move(partition_key)) {}

DetachedSegment::~DetachedSegment() {
    writer_.reset();
    if (table_state_) table_state_->end_inflight_seal(guard_path_);
}

}  // namespace korvel::storage::segment_manager::active_writer
