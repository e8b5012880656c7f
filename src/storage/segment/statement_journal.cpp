/*
 * Settles at start-up the journals that statements left beside their segments, and later tells the
 * standbys about footers that were rolled back. `resolve_statement_journals` reads each journal,
 * asks whether the images it lists are on disk, checks that both footers fit the segment, and then
 * moves to the new footer or back to the old one. A rollback adds a line to a log in the data
 * directory, which `replay_footer_rollbacks` turns into events and then empties. Journal and log
 * are dropped after the work they stand for, so an interruption in between leads to a repeat, not
 * a loss.
 */
#include "storage/segment/statement_journal.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/footer.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment::reader {

namespace log = common::log;

namespace {

constexpr std::string_view kStatementJournalTarget = "korvel::storage::segment::statement_journal";

// "db\ttable\t<segment path>\n" for a table directory <data>/<db>/<table>; none when a name is not UTF-8
// or a directory is missing.
struct RollbackRecord {
    fs::path log_path;
    std::string line;
};

std::optional<RollbackRecord> rollback_record(const StorageContext& ctx, const fs::path& table_dir,
                                              const fs::path& segment) {
    const platform::FileLayer& files = ctx.files();
    fs::path db_dir = table_dir.parent_path();
    fs::path data_dir = db_dir.parent_path();
    auto table = path_text::utf8_file_name(table_dir);
    auto db = path_text::utf8_file_name(db_dir);
    // A relative table directory such as "db/t" has no data directory above "db": its second
    // parent is the empty path, so there is no place for the log.
    if (!table || !db || data_dir.empty() || !files.exists(table_dir) || !files.exists(db_dir) ||
        !files.exists(data_dir)) {
        return std::nullopt;
    }
    return RollbackRecord{data_dir / std::string(kFooterRollbackLog),
                          fmt::format("{}\t{}\t{}\n", *db, *table, path_text::of(segment))};
}

// Appends the record durably: the line is synced, and a log created now has its name synced too, before
// the caller drops the journal that could write the record again.
void append_rollback_record(const StorageContext& ctx, const RollbackRecord& record) {
    platform::File f = ctx.files().open(record.log_path, platform::OpenMode::Append);
    // Read now because `f` is moved into the write below.
    const bool created = f.created();
    write_all_and_sync(
        std::move(f), std::span(reinterpret_cast<const std::uint8_t*>(record.line.data()), record.line.size()));
    if (created) ctx.files().sync_directory(record.log_path.parent_path());
}

// False for a footer that cannot be read whole as well as for one that differs. The four-iterator
// `std::equal` also compares the lengths, so a footer that is merely a prefix of the other does
// not pass.
bool footer_equals(const StorageContext& ctx, const fs::path& segment, std::span<const std::uint8_t> footer) {
    auto whole = read_whole_embedded_footer(ctx, segment);
    return whole && std::equal(whole->bytes.begin(), whole->bytes.end(), footer.begin(), footer.end());
}

void roll_forward(const StorageContext& ctx, const fs::path& segment, const StatementJournal& journal,
                  const fs::path& journal_path) {
    log::info(kStatementJournalTarget, "statement journal: tombstone rewrite confirmed by durable images; rolling forward",
              {{"segment", path_text::of(segment)}});
    // A crash may have come after the new footer was written, in which case dropping the journal
    // is all that is left to do.
    if (!footer_equals(ctx, segment, journal.new_footer)) {
        try {
            rewrite_footer(ctx, segment, journal.new_footer_offset, journal.new_footer);
        } catch (const DbError& e) {
            log::error(kStatementJournalTarget, "statement journal roll-forward failed; journal kept for the next startup",
                       {{"segment", path_text::of(segment)}, {"error", e.display()}});
            // Returns instead of throwing so that the caller goes on with the table's other
            // journals; this one stays and is tried again at the next start.
            return;
        }
    }
    ctx.files().try_unlink(journal_path);
}

// The order is footer, log line, journal. A crash before the journal goes repeats the first two
// steps, so the log can hold the same line twice; the replay then sends the segment's current
// bitmap twice.
void roll_back(const StorageContext& ctx, const fs::path& table_dir, const fs::path& segment,
               const StatementJournal& journal, const fs::path& journal_path) {
    log::warn(kStatementJournalTarget, "statement journal: images not durable; rolling footer back to pre-statement state",
              {{"segment", path_text::of(segment)}, {"checks", journal.entries.size()}});
    try {
        rewrite_footer(ctx, segment, journal.old_footer_offset, journal.old_footer);
    } catch (const DbError& e) {
        log::error(kStatementJournalTarget, "statement journal rollback failed; journal kept for the next startup",
                   {{"segment", path_text::of(segment)}, {"error", e.display()}});
        return;
    }
    if (auto record = rollback_record(ctx, table_dir, segment)) {
        try {
            append_rollback_record(ctx, *record);
        } catch (const DbError& e) {
            // Kept: the rollback is idempotent, and the next start writes the record the standbys need.
            log::warn(kStatementJournalTarget, "failed to record footer rollback for standby compensation",
                      {{"rollback_log", path_text::of(record->log_path)}, {"error", e.display()}});
            return;
        }
    }
    ctx.files().try_unlink(journal_path);
}

// Splits at the first two tabs and leaves the rest whole, so a segment path may itself contain
// tabs: "d\tt\ta\tb" gives "d", "t" and "a\tb". A line with fewer than two tabs yields fewer than
// three fields, which the caller treats as malformed.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (fields.size() < 2) {
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    return fields;
}

}  // namespace

