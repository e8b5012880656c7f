#pragma once
// Pieces of the columnar bulk insert that stand apart from the engine: the payload's framing (a zstd frame
// inflated within a bound set by its own length), the table name it starts with, the largest explicit
// auto-increment value, and the small services the write road borrows until their own subsystems exist.
// Pure functions, any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "storage/bulk_payload/bulk_payload.h"
#include "storage/catalog/schema/database_catalog.h"

namespace korvel::sql::execution::engine::bulk {

// Crash points of a bulk insert: the table read and its rows sliced, nothing checked yet; between its
// segment write and its index refresh.
inline constexpr std::string_view kBeforeChecks = "bulk_insert.before_checks";
inline constexpr std::string_view kAfterSegmentWrite = "bulk_insert.after_segment_write";

// A bulk insert past the refusals that come before its payload is parsed (`Engine::check_bulk_insert`):
// the payload as the parser reads it, the table it names and a copy of its database's catalog. `plain`
// views `inflated` or the caller's payload, which must outlive it; move-only, since a copy would view the
// original's buffer.
struct CheckedBulkInsert {
    std::string database;
    bool bulk_import_mode = false;
    std::vector<std::uint8_t> inflated;
    std::span<const std::uint8_t> plain;
    std::string table_name;
    storage::catalog::schema::DatabaseCatalog catalog;
    std::chrono::steady_clock::time_point start;

    CheckedBulkInsert() = default;
    CheckedBulkInsert(CheckedBulkInsert&&) noexcept = default;
    CheckedBulkInsert& operator=(CheckedBulkInsert&&) noexcept = default;
    CheckedBulkInsert(const CheckedBulkInsert&) = delete;
    CheckedBulkInsert& operator=(const CheckedBulkInsert&) = delete;
};

// The most a compressed payload of `compressed` bytes may inflate to: 8 times its length plus 64 MiB,
// saturating, at most 2^63 - 1.
std::uint64_t inflate_limit(std::uint64_t compressed);

// The payload as the parser reads it: `payload` itself, or, when it begins with the zstd frame magic, the
// frame inflated into `inflated` within `inflate_limit` (`Protocol` "bulk payload zstd decompress failed:
// {}").
std::span<const std::uint8_t> plain_payload(std::span<const std::uint8_t> payload,
                                            std::vector<std::uint8_t>& inflated);

// The table name the payload begins with: `Protocol` "bulk payload too short", "bulk payload truncated",
// "invalid utf8: {}".
std::string_view payload_table_name(std::span<const std::uint8_t> payload);

// The largest explicit value of the column: signed integers and DECIMAL (unscaled) when not negative,
// unsigned ones as they are, compared as unsigned; none when no row gives one. A malformed column is the
// decoder's `Protocol` error.
std::optional<std::uint64_t> largest_explicit_value(const storage::bulk_payload::BulkColumn& column,
                                                    std::uint64_t rows);

// One "[insert-profile] stage=direct_bulk_{stage} rows={} elapsed_us={}" line on standard output while
// insert profiling is on.
void profile_stage(std::string_view stage, std::uint64_t rows, std::chrono::nanoseconds elapsed);

}  // namespace korvel::sql::execution::engine::bulk
