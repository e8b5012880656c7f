/*
 * Reads and writes segment footers in two places: a sidecar of checksummed records that is
 * appended to, and the footer embedded at the end of the segment file. A full record holds the
 * whole state, a delta only new row groups and the new totals. read_sidecar folds the records in
 * file order into one SidecarState and encodes that as a single footer; its walk ends at the first
 * record that fails a test, so a torn last append leaves the earlier ones readable.
 * compact_sidecar swaps a long sidecar for one full record. The embedded readers check the header
 * and trailing offset before they take the footer bytes.
 */
#include "storage/segment/meta.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/little_endian.h"
#include "platform/fs.h"
#include "storage/codec/crc32.h"
#include "base/utf8.h"
#include "storage/segment/format.h"
#include "storage/segment/stats.h"

namespace korvel::storage::segment {

namespace fs = std::filesystem;

// Consumes the footer: its vectors are moved out rather than copied, and its tail entries are not
// taken over.
SidecarState SidecarState::from_footer(SegmentFooter footer, std::uint64_t data_end) {
    SidecarState s;
    s.columns = std::move(footer.columns);
    s.row_groups = std::move(footer.row_groups);
    s.delete_bitmap = std::move(footer.delete_bitmap);
    s.data_end = data_end;
    s.total_rows = footer.total_rows;
    s.deleted_count = footer.deleted_count;
    return s;
}

namespace {

// Checks no bounds itself, and a subspan past the end is undefined, so callers test the size
// first.
std::uint32_t load_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return base::load_u32(b.subspan(at, 4).data());
}
std::uint64_t load_u64(std::span<const std::uint8_t> b, std::size_t at) {
    return base::load_u64(b.subspan(at, 8).data());
}

std::vector<std::uint8_t> build_record(const fs::path& segment, std::uint32_t kind, std::uint64_t data_end,
                                       std::span<const std::uint8_t> footer) {
    const std::string name = meta::segment_file_name(segment);
    std::vector<std::uint8_t> rec;
    // The 36-byte header and the closing 4-byte checksum make up the 40 bytes of
    // kSidecarMinRecord; only the name and footer vary.
    rec.reserve(kSidecarMinRecord + name.size() + footer.size());
    append_u32(rec, kSidecarMagic);
    append_u32(rec, kSidecarVersion);
    append_u32(rec, kind);
    append_u32(rec, 0);
    append_u64(rec, data_end);
    append_u64(rec, footer.size());
    append_string(rec, name);
    append_bytes(rec, footer);
    // Has to come last, as it covers every byte from the magic to the end of the footer.
    append_u32(rec, codec::crc32(rec));
    return rec;
}

// One record that passes the length, magic, version and checksum tests.
struct RecordView {
    std::uint32_t kind = 0;
    std::uint64_t data_end = 0;
    // Points into the buffer given to record_at, which must outlive the view.
    std::span<const std::uint8_t> footer;
    std::size_t end = 0;  // position just after the record
};

std::optional<RecordView> record_at(std::span<const std::uint8_t> file, std::size_t p) {
    const std::uint64_t len = file.size();
    // `p > len` is tested first because the unsigned `len - p` would wrap. The 40 bytes then
    // guaranteed cover all the fixed-offset loads below.
    if (p > len || len - p < kSidecarMinRecord) return std::nullopt;
    if (load_u32(file, p) != kSidecarMagic || load_u32(file, p + 4) != kSidecarVersion) return std::nullopt;
    const std::uint64_t f = load_u64(file, p + 24);
    const std::uint64_t n = load_u32(file, p + 32);
    // With p = 0, a 10-byte name and a 200-byte footer, c ends at 36 + 10 + 200 = 246: the footer
    // starts at 46, the checksum lies at 246 and the record ends at 250.
    std::uint64_t c = p + kSidecarHeaderSize;
    // The footer length comes from the file and may be any 64-bit value; a wrapped sum could land
    // inside the file again and pass the bounds test below.
    if (__builtin_add_overflow(c, n, &c) || __builtin_add_overflow(c, f, &c)) return std::nullopt;
    if (c > len || len - c < 4) return std::nullopt;
    if (codec::crc32(file.subspan(p, static_cast<std::size_t>(c - p))) != load_u32(file, c))
        return std::nullopt;
    RecordView r;
    r.kind = load_u32(file, p + 8);
    r.data_end = load_u64(file, p + 16);
    r.footer = file.subspan(static_cast<std::size_t>(c - f), static_cast<std::size_t>(f));
    r.end = static_cast<std::size_t>(c + 4);
    return r;
}

}  // namespace

