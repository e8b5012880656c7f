// The sort operator: the in-memory answer, runs spilled under the memory limit or a full pool and merged in
// order, and that no run file outlives an error, a dropped operator or a killed process.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "common/query_memory.h"
#include "filter_test_util.h"
#include "platform/fault.h"
#include "sql/execution/operators/sort.h"
#include "storage/storage_context_util.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::sql::execution::testing {
namespace {

namespace fs = std::filesystem;
using operators::SortExec;
using operators::testing::ScriptedChild;
using planner::SortKey;

// A child that hands out its batches and runs `at_end` when asked past them.
class EndHookChild final : public operators::Operator {
  public:
    EndHookChild(std::vector<RecordBatch> batches, std::function<void()> at_end)
        : batches_(std::move(batches)), at_end_(std::move(at_end)) {}
    std::optional<RecordBatch> next_batch() override {
        if (next_ < batches_.size()) return std::move(batches_[next_++]);
        if (at_end_) std::exchange(at_end_, nullptr)();
        return std::nullopt;
    }

  private:
    std::vector<RecordBatch> batches_;
    std::size_t next_ = 0;
    std::function<void()> at_end_;
};

const std::vector<ColumnDef> kDefs{sc_def("k", DataType::Int64), sc_def("id", DataType::Int64)};

// Rows [from, from + n): k = the row's key (`key_of`), id = the row number.
RecordBatch os_rows(std::int64_t from, std::int64_t n,
                    const std::function<std::optional<std::int64_t>(std::int64_t)>& key_of) {
    std::vector<std::optional<std::int64_t>> k, id;
    for (std::int64_t r = from; r < from + n; ++r) {
        k.push_back(key_of(r));
        id.push_back(r);
    }
    return sc_batch(kDefs, {sc_int64s(k), sc_int64s(id)});
}

std::vector<RecordBatch> os_input(std::int64_t rows, std::int64_t per_batch,
                                  const std::function<std::optional<std::int64_t>(std::int64_t)>& key_of) {
    std::vector<RecordBatch> out;
    for (std::int64_t at = 0; at < rows; at += per_batch)
        out.push_back(os_rows(at, std::min(per_batch, rows - at), key_of));
    return out;
}

std::optional<std::int64_t> os_scrambled(std::int64_t r) {
    return (r * 7919) % 1000;
}

class SortExecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("korvel-sort-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        ctx_ = storage::segment::make_test_context();
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<SortExec> sort(std::vector<SortKey> keys, std::unique_ptr<operators::Operator> child,
                                   std::uint64_t query_memory_limit_mb, std::uint64_t spill_batch_rows) {
        return std::make_unique<SortExec>(std::move(keys), types::Schema{kDefs}, std::move(child),
                                          common::QueryMemoryPool::limit_for(query_memory_limit_mb),
                                          spill_batch_rows, storage::spill::SpillPlace{ctx_, root_});
    }
    std::set<std::string> spill_names() const {
        std::set<std::string> out;
        if (!fs::exists(root_ / "korvel-spill")) return out;
        for (const auto& e : fs::directory_iterator(root_ / "korvel-spill"))
            out.insert(e.path().filename().string());
        return out;
    }
    static std::vector<RecordBatch> drain(operators::Operator& op) {
        std::vector<RecordBatch> out;
        while (std::optional<RecordBatch> b = op.next_batch()) out.push_back(std::move(*b));
        return out;
    }

    fs::path root_;
    storage::segment::StorageContextPtr ctx_;
};

TEST_F(SortExecTest, WithoutRowsAnswersEndOfStreamOrOneEmptyBatch) {
    auto none =
        sort({{sc_col(0), false}}, std::make_unique<ScriptedChild>(std::vector<RecordBatch>{}), 1, 1000);
    EXPECT_FALSE(none->next_batch().has_value());
    EXPECT_FALSE(none->next_batch().has_value());

    auto empty = sort({{sc_col(0), false}},
                      std::make_unique<ScriptedChild>(
                          std::vector<RecordBatch>{os_rows(0, 0, os_scrambled), os_rows(0, 0, os_scrambled)}),
                      1, 1000);
    const std::vector<RecordBatch> out = drain(*empty);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].num_rows(), 0u);
    EXPECT_EQ(out[0].schema(), types::Schema{kDefs});
}

