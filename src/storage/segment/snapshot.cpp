#include "storage/segment/snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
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

constexpr std::string_view kTarget = "korvel::storage::segment::snapshot";

struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<SegmentDirState>> states;
};

Registry& registry() {
    static Registry r;
    return r;
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

std::optional<fs::path> real_path(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Takes the pending list when nothing pins the directory; called with the lock held.
std::vector<SegmentRetirement> take_due(SegmentDirState& state) {
    if (state.pin_count != 0) return {};
    return std::exchange(state.pending, {});
}

// Runs `body` under the directory lock, then the retirements that became due, whether `body` threw or not.
template <class F>
decltype(auto) locked_then_retire(const std::shared_ptr<SegmentDirState>& state, F&& body) {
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

bool unlink_ok(const fs::path& p, int& error) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return true;
    error = errno;
    return false;
}

fs::path parent_or_dot(const fs::path& p) {
    return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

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
            std::lock_guard lock(state->mu);
            if (--state->pin_count == 0) due = std::exchange(state->pending, {});
        }
        run_retirements(*state, std::move(due));
    }
};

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

fs::path canonical_directory_key(const fs::path& directory) {
    std::error_code ec;
    fs::path p = fs::absolute(directory, ec);
    if (ec) p = directory;
    // "/a/b/" names the same directory as "/a/b".
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    std::vector<fs::path> stripped;
    for (;;) {
        if (auto resolved = real_path(p)) {
            for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) *resolved /= *it;
            return *resolved;
        }
        if (!p.has_filename() || !p.has_relative_path()) return directory;
        if (p.filename() != ".") stripped.push_back(p.filename());
        p = p.parent_path();
    }
}

std::shared_ptr<SegmentDirState> directory_state(const fs::path& directory) {
    std::string key = canonical_directory_key(directory).native();
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.states.find(key); it != r.states.end()) {
        if (auto alive = it->second.lock()) return alive;
    }
    std::erase_if(r.states, [](const auto& entry) { return entry.second.expired(); });
    auto state = std::make_shared<SegmentDirState>();
    r.states[key] = state;
    return state;
}

SegmentPin pin_directory(const fs::path& directory) {
    auto state = directory_state(directory);
    {
        std::lock_guard lock(state->mu);
        ++state->pin_count;
    }
    return make_pin(std::move(state), {});
}

SegmentPin pin_segments(const fs::path& directory) {
    auto state = directory_state(directory);
    std::vector<fs::path> segments;
    {
        std::lock_guard lock(state->mu);
        segments = store::scan_segment_dir(directory);
        ++state->pin_count;
    }
    return make_pin(std::move(state), std::move(segments));
}

std::vector<fs::path> list_segments(const fs::path& directory) {
    auto state = directory_state(directory);
    return locked_then_retire(state, [&] { return store::scan_segment_dir(directory); });
}

void queue_retirement(std::vector<SegmentRetirement>& pending, fs::path journal,
                      std::vector<fs::path> segments) {
    if (has_extension(journal, ".replace")) {
        fs::path retire = path_text::with_extension(journal, "retire");
        std::error_code ec;
        fs::rename(journal, retire, ec);
        if (!ec) journal = std::move(retire);
        crash_point("retire.after_journal_rename");
    }
    pending.push_back(SegmentRetirement{std::move(journal), std::move(segments)});
}

void run_retirements(SegmentDirState& state, std::vector<SegmentRetirement> retirements) {
    for (SegmentRetirement& record : retirements) {
        if (has_extension(record.journal, ".replace")) {
            fs::path retire = path_text::with_extension(record.journal, "retire");
            std::error_code ec;
            {
                std::lock_guard lock(state.mu);
                fs::rename(record.journal, retire, ec);
            }
            if (ec) continue;
            record.journal = std::move(retire);
        }
        bool complete = true;
        for (const fs::path& segment : record.segments) {
            if (exists_at(path_text::with_extension(segment, "dat.replace"))) {
                complete = false;
                continue;
            }
            int error = 0;
            if (!unlink_ok(segment, error)) {
                log::warn(kTarget, "segment retirement deferred",
                          {{"path", path_text::of(segment)}, {"error", DbError::io_errno(error).display()}});
                complete = false;
                continue;
            }
            crash_point("retire.after_segment_delete");
            if (!unlink_ok(path_text::with_extension(segment, "meta"), error)) complete = false;
        }
        if (!complete) continue;
        // The deletions must be on disk before the journal that would finish them goes.
        try {
            platform::fsync_directory(parent_or_dot(record.journal));
        } catch (const DbError&) {
            continue;
        }
        crash_point("retire.before_journal_delete");
        std::lock_guard lock(state.mu);
        (void)::unlink(record.journal.c_str());
    }
}

void publish_replacement(const fs::path& directory, const fs::path& target, const fs::path& source,
                         const std::vector<fs::path>& retired, SegmentManagerHooks& manager) {
    auto state = directory_state(directory);
    locked_then_retire(state, [&] {
        if (exists_at(target)) {
            throw DbError::storage(fmt::format("segment target already exists: {}", path_text::of(target)));
        }
        fs::path meta = path_text::with_extension(target, "meta");
        if (exists_at(meta)) {
            throw DbError::storage(
                fmt::format("segment meta target already exists: {}", path_text::of(meta)));
        }
        (void)reader::read_footer(source);

        fs::path journal = path_text::with_suffix(target, ".replace");
        manager_core::write_replace_journal(journal, retired);
        crash_point("publish.after_journal");
        try {
            // The source's bytes must be durable before its new name can make it the live copy.
            platform::fsync_file(source);
        } catch (const DbError&) {
            (void)::unlink(journal.c_str());
            throw;
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            int error = errno;
            (void)::unlink(journal.c_str());
            throw DbError::io_errno(error);
        }
        crash_point("publish.after_rename");
        try {
            platform::fsync_directory(parent_or_dot(target));
            if (parent_or_dot(source) != parent_or_dot(target))
                platform::fsync_directory(parent_or_dot(source));
        } catch (const DbError& e) {
            // The rename stands; the journal keeps the old segments out of every listing either way.
            log::warn(kTarget, "failed to sync segment directory after publishing a replacement",
                      {{"target", path_text::of(target)}, {"error", e.display()}});
        }
        for (const fs::path& p : retired) manager.invalidate_segment_caches(p);
        queue_retirement(state->pending, journal, retired);
    });
}

void retire_segments(const fs::path& directory, const std::vector<fs::path>& segments,
                     SegmentManagerHooks& manager) {
    auto state = directory_state(directory);
    locked_then_retire(state, [&] {
        fs::path journal = directory / fmt::format("{}.retire", uuid_text(new_random_uuid()));
        manager_core::write_replace_journal(journal, segments);
        crash_point("retire.after_journal");
        for (const fs::path& p : segments) manager.invalidate_segment_caches(p);
        queue_retirement(state->pending, journal, segments);
    });
}

void resume_retirement(const fs::path& directory, const fs::path& journal, std::vector<fs::path> segments) {
    auto state = directory_state(directory);
    locked_then_retire(state, [&] { queue_retirement(state->pending, journal, std::move(segments)); });
}

}  // namespace korvel::storage::segment::snapshot
