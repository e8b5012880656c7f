#pragma once
// Payload of VARCHAR and BLOB columns and of a dictionary: u32 end offsets starting with 0 (one more
// than there are values) and one byte buffer; value i is bytes [offsets[i], offsets[i+1]).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::types {

// The largest byte count a VarData can hold (offsets are u32).
inline constexpr std::uint64_t kVarDataMaxBytes = 4294967295ull;

struct VarData {
    std::vector<std::uint32_t> offsets{0};
    std::vector<std::uint8_t> bytes;

    static VarData with_capacity(std::size_t n);
    void reserve(std::size_t n_values, std::size_t m_bytes);

    // Number of values (offsets count minus one; 0 for an empty offsets list).
    std::size_t len() const { return offsets.empty() ? 0 : offsets.size() - 1; }

    // Appends one value. Growing past kVarDataMaxBytes throws the `Internal` DbError
    // "VarData would exceed 4294967295 bytes" and appends nothing.
    void push_bytes(std::vector<std::uint8_t>&& value);
    void push_slice(std::span<const std::uint8_t> value);
    void push_str(std::string_view value) {
        push_slice(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }

    // Throws the growth error above when `added` more bytes would not fit behind `current`; every append
    // calls it before touching the buffers.
    static void check_growth(std::uint64_t current, std::uint64_t added);

    // Value i; an index or offsets pair out of range is an internal fault.
    std::string_view string_at(std::size_t i) const;
    std::span<const std::uint8_t> bytes_at(std::size_t i) const;

    // Every offsets pair in order and within the bytes, else an internal fault; lets a loop that checked
    // once read values unchecked.
    void check_offsets() const;

    void extend_from(const VarData& other);
    void extend_from_range(const VarData& other, std::size_t start, std::size_t end);

    friend bool operator==(const VarData& a, const VarData& b) = default;
};

}  // namespace korvel::types
