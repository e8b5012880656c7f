/*
 * Encodes, checks and stores the journals from which an interrupted footer rewrite is finished. A
 * journal file is an 8-byte magic, a payload and the payload's CRC-32. Both kinds begin with the
 * new footer's offset and bytes; a statement journal adds the old footer and the memtable entries
 * it waits for. Decoding proves only that the bytes are as written, so the defect functions then
 * compare offsets and footers with the segment itself. Replay and clearing drop a journal only
 * while the segment's own footer reads back whole.
 */
#include "storage/segment/delete_journal.h"

#include <cerrno>

#include <fmt/format.h>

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
    // Compares `n` with what remains instead of adding it to `pos_`, so a huge length from the
    // file cannot overflow the check. The span points into the payload and lives no longer than
    // the file's buffer.
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        if (p_.size() - pos_ < n) return false;
        out = p_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // A u32 length followed by that many bytes, copied so the result outlives the file's buffer.
    // On failure `out` is untouched but the length may already be consumed, so a caller must give
    // up at the first false.
    bool blob(std::vector<std::uint8_t>& out) {
        std::uint32_t n = 0;
        std::span<const std::uint8_t> b;
        if (!u32(n) || !bytes(n, b)) return false;
        out.assign(b.begin(), b.end());
        return true;
    }

  private:
    std::span<const std::uint8_t> p_;
    // Never passes `p_.size()`, because each read checks the remainder before advancing; the
    // unsigned subtraction in those checks relies on it.
    std::size_t pos_ = 0;
};

// The payload between magic and checksum when the checksum matches.
std::optional<std::span<const std::uint8_t>> checked_payload(std::span<const std::uint8_t> file) {
    // 12 is the 8-byte magic plus the 4-byte checksum. A 30-byte file has its payload at bytes 8
    // to 25 and its checksum at 26. The magic lies outside the checksum, so the decoders compare
    // it themselves.
    if (file.size() < 12) return std::nullopt;
    auto payload = file.subspan(8, file.size() - 12);
    if (jb::crc32_ieee(payload) != jb::get_u32(file, file.size() - 4)) return std::nullopt;
    return payload;
}

}  // namespace

// `decode_statement_journal` gets the segment's path back by stripping this suffix, so the two
// must change together.
fs::path delete_journal_path(const fs::path& segment) {
    return path_text::with_suffix(segment, ".del");
}

std::vector<std::uint8_t> encode_delete_journal_payload(std::uint64_t footer_offset,
                                                        std::span<const std::uint8_t> new_footer) {
    std::vector<std::uint8_t> out;
    // 12 is the u64 offset plus the u32 length: a 100-byte footer makes a 112-byte payload.
    out.reserve(12 + new_footer.size());
    jb::put_u64(out, footer_offset);
    jb::put_u32(out, static_cast<std::uint32_t>(new_footer.size()));
    jb::put_bytes(out, new_footer);
    return out;
}

// Extends the plain layout with the old footer and the entries. The same offset is written twice,
// once before each footer, because the new footer replaces the old one in place;
// `statement_journal_defect` refuses a journal where the two differ.
std::vector<std::uint8_t> encode_statement_journal_payload(
    std::uint64_t footer_offset, std::span<const std::uint8_t> new_footer,
    std::span<const std::uint8_t> old_footer, const std::vector<StatementJournalEntry>& entries) {
    std::vector<std::uint8_t> out = encode_delete_journal_payload(footer_offset, new_footer);
    jb::put_u64(out, footer_offset);
    jb::put_u32(out, static_cast<std::uint32_t>(old_footer.size()));
    jb::put_bytes(out, old_footer);
    jb::put_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (const StatementJournalEntry& e : entries) {
        // The id goes in without a length, since the decoder reads exactly 16 bytes for it; the
        // label varies and carries one.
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
    // The segment's path comes from the journal's own name, not from the payload, so it still
    // holds after the directory is moved.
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
        // A label that is not valid UTF-8 is converted with loss instead of rejecting a journal
        // whose footers are still needed.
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
    // Covers the payload without the magic, the same range `checked_payload` verifies.
    jb::put_u32(bytes, jb::crc32_ieee(payload));
    // The rewrite that follows truncates the segment; the journal's name is synced before it.
    platform::ReplaceOptions options;
    // The temporary file sits beside the journal, so the rename stays within one file system,
    // which an atomic rename requires.
    options.temp_path = path_text::with_suffix(journal, ".tmp");
    options.before_rename_step = "delete_journal.before_rename";
    ctx.files().replace_atomic(journal, bytes, options);
}

// None stands for a missing file, a plain journal and a damaged one alike, so it does not prove
// that no journal exists.
std::optional<StatementJournal> read_delete_journal(const StorageContext& ctx, const fs::path& journal) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = ctx.files().read_file(journal);
    } catch (const DbError& e) {
        // A journal that could not be read may still hold the statement's footers.
        if (e.kind() == ErrorKind::Io && e.os_code() == ENOENT) return std::nullopt;
        throw;
    }
    return decode_statement_journal(journal, bytes);
}

