// The rebuild's keys as the scan hands them over in batches against the per-row path they replace: the
// same base file, byte for byte, over a table with a key column of every type, and the same duplicate-key
// errors from the conflict check.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_stream_build_test.h"
#include "platform/fs.h"
#include "storage/index/codec.h"
#include "storage/memtable/store.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using types::DataType;
using types::ScalarValue;

// Checks that a unique index rebuilt from a memtable scan equals one built by encoding each row's
// key tuple on its own. One list of columns, each with a function from row number to value, feeds
// both sides: the fixture makes the schema and the stored batch from it, and the tests call the
// same functions again for the expected keys. The first test compares base files, the second the
// messages of the two duplicate-key checks. The functions must therefore depend on the row number
// alone.
struct KeyColumn {
    const char* name;
    DataType type;
    ScalarValue (*at)(std::size_t row);  // NULL now and then
};

constexpr float kRebuildNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kRebuildNaN = std::numeric_limits<double>::quiet_NaN();

// Columns with different salts are never NULL in the same row through this test: salt 1 hits rows
// 96 and 193, salt 7 hits 90 and 187. An index over many columns thus loses more rows than an
// index over one.
bool rebuild_keys_null(std::size_t row, std::size_t salt) { return (row + salt) % 97 == 0; }

// The 8-bit columns repeat after 256 rows, so equal keys from different rows reach the build.
// c_blob stays distinct and puts a zero byte inside the key: row 258 gives the bytes 2, 0, 1.
std::vector<KeyColumn> key_columns() {
    using S = ScalarValue;
    return {
        {"c_bool", DataType::Bool, [](std::size_t r) { return rebuild_keys_null(r, 1) ? S::boolean(std::nullopt) : S::boolean(r % 2 == 0); }},
        {"c_i8", DataType::Int8, [](std::size_t r) { return rebuild_keys_null(r, 2) ? S::int8(std::nullopt) : S::int8(static_cast<std::int8_t>(r * 7)); }},
        {"c_i16", DataType::Int16, [](std::size_t r) { return S::int16(static_cast<std::int16_t>(-static_cast<int>(r))); }},
        {"c_i32", DataType::Int32, [](std::size_t r) { return rebuild_keys_null(r, 3) ? S::int32(std::nullopt) : S::int32(static_cast<std::int32_t>(r) - 1000); }},
        {"c_i64", DataType::Int64, [](std::size_t r) { return S::int64(r == 5 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(r) * 1'000'003); }},
        {"c_u8", DataType::UInt8, [](std::size_t r) { return S::uint8(static_cast<std::uint8_t>(r)); }},
        {"c_u16", DataType::UInt16, [](std::size_t r) { return rebuild_keys_null(r, 4) ? S::uint16(std::nullopt) : S::uint16(static_cast<std::uint16_t>(r * 31)); }},
        {"c_u32", DataType::UInt32, [](std::size_t r) { return S::uint32(4294967295u - static_cast<std::uint32_t>(r)); }},
        {"c_u64", DataType::UInt64, [](std::size_t r) { return S::uint64(std::numeric_limits<std::uint64_t>::max() - r); }},
        {"c_f32", DataType::Float32, [](std::size_t r) {
             // The order of the tests matters: row 143 is a multiple of both 11 and 13 and gives a
             // zero, not NaN. Row 11 gives 0.0 and row 22 gives -0.0, equal numbers with different
             // bits.
             if (r % 11 == 0) return S::float32(r % 22 == 0 ? -0.0f : 0.0f);
             return r % 13 == 0 ? S::float32(kRebuildNaNf) : S::float32(static_cast<float>(r) / 4);
         }},
        {"c_f64", DataType::Float64, [](std::size_t r) {
             // NaN is chosen before NULL, so row 1547, a multiple of 17 that salt 5 would make
             // NULL, still has a key.
             if (r % 17 == 0) return S::float64(-kRebuildNaN);
             return rebuild_keys_null(r, 5) ? S::float64(std::nullopt) : S::float64(r % 2 ? -0.0 : static_cast<double>(r) * 1.5);
         }},
        {"c_dec", DataType::Decimal, [](std::size_t r) { return S::decimal(static_cast<std::int64_t>(r) * -12345); }},
        {"c_date", DataType::Date, [](std::size_t r) { return S::date(static_cast<std::int32_t>(r) - 3); }},
        {"c_time", DataType::Time, [](std::size_t r) { return S::time(static_cast<std::int64_t>(r) * 1'000'000); }},
        {"c_ts", DataType::Timestamp, [](std::size_t r) { return rebuild_keys_null(r, 6) ? S::timestamp(std::nullopt) : S::timestamp(1'700'000'000 + static_cast<std::int64_t>(r)); }},
        {"c_iv", DataType::Interval, [](std::size_t r) { return S::interval(static_cast<std::int64_t>(r) - 86400); }},
        {"c_text", DataType::VarChar, [](std::size_t r) { return rebuild_keys_null(r, 7) ? S::varchar(std::nullopt) : S::varchar(r % 50 == 0 ? std::string() : "v" + std::to_string(r % 700)); }},
        {"c_blob", DataType::Blob, [](std::size_t r) { return S::blob(S::Bytes{static_cast<std::uint8_t>(r), 0, static_cast<std::uint8_t>(r >> 8)}); }},
        {"c_vec", DataType::Vector, [](std::size_t r) {
             if (rebuild_keys_null(r, 8)) return S::vector(std::nullopt);
             return S::vector(S::FloatList{static_cast<float>(r % 9), r % 5 == 0 ? kRebuildNaNf : -0.0f});
         }},
    };
}

// More rows than the scan hands over at once, so that batches meet.
constexpr std::size_t kRebuildKeysRows = 2600;

class RebuildKeysTest : public StreamBuildTest {
  protected:
    types::Schema schema() const {
        std::vector<types::ColumnDef> defs;
        for (const KeyColumn& c : columns_) defs.push_back(types::ColumnDef::make(c.name, c.type));
        return types::Schema{defs};
    }
    types::RecordBatch rows() const {
        std::vector<types::ColumnArray> arrays;
        for (const KeyColumn& c : columns_) {
            types::ColumnArray a = types::ColumnArray::new_empty(c.type);
            for (std::size_t r = 0; r < kRebuildKeysRows; ++r) a.push_scalar(c.at(r));
            arrays.push_back(std::move(a));
        }
        return types::RecordBatch::try_new(schema(), std::move(arrays));
    }
    // The key tuple of a row over the given columns, or none with a NULL in it.
    std::optional<KeyTuple> row_key(const std::vector<std::size_t>& picked, std::size_t r) const {
        KeyTuple key;
        for (const std::size_t c : picked) {
            ScalarValue v = columns_[c].at(r);
            // One NULL drops the whole tuple, as such a row gets no index entry.
            if (v.is_null()) return std::nullopt;
            key.push_back(std::move(v));
        }
        return key;
    }
    std::vector<std::uint8_t> base_bytes(const std::string& index) const {
        return manager_->files().read_file(paths(index).base());
    }

    std::vector<KeyColumn> columns_ = key_columns();
};

TEST_F(RebuildKeysTest, EveryKeyTypeBuildsTheBaseThePerRowPathBuilds) {
    const auto store = memtable::MemtableStore::create(1000, 60, 1000, 60);
    const auto m = store->get_or_create("db", "t", "", schema().columns, 0);
    m->append(segments_->ctx(), rows());
    const stream_build::MemtableList memtables{m};

    std::vector<std::pair<std::string, std::vector<std::size_t>>> indexes;
    std::vector<std::size_t> all;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        indexes.push_back({columns_[c].name, {c}});
        all.push_back(c);
    }
    indexes.push_back({"all", all});
    for (const auto& [name, picked] : indexes) {
        SCOPED_TRACE(name);
        std::vector<std::string> names;
        for (const std::size_t c : picked) names.push_back(columns_[c].name);
        // The per-row path: each row's values, encoded one tuple at a time.
        stream_build::IndexBuildSorter sorter = stream_build::create_build_dir(*manager_, "db", "t");
        std::size_t expected = 0;
        for (std::size_t r = 0; r < kRebuildKeysRows; ++r) {
            if (const auto key = row_key(picked, r)) {
                // The location is part of what is compared: an empty path for a row still in the
                // memtable, and its row number there.
                stream_build::push_entry(sorter, *key, RowLocation{"", r});
                ++expected;
            }
        }
        // Keeps two nearly empty files from counting as a match. The index over all columns is the
        // tightest case: 2393 of its 2600 rows hold no NULL, and 1300 must be exceeded.
        ASSERT_GT(expected, kRebuildKeysRows / 2);
        stream_build::build_unique_index(*manager_, "db", "t", "k", names, std::move(sorter));
        // Must be read before the rebuild, which builds the same index k and so has the same base
        // path.
        const std::vector<std::uint8_t> per_row = base_bytes("k");

        rebuild(memtables, "k", names);
        EXPECT_EQ(base_bytes("k"), per_row);
    }
}

TEST_F(RebuildKeysTest, TheConflictCheckFailsOnTheKeysThePerRowStepFailsOn) {
    const auto store = memtable::MemtableStore::create(1000, 60, 1000, 60);
    const auto m = store->get_or_create("db", "t", "", schema().columns, 0);
    m->append(segments_->ctx(), rows());
    // Row 5 is the lowest int64, rows 11 and 22 are the two float zeros, 13 and 17 are NaN in
    // c_f32 and c_f64, and 96 is NULL in c_bool. The last row's key is unique in columns such as
    // c_i16, so the check finds it only by scanning to the end.
    const std::vector<std::size_t> probes = {0, 1, 5, 11, 13, 17, 22, 96, 1500, kRebuildKeysRows - 1};
    std::size_t failed = 0;
    std::size_t passed = 0;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        for (const std::size_t r : probes) {
            SCOPED_TRACE(std::string(columns_[c].name) + " row " + std::to_string(r));
            const auto key = row_key({c}, r);
            if (!key) continue;
            // The key is taken from a stored row, so it collides with at least that row unless it
            // holds a NaN.
            const KeySet new_keys{*key};
            // What the per-row step makes of every stored row.
            std::string expected;
            stream_build::UniqueConflictStep step(new_keys, "t", "k", [](stream_build::KeyEntry&&) {});
            try {
                // The step throws at the first conflicting row, which ends the loop. If nothing is
                // thrown, expected stays empty and stands for no conflict.
                for (std::size_t s = 0; s < kRebuildKeysRows; ++s) {
                    if (auto stored = row_key({c}, s)) step({std::move(*stored), "", s});
                }
            } catch (const DbError& e) {
                expected = e.message();
            }
            std::string got;
            try {
                stream_build::build_for_key_validation(*manager_, *store, "db", "t", "k", {columns_[c].name}, new_keys);
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Sql);
                got = e.message();
            }
            EXPECT_EQ(got, expected);
            ++(expected.empty() ? passed : failed);
        }
    }
    // 19 columns by 10 rows, less the NULL of c_bool at row 96, make 189 checks. Six of them hold
    // a NaN: c_f32 at row 13, c_f64 at rows 0 and 17, c_vec at rows 0, 5 and 1500. The two floors
    // make sure that both outcomes were really compared.
    EXPECT_GT(failed, 50u);
    EXPECT_GT(passed, 5u);  // NaN keys collide with nothing
}

}  // namespace
}  // namespace korvel::storage::index
