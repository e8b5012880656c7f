// The staging charge of a row image: what a view shares with its base, or with its own other columns,
// counts once or not at all.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/execution/dml_delete/image_bytes.h"
#include "types/column_views.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::dml_delete {
namespace {

using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using Rows = std::shared_ptr<const std::vector<std::uint32_t>>;
using Source = std::shared_ptr<const ColumnArray>;

Source ib_source(std::int64_t n) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int64);
    for (std::int64_t i = 0; i < n; ++i) c.push_scalar(types::ScalarValue::int64(i));
    return std::make_shared<const ColumnArray>(std::move(c));
}

Rows ib_rows(std::uint32_t n) {
    auto rows = std::make_shared<std::vector<std::uint32_t>>();
    for (std::uint32_t i = 0; i < n; ++i) rows->push_back(i);
    return rows;
}

// A view of one chunk. It holds `source` and `rows` by pointer, so two views built from the same
// arguments share the very same source and row list; the sharing cases of the table rest on that
// identity, not on equal contents.
ColumnArray ib_view(const Source& source, const Rows& rows) {
    types::Gathered g;
    g.data_type = DataType::Int64;
    g.row_count = rows->size();
    g.chunks = std::make_shared<const std::vector<types::GatherChunk>>(std::vector<types::GatherChunk>{{source, rows}});
    return ColumnArray(std::move(g));
}

RecordBatch ib_batch(std::vector<ColumnArray> columns) {
    std::vector<ColumnDef> defs;
    for (std::size_t i = 0; i < columns.size(); ++i) defs.push_back(ColumnDef::make("c" + std::to_string(i), DataType::Int64));
    return RecordBatch::try_new(types::Schema{defs}, std::move(columns));
}

TEST(DmlImageBytes, CountsWhatTheImageAddsToItsBase) {
    const Source a = ib_source(100);
    const Source b = ib_source(100);
    const Source fresh = ib_source(60);
    const Rows all = ib_rows(100);
    const Rows kept = ib_rows(60);
    const RecordBatch base = ib_batch({ib_view(a, all), ib_view(b, all)});
    // A copy of the column itself, not a view, so putting it into a batch twice shares nothing and
    // its memory is expected twice.
    const ColumnArray plain = ColumnArray(*ib_source(60));

    struct Case {
        const char* name;
        RecordBatch image;
        const RecordBatch* against;
        std::uint64_t bytes;
    };
    const RecordBatch plain_base = ib_batch({ColumnArray(*a)});
    // Every expected charge starts with 120 bytes a column, so 240 for two. A new list of 60 row
    // numbers adds 4 * 60 = 240 bytes, once, even when both columns use it. A source held by the
    // base adds nothing, while `fresh` adds its whole memory. In the last case the base has one
    // column: the first image column is charged as a column, the second has no counterpart there
    // and adds just its 120.
    const Case cases[] = {
        {"plain columns count their memory", ib_batch({plain, plain}), &base, 240 + 2 * plain.memory_size()},
        {"one new row list over the base's sources counts once", ib_batch({ib_view(a, kept), ib_view(b, kept)}),
         &base, 240 + 4 * 60},
        {"the base's own row list and sources count nothing", ib_batch({ib_view(a, all), ib_view(b, all)}), &base, 240},
        {"a source the base lacks counts its memory", ib_batch({ib_view(fresh, kept), ib_view(b, kept)}), &base,
         240 + 4 * 60 + fresh->memory_size()},
        {"a view over a plain base counts as a column", ib_batch({ib_view(a, kept)}), &plain_base,
         120 + ib_view(a, kept).memory_size()},
        {"a column beyond the base adds only its 120 bytes", ib_batch({ib_view(a, kept), ib_view(fresh, kept)}),
         &plain_base, 240 + ib_view(a, kept).memory_size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact, so a list or source charged twice fails just as one that was
        // missed.
        EXPECT_EQ(image_bytes(c.image, *c.against), c.bytes);
    }
}

}  // namespace
}  // namespace korvel::sql::execution::dml_delete
