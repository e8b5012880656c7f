// Columnar bulk payloads for the bulk benchmarks: the four-column rows (INT64 id, TIMESTAMP, FLOAT64,
// 20-byte VARCHAR) in the wire form the payload parser reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "types/data_type.h"

namespace korvel::bench::bulk_rows {

using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <class T>
void put_le(Bytes& b, T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
}
// A column's head without NULLs.
inline void put_column_head(Bytes& b, const std::string& name, types::DataType t, std::uint32_t rows) {
    b.push_back(static_cast<std::uint8_t>(name.size()));
    b.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(types::data_type_tag(t));
    b.push_back(0);
    b.push_back(18);
    put_u32(b, rows);
    put_u32(b, 0);
}

// `rows` rows of `table` (id, ts, x, s), ids from `first_id` on; the text is 20 random letters per row when
// `random_text`, else one of 5,000 values.
inline Bytes payload(const std::string& table, std::uint32_t rows, bool random_text = false,
                     std::int64_t first_id = 0) {
    Bytes b = {static_cast<std::uint8_t>(table.size()), 0};
    b.insert(b.end(), table.begin(), table.end());
    b.reserve(std::size_t{rows} * 48 + 256);
    put_u32(b, rows);
    put_u32(b, 4);
    put_column_head(b, "id", types::DataType::Int64, rows);
    for (std::uint32_t r = 0; r < rows; ++r) put_le<std::int64_t>(b, first_id + r);
    put_column_head(b, "ts", types::DataType::Timestamp, rows);
    for (std::uint32_t r = 0; r < rows; ++r)
        put_le<std::int64_t>(b, 1'700'000'000'000'000 + std::int64_t{r} * 1000);
    put_column_head(b, "x", types::DataType::Float64, rows);
    for (std::uint32_t r = 0; r < rows; ++r) put_le<double>(b, static_cast<double>(r % 1000) * 0.5);
    put_column_head(b, "s", types::DataType::VarChar, rows);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (std::uint32_t r = 0; r < rows; ++r) {
        char s[21];
        if (random_text) {
            for (int k = 0; k < 20; ++k) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                s[k] = static_cast<char>('a' + state % 26);
            }
        } else {
            std::snprintf(s, sizeof s, "value-%014u", r % 5000);
        }
        put_u32(b, 20);
        b.insert(b.end(), s, s + 20);
    }
    return b;
}

}  // namespace korvel::bench::bulk_rows
