#pragma once
// Reading a memtable's history in `memtable_tail`: its files, newest first, resolve into the memtable's
// current durable state (its current tail, consumed by a clear marker or a satisfied flush intent, or
// nothing), and the table-wide queries other subsystems ask of the directory. The standby's writes of
// replicated tail frames and sidecars live here too. Queries take no lock of their own; deletions they make
// tolerate files that vanish concurrently.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/durable_tail/names.h"

namespace korvel::storage::durable_tail {

struct GenerationState {
    enum class Kind : std::uint8_t { Tail, Consumed, Empty };
    Kind kind = Kind::Empty;
    // Tail: the current tail. Consumed: the satisfied flush intent, none for a clear marker.
    std::optional<fs::path> path;

    static GenerationState tail(fs::path p) { return {Kind::Tail, std::move(p)}; }
    static GenerationState consumed(std::optional<fs::path> intent) { return {Kind::Consumed, std::move(intent)}; }
    static GenerationState empty() { return {}; }
    friend bool operator==(const GenerationState&, const GenerationState&) = default;
};

// A sidecar met by a resolution before the deciding file.
struct SidecarRef {
    fs::path path;
    bool is_update = false;
    std::uint64_t unique = 0;
    friend bool operator==(const SidecarRef&, const SidecarRef&) = default;
};

namespace generations {

// Walks `sorted` (newest first) to the first file that decides. With `check_headers` a tail without a
// complete header is corruption (`Storage`, naming it; the file stays): every tail got its final name only
// once written and synced. A flush intent decides when its segment holds its rows; one whose bytes fail
// their checks, or whose segment is absent or holds fewer rows, is passed over, and deleted with
// `drop_dead_intents`. Sidecars newer than the deciding file go to `sidecars` when given, newest first.
// A file that cannot be read fails the walk with its `Io` error and nothing is deleted; one that vanished
// meanwhile is passed over.
struct ResolveOptions {
    bool check_headers = false;
    bool drop_dead_intents = false;
    std::vector<SidecarRef>* sidecars = nullptr;
};
GenerationState resolve_generation(const StorageContext& ctx, const fs::path& table_dir,
                                   const std::vector<TailFileEntry>& sorted, const ResolveOptions& options);
// The same walk without its deletions: the intents passed over go to `dead_intents`.
GenerationState decide_generation(const StorageContext& ctx, const fs::path& table_dir,
                                  const std::vector<TailFileEntry>& sorted, bool check_headers,
                                  std::vector<SidecarRef>* sidecars, std::vector<fs::path>* dead_intents);
// Every parsable entry by memtable, in listing order; a missing directory gives an empty map.
std::map<MemtableId, std::vector<TailFileEntry>> group_by_memtable(const StorageContext& ctx, const fs::path& tail_dir);
// The memtable's current tail, resolved with both checks. `Io` when the directory cannot be listed.
std::optional<fs::path> current_tail_path(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id);

}  // namespace generations

namespace api {

std::optional<fs::path> current_tail_path(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id);
// Without checks; every error answers false.
bool has_current_tail(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) noexcept;
std::map<MemtableId, bool> tails_present(const StorageContext& ctx, const fs::path& table_dir,
                                         std::span<const MemtableId> ids);
std::map<MemtableId, std::optional<fs::path>> current_tail_paths(const StorageContext& ctx, const fs::path& table_dir,
                                                                  std::span<const MemtableId> ids);
// True when replaying the memtable's current tail alone reproduces it: no sidecar is newer. `Io` when a
// file it needs cannot be read.
bool tail_is_current(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id);
// The largest row count the memtable's intact tails and satisfied flush intents vouch for; a missing
// directory or file vouches for nothing, one that cannot be read is its `Io` error (a guard judged on a
// transient error would drop a change that stands).
std::uint64_t max_durable_rows(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id);
// ("tail", n), ("clear", n), ("flush", n), ("del", n), ("upd", n).
std::array<std::pair<std::string_view, std::uint64_t>, 5> count_files_by_kind(const StorageContext& ctx,
                                                                                 const fs::path& table_dir);
// Parsable entries other than clear markers.
std::uint64_t count_tail_files(const StorageContext& ctx, const fs::path& table_dir);

// ---- the standby's side
// Whole "VOLT" frames from the primary, appended to the memtable's current tail or to a new one numbered
// above every file of the memtable. Anything but whole frames with correct checksums, or a first frame whose
// sequence is not above the current tail's last (a delivery seen before), is a `Storage` error and nothing
// is written.
void write_replicated_tail(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                           std::string_view partition_key, std::span<const std::uint8_t> frames);

// A memtable's current tail as the standby last saw or left it: what its next append goes by, so that one
// needs neither the tail's bytes nor a listing of its directory.
struct ReplicatedTail {
    fs::path path;
    std::uint64_t end = 0;                       // after the last whole frame: where the next one goes
    std::optional<std::uint64_t> last_sequence;  // of that frame; none without a frame
    std::uint64_t rows = 0;                      // of the whole frames, saturating
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ReplicatedTail&, const ReplicatedTail&) = default;
};
// The memtable's current tail. `known` stands when its path still names that file, exactly `end` bytes
// long (one look-up); otherwise the directory is resolved and the tail read once. None without a current
// tail. An older version log is `Storage` "unsupported durable tail version" and one that is not intact
// `format::corrupt_tail`: neither takes a frame.
std::optional<ReplicatedTail> replicated_tail(const StorageContext& ctx, const fs::path& table_dir,
                                              const MemtableId& id, const ReplicatedTail* known);
// When a standby's write is made durable: `Now` before the call returns; `Later` leaves the frames
// appended to an existing tail, or a sidecar's directory entry, for the caller to sync (`sync_replicated_tail`,
// the directory's sync) before anything counts on them. A new tail and a sidecar's bytes are synced either way.
enum class ReplicatedSync : std::uint8_t { Now, Later };

// `write_replicated_tail` onto `current` as `replicated_tail` answered it: the bytes of a torn frame past its
// end are cut first, and a new tail is created when there is none. Returns the tail as the append left it.
ReplicatedTail append_replicated_tail(const StorageContext& ctx, const fs::path& table_dir,
                                      const MemtableId& id, std::string_view partition_key,
                                      std::span<const std::uint8_t> frames,
                                      const std::optional<ReplicatedTail>& current,
                                      ReplicatedSync sync = ReplicatedSync::Now);
// The frames appended to the tail at `path` made durable; `Io` when the sync fails.
void sync_replicated_tail(const StorageContext& ctx, const fs::path& path);
// The tail at `path` cut back to `end` bytes and synced: appends whose sync failed or never came must not
// read as held on their next delivery, which would skip their write and its sync. A missing file is left.
void cut_replicated_tail(const StorageContext& ctx, const fs::path& path, std::uint64_t end);
// A sidecar under the primary's own unique number (a re-delivery rewrites the same file); the bytes are
// decoded first and nothing is written when they do not decode.
void write_replicated_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                              bool is_update, std::uint64_t unique, std::span<const std::uint8_t> bytes);
// `write_replicated_sidecar` in two steps: the bytes durable under the temporary name, then the rename
// (and with `Now` the directory's sync). A staged sidecar never committed leaves its temporary, which the
// next staging of the same sidecar replaces.
struct StagedSidecar {
    fs::path temp;
    fs::path target;
};
StagedSidecar stage_replicated_sidecar(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                                       bool is_update, std::uint64_t unique, std::span<const std::uint8_t> bytes);
void commit_replicated_sidecar(const StorageContext& ctx, const StagedSidecar& staged, ReplicatedSync sync);

}  // namespace api
}  // namespace korvel::storage::durable_tail
