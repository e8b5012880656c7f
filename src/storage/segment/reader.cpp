/*
 * Reads a segment's columns back one row group at a time. Opening checks the header, takes the
 * footer from the sidecar or the file's end, and builds only an index of it; a group's full entry
 * is parsed when first asked for and then kept. Column reads go from the index to a chunk's byte
 * range, through the block cache when there is one, then to checksum and decoder. `const` reads
 * can run in parallel, with atomics for what they publish or count. Merging in extra deletes
 * changes the reader without a lock and so belongs before any sharing.
 */
#include "storage/segment/reader.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/little_endian.h"
#include "base/log.h"
#include "platform/fs.h"
#include "storage/codec/block_format.h"
#include "storage/codec/column_codec.h"
#include "storage/codec/crc32.h"
#include "storage/codec/zstd.h"
#include "storage/segment/footer_guard.h"
#include "storage/segment/format.h"

namespace korvel::storage::segment {

namespace fs = std::filesystem;
using types::ColumnArray;
using types::ColumnDef;
using types::RecordBatch;

namespace {

constexpr std::string_view kReaderTarget = "korvel::storage::segment::reader";

}  // namespace

// Where chunks come from: the descriptor opened by path (positioned reads, so the file layer sees each),
// or the mapping of a file its owner holds open. Released with the last reader that shares it.
struct SegmentReader::FileBytes {
    platform::File file;
    platform::MappedFile map;
    bool mapped = false;
    std::shared_ptr<BlockCache> blocks;
    std::uint64_t generation = 0;
    // `chunk_reads` counts requests, cache hits included; `fetches` counts those that had to take
    // bytes from the file or the mapping, and `decodes` the zstd frames unpacked for the cache.
    // They are mutable because the reads that raise them are `const`.
    mutable std::atomic<std::uint64_t> chunk_reads{0};
    mutable std::atomic<std::uint64_t> fetches{0};
    mutable std::atomic<std::uint64_t> decodes{0};
};

// The sources of the full row-group entries and the entries parsed so far, shared by the copies of one
// reader. An entry is published once, by compare-and-swap, and lives as long as the reader; readers of a
// published entry take no lock.
struct SegmentReader::LazyEntries {
    // The footer bytes when the reader keeps them (a sidecar's footer, a file read whole). A mapped file's
    // footer is read again from `footer_at` in the file: keeping it would hold the whole footer in memory.
    std::vector<std::uint8_t> footer;
    // True when `footer` holds the bytes. `load_row_group` then cuts entries out of memory;
    // otherwise it opens the file again and adds `footer_at` to the entry's offset.
    bool owned = false;
    platform::FileLayer files;
    std::uint64_t footer_at = 0;
    std::uint64_t groups_end = 0;
    std::unique_ptr<std::atomic<const RowGroupMeta*>[]> slots;
    std::size_t count = 0;
    // Per column: unset, `not_ascending()`, or the column's zones.
    std::unique_ptr<std::atomic<const AscendingZones*>[]> zones;
    std::size_t zone_columns = 0;

    // A marker known by its address, giving a slot three states: null for not examined yet, this
    // marker for examined and not ascending, anything else for real zones. It is static and must
    // not be deleted.
    static const AscendingZones* not_ascending() {
        static const AscendingZones none;
        return &none;
    }

