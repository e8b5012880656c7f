/*
 * Turns a runtime type into a compile-time one. The switch in with_fixed_type passes the callable
 * an empty TypeTag object, and the callable reads the type back as decltype(tag)::value to pick
 * its template instance, as decode_selected_fixed does. The type is thus tested once per call, not
 * once per value.
 */
#pragma once
// Runs a kernel templated on a fixed-width DataType, chosen once per call from the runtime type.

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "types/data_type.h"

namespace korvel::storage::codec {

template <types::DataType D>
using TypeTag = std::integral_constant<types::DataType, D>;

// Calls f(TypeTag<D>{}) for the 16 fixed-width types; other types are an internal fault.
template <class F>
decltype(auto) with_fixed_type(types::DataType t, F&& f) {
    using types::DataType;
    // The return type is deduced from every case, so f must return the same type for each tag or
    // the call does not compile.
    switch (t) {
        case DataType::Bool: return f(TypeTag<DataType::Bool>{});
        case DataType::Int8: return f(TypeTag<DataType::Int8>{});
        case DataType::Int16: return f(TypeTag<DataType::Int16>{});
        case DataType::Int32: return f(TypeTag<DataType::Int32>{});
        case DataType::Int64: return f(TypeTag<DataType::Int64>{});
        case DataType::UInt8: return f(TypeTag<DataType::UInt8>{});
        case DataType::UInt16: return f(TypeTag<DataType::UInt16>{});
        case DataType::UInt32: return f(TypeTag<DataType::UInt32>{});
        case DataType::UInt64: return f(TypeTag<DataType::UInt64>{});
        case DataType::Float32: return f(TypeTag<DataType::Float32>{});
        case DataType::Float64: return f(TypeTag<DataType::Float64>{});
        case DataType::Decimal: return f(TypeTag<DataType::Decimal>{});
        case DataType::Date: return f(TypeTag<DataType::Date>{});
        case DataType::Time: return f(TypeTag<DataType::Time>{});
        case DataType::Timestamp: return f(TypeTag<DataType::Timestamp>{});
        case DataType::Interval: return f(TypeTag<DataType::Interval>{});
        // The cases are listed without a default, so compilers that check switches can report an
        // enumerator added later.
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector: break;
    }
    throw InternalFault("with_fixed_type: not a fixed-width type");
}

}  // namespace korvel::storage::codec
