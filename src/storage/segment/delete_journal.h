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

#include "storage/segment/context.h"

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
// Only statement journals decode; KVDELJ01 and damaged files read as none.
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
// The segment's footer when it is whole; none when it is torn (too short, a bad offset or checksum, or a
// footer that does not parse). An I/O error reading it is thrown: it proves nothing about the footer.
std::optional<WholeFooter> embedded_footer_if_whole(const StorageContext& ctx, const fs::path& segment);
// As above, with an I/O error read as "not whole" too: for the callers that then keep their journal.
std::optional<WholeFooter> read_whole_embedded_footer(const StorageContext& ctx, const fs::path& segment);

}  // namespace reader
}  // namespace korvel::storage::segment
