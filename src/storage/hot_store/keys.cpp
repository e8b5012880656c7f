#include "storage/hot_store/keys.h"

#include "common/siphash.h"
#include "base/ascii.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::storage::hot_store {

namespace {

constexpr std::uint32_t kNullId = 0xFFFFFFFFu;
constexpr std::size_t kWorkRoom = 256;

// SipHash-1-3 over whole 64-bit words: a key is hashed as (tag, payload), a pair as both keys. `Null` keys
// carry payload 0, so equal keys feed equal words.
template <std::size_t N>
std::uint64_t hk_sip_words(const std::uint64_t (&w)[N], std::uint64_t k0, std::uint64_t k1) {
    return common::siphash::siphash13(w, 8 * N, k0, k1);
}

std::uint64_t hk_payload(const HotKey& k) { return k.tag == HotKey::Tag::Null ? 0 : k.payload; }

template <class A>
const auto& values_of(const types::ColumnArray& c) {
    return c.as<A>().values;
}

}  // namespace

HotKey HotKey::floating(double v) {
    if (v != v) return {Tag::Float, 0x7FF8000000000000ull};
    return {Tag::Float, std::bit_cast<std::uint64_t>(0.0 + v)};
}

std::optional<HotKey> HotKey::from_scalar(const types::ScalarValue& value, const StringPool& pool) {
    using types::DataType;
    const DataType t = value.data_type();
    if (t == DataType::Blob || t == DataType::Vector)
        throw DbError::internal("hot store: Blob/Vector are not supported as a cluster-key column");
    if (value.is_null()) return HotKey::null();
    switch (t) {
        case DataType::Bool: return HotKey::boolean(value.as_bool());
        case DataType::UInt64: return HotKey::unsigned_integer(value.as_u64());
        case DataType::Float32:
        case DataType::Float64: return HotKey::floating(value.as_f64());
        case DataType::VarChar: {
            std::optional<std::uint32_t> id = pool.lookup(value.as_string());
            if (!id) return std::nullopt;
            return HotKey::str(*id);
        }
        default: return HotKey::integer(value.as_i64());  // stored sign- or zero-extended
    }
}

std::size_t HotKeyHash::operator()(const HotKey& k) const noexcept {
    const std::uint64_t w[2] = {static_cast<std::uint64_t>(k.tag), hk_payload(k)};
    return static_cast<std::size_t>(hk_sip_words(w, k0_, k1_));
}

std::size_t HotKeyHash::operator()(const HotKeyPair& k) const noexcept {
    const std::uint64_t w[4] = {static_cast<std::uint64_t>(k.first.tag), hk_payload(k.first),
                                static_cast<std::uint64_t>(k.second.tag), hk_payload(k.second)};
    return static_cast<std::size_t>(hk_sip_words(w, k0_, k1_));
}