namespace meta {

// Only the last extension is replaced, a/7.seg giving a/7.meta, so segments that differ in nothing
// but their extension would share a sidecar.
fs::path sidecar_path(const fs::path& segment) {
    fs::path p = segment;
    p.replace_extension("meta");
    return p;
}

fs::path compact_tmp_path(const fs::path& segment) {
    fs::path p = segment;
    p.replace_extension("meta.compact.tmp");
    return p;
}

// Bytes that are not UTF-8 are replaced, so the stored name can differ from the one on disk.
// record_at steps over the name without comparing it.
std::string segment_file_name(const fs::path& path) {
    const std::string raw = path.filename().string();
    std::vector<std::uint8_t> out;
    base::append_utf8_lossy(out, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    return std::string(out.begin(), out.end());
}

void write_sidecar(const StorageContext& ctx, const fs::path& segment, std::uint32_t kind,
                   std::uint64_t data_end, std::span<const std::uint8_t> footer) {
    const auto rec = build_record(segment, kind, data_end, footer);
    const fs::path side = sidecar_path(segment);
    platform::File f = ctx.files().open(side, platform::OpenMode::Append);
    f.write_all(rec);
    f.sync();
    // Syncing a file does not make its new directory entry durable, so without this a crash could
    // lose a freshly created sidecar whole. A bare file name has no parent path and stands in the
    // current directory.
    if (f.created()) ctx.files().sync_directory(side.has_parent_path() ? side.parent_path() : fs::path("."));
}

void write_sidecar_delta(const StorageContext& ctx, const fs::path& segment, std::uint64_t data_end,
                         const std::vector<types::ColumnDef>& columns, std::uint64_t total_rows,
                         const std::vector<RowGroupMeta>& new_groups, std::string_view label) {
    // Without new groups no record is written, so data_end and total_rows are not recorded either.
    if (new_groups.empty()) return;
    // total_rows counts the whole segment while only the new groups are listed: a group of 50
    // added to 100 rows stores 150. The two do not add up, which is why read_sidecar parses deltas
    // with RowTotal::Unchecked.
    auto footer = encode_footer(columns, total_rows, new_groups, {}, 0, label, {});
    write_sidecar(ctx, segment, kSidecarKindDelta, data_end, footer);
}

std::optional<FooterBytes> read_sidecar(const StorageContext& ctx, const fs::path& segment) {
    // Only a sidecar that is not there falls back to the embedded footer, which may be older or not
    // written yet: a failed look-up is the read's error.
    const fs::path side = sidecar_path(segment);
    const platform::StatResult st = ctx.files().stat_or_error(side);
    if (!st.stat) {
        if (st.error == ENOENT) return std::nullopt;
        platform::throw_errno(st.error);
    }
    const std::vector<std::uint8_t> file = ctx.files().read_file(side);

    std::optional<SidecarState> state;
    std::size_t p = 0;
    while (auto rec = record_at(file, p)) {
        // An unknown kind ends the walk just as a damaged record does, and what was folded so far
        // is kept.
        if (rec->kind != kSidecarKindFull && rec->kind != kSidecarKindDelta) break;
        SegmentFooter parsed =
            reader::parse_footer(rec->footer, rec->kind == kSidecarKindDelta ? reader::RowTotal::Unchecked
                                                                             : reader::RowTotal::Checked);
        // A full record discards everything folded before it. A delta with nothing before it
        // becomes the base itself.
        if (rec->kind == kSidecarKindFull || !state) {
            state = SidecarState::from_footer(std::move(parsed), rec->data_end);
        } else {
            // Groups accumulate, but data_end and total_rows are absolute and get replaced: 100
            // rows followed by a delta that says 150 give 150, not 250. Columns and the delete
            // bitmap stay those of the base.
            for (auto& g : parsed.row_groups) state->row_groups.push_back(std::move(g));
            state->data_end = rec->data_end;
            state->total_rows = parsed.total_rows;
        }
        p = rec->end;
    }
    // An empty sidecar, or one whose first record is unusable, looks to the caller like a missing
    // one.
    if (!state) return std::nullopt;
    // Folding only ever appends, so encoding once after the walk gives the footer of the last record.
    FooterBytes out;
    // Statistics are merged afresh from all folded groups, since deltas are written without any.
    out.footer = encode_footer(
        state->columns, state->total_rows, state->row_groups, state->delete_bitmap, state->deleted_count, "",
        segment_stats::merge_row_group_stats(state->row_groups, state->columns.size()));
    out.data_end = state->data_end;
    return out;
}

bool compact_sidecar(const StorageContext& ctx, const fs::path& segment, std::uint64_t data_end,
                     std::span<const std::uint8_t> footer, std::uint64_t max_records, std::uint64_t max_bytes) {
    const fs::path side = sidecar_path(segment);
    auto st = ctx.files().stat(side);
    if (!st) return false;
    const std::vector<std::uint8_t> file = ctx.files().read_file(side);
    std::uint64_t count = 0;
    std::size_t p = 0;
    while (auto rec = record_at(file, p)) {
        ++count;
        p = rec->end;
    }
    // Reaching either limit is enough. With limits of 8 records and 1 MiB, eight small records
    // trigger the rewrite, and so do three that fill 1 MiB. Bytes after the last valid record
    // count towards the size but not the record count.
    if (count < max_records && st->size < max_bytes) return false;
    rewrite_sidecar(ctx, segment, data_end, footer);
    return true;
}

// Drops every earlier record, so `footer` must describe the complete segment and not just the
// newest groups.
void rewrite_sidecar(const StorageContext& ctx, const fs::path& segment, std::uint64_t data_end,
                     std::span<const std::uint8_t> footer) {
    const auto rec = build_record(segment, kSidecarKindFull, data_end, footer);
    platform::ReplaceOptions options;
    options.temp_path = compact_tmp_path(segment);
    ctx.files().replace_atomic(sidecar_path(segment), rec, options);
}

void remove_sidecar(const StorageContext& ctx, const fs::path& segment) {
    ctx.files().unlink_if_exists(sidecar_path(segment));
}

}  // namespace meta

namespace reader {

EmbeddedFooter read_embedded_footer_bytes(const StorageContext& ctx, const fs::path& segment) {
    return read_embedded_footer_bytes(ctx.files().open(segment, platform::OpenMode::Read), segment);
}

EmbeddedFooter read_embedded_footer_bytes(const platform::File& f, const fs::path& segment) {
    const std::uint64_t size = f.size();
    // Below 40 bytes the header and the offset do not both fit; the test also keeps the
    // subtractions from `size` below from wrapping.
    if (size < kMinFileWithFooter) {
        throw DbError::storage(fmt::format("missing embedded segment footer for {}", segment.string()));
    }
    std::uint8_t head[8];
    f.pread_exact(head, 0);
    if (load_u32(head, 0) != kSegmentMagic || load_u32(head, 4) < kMinSegmentVersion ||
        load_u32(head, 4) > kSegmentVersion) {
        throw DbError::storage(fmt::format("invalid segment header for {}", segment.string()));
    }
    std::uint8_t tail[8];
    f.pread_exact(tail, size - kFooterOffsetSize);
    const std::uint64_t g = load_u64(tail, 0);
    // In a 1000-byte file the offset may run from 32, just past the header, to 992, where the
    // trailing offset itself starts. An offset of 900 gives a 92-byte footer, and 992 an empty one
    // that is left to the parser.
    if (g < kHeaderSize || g > size - kFooterOffsetSize) {
        throw DbError::storage(fmt::format("invalid embedded footer offset {} (file size {}, file: {})", g,
                                           size, segment.string()));
    }
    EmbeddedFooter out;
    out.footer_offset = g;
    out.footer.resize(static_cast<std::size_t>(size - kFooterOffsetSize - g));
    f.pread_exact(out.footer, g);
    return out;
}

std::pair<SegmentFooter, std::uint64_t> read_footer(const StorageContext& ctx, const fs::path& segment) {
    EmbeddedFooter e = read_embedded_footer_bytes(ctx, segment);
    SegmentFooter footer = parse_footer(e.footer);
    // The result lacks the tail entries, so a caller that must preserve them has to work from the
    // raw footer bytes instead.
    footer.tail_entries.clear();
    return {std::move(footer), e.footer_offset};
}

// Applies the tests of read_embedded_footer_bytes to a segment held in memory, then parses the
// footer just for the errors that may raise. The bounds in both functions have to change together.
void check_whole_segment(std::span<const std::uint8_t> bytes, const fs::path& segment) {
    const std::uint64_t size = bytes.size();
    if (size < kMinFileWithFooter) {
        throw DbError::storage(fmt::format("missing embedded segment footer for {}", segment.string()));
    }
    if (load_u32(bytes, 0) != kSegmentMagic || load_u32(bytes, 4) < kMinSegmentVersion ||
        load_u32(bytes, 4) > kSegmentVersion) {
        throw DbError::storage(fmt::format("invalid segment header for {}", segment.string()));
    }
    const std::uint64_t g = load_u64(bytes, static_cast<std::size_t>(size - kFooterOffsetSize));
    if (g < kHeaderSize || g > size - kFooterOffsetSize) {
        throw DbError::storage(fmt::format("invalid embedded footer offset {} (file size {}, file: {})", g,
                                           size, segment.string()));
    }
    (void)parse_footer(bytes.subspan(static_cast<std::size_t>(g), static_cast<std::size_t>(size - kFooterOffsetSize - g)));
}

}  // namespace reader
}  // namespace korvel::storage::segment
