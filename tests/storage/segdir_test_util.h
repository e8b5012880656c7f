/*
 * Builds segment files for tests in two ways. One assembles header, footer and trailing offset by
 * hand, which gives a file with metadata but no column data; the other runs real rows through the
 * segment writer. Either way a deletion bitmap and its count are passed along separately, so the
 * caller has to keep the two in step. The fixture supplies a directory for these files, and a
 * written segment's footer can be read back for comparison.
 */
#pragma once
// Small segment files and scratch directories for the segment directory tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/segment/footer.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/writer.h"
#include "storage_context_util.h"
#include "types/column_def.h"
#include "types/record_batch.h"

namespace korvel::storage::segment::testing {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps parallel runs of the binary apart, and the suite and test names
        // keep tests of one process apart.
        dir_ = fs::temp_directory_path() / ("korvel-segdir-" + std::to_string(::getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
        // A process id can be reused, so a killed run may have left files under this very name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a failed cleanup does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// A footer of one INT64 column whose single row group holds `rows` rows (the data region is empty: the
// tests here never decode chunks).
inline std::vector<std::uint8_t> footer_bytes(std::uint64_t rows,
                                              const std::vector<std::uint8_t>& bitmap = {},
                                              std::uint64_t deleted_count = 0) {
    std::vector<types::ColumnDef> columns{types::ColumnDef::make("id", types::DataType::Int64)};
    std::vector<RowGroupMeta> groups;
    // Zero rows give a footer with no row group at all, not one with an empty group.
    if (rows > 0) {
        RowGroupMeta g;
        g.offset = kHeaderSize;
        g.row_count = rows;
        // The per-column vectors have one entry each, matching the single column; the zero lengths
        // match the empty data region.
        g.chunk_lens = {0};
        g.compressed_lens = {0};
        g.uncompressed_lens = {0};
        g.stats = {ColumnStats{types::ScalarValue::int64(0), types::ScalarValue::int64(1), 0, rows}};
        g.blooms = {std::nullopt};
        g.value_sets = {std::nullopt};
        g.sums = {0};
        g.crcs = {0};
        groups.push_back(std::move(g));
    }
    return meta::encode_footer(columns, rows, groups, bitmap, deleted_count, "", {});
}

// Header, footer, trailing offset.
inline std::vector<std::uint8_t> segment_file(const std::vector<std::uint8_t>& footer) {
    std::vector<std::uint8_t> out;
    append_u32(out, kSegmentMagic);
    append_u32(out, kSegmentVersion);
    // Pads the header after its two 32-bit fields, so that the footer starts exactly at
    // kHeaderSize.
    out.resize(kHeaderSize, 0);
    append_bytes(out, footer);
    // The footer follows the header directly, so its offset is the header size; data placed
    // between them would have to move this value too.
    append_u64(out, kHeaderSize);
    return out;
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    platform::File f = platform::FileLayer().open(path, platform::OpenMode::Truncate);
    f.write_all(bytes);
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    return platform::read_file(path);
}

inline void touch(const fs::path& path) {
    write_bytes(path, {});
}

inline void write_segment(const fs::path& path, std::uint64_t rows,
                          const std::vector<std::uint8_t>& bitmap = {}, std::uint64_t deleted_count = 0) {
    write_bytes(path, segment_file(footer_bytes(rows, bitmap, deleted_count)));
}

// A real segment of one INT64 column "id" holding first .. first + rows - 1, with `bitmap` deleted.
inline void write_id_segment(const fs::path& path, std::int64_t first, std::size_t rows,
                             const std::vector<std::uint8_t>& bitmap = {}, std::uint64_t deleted_count = 0) {
    std::vector<types::ColumnDef> columns{types::ColumnDef::make("id", types::DataType::Int64)};
    types::Int64Array ids;
    // For example, first 10 and rows 3 give 10, 11, 12.
    for (std::size_t i = 0; i < rows; ++i) ids.values.push_back(first + static_cast<std::int64_t>(i));
    ids.nulls = types::Bitmap::new_cleared(rows);
    std::vector<types::ColumnArray> arrays;
    arrays.emplace_back(std::move(ids));
    auto batch = types::RecordBatch::try_new(types::Schema{columns}, std::move(arrays));
    SegmentWriter w = SegmentWriter::create(ctx(), path, columns, kMaxRowGroupRows, {}, 1);
    w.append_batch(batch);
    // Sealing consumes the writer, so w must not be used after this line.
    std::move(w).seal(bitmap, deleted_count);
}

inline SegmentFooter parsed_footer(const fs::path& segment) {
    return reader::read_footer(ctx(), segment).first;
}

}  // namespace korvel::storage::segment::testing
