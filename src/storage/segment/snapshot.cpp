/*
 * Publishes replacement segments, retires old ones and hands out pins, with one shared state per
 * directory. Publication and retirement write a journal, then queue a record in the state's
 * `pending` list under the directory lock; `take_due` empties that list when the pin count is 0,
 * and `run_retirements` deletes the files after the lock is released. The destructor of the last
 * pin does the same. A restart relies on the order on disk: journal first, then the rename or the
 * deletions, then a directory sync, and the journal's own deletion last.
 */
#include "storage/segment/snapshot.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/fs.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment/store.h"

namespace korvel::storage::segment::snapshot {

namespace log = common::log;

namespace {

constexpr std::string_view kSnapshotTarget = "korvel::storage::segment::snapshot";

struct Registry {
    std::mutex mu;
    // Weak references: a state lives as long as a pin or a running call holds it. Retirements that
    // stay in `pending` wait for a pin, and that pin holds the state too.
    std::unordered_map<std::string, std::weak_ptr<SegmentDirState>> states;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Takes the pending list when nothing pins the directory; called with the lock held.
std::vector<SegmentRetirement> take_due(SegmentDirState& state) {
    if (state.pin_count != 0) return {};
    return std::exchange(state.pending, {});
}

// Runs `body` under the directory lock, then the retirements that became due, whether `body` threw or not.
template <class F>
decltype(auto) locked_then_retire(const std::shared_ptr<SegmentDirState>& state, F&& body) {
    // The declaration order carries the logic, since locals are destroyed in reverse: `take` moves
    // the due records out while the lock is held, `lock` releases it, and `run_due` then deletes
    // files. `run_retirements` locks the same non-recursive mutex, so running it any earlier would
    // deadlock.
    std::vector<SegmentRetirement> due;
    struct RunDue {
        SegmentDirState& state;
        std::vector<SegmentRetirement>& due;
        ~RunDue() { run_retirements(state, std::move(due)); }
    } run_due{*state, due};
    std::lock_guard lock(state->mu);
    struct TakeDue {
        SegmentDirState& state;
        std::vector<SegmentRetirement>& due;
        ~TakeDue() { due = take_due(state); }
    } take{*state, due};
    return body();
}

// Deleted, or already gone; otherwise the error's display text.
std::optional<std::string> delete_failure(const platform::FileLayer& files, const fs::path& p) {
    try {
        files.unlink_if_exists(p);
        return std::nullopt;
    } catch (const DbError& e) {
        return e.display();
    }
}

// A bare file name has an empty parent path, which could not be opened for a sync; "." names the
// same directory.
fs::path parent_or_dot(const fs::path& p) {
    return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

// `ext` includes the dot, unlike the argument of `path_text::with_extension`. The last extension
// counts: "x.dat.replace" gives ".replace".
bool has_extension(const fs::path& p, std::string_view ext) {
    return p.extension().native() == ext;
}

}  // namespace

struct SegmentPin::Inner {
    std::vector<fs::path> segments;
    std::shared_ptr<SegmentDirState> state;

