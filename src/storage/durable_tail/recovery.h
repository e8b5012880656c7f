#pragma once
// Start-up recovery of a table's `memtable_tail`: leftover temporaries go, each memtable's files resolve to
// its live tail (clear markers and satisfied flush intents honoured, statement guards judged), surviving
// sidecars are folded into a rewritten tail, tails whose column layout predates an ALTER are set aside,
// torn last frames are cut, and every live tail is reported with its row count. A tail without sidecars is
// only read and checked, never decoded: the engine registers it as a spilled memtable and reads its rows on
// demand through `memtable::read_spilled_tail`, which resolves the same way.
//
// Everything is read and judged before anything changes, so a failure (an I/O error, a tail that does not
// parse, named by its path) leaves the directory as it was. The changes after it only repair what the reads
// proved; one that fails is logged and left for the next start, never at the cost of a row.
//
// Recovery runs on the engine's opening thread, one table after another, before any statement; the only
// shared state it writes is the last issued unique number.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/names.h"
#include "storage/durable_tail/sidecar.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::durable_tail {

struct LiveTailRecord {
    std::string partition_key;
    fs::path tail_path;
    MemtableId memtable_id{};
    std::uint64_t durable_rows = 0;
};

// A memtable's live tail and the sidecar ops that take effect on it, oldest first.
struct ResolvedMemtable {
    fs::path tail_path;
    std::vector<SidecarOp> ops;
};

struct ScannedMemtable {
    MemtableId memtable_id{};
    fs::path tail_path;
    std::vector<SidecarOp> ops;
};

namespace recovery {

// What becomes of a live tail's sidecars. A standby keeps them beside the tail, as the primary has them: a
// folded tail would take a new unique number and frame sequences of its own, and the primary's next frames
// and sidecars for the memtable would no longer line up with it (reads apply the sidecars anyway).
enum class SidecarFold { Fold, Keep };

std::vector<LiveTailRecord> recover_table_tails(const StorageContext& ctx, const fs::path& table_dir,
                                                std::span<const types::ColumnDef> columns,
                                                SidecarFold fold = SidecarFold::Fold);
std::vector<ScannedMemtable> scan_tail_directory(const StorageContext& ctx, const fs::path& table_dir);
std::optional<ResolvedMemtable> resolve_live_tail(const StorageContext& ctx, const fs::path& tail_dir,
                                                  const fs::path& table_dir, const MemtableId& id,
                                                  std::vector<TailFileEntry> entries);

// A tail whose complete header is on disk: a tail magic and at least 8 + key length bytes. `Io` when it
// cannot be opened or read.
bool tail_can_hold_committed_frame(const StorageContext& ctx, const fs::path& path);
// True for the decoding error of a tail written before a column was added or dropped.
bool check_tail_schema(const DbError& error);

// ---- the events of recovery
void quarantine_tail(const fs::path& path, const DbError& error);

}  // namespace recovery

namespace memtable {

// The partition key and every row of the memtable's live tail with its sidecars applied; none when it has
// no live tail. Neither rewrites the tail nor sets it aside.
std::optional<std::pair<std::string, types::RecordBatch>> read_spilled_tail(const StorageContext& ctx,
                                                                             const fs::path& table_dir,
                                                                             const MemtableId& id,
                                                                             std::span<const types::ColumnDef> columns);

}  // namespace memtable
}  // namespace korvel::storage::durable_tail
