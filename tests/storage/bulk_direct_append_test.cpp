// Direct bulk append: schema checks before anything is written, routing into chunks per partition, the
// locked append and the seals that follow it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/scope_exit.h"
#include "bulk_append_util.h"
#include "bulk_test_util.h"
#include "common/config/settings.h"
#include "platform/fault.h"
#include "platform/large_buffer.h"
#include "profile_child_util.h"
#include "protocol/bulk_batch.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/direct_bulk.h"
#include "storage_context_util.h"
#include "support/bounded_wait.h"

namespace korvel::storage::segment_manager::direct_bulk {
namespace {

namespace fs = std::filesystem;
using bulk_test::Bytes;
using bulk_test::Column;
using bulk_test::fixed;
using bulk_test::variable;
using catalog::schema::DatabaseCatalog;
using catalog::schema::PartitionType;
using catalog::schema::TableMeta;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;

// A primary key column stays nullable unless the caller says otherwise. The id column of table t
// is such a column, and the refused NULL in a primary key depends on that.
ColumnDef col(std::string name, DataType t, bool primary = false, bool nullable = true) {
    ColumnDef c = ColumnDef::make(std::move(name), t);
    c.primary_key = primary;
    c.nullable = nullable;
    return c;
}

// The upper bound is left out, so seq(0, n) gives n values that equal their row positions.
std::vector<std::int64_t> seq(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// The tests append through a manager but read the rows back with a SegmentReader of their own, so
// what they compare comes from the files. The catalog is passed to each append, which lets a test
// add tables before or after it makes its manager.
class DirectBulkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name together keep tests apart, whether they run one after
        // another in one process or side by side in several.
        data_ = fs::temp_directory_path() / ("korvel-dbulk-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(data_);
        fs::create_directories(data_);
        add_table("t", {col("id", DataType::Int64, true), col("v", DataType::Int64), col("name", DataType::VarChar)});
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    // A key_idx of -1 means that the table has no partition key, and the key's name is then left
    // unset. A table already registered under the same name is replaced.
    void add_table(const std::string& name, std::vector<ColumnDef> cols, PartitionType type = PartitionType::None,
                   std::int32_t key_idx = -1, std::int32_t param = 0) {
        auto m = std::make_shared<TableMeta>();
        m->name = name;
        m->database = "d";
        m->columns = std::move(cols);
        m->partition_type = type;
        m->partition_key_idx = key_idx;
        m->partition_param = param;
        // The name is read from m->columns because cols has been moved from by now.
        if (key_idx >= 0) m->partition_key = m->columns[static_cast<std::size_t>(key_idx)].name;
        catalog_.tables[name] = std::move(m);
    }
    // The defaults cut a chunk after 4 rows and leave the segment limit out of reach. A max_bytes
    // of 1 does the opposite for sealing: each chunk then fills its segment. An empty faults
    // pointer means that nothing is injected.
    std::shared_ptr<SegmentManager> manager(std::uint64_t group_rows = 4, std::uint64_t max_bytes = 1 << 30,
                                            std::shared_ptr<platform::FaultInjector> faults = {},
                                            std::uint64_t lock_timeout_secs = 60) {
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        parts.files = platform::FileLayer(std::move(faults));
        parts.settings.lock_timeouts.mutation_lock_timeout_secs = lock_timeout_secs;
        parts.settings.lock_timeouts.mutation_lock_warn_secs = 1;
        SegmentSizing s;
        s.row_group_rows = group_rows;
        s.max_segment_bytes = max_bytes;
        s.min_seal_bytes = max_bytes;
        return SegmentManager::create(segment::StorageContext::create(std::move(parts)), data_, s);
    }
    // Rows of the three-column table t.
    Bytes rows_t(std::int64_t from, std::uint32_t n) {
        // Names follow the ids and v restarts at 0: rows_t(5, 2) has ids 5 and 6, v 0 and 1, names
        // "n5" and "n6".
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < n; ++i) names.push_back("n" + std::to_string(from + i));
        return bulk_test::payload("t", n, {fixed("id", DataType::Int64, seq(from, from + n)),
                                           fixed("v", DataType::Int64, seq(0, n)),
                                           variable("name", DataType::VarChar, names)});
    }
    std::vector<fs::path> files(const std::string& table) const {
        std::vector<fs::path> out;
        const fs::path dir = data_ / "d" / table;
        // A table that was never written to may have no directory, and directory_iterator would
        // throw on it. The empty list is what the tests that expect no write look for.
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".dat") out.push_back(e.path());
        }
        // With sorted names, t's first file comes before its second, so callers can index the
        // result and read rows in append order.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Per row group of the file: the first column's values.
    std::vector<std::vector<std::int64_t>> groups(const fs::path& p) const {
        // Each row group keeps a list of its own, so a comparison shows where the chunks were cut
        // and not just which rows exist.
        segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), p, true);
        std::vector<std::vector<std::int64_t>> out;
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            types::RecordBatch b = r.read_all_columns(g);
            std::vector<std::int64_t> ids;
            for (std::size_t i = 0; i < b.num_rows(); ++i) ids.push_back(b.columns()[0].scalar(i).as_i64());
            out.push_back(std::move(ids));
        }
        return out;
    }

    fs::path data_;
    DatabaseCatalog catalog_ = DatabaseCatalog::make("d");
};

