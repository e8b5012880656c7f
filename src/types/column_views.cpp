/*
 * Turns run-length, dictionary and gathered columns into plain arrays. `materialized` picks the
 * decoder by the kind of view and keeps the result in that view's write-once cell, so later calls
 * reuse it; a plain column comes back as itself. `to_plain` and the two `decode_` methods return
 * copies and leave gathered views as they are, while `make_plain` replaces the column in place so
 * that it can take appends. Run-length views are also built here, without a check of their type or
 * counts.
 */
#include "types/column_array.h"

#include "base/error.h"
#include "types/gathered_view.h"

#include <fmt/format.h>

#include "types/plain_traits.h"

namespace korvel::types {
namespace {

// Without NULLs the output length is the sum of the run counts and `row_count` is not consulted.
// With NULLs it is `row_count`, and only non-NULL rows draw from the runs: 7 twice and 9 once over
// four rows with row 1 NULL give 7, 0, 7, 9.
template <DataType D>
ColumnArray expand_runs(const RunLength& rl) {
    using E = element_t<D>;
    FixedArray<D> out;
    const std::vector<RunEntry> empty;
    const std::vector<RunEntry>& runs = rl.runs ? *rl.runs : empty;
    // Narrowing keeps the low bits of the widened value, as the column codec wrote it.
    if (!rl.nulls.any_set()) {
        std::size_t total = 0;
        for (const RunEntry& r : runs) total += r.count;
        out.values.reserve(total);
        for (const RunEntry& r : runs) out.values.insert(out.values.end(), r.count, static_cast<E>(r.value));
    } else {
        // Resizing fills with zeros, so NULL rows and rows past the last run need no write below.
        out.values.resize(rl.row_count);
        E* dst = out.values.data();
        std::size_t run = 0;
        std::uint32_t left = 0;
        for (std::size_t row = 0; row < rl.row_count; ++row) {
            if (rl.nulls.is_set(row)) continue;  // already 0
            while (left == 0 && run < runs.size()) left = runs[run++].count;
            if (left == 0) continue;  // expansion exhausted: 0
            // `run` has already moved past the run being consumed, hence the `- 1`.
            dst[row] = static_cast<E>(runs[run - 1].value);
            --left;
        }
    }
    out.nulls = rl.nulls;
    return ColumnArray(std::move(out));
}

ColumnArray decode_runs(const RunLength& rl);
ColumnArray decode_codes(const DictionaryVarChar& d);

}  // namespace

// The caller must pass a type that `decode_runs` handles, and runs that describe the non-NULL rows
// alone; a wrong type shows up at the first decode, not here.
ColumnArray ColumnArray::new_run_length(std::vector<RunEntry> runs, DataType t, Bitmap nulls,
                                        std::uint64_t rows) {
    RunLength rl;
    rl.nulls = std::move(nulls);
    rl.runs = std::make_shared<const std::vector<RunEntry>>(std::move(runs));
    rl.row_count = rows;
    rl.data_type = t;
    return ColumnArray(std::move(rl));
}

namespace {
ColumnArray decode_runs(const RunLength& rl) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a type is added.
    switch (rl.data_type) {
        case DataType::Int8:
            return expand_runs<DataType::Int8>(rl);
        case DataType::Int16:
            return expand_runs<DataType::Int16>(rl);
        case DataType::Int32:
            return expand_runs<DataType::Int32>(rl);
        case DataType::Int64:
            return expand_runs<DataType::Int64>(rl);
        case DataType::UInt8:
            return expand_runs<DataType::UInt8>(rl);
        case DataType::UInt16:
            return expand_runs<DataType::UInt16>(rl);
        case DataType::UInt32:
            return expand_runs<DataType::UInt32>(rl);
        case DataType::Decimal:
            return expand_runs<DataType::Decimal>(rl);
        case DataType::Date:
            return expand_runs<DataType::Date>(rl);
        case DataType::Time:
            return expand_runs<DataType::Time>(rl);
        case DataType::Timestamp:
            return expand_runs<DataType::Timestamp>(rl);
        case DataType::Interval:
            return expand_runs<DataType::Interval>(rl);
        case DataType::Bool:
        case DataType::UInt64:
        case DataType::Float32:
        case DataType::Float64:
        case DataType::VarChar:
        case DataType::Blob:
        case DataType::Vector:
            break;
    }
    common::unreachable(fmt::format("run-length decode never produces {}", data_type_sql_name(rl.data_type)));
}

// Two passes: the first adds up the bytes so the buffer is reserved once, the second copies them.
// Both must skip the same rows, or the reserved size and the bytes written disagree.
ColumnArray decode_codes(const DictionaryVarChar& d) {
    const std::size_t rows = d.codes.size();
    const std::size_t entries = d.dictionary.len();
    VarCharArray out;
    out.data = VarData::with_capacity(rows);
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint32_t c = d.codes[r];
        if (!d.nulls.is_set(r) && c < entries) total += d.dictionary.bytes_at(c).size();
    }
    // The total is 64-bit but offsets are stored in 32 bits, so it is checked before the narrowing
    // casts below.
    VarData::check_growth(0, total);
    out.data.bytes.reserve(total);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint32_t c = d.codes[r];
        if (d.nulls.is_set(r) || c >= entries) {
            // Repeating the current end makes the row empty: "ab", NULL, "c" push the offsets 2,
            // 2, 3. The bitmap alone tells a NULL from an empty string.
            out.data.offsets.push_back(static_cast<std::uint32_t>(out.data.bytes.size()));
        } else {
            const auto value = d.dictionary.bytes_at(c);
            out.data.bytes.insert(out.data.bytes.end(), value.begin(), value.end());
            out.data.offsets.push_back(static_cast<std::uint32_t>(out.data.bytes.size()));
        }
    }
    out.nulls = d.nulls;
    return ColumnArray(std::move(out));
}

}  // namespace

// The reference points at this column or into its cache, so it must not outlive the column or be
// kept across a change to it.
const ColumnArray& ColumnArray::materialized() const {
    if (const RunLength* rl = get_if<RunLength>()) {
        return rl->decoded.get_or_init([rl] { return decode_runs(*rl); });
    }
    if (const DictionaryVarChar* d = get_if<DictionaryVarChar>()) {
        return d->plain.get_or_init([d] { return decode_codes(*d); });
    }
    if (const Gathered* g = get_if<Gathered>()) {
        return g->plain.get_or_init([g] { return gathered_plain_copy(*g); });
    }
    return *this;
}

void ColumnArray::make_plain() {
    if (!is_view()) return;
    // This has to be a copy: the cached column belongs to `*this`, which the last statement
    // overwrites, and the padding must not touch the shared cache.
    ColumnArray plain = materialized();
    // A decoded copy keeps the view's bitmap, which may stop short of the rows; appends need it whole.
    visit_column(
        [&plain]<class A>(A& a) {
            if constexpr (!kIsView<A>) a.nulls.pad_to(plain.len());
        },
        plain);
    *this = std::move(plain);
}

// A gathered view stays a view here; callers that need plain storage for that kind too use
// `materialized` or `make_plain`.
ColumnArray ColumnArray::to_plain() const {
    if (is<RunLength>() || is<DictionaryVarChar>()) return materialized();
    return *this;
}

ColumnArray ColumnArray::decode_run_length() const {
    if (is<RunLength>()) return materialized();
    return *this;
}

ColumnArray ColumnArray::decode_dictionary() const {
    if (is<DictionaryVarChar>()) return materialized();
    return *this;
}

}  // namespace korvel::types
