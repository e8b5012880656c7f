/*
 * Builds real sealed segment files on disk so that scan tests can read them through a live segment
 * manager. The fixture makes a scratch directory and opens the manager over it. Tests then write
 * batches as segments, optionally with deleted rows, or damage a chunk of one already sealed. Both
 * operations change files behind the manager, so each ends by dropping its cached state for that
 * path.
 */
#pragma once
// Sealed segment files in a scratch data directory under a segment manager, for the scan tests that read
// segments.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_test_util.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/manager_core.h"
#include "support/scratch_name.h"

namespace korvel::sql::execution::scan::testing {

namespace fs = std::filesystem;

struct SegmentFile {
    // Must be above zero, because write_segment advances by this many rows and would not finish on
    // a batch with rows.
    std::uint64_t row_group_rows = 8192;
    // Row numbers count from the start of the segment, not of a row group. List a row once: the
    // length of this list is passed on as the deleted count.
    std::vector<std::uint64_t> deleted;
    std::vector<std::uint64_t> bloom_positions;
    int zstd_level = 1;
};

class SegmentDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = fs::temp_directory_path() / korvel::test::scratch_name("korvel-scanseg");
        fs::remove_all(data_);
        fs::create_directories(data_ / "db" / "t");
        // The parts are adjusted before the context takes them over, so a derived fixture swaps
        // pieces by overriding customize.
        auto parts = storage::segment::StorageContext::standalone_parts();
        customize(parts);
        manager_ = storage::segment_manager::SegmentManager::create(
            storage::segment::StorageContext::create(std::move(parts)), data_);
    }
    void TearDown() override {
        // The manager goes before the directory it works on, and the error_code overload keeps a
        // failed removal from throwing out of the teardown.
        manager_.reset();
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    virtual void customize(storage::segment::StorageContext::Parts&) {}

    fs::path table_dir() const { return data_ / "db" / "t"; }

    // Writes `batch` as the sealed segment `name` of the table directory, in groups of `f.row_group_rows`.
    fs::path write_segment(const std::string& name, const RecordBatch& batch, const SegmentFile& f = {}) {
        const fs::path path = table_dir() / name;
        auto w = storage::segment::SegmentWriter::create(manager_->ctx(), path, batch.schema().columns,
                                                         f.row_group_rows, f.bloom_positions, f.zstd_level);
        for (std::size_t first = 0; first < batch.num_rows(); first += f.row_group_rows) {
            // The last group takes what is left: 10 rows in groups of 4 give 4, 4 and 2.
            const std::size_t n = std::min<std::size_t>(f.row_group_rows, batch.num_rows() - first);
            std::vector<ColumnArray> part;
            for (const auto& c : batch.columns()) part.push_back(c.slice(first, first + n));
            w.append_batch(RecordBatch::try_new(batch.schema_ptr(), std::move(part)));
        }
        std::vector<std::uint8_t> bitmap;
        // One bit for a row, lowest bit first: row 10 sets bit 2 of byte 1. The bitmap grows only
        // as far as the highest deleted row, and stays empty without deletions.
        for (std::uint64_t r : f.deleted) {
            if (bitmap.size() <= r / 8) bitmap.resize(r / 8 + 1, 0);
            bitmap[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
        }
        std::move(w).seal(bitmap, f.deleted.size());
        manager_->invalidate_segment_caches(path);
        return path;
    }

    // Flips one byte inside the chunk of column `column` in row group `group`: reading it fails its checksum.
    void corrupt_chunk(const fs::path& path, std::size_t group, std::size_t column) {
        std::uint64_t at = 0;
        {
            const auto r = storage::segment::SegmentReader::open(manager_->ctx(), path, true);
            const auto& g = r.row_group(group);
            // Chunks of a group lie one after another in column order. With offset 100 and lengths
            // 40 and 60, column 1 starts at 140 and the byte changed is at 170.
            at = g.offset;
            for (std::size_t c = 0; c < column; ++c) at += g.chunk_lens[c];
            at += g.chunk_lens[column] / 2;
        }
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        char b = 0;
        f.read(&b, 1);
        // XOR with a nonzero mask changes the byte whatever it held.
        b = static_cast<char>(b ^ 0x5a);
        // The read moved the position on by one, and a file stream needs a seek between reading
        // and writing.
        f.seekp(static_cast<std::streamoff>(at));
        f.write(&b, 1);
        f.close();
        manager_->invalidate_segment_caches(path);
    }

    fs::path data_;
    std::shared_ptr<storage::segment_manager::SegmentManager> manager_;
};

// Both ends are included: 2 and 4 give 2, 3, 4, and a first above last gives nothing.
inline std::vector<std::int64_t> sc_range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = first; i <= last; ++i) v.push_back(i);
    return v;
}

inline ColumnArray sc_int64_values(const std::vector<std::int64_t>& values) {
    std::vector<std::optional<std::int64_t>> v(values.begin(), values.end());
    return sc_int64s(v);
}

}  // namespace korvel::sql::execution::scan::testing
