#pragma once
// Join kinds and aggregate functions of the syntax tree. Their text forms are part of stored baseline
// fingerprints (through EXPLAIN's plan shape), so the names must never change.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace korvel::sql::parser {

enum class JoinType : std::uint8_t { Inner, Left, Right, Full, Cross, Semi, Anti, Asof, LeftAsof };

enum class AggFunc : std::uint8_t { Count, Sum, Avg, Min, Max };

// The variant name: "Inner", ..., "LeftAsof".
constexpr std::string_view variant_name(JoinType t) {
    switch (t) {
        case JoinType::Inner: return "Inner";
        case JoinType::Left: return "Left";
        case JoinType::Right: return "Right";
        case JoinType::Full: return "Full";
        case JoinType::Cross: return "Cross";
        case JoinType::Semi: return "Semi";
        case JoinType::Anti: return "Anti";
        case JoinType::Asof: return "Asof";
        case JoinType::LeftAsof: return "LeftAsof";
    }
    return "";
}

// The variant name: "Count", "Sum", "Avg", "Min", "Max".
constexpr std::string_view variant_name(AggFunc f) {
    switch (f) {
        case AggFunc::Count: return "Count";
        case AggFunc::Sum: return "Sum";
        case AggFunc::Avg: return "Avg";
        case AggFunc::Min: return "Min";
        case AggFunc::Max: return "Max";
    }
    return "";
}

// The inverse of `variant_name`, exact and case-sensitive (used by the spill-state reader).
constexpr std::optional<AggFunc> agg_func_from_variant_name(std::string_view name) {
    for (AggFunc f : {AggFunc::Count, AggFunc::Sum, AggFunc::Avg, AggFunc::Min, AggFunc::Max}) {
        if (variant_name(f) == name) return f;
    }
    return std::nullopt;
}

}  // namespace korvel::sql::parser

template <>
struct fmt::formatter<korvel::sql::parser::JoinType> : fmt::formatter<std::string_view> {
    auto format(korvel::sql::parser::JoinType t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(variant_name(t), ctx);
    }
};

template <>
struct fmt::formatter<korvel::sql::parser::AggFunc> : fmt::formatter<std::string_view> {
    auto format(korvel::sql::parser::AggFunc f, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(variant_name(f), ctx);
    }
};