    LazyEntries() = default;
    LazyEntries(const LazyEntries&) = delete;
    LazyEntries& operator=(const LazyEntries&) = delete;
    // Frees what was published into the slots once the last copy of the reader lets go, so no
    // reference given out by `row_group` may outlive the readers.
    ~LazyEntries() {
        for (std::size_t g = 0; g < count; ++g) delete slots[g].load(std::memory_order_acquire);
        for (std::size_t c = 0; c < zone_columns; ++c) {
            const AscendingZones* z = zones[c].load(std::memory_order_acquire);
            if (z != not_ascending()) delete z;
        }
    }
};

namespace {

// A footer from the sidecar was encoded anew while folding; only one from the file lies in the file.
FooterBytes find_footer(const StorageContext& ctx, const fs::path& path, std::uint64_t file_size,
                        bool& from_sidecar) {
    from_sidecar = false;
    // A sidecar is used only if its data end lies within the file and its footer can be indexed; a
    // data end past the file would describe chunks that are not there. Errors thrown by
    // `read_sidecar` itself are not caught here and fail the open.
    if (auto side = meta::read_sidecar(ctx, path)) {
        bool usable = side->data_end >= kHeaderSize && side->data_end <= file_size;
        if (usable) {
            try {
                (void)reader::index_footer(side->footer);
            } catch (const DbError&) {
                usable = false;
            }
        }
        if (usable) {
            from_sidecar = true;
            return std::move(*side);
        }
        common::log::warn(
            kReaderTarget, "ignoring invalid segment sidecar and falling back to embedded footer",
            {{"file", path.string()}, {"sidecar_data_end", side->data_end}, {"file_len", file_size}});
    }
    EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx, path);
    return {std::move(e.footer), e.footer_offset};
}

}  // namespace

namespace reader {

FooterBytes load_footer_bytes(const StorageContext& ctx, const fs::path& path, std::uint64_t file_size) {
    bool from_sidecar = false;
    return find_footer(ctx, path, file_size, from_sidecar);
}

std::optional<std::vector<std::uint8_t>> decompress_chunk(std::span<const std::uint8_t> chunk) {
    if (!codec::is_zstd_frame(chunk)) return std::nullopt;
    return codec::zstd_decompress(chunk, kMaxDecompressedChunk);
}

}  // namespace reader

// `f` is passed twice: to be read from, and to be moved into the reader once the footer is in
// hand. `load_into_memory` keeps only the footer bytes; chunks are still read on demand.
SegmentReader SegmentReader::open(const StorageContext& ctx, const fs::path& path, bool load_into_memory,
                                  ReaderOptions options) {
    platform::File f = ctx.files().open(path, platform::OpenMode::Read);
    return open_from(ctx, f, &f, path, load_into_memory, false, options);
}

// Chunks come from a mapping of the caller's descriptor and the footer is read through that
// descriptor, so neither the sidecar nor the path is consulted. No block cache is used, even if
// `options` has one.
SegmentReader SegmentReader::open_file(const StorageContext& ctx, const platform::File& file, const fs::path& path,
                                       ReaderOptions options) {
    return open_from(ctx, file, nullptr, path, false, true, options);
}