TEST_F(DirectBulkTest, RefusedPayloadsWriteNothing) {
    add_table("vt", {col("id", DataType::Int64), col("vec", DataType::Vector)});
    add_table("dt", {col("amount", DataType::Decimal)});
    // col() takes no scale, so it is set once the table is registered. The table's metadata was
    // created as a non-const object in add_table, which is what makes writing through the cast
    // valid.
    auto& dt = const_cast<TableMeta&>(*catalog_.tables["dt"]);
    dt.columns[0].scale = 2;
    Column bad_scale = fixed<std::int64_t>("amount", DataType::Decimal, {1});
    // The payload declares scale 3 against the table's 2; type and name match, so the scale is
    // what gets refused.
    bad_scale.scale = 3;
    const std::vector<std::int64_t> two = {1, 2};
    struct Case {
        const char* what;
        Bytes payload;
        ErrorKind kind;
        std::string message;
    };
    // The exact message shows which check refused the payload. "ID" against "id" gets past the
    // first column, so the error names column 1. In the text case \xC3 opens a two-byte sequence
    // that "(" cannot continue, and a vector of 5 bytes is not a whole number of 4-byte floats.
    const Case cases[] = {
        {"missing table", bulk_test::payload("nosuch", 1, {fixed<std::int64_t>("id", DataType::Int64, {1})}),
         ErrorKind::Sql, "table 'd.nosuch' does not exist"},
        {"a column short",
         bulk_test::payload("t", 2, {fixed("id", DataType::Int64, two), fixed("v", DataType::Int64, two)}),
         ErrorKind::Protocol, "bulk column count mismatch: schema has 3 columns but payload has 2"},
        {"type, with the name matched across case",
         bulk_test::payload("t", 2, {fixed("ID", DataType::Int64, two), fixed<std::int32_t>("v", DataType::Int32, {1, 2}),
                                     variable("name", DataType::VarChar, {"a", "b"})}),
         ErrorKind::Protocol, "bulk column 1 type mismatch for 'v': schema=INT64 payload=INT32"},
        {"name", bulk_test::payload("t", 2, {fixed("id", DataType::Int64, two), fixed("v", DataType::Int64, two),
                                             variable("nom", DataType::VarChar, {"a", "b"})}),
         ErrorKind::Protocol, "bulk column 2 name mismatch: schema='name' payload='nom'"},
        {"NULL in a nullable primary key",
         bulk_test::payload("t", 2, {fixed("id", DataType::Int64, two, {1}), fixed("v", DataType::Int64, two),
                                     variable("name", DataType::VarChar, {"a", "b"})}),
         ErrorKind::Protocol, "bulk column 'id' does not allow NULL values"},
        {"decimal scale", bulk_test::payload("dt", 1, {bad_scale}), ErrorKind::Protocol,
         "bulk column 0 decimal scale mismatch for 'amount': schema=2 payload=3"},
        {"varchar bytes not UTF-8",
         bulk_test::payload("t", 2, {fixed("id", DataType::Int64, two), fixed("v", DataType::Int64, two),
                                     variable("name", DataType::VarChar, {"a", "\xC3("})}),
         ErrorKind::Protocol, "invalid utf8 in bulk varchar"},
        {"vector of 5 bytes",
         bulk_test::payload("vt", 2, {fixed("id", DataType::Int64, two),
                                      variable("vec", DataType::Vector, {std::string(4, '\0'), std::string(5, '\0')})}),
         ErrorKind::Protocol, "bulk vector payload length must be a multiple of 4"},
    };
    // One manager takes all the refused payloads in turn, so a write by any of them would still
    // show in the file check after the loop.
    auto m = manager();
    for (const Case& c : cases) {
        try {
            bulk_test::append_payload(*m, "d", c.payload, catalog_, true);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
    }
    // files() gives an empty list for a table without a directory, so the name that is not in the
    // catalog can be checked in the same way.
    for (const char* table : {"t", "vt", "dt", "nosuch"}) EXPECT_TRUE(files(table).empty()) << table;
    EXPECT_EQ(m->flush_epoch("d", "t"), 0u);
    // No rows: not even the table is looked up.
    EXPECT_EQ(bulk_test::append_payload(*m, "d", bulk_test::payload("nosuch", 0, {}), catalog_, true), 0u);
}

TEST_F(DirectBulkTest, EveryTypeReadsBackAsSent) {
    add_table("all", {col("id", DataType::Int64), col("ts", DataType::Timestamp), col("f", DataType::Float64),
                      col("s", DataType::VarChar), col("b", DataType::Blob), col("vec", DataType::Vector)});
    std::vector<std::string> vecs;
    for (int r = 0; r < 6; ++r) {
        std::string v;
        // Row r gets r % 3 + 1 floats, so the lengths vary within a chunk: row 5 has three, 5, 5.5
        // and 6. Their raw bytes are appended as the payload's vector value.
        for (int k = 0; k <= r % 3; ++k) {
            const float x = static_cast<float>(r) + 0.5f * static_cast<float>(k);
            v.append(reinterpret_cast<const char*>(&x), 4);
        }
        vecs.push_back(v);
    }
    // The trailing lists name the NULL rows. Blob row 1 is NULL while rows 3 and 4 are merely
    // empty, so the two must stay distinct. Text row 5 and vector row 4 carry bytes and are NULL
    // all the same.
    const Bytes p = bulk_test::payload(
        "all", 6,
        {fixed("id", DataType::Int64, seq(0, 6)), fixed("ts", DataType::Timestamp, seq(1000, 1006)),
         fixed<double>("f", DataType::Float64, {0.5, -1, 2, 3, 4, 5}, {2}),
         variable("s", DataType::VarChar, {"a", "", "\xC3\xA9t\xC3\xA9", "d", "e", "f"}, {1, 5}),
         variable("b", DataType::Blob, {"\x01\x02", "", "x", "", "", "zz"}, {1}),
         variable("vec", DataType::Vector, vecs, {4})});
    // With 4 rows to a group the six rows are cut into 4 and 2, so the NULLs in rows 4 and 5 must
    // be found again at positions 0 and 1 of the second group.
    auto m = manager(4);
    EXPECT_EQ(bulk_test::append_payload(*m, "d", p, catalog_, true), 6u);
    ASSERT_EQ(files("all").size(), 1u);
    segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), files("all")[0], true);
    ASSERT_EQ(r.row_group_count(), 2u);
    // Rows of both groups go into one list, so an index into it is the row's position in the
    // payload.
    std::vector<std::vector<ScalarValue>> got;
    for (std::size_t g = 0; g < 2; ++g) {
        types::RecordBatch b = r.read_all_columns(g);
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            std::vector<ScalarValue> row;
            for (const auto& c : b.columns()) row.push_back(c.scalar(i));
            got.push_back(std::move(row));
        }
    }
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i][0], ScalarValue::int64(static_cast<std::int64_t>(i)));
        EXPECT_EQ(got[i][1], ScalarValue::timestamp(1000 + static_cast<std::int64_t>(i)));
        ScalarValue::FloatList v;
        // The expected floats are computed by the same formula as the sent ones. Row 4 is the
        // exception: its two floats were sent under a NULL mark and must read back as NULL.
        for (int k = 0; k <= static_cast<int>(i) % 3; ++k) v.push_back(static_cast<float>(i) + 0.5f * static_cast<float>(k));
        EXPECT_EQ(got[i][5], i == 4 ? ScalarValue::null(DataType::Vector) : ScalarValue::vector(v)) << i;
    }
    EXPECT_EQ(got[2][2], ScalarValue::null(DataType::Float64));
    EXPECT_EQ(got[0][2], ScalarValue::float64(0.5));
    EXPECT_EQ(got[2][3], ScalarValue::varchar("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(got[1][3], ScalarValue::null(DataType::VarChar));
    EXPECT_EQ(got[5][3], ScalarValue::null(DataType::VarChar));
    EXPECT_EQ(got[0][4], ScalarValue::blob(ScalarValue::Bytes{1, 2}));
    EXPECT_EQ(got[1][4], ScalarValue::null(DataType::Blob));
    EXPECT_EQ(got[3][4], ScalarValue::blob(ScalarValue::Bytes{}));
}

// The range lists of one call's text slices are kept for the next call: what the next call stores is its
// own text, whatever lengths the lists held before, with or without the lists kept.
TEST_F(DirectBulkTest, TextReadsBackAfterEarlierCallsLeftTheirSliceRanges) {
    for (const bool savings : {true, false}) {
        SCOPED_TRACE(savings ? "lists kept" : "fresh lists");
        platform::set_fresh_page_savings(savings);
        // The switch outlives this test, so it is turned on again when the scope ends, also when a
        // failed ASSERT leaves the function early.
        ScopeExit restore([] { platform::set_fresh_page_savings(true); });
        fs::remove_all(data_ / "d");
        auto m = manager(4);
        // Each of these ten names is two bytes long and they are cut into chunks of 4, 4 and 2, so
        // the call works with range lists of several sizes before the second one starts.
        ASSERT_EQ(bulk_test::append_payload(*m, "d", rows_t(0, 10), catalog_, true), 10u);
        std::vector<std::string> names;
        // The lengths run 0, 3, 6, 2, 5, 1, 4, 0, 3. Ranges left from the two-byte names of the
        // first call would therefore cut this text in the wrong places, and the empty names test
        // ranges of length zero.
        for (std::uint32_t i = 0; i < 9; ++i) names.push_back(std::string(i * 3 % 7, static_cast<char>('a' + i)));
        const Bytes p = bulk_test::payload("t", 9, {fixed("id", DataType::Int64, seq(100, 109)),
                                                    fixed("v", DataType::Int64, seq(0, 9)),
                                                    variable("name", DataType::VarChar, names)});
        ASSERT_EQ(bulk_test::append_payload(*m, "d", p, catalog_, true), 9u);
        std::vector<std::string> want;
        for (std::int64_t i = 0; i < 10; ++i) want.push_back("n" + std::to_string(i));
        // Table t has no partitions, so the second call's rows are expected directly behind the
        // first call's, in the order sent.
        want.insert(want.end(), names.begin(), names.end());
        std::vector<std::string> got;
        for (const fs::path& f : files("t")) {
            segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), f, true);
            for (std::size_t g = 0; g < r.row_group_count(); ++g) {
                types::RecordBatch b = r.read_all_columns(g);
                for (std::size_t i = 0; i < b.num_rows(); ++i) got.push_back(b.columns()[2].scalar(i).as_string());
            }
        }
        EXPECT_EQ(got, want);
    }
}

