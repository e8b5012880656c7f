/*
 * Stores variable-length values in one byte buffer with u32 end offsets, and hands out views into
 * that buffer. An append first checks the new byte total against the limit, then makes sure the
 * offsets start with 0, and only then adds bytes and end offsets. The single-value reads check
 * just the pair of offsets they use, while check_offsets walks the whole list.
 */
#include "types/var_data.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "types/reserve_more.h"

namespace korvel::types {
namespace {

// Clamps instead of wrapping: the largest size_t plus 1 stays the largest, where a wrapped 0 would
// quietly reserve nothing.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// An offsets list that lost its leading 0 holds no values; restart it so that the next value is not
// swallowed as a start offset.
void ensure_start(VarData& d) {
    if (d.offsets.empty()) {
        d.bytes.clear();
        d.offsets.push_back(0);
    }
}

// With offsets {0, 3, 5} and 5 bytes, value 1 passes and value 2 throws, since 3 is not below the
// offsets count. The count test comes first because it guards the lookups after it.
void check_value(const VarData& d, std::size_t i, const char* what) {
    if (i + 1 >= d.offsets.size() || d.offsets[i] > d.offsets[i + 1] || d.offsets[i + 1] > d.bytes.size()) {
        throw InternalFault(
            fmt::format("VarData::{}: value {} outside offsets of {} values", what, i, d.len()));
    }
}

}  // namespace

void VarData::check_growth(std::uint64_t current, std::uint64_t added) {
    // Subtracting after the first test cannot wrap. At current = 4294967290, 5 more bytes fit
    // exactly and 6 throw.
    if (current > kVarDataMaxBytes || added > kVarDataMaxBytes - current) {
        throw DbError::internal(fmt::format("VarData would exceed {} bytes", kVarDataMaxBytes));
    }
}

void VarData::check_offsets() const {
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        if (offsets[i] > offsets[i + 1]) {
            throw InternalFault(fmt::format("VarData: offsets out of order at value {}", i));
        }
    }
    // The loop has shown that no offset exceeds the last one, so this one comparison covers them
    // all.
    if (!offsets.empty() && offsets.back() > bytes.size()) {
        throw InternalFault("VarData: offsets run past the bytes");
    }
}

VarData VarData::with_capacity(std::size_t n) {
    VarData d;
    d.offsets.reserve(saturating_add(n, 1));
    return d;
}

void VarData::reserve(std::size_t n_values, std::size_t m_bytes) {
    reserve_more(offsets, saturating_add(n_values, offsets.empty() ? 1 : 0));
    reserve_more(bytes, m_bytes);
}

void VarData::push_bytes(std::vector<std::uint8_t>&& value) {
    // Offsets {0, 0} hold one empty value, so an empty byte buffer alone does not mean that there
    // are no values.
    if (!bytes.empty() || offsets.size() > 1) {
        push_slice(value);
        // Frees the caller's buffer, which was copied rather than taken over.
        std::vector<std::uint8_t>().swap(value);
        return;
    }
    // The first value can take the buffer over instead of copying it.
    check_growth(0, value.size());
    offsets.assign(1, 0);
    bytes = std::move(value);
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
}

void VarData::push_slice(std::span<const std::uint8_t> value) {
    check_growth(bytes.size(), value.size());
    ensure_start(*this);
    bytes.insert(bytes.end(), value.begin(), value.end());
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
}

std::string_view VarData::string_at(std::size_t i) const {
    check_value(*this, i, "string_at");
    return {reinterpret_cast<const char*>(bytes.data()) + offsets[i], offsets[i + 1] - offsets[i]};
}

std::span<const std::uint8_t> VarData::bytes_at(std::size_t i) const {
    check_value(*this, i, "bytes_at");
    return {bytes.data() + offsets[i], offsets[i + 1] - offsets[i]};
}

void VarData::extend_from(const VarData& other) {
    extend_from_range(other, 0, other.len());
}

void VarData::extend_from_range(const VarData& other, std::size_t start, std::size_t end) {
    if (start >= end) return;
    // Must precede the copy: the two end offsets bound the bytes taken and keep last - first from
    // wrapping.
    if (end >= other.offsets.size() || other.offsets[start] > other.offsets[end] ||
        other.offsets[end] > other.bytes.size()) {
        throw InternalFault(
            fmt::format("VarData::extend_from_range: range {}..{} outside offsets of {} values", start, end,
                        other.len()));
    }
    const std::uint32_t first = other.offsets[start];
    const std::uint32_t last = other.offsets[end];
    check_growth(bytes.size(), last - first);
    ensure_start(*this);
    // May wrap, and the additions below wrap back: with 3 bytes here and first = 10, delta stands
    // for -7, so offset 12 becomes 5.
    const std::uint32_t delta = static_cast<std::uint32_t>(bytes.size()) - first;
    bytes.insert(bytes.end(), other.bytes.begin() + first, other.bytes.begin() + last);
    const std::size_t at = offsets.size();
    offsets.resize(at + (end - start));
    std::uint32_t* out = offsets.data() + at;
    const std::uint32_t* in = other.offsets.data() + start + 1;
    for (std::size_t k = 0; k < end - start; ++k) out[k] = in[k] + delta;
}

}  // namespace korvel::types
