/*
 * Turns column values and readers' values into equality keys, hashes those keys, and links the
 * rows of an append to them in a chunk's maps. On the write side `KeyIndexer` drives the work: it
 * reads keys from the borrowed columns through `HotKeyColumn`, or takes pool ids straight from a
 * VARCHAR column, then links each row's chunk offset to its key's entry. On the read side
 * `from_scalar` builds the key to look up, so it must choose the same tag and payload as the
 * column code does for the same type. The scalar and the eight-lane hash paths must likewise agree
 * bit for bit.
 */
#include "storage/hot_store/keys.h"

#include "common/siphash.h"
#include "base/ascii.h"

#include <algorithm>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "base/error.h"

namespace korvel::storage::hot_store {

namespace {

// Stands for NULL among the ids that VARCHAR mode sorts. It is the largest 32-bit value, so NULL
// rows form the last run; the mode relies on the pool not giving this id to a string.
constexpr std::uint32_t kNullId = 0xFFFFFFFFu;
// A starting size for the memo of VARCHAR keys, not a limit: the map grows past it.
constexpr std::size_t kWorkRoom = 256;

// The initial state words of the SipHash definition, xored with k0, k1, k0, k1 in turn. A change
// to any of them breaks the equality with `siphash13`.
constexpr std::uint64_t kSipC0 = 0x736f6d6570736575ull;
constexpr std::uint64_t kSipC1 = 0x646f72616e646f6dull;
constexpr std::uint64_t kSipC2 = 0x6c7967656e657261ull;
constexpr std::uint64_t kSipC3 = 0x7465646279746573ull;

// Both hash paths read payloads through here, so a `Null` key feeds 0 whatever its field holds.
std::uint64_t hk_payload(const HotKey& k) { return k.tag == HotKey::Tag::Null ? 0 : k.payload; }

// Gives a reference into the column, without a copy. `A` must be the array type that matches the
// column's data type; callers pick it by switching on that type.
template <class A>
const auto& values_of(const types::ColumnArray& c) {
    return c.as<A>().values;
}

}  // namespace

HotKey HotKey::floating(double v) {
    // Only a NaN differs from itself. NaNs have many bit patterns and keys compare by payload, so
    // without this step two NaN rows could land under different keys.
    if (v != v) return {Tag::Float, 0x7FF8000000000000ull};
    // Adding 0.0 turns -0.0 (bits 0x8000000000000000) into 0.0 (bits 0) and leaves other values as
    // they are: 1.5 keeps 0x3FF8000000000000. The addition looks idle, but without it the two
    // zeros would be unequal keys.
    return {Tag::Float, std::bit_cast<std::uint64_t>(0.0 + v)};
}

// Tags must follow `key_at`: a value tagged differently from the column's keys would match
// nothing, since equality compares the tag as well as the payload.
std::optional<HotKey> HotKey::from_scalar(const types::ScalarValue& value, const StringPool& pool) {
    using types::DataType;
    const DataType t = value.data_type();
    // Tested before NULL, so a NULL of these types throws too.
    if (t == DataType::Blob || t == DataType::Vector)
        throw DbError::internal("hot store: Blob/Vector are not supported as a cluster-key column");
    if (value.is_null()) return HotKey::null();
    switch (t) {
        case DataType::Bool: return HotKey::boolean(value.as_bool());
        case DataType::UInt64: return HotKey::unsigned_integer(value.as_u64());
        // Both widths are keyed as doubles, just as `key_at` widens a Float32 before keying it.
        case DataType::Float32:
        case DataType::Float64: return HotKey::floating(value.as_f64());
        case DataType::VarChar: {
            std::optional<std::uint32_t> id = pool.lookup(value.as_string());
            // Without an id no `Str` key can be formed. The caller gets none, which is distinct
            // from the `Null` key returned for a NULL value.
            if (!id) return std::nullopt;
            return HotKey::str(*id);
        }
        // Takes the remaining integer widths, decimals and the date and time types. Unsigned types
        // below 64 bits are keyed as `Int` here and in `key_at`, so a UInt32 of 4294967295 is
        // `Int` 4294967295, while a UInt64 of the same value is a `UInt` key and unequal to it.
        default: return HotKey::integer(value.as_i64());  // stored sign- or zero-extended
    }
}

// SipHash-1-3 over whole 64-bit words, the same value `common::siphash::siphash13` gives for their bytes:
// the state after the first word (a tag) comes from the table, the remaining words and the finish are
// computed here. `Null` keys carry payload 0, so equal keys feed equal words.
HotKeyHash::HotKeyHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {
    // Fills columns 0 to 5 of the table. Columns 6 and 7 stay zero and only pad each row to the
    // eight words that one 512-bit load reads.
    for (std::size_t tag = 0; tag < kTags; ++tag) {
        std::uint64_t v[4] = {k0 ^ kSipC0, k1 ^ kSipC1, k0 ^ kSipC2, k1 ^ kSipC3};
        // The same three steps as `hk_absorb`, with the tag as the message word: xor into v3, one
        // round, xor into v0.
        v[3] ^= tag;
        common::siphash::sip_round(v[0], v[1], v[2], v[3]);
        v[0] ^= tag;
        // Stored by state word first, so that the eight-lane path can load one state word for all
        // tags at once.
        for (std::size_t w = 0; w < 4; ++w) after_tag_[w][tag] = v[w];
    }
}

namespace {

// Takes in one message word. The word goes into v3 before the round and into v0 after it; the
// single round here is the "1" of SipHash-1-3.
inline __attribute__((always_inline)) void hk_absorb(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                                                     std::uint64_t& v3, std::uint64_t m) {
    v3 ^= m;
    common::siphash::sip_round(v0, v1, v2, v3);
    v0 ^= m;
}

// Absorbs the closing word and runs the three final rounds. `bytes` is the length of the whole
// message, the tag word from the table included, and sits in the top byte; the lower bytes are
// zero because messages are whole words. For 16 bytes the closing word is 0x1000000000000000.
inline __attribute__((always_inline)) std::uint64_t hk_finish(std::uint64_t v0, std::uint64_t v1, std::uint64_t v2,
                                                              std::uint64_t v3, std::uint64_t bytes) {
    hk_absorb(v0, v1, v2, v3, bytes << 56);
    v2 ^= 0xff;
    common::siphash::sip_round(v0, v1, v2, v3);
    common::siphash::sip_round(v0, v1, v2, v3);
    common::siphash::sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::size_t HotKeyHash::operator()(const HotKey& k) const noexcept {
    // The remainder changes nothing for the six defined tags; it keeps the index inside the filled
    // columns.
    const std::size_t t = static_cast<std::size_t>(k.tag) % kTags;
    std::uint64_t v0 = after_tag_[0][t], v1 = after_tag_[1][t], v2 = after_tag_[2][t], v3 = after_tag_[3][t];
    hk_absorb(v0, v1, v2, v3, hk_payload(k));
    // 16 counts two words of 8 bytes, the tag that the table already absorbed and the payload.
    return static_cast<std::size_t>(hk_finish(v0, v1, v2, v3, 16));
}

#if defined(__x86_64__)
namespace {

// Compiled for 512-bit vectors whatever the build's target; called only where the processor has them.
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's intrinsics seed their unused operand from itself, which -Wuninitialized reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#define HK_WIDE __attribute__((always_inline)) inline

// Rotation counts and the order of steps must equal those of `sip_round`. One block of keys can be
// hashed partly here and partly by the scalar code, and a key needs the same hash from both.
HK_WIDE void hk_wide_round(__m512i& v0, __m512i& v1, __m512i& v2, __m512i& v3) {
    v0 = _mm512_add_epi64(v0, v1);
    v1 = _mm512_rol_epi64(v1, 13);
    v1 = _mm512_xor_si512(v1, v0);
    v0 = _mm512_rol_epi64(v0, 32);
    v2 = _mm512_add_epi64(v2, v3);
    v3 = _mm512_rol_epi64(v3, 16);
    v3 = _mm512_xor_si512(v3, v2);
    v0 = _mm512_add_epi64(v0, v3);
    v3 = _mm512_rol_epi64(v3, 21);
    v3 = _mm512_xor_si512(v3, v0);
    v2 = _mm512_add_epi64(v2, v1);
    v1 = _mm512_rol_epi64(v1, 17);
    v1 = _mm512_xor_si512(v1, v2);
    v2 = _mm512_rol_epi64(v2, 32);
}

HK_WIDE void hk_wide_absorb(__m512i& v0, __m512i& v1, __m512i& v2, __m512i& v3, __m512i m) {
    v3 = _mm512_xor_si512(v3, m);
    hk_wide_round(v0, v1, v2, v3);
    v0 = _mm512_xor_si512(v0, m);
}

#undef HK_WIDE

// Eight keys' hashes in the lanes of 512-bit vectors: the rounds of `sip_round`, lane by lane.
void hk_hash8(const std::uint64_t (&after_tag)[4][8], const std::uint64_t* tags, const std::uint64_t* payloads,
              std::uint32_t* out) {
    const __m512i t = _mm512_loadu_si512(tags);
    // Uses the tags as lane indices into a table row: with tags {2, 5, ...}, lane 0 receives
    // after_tag[0][2] and lane 1 after_tag[0][5]. The four permutes together set up the state
    // after the tag word for eight keys with differing tags.
    __m512i v0 = _mm512_permutexvar_epi64(t, _mm512_loadu_si512(after_tag[0]));
    __m512i v1 = _mm512_permutexvar_epi64(t, _mm512_loadu_si512(after_tag[1]));
    __m512i v2 = _mm512_permutexvar_epi64(t, _mm512_loadu_si512(after_tag[2]));
    __m512i v3 = _mm512_permutexvar_epi64(t, _mm512_loadu_si512(after_tag[3]));
    hk_wide_absorb(v0, v1, v2, v3, _mm512_loadu_si512(payloads));
    // The closing word is the same in each lane, since a key's message is 16 bytes whatever its
    // tag. It must match what `operator()` passes to `hk_finish`.
    hk_wide_absorb(v0, v1, v2, v3, _mm512_set1_epi64(static_cast<long long>(std::uint64_t{16} << 56)));
    v2 = _mm512_xor_si512(v2, _mm512_set1_epi64(0xff));
    hk_wide_round(v0, v1, v2, v3);
    hk_wide_round(v0, v1, v2, v3);
    hk_wide_round(v0, v1, v2, v3);
    const __m512i h = _mm512_xor_si512(_mm512_xor_si512(v0, v1), _mm512_xor_si512(v2, v3));
    // Narrowing keeps the low 32 bits of each lane, in key order, which is what the cast in the
    // scalar tail of `hash_block` keeps.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi64_epi32(h));
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool hk_wide_hash() {
    // The processor is asked once, on the first call; later calls only read the stored answer.
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return wide;
}

}  // namespace
#endif

void HotKeyHash::hash_block(const HotKey* keys, std::size_t n, std::uint32_t* out) const noexcept {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (hk_wide_hash()) {
        // Tags are widened to 64 bits because the permute in `hk_hash8` takes 64-bit lane indices.
        std::uint64_t tags[8];
        std::uint64_t payloads[8];
        // Runs over whole groups of eight only, so nothing is read past keys[n) or written past
        // out[n). Of 20 keys, 16 go through here and 4 through the loop below.
        for (; i + 8 <= n; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                tags[j] = static_cast<std::uint64_t>(keys[i + j].tag) % kTags;
                payloads[j] = hk_payload(keys[i + j]);
            }
            hk_hash8(after_tag_, tags, payloads, out + i);
        }
    }
#endif
    // Hashes the tail of fewer than eight keys, or all n of them where the wide path is not
    // available.
    for (; i < n; ++i) out[i] = static_cast<std::uint32_t>((*this)(keys[i]));
}

// The first key's tag comes from the table, but the second's must be absorbed here because the
// state by then depends on the first key. The words go in order, so (a, b) and (b, a) are
// different messages.
std::size_t HotKeyHash::operator()(const HotKeyPair& k) const noexcept {
    const std::size_t t = static_cast<std::size_t>(k.first.tag) % kTags;
    std::uint64_t v0 = after_tag_[0][t], v1 = after_tag_[1][t], v2 = after_tag_[2][t], v3 = after_tag_[3][t];
    hk_absorb(v0, v1, v2, v3, hk_payload(k.first));
    hk_absorb(v0, v1, v2, v3, static_cast<std::uint64_t>(k.second.tag));
    hk_absorb(v0, v1, v2, v3, hk_payload(k.second));
    // Four words of 8 bytes: tag and payload of both keys.
    return static_cast<std::size_t>(hk_finish(v0, v1, v2, v3, 32));
}

std::optional<std::size_t> hot_key_column(const catalog::schema::TableMeta& meta) {
    if (!meta.hot_time_column) return std::nullopt;
    std::string_view wanted;
    // A named index column takes precedence, and if that name finds no column the result is none:
    // there is no fallback to the cluster key.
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
        // The first column whose name matches decides. If its type cannot be a key the search ends
        // here instead of trying later columns.
        if (t == types::DataType::Blob || t == types::DataType::Vector) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

// The memo hashes with the store's keyed hash because its keys are row values supplied by the
// batch.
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
        // Set for VARCHAR only, as is the memo's room, so other types do no allocation here. The
        // pointer refers to the borrowed column and not to the accessor, so it stays valid when
        // the accessor is moved.
        out.varchar_ = &column.as<types::VarCharArray>();
        out.memo_.reserve(kWorkRoom);
    }
    return out;
}

HotKey HotKeyColumn::key_at(std::size_t row, StringPool& pool) {
    using namespace types;
    const Bitmap& nulls = column_->null_bitmap();
    // The bitmap may be shorter than the column; rows past its end count as not NULL. Testing NULL
    // first also keeps the bytes of NULL rows out of the pool.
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
        // The key is the stored integer alone; the scale plays no part in it.
        case DataType::Decimal: return HotKey::integer(values_of<DecimalArray>(*column_)[row]);
        case DataType::Date: return HotKey::integer(values_of<DateArray>(*column_)[row]);
        case DataType::Time: return HotKey::integer(values_of<TimeArray>(*column_)[row]);
        case DataType::Timestamp: return HotKey::integer(values_of<TimestampArray>(*column_)[row]);
        case DataType::Interval: return HotKey::integer(values_of<IntervalArray>(*column_)[row]);
        case DataType::VarChar: {
            const std::string_view bytes = varchar_->data.string_at(row);
            // With an empty memo the lookup is skipped, which saves hashing the string for a
            // certain miss.
            if (!memo_.empty()) {
                auto it = memo_.find(bytes);
                if (it != memo_.end()) return it->second;
            }
            const HotKey key = HotKey::str(pool.intern(bytes));
            // Stores a view, not a copy, of the column's bytes, so the memo is usable only while
            // the column lives.
            memo_.emplace(bytes, key);
            return key;
        }
        default: break;
    }
    // Reached only by a type without a case above; `from_column` has already turned away BLOB and
    // VECTOR.
    throw InternalFault("hot key accessor over an unsupported column");
}

namespace {

// Rows [start, end) of a fixed-width column as keys, `make` turning a value into its key.
template <class A, class Make>
void hk_fill(const types::ColumnArray& column, std::size_t start, std::size_t end, HotKey* out, Make make) {
    const auto* values = column.as<A>().values.data();
    const types::Bitmap& nulls = column.null_bitmap();
    // One test for the whole column lets a column without NULLs run a loop with no bitmap check
    // per row. In both loops row r lands in out[r - start], so `out` needs room for end - start
    // keys.
    if (!nulls.any_set()) {
        for (std::size_t r = start; r < end; ++r) *out++ = make(values[r]);
        return;
    }
    for (std::size_t r = start; r < end; ++r) {
        *out++ = r < nulls.len() && nulls.is_set(r) ? HotKey::null() : make(values[r]);
    }
}

}  // namespace

// Must give each row the key that `key_at` gives; a type added or changed in one switch needs the
// same change in the other.
void HotKeyColumn::keys_into(std::size_t start, std::size_t end, StringPool& pool, HotKey* out) {
    using namespace types;
    // The cast sign-extends signed values and zero-extends unsigned ones: an Int8 of -1 gets
    // payload 0xFFFFFFFFFFFFFFFF, a UInt8 of 255 gets 255.
    const auto integer = [](auto v) { return HotKey::integer(static_cast<std::int64_t>(v)); };
    switch (type_) {
        case DataType::Bool:
            return hk_fill<BoolArray>(*column_, start, end, out, [](auto v) { return HotKey::boolean(v); });
        case DataType::Int8: return hk_fill<Int8Array>(*column_, start, end, out, integer);
        case DataType::Int16: return hk_fill<Int16Array>(*column_, start, end, out, integer);
        case DataType::Int32: return hk_fill<Int32Array>(*column_, start, end, out, integer);
        case DataType::Int64: return hk_fill<Int64Array>(*column_, start, end, out, integer);
        case DataType::UInt8: return hk_fill<UInt8Array>(*column_, start, end, out, integer);
        case DataType::UInt16: return hk_fill<UInt16Array>(*column_, start, end, out, integer);
        case DataType::UInt32: return hk_fill<UInt32Array>(*column_, start, end, out, integer);
        case DataType::UInt64:
            return hk_fill<UInt64Array>(*column_, start, end, out, [](auto v) { return HotKey::unsigned_integer(v); });
        case DataType::Float32:
            return hk_fill<Float32Array>(*column_, start, end, out,
                                         [](auto v) { return HotKey::floating(static_cast<double>(v)); });
        case DataType::Float64:
            return hk_fill<Float64Array>(*column_, start, end, out, [](auto v) { return HotKey::floating(v); });
        case DataType::Decimal: return hk_fill<DecimalArray>(*column_, start, end, out, integer);
        case DataType::Date: return hk_fill<DateArray>(*column_, start, end, out, integer);
        case DataType::Time: return hk_fill<TimeArray>(*column_, start, end, out, integer);
        case DataType::Timestamp: return hk_fill<TimestampArray>(*column_, start, end, out, integer);
        case DataType::Interval: return hk_fill<IntervalArray>(*column_, start, end, out, integer);
        default: break;
    }
    // VARCHAR comes here, as each string needs the memo and perhaps the pool. A type with no case
    // ends in the throw of `key_at`.
    for (std::size_t r = start; r < end; ++r) *out++ = key_at(r, pool);
}

KeyIndexer::KeyIndexer(const HotKeyHash&) {}

KeyIndexer KeyIndexer::create(const types::ColumnArray& key_column, const types::ColumnArray* partition_column,
                              const HotKeyHash& hash) {
    KeyIndexer out(hash);
    // This mode needs no `HotKeyColumn`: `key_` and `partition_` stay empty and `index_batch_rows`
    // branches on `varchar_` before it would use them.
    if (!partition_column && key_column.is<types::VarCharArray>()) {
        out.varchar_ = &key_column.as<types::VarCharArray>();
        // Room for the whole batch, so no slice of it makes the vector grow.
        out.pairs_.reserve(key_column.len());
        return out;
    }
    out.key_.emplace(HotKeyColumn::from_column(key_column, hash));
    if (partition_column) out.partition_.emplace(HotKeyColumn::from_column(*partition_column, hash));
    return out;
}

void KeyIndexer::index_batch_rows(StringPool& pool, KeyRows& key_rows, KeyPartitionRows* key_partition_rows,
                                  std::size_t start, std::size_t end, std::uint32_t first_offset) {
    // Sorting brings equal keys together, so the map is asked once per distinct key. With ids b=0
    // and a=1, rows b, a, b, NULL at offsets 10 to 13 sort to (0,10), (0,12), (1,11),
    // (kNullId,13): three entries are looked up, and b receives 10 and 12.
    if (varchar_) {
        pairs_.clear();
        const types::Bitmap& nulls = varchar_->nulls;
        for (std::size_t r = start; r < end; ++r) {
            const bool is_null = r < nulls.len() && nulls.is_set(r);
            const std::uint32_t id = is_null ? kNullId : pool.intern(varchar_->data.string_at(r));
            pairs_.emplace_back(id, first_offset + static_cast<std::uint32_t>(r - start));
        }
        // Pairs order by id and then by offset, so the offsets within each run ascend, as the
        // index's lists require.
        std::sort(pairs_.begin(), pairs_.end());
        // Passes the offset one past the slice's last row, not a count, and does so before any row
        // is linked.
        key_rows.add_rows(first_offset + static_cast<std::uint32_t>(end - start));
        for (std::size_t i = 0; i < pairs_.size();) {
            const std::uint32_t id = pairs_[i].first;
            KeyRows::Entry& dest = key_rows.entry(id == kNullId ? HotKey::null() : HotKey::str(id));
            for (; i < pairs_.size() && pairs_[i].first == id; ++i) key_rows.link(dest, pairs_[i].second);
        }
        return;
    }
    // Each row goes straight into the chunk's index: one map operation per row, where grouping the slice
    // first would add one per distinct key (rows arrive in offset order, so the lists stay ascending).
    // A block's keys are read and hashed in one pass each; the probes then run with the slots and entries
    // of the rows ahead prefetched, so their cache misses overlap instead of coming in turn.
    constexpr std::size_t kBlock = 256;
    // A row's slot is hinted 16 rows before its probe and its entry 8 rows before. The distances
    // affect speed only, not what is indexed.
    constexpr std::size_t kSlotAhead = 16;
    constexpr std::size_t kEntryAhead = 8;
    HotKey keys[kBlock];
    HotKey parts[kBlock];
    std::uint32_t hashes[kBlock];
    std::uint32_t pair_hashes[kBlock];
    // The pair index is filled only when there is both a partition column and a map to fill;
    // otherwise only the key index is.
    const bool pairs = partition_ && key_partition_rows;
    const std::uint32_t end_offset = first_offset + static_cast<std::uint32_t>(end - start);
    key_rows.add_rows(end_offset);
    if (pairs) key_partition_rows->add_rows(end_offset);
    auto prefetch_slots = [&](std::size_t j) {
        key_rows.prefetch_slot(hashes[j]);
        if (pairs) key_partition_rows->prefetch_slot(pair_hashes[j]);
    };
    auto prefetch_entries = [&](std::size_t j) {
        key_rows.prefetch_entry(hashes[j]);
        if (pairs) key_partition_rows->prefetch_entry(pair_hashes[j]);
    };
    // Starting at the size means there is no entry to guess for the first row, so it is not taken
    // as following.
    std::size_t next = key_rows.size();
    bool following = false;
    for (std::size_t b = start; b < end; b += kBlock) {
        const std::size_t m = std::min(kBlock, end - b);
        key_->keys_into(b, b + m, pool, keys);
        key_rows.hash_keys(keys, m, hashes);
        if (pairs) {
            partition_->keys_into(b, b + m, pool, parts);
            for (std::size_t j = 0; j < m; ++j) {
                // Pairs are hashed by the map that is later probed with these values in
                // `entry_hashed`.
                pair_hashes[j] = key_partition_rows->hash_of(HotKeyPair{keys[j], parts[j]});
            }
        }
        // While each key is the entry after the last one (a chunk meeting its keys again in the order
        // it first met them), nothing is probed and the hints would only cost loads.
        if (!following) {
            // The loop below hints only rows 16 and 8 ahead, so the first rows of a block get
            // their hints here.
            for (std::size_t j = 0; j < std::min(kSlotAhead, m); ++j) prefetch_slots(j);
            for (std::size_t j = 0; j < std::min(kEntryAhead, m); ++j) prefetch_entries(j);
        }
        for (std::size_t j = 0; j < m; ++j) {
            if (!following) {
                // Hints stop at the block's end, because the hashes of the next block are not
                // computed yet.
                if (j + kSlotAhead < m) prefetch_slots(j + kSlotAhead);
                if (j + kEntryAhead < m) prefetch_entries(j + kEntryAhead);
            }
            // b + j - start is the row's place in the slice: with start 100, first_offset 40, b
            // 356 and j 3 the offset is 40 + 259 = 299.
            const std::uint32_t o = first_offset + static_cast<std::uint32_t>(b + j - start);
            // Read before the entry call, which may add an entry and change the size.
            const bool held = next < key_rows.size();
            const std::size_t e = key_rows.entry_guessed(keys[j], hashes[j], next);
            // Say the entries are A, B, C and the rows are A, B, C. A is found at 0 with no guess,
            // B at the guessed 1 starts the run, and C at 2 continues it. A key added as a new
            // entry does not count as following, since `held` was false.
            following = held && e == next;
            next = e + 1;
            key_rows.link(key_rows.entry_at(e), o);
            if (pairs) {
                const HotKeyPair pair{keys[j], parts[j]};
                key_partition_rows->link(key_partition_rows->entry_hashed(pair, pair_hashes[j]), o);
            }
        }
    }
}

// Adds to `ids` without clearing it, so a caller can gather several chunks into one set; ids met
// more than once collapse there. Only `Str` payloads are ids, and they came from 32 bits, so the
// cast loses nothing.
void collect_pool_ids(const KeyRows& key_rows, const KeyPartitionRows* key_partition_rows,
                      std::unordered_set<std::uint32_t>& ids) {
    for (std::size_t i = 0; i < key_rows.size(); ++i) {
        const HotKey& key = key_rows.key_at(i);
        if (key.tag == HotKey::Tag::Str) ids.insert(static_cast<std::uint32_t>(key.payload));
    }
    // A null pointer means the chunk has no pair index.
    if (!key_partition_rows) return;
    for (std::size_t i = 0; i < key_partition_rows->size(); ++i) {
        const HotKeyPair& pair = key_partition_rows->key_at(i);
        if (pair.first.tag == HotKey::Tag::Str) ids.insert(static_cast<std::uint32_t>(pair.first.payload));
        if (pair.second.tag == HotKey::Tag::Str) ids.insert(static_cast<std::uint32_t>(pair.second.payload));
    }
}

}  // namespace korvel::storage::hot_store
