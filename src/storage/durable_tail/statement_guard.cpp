/*
 * Writes, reads, judges and removes the small files that tie one delete sidecar to the other
 * memtables its statement touched. The directory itself is the only state: a guard is found by
 * listing names, and it belongs to the sidecar with the same id and unique number. A statement
 * writes the guard before the sidecar and may later take both back with retire_guarded_sidecars.
 * Recovery goes through judge_guarded_sidecar, which first decides from reads alone and then
 * changes files. Wherever both files go, the sidecar goes first and the directory is synced before
 * the guard follows.
 */
#include "storage/durable_tail/statement_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail::sidecar {

namespace log = common::log;

namespace {

constexpr std::string_view kRecoveryTarget = "korvel::storage::durable_tail::recovery";

[[noreturn]] void corrupt(std::string_view detail) {
    throw DbError::storage(fmt::format("durable tail guard is corrupt: {}", detail));
}

// The guards of the directory (of one memtable when `id` is given), in listing order.
std::vector<std::pair<fs::path, std::pair<MemtableId, std::uint64_t>>> list_guards(const StorageContext& ctx,
                                                                                    const fs::path& dir) {
    // Guards of every memtable in the directory are returned, so a caller interested in one
    // memtable compares the id itself.
    std::vector<std::pair<fs::path, std::pair<MemtableId, std::uint64_t>>> out;
    for (const fs::path& p : ctx.files().list(dir)) {
        if (auto g = parse_guard_file_name(p)) out.emplace_back(p, *g);
    }
    return out;
}

}  // namespace

// One leg with the partition "p1" takes 16 + 4 + 2 + 8 = 30 bytes; with the 8-byte header and the
// trailing checksum the file has 42.
Bytes encode_guard(std::span<const GuardLeg> legs) {
    Bytes out;
    base::append_le_as(out, kGuardMagic);
    base::append_le_as(out, static_cast<std::uint32_t>(legs.size()));
    for (const GuardLeg& leg : legs) {
        out.insert(out.end(), leg.memtable_id.begin(), leg.memtable_id.end());
        base::append_le_as(out, static_cast<std::uint32_t>(leg.partition_key.size()));
        out.insert(out.end(), leg.partition_key.begin(), leg.partition_key.end());
        base::append_le_as(out, leg.required_rows);
    }
    base::append_le_as(out, codec::crc32(out));
    return out;
}

std::vector<GuardLeg> decode_guard(std::span<const std::uint8_t> bytes) {
    const auto body = format::verify_checksum(bytes);
    // The size is tested first because both the magic and the count at offset 4 are read from
    // these 8 bytes.
    if (body.size() < 8 || base::load_le_as<std::uint32_t>(body.data()) != kGuardMagic) corrupt("bad magic");
    const std::uint32_t count = base::load_le_as<std::uint32_t>(body.data() + 4);
    std::vector<GuardLeg> legs;
    // A leg takes at least 28 bytes; a false count reserves no more than the bytes could hold.
    legs.reserve(std::min<std::size_t>(count, (body.size() - 8) / 28));
    std::size_t pos = 8;
    // pos never passes body.size(), so the unsigned subtractions below cannot wrap.
    for (std::uint32_t i = 0; i < count; ++i) {
        GuardLeg leg;
        if (body.size() - pos < 16) corrupt("truncated memtable id");
        std::memcpy(leg.memtable_id.data(), body.data() + pos, 16);
        pos += 16;
        if (body.size() - pos < 4) corrupt("truncated partition length");
        // Held in 64 bits so that len + 8 cannot overflow even for the largest u32 length.
        const std::uint64_t len = base::load_le_as<std::uint32_t>(body.data() + pos);
        pos += 4;
        // One test covers the partition and the row count behind it: for "p1" at least 10 bytes
        // must remain.
        if (body.size() - pos < len + 8) corrupt("truncated partition");
        leg.partition_key.assign(reinterpret_cast<const char*>(body.data() + pos), static_cast<std::size_t>(len));
        if (!segment::path_text::is_valid_utf8(leg.partition_key)) corrupt("invalid partition utf-8");
        pos += static_cast<std::size_t>(len);
        leg.required_rows = base::load_le_as<std::uint64_t>(body.data() + pos);
        pos += 8;
        legs.push_back(std::move(leg));
    }
    if (pos != body.size()) corrupt("trailing bytes");
    return legs;
}

// Exactly two dots are accepted. The temporary ".<id>.<unique>.guard.tmp" has four, so a
// half-written guard is never listed.
std::optional<std::pair<MemtableId, std::uint64_t>> parse_guard_file_name(const fs::path& path) {
    std::optional<std::string> name = segment::path_text::utf8_file_name(path);
    if (!name) return std::nullopt;
    const std::string_view text = *name;
    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    if (text.substr(second + 1) != "guard") return std::nullopt;
    auto id = parse_memtable_id(text.substr(0, first));
    auto unique = parse_unique(text.substr(first + 1, second - first - 1));
    if (!id || !unique) return std::nullopt;
    return std::pair{*id, *unique};
}

// The unique number must be the one the sidecar will use, since the shared stem is the only link
// between the two files.
void write_statement_guard(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id,
                           std::uint64_t unique, std::span<const GuardLeg> legs) {
    const std::string base = file_base(id, unique);
    const fs::path temp = tail_dir / fmt::format(".{}.guard.tmp", base);
    format::write_new_file_synced(ctx, temp, encode_guard(legs));
    ctx.files().rename(temp, tail_dir / fmt::format("{}.guard", base));
    // The guard's name must be durable before the caller writes the sidecar; otherwise a crash
    // could keep the sidecar and lose the guard, and the sidecar would then count as unguarded.
    api::sync_dir(ctx, tail_dir);
}

