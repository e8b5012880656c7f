#pragma once
// Flush intents: before the batch writer flushes memtables into a segment it writes, per memtable, a small
// durable marker "<id>.<unique>.flush" naming the target segment file and the row count that segment holds
// once the memtable's rows are in it: "SULF", u32 name length n, the bare file name, u64 expected rows and
// the CRC-32 of the n + 16 bytes before it. After a crash a satisfied intent says the memtable's tails are
// flushed and must not be replayed; an intent proven unsatisfied (its bytes fail their checks, its segment
// is absent or holds fewer rows) keeps the tails authoritative. An intent or segment that cannot be read
// proves neither, and the question fails with that error. Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/durable_tail/names.h"

namespace korvel::storage::durable_tail {

// The writer's handle, kept by the batch writer until the cleanup or until it abandons the flush.
struct FlushIntent {
    fs::path path;
    MemtableId memtable_id{};
};

struct FlushIntentRecord {
    std::string target;
    std::uint64_t expected_rows = 0;
    friend bool operator==(const FlushIntentRecord&, const FlushIntentRecord&) = default;
};

namespace flush_intent {

inline constexpr std::uint32_t kFlushIntentMagic = 0x464C5553;  // the bytes "SULF"

// True when `target` is one file name: not empty, no directory part, not "." or "..", valid UTF-8.
bool is_bare_file_name(std::string_view target);
Bytes encode(std::string_view target, std::uint64_t expected_rows);
// `Storage` "durable tail flush target must be a file name" before touching the disk; `Io`.
FlushIntent write(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id, std::string_view target,
                  std::uint64_t expected_rows);
// One intent per memtable of a group, all toward `target`: every file written and synced (side by side),
// then the directory synced once; all are durable when it returns. On failure the intents already
// created are in `written`, for the caller to withdraw.
struct IntentSpec {
    MemtableId id{};
    std::uint64_t expected_rows = 0;
};
void write_group(const StorageContext& ctx, const fs::path& table_dir, std::span<const IntentSpec> specs,
                 std::string_view target, std::vector<FlushIntent>& written);
FlushIntentRecord decode(std::span<const std::uint8_t> bytes);
// False for bytes that do not decode and for a segment that is absent (ENOENT), a directory, or holds
// fewer rows than expected; a segment that cannot be opened, mapped or read is its error (`Io`, or
// `Storage` for one that does not parse), never an answer.
bool is_satisfied(const StorageContext& ctx, const fs::path& table_dir, std::span<const std::uint8_t> bytes);
// A missing file counts as removed.
void remove(const StorageContext& ctx, FlushIntent intent);

}  // namespace flush_intent

namespace generations {

// After a group flush whose rows are in their registered segment: every file of the intents' memtables is
// retired, the directory synced, and the intents themselves go last, so a crash anywhere in between leaves
// satisfied intents in front of whatever tails remain.
void remove_flushed_generations(const StorageContext& ctx, const fs::path& table_dir, std::vector<FlushIntent> intents);

}  // namespace generations
}  // namespace korvel::storage::durable_tail