SegmentReader SegmentReader::open_from(const StorageContext& ctx, const platform::File& f, platform::File* keep,
                                       const fs::path& path, bool load_into_memory, bool on_descriptor,
                                       ReaderOptions options) {
    // Taken before the lock only to find which lock belongs to this file. The size must come from
    // the second `stat`, made under the lock, because a rewrite may change the length in between.
    const platform::FileStat identity = f.stat();
    // Held while the file's end is read: a delete's footer rewrite then lies wholly before or after.
    std::shared_lock guard(footer_guard::of(identity));
    const platform::FileStat found = f.stat();
    const std::uint64_t size = found.size;
    if (size < kHeaderSize) {
        throw DbError::storage(
            fmt::format("segment file too small: {} bytes (need >= {})", size, kHeaderSize));
    }
    std::uint8_t header[kHeaderSize];
    f.pread_exact(header, 0);
    const std::uint32_t magic = base::load_u32(header);
    if (magic != kSegmentMagic) {
        throw DbError::storage(fmt::format("invalid segment header magic: {:08X}, expected {:08X} ({})",
                                           magic, kSegmentMagic, path.string()));
    }
    const std::uint32_t version = base::load_u32(header + 4);
    if (version < kMinSegmentVersion || version > kSegmentVersion) {
        throw DbError::storage(
            fmt::format("unsupported segment version: {} (supported: [{}, {}], file: {}) - run the migrate "
                        "tool after upgrading",
                        version, kMinSegmentVersion, kSegmentVersion, path.string()));
    }

    bool from_sidecar = false;
    FooterBytes footer;
    if (on_descriptor) {
        EmbeddedFooter e = reader::read_embedded_footer_bytes(f, path);
        footer = FooterBytes{std::move(e.footer), e.footer_offset};
    } else {
        footer = find_footer(ctx, path, size, from_sidecar);
    }
    if (footer.data_end < kHeaderSize || footer.data_end > size) {
        throw DbError::storage(fmt::format("invalid footer data_end: {} (file size {}, header size {})",
                                           footer.data_end, size, kHeaderSize));
    }

    auto file = std::make_shared<FileBytes>();
    if (on_descriptor) {
        // Mapped while the lock is still held, so that the mapping and the footer belong to the
        // same state of the file.
        file->map = ctx.files().map(f);
        file->mapped = true;
    }
    guard.unlock();
    // `f` is that descriptor when the reader opened it; it is not used past here.
    if (keep) file->file = std::move(*keep);

    const ExecPool pool = ctx.pool();
    // Indexes groups, chunk lengths and checksums; the full entries with their statistics are left
    // for `row_group` to parse. This must come before the footer bytes are moved away further
    // down.
    FooterIndex index = reader::index_footer(
        footer.footer, reader::RowTotal::Checked,
        [&pool](std::size_t n, const std::function<void(std::size_t)>& task) { pool.run(n, task); });
    SegmentReader r;
    r.inode_ = identity.inode;
    if (options.blocks && !on_descriptor) {
        file->blocks = options.blocks;
        file->generation = options.blocks->register_file(
            path, FileFingerprint{found.device, found.inode, found.size, found.modified_seconds,
                                  found.modified_nanoseconds, footer.data_end});
    }
    r.file_ = std::move(file);
    r.pool_ = pool;
    r.options_ = options;
    r.path_ = path;
    r.columns_ = std::move(index.columns);
    r.all_columns_ = std::make_shared<const types::Schema>(types::Schema{r.columns_});
    r.segment_stats_ = std::move(index.segment_stats);
    r.delete_bitmap_ = std::move(index.delete_bitmap);
    r.total_rows_ = index.total_rows;
    r.deleted_count_ = index.deleted_count;
    r.data_end_ = footer.data_end;
    r.groups_ = std::move(index.groups);
    r.chunk_lens_ = std::move(index.chunk_lens);
    r.crcs_ = std::move(index.crcs);
    // Prefix sums with one more element than there are groups: counts 100 and 50 give 0, 100, 150,
    // so group g covers the rows from element g up to, not including, element g + 1.
    r.row_group_starts_.reserve(r.groups_.size() + 1);
    std::uint64_t at = 0;
    r.row_group_starts_.push_back(0);
    for (const FooterIndex::Group& g : r.groups_) {
        at += g.row_count;  // each count is held to the row-group bound: no wrap
        r.row_group_starts_.push_back(at);
    }

    auto lazy = std::make_shared<LazyEntries>();
    // A sidecar's footer does not lie in the segment file, and a descriptor's file may no longer
    // be reachable by its path, so in both cases the bytes are kept instead of being read again
    // later.
    lazy->owned = load_into_memory || from_sidecar || on_descriptor;
    if (lazy->owned) lazy->footer = std::move(footer.footer);
    lazy->files = ctx.files();
    lazy->footer_at = footer.data_end;
    lazy->groups_end = index.groups_end;
    lazy->count = r.groups_.size();
    lazy->slots = std::make_unique<std::atomic<const RowGroupMeta*>[]>(lazy->count);
    lazy->zone_columns = r.columns_.size();
    lazy->zones = std::make_unique<std::atomic<const AscendingZones*>[]>(lazy->zone_columns);
    r.lazy_ = std::move(lazy);
    return r;
}

std::size_t RowGroupList::size() const { return reader_->row_group_count(); }

