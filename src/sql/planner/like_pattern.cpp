/*
 * Compiles a LIKE pattern into a matching kind and applies it to single texts or whole columns.
 * `compile` splits the pattern into characters and wildcards, then folds them into literal pieces
 * that can be compared as bytes; patterns with "_" keep their items and are matched character by
 * character with backtracking. For columns, `match_column` hands the strings to `match_values`,
 * which searches for a single contained piece in one pass over the joined bytes of all rows and
 * otherwise tests row by row. Null rows are cleared last.
 */
#include "sql/planner/like_pattern.h"

#include <cstring>

#include "sql/functions/utf8.h"
#include "types/column_views.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::sql::planner {

namespace utf8 = execution::functions::utf8;
using types::ColumnArray;
using types::VarData;

namespace {

// A piece that ends at `end` of `text` ends on a character boundary: texts and pieces are compared by
// bytes, but a character of the text must not be cut.
bool lk_ends_clean(std::string_view text, std::size_t end) {
    // The first test also guards the read of `text[end]`. A piece that ends in the lone byte C3 is
    // thus refused at the front of C3 A9, which is one character.
    return end == text.size() || !utf8::is_continuation(text[end]);
}

bool lk_starts_with(std::string_view text, std::string_view piece) {
    return text.size() >= piece.size() && std::memcmp(text.data(), piece.data(), piece.size()) == 0 &&
           lk_ends_clean(text, piece.size());
}

bool lk_ends_with(std::string_view text, std::string_view piece) {
    // The front needs no boundary check: `compile` leaves no piece that begins with a continuation
    // byte, so equal bytes start on a character of the text.
    return text.size() >= piece.size() &&
           std::memcmp(text.data() + text.size() - piece.size(), piece.data(), piece.size()) == 0;
}

// The first place at or after `from` where `piece` stands whole in `text`, or npos.
std::size_t lk_find(std::string_view text, std::string_view piece, std::size_t from) {
    while (true) {
        const std::size_t at = text.find(piece, from);
        if (at == std::string_view::npos || lk_ends_clean(text, at + piece.size())) return at;
        // Moves on by one byte, not by the piece's length, so that an overlapping later place is
        // not missed.
        from = at + 1;
    }
}

// Every position below `limit` where both the first and the last byte of a needle of `m` bytes stand:
// calls `hit(position)`, which answers the next position to look at.
template <class Hit>
void lk_scan_candidates(const std::uint8_t* buf, std::size_t limit, std::uint8_t first, std::uint8_t last,
                        std::size_t m, Hit hit) {
    // `limit` has to leave room for a whole needle at each position, since byte `i + m - 1` is
    // read as well; `hit` has to answer a position beyond the one it was given.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi8(static_cast<char>(first));
    const __m128i l = _mm_set1_epi8(static_cast<char>(last));
    while (i + 16 <= limit) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
        // The second load is shifted by `m - 1`, so bit k of `bits` stands for a needle starting
        // at `i + k`. For a needle of 3 bytes, bit 4 needs the first byte at 4 and the last at 6.
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + m - 1));
        auto bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))));
        const std::size_t block = i;
        i += 16;
        while (bits != 0) {
            const std::size_t at = block + static_cast<std::size_t>(__builtin_ctz(bits));
            const std::size_t next = hit(at);
            if (next >= i) {
                // The hit jumped past this block, so its remaining candidates are dropped and the
                // next load starts exactly there.
                i = next;
                break;
            }
            // Clears the lowest set bit, the candidate just tried.
            bits &= bits - 1;
            // Candidates before `next` are passed over.
            while (bits != 0 && block + static_cast<std::size_t>(__builtin_ctz(bits)) < next)
                bits &= bits - 1;
        }
    }
#endif
    // Takes the fewer than 16 positions left over, or all of them where SSE2 is not available.
    while (i < limit) {
        if (buf[i] == first && buf[i + m - 1] == last) {
            const std::size_t next = hit(i);
            i = next > i ? next : i + 1;
        } else {
            ++i;
        }
    }
}

}  // namespace