void write_all_and_sync(platform::File file, std::span<const std::uint8_t> bytes) {
    file.write_all(bytes);
    file.sync();
}

void resolve_statement_journals(const StorageContext& ctx, const fs::path& table_dir) {
    // The paths are collected before any journal is handled, since handling one removes or renames
    // it in this directory.
    std::vector<fs::path> journals;
    for (fs::path& path : ctx.files().list(table_dir)) {
        auto name = path_text::utf8_file_name(path);
        if (name && name->ends_with(".del")) journals.push_back(std::move(path));
    }
    for (const fs::path& journal_path : journals) {
        auto journal = read_delete_journal(ctx, journal_path);
        if (!journal) continue;  // plain journals and damaged files are the directory scan's
        std::string name = journal_path.filename().native();
        // Cuts the four characters of ".del", whose presence was checked above: "x.dat.del"
        // belongs to "x.dat".
        fs::path segment = table_dir / name.substr(0, name.size() - 4);
        // Durable images decide: rolling such a statement back would show the rows it replaced beside their
        // new images. A footer that is torn or older than the journal is put right on the way forward.
        bool forward = !journal->entries.empty() && entries_satisfied(ctx, table_dir, journal->entries);
        // A right checksum only says the bytes are as written: neither footer is put in place unless both
        // fit the segment.
        std::optional<std::string> defect;
        try {
            // The check comes before either direction writes, so a journal that does not fit
            // leaves the segment's bytes as they are.
            defect = statement_journal_defect(ctx, *journal);
        } catch (const DbError& e) {
            log::error(kStatementJournalTarget,
                       forward ? "statement journal roll-forward failed; journal kept for the next startup"
                               : "statement journal rollback failed; journal kept for the next startup",
                       {{"segment", path_text::of(segment)}, {"error", e.display()}});
            // A failure to check is no verdict on the journal: it is neither set aside nor
            // applied, and the loop goes on with the next one.
            continue;
        }
        if (defect) {
            fs::path aside = set_aside_delete_journal(ctx, journal_path);
            log::error(kStatementJournalTarget, "statement journal does not match its segment; set aside",
                       {{"segment", path_text::of(segment)},
                        {"journal", path_text::of(aside)},
                        {"reason", *defect}});
            continue;
        }
        if (forward) {
            roll_forward(ctx, segment, *journal, journal_path);
        } else {
            roll_back(ctx, table_dir, segment, *journal, journal_path);
        }
    }
}

// Events go out line by line and the log is emptied at the end. If a later record throws, the
// whole log stays, and the events already sent are sent again on the next replay.
void replay_footer_rollbacks(const StorageContext& ctx, const fs::path& data_dir) {
    fs::path log_path = data_dir / std::string(kFooterRollbackLog);
    std::string text;
    try {
        text = ctx.files().read_file_text(log_path);
    } catch (const DbError& e) {
        // With no log file there was no rollback to report.
        if (e.kind() == ErrorKind::Io && e.os_code() == ENOENT) return;
        throw;
    }
    // One invalid byte stops the replay of the whole log, which is then neither sent nor emptied.
    if (!path_text::is_valid_utf8(text)) return;

    std::string_view rest = text;
    while (!rest.empty()) {
        // For a last line without a line feed `lf` is npos, so `substr` takes all that is left and
        // the line still counts as a record. A carriage return is cut just where a line feed
        // followed it.
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        auto fields = split_fields(line);
        if (fields.size() < 3) {
            log::warn(kStatementJournalTarget, "skipping malformed rollback record",
                      {{"rollback_log", path_text::of(log_path)}});
            continue;
        }
        std::string db(fields[0]), table(fields[1]), segment_text(fields[2]);
        fs::path segment(segment_text);
        SegmentFooter footer;
        try {
            EmbeddedFooter embedded = read_embedded_footer_bytes(ctx, segment);
            // The inner handler keeps parse failures away from the outer one: a footer that was
            // read but does not parse is skipped whatever kind of error the parser reports.
            try {
                footer = parse_footer(embedded.footer);
            } catch (const DbError& e) {
                log::warn(kStatementJournalTarget, "rollback compensation: footer unparseable; skipping",
                          {{"db", db}, {"table", table}, {"segment", segment_text}, {"error", e.display()}});
                continue;
            }
        } catch (const DbError& e) {
            // The log is emptied below: a record may be passed over only for a segment that is gone, never
            // for one that merely could not be read now.
            if (e.kind() == ErrorKind::Io && e.os_code() != ENOENT && e.os_code() != ENOTDIR) throw;
            log::warn(kStatementJournalTarget, "rollback compensation: segment unreadable; skipping",
                      {{"db", db}, {"table", table}, {"segment", segment_text}, {"error", e.display()}});
            continue;
        }
        log::info(kStatementJournalTarget, "emitting footer-rollback compensation event",
                  {{"db", db}, {"table", table}, {"segment", segment_text}});
        // The log holds no bitmap, so the event carries the one in the footer now, which includes
        // whatever changed after the rollback.
        emit_delete_bitmap_event(ctx, segment, footer.delete_bitmap, footer.deleted_count);
    }

    try {
        // The events have been sent by now, so a failure here is merely logged; the same records
        // are replayed next time.
        ctx.files().replace_atomic(log_path, std::string_view{});
    } catch (const DbError& e) {
        log::warn(kStatementJournalTarget, "failed to truncate footer rollback log",
                  {{"rollback_log", path_text::of(log_path)}, {"error", e.display()}});
    }
}

}  // namespace korvel::storage::segment::reader
