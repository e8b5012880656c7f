/*
 * Records which memtables one COMMIT spans, so that a restart can keep or discard its rows as a
 * whole. A leg with required rows names a memtable that must hold that many durable rows; a leg
 * requiring zero is an anchor, whose deletes stand once the commit does. PendingCommit::write
 * takes holds and publishes the file, and settle or finish removes the file and drops the holds.
 * resolve_at_start judges the files left behind: satisfied ones release their anchors, the others
 * have their rows discarded. The hold counts are process-wide, shared with FlushHold and guarded
 * by one mutex.
 */
#include "storage/durable_tail/commit_intent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/statement_guard.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::durable_tail::commit_intent {

namespace log = common::log;

namespace {

constexpr std::string_view kIntentTarget = "korvel::storage::durable_tail::commit_intent";
// Digits alone after the prefix make a published intent; a further ".tmp" marks an unpublished one
// and ".corrupt" one set aside.
constexpr std::string_view kPrefix = ".korvel-commit.";

[[noreturn]] void corrupt(std::string_view detail) {
    throw DbError::storage(fmt::format("commit intent is corrupt: {}", detail));
}

// Counted, so that two intents naming one memtable (a retried COMMIT) release it only with the last.
struct Holds {
    std::mutex mu;
    std::map<MemtableId, std::uint32_t> count;
};

// Built on first use and shared by the whole process, so holds taken through different objects add
// up in one map.
Holds& holds() {
    static Holds h;
    return h;
}

void hold(std::span<const MemtableId> ids) {
    Holds& h = holds();
    std::lock_guard lock(h.mu);
    for (const MemtableId& id : ids) ++h.count[id];
}

// Must get the same list that was held, repeats included, for the counts to balance. With two
// holds on an id the first release leaves 1 and the id stays held; the second reaches 0 and erases
// the entry, because is_held tests presence and not the number. Unknown ids are skipped.
void release(std::span<const MemtableId> ids) noexcept {
    Holds& h = holds();
    std::lock_guard lock(h.mu);
    for (const MemtableId& id : ids) {
        const auto it = h.count.find(id);
        if (it != h.count.end() && --it->second == 0) h.count.erase(it);
    }
}

void append_text(Bytes& out, std::string_view text) {
    base::append_le_as(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::string take_text(std::span<const std::uint8_t> body, std::size_t& pos, std::string_view what) {
    // The subtraction is unsigned, so pos must not exceed the body size; each check comes before
    // pos advances, which keeps that true for the next field.
    if (body.size() - pos < 4) corrupt(fmt::format("truncated {} length", what));
    const std::uint64_t len = base::load_le_as<std::uint32_t>(body.data() + pos);
    pos += 4;
    if (body.size() - pos < len) corrupt(fmt::format("truncated {}", what));
    std::string text(reinterpret_cast<const char*>(body.data() + pos), static_cast<std::size_t>(len));
    if (!segment::path_text::is_valid_utf8(text)) corrupt(fmt::format("invalid {} utf-8", what));
    pos += static_cast<std::size_t>(len);
    return text;
}

// Every file of the memtable goes, then the directory is synced: its rows, sidecars, guards and markers.
void discard_memtable_files(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& id) {
    const fs::path dir = tail_dir_of(table_dir);
    std::vector<fs::path> names;
    try {
        names = ctx.files().list(dir);
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return;
        throw;
    }
    // The dot ends the id, so the match covers the whole id and not merely the start of a longer
    // name.
    const std::string prefix = id_hex(id) + ".";
    bool any = false;
    for (const fs::path& p : names) {
        if (!p.filename().native().starts_with(prefix)) continue;
        ctx.files().unlink_if_exists(p);
        any = true;
    }
    if (any) api::sync_dir(ctx, dir);
}

// Publishes the intent under a new name through a synced temporary, a rename and a directory sync.
fs::path write_file(const StorageContext& ctx, const fs::path& data_dir, std::span<const CommitLeg> legs) {
    const std::string name = fmt::format("{}{}", kPrefix, api::next_unique());
    const fs::path temp = data_dir / (name + ".tmp");
    // The content is synced under the temporary name before the rename, so a file with a
    // digits-only name is a complete one.
    format::write_new_file_synced(ctx, temp, encode(legs));
    try {
        ctx.files().rename(temp, data_dir / name);
    } catch (...) {
        ctx.files().try_unlink(temp);
        throw;
    }
    api::sync_dir(ctx, data_dir);
    return data_dir / name;
}

// The anchor's deletes stand: each journal of the table that waits on it goes once the segment holds the
// journal's new footer whole, and each guard naming it goes, so its sidecar applies.
void release_anchor(const StorageContext& ctx, const fs::path& table_dir, const MemtableId& anchor) {
    std::vector<fs::path> names;
    try {
        names = ctx.files().list(table_dir);
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return;
        throw;
    }
    const auto names_anchor = [&](const auto& items) {
        return std::any_of(items.begin(), items.end(), [&](const auto& x) { return x.memtable_id == anchor; });
    };
    // The journals go first and their directory is synced before any guard is removed.
    bool changed = false;
    for (const fs::path& p : names) {
        const std::string name = p.filename().native();
        if (!name.ends_with(".del")) continue;
        const std::optional<segment::StatementJournal> journal = segment::reader::read_delete_journal(ctx, p);
        if (!journal || !names_anchor(journal->entries)) continue;
        // Dropping the four characters of ".del" gives the segment's name: "a.seg.del" belongs to
        // "a.seg".
        const fs::path segment = table_dir / name.substr(0, name.size() - 4);
        const std::optional<segment::WholeFooter> footer = segment::reader::read_whole_embedded_footer(ctx, segment);
        // A missing or different footer means the segment does not hold this journal's result, so
        // the journal is left in place.
        if (!footer || footer->bytes != journal->new_footer) continue;
        ctx.files().unlink_if_exists(p);
        changed = true;
    }
    if (changed) api::sync_dir(ctx, table_dir);
    const fs::path tail_dir = tail_dir_of(table_dir);
    std::vector<fs::path> tail_names;
    try {
        tail_names = ctx.files().list(tail_dir);
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return;
        throw;
    }
    // Reset because the flag now speaks for the tail directory, which needs its own sync.
    changed = false;
    for (const fs::path& p : tail_names) {
        if (!sidecar::parse_guard_file_name(p)) continue;
        if (!names_anchor(sidecar::decode_guard(ctx.files().read_file(p)))) continue;
        ctx.files().unlink_if_exists(p);
        changed = true;
    }
    if (changed) api::sync_dir(ctx, tail_dir);
}

}  // namespace

// Little-endian layout: magic and leg count (4 bytes each), then per leg two length-prefixed
// texts, the 16-byte id and the 8-byte row count, then a CRC-32 of everything before it. One leg
// with database "db" and table "t" takes 6 + 5 + 24 = 35 bytes, so the file has 8 + 35 + 4 = 47.
// decode must change together with this.
Bytes encode(std::span<const CommitLeg> legs) {
    Bytes out;
    base::append_le_as(out, kCommitIntentMagic);
    base::append_le_as(out, static_cast<std::uint32_t>(legs.size()));
    for (const CommitLeg& leg : legs) {
        append_text(out, leg.database);
        append_text(out, leg.table);
        out.insert(out.end(), leg.memtable_id.begin(), leg.memtable_id.end());
        base::append_le_as(out, leg.required_rows);
    }
    base::append_le_as(out, codec::crc32(out));
    return out;
}

// Throws on any mismatch instead of returning part of the legs: the checksum is verified first,
// every field is bounded by the bytes left, and the legs must end exactly where the body does.
std::vector<CommitLeg> decode(std::span<const std::uint8_t> bytes) {
    const auto body = format::verify_checksum(bytes);
    if (body.size() < 8 || base::load_le_as<std::uint32_t>(body.data()) != kCommitIntentMagic) corrupt("bad magic");
    const std::uint32_t count = base::load_le_as<std::uint32_t>(body.data() + 4);
    std::vector<CommitLeg> legs;
    // A leg takes at least 32 bytes; a false count reserves no more than the bytes could hold.
    legs.reserve(std::min<std::size_t>(count, (body.size() - 8) / 32));
    std::size_t pos = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        CommitLeg leg;
        leg.database = take_text(body, pos, "database");
        leg.table = take_text(body, pos, "table");
        if (body.size() - pos < 24) corrupt("truncated leg");
        std::memcpy(leg.memtable_id.data(), body.data() + pos, 16);
        leg.required_rows = base::load_le_as<std::uint64_t>(body.data() + pos + 16);
        pos += 24;
        legs.push_back(std::move(leg));
    }
    if (pos != body.size()) corrupt("trailing bytes");
    return legs;
}

// ".korvel-commit.17" passes; ".korvel-commit.17.tmp" and ".korvel-commit.17.corrupt" do not, so
// an intent set aside once is not judged again at a later start.
bool is_intent_file_name(std::string_view name) {
    if (!name.starts_with(kPrefix)) return false;
    const std::string_view rest = name.substr(kPrefix.size());
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Nulling the source's ctx_ disarms it: its destructor then neither unlinks the file nor releases
// the holds that moved here.
PendingCommit::PendingCommit(PendingCommit&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      undecided_(std::exchange(other.undecided_, false)),
      path_(std::move(other.path_)),
      legs_(std::move(other.legs_)),
      held_(std::move(other.held_)) {}

PendingCommit& PendingCommit::operator=(PendingCommit&& other) noexcept {
    if (this != &other) {
        // The intent held so far is ended first; overwriting the fields would lose its path and
        // leave its holds counted.
        leave();
        ctx_ = std::exchange(other.ctx_, nullptr);
        undecided_ = std::exchange(other.undecided_, false);
        path_ = std::move(other.path_);
        legs_ = std::move(other.legs_);
        held_ = std::move(other.held_);
    }
    return *this;
}

PendingCommit::~PendingCommit() { leave(); }

// Dropping an object that was not settled removes its file, just as finish does. Only a settle
// that could not write the decided intent sets undecided_ and keeps the file.
void PendingCommit::leave() noexcept {
    if (!undecided_) {
        finish();
        return;
    }
    // Its file stays for the next start to judge; that start reads the tails the holds kept.
    release(held_);
    held_.clear();
    ctx_ = nullptr;
    undecided_ = false;
}

PendingCommit PendingCommit::write(const StorageContext& ctx, const fs::path& data_dir, std::vector<CommitLeg> legs) {
    PendingCommit out;
    const bool anchored = std::any_of(legs.begin(), legs.end(), [](const CommitLeg& l) { return l.required_rows == 0; });
    // A single leg with rows needs no file, as there is no other leg it could disagree with. The
    // result then has a null ctx_, on which finish does nothing and settle returns true. A lone
    // anchor does get a file, with no ids held.
    if (legs.size() < 2 && !anchored) return out;
    std::vector<MemtableId> ids;
    for (const CommitLeg& leg : legs) {
        // Anchors are not held, since their zero requirement is met whatever becomes of the tail.
        if (leg.required_rows > 0) ids.push_back(leg.memtable_id);
    }
    // Held before the file exists: a flush between would leave it judging a retired tail.
    hold(ids);
    try {
        out.path_ = write_file(ctx, data_dir, legs);
    } catch (...) {
        release(ids);
        throw;
    }
    out.ctx_ = &ctx;
    out.legs_ = std::move(legs);
    out.held_ = std::move(ids);
    ctx.files().crash_point("commit_intent.after_write");
    return out;
}

void PendingCommit::finish() noexcept {
    if (ctx_ == nullptr) return;
    // Taking ctx_ out first makes a second call return at once, so the holds are released only
    // once.
    const StorageContext& ctx = *std::exchange(ctx_, nullptr);
    undecided_ = false;
    try {
        // The file goes before the holds: while it can still be judged, the tails it counts on
        // should not be retired by a flush.
        ctx.files().unlink_if_exists(path_);
        api::sync_dir(ctx, path_.parent_path());
    } catch (const DbError& e) {
        log::warn(kIntentTarget, "commit intent could not be removed durably; its legs are released",
                  {{"path", segment::path_text::of(path_)}, {"error", e.display()}});
    } catch (...) {
    }
    release(held_);
    held_.clear();
}

// Called once the commit is decided. With deletes still unsettled, a new intent of the anchors
// alone is written before the full one is removed, so at every moment some file names them. Zero
// required rows are always met, so the next start releases those anchors without looking for rows,
// and the other legs' tails are free to be flushed. On false ctx_ stays set, and the call can be
// repeated.
bool PendingCommit::settle(bool deletes_settled) noexcept {
    if (ctx_ == nullptr) return true;
    std::vector<CommitLeg> anchors;
    for (const CommitLeg& leg : legs_) {
        if (leg.required_rows == 0) anchors.push_back(leg);
    }
    if (!deletes_settled && !anchors.empty()) {
        try {
            (void)write_file(*ctx_, path_.parent_path(), anchors);
        } catch (...) {
            // The full intent stays, judged at the next start by its legs' tails: a flush must not retire
            // them meanwhile.
            std::string error = "unknown error";
            try {
                // Rethrows the exception being handled just to get its text; one that is not a
                // DbError keeps "unknown error".
                throw;
            } catch (const DbError& e) {
                error = e.display();
            } catch (...) {
            }
            log::warn(kIntentTarget, "decided commit intent could not be written; the first one and its holds are kept",
                      {{"path", segment::path_text::of(path_)}, {"error", error}});
            undecided_ = true;
            return false;
        }
    }
    finish();
    return true;
}

// Adds to the same counts as PendingCommit, so a memtable named by both stays held until both have
// let go.
FlushHold::FlushHold(std::vector<MemtableId> ids) : held_(std::move(ids)) { hold(held_); }

FlushHold::FlushHold(FlushHold&& other) noexcept : held_(std::exchange(other.held_, {})) {}

FlushHold& FlushHold::operator=(FlushHold&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, {});
    }
    return *this;
}

FlushHold::~FlushHold() { release(); }

void FlushHold::release() noexcept {
    // Qualified because the member of the same name hides the free function. Clearing the list
    // afterwards makes a repeated release count nothing.
    durable_tail::commit_intent::release(held_);
    held_.clear();
}

// The answer holds for the moment of the call; the lock is gone when it returns.
bool is_held(const MemtableId& id) {
    Holds& h = holds();
    std::lock_guard lock(h.mu);
    return h.count.contains(id);
}

void resolve_at_start(const StorageContext& ctx, const fs::path& data_dir) {
    std::vector<fs::path> names;
    try {
        names = ctx.files().list(data_dir);
    } catch (const DbError& e) {
        if (e.os_code() == ENOENT) return;
        throw;
    }
    // Fixes the order whatever the listing gives; it is the order of text, so a name ending in 10
    // comes before one ending in 9.
    std::sort(names.begin(), names.end());
    bool changed = false;
    for (const fs::path& path : names) {
        const std::string name = path.filename().native();
        if (name.starts_with(kPrefix) && name.ends_with(".tmp")) {
            // Never renamed: no frame of its COMMIT was written.
            ctx.files().try_unlink(path);
            changed = true;
            continue;
        }
        if (!is_intent_file_name(name)) continue;
        std::vector<CommitLeg> legs;
        try {
            legs = decode(ctx.files().read_file(path));
        } catch (const DbError& e) {
            // A failed read says nothing about the content, so the start fails and the file stays;
            // other errors set the file aside.
            if (e.kind() == ErrorKind::Io) throw;
            const fs::path aside = data_dir / (name + ".corrupt");
            ctx.files().rename(path, aside);
            changed = true;
            log::error(kIntentTarget, "commit intent is unreadable; set aside and its transaction left as found",
                       {{"path", segment::path_text::of(path)}, {"preserved_as", segment::path_text::of(aside)},
                        {"error", e.display()}});
            continue;
        }
        bool satisfied = true;
        for (const CommitLeg& leg : legs) {
            const fs::path table_dir = data_dir / leg.database / leg.table;
            // One short leg fails the whole transaction: with 5 and 3 rows required and 5 and 2
            // durable, the rows of both legs are discarded. An anchor cannot fail here, as no
            // unsigned count is below 0.
            if (api::max_durable_rows(ctx, table_dir, leg.memtable_id) < leg.required_rows) {
                satisfied = false;
                break;
            }
        }
        if (satisfied) {
            for (const CommitLeg& leg : legs) {
                if (leg.required_rows == 0) release_anchor(ctx, data_dir / leg.database / leg.table, leg.memtable_id);
            }
        } else {
            log::warn(kIntentTarget, "commit intent unsatisfied; the transaction's durable rows are discarded",
                      {{"path", segment::path_text::of(path)}, {"legs", legs.size()}});
            for (const CommitLeg& leg : legs) {
                if (leg.required_rows > 0) {
                    discard_memtable_files(ctx, data_dir / leg.database / leg.table, leg.memtable_id);
                }
            }
            ctx.files().crash_point("commit_intent.after_discard");
        }
        // Removed only after its outcome is applied, so a stop midway leaves the intent to be
        // judged again at the next start.
        ctx.files().unlink_if_exists(path);
        changed = true;
    }
    // One sync covers every unlink and rename made in the loop.
    if (changed) api::sync_dir(ctx, data_dir);
}

}  // namespace korvel::storage::durable_tail::commit_intent