// A client's values must not pass for an encoded block: a body that begins like one is stored so that it
// reads back as the values sent.
TEST_F(DirectBulkTest, ValuesThatLookLikeAnEncodedBlockReadBackAsSent) {
    std::int64_t lookalike = 0;
    const char magic[8] = {'M', 'X', 'E', '1', 5, 0, 0, 0};
    // Copying the bytes, rather than writing a number, puts this exact sequence in memory whatever
    // the machine's byte order.
    std::memcpy(&lookalike, magic, 8);
    const Bytes p = bulk_test::payload("t", 3, {fixed<std::int64_t>("id", DataType::Int64, {lookalike, 2, 3}),
                                                fixed<std::int64_t>("v", DataType::Int64, {lookalike, lookalike, 0}),
                                                variable("name", DataType::VarChar, {"a", "b", "c"})});
    // Three rows fit in one group of four, so the lookalike in row 0 stands at the very start of
    // the column's values and group 0 holds the whole payload.
    auto m = manager(4);
    EXPECT_EQ(bulk_test::append_payload(*m, "d", p, catalog_, true), 3u);
    segment::SegmentReader r = segment::SegmentReader::open(segment::ctx(), files("t")[0], true);
    types::RecordBatch b = r.read_all_columns(0);
    // The values behind the lookalike are checked as well, since a block taken for an encoded one
    // could go wrong after its first value.
    EXPECT_EQ(b.columns()[0].scalar(0), ScalarValue::int64(lookalike));
    EXPECT_EQ(b.columns()[0].scalar(2), ScalarValue::int64(3));
    EXPECT_EQ(b.columns()[1].scalar(1), ScalarValue::int64(lookalike));
    EXPECT_EQ(b.columns()[1].scalar(2), ScalarValue::int64(0));
}