// May read and parse the entry on first use, so even this plain-looking access can throw;
// `row_group_rows` gives a row count from the index without that.
const RowGroupMeta& RowGroupList::operator[](std::size_t g) const { return reader_->row_group(g); }

std::uint64_t SegmentReader::row_group_rows(std::size_t g) const { return group(g).row_count; }

// Returns the published entry if there is one and otherwise loads it without a lock held over the
// slot. Two threads may load the same entry at once; the work is doubled, but one result is kept
// and both return the same address.
const RowGroupMeta& SegmentReader::row_group(std::size_t g) const {
    (void)group(g);
    std::atomic<const RowGroupMeta*>& slot = lazy_->slots[g];
    if (const RowGroupMeta* m = slot.load(std::memory_order_acquire)) return *m;
    auto loaded = std::make_unique<const RowGroupMeta>(load_row_group(g));
    const RowGroupMeta* expected = nullptr;
    // The winner must release its entry from `loaded`, or it would be freed while published. On
    // failure `expected` holds the other thread's entry and `loaded` frees the spare copy.
    if (slot.compare_exchange_strong(expected, loaded.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return *loaded.release();
    }
    return *expected;
}

// Gives a column's minimum and maximum per row group when both run upward from group to group;
// null when they do not, or when the column does not exist. The first call loads row-group entries
// until one breaks the order, and the outcome, good or bad, is kept for later calls.
const SegmentReader::AscendingZones* SegmentReader::ascending_zones(std::size_t column) const {
    if (column >= lazy_->zone_columns) return nullptr;
    std::atomic<const AscendingZones*>& slot = lazy_->zones[column];
    if (const AscendingZones* z = slot.load(std::memory_order_acquire)) {
        return z == LazyEntries::not_ascending() ? nullptr : z;
    }
    const types::DataType t = columns_[column].data_type;
    auto built = std::make_unique<AscendingZones>();
    // Integers a scalar holds exactly as an i64 (UINT64 excluded), so the bounds order as the numbers do.
    bool ascending = types::is_integer(t) && t != types::DataType::UInt64;
    for (std::size_t g = 0; ascending && g < groups_.size(); ++g) {
        const RowGroupMeta& m = row_group(g);
        if (column >= m.stats.size()) {
            ascending = false;
            break;
        }
        const ColumnStats& s = m.stats[column];
        if (s.min.is_null() || s.max.is_null() || s.min.data_type() != t || s.max.data_type() != t ||
            (s.row_count != 0 && s.null_count == s.row_count)) {
            ascending = false;
            break;
        }
        const std::int64_t lo = s.min.as_i64();
        const std::int64_t hi = s.max.as_i64();
        // Neighbouring ranges may touch or overlap as long as neither bound falls: [1, 5] then [4,
        // 9] passes, [1, 10] then [4, 9] fails because 10 > 9.
        ascending = lo <= hi && (built->mins.empty() || (built->mins.back() <= lo && built->maxes.back() <= hi));
        built->mins.push_back(lo);
        built->maxes.push_back(hi);
    }
    const AscendingZones* mine = ascending ? built.get() : LazyEntries::not_ascending();
    const AscendingZones* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return expected == LazyEntries::not_ascending() ? nullptr : expected;
    }
    if (!ascending) return nullptr;
    return built.release();
}

