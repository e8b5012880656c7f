/*
 * Records on disk that a memtable's rows are moving from its tail into a named segment, and later
 * settles whether that move happened. A flush writes one intent per memtable, holding the
 * segment's file name and the row count it must reach, and makes it durable in the tail directory.
 * When the intent's bytes are read back, the segment itself is opened and its rows are compared
 * with that count. Cleanup retires the tails first and the intents last, so a crash in between
 * still finds the intent beside any surviving tail.
 */
#include "storage/durable_tail/flush_intent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"

namespace korvel::storage::durable_tail {

namespace log = common::log;

namespace {

constexpr std::string_view kFlushIntentTarget = "korvel::storage::durable_tail::flush_intent";

}  // namespace

namespace flush_intent {

// The name is later joined to the table directory, so a separator or ".." could lead out of it.
// Both writers check before touching the disk, and decode checks again on what it reads.
bool is_bare_file_name(std::string_view target) {
    if (target.empty() || target == "." || target == "..") return false;
    if (target.find('/') != std::string_view::npos || target.find('\0') != std::string_view::npos) return false;
    return segment::path_text::is_valid_utf8(target);
}

// Layout: magic, name length, name, row count, then a CRC over everything before it. A 9-byte name
// gives 29 bytes: the name at 8, the count at 17, the CRC at 25 covering the first 25.
Bytes encode(std::string_view target, std::uint64_t expected_rows) {
    Bytes out(target.size() + 20);
    const std::uint32_t magic = kFlushIntentMagic;
    const auto n = static_cast<std::uint32_t>(target.size());
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &n, 4);
    if (!target.empty()) std::memcpy(out.data() + 8, target.data(), target.size());
    std::memcpy(out.data() + 8 + target.size(), &expected_rows, 8);
    const std::size_t body = target.size() + 16;
    const std::uint32_t crc = codec::crc32(std::span<const std::uint8_t>(out.data(), body));
    std::memcpy(out.data() + body, &crc, 4);
    return out;
}

// Returns only once both the file and its directory entry are synced. The unique number in the
// name gives each call its own file, even for the same memtable.
FlushIntent write(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id, std::string_view target,
                  std::uint64_t expected_rows) {
    if (!is_bare_file_name(target)) throw DbError::storage("durable tail flush target must be a file name");
    const fs::path dir = tail_dir_of(table_dir);
    api::create_tail_dir(ctx, dir);
    const fs::path path = dir / (file_base(id, api::next_unique()) + ".flush");
    format::write_new_file_synced(ctx, path, encode(target, expected_rows));
    // Without the directory sync a crash could drop the intent and replay its tails beside the segment.
    api::sync_dir(ctx, dir);
    return FlushIntent{path, id};
}

// Works in two rounds: create and write every file, then sync them all along with the directory.
// Intents are appended to `written` even when this throws, so the caller knows which files exist
// and can remove them.
void write_group(const StorageContext& ctx, const fs::path& table_dir, std::span<const IntentSpec> specs,
                 std::string_view target, std::vector<FlushIntent>& written) {
    if (!is_bare_file_name(target)) throw DbError::storage("durable tail flush target must be a file name");
    if (specs.empty()) return;
    const fs::path dir = tail_dir_of(table_dir);
    api::create_tail_dir(ctx, dir);
    std::vector<fs::path> paths;
    paths.reserve(specs.size());
    for (const IntentSpec& s : specs) paths.push_back(dir / (file_base(s.id, api::next_unique()) + ".flush"));
    const std::size_t n = specs.size();
    std::vector<std::exception_ptr> failed(n + 1);
    // Not vector<bool>: its packed bits would make tasks setting neighbouring entries race.
    std::vector<char> created(n, 0);
    std::vector<platform::File> files(n);
    // Errors are kept by index instead of leaving the task, so one failure does not hide which
    // other files were created.
    auto write_one = [&](std::size_t i) {
        try {
            files[i] = ctx.files().open(paths[i], platform::OpenMode::CreateNew);
            created[i] = 1;
            files[i].write_all(encode(target, specs[i].expected_rows));
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    auto rethrow_first = [&] {
        for (const std::exception_ptr& e : failed) {
            if (e) std::rethrow_exception(e);
        }
    };
    // With three specs where the second fails to open, `created` is 1, 0, 1 and `written` gains
    // the first and third. A file whose write failed after creation is listed too.
    auto note_created = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            if (created[i]) written.push_back(FlushIntent{paths[i], specs[i].id});
        }
    };
    if (n == 1) {
        write_one(0);
    } else {
        ctx.pool().run(n, write_one);
    }
    if (std::any_of(failed.begin(), failed.end(), [](const std::exception_ptr& e) { return e != nullptr; })) {
        note_created();
        rethrow_first();
    }
    // Every name exists by now, so the directory sync that covers them (without it a crash could drop an
    // intent and replay its tails beside the segment) runs beside the files' own syncs.
    ctx.pool().run(n + 1, [&](std::size_t k) {
        try {
            if (k < n) {
                files[k].sync();
            } else {
                api::sync_dir(ctx, dir);
            }
        } catch (...) {
            failed[k] = std::current_exception();
        }
    });
    // Must precede the rethrow: after a failed sync all n files are still on disk.
    note_created();
    rethrow_first();
}

FlushIntentRecord decode(std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> body = format::verify_checksum(bytes);
    if (body.size() < 8) throw DbError::storage("flush intent is truncated");
    if (base::load_u32(body.data()) != kFlushIntentMagic)
        throw DbError::storage("invalid flush intent magic");
    // Held in 64 bits so that n + 16 cannot wrap: in 32 bits a corrupt length of 0xFFFFFFF8 would
    // give 8 and match an 8-byte body.
    const std::uint64_t n = base::load_u32(body.data() + 4);
    if (body.size() != n + 16) throw DbError::storage("invalid flush intent length");
    const std::string_view target(reinterpret_cast<const char*>(body.data() + 8), static_cast<std::size_t>(n));
    if (!segment::path_text::is_valid_utf8(target)) throw DbError::storage("invalid flush intent target");
    if (!is_bare_file_name(target)) throw DbError::storage("unsafe flush intent target");
    return FlushIntentRecord{std::string(target), base::load_u64(body.data() + 8 + n)};
}

// True only if the segment opens and holds at least the expected rows: for 500 expected, 500 or
// 620 satisfies and 499 does not. Other open errors propagate, since they do not show that the
// segment is absent.
bool is_satisfied(const StorageContext& ctx, const fs::path& table_dir, std::span<const std::uint8_t> bytes) {
    FlushIntentRecord record;
    try {
        record = decode(bytes);
    } catch (const DbError& e) {
        log::debug(kFlushIntentTarget, "flush intent marker undecodable; treated as unsatisfied", {{"error", e.display()}});
        return false;
    }
    const fs::path segment = table_dir / record.target;
    // Only the open tells a missing segment from one that cannot be looked at: a failed stat is either.
    if (const auto st = ctx.files().stat(segment); st && st->is_directory) return false;
    try {
        const segment::SegmentReader reader = segment::SegmentReader::open(ctx, segment, false);
        return reader.total_rows() >= record.expected_rows;
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return false;
        throw;
    }
}

void remove(const StorageContext& ctx, FlushIntent intent) {
    ctx.files().unlink_if_exists(intent.path);
}

}  // namespace flush_intent