    ~Inner() {
        std::vector<SegmentRetirement> due;
        {
            // The inner scope drops the lock before the deletions, because `run_retirements` takes
            // it again.
            std::lock_guard lock(state->mu);
            if (--state->pin_count == 0) due = std::exchange(state->pending, {});
        }
        run_retirements(*state, std::move(due));
    }
};

// The caller must have raised `pin_count` already: this object's destructor lowers it once,
// whichever copy of the pin goes last.
SegmentPin make_pin(std::shared_ptr<SegmentDirState> state, std::vector<fs::path> segments) {
    auto inner = std::make_shared<SegmentPin::Inner>();
    inner->segments = std::move(segments);
    inner->state = std::move(state);
    return SegmentPin(std::move(inner));
}

const std::vector<fs::path>& SegmentPin::segments() const {
    return inner_->segments;
}
const std::shared_ptr<SegmentDirState>& SegmentPin::state() const {
    return inner_->state;
}

fs::path canonical_directory_key(const StorageContext& ctx, const fs::path& directory) {
    std::error_code ec;
    fs::path p = fs::absolute(directory, ec);
    if (ec) p = directory;
    // "/a/b/" names the same directory as "/a/b".
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    std::vector<fs::path> stripped;
    // Strips names from the end until the rest resolves, then puts them back in reverse. With
    // "/data" a link to "/mnt/d" and no "db" below it, "/data/db/t" strips "t" and "db", resolves
    // "/data" and yields "/mnt/d/db/t".
    for (;;) {
        if (auto resolved = ctx.files().real_path(p)) {
            for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) *resolved /= *it;
            return *resolved;
        }
        // At the root with nothing resolved, the caller's spelling itself becomes the key.
        if (!p.has_filename() || !p.has_relative_path()) return directory;
        if (p.filename() != ".") stripped.push_back(p.filename());
        p = p.parent_path();
    }
}

std::shared_ptr<SegmentDirState> directory_state(const StorageContext& ctx, const fs::path& directory) {
    std::string key = canonical_directory_key(ctx, directory).native();
    Registry& r = registry();
    // Look-up and insertion share one hold of the registry lock, so two threads asking for the
    // same directory cannot end up with two states and thus two separate directory locks.
    std::lock_guard lock(r.mu);
    if (auto it = r.states.find(key); it != r.states.end()) {
        if (auto alive = it->second.lock()) return alive;
    }
    // Creating a state is the moment to sweep out dead entries, which keeps the map from growing
    // with every directory ever used.
    std::erase_if(r.states, [](const auto& entry) { return entry.second.expired(); });
    auto state = std::make_shared<SegmentDirState>();
    r.states[key] = state;
    return state;
}

SegmentPin pin_directory(const StorageContext& ctx, const fs::path& directory) {
    auto state = directory_state(ctx, directory);
    {
        std::lock_guard lock(state->mu);
        ++state->pin_count;
    }
    return make_pin(std::move(state), {});
}

SegmentPin pin_segments(const StorageContext& ctx, const fs::path& directory) {
    auto state = directory_state(ctx, directory);
    std::vector<fs::path> segments;
    {
        std::lock_guard lock(state->mu);
        // The listing and the count change happen in one hold of the lock, so no retirement can be
        // taken from `pending` between them. The scan comes first: if it throws, the count has not
        // been raised.
        segments = store::scan_segment_dir(ctx, directory);
        ++state->pin_count;
    }
    return make_pin(std::move(state), std::move(segments));
}

std::vector<fs::path> list_segments(const StorageContext& ctx, const fs::path& directory) {
    auto state = directory_state(ctx, directory);
    return locked_then_retire(state, [&] { return store::scan_segment_dir(ctx, directory); });
}

// Called with the directory lock held, as `pending` is guarded by it. The rename marks the start
// of the retirement: "x.dat.replace" becomes "x.dat.retire", after which the named segments may be
// missing.
void queue_retirement(const StorageContext& ctx, std::vector<SegmentRetirement>& pending, fs::path journal,
                      std::vector<fs::path> segments) {
    if (has_extension(journal, ".replace")) {
        fs::path retire = path_text::with_extension(journal, "retire");
        try {
            ctx.files().rename(journal, retire);
            journal = std::move(retire);
        } catch (const DbError&) {
            // Tried once more when the record runs.
        }
        ctx.files().crash_point("retire.after_journal_rename");
    }
    // The record shares ownership of the context, so `ctx` must itself be owned by a shared
    // pointer.
    pending.push_back(SegmentRetirement{std::move(journal), std::move(segments), ctx.shared_from_this()});
}

// Works through the records without the directory lock held on entry. A record that cannot be
// finished is dropped from memory while its journal stays on disk, which is what lets a later
// start resume it.
void run_retirements(SegmentDirState& state, std::vector<SegmentRetirement> retirements) {
    for (SegmentRetirement& record : retirements) {
        const platform::FileLayer& files = record.ctx->files();
        if (has_extension(record.journal, ".replace")) {
            fs::path retire = path_text::with_extension(record.journal, "retire");
            try {
                std::lock_guard lock(state.mu);
                files.rename(record.journal, retire);
            } catch (const DbError&) {
                // Nothing may be deleted while the journal still has its ".replace" name: a
                // committed journal under that name promises that all its segments are present.
                continue;
            }
            record.journal = std::move(retire);
        }
        bool complete = true;
        for (const fs::path& segment : record.segments) {
            // Runs in destructors, so a failed look-up defers the segment instead of throwing: only one
            // proven to be no replacement's target goes.
            if (!files.stat_or_error(path_text::with_extension(segment, "dat.replace")).absent()) {
                complete = false;
                continue;
            }
            // The segment goes before its meta file, and a failed deletion skips the meta, so a
            // segment that stays on disk keeps it.
            if (auto error = delete_failure(files, segment)) {
                log::warn(kSnapshotTarget, "segment retirement deferred",
                          {{"path", path_text::of(segment)}, {"error", *error}});
                complete = false;
                continue;
            }
            files.crash_point("retire.after_segment_delete");
            if (delete_failure(files, path_text::with_extension(segment, "meta"))) complete = false;
        }
        if (!complete) continue;
        // The deletions must be on disk before the journal that would finish them goes.
        try {
            files.sync_directory(parent_or_dot(record.journal));
        } catch (const DbError&) {
            continue;
        }
        files.crash_point("retire.before_journal_delete");
        // Listings run under this lock, so none of them sees the journal vanish halfway through
        // its scan.
        std::lock_guard lock(state.mu);
        files.try_unlink(record.journal);
    }
}

void publish_replacement(const StorageContext& ctx, const fs::path& directory, const fs::path& target,
                         const fs::path& source, const std::vector<fs::path>& retired,
                         SegmentManagerHooks& manager) {
    const platform::FileLayer& files = ctx.files();
    auto state = directory_state(ctx, directory);
    locked_then_retire(state, [&] {
        // These checks and the rename share one hold of the directory lock, so another publication
        // through this state cannot create the target in between. They precede the journal, so a
        // refusal leaves nothing to clean up.
        if (files.exists(target)) {
            throw DbError::storage(fmt::format("segment target already exists: {}", path_text::of(target)));
        }
        fs::path meta = path_text::with_extension(target, "meta");
        if (files.exists(meta)) {
            throw DbError::storage(
                fmt::format("segment meta target already exists: {}", path_text::of(meta)));
        }
        (void)reader::read_footer(ctx, source);

        // The suffix is added to the full name, so target "x.dat" gets "x.dat.replace", the very
        // name `run_retirements` looks for before it deletes a segment "x.dat".
        fs::path journal = path_text::with_suffix(target, ".replace");
        try {
            manager_core::write_replace_journal(ctx, journal, retired);
        } catch (const DbError&) {
            // Renamed into place but not known durable, or never written: either way no journal stays.
            files.try_unlink(journal);
            throw;
        }
        files.crash_point("publish.after_journal");
        try {
            // The source's bytes must be durable before its new name can make it the live copy.
            files.open(source, platform::OpenMode::Read).sync();
            files.rename(source, target);
        } catch (const DbError&) {
            files.try_unlink(journal);
            throw;
        }
        files.crash_point("publish.after_rename");
        // Until the new name is durable nothing may be retired: a crash could bring the source name back
        // while the old segments were gone. The journal stays; with the target in place it counts as
        // committed, so listings leave the old segments out and start-up finishes their retirement.
        files.sync_directory(parent_or_dot(target));
        // A move between directories changes both. The target's is synced first, so that the loss
        // of the old name is not made durable ahead of the new one.
        if (parent_or_dot(source) != parent_or_dot(target)) files.sync_directory(parent_or_dot(source));
        for (const fs::path& p : retired) manager.invalidate_segment_caches(p);
        queue_retirement(ctx, state->pending, journal, retired);
    });
}

void retire_segments(const StorageContext& ctx, const fs::path& directory, const std::vector<fs::path>& segments,
                     SegmentManagerHooks& manager) {
    auto state = directory_state(ctx, directory);
    locked_then_retire(state, [&] {
        // There is no target to name the journal after, so a fresh UUID keeps retirements in one
        // directory apart. The name already ends in ".retire", so `queue_retirement` does not
        // rename it.
        fs::path journal = directory / fmt::format("{}.retire", platform::uuid_text(new_random_uuid()));
        try {
            manager_core::write_replace_journal(ctx, journal, segments);
        } catch (const DbError&) {
            ctx.files().try_unlink(journal);
            throw;
        }
        ctx.files().crash_point("retire.after_journal");
        for (const fs::path& p : segments) manager.invalidate_segment_caches(p);
        queue_retirement(ctx, state->pending, journal, segments);
    });
}

void resume_retirement(const StorageContext& ctx, const fs::path& directory, const fs::path& journal,
                       std::vector<fs::path> segments) {
    auto state = directory_state(ctx, directory);
    // The journal may still be named ".replace" or already ".retire"; `queue_retirement` handles
    // both.
    locked_then_retire(state, [&] { queue_retirement(ctx, state->pending, journal, std::move(segments)); });
}

}  // namespace korvel::storage::segment::snapshot