RowGroupMeta SegmentReader::load_row_group(std::size_t g) const {
    const FooterIndex::Group& e = groups_[g];
    // An entry runs up to the start of the next one: starts 40 and 100 make the first entry 60
    // bytes long. The last one ends at `groups_end`.
    const std::uint64_t end = g + 1 < groups_.size() ? groups_[g + 1].entry_at : lazy_->groups_end;
    const auto len = static_cast<std::size_t>(end - e.entry_at);
    const auto mismatch = [&] {
        return DbError::storage(
            fmt::format("segment footer checksum mismatch at row group {} ({})", g, path_.string()));
    };
    if (lazy_->owned) {
        auto bytes = std::span<const std::uint8_t>(lazy_->footer).subspan(e.entry_at, len);
        // The checksum is a running one: continued from `entry_crc` over these bytes it must
        // arrive at `end_crc`, which lets one entry be checked without reading the others.
        if (codec::crc32_update(e.entry_crc, bytes) != e.end_crc) throw mismatch();
        return reader::parse_row_group_entry(bytes, columns_.size());
    }
    std::vector<std::uint8_t> bytes(len);
    {
        platform::File f = lazy_->files.open(path_, platform::OpenMode::Read);
        // A delete's footer rewrite cuts the file back while it writes; the entries before the delete
        // section come back unchanged.
        std::shared_lock guard(footer_guard::of(f.stat()));
        f.pread_exact(bytes, lazy_->footer_at + e.entry_at);
    }
    if (codec::crc32_update(e.entry_crc, bytes) != e.end_crc) throw mismatch();
    return reader::parse_row_group_entry(bytes, columns_.size());
}

// The lowest bit comes first: row 13 is bit 5 of byte 1. A row past the end of the bitmap counts
// as not deleted, so the bitmap may be short or empty.
bool SegmentReader::is_deleted(std::uint64_t row) const {
    const std::uint64_t byte = row / 8;
    return byte < delete_bitmap_.size() && ((delete_bitmap_[byte] >> (row % 8)) & 1) != 0;
}

// Adds deletes and takes none away: the bitmaps are combined with OR, a shorter one read as if
// padded with zeros. The count is taken anew from the bits, since a row marked in both must count
// once: 0b0011 with 0b0110 gives 0b0111, three rows.
void SegmentReader::override_deletes(std::span<const std::uint8_t> txn_deletes) {
    if (delete_bitmap_.size() < txn_deletes.size()) delete_bitmap_.resize(txn_deletes.size(), 0);
    for (std::size_t i = 0; i < txn_deletes.size(); ++i) delete_bitmap_[i] |= txn_deletes[i];
    std::uint64_t count = 0;
    for (std::uint8_t b : delete_bitmap_) count += static_cast<std::uint64_t>(std::popcount(b));
    deleted_count_ = count;
    delete_override_ = true;
}

std::uint64_t SegmentReader::chunks_read() const {
    return file_ ? file_->chunk_reads.load(std::memory_order_relaxed) : 0;
}

std::uint64_t SegmentReader::chunks_fetched() const {
    return file_ ? file_->fetches.load(std::memory_order_relaxed) : 0;
}

std::uint64_t SegmentReader::chunks_decoded() const {
    return file_ ? file_->decodes.load(std::memory_order_relaxed) : 0;
}

// A group number out of range is a mistake of the calling code, not of the file, hence
// `InternalFault` and not a storage error. Helpers such as `chunk_at` index `groups_` directly and
// count on this check having run before.
const FooterIndex::Group& SegmentReader::group(std::size_t g) const {
    if (g >= groups_.size()) {
        throw InternalFault(
            fmt::format("row group {} of {} requested from {}", g, groups_.size(), path_.string()));
    }
    return groups_[g];
}

// The lengths lie group after group in one array, one per column: with 3 columns, group 2 has
// elements 6 to 8. `g` is not checked here.
std::span<const std::uint64_t> SegmentReader::chunk_lens(std::size_t g) const {
    const std::size_t n = columns_.size();
    return std::span<const std::uint64_t>(chunk_lens_).subspan(g * n, n);
}