namespace generations {

// Call only once the segments named by the intents are in place, since this gives up the tails
// that could replay their rows.
void remove_flushed_generations(const StorageContext& ctx, const fs::path& table_dir, std::vector<FlushIntent> intents) {
    if (intents.empty()) return;
    const fs::path dir = tail_dir_of(table_dir);
    if (!ctx.files().exists(dir)) return;
    std::set<MemtableId> ids;
    std::set<fs::path> intent_paths;
    for (const FlushIntent& i : intents) {
        ids.insert(i.memtable_id);
        intent_paths.insert(i.path);
    }
    bool removed = false;
    for (const TailFileEntry& e : list_entries(ctx, dir)) {
        // Intents live in the same directory under the same ids, so they are skipped here and
        // outlast the tails.
        if (!ids.contains(e.id) || intent_paths.contains(e.path)) continue;
        archive_or_delete(ctx, dir, e.path);
        removed = true;
        ctx.files().crash_point("tail.flush_cleanup.after_remove");
    }
    // With no tail retired there is nothing for the intents to outlive: an intent that comes back after a
    // crash is satisfied and backs no file.
    if (removed) api::sync_dir(ctx, dir);
    ctx.files().crash_point("tail.flush_cleanup.after_sync");
    // Side by side: nothing orders the intents among themselves (the pool runs a single one inline).
    ctx.pool().map(intents.size(), [&](std::size_t k) {
        ctx.files().unlink_if_exists(intents[k].path);
        ctx.files().crash_point("tail.flush_cleanup.after_intent");
        return true;
    });
}

}  // namespace generations
}  // namespace korvel::storage::durable_tail
