// The vector functions: element-wise arithmetic, norms and distances, all in 32-bit floats; sums run in
// element order from -0.0.

#include "sql/functions/vector.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "sql/functions/case_map.h"
#include "sql/functions/number_text.h"
#include "sql/functions/registry.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::functions::vector {

// Accepts a VECTOR or comma-separated text such as "1, 2,3", whose pieces are trimmed and parsed
// one by one. A single unreadable piece rejects the whole argument. The result belongs to the
// caller, which lets `normalize_fn` and `scale_fn` change it in place.
std::optional<std::vector<float>> read_vector_arg(std::span<const types::ScalarValue> args, std::size_t i) {
    if (i >= args.size() || args[i].is_null()) return std::nullopt;
    const types::ScalarValue& v = args[i];
    if (v.data_type() == types::DataType::Vector) return v.as_vector();
    if (v.data_type() != types::DataType::VarChar) return std::nullopt;
    const std::string_view text = v.as_string();
    std::vector<float> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto x = number_text::parse_f32(utf8::trim(piece));
        if (!x) return std::nullopt;
        out.push_back(*x);
        // The last piece has no comma after it, so the exit comes after it is stored; a trailing
        // comma therefore leads to one more, empty piece being parsed.
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

namespace {

using types::DataType;
using types::ScalarValue;
using Args = std::span<const ScalarValue>;

const ScalarValue kNullVector = ScalarValue::null(DataType::Vector);
const ScalarValue kNullFloat = ScalarValue::null(DataType::Float64);

// Widening is exact, but the value keeps only the 32-bit precision it was computed with.
ScalarValue f64_of(float v) { return ScalarValue::float64(static_cast<double>(v)); }

// Walks by the length of `a`, so `b` must be at least as long; callers compare the sizes first.
// Starting at -0.0 leaves the first product unchanged, even a negative zero, which +0.0 would turn
// positive.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = -0.0f;
    for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
    return s;
}

float sum_squares(const std::vector<float>& a) { return dot(a, a); }

// Works on pairs at the same position; vectors of different lengths give NULL, not an error.
template <float (*Op)(float, float)>
ScalarValue elementwise(Args a) {
    const auto x = read_vector_arg(a, 0);
    const auto y = read_vector_arg(a, 1);
    if (!x || !y || x->size() != y->size()) return kNullVector;
    std::vector<float> out(x->size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = Op((*x)[k], (*y)[k]);
    return ScalarValue::vector(std::move(out));
}
float add(float x, float y) { return x + y; }
float sub(float x, float y) { return x - y; }

ScalarValue dot_fn(Args a) {
    const auto x = read_vector_arg(a, 0);
    const auto y = read_vector_arg(a, 1);
    if (!x || !y || x->size() != y->size()) return kNullFloat;
    return f64_of(dot(*x, *y));
}

ScalarValue norm_fn(Args a) {
    const auto x = read_vector_arg(a, 0);
    return x ? f64_of(std::sqrt(sum_squares(*x))) : kNullFloat;
}

ScalarValue normalize_fn(Args a) {
    auto x = read_vector_arg(a, 0);
    if (!x) return kNullVector;
    const float ss = sum_squares(*x);
    // Dividing by a zero norm would yield NaN, so such a vector is returned unchanged. An empty
    // one ends here too, since -0.0 compares equal to 0. Otherwise [3, 4] has the sum 25 and the
    // norm 5 and becomes [0.6, 0.8].
    if (ss == 0.0f) return ScalarValue::vector(std::move(*x));
    const float n = std::sqrt(ss);
    for (float& e : *x) e /= n;
    return ScalarValue::vector(std::move(*x));
}

ScalarValue scale_fn(Args a) {
    auto x = read_vector_arg(a, 0);
    // The size test has to precede the access to `a[1]`, which may not exist.
    if (!x || a.size() < 2 || a[1].is_null()) return kNullVector;
    float f = 0;
    switch (a[1].data_type()) {
        case DataType::Int64: f = static_cast<float>(a[1].as_i64()); break;
        case DataType::Float32:
        case DataType::Float64: f = static_cast<float>(a[1].as_f64()); break;
        default: return kNullVector;
    }
    for (float& e : *x) e *= f;
    return ScalarValue::vector(std::move(*x));
}

// For [1, 2] and [4, 6], l2 gives 5, manhattan 7 and dot -16. The metric falls back to l2 when the
// third argument is missing, NULL or not text.
ScalarValue distance_fn(Args a) {
    const auto x = read_vector_arg(a, 0);
    const auto y = read_vector_arg(a, 1);
    std::string metric = "l2";
    if (a.size() >= 3 && !a[2].is_null() && a[2].data_type() == DataType::VarChar) {
        metric.clear();
        case_map::append_lower(metric, a[2].as_string());
    }
    // Comes before the metric is examined, so an unknown metric throws only when both vectors are
    // usable and equally long.
    if (!x || !y || x->size() != y->size()) return kNullFloat;
    const std::size_t n = x->size();
    if (metric == "l2" || metric == "euclidean") {
        float s = -0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            const float d = (*x)[k] - (*y)[k];
            s += d * d;
        }
        return f64_of(std::sqrt(s));
    }
    // Negated so that, as with the other metrics, a smaller value means a closer match.
    if (metric == "dot") return f64_of(-dot(*x, *y));
    if (metric == "cosine") {
        const float na = sum_squares(*x);
        const float nb = sum_squares(*y);
        // A zero vector has no direction, and the division below would yield NaN; 1 is the value
        // of perpendicular vectors.
        if (na == 0.0f || nb == 0.0f) return f64_of(1.0f);
        // Apart from rounding, the result runs from 0 for the same direction to 2 for opposite
        // ones.
        return f64_of(1.0f - dot(*x, *y) / (std::sqrt(nb) * std::sqrt(na)));
    }
    if (metric == "manhattan") {
        float s = -0.0f;
        for (std::size_t k = 0; k < n; ++k) s += std::fabs((*x)[k] - (*y)[k]);
        return f64_of(s);
    }
    throw DbError::sql(fmt::format("unknown distance metric '{}'", metric));
}

const FunctionEntry kEntries[] = {
    {"vector_distance", distance_fn},
    {"vector_norm", norm_fn},
    {"vector_normalize", normalize_fn},
    {"vector_add", elementwise<add>},
    {"vector_sub", elementwise<sub>},
    {"vector_scale", scale_fn},
    {"vector_dot", dot_fn},
};

}  // namespace

}  // namespace korvel::sql::execution::functions::vector

namespace korvel::sql::execution::functions {
std::span<const FunctionEntry> vector_functions() { return vector::kEntries; }
}  // namespace korvel::sql::execution::functions
