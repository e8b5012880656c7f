/*
 * Builds, cuts and compares shared byte views. Both `copy_of` forms fill a fresh vector and hand
 * it to the vector constructor, which makes it the shared owner.
 */
#include "protocol/shared_bytes.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace korvel::protocol {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    // Moving the pointer leaves the vector where it is, so `data_` stays valid as long as `owner_`
    // holds it.
    owner_ = std::move(owned);
}

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return SharedBytes(std::vector<std::uint8_t>(p, p + text.size()));
}

SharedBytes SharedBytes::slice(std::size_t from, std::size_t to) const {
    if (from > to || to > size_) throw InternalFault("SharedBytes::slice beyond the bytes");
    // Even a short slice keeps the whole block alive.
    return SharedBytes(owner_, {data_ + from, to - from});
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
    // A default view has a null pointer, which must not reach `memcmp`.
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace korvel::protocol
