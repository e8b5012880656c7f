/*
 * Passes on the first row of each distinct key and drops repeats, batch by batch, without waiting
 * for the input to end. `next_batch` has `mark_typed` or `mark_by_bytes` flag the new rows, then
 * checks the memory reservation and returns those rows. Single fixed-width columns use a set of
 * 64-bit keys; anything else switches for good to a set of byte strings, after `leave_typed_set`
 * has carried the known keys over. The sets live as long as the operator, since a repeat may
 * arrive in any later batch.
 */
#include "sql/execution/operators/distinct.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/hash_seed.h"
#include "common/query_cancel.h"
#include "common/siphash.h"
#include "types/column_array.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::operators {

namespace {

using types::ColumnArray;
using types::DataType;

// Per key in the set besides its bytes.
constexpr std::uint64_t kDistinctKeyOverhead = 56;
// Rows between the hash of a key and its probe.
constexpr std::size_t kDistinctPrefetch = 16;

// The payload of a value's key bytes, zero-extended: floats by their key bits, every other type as stored.
template <class Elem>
std::uint64_t distinct_key_bits(Elem v) {
    // Float equality follows `float_key_bits`, not the stored bits. For integers the step through
    // the unsigned type stops sign extension: a 32-bit -1 becomes 0x00000000FFFFFFFF, so the upper
    // bytes stay zero.
    if constexpr (std::is_floating_point_v<Elem>) {
        return types::value_order::float_key_bits(v);
    } else {
        return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Elem>>(v));
    }
}

}  // namespace

std::size_t DistinctExec::BitsHash::operator()(std::uint64_t bits) const {
    return static_cast<std::size_t>(common::siphash::siphash13(&bits, sizeof bits, k0, k1));
}

std::size_t DistinctExec::BytesHash::operator()(const std::string& key) const {
    return static_cast<std::size_t>(common::siphash::siphash13(key.data(), key.size(), k0, k1));
}

DistinctExec::DistinctExec(std::unique_ptr<Operator> input, common::QueryMemoryPool& pool)
    : input_(std::move(input)),
      typed_keys_(0, BitsHash{common::process_hash_seed().k0, common::process_hash_seed().k1}),
      seen_keys_(0, BytesHash{common::process_hash_seed().k0, common::process_hash_seed().k1}),
      // The pool alone bounds the set.
      reservation_("DISTINCT", pool.limit_bytes(), pool) {
    if (!input_) throw common::InternalFault("a DISTINCT without its input");
}

void DistinctExec::add_key(std::uint64_t key_bytes) {
    // An estimate, not a measurement: an 8-byte value counts 2 + 8 key bytes plus 56, so 66. The
    // additions saturate, so the total cannot wrap to a small number.
    estimated_bytes_ =
        base::saturating_add(estimated_bytes_, base::saturating_add(key_bytes, kDistinctKeyOverhead));
}

bool DistinctExec::mark_typed(const types::RecordBatch& batch, std::vector<std::uint8_t>& marks) {
    // Returning false leaves `marks` untouched, and `next_batch` then runs `mark_by_bytes` on the
    // same batch. Once `bytes_only_` is set, the typed set is not used again.
    if (bytes_only_ || batch.columns().size() != 1) return false;
    const ColumnArray& column = batch.columns()[0].materialized();
    if (!types::is_fixed_width(column.data_type())) return false;
    // The 64-bit keys carry no type, so values of two types could collide in one set. A change of
    // type therefore ends the typed path.
    if (typed_type_ && *typed_type_ != column.data_type()) return false;
    typed_type_ = column.data_type();
    const std::size_t n = batch.num_rows();
    return types::visit_column(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (types::kIsFixedArray<A>) {
                using Elem = typename A::Elem;
                typed_width_ = sizeof(Elem);
                // The 2 stands for the type tag and the non-null marker that `leave_typed_set`
                // writes, so both sets charge a value alike.
                const std::uint64_t key_bytes = 2 + sizeof(Elem);
                const bool any_null = a.nulls.any_set();
                // Hashing the whole batch first makes the hashes of later rows available for
                // prefetching.
                hashes_.resize(n);
                for (std::size_t r = 0; r < n; ++r) {
                    hashes_[r] =
                        static_cast<std::uint32_t>(typed_keys_.hasher()(distinct_key_bits(a.values[r])));
                }
                for (std::size_t r = 0; r < n; ++r) {
                    // The set outgrows the caches: warm the slot, then the entry it names, ahead of the
                    // probe.
                    if (r + kDistinctPrefetch < n) typed_keys_.prefetch_slot(hashes_[r + kDistinctPrefetch]);
                    // Row 16 has its slot fetched at r = 0 and its entry at r = 8, and is probed
                    // at r = 16.
                    if (r + kDistinctPrefetch / 2 < n)
                        typed_keys_.prefetch_entry(hashes_[r + kDistinctPrefetch / 2]);
                    if (any_null && a.nulls.is_set(r)) {
                        // All NULLs are one key, held as a flag because the value stored under a
                        // null bit must not enter the set.
                        if (!typed_null_seen_) {
                            typed_null_seen_ = true;
                            marks[r] = 1;
                            add_key(2);
                        }
                        continue;
                    }
                    const std::size_t before = typed_keys_.size();
                    typed_keys_.index_hashed(distinct_key_bits(a.values[r]), hashes_[r]);
                    // A grown set means the key was new. A key repeated within the batch is caught
                    // too, as its first row is already in the set.
                    if (typed_keys_.size() != before) {
                        marks[r] = 1;
                        add_key(key_bytes);
                    }
                }
                return true;
            } else {
                return false;
            }
        },
        column);
}