// Fetches one chunk, from the cache if possible, and sets `bytes` to view it. With `block` set the
// bytes are already decompressed; without it they are as stored and may still be a zstd frame, and
// `decode` picks its decoder by that. `start` must be the chunk's own offset, which the callers
// work out from the lengths before it.
SegmentReader::Chunk SegmentReader::chunk_at(std::size_t g, std::size_t c, std::uint64_t start,
                                             bool check_crc) const {
    const std::uint64_t len = chunk_lens(g)[c];
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, len, &end)) throw DbError::storage("segment column offset overflow");
    // The data end, not the file length: a corrupt length must not reach the footer's bytes, nor bytes that
    // a footer rewrite truncates away or an append writes later.
    if (end > data_end_) {
        throw DbError::storage(
            fmt::format("segment column range {}..{} exceeds data length {}", start, end, data_end_));
    }
    file_->chunk_reads.fetch_add(1, std::memory_order_relaxed);
    const bool has_crc = groups_[g].has_crcs;
    const std::uint32_t crc = has_crc ? crcs_[g * columns_.size() + c] : 0;
    BlockCache* const cache = file_->blocks.get();
    const BlockKey key{file_->generation, start, len, crc};
    Chunk out;
    if (cache) {
        out.block = cache->find(key);
        // A block kept by a call that skipped the checksum does not serve a call that wants it:
        // the chunk is fetched and checked again, and a checked block is inserted.
        if (out.block && (out.block->crc_checked || !check_crc)) {
            out.bytes = out.block->bytes;
            return out;
        }
        out.block = nullptr;
    }
    if (file_->mapped) {
        out.bytes = file_->map.bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
    } else {
        out.stored.resize(static_cast<std::size_t>(len));
        file_->file.pread_exact(out.stored, start);
        out.bytes = out.stored;
    }
    file_->fetches.fetch_add(1, std::memory_order_relaxed);
    if (cache) cache->note_read();
    if (check_crc && has_crc && codec::crc32(out.bytes) != crc) {
        throw DbError::storage(
            fmt::format("segment column checksum mismatch at row group {} column {}", g, c));
    }
    if (!cache) return out;
    auto block = std::make_shared<ChunkBlock>();
    // A chunk without a stored checksum counts as checked, since there is nothing to compare it
    // with; otherwise each checking read would fetch it again.
    block->crc_checked = check_crc || !has_crc;
    if (codec::is_zstd_frame(out.bytes)) {
        // As the decoders test it before they decompress a frame.
        codec::check_chunk_rows(groups_[g].row_count);
        block->bytes = codec::zstd_decompress(out.bytes, kMaxDecompressedChunk);
        file_->decodes.fetch_add(1, std::memory_order_relaxed);
        cache->note_decode();
    } else if (out.stored.empty()) {
        block->bytes.assign(out.bytes.begin(), out.bytes.end());
    } else {
        block->bytes = std::move(out.stored);
    }
    // `bytes` may still refer to what `stored` held, so it must be pointed at the block's bytes
    // before use. Holding `block` in the result keeps those bytes alive even if the cache drops
    // them.
    out.stored = {};
    out.bytes = block->bytes;
    out.block = block;
    cache->insert(key, std::move(block));
    return out;
}

// A chunk starts after the chunks of the columns before it: offset 64 with lengths 10, 20, 30 puts
// column 2 at 94. Whether it ends inside the data region is left for `chunk_at`.
std::uint64_t SegmentReader::checked_chunk_start(std::size_t g, std::size_t c) const {
    const FooterIndex::Group& rg = group(g);
    if (c >= columns_.size()) {
        throw InternalFault(fmt::format("segment column {} requested from {}", c, path_.string()));
    }
    const auto lens = chunk_lens(g);
    std::uint64_t start = rg.offset;
    for (std::size_t i = 0; i < c; ++i) {
        if (__builtin_add_overflow(start, lens[i], &start))
            throw DbError::storage("segment column offset overflow");
    }
    return start;
}

SegmentReader::Chunk SegmentReader::checked_chunk(std::size_t g, std::size_t c) const {
    const std::uint64_t start = checked_chunk_start(g, c);
    return chunk_at(g, c, start, true);
}

