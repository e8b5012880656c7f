/*
 * Gives each test a directory of its own, made in SetUp and removed in TearDown, and builds
 * columns without NULLs that batch() joins with their definitions into a record batch.
 */
#pragma once
// Scratch directories, batches and small segment files for the segment writer and reader tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/segment/writer.h"
#include "storage_context_util.h"
#include "types/record_batch.h"

namespace korvel::storage::segment::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class SegmentFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and both test names keep tests that run in parallel processes out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("korvel-seg-" + std::to_string(::getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
        // An earlier run that died before TearDown may have left files under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path file(const std::string& name) const { return dir_ / name; }

    static Bytes read(const fs::path& p) { return platform::read_file(p); }
    static void write(const fs::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    fs::path dir_;
};

inline types::ColumnArray int64s(std::vector<std::int64_t> v) {
    types::Int64Array a;
    a.values = std::move(v);
    // Sized from a.values because v has been moved from; a clear bit means not NULL.
    a.nulls = types::Bitmap::new_cleared(a.values.size());
    return types::ColumnArray(std::move(a));
}

// Consecutive values: from 100 with n 5 gives 100 to 104, and n 0 an empty column.
inline types::ColumnArray int64_range(std::int64_t from, std::size_t n) {
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<std::int64_t>(i);
    return int64s(std::move(v));
}

inline types::ColumnArray strings(const std::vector<std::string>& v) {
    types::VarCharArray a;
    for (const auto& s : v) a.data.push_str(s);
    a.nulls = types::Bitmap::new_cleared(v.size());
    return types::ColumnArray(std::move(a));
}

inline types::RecordBatch batch(std::vector<types::ColumnDef> defs, std::vector<types::ColumnArray> cols) {
    return types::RecordBatch::try_new(types::Schema{std::move(defs)}, std::move(cols));
}

// Little-endian read, so bytes 01 02 and six zeros give 513. The caller ensures at + 8 <=
// b.size(), and the cast widens each byte before shifts of up to 56 bits.
inline std::uint64_t le64_at(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
}

}  // namespace korvel::storage::segment::test
