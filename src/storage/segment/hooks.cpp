/*
 * Holds the process-wide hooks through which the segment layer calls out, makes and prints
 * memtable ids, and builds the delete-bitmap events for a replication log. Both hooks are guarded
 * by one mutex: a caller copies the hook under it and runs the copy after releasing it, so a hook
 * that installs another does not deadlock. Crash points first read an atomic flag, which spares
 * them the mutex while no hook is set.
 */
#include "storage/segment/hooks.h"

#include <atomic>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::segment {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "korvel::storage::segment::hooks";

// Function-local statics are built on first use, so a hook can be installed even while other
// files' globals are still being initialised.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

UnflushedTailsHook& tails_hook() {
    static UnflushedTailsHook hook;
    return hook;
}

CrashHook& crash_hook() {
    static CrashHook hook;
    return hook;
}

std::atomic<bool> g_crash_hook_set{false};

}  // namespace

std::string uuid_text(const MemtableId& id) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits; 32 digits and 4
        // hyphens make the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", id[i]);
    }
    return out;
}

MemtableId new_random_uuid() {
    // Each thread seeds its own generator on its first call, so concurrent calls share no state
    // and need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    MemtableId id{};
    for (std::size_t i = 0; i < id.size(); i += 8) {
        std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8; ++k) id[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // Sets the version and variant bits and keeps the rest random: 0xFF becomes 0x4F in byte 6 and
    // 0xBF in byte 8.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

void set_unflushed_tails_hook(UnflushedTailsHook hook) {
    std::lock_guard lock(hook_mutex());
    tails_hook() = std::move(hook);
}

std::uint64_t unflushed_tails_with_prefix(const fs::path& table_dir, const MemtableId& id) {
    UnflushedTailsHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = tails_hook();
    }
    return hook ? hook(table_dir, id) : 0;
}

void UnwiredReplicationLog::submit_event(DeleteBitmapEvent event) {
    log::warn(kTarget, "replication event dropped: no commit thread wired",
              {{"db", event.database}, {"table", event.table}, {"segment", event.segment}});
}

std::optional<std::pair<std::string, std::string>> segment_path_components(const fs::path& segment) {
    // For data/shop/orders/7.seg this gives ("shop", "orders"). A bare 7.seg has an empty parent
    // path, whose file name is empty too, so the result is nullopt.
    fs::path table_dir = segment.parent_path();
    fs::path db_dir = table_dir.parent_path();
    if (table_dir.filename().empty() || db_dir.filename().empty()) return std::nullopt;
    return std::pair{path_text::of(db_dir.filename()), path_text::of(table_dir.filename())};
}

void emit_delete_bitmap_event(const SegmentManagerHooks& manager, const fs::path& segment,
                              std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count) {
    // Holding the shared pointer keeps the log alive until submit_event returns, even if the
    // manager lets go of it meanwhile.
    std::shared_ptr<ReplicationLog> log = manager.replication_log();
    if (!log) return;
    auto names = segment_path_components(segment);
    if (!names) return;
    auto file = path_text::utf8_file_name(segment);
    if (!file) return;
    log->submit_event(DeleteBitmapEvent{std::move(names->first), std::move(names->second), std::move(*file),
                                        std::vector<std::uint8_t>(bitmap.begin(), bitmap.end()),
                                        deleted_count});
}

void set_crash_hook(CrashHook hook) {
    std::lock_guard lock(hook_mutex());
    // The flag must be read off the hook before the move empties it. A crash point that sees true
    // early still waits for the mutex and then copies the finished hook; one that saw true just
    // before a hook was cleared copies an empty one, hence the second test in crash_point.
    g_crash_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
    crash_hook() = std::move(hook);
}

void crash_point(std::string_view step) {
    if (!g_crash_hook_set.load(std::memory_order_acquire)) return;
    CrashHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = crash_hook();
    }
    if (hook) hook(step);
}

}  // namespace korvel::storage::segment
