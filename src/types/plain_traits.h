#pragma once
// Compile-time tests on the alternatives of `ColumnArray::Variant`, for visitors that switch on the family
// of a column once per call. Fixed-width branches hand their values to helpers templated on the element
// type, so types that share an element (INT64, DECIMAL, TIME, ...) share one instantiation.

#include <type_traits>

#include "types/column_array.h"
#include "types/column_views.h"

namespace korvel::types {

using GatheredBox = ViewBox<Gathered>;
using DictionaryBox = ViewBox<DictionaryVarChar>;
using RunLengthBox = ViewBox<RunLength>;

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
inline constexpr bool kIsView = std::is_same_v<std::decay_t<T>, GatheredBox> ||
                                std::is_same_v<std::decay_t<T>, DictionaryBox> ||
                                std::is_same_v<std::decay_t<T>, RunLengthBox>;

// For `static_assert` in the discarded branch of an `if constexpr` chain.
template <class>
inline constexpr bool kAlwaysFalse = false;

// Variant indices of the views, for switches over `index()`.
inline constexpr std::size_t kGatheredIndex = 0;
inline constexpr std::size_t kDictionaryIndex = 18;
inline constexpr std::size_t kRunLengthIndex = 19;

}  // namespace korvel::types
