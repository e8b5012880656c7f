#pragma once
// What the segment-file layer needs from the subsystems above it: the durable tail's answer to "how much of
// a memtable is durable", the segment manager's caches and replication log, and a crash-point hook for
// tests. Each is a small interface or hook with a stand-in that the upper layers replace at start-up.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::storage::segment {

namespace fs = std::filesystem;

// A memtable's 16-byte UUID.
using MemtableId = std::array<std::uint8_t, 16>;
// Hyphenated lower-case text form.
std::string uuid_text(const MemtableId& id);
// A new random version-4 UUID.
MemtableId new_random_uuid();

// ---- durable tail
// (table directory, memtable id) -> the durable request count of that memtable's tails and flush intents, 0
// when nothing qualifies. Installed by the durable tail; until then every memtable reads as not durable,
// which makes start-up roll statement journals back rather than forward.
using UnflushedTailsHook = std::function<std::uint64_t(const fs::path&, const MemtableId&)>;
void set_unflushed_tails_hook(UnflushedTailsHook hook);
std::uint64_t unflushed_tails_with_prefix(const fs::path& table_dir, const MemtableId& id);

// ---- replication
struct DeleteBitmapEvent {
    std::string database;
    std::string table;
    std::string segment;  // the segment's file name
    std::vector<std::uint8_t> bitmap;
    std::uint64_t deleted_count = 0;
};

// The replication log as this layer sends to it; implemented by the replication subsystem, which hands the
// event to its tail-commit thread. Shared; submit_event may be called from any thread.
class ReplicationLog {
  public:
    virtual ~ReplicationLog() = default;
    // Reports nothing to the caller: a dropped event is the log's own business.
    virtual void submit_event(DeleteBitmapEvent event) = 0;
};

// A log without a tail-commit thread: warns "replication event dropped: no commit thread wired" and drops.
class UnwiredReplicationLog : public ReplicationLog {
  public:
    void submit_event(DeleteBitmapEvent event) override;
};

// ---- segment manager
// The segment manager's side of publication and rollback compensation; the manager implements it. Must
// outlive the calls it is passed to; called from any thread.
class SegmentManagerHooks {
  public:
    virtual ~SegmentManagerHooks() = default;
    // caches
    virtual void invalidate_segment_caches(const fs::path& segment) = 0;
    // replication: null while no log is attached
    virtual std::shared_ptr<ReplicationLog> replication_log() const = 0;
};

// No caches and no replication log: for tools, tests and the paths that run before a manager exists.
class NoSegmentManager : public SegmentManagerHooks {
  public:
    void invalidate_segment_caches(const fs::path&) override {}
    std::shared_ptr<ReplicationLog> replication_log() const override { return nullptr; }
};

// (database, table): the names of the segment's grandparent and parent directories, lossy UTF-8; none when
// either is missing.
std::optional<std::pair<std::string, std::string>> segment_path_components(const fs::path& segment);

// Sends a segment's delete bitmap to the standbys; nothing when no log is attached, the path lacks its
// database and table, or its file name is not UTF-8.
void emit_delete_bitmap_event(const SegmentManagerHooks& manager, const fs::path& segment,
                              std::span<const std::uint8_t> bitmap, std::uint64_t deleted_count);

// ---- crash points
// Called with the name of each step of a footer rewrite, a publication and a retirement; tests install a
// hook that kills the process at a chosen step. No hook by default.
using CrashHook = std::function<void(std::string_view step)>;
void set_crash_hook(CrashHook hook);
void crash_point(std::string_view step);

}  // namespace korvel::storage::segment
