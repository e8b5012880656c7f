/*
 * Checks how appended rows find their segment file: a fresh one with the next number, one an
 * earlier run left unsealed, or a small sealed one opened again. Tests append through a manager
 * and then read the files back with a new reader, so they judge what is on disk and not what a
 * writer holds in memory. Injected faults, throwing step callbacks and child processes killed at
 * named steps cover the failure paths. A restart is played by letting go of one manager and
 * opening another over the same directory, with the files as the only link between the two.
 */
#include "storage/segment_writer/active_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fault.h"
#include "segment_test_util.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "storage/segment_manager/manager_core.h"
#include "storage/segment_manager/write_sections.h"
#include "storage/segment_writer/active_segment_writer.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::segment_manager {
namespace {

using segment::test::Bytes;
using segment::test::int64_range;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;
using types::RecordBatch;

const std::vector<ColumnDef> kAfCols = {ColumnDef::make("id", DataType::Int64)};

// The second argument is a count, while `af_seq` takes an exclusive end: `af_rows(10, 5)` holds
// the ids 10 to 14, which is `af_seq(10, 15)`.
RecordBatch af_rows(std::int64_t from, std::size_t n) { return segment::test::batch(kAfCols, {int64_range(from, n)}); }

segment::StorageContextPtr af_context(std::shared_ptr<platform::FaultInjector> faults = {}) {
    return segment::make_test_context({}, std::move(faults));
}

// Groups of 4 rows; files from 1 MiB are never resumed; appends seal at `max_bytes`.
SegmentSizing af_sizing(std::uint64_t max_bytes = 1048576, std::uint64_t min_seal = 1048576) {
    SegmentSizing s;
    s.row_group_rows = 4;
    s.min_seal_bytes = min_seal;
    s.max_segment_bytes = max_bytes;
    return s;
}

// The ids a reader opened now sees, in order.
std::vector<std::int64_t> af_ids(const segment::StorageContext& c, const fs::path& p) {
    segment::SegmentReader r = segment::SegmentReader::open(c, p, true);
    std::vector<std::int64_t> ids;
    for (std::size_t g = 0; g < r.row_group_count(); ++g) {
        // Rows marked deleted come back too: the delete test below expects the same ids before and
        // after it deletes a row.
        RecordBatch b = r.read_all_columns(g);
        const auto& col = b.columns()[0].as<types::Int64Array>();
        ids.insert(ids.end(), col.values.begin(), col.values.end());
    }
    return ids;
}

std::vector<std::int64_t> af_seq(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (std::int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

void af_write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A sealed segment file of `rows` rows of `cols` (0 rows: a sealed empty file).
void af_sealed(const segment::StorageContext& c, const fs::path& p, const RecordBatch& rows) {
    // Groups of 4 rows, as in `af_sizing`, so a file made here has the same layout as one the
    // manager writes.
    auto w = active_writer::ActiveSegmentWriter::create(c, p, rows.schema().columns, 4, 3);
    if (rows.num_rows() > 0) w->append_batch(rows, false);
    // No manager tracks a file made this way, so the seal gets this empty one in its place.
    segment::NoSegmentManager none;
    w->seal(none);
}

// The steps of resuming a sealed file for an append, each a point a child is killed at.
constexpr const char* kResumeSteps[] = {"active_segment.resume.after_sidecar", "active_segment.resume.after_cut",
                                        "active_segment.meta.after_footer_sync", "active_segment.meta.after_sidecar"};

// args: the data directory, the table, the step the append dies at.
KORVEL_TEST_CHILD(resumed_append_killed) {
    // The kill is armed before the manager opens, so the child dies at the first pass through the
    // step. Both exit codes mean that it did not: 2 for an exception on the way, 3 for an append
    // that ran to its end. The parent accepts nothing but death by SIGKILL, so either code fails
    // the test.
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(2));
    try {
        common::log::ScopedCapture quiet;
        auto m = SegmentManager::open(af_context(faults), args.at(0), af_sizing());
        append_batch(*m, "d", args.at(1), "", af_rows(6, 4), true, false);
    } catch (...) {
        return 2;
    }
    return 3;
}

class ActiveSegmentFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep runs going on at the same time apart. A process id
        // can come round again, so leftovers are removed before the directory is made.
        // `table_dir_` is only named here and not created, which lets a test tell from its absence
        // that an append wrote nothing.
        data_ = fs::temp_directory_path() / ("korvel-actfiles-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(data_);
        fs::create_directories(data_);
        table_dir_ = data_ / "d" / "t";
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up cannot fail a test
        // that passed.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    // A sealed six-row file in a table of its own, and a child appending four rows to it killed at `step`;
    // answers the file, or nothing once a fatal failure is recorded.
    fs::path kill_resumed_append(const char* step, int n) {
        // Each step gets a new table, `t1` to `t4`, so a file cut by an earlier kill is never the
        // one the next child resumes.
        const fs::path dir = data_ / "d" / ("t" + std::to_string(n));
        fs::create_directories(dir);
        const fs::path p = dir / "seg_00001.dat";
        af_sealed(segment::ctx(), p, af_rows(0, 6));
        const pid_t pid = korvel::test::spawn_child("resumed_append_killed", {data_.string(), dir.filename().string(), step});
        if (pid < 0) return {};
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        // This check does not end the function, so the return below repeats the condition and
        // hands back an empty path, on which callers stop.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " status " << status;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? p : fs::path();
    }
    std::shared_ptr<SegmentManager> manager(SegmentSizing sizing = af_sizing(),
                                            std::shared_ptr<platform::FaultInjector> faults = {}) {
        return SegmentManager::create(af_context(std::move(faults)), data_, sizing);
    }
    fs::path data_;
    fs::path table_dir_;
};

// The numbers are padded to at least five digits without a key and four with one, and grow past
// that: 6 gives `seg_00007.dat`, 123455 gives `seg_123456.dat`, and 9999 under key 7 gives
// `p7_10000.dat`. In a key, a slash becomes `%2F` and a backslash `%5C`, so `../x` stays a plain
// name inside the table directory.
TEST_F(ActiveSegmentFilesTest, NewFilesTakeTheNextNumberAndAnEscapedKey) {
    struct Case {
        std::string key;
        std::uint32_t last_seq;
        std::string name;
    };
    const Case cases[] = {{"", 6, "seg_00007.dat"},      {"", 123455, "seg_123456.dat"},
                          {"7", 11, "p7_0012.dat"},      {"7", 9999, "p7_10000.dat"},
                          {"../x", 0, "p..%2Fx_0001.dat"}, {"a/b\\c", 0, "pa%2Fb%5Cc_0001.dat"}};
    for (const Case& c : cases) {
        // A new manager for each case starts its own counters, so numbers raised by one case do
        // not reach the next.
        auto m = manager();
        auto state = m->table_state("d:t");
        if (c.key.empty()) {
            state->raise_segment_seq(c.last_seq);
        } else {
            state->raise_partition_seq(c.key, c.last_seq, true);
        }
        common::log::ScopedCapture logs;
        EXPECT_EQ(append_batch(*m, "d", "t", c.key, af_rows(0, 3), true, false), 3u);
        EXPECT_TRUE(logs.sink().contains("created new active segment"));
        const fs::path p = table_dir_ / c.name;
        ASSERT_TRUE(fs::exists(p)) << c.name;
        const Bytes b = platform::read_file(p);
        // Pins the first eight bytes of a new file, which files already on disk share; a change
        // here is a change of format.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x58, 0x52, 0x4F, 0x4B, 0x02, 0x00, 0x00, 0x00}));
        EXPECT_EQ(af_ids(m->ctx(), p), af_seq(0, 3));
        fs::remove_all(table_dir_);
    }
}

// Zero rows return before the table directory is made. SetUp leaves that directory out, so its
// absence is the proof.
TEST_F(ActiveSegmentFilesTest, EmptyBatchTakesNoLockAndMakesNoFile) {
    auto m = manager();
    EXPECT_EQ(append_batch(*m, "d", "t", "", af_rows(0, 0), true, false), 0u);
    EXPECT_FALSE(fs::exists(table_dir_));
}

// Ten rows in groups of 4 leave two rows over a group border, so the resumed writer has to carry
// on from a group that is not full. The missing "created" message shows that neither append fell
// back to a new file.
TEST_F(ActiveSegmentFilesTest, RestartResumesTheLastUnsealedFile) {
    auto c = af_context();
    {
        auto m = SegmentManager::create(c, data_, af_sizing());
        append_batch(*m, "d", "t", "", af_rows(0, 10), true, false);
        append_batch(*m, "d", "t", "7", af_rows(100, 5), true, false);
    }
    // The first manager is gone by now, so what this one knows of the two files comes from the
    // disk.
    auto m = SegmentManager::open(c, data_, af_sizing());
    common::log::ScopedCapture logs;
    append_batch(*m, "d", "t", "", af_rows(10, 5), true, false);
    append_batch(*m, "d", "t", "7", af_rows(105, 2), true, false);
    EXPECT_TRUE(logs.sink().contains("resuming unsealed segment for append"));
    EXPECT_TRUE(logs.sink().contains("recovered active segment from unsealed file"));
    EXPECT_FALSE(logs.sink().contains("created new active segment"));
    EXPECT_EQ(af_ids(*c, table_dir_ / "seg_00001.dat"), af_seq(0, 15));
    // The records of the earlier run are folded into one full record by the first meta flush.
    const Bytes side = platform::read_file(segment::meta::sidecar_path(table_dir_ / "seg_00001.dat"));
    EXPECT_EQ(segment::meta::read_sidecar(*c, table_dir_ / "seg_00001.dat")->data_end,
              segment::SegmentReader::open(*c, table_dir_ / "seg_00001.dat", true).data_end());
    // The size check below reads fixed header offsets, so a shorter file must end the test first.
    ASSERT_GE(side.size(), segment::kSidecarHeaderSize);
    EXPECT_EQ(side[8], segment::kSidecarKindFull);
    // The name length is two bytes, low byte first: 0x0D and 0x00 give 13. The file must be
    // exactly the header, the name, the payload whose length stands at offset 24, and four more
    // bytes. An older record left in front or behind would make it longer.
    const std::uint64_t name_len = side[32] | std::uint64_t(side[33]) << 8;
    EXPECT_EQ(side.size(), segment::kSidecarHeaderSize + name_len + segment::test::le64_at(side, 24) + 4);
    EXPECT_EQ(af_ids(*c, table_dir_ / "p7_0001.dat"), af_seq(100, 107));
}

// The child appends the ids 6 to 9 to a file holding 0 to 5. After the kill a reader may find six
// rows, if the append had not taken effect, or ten, if it had. Any other result means that old
// rows were lost or the append was half applied.
TEST_F(ActiveSegmentFilesTest, ResumingASealedFileKeepsItReadableAtEveryStep) {
    // A sealed small file has no sidecar: cutting its embedded footer first would lose it on a crash.
    int n = 0;
    for (const char* step : kResumeSteps) {
        const fs::path p = kill_resumed_append(step, ++n);
        // The helper has already recorded the failure, and there is no file to look at.
        if (p.empty()) return;
        common::log::ScopedCapture quiet;
        // Opening the manager runs the start-up steps over the files first, so the ids read next
        // are what a restarted process would serve.
        auto m = SegmentManager::open(af_context(), data_, af_sizing());
        const std::vector<std::int64_t> ids = af_ids(m->ctx(), p);
        EXPECT_TRUE(ids == af_seq(0, 6) || ids == af_seq(0, 10)) << step << ": " << ids.size() << " rows";
    }
}

// After the restart nothing writes the file, so a delete takes it as sealed and rewrites its own footer in
// place, which a file cut for an append no longer has.
TEST_F(ActiveSegmentFilesTest, AnAppendKilledMidwayLeavesAFileThatTakesDeletesAfterTheRestart) {
    int n = 0;
    for (const char* step : kResumeSteps) {
        const fs::path p = kill_resumed_append(step, ++n);
        if (p.empty()) return;
        common::log::ScopedCapture quiet;
        auto m = SegmentManager::open(af_context(), data_, af_sizing());
        const std::vector<std::int64_t> before = af_ids(m->ctx(), p);
        ASSERT_TRUE(before == af_seq(0, 6) || before == af_seq(0, 10)) << step << ": " << before.size() << " rows";
        // Marks one row, which agrees with the count of 1 passed beside it.
        const std::vector<std::uint8_t> first_row{1, 0};
        EXPECT_NO_THROW(m->apply_segment_deletes(p, first_row, 1, std::nullopt)) << step;
        // The first manager must go before the second opens, so that the checks see what the
        // delete left on disk and nothing kept in memory.
        m.reset();
        auto reopened = SegmentManager::open(af_context(), data_, af_sizing());
        // Reads the footer embedded in the file itself. It must be there again after the delete,
        // even where the kill came after the cut.
        EXPECT_NO_THROW(segment::reader::read_footer(reopened->ctx(), p)) << step;
        const segment::SegmentReader r = segment::SegmentReader::open(reopened->ctx(), p, true);
        // The total still counts the deleted row: a file of ten rows reports 10 rows with 1
        // deleted.
        EXPECT_EQ(r.total_rows(), before.size()) << step;
        EXPECT_EQ(r.deleted_count(), 1u) << step;
        EXPECT_EQ(af_ids(reopened->ctx(), p), before) << step;
    }
}

// Every case sets a good file numbered 1 beside a higher-numbered one that must be passed over.
// The search prefers the higher number, so getting file 1 back shows that the other was refused
// and that a refusal does not end the search.
TEST_F(ActiveSegmentFilesTest, SearchSkipsFilesItMustNotResume) {
    const auto c = af_context();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // writes the higher-numbered file
        bool in_flight;
    };
    const Case cases[] = {
        {"zero rows", [&](const fs::path& p) { af_sealed(*c, p, af_rows(0, 0)); }, false},
        {"under 32 bytes", [](const fs::path& p) { af_write_bytes(p, Bytes(10, 1)); }, false},
        {"no segment", [](const fs::path& p) { af_write_bytes(p, Bytes(200, 7)); }, false},
        {"at the size limit", [&](const fs::path& p) { af_sealed(*c, p, af_rows(0, 400)); }, false},
        {"seal in flight", [&](const fs::path& p) { af_sealed(*c, p, af_rows(0, 3)); }, true},
    };
    for (const Case& k : cases) {
        fs::remove_all(table_dir_);
        fs::create_directories(table_dir_);
        af_sealed(*c, table_dir_ / "seg_00001.dat", af_rows(0, 3));
        const fs::path high = table_dir_ / "seg_00002.dat";
        k.make(high);
        // The limit comes from the real size of the small file, so it holds whatever the format
        // adds to the rows. The 400-row file has 3200 bytes of ids spread over 100 groups and must
        // reach that size plus 4096 for its case to mean anything.
        const std::uint64_t limit = fs::file_size(table_dir_ / "seg_00001.dat") + 4096;
        PathSet excluded;
        // This file is otherwise as good as file 1, with three rows as well, so only the excluded
        // set can rule it out.
        if (k.in_flight) excluded.insert(high);
        auto found = buffered_write::find_unsealed_table_segment(*c, table_dir_, limit, excluded);
        ASSERT_TRUE(found) << k.what;
        EXPECT_EQ(found->path.filename(), "seg_00001.dat") << k.what;
        EXPECT_EQ(found->rows, 3u) << k.what;
    }

    // Another partition's names never match, even when the key is a prefix of theirs.
    fs::remove_all(table_dir_);
    fs::create_directories(table_dir_);
    // This name belongs to the key `7_1` with number 3. Matching on the start `p7_` alone would
    // take it for a file of key 7 and mix the rows of two partitions.
    af_sealed(*c, table_dir_ / "p7_1_0003.dat", af_rows(0, 3));
    EXPECT_FALSE(buffered_write::find_unsealed_segment(*c, table_dir_, "7", 1 << 20, {}));
    af_sealed(*c, table_dir_ / "p7_0001.dat", af_rows(0, 2));
    auto found = buffered_write::find_unsealed_segment(*c, table_dir_, "7", 1 << 20, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path.filename(), "p7_0001.dat");
    // Both partition files are still there, and a search without a key must take neither.
    EXPECT_FALSE(buffered_write::find_unsealed_table_segment(*c, table_dir_, 1 << 20, {}));
}

// A file a compaction is rewriting would lose the rows appended to it when the compaction commits.
TEST_F(ActiveSegmentFilesTest, CompactionInputsAndKeptWritersAreNoCandidates) {
    // Both files are equally fit for an append, so the compaction mark alone decides. With file 2
    // marked the search falls back to file 1, and once the mark is lifted it returns to file 2.
    auto m = manager();
    fs::create_directories(table_dir_);
    af_sealed(m->ctx(), table_dir_ / "seg_00001.dat", af_rows(0, 3));
    af_sealed(m->ctx(), table_dir_ / "seg_00002.dat", af_rows(0, 3));
    auto state = m->table_state("d:t");
    state->begin_compaction_inputs({table_dir_ / "seg_00002.dat"});
    // The search wants the locked writers as an argument, so the set of active writers cannot
    // change while it chooses. The lock is held over both searches.
    TableState::LockedWriters w = state->lock_active_writers();
    auto found = buffered_write::find_resumable(m->ctx(), *state, w, table_dir_, "", 1 << 20);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path.filename(), "seg_00001.dat");
    state->end_compaction_inputs({table_dir_ / "seg_00002.dat"});
    EXPECT_EQ(buffered_write::find_resumable(m->ctx(), *state, w, table_dir_, "", 1 << 20)->path.filename(),
              "seg_00002.dat");
}

