// Building, composing and compacting `Gathered` views.

#include "types/gathered_view.h"

#include <limits>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "types/plain_traits.h"
#include "types/scalar_value.h"

namespace korvel::types {

namespace {

using Rows = std::vector<std::uint32_t>;
using Chunks = std::vector<GatherChunk>;

// Above this many chunks a view built by `assign_scalar_where` is replaced by one plain chunk.
constexpr std::size_t kMaxAssignChunks = 64;

// The size sums stick at this maximum instead of wrapping; a wrapped sum would look small and flip
// the comparisons in `compact_view`.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) {
    // Tested by subtraction, because `a + b` would already have wrapped by the time it could be
    // compared.
    return a > kMax - b ? kMax : a + b;
}
std::uint64_t sat_mul_u64(std::uint64_t a, std::uint64_t b) {
    // The zero test guards the division; a zero `b` falls through to the plain product, 0.
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// Checks the column as well as the row list, so callers may dereference `c.column` afterwards. The
// reference lives as long as the chunk's list.
const Rows& rows_of(const GatherChunk& c) {
    if (!c.rows || !c.column) throw InternalFault("Gathered view: chunk without column or rows");
    return *c.rows;
}

// The chunk list is shared, not copied, and the new view starts with empty caches. `rows` must
// equal the sum of the chunks' row counts; it is not checked here.
ColumnArray make_gathered(std::shared_ptr<const Chunks> chunks, std::uint64_t rows, DataType t) {
    Gathered g;
    g.chunks = std::move(chunks);
    g.row_count = rows;
    g.data_type = t;
    return ColumnArray(std::move(g));
}

// Gives 0, 1, 2 for n = 3. Row numbers are 32-bit, so `n` must fit that range.
std::shared_ptr<const Rows> identity_rows(std::size_t n) {
    auto rows = std::make_shared<Rows>(n);
    std::iota(rows->begin(), rows->end(), std::uint32_t{0});
    return rows;
}

// True for an empty list and for a mere prefix of a column, so a caller that needs the whole
// column compares the lengths too.
bool is_identity(const Rows& rows) {
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (rows[j] != j) return false;
    }
    return true;
}

ColumnArray plain_rows_of(const Gathered& g) { return gathered_plain_copy(g); }

// One chunk with identity rows over a plain copy of all rows.
ColumnArray single_chunk(ColumnArray plain, DataType t) {
    // Taken before `plain` is moved into the shared column on the next line.
    const std::size_t n = plain.len();
    auto column = std::make_shared<const ColumnArray>(std::move(plain));
    auto chunks = std::make_shared<Chunks>();
    chunks->push_back(GatherChunk{std::move(column), identity_rows(n)});
    return make_gathered(std::move(chunks), n, t);
}

// The bytes a chunk's rows show, as compaction weighs them against what their column keeps alive.
std::uint64_t shown_bytes(const ColumnArray& column, const Rows& rows) {
    // The weight depends on how the column is stored. Text and blob rows count their bytes plus 8,
    // and rows shown twice count twice.
    return visit_column(
        [&](const auto& arr) -> std::uint64_t {
            using A = std::decay_t<decltype(arr)>;
            std::uint64_t total = 0;
            if constexpr (kIsVarArray<A>) {
                for (std::uint32_t r : rows) total = sat_add_u64(total, arr.data.bytes_at(r).size() + 8);
            } else if constexpr (std::is_same_v<A, DictionaryBox>) {
                const DictionaryVarChar& arr_d = arr.get();
                for (std::uint32_t r : rows) {
                    // `codes` is indexed directly below, so a row beyond the column has to be
                    // caught here.
                    if (r >= arr_d.codes.size())
                        throw InternalFault("Gathered view: chunk row beyond its column");
                    std::uint64_t size = 8;
                    // NULL rows and codes past the dictionary keep the bare 8, in line with
                    // `decode_codes`, which writes them as empty strings.
                    if (!arr_d.nulls.is_set(r) && arr_d.codes[r] < arr_d.dictionary.len()) {
                        size += arr_d.dictionary.bytes_at(arr_d.codes[r]).size();
                    }
                    total = sat_add_u64(total, size);
                }
            } else if constexpr (std::is_same_v<A, VectorArray>) {
                for (std::uint32_t r : rows) {
                    if (r >= arr.len()) throw InternalFault("Gathered view: chunk row beyond its column");
                    // A row of size 3 weighs 3 * 4 + 32 = 44.
                    total = sat_add_u64(total, sat_add_u64(sat_mul_u64(arr.row(r).size(), 4), 32));
                }
            } else {
                // Storage kinds not handled above count the column's full memory once per row: 3
                // rows over a 1000-byte column weigh 3000, which speaks against compaction.
                total = sat_mul_u64(column.memory_size(), rows.size());
            }
            return total;
        },
        column);
}

// Row i of `source` where mask[i] is zero, else the single row of `one`; both plain and of one type.
ColumnArray merge_rows(const ColumnArray& source, const ColumnArray& one,
                       std::span<const std::uint8_t> mask) {
    // Needs `source` to hold at least `mask.size()` rows and `one` to hold one. The visitor is
    // instantiated for view kinds as well, which is why they need a branch of their own.
    return visit_column(
        [&](const auto& src) -> ColumnArray {
            using A = std::decay_t<decltype(src)>;
            if constexpr (kIsView<A>) {
                common::unreachable("materialized columns are plain");
            } else {
                const A& v = one.as<A>();
                const bool v_null = v.nulls.is_set(0);
                A out;
                const std::size_t n = mask.size();
                if constexpr (kIsVarArray<A>) {
                    out.data = VarData::with_capacity(n);
                    const auto value = v.data.bytes_at(0);
                    for (std::size_t i = 0; i < n; ++i) {
                        out.data.push_slice(mask[i] != 0 ? value : src.data.bytes_at(i));
                    }
                } else if constexpr (std::is_same_v<A, VectorArray>) {
                    const auto value = v.row(0);
                    out.reserve(n, 0);
                    for (std::size_t i = 0; i < n; ++i) out.push_row(mask[i] != 0 ? value : src.row(i));
                } else {
                    out.values.resize(n);
                    for (std::size_t i = 0; i < n; ++i)
                        out.values[i] = mask[i] != 0 ? v.values[0] : src.values[i];
                }
                // Built bit by bit over the full length rather than copied, so it covers all n
                // rows even if the source's bitmap is shorter.
                out.nulls = Bitmap::new_cleared(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // A masked row takes the scalar's NULL state alone, so writing a value over a
                    // NULL clears it and writing NULL over a value sets it.
                    if (mask[i] != 0 ? v_null : src.nulls.is_set(i)) out.nulls.set(i);
                }
                return ColumnArray(std::move(out));
            }
        },
        source);
}

}  // namespace

