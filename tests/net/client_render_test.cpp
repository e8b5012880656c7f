/*
 * Checks the client's text output: durations, single cells, whole results and the closing timing
 * line. The duration and cell tests compare returned strings against tables of cases. The result
 * and summary tests send a BufferedWriter to a real descriptor and read the bytes back through
 * CapturedFd, so they cover what reached the file and not just what was formatted. A further test
 * uses a descriptor that refuses writes to follow the error path. Render calls return an optional
 * error, so has_value() being false means success.
 */
#include "net/client/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/client_test_util.h"
#include "types/scalar_value.h"

namespace korvel::net::client {
namespace {

using namespace std::chrono_literals;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// Starts from an empty column of type `t` and appends the scalars in order, so row i holds
// values[i] and a null scalar still takes up a row.
ColumnArray column_of(DataType t, const std::vector<ScalarValue>& values) {
    ColumnArray a = ColumnArray::new_empty(t);
    for (const ScalarValue& v : values) a.push_scalar(v);
    return a;
}

// format_cell writes into a string the caller supplies; a fresh one per call keeps the text of one
// case out of the next.
std::string cell(const ColumnArray& column, std::size_t row, std::int32_t scale = 0) {
    std::string line;
    format_cell(line, column, row, scale);
    return line;
}

TEST(ClientRender, WritesDurationsInTheLargestUnitTheyReach) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string text;
    };
    // The fraction loses its trailing zeros but keeps inner ones: 2s + 123us leaves 123000ns, nine
    // digits 000123000, hence 2.000123s. A negative duration is shown as 0ns. \xC2\xB5 is the
    // micro sign in UTF-8; the escape ends at the s because s is no hex digit.
    const Case cases[] = {
        {0ns, "0ns"},
        {999ns, "999ns"},
        {1001ns, "1.001\xC2\xB5s"},
        {250us, "250\xC2\xB5s"},
        {1500us, "1.5ms"},
        {12345678ns, "12.345678ms"},
        {12000001ns, "12.000001ms"},
        {250ms, "250ms"},
        {1500ms, "1.5s"},
        {2s, "2s"},
        {2s + 123us, "2.000123s"},
        {3s + 1ns, "3.000000001s"},
        {-5ns, "0ns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_duration(c.d), c.text);
    }
}

TEST(ClientRender, FormatsEachTypeOfCell) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        ColumnArray column;
        std::int32_t scale;
        std::string text;
    };
    // Several rows guard the edges of a conversion. The uint64 maximum would turn negative if read
    // as signed. Decimal -1 at scale 2 has whole part 0, so its sign cannot come from the
    // quotient, and the int64 minimum has no positive counterpart in 64 signed bits. 0.1f widened
    // to double would show extra digits. A whole float64 prints as 3, while whole elements of a
    // vector keep a decimal, as in 1.0.
    const std::vector<Case> cases = {
        {"bool", column_of(DataType::Bool, {ScalarValue::boolean(true)}), 0, "true"},
        {"null", column_of(DataType::Int32, {ScalarValue::int32(std::nullopt)}), 0, "NULL"},
        {"negative int", column_of(DataType::Int8, {ScalarValue::int8(-128)}), 0, "-128"},
        {"uint64", column_of(DataType::UInt64, {ScalarValue::uint64(18446744073709551615ull)}), 0,
         "18446744073709551615"},
        {"whole float64", column_of(DataType::Float64, {ScalarValue::float64(3.0)}), 0, "3"},
        {"1e20", column_of(DataType::Float64, {ScalarValue::float64(1e20)}), 0, "100000000000000000000"},
        {"negative zero", column_of(DataType::Float64, {ScalarValue::float64(-0.0)}), 0, "-0"},
        {"nan", column_of(DataType::Float64, {ScalarValue::float64(std::nan(""))}), 0, "NaN"},
        {"-inf", column_of(DataType::Float64, {ScalarValue::float64(-inf)}), 0, "-inf"},
        {"float32 0.1", column_of(DataType::Float32, {ScalarValue::float32(0.1f)}), 0, "0.1"},
        {"decimal", column_of(DataType::Decimal, {ScalarValue::decimal(12345)}), 2, "123.45"},
        {"decimal -1", column_of(DataType::Decimal, {ScalarValue::decimal(-1)}), 2, "-0.01"},
        {"decimal -5 scale 3", column_of(DataType::Decimal, {ScalarValue::decimal(-5)}), 3, "-0.005"},
        {"decimal 7 scale 1", column_of(DataType::Decimal, {ScalarValue::decimal(7)}), 1, "0.7"},
        {"decimal scale 0", column_of(DataType::Decimal, {ScalarValue::decimal(12345)}), 0, "12345"},
        {"decimal min", column_of(DataType::Decimal, {ScalarValue::decimal(std::numeric_limits<std::int64_t>::min())}),
         2, "-92233720368547758.08"},
        // Past scale 18 no 64-bit power of ten divides; the digits still put the point in its place.
        {"decimal scale 20", column_of(DataType::Decimal, {ScalarValue::decimal(5)}), 20, "0.00000000000000000005"},
        {"decimal max scale 19", column_of(DataType::Decimal, {ScalarValue::decimal(std::numeric_limits<std::int64_t>::max())}),
         19, "0.9223372036854775807"},
        {"date", column_of(DataType::Date, {ScalarValue::date(-3)}), 0, "-3"},
        {"timestamp", column_of(DataType::Timestamp, {ScalarValue::timestamp(1700000000000000)}), 0,
         "1700000000000000"},
        {"varchar as stored", column_of(DataType::VarChar, {ScalarValue::varchar("a\tb")}), 0, "a\tb"},
        {"blob", column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{0, 255})}), 0, "[0, 255]"},
        {"empty blob", column_of(DataType::Blob, {ScalarValue::blob(ScalarValue::Bytes{})}), 0, "[]"},
        {"vector", column_of(DataType::Vector, {ScalarValue::vector(ScalarValue::FloatList{1.0f, 0.00001f, 2.5f})}),
         0, "[1.0, 1e-5, 2.5]"},
        // The general form switches to an exponent below 0.0001 and from 10^16 on.
        {"vector bounds",
         column_of(DataType::Vector,
                   {ScalarValue::vector(ScalarValue::FloatList{0.0f, 0.0001f, 0.5f, -1.5e16f, std::numeric_limits<float>::infinity(),
                                                               std::nanf("")})}),
         0, "[0.0, 0.0001, 0.5, -1.5e16, inf, NaN]"},
        {"empty vector", column_of(DataType::Vector, {ScalarValue::vector(ScalarValue::FloatList{})}), 0, "[]"},
        {"float32 inf", column_of(DataType::Float32, {ScalarValue::float32(std::numeric_limits<float>::infinity())}),
         0, "inf"},
        {"run-length view",
         ColumnArray::new_run_length({{.value = 4, .count = 2}}, DataType::Int32, types::Bitmap(), 2), 0, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only row 0 is read; in the run-length case that row falls inside the single run of two
        // fours.
        EXPECT_EQ(cell(c.column, 0, c.scale), c.text);
    }
}