// A chunk ends when the key changes or when it reaches the target size, whichever comes first.
// Rows of one key that are not adjacent go to the same file but into separate row groups.
TEST_F(DirectBulkTest, RowsRouteIntoChunksPerPartition) {
    add_table("p", {col("id", DataType::Int64), col("k", DataType::Int64)}, PartitionType::Value, 1);
    add_table("h", {col("id", DataType::Int64), col("k", DataType::Int64)}, PartitionType::Hash, 1, 4);
    struct Case {
        const char* what;
        std::string table;
        std::uint64_t group_rows;
        std::vector<std::int64_t> keys;
        std::vector<std::uint64_t> null_keys;
        // file name -> the id groups of its row groups
        std::map<std::string, std::vector<std::vector<std::int64_t>>> files;
    };
    // With target 4, ten rows of key 7 become groups of 4, 4 and 2. Keys 3, 3, 3, 9, 9, 3 become
    // rows 0 to 2, rows 3 and 4, and row 5, which returns to the file of key 3 as a second group.
    // Under Hash with 4 buckets, 6 and -6 share bucket 2.
    const Case cases[] = {
        {"one value: chunks of the target size", "p", 4, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {},
         {{"p7_0001.dat", {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}}}},
        {"alternating keys: one-row chunks", "p", 4, {1, 2, 1, 2, 1}, {},
         {{"p1_0001.dat", {{0}, {2}, {4}}}, {"p2_0001.dat", {{1}, {3}}}}},
        {"runs of a key stay whole", "p", 4, {3, 3, 3, 9, 9, 3}, {},
         {{"p3_0001.dat", {{0, 1, 2}, {5}}}, {"p9_0001.dat", {{3, 4}}}}},
        {"target 0 counts as 1", "p", 0, {5, 5, 5}, {}, {{"p5_0001.dat", {{0}, {1}, {2}}}}},
        {"NULL key: the empty key", "p", 4, {5, 0, 5}, {1}, {{"p5_0001.dat", {{0}, {2}}}, {"seg_00001.dat", {{1}}}}},
        {"NULL under Hash: bucket 0", "h", 4, {6, 0, -6}, {1}, {{"p0_0001.dat", {{1}}}, {"p2_0001.dat", {{0}, {2}}}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(data_ / "d");
        auto m = manager(c.group_rows);
        const auto n = static_cast<std::uint32_t>(c.keys.size());
        // Each id equals its row position, so the expected groups can be read as positions in the
        // key list.
        const std::vector<Column> cols = {fixed("id", DataType::Int64, seq(0, n)),
                                          fixed("k", DataType::Int64, c.keys, c.null_keys)};
        EXPECT_EQ(bulk_test::append_payload(*m, "d", bulk_test::payload(c.table, n, cols), catalog_, true), n)
            << c.what;
        // Comparing whole maps also catches a file too many or a file missing, not just wrong
        // groups within the expected ones.
        std::map<std::string, std::vector<std::vector<std::int64_t>>> got;
        for (const fs::path& f : files(c.table)) got[f.filename().string()] = groups(f);
        EXPECT_EQ(got, c.files) << c.what;
    }
}

TEST_F(DirectBulkTest, SlicesCopyOnlyTheirBitmapBits) {
    // NULLs at rows 1 and 9 of 16.
    const Bytes bitmap = {0x02, 0x02, 0, 0, 0, 0, 0, 0};
    struct Case {
        std::uint64_t start, count;
        std::optional<Bytes> bits;
    };
    // Bits are moved so that the slice's first row becomes bit 0. For start 1 and count 9, rows 1
    // and 9 become bits 0 and 8, which gives 0x01 in each of the first two bytes. A slice without
    // a NULL yields no bitmap at all, not one of zeros.
    const Case cases[] = {
        {2, 5, std::nullopt},
        {0, 3, Bytes{0x02, 0, 0, 0, 0, 0, 0, 0}},
        {1, 9, Bytes{0x01, 0x01, 0, 0, 0, 0, 0, 0}},
        {9, 1, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}},
        {10, 6, std::nullopt},
        {14, 10, std::nullopt},  // past the bitmap: not NULL
    };
    for (const Case& c : cases) EXPECT_EQ(slice_null_bitmap(bitmap, c.start, c.count), c.bits) << c.start;

    std::vector<std::int64_t> v = seq(0, 16);
    const Bytes p = bulk_test::payload("t", 16, {fixed("id", DataType::Int64, v, {1, 9})});
    const bulk_payload::BulkPayload parsed = protocol::bulk_batch::parse(p);
    // Rows 2 to 6 lie between the NULLs at 1 and 9, so this slice must lose the bitmap that its
    // column has.
    const BulkSlice s = slice_bulk_column(parsed.columns[0], 2, 5);
    EXPECT_TRUE(s.column.null_bitmap.empty());
    const std::vector<std::uint8_t> block = bulk_plain_block(s.column, 5);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), (Bytes{0, 0, 0, 0}));
    // The block is four bytes, zero when there is no bitmap, followed by five 8-byte values: 44
    // bytes.
    EXPECT_EQ(block.size(), 4u + 5 * 8);
}

