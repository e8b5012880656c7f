#include "storage/segment/reader.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/fs.h"
#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/crc32.h"
#include "storage/codec/zstd.h"
#include "storage/segment/format.h"

namespace korvel::storage::segment {

namespace fs = std::filesystem;
using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;

namespace {

constexpr std::string_view kTarget = "korvel::storage::segment::reader";

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The file's bytes: an owned copy or a read-only mapping, released with the last reader that shares it.
struct SegmentReader::FileBytes {
    std::vector<std::uint8_t> owned;
    platform::MappedFile map;
    bool mapped = false;

    std::span<const std::uint8_t> view() const { return mapped ? map.bytes() : std::span<const std::uint8_t>(owned); }
};

namespace reader {

FooterBytes load_footer_bytes(const StorageContext& ctx, const fs::path& path, std::uint64_t file_size) {
    if (auto side = meta::read_sidecar(ctx, path)) {
        bool usable = side->data_end >= kHeaderSize && side->data_end <= file_size;
        if (usable) {
            try {
                (void)parse_footer(side->footer);
            } catch (const DbError&) {
                usable = false;
            }
        }
        if (usable) return std::move(*side);
        common::log::warn(
            kTarget, "ignoring invalid segment sidecar and falling back to embedded footer",
            {{"file", path.string()}, {"sidecar_data_end", side->data_end}, {"file_len", file_size}});
    }
    EmbeddedFooter e = read_embedded_footer_bytes(ctx, path);
    return {std::move(e.footer), e.footer_offset};
}

std::optional<std::vector<std::uint8_t>> decompress_chunk(std::span<const std::uint8_t> chunk) {
    if (!codec::is_zstd_frame(chunk)) return std::nullopt;
    return codec::zstd_decompress(chunk, kMaxDecompressedChunk);
}

}  // namespace reader

SegmentReader SegmentReader::open(const StorageContext& ctx, const fs::path& path, bool load_into_memory,
                                  ReaderOptions options) {
    platform::File f = ctx.files().open(path, platform::OpenMode::Read);
    const std::uint64_t size = f.size();
    if (size < kHeaderSize) {
        throw DbError::storage(
            fmt::format("segment file too small: {} bytes (need >= {})", size, kHeaderSize));
    }
    std::uint8_t header[kHeaderSize];
    f.pread_exact(header, 0);
    const std::uint32_t magic = le32(header);
    if (magic != kSegmentMagic) {
        throw DbError::storage(fmt::format("invalid segment header magic: {:08X}, expected {:08X} ({})",
                                           magic, kSegmentMagic, path.string()));
    }
    const std::uint32_t version = le32(header + 4);
    if (version < kMinSegmentVersion || version > kSegmentVersion) {
        throw DbError::storage(
            fmt::format("unsupported segment version: {} (supported: [{}, {}], file: {}) - run the migrate "
                        "tool after upgrading",
                        version, kMinSegmentVersion, kSegmentVersion, path.string()));
    }

    FooterBytes footer = reader::load_footer_bytes(ctx, path, size);
    if (footer.data_end < kHeaderSize || footer.data_end > size) {
        throw DbError::storage(fmt::format("invalid footer data_end: {} (file size {}, header size {})",
                                           footer.data_end, size, kHeaderSize));
    }

    auto file = std::make_shared<FileBytes>();
    if (load_into_memory) {
        file->owned.resize(static_cast<std::size_t>(size));
        try {
            f.pread_exact(file->owned, 0);
        } catch (const DbError& e) {
            throw DbError::storage(
                fmt::format("segment file changed while opening: expected {} bytes ({}, {})", size,
                            path.string(), e.message()));
        }
    } else {
        file->map = ctx.files().map(f);
        file->mapped = true;
    }

    SegmentFooter parsed = reader::parse_footer(footer.footer);
    SegmentReader r;
    r.file_ = std::move(file);
    r.bytes_ = r.file_->view();
    r.pool_ = ctx.pool();
    r.options_ = options;
    r.path_ = path;
    r.row_groups_ = std::move(parsed.row_groups);
    r.columns_ = std::move(parsed.columns);
    r.all_columns_ = std::make_shared<const types::Schema>(types::Schema{r.columns_});
    r.segment_stats_ = std::move(parsed.segment_stats);
    r.delete_bitmap_ = std::move(parsed.delete_bitmap);
    r.total_rows_ = parsed.total_rows;
    r.deleted_count_ = parsed.deleted_count;
    r.data_end_ = footer.data_end;
    r.row_group_starts_.reserve(r.row_groups_.size() + 1);
    std::uint64_t at = 0;
    r.row_group_starts_.push_back(0);
    for (const RowGroupMeta& g : r.row_groups_) {
        if (__builtin_add_overflow(at, g.row_count, &at)) at = UINT64_MAX;
        r.row_group_starts_.push_back(at);
    }
    return r;
}

bool SegmentReader::is_deleted(std::uint64_t row) const {
    const std::uint64_t byte = row / 8;
    return byte < delete_bitmap_.size() && ((delete_bitmap_[byte] >> (row % 8)) & 1) != 0;
}

const RowGroupMeta& SegmentReader::group(std::size_t g) const {
    if (g >= row_groups_.size()) {
        throw InternalFault(
            fmt::format("row group {} of {} requested from {}", g, row_groups_.size(), path_.string()));
    }
    return row_groups_[g];
}

std::span<const std::uint8_t> SegmentReader::chunk_bytes(std::size_t g, std::size_t c, std::uint64_t start,
                                                        bool check_crc) const {
    const RowGroupMeta& rg = row_groups_[g];
    const std::uint64_t len = rg.chunk_lens[c];
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, len, &end)) throw DbError::storage("segment column offset overflow");
    // The data end, not the file length: a corrupt length must not reach the footer's bytes, nor a page that
    // a footer rewrite truncates away under a mapping.
    if (end > data_end_) {
        throw DbError::storage(
            fmt::format("segment column range {}..{} exceeds data length {}", start, end, data_end_));
    }
    auto chunk = bytes_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
    if (check_crc && c < rg.crcs.size() && codec::crc32(chunk) != rg.crcs[c]) {
        throw DbError::storage(
            fmt::format("segment column checksum mismatch at row group {} column {}", g, c));
    }
    return chunk;
}

