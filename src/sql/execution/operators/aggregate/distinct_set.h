#pragma once
// The distinct values of a fixed-width DISTINCT argument, each held as the 64-bit value of its key bytes
// after the tag and presence bytes (so equal keys are equal bits, floats already normalised). Flat open
// addressing under a seeded multiply-shift (values are table data), split by the hash's top bits into
// partitions that several threads may fill at once, one partition each. Plain value; one owner, and
// `insert_all` alone spreads over the data-parallel pool.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::sql::execution::operators::aggregate {

class FixedDistinctSet {
  public:
    static constexpr unsigned kPartitionBits = 4;
    static constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
    // Values below this are marked in a bitmap instead (grown as larger ones come, 128 KiB at most):
    // small non-negative integers, the common argument, then cost a bit each and a probe that stays in
    // the core's own cache, where a probe of the partitions misses it once they are large.
    static constexpr std::uint64_t kDenseValues = std::uint64_t{1} << 20;

    FixedDistinctSet();

    // The type tag of the values held; 0 while empty of any type.
    std::uint8_t tag() const { return tag_; }
    void set_tag(std::uint8_t tag) { tag_ = tag; }

    // Adds one value; true when it was new.
    bool insert(std::uint64_t bits);
    // Adds every value of `bits`, over up to `workers` threads of the pool when there are enough of them
    // to be worth it: each thread fills the partitions of its own. Small batches wait in a buffer until
    // together they are worth spreading; every reader below takes them in first.
    void insert_all(std::span<const std::uint64_t> bits, std::size_t workers);
    // Takes in every value of `others` (sets under this set's tag, such as those of several threads) and
    // empties them. The partitions are filled side by side on the pool when `workers` > 1: every set splits
    // its values by the same hash bits, so each partition takes in the same partition of the others alone.
    void absorb(std::span<FixedDistinctSet* const> others, std::size_t workers);

    std::uint64_t size() const {
        settle();
        return size_;
    }
    bool empty() const { return size() == 0; }
    // What the slot arrays hold at their capacity.
    std::uint64_t memory_bytes() const;
    // Every value once, in no order.
    std::vector<std::uint64_t> values() const;
    // Drops every value and the tag.
    void clear();

    // The same values under the same tag, whatever order they went in.
    friend bool operator==(const FixedDistinctSet& a, const FixedDistinctSet& b);

  private:
    struct Part {
        std::vector<std::uint64_t> slots;  // 0 = empty; the value 0 is `has_zero`
        std::uint64_t size = 0;            // values in `slots`
        unsigned shift = 64;               // 64 - log2(slots.size())
        bool has_zero = false;
    };
    std::uint64_t hash_of(std::uint64_t bits) const { return (bits ^ add_) * mul_; }
    // Marks `bits` (below `kDenseValues`) in `dense_`; true when it was new.
    bool dense_insert(std::uint64_t bits) const {
        const auto word = static_cast<std::size_t>(bits >> 6);
        if (word >= dense_.size()) {
            dense_.resize(std::max<std::size_t>(word + 1, std::min<std::size_t>(kDenseValues / 64, dense_.size() * 2)), 0);
        }
        const std::uint64_t mask = std::uint64_t{1} << (bits & 63);
        if ((dense_[word] & mask) != 0) return false;
        dense_[word] |= mask;
        return true;
    }
    bool part_insert(Part& p, std::uint64_t bits, std::uint64_t h) const;
    void grow(Part& p) const;
    bool contains(std::uint64_t bits) const;
    // The buffered values into the partitions, over `workers` threads.
    void add_spread(std::span<const std::uint64_t> bits, std::size_t workers);
    // The buffered values taken in on this thread, for the readers.
    void settle() const;

    mutable std::vector<Part> parts_;  // none until the first value: a group's DISTINCT call often holds few
    mutable std::vector<std::uint64_t> dense_;  // bit v set: the value v (below `kDenseValues`) is held
    mutable std::vector<std::uint64_t> pending_;
    std::vector<std::vector<std::uint64_t>> buckets_;  // scratch of `add_spread`, one per partition
    mutable std::uint64_t size_ = 0;
    std::uint64_t mul_ = 1;
    std::uint64_t add_ = 0;
    std::uint8_t tag_ = 0;
};

}  // namespace korvel::sql::execution::operators::aggregate
