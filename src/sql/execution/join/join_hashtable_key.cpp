#include "sql/execution/join/join_hashtable_key.h"

#include <type_traits>

#include "base/error.h"
#include "types/column_views.h"
#include "types/plain_traits.h"
#include "types/value_order.h"

namespace korvel::sql::execution::join_hashtable {

using eval::ScalarKey;
using types::DataType;

eval::ScalarKey key_at(const types::ColumnArray& column, std::size_t row) {
    // Read from the buffers: a dictionary through its codes, the other views once made plain.
    const types::ColumnArray& c = column.is<types::DictionaryVarChar>() ? column : column.materialized();
    ScalarKey k;
    k.kind = eval::key_kind(c.data_type());
    k.present = !c.is_null(row);
    if (!k.present) return k;
    types::visit_column(
        [&]<class A>(const A& a) {
            if constexpr (std::is_same_v<A, types::DictionaryBox>) {
                const types::DictionaryVarChar& d = a.get();
                const std::uint32_t code = d.codes.at(row);
                if (code < d.dictionary.len()) k.bytes.assign(d.dictionary.string_at(code));
            } else if constexpr (types::kIsView<A>) {
                common::unreachable("key_at: a view that was not made plain");
            } else if constexpr (types::kIsFixedArray<A>) {
                const auto v = a.values.at(row);
                if constexpr (std::is_floating_point_v<decltype(v)>) {
                    k.bits = types::value_order::float_key_bits(static_cast<double>(v));
                } else if constexpr (A::kType == DataType::Bool) {
                    k.bits = v != 0 ? 1 : 0;
                } else if constexpr (std::is_signed_v<decltype(v)>) {
                    k.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
                } else {
                    k.bits = static_cast<std::uint64_t>(v);
                }
            } else if constexpr (types::kIsVarArray<A>) {
                k.bytes.assign(a.data.string_at(row));
            } else {
                const std::span<const float> v = a.row(row);
                k.elements.reserve(v.size());
                for (float f : v) k.elements.push_back(types::value_order::float_key_bits(static_cast<double>(f)));
            }
        },
        c);
    return k;
}

}  // namespace korvel::sql::execution::join_hashtable
