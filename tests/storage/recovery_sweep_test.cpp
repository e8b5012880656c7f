// The recovery sweep: crash states prepared by a child killed at a named step of an insert, a group flush, a
// meta flush, a tail rewrite, a sidecar write, a drain before a clear, a start-up's own repairs, a
// segment's delete or a segment's replacement; each state is then recovered once per injected fault (every
// file operation start-up makes, look-ups included, failing with EIO, EMFILE, ENOMEM or a short read) and
// once cleanly after it. A faulted start-up either fails with the injected error and leaves the data
// directory byte for byte as it was (leftover temporaries aside; after a killed replacement, the
// retirement its journal proves aside), or succeeds with the rows from before or after the killed step,
// each once; the clean start-up after it agrees.
//
// Every call position is tried, one fault per start-up; after each faulted start-up that succeeded, the
// state its repairs left is started once more with a second fault a fixed seed picks (a few seconds).
// KORVEL_LONG_SWEEP=1 tries every second fault there instead (minutes).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "base/log.h"
#include "batch_writer_test_util.h"
#include "segdir_test_util.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/reader.h"
#include "storage/segment/snapshot.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::batch_writer::testing {
namespace {

using Rows = std::vector<std::int64_t>;
using platform::FileOp;

constexpr int kSweepStepMissed = 3;
constexpr int kSweepChildFailed = 2;

// What the child does once its setup is acknowledged; the kill is armed just before. FoldingStart and
// UnguardingStart are a start-up killed while it folds a delete sidecar into a new tail, or while it drops
// a sidecar whose guard its statement never satisfied; the last two work on the sealed segment: a delete
// of its first two rows, and its replacement by a copy that retires it.
enum class Act {
    Insert,
    GroupFlush,
    RewriteTail,
    DeleteSidecar,
    ClearDrain,
    FoldingStart,
    UnguardingStart,
    SegmentDelete,
    SegmentReplace
};

struct CrashState {
    const char* step;
    Act act;
    bool active_segment = false;  // 100 rows in the partition's active segment first
    bool first_insert = false;    // the killed insert is the first: no tail exists yet
};

// The segment the segment acts work on, sealed before the child starts: ids 1000..1099.
constexpr std::int64_t kSealedFirst = 1000;
constexpr std::size_t kSealedRows = 100;

bool on_sealed_segment(Act act) {
    return act == Act::SegmentDelete || act == Act::SegmentReplace;
}

// The rows that count as "before" and "after" the killed step.
struct Outcomes {
    Rows before;
    Rows after;
};

Rows sweep_range(std::int64_t first, std::int64_t end) {
    Rows r;
    for (std::int64_t v = first; v < end; ++v) r.push_back(v);
    return r;
}

Outcomes outcomes_of(const CrashState& s) {
    const std::int64_t base = s.active_segment ? 100 : 0;
    const Rows setup = s.first_insert ? Rows{} : sweep_range(0, base + 30);
    const auto with_sealed = [&](std::int64_t first) {
        Rows r = setup;
        for (std::int64_t v : sweep_range(first, kSealedFirst + static_cast<std::int64_t>(kSealedRows))) r.push_back(v);
        return r;
    };
    switch (s.act) {
        case Act::Insert: return {setup, sweep_range(0, s.first_insert ? 10 : base + 40)};
        case Act::GroupFlush: return {setup, setup};
        case Act::RewriteTail:
        case Act::DeleteSidecar: return {setup, sweep_range(2, 30)};
        case Act::ClearDrain: return {setup, {}};
        case Act::FoldingStart: return {sweep_range(2, 30), sweep_range(2, 30)};
        case Act::UnguardingStart: return {setup, setup};
        case Act::SegmentDelete: return {with_sealed(kSealedFirst), with_sealed(kSealedFirst + 2)};
        case Act::SegmentReplace: return {with_sealed(kSealedFirst), with_sealed(kSealedFirst)};
    }
    return {};
}

struct FaultKind {
    FileOp op;
    int error;  // 0: a short read
    const char* name;
};

// Every call start-up makes through the file layer, with the errors it can meet there.
const FaultKind kFaultKinds[] = {
    {FileOp::Open, EIO, "open EIO"},         {FileOp::Open, EMFILE, "open EMFILE"},
    {FileOp::Read, EIO, "read EIO"},         {FileOp::Read, 0, "short read"},
    {FileOp::List, EIO, "list EIO"},         {FileOp::List, EMFILE, "list EMFILE"},
    {FileOp::Map, EIO, "map EIO"},           {FileOp::Map, ENOMEM, "map ENOMEM"},
    {FileOp::Write, EIO, "write EIO"},       {FileOp::Sync, EIO, "sync EIO"},
    {FileOp::SyncDir, EIO, "dir sync EIO"},  {FileOp::Rename, EIO, "rename EIO"},
    {FileOp::Unlink, EIO, "unlink EIO"},     {FileOp::Truncate, EIO, "truncate EIO"},
    {FileOp::Mkdir, EIO, "mkdir EIO"},       {FileOp::Link, EIO, "link EIO"},
    {FileOp::Stat, EIO, "stat EIO"},         {FileOp::Stat, EMFILE, "stat EMFILE"},
};

// Relative path -> bytes ("/" marks a directory).
using Snapshot = std::map<std::string, std::string>;

class QuietSink : public common::log::Sink {
  public:
    bool enabled(common::log::Level, std::string_view) const override { return false; }
    void write(const common::log::Event&) override {}
};

class RecoverySweep : public segment_manager::testing::DataDirTest {
  protected:
    void SetUp() override {
        DataDirTest::SetUp();
        table_ = data_ / "db" / "t";
        pristine_ = data_.string() + "-pristine";
        repaired_ = data_.string() + "-repaired";
        fs::remove_all(pristine_);
        fs::remove_all(repaired_);
        previous_sink_ = common::log::set_sink(std::make_shared<QuietSink>());
        const char* env = std::getenv("KORVEL_LONG_SWEEP");
        long_run_ = env != nullptr && std::string_view(env) == "1";
    }
    void TearDown() override {
        common::log::set_sink(previous_sink_);
        std::error_code ec;
        fs::remove_all(pristine_, ec);
        fs::remove_all(repaired_, ec);
        DataDirTest::TearDown();
    }

