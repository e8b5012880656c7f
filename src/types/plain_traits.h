#pragma once
// Compile-time tests on the alternatives of `ColumnArray::Variant`, for visitors that switch on the family
// of a column once per call.

#include <type_traits>

#include "types/column_array.h"

namespace korvel::types {

template <class T>
struct IsFixedArray : std::false_type {};
template <DataType D>
struct IsFixedArray<FixedArray<D>> : std::true_type {};
template <class T>
inline constexpr bool kIsFixedArray = IsFixedArray<std::decay_t<T>>::value;

template <class T>
inline constexpr bool kIsVarArray =
    std::is_same_v<std::decay_t<T>, VarCharArray> || std::is_same_v<std::decay_t<T>, BlobArray>;

template <class T>
inline constexpr bool kIsView =
    std::is_same_v<std::decay_t<T>, Gathered> || std::is_same_v<std::decay_t<T>, DictionaryVarChar> ||
    std::is_same_v<std::decay_t<T>, RunLength>;

// For `static_assert` in the discarded branch of an `if constexpr` chain.
template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace korvel::types
