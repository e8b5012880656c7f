/*
 * Holds a set of distinct 64-bit values in two stores: a bitmap for values below 2^20 and sixteen
 * open-addressed hash partitions for the rest. One hash serves both choices in the partitions: its
 * top four bits pick the partition, the bits under them the first slot. Bulk inserts may leave
 * values in a buffer, which `settle` moves into the stores before the contents are read or
 * compared. Const readers can therefore change the set, so two threads must not read one set while
 * values wait.
 */
#include "sql/execution/operators/aggregate/distinct_set.h"

#include <algorithm>
#include <bit>

#include "common/exec_pool.h"
#include "common/hash_seed.h"

namespace korvel::sql::execution::operators::aggregate {

namespace {

// Values gathered before they are spread over the threads: handing fewer out costs more than it saves.
constexpr std::size_t kParallelValues = 65536;
constexpr std::size_t kFirstSlots = 16;

}  // namespace

// The multiplier is forced odd, which makes the multiplication reversible modulo 2^64: two
// different values never share a full hash. `absorb` needs every set to hold the same pair, or
// equal values would land in different partitions.
FixedDistinctSet::FixedDistinctSet()
    : mul_(common::process_hash_seed().k2 | 1), add_(common::process_hash_seed().k3) {}

void FixedDistinctSet::grow(Part& p) const {
    const std::size_t cap = p.slots.empty() ? kFirstSlots : p.slots.size() * 2;
    std::vector<std::uint64_t> old = std::exchange(p.slots, std::vector<std::uint64_t>(cap, 0));
    // With 16 slots, `countr_zero` gives 4 and the shift is 60, so the top four bits of the
    // shifted hash index the slots. The capacity stays a power of two, which the mask needs too.
    p.shift = 64 - static_cast<unsigned>(std::countr_zero(cap));
    const std::size_t mask = cap - 1;
    for (const std::uint64_t v : old) {
        if (v == 0) continue;
        // The partition bits are shifted out first: they are the same for all values here, and
        // with 16 slots they would send each one to the same starting slot.
        std::size_t i = static_cast<std::size_t>((hash_of(v) << kPartitionBits) >> p.shift);
        while (p.slots[i] != 0) i = (i + 1) & mask;
        p.slots[i] = v;
    }
}

bool FixedDistinctSet::part_insert(Part& p, std::uint64_t bits, std::uint64_t h) const {
    // Zero marks a free slot, so it gets a flag and stays out of `size`, which counts occupied
    // slots and drives growth.
    if (bits == 0) {
        if (p.has_zero) return false;
        p.has_zero = true;
        return true;
    }
    // At most half full: probes stay short.
    if ((p.size + 1) * 2 > p.slots.size()) grow(p);
    // Read after `grow`, which may have replaced the slots. A new part grows before its first
    // probe as well, so its initial shift of 64 is never applied.
    const std::size_t mask = p.slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>((h << kPartitionBits) >> p.shift);; i = (i + 1) & mask) {
        const std::uint64_t s = p.slots[i];
        if (s == bits) return false;
        if (s == 0) {
            p.slots[i] = bits;
            ++p.size;
            return true;
        }
    }
}

bool FixedDistinctSet::insert(std::uint64_t bits) {
    // Without this, a value still waiting in the buffer would be reported as new.
    settle();
    if (bits < kDenseValues) {
        if (!dense_insert(bits)) return false;
        ++size_;
        return true;
    }
    if (parts_.empty()) parts_.resize(kPartitions);
    const std::uint64_t h = hash_of(bits);
    if (!part_insert(parts_[h >> (64 - kPartitionBits)], bits, h)) return false;
    ++size_;
    return true;
}