std::vector<std::uint8_t> SegmentReader::verify_column_checksum(std::size_t g, std::size_t c) const {
    const RowGroupMeta& rg = group(g);
    if (c >= rg.chunk_lens.size() || c >= columns_.size()) {
        throw InternalFault(fmt::format("segment column {} requested from {}", c, path_.string()));
    }
    std::uint64_t start = rg.offset;
    for (std::size_t i = 0; i < c; ++i) {
        if (__builtin_add_overflow(start, rg.chunk_lens[i], &start))
            throw DbError::storage("segment column offset overflow");
    }
    auto chunk = chunk_bytes(g, c, start, true);
    if (auto block = reader::decompress_chunk(chunk)) return std::move(*block);
    return std::vector<std::uint8_t>(chunk.begin(), chunk.end());
}

ColumnArray SegmentReader::decode_column(std::size_t g, std::size_t c, bool keep_dictionary,
                                         bool keep_runs) const {
    const std::vector<std::uint8_t> block = verify_column_checksum(g, c);
    return codec::column_codec::decode_block(block, row_groups_[g].row_count, columns_[c], keep_dictionary,
                                             keep_runs);
}

RecordBatch SegmentReader::read_row_group(std::size_t g, std::span<const std::size_t> positions,
                                          bool keep_dictionary, bool keep_runs) const {
    std::vector<ColumnArray> cols;
    cols.reserve(positions.size());
    bool all = positions.size() == columns_.size();
    for (std::size_t k = 0; k < positions.size(); ++k) {
        cols.push_back(decode_column(g, positions[k], keep_dictionary, keep_runs));
        all = all && positions[k] == k;
    }
    // Whole-row reads share the segment's schema; a projection gets its own.
    if (all && cols.empty()) return RecordBatch::try_new_with_rows(all_columns_, {}, row_groups_[g].row_count);
    if (all) return RecordBatch::try_new(all_columns_, std::move(cols));
    types::Schema schema;
    schema.columns.reserve(positions.size());
    for (std::size_t p : positions) schema.columns.push_back(columns_[p]);
    return RecordBatch::try_new(std::move(schema), std::move(cols));
}