namespace {

// Chunks of 3, 0 and 2 rows give 0, 3, 3, 5. A view without chunks gives a single 0, so the list
// is never empty and `find_row` can read its last element.
std::vector<std::uint64_t> build_starts(const Gathered& g) {
    std::vector<std::uint64_t> starts;
    std::uint64_t s = 0;
    if (g.chunks) {
        starts.reserve(g.chunks->size() + 1);
        for (const GatherChunk& c : *g.chunks) {
            starts.push_back(s);
            s += c.rows ? c.rows->size() : 0;
        }
    }
    starts.push_back(s);
    return starts;
}

// `start` must be the first view row of chunk `k`: row 4 in a chunk that starts at 3 reads
// `rows[1]`. The location carries a raw column pointer, so the view's chunks must outlive it.
GatherLocation at_chunk(const Gathered& g, std::size_t k, std::size_t i, std::uint64_t start) {
    const GatherChunk& c = (*g.chunks)[k];
    const Rows& rows = rows_of(c);
    return GatherLocation{c.column.get(), rows[i - start], k};
}

}  // namespace

const std::vector<std::uint64_t>& chunk_starts(const Gathered& g) {
    return g.starts.get_or_init([&g] { return build_starts(g); });
}

// Returns nothing for a row past the end. The lookup tries the remembered chunk and its successor,
// then falls back to a binary search over the starts.
std::optional<GatherLocation> find_row(const Gathered& g, std::size_t i) {
    const std::vector<std::uint64_t>& starts = chunk_starts(g);
    const std::size_t chunks = starts.size() - 1;
    if (i >= starts.back()) return std::nullopt;
    // The chunk of the last lookup, then the next one: an in-order walk stays O(1) per row.
    const std::size_t hint = g.last_chunk.load();
    // The bound on `k` also covers a hint that does not fit this view; the loop then does nothing
    // and the search takes over.
    for (std::size_t k = hint; k < chunks && k <= hint + 1; ++k) {
        // An empty chunk has equal start and end, so it cannot match here.
        if (starts[k] <= i && i < starts[k + 1]) {
            if (k != hint) g.last_chunk.store(k);
            return at_chunk(g, k, i, starts[k]);
        }
    }
    // The last chunk whose start is at or before i that holds rows.
    std::size_t lo = 0;
    std::size_t hi = chunks;
    // Throughout, `starts[lo] <= i < starts[hi]`. With starts 0, 3, 3, 5 and row 3, `lo` goes 0,
    // 1, 2 and ends at the third chunk, past the empty second one.
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (starts[mid] <= i) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    while (starts[lo + 1] <= i) ++lo;  // skip empty chunks
    g.last_chunk.store(lo);
    return at_chunk(g, lo, i, starts[lo]);
}