    static segment::StorageContextPtr sweep_context(std::shared_ptr<platform::FaultInjector> faults) {
        segment::StorageContext::Parts parts = segment::StorageContext::standalone_parts();
        parts.files = platform::FileLayer(std::move(faults));
        return segment::StorageContext::create(std::move(parts));
    }

  public:
    // The child: its setup acknowledged, then the act with the kill armed. Never returns.
    [[noreturn]] static void crash_child(const fs::path& data, const CrashState& s) {
        const fs::path table = data / "db" / "t";
        try {
            auto faults = std::make_shared<platform::FaultInjector>();
            auto manager = segment_manager::SegmentManager::open(sweep_context(faults), data);
            auto bw = BatchWriter::create({.flush_rows = 1'000'000, .worker_flushes = false}, manager);
            std::int64_t next = 0;
            if (s.active_segment) {
                MemtablePtr m = memtable::Memtable::create("db", "t", "", mt_columns({"id"}));
                m->append(manager->ctx(), mt_rows(0, 100));
                BatchWriter::flush_memtables(bw->parts(), {m}, false);
                next = 100;
            }
            auto insert = [&](std::int64_t n) {
                RecordBatch rows = mt_rows(next, static_cast<std::size_t>(n));
                auto [count, ack] = bw->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
                bw->wait_pending_acks("db", "t", {*ack});
                next += n;
            };
            if (!s.first_insert) {
                for (std::int64_t n : {10, 10, 10}) insert(n);
            }
            std::vector<MemtablePtr> memtables = bw->memtables()->table_memtables("db", "t");
            // The delete of rows 0 and 1 as a sidecar behind a guard that `required` durable rows satisfy.
            auto delete_sidecar = [&](std::uint64_t required) {
                const MemtablePtr& m = memtables.at(0);
                bw->drain_table_tail("db", "t");
                const std::vector<durable_tail::GuardLeg> legs = {{m->id(), "", required}};
                durable_tail::sidecar::write_delete_sidecar(manager->ctx(), table, m->id(),
                                                            std::vector<std::uint32_t>{0, 1}, legs);
            };
            if (s.act == Act::FoldingStart || s.act == Act::UnguardingStart) {
                delete_sidecar(s.act == Act::FoldingStart ? 30 : 1000);
                faults->kill_at(s.step);
                durable_tail::recovery::recover_table_tails(manager->ctx(), table, mt_columns({"id"}));
                ::_exit(kSweepStepMissed);
            }
            faults->kill_at(s.step);
            switch (s.act) {
                case Act::Insert: insert(10); break;
                case Act::GroupFlush: BatchWriter::flush_memtables(bw->parts(), memtables, false); break;
                case Act::RewriteTail:
                    BatchWriter::rewrite_memtable_tail(bw->parts(), memtables.at(0), mt_rows(2, 28));
                    break;
                case Act::DeleteSidecar: delete_sidecar(30); break;
                case Act::ClearDrain: bw->drain_tail_before_clear("db", "t"); break;
                case Act::FoldingStart:
                case Act::UnguardingStart: break;
                case Act::SegmentDelete: {
                    std::vector<std::uint8_t> bitmap((kSealedRows + 7) / 8, 0);
                    bitmap[0] = 0b11;
                    segment::reader::write_delete_bitmap(manager->ctx(), table / "seg_00001.dat", bitmap, 2, std::nullopt);
                    break;
                }
                case Act::SegmentReplace: {
                    const fs::path copy = table / "seg_00002.dat.compact_tmp";
                    segment::testing::write_id_segment(copy, kSealedFirst, kSealedRows);
                    segment::snapshot::publish_replacement(manager->ctx(), table, table / "seg_00002.dat", copy,
                                                           {table / "seg_00001.dat"}, *manager);
                    break;
                }
            }
        } catch (...) {
            ::_exit(kSweepChildFailed);
        }
        ::_exit(kSweepStepMissed);
    }

