/*
 * Turns paths into hash keys, decimal text into counters and row ranges into batches for the
 * segment manager. The text functions share one path: check that the bytes are valid UTF-8, decode
 * one code point at either end, and cut it off while it is white space. The decoders do no
 * checking of their own, so validation has to come first. Counter reading reports every failure as
 * 0, while slicing throws on a bad range.
 */
#include "storage/segment_manager/helpers.h"

#include <fmt/format.h>

#include "base/error.h"
#include "storage/segment/path_text.h"
#include "types/record_batch.h"

namespace korvel::storage::segment_manager {

namespace {

// The code point of the UTF-8 sequence that ends at `end` (exclusive) in valid text, with its length.
char32_t last_code_point(std::string_view s, std::size_t end, std::size_t& length) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For C2 A0 it goes from A0 to
    // C2, gets length 2, and the bits join as (2 << 6) | 0x20 = 0xA0, a no-break space. `end` must
    // be at least 1.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    length = end - start;
    auto b = static_cast<unsigned char>(s[start]);
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = start + 1; k < end; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
}

char32_t first_code_point(std::string_view s, std::size_t begin, std::size_t& length) {
    auto b = static_cast<unsigned char>(s[begin]);
    // The last case takes any other lead byte as a 4-byte one, which holds only for validated text
    // with `begin` at the start of a character.
    length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = begin + 1; k < begin + length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    }
    return c;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// Hashes the same path_key that PathKeyEqual compares; equal paths must hash alike or PathSet
// would hold them twice.
std::size_t PathKeyHash::operator()(const fs::path& p) const {
    return std::hash<std::string>{}(path_key(p));
}

std::string_view trim_white_space(std::string_view text) {
    if (!segment::path_text::is_valid_utf8(text)) {
        // Bytes that are not valid UTF-8 cannot be decoded, so only space and 0x09 to 0x0D are cut
        // here.
        auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
        while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
        return text;
    }
    std::size_t len = 0;
    while (!text.empty() && is_white_space(first_code_point(text, 0, len))) text.remove_prefix(len);
    while (!text.empty() && is_white_space(last_code_point(text, text.size(), len))) text.remove_suffix(len);
    return text;
}

// A result of 0 can mean a stored 0 or unusable text; callers cannot tell which.
std::uint64_t parse_u64_text(std::string_view text) {
    if (!segment::path_text::is_valid_utf8(text)) return 0;
    std::size_t len = 0;
    while (!text.empty() && is_white_space(first_code_point(text, 0, len))) text.remove_prefix(len);
    while (!text.empty() && is_white_space(last_code_point(text, text.size(), len))) text.remove_suffix(len);
    // Only one sign is dropped: "+7" gives 7, while "++7" meets a non-digit and gives 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a further 5 still
        // fits and gives UINT64_MAX, while a 6 makes the bound 1844674407370955160 and the result
        // 0.
        if (v > (UINT64_MAX - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return v;
}

std::uint64_t read_u64_file(const platform::FileLayer& files, const fs::path& path) {
    try {
        return parse_u64_text(files.read_file_text(path));
    } catch (const DbError&) {
        return 0;
    }
}

namespace helpers {

types::RecordBatch slice_batch(const types::RecordBatch& batch, std::uint64_t first, std::uint64_t count) {
    // Checked before the sum, since a wrapped `end` could look small enough to pass the row check
    // below.
    if (count > UINT64_MAX - first) throw DbError::internal("batch slice range overflow");
    const std::uint64_t end = first + count;
    const std::uint64_t rows = batch.num_rows();
    if (end > rows)
        throw DbError::internal(fmt::format("batch slice {}..{} exceeds {} rows", first, end, rows));
    std::vector<types::ColumnArray> columns;
    columns.reserve(batch.columns().size());
    for (const types::ColumnArray& c : batch.columns()) {
        // The column slice takes an end, not a count: first 2 and count 3 become slice(2, 5).
        columns.push_back(c.slice(static_cast<std::size_t>(first), static_cast<std::size_t>(end)));
    }
    return types::RecordBatch::try_new(batch.schema(), std::move(columns));
}

}  // namespace helpers

}  // namespace korvel::storage::segment_manager
