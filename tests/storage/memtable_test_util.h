#pragma once
// Small INT64 batches, column lists and a scratch table with a tail directory for the memtable tests.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/durable_tail/names.h"
#include "storage/durable_tail/tail_files.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/store.h"
#include "tail_test_util.h"

namespace korvel::storage::memtable::testing {

using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

inline std::vector<ColumnDef> mt_columns(const std::vector<std::string>& names, DataType type = DataType::Int64) {
    std::vector<ColumnDef> out;
    for (const std::string& n : names) out.push_back(ColumnDef::make(n, type));
    return out;
}

inline ColumnArray mt_int64_column(const std::vector<std::int64_t>& values) {
    types::Int64Array a;
    a.values = values;
    a.nulls = types::Bitmap::new_cleared(values.size());
    return ColumnArray(std::move(a));
}

// One INT64 column named "id" holding `values`.
inline RecordBatch mt_batch(const std::vector<std::int64_t>& values) {
    std::vector<ColumnArray> cols;
    cols.push_back(mt_int64_column(values));
    return RecordBatch::try_new(types::Schema{mt_columns({"id"})}, std::move(cols));
}

// `first`, `first` + 1, ... (`n` values).
inline RecordBatch mt_rows(std::int64_t first, std::size_t n) {
    std::vector<std::int64_t> v;
    for (std::size_t k = 0; k < n; ++k) v.push_back(first + static_cast<std::int64_t>(k));
    return mt_batch(v);
}

// Rows `first`.. of (id INT64, s VARCHAR), each text `width` bytes of 'a' + id % 26. Each column's buffers
// hold exactly their contents, so the next growth must allocate anew.
inline RecordBatch mt_text_rows(std::int64_t first, std::size_t n, std::size_t width) {
    types::Int64Array ids;
    ids.values.reserve(n);
    types::VarCharArray text;
    text.data.reserve(n, n * width);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t id = first + static_cast<std::int64_t>(k);
        ids.values.push_back(id);
        text.data.push_str(std::string(width, static_cast<char>('a' + id % 26)));
    }
    ids.nulls = types::Bitmap::new_cleared(n);
    text.nulls = types::Bitmap::new_cleared(n);
    std::vector<ColumnArray> cols;
    cols.push_back(ColumnArray(std::move(ids)));
    cols.push_back(ColumnArray(std::move(text)));
    return RecordBatch::try_new(
        types::Schema{{ColumnDef::make("id", DataType::Int64), ColumnDef::make("s", DataType::VarChar)}},
        std::move(cols));
}

// The texts of a VARCHAR column, in row order.
inline std::vector<std::string> mt_texts(const RecordBatch& b, std::size_t column = 1) {
    std::vector<std::string> out;
    const ColumnArray& c = b.columns()[column].materialized();
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.emplace_back(c.as<types::VarCharArray>().data.string_at(r));
    return out;
}

inline std::vector<std::int64_t> mt_values(const RecordBatch& b, std::size_t column = 0) {
    std::vector<std::int64_t> out;
    for (std::size_t r = 0; r < b.num_rows(); ++r) out.push_back(*b.columns()[column].int_at(r));
    return out;
}

// A scratch table `<root>/data/db/t` whose memtables' tails the tests write.
class MemtableTailTable : public durable_tail::testing::TailTable {
  protected:
    // Writes `batch` as the memtable's one tail and returns the tail's path.
    fs::path write_memtable_tail(const MemtableId& id, const RecordBatch& batch) const {
        durable_tail::api::write_tail_file(ctx(), table_, id, "", batch);
        return only_tail(id);
    }
    fs::path only_tail(const MemtableId& id) const {
        for (const auto& e : durable_tail::generations::list_memtable_files(ctx(), tails_, id)) {
            if (e.kind == durable_tail::TailFileKind::Tail) return e.path;
        }
        return {};
    }
};

}  // namespace korvel::storage::memtable::testing