// Returns the whole decoded column, shared with the cache. The key's form `Column` keeps it apart
// from the entry `chunk_at` makes for the same chunk's bytes, and a miss can fill both. Without a
// cache each call decodes anew.
std::shared_ptr<const ColumnArray> SegmentReader::shared_column(std::size_t g, std::size_t c) const {
    const std::uint64_t start = checked_chunk_start(g, c);
    BlockCache* const cache = file_->blocks.get();
    if (cache == nullptr)
        return std::make_shared<const ColumnArray>(decode(chunk_at(g, c, start, true), g, c, false, false));
    const bool has_crc = groups_[g].has_crcs;
    const BlockKey key{file_->generation, start, chunk_lens(g)[c],
                       has_crc ? crcs_[g * columns_.size() + c] : 0, BlockForm::Column};
    // Put there only from a chunk that passed its checks, so a hit needs none.
    if (SharedBlock held = cache->find(key); held && held->column) {
        file_->chunk_reads.fetch_add(1, std::memory_order_relaxed);
        return held->column;
    }
    auto column =
        std::make_shared<const ColumnArray>(decode(chunk_at(g, c, start, true), g, c, false, false));
    auto block = std::make_shared<ChunkBlock>();
    block->crc_checked = true;
    block->column = column;
    cache->insert(key, std::move(block));
    return column;
}

ColumnArray SegmentReader::decode(const Chunk& chunk, std::size_t g, std::size_t c, bool keep_dictionary,
                                  bool keep_runs) const {
    if (BlockCache* const cache = file_->blocks.get()) cache->note_column_decode();
    if (chunk.block) {
        return codec::column_codec::decode_block(chunk.bytes, groups_[g].row_count, columns_[c], keep_dictionary,
                                                 keep_runs);
    }
    return codec::column_codec::decode_chunk(chunk.bytes, groups_[g].row_count, columns_[c], keep_dictionary,
                                             keep_runs, kMaxDecompressedChunk);
}

// Hands back the chunk's decompressed bytes after the check. A cached block is copied, since
// others may share it; bytes read for this call alone are moved out.
std::vector<std::uint8_t> SegmentReader::verify_column_checksum(std::size_t g, std::size_t c) const {
    Chunk chunk = checked_chunk(g, c);
    if (chunk.block) return chunk.block->bytes;
    if (auto block = reader::decompress_chunk(chunk.bytes)) return std::move(*block);
    if (!chunk.stored.empty()) return std::move(chunk.stored);
    return std::vector<std::uint8_t>(chunk.bytes.begin(), chunk.bytes.end());
}

ColumnArray SegmentReader::decode_column(std::size_t g, std::size_t c, bool keep_dictionary,
                                         bool keep_runs) const {
    return decode(checked_chunk(g, c), g, c, keep_dictionary, keep_runs);
}

