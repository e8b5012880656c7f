#include "sql/execution/scan/in_list_set.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "common/query_cancel.h"

namespace korvel::sql::execution::scan {

namespace {

bool il_is_nan(const types::ScalarValue& v) {
    const types::DataType t = v.data_type();
    return (t == types::DataType::Float32 || t == types::DataType::Float64) && std::isnan(v.as_f64());
}

}  // namespace

InListKeySet::InListKeySet(std::span<const types::ScalarValue> values) {
    std::size_t live = 0;
    for (const types::ScalarValue& v : values) live += !v.is_null() && !il_is_nan(v);
    // At most half full, so a miss ends after a short run. Millions of slots take a while to clear, so
    // they are made a stretch at a time, each after a look at the statement's cancellation.
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(8, 2 * live));
    constexpr std::size_t kSlotsPerStretch = std::size_t{1} << 20;
    slots_.reserve(slots);
    while (slots_.size() < slots) {
        common::query_cancel::check_current();
        slots_.resize(std::min(slots, slots_.size() + kSlotsPerStretch));
    }
    mask_ = slots_.size() - 1;
    std::size_t seen = 0;
    for (const types::ScalarValue& v : values) {
        // A list from a subquery can take seconds to hash; a cancelled statement stops it.
        if ((++seen & 0xFFFF) == 0) common::query_cancel::check_current();
        if (v.is_null() || il_is_nan(v)) continue;
        insert(eval::key_from_scalar(v));
    }
}

std::uint64_t InListKeySet::bytes_hash(Kind kind, std::string_view bytes) {
    return base::mix64(std::hash<std::string_view>{}(bytes) ^
               (static_cast<std::uint64_t>(kind) * 0x9e3779b97f4a7c15ull));
}

std::uint64_t InListKeySet::elements_hash(std::span<const std::uint64_t> elements) {
    std::uint64_t h = base::mix64(elements.size());
    for (std::uint64_t e : elements) h = base::mix64(h ^ e);
    return h;
}

bool InListKeySet::contains_bytes(Kind kind, std::string_view bytes) const {
    const std::uint64_t h = bytes_hash(kind, bytes);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (!s.used) return false;
        if (s.bits == h && s.kind == kind && keys_[s.key].bytes == bytes) return true;
    }
}

bool InListKeySet::contains(const eval::ScalarKey& key) const {
    if (!key.present) return false;
    if (is_fixed(key.kind)) return contains_fixed(key.kind, key.bits);
    if (key.kind != Kind::Vector) return contains_bytes(key.kind, key.bytes);
    const std::uint64_t h = elements_hash(key.elements);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (!s.used) return false;
        if (s.bits == h && s.kind == Kind::Vector && keys_[s.key].elements == key.elements) return true;
    }
}

void InListKeySet::insert(eval::ScalarKey key) {
    if (contains(key)) return;
    std::uint64_t bits = key.bits;
    std::uint64_t h = 0;
    if (is_fixed(key.kind)) {
        h = fixed_hash(key.kind, key.bits);
    } else if (key.kind == Kind::Vector) {
        bits = h = elements_hash(key.elements);
    } else {
        bits = h = bytes_hash(key.kind, key.bytes);
    }
    std::size_t i = h & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    // A fixed-width key is all in its slot; only byte and vector keys are kept beside it.
    if (is_fixed(key.kind)) {
        slots_[i] = Slot{bits, 0, key.kind, true};
        ++fixed_;
        return;
    }
    slots_[i] = Slot{bits, static_cast<std::uint32_t>(keys_.size()), key.kind, true};
    keys_.push_back(std::move(key));
}

}  // namespace korvel::sql::execution::scan