// Looks at neither the journal's kind nor the segment's footer; the caller must know that the
// journal is no longer needed.
void remove_delete_journal(const StorageContext& ctx, const fs::path& segment) {
    ctx.files().try_unlink(delete_journal_path(segment));
}

// True when the durable count of every entry's memtable has reached its `min_durable`: with a
// minimum of 3, a count of 2 fails and 3 passes. An empty list is satisfied too, so callers that
// treat it differently must test for it first.
bool entries_satisfied(const StorageContext& ctx, const fs::path& table_dir,
                       const std::vector<StatementJournalEntry>& entries) {
    for (const StatementJournalEntry& e : entries) {
        if (ctx.durable_rows().unflushed_tails_with_prefix(table_dir, e.memtable_id) < e.min_durable) return false;
    }
    return true;
}

// The last 8 bytes are a marker and a CRC-32 of everything before the marker: in a 200-byte footer
// the marker is at 192, the checksum at 196, and it covers the first 192 bytes. Parsing comes only
// after the checksum matches. `why` may be null and is written only on failure.
std::optional<SegmentFooter> self_checked_footer(std::span<const std::uint8_t> b, std::string* why) {
    const auto fail = [&](std::string reason) -> std::optional<SegmentFooter> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    // Also keeps the subtraction of 8 below from wrapping on a tiny input.
    if (b.size() < kFooterFixedSize + 8)
        return fail(fmt::format("footer of {} bytes is too short", b.size()));
    const std::size_t marker = b.size() - 8;
    if (jb::get_u32(b, marker) != kFooterCrcMarker) return fail("footer does not end in its checksum");
    if (jb::crc32_ieee(b.first(marker)) != jb::get_u32(b, marker + 4)) {
        return fail("segment footer checksum mismatch");
    }
    try {
        return parse_footer(b);
    } catch (const DbError& e) {
        return fail(e.message());
    }
}

// None means the bytes were read and are not a whole footer. I/O errors are thrown instead,
// because a repair takes none as leave to rewrite the footer, and a failed read proves nothing
// about it.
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
    if (!self_checked_footer(out.bytes)) return std::nullopt;
    return out;
}

