#include "sql/execution/engine/bulk/bulk_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "storage/index/codec.h"
#include "storage/index/index_manager.h"
#include "storage/index/state_ops.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::engine::bulk {

namespace {

using storage::index::EncodedKey;
using storage::index::KeyTuple;
// Encoded keys in ascending byte order, each once: a million keys sort faster than they hash into nodes.
struct KeySet {
    std::vector<EncodedKey> sorted;
    bool contains(const EncodedKey& k) const { return std::binary_search(sorted.begin(), sorted.end(), k); }
};

bool deleted_in_bitmap(const std::vector<std::uint8_t>& bitmap, std::uint64_t row) {
    const std::uint64_t byte = row / 8;
    return byte < bitmap.size() && (bitmap[static_cast<std::size_t>(byte)] & (1u << (row % 8))) != 0;
}

// Whether a live row of the table's segments holds one of `keys`, read from the key columns themselves. A
// segment without one of the columns holds NULL there, which matches no key.
bool segments_hold_key(storage::index::IndexManager& indexes, std::string_view database,
                       std::string_view table, const std::vector<std::string>& columns, const KeySet& keys) {
    storage::segment_manager::SegmentManager& segments = indexes.segment_manager();
    const std::filesystem::path dir = indexes.base_dir() / std::string(database) / std::string(table);
    if (!indexes.files().exists(dir)) return false;
    for (const std::filesystem::path& seg : storage::segment::snapshot::list_segments(segments.ctx(), dir)) {
        const auto reader = segments.cached_segment_reader(seg);
        std::vector<std::size_t> positions;
        for (const std::string& c : columns) {
            const std::optional<std::size_t> at = types::Schema::column_index(reader->columns(), c);
            if (!at) break;
            positions.push_back(*at);
        }
        if (positions.size() != columns.size()) continue;
        const std::vector<std::uint8_t>& bitmap = reader->delete_bitmap();
        const auto& starts = reader->row_group_starts();
        for (std::size_t g = 0; g < reader->row_group_count(); ++g) {
            const types::RecordBatch batch = reader->read_row_group(g, positions, false, false);
            for (std::size_t r = 0; r < batch.num_rows(); ++r) {
                if (deleted_in_bitmap(bitmap, starts[g] + r)) continue;
                const std::optional<KeyTuple> key = storage::index::state_ops::row_key_tuple(batch, r);
                if (key && keys.contains(storage::index::index_codec::encode_key(*key))) return true;
            }
        }
    }
    return false;
}

// The index's answer when it has one, caught up with the table first when it is behind; else the segments'.
bool table_holds_key(storage::index::IndexManager& indexes, std::string_view database, std::string_view table,
                     std::string_view index, const std::vector<std::string>& columns,
                     const std::vector<KeyTuple>& tuples, const KeySet& keys) {
    if (std::optional<bool> held = indexes.check_bulk_keys_current(database, table, index, tuples))
        return *held;
    if (std::optional<bool> held = indexes.check_bulk_keys(database, table, index, tuples)) return *held;
    return segments_hold_key(indexes, database, table, columns, keys);
}

[[noreturn]] void duplicate_primary_key(std::string_view table) {
    throw DbError::sql(fmt::format("duplicate primary key for table '{}'", table));
}

[[noreturn]] void duplicate_unique_key(std::string_view index, std::string_view table, const KeyTuple& key,
                                       UniqueKeyText text) {
    if (text == UniqueKeyText::Plain) {
        throw DbError::sql(fmt::format("duplicate unique key '{}' for table '{}'", index, table));
    }
    std::string values;
    for (const types::ScalarValue& v : key) {
        if (!values.empty()) values += ", ";
        values += v.to_text().value_or("NULL");
    }
    throw DbError::sql(fmt::format("duplicate unique key '{}' for table '{}': ({})", index, table, values));
}

// The new rows' key tuples over `columns`, rows with a NULL in the key left out (after `on_null`), and their
// encoded keys in `encoded`; a key that repeats goes to `on_repeat` with its values.
template <class OnNull, class OnRepeat>
std::vector<KeyTuple> collect_keys(std::uint64_t rows, const std::vector<const types::ColumnArray*>& columns,
                                   KeySet& encoded, OnNull&& on_null, OnRepeat&& on_repeat) {
    std::vector<KeyTuple> tuples;
    tuples.reserve(static_cast<std::size_t>(rows));
    encoded.sorted.reserve(static_cast<std::size_t>(rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
        KeyTuple key;
        key.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i]->is_null(r)) {
                on_null(i);
                key.clear();
                break;
            }
            key.push_back(columns[i]->scalar(r));
        }
        if (key.empty()) continue;
        encoded.sorted.push_back(storage::index::index_codec::encode_key(key));
        tuples.push_back(std::move(key));
    }
    std::sort(encoded.sorted.begin(), encoded.sorted.end());
    const auto repeat = std::adjacent_find(encoded.sorted.begin(), encoded.sorted.end());
    if (repeat != encoded.sorted.end()) on_repeat(storage::index::index_codec::decode_key(*repeat));
    return tuples;
}

}  // namespace