bool has_pending_statement_guard(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) noexcept {
    try {
        for (const auto& [path, guard] : list_guards(ctx, tail_dir_of(table_dir))) {
            if (guard.first == id) return true;
        }
        return false;
    } catch (const DbError& e) {
        // No tail directory holds no guard. A listing that failed otherwise may have hidden one, and the
        // flushes and reloads that ask must not go ahead of a running statement.
        return e.kind() != ErrorKind::Io || e.os_code() != ENOENT;
    } catch (...) {
        return true;
    }
}

// The sidecars stay in place and count as unguarded from then on, so this suits a statement whose
// change is meant to hold.
void remove_statement_guards(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) noexcept {
    try {
        for (const auto& [path, guard] : list_guards(ctx, tail_dir_of(table_dir))) {
            if (guard.first == id) ctx.files().try_unlink(path);
        }
    } catch (...) {
    }
}

bool retire_guarded_sidecars(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                             std::span<const GuardLeg> legs) noexcept {
    // Without legs no guard was written, so there is nothing to recognise the statement's sidecars
    // by.
    if (legs.empty()) return false;
    try {
        const fs::path dir = tail_dir_of(table_dir);
        bool any = false;
        for (const auto& [path, guard] : list_guards(ctx, dir)) {
            if (guard.first != id) continue;
            const std::vector<GuardLeg> named = decode_guard(ctx.files().read_file(path));
            // The legs are compared in order, so the caller must pass them in the order they were
            // written.
            if (!std::equal(named.begin(), named.end(), legs.begin(), legs.end())) continue;
            const std::string base = file_base(guard.first, guard.second);
            // A guard's name does not tell the kind of its sidecar, so both suffixes are tried. If
            // either removal fails the guard stays, and recovery can still reject the sidecar.
            if (!ctx.files().try_unlink(dir / (base + ".del")) || !ctx.files().try_unlink(dir / (base + ".upd"))) {
                return false;
            }
            // The other order lets a crash apply the taken-back change.
            api::sync_dir(ctx, dir);
            if (!ctx.files().try_unlink(path)) return false;
            any = true;
        }
        return any;
    } catch (...) {
        return false;
    }
}

// A crash between writing a guard and its sidecar leaves such a guard, which would keep
// has_pending_statement_guard true. A running statement looks the same between its two writes, so
// this must not run at that moment.
void remove_orphan_guards(const StorageContext& ctx, const fs::path& tail_dir) noexcept {
    try {
        for (const auto& [path, guard] : list_guards(ctx, tail_dir)) {
            const std::string base = file_base(guard.first, guard.second);
            if (ctx.files().exists(tail_dir / (base + ".del")) || ctx.files().exists(tail_dir / (base + ".upd"))) {
                continue;
            }
            ctx.files().try_unlink(path);
        }
    } catch (...) {
    }
}

GuardVerdict judge_guard(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& table_dir,
                         const MemtableId& id, std::uint64_t unique) {
    const fs::path guard = tail_dir / (file_base(id, unique) + ".guard");
    Bytes bytes;
    try {
        bytes = ctx.files().read_file(guard);
    } catch (const DbError& e) {
        // Only a missing guard means unguarded, and the default verdict lets the sidecar take
        // effect. Any other read error is thrown, because taking it for a missing guard could
        // apply half a statement.
        if (e.os_code() == ENOENT) return GuardVerdict{};
        throw;
    }
    for (const GuardLeg& leg : decode_guard(bytes)) {
        // The first leg that falls short decides. With 100 and 40 rows required and 100 and 39
        // durable, 39 < 40 rejects the sidecar; more rows than required are fine.
        if (api::max_durable_rows(ctx, table_dir, leg.memtable_id) < leg.required_rows) return GuardVerdict{guard, false};
    }
    return GuardVerdict{guard, true};
}

void settle_guard(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id, std::uint64_t unique,
                  const GuardVerdict& verdict, const fs::path& sidecar) {
    if (!verdict.guard) return;
    if (verdict.satisfied) {
        // The sidecar stays and needs no guard any more. If this removal fails, the guard is
        // simply judged again.
        ctx.files().try_unlink(*verdict.guard);
        return;
    }
    log::warn(kRecoveryTarget,
              "statement guard unsatisfied; dropping guarded sidecar (multi-leg statement rolled back by crash)",
              {{"memtable", id_hex(id)}, {"sequence", unique}});
    // The sidecar goes durably before its guard: the other order lets a crash apply the rolled-back change.
    // A sidecar that cannot go keeps its guard, to be judged again.
    if (!ctx.files().try_unlink(sidecar)) return;
    bool durable = true;
    try {
        api::sync_dir(ctx, tail_dir);
    } catch (const DbError&) {
        // Without a successful sync the sidecar's name could come back after a crash, so the guard
        // is kept to reject it again.
        durable = false;
    }
    ctx.files().crash_point("tail.guard.after_sidecar_removed");
    if (durable) ctx.files().try_unlink(*verdict.guard);
}

bool judge_guarded_sidecar(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& table_dir,
                           const MemtableId& id, std::uint64_t unique, const fs::path& sidecar) {
    // An error here leaves both files untouched. Once a verdict exists it is returned even if
    // settling could not remove the files, so a rejected sidecar is not applied in either case.
    const GuardVerdict verdict = judge_guard(ctx, tail_dir, table_dir, id, unique);
    settle_guard(ctx, tail_dir, id, unique, verdict, sidecar);
    return verdict.takes_effect();
}

}  // namespace korvel::storage::durable_tail::sidecar