LikePattern LikePattern::compile(std::string_view p) {
    LikePattern out;
    bool any_one = false;
    bool unclean = false;
    std::size_t i = 0;
    while (i < p.size()) {
        const std::size_t next = utf8::next_char(p, i);
        const std::string_view c = p.substr(i, next - i);
        if (c == "%") {
            out.items_.push_back({Item::Kind::AnySequence, {}});
        } else if (c == "_") {
            out.items_.push_back({Item::Kind::AnyOne, {}});
            any_one = true;
        } else if (c == "\\" && next < p.size()) {
            // A backslash makes a following "%", "_" or backslash literal. Before another
            // character it stands for itself and both are kept; at the very end of the pattern it
            // is an ordinary literal.
            const std::size_t after = utf8::next_char(p, next);
            const std::string_view e = p.substr(next, after - next);
            if (e == "%" || e == "_" || e == "\\") {
                out.items_.push_back({Item::Kind::Literal, std::string(e)});
            } else {
                out.items_.push_back({Item::Kind::Literal, std::string(c)});
                out.items_.push_back({Item::Kind::Literal, std::string(e)});
            }
            // Steps over the escaped character too, or it would be read again as a wildcard.
            i = after;
            continue;
        } else {
            out.items_.push_back({Item::Kind::Literal, std::string(c)});
        }
        unclean = unclean || utf8::is_continuation(c[0]);
        i = next;
    }
    // "_" has to take one whole character, which byte pieces cannot express, and a pattern
    // character that begins on a continuation byte would break the rule `lk_ends_with` and
    // `lk_find` rely on.
    if (any_one || unclean) {
        out.kind_ = Kind::Chars;
        return out;
    }
    // Literal pieces between the "%" signs; runs of "%" are one.
    out.pieces_.emplace_back();
    for (const Item& it : out.items_) {
        if (it.kind == Item::Kind::AnySequence) {
            // The size test keeps an empty first piece for a leading "%". So "%a%" gives "", "a",
            // "" and "a%%b" gives "a", "b", while "%" alone gives two empty pieces and becomes a
            // prefix of nothing.
            if (!out.pieces_.back().empty() || out.pieces_.size() == 1) out.pieces_.emplace_back();
        } else {
            out.pieces_.back() += it.ch;
        }
    }
    out.items_.clear();
    const std::size_t n = out.pieces_.size();
    if (n == 1) {
        // No "%" at all; the empty pattern lands here and equals only the empty text.
        out.kind_ = Kind::Exact;
    } else if (n == 2 && out.pieces_[1].empty()) {
        out.kind_ = Kind::Prefix;
    } else if (n == 2 && out.pieces_[0].empty()) {
        out.kind_ = Kind::Suffix;
        out.pieces_[0] = std::move(out.pieces_[1]);
    } else if (n == 3 && out.pieces_[0].empty() && out.pieces_[2].empty()) {
        out.kind_ = Kind::Contains;
        out.pieces_[0] = std::move(out.pieces_[1]);
    } else {
        // Keeps all its pieces, the first and last being the fixed ends: "a%b%c" gives "a", "b",
        // "c", and "%a%b" has an empty head.
        out.kind_ = Kind::Pieces;
        return out;
    }
    out.pieces_.resize(1);
    return out;
}

std::shared_ptr<const LikePattern> LikePattern::shared(std::string_view pattern) {
    // Each call compiles afresh; only the result can be shared.
    return std::make_shared<const LikePattern>(compile(pattern));
}

bool LikePattern::matches(std::string_view text) const {
    switch (kind_) {
        case Kind::Exact:
            return text == pieces_[0];
        case Kind::Prefix:
            return lk_starts_with(text, pieces_[0]);
        case Kind::Suffix:
            return lk_ends_with(text, pieces_[0]);
        case Kind::Contains:
            return lk_find(text, pieces_[0], 0) != std::string_view::npos;
        case Kind::Pieces:
            return match_pieces(text);
        case Kind::Chars:
            return match_chars(text);
    }
    return false;
}

bool LikePattern::match_pieces(std::string_view text) const {
    const std::string& head = pieces_.front();
    const std::string& tail = pieces_.back();
    // The length test keeps head and tail from using the same bytes: "ab%bc" must not match "abc",
    // where 3 is less than 2 + 2.
    if (text.size() < head.size() + tail.size() || !lk_starts_with(text, head) || !lk_ends_with(text, tail)) {
        return false;
    }
    // The middle pieces, each at its first place: an earlier place never leaves less room for the rest.
    const std::string_view middle = text.substr(0, text.size() - tail.size());
    std::size_t at = head.size();
    for (std::size_t k = 1; k + 1 < pieces_.size(); ++k) {
        const std::size_t found = lk_find(middle, pieces_[k], at);
        if (found == std::string_view::npos) return false;
        at = found + pieces_[k].size();
    }
    return true;
}

bool LikePattern::match_chars(std::string_view text) const {
    std::size_t t = 0;
    std::size_t p = 0;
    // `star` is the latest "%" passed and `mark` the text position where its run currently ends.
    // For "%_b" over "abcb", the first try uses up the items after "ab"; the run then grows to "a"
    // and to "ab", where "_" takes "c" and the last "b" matches.
    std::size_t star = items_.size();  // none yet
    std::size_t mark = 0;
    while (t < text.size()) {
        if (p < items_.size()) {
            const Item& it = items_[p];
            if (it.kind == Item::Kind::AnySequence) {
                // The run starts out empty. Replacing an earlier "%" loses nothing, because this
                // one can absorb whatever the earlier one might have taken in addition.
                star = p;
                mark = t;
                ++p;
                continue;
            }
            const std::size_t next = utf8::next_char(text, t);
            if (it.kind == Item::Kind::AnyOne || text.substr(t, next - t) == it.ch) {
                ++p;
                t = next;
                continue;
            }
        }
        // Without a "%" behind it, a mismatch is final.
        if (star == items_.size()) return false;
        // Lengthens the run by one whole character and retries the items after it.
        mark = utf8::next_char(text, mark);
        t = mark;
        p = star + 1;
    }
    while (p < items_.size() && items_[p].kind == Item::Kind::AnySequence) ++p;
    // The text is used up, so only "%" items may remain: "a%" matches "a", but "a_" does not.
    return p == items_.size();
}