TEST_F(DirectBulkTest, SlicesAreCheckedAgainstTheBytesPresent) {
    const Bytes p = bulk_test::payload("t", 3, {fixed("id", DataType::Int64, seq(0, 3)),
                                                variable("s", DataType::VarChar, {"a", "bb", "c"})});
    const bulk_payload::BulkPayload parsed = protocol::bulk_batch::parse(p);
    // Turns a call into the text of its error so that each check below is one comparison. A call
    // that goes through gives "no error", which matches none of the expected messages.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Protocol);
            return e.message();
        }
        return std::string("no error");
    };
    // The column has 3 rows, and a slice from 2 with 2 rows would end at 4.
    EXPECT_EQ(message([&] { slice_bulk_column(parsed.columns[0], 2, 2); }), "bulk column 'id' rows 2..4 are truncated");
    // At 8 bytes a value, row 2^62 would start at byte 2^65, which 64 bits cannot hold. The offset
    // has to be refused before it wraps round to a small number that looks present.
    EXPECT_EQ(message([&] { slice_bulk_column(parsed.columns[0], 1ULL << 62, 1); }), "bulk column offset overflow");
    EXPECT_EQ(message([&] { slice_bulk_column(parsed.columns[1], 1, 3); }), "bulk column 's' rows 1..4 are truncated");
    // The damaged columns are copies, so the parsed one stays usable for the good slice at the
    // end.
    bulk_payload::BulkColumn no_ranges = parsed.columns[1];
    no_ranges.value_ranges.reset();
    EXPECT_EQ(message([&] { slice_bulk_column(no_ranges, 0, 1); }), "bulk column 's' is missing variable value ranges");
    // A range is an offset and a length, and the offset points behind the value's 4-byte length
    // prefix. An offset of 2 leaves no room for that prefix; the next case has a possible offset,
    // 4, but a length of 1000 that runs past the bytes.
    bulk_payload::BulkColumn bad = parsed.columns[1];
    (*bad.value_ranges)[0] = {2, 1};
    EXPECT_EQ(message([&] { slice_bulk_column(bad, 0, 1); }), "bulk variable range underflow");
    (*bad.value_ranges)[0] = {4, 1000};
    EXPECT_EQ(message([&] { slice_bulk_column(bad, 0, 1); }), "bulk column 's' rows 0..1 are truncated");

    // The slice keeps the length prefixes, so "bb" and "c" take 4 + 2 + 4 + 1 = 11 bytes. The
    // ranges count from the slice's own start: "bb" at 4, and "c" at 4 + 2 + 4 = 10. The length is
    // passed to the string because the zero bytes would otherwise end it.
    const BulkSlice s = slice_bulk_column(parsed.columns[1], 1, 2);
    EXPECT_EQ(std::string(s.column.values.begin(), s.column.values.end()), std::string("\x02\0\0\0bb\x01\0\0\0c", 11));
    EXPECT_EQ(*s.column.value_ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 2}, {10, 1}}));
}

