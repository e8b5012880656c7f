#pragma once
// Delete journals beside a segment ("<segment>.del"): the footer a delete-bitmap rewrite is about to put in
// place, so that a rewrite cut short can be finished. Layout, little-endian:
//   magic (8) | payload | u32 CRC-32 of the payload
//   "KVDELJ01" payload: u64 footer_offset, u32 L, L bytes new footer
//   "KVDELJ02" payload: u64 new_footer_offset, u32 L1, new footer, u64 old_footer_offset, u32 L0, old footer,
//                       u32 K, K x (16 bytes memtable id, u32 T, T bytes label, u64 min_durable)
// A statement journal (KVDELJ02) also keeps the footer from before the statement and the memtables whose
// durable images the change depends on; it stays until its statement is decided.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/segment/context.h"
#include "storage/segment/footer.h"

namespace korvel::storage::segment {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeleteJournalMagic = "KVDELJ01";
inline constexpr std::string_view kStatementJournalMagic = "KVDELJ02";
inline constexpr std::size_t kDeleteJournalMinSize = 24;

struct StatementJournalEntry {
    std::string label;  // carried, not consulted
    MemtableId memtable_id{};
    std::uint64_t min_durable = 0;
    friend bool operator==(const StatementJournalEntry&, const StatementJournalEntry&) = default;
};

// A decoded KVDELJ02 journal.
struct StatementJournal {
    fs::path segment_path;
    std::vector<std::uint8_t> new_footer;
    std::vector<std::uint8_t> old_footer;
    std::vector<StatementJournalEntry> entries;
    std::uint64_t new_footer_offset = 0;
    std::uint64_t old_footer_offset = 0;
};

// A decoded KVDELJ01 journal.
struct PlainDeleteJournal {
    std::uint64_t footer_offset = 0;
    std::vector<std::uint8_t> footer;
};

// A segment's embedded footer whose trailing "3RCF" checksum is present and right and which parses: the
// test that a footer rewrite finished, stricter than a plausible trailing offset alone.
struct WholeFooter {
    std::vector<std::uint8_t> bytes;
    std::uint64_t footer_offset = 0;
};

// "<segment>.del"
fs::path delete_journal_path(const fs::path& segment);

std::vector<std::uint8_t> encode_delete_journal_payload(std::uint64_t footer_offset,
                                                        std::span<const std::uint8_t> new_footer);
std::vector<std::uint8_t> encode_statement_journal_payload(std::uint64_t footer_offset,
                                                           std::span<const std::uint8_t> new_footer,
                                                           std::span<const std::uint8_t> old_footer,
                                                           const std::vector<StatementJournalEntry>& entries);

// The whole KVDELJ01 file: none for another magic, a bad checksum or a footer that runs past the payload.
std::optional<PlainDeleteJournal> decode_delete_journal(std::span<const std::uint8_t> file);
// The whole KVDELJ02 file; none for any defect.
std::optional<StatementJournal> decode_statement_journal(const fs::path& journal,
                                                         std::span<const std::uint8_t> file);

namespace reader {

// Writes the journal through the atomic replace with the temporary "<journal>.tmp": that one name is safe
// because the deletions of one segment are serialised by the segment manager's table and partition locks,
// which every caller of `write_delete_bitmap` holds. `Io` on failure.
void write_delete_journal(const StorageContext& ctx, const fs::path& journal, std::string_view magic,
                          std::span<const std::uint8_t> payload);
// Only statement journals decode; KVDELJ01, damaged and missing files read as none. Any other read
// failure is thrown.
std::optional<StatementJournal> read_delete_journal(const StorageContext& ctx, const fs::path& journal);
// Deletes the segment's journal, ignoring failures.
void remove_delete_journal(const StorageContext& ctx, const fs::path& segment);
// After a caller under the table lock wrote `bitmap`: drops the journal when it holds that bitmap, else
// when every entry is durable.
void replay_delete_journal(const StorageContext& ctx, const fs::path& table_dir, const fs::path& segment,
                           std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count);
// Drops a statement journal whose images are all durable and whose segment footer is whole.
void clear_durable_statement_journal(const StorageContext& ctx, const fs::path& table_dir,
                                     const fs::path& segment);

// True when every entry, in order, is durable per the context's durable tail.
bool entries_satisfied(const StorageContext& ctx, const fs::path& table_dir,
                       const std::vector<StatementJournalEntry>& entries);
// The footer when it ends in a right "3RCF" checksum and parses; none otherwise, with the reason in `why`.
std::optional<SegmentFooter> self_checked_footer(std::span<const std::uint8_t> footer,
                                                 std::string* why = nullptr);

// Why a journal's `footer` may not be written into `segment` at `footer_offset`; none when it may. The
// footer must prove itself (`self_checked_footer`) and keep every chunk it describes between the header and
// the offset; the segment must have a valid header and reach the offset (a rewrite cuts it there and must
// never grow it), and when its own footer is whole that footer must begin at the offset, since a rewrite
// never moves the data end. An I/O error reading the segment is thrown: it proves nothing about the journal.
std::optional<std::string> journal_footer_defect(const StorageContext& ctx, const fs::path& segment,
                                                 std::uint64_t footer_offset,
                                                 std::span<const std::uint8_t> footer);
// The same for both footers of a statement journal, whose two offsets must agree.
std::optional<std::string> statement_journal_defect(const StorageContext& ctx,
                                                    const StatementJournal& journal);

// Renames a delete journal that does not prove itself to "<journal>.corrupt", where every listing of the
// directory fails on it until it is removed by hand. Returns the name it has now (the old one when the
// rename failed).
fs::path set_aside_delete_journal(const StorageContext& ctx, const fs::path& journal);
// The listing's error for a delete journal set aside: `Storage` naming it.
DbError corrupt_delete_journal_error(const fs::path& journal);

// The segment's footer when it is whole; none when it is torn (too short, a bad offset or checksum, or a
// footer that does not parse). An I/O error reading it is thrown: it proves nothing about the footer.
std::optional<WholeFooter> embedded_footer_if_whole(const StorageContext& ctx, const fs::path& segment);
// As above, with an I/O error read as "not whole" too: for the callers that then keep their journal.
std::optional<WholeFooter> read_whole_embedded_footer(const StorageContext& ctx, const fs::path& segment);

}  // namespace reader
}  // namespace korvel::storage::segment
