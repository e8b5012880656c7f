#include "protocol/reliable_payload.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "protocol/message_type.h"
#include "protocol/wire_bytes.h"
#include "types/bitmap.h"
#include "types/column_array.h"

namespace korvel::protocol::reliable_payload {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxName = std::numeric_limits<std::uint16_t>::max();

struct U64Read {
    std::uint64_t value = 0;
    Bytes rest;
};

U64Read reliable_read_u64(Bytes bytes) {
    if (bytes.size() < 8) throw DbError::protocol("insufficient data for u64 field");
    return {wire::load_le(bytes.data(), 8), bytes.subspan(8)};
}

// Database and table open all three requests.
struct TableNames {
    std::string database;
    std::string table;
    Bytes rest;
};

TableNames reliable_read_table(Bytes payload) {
    OwnedStringRead db = read_owned_string(payload);
    OwnedStringRead table = read_owned_string(db.rest);
    return {std::move(db.value), std::move(table.value), table.rest};
}

void reliable_put_name(std::vector<std::uint8_t>& out, std::string_view name, std::string_view what) {
    if (name.size() > kMaxName) {
        throw DbError::protocol(
            fmt::format("{} of {} bytes exceeds the bulk name limit of {}", what, name.size(), kMaxName));
    }
    const std::uint16_t len = static_cast<std::uint16_t>(name.size());
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.insert(out.end(), name.begin(), name.end());
}

// A negative value is as far outside a byte as one above 255: refused the same way rather than wrapped.
std::uint8_t reliable_meta_byte(std::string_view column, std::string_view what, std::int32_t value) {
    if (value < 0 || value > 255) {
        throw DbError::protocol(
            fmt::format("column '{}' {} {} exceeds u8 bulk metadata range", column, what, value));
    }
    return static_cast<std::uint8_t>(value);
}

// What the columns will take, so the output grows once: fixed widths exactly, variable ones from their
// stored bytes (views are sized by their row count alone and may grow the buffer once more).
std::size_t reliable_bulk_estimate(std::string_view name, const types::RecordBatch& batch) {
    const std::size_t rows = batch.num_rows();
    const std::size_t bitmap = 8 * ((rows + 63) / 64);
    std::size_t total = 10 + name.size();
    const auto& defs = batch.schema().columns;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        total += 2 + defs[i].name.size() + 11 + bitmap;
        const types::ColumnArray& col = batch.columns()[i];
        if (const std::size_t width = types::data_type_fixed_width(defs[i].data_type); width != 0) {
            total += rows * width;
        } else if (const auto* v = col.get_if<types::VarCharArray>()) {
            total += 4 * rows + v->data.bytes.size();
        } else if (const auto* b = col.get_if<types::BlobArray>()) {
            total += 4 * rows + b->data.bytes.size();
        } else if (const auto* e = col.get_if<types::VectorArray>()) {
            total += 4 * rows + 4 * e->elements.size();
        } else {
            total += 4 * rows;
        }
    }
    return total;
}

// The words that cover `rows`, bits past the last row cleared; none when no row is NULL. A bitmap shorter
// than its column leaves the uncovered rows not NULL, so its missing words are zero.
std::vector<std::uint64_t> reliable_null_words(const types::Bitmap& nulls, std::size_t rows) {
    const std::size_t count = (rows + 63) / 64;
    const auto& words = nulls.words();
    const std::size_t covered = std::min({count, words.size(), (nulls.len() + 63) / 64});
    bool any = false;
    for (std::size_t w = 0; w < covered && !any; ++w) any = words[w] != 0;
    if (!any) return {};
    std::vector<std::uint64_t> out(count, 0);
    std::copy_n(words.begin(), covered, out.begin());
    const std::size_t limit = std::min(rows, nulls.len());
    if (limit % 64 != 0) out[limit / 64] &= (std::uint64_t{1} << (limit % 64)) - 1;
    for (std::size_t w = (limit + 63) / 64; w < count; ++w) out[w] = 0;
    if (std::all_of(out.begin(), out.end(), [](std::uint64_t w) { return w == 0; })) return {};
    return out;
}