// Both modes must raise the epoch once and end with the same row groups after a flush; what
// differs is whether rows are still waiting in the active segment when the call returns.
TEST_F(DirectBulkTest, VisibilityAndTheFlushEpoch) {
    for (const bool per_chunk : {true, false}) {
        fs::remove_all(data_ / "d");
        auto m = manager(4);
        const std::uint64_t epoch = m->flush_epoch("d", "t");
        EXPECT_EQ(bulk_test::append_payload(*m, "d", rows_t(0, 6), catalog_, per_chunk), 6u);
        EXPECT_EQ(m->flush_epoch("d", "t"), epoch + 1) << per_chunk;
        // Raised under the locks, written after them: stored before the call returns.
        std::ifstream stored(SegmentManager::flush_epoch_path(data_, "d", "t"));
        // Starting from 0 makes a missing or unreadable file fail the check, since the expected
        // value is at least 1.
        std::uint64_t on_disk = 0;
        stored >> on_disk;
        EXPECT_EQ(on_disk, epoch + 1) << per_chunk;
        // Without a meta flush per chunk the rows wait for the next meta flush.
        EXPECT_EQ(m->active_segment_rows("d", "t"), per_chunk ? 0u : 6u) << per_chunk;
        m->flush_all_active_segments();
        ASSERT_EQ(files("t").size(), 1u);
        EXPECT_EQ(groups(files("t")[0]), (std::vector<std::vector<std::int64_t>>{{0, 1, 2, 3}, {4, 5}})) << per_chunk;
    }
}

TEST_F(DirectBulkTest, FullSegmentsAreSealedAfterTheLocks) {
    // A limit of one byte lets each of the two chunks, 4 rows and 2 rows, fill a segment of its
    // own.
    auto m = manager(4, 1);
    common::log::ScopedCapture logs;
    EXPECT_EQ(bulk_test::append_payload(*m, "d", rows_t(0, 6), catalog_, true), 6u);
    // Each chunk fills its segment: two files, both sealed, the epoch advanced for the append and the seals.
    const std::vector<fs::path> f = files("t");
    ASSERT_EQ(f.size(), 2u);
    // An unsealed segment has a sidecar file next to it, so its absence shows that the seal was
    // completed.
    for (const fs::path& p : f) EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(p))) << p;
    EXPECT_EQ(groups(f[0]), (std::vector<std::vector<std::int64_t>>{{0, 1, 2, 3}}));
    EXPECT_EQ(groups(f[1]), (std::vector<std::vector<std::int64_t>>{{4, 5}}));
    // Two segments were sealed, yet the epoch went from 0 to 2: one step for the append and one
    // for the seals together.
    EXPECT_EQ(m->flush_epoch("d", "t"), 2u);
    // A path left in this list would mean that the table still counts a seal as running after the
    // call has returned.
    EXPECT_TRUE(m->table_state("d:t")->inflight_seal_paths().empty());
}

TEST_F(DirectBulkTest, FailedSealIsReturnedAfterTheRowsWereAppended) {
    add_table("p", {col("id", DataType::Int64), col("k", DataType::Int64)}, PartitionType::Value, 1);
    // The second seal (partition 2's, after partition 1's) fails once it started.
    auto faults = std::make_shared<platform::FaultInjector>();
    // The callback holds this counter by reference. It is declared before the manager, so it is
    // still alive should the manager pass a step while it is being destroyed.
    int seals = 0;
    faults->on_crash_point([&](std::string_view step) {
        if (step == "active_segment.seal.after_last_row_group" && ++seals == 2) throw DbError::io_errno(EIO);
    });
    auto m = manager(4, 1, faults);
    common::log::ScopedCapture logs;
    // Keys 1 and 2 send one row each to two partitions, which gives two full segments and so two
    // seals.
    const Bytes p = bulk_test::payload("p", 2, {fixed("id", DataType::Int64, seq(0, 2)),
                                                fixed<std::int64_t>("k", DataType::Int64, {1, 2})});
    try {
        bulk_test::append_payload(*m, "d", p, catalog_, true);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        // The caller gets the error of the failed seal although the rows of both partitions were
        // appended, so an error from this call does not mean that nothing was stored.
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    EXPECT_TRUE(logs.sink().contains("segment seal failed outside the locks"));
    // The other seal went through and still counts.
    EXPECT_EQ(m->flush_epoch("d", "p"), 2u);
    // Partition 1 was sealed before the failure and must stay sealed and readable.
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(data_ / "d" / "p" / "p1_0001.dat")));
    EXPECT_EQ(groups(data_ / "d" / "p" / "p1_0001.dat"), (std::vector<std::vector<std::int64_t>>{{0}}));
    EXPECT_TRUE(m->table_state("d:p")->inflight_seal_paths().empty());
    // The writer whose seal failed is kept with its rows; its file stays for the next resumption.
    EXPECT_EQ(m->active_segment_list("d", "p"), std::vector<std::string>{"2"});
}

