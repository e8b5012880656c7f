#pragma once
// Little-endian integers at any byte address: the one reader and writer of them for every stored file and
// wire payload. Unaligned addresses are fine; the compiler turns each into a single load or store.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace korvel::base {

namespace le_detail {
template <typename T>
constexpr T from_le(T v) {
    static_assert(std::is_integral_v<T>, "only integers have a byte order here");
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
    } else {
        return static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
    }
}
}  // namespace le_detail

// The integer of type T whose little-endian bytes start at `p`.
template <typename T>
inline T load_le_as(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return le_detail::from_le(v);
}

// Writes `v` as its little-endian bytes at `p`.
template <typename T>
inline void store_le_as(void* p, T v) {
    v = le_detail::from_le(v);
    std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const void* p) {
    return load_le_as<std::uint16_t>(p);
}
inline std::uint32_t load_u32(const void* p) {
    return load_le_as<std::uint32_t>(p);
}
inline std::uint64_t load_u64(const void* p) {
    return load_le_as<std::uint64_t>(p);
}

inline void store_u16(void* p, std::uint16_t v) {
    store_le_as(p, v);
}
inline void store_u32(void* p, std::uint32_t v) {
    store_le_as(p, v);
}
inline void store_u64(void* p, std::uint64_t v) {
    store_le_as(p, v);
}

// The low `width` (at most 8) bytes of a little-endian integer, zero-extended.
inline std::uint64_t load_le(const void* p, std::size_t width) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return v;
}

// Writes the low `width` (at most 8) bytes of `v`, little-endian.
inline void store_le(void* p, std::uint64_t v, std::size_t width) {
    auto* b = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends the little-endian bytes of `v` to `out`.
template <typename T>
inline void append_le_as(std::vector<std::uint8_t>& out, T v) {
    const std::size_t at = out.size();
    out.resize(at + sizeof v);
    store_le_as(out.data() + at, v);
}

inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    append_le_as(out, v);
}
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    append_le_as(out, v);
}
inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    append_le_as(out, v);
}

}  // namespace korvel::base
