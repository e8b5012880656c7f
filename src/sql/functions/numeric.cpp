// The math functions: every one computes in binary64 and gives FLOAT64, NULL outside its domain.

#include <cmath>

#include "sql/functions/args.h"
#include "sql/functions/number_text.h"
#include "sql/functions/registry.h"

namespace korvel::sql::execution::functions {

namespace {

using args::Args;
using types::ScalarValue;

ScalarValue f64(std::optional<double> v) { return ScalarValue::float64(v); }
const ScalarValue kNull = ScalarValue::null(types::DataType::Float64);

template <double (*F)(double)>
ScalarValue unary(Args a) {
    // No value from args::number means a NULL result; a NaN is a value and goes through F.
    const auto x = args::number(a, 0);
    return x ? f64(F(*x)) : kNull;
}

// Domain tests are ordered comparisons, so NaN fails them.
template <double (*F)(double), bool (*InDomain)(double)>
ScalarValue unary_in(Args a) {
    // The domain is tested before F runs, so sqrt(-1) gives NULL where std::sqrt would give NaN.
    const auto x = args::number(a, 0);
    return x && InDomain(*x) ? f64(F(*x)) : kNull;
}

bool positive(double x) { return x > 0; }
// Zero is allowed here for sqrt, while the logarithms use the strict `positive`, since std::log(0)
// is minus infinity.
bool non_negative(double x) { return x >= 0; }
bool unit_range(double x) { return x >= -1 && x <= 1; }

// The std functions are overloaded; these wrappers give each one a single double(double) address
// that can serve as a template argument.
double abs_of(double x) { return std::fabs(x); }
double ceil_of(double x) { return std::ceil(x); }
double floor_of(double x) { return std::floor(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double ln_of(double x) { return std::log(x); }
double log10_of(double x) { return std::log10(x); }
double log2_of(double x) { return std::log2(x); }
double exp_of(double x) { return std::exp(x); }
double sin_of(double x) { return std::sin(x); }
double cos_of(double x) { return std::cos(x); }
double tan_of(double x) { return std::tan(x); }
double asin_of(double x) { return std::asin(x); }
double acos_of(double x) { return std::acos(x); }
double atan_of(double x) { return std::atan(x); }
// Zero has no result of its own: copysign gives 1 for 0.0 and -1 for -0.0. NaN is returned as it
// is.
double sign_of(double x) { return std::isnan(x) ? x : std::copysign(1.0, x); }

// round(x, d) and truncate(x, d): x scaled by 10^d, rounded, scaled back; d missing means 0 digits.
template <double (*R)(double)>
ScalarValue rounding(Args a) {
    const auto x = args::number(a, 0);
    if (!x) return kNull;
    double f = 1.0;
    if (a.size() >= 2) {
        // A fractional digit count is truncated, and one without a value leaves the factor at 1.
        // round(3.14159, 2) scales to 314.159, rounds to 314 and gives 3.14; a negative count
        // rounds to tens or hundreds, so round(1234, -2) goes through 12 to 1200.
        if (const auto d = args::number(a, 1)) f = std::pow(10.0, number_text::saturating_i32(*d));
    }
    return f64(R(*x * f) / f);
}

// Halves move away from zero whatever the rounding mode: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double x) { return std::round(x); }
double truncate_toward_zero(double x) { return std::trunc(x); }

ScalarValue pow_fn(Args a) {
    const auto x = args::number(a, 0);
    const auto y = args::number(a, 1);
    return x && y ? f64(std::pow(*x, *y)) : kNull;
}

// One argument means the natural logarithm. With two the base comes first, so log(2, 8) is ln 8 /
// ln 2, about 3.
ScalarValue log_fn(Args a) {
    if (a.size() < 2) return unary_in<ln_of, positive>(a);
    const auto b = args::number(a, 0);
    const auto x = args::number(a, 1);
    // Written as !(v > 0) rather than v <= 0 so that NaN is refused as well.
    if (!b || !x || !(*b > 0) || !(*x > 0)) return kNull;
    return f64(std::log(*x) / std::log(*b));
}

ScalarValue atan2_fn(Args a) {
    const auto y = args::number(a, 0);
    const auto x = args::number(a, 1);
    return y && x ? f64(std::atan2(*y, *x)) : kNull;
}

ScalarValue mod_fn(Args a) {
    const auto x = args::number(a, 0);
    const auto y = args::number(a, 1);
    // A zero divisor gives NULL instead of the NaN of std::fmod. The result otherwise takes the
    // sign of the dividend: mod(-7, 3) is -1.
    if (!x || !y || *y == 0) return kNull;
    return f64(std::fmod(*x, *y));
}

ScalarValue pi_fn(Args) { return f64(3.141592653589793); }

// Names and aliases must be in lower case, because the registry stores them as written and looks
// them up with a lower-cased name.
const FunctionEntry kNumericEntries[] = {
    {"abs", unary<abs_of>},
    {"ceil", unary<ceil_of>, "ceiling"},
    {"floor", unary<floor_of>},
    {"round", rounding<round_half_away>},
    {"sqrt", unary_in<sqrt_of, non_negative>},
    {"pow", pow_fn, "power"},
    {"log", log_fn},
    {"ln", unary_in<ln_of, positive>},
    {"log10", unary_in<log10_of, positive>},
    {"log2", unary_in<log2_of, positive>},
    {"exp", unary<exp_of>},
    {"sin", unary<sin_of>},
    {"cos", unary<cos_of>},
    {"tan", unary<tan_of>},
    {"asin", unary_in<asin_of, unit_range>},
    {"acos", unary_in<acos_of, unit_range>},
    {"atan", unary<atan_of>},
    {"atan2", atan2_fn},
    {"sign", unary<sign_of>},
    {"mod", mod_fn},
    {"truncate", rounding<truncate_toward_zero>},
    {"pi", pi_fn},
};

}  // namespace

std::span<const FunctionEntry> numeric_functions() { return kNumericEntries; }

}  // namespace korvel::sql::execution::functions