TEST_F(ActiveSegmentFilesTest, OnlyMatchingColumnsAreResumed) {
    auto col = [](const char* name, DataType t, std::uint32_t scale = 0) {
        ColumnDef d = ColumnDef::make(name, t);
        d.scale = scale;
        return d;
    };
    // Builds a two-row column without nulls. Types other than the two named ones fall through to
    // 64-bit integers, so a case with a new type needs a branch of its own. The null bitmap has to
    // have as many entries as there are values.
    auto column_of = [](DataType t) {
        if (t == DataType::Int32) {
            types::Int32Array a;
            a.values = {1, 2};
            a.nulls = types::Bitmap::new_cleared(2);
            return ColumnArray(std::move(a));
        }
        if (t == DataType::Decimal) {
            types::DecimalArray a;
            a.values = {1, 2};
            a.nulls = types::Bitmap::new_cleared(2);
            return ColumnArray(std::move(a));
        }
        return segment::test::int64s({1, 2});
    };
    auto batch_of = [&](const std::vector<ColumnDef>& defs) {
        std::vector<ColumnArray> cols;
        for (const ColumnDef& d : defs) cols.push_back(column_of(d.data_type));
        return segment::test::batch(defs, std::move(cols));
    };
    struct Case {
        const char* what;
        std::vector<ColumnDef> file;
        std::vector<ColumnDef> rows;
        bool resumed;
    };
    // The match is exact in name, type, scale and order. Even 32-bit rows that would fit into a
    // wider type get a new file. With scales 2 and 3 the same stored 1 means 0.01 in one file and
    // 0.001 in the other, so sharing a file would change values without an error.
    const Case cases[] = {
        {"same columns", {col("a", DataType::Int64)}, {col("a", DataType::Int64)}, true},
        {"INT32 file, INT64 rows", {col("a", DataType::Int32)}, {col("a", DataType::Int64)}, false},
        {"other name", {col("a", DataType::Int64)}, {col("b", DataType::Int64)}, false},
        {"other order",
         {col("a", DataType::Int64), col("b", DataType::Int64)},
         {col("b", DataType::Int64), col("a", DataType::Int64)},
         false},
        {"other scale", {col("a", DataType::Decimal, 2)}, {col("a", DataType::Decimal, 3)}, false},
    };
    for (const Case& k : cases) {
        fs::remove_all(data_ / "d");
        fs::create_directories(table_dir_);
        const fs::path old = table_dir_ / "seg_00001.dat";
        af_sealed(segment::ctx(), old, batch_of(k.file));
        // Resuming cuts the footer off. Comparing every byte shows that a file was refused before
        // anything in it was touched.
        const Bytes before = platform::read_file(old);
        auto m = SegmentManager::open(af_context(), data_, af_sizing());
        append_batch(*m, "d", "t", "", batch_of(k.rows), true, false);
        // Number 1 is taken on disk, so a refused file shows up as a new file numbered 2.
        EXPECT_EQ(fs::exists(table_dir_ / "seg_00002.dat"), !k.resumed) << k.what;
        if (!k.resumed) {
            EXPECT_EQ(platform::read_file(old), before) << k.what;
        }
    }
}