std::optional<std::size_t> hot_key_column(const catalog::schema::TableMeta& meta) {
    if (!meta.hot_time_column) return std::nullopt;
    std::string_view wanted;
    if (meta.hot_index_column) {
        wanted = *meta.hot_index_column;
    } else if (!meta.cluster_key.empty()) {
        wanted = meta.cluster_key.front();
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < meta.columns.size(); ++i) {
        if (!common::ascii_iequals(meta.columns[i].name, wanted)) continue;
        const types::DataType t = meta.columns[i].data_type;
        if (t == types::DataType::Blob || t == types::DataType::Vector) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

HotKeyColumn::HotKeyColumn(const types::ColumnArray& column, const HotKeyHash& hash)
    : column_(&column), type_(column.data_type()), memo_(0, hash.bytes_hash()) {}

HotKeyColumn HotKeyColumn::from_column(const types::ColumnArray& column, const HotKeyHash& hash) {
    const types::DataType t = column.data_type();
    if (column.is_view() || t == types::DataType::Blob || t == types::DataType::Vector) {
        throw DbError::internal(fmt::format("hot store: column type {} is not supported as a cluster-key column",
                                            types::data_type_sql_name(t)));
    }
    HotKeyColumn out(column, hash);
    if (t == types::DataType::VarChar) {
        out.varchar_ = &column.as<types::VarCharArray>();
        out.memo_.reserve(kWorkRoom);
    }
    return out;
}

HotKey HotKeyColumn::key_at(std::size_t row, StringPool& pool) {
    using namespace types;
    const Bitmap& nulls = column_->null_bitmap();
    if (row < nulls.len() && nulls.is_set(row)) return HotKey::null();
    switch (type_) {
        case DataType::Bool: return HotKey::boolean(values_of<BoolArray>(*column_)[row]);
        case DataType::Int8: return HotKey::integer(values_of<Int8Array>(*column_)[row]);
        case DataType::Int16: return HotKey::integer(values_of<Int16Array>(*column_)[row]);
        case DataType::Int32: return HotKey::integer(values_of<Int32Array>(*column_)[row]);
        case DataType::Int64: return HotKey::integer(values_of<Int64Array>(*column_)[row]);
        case DataType::UInt8: return HotKey::integer(values_of<UInt8Array>(*column_)[row]);
        case DataType::UInt16: return HotKey::integer(values_of<UInt16Array>(*column_)[row]);
        case DataType::UInt32: return HotKey::integer(values_of<UInt32Array>(*column_)[row]);
        case DataType::UInt64: return HotKey::unsigned_integer(values_of<UInt64Array>(*column_)[row]);
        case DataType::Float32: return HotKey::floating(static_cast<double>(values_of<Float32Array>(*column_)[row]));
        case DataType::Float64: return HotKey::floating(values_of<Float64Array>(*column_)[row]);
        case DataType::Decimal: return HotKey::integer(values_of<DecimalArray>(*column_)[row]);
        case DataType::Date: return HotKey::integer(values_of<DateArray>(*column_)[row]);
        case DataType::Time: return HotKey::integer(values_of<TimeArray>(*column_)[row]);
        case DataType::Timestamp: return HotKey::integer(values_of<TimestampArray>(*column_)[row]);
        case DataType::Interval: return HotKey::integer(values_of<IntervalArray>(*column_)[row]);
        case DataType::VarChar: {
            const std::string_view bytes = varchar_->data.string_at(row);
            if (!memo_.empty()) {
                auto it = memo_.find(bytes);
                if (it != memo_.end()) return it->second;
            }
            const HotKey key = HotKey::str(pool.intern(bytes));
            memo_.emplace(bytes, key);
            return key;
        }
        default: break;
    }
    throw InternalFault("hot key accessor over an unsupported column");
}

KeyIndexer::KeyIndexer(const HotKeyHash&) {}

KeyIndexer KeyIndexer::create(const types::ColumnArray& key_column, const types::ColumnArray* partition_column,
                              const HotKeyHash& hash) {
    KeyIndexer out(hash);
    if (!partition_column && key_column.is<types::VarCharArray>()) {
        out.varchar_ = &key_column.as<types::VarCharArray>();
        out.pairs_.reserve(key_column.len());
        return out;
    }
    out.key_.emplace(HotKeyColumn::from_column(key_column, hash));
    if (partition_column) out.partition_.emplace(HotKeyColumn::from_column(*partition_column, hash));
    return out;
}

void KeyIndexer::index_batch_rows(StringPool& pool, KeyRows& key_rows, KeyPartitionRows* key_partition_rows,
                                  std::size_t start, std::size_t end, std::uint32_t first_offset) {
    if (varchar_) {
        pairs_.clear();
        const types::Bitmap& nulls = varchar_->nulls;
        for (std::size_t r = start; r < end; ++r) {
            const bool is_null = r < nulls.len() && nulls.is_set(r);
            const std::uint32_t id = is_null ? kNullId : pool.intern(varchar_->data.string_at(r));
            pairs_.emplace_back(id, first_offset + static_cast<std::uint32_t>(r - start));
        }
        std::sort(pairs_.begin(), pairs_.end());
        for (std::size_t i = 0; i < pairs_.size();) {
            const std::uint32_t id = pairs_[i].first;
            std::vector<std::uint32_t>& dest = key_rows[id == kNullId ? HotKey::null() : HotKey::str(id)];
            if (dest.capacity() == 0) dest.reserve(kHotRowListStart);
            for (; i < pairs_.size() && pairs_[i].first == id; ++i) dest.push_back(pairs_[i].second);
        }
        return;
    }
    // Each row goes straight into the chunk's lists: one map operation per row, where grouping the slice
    // first would add one per distinct key and the working lists' allocations (rows arrive in offset
    // order, so the lists stay ascending). Keys are hashed a block ahead and their slots and entries
    // prefetched, so the probes of a block overlap their cache misses instead of taking them in turn.
    constexpr std::size_t kBlock = 16;
    constexpr std::size_t kEntryAhead = 4;
    HotKey keys[kBlock];
    HotKey parts[kBlock];
    std::uint32_t hashes[kBlock];
    std::uint32_t pair_hashes[kBlock];
    const bool pairs = partition_ && key_partition_rows;
    for (std::size_t b = start; b < end; b += kBlock) {
        const std::size_t m = std::min(kBlock, end - b);
        for (std::size_t j = 0; j < m; ++j) {
            keys[j] = key_->key_at(b + j, pool);
            hashes[j] = key_rows.hash_of(keys[j]);
            key_rows.prefetch_slot(hashes[j]);
            if (partition_) {
                parts[j] = partition_->key_at(b + j, pool);
                if (pairs) {
                    pair_hashes[j] = key_partition_rows->hash_of(HotKeyPair{keys[j], parts[j]});
                    key_partition_rows->prefetch_slot(pair_hashes[j]);
                }
            }
        }
        for (std::size_t j = 0; j < std::min(kEntryAhead, m); ++j) key_rows.prefetch_entry(hashes[j]);
        for (std::size_t j = 0; j < m; ++j) {
            if (j + kEntryAhead < m) key_rows.prefetch_entry(hashes[j + kEntryAhead]);
            const std::uint32_t o = first_offset + static_cast<std::uint32_t>(b + j - start);
            hot_row_list_push(key_rows.entry_hashed(keys[j], hashes[j]), o);
            if (pairs) {
                hot_row_list_push(key_partition_rows->entry_hashed(HotKeyPair{keys[j], parts[j]}, pair_hashes[j]), o);
            }
        }
    }
}

void collect_pool_ids(const KeyRows& key_rows, const KeyPartitionRows* key_partition_rows,
                      std::unordered_set<std::uint32_t>& ids) {
    for (const auto& [key, rows] : key_rows) {
        if (key.tag == HotKey::Tag::Str) ids.insert(static_cast<std::uint32_t>(key.payload));
    }
    if (!key_partition_rows) return;
    for (const auto& [pair, rows] : *key_partition_rows) {
        if (pair.first.tag == HotKey::Tag::Str) ids.insert(static_cast<std::uint32_t>(pair.first.payload));
        if (pair.second.tag == HotKey::Tag::Str) ids.insert(static_cast<std::uint32_t>(pair.second.payload));
    }
}

}  // namespace korvel::storage::hot_store
