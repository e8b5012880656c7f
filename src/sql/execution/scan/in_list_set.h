#pragma once
// The key set of a large IN list: the distinct non-NULL, non-NaN constants in key form, in an open
// addressing table. A probe builds no key: fixed-width rows are looked up by their key kind and bits, text
// rows by their bytes, so a probe allocates nothing. Keys come from the query text, so the hash needs no
// seed. Built once per filtered batch; read-only afterwards, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/mix64.h"
#include "sql/execution/eval/scalar_key.h"
#include "sql/planner/in_list_values.h"
#include "types/scalar_value.h"

namespace korvel::sql::execution::scan {

class InListKeySet {
  public:
    using Kind = eval::ScalarKey::Kind;

    // NULL and NaN constants are left out: they match no row.
    explicit InListKeySet(std::span<const types::ScalarValue> values);

    std::size_t size() const { return keys_.size() + fixed_; }
    // What the set holds, roughly: its slots and the kept keys.
    std::size_t memory_bytes() const { return slots_.size() * sizeof(Slot) + keys_.size() * sizeof(eval::ScalarKey); }
    bool contains(const eval::ScalarKey& key) const;
    // For every kind but Text, Blob and Vector.
    bool contains_fixed(Kind kind, std::uint64_t bits) const {
        for (std::size_t i = fixed_hash(kind, bits) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.used) return false;
            if (s.bits == bits && s.kind == kind) return true;
        }
    }
    bool contains_text(std::string_view bytes) const { return contains_bytes(Kind::Text, bytes); }

  private:
    // `bits` holds the key's bits, or the hash of a byte or vector key.
    struct Slot {
        std::uint64_t bits = 0;
        std::uint32_t key = 0;
        Kind kind = Kind::Int64;
        bool used = false;
    };

    static std::uint64_t fixed_hash(Kind kind, std::uint64_t bits) {
        return base::mix64(bits ^ (static_cast<std::uint64_t>(kind) * 0x9e3779b97f4a7c15ull));
    }
    static std::uint64_t bytes_hash(Kind kind, std::string_view bytes);
    static std::uint64_t elements_hash(std::span<const std::uint64_t> elements);
    static bool is_fixed(Kind kind) {
        return kind != Kind::Text && kind != Kind::Blob && kind != Kind::Vector;
    }

    bool contains_bytes(Kind kind, std::string_view bytes) const;
    void insert(eval::ScalarKey key);

    std::vector<eval::ScalarKey> keys_;
    std::size_t fixed_ = 0;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// The list's key set, built once by its first caller, which checks the statement's cancellation as it goes.
inline const InListKeySet& key_set(const planner::InListValues& list) { return list.derived<InListKeySet>(); }

}  // namespace korvel::sql::execution::scan
