/*
 * Fills a table of scalar functions from the built-in groups and finds them by lower-cased name.
 * Names and aliases sit in two open-addressing hash maps with linear probing; an alias leads to a
 * canonical name, which is then looked up in the function map. Lookup folds case first, since the
 * stored keys are compared byte for byte.
 */
#include "sql/execution/functions/registry.h"

#include "sql/execution/functions/case_map.h"

namespace korvel::sql::execution::functions {

template <class V>
std::uint64_t FunctionRegistry::NameMap<V>::hash(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    // The slot is taken from the low bits only, so higher bits are folded into them.
    return h ^ (h >> 29);
}

template <class V>
const V* FunctionRegistry::NameMap<V>::find(std::string_view key) const {
    // Masking replaces a modulo and needs a power-of-two slot count, which doubling preserves.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        // A free slot ends the probe run, so the loop relies on the table never being full.
        if (!s.used) return nullptr;
        if (s.key == key) return &s.value;
    }
}

template <class V>
void FunctionRegistry::NameMap<V>::insert_or_assign(std::string_view key, V value) {
    // With 16 slots the ninth insertion (18 > 16) doubles the table first, even if it only
    // replaces a value.
    if ((size_ + 1) * 2 > slots_.size()) grow();  // at most half full: probes stay short
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.used) {
            s = Slot{std::string(key), std::move(value), true};
            ++size_;
            return;
        }
        if (s.key == key) {
            s.value = std::move(value);
            return;
        }
    }
}

template <class V>
void FunctionRegistry::NameMap<V>::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.size() * 2);
    // Reinsertion counts the entries again. Their slots must be recomputed because the mask has
    // changed.
    size_ = 0;
    for (Slot& s : old) {
        if (s.used) insert_or_assign(s.key, std::move(s.value));
    }
}

FunctionRegistry::FunctionRegistry() {
    for (auto group : {numeric_functions(), string_functions(), date_functions(), null_functions(), cast_functions(),
                       vector_functions()}) {
        for (const FunctionEntry& e : group) {
            functions_.insert_or_assign(e.name, e.fn);
            if (!e.alias.empty()) add_alias(e.alias, e.name);
        }
    }
}

const FunctionRegistry& FunctionRegistry::shared() {
    static const FunctionRegistry registry;
    return registry;
}

void FunctionRegistry::add_alias(std::string_view alias, std::string_view canonical) {
    aliases_.insert_or_assign(alias, std::string(canonical));
}

std::optional<ScalarFn> FunctionRegistry::find_lower(std::string_view lower) const {
    // A function name wins over an equal alias, and an alias resolves one step only, not through
    // another alias.
    if (const ScalarFn* fn = functions_.find(lower)) return *fn;
    if (const std::string* canonical = aliases_.find(lower)) {
        if (const ScalarFn* fn = functions_.find(*canonical)) return *fn;
    }
    return std::nullopt;
}

std::optional<ScalarFn> FunctionRegistry::lookup(std::string_view name) const {
    // Longer than any name of the table; an ASCII name this long can only miss.
    constexpr std::size_t kStack = 32;
    char buf[kStack];
    bool ascii = true;
    for (char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // This check keeps the copy below inside the buffer; exactly 32 characters still fit.
        if (name.size() > kStack) return std::nullopt;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return find_lower(std::string_view(buf, name.size()));
    }
    // Some non-ASCII letters lower-case to ASCII ones (the Kelvin sign to k).
    std::string lower;
    case_map::append_lower(lower, name);
    return find_lower(lower);
}

}  // namespace korvel::sql::execution::functions
