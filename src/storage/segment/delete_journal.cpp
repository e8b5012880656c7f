#include "storage/segment/delete_journal.h"

#include "base/error.h"
#include "platform/fs.h"
#include "storage/segment/footer.h"
#include "storage/segment/format.h"
#include "storage/segment/journal_bytes.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment {

namespace jb = journal_bytes;

namespace {

// Reads little-endian fields of a journal payload, failing softly once a field would leave it.
class PayloadReader {
  public:
    PayloadReader(std::span<const std::uint8_t> payload) : p_(payload) {}

    bool u32(std::uint32_t& v) {
        if (p_.size() - pos_ < 4) return false;
        v = jb::get_u32(p_, pos_);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (p_.size() - pos_ < 8) return false;
        v = jb::get_u64(p_, pos_);
        pos_ += 8;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (p_.size() - pos_ < n) return false;
        out = p_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool blob(std::vector<std::uint8_t>& out) {
        std::uint32_t n = 0;
        std::span<const std::uint8_t> b;
        if (!u32(n) || !bytes(n, b)) return false;
        out.assign(b.begin(), b.end());
        return true;
    }

  private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

// The payload between magic and checksum when the checksum matches.
std::optional<std::span<const std::uint8_t>> checked_payload(std::span<const std::uint8_t> file) {
    if (file.size() < 12) return std::nullopt;
    auto payload = file.subspan(8, file.size() - 12);
    if (jb::crc32_ieee(payload) != jb::get_u32(file, file.size() - 4)) return std::nullopt;
    return payload;
}

}  // namespace

fs::path delete_journal_path(const fs::path& segment) {
    return path_text::with_suffix(segment, ".del");
}

std::vector<std::uint8_t> encode_delete_journal_payload(std::uint64_t footer_offset,
                                                        std::span<const std::uint8_t> new_footer) {
    std::vector<std::uint8_t> out;
    out.reserve(12 + new_footer.size());
    jb::put_u64(out, footer_offset);
    jb::put_u32(out, static_cast<std::uint32_t>(new_footer.size()));
    jb::put_bytes(out, new_footer);
    return out;
}

std::vector<std::uint8_t> encode_statement_journal_payload(
    std::uint64_t footer_offset, std::span<const std::uint8_t> new_footer,
    std::span<const std::uint8_t> old_footer, const std::vector<StatementJournalEntry>& entries) {
    std::vector<std::uint8_t> out = encode_delete_journal_payload(footer_offset, new_footer);
    jb::put_u64(out, footer_offset);
    jb::put_u32(out, static_cast<std::uint32_t>(old_footer.size()));
    jb::put_bytes(out, old_footer);
    jb::put_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (const StatementJournalEntry& e : entries) {
        jb::put_bytes(out, e.memtable_id);
        jb::put_u32(out, static_cast<std::uint32_t>(e.label.size()));
        jb::put_text(out, e.label);
        jb::put_u64(out, e.min_durable);
    }
    return out;
}

std::optional<PlainDeleteJournal> decode_delete_journal(std::span<const std::uint8_t> file) {
    if (file.size() < kDeleteJournalMinSize || !jb::has_prefix(file, kDeleteJournalMagic))
        return std::nullopt;
    auto payload = checked_payload(file);
    if (!payload) return std::nullopt;
    PlainDeleteJournal out;
    PayloadReader r(*payload);
    if (!r.u64(out.footer_offset) || !r.blob(out.footer)) return std::nullopt;
    return out;
}

std::optional<StatementJournal> decode_statement_journal(const fs::path& journal,
                                                         std::span<const std::uint8_t> file) {
    if (!jb::has_prefix(file, kStatementJournalMagic)) return std::nullopt;
    StatementJournal out;
    std::string text = journal.native();
    if (text.ends_with(".del")) text.resize(text.size() - 4);
    out.segment_path = text;
    auto payload = checked_payload(file);
    if (!payload || file.size() < kDeleteJournalMinSize) return std::nullopt;
    PayloadReader r(*payload);
    std::uint32_t count = 0;
    if (!r.u64(out.new_footer_offset) || !r.blob(out.new_footer) || !r.u64(out.old_footer_offset) ||
        !r.blob(out.old_footer) || !r.u32(count)) {
        return std::nullopt;
    }
    // Each entry takes at least 28 bytes, so a count the payload cannot hold fails before it reserves.
    for (std::uint32_t i = 0; i < count; ++i) {
        StatementJournalEntry e;
        std::span<const std::uint8_t> id, label;
        std::uint32_t len = 0;
        if (!r.bytes(16, id) || !r.u32(len) || !r.bytes(len, label) || !r.u64(e.min_durable))
            return std::nullopt;
        std::copy(id.begin(), id.end(), e.memtable_id.begin());
        e.label = path_text::utf8_lossy(label);
        out.entries.push_back(std::move(e));
    }
    return out;
}

namespace reader {

void write_delete_journal(const StorageContext& ctx, const fs::path& journal, std::string_view magic,
                          std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(magic.size() + payload.size() + 4);
    jb::put_text(bytes, magic);
    jb::put_bytes(bytes, payload);
    jb::put_u32(bytes, jb::crc32_ieee(payload));
    // The rewrite that follows truncates the segment; the journal's name is synced before it.
    platform::ReplaceOptions options;
    options.temp_path = path_text::with_suffix(journal, ".tmp");
    options.before_rename_step = "delete_journal.before_rename";
    ctx.files().replace_atomic(journal, bytes, options);
}

std::optional<StatementJournal> read_delete_journal(const StorageContext& ctx, const fs::path& journal) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = ctx.files().read_file(journal);
    } catch (const DbError&) {
        return std::nullopt;
    }
    return decode_statement_journal(journal, bytes);
}

void remove_delete_journal(const StorageContext& ctx, const fs::path& segment) {
    ctx.files().try_unlink(delete_journal_path(segment));
}

bool entries_satisfied(const StorageContext& ctx, const fs::path& table_dir,
                       const std::vector<StatementJournalEntry>& entries) {
    for (const StatementJournalEntry& e : entries) {
        if (ctx.durable_rows().unflushed_tails_with_prefix(table_dir, e.memtable_id) < e.min_durable) return false;
    }
    return true;
}

std::optional<WholeFooter> embedded_footer_if_whole(const StorageContext& ctx, const fs::path& segment) {
    WholeFooter out;
    try {
        EmbeddedFooter embedded = read_embedded_footer_bytes(ctx, segment);
        out.bytes = std::move(embedded.footer);
        out.footer_offset = embedded.footer_offset;
    } catch (const DbError& e) {
        if (e.kind() == ErrorKind::Io) throw;
        return std::nullopt;
    }
    std::span<const std::uint8_t> b = out.bytes;
    if (b.size() < kFooterFixedSize + 8) return std::nullopt;
    std::size_t marker = b.size() - 8;
    if (jb::get_u32(b, marker) != kFooterCrcMarker) return std::nullopt;
    if (jb::crc32_ieee(b.first(marker)) != jb::get_u32(b, marker + 4)) return std::nullopt;
    try {
        (void)parse_footer(b);
    } catch (const DbError&) {
        return std::nullopt;
    }
    return out;
}

std::optional<WholeFooter> read_whole_embedded_footer(const StorageContext& ctx, const fs::path& segment) {
    try {
        return embedded_footer_if_whole(ctx, segment);
    } catch (const DbError&) {
        return std::nullopt;
    }
}

void replay_delete_journal(const StorageContext& ctx, const fs::path& table_dir, const fs::path& segment,
                           std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count) {
    fs::path journal = delete_journal_path(segment);
    auto j = read_delete_journal(ctx, journal);
    if (!j) return;
    try {
        SegmentFooter footer = parse_footer(j->new_footer);
        // Only once the footer it holds is whole on disk: a failed rewrite still needs the journal.
        if (footer.deleted_count == deleted_count &&
            std::equal(footer.delete_bitmap.begin(), footer.delete_bitmap.end(), bitmap.begin(),
                       bitmap.end()) &&
            read_whole_embedded_footer(ctx, segment)) {
            ctx.files().try_unlink(journal);
            return;
        }
    } catch (const DbError&) {
    }
    clear_durable_statement_journal(ctx, table_dir, segment);
}

void clear_durable_statement_journal(const StorageContext& ctx, const fs::path& table_dir,
                                     const fs::path& segment) {
    fs::path journal = delete_journal_path(segment);
    auto j = read_delete_journal(ctx, journal);
    if (!j || j->entries.empty()) return;
    // A torn footer still needs the journal: dropping it would leave the segment without a footer.
    if (!read_whole_embedded_footer(ctx, segment)) return;
    if (!entries_satisfied(ctx, table_dir, j->entries)) return;
    ctx.files().try_unlink(journal);
}

}  // namespace reader
}  // namespace korvel::storage::segment