// For callers that hold a valid row number: a row out of range is an internal fault here, not an
// empty result.
GatherLocation locate_row_slow(const Gathered& g, std::size_t i) {
    if (auto loc = find_row(g, i)) return *loc;
    throw InternalFault(fmt::format("Gathered view: row {} out of bounds", i));
}

// Walks the chunks in view order and looks up the chosen rows in each source's bitmap. The result
// is cached in the view, so the reference lasts as long as that cache.
const Bitmap& gathered_null_bitmap(const Gathered& g) {
    return g.null_cache.get_or_init([&g] {
        Bitmap out = Bitmap::with_capacity(g.row_count);
        if (g.chunks) {
            for (const GatherChunk& c : *g.chunks) {
                if (!c.rows) continue;
                const Bitmap& src = c.column->null_bitmap();
                // Scanning the whole source for a set bit must pay off against the rows taken. For
                // 10 rows of a 1,000,000-row column, 1280 is below the length, so the bits are
                // read one by one; for 10,000 rows the scan is allowed.
                if (src.empty() || (c.rows->size() * 128 >= src.len() && !src.any_set())) {
                    out.extend_unset(c.rows->size());
                    continue;
                }
                for (std::uint32_t r : *c.rows) out.push(src.is_set(r));
            }
        }
        // Brings the bitmap up to the view's row count when the chunks supplied fewer bits.
        out.pad_to(g.row_count);
        return out;
    });
}

ColumnArray gathered_plain_copy(const Gathered& g) {
    // Reads the cache without filling it. `materialized` calls this function from inside that
    // cell's initializer, so filling it here would enter the same cell twice.
    if (const ColumnArray* cached = g.plain.get()) return *cached;
    ColumnArray out = ColumnArray::with_capacity(g.data_type, g.row_count);
    if (!g.chunks) return out;
    for (const GatherChunk& c : *g.chunks) {
        if (!c.rows) continue;
        try {
            c.column->gather_into(out, *c.rows);
        } catch (const DbError&) {
            // The text of the caught error is dropped; callers see a chunk that cannot be appended
            // as an internal fault.
            throw InternalFault("selected parts share the column data type");
        }
    }
    return out;
}

