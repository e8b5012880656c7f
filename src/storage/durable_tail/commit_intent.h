#pragma once
// Commit intents: a COMMIT whose rows go to the tails of more than one memtable cannot append them in one
// write, so a crash between the appends would leave the transaction half durable; and the deletes of a
// table where it wrote no rows wait on no rows of its own. Before the first append it writes
// "<data dir>/.korvel-commit.<unique>" ("KVCI", u32 leg count, per leg u32 database length, the database,
// u32 table length, the table, the 16-byte memtable id, u64 required rows, then a CRC-32 of every byte
// before it), published by a synced temporary, a rename and a data-directory sync. A leg of 0 required rows
// is an anchor: an id no memtable has, which the table's delete journals and statement guards of the
// transaction wait on, so that without the intent a restart takes those deletes back. Once the rows are
// durable and the deletes settled the COMMIT removes the intent, durably, before any leg may be flushed.
//
// At start-up, before any tail or segment delete journal of a table is judged, an intent left behind is
// resolved. When every leg's memtable durably holds its required rows, the anchors' journals whose footer
// is in place and their guards go, so the deletes stand, then the intent. Otherwise the transaction never
// was: every file of each leg's memtable goes (its rows, and with them the journals and guards of the
// deletes that wait on those rows), the anchors are left to be taken back, the intent goes last.
//
// While an intent stands, its legs are held: the batch writer flushes no held memtable, since a flush
// retires the tail that vouches for the leg. The holds are process-wide and lock-protected; any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "storage/durable_tail/names.h"

namespace korvel::storage::durable_tail::commit_intent {

inline constexpr std::uint32_t kCommitIntentMagic = 0x4943564B;  // the bytes "KVCI"

struct CommitLeg {
    std::string database;
    std::string table;
    MemtableId memtable_id{};
    std::uint64_t required_rows = 0;
    friend bool operator==(const CommitLeg&, const CommitLeg&) = default;
};

Bytes encode(std::span<const CommitLeg> legs);
// `Storage` "commit intent is corrupt: {}", or the checksum error.
std::vector<CommitLeg> decode(std::span<const std::uint8_t> bytes);
// True for ".korvel-commit.<unique>".
bool is_intent_file_name(std::string_view name);

// The intent of one COMMIT: written and its legs held at `write`, removed and released at `finish` or by
// the destructor, whatever the COMMIT did. Move-only.
class PendingCommit {
  public:
    PendingCommit() = default;
    PendingCommit(PendingCommit&& other) noexcept;
    PendingCommit& operator=(PendingCommit&& other) noexcept;
    PendingCommit(const PendingCommit&) = delete;
    PendingCommit& operator=(const PendingCommit&) = delete;
    ~PendingCommit();

    // One memtable leg and no anchor needs no intent (one append is whole or absent): nothing is written
    // and nothing held. `Io` when it cannot be written; nothing is then left held.
    static PendingCommit write(const StorageContext& ctx, const fs::path& data_dir, std::vector<CommitLeg> legs);
    // Removes the intent durably, then lets the legs be flushed. A removal that fails is logged and the
    // legs are released all the same.
    void finish() noexcept;
    // Once the rows are durable: `finish` when the deletes are settled; otherwise the intent is replaced by
    // one of the anchors alone, which a restart finds satisfied, and the legs are released. False when that
    // one cannot be written: the first intent then stays, and so do its legs' holds, since a restart judges
    // it by their tails; a later `settle` tries again. Destroyed so, it leaves the intent in place.
    bool settle(bool deletes_settled) noexcept;
    bool active() const { return ctx_ != nullptr; }

  private:
    // `finish`, or for an intent `settle` left undecided, only the holds' release.
    void leave() noexcept;

    const StorageContext* ctx_ = nullptr;
    bool undecided_ = false;
    fs::path path_;
    std::vector<CommitLeg> legs_;
    std::vector<MemtableId> held_;
};

// Memtables kept out of every flush for as long as it lives, with or without an intent: a statement's
// delete journals and guards wait on the tails of the memtables holding its rows until it settles them, and
// a flush retires those tails, after which a restart would take the deletes back beside rows that are in a
// segment. Taken before the rows can be flushed, released once the journals and guards are settled or
// before a fallback flush that must write the rows. Move-only.
class FlushHold {
  public:
    FlushHold() = default;
    explicit FlushHold(std::vector<MemtableId> ids);
    FlushHold(FlushHold&& other) noexcept;
    FlushHold& operator=(FlushHold&& other) noexcept;
    FlushHold(const FlushHold&) = delete;
    FlushHold& operator=(const FlushHold&) = delete;
    ~FlushHold();

    void release() noexcept;

  private:
    std::vector<MemtableId> held_;
};

// Whether an intent or a `FlushHold` still stands over the memtable.
bool is_held(const MemtableId& id);

// Resolves every intent of the data directory as above. A listing or read that fails is thrown (the start
// cannot judge the tails without it); an intent that does not decode is set aside as "<name>.corrupt" with
// an error event, its legs untouched.
void resolve_at_start(const StorageContext& ctx, const fs::path& data_dir);

}  // namespace korvel::storage::durable_tail::commit_intent
