#include "sql/execution/functions/registry.h"

#include "sql/execution/functions/case_map.h"

namespace korvel::sql::execution::functions {

FunctionRegistry::FunctionRegistry() {
    for (auto group : {numeric_functions(), string_functions(), date_functions(), null_functions(), cast_functions(),
                       vector_functions()}) {
        for (const FunctionEntry& e : group) {
            functions_.insert_or_assign(std::string(e.name), e.fn);
            if (!e.alias.empty()) add_alias(e.alias, e.name);
        }
    }
}

const FunctionRegistry& FunctionRegistry::shared() {
    static const FunctionRegistry registry;
    return registry;
}

void FunctionRegistry::add_alias(std::string_view alias, std::string_view canonical) {
    aliases_.insert_or_assign(std::string(alias), std::string(canonical));
}

std::optional<ScalarFn> FunctionRegistry::find_lower(std::string_view lower) const {
    if (auto it = functions_.find(lower); it != functions_.end()) return it->second;
    if (auto a = aliases_.find(lower); a != aliases_.end()) {
        if (auto it = functions_.find(a->second); it != functions_.end()) return it->second;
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
