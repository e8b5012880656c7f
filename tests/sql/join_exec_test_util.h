/*
 * Builds a join from two child operators, runs it to its end and turns the answer into text that
 * tests can compare. A test derived from the fixture calls join, passes the operator to drain, and
 * flattens the batches with jt_rows, adding jt_sorted where row order is not part of the
 * expectation. The fixture gives every join it makes the same storage context and root directory
 * for spilling, so a join can only be made after SetUp has run.
 */
#pragma once
// Join operators over scripted children, in a private spill directory, and the joined rows they answer.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter_test_util.h"
#include "sql/execution/operators/join.h"
#include "storage/storage_context_util.h"
#include "types/value_order.h"
#include "support/scratch_name.h"

namespace korvel::sql::execution::testing {

namespace fs = std::filesystem;
using operators::JoinExec;
using operators::JoinSettings;
using operators::testing::CollectingSink;
using operators::testing::ScriptedChild;
using parser::JoinType;
using scan::testing::sc_and;
using scan::testing::sc_decimals;
using scan::testing::sc_float64s;

// Each row as the display text of its values, "a|b|NULL".
inline std::vector<std::string> jt_rows(const RecordBatch& b) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
        std::string row;
        for (std::size_t c = 0; c < b.columns().size(); ++c) {
            if (c > 0) row += "|";
            const ScalarValue v = b.columns()[c].scalar(r);
            row += types::value_order::display_text(v);
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Rows follow batch order and then row order, so batch boundaries disappear here; sizes keeps
// them.
inline std::vector<std::string> jt_rows(const std::vector<RecordBatch>& batches) {
    std::vector<std::string> out;
    for (const RecordBatch& b : batches) {
        std::vector<std::string> rows = jt_rows(b);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

// The order is that of the text, so "10|1" comes before "9|1". Duplicates stay, so comparing two
// sorted lists also checks how often each row occurs.
inline std::vector<std::string> jt_sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

inline types::Schema jt_concat(const std::vector<ColumnDef>& l, const std::vector<ColumnDef>& r) {
    types::Schema s{l};
    s.columns.insert(s.columns.end(), r.begin(), r.end());
    return s;
}

class JoinTest : public ::testing::Test {
  protected:
    // The directory is cleared here too, so files left under the same name by a run that never
    // reached TearDown cannot show up in spill_names.
    void SetUp() override {
        root_ = fs::temp_directory_path() / korvel::test::scratch_name("korvel-join-test");
        fs::remove_all(root_);
        ctx_ = storage::segment::make_test_context();
    }
    void TearDown() override { fs::remove_all(root_); }

    // `left_defs` and `right_defs` are the inputs' columns; the ON condition counts left columns first.
    std::unique_ptr<JoinExec> join(JoinType type, PlanExpr on, std::vector<ColumnDef> left_defs,
                                   std::unique_ptr<operators::Operator> left, std::vector<ColumnDef> right_defs,
                                   std::unique_ptr<operators::Operator> right, JoinSettings settings = {}) {
        // The joined schema has to be built first, because the next statement moves both column
        // lists away.
        types::Schema out = jt_concat(left_defs, right_defs);
        return std::make_unique<JoinExec>(std::move(left), std::move(right), type, std::move(on),
                                          types::Schema{std::move(left_defs)}, types::Schema{std::move(right_defs)},
                                          std::move(out), settings, storage::spill::SpillPlace{ctx_, root_});
    }
    std::set<std::string> spill_names() const {
        std::set<std::string> out;
        // Iterating a directory that does not exist throws, so a join that never created one is
        // reported as an empty set.
        if (!fs::exists(root_ / "korvel-spill")) return out;
        for (const auto& e : fs::directory_iterator(root_ / "korvel-spill")) out.insert(e.path().filename().string());
        return out;
    }
    // Pulls until next_batch answers nullopt. Empty batches are kept, so sizes can show a 0.
    static std::vector<RecordBatch> drain(operators::Operator& op) {
        std::vector<RecordBatch> out;
        while (std::optional<RecordBatch> b = op.next_batch()) out.push_back(std::move(*b));
        return out;
    }
    static std::vector<std::size_t> sizes(const std::vector<RecordBatch>& batches) {
        std::vector<std::size_t> out;
        for (const RecordBatch& b : batches) out.push_back(b.num_rows());
        return out;
    }

    fs::path root_;
    storage::segment::StorageContextPtr ctx_;
};

// (k INT64, v INT64) rows from key/value pairs.
inline RecordBatch jt_kv(const std::vector<ColumnDef>& defs, const std::vector<std::optional<std::int64_t>>& k,
                         const std::vector<std::optional<std::int64_t>>& v) {
    return sc_batch(defs, {sc_int64s(k), sc_int64s(v)});
}

inline std::unique_ptr<ScriptedChild> jt_child(std::vector<RecordBatch> batches, bool takes_filters = false) {
    return std::make_unique<ScriptedChild>(std::move(batches), takes_filters);
}

}  // namespace korvel::sql::execution::testing