TEST_F(ActiveSegmentFilesTest, FullSegmentSealsAndTheNextAppendStartsAnother) {
    // Ten ids are 80 bytes of values alone, past the limit of 64, so each append fills its segment
    // and seals it at once.
    auto m = manager(af_sizing(64, 64));
    append_batch(*m, "d", "t", "", af_rows(0, 10), true, false);
    append_batch(*m, "d", "t", "", af_rows(10, 10), false, false);
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(table_dir_ / "seg_00001.dat")));
    EXPECT_EQ(af_ids(m->ctx(), table_dir_ / "seg_00001.dat"), af_seq(0, 10));
    EXPECT_EQ(af_ids(m->ctx(), table_dir_ / "seg_00002.dat"), af_seq(10, 20));
    EXPECT_FALSE(m->is_active_segment_path(table_dir_ / "seg_00002.dat"));
    // One step for each append, sealed or not in between.
    EXPECT_EQ(m->flush_epoch("d", "t"), 2u);
}

// Two threads meet at the partition lock. The holder takes it and raises the flag, the append
// queues behind it, and the holder then removes the table and lets go. The append must notice on
// waking that its table is gone and report it, and not write rows into a removed table.
TEST_F(ActiveSegmentFilesTest, AppendToATableDroppedWhileWaitingFails) {
    auto m = manager();
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        m->with_partition_lock("d", "t", "", [&] {
            holding = true;
            // The append must be waiting when the table goes, however late a loaded machine runs it.
            const auto lock = m->table_state("d:t")->partition_lock("");
            // The loop gives up after 10000 waits of one millisecond, about ten seconds at the
            // least, so an append that never queues fails the test and does not hang it.
            for (int i = 0; i < 10000 && lock->queue().waiting() == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m->remove_table_state("d", "t");
            return 0;
        });
    });
    (void)korvel::test::wait_until([&] { return static_cast<bool>(holding); }, "`holding` to be set");
    try {
        append_batch(*m, "d", "t", "", af_rows(0, 3), true, false);
        // Records the failure without leaving the test. A fatal one would return before the join,
        // and destroying a thread that can still be joined ends the whole process.
        ADD_FAILURE() << "append succeeded";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_EQ(e.message(), "table 'd.t' was removed while a write was waiting");
    }
    holder.join();
}

