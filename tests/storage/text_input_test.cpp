// Text that is not UTF-8 is refused where it would enter storage: the checks over VARCHAR columns in every
// form they take, and the update sidecar writer, which must leave nothing behind that recovery refuses.

#include <memory>

#include <gtest/gtest.h>

#include "memtable_test_util.h"
#include "storage/codec/utf8_input.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "tail_test_util.h"

namespace korvel::storage {
namespace {

using types::ColumnArray;
using types::RecordBatch;

types::VarData text_input_values(const std::vector<std::string>& values) {
    types::VarData d;
    for (const std::string& v : values) d.push_str(v);
    return d;
}

RecordBatch text_input_batch(const std::vector<std::string>& values, types::DataType type) {
    std::vector<ColumnArray> cols;
    if (type == types::DataType::Blob) {
        cols.push_back(ColumnArray(types::BlobArray{text_input_values(values), types::Bitmap::new_cleared(values.size())}));
    } else {
        cols.push_back(
            ColumnArray(types::VarCharArray{text_input_values(values), types::Bitmap::new_cleared(values.size())}));
    }
    return RecordBatch::try_new(types::Schema{{types::ColumnDef::make("s", type)}}, std::move(cols));
}

TEST(TextInputTest, VarcharChecksSeeEveryFormOfTheColumn) {
    const RecordBatch bad = text_input_batch({"ok", "é", "a\xff", "z"}, types::DataType::VarChar);
    const std::string message =
        "VARCHAR value in row 2 of column 's' is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1";
    struct Case {
        const char* name;
        RecordBatch batch;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"plain", bad, message},
        // A view over rows 1 and 2 of the column: the bad value is its second row.
        {"view", bad.take_shared(std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2})),
         "VARCHAR value in row 1 of column 's' is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"view of the good rows",
         bad.take_shared(std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 1, 3})), ""},
        // A value may end inside a character when the next one completes it: the packed pass alone would miss it.
        {"split character", text_input_batch({"\xC3", "\xA9"}, types::DataType::VarChar),
         "VARCHAR value in row 0 of column 's' is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
        {"blob", text_input_batch({"\xff\xfe"}, types::DataType::Blob), ""},
        {"valid text", text_input_batch({"", "日本", "\xF0\x9F\x98\x80"}, types::DataType::VarChar), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            codec::require_utf8_batch(c.batch);
            EXPECT_EQ(c.error, "");
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

class UpdateSidecarTextTest : public durable_tail::testing::TailTable {};

// A VARCHAR cell that is not UTF-8 would make recovery refuse the sidecar and the whole table with it.
TEST_F(UpdateSidecarTextTest, RefusesTextThatIsNotUtf8AndWritesNothing) {
    const durable_tail::MemtableId id = durable_tail::testing::mid(1);
    durable_tail::api::write_tail_file(ctx(), table_, id, "", memtable::testing::mt_text_rows(0, 3, 4));
    const std::vector<std::string> before = listing();
    const std::vector<std::uint32_t> rows = {1};
    std::vector<durable_tail::UpdateCell> cells;
    cells.push_back({1, types::ScalarValue::varchar("\xff")});
    EXPECT_EQ(durable_tail::testing::error_text(
                  [&] { durable_tail::sidecar::write_update_sidecar(ctx(), table_, id, rows, cells); }),
              "SQL error: VARCHAR value for column 1 is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(listing(), before);

    cells[0].value = types::ScalarValue::varchar("é");
    ASSERT_TRUE(durable_tail::sidecar::write_update_sidecar(ctx(), table_, id, rows, cells));
    const auto columns = memtable::testing::mt_text_rows(0, 1, 1).schema().columns;
    auto read = durable_tail::memtable::read_spilled_tail(ctx(), table_, id, columns);
    ASSERT_TRUE(read);
    EXPECT_EQ(memtable::testing::mt_texts(read->second), (std::vector<std::string>{"aaaa", "é", "cccc"}));
}

}  // namespace
}  // namespace korvel::storage