// The raw values give each VECTOR row its element count; the bulk form, as every BULK_INSERT reader
// takes it, prefixes the row's byte length. Rewritten in place over the rows just written.
void reliable_vector_byte_lengths(std::vector<std::uint8_t>& out, std::size_t at, std::size_t rows,
                                  std::string_view column) {
    for (std::size_t row = 0; row < rows; ++row) {
        if (out.size() - at < 4)
            throw InternalFault(fmt::format("column '{}' vector row {} is cut", column, row));
        const std::uint64_t elements = wire::load_u32(out.data() + at);
        const std::uint64_t bytes = 4 * elements;
        if (bytes > kMaxU32) {
            throw DbError::protocol(fmt::format(
                "column '{}' vector of {} elements exceeds the bulk value limit", column, elements));
        }
        if (out.size() - at - 4 < bytes) {
            throw InternalFault(fmt::format("column '{}' vector row {} is cut", column, row));
        }
        wire::store_u32(out.data() + at, static_cast<std::uint32_t>(bytes));
        at += 4 + bytes;
    }
}

// The bulk batch of `batch` under `name`, appended to `out`.
void reliable_append_bulk_batch(std::vector<std::uint8_t>& out, std::string_view name,
                                const types::RecordBatch& batch) {
    const std::size_t rows = batch.num_rows();
    if (rows > kMaxU32) {
        throw DbError::protocol(fmt::format("bulk batch of {} rows exceeds max {}", rows, kMaxU32));
    }
    const auto& defs = batch.schema().columns;
    const auto& columns = batch.columns();
    if (columns.size() != defs.size()) {
        throw InternalFault(
            fmt::format("batch of {} columns for a schema of {}", columns.size(), defs.size()));
    }

    reliable_put_name(out, name, "bulk batch name");
    wire::put_u32(out, static_cast<std::uint32_t>(rows));
    wire::put_u32(out, static_cast<std::uint32_t>(defs.size()));

    for (std::size_t i = 0; i < defs.size(); ++i) {
        const types::ColumnDef& def = defs[i];
        const types::ColumnArray& col = columns[i];
        reliable_put_name(out, def.name, "column name");
        out.push_back(types::data_type_tag(def.data_type));
        const std::uint8_t scale = reliable_meta_byte(def.name, "scale", def.scale);
        const std::uint8_t precision = reliable_meta_byte(def.name, "precision", def.precision);
        out.push_back(scale);
        out.push_back(precision);
        wire::put_u32(out, static_cast<std::uint32_t>(rows));

        const std::vector<std::uint64_t> nulls = reliable_null_words(col.null_bitmap(), rows);
        wire::put_u32(out, static_cast<std::uint32_t>(8 * nulls.size()));
        const std::size_t values_at = out.size();
        col.write_raw_values(out);
        // The reader takes exactly rows x width for a fixed-width column: anything else would shift every
        // later field.
        if (const std::size_t width = types::data_type_fixed_width(def.data_type);
            width != 0 && out.size() - values_at != rows * width) {
            throw InternalFault(fmt::format("column '{}' wrote {} value bytes for {} rows of width {}",
                                            def.name, out.size() - values_at, rows, width));
        }
        if (def.data_type == types::DataType::Vector)
            reliable_vector_byte_lengths(out, values_at, rows, def.name);
        if (!nulls.empty()) {
            const std::size_t at = out.size();
            out.resize(at + 8 * nulls.size());
            for (std::size_t w = 0; w < nulls.size(); ++w) wire::store_u64(out.data() + at + 8 * w, nulls[w]);
        }
    }
}

}  // namespace

U32Read read_u32_field(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) throw DbError::protocol("insufficient data for u32 field");
    return {wire::load_u32(bytes.data()), bytes.subspan(4)};
}

OwnedStringRead read_owned_string(std::span<const std::uint8_t> bytes) {
    const codec::StringRead read = codec::read_string(bytes);
    return {std::string(read.value), read.rest};
}

ReliableSubscribeRequest decode_reliable_subscribe(std::span<const std::uint8_t> payload) {
    TableNames names = reliable_read_table(payload);
    Bytes rest = names.rest;
    if (rest.empty()) throw DbError::protocol("unexpected end of payload");
    if (rest.size() < 9) throw DbError::protocol("insufficient data for u64 field");

    ReliableSubscribeRequest request;
    request.db = std::move(names.database);
    request.table = std::move(names.table);
    request.from_sequence = rest[0] == 1;
    const U64Read sequence = reliable_read_u64(rest.subspan(1));
    request.sequence = sequence.value;
    OwnedStringRead bookmark = read_owned_string(sequence.rest);
    if (!bookmark.value.empty()) request.name = std::move(bookmark.value);
    rest = bookmark.rest;

    if (!rest.empty()) {
        const bool filtered = rest[0] == 1;
        rest = rest.subspan(1);
        if (filtered) {
            OwnedStringRead column = read_owned_string(rest);
            const U32Read count = read_u32_field(column.rest);
            rest = count.rest;
            // The count alone reserves nothing: each value is read before it takes room.
            storage::pubsub::FilterValues values;
            for (std::uint32_t i = 0; i < count.value; ++i) {
                OwnedStringRead value = read_owned_string(rest);
                values.insert(std::move(value.value));
                rest = value.rest;
            }
            request.filter_column = std::move(column.value);
            request.filter_values = std::move(values);
        }
    }
    if (!rest.empty()) throw DbError::protocol("trailing bytes in SUBSCRIBE payload");
    return request;
}