TEST_F(DirectBulkTest, FailureInsideTheLocksStillSealsTheFullSegments) {
    add_table("p", {col("id", DataType::Int64), col("k", DataType::Int64)}, PartitionType::Value, 1);
    auto faults = std::make_shared<platform::FaultInjector>();
    // The fault hits opens of files with "p2_" in their path, so partition 1 is written as usual
    // and partition 2 fails when its segment is to be opened, with the locks still held.
    faults->add({platform::FileOp::Open, EIO, "p2_", 0, 0});
    auto m = manager(4, 1, faults);
    common::log::ScopedCapture logs;
    const Bytes p = bulk_test::payload("p", 2, {fixed("id", DataType::Int64, seq(0, 2)),
                                                fixed<std::int64_t>("k", DataType::Int64, {1, 2})});
    try {
        // No meta flush per chunk is asked for here, so it is the seal that makes partition 1's
        // row readable in its file.
        bulk_test::append_payload(*m, "d", p, catalog_, false);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    // Partition 1's chunk filled its segment before partition 2 failed: sealed, so readers see it.
    const fs::path p1 = data_ / "d" / "p" / "p1_0001.dat";
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(p1)));
    EXPECT_EQ(groups(p1), (std::vector<std::vector<std::int64_t>>{{0}}));
    // One step for the chunk that was written and one for its seal, although the call itself ended
    // in an error.
    EXPECT_EQ(m->flush_epoch("d", "p"), 2u);
    EXPECT_TRUE(m->table_state("d:p")->inflight_seal_paths().empty());
}

// An internal fault or an allocation failure passes through the append, but no full segment's writer is
// dropped with it: one ended in a seal keeps its writer and the next ones, one inside the locks still moves
// the epoch for the chunk that reached a file and puts back the writer detached for its seal.
TEST_F(DirectBulkTest, AFaultOfAnyKindDropsNoWriterAndStillMovesTheEpoch) {
    // Two of the cases throw while a seal runs after the locks, two while the second chunk is
    // written under them. Each place is tried with both kinds of exception, since a handler for
    // DbError alone need not see either.
    struct Case {
        const char* name;
        const char* step;  // the crash point whose first passage throws
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"internal fault in the first seal", "active_segment.seal.after_last_row_group",
         [] { throw InternalFault("injected"); }},
        {"allocation failure in the first seal", "active_segment.seal.after_last_row_group",
         [] { throw std::bad_alloc(); }},
        {"internal fault in the second chunk", "bulk_segment.after_row_group", [] { throw InternalFault("injected"); }},
        {"allocation failure in the second chunk", "bulk_segment.after_row_group", [] { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the case before would be picked up under the same names, so each case starts
        // with an empty directory and a manager of its own.
        fs::remove_all(data_);
        fs::create_directories(data_);
        add_table("p", {col("id", DataType::Int64), col("k", DataType::Int64)}, PartitionType::Value, 1);
        auto faults = std::make_shared<platform::FaultInjector>();
        // A seal case throws at the first passage. A chunk case throws at the second, when
        // partition 1's chunk has already been written and its segment is full, so there is a
        // writer waiting for its seal that could get lost.
        const bool in_seal = std::string_view(c.step) == "active_segment.seal.after_last_row_group";
        int passed = 0;
        faults->on_crash_point([&](std::string_view step) {
            if (step == c.step && ++passed == (in_seal ? 1 : 2)) c.fail();
        });
        auto m = manager(4, 1, faults);
        common::log::ScopedCapture logs;
        const Bytes p = bulk_test::payload("p", 2, {fixed("id", DataType::Int64, seq(0, 2)),
                                                    fixed<std::int64_t>("k", DataType::Int64, {1, 2})});
        // The type is left open because the cases throw different ones; what counts is the state
        // after the throw.
        EXPECT_ANY_THROW(bulk_test::append_payload(*m, "d", p, catalog_, true));
        // One step, for the appended rows. No seal was completed, so the second step of the
        // earlier tests is missing.
        EXPECT_EQ(m->flush_epoch("d", "p"), 1u);
        EXPECT_TRUE(m->table_state("d:p")->inflight_seal_paths().empty());
        // Both partitions' writers are there with their rows, the first unsealed.
        std::vector<std::string> writers = m->active_segment_list("d", "p");
        // The list is sorted because the test does not depend on the order in which the writers
        // are kept.
        std::sort(writers.begin(), writers.end());
        EXPECT_EQ(writers, (std::vector<std::string>{"1", "2"}));
        // The sidecar is still there, so partition 1's segment counts as unsealed and its writer
        // can go on with it.
        EXPECT_TRUE(fs::exists(segment::meta::sidecar_path(data_ / "d" / "p" / "p1_0001.dat")));
    }
}

TEST_F(DirectBulkTest, BusyPartitionLockFailsBeforeAnyWrite) {
    // The last argument cuts the wait for the lock to one second; with the default of 60 the test
    // would stand still for a minute.
    auto m = manager(4, 1 << 30, {}, 1);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        // The empty partition key is the one that rows of an unpartitioned table use, so this is
        // the lock the append needs. The flag is set inside the callback, when the lock is already
        // held, and the main thread waits for it before it appends.
        m->with_partition_lock("d", "t", "", [&] {
            held = true;
            (void)korvel::test::wait_until([&] { return static_cast<bool>(done); }, "`done` to be set");
        });
    });
    (void)korvel::test::wait_until([&] { return static_cast<bool>(held); }, "`held` to be set");
    try {
        common::log::ScopedCapture quiet;
        bulk_test::append_payload(*m, "d", rows_t(0, 3), catalog_, true);
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        // The append must give up with a busy error once the timeout has passed, and not wait
        // until the holder lets go.
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
    }
    // Set before the join, because the holder keeps the lock until it sees this flag or its own
    // wait runs out.
    done = true;
    holder.join();
    // Checked after the holder has gone: neither a file nor an epoch step may be left by an append
    // that never got its lock.
    EXPECT_TRUE(files("t").empty());
    EXPECT_EQ(m->flush_epoch("d", "t"), 0u);
}

