/*
 * Turns (id, email) rows into a record batch, feeds the batch to a memtable and runs a
 * segment-rewrite build over such memtables. A test makes its memtables first, passes them to the
 * rebuild, and can then list the build directories that remain. The segments, manager and paths
 * come from the base fixture.
 */
#pragma once
// Helpers of the streaming index build tests: memtables of (id, email) rows and the build directories
// left in an index directory.

#include <string>
#include <vector>

#include "index_manager_test_util.h"
#include "storage/index/stream_build.h"
#include "storage/memtable/memtable.h"

namespace korvel::storage::index::testing {

inline types::RecordBatch stream_build_rows(const std::vector<IdxRow>& rows) {
    const std::vector<types::ColumnDef> cols = {types::ColumnDef::make("id", types::DataType::Int64),
                                                types::ColumnDef::make("email", types::DataType::VarChar)};
    types::Int64Array ids;
    types::VarCharArray emails;
    ids.nulls = types::Bitmap::new_cleared(rows.size());
    emails.nulls = types::Bitmap::new_cleared(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ids.values.push_back(rows[i].id);
        // A null email still pushes an empty string, so the text array keeps one slot per row and
        // slot i matches null bit i.
        emails.data.push_str(rows[i].email.value_or(""));
        if (!rows[i].email) emails.nulls.set(i);
    }
    return types::RecordBatch::try_new(types::Schema{cols},
                                       {types::ColumnArray(std::move(ids)), types::ColumnArray(std::move(emails))});
}

class StreamBuildTest : public IndexManagerTest {
  protected:
    memtable::MemtablePtr memtable_of(const std::vector<IdxRow>& rows) {
        // Building from no rows yields just the column definitions, so the memtable's schema can't
        // drift from the batches appended to it.
        auto m = memtable::Memtable::create("db", "t", "", stream_build_rows({}).schema().columns);
        m->append(segments_->ctx(), stream_build_rows(rows));
        return m;
    }
    std::vector<std::string> build_dirs() const {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code, a directory that can't be opened gives an empty range instead of
        // throwing. The order of the names is unspecified.
        for (const auto& e : fs::directory_iterator(paths().dir, ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".build-")) out.push_back(name);
        }
        return out;
    }
    void rebuild(const stream_build::MemtableList& memtables = {}, const std::string& index = "u",
                 std::vector<std::string> columns = {"email"}) {
        stream_build::build_for_segment_rewrite(*manager_, *segments_, memtables, "db", "t", index, columns);
    }
};

}  // namespace korvel::storage::index::testing