// Rewrites the typed keys as the byte strings `mark_by_bytes` looks up. The two forms must match
// exactly, or values already returned would be returned again. `add_key` is not called, because
// these keys were charged when first seen.
void DistinctExec::leave_typed_set() {
    bytes_only_ = true;
    // No type means the typed set was never used, so there is nothing to carry over.
    if (!typed_type_) return;
    const DataType t = *typed_type_;
    std::string key;
    for (const auto& [bits, unused] : typed_keys_) {
        (void)unused;
        key.assign({static_cast<char>(types::data_type_tag(t)), '\1'});
        // Low byte first: a 4-byte 5 becomes the tag, 1, then 5, 0, 0, 0.
        for (std::size_t b = 0; b < typed_width_; ++b) key.push_back(static_cast<char>(bits >> (8 * b)));
        seen_keys_[key];
    }
    if (typed_null_seen_) seen_keys_[std::string{static_cast<char>(types::data_type_tag(t)), '\0'}];
    typed_keys_ =
        common::FlatKeyMap<std::uint64_t, std::uint8_t, BitsHash>(0, typed_keys_.hasher());
    typed_type_.reset();
}

void DistinctExec::mark_by_bytes(const types::RecordBatch& batch, std::vector<std::uint8_t>& marks) {
    // Must precede the first probe, so that keys from earlier typed batches count as seen.
    if (!bytes_only_) leave_typed_set();
    const std::size_t n = batch.num_rows();
    for (std::size_t r = 0; r < n; ++r) {
        key_buffer_.clear();
        // A row's key is the key bytes of its columns joined in order.
        for (const ColumnArray& c : batch.columns()) c.append_key_bytes(r, key_buffer_);
        probe_.assign(reinterpret_cast<const char*>(key_buffer_.data()), key_buffer_.size());
        const std::size_t before = seen_keys_.size();
        seen_keys_.index_hashed(probe_, static_cast<std::uint32_t>(seen_keys_.hasher()(probe_)));
        if (seen_keys_.size() != before) {
            marks[r] = 1;
            add_key(probe_.size());
        }
    }
}

std::optional<types::RecordBatch> DistinctExec::next_batch() {
    // After the end, the input is not asked again.
    if (done_) return std::nullopt;
    std::vector<std::uint8_t> marks;
    while (true) {
        std::optional<types::RecordBatch> batch = input_->next_batch();
        if (!batch) {
            done_ = true;
            return std::nullopt;
        }
        common::query_cancel::check_current();
        const std::size_t n = batch->num_rows();
        if (n == 0) continue;
        marks.assign(n, 0);
        if (!mark_typed(*batch, marks)) mark_by_bytes(*batch, marks);
        std::vector<std::uint32_t> rows = types::selection::true_positions(marks);
        // Without a new row the estimate has not grown either, so skipping the reservation check
        // loses nothing.
        if (rows.empty()) continue;
        // The new keys are already in the set at this point; the reservation catches up before any
        // of their rows are returned.
        if (estimated_bytes_ > reservation_.reserved_bytes()) {
            try {
                reservation_.try_resize(estimated_bytes_);
            } catch (const DbError& e) {
                // Only a refusal for lack of memory is reworded to name DISTINCT and its size;
                // other errors pass through unchanged.
                if (e.kind() != ErrorKind::ResourceBusy) throw;
                throw DbError::resource_busy(fmt::format(
                    "DISTINCT key set exceeds the query memory budget ({} bytes)", estimated_bytes_));
            }
        }
        // When every row is new, the batch is handed on as it came, with no columns rebuilt.
        if (rows.size() == n) return batch;
        return types::RecordBatch::try_new(batch->schema_ptr(),
                                           ColumnArray::take_all(batch->columns(), rows));
    }
}

}  // namespace korvel::sql::execution::operators
