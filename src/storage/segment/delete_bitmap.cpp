#include "storage/segment/delete_bitmap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/scope_exit.h"
#include "platform/fs.h"
#include "storage/segment/footer.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/footer_guard.h"
#include "storage/segment/journal_bytes.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment {

namespace log = common::log;
namespace jb = journal_bytes;

namespace {

constexpr std::string_view kDeleteBitmapTarget = "korvel::storage::segment::delete_bitmap";

bool bit_set(std::span<const std::uint8_t> bitmap, std::uint64_t row) {
    return ((bitmap[row >> 3] >> (row & 7)) & 1u) != 0;
}

// `guard` is held exclusively from the cut to the trailing offset, when the file is torn, and let go for the
// sync: a reader meets the old footer or the new one, whole, and never waits for the device. An attempt
// that fails before the offset is written leaves the guard held for the next.
void rewrite_once(const StorageContext& ctx, const fs::path& segment, std::uint64_t footer_offset,
                  std::span<const std::uint8_t> footer, std::unique_lock<platform::RwLock>& guard) {
    const platform::FileLayer& files = ctx.files();
    platform::File f = files.open(segment, platform::OpenMode::WriteExisting);
    if (guard.mutex() && !guard.owns_lock()) guard.lock();
    f.truncate(footer_offset);
    files.crash_point("rewrite.after_truncate");
    std::size_t half = footer.size() / 2;
    f.pwrite_all(footer.first(half), footer_offset);
    files.crash_point("rewrite.mid_footer");
    f.pwrite_all(footer.subspan(half), footer_offset + half);
    files.crash_point("rewrite.after_footer");
    std::vector<std::uint8_t> offset;
    jb::put_u64(offset, footer_offset);
    f.pwrite_all(offset, footer_offset + footer.size());
    if (guard.owns_lock()) guard.unlock();
    f.sync();
    files.crash_point("rewrite.after_sync");
}

void rewrite_with_retries(const StorageContext& ctx, const fs::path& segment, std::uint64_t footer_offset,
                          std::span<const std::uint8_t> footer, const reader::RewriteRetry& retry) {
    // Without the file there is nothing to guard; its open fails below.
    std::unique_lock<platform::RwLock> guard;
    if (const std::optional<platform::FileStat> identity = ctx.files().stat(segment))
        guard = std::unique_lock(footer_guard::of(*identity), std::defer_lock);
    std::optional<DbError> last;
    for (int attempt = 1; attempt <= std::max(retry.attempts, 1); ++attempt) {
        try {
            rewrite_once(ctx, segment, footer_offset, footer, guard);
            return;
        } catch (const DbError& e) {
            if (e.kind() != ErrorKind::Io || !platform::is_retryable_errno(e.os_code())) throw;
            last = e;
        }
        if (attempt < retry.attempts) {
            if (retry.sleep) {
                retry.sleep(retry.delay);
            } else {
                std::this_thread::sleep_for(retry.delay);
            }
        }
    }
    throw *last;
}

// Held by a delete from its footer read to its journal's removal and by a journal's repair, one at a
// time per segment: a listing's repair never meets a live delete's journal.
std::unique_lock<std::mutex> journal_turn(const StorageContext& ctx, const fs::path& segment) {
    if (const std::optional<platform::FileStat> identity = ctx.files().stat(segment))
        return std::unique_lock(footer_guard::journal_of(*identity));
    return {};
}

// After a rewrite failed behind a durable journal: true when the delete is taken back, the old footer put
// back and the journal removed; a segment gone meanwhile leaves nothing for the journal to complete. When
// the old footer cannot be put back, the file decides: a whole old footer makes a reader drop the journal,
// a torn or a new one is completed from it, so the delete stands. A file that cannot be looked at keeps
// the error.
bool take_back_delete(const StorageContext& ctx, const fs::path& segment, const EmbeddedFooter& before,
                      const fs::path& journal) noexcept {
    const platform::FileLayer& files = ctx.files();
    try {
        if (files.exists(segment)) {
            rewrite_with_retries(ctx, segment, before.footer_offset, before.footer, reader::RewriteRetry{});
        }
        // A journal left beside a whole footer is dropped by the next reader.
        if (files.try_unlink(journal)) files.sync_directory(journal.has_parent_path() ? journal.parent_path() : fs::path("."));
        return true;
    } catch (...) {
    }
    try {
        const std::optional<WholeFooter> whole = reader::embedded_footer_if_whole(ctx, segment);
        return whole && whole->footer_offset == before.footer_offset &&
               std::equal(whole->bytes.begin(), whole->bytes.end(), before.footer.begin(), before.footer.end());
    } catch (...) {
        return true;
    }
}

}  // namespace

namespace delete_bitmap {

std::optional<std::vector<std::uint32_t>> live_positions(std::uint64_t start, std::uint64_t n,
                                                         std::span<const std::uint8_t> bitmap) {
    if (n == 0) return std::nullopt;
    // Rows at or past `limit` lie beyond the bitmap and are not deleted.
    std::uint64_t limit =
        std::min(base::saturating_add(start, n), static_cast<std::uint64_t>(bitmap.size()) * 8);
    bool any = false;
    std::uint64_t row = start;
    std::uint64_t head_end = std::min(limit, base::saturating_add(start - start % 8, 8));
    for (; row < head_end && !any; ++row) any = bit_set(bitmap, row);
    // `row` is a multiple of 8 here unless the head already reached `limit`.
    for (; !any && row + 64 <= limit; row += 64) {
        std::uint64_t word;
        std::memcpy(&word, bitmap.data() + row / 8, 8);
        any = word != 0;
    }
    for (; row < limit && !any; ++row) any = bit_set(bitmap, row);
    if (!any) return std::nullopt;

    std::vector<std::uint32_t> keep;
    keep.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t r = base::saturating_add(start, i);
        if (r < limit && bit_set(bitmap, r)) continue;
        keep.push_back(static_cast<std::uint32_t>(i));
    }
    if (keep.size() == n) return std::nullopt;
    return keep;
}

