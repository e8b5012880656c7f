#pragma once
// Immutable byte views that share their storage: a frame payload keeps the receive buffer's block alive
// instead of copying out of it. Copies share; the bytes never change once viewed. Safe to hand between
// threads (the owner is reference-counted).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol {

class SharedBytes {
  public:
    SharedBytes() = default;
    // Takes the vector over; no copy.
    explicit SharedBytes(std::vector<std::uint8_t> bytes);
    // A view into storage that `owner` keeps alive.
    SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
        : owner_(std::move(owner)), data_(view.data()), size_(view.size()) {}

    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    static SharedBytes copy_of(std::string_view text);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const { return span(); }
    std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // Bytes [from, to), sharing this view's owner; a range beyond the bytes is an internal fault.
    SharedBytes slice(std::size_t from, std::size_t to) const;
    std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }
    // Whether both views keep the same storage alive (tests use it to tell a view from a copy).
    bool shares_storage_with(const SharedBytes& other) const {
        return owner_ != nullptr && owner_ == other.owner_;
    }

    // Equal contents.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b);

  private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace korvel::protocol