TEST_F(ActiveSegmentFilesTest, FailedSealKeepsTheWriterAndStillAdvancesTheEpoch) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // Ten rows in groups of 4 make the writes countable: the header, the ids 0 to 3, then 4 to 7.
    // The fault lets those three through and fails the fourth, when the ids 8 and 9 are still to
    // be written.
    auto m = manager(af_sizing(64, 64), faults);
    // The header and the two full groups of the append are written; the seal's last group finds the disk full.
    faults->add(platform::Fault(platform::FileOp::Write, ENOSPC, "seg_00001.dat", 3));
    common::log::ScopedCapture quiet;
    EXPECT_THROW(append_batch(*m, "d", "t", "", af_rows(0, 10), true, false), DbError);
    // The rows reached the segment: the epoch moves, and the writer is back for the next try.
    EXPECT_EQ(m->flush_epoch("d", "t"), 1u);
    EXPECT_TRUE(m->is_active_segment_path(table_dir_ / "seg_00001.dat"));
    // A path left in this set would keep the file out of later searches, as the case of a seal in
    // flight shows above.
    EXPECT_TRUE(m->table_state("d:t")->inflight_seal_paths().empty());

    // The fault has fired and is spent, so this append goes to the same writer and its seal
    // succeeds. The file then holds 10 + 2 = 12 rows, none lost and none written twice.
    append_batch(*m, "d", "t", "", af_rows(10, 2), true, false);
    EXPECT_FALSE(m->is_active_segment_path(table_dir_ / "seg_00001.dat"));
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(table_dir_ / "seg_00001.dat")));
    EXPECT_EQ(af_ids(m->ctx(), table_dir_ / "seg_00001.dat"), af_seq(0, 12));
}