// The acceptance figures: 300,000 rows under a 1 MiB limit spill into runs whose merge gives 1000-row
// batches in key order, equal keys in input order, for a column key and an expression key alike; with no
// limit (0) the same input stays in memory and comes back as one batch.
TEST_F(SortExecTest, SpilledRunsMergeInOrderAndNoLimitNeverSpills) {
    const std::int64_t rows = 300'000;
    struct Case {
        const char* what;
        PlanExpr key;
        std::uint64_t limit_mb;
        bool spills;
    };
    const std::vector<Case> cases{{"column key", sc_col(0), 1, true},
                                  {"expression key", sc_bin(sc_col(0), Op::Add, sc_int(0)), 1, true},
                                  {"no limit", sc_col(0), 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto op =
            sort({{c.key, false}}, std::make_unique<ScriptedChild>(os_input(rows, 10'000, os_scrambled)),
                 c.limit_mb, 1000);
        std::optional<RecordBatch> first = op->next_batch();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(op->runs_written() > 1, c.spills);
        // Every run is merging, or, past the runs the budget merges at once, those of the last pass.
        if (op->merge_passes() == 0) {
            EXPECT_EQ(spill_names().size(), op->runs_written());
        } else {
            EXPECT_LE(spill_names().size(), op->merge_fan_in());
        }
        std::vector<RecordBatch> out{std::move(*first)};
        for (RecordBatch& b : drain(*op)) out.push_back(std::move(b));
        EXPECT_TRUE(spill_names().empty()) << "the merge's end leaves run files";

        std::int64_t seen = 0;
        std::int64_t last_key = -1;
        std::int64_t last_id = -1;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (c.spills) {
                ASSERT_EQ(out[i].num_rows(), 1000u) << "batch " << i;
            }
            const auto keys = sc_ints_of(out[i], 0);
            const auto ids = sc_ints_of(out[i], 1);
            for (std::size_t r = 0; r < keys.size(); ++r, ++seen) {
                ASSERT_GE(*keys[r], last_key);
                if (*keys[r] == last_key) {
                    ASSERT_GT(*ids[r], last_id) << "equal keys out of input order";
                }
                last_key = *keys[r];
                last_id = *ids[r];
            }
        }
        EXPECT_EQ(out.size(), c.spills ? 300u : 1u);
        EXPECT_EQ(seen, rows);
    }
}

// Every batch reaching the limit becomes its own run; a merge batch of `spill_batch_rows` 0 holds one row;
// DESC puts NULLs first, ASC last, and equal keys keep input order across runs.
TEST_F(SortExecTest, EveryBatchItsOwnRunWithNullsPlacedByDirection) {
    const auto key_of = [](std::int64_t r) -> std::optional<std::int64_t> {
        if (r % 4 == 0) return std::nullopt;
        return r % 3;
    };
    for (bool desc : {false, true}) {
        SCOPED_TRACE(desc ? "DESC" : "ASC");
        auto op = std::make_unique<SortExec>(std::vector<SortKey>{{sc_col(0), desc}}, types::Schema{kDefs},
                                             std::make_unique<ScriptedChild>(os_input(12, 3, key_of)), 1, 0,
                                             storage::spill::SpillPlace{ctx_, root_});
        std::vector<std::optional<std::int64_t>> keys;
        std::vector<std::int64_t> ids;
        std::size_t batches = 0;
        while (std::optional<RecordBatch> b = op->next_batch()) {
            ++batches;
            ASSERT_EQ(b->num_rows(), 1u);
            keys.push_back(sc_ints_of(*b, 0)[0]);
            ids.push_back(*sc_ints_of(*b, 1)[0]);
        }
        EXPECT_EQ(op->runs_written(), 4u);
        EXPECT_EQ(batches, 12u);
        // Keys by row: 0 N, 1 1, 2 2, 3 0, 4 N, 5 2, 6 0, 7 1, 8 N, 9 0, 10 1, 11 2.
        const std::vector<std::int64_t> asc{3, 6, 9, 1, 7, 10, 2, 5, 11, 0, 4, 8};
        const std::vector<std::int64_t> dsc{0, 4, 8, 2, 5, 11, 1, 7, 10, 3, 6, 9};
        EXPECT_EQ(ids, desc ? dsc : asc);
    }
}

// The merge of runs gives exactly the in-memory order, for key lists the merge compares by image (several
// keys, NULLs, both directions) and by value (an expression key, a text key).
TEST_F(SortExecTest, MergedRunsGiveTheInMemoryOrder) {
    const std::vector<ColumnDef> defs{sc_def("a", DataType::Int64), sc_def("f", DataType::Float64),
                                      sc_def("s", DataType::VarChar), sc_def("id", DataType::Int64)};
    std::vector<RecordBatch> input;
    for (std::int64_t at = 0; at < 600; at += 50) {
        std::vector<std::optional<std::int64_t>> a, id;
        std::vector<std::optional<double>> f;
        std::vector<std::optional<std::string>> txt;
        for (std::int64_t r = at; r < at + 50; ++r) {
            a.push_back(r % 7 == 0 ? std::nullopt : std::optional<std::int64_t>((r * 31) % 5));
            f.push_back(r % 11 == 0 ? std::nullopt
                                    : std::optional<double>(static_cast<double>((r * 17) % 4) / 2));
            txt.push_back(r % 13 == 0 ? std::nullopt
                                      : std::optional<std::string>(std::string(1, 'a' + r % 3)));
            id.push_back(r);
        }
        input.push_back(sc_batch(defs, {sc_int64s(a), scan::testing::sc_float64s(f),
                                        scan::testing::sc_texts(txt), sc_int64s(id)}));
    }
    const std::vector<std::vector<SortKey>> key_lists{
        {{sc_col(0), false}, {sc_col(1), true}},
        {{sc_col(1), true}, {sc_col(0), false}},
        {{sc_bin(sc_col(0), Op::Add, sc_int(0)), true}, {sc_col(2), false}},
        {{sc_col(2), true}, {sc_col(1), false}},
    };
    for (std::size_t l = 0; l < key_lists.size(); ++l) {
        SCOPED_TRACE(l);
        const auto ids_of = [&](std::uint64_t memory_limit) {
            SortExec op(key_lists[l], types::Schema{defs}, std::make_unique<ScriptedChild>(input),
                        memory_limit, 64, storage::spill::SpillPlace{ctx_, root_});
            std::vector<std::int64_t> ids;
            while (std::optional<RecordBatch> b = op.next_batch()) {
                for (const auto& v : sc_ints_of(*b, 3)) ids.push_back(*v);
            }
            EXPECT_EQ(op.runs_written() > 1, memory_limit == 1);
            return ids;
        };
        const std::vector<std::int64_t> in_memory = ids_of(common::QueryMemoryPool::limit_for(0));
        EXPECT_EQ(in_memory.size(), 600u);
        EXPECT_EQ(ids_of(1), in_memory);
    }
}

// A run being merged holds a row group: under a budget of a few row groups the merge takes two runs at a
// time and merges the others in passes first, with the same order, equal keys in input order, and no file
// or byte kept afterwards.
TEST_F(SortExecTest, RunsBeyondTheMergesBudgetMergeInPassesFirst) {
    const auto key_of = [](std::int64_t r) -> std::optional<std::int64_t> { return (r * 7919) % 13; };
    // One batch of 30 rows already passes 1 byte: each is a run.
    auto op = std::make_unique<SortExec>(std::vector<SortKey>{{sc_col(0), false}}, types::Schema{kDefs},
                                         std::make_unique<ScriptedChild>(os_input(3000, 30, key_of)), 1, 64,
                                         storage::spill::SpillPlace{ctx_, root_});
    const std::vector<RecordBatch> out = drain(*op);
    EXPECT_EQ(op->runs_written(), 100u);
    EXPECT_EQ(op->merge_fan_in(), 2u);
    EXPECT_EQ(op->merge_passes(), 6u);  // 100 runs, 50, 25, 13, 7, 4, 2
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const RecordBatch& b : out) {
        const auto keys = sc_ints_of(b, 0);
        const auto ids = sc_ints_of(b, 1);
        for (std::size_t r = 0; r < keys.size(); ++r) got.emplace_back(*keys[r], *ids[r]);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
    for (std::int64_t r = 0; r < 3000; ++r) want.emplace_back(*key_of(r), r);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(spill_names().empty());
    EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
}

// Narrow rows cost their sort more in working arrays (row order, key pairs, scratch) than in values: a
// run holds no more rows than its values and those arrays fit in the limit, the pool's peak stays within
// it, and the answer is that of the sort without a limit.
TEST_F(SortExecTest, ARunsRowsWithTheirWorkingArraysFitTheLimit) {
    constexpr std::int64_t kRows = 200'000;
    constexpr std::uint64_t kLimit = 1u << 20;
    struct Case {
        const char* what;
        PlanExpr key;
        std::uint64_t row_cost;  // the least a buffered row costs: its values twice or thrice, and its arrays
    };
    const std::vector<Case> cases{{"column key", sc_col(0), 2 * 16 + 2 * 4 + 2 * 16},
                                  {"expression key", sc_bin(sc_col(0), Op::Add, sc_int(0)), 3 * 16 + 2 * 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<std::optional<std::int64_t>>> want;
        {
            auto unlimited = sort({{c.key, false}}, std::make_unique<ScriptedChild>(os_input(kRows, 4096, os_scrambled)), 0, 4096);
            for (const RecordBatch& b : drain(*unlimited)) {
                want.push_back(sc_ints_of(b, 0));
                want.push_back(sc_ints_of(b, 1));
            }
            ASSERT_EQ(unlimited->runs_written(), 0u);
        }
        ctx_ = storage::segment::make_test_context();  // a pool of this run alone
        auto op = std::make_unique<SortExec>(std::vector<SortKey>{{c.key, false}}, types::Schema{kDefs},
                                             std::make_unique<ScriptedChild>(os_input(kRows, 4096, os_scrambled)),
                                             kLimit, 4096, storage::spill::SpillPlace{ctx_, root_});
        std::vector<std::optional<std::int64_t>> keys, ids;
        for (const RecordBatch& b : drain(*op)) {
            for (auto v : sc_ints_of(b, 0)) keys.push_back(v);
            for (auto v : sc_ints_of(b, 1)) ids.push_back(v);
        }
        EXPECT_GE(op->runs_written(), kRows * c.row_cost / kLimit);
        EXPECT_LE(ctx_->query_memory().peak_bytes(), kLimit);
        EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
        std::vector<std::optional<std::int64_t>> want_keys, want_ids;
        for (std::size_t i = 0; i < want.size(); i += 2) {
            want_keys.insert(want_keys.end(), want[i].begin(), want[i].end());
            want_ids.insert(want_ids.end(), want[i + 1].begin(), want[i + 1].end());
        }
        EXPECT_EQ(keys, want_keys);
        EXPECT_EQ(ids, want_ids);
    }
}

TEST_F(SortExecTest, AFullPoolSpillsInsteadOfFailing) {
    auto parts = storage::segment::StorageContext::standalone_parts();
    parts.settings = storage::segment::StorageSettings::installed();
    parts.settings.limits.query_memory_limit_mb = 1;
    ctx_ = storage::segment::StorageContext::create(std::move(parts));
    // No local limit: only the pool's 1 MiB makes it spill.
    auto op = sort({{sc_col(0), false}},
                   std::make_unique<ScriptedChild>(os_input(200'000, 10'000, os_scrambled)), 0, 4096);
    const std::vector<RecordBatch> out = drain(*op);
    EXPECT_GT(op->runs_written(), 1u);
    std::size_t rows = 0;
    for (const RecordBatch& b : out) rows += b.num_rows();
    EXPECT_EQ(rows, 200'000u);
    EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
}

TEST_F(SortExecTest, ErrorsWhileLoadingLeaveNoRunAndNoReservation) {
    // The child fails after three runs were written.
    auto failing = std::make_unique<SortExec>(
        std::vector<SortKey>{{sc_col(0), false}}, types::Schema{kDefs},
        std::make_unique<ScriptedChild>(os_input(3, 1, os_scrambled), DbError::sql("child broke"), nullptr),
        1, 10, storage::spill::SpillPlace{ctx_, root_});
    EXPECT_THROW((void)failing->next_batch(), DbError);
    EXPECT_TRUE(spill_names().empty());
    EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);

    // A run whose file is deleted before the merge opens it fails the query, and the others go too.
    auto deleted = std::make_unique<SortExec>(
        std::vector<SortKey>{{sc_col(0), false}}, types::Schema{kDefs},
        std::make_unique<EndHookChild>(os_input(4, 1, os_scrambled),
                                       [&] {
                                           const std::set<std::string> names = spill_names();
                                           ASSERT_EQ(names.size(), 4u);
                                           fs::remove(root_ / "korvel-spill" / *names.begin());
                                       }),
        2, 10, storage::spill::SpillPlace{ctx_, root_});
    // A 2-byte limit: each batch spills as it comes.
    try {
        (void)deleted->next_batch();
        ADD_FAILURE() << "the merge ran without a run";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
    }
    EXPECT_TRUE(spill_names().empty());
}

TEST_F(SortExecTest, DroppingTheOperatorMidMergeRemovesEveryRun) {
    auto op = std::make_unique<SortExec>(std::vector<SortKey>{{sc_col(0), false}}, types::Schema{kDefs},
                                         std::make_unique<ScriptedChild>(os_input(50, 10, os_scrambled)), 1,
                                         5, storage::spill::SpillPlace{ctx_, root_});
    ASSERT_TRUE(op->next_batch().has_value());
    EXPECT_EQ(op->runs_written(), 5u);
    // A budget of 1 byte merges two runs at a time: five runs become three, then two for the last merge.
    EXPECT_EQ(spill_names().size(), 2u);
    op.reset();
    EXPECT_TRUE(spill_names().empty());
}

// The fixture over the parent's directory in a fresh process, outside any test.
class SortExecChild : public SortExecTest {
  public:
    explicit SortExecChild(const fs::path& root) {
        root_ = root;
        ctx_ = storage::segment::make_test_context();
    }
    void TestBody() override {}

    // Reaches the merge, tells `ready`, and waits there to be killed.
    int merge_then_pause(int ready) {
        try {
            SortExec op(std::vector<SortKey>{{sc_col(0), false}}, types::Schema{kDefs},
                        std::make_unique<ScriptedChild>(os_input(40, 10, os_scrambled)), 1, 5,
                        storage::spill::SpillPlace{ctx_, root_});
            if (!op.next_batch()) return 2;
            const char c = 'm';
            if (::write(ready, &c, 1) != 1) return 3;
            for (;;) ::pause();
        } catch (...) {
            return 4;
        }
    }

    enum Outcome : int {
        Clean = 0,
        NoError = 2,
        NotIo = 3,
        OtherFailure = 4,
        RunsLeft = 6,
        InjectedNotClean = 7,
        NeverInjected = 8
    };
    int sort_fails_cleanly(const storage::segment::StorageContextPtr& ctx) {
        SortExec op(std::vector<SortKey>{{sc_col(0), false}}, types::Schema{kDefs},
                    std::make_unique<ScriptedChild>(os_input(40, 1, os_scrambled)), 1, 5,
                    storage::spill::SpillPlace{ctx, root_});
        try {
            (void)op.next_batch();
            return NoError;
        } catch (const DbError& e) {
            if (e.kind() != ErrorKind::Io) return NotIo;
        }
        return spill_names().empty() ? Clean : RunsLeft;
    }
    // Each injected failure first, then the sort with the descriptor limit lowered; an `Outcome`.
    int run_out_of_descriptors() {
        int code = Clean;
        try {
            // A refused listing only skips the sweep of stale runs, and a refused spill directory has a
            // second place, so some of these sorts succeed; the refused creations of runs must fail.
            int failed = 0;
            for (const platform::FileOp op : {platform::FileOp::Open, platform::FileOp::List}) {
                for (std::uint32_t skip = 0; code == Clean; ++skip) {
                    auto faults = std::make_shared<platform::FaultInjector>();
                    faults->add({op, EMFILE, "", skip});
                    const int injected = sort_fails_cleanly(storage::segment::make_test_context({}, faults));
                    if (faults->injected() == 0) break;  // past the sort's last call of this kind
                    if (injected == Clean) ++failed;
                    if (injected != Clean && injected != NoError) code = InjectedNotClean;
                }
            }
            if (code == Clean && failed == 0) code = NeverInjected;
            const int probe = ::dup(0);
            const rlimit low{static_cast<rlim_t>(probe + 8), static_cast<rlim_t>(probe + 8)};
            ::close(probe);
            if (code == Clean && ::setrlimit(RLIMIT_NOFILE, &low) != 0) return 5;
            if (code == Clean) code = sort_fails_cleanly(ctx_);
        } catch (...) {
            code = OtherFailure;
        }
        return code;
    }
};

// args: the root and the pipe.
KORVEL_TEST_CHILD(sort_merge_then_pause) { return SortExecChild(args.at(0)).merge_then_pause(std::stoi(args.at(1))); }

// args: the root.
KORVEL_TEST_CHILD(sort_out_of_descriptors) { return SortExecChild(args.at(0)).run_out_of_descriptors(); }

// A process killed in its merge leaves its runs; the start-up sweep removes them and spares the files a
// live process holds.
TEST_F(SortExecTest, OrphanSweepRemovesAKilledMergesRunsOnly) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = korvel::test::spawn_child("sort_merge_then_pause", {root_.string(), std::to_string(ready[1])});
    ASSERT_GE(child, 0);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child never reached its merge";
    ::close(ready[0]);
    const storage::spill::SpillFile live =
        storage::spill::write_run(storage::spill::SpillPlace{ctx_, root_}, types::Schema{kDefs}, {}, 10);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The live file and the child's two runs of its last merge (its four runs merged two at a time).
    EXPECT_EQ(spill_names().size(), 3u);

    // The child ran the pool's threads, and the last of them to end may drop the runs' locks a moment after
    // the child is reaped; the live file stays through every sweep.
    const std::set<std::string> live_only{live.path().filename().string()};
    EXPECT_TRUE(korvel::test::wait_until(
        [&] {
            storage::spill::remove_orphans(platform::FileLayer(), root_);
            const std::set<std::string> left = spill_names();
            EXPECT_TRUE(left.contains(live.path().filename().string())) << "the live file was swept";
            return left == live_only || !left.contains(live.path().filename().string());
        },
        "the killed child's runs to be swept"));
    EXPECT_EQ(spill_names(), live_only);
}

// Each run holds its file open until the merge ends: running out of descriptors is the query's `Io` error,
// and what was written is removed. In a child, whose descriptor limit the test lowers.
//
// The sanitizer build's type checker reads an object's memory through a pipe of its own before it first
// trusts its type; with no descriptor left it takes the objects of the failure path for bad ones. So the
// child first fails each open and listing the sort makes, by injection while descriptors remain, which is
// checked the same way and shows the checker every type of that path before the limit is lowered.
TEST_F(SortExecTest, RunningOutOfDescriptorsFailsTheQueryAndLeavesNoRun) {
    const pid_t child = korvel::test::spawn_child("sort_out_of_descriptors", {root_.string()});
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(child, &status), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no error, 3: not Io, 4: another failure, 6: runs left behind, "
                                         "7: an injected EMFILE was not a clean Io failure, "
                                         "8: no injected EMFILE failed the sort";
}

}  // namespace
}  // namespace korvel::sql::execution::testing
