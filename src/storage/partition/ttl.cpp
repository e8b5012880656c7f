/*
 * Turns a partition key into the end of its period by taking the start of the following period and
 * stepping back one microsecond. The key is trimmed, its length checked against the partition
 * type, and its fields cut from fixed positions: year, then month, then day. Each field is
 * range-checked before it reaches the calendar arithmetic, and any failure yields no value.
 */
#include "storage/partition/ttl.h"

#include "base/civil_date.h"

namespace korvel::storage::ttl {

namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

bool ttl_key_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An optional sign, then one or more digits and nothing else (fields are at most four bytes).
std::optional<std::int64_t> ttl_key_field(std::string_view s) {
    bool negative = false;
    // The sign takes up one of the field's characters: "+3" is month 3, while a lone "-" leaves no
    // digits and is refused.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::int64_t start_of_day_micros(std::int64_t year, std::int32_t month, std::int32_t day) {
    return base::civil::days_from_civil(year, month, day) * kMicrosPerDay;
}

}  // namespace

std::optional<std::int64_t> partition_key_to_date(catalog::schema::PartitionType type, std::string_view key) {
    using catalog::schema::PartitionType;
    while (!key.empty() && ttl_key_space(key.front())) key.remove_prefix(1);
    while (!key.empty() && ttl_key_space(key.back())) key.remove_suffix(1);
    std::size_t expected = 0;
    switch (type) {
        case PartitionType::Day: expected = 8; break;
        case PartitionType::Month: expected = 6; break;
        case PartitionType::Year: expected = 4; break;
        default: return std::nullopt;
    }
    // The exact length keeps the fixed substr positions below in range.
    if (key.size() != expected) return std::nullopt;
    const std::optional<std::int64_t> year = ttl_key_field(key.substr(0, 4));
    if (!year) return std::nullopt;
    // For "2023" this is the start of 2024-01-01 minus one microsecond.
    if (type == PartitionType::Year) return start_of_day_micros(*year + 1, 1, 1) - 1;
    const std::optional<std::int64_t> month = ttl_key_field(key.substr(4, 2));
    if (!month || *month < 1 || *month > 12) return std::nullopt;
    const auto m = static_cast<std::int32_t>(*month);
    if (type == PartitionType::Month) {
        // December has no month 13, so "202312" counts back from 2024-01-01, while "202404" counts
        // back from 2024-05-01.
        return (m == 12 ? start_of_day_micros(*year + 1, 1, 1) : start_of_day_micros(*year, m + 1, 1)) - 1;
    }
    const std::optional<std::int64_t> day = ttl_key_field(key.substr(6, 2));
    // The limit depends on the month: "20230431" is refused because April has 30 days.
    if (!day || *day < 1 || *day > base::civil::days_in_month(*year, m)) return std::nullopt;
    // The day after: the day number's successor covers month and year ends alike.
    return (base::civil::days_from_civil(*year, m, static_cast<std::int32_t>(*day)) + 1) * kMicrosPerDay - 1;
}

}  // namespace korvel::storage::ttl