RecordBatch SegmentReader::read_all_columns(std::size_t g) const {
    std::vector<std::size_t> all(columns_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return read_row_group(g, all, false, false);
}

namespace {

// Chunk byte ranges of a group, checked against the file once for the parallel paths.
struct GroupChunks {
    std::vector<std::uint64_t> starts;  // file offset of each chunk
    std::uint64_t total = 0;
};

GroupChunks locate_group(const RowGroupMeta& rg, std::uint64_t data_end) {
    GroupChunks out;
    out.starts.reserve(rg.chunk_lens.size());
    std::uint64_t at = rg.offset;
    bool overflow = false;
    for (std::uint64_t len : rg.chunk_lens) {
        out.starts.push_back(at);
        overflow |= __builtin_add_overflow(at, len, &at);
        overflow |= __builtin_add_overflow(out.total, len, &out.total);
    }
    if (out.total == 0) return out;
    if (overflow) throw DbError::storage("segment row group offset overflow");
    if (at > data_end) {
        throw DbError::storage(
            fmt::format("segment row group range {}..{} exceeds data length {}", rg.offset, at, data_end));
    }
    return out;
}

}  // namespace

std::vector<SegmentReader::Column> SegmentReader::decode_columns_parallel(
    std::size_t g, std::span<const std::size_t> positions, bool keep_dictionary, bool keep_runs) const {
    if (positions.empty()) return {};
    const RowGroupMeta& rg = group(g);
    const GroupChunks chunks = locate_group(rg, data_end_);
    if (chunks.total == 0) return {};
    std::vector<std::size_t> kept;
    kept.reserve(positions.size());
    for (std::size_t p : positions) {
        if (p < columns_.size() && p < rg.chunk_lens.size()) kept.push_back(p);
    }
    auto cols = pool_.map(kept.size(), [&](std::size_t i) {
        const std::size_t p = kept[i];
        auto chunk = chunk_bytes(g, p, chunks.starts[p], options_.verify_chunk_crc);
        auto block = reader::decompress_chunk(chunk);
        return codec::column_codec::decode_block(block ? std::span<const std::uint8_t>(*block) : chunk,
                                                 rg.row_count, columns_[p], keep_dictionary, keep_runs);
    });
    std::vector<Column> out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) out.emplace_back(kept[i], std::move(cols[i]));
    return out;
}

RecordBatch SegmentReader::read_columns_parallel(std::size_t g, std::span<const std::size_t> positions,
                                                 bool keep_dictionary, bool keep_runs) const {
    auto decoded = decode_columns_parallel(g, positions, keep_dictionary, keep_runs);
    types::Schema schema;
    std::vector<ColumnArray> cols;
    schema.columns.reserve(decoded.size());
    cols.reserve(decoded.size());
    for (auto& [p, col] : decoded) {
        schema.columns.push_back(columns_[p]);
        cols.push_back(std::move(col));
    }
    return RecordBatch::try_new(std::move(schema), std::move(cols));
}

std::vector<SegmentReader::Column> SegmentReader::decode_selected_rows_parallel(
    std::size_t g, std::span<const std::size_t> positions, std::span<const std::uint64_t> rows) const {
    if (positions.empty() || rows.empty()) return {};
    const RowGroupMeta& rg = group(g);
    const GroupChunks chunks = locate_group(rg, data_end_);
    if (chunks.total == 0) return {};
    std::vector<std::size_t> kept;
    for (std::size_t p : positions) {
        if (p < columns_.size() && p < rg.chunk_lens.size()) kept.push_back(p);
    }
    auto cols = pool_.map(kept.size(), [&](std::size_t i) {
        const std::size_t p = kept[i];
        auto chunk = chunk_bytes(g, p, chunks.starts[p], options_.verify_chunk_crc);
        auto block = reader::decompress_chunk(chunk);
        return codec::column_codec::decode_selected(block ? std::span<const std::uint8_t>(*block) : chunk,
                                                    rg.row_count, columns_[p], rows);
    });
    std::vector<Column> out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) out.emplace_back(kept[i], std::move(cols[i]));
    return out;
}

}  // namespace korvel::storage::segment