types::RecordBatch filter_deleted_rows(types::RecordBatch batch, std::uint64_t start,
                                       std::span<const std::uint8_t> bitmap) {
    auto keep = live_positions(start, batch.num_rows(), bitmap);
    if (!keep) return batch;
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& column : batch.columns()) columns.push_back(column.take(*keep));
    return types::RecordBatch::try_new_with_rows(batch.schema_ptr(), std::move(columns), keep->size());
}

}  // namespace delete_bitmap

namespace reader {

void rewrite_footer(const StorageContext& ctx, const fs::path& segment, std::uint64_t footer_offset,
                    std::span<const std::uint8_t> footer) {
    rewrite_footer(ctx, segment, footer_offset, footer, RewriteRetry{});
}

void rewrite_footer(const StorageContext& ctx, const fs::path& segment, std::uint64_t footer_offset,
                    std::span<const std::uint8_t> footer, const RewriteRetry& retry) {
    const std::unique_lock turn = journal_turn(ctx, segment);
    rewrite_with_retries(ctx, segment, footer_offset, footer, retry);
}

void write_delete_bitmap(const StorageContext& ctx, const fs::path& segment, std::span<const std::uint8_t> bitmap,
                         std::uint64_t deleted_count,
                         const std::optional<std::vector<StatementJournalEntry>>& entries) {
    // From the footer read to the journal's removal: a repair of the journal must not run meanwhile.
    const std::unique_lock turn = journal_turn(ctx, segment);
    EmbeddedFooter current = read_embedded_footer_bytes(ctx, segment);
    (void)parse_footer(current.footer);
    std::vector<std::uint8_t> new_footer =
        footer_ext::replace_delete_section(current.footer, deleted_count, bitmap);

    fs::path journal = delete_journal_path(segment);
    if (entries) {
        write_delete_journal(
            ctx, journal, kStatementJournalMagic,
            encode_statement_journal_payload(current.footer_offset, new_footer, current.footer, *entries));
    } else {
        write_delete_journal(ctx, journal, kDeleteJournalMagic,
                             encode_delete_journal_payload(current.footer_offset, new_footer));
    }
    ctx.files().crash_point("delete.after_journal");
    // From here the journal may finish the new footer in a reader or after a restart. A rewrite that fails
    // takes the delete back, so its error answers what stays; one that cannot be taken back stands, and is
    // answered as done.
    bool rewritten = false;
    bool taken_back = false;
    try {
        const ScopeExit take_back([&] {
            if (!rewritten) taken_back = take_back_delete(ctx, segment, current, journal);
        });
        rewrite_with_retries(ctx, segment, current.footer_offset, new_footer, RewriteRetry{});
        rewritten = true;
    } catch (const DbError& e) {
        if (taken_back) throw;
        log::warn(kDeleteBitmapTarget, "delete footer rewrite failed after its journal; the journal completes it",
                  {{"file", path_text::of(segment)}, {"error", e.display()}});
        return;
    }
    ctx.files().crash_point("delete.after_rewrite");
    if (!entries) ctx.files().try_unlink(journal);
}

bool repair_from_delete_journal(const StorageContext& ctx, const fs::path& segment) {
    const platform::FileLayer& files = ctx.files();
    fs::path journal = delete_journal_path(segment);
    if (!files.exists(journal)) return false;
    // A live delete holds its turn from its journal's write to its removal.
    const std::unique_lock turn = journal_turn(ctx, segment);
    // A read that fails (descriptors exhausted, memory, the device) says nothing about the journal's bytes:
    // deleting it then would leave a torn footer without its repair for good. One gone since it was seen
    // was a live delete's, finished meanwhile.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = files.read_file(journal);
    } catch (const DbError& e) {
        if (e.kind() == ErrorKind::Io && e.os_code() == ENOENT) return false;
        throw;
    }
    if (jb::has_prefix(bytes, kStatementJournalMagic)) return false;
    auto plain = decode_delete_journal(bytes);
    if (!plain) {
        files.try_unlink(journal);
        return false;
    }
    // A trailing offset that merely looks plausible is not enough: a torn rewrite can end in such bytes.
    if (embedded_footer_if_whole(ctx, segment)) {
        files.try_unlink(journal);
        return false;
    }
    // Its checksum only says the bytes are as written; nothing is cut or written on a journal whose footer
    // and offset do not fit the segment.
    if (auto defect = journal_footer_defect(ctx, segment, plain->footer_offset, plain->footer)) {
        fs::path aside = set_aside_delete_journal(ctx, journal);
        log::error(
            kDeleteBitmapTarget, "delete journal does not match its segment; set aside",
            {{"file", path_text::of(segment)}, {"journal", path_text::of(aside)}, {"reason", *defect}});
        throw corrupt_delete_journal_error(aside);
    }
    log::warn(kDeleteBitmapTarget, "repairing segment from interrupted delete-footer journal",
              {{"file", path_text::of(segment)}});
    try {
        rewrite_with_retries(ctx, segment, plain->footer_offset, plain->footer, RewriteRetry{});
    } catch (const DbError& e) {
        throw FooterRewriteError(e);
    }
    files.try_unlink(journal);
    return true;
}

}  // namespace reader
}  // namespace korvel::storage::segment