  protected:
    fs::path sealed() const { return table_ / "seg_00001.dat"; }

    void prepare(const CrashState& s) {
        fs::remove_all(data_);
        fs::create_directories(table_);
        if (on_sealed_segment(s.act)) segment::testing::write_id_segment(sealed(), kSealedFirst, kSealedRows);
        const pid_t pid = korvel::test::spawn_child(
            "sweep_step_killed", {data_.string(), s.step, std::to_string(static_cast<int>(s.act)),
                                  s.active_segment ? "1" : "0", s.first_insert ? "1" : "0"});
        ASSERT_GE(pid, 0);
        int status = 0;
        korvel::test::bounded_waitpid(pid, &status);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << s.step << ": the child ended with status " << status << " instead of being killed at the step";
        fs::remove_all(pristine_);
        fs::copy(data_, pristine_, fs::copy_options::recursive);
    }
    void restore(const fs::path& from) const {
        fs::remove_all(data_);
        fs::copy(from, data_, fs::copy_options::recursive);
    }

    Snapshot snapshot() const {
        Snapshot out;
        for (const auto& e : fs::recursive_directory_iterator(data_)) {
            const std::string rel = fs::relative(e.path(), data_).string();
            if (e.is_directory()) {
                out[rel] = "/";
                continue;
            }
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out[rel] = bytes.str();
        }
        return out;
    }

