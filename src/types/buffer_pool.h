#pragma once
// Value buffers of plain fixed-width columns, kept for the next column of the same element type. A scan
// decodes thousands of row groups a query into buffers of the same few sizes: taken from here they skip
// the zero-fill a fresh vector gets and the page faults of fresh heap memory. A column gives its buffer
// back when it is destroyed (`ColumnArray`); buffers outside the kept sizes, or beyond the budget, are
// freed as before. A buffer is handed out only for a take of its own capacity, so a column holds what a
// fresh vector would. The kept buffers belong to no query: a query counts a buffer while its column holds it.
// `release` frees them all (the server's idle purge calls it). Any thread may take and give.
//
//   std::vector<std::int64_t> values = types::buffer_pool::take<std::int64_t>(rows);   // unspecified values
//   decode_into(values.data(), rows);                                                  // writes every one

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::types::buffer_pool {

// Buffers of these byte capacities are kept; smaller ones cost little to make, larger ones are rare.
inline constexpr std::size_t kMinBytes = std::size_t{16} << 10;
inline constexpr std::size_t kMaxBytes = std::size_t{8} << 20;  // exclusive
// What the kept buffers may hold together unless `set_budget` says otherwise. A scan's decoders reuse what
// its consumers freed a few batches before, so this covers the batches in flight of several parallel
// scans; more only stays resident beside what the heap keeps itself.
inline constexpr std::uint64_t kDefaultBudget = std::uint64_t{64} << 20;

// A vector of exactly `n` elements whose values are unspecified (a reused buffer's old values): only for a
// caller that writes every element. Throws std::bad_alloc as a vector does.
template <class E>
std::vector<E> take(std::size_t n);

// A vector of exactly `values.size()` elements holding `values`, in a kept buffer when one fits: a copy of a
// column goes back here when it dies, as a decoded one does, so it should come from here too.
template <class E>
std::vector<E> copy_of(std::span<const E> values);

// Keeps `v`'s memory for a later `take` when its capacity is of a kept size and the budget has room, made
// by freeing kept buffers of other capacities or element types; otherwise frees it. `v` is left empty.
template <class E>
void give(std::vector<E>&& v) noexcept;

// Frees every kept buffer.
void release() noexcept;

// Bytes of capacity kept now.
std::uint64_t kept_bytes() noexcept;

// The budget of the kept buffers; 0 keeps none. Lowering it below what is kept frees every kept buffer.
void set_budget(std::uint64_t bytes) noexcept;
std::uint64_t budget() noexcept;

}  // namespace korvel::types::buffer_pool
