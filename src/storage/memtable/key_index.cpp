/*
 * Finds the rows of a memtable whose key columns hold given values, through hash maps from encoded
 * key bytes to ascending row positions, one map per list of key columns. A lookup first brings the
 * memtable's cached index up to date, then probes it with keys encoded the same way. After a
 * deletion the positions are shifted in place, or the index is dropped and the next lookup builds
 * it anew. One mutex guards the cache and the indexes in it.
 */
#include "storage/memtable/key_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/siphash.h"
#include "platform/uuid.h"
#include "storage/index/codec.h"
#include "types/row_keys.h"
#include "types/value_order.h"

namespace korvel::storage::memtable {

namespace {

// Feeds type, null flag and payload to the hash; a NULL ends after its flag, having no payload to
// read. Lengths go before text, bytes and vector elements so that boundaries count: ("ab", "c")
// and ("a", "bc") feed different input.
void hash_value(common::siphash::SipHasher13& h, const types::ScalarValue& v) {
    h.write_u8(static_cast<std::uint8_t>(v.data_type()));
    h.write_u8(v.is_null() ? 0 : 1);
    if (v.is_null()) return;
    switch (v.data_type()) {
        case types::DataType::Float32:
        case types::DataType::Float64:
            // Floats are hashed by their key bits, not their raw ones, because values that
            // `key_equal` treats as equal, such as -0.0 and 0.0, must hash alike.
            h.write_u64(types::value_order::float_key_bits(v.as_f64()));
            break;
        case types::DataType::VarChar:
            h.write_u64(v.as_string().size());
            h.write(v.as_string().data(), v.as_string().size());
            break;
        case types::DataType::Blob:
            h.write_u64(v.as_bytes().size());
            h.write(v.as_bytes().data(), v.as_bytes().size());
            break;
        case types::DataType::Vector:
            h.write_u64(v.as_vector().size());
            for (float f : v.as_vector()) h.write_u64(types::value_order::float_key_bits(f));
            break;
        default:
            h.write_u64(v.as_u64());
            break;
    }
}

// Order counts: the same lists in another order are unequal and lead to a rebuild.
bool key_lists_equal(const std::vector<std::vector<std::uint64_t>>& a,
                     const std::vector<std::vector<std::uint64_t>>& b) {
    return a == b;
}

// Leaves one empty map per list, at the list's position, each with a newly seeded hasher. With
// `indexed_rows` at 0 the next `index_rows` call starts from the first row.
void reset_index(KeyIndex& index, std::vector<std::vector<std::uint64_t>> lists, std::uint64_t version) {
    index.maps.clear();
    index.maps.reserve(lists.size());
    for (std::size_t k = 0; k < lists.size(); ++k) index.maps.emplace_back(0, KeyBytesHash());
    index.key_lists = std::move(lists);
    index.built_version = version;
    index.indexed_rows = 0;
}

// Rows [from, to) into every map; rows whose key has a NULL, or names a missing column, are left out.
void index_rows(KeyIndex& index, const types::RecordBatch& batch, std::uint64_t from, std::uint64_t to) {
    const auto& columns = batch.columns();
    types::RowKeys keys;
    std::string key;
    std::vector<const types::ColumnArray*> key_columns;
    for (std::size_t i = 0; i < index.key_lists.size(); ++i) {
        const std::vector<std::uint64_t>& list = index.key_lists[i];
        // The skipped list keeps its empty map, so positions in `maps` and `key_lists` still match
        // and a probe of it finds nothing.
        if (std::any_of(list.begin(), list.end(), [&](std::uint64_t c) { return c >= columns.size(); })) continue;
        key_columns.clear();
        for (std::uint64_t c : list) key_columns.push_back(&columns[c]);
        keys.encode(key_columns, from, to, types::KeyFloats::Canonical);
        KeyRowsMap& map = index.maps[i];
        // A first build or a large append sizes the map once instead of rehashing it as it grows; small
        // appends leave the growth to the map.
        if (keys.size() > map.size()) map.reserve(map.size() + keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys.has_null(k)) continue;
            // One reused buffer: a key is copied only when it is new, and hashed once.
            key.assign(keys.key(k));
            // `k` counts from the start of the encoded range: with `from` 100, key 2 is row 102.
            // Ranges are indexed in rising order, which keeps each row list ascending.
            map.try_emplace(key).first->second.push_back(static_cast<std::uint32_t>(from + k));
        }
    }
}

// Splits the 16 bytes of a random UUID into the two 64-bit halves of a SipHash key.
void key_index_seed(std::uint64_t& k0, std::uint64_t& k1) {
    const platform::Uuid seed = platform::random_uuid();
    std::memcpy(&k0, seed.data(), 8);
    std::memcpy(&k1, seed.data() + 8, 8);
}

}  // namespace

// Separately constructed hashers have different seeds, so their hash values must not be compared
// or stored for use with another one.
KeyTupleHash::KeyTupleHash() { key_index_seed(k0_, k1_); }

KeyBytesHash::KeyBytesHash() { key_index_seed(k0_, k1_); }

std::size_t KeyBytesHash::operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(common::siphash::siphash13(key.data(), key.size(), k0_, k1_));
}

std::string key_bytes(const KeyTuple& key) {
    std::string out;
    storage::index::index_codec::append_key(out, key, types::KeyFloats::Canonical);
    return out;
}