    // Start-up over `ctx`: the manager's tidy-up of the data directory, then the table's tails.
    std::vector<durable_tail::LiveTailRecord> start_up(const segment::StorageContextPtr& ctx) const {
        auto manager = segment_manager::SegmentManager::open(ctx, data_);
        return durable_tail::recovery::recover_table_tails(*ctx, table_, mt_columns({"id"}));
    }

    // What readers see once started: the rows of every segment the listing gives (which finishes the
    // repairs readers leave to it), less deleted ones, and of every recovered tail, sorted.
    Rows visible_rows(const std::vector<durable_tail::LiveTailRecord>& records) const {
        auto ctx = sweep_context(nullptr);
        Rows out;
        for (const fs::path& p : segment::snapshot::list_segments(*ctx, table_)) {
            segment::SegmentReader r = segment::SegmentReader::open(*ctx, p, true);
            for (std::size_t g = 0; g < r.row_group_count(); ++g) {
                const RecordBatch kept = segment::delete_bitmap::filter_deleted_rows(
                    r.read_all_columns(g), r.row_group_starts()[g], r.delete_bitmap());
                for (std::int64_t v : mt_values(kept)) out.push_back(v);
            }
        }
        for (const auto& rec : records) {
            auto rows = durable_tail::memtable::read_spilled_tail(*ctx, table_, rec.memtable_id, mt_columns({"id"}));
            if (!rows) throw std::runtime_error("a recovered tail vanished before it was read");
            for (std::int64_t v : mt_values(rows->second)) out.push_back(v);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The rows after a start-up, or the text of its failure.
    std::variant<Rows, std::string> started(const segment::StorageContextPtr& ctx) const {
        std::vector<durable_tail::LiveTailRecord> records;
        try {
            records = start_up(ctx);
        } catch (const DbError& e) {
            return e.display();
        }
        try {
            return visible_rows(records);
        } catch (const std::exception& e) {
            return std::string("rows unreadable after a successful start-up: ") + e.what();
        }
    }

    struct Tally {
        std::uint64_t recoveries = 0;
        std::uint64_t failed = 0;
        std::vector<std::string> faults;  // what broke the rule, one line each
    };

    // One start-up with `kind` failing the (`skip` + 1)-th matching call, checked against the rule: a failure
    // leaves the directory as it was, a success gives one of `allowed`. None when no call was there to fail;
    // else the rows it gave, empty for a failure.
    std::optional<std::optional<Rows>> faulted_start(const FaultKind& kind, std::uint32_t skip,
                                                     const std::vector<Rows>& allowed, const std::string& where,
                                                     Tally& tally) const {
        const Snapshot before = snapshot();
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add({kind.op, kind.error, "", skip, 1});
        const std::variant<Rows, std::string> result = started(sweep_context(faults));
        if (faults->injected() == 0) return std::nullopt;
        ++tally.recoveries;
        if (const auto* rows = std::get_if<Rows>(&result)) {
            if (std::find(allowed.begin(), allowed.end(), *rows) == allowed.end()) {
                tally.faults.push_back(where + ": succeeded with " + std::to_string(rows->size()) + " rows");
            }
            return std::optional<Rows>(*rows);
        }
        ++tally.failed;
        const std::string& error = std::get<std::string>(result);
        // The injected error itself: one reported as anything else (a corrupt file, say) sends its reader
        // after damage there is none of.
        if (error != injected_error(kind)) tally.faults.push_back(where + ": failed with " + error);
        if (clean_outcome_) {
            if (!keeps_what_the_clean_start_keeps(before, *clean_outcome_, snapshot())) {
                tally.faults.push_back(where + ": failed (" + error + ") and lost a file the clean start-up keeps");
            }
        } else if (!unchanged_but_temporaries(before, snapshot())) {
            tally.faults.push_back(where + ": failed (" + error + ") and changed the directory");
        }
        return std::optional<Rows>();
    }

    static std::string injected_error(const FaultKind& kind) {
        return std::string("I/O error: ") + (kind.error == 0 ? "failed to fill whole buffer" : std::strerror(kind.error));
    }

    // Every file a clean start-up of `before` keeps as it was is still there as it was.
    static bool keeps_what_the_clean_start_keeps(const Snapshot& before, const Snapshot& clean, const Snapshot& after) {
        for (const auto& [name, bytes] : before) {
            auto kept = clean.find(name);
            if (kept == clean.end() || kept->second != bytes) continue;
            auto now = after.find(name);
            if (now == after.end() || now->second != bytes) return false;
        }
        return true;
    }

    // The directory as it was, except that leftover temporaries (every such name carries "tmp") may be gone:
    // the segment manager's tidy-up runs before the tails are read, and a temporary never held an
    // acknowledged row.
    static bool unchanged_but_temporaries(const Snapshot& before, const Snapshot& after) {
        for (const auto& [name, bytes] : after) {
            auto it = before.find(name);
            if (it == before.end() || it->second != bytes) return false;
        }
        for (const auto& [name, bytes] : before) {
            if (!after.contains(name) && fs::path(name).filename().string().find("tmp") == std::string::npos) {
                return false;
            }
        }
        return true;
    }

    // A clean start-up, which must give one of `allowed`.
    void clean_start(const std::vector<Rows>& allowed, const std::string& where, Tally& tally) const {
        const std::variant<Rows, std::string> clean = started(sweep_context(nullptr));
        if (const auto* rows = std::get_if<Rows>(&clean)) {
            if (std::find(allowed.begin(), allowed.end(), *rows) == allowed.end()) {
                tally.faults.push_back(where + ": the clean start-up after it gave " + std::to_string(rows->size()) +
                                       " rows");
            }
        } else {
            tally.faults.push_back(where + ": the clean start-up after it failed: " + std::get<std::string>(clean));
        }
    }

    // The prepared state started with one fault, then cleanly. After a faulted start-up that succeeded, the
    // state its repairs left is started again with a second fault first: one the seed picks, or in the long
    // run every one. False when the fault found no call to fail.
    bool try_fault(const CrashState& s, const FaultKind& kind, std::uint32_t skip, std::mt19937& pick,
                   Tally& tally) const {
        restore(pristine_);
        const Outcomes want = outcomes_of(s);
        const std::string where = std::string(s.step) + ", " + kind.name + " #" + std::to_string(skip + 1);
        const auto first = faulted_start(kind, skip, {want.before, want.after}, where, tally);
        if (!first) return false;
        if (!*first) {
            clean_start({want.before, want.after}, where, tally);
            return true;
        }
        // Once a start-up succeeded its rows are the rows: no later one may give the other outcome.
        const std::vector<Rows> allowed = {**first};
        auto second = [&](const FaultKind& k, std::uint32_t n) {
            const std::string chain = where + ", then " + k.name + " #" + std::to_string(n + 1);
            if (!faulted_start(k, n, allowed, chain, tally)) return false;
            clean_start(allowed, chain, tally);
            return true;
        };
        if (!long_run_) {
            second(kFaultKinds[pick() % std::size(kFaultKinds)], static_cast<std::uint32_t>(pick() % 12));
            clean_start(allowed, where, tally);
            return true;
        }
        fs::remove_all(repaired_);
        fs::copy(data_, repaired_, fs::copy_options::recursive);
        for (const FaultKind& k : kFaultKinds) {
            for (std::uint32_t n = 0;; ++n) {
                restore(repaired_);
                if (!second(k, n)) break;
            }
        }
        return true;
    }

    void sweep(const std::vector<CrashState>& states) {
        std::mt19937 pick(43);
        Tally tally;
        for (const CrashState& s : states) {
            SCOPED_TRACE(s.step);
            prepare(s);
            if (HasFatalFailure()) return;
            {
                const Outcomes want = outcomes_of(s);
                const std::variant<Rows, std::string> clean = started(sweep_context(nullptr));
                const auto* rows = std::get_if<Rows>(&clean);
                ASSERT_TRUE(rows != nullptr) << std::get<std::string>(clean);
                ASSERT_TRUE(*rows == want.before || *rows == want.after) << rows->size() << " rows";
                // A replacement's journal is finished by the segment manager before the tails are read, so a
                // read failing later fails the start with that proven retirement done: there the rule is that
                // no file the clean start-up keeps is lost or changed.
                clean_outcome_.reset();
                if (s.act == Act::SegmentReplace) clean_outcome_ = snapshot();
            }
            for (const FaultKind& kind : kFaultKinds) {
                for (std::uint32_t skip = 0; try_fault(s, kind, skip, pick, tally); ++skip) {
                }
            }
        }
        std::string lines;
        for (std::size_t i = 0; i < tally.faults.size() && i < 40; ++i) lines += "\n  " + tally.faults[i];
        EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " faults in " << tally.recoveries
                                          << " faulted start-ups (" << tally.failed << " failed)" << lines;
        // Recovery must make file calls here for the sweep to mean anything.
        EXPECT_GT(tally.recoveries, states.size() * 10);
        RecordProperty("faulted_startups", static_cast<int>(tally.recoveries));
    }

    fs::path table_;
    fs::path pristine_;   // the prepared state
    fs::path repaired_;   // what a faulted start-up that succeeded left of it
    std::optional<Snapshot> clean_outcome_;  // for states whose start-up repairs before it reads the tails
    bool long_run_ = false;
    std::shared_ptr<common::log::Sink> previous_sink_;
};

// args: the data directory, the step, the act's number, then "1" or "0" for an active segment first and
// for a first insert.
KORVEL_TEST_CHILD(sweep_step_killed) {
    common::log::set_sink(std::make_shared<QuietSink>());
    RecoverySweep::crash_child(args.at(0), {args.at(1).c_str(), static_cast<Act>(std::stoi(args.at(2))),
                                            args.at(3) == "1", args.at(4) == "1"});
}

TEST_F(RecoverySweep, EmfileOnTheTailsOpenFailsTheStartAndKeepsTheTail) {
    fs::create_directories(table_);
    {
        auto manager = segment_manager::SegmentManager::open(sweep_context(nullptr), data_);
        auto bw = BatchWriter::create({.flush_rows = 1'000'000, .worker_flushes = false}, manager);
        RecordBatch rows = mt_rows(0, 10);
        auto [count, ack] = bw->insert_locked("db", "t", "", rows, rows.schema().columns, 0, PartitionMark::Skip);
        bw->wait_pending_acks("db", "t", {*ack});
        bw->shutdown();
    }
    const Snapshot before = snapshot();
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->add({FileOp::Open, EMFILE, ".tail", 0, 0});
    const std::variant<Rows, std::string> faulted = started(sweep_context(faults));
    ASSERT_TRUE(std::holds_alternative<std::string>(faulted));
    EXPECT_EQ(std::get<std::string>(faulted), "I/O error: Too many open files");
    EXPECT_EQ(snapshot(), before) << "the tail is still there, whole";
    EXPECT_EQ(std::get<Rows>(started(sweep_context(nullptr))), sweep_range(0, 10));
}

TEST_F(RecoverySweep, EioOnTheIntentsReadAfterAKilledGroupFlushFailsTheStart) {
    prepare({"batch_writer.group.after_rename", Act::GroupFlush});
    ASSERT_FALSE(HasFatalFailure());
    restore(pristine_);
    const Snapshot before = snapshot();
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->add({FileOp::Read, EIO, ".flush", 0, 0});
    const std::variant<Rows, std::string> faulted = started(sweep_context(faults));
    ASSERT_TRUE(std::holds_alternative<std::string>(faulted));
    EXPECT_EQ(std::get<std::string>(faulted), "I/O error: Input/output error");
    EXPECT_TRUE(unchanged_but_temporaries(before, snapshot()));
    EXPECT_EQ(std::get<Rows>(started(sweep_context(nullptr))), sweep_range(0, 30)) << "each row once";
}

TEST_F(RecoverySweep, KilledInserts) {
    sweep({{"tail.commit.after_rename", Act::Insert, false, true},
           {"tail.commit.before_write", Act::Insert},
           {"tail.commit.after_write", Act::Insert},
           {"tail.commit.after_sync", Act::Insert}});
}

TEST_F(RecoverySweep, KilledGroupFlushes) {
    sweep({{"batch_writer.group.after_intents", Act::GroupFlush},
           {"batch_writer.group.after_temp_segment", Act::GroupFlush},
           {"group_publish.before_rename", Act::GroupFlush},
           {"group_publish.after_rename", Act::GroupFlush},
           {"batch_writer.group.after_rename", Act::GroupFlush},
           {"batch_writer.group.after_rename_synced", Act::GroupFlush},
           {"tail.flush_cleanup.after_remove", Act::GroupFlush},
           {"tail.flush_cleanup.after_sync", Act::GroupFlush},
           {"tail.flush_cleanup.after_intent", Act::GroupFlush}});
}

TEST_F(RecoverySweep, KilledMetaFlushes) {
    sweep({{"batch_writer.group.after_intents", Act::GroupFlush, true},
           {"active_segment.meta.after_footer_sync", Act::GroupFlush, true},
           {"active_segment.meta.after_sidecar", Act::GroupFlush, true},
           {"batch_writer.group.after_append", Act::GroupFlush, true},
           {"tail.flush_cleanup.after_remove", Act::GroupFlush, true},
           {"tail.flush_cleanup.after_intent", Act::GroupFlush, true}});
}

TEST_F(RecoverySweep, KilledTailRewrites) {
    sweep({{"tail.rewrite.before_rename", Act::RewriteTail},
           {"tail.rewrite.after_rename", Act::RewriteTail},
           {"tail.retire.after_remove", Act::RewriteTail}});
}

TEST_F(RecoverySweep, KilledClearDrains) { sweep({{"tail.retire.after_remove", Act::ClearDrain}}); }

TEST_F(RecoverySweep, KilledStartUps) {
    sweep({{"tail.consolidate.before_rewrite", Act::FoldingStart},
           {"tail.rewrite.before_rename", Act::FoldingStart},
           {"tail.rewrite.after_rename", Act::FoldingStart},
           {"tail.retire.after_remove", Act::FoldingStart},
           {"tail.consolidate.after_rewrite", Act::FoldingStart},
           {"tail.guard.after_sidecar_removed", Act::UnguardingStart}});
}

TEST_F(RecoverySweep, KilledSegmentDeletes) {
    sweep({{"delete.after_journal", Act::SegmentDelete},
           {"rewrite.after_truncate", Act::SegmentDelete},
           {"rewrite.mid_footer", Act::SegmentDelete},
           {"rewrite.after_sync", Act::SegmentDelete},
           {"delete.after_rewrite", Act::SegmentDelete}});
}

TEST_F(RecoverySweep, KilledSegmentReplacements) {
    sweep({{"publish.after_journal", Act::SegmentReplace},
           {"publish.after_rename", Act::SegmentReplace},
           {"retire.after_journal_rename", Act::SegmentReplace},
           {"retire.after_segment_delete", Act::SegmentReplace},
           {"retire.before_journal_delete", Act::SegmentReplace}});
}

TEST_F(RecoverySweep, KilledSidecarWrites) {
    sweep({{"tail.sidecar.after_guard", Act::DeleteSidecar},
           {"tail.sidecar.before_rename", Act::DeleteSidecar},
           {"tail.sidecar.after_rename", Act::DeleteSidecar}});
}

}  // namespace
}  // namespace korvel::storage::batch_writer::testing