// Composes index lists, so the result points straight at the source columns and not at another
// view. Columns that are not gathered go to `take` without the order check below.
ColumnArray gather_view(const ColumnArray& column, std::shared_ptr<const std::vector<std::uint32_t>> indices) {
    if (!indices) throw InternalFault("gather_view: no index list");
    const Gathered* g = column.get_if<Gathered>();
    if (g == nullptr) return column.take(*indices);

    const Rows& r = *indices;
    const std::size_t n = r.size();
    bool identity = n == g->row_count;
    for (std::size_t j = 0; j < n; ++j) {
        // Repeats are allowed, so 2, 2, 5 passes and 5, 2 fails. The single forward pass over the
        // chunks relies on this order.
        if (r[j] >= g->row_count || (j > 0 && r[j] < r[j - 1])) {
            throw InternalFault(fmt::format(
                "gather_view: index {} at position {} is not in order or not below the view's {} rows", r[j],
                j, g->row_count));
        }
        identity = identity && r[j] == j;
    }
    // The request shows the view unchanged, so the chunk list is reused as it stands and `indices`
    // is not kept.
    if (identity) return make_gathered(g->chunks, n, g->data_type);

    auto out = std::make_shared<Chunks>();
    std::size_t j = 0;
    std::uint64_t s = 0;
    if (g->chunks) {
        for (const GatherChunk& c : *g->chunks) {
            if (j == n) break;
            const Rows& rows = rows_of(c);
            const std::uint64_t e = s + rows.size();
            std::size_t j2 = j;
            while (j2 < n && r[j2] < e) ++j2;
            // With chunk rows 10, 11, 12 and 4, 5, the request 1, 3, 4 picks 11 from the first
            // chunk and 4, 5 from the second. A chunk that no index falls into is left out.
            if (j2 != j) {
                // View row numbers equal column row numbers only if the chunk starts at 0 and
                // shows its column in full. Then the caller's list can be shared instead of
                // building a new one.
                if (s == 0 && j2 == n && rows.size() == c.column->len() && is_identity(rows)) {
                    // The whole request falls into a chunk that shows its column as it is.
                    out->push_back(GatherChunk{c.column, indices});
                } else {
                    auto picked = std::make_shared<Rows>();
                    picked->reserve(j2 - j);
                    for (std::size_t i = j; i < j2; ++i) picked->push_back(rows[r[i] - s]);
                    out->push_back(GatherChunk{c.column, std::move(picked)});
                }
            }
            j = j2;
            s = e;
        }
    }
    // Indices were checked against `row_count` alone, so leftovers here mean that the count and
    // the chunks disagree.
    if (j != n) throw InternalFault("gather_view: the view's chunks hold fewer rows than its row count");
    return make_gathered(std::move(out), n, g->data_type);
}

// Weighs what the view shows against what its sources keep in memory and copies the rows out when
// less than half is in use. The result is a gathered view in both cases, and other columns come
// back unchanged.
ColumnArray compact_view(const ColumnArray& column) {
    const Gathered* g = column.get_if<Gathered>();
    if (g == nullptr) return column;

    const DataType t = g->data_type;
    std::uint64_t held_rows = 0;
    std::uint64_t held_bytes = 0;
    std::uint64_t shown = 0;
    const bool variable = t == DataType::VarChar || t == DataType::Blob || t == DataType::Vector;
    if (g->chunks) {
        // Sources shared by several chunks count once, by identity.
        std::unordered_set<const ColumnArray*> seen;
        for (const GatherChunk& c : *g->chunks) {
            const Rows& rows = rows_of(c);
            // Held sizes are added once per source but shown bytes once per chunk, because several
            // chunks may show different rows of one column.
            if (seen.insert(c.column.get()).second) {
                held_rows = sat_add_u64(held_rows, c.column->len());
                held_bytes = sat_add_u64(held_bytes, c.column->memory_size());
            }
            if (variable) shown = sat_add_u64(shown, shown_bytes(*c.column, rows));
        }
    }
    // A view of 100 rows over a 1000-row column is copied, as 200 < 1000; one of 500 rows is not.
    // For variable-width types the byte test can still ask for a copy, for instance when the
    // chosen rows are the short ones.
    const bool compact = sat_mul_u64(g->row_count, 2) < held_rows || (variable && sat_mul_u64(shown, 2) < held_bytes);
    if (compact) return single_chunk(plain_rows_of(*g), t);
    // Sharing the chunks in a new view leaves behind the old view's caches, including a decoded
    // plain copy.
    return make_gathered(g->chunks, g->row_count, t);
}

