#pragma once
// Coordination of segment directories: one shared state per directory (found through a process-wide
// registry keyed by canonical path), pins that keep retired segment files on disk while they may be read,
// listings under the directory lock, and crash-safe publication and retirement through replace journals.
// Every function here may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/segment/context.h"

namespace korvel::storage::segment::snapshot {

namespace fs = std::filesystem;

// One queued retirement: its journal, the segments it removes and the context it runs with (kept alive until
// it has run, whoever releases the last pin).
struct SegmentRetirement {
    fs::path journal;
    std::vector<fs::path> segments;
    StorageContextPtr ctx;
};

// The shared state of one directory. `mu` is the directory lock; it guards the other two fields and is
// held across listings, publications and retirements of the directory. Held by shared references only.
struct SegmentDirState {
    std::mutex mu;
    std::vector<SegmentRetirement> pending;  // queued while pinned, in order
    std::uint64_t pin_count = 0;
};

// A pin on a directory; copies share one pin, and the last copy to go releases it, running the
// retirements queued meanwhile when no other pin is left.
class SegmentPin {
  public:
    // The listing taken with the pin (empty for `pin_directory`).
    const std::vector<fs::path>& segments() const;
    const std::shared_ptr<SegmentDirState>& state() const;

  private:
    struct Inner;
    explicit SegmentPin(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
    friend SegmentPin make_pin(std::shared_ptr<SegmentDirState>, std::vector<fs::path>);
};

// The directory's state, created when none is alive. Never fails.
std::shared_ptr<SegmentDirState> directory_state(const StorageContext& ctx, const fs::path& directory);
// The registry key: the canonical form of the longest existing prefix with the rest appended unchanged, so a
// directory that does not exist yet has the key it will have once created.
fs::path canonical_directory_key(const StorageContext& ctx, const fs::path& directory);

SegmentPin pin_directory(const StorageContext& ctx, const fs::path& directory);
SegmentPin pin_segments(const StorageContext& ctx, const fs::path& directory);
std::vector<fs::path> list_segments(const StorageContext& ctx, const fs::path& directory);

// Renames `source` to `target` (a path in `directory`) under a replace journal and retires `retired`. When
// the directory cannot be synced after the rename the publication fails: the journal stays (the listing
// then counts the target and not the retired segments, and start-up finishes the retirement) and nothing
// is retired now.
void publish_replacement(const StorageContext& ctx, const fs::path& directory, const fs::path& target,
                         const fs::path& source, const std::vector<fs::path>& retired,
                         SegmentManagerHooks& manager);
// Retires segments without replacement under a "<uuid>.retire" journal.
void retire_segments(const StorageContext& ctx, const fs::path& directory, const std::vector<fs::path>& segments,
                     SegmentManagerHooks& manager);
// Queues the retirement of a committed journal found at start-up and runs it unless pinned. Never fails.
void resume_retirement(const StorageContext& ctx, const fs::path& directory, const fs::path& journal,
                       std::vector<fs::path> segments);

// Internal steps, exposed for the tests of their ordering.
void queue_retirement(const StorageContext& ctx, std::vector<SegmentRetirement>& pending, fs::path journal,
                      std::vector<fs::path> segments);
void run_retirements(SegmentDirState& state, std::vector<SegmentRetirement> retirements);

}  // namespace korvel::storage::segment::snapshot