RecordBatch SegmentReader::read_row_group(std::size_t g, std::span<const std::size_t> positions,
                                          bool keep_dictionary, bool keep_runs) const {
    std::vector<ColumnArray> cols;
    cols.reserve(positions.size());
    // Stays true only for the positions 0, 1, 2 and so on through the last column. With two
    // columns, [0, 1] shares the schema, while [1, 0] has the right size but another order and
    // gets its own.
    bool all = positions.size() == columns_.size();
    for (std::size_t k = 0; k < positions.size(); ++k) {
        cols.push_back(decode_column(g, positions[k], keep_dictionary, keep_runs));
        all = all && positions[k] == k;
    }
    // Whole-row reads share the segment's schema; a projection gets its own.
    if (all && cols.empty()) return RecordBatch::try_new_with_rows(all_columns_, {}, groups_[g].row_count);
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

// Offset 64 with lengths 10 and 20 gives starts 64 and 74, end 94 and total 30. The overflow flag
// is gathered over the loop and tested before the end is compared, as a wrapped end could look
// small enough.
GroupChunks locate_group(const FooterIndex::Group& rg, std::span<const std::uint64_t> lens,
                         std::uint64_t data_end) {
    GroupChunks out;
    out.starts.reserve(lens.size());
    std::uint64_t at = rg.offset;
    bool overflow = false;
    for (std::uint64_t len : lens) {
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

// Decodes the wanted columns as pool tasks and returns each with its position. Positions beyond
// the schema are dropped, so callers must go by the returned position, not by the index in their
// own list. A group without chunk bytes gives an empty result.
std::vector<SegmentReader::Column> SegmentReader::decode_columns_parallel(
    std::size_t g, std::span<const std::size_t> positions, bool keep_dictionary, bool keep_runs) const {
    if (positions.empty()) return {};
    const FooterIndex::Group& rg = group(g);
    const GroupChunks chunks = locate_group(rg, chunk_lens(g), data_end_);
    if (chunks.total == 0) return {};
    std::vector<std::size_t> kept;
    kept.reserve(positions.size());
    for (std::size_t p : positions) {
        if (p < columns_.size()) kept.push_back(p);
    }
    // A plain fixed-width column comes from the decoded form the block cache keeps, so a filter column read
    // again is copied, not unpacked again.
    const bool from_cache = !keep_dictionary && !keep_runs && options_.verify_chunk_crc && file_->blocks;
    auto cols = pool_.map(kept.size(), [&](std::size_t i) {
        const std::size_t p = kept[i];
        // `shared_column` verifies the checksum in any case, so it stands in only when
        // `verify_chunk_crc` is on. Its array may be shared with the cache, hence the copy.
        if (from_cache && types::is_fixed_width(columns_[p].data_type)) return ColumnArray(*shared_column(g, p));
        return decode(chunk_at(g, p, chunks.starts[p], options_.verify_chunk_crc), g, p, keep_dictionary,
                      keep_runs);
    });
    std::vector<Column> out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) out.emplace_back(kept[i], std::move(cols[i]));
    return out;
}

// Builds the schema from what was decoded, not from `positions`, so that dropped positions leave
// schema and columns in step. If nothing was decoded, the batch has no columns.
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

// Takes the given rows, numbered within the group, from each wanted column. An empty `rows`
// returns no columns at all instead of empty ones, as does a group without chunk bytes.
std::vector<SegmentReader::Column> SegmentReader::decode_selected_rows_parallel(
    std::size_t g, std::span<const std::size_t> positions, std::span<const std::uint64_t> rows) const {
    if (positions.empty() || rows.empty()) return {};
    const FooterIndex::Group& rg = group(g);
    const GroupChunks chunks = locate_group(rg, chunk_lens(g), data_end_);
    if (chunks.total == 0) return {};
    std::vector<std::size_t> kept;
    for (std::size_t p : positions) {
        if (p < columns_.size()) kept.push_back(p);
    }
    // With a block cache the rows are taken from the column's decoded form, which a repeated query finds
    // there: the group's whole column is unpacked once instead of these rows every time.
    const bool from_cache = options_.verify_chunk_crc && file_->blocks && rows.size() <= UINT32_MAX;
    std::vector<std::uint32_t> take;
    if (from_cache) take.assign(rows.begin(), rows.end());
    auto cols = pool_.map(kept.size(), [&](std::size_t i) {
        const std::size_t p = kept[i];
        if (from_cache) return shared_column(g, p)->take(take);
        const Chunk chunk = chunk_at(g, p, chunks.starts[p], options_.verify_chunk_crc);
        // `decode` is not called on this path, so the column decode is noted here; `shared_column`
        // has it noted through `decode`.
        if (BlockCache* const cache = file_->blocks.get()) cache->note_column_decode();
        if (chunk.block) return codec::column_codec::decode_selected(chunk.bytes, rg.row_count, columns_[p], rows);
        return codec::column_codec::decode_chunk_selected(chunk.bytes, rg.row_count, columns_[p], rows,
                                                          kMaxDecompressedChunk);
    });
    std::vector<Column> out;
    out.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) out.emplace_back(kept[i], std::move(cols[i]));
    return out;
}

}  // namespace korvel::storage::segment
