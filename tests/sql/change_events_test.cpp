// The per-statement collector of change-event row images and its 64 MiB budget.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "sql/execution/change_events/change_events.h"
#include "types/column_array.h"
#include "types/record_batch.h"

namespace korvel::sql::execution::change_events {
namespace {

namespace evlog = common::log;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

// Compared in full with the logged message, so the two texts must change together.
constexpr const char* kChangeBudgetWarning =
    "change-event buffer budget exceeded; remaining row images are not published (subscribers re-sync from the "
    "change log)";

// Each id equals its row index, so a value found in a captured image tells which source row it
// came from.
RecordBatch change_rows(std::int64_t n) {
    ColumnArray c = ColumnArray::new_empty(DataType::Int64);
    for (std::int64_t i = 0; i < n; ++i) c.push_scalar(types::ScalarValue::int64(i));
    return RecordBatch::try_new(types::Schema{{ColumnDef::make("id", DataType::Int64)}}, {std::move(c)});
}

// The capture sink may also hold events from other log targets; filtering keeps the counts below
// independent of them.
std::vector<evlog::Event> change_warnings(const evlog::CaptureSink& sink) {
    std::vector<evlog::Event> out;
    for (const auto& e : sink.events()) {
        if (e.target == "change_events") out.push_back(e);
    }
    return out;
}

// The row list is followed literally: {4, 1, 1} gives three rows with row 1 twice. An empty list
// adds no batch, which is why one batch remains after two calls.
TEST(ChangeEvents, CapturesTheListedRowsInOrder) {
    evlog::ScopedCapture capture;
    ChangeEventCollector c = new_collector("delete", "db1", "t1");
    const RecordBatch b = change_rows(5);
    const std::uint32_t rows[] = {4, 1, 1};
    capture_row_images(c, b, rows);
    capture_row_images(c, b, {});
    ASSERT_EQ(c.batches.size(), 1u);
    EXPECT_EQ(c.batches[0].num_rows(), 3u);
    EXPECT_EQ(c.batches[0].columns()[0].scalar(0), types::ScalarValue::int64(4));
    EXPECT_EQ(c.batches[0].columns()[0].scalar(2), types::ScalarValue::int64(1));
    EXPECT_EQ(c.bytes, c.batches[0].columns()[0].memory_size());
    EXPECT_FALSE(c.warned);
    EXPECT_TRUE(change_warnings(capture.sink()).empty());
}

// The limit is inclusive: reaching it with 10 more bytes passes, 11 is one too many. The first
// refusal sets the flag passed by reference, and the later ones then stay silent.
TEST(ChangeEvents, BudgetKeepsExactlyTheLimitAndWarnsOnceBeyond) {
    evlog::ScopedCapture capture;
    bool warned = false;
    EXPECT_TRUE(within_budget(kImageBudgetBytes - 10, 10, warned, "update", "db", "t"));
    EXPECT_FALSE(warned);
    EXPECT_FALSE(within_budget(kImageBudgetBytes - 10, 11, warned, "update", "db", "t"));
    EXPECT_TRUE(warned);
    EXPECT_FALSE(within_budget(0, 1ull << 27, warned, "update", "db", "t"));
    // UINT64_MAX + 2 wraps around to 1 in 64 bits, so a plain sum would look well within the
    // budget.
    EXPECT_FALSE(within_budget(UINT64_MAX, 2, warned, "update", "db", "t"));
    const auto events = change_warnings(capture.sink());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kChangeBudgetWarning);
    EXPECT_EQ(events[0].level, evlog::Level::Warn);
    std::vector<std::string> fields;
    for (const auto& f : events[0].fields) fields.push_back(f.name + "=" + f.value);
    // 67108864 is 64 * 1024 * 1024. The vector comparison also fixes the order of the fields.
    EXPECT_EQ(fields, (std::vector<std::string>{"db=db", "table=t", "what=update", "budget=67108864"}));
}

TEST(ChangeEvents, CollectorDropsTheCrossingBatchAndEveryLaterOne) {
    evlog::ScopedCapture capture;
    const RecordBatch b = change_rows(4);
    const std::uint32_t rows[] = {0, 1};
    ChangeEventCollector probe = new_collector("update", "db", "t");
    capture_row_images(probe, b, rows);
    // The image size is measured, not hard-coded, since it depends on how a column array accounts
    // for its memory.
    const std::uint64_t size = probe.bytes;
    ASSERT_GT(size, 0u);

    // Exactly at the budget after the image: kept.
    ChangeEventCollector exact = new_collector("update", "db", "t");
    // Presetting the counter puts the collector at the edge of the budget without building 64 MiB
    // of rows.
    exact.bytes = kImageBudgetBytes - size;
    capture_row_images(exact, b, rows);
    EXPECT_EQ(exact.batches.size(), 1u);
    EXPECT_EQ(exact.bytes, kImageBudgetBytes);
    EXPECT_FALSE(exact.warned);

    // One byte more: dropped with one warning; a later small image is dropped silently.
    ChangeEventCollector over = new_collector("delete", "db", "t");
    over.bytes = kImageBudgetBytes - size + 1;
    capture_row_images(over, b, rows);
    EXPECT_TRUE(over.batches.empty());
    EXPECT_TRUE(over.warned);
    // With the counter back at zero the one-row image would fit, so its absence shows that the
    // earlier overflow alone closes the collector. The kept images are thus an unbroken run from
    // the start of the statement.
    over.bytes = 0;
    const std::uint32_t one[] = {0};
    capture_row_images(over, b, one);
    EXPECT_TRUE(over.batches.empty());
    // The capture spans all three collectors, so this also proves that the one filled exactly to
    // the limit logged nothing.
    EXPECT_EQ(change_warnings(capture.sink()).size(), 1u);
}

}  // namespace
}  // namespace korvel::sql::execution::change_events