bool KeyTupleEqual::operator()(const KeyTuple& a, const KeyTuple& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!types::value_order::key_equal(a[i], b[i])) return false;
    }
    return true;
}

std::size_t KeyTupleHash::operator()(const KeyTuple& key) const noexcept {
    common::siphash::SipHasher13 h(k0_, k1_);
    for (const types::ScalarValue& v : key) hash_value(h, v);
    return static_cast<std::size_t>(h.finish());
}

// `batch` must hold the memtable's rows in position order, as the index reads the keys from it.
// The result is ascending and without duplicates, whatever the order of the probes.
std::vector<std::uint32_t> MemtableStore::find_key_rows(const Memtable& m, const std::vector<KeyProbe>& probes,
                                                        const types::RecordBatch& batch) {
    std::vector<std::vector<std::uint64_t>> lists;
    lists.reserve(probes.size());
    for (const KeyProbe& p : probes) lists.push_back(p.key_columns);
    const std::uint64_t n = batch.num_rows();
    std::vector<std::uint32_t> found;

    std::unique_lock lock(key_index_mu_);
    const std::uint64_t version = m.batch_version();
    std::shared_ptr<MemtableKeyIndex>& slot = key_index_cache_[m.id()];
    auto index = std::dynamic_pointer_cast<KeyIndex>(slot);
    if (!index) {
        index = std::make_shared<KeyIndex>();
        index->memtable_id = m.id();
        reset_index(*index, lists, version);
        slot = index;
    } else if (!key_lists_equal(index->key_lists, lists) || index->built_version != version ||
               index->indexed_rows > n) {
        reset_index(*index, lists, version);
    }
    index_rows(*index, batch, index->indexed_rows, n);
    index->indexed_rows = n;

    for (const KeyProbe& p : probes) {
        // Two probes with the same column list both use the first matching map, which holds the
        // same rows as the second.
        auto at = std::find(index->key_lists.begin(), index->key_lists.end(), p.key_columns);
        if (at == index->key_lists.end()) continue;
        const KeyRowsMap& map = index->maps[static_cast<std::size_t>(at - index->key_lists.begin())];
        std::string bytes;
        for (const KeyTuple& key : p.key_values) {
            bytes.clear();
            // The float mode must be the one `index_rows` encodes with, or equal keys would give
            // different bytes and be missed.
            storage::index::index_codec::append_key(bytes, key, types::KeyFloats::Canonical);
            auto it = map.find(bytes);
            if (it != map.end()) found.insert(found.end(), it->second.begin(), it->second.end());
        }
    }
    // From here on just the local result is touched, so the sort runs outside the lock.
    lock.unlock();
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// Must run after the deletion has been applied to the memtable, since version and row count are
// checked against the state that follows it. `deleted` holds old positions, `old_rows` the count
// before.
void MemtableStore::remap_key_index(const Memtable& m, const std::vector<std::uint32_t>& deleted,
                                    std::uint64_t old_rows) {
    std::unique_lock lock(key_index_mu_);
    auto entry = key_index_cache_.find(m.id());
    if (entry == key_index_cache_.end()) return;
    auto index = std::dynamic_pointer_cast<KeyIndex>(entry->second);
    // The guard keeps the unsigned subtraction from wrapping.
    const std::uint64_t kept = old_rows >= deleted.size() ? old_rows - deleted.size() : 0;
    // Anything but exactly this one deletion since the build: the rows cannot be mapped, so rebuild later.
    // So too rows appended after the last lookup: the remap would count them as indexed.
    bool ordered = deleted.size() <= old_rows;
    // Positions must be strictly ascending and in range: the walk below follows them with one
    // cursor, and a duplicate would stall it.
    for (std::size_t k = 0; ordered && k < deleted.size(); ++k)
        ordered = deleted[k] < old_rows && (k == 0 || deleted[k - 1] < deleted[k]);
    if (!index || !ordered || index->built_version + 1 != m.batch_version() || m.row_count() != kept ||
        index->indexed_rows != old_rows) {
        key_index_cache_.erase(entry);
        return;
    }
    constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> moved(old_rows);
    std::size_t d = 0;
    // Each kept row moves down by the number of deleted rows before it. With 6 old rows and {1, 3}
    // deleted, rows 0, 2, 4, 5 become 0, 1, 2, 3.
    for (std::uint64_t p = 0; p < old_rows; ++p) {
        if (d < deleted.size() && deleted[d] == p) {
            moved[p] = kGone;
            ++d;
        } else {
            moved[p] = static_cast<std::uint32_t>(p - d);
        }
    }
    for (KeyRowsMap& map : index->maps) {
        for (auto it = map.begin(); it != map.end();) {
            std::vector<std::uint32_t>& rows = it->second;
            std::size_t out = 0;
            // Compacts the list in place: `out` never passes the element being read, and kept rows
            // stay in ascending order.
            for (std::uint32_t r : rows) {
                const std::uint32_t to = r < old_rows ? moved[r] : kGone;
                if (to != kGone) rows[out++] = to;
            }
            rows.resize(out);
            // A key without rows left is removed; `erase` returns the next entry, so the walk goes
            // on from there.
            it = rows.empty() ? map.erase(it) : std::next(it);
        }
    }
    // Now level with the memtable's version, so the next lookup keeps the maps and adds just the
    // rows from `kept` on.
    ++index->built_version;
    index->indexed_rows = kept;
}

}  // namespace korvel::storage::memtable