// A seal that an internal fault or an allocation failure ends keeps the writer and its buffered rows as a
// failed write does: the flush after it seals the file with every row.
TEST_F(ActiveSegmentFilesTest, ASealEndedByAnyFailureKeepsTheWriterAndItsRows) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    // The three kinds share no handling by type: an error the storage code reports, a fault of its
    // own, and a failed allocation from the standard library.
    const Case cases[] = {
        {"I/O error", [] { throw DbError::io_errno(EIO); }},
        {"internal fault", [] { throw InternalFault("injected into a seal"); }},
        {"allocation failure", [] { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        auto faults = std::make_shared<platform::FaultInjector>();
        auto m = manager(af_sizing(64, 64), faults);
        bool failed = false;
        // The callback throws once only. The later seal passes through the same step, and without
        // the flag it would fail there again.
        faults->on_crash_point([&](std::string_view step) {
            if (step == "active_segment.seal.after_last_row_group" && !failed) {
                failed = true;
                c.fail();
            }
        });
        common::log::ScopedCapture quiet;
        EXPECT_ANY_THROW(append_batch(*m, "d", "t", "", af_rows(0, 10), true, false));
        const fs::path seg = table_dir_ / "seg_00001.dat";
        EXPECT_TRUE(m->is_active_segment_path(seg));
        EXPECT_TRUE(m->table_state("d:t")->inflight_seal_paths().empty());
        // All ten rows count, also the two that did not fill a group.
        EXPECT_EQ(m->active_segment_rows("d", "t"), 10u);

        // No new rows are needed for the second try; sealing the table's active segments finds the
        // kept writer.
        m->seal_table_active_segments("d", "t");
        EXPECT_FALSE(m->is_active_segment_path(seg));
        EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(seg)));
        EXPECT_EQ(af_ids(m->ctx(), seg), af_seq(0, 10));
    }
}