void FixedDistinctSet::insert_all(std::span<const std::uint64_t> bits, std::size_t workers) {
    // A partition has one writer, so threads beyond the sixteenth would have nothing to fill.
    workers = std::min(workers, kPartitions);
    if (workers <= 1) {
        settle();
        for (const std::uint64_t b : bits) {
            if (b < kDenseValues) {
                size_ += dense_insert(b) ? 1 : 0;
            } else {
                insert(b);
            }
        }
        return;
    }
    // The scan hands over row groups of a few thousand rows; spreading each alone would cost more than
    // it saves.
    if (pending_.size() + bits.size() < kParallelValues) {
        pending_.insert(pending_.end(), bits.begin(), bits.end());
        return;
    }
    if (!pending_.empty()) {
        pending_.insert(pending_.end(), bits.begin(), bits.end());
        // `add_spread` reads the buffer through a span, so nothing in it may call `settle`, not
        // even by way of `size()`, until it returns.
        add_spread(pending_, workers);
        pending_.clear();
        return;
    }
    add_spread(bits, workers);
}

void FixedDistinctSet::add_spread(std::span<const std::uint64_t> bits, std::size_t workers) {
    if (parts_.empty()) parts_.resize(kPartitions);
    // One pass sorts the values to their partitions; then each partition is filled by one task, so no
    // partition has two writers and no value is looked at twice, however few threads are free.
    buckets_.resize(kPartitions);
    for (std::vector<std::uint64_t>& b : buckets_) b.clear();
    for (const std::uint64_t b : bits) {
        if (b < kDenseValues) {
            // The bitmap is filled on the calling thread because marking a value may resize it.
            size_ += dense_insert(b) ? 1 : 0;
        } else {
            buckets_[hash_of(b) >> (64 - kPartitionBits)].push_back(b);
        }
    }
    // Rounded up so that no partition is left over: three workers take 6, 6 and 4. With five
    // workers, four take 4 each and the fifth starts at 16 and does nothing.
    const std::size_t per = (kPartitions + workers - 1) / workers;
    const std::vector<std::uint64_t> added = common::exec_pool::map(workers, [&](std::size_t w) {
        std::uint64_t n = 0;
        for (std::size_t part = w * per; part < std::min(kPartitions, (w + 1) * per); ++part) {
            for (const std::uint64_t b : buckets_[part]) n += part_insert(parts_[part], b, hash_of(b)) ? 1 : 0;
        }
        return n;
    });
    // Tasks return their counts and the total is added here, so no two threads write `size_`.
    for (const std::uint64_t n : added) size_ += n;
}

// This set must not be among `others`, as they are all cleared at the end.
void FixedDistinctSet::absorb(std::span<FixedDistinctSet* const> others, std::size_t workers) {
    settle();
    for (FixedDistinctSet* o : others) o->settle();
    if (size_ == 0) {
        // The largest set is taken whole: its values need no second insert.
        FixedDistinctSet* largest = nullptr;
        for (FixedDistinctSet* o : others) {
            if (largest == nullptr || o->size_ > largest->size_) largest = o;
        }
        if (largest != nullptr && largest->size_ > 0) {
            // The tag is not taken along; the caller sets it on this set beforehand.
            parts_ = std::move(largest->parts_);
            dense_ = std::move(largest->dense_);
            size_ = largest->size_;
            largest->clear();
        }
    }
    for (const FixedDistinctSet* o : others) {
        if (o->dense_.size() > dense_.size()) dense_.resize(o->dense_.size(), 0);
        for (std::size_t w = 0; w < o->dense_.size(); ++w) {
            // Counts only the bits new to this set, so it has to run before the OR: 0110 taken
            // into 0011 leaves 0100, one new value.
            size_ += static_cast<std::uint64_t>(std::popcount(o->dense_[w] & ~dense_[w]));
            dense_[w] |= o->dense_[w];
        }
    }
    // Sized before the tasks start, since they index `parts_` side by side and must not see it
    // move.
    if (parts_.empty()) parts_.resize(kPartitions);
    const auto fill = [&](std::size_t part) {
        std::uint64_t n = 0;
        Part& into = parts_[part];
        for (const FixedDistinctSet* o : others) {
            if (o->parts_.empty()) continue;
            const Part& from = o->parts_[part];
            if (from.has_zero) n += part_insert(into, 0, 0) ? 1 : 0;
            for (const std::uint64_t v : from.slots) {
                if (v != 0) n += part_insert(into, v, hash_of(v)) ? 1 : 0;
            }
        }
        return n;
    };
    if (workers <= 1) {
        for (std::size_t part = 0; part < kPartitions; ++part) size_ += fill(part);
    } else {
        for (const std::uint64_t n : common::exec_pool::map(kPartitions, fill)) size_ += n;
    }
    for (FixedDistinctSet* o : others) o->clear();
}