ReliableAckRequest decode_reliable_ack(std::span<const std::uint8_t> payload) {
    TableNames names = reliable_read_table(payload);
    if (names.rest.size() < 16) throw DbError::protocol("insufficient data for u64 field");
    const U64Read sub_id = reliable_read_u64(names.rest);
    const U64Read sequence = reliable_read_u64(sub_id.rest);
    return {std::move(names.database), std::move(names.table), sub_id.value, sequence.value};
}

ReliableUnsubscribeRequest decode_reliable_unsubscribe(std::span<const std::uint8_t> payload) {
    TableNames names = reliable_read_table(payload);
    const U64Read sub_id = reliable_read_u64(names.rest);
    return {std::move(names.database), std::move(names.table), sub_id.value};
}

std::vector<std::uint8_t> encode_reliable_subscribed(const ReliableSubscribed& subscribed) {
    std::vector<std::uint8_t> out;
    out.reserve(32);
    wire::put_u64(out, subscribed.sub_id);
    wire::put_u64(out, subscribed.stream_epoch);
    wire::put_u64(out, subscribed.granted_from);
    wire::put_u64(out, subscribed.floor);
    return out;
}

std::vector<std::uint8_t> encode_sequence_gap(std::uint64_t sub_id, std::uint8_t code, std::uint64_t floor,
                                              std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(21 + text.size());
    wire::put_u64(out, sub_id);
    out.push_back(code);
    wire::put_u64(out, floor);
    wire::put_string(out, text);
    return out;
}

Frame encode_reliable_delivery(storage::pubsub::ReliablePush delivery) {
    if (auto* gap = std::get_if<storage::pubsub::Gap>(&delivery)) {
        return {codec::message_type::SEQUENCE_GAP,
                encode_sequence_gap(gap->subscription_id, kGapCode, gap->floor, kGapText)};
    }
    auto& change = std::get<storage::pubsub::ChangeBatch>(delivery);
    if (change.batches.size() > kMaxU32) {
        throw DbError::protocol(
            fmt::format("change batch of {} batches exceeds max {}", change.batches.size(), kMaxU32));
    }
    std::size_t estimate = 28;
    for (const storage::pubsub::BatchPtr& batch : change.batches) {
        if (!batch) throw InternalFault("change batch holds an empty batch pointer");
        estimate += 4 + reliable_bulk_estimate(change.table, *batch);
    }
    std::vector<std::uint8_t> out;
    out.reserve(estimate);
    wire::put_u64(out, change.subscription_id);
    wire::put_u64(out, change.first_seq);
    wire::put_u64(out, change.last_seq);
    wire::put_u32(out, static_cast<std::uint32_t>(change.batches.size()));
    // Each batch is written in place behind its length, filled in once the batch is there.
    for (const storage::pubsub::BatchPtr& batch : change.batches) {
        const std::size_t length_at = out.size();
        wire::put_u32(out, 0);
        reliable_append_bulk_batch(out, change.table, *batch);
        const std::size_t length = out.size() - length_at - 4;
        if (length > kMaxU32) {
            throw DbError::protocol(fmt::format("bulk batch of {} bytes exceeds max {}", length, kMaxU32));
        }
        wire::store_u32(out.data() + length_at, static_cast<std::uint32_t>(length));
    }
    return {codec::message_type::CHANGE_BATCH, std::move(out)};
}

std::vector<std::uint8_t> encode_bulk_batch(std::string_view name, const types::RecordBatch& batch) {
    std::vector<std::uint8_t> out;
    out.reserve(reliable_bulk_estimate(name, batch));
    reliable_append_bulk_batch(out, name, batch);
    return out;
}


}  // namespace korvel::protocol::reliable_payload