// Builds a new column and leaves the input alone. The mask is cut into runs; kept runs become
// views of the input and assigned runs point at one shared row that holds the scalar.
ColumnArray assign_scalar_where(const ColumnArray& column, std::span<const std::uint8_t> mask, const ScalarValue& v) {
    const std::size_t n = column.len();
    if (mask.size() != n) {
        throw InternalFault(
            fmt::format("assign_scalar_where: mask of {} bytes for a column of {} rows", mask.size(), n));
    }
    const DataType t = column.data_type();
    ColumnArray one = ColumnArray::new_empty(t);
    one.push_scalar(v);  // a scalar of another type fails here, before anything is built

    // Runs of rows that keep their value and rows that take the scalar.
    struct Run {
        // Half-open: `end` is the first row after the run.
        std::size_t start, end;
        bool assigned;
    };
    std::vector<Run> runs;
    // The mask 0, 0, 1, 1, 0 gives [0, 2) kept, [2, 4) assigned and [4, 5) kept. Bytes are
    // compared as zero or nonzero, so 1 next to 2 stays in one run.
    for (std::size_t d = 0; d < n;) {
        std::size_t c = d + 1;
        while (c < n && (mask[c] != 0) == (mask[d] != 0)) ++c;
        runs.push_back(Run{d, c, mask[d] != 0});
        d = c;
    }

    // Each run gives at least one chunk, so this many runs would be compacted anyway: merge the rows
    // straight into one plain column.
    if (runs.size() > kMaxAssignChunks) return single_chunk(merge_rows(column.materialized(), one, mask), t);

    auto shared_one = std::make_shared<const ColumnArray>(std::move(one));
    auto chunks = std::make_shared<Chunks>();
    for (const Run& run : runs) {
        const std::size_t count = run.end - run.start;
        if (run.assigned) {
            // The list repeats index 0, so `count` view rows all read the single stored scalar.
            chunks->push_back(GatherChunk{shared_one, std::make_shared<const Rows>(count, 0)});
            continue;
        }
        auto picked = std::make_shared<Rows>(count);
        // Consecutive row numbers meet the ascending order that `gather_view` demands.
        std::iota(picked->begin(), picked->end(), static_cast<std::uint32_t>(run.start));
        ColumnArray part = gather_view(column, std::move(picked));
        // The part's chunks are spliced in directly, which keeps a view from nesting inside the
        // result.
        if (const Gathered* pg = part.get_if<Gathered>()) {
            chunks->insert(chunks->end(), pg->chunks->begin(), pg->chunks->end());
        } else {
            chunks->push_back(
                GatherChunk{std::make_shared<const ColumnArray>(std::move(part)), identity_rows(count)});
        }
    }
    Gathered result;
    result.chunks = std::move(chunks);
    result.row_count = n;
    result.data_type = t;
    // Checked again because one kept run can bring in many chunks: three runs over a view of 70
    // chunks may pass the limit although the run count did not. Exactly 64 chunks are kept.
    if (result.chunks->size() > kMaxAssignChunks) return single_chunk(plain_rows_of(result), t);
    return ColumnArray(std::move(result));
}

// Gathered columns share their chunks with the clone but not their caches, so a plain copy decoded
// in the original is not carried over.
std::vector<ColumnArray> ColumnArray::clone_vec(std::span<const ColumnArray> columns) {
    std::vector<ColumnArray> out;
    out.reserve(columns.size());
    for (const ColumnArray& c : columns) {
        if (const Gathered* g = c.get_if<Gathered>()) {
            out.push_back(make_gathered(g->chunks, g->row_count, g->data_type));
        } else {
            out.push_back(c.clone());
        }
    }
    return out;
}

// Applies one index list to each column in turn, so row k of every result comes from the same
// source row.
std::vector<ColumnArray> ColumnArray::take_all(std::span<const ColumnArray> columns,
                                               std::span<const std::uint32_t> indices) {
    std::vector<ColumnArray> out;
    out.reserve(columns.size());
    for (const ColumnArray& c : columns) out.push_back(c.take(indices));
    return out;
}

}  // namespace korvel::types
