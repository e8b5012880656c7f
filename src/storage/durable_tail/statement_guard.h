#pragma once
// Statement guards: a statement that changes rows in several memtables (a REPLACE, a COMMIT's deferred
// DELETE) writes "<id>.<unique>.guard" just before its delete sidecar, under the sidecar's name stem. It lists
// the legs of the statement ("RGVK", u32 leg count, per leg the 16-byte memtable id, u32 partition length, the
// partition, u64 required rows, then a CRC-32). When the tail is read back, a guarded sidecar counts only if
// every leg's memtable durably holds its required rows; otherwise the sidecar and its guard go and the
// statement counts as rolled back. While a guard exists the batch writer does not flush its memtable.
//
// Written and removed on the statement's thread under its mutation locks; judged on the recovering thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/durable_tail/names.h"
#include "storage/durable_tail/sidecar.h"

namespace korvel::storage::durable_tail::sidecar {

inline constexpr std::uint32_t kGuardMagic = 0x4B564752;  // the bytes "RGVK"

Bytes encode_guard(std::span<const GuardLeg> legs);
// `Storage` "durable tail guard is corrupt: {}", or the checksum error.
std::vector<GuardLeg> decode_guard(std::span<const std::uint8_t> bytes);
// (memtable id, unique) of "<id>.<unique>.guard"; none for any other name.
std::optional<std::pair<MemtableId, std::uint64_t>> parse_guard_file_name(const fs::path& path);

// Through ".<id>.<unique>.guard.tmp", a rename and a directory sync.
void write_statement_guard(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id,
                           std::uint64_t unique, std::span<const GuardLeg> legs);
// False when there is no tail directory; true when it cannot be listed, since a guard may be hidden.
bool has_pending_statement_guard(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) noexcept;
// Every guard of the memtable; errors are ignored.
void remove_statement_guards(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) noexcept;
// A statement that did not commit takes back its own sidecars of the memtable (those whose guard lists
// exactly `legs`) as recovery would settle them: each sidecar goes durably before its guard. True when one
// was found and each went with its guard; false otherwise, the rest left for recovery to judge.
bool retire_guarded_sidecars(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id,
                             std::span<const GuardLeg> legs) noexcept;
// Every guard whose sidecar ("<stem>.del" or "<stem>.upd") is gone.
void remove_orphan_guards(const StorageContext& ctx, const fs::path& tail_dir) noexcept;

// The verdict on one sidecar, from reads alone: unguarded, or its guard satisfied or not. A guard that
// cannot be read or decoded, or a leg whose durable rows cannot be read, is an error.
struct GuardVerdict {
    std::optional<fs::path> guard;  // none: the sidecar has no guard
    bool satisfied = true;
    bool takes_effect() const { return satisfied; }
};
GuardVerdict judge_guard(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& table_dir,
                         const MemtableId& id, std::uint64_t unique);
// Acts on a verdict: an unsatisfied guard removes the sidecar, syncs the directory and only then removes
// the guard, so a crash between never leaves the sidecar unguarded; a satisfied one goes. Failures leave
// the files to be judged again.
void settle_guard(const StorageContext& ctx, const fs::path& tail_dir, const MemtableId& id, std::uint64_t unique,
                  const GuardVerdict& verdict, const fs::path& sidecar);
// Both: true when the sidecar takes effect.
bool judge_guarded_sidecar(const StorageContext& ctx, const fs::path& tail_dir, const fs::path& table_dir,
                           const MemtableId& id, std::uint64_t unique, const fs::path& sidecar);

}  // namespace korvel::storage::durable_tail::sidecar