void LikePattern::contains_over_buffer(const VarData& data, std::uint8_t* out) const {
    const std::size_t rows = data.len();
    // The scan below writes only hits, so all other rows must already be 0.
    std::memset(out, 0, rows);
    const std::string& needle = pieces_[0];
    const std::size_t m = needle.size();
    const std::uint32_t* offsets = data.offsets.data();
    const std::size_t total = offsets[rows];
    if (m == 0) {
        std::memset(out, 1, rows);
        return;
    }
    // Without this, `total - m + 1` could wrap around, as both are unsigned.
    if (total < m) return;
    const std::uint8_t* buf = data.bytes.data();
    const auto* n = reinterpret_cast<const std::uint8_t*>(needle.data());
    // Only moves forward, which works because candidates come in ascending order; empty rows on
    // the way are passed over.
    std::size_t row = 0;
    // One pass over the bytes of all rows; a hit that crosses the end of its row is no hit.
    lk_scan_candidates(buf, total - m + 1, n[0], n[m - 1], m, [&](std::size_t at) -> std::size_t {
        while (offsets[row + 1] <= at) ++row;
        // Rows "xab" and "cd" lie as "xabcd" with the first ending at 3, so "bc" found at 2 would
        // end at 4 and is refused. The scan has already compared the first and last byte, leaving
        // `m - 2` bytes between them.
        const std::size_t end = offsets[row + 1];
        if (at + m > end || (m > 2 && std::memcmp(buf + at + 1, n + 1, m - 2) != 0) ||
            (at + m < end && utf8::is_continuation(static_cast<char>(buf[at + m])))) {
            return at + 1;
        }
        out[row] = 1;
        // One hit settles the row, so the search goes on at the next row's first byte.
        return end;
    });
}

void LikePattern::match_values(const VarData& data, std::uint8_t* out) const {
    // Comes before the offsets are used to index the bytes, here and in `contains_over_buffer`.
    data.check_offsets();
    const std::size_t rows = data.len();
    if (rows == 0) return;
    if (kind_ == Kind::Contains) {
        contains_over_buffer(data, out);
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(data.bytes.data());
    const std::uint32_t* offsets = data.offsets.data();
    for (std::size_t i = 0; i < rows; ++i) {
        out[i] = matches(std::string_view(bytes + offsets[i], offsets[i + 1] - offsets[i])) ? 1 : 0;
    }
}

std::optional<std::vector<std::uint8_t>> LikePattern::match_column(const ColumnArray& column) const {
    // No value means the column was not matched here, unlike a vector of zeros, which means that
    // no row matched.
    if (column.data_type() != types::DataType::VarChar) return std::nullopt;
    const std::size_t n = column.len();
    std::vector<std::uint8_t> out(n);
    const types::Bitmap* nulls = nullptr;
    if (const auto* dict = column.get_if<types::DictionaryVarChar>()) {
        // Each dictionary entry once, then the rows by their codes.
        std::vector<std::uint8_t> entry(dict->dictionary.len());
        // With 1000 rows over 3 entries, the pattern is tested 3 times.
        match_values(dict->dictionary, entry.data());
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t code = dict->codes[i];
            // A code beyond the dictionary counts as no match and is not used as an index.
            out[i] = code < entry.size() ? entry[code] : 0;
        }
        nulls = &dict->nulls;
    } else {
        const ColumnArray& plain = column.materialized();
        const auto* v = plain.get_if<types::VarCharArray>();
        if (v == nullptr) return std::nullopt;
        match_values(v->data, out.data());
        nulls = &v->nulls;
    }
    if (nulls->any_set()) {
        // A null row answers 0 just like a text that does not match, so a caller that negates the
        // result has to look at the nulls itself.
        for (std::size_t i = 0; i < n; ++i) out[i] &= static_cast<std::uint8_t>(!nulls->is_set(i));
    }
    return out;
}

const LikePattern& pattern_or_compile(const std::shared_ptr<const LikePattern>& compiled,
                                      std::string_view pattern, std::optional<LikePattern>& local) {
    // `pattern` is ignored when a compiled one is given. Otherwise the result lives in `local`,
    // which the caller must keep, and not refill, while using the reference.
    if (compiled) return *compiled;
    return local.emplace(LikePattern::compile(pattern));
}

}  // namespace korvel::sql::planner
