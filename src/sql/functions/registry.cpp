/*
 * Maps SQL function names, in any letter case, to their implementations. The constructor fills one
 * table of functions and one of aliases from the entry groups, and shared() hands out a single
 * const instance. Names that fit a fixed-size key live in an open-addressing hash table, longer
 * ones in a list searched in order. A lookup builds the key directly from an ASCII name, or
 * lower-cases the text first when it is long or not ASCII. Either way functions are tried before
 * aliases, and an alias leads back to the function table.
 */
#include "sql/functions/registry.h"

#include <cstring>

#include "sql/functions/case_map.h"
#include "sql/functions/utf8.h"

namespace korvel::sql::execution::functions {

namespace {

// The top bit of each of eight bytes, which is set in every non-ASCII UTF-8 byte and in no ASCII
// one.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The first min(r, 8) bytes at `p` as the low bytes of a word, read without touching a byte beyond them.
// Whole loads rather than a byte copy into the word: a copy would stall the read that follows it.
std::uint64_t load_word(const char* p, std::size_t r) {
    std::uint64_t w = 0;
    if (r >= 8) {
        std::memcpy(&w, p, 8);
        return w;
    }
    if (r >= 4) {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + r - 4, 4);
        // The two loads may overlap, and the shared bytes agree, so OR does no harm. For r = 6,
        // `lo` holds bytes 0 to 3 and `hi` bytes 2 to 5, shifted by 16 bits. This placement
        // assumes a little-endian host.
        return lo | (std::uint64_t{hi} << ((r - 4) * 8));
    }
    if (r == 0) return 0;
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (i * 8); };
    // Covers one to three bytes without branching: the indexes are 0, 0, 0 for one byte, 0, 1, 1
    // for two and 0, 1, 2 for three.
    return byte(0) | byte(r / 2) | byte(r - 1);
}

}  // namespace

std::optional<FunctionRegistry::Key> FunctionRegistry::key_of(std::string_view lower) {
    if (lower.size() > kKeyBytes) return std::nullopt;
    Key k;
    // The bytes after the name must be zero, as load_word leaves them in find; otherwise the same
    // name would give two different keys.
    std::memcpy(k.w, lower.data(), lower.size());
    k.len = static_cast<std::uint32_t>(lower.size());
    return k;
}

template <class V>
std::size_t FunctionRegistry::NameMap<V>::hash(const Key& k) {
    std::uint64_t h = k.len;
    h ^= k.w[0] * 0x9E3779B97F4A7C15ull;
    h ^= k.w[1] * 0xC2B2AE3D27D4EB4Full;
    h ^= k.w[2] * 0x165667B19E3779F9ull;
    h ^= k.w[3] * 0x27D4EB2F165667C5ull;
    // Multiplication carries differences only towards higher bits, while the table index uses the
    // low ones, so the high bits are folded down.
    return static_cast<std::size_t>(h ^ (h >> 29) ^ (h >> 47));
}

template <class V>
const V* FunctionRegistry::NameMap<V>::find(const Key& key) const {
    // The mask works only for a power-of-two slot count. The probe ends at a free slot, which the
    // half-full limit in insert_or_assign guarantees.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.used) return nullptr;
        if (s.key == key) return &s.value;
    }
}

template <class V>
const V* FunctionRegistry::NameMap<V>::find(std::string_view lower) const {
    if (const auto key = key_of(lower)) return find(*key);
    for (const auto& [name, value] : long_names_) {
        if (name == lower) return &value;
    }
    return nullptr;
}

template <class V>
void FunctionRegistry::NameMap<V>::insert_or_assign(std::string_view lower, V value) {
    const auto key = key_of(lower);
    if (!key) {
        for (auto& [name, v] : long_names_) {
            if (name == lower) {
                // A repeated name replaces the earlier value, as it does in the hash table below.
                v = std::move(value);
                return;
            }
        }
        long_names_.emplace_back(std::string(lower), std::move(value));
        return;
    }
    // With 16 slots the eighth name still fits and the ninth doubles the table first. The mask
    // must be computed after this, since growing changes it.
    if ((size_ + 1) * 2 > slots_.size()) grow();  // at most half full: probes stay short
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(*key) & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.used) {
            s = Slot{*key, std::move(value), true};
            ++size_;
            return;
        }
        if (s.key == *key) {
            s.value = std::move(value);
            return;
        }
    }
}