// The epoch tells unique-index states that rows arrived: it must move when a fault or an allocation
// failure, not only a `DbError`, ends an append after the writer took the rows.
TEST_F(ActiveSegmentFilesTest, FaultAfterTheTakeStillAdvancesTheEpoch) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"internal fault", [] { throw InternalFault("injected after the take"); }},
        {"allocation failure", [] { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto faults = std::make_shared<platform::FaultInjector>();
        auto m = manager(af_sizing(), faults);
        // The epoch is read first and compared as a difference, so the check does not depend on
        // where a manager starts counting.
        const std::uint64_t epoch = m->flush_epoch("d", "t");
        // With the limit at 1 MiB three rows do not cause a seal, so the failure falls into the
        // meta flush, after the writer has taken the rows.
        faults->on_crash_point([&](std::string_view step) {
            if (step == "active_segment.meta.after_footer_sync") c.fail();
        });
        EXPECT_ANY_THROW(append_batch(*m, "d", "t", "", af_rows(0, 3), true, false));
        EXPECT_EQ(m->flush_epoch("d", "t"), epoch + 1);
    }
}

TEST_F(ActiveSegmentFilesTest, FailedSealBesideANewWriterWaitsForTheFlushThread) {
    auto m = manager();
    auto state = m->table_state("d:t");
    fs::create_directories(table_dir_);
    // Writer and file are set up by hand to reach a state that a plain append does not give: a
    // seal that fails after another writer has taken its place. The meta flush makes the six rows
    // readable, so the file would be a fit one to resume.
    auto old = create_active_segment(*m, table_dir_, kAfCols, "");
    old->append_batch(af_rows(0, 6), false);
    old->flush_meta(*m);
    // Copied now, because the writer is moved away below.
    const fs::path old_path = old->path();
    {
        // The block ends the lock on the active writers before the next calls work on the same
        // state.
        TableState::LockedWriters w = state->lock_active_writers();
        w.writers.emplace("", create_active_segment(*m, table_dir_, kAfCols, ""));
    }
    state->begin_inflight_seal(old_path);
    {
        active_writer::DetachedSegment d(state, "", std::move(old));
        // The place for the empty key is taken, so the writer cannot go back there. It goes to the
        // list of failed seals, and its path leaves the set in flight.
        active_writer::keep_after_failed_seal(d);
    }
    EXPECT_TRUE(state->inflight_seal_paths().empty());
    {
        TableState::LockedWriters w = state->lock_active_writers();
        ASSERT_EQ(state->failed_seals(w).size(), 1u);
    }
    // Kept writers are no resumption candidates.
    {
        TableState::LockedWriters w = state->lock_active_writers();
        w.writers.clear();
    }
    // With the writers cleared the append has to search for a file. File 1 is held by the failed
    // seal and file 2 has no rows, so both are passed over and number 3 is made.
    append_batch(*m, "d", "t", "", af_rows(100, 1), true, false);
    EXPECT_TRUE(fs::exists(table_dir_ / "seg_00003.dat"));

    // The answer is the number of segments sealed, here the one kept writer.
    EXPECT_EQ(active_writer::retry_failed_seals(*m, state), 1u);
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(old_path)));
    EXPECT_EQ(af_ids(m->ctx(), old_path), af_seq(0, 6));
}