// None when the footer and offset fit the segment, else the reason. The journal's own values are
// checked first, then the file; a segment that cannot be opened or read throws, so that an I/O
// failure is not blamed on the journal.
std::optional<std::string> journal_footer_defect(const StorageContext& ctx, const fs::path& segment,
                                                 std::uint64_t footer_offset,
                                                 std::span<const std::uint8_t> footer) {
    if (footer_offset < kHeaderSize) {
        return fmt::format("footer offset {} lies inside the segment header", footer_offset);
    }
    std::string why;
    auto parsed = self_checked_footer(footer, &why);
    if (!parsed) return why;
    for (std::size_t g = 0; g < parsed->row_groups.size(); ++g) {
        const RowGroupMeta& rg = parsed->row_groups[g];
        std::uint64_t end = rg.offset;
        bool wrapped = false;
        // The chunks follow one another from the group's offset and may end exactly at the footer.
        // With a footer offset of 1000, a group at 600 with chunks of 300 and 100 ends at 1000 and
        // passes; a second chunk of 101 ends at 1001 and is refused. `|=` keeps an early overflow
        // that later additions would hide.
        for (std::uint64_t len : rg.chunk_lens) wrapped |= __builtin_add_overflow(end, len, &end);
        if (rg.offset < kHeaderSize || wrapped || end > footer_offset) {
            return fmt::format("row group {} lies outside the data before footer offset {}", g,
                               footer_offset);
        }
    }

    const platform::FileLayer& files = ctx.files();
    // A directory in the segment's place is a fault of the directory, not of the journal.
    if (auto st = files.stat(segment); st && st->is_directory) throw DbError::io_errno(EISDIR);
    platform::File f = files.open(segment, platform::OpenMode::Read);
    const std::uint64_t size = f.size();
    if (size < kHeaderSize) return fmt::format("segment of {} bytes has no header", size);
    std::uint8_t head[8];
    f.pread_exact(head, 0);
    const std::uint32_t version = jb::get_u32(head, 4);
    if (jb::get_u32(head, 0) != kSegmentMagic || version < kMinSegmentVersion || version > kSegmentVersion) {
        return std::string("segment header is not valid");
    }
    // Equal is allowed: a rewrite stopped right after its truncate leaves a file that ends exactly
    // at the footer offset, and that is a state the journal must be able to repair.
    if (footer_offset > size) {
        return fmt::format("footer offset {} lies beyond the segment's {} bytes", footer_offset, size);
    }
    // A rewrite keeps the footer's start, so a whole footer elsewhere shows that the journal
    // belongs to other contents. A torn footer gives nothing to compare and is no defect here.
    if (auto whole = embedded_footer_if_whole(ctx, segment); whole && whole->footer_offset != footer_offset) {
        return fmt::format("footer offset {} differs from the segment's footer offset {}", footer_offset,
                           whole->footer_offset);
    }
    return std::nullopt;
}

std::optional<std::string> statement_journal_defect(const StorageContext& ctx, const StatementJournal& j) {
    if (j.new_footer_offset != j.old_footer_offset) {
        return fmt::format("new footer offset {} and old footer offset {} differ", j.new_footer_offset,
                           j.old_footer_offset);
    }
    if (auto why = journal_footer_defect(ctx, j.segment_path, j.new_footer_offset, j.new_footer)) {
        return "new footer: " + *why;
    }
    if (auto why = journal_footer_defect(ctx, j.segment_path, j.old_footer_offset, j.old_footer)) {
        return "old footer: " + *why;
    }
    return std::nullopt;
}

// Returns the path where the journal now lies. When the rename fails that is the old path, so the
// error built from the result still names the right file.
fs::path set_aside_delete_journal(const StorageContext& ctx, const fs::path& journal) {
    fs::path aside = path_text::with_suffix(journal, ".corrupt");
    try {
        ctx.files().rename(journal, aside);
    } catch (const DbError&) {
        return journal;
    }
    return aside;
}

// Only builds the error; the caller throws it.
DbError corrupt_delete_journal_error(const fs::path& journal) {
    return DbError::storage(
        fmt::format("unresolved corrupt segment delete journal: {}", path_text::of(journal)));
}

// Turns I/O errors into none as well. That suits callers that keep the journal on none; one that
// would rewrite the footer needs `embedded_footer_if_whole`, which tells the two apart.
std::optional<WholeFooter> read_whole_embedded_footer(const StorageContext& ctx, const fs::path& segment) {
    try {
        return embedded_footer_if_whole(ctx, segment);
    } catch (const DbError&) {
        return std::nullopt;
    }
}

// Writes no footer. The journal is dropped when its new footer carries exactly the given count and
// bitmap and the segment's footer is whole; otherwise its entries decide in
// `clear_durable_statement_journal`.
void replay_delete_journal(const StorageContext& ctx, const fs::path& table_dir, const fs::path& segment,
                           std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count) {
    fs::path journal = delete_journal_path(segment);
    auto j = read_delete_journal(ctx, journal);
    if (!j) return;
    try {
        // A footer that does not parse only rules out this comparison; the check of the entries
        // still follows.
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
    // `entries_satisfied` would accept an empty list, so without this test a journal that names no
    // memtable would be removed here.
    if (!j || j->entries.empty()) return;
    // A torn footer still needs the journal: dropping it would leave the segment without a footer.
    if (!read_whole_embedded_footer(ctx, segment)) return;
    if (!entries_satisfied(ctx, table_dir, j->entries)) return;
    ctx.files().try_unlink(journal);
}

}  // namespace reader
}  // namespace korvel::storage::segment
