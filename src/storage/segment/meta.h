#pragma once
// The `.meta` sidecar of a segment that is still being appended to: an append-only log of footer records
// (kind 1 a full footer, kind 2 the row groups added since the previous record), folded by readers into
// one footer. Also the reading of the footer embedded at the end of a segment file without opening its
// data. No locks: the callers serialise writes to one sidecar; readers may run while a record is appended
// and stop before a torn one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/segment/context.h"
#include "storage/segment/footer.h"
#include "types/column_def.h"

namespace korvel::storage::segment {

// What a sidecar reader folds its records into.
struct SidecarState {
    std::vector<types::ColumnDef> columns;
    std::vector<RowGroupMeta> row_groups;
    std::vector<std::uint8_t> delete_bitmap;
    std::uint64_t data_end = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t deleted_count = 0;

    static SidecarState from_footer(SegmentFooter footer, std::uint64_t data_end);
};

// A footer with the end of the data region it describes.
struct FooterBytes {
    std::vector<std::uint8_t> footer;
    std::uint64_t data_end = 0;
};

// The footer stored at the end of a segment file and the value of the file's last 8 bytes.
struct EmbeddedFooter {
    std::vector<std::uint8_t> footer;
    std::uint64_t footer_offset = 0;
};

namespace meta {

// The active writer compacts its sidecar once it holds this many records or bytes.
inline constexpr std::uint64_t kCompactMaxRecords = 256;
inline constexpr std::uint64_t kCompactMaxBytes = 4194304;

// seg_00001.dat -> seg_00001.meta; a name without extension gets ".meta" appended.
std::filesystem::path sidecar_path(const std::filesystem::path& segment);
// seg_00001.meta.compact.tmp, the temporary file of a compaction.
std::filesystem::path compact_tmp_path(const std::filesystem::path& segment);
// The file name as text, invalid sequences replaced by U+FFFD; empty when the path has none.
std::string segment_file_name(const std::filesystem::path& path);

// Appends one record and flushes it to stable storage; a sidecar this call created has its directory synced
// too, before any reader may rely on it.
void write_sidecar(const StorageContext& ctx, const std::filesystem::path& segment, std::uint32_t kind, std::uint64_t data_end,
                   std::span<const std::uint8_t> footer);
// Appends a kind-2 record for `new_groups`; nothing without new groups.
void write_sidecar_delta(const StorageContext& ctx, const std::filesystem::path& segment, std::uint64_t data_end,
                         const std::vector<types::ColumnDef>& columns, std::uint64_t total_rows,
                         const std::vector<RowGroupMeta>& new_groups, std::string_view label);
// The folded footer (freshly encoded: empty label, recomputed segment statistics, no tail entries) and
// its data end; none when the sidecar is not there (ENOENT) or holds no accepted record. A sidecar that
// cannot be read is its `Io` error; an accepted record whose footer does not parse fails the read.
std::optional<FooterBytes> read_sidecar(const StorageContext& ctx, const std::filesystem::path& segment);
// Replaces the sidecar by one full record of `footer` once it holds `max_records` valid records or
// `max_bytes` bytes; true when it did. The temporary "<stem>.meta.compact.tmp" is the one name of it, kept
// safe by the callers' serialisation of writes to one sidecar (the active writer owns its segment; the
// segment manager appends under its lock over the table's active writers).
bool compact_sidecar(const StorageContext& ctx, const std::filesystem::path& segment, std::uint64_t data_end,
                     std::span<const std::uint8_t> footer, std::uint64_t max_records,
                     std::uint64_t max_bytes);
// The replacement itself: the sidecar becomes one full record of `footer`, for a caller that counted
// its records already.
void rewrite_sidecar(const StorageContext& ctx, const std::filesystem::path& segment, std::uint64_t data_end,
                     std::span<const std::uint8_t> footer);
// Deletes the sidecar; a missing one is no error.
void remove_sidecar(const StorageContext& ctx, const std::filesystem::path& segment);

}  // namespace meta

namespace reader {

// The footer bytes at the end of a segment file, checked only for the header and the footer offset.
EmbeddedFooter read_embedded_footer_bytes(const StorageContext& ctx, const std::filesystem::path& segment);
// The same through an open descriptor; `segment` only names the file in messages.
EmbeddedFooter read_embedded_footer_bytes(const platform::File& f, const std::filesystem::path& segment);
// `read_embedded_footer_bytes` and `parse_footer`; the footer comes without its tail entries.
std::pair<SegmentFooter, std::uint64_t> read_footer(const StorageContext& ctx,
                                                    const std::filesystem::path& segment);
// The same checks on a whole file held in memory (its header, footer offset and footer), so a copy caught
// in the middle of a write is told apart from one that is whole; `segment` only names it in messages.
void check_whole_segment(std::span<const std::uint8_t> bytes, const std::filesystem::path& segment);

}  // namespace reader
}  // namespace korvel::storage::segment