bool has_keys(const storage::catalog::schema::TableMeta& meta) {
    return !meta.unique_indexes.empty() ||
           std::any_of(meta.columns.begin(), meta.columns.end(),
                       [](const types::ColumnDef& c) { return c.primary_key; });
}

BulkKeys validate_bulk_keys(storage::index::IndexManager& indexes, std::string_view database,
                            const storage::catalog::schema::TableMeta& meta, std::uint64_t rows,
                            const KeyColumnSource& column, UniqueKeyText text) {
    BulkKeys out;
    std::vector<const types::ColumnArray*> columns;
    std::vector<std::string> names;
    for (std::size_t p = 0; p < meta.columns.size(); ++p) {
        if (!meta.columns[p].primary_key) continue;
        columns.push_back(&column(p));
        names.push_back(meta.columns[p].name);
    }
    if (!columns.empty()) {
        KeySet encoded;
        out.primary_keys = collect_keys(
            rows, columns, encoded,
            [&](std::size_t i) {
                throw DbError::sql(fmt::format("primary key column '{}' cannot be NULL", names[i]));
            },
            [&](const KeyTuple&) { duplicate_primary_key(meta.name); });
        const std::string_view pk_index = storage::index::index_manager::kPrimaryLocationIndex;
        if (indexes.find_pending_primary_keys(database, meta.name, out.primary_keys).value_or(false) ||
            table_holds_key(indexes, database, meta.name, pk_index, names, out.primary_keys, encoded)) {
            duplicate_primary_key(meta.name);
        }
    }

    for (const storage::catalog::schema::UniqueIndexMeta& u : meta.unique_indexes) {
        columns.clear();
        names.clear();
        for (const std::string& c : u.columns) {
            const std::optional<std::size_t> at = types::Schema::column_index(meta.columns, c);
            if (!at) throw DbError::sql(fmt::format("unique index column '{}' not found", c));
            columns.push_back(&column(*at));
            names.push_back(meta.columns[*at].name);
        }
        KeySet encoded;
        const std::vector<KeyTuple> tuples = collect_keys(
            rows, columns, encoded, [](std::size_t) {},
            [&](const KeyTuple& key) { duplicate_unique_key(u.name, meta.name, key, text); });
        if (!tuples.empty() &&
            table_holds_key(indexes, database, meta.name, u.name, names, tuples, encoded)) {
            // The first key the table holds, for the message; the whole set answered yes.
            for (const KeyTuple& key : tuples) {
                const KeySet one{{storage::index::index_codec::encode_key(key)}};
                if (table_holds_key(indexes, database, meta.name, u.name, names, {key}, one)) {
                    duplicate_unique_key(u.name, meta.name, key, text);
                }
            }
            duplicate_unique_key(u.name, meta.name, tuples.front(), text);
        }
        out.unique_indexes.push_back(u.name);
    }
    return out;
}

}  // namespace korvel::sql::execution::engine::bulk
