// The applier on a standby engine: the tail replay's overlap tests, refused names, superseded segments,
// tables the primary dropped or created again, and a standby that neither flushes nor folds what it holds.

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/scope_exit.h"
#include "common/thread_supervisor.h"
#include "net/standby/applier.h"
#include "net/standby/standby.h"
#include "net/standby/tail_replay.h"
#include "storage/durable_tail/sidecar.h"
#include "sql/engine_test_util.h"
#include "standby/standby_test_util.h"
#include "storage/durable_tail/format.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/names.h"
#include "storage/memtable/store.h"
#include "storage/replication/seq_files.h"
#include "platform/uuid.h"
#include "storage/durable_tail/row_frame.h"
#include "types/record_batch.h"

namespace korvel::net::standby::testing {
namespace {

namespace fs = std::filesystem;
using sql::execution::engine::EngineOptions;
using sql::execution::engine::QueryResult;
using storage::replication::CatalogEvent;

std::vector<std::uint8_t> frames_of(std::uint64_t first, std::uint64_t last, std::int64_t value = 1) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t lsn = first; lsn <= last; ++lsn) {
        types::Int64Array a;
        a.values = {value, value + 1};
        a.nulls = types::Bitmap::new_cleared(2);
        std::vector<types::ColumnArray> cols;
        cols.emplace_back(std::move(a));
        const types::RecordBatch b =
            types::RecordBatch::try_new(types::Schema{{types::ColumnDef::make("id", types::DataType::Int64)}},
                                        std::move(cols));
        const std::vector<std::uint8_t> frame =
            durable_tail::format::encode_tail_frame(storage::durable_tail::row_frame::encode_row_frame(b), 2, lsn, 0);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

class StandbyApplierTest : public sql::execution::engine::testing::EngineTest {
  protected:
    sql::execution::engine::Engine& open_standby() {
        EngineOptions o;
        o.replication = common::config::ReplicationSettings{.role = "standby"};
        o.files = platform::FileLayer(faults_);
        return open(std::move(o));
    }
    void SetUp() override {
        EngineTest::SetUp();
        open_standby();
        // The catalog the primary would have sent; the engine is not marked read-only yet.
        run("CREATE TABLE t (id INT64)");
        engine_->set_read_only();
        applied_.emplace(AppliedSeqFile::open(engine_->data_dir(), engine_->files()));
    }
    std::string apply_error(const ReplicationEvent& event, std::uint64_t seq) {
        try {
            apply_event(event, seq, *engine_, *applied_, ApplyContext{stream_, deferred_, cache_, parked_});
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    TailAppendEvent tail_event(std::uint64_t first, std::uint64_t last) { return tail_event_of(id_, first, last); }
    static TailAppendEvent tail_event_of(const segment::MemtableId& id, std::uint64_t first, std::uint64_t last) {
        return TailAppendEvent{.database = "main",
                               .table = "t",
                               .partition_key = "",
                               .frames = frames_of(first, last),
                               .memtable_id = id,
                               .first_sequence = first,
                               .last_sequence = last};
    }
    std::int64_t count() {
        return static_cast<std::int64_t>(sql::execution::engine::testing::display_rows(run("SELECT id FROM t")).size());
    }
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(data_)) out.push_back(e.path().lexically_relative(data_));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<platform::FaultInjector> faults_ = std::make_shared<platform::FaultInjector>();
    std::optional<AppliedSeqFile> applied_;
    ScriptedStream stream_;
    DeferredQueue deferred_;
    TailRowCache cache_;
    ParkedMemtables parked_;
    segment::MemtableId id_ = segment::new_random_uuid();
};

TEST_F(StandbyApplierTest, TailAppendsOverlappingTheTail) {
    ASSERT_EQ(apply_error(ReplicationEvent{tail_event(1, 7)}, 1), "ok");
    EXPECT_EQ(count(), 14);
    struct Case {
        std::uint64_t first, last;
        std::string error;
        std::int64_t rows;
    };
    const std::string partial = fmt::format(
        "storage error: replication replay for memtable {} partially applied (tail ends at lsn 7, event spans "
        "{}..9); the tail needs manual inspection",
        platform::uuid_text(id_), "{}");
    const std::vector<Case> cases{
        {5, 9, fmt::format(fmt::runtime(partial), 5), 14},
        {7, 9, fmt::format(fmt::runtime(partial), 7), 14},
        {3, 7, "ok", 14},  // held whole: nothing written, recounted
        {8, 9, "ok", 18},
    };
    std::uint64_t seq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}..{}", c.first, c.last));
        EXPECT_EQ(apply_error(ReplicationEvent{tail_event(c.first, c.last)}, seq++), c.error);
        EXPECT_EQ(count(), c.rows);
    }
}

// The replay remembers where its last append left the tail; bytes a crash left behind that end are cut
// before the next frames, or they would turn the tail corrupt under them.
TEST_F(StandbyApplierTest, TailAppendsCutTornBytesBehindTheTailTheyRemember) {
    ASSERT_EQ(apply_error(ReplicationEvent{tail_event(1, 3)}, 1), "ok");
    const fs::path tail =
        *durable_tail::api::current_tail_path(*engine_->context(), data_ / "main" / "t", id_);
    {
        const std::vector<std::uint8_t> next = frames_of(9, 9);
        platform::File f = platform::FileLayer().open(tail, platform::OpenMode::Append);
        f.write_all(std::span(next).first(20));
    }
    EXPECT_EQ(apply_error(ReplicationEvent{tail_event(4, 5)}, 2), "ok");
    EXPECT_EQ(count(), 10);
    EXPECT_EQ(durable_tail::api::tail_row_count(*engine_->context(), tail),
              std::pair(true, std::uint64_t{10}));
    EXPECT_EQ(apply_error(ReplicationEvent{tail_event(6, 6)}, 3), "ok");
    EXPECT_EQ(count(), 12);
    EXPECT_EQ(durable_tail::api::tail_last_sequence(*engine_->context(), tail), 6u);
}

TEST_F(StandbyApplierTest, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
    const std::vector<std::string> before = tree();
    TailAppendEvent bad_table = tail_event(1, 1);
    bad_table.table = "../x";
    TailAppendEvent bad_db = tail_event(1, 1);
    bad_db.database = "meta";
    const std::vector<std::pair<ReplicationEvent, std::string>> cases{
        {ReplicationEvent{bad_table}, "../x"},
        {ReplicationEvent{bad_db}, "meta"},
        {ReplicationEvent{segment::SegmentEvent{"main", "t", "../../auth.json", 1, {}}}, "../../auth.json"},
        {ReplicationEvent{segment::SegmentEvent{"main", "t", "notes.txt", 1, {}}}, "notes.txt"},
        {ReplicationEvent{segment::SegmentReplacementEvent{"main", "t", {"seg_00002.dat"}, {"..\\seg_1.dat"}}},
         "..\\\\seg_1.dat"},
        {ReplicationEvent{CatalogEvent{"a/b", {'{', '}'}}}, "a/b"},
    };
    for (const auto& [event, name] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(apply_error(event, 5), fmt::format("storage error: replication event refused: unsafe name '{}'", name));
    }
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(stream_.sent.empty());
}

// A flush whose segment the primary had already compacted away: its rows are only in the memtable here, so
// they stay live (also across a restart of the standby) until the event that took the segment away says
// where they went; a replacement gone as well passes them on.
TEST_F(StandbyApplierTest, AFlushAnsweredGoneKeepsItsRowsUntilItsSegmentIsReplaced) {
    stream_.reply = [](const Frame&) { return std::vector<Frame>{Frame(mt::REPL_SEGMENT_GONE)}; };
    ASSERT_EQ(apply_error(ReplicationEvent{tail_event(1, 2)}, 1), "ok");
    ASSERT_EQ(apply_error(ReplicationEvent{segment::SegmentEvent{"main", "t", "seg_00003.dat", 1, {id_}}}, 2), "ok");
    EXPECT_EQ(applied_->persisted(), 2u);
    EXPECT_EQ(count(), 4);
    const auto listed = [&] {
        std::vector<std::string> out;
        for (const auto& [key, ids] : load_parked(*engine_).by_segment) {
            out.push_back(key.database + "/" + key.table + "/" + key.segment + "/" + std::to_string(ids.size()));
        }
        return out;
    };
    EXPECT_EQ(listed(), std::vector<std::string>{"main/t/seg_00003.dat/1"});
    // A restarted standby reads the list back.
    parked_ = load_parked(*engine_);
    ASSERT_EQ(apply_error(ReplicationEvent{segment::SegmentReplacementEvent{"main", "t", {"seg_00004.dat"},
                                                                             {"seg_00003.dat"}}},
                          3),
              "ok");
    EXPECT_EQ(count(), 4);
    EXPECT_EQ(listed(), std::vector<std::string>{"main/t/seg_00004.dat/1"});
    ASSERT_EQ(apply_error(ReplicationEvent{storage::replication::SegmentsRemovedEvent{"main", "t", {"seg_00004.dat"}}}, 4),
              "ok");
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(fs::exists(parked_file_path(data_)));
}

// A snapshot brings no replacement events: a segment it lists that is gone since is only known from a
// newer snapshot, so the connection ends instead of the event counting as applied.
TEST_F(StandbyApplierTest, ASegmentGoneDuringASnapshotEndsTheConnection) {
    stream_.reply = [](const Frame&) { return std::vector<Frame>{Frame(mt::REPL_SEGMENT_GONE)}; };
    const std::string retake = "storage error: segment main.t/seg_00003.dat went away on the primary while its "
                               "snapshot was applied; reconnecting for a newer snapshot";
    EXPECT_EQ(apply_error(ReplicationEvent{segment::SegmentEvent{"main", "t", "seg_00003.dat", 1, {}}}, 0), retake);
    EXPECT_EQ(apply_error(ReplicationEvent{segment::SegmentReplacementEvent{"main", "t", {"seg_00003.dat"}, {}}}, 0),
              retake);
    EXPECT_EQ(applied_->persisted(), 0u);
}

TEST_F(StandbyApplierTest, ReplicatedRowsStayInTheirTailsPastTheTailFileBound) {
    // Past the bound a primary's flush thread forces the table's memtables into segments; a standby's
    // segments must come from its primary alone.
    const std::uint64_t memtables = common::thread_supervisor::kTailBoundFiles + 4;
    for (std::uint64_t i = 0; i < memtables; ++i) {
        id_ = segment::new_random_uuid();
        ASSERT_EQ(apply_error(ReplicationEvent{tail_event(1, 1)}, i + 1), "ok");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    engine_->checkpoint_all();
    EXPECT_EQ(count(), static_cast<std::int64_t>(2 * memtables));
    for (const std::string& p : tree()) EXPECT_EQ(p.find(".dat"), std::string::npos) << p;
}

TEST_F(StandbyApplierTest, RestartKeepsTailsAndSidecarsAsTheyAre) {
    ASSERT_EQ(apply_error(ReplicationEvent{tail_event(1, 3)}, 1), "ok");
    const fs::path tail = *durable_tail::api::current_tail_path(*engine_->context(), data_ / "main" / "t", id_);
    const std::string name = tail.filename().string();
    // A sidecar is numbered after the tail it applies to.
    const std::uint64_t unique = std::stoull(name.substr(name.find('.') + 1)) + 1;
    const std::vector<std::uint32_t> deleted{0};
    ASSERT_EQ(apply_error(ReplicationEvent{TailSidecarEvent{"main", "t", id_, 0, unique,
                                                            durable_tail::format::encode_delete_sidecar(deleted)}},
                          2),
              "ok");
    EXPECT_EQ(count(), 5);
    open_standby();
    applied_.emplace(AppliedSeqFile::open(engine_->data_dir(), engine_->files()));
    EXPECT_EQ(*durable_tail::api::current_tail_path(*engine_->context(), data_ / "main" / "t", id_), tail);
    EXPECT_EQ(count(), 5);
    // The primary's next frames for the memtable still follow its tail.
    EXPECT_EQ(apply_error(ReplicationEvent{tail_event(4, 4)}, 3), "ok");
    EXPECT_EQ(count(), 7);
}

TEST_F(StandbyApplierTest, CatalogRetiresTablesDroppedOrCreatedAgain) {
    namespace schema = storage::catalog::schema;
    const schema::DatabaseCatalog original = [&] {
        std::shared_lock read(engine_->catalogs()->lock);
        return engine_->catalogs()->map.at("main");
    }();
    struct Case {
        std::string name;
        std::function<void(schema::DatabaseCatalog&)> change;
        std::string table;       // where the rows are looked for afterwards
        std::int64_t rows;       // -1: the table is gone
        bool old_dir_stays;
    };
    const std::vector<Case> cases{
        {"dropped", [](schema::DatabaseCatalog& c) { c.remove_table("t"); }, "t", -1, false},
        {"created again within the second with other columns",
         [](schema::DatabaseCatalog& c) {
             c.remove_table("t");
             c.add_table("t", {types::ColumnDef::make("id", types::DataType::Int64),
                               types::ColumnDef::make("v", types::DataType::VarChar)});
         },
         "t", 0, false},
        {"altered", [](schema::DatabaseCatalog& c) { c.add_column("t", types::ColumnDef::make("v", types::DataType::VarChar)); },
         "t", 14, true},
        {"renamed", [](schema::DatabaseCatalog& c) { c.rename_table("t", "u"); }, "u", 14, false},
    };
    std::uint64_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the original table, whatever the one before left.
        const std::string start = original.serialize();
        ASSERT_EQ(apply_error(ReplicationEvent{CatalogEvent{"main", std::vector<std::uint8_t>(start.begin(), start.end())}},
                              seq++),
                  "ok");
        id_ = segment::new_random_uuid();
        ASSERT_EQ(apply_error(ReplicationEvent{tail_event(1, 7)}, seq++), "ok");
        ASSERT_EQ(count(), 14);
        schema::DatabaseCatalog next = original;
        c.change(next);
        const std::string text = next.serialize();
        ASSERT_EQ(apply_error(ReplicationEvent{CatalogEvent{"main", std::vector<std::uint8_t>(text.begin(), text.end())}},
                              seq++),
                  "ok");
        if (c.rows < 0) {
            EXPECT_NE(error_of("SELECT id FROM t"), "ok");
        } else {
            EXPECT_EQ(static_cast<std::int64_t>(
                          sql::execution::engine::testing::display_rows(run("SELECT id FROM " + c.table)).size()),
                      c.rows);
        }
        EXPECT_EQ(fs::exists(data_ / "main" / "t"), c.old_dir_stays);
    }
}

// Events applied as one batch, the way the connection loop applies what arrived together: the frames
// of two memtables' tails and a sidecar between them.
class StandbyBatchTest : public StandbyApplierTest {
  protected:
    void SetUp() override {
        StandbyApplierTest::SetUp();
        // Tails that exist before the batch; a new tail is synced when it is created.
        for (const segment::MemtableId& id : {a_, b_}) {
            ASSERT_EQ(apply_error(ReplicationEvent{tail_event_of(id, 1, 2)}, seq_++), "ok");
        }
        ASSERT_EQ(count(), 8);
    }
    // In order: 4 rows to a, 4 to b, 2 to a, row 0 of a deleted, 2 to a, 2 to b; 21 rows in all.
    std::vector<ReplicationEvent> batch() const {
        return {ReplicationEvent{tail_event_of(a_, 3, 4)},
                ReplicationEvent{tail_event_of(b_, 3, 4)},
                ReplicationEvent{tail_event_of(a_, 5, 5)},
                ReplicationEvent{TailSidecarEvent{"main", "t", a_, 0, kSidecarUnique,
                                                  durable_tail::format::encode_delete_sidecar(std::vector<std::uint32_t>{0})}},
                ReplicationEvent{tail_event_of(a_, 6, 6)},
                ReplicationEvent{tail_event_of(b_, 5, 5)}};
    }
    // The batch from `first_seq` on, then recorded: over a new connection's cache, or (`read_ahead`) over
    // one that knows the tails of earlier such batches, its sidecars staged before the first is applied.
    std::string apply_batch(std::uint64_t first_seq, const std::vector<ReplicationEvent>& events,
                            bool read_ahead = false) {
        TailRowCache fresh;
        TailRowCache& cache = read_ahead ? ahead_cache_ : fresh;
        UnsyncedWrites unsynced;
        ScopeExit take_back([&] { take_back_unsynced(*engine_, unsynced); });
        try {
            if (read_ahead) {
                std::vector<std::pair<std::uint64_t, const ReplicationEvent*>> run;
                for (std::size_t i = 0; i < events.size(); ++i) run.emplace_back(first_seq + i, &events[i]);
                stage_ahead(run, *engine_, cache, unsynced);
            }
            std::uint64_t seq = first_seq;
            for (const ReplicationEvent& e : events) {
                apply_event(e, seq++, *engine_, *applied_, ApplyContext{stream_, deferred_, cache, parked_, &unsynced},
                            false);
            }
            common::exec_pool::Pending recording;
            record_batch(*engine_, *applied_, unsynced, seq - 1, recording);
            recording.wait();
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }
    // The file a call touched: "a" or "b" for a memtable's tail, "sidecar", "dir", "applied".
    std::string file_kind(const fs::path& p) const {
        const std::string name = p.filename().string();
        if (name.starts_with("replication_applied")) return "applied";
        if (name == "memtable_tail") return "dir";
        if (name.find(".del") != std::string::npos) return "sidecar";
        if (name.ends_with(".tail")) return name.starts_with(durable_tail::id_hex(a_)) ? "a" : "b";
        return "";
    }

    static constexpr std::uint64_t kSidecarUnique = std::uint64_t{1} << 40;
    TailRowCache ahead_cache_;
    segment::MemtableId a_{0x01};
    segment::MemtableId b_{0x02};
    std::uint64_t seq_ = 1;
};

TEST_F(StandbyBatchTest, SyncsEachTailOnceAndRecordsTheBatchAfterItsSyncs) {
    std::mutex mu;
    std::vector<std::string> calls;
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        if (op != platform::FileOp::Sync && op != platform::FileOp::SyncDir && op != platform::FileOp::Rename) return;
        const std::string kind = file_kind(p);
        if (kind.empty()) return;
        std::lock_guard lock(mu);
        calls.push_back(fmt::format("{} {}", op == platform::FileOp::Rename ? "rename" : "sync", kind));
    });
    ASSERT_EQ(apply_batch(seq_, batch()), "ok");
    faults_->on_call({});
    // Each tail once, side by side with the sidecar's own bytes; only then, with a's frames durable, is the
    // sidecar that counts them renamed and its directory synced, and then the applied number. Syncs
    // between two steps run side by side, in any order.
    std::vector<std::vector<std::string>> steps(1);
    for (const std::string& c : calls) {
        if (c.starts_with("rename") || c == "sync applied") {
            std::sort(steps.back().begin(), steps.back().end());
            steps.push_back({c});
            steps.emplace_back();
        } else {
            steps.back().push_back(c);
        }
    }
    const std::vector<std::vector<std::string>> expected{{"sync a", "sync b", "sync sidecar"},
                                                         {"rename sidecar"},
                                                         {"sync dir"},
                                                         {"sync applied"},
                                                         {},
                                                         {"rename applied"},
                                                         {}};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(applied_->persisted(), seq_ + 5);
    EXPECT_EQ(count(), 21);
}