// The fixture over the parent's directory in a fresh process, outside any test.
class DirectBulkChild : public DirectBulkTest {
  public:
    // Takes the place of SetUp, which would wipe the parent's directory and ask for the name of a
    // running test, of which there is none here. TearDown is not run either, so the files stay
    // until the parent removes them.
    explicit DirectBulkChild(const fs::path& data) {
        data_ = data;
        add_table("t", {col("id", DataType::Int64, true), col("v", DataType::Int64), col("name", DataType::VarChar)});
    }
    // The base class leaves this pure virtual; the empty body lets the child create the fixture
    // directly.
    void TestBody() override {}
    // Three rows into a table t1 of its own: 0, or 4 when not all three are appended.
    int append_three() {
        const Bytes p = bulk_test::payload("t1", 3, {fixed("id", DataType::Int64, seq(0, 3))});
        add_table("t1", {col("id", DataType::Int64)});
        common::log::ScopedCapture quiet;
        auto m = manager(4);
        // The result becomes the child's exit code, which the parent requires to be 0 before it
        // reads the profile.
        return bulk_test::append_payload(*m, "d", p, catalog_, true) == 3 ? 0 : 4;
    }
};

// args: the data directory.
KORVEL_PROFILED_CHILD(profiled_direct_bulk_append) { return DirectBulkChild(args.at(0)).append_three(); }

// The switch is process-wide and set once: the profile runs in a child with its standard output in a file.
TEST_F(DirectBulkTest, ProfileLinesGoToStandardOutput) {
    // The output file lies in the test's own directory and is removed with it.
    const fs::path out = data_ / "profile.txt";
    const storage::testing::ProfiledChild child =
        storage::testing::run_profiled_child(out, "profiled_direct_bulk_append", {data_.string()});
    // Without a good exit the printed lines may be incomplete, so the test stops here instead of
    // reporting each missing stage.
    ASSERT_EQ(child.exit_code, 0);
    std::istringstream in(child.printed);
    std::vector<std::string> stages;
    for (std::string line; std::getline(in, line);) {
        // A line is split at white space into four words, for example "[insert-profile]
        // stage=direct_bulk_append rows=3 elapsed_us=" with a number behind it. The time differs
        // from run to run, so just its label is checked.
        std::istringstream words(line);
        std::string tag, stage, rows, elapsed;
        words >> tag >> stage >> rows >> elapsed;
        EXPECT_EQ(tag, "[insert-profile]") << line;
        EXPECT_EQ(rows, "rows=3") << line;
        EXPECT_TRUE(elapsed.starts_with("elapsed_us=")) << line;
        stages.push_back(stage);
    }
    // Comparing the whole list fixes the order of the stages and also that each is printed once
    // for the one append.
    EXPECT_EQ(stages, (std::vector<std::string>{"stage=direct_bulk_partition", "stage=direct_bulk_compress",
                                                "stage=direct_bulk_prepare", "stage=direct_bulk_append"}));
}

}  // namespace
}  // namespace korvel::storage::segment_manager::direct_bulk
