/*
 * Decides whether a unique key still belongs to a live row. A probe holds the delta lock shared,
 * tries the delta's inserted locations first, then leaves out keys the delta has deleted and
 * searches the base file for the rest. A location counts only when it is not withdrawn and its
 * segment still holds the row undeleted. The watermark sits under a separate lock, with its flush
 * epoch mirrored in two atomics so that reading the epoch takes no lock.
 */
#include "storage/index/state.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "common/exec_pool.h"
#include "storage/index/state_ops.h"

namespace korvel::storage::index {

std::uint64_t delta_size_of(const index_codec::DeltaState& delta) {
    const std::uint64_t a = delta.deleted_locations.size();
    const std::uint64_t b = delta.inserted_count;
    // The subtraction cannot wrap, while a + b could: with b = 3, an a above the maximum less 3
    // gives the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Members initialize in declaration order, so `base_` is set before `base_paths_` is built from
// it. Swapping the two declarations would read `base_` too early.
UniqueIndexState::UniqueIndexState(BasePtr base, index_codec::DeltaState delta, IndexWatermark watermark,
                                   std::uint64_t delta_length)
    : base_(std::move(base)), base_paths_(base_->paths(), base_->files()), delta_(std::move(delta)),
      watermark_(std::move(watermark)), delta_length_(delta_length) {
    if (watermark_.flush_epoch) {
        epoch_.store(*watermark_.flush_epoch, std::memory_order_relaxed);
        has_epoch_.store(true, std::memory_order_release);
    }
}

std::shared_ptr<UniqueIndexState> UniqueIndexState::create(BasePtr base, index_codec::DeltaState delta,
                                                           IndexWatermark watermark, std::uint64_t delta_length) {
    return std::make_shared<UniqueIndexState>(std::move(base), std::move(delta), std::move(watermark),
                                              delta_length);
}

std::shared_ptr<UniqueIndexState> UniqueIndexState::from_base(BasePtr base, index_codec::DeltaState delta,
                                                              std::uint64_t delta_length) {
    // Copied out before the move below: argument evaluation order is unspecified, so `base` could
    // already be empty if it were read inside that call.
    IndexWatermark w = base->watermark();
    return create(std::move(base), std::move(delta), std::move(w), delta_length);
}

void UniqueIndexState::set_watermark(std::uint64_t flush_epoch, SegmentRows segment_rows) {
    // Declared outside the locked block so that the replaced map is freed after the lock is
    // released, and readers do not wait for that.
    SegmentRows old;
    {
        std::unique_lock lock(watermark_lock_);
        watermark_.flush_epoch = flush_epoch;
        // The value goes in before the flag. A reader that sees the flag set therefore sees this
        // epoch or a later one, not the initial 0.
        epoch_.store(flush_epoch, std::memory_order_release);
        has_epoch_.store(true, std::memory_order_release);
        old = std::exchange(watermark_.segment_rows, std::move(segment_rows));
    }
}

// Takes no lock, so a call during `set_watermark` may see the new epoch before the new segment
// rows can be read. `watermark()` returns both from one moment.
std::optional<std::uint64_t> UniqueIndexState::flush_epoch() const {
    if (!has_epoch_.load(std::memory_order_acquire)) return std::nullopt;
    return epoch_.load(std::memory_order_acquire);
}

UniqueIndexState::SegmentRows UniqueIndexState::segment_rows() const {
    std::shared_lock lock(watermark_lock_);
    return watermark_.segment_rows;
}

IndexWatermark UniqueIndexState::watermark() const {
    std::shared_lock lock(watermark_lock_);
    return watermark_;
}

std::uint64_t UniqueIndexState::delta_size() const {
    std::shared_lock lock(delta_lock_);
    return delta_size_of(delta_);
}

// The caller holds the delta lock. Withdrawal is tested before liveness because it needs only
// memory, while liveness asks the file system.
bool UniqueIndexState::any_live_in_delta(segment_manager::SegmentManager& segments, std::string_view key) const {
    return delta_.inserted.any_location(key, [&](std::uint32_t path, std::uint64_t row) {
        const std::string& text = delta_.inserted.path(path);
        if (state_ops::is_deleted_location(delta_.withdrawn, text, row)) return false;
        // A path the base names is tested through its prepared form.
        if (const SegmentPath* p = base_paths_.find(text)) return p->live(segments, row);
        return state_ops::location_is_live(segments, text, row);
    });
}

// The caller holds the delta lock. Each location's `path` is an index into `base_paths_`, so the
// locations must come from this state's own base.
bool UniqueIndexState::any_live(segment_manager::SegmentManager& segments,
                                std::span<const BaseLocation> locations) const {
    const bool withdrawals = !delta_.withdrawn.empty();
    for (const BaseLocation& l : locations) {
        const SegmentPath& p = base_paths_[l.path];
        if (withdrawals && delta_.withdrawn.contains(p.slashed, p.file_name, l.row)) continue;
        if (p.live(segments, l.row)) return true;
    }
    return false;
}

bool UniqueIndexState::any_live_in_base(segment_manager::SegmentManager& segments, std::string_view key) const {
    // Gathered whole before any is tested, as a lookup would hand them out: a bad later block fails the probe.
    thread_local std::vector<BaseLocation> found;
    // The vector keeps its capacity, and the last probe's locations, between calls on a thread.
    found.clear();
    base_->find(key, found);
    return any_live(segments, found);
}

// Deleted keys hide only the base. A key deleted and then inserted again is live through its delta
// location, so the delta has to be asked before `deleted_keys`.
bool UniqueIndexState::contains_key(segment_manager::SegmentManager& segments, std::string_view key) const {
    std::shared_lock lock(delta_lock_);
    if (any_live_in_delta(segments, key)) return true;
    if (!delta_.deleted_keys.empty() && delta_.deleted_keys.contains(EncodedKey(key))) return false;
    return any_live_in_base(segments, key);
}

bool UniqueIndexState::contains_any_key(segment_manager::SegmentManager& segments,
                                        std::span<const EncodedKey> keys) const {
    if (keys.empty()) return false;
    std::shared_lock lock(delta_lock_);
    // A bulk load's keys are probed in parts on the pool: the lock held here keeps writers out meanwhile.
    constexpr std::size_t kPartKeys = 32768;
    // 100,000 keys make at most 3 parts, and 65,535 make 1, which stays on the calling thread.
    const std::size_t parts = std::min(common::exec_pool::concurrency(), keys.size() / kPartKeys);
    if (parts < 2) return contains_any_key_locked(segments, keys);
    std::atomic<bool> found{false};
    common::exec_pool::for_each(parts, [&](std::size_t i) {
        // A part that starts after a hit does nothing; parts already running finish their own
        // search.
        if (found.load(std::memory_order_relaxed)) return;
        const std::size_t first = keys.size() * i / parts;
        // Each part ends where the next begins, so no key is skipped or probed twice: 100,000 keys
        // in 3 parts split at 33,333 and 66,666.
        const std::size_t end = keys.size() * (i + 1) / parts;
        if (contains_any_key_locked(segments, keys.subspan(first, end - first))) {
            found.store(true, std::memory_order_relaxed);
        }
    });
    return found.load();
}

bool UniqueIndexState::contains_any_key_locked(segment_manager::SegmentManager& segments,
                                               std::span<const EncodedKey> keys) const {
    if (!delta_.inserted.empty()) {
        for (const EncodedKey& k : keys) {
            if (any_live_in_delta(segments, k)) return true;
        }
    }
    if (base_->block_count() == 0) return false;
    // In byte order, so that the keys landing in one base block are found in one pass over it.
    std::vector<std::string_view> sorted;
    sorted.reserve(keys.size());
    // The views point into `keys`, so nothing is copied. Deleted keys are left out here because
    // their inserted locations were already tried above.
    for (const EncodedKey& k : keys) {
        if (!delta_.deleted_keys.empty() && delta_.deleted_keys.contains(k)) continue;
        sorted.emplace_back(k);
    }
    std::sort(sorted.begin(), sorted.end());
    bool live = false;
    // `live` holds just the latest key's answer, so the pass has to end once the callback returns
    // true, or a later dead key would overwrite it.
    base_->find_sorted(sorted, [&](std::size_t, std::span<const BaseLocation> found) {
        live = any_live(segments, found);
        return live;
    });
    return live;
}

}  // namespace korvel::storage::index
