#pragma once
// `UniqueIndexState`: one unique index in memory (its opened base file, the folded delta, the watermark
// and the complete length of its delta file), shared by reference counting between the index manager's
// cache and every caller probing, refreshing or compacting it. Never copied; any thread.
//
// Lock order: `maintenance_lock`, then the manager's state cache, then `delta` or `watermark`. Writers of
// the delta file and of this state hold `maintenance_lock`; probes take only the `delta` read lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/rw_lock.h"
#include "storage/index/codec.h"
#include "storage/index/read_mostly_lock.h"
#include "storage/index/segment_paths.h"
#include "storage/index/types.h"

namespace korvel::storage::segment_manager {
class SegmentManager;
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::index {

class UniqueIndexState {
  public:
    using BasePtr = std::shared_ptr<const BaseFileReader>;
    using SegmentRows = std::map<std::string, std::uint64_t>;

    // `delta_length`: the end of the delta file's last complete record (0 without a file).
    static std::shared_ptr<UniqueIndexState> create(BasePtr base, index_codec::DeltaState delta,
                                                    IndexWatermark watermark, std::uint64_t delta_length = 0);
    // The watermark stored in the base file's footer.
    static std::shared_ptr<UniqueIndexState> from_base(BasePtr base, index_codec::DeltaState delta,
                                                       std::uint64_t delta_length = 0);

    UniqueIndexState(BasePtr base, index_codec::DeltaState delta, IndexWatermark watermark,
                     std::uint64_t delta_length);
    UniqueIndexState(const UniqueIndexState&) = delete;
    UniqueIndexState& operator=(const UniqueIndexState&) = delete;

    const BaseFileReader& base() const { return *base_; }
    const BasePtr& base_ptr() const { return base_; }
    // The base's path table as the probes test locations against it.
    const SegmentPaths& base_paths() const { return base_paths_; }

    // ---- watermark, under its own lock; the flush epoch is also read without it, as every probe asks
    void set_watermark(std::uint64_t flush_epoch, SegmentRows segment_rows);
    std::optional<std::uint64_t> flush_epoch() const;
    SegmentRows segment_rows() const;
    IndexWatermark watermark() const;

    // ---- delta: hold `delta_lock()` (shared to read) around `delta()`
    ReadMostlyLock& delta_lock() const { return delta_lock_; }
    index_codec::DeltaState& delta() { return delta_; }
    const index_codec::DeltaState& delta() const { return delta_; }
    // Withdrawn locations plus inserted locations, saturating; takes the read lock.
    std::uint64_t delta_size() const;

    // ---- writers
    std::mutex& maintenance_lock() const { return maintenance_lock_; }
    // Read and advanced under `maintenance_lock`: what each append passes as the known length, and the
    // length a compaction snapshot ends at.
    std::uint64_t delta_length() const { return delta_length_; }
    void set_delta_length(std::uint64_t length) { delta_length_ = length; }
    std::atomic<bool>& compaction_running() { return compaction_running_; }

    // ---- probes: the first error of a segment open or a base read ends the probe
    bool contains_key(segment_manager::SegmentManager& segments, std::string_view key) const;
    // Keys without duplicates (sorted where the caller has them so). Inserted locations of every key first,
    // then the base.
    bool contains_any_key(segment_manager::SegmentManager& segments, std::span<const EncodedKey> keys) const;

  private:
    // True when some location of the list (of the key's delta locations) is neither withdrawn nor dead.
    bool any_live(segment_manager::SegmentManager& segments, std::span<const BaseLocation> locations) const;
    bool any_live_in_delta(segment_manager::SegmentManager& segments, std::string_view key) const;
    // `contains_any_key` for a caller holding the `delta` lock, on the calling thread.
    bool contains_any_key_locked(segment_manager::SegmentManager& segments, std::span<const EncodedKey> keys) const;
    // The base's locations of the key, then `any_live` of them.
    bool any_live_in_base(segment_manager::SegmentManager& segments, std::string_view key) const;

    const BasePtr base_;
    const SegmentPaths base_paths_;
    mutable ReadMostlyLock delta_lock_;
    index_codec::DeltaState delta_;
    mutable platform::RwLock watermark_lock_;
    IndexWatermark watermark_;
    // `watermark_.flush_epoch` as probes read it: set under `watermark_lock`, `has_epoch_` after the value
    // (an epoch, once there, is only ever replaced).
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<bool> has_epoch_{false};
    mutable std::mutex maintenance_lock_;
    std::uint64_t delta_length_ = 0;
    std::atomic<bool> compaction_running_{false};
};

// Delta size: saturating sum of withdrawn and inserted locations.
std::uint64_t delta_size_of(const index_codec::DeltaState& delta);

}  // namespace korvel::storage::index