template <class V>
void FunctionRegistry::NameMap<V>::grow() {
    std::vector<Slot> old = std::move(slots_);
    // Doubling keeps the count a power of two, but needs a table that does not start empty.
    slots_ = std::vector<Slot>(old.size() * 2);
    size_ = 0;
    const std::size_t mask = slots_.size() - 1;
    for (Slot& s : old) {
        if (!s.used) continue;
        // An entry's position depends on the mask, so each is placed anew. Stored keys are
        // distinct, so no comparison is needed.
        std::size_t i = hash(s.key) & mask;
        while (slots_[i].used) i = (i + 1) & mask;
        slots_[i] = std::move(s);
        ++size_;
    }
}

FunctionRegistry::FunctionRegistry() {
    for (auto group : {numeric_functions(), string_functions(), date_functions(), null_functions(), cast_functions(),
                       vector_functions()}) {
        for (const FunctionEntry& e : group) {
            // When two groups define the same name, the later group in the list wins.
            functions_.insert_or_assign(e.name, e.fn);
            if (!e.alias.empty()) add_alias(e.alias, e.name);
        }
    }
}

const FunctionRegistry& FunctionRegistry::shared() {
    // Built on the first call; the language makes this initialisation happen once even when
    // threads race to it.
    static const FunctionRegistry registry;
    return registry;
}

void FunctionRegistry::add_alias(std::string_view alias, std::string_view canonical) {
    aliases_.insert_or_assign(alias, std::string(canonical));
}

ScalarFn FunctionRegistry::find_lower(std::string_view lower) const {
    if (const ScalarFn* fn = functions_.find(lower)) return *fn;
    if (const std::string* canonical = aliases_.find(lower)) {
        // Aliases resolve one step only: the target must be a function name, and an alias of an
        // alias finds nothing.
        if (const ScalarFn* fn = functions_.find(std::string_view(*canonical))) return *fn;
    }
    return nullptr;
}

ScalarFn FunctionRegistry::find(std::string_view name) const {
    // The four words below hold 32 bytes, so kKeyBytes must not exceed that.
    if (name.size() <= kKeyBytes) {
        // The common case, an ASCII name, is lower-cased a word at a time into a key on the stack.
        const char* p = name.data();
        const std::size_t n = name.size();
        // Four words held in registers: built in a stack array, they would be stored and read back
        // piecewise, and the read would wait for the stores.
        std::uint64_t w0 = load_word(p, n);
        // Each call passes the bytes remaining, and load_word takes at most eight. A 10-byte name
        // puts eight in w0 and two in w1.
        std::uint64_t w1 = n > 8 ? load_word(p + 8, n - 8) : 0;
        std::uint64_t w2 = n > 16 ? load_word(p + 16, n - 16) : 0;
        std::uint64_t w3 = n > 24 ? load_word(p + 24, n - 24) : 0;
        if (((w0 | w1 | w2 | w3) & kHighBits) == 0) {
            Key k;
            k.w[0] = utf8::flip_ascii_case_word<'A'>(w0);
            k.w[1] = utf8::flip_ascii_case_word<'A'>(w1);
            k.w[2] = utf8::flip_ascii_case_word<'A'>(w2);
            k.w[3] = utf8::flip_ascii_case_word<'A'>(w3);
            k.len = static_cast<std::uint32_t>(n);
            if (const ScalarFn* fn = functions_.find(k)) return *fn;
            if (const std::string* canonical = aliases_.find(k)) {
                if (const ScalarFn* fn = functions_.find(std::string_view(*canonical))) return *fn;
            }
            // The slower path would produce the same lower-case text for an ASCII name, so there
            // is nothing more to try.
            return nullptr;
        }
    }
    // Some non-ASCII letters lower-case to ASCII ones (the Kelvin sign to k).
    std::string lower;
    // Lower-casing can change the byte length, so find_lower works out afresh whether the result
    // fits a key.
    case_map::append_lower(lower, name);
    return find_lower(lower);
}

}  // namespace korvel::sql::execution::functions
