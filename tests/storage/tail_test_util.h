/*
 * Gives each test derived from `TailTable` its own directory tree and storage context, and turns
 * short lists of integers into files there. Integers pass through `int64_batch` into one encoded
 * frame per list; `tail_bytes` joins the frames after a header and `write_tail` stores them under
 * the path that `name` builds. `ids_of` goes the other way, from a batch back to integers, and
 * `listing` shows which files a step left behind. The paths and the context are set in `SetUp`, so
 * a derived fixture that overrides it must call it before using them.
 */
#pragma once
// Scratch tables, memtable ids, small INT64 batches and hand-made tail files for the durable-tail tests.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/names.h"
#include "storage/segment/context.h"
#include "storage/segment/writer.h"
#include "types/record_batch.h"

namespace korvel::storage::durable_tail::testing {

namespace fs = std::filesystem;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;
using types::ScalarValue;

// `body` followed by its checksum, as the small tail records end.
inline Bytes sealed(Bytes body) {
    // Taken before the resize, so the checksum covers the body alone: a 10-byte body becomes 14
    // bytes with the checksum in bytes 10 to 13, in the host's byte order.
    const std::uint32_t crc = codec::crc32(body);
    body.resize(body.size() + 4);
    std::memcpy(body.data() + body.size() - 4, &crc, 4);
    return body;
}

// The warning of a recovery that drops a tail torn before its first fsync.
inline constexpr std::string_view kTornTailWarning =
    "recovery discarded a tail file that could not hold a committed frame (torn before first fsync); its rows "
    "were never visible";

// Ids differ only in byte 15, so distinct `n` give distinct ids and equal `n` name the same
// memtable.
inline MemtableId mid(std::uint8_t n) {
    MemtableId id{};
    id[0] = 0xA0;
    id[15] = n;
    return id;
}

inline std::vector<ColumnDef> id_columns() { return {ColumnDef::make("id", DataType::Int64)}; }

inline RecordBatch int64_batch(const std::vector<std::int64_t>& values) {
    types::Int64Array a;
    a.values = values;
    // A cleared bitmap marks no row NULL; its length must follow the number of values.
    a.nulls = types::Bitmap::new_cleared(values.size());
    std::vector<ColumnArray> cols;
    cols.emplace_back(std::move(a));
    return RecordBatch::try_new(types::Schema{id_columns()}, std::move(cols));
}

// Half-open: `range(0, 3)` gives 0, 1, 2, and `end <= first` gives an empty list.
inline std::vector<std::int64_t> range(std::int64_t first, std::int64_t end) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = first; i < end; ++i) v.push_back(i);
    return v;
}

// Reads the first column only, which must be INT64, and ignores its NULL bitmap. Materializing
// first lets a batch that is a view over chosen rows be read like a plain one.
inline std::vector<std::int64_t> ids_of(const RecordBatch& b) {
    if (b.columns().empty()) return {};
    const auto& col = b.columns()[0].materialized().as<types::Int64Array>();
    return {col.values.begin(), col.values.end()};
}

// A context over the plain or a faulty file layer, with the archive switch as asked.
inline segment::StorageContextPtr make_context(bool tail_archive = false,
                                               std::shared_ptr<platform::FaultInjector> faults = {}) {
    segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
    parts.files = platform::FileLayer(std::move(faults));
    // Replaces the settings as a whole, so the archive switch has to be set after this line or it
    // would be lost.
    parts.settings = segment::StorageSettings::installed();
    parts.settings.tail_archive = tail_archive;
    return segment::StorageContext::create(std::move(parts));
}

// A fresh `<scratch>/data/db/t` per test, removed afterwards.
class TailTable : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name together keep tests that run in parallel processes out
        // of each other's directories.
        root_ = fs::temp_directory_path() / ("korvel-tail-" + std::to_string(::getpid()) + "-" +
                                             info->test_suite_name() + "-" + info->name());
        // A killed run leaves its directory behind, and a later process can get the same id.
        fs::remove_all(root_);
        table_ = root_ / "data" / "db" / "t";
        tails_ = table_ / "memtable_tail";
        // Creates the table directory but not `tails_`, so a test starts without a tail directory;
        // `write` makes it when needed.
        fs::create_directories(table_);
        ctx_ = make_context();
    }
    void TearDown() override {
        // The error code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const segment::StorageContext& ctx() const { return *ctx_; }

    fs::path name(const MemtableId& id, std::uint64_t unique, const std::string& kind) const {
        return tails_ / (file_base(id, unique) + "." + kind);
    }
    static void write(const fs::path& p, const Bytes& bytes) {
        fs::create_directories(p.parent_path());
        // Opens through a plain file layer rather than `ctx_`, so faults injected into a context
        // do not hit hand-made files. Truncating makes a second write to the same path replace the
        // first.
        platform::File f = platform::FileLayer().open(p, platform::OpenMode::Truncate);
        f.write_all(bytes);
    }
    static Bytes read(const fs::path& p) { return platform::read_file(p); }
    // A tail log of one frame per batch.
    static Bytes tail_bytes(const std::vector<std::vector<std::int64_t>>& frames, const std::string& key = "") {
        // An empty outer list gives a header with no frames, while an empty inner list still adds
        // a frame, encoded from a batch of zero rows.
        Bytes out = format::encode_tail_header(key);
        for (const auto& f : frames) {
            Bytes frame = format::encode_batch_frame(int64_batch(f));
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }
    fs::path write_tail(const MemtableId& id, std::uint64_t unique, const std::vector<std::vector<std::int64_t>>& frames,
                        const std::string& key = "") const {
        fs::path p = name(id, unique, "tail");
        write(p, tail_bytes(frames, key));
        return p;
    }
    // A sealed segment of `rows` INT64 rows in the table directory.
    fs::path write_segment(const std::string& file, std::int64_t rows) const {
        fs::path p = table_ / file;
        auto w = segment::SegmentWriter::create(ctx(), p, id_columns(), 4096, {}, 1);
        // With `rows` at 0 nothing is appended and the writer is sealed as created; otherwise the
        // ids are 0 to `rows - 1`.
        if (rows > 0) w.append_batch(int64_batch(range(0, rows)));
        std::move(w).seal({}, 0);
        return p;
    }
    // The file names of the tail directory, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        // Iterating a missing directory would throw; here it counts as holding no files.
        if (!fs::exists(tails_)) return out;
        for (const auto& e : fs::directory_iterator(tails_)) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so listings taken before and after a step
        // compare equal only once sorted.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    fs::path table_;
    fs::path tails_;
    segment::StorageContextPtr ctx_;
};

// Only `DbError` becomes text; another exception type escapes to the test framework. The fixed
// text for a normal return makes a missing error show up as a plain string mismatch.
inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "<no error>";
}

}  // namespace korvel::storage::durable_tail::testing
