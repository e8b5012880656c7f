#include "types/compare_scalars.h"

#include "types/data_type.h"
#include "types/value_order.h"

namespace korvel::types {
namespace {

using types::DataType;
using types::ScalarValue;
namespace vo = types::value_order;

bool sort_is_nan(const ScalarValue& v) {
    if (v.is_null() || !types::is_float(v.data_type())) return false;
    const double d = v.as_f64();
    return d != d;
}

// The types the SQL comparison meets by number.
bool sort_number_type(DataType t) {
    return types::is_integer(t) || t == DataType::Decimal || types::is_float(t);
}

}  // namespace

std::weak_ordering compare_scalars(const ScalarValue& a, const ScalarValue& b,
                                   std::weak_ordering null_placement) {
    if (a.is_null() || b.is_null()) {
        if (a.is_null() && b.is_null()) return std::weak_ordering::equivalent;
        return a.is_null() ? null_placement : reversed(null_placement);
    }
    if (const auto c = vo::sql_partial_order(a, b)) return *c;
    // Left: a NaN, vectors holding one, and two types without a common order. A NaN goes after every
    // number as in the total order: by its text ("NaN") it would sit between "-inf" and "inf", and a sort
    // over such an order is undefined.
    const bool a_nan = sort_is_nan(a);
    const bool b_nan = sort_is_nan(b);
    if (a_nan || b_nan) {
        if (a_nan && b_nan) return std::weak_ordering::equivalent;
        if (sort_number_type((a_nan ? b : a).data_type())) {
            return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
        }
    }
    if (a.data_type() == b.data_type()) return vo::total_order(a, b);
    return vo::bytes_order(*vo::value_text(a), *vo::value_text(b));
}

}  // namespace korvel::types