TEST(ClientRender, WritesHeaderAndRowsFillingMissingCellsWithNull) {
    const std::vector<ColumnDef> columns = {ColumnDef::make("a", DataType::Int64),
                                            ColumnDef::make("b", DataType::VarChar)};
    // The null in the first row of b must print just like a cell whose column is absent.
    const RecordBatch full = RecordBatch::try_new(
        types::Schema{columns},
        {column_of(DataType::Int64, {ScalarValue::int64(1), ScalarValue::int64(2)}),
         column_of(DataType::VarChar, {ScalarValue::varchar(std::nullopt), ScalarValue::varchar("x")})});
    // A batch that lacks the second column.
    const std::vector<ColumnDef> narrow_columns = {columns[0]};
    const RecordBatch narrow =
        RecordBatch::try_new(types::Schema{narrow_columns}, {column_of(DataType::Int64, {ScalarValue::int64(3)})});

    // Declared outside the inner block so that the file outlives the writer that holds its
    // descriptor.
    testing::CapturedFd out;
    {
        BufferedWriter writer(out.fd());
        const std::vector<RecordBatch> batches = {full, narrow};
        EXPECT_FALSE(render_result(writer, columns, batches).has_value());
    }
    // The header and column count come from `columns`, not from the batches: rows 1 and 2 are from
    // `full`, and row 3 from `narrow` gets NULL for b.
    EXPECT_EQ(out.text(), "a\tb\n1\tNULL\n2\tx\n3\tNULL\n");

    // Columns of a batch beyond the header are not printed; no columns print one empty line.
    testing::CapturedFd more;
    {
        BufferedWriter writer(more.fd());
        const std::vector<RecordBatch> batches = {full};
        EXPECT_FALSE(render_result(writer, narrow_columns, batches).has_value());
        EXPECT_FALSE(render_result(writer, {}, {}).has_value());
    }
    // Both calls share one writer, so their output runs on: a, 1 and 2 from the first, then the
    // lone newline from the second.
    EXPECT_EQ(more.text(), "a\n1\n2\n\n");
}