// A delivery the tail already holds may hold frames an earlier connection wrote and never synced.
TEST_F(StandbyBatchTest, ADeliveryFoundHeldIsSyncedBeforeItIsRecorded) {
    std::mutex mu;
    std::vector<std::string> calls;
    faults_->on_call([&](platform::FileOp op, const fs::path& p) {
        const std::string kind = file_kind(p);
        if (op != platform::FileOp::Sync || (kind != "a" && kind != "applied")) return;
        std::lock_guard lock(mu);
        calls.push_back(kind);
    });
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "in a batch" : "alone");
        calls.clear();
        if (batched) {
            ASSERT_EQ(apply_batch(seq_++, {ReplicationEvent{tail_event_of(a_, 1, 2)}}), "ok");
        } else {
            ASSERT_EQ(apply_error(ReplicationEvent{tail_event_of(a_, 1, 2)}, seq_++), "ok");
        }
        EXPECT_EQ(calls, (std::vector<std::string>{"a", "applied"}));
        EXPECT_EQ(count(), 8);
    }
    faults_->on_call({});
}

// A batch that ends without its syncs records nothing, and the appends no sync covered are cut back, so
// the redelivered batch writes them again (a held one would be skipped along with its sync). The sidecar
// is renamed only once every tail has synced: a failure before leaves it for the redelivery.
TEST_F(StandbyBatchTest, ABatchThatFailsIsCutBackAndItsRedeliveryHoldsEveryRowOnce) {
    struct Case {
        std::string name;
        std::string failing;  // "a" or "b": that tail's first sync fails; "sidecar" or "dir": theirs; "": none
        bool bad_last_event;
        std::int64_t rows_after_failure;
    };
    const std::vector<Case> cases{
        {"b's tail sync fails", "b", false, 4 + 4 + 4 + 2 + 2},
        {"a's tail sync fails", "a", false, 4 + 4 + 4 + 2},
        {"the sidecar's sync fails", "sidecar", false, 4 + 4 + 4 + 2 + 2 + 4 + 2},
        {"the directory sync fails", "dir", false, 21},
        {"the last event fails", "", true, 4 + 4},
    };
    for (const bool read_ahead : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.name, read_ahead ? ", sidecars staged ahead" : ""));
        // Each case on fresh tails.
        a_[1] = b_[1] = static_cast<std::uint8_t>(a_[1] + 1);
        std::optional<platform::Fault> fault;
        if (c.failing == "dir") fault.emplace(platform::FileOp::SyncDir, EIO, "memtable_tail");
        if (c.failing == "sidecar") fault.emplace(platform::FileOp::Sync, EIO, ".del.tmp");
        ASSERT_EQ(apply_batch(seq_, {ReplicationEvent{tail_event_of(a_, 1, 2)}, ReplicationEvent{tail_event_of(b_, 1, 2)}},
                              read_ahead),
                  "ok");
        seq_ += 2;
        if (c.failing == "a" || c.failing == "b") {
            const fs::path tail = *durable_tail::api::current_tail_path(*engine_->context(), data_ / "main" / "t",
                                                                        c.failing == "a" ? a_ : b_);
            fault.emplace(platform::FileOp::Sync, EIO, tail.filename().string());
        }
        std::vector<ReplicationEvent> events = batch();
        if (c.bad_last_event) {
            TailAppendEvent torn = tail_event_of(a_, 7, 7);
            torn.frames.resize(torn.frames.size() - 1);
            events.push_back(ReplicationEvent{std::move(torn)});
        }
        const std::int64_t rows_before = count();
        if (fault) faults_->add(*fault);
        EXPECT_NE(apply_batch(seq_, events, read_ahead), "ok");
        faults_->clear();
        EXPECT_EQ(applied_->persisted(), seq_ - 1);
        EXPECT_EQ(count() - rows_before + 8, c.rows_after_failure);
        // The next connection gets the whole batch again.
        ASSERT_EQ(apply_batch(seq_, batch()), "ok");
        EXPECT_EQ(count() - rows_before + 8, 21);
        seq_ += events.size();
    }
}