TEST_F(ActiveSegmentFilesTest, RetiredFileAPinKeepsIsNotResumed) {
    auto m = manager();
    fs::create_directories(table_dir_);
    const fs::path old = table_dir_ / "seg_00001.dat";
    af_sealed(m->ctx(), old, af_rows(0, 3));
    // The pin is not used again by name, but it must live until the append is done: it is what
    // keeps the retired file on disk.
    segment::snapshot::SegmentPin pin = segment::snapshot::pin_directory(m->ctx(), table_dir_);
    segment::snapshot::retire_segments(m->ctx(), table_dir_, {old}, *m);
    // Were the file gone, the append would make a new one in any case and the test would show
    // nothing.
    ASSERT_TRUE(fs::exists(old));
    // Rows added to the retired file would disappear with it, so they must go to a new one.
    append_batch(*m, "d", "t", "", af_rows(3, 2), true, false);
    EXPECT_EQ(af_ids(m->ctx(), table_dir_ / "seg_00002.dat"), af_seq(3, 5));
}

}  // namespace
}  // namespace korvel::storage::segment_manager

namespace korvel::storage::segment_manager {
namespace {

// A crash after a segment file was created and before its first meta flush leaves a file no footer or
// sidecar describes; none of its rows was ever visible, and it must not break the table's reads.
TEST_F(ActiveSegmentFilesTest, StartUpTakesAwayFilesNoMetaEverDescribed) {
    auto c = af_context();
    {
        auto m = SegmentManager::create(c, data_, af_sizing());
        append_batch(*m, "d", "t", "", af_rows(0, 10), true, false);
    }
    // Leaves a file as a crash would: rows may be written, but no meta flush or seal follows
    // before the writer is dropped. The size check proves that nothing stands behind the last row
    // group.
    const auto leave_unflushed = [&](const fs::path& p, std::size_t rows) {
        auto w = active_writer::ActiveSegmentWriter::create(*c, p, kAfCols, 4, 3);
        if (rows == 0) return;
        w->append_batch(af_rows(100, rows), false);
        w->flush_pending_rows();
        ASSERT_EQ(w->data_end(), fs::file_size(p));
    };
    leave_unflushed(table_dir_ / "seg_00002.dat", 0);  // the header alone
    leave_unflushed(table_dir_ / "p7_0001.dat", 8);    // two groups after it
    af_write_bytes(table_dir_ / "seg_00003.dat", {});  // killed before the header
    // A sealed file whose last bytes were damaged is kept aside, bytes and all, not deleted.
    af_sealed(*c, table_dir_ / "seg_00004.dat", af_rows(50, 3));
    Bytes damaged = platform::read_file(table_dir_ / "seg_00004.dat");
    // Overwriting the end is enough for start-up to find no usable footer, while the row data in
    // front stays whole.
    std::fill(damaged.end() - 8, damaged.end(), 0xFF);
    af_write_bytes(table_dir_ / "seg_00004.dat", damaged);
    // A file a delete journal may still complete is left to it; the journal sends this directory through
    // the repair steps, which take away the others as well.
    const fs::path other = data_ / "d" / "u";
    fs::create_directories(other);
    af_write_bytes(other / "seg_00001.dat", damaged);
    af_write_bytes(other / "seg_00001.dat.del", Bytes(16, 0));
    leave_unflushed(other / "seg_00002.dat", 0);
    // Read before the manager opens, because start-up moves this file to another name.
    const Bytes without_footer = platform::read_file(table_dir_ / "p7_0001.dat");

    common::log::ScopedCapture logs;
    auto m = SegmentManager::open(c, data_, af_sizing());
    // What happens depends on the content. A file without row data, empty or with a header alone,
    // is deleted; one with more in it is renamed to `.unfinished` with its bytes unchanged, so
    // that data can still be looked at.
    EXPECT_FALSE(fs::exists(table_dir_ / "seg_00002.dat"));
    EXPECT_FALSE(fs::exists(table_dir_ / "seg_00003.dat"));
    EXPECT_FALSE(fs::exists(table_dir_ / "p7_0001.dat"));
    EXPECT_EQ(platform::read_file(table_dir_ / "p7_0001.dat.unfinished"), without_footer);
    EXPECT_EQ(platform::read_file(table_dir_ / "seg_00004.dat.unfinished"), damaged);
    EXPECT_EQ(platform::read_file(other / "seg_00001.dat"), damaged);
    EXPECT_FALSE(fs::exists(other / "seg_00002.dat"));
    EXPECT_TRUE(logs.sink().contains("removed unfinished segment file during startup"));
    EXPECT_TRUE(logs.sink().contains("segment file has no footer and no sidecar; set aside"));

    // Every listed file opens, the rows are the flushed ones, and appends take new numbers.
    append_batch(*m, "d", "t", "7", af_rows(200, 2), true, false);
    std::vector<std::int64_t> ids;
    // The list leaves out the files set aside and the one the append is still writing, so just the
    // ten rows of the first run remain.
    for (const fs::path& p : m->list_sealed_segments("d", "t", table_dir_)) {
        const auto got = af_ids(*c, p);
        ids.insert(ids.end(), got.begin(), got.end());
    }
    EXPECT_EQ(ids, af_seq(0, 10));
    EXPECT_EQ(af_ids(*c, table_dir_ / "p7_0002.dat"), af_seq(200, 202));
}

}  // namespace
}  // namespace korvel::storage::segment_manager
