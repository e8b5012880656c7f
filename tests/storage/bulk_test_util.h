#pragma once
// Bulk payloads for the bulk tests: columns described by their values, encoded in the wire form the
// payload parser reads, or viewed directly as parsed columns.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/bulk_payload/bulk_payload.h"
#include "types/data_type.h"

namespace korvel::storage::bulk_test {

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

// One column: its values (fixed slots, or u32-length entries for the variable types, one per row also for
// NULL rows), the rows that are NULL, and its declared scale.
struct Column {
    std::string name;
    types::DataType type = types::DataType::Int64;
    Bytes values;
    std::vector<std::uint64_t> nulls;
    std::uint8_t scale = 0;

    // 8 * ceil(rows / 64) bytes, or none without NULLs.
    Bytes bitmap(std::uint64_t rows) const {
        if (nulls.empty()) return {};
        Bytes b(static_cast<std::size_t>((rows + 63) / 64 * 8), 0);
        for (std::uint64_t r : nulls) b[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
        return b;
    }
};

template <class T>
Column fixed(std::string name, types::DataType t, const std::vector<T>& values, std::vector<std::uint64_t> nulls = {}) {
    Column c{std::move(name), t, {}, std::move(nulls)};
    for (T v : values) put_le(c.values, v);
    return c;
}

inline Column variable(std::string name, types::DataType t, const std::vector<std::string>& values,
                       std::vector<std::uint64_t> nulls = {}) {
    Column c{std::move(name), t, {}, std::move(nulls)};
    for (const std::string& v : values) {
        put_u32(c.values, static_cast<std::uint32_t>(v.size()));
        c.values.insert(c.values.end(), v.begin(), v.end());
    }
    return c;
}

inline Bytes payload(const std::string& table, std::uint32_t rows, const std::vector<Column>& cols) {
    Bytes b = {static_cast<std::uint8_t>(table.size()), 0};
    b.insert(b.end(), table.begin(), table.end());
    put_u32(b, rows);
    put_u32(b, static_cast<std::uint32_t>(cols.size()));
    for (const Column& c : cols) {
        b.push_back(static_cast<std::uint8_t>(c.name.size()));
        b.push_back(0);
        b.insert(b.end(), c.name.begin(), c.name.end());
        b.push_back(types::data_type_tag(c.type));
        b.push_back(c.scale);
        b.push_back(18);  // precision
        put_u32(b, rows);
        const Bytes bm = c.bitmap(rows);
        put_u32(b, static_cast<std::uint32_t>(bm.size()));
        b.insert(b.end(), c.values.begin(), c.values.end());
        b.insert(b.end(), bm.begin(), bm.end());
    }
    return b;
}

}  // namespace korvel::storage::bulk_test