TEST(ClientRender, ReportsTheFirstFailedWrite) {
    // Opening /dev/full for writing succeeds, but each write to it fails with ENOSPC, which gives
    // a predictable error without filling a disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::vector<ColumnDef> columns = {ColumnDef::make("a", DataType::Int64)};
    // Kept outside the block so the error can be examined once the writer is gone.
    std::optional<common::SystemError> failure;
    {
        // The writer must be destroyed before the descriptor is closed; the test, not the writer,
        // closes it.
        BufferedWriter writer(full);
        // With no batches there is only the short header to write, so the error appears here only
        // if render_result pushes its bytes to the descriptor before returning.
        failure = render_result(writer, columns, {});
        // The failure ends all writing.
        EXPECT_FALSE(writer.write("more"));
    }
    ::close(full);
    // Stops the test here, since reading `code` from an empty optional would be undefined.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, ENOSPC);
}

TEST(ClientRender, SummaryShowsWhatIsKnownAndTheRowCount) {
    // Only recv shows up in the expected lines; send and decode are set to other values so that a
    // mix-up would be noticed.
    const ClientTimings client{.send = 1us, .recv = 12345678ns, .decode = 3us};
    struct Case {
        std::optional<std::chrono::nanoseconds> server;
        std::optional<ClientTimings> client;
        std::optional<std::uint64_t> rows;
        std::string line;
    };
    // Unknown server or client times print as n/a, whereas an unknown row count drops its field
    // altogether. A count of zero is known and prints as rows: 0.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "(total: 1.5ms, server: n/a, client_recv: n/a, output: 250\xC2\xB5s)\n"},
        {std::nullopt, std::nullopt, 42, "(total: 1.5ms, server: n/a, client_recv: n/a, output: 250\xC2\xB5s, rows: 42)\n"},
        {2s, client, 0, "(total: 1.5ms, server: 2s, client_recv: 12.345678ms, output: 250\xC2\xB5s, rows: 0)\n"},
        {1us, std::nullopt, 7, "(total: 1.5ms, server: 1\xC2\xB5s, client_recv: n/a, output: 250\xC2\xB5s, rows: 7)\n"},
        {std::nullopt, client, std::nullopt, "(total: 1.5ms, server: n/a, client_recv: 12.345678ms, output: 250\xC2\xB5s)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new file for each case, so the text read back is that case's line alone.
        testing::CapturedFd out;
        BufferedWriter writer(out.fd());
        EXPECT_FALSE(print_timing_summary(writer, 1500us, c.server, c.client, 250us, c.rows).has_value());
        // The writer is still alive here, so the line is found only if print_timing_summary has
        // already flushed it.
        EXPECT_EQ(out.text(), c.line);
    }
}

}  // namespace
}  // namespace korvel::net::client