// Frames that arrive while a segment fetch reads the stream wait for the events read before the fetch,
// and the frames behind them wait for them in turn: a later append applied first would make the earlier
// one read as held and its rows would never reach the tail.
TEST_F(StandbyApplierTest, EventsDeferredByAFetchGoBeforeFramesThatArriveAfterIt) {
    const auto event = [](std::uint64_t seq, ReplicationEvent e) {
        return Frame(mt::REPL_EVENT, storage::replication::encode_repl_event(seq, e));
    };
    const auto append = [&](std::uint64_t seq, std::uint64_t lsn) {
        return event(seq, ReplicationEvent{tail_event(lsn, lsn)});
    };
    stream_.reply = [&](const Frame& f) -> std::vector<Frame> {
        switch (f.msg_type) {
            case mt::LOGIN: return {Frame(mt::LOGIN_OK)};
            // Read ahead together with the first append: the flush and the append behind it.
            case mt::REPL_HELLO:
                return {append(1, 1), event(2, ReplicationEvent{segment::SegmentEvent{"main", "t", "seg_00009.dat", 1, {}}}),
                        append(3, 2)};
            // One append deferred by the fetch, one still on the stream after the answer.
            case mt::REPL_SEGMENT_FETCH: return {append(4, 3), Frame(mt::REPL_SEGMENT_GONE), append(5, 4)};
            default: return {};
        }
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        follow_stream(stream_, {.user = "r", .password = "pw", .database = "main"}, *engine_, stop);
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "storage error: primary closed the stream");
    }
    EXPECT_EQ(count(), 8);
    EXPECT_EQ(AppliedSeqFile::open(engine_->data_dir(), engine_->files()).persisted(), 5u);
}

}  // namespace
}  // namespace korvel::net::standby::testing