void FixedDistinctSet::settle() const {
    if (pending_.empty()) return;
    if (parts_.empty()) parts_.resize(kPartitions);
    for (const std::uint64_t b : pending_) {
        if (b < kDenseValues) {
            size_ += dense_insert(b) ? 1 : 0;
            continue;
        }
        const std::uint64_t h = hash_of(b);
        // The buffer may hold repeats and values already in the set, so only successful inserts
        // are counted.
        if (part_insert(parts_[h >> (64 - kPartitionBits)], b, h)) ++size_;
    }
    pending_.clear();
}

bool FixedDistinctSet::contains(std::uint64_t bits) const {
    settle();
    if (bits < kDenseValues) {
        const auto word = static_cast<std::size_t>(bits >> 6);
        // A bitmap too short for the word means the value was never marked. Value 70 is bit 6 of
        // word 1.
        return word < dense_.size() && (dense_[word] >> (bits & 63) & 1) != 0;
    }
    if (parts_.empty()) return false;
    const std::uint64_t h = hash_of(bits);
    const Part& p = parts_[h >> (64 - kPartitionBits)];
    if (bits == 0) return p.has_zero;
    if (p.slots.empty()) return false;
    const std::size_t mask = p.slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>((h << kPartitionBits) >> p.shift);; i = (i + 1) & mask) {
        if (p.slots[i] == bits) return true;
        if (p.slots[i] == 0) return false;
    }
}

std::uint64_t FixedDistinctSet::memory_bytes() const {
    std::uint64_t n = parts_.capacity() * sizeof(Part) + pending_.capacity() * sizeof(std::uint64_t) +
                      dense_.capacity() * sizeof(std::uint64_t);
    for (const std::vector<std::uint64_t>& b : buckets_) n += b.capacity() * sizeof(std::uint64_t);
    for (const Part& p : parts_) n += p.slots.capacity() * sizeof(std::uint64_t);
    return n;
}

std::vector<std::uint64_t> FixedDistinctSet::values() const {
    settle();
    std::vector<std::uint64_t> out;
    out.reserve(size_);
    for (std::size_t w = 0; w < dense_.size(); ++w) {
        // Each step clears the lowest set bit: word 1 holding 101 yields 64, then 66.
        for (std::uint64_t word = dense_[w]; word != 0; word &= word - 1) {
            out.push_back(std::uint64_t{w} * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
        }
    }
    for (const Part& p : parts_) {
        if (p.has_zero) out.push_back(0);
        for (const std::uint64_t v : p.slots) {
            if (v != 0) out.push_back(v);
        }
    }
    return out;
}

void FixedDistinctSet::clear() {
    parts_ = {};
    dense_ = {};
    pending_ = {};
    buckets_ = {};
    size_ = 0;
    tag_ = 0;
}

bool operator==(const FixedDistinctSet& a, const FixedDistinctSet& b) {
    if (a.tag_ != b.tag_ || a.size() != b.size()) return false;
    // One direction is enough: the sizes match and `values` gives each value once.
    for (const std::uint64_t v : a.values()) {
        if (!b.contains(v)) return false;
    }
    return true;
}

}  // namespace korvel::sql::execution::operators::aggregate
