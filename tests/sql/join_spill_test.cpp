// The spilled inner join: the pairs of the in-memory join from partition files, the partition count,
// files removed where no pair forms and on cancellation, and each file counted once in the profile.

#include "join_exec_test_util.h"

#include "common/query_cancel.h"
#include "common/query_memory.h"
#include "common/query_profile.h"
#include "sql/execution/operators/join_spill.h"

namespace korvel::sql::execution::testing {
namespace {

// (k INT32, v INT64) against (k INT64, v INT64).
const std::vector<ColumnDef> kBuild{sc_def("k", DataType::Int32), sc_def("v", DataType::Int64)};
const std::vector<ColumnDef> kProbe{sc_def("k", DataType::Int64), sc_def("w", DataType::Int64)};

PlanExpr js_on() { return sc_bin(sc_col(0), Op::Eq, sc_col(2)); }

// `n` rows from `from`, key = row % `keys` (every `null_every`-th key NULL), value = the row.
RecordBatch js_rows(const std::vector<ColumnDef>& defs, std::int64_t from, std::int64_t n, std::int64_t keys,
                    std::int64_t null_every = 0) {
    ColumnArray k = ColumnArray::new_empty(defs[0].data_type);
    std::vector<std::optional<std::int64_t>> v;
    for (std::int64_t r = from; r < from + n; ++r) {
        if (null_every > 0 && r % null_every == 0) {
            k.push_null();
        } else if (defs[0].data_type == DataType::Int32) {
            k.push_scalar(ScalarValue::int32(static_cast<std::int32_t>(r % keys)));
        } else {
            k.push_scalar(ScalarValue::int64(r % keys));
        }
        v.push_back(r);
    }
    return sc_batch(defs, {std::move(k), sc_int64s(v)});
}

std::vector<RecordBatch> js_input(const std::vector<ColumnDef>& defs, std::int64_t rows, std::int64_t keys,
                                  std::int64_t null_every = 0) {
    std::vector<RecordBatch> out;
    for (std::int64_t at = 0; at < rows; at += 4096) out.push_back(js_rows(defs, at, std::min<std::int64_t>(4096, rows - at), keys, null_every));
    return out;
}

JoinSettings js_settings(std::uint64_t limit_mb, std::uint64_t partitions, std::uint64_t batch_rows) {
    JoinSettings s;
    s.memory_limit = common::QueryMemoryPool::limit_for(limit_mb);
    s.spill_partitions = partitions;
    s.spill_batch_rows = batch_rows;
    return s;
}

using JoinSpillTest = JoinTest;

TEST_F(JoinSpillTest, SpilledJoinGivesThePairsOfTheInMemoryJoin) {
    struct Case {
        const char* what;
        PlanExpr on;
    };
    const Case cases[] = {
        {"keys only, batch-wise", js_on()},
        {"with a residual, row by row", sc_and(js_on(), sc_bin(sc_col(1), Op::Lt, sc_col(3)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 60,000 build rows charge about 1.5 MiB, over the 1 MiB limit; NULL keys meet nothing.
        auto in_memory = join(JoinType::Inner, c.on, kBuild, jt_child(js_input(kBuild, 60000, 7000, 11)), kProbe,
                              jt_child(js_input(kProbe, 20000, 9000, 13)));
        const std::vector<std::string> want = jt_sorted(jt_rows(drain(*in_memory)));
        ASSERT_FALSE(in_memory->spilled());
        ASSERT_GT(want.size(), 0u);

        auto spilled = join(JoinType::Inner, c.on, kBuild, jt_child(js_input(kBuild, 60000, 7000, 11)), kProbe,
                            jt_child(js_input(kProbe, 20000, 9000, 13)), js_settings(1, 16, 1000));
        const std::vector<RecordBatch> out = drain(*spilled);
        EXPECT_TRUE(spilled->spilled());
        EXPECT_EQ(jt_sorted(jt_rows(out)), want);
        for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i].num_rows(), 1000u);
        EXPECT_TRUE(spill_names().empty());
    }
}

// An inner join of kBuild and kProbe on their first columns, spilled; chunk limit and road left to the test.
join_spill::SpilledJoin::Options js_inner_options() {
    join_spill::SpilledJoin::Options o;
    o.build = {types::Schema{kBuild}, {0}, {}};
    o.probe = {types::Schema{kProbe}, {0}, {}};
    o.left_schema = types::Schema{kBuild};
    o.output_schema = std::make_shared<const types::Schema>(jt_concat(kBuild, kProbe));
    o.joined_schema = jt_concat(kBuild, kProbe);
    o.condition = js_on();
    return o;
}

TEST_F(JoinSpillTest, BuildPartitionsLargerThanTheLimitJoinInChunks) {
    // One partition pair under a tiny chunk limit: every row group of the build file is a chunk of its own.
    join_spill::SpilledJoin::Options o = js_inner_options();
    o.chunk_limit = 1;
    o.out_rows = 100;
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "batch-wise" : "row by row");
        o.fast_path = fast;
        ScriptedChild build(js_input(kBuild, 3000, 50));
        ScriptedChild probe(js_input(kProbe, 100, 50));
        std::unique_ptr<join_spill::SpilledJoin> s =
            join_spill::spill_join({}, build, probe, o, 2, 1000, storage::spill::SpillPlace{ctx_, root_});
        std::size_t rows = 0;
        while (std::optional<RecordBatch> b = s->next_batch()) rows += b->num_rows();
        EXPECT_EQ(rows, 3000u * 2);  // each key: 60 build rows x 2 probe rows
    }
}

TEST_F(JoinSpillTest, AnInnerBuildSpillsWhenItsMapAndRowListsOutgrowTheLimit) {
    // 40,000 narrow rows of distinct keys: twice their batches stay under 1 MiB, while the map (an entry,
    // a hash and slots per key) and the row lists beside them take the table well past it.
    const RecordBatch probe_rows = js_rows(kProbe, 0, 20000, 40000);
    auto in_memory = join(JoinType::Inner, js_on(), kBuild, jt_child(js_input(kBuild, 40000, 40000)), kProbe,
                          jt_child({probe_rows}));
    const std::vector<std::string> want = jt_sorted(jt_rows(drain(*in_memory)));
    ASSERT_EQ(want.size(), 20000u);
    std::uint64_t doubled = 0;
    for (const RecordBatch& b : js_input(kBuild, 40000, 40000)) doubled += join_hashtable::build_charge(b);
    ASSERT_LT(doubled, std::uint64_t{1} << 20);

    auto limited = join(JoinType::Inner, js_on(), kBuild, jt_child(js_input(kBuild, 40000, 40000)), kProbe,
                        jt_child({probe_rows}), js_settings(1, 4, 1000));
    EXPECT_EQ(jt_sorted(jt_rows(drain(*limited))), want);
    EXPECT_TRUE(limited->spilled());
    in_memory.reset();
    limited.reset();
    EXPECT_EQ(ctx_->query_memory().used_bytes(), 0u);
}

TEST_F(JoinSpillTest, SpilledChunksHoldAShareOfThePoolAndGiveItBack) {
    join_spill::SpilledJoin::Options o = js_inner_options();
    o.fast_path = true;
    o.chunk_limit = ~std::uint64_t{0};
    o.out_rows = 100;
    struct Case {
        const char* what;
        std::uint64_t pool_bytes;
        bool holds;  // whether a chunk's share shows in the pool while the pair is joined
    };
    const Case cases[] = {
        {"the pool grants the whole partition", std::uint64_t{1} << 30, true},
        // Refused from its first row group on, every chunk is one row group, held outside the pool.
        {"the pool refuses every chunk", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        common::QueryMemoryPool pool(c.pool_bytes);
        o.pool = &pool;
        ScriptedChild build(js_input(kBuild, 3000, 50));
        ScriptedChild probe(js_input(kProbe, 100, 50));
        std::unique_ptr<join_spill::SpilledJoin> s =
            join_spill::spill_join({}, build, probe, o, 2, 1000, storage::spill::SpillPlace{ctx_, root_});
        std::size_t rows = 0;
        bool held = false;
        while (std::optional<RecordBatch> b = s->next_batch()) {
            rows += b->num_rows();
            held = held || pool.used_bytes() > 0;
        }
        EXPECT_EQ(rows, 3000u * 2);
        EXPECT_EQ(held, c.holds);
        s.reset();
        EXPECT_EQ(pool.used_bytes(), 0u);
    }
}

TEST_F(JoinSpillTest, PartitionCountIsThePowerOfTwoAtOrAboveTheSetting) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 2}, {2, 2}, {3, 4}, {16, 16}, {17, 32}};
    for (const auto& [setting, want] : cases) EXPECT_EQ(join_spill::partition_count(setting), want) << setting;

    // Values that meet as keys meet in one partition.
    const std::vector<join_hashtable::KeySideRule> plain(1);
    for (std::int64_t k = 0; k < 50; ++k) {
        const ScalarValue a[] = {ScalarValue::int32(static_cast<std::int32_t>(k))};
        const ScalarValue b[] = {ScalarValue::int64(k)};
        EXPECT_EQ(join_spill::partition_of(a, plain, 16), join_spill::partition_of(b, plain, 16));
    }
}

TEST_F(JoinSpillTest, OnlyPartitionsWithBothSidesKeepFilesAndEachFileCountsOnce) {
    join_spill::SpilledJoin::Options o;
    o.build = {types::Schema{kBuild}, {0}, {}};
    o.probe = {types::Schema{kProbe}, {0}, {}};
    o.output_schema = std::make_shared<const types::Schema>(jt_concat(kBuild, kProbe));
    common::QueryProfile profile;
    const common::OperatorProfileHandle join = profile.register_operator(0, "Join Inner", 0);
    {
        const common::profile::CurrentScope scope(join);
        // Many build keys reach every one of 4 partitions; the probe side's one key reaches one.
        ScriptedChild build(js_input(kBuild, 2000, 1000));
        ScriptedChild probe(js_input(kProbe, 10, 1));
        std::unique_ptr<join_spill::SpilledJoin> s =
            join_spill::spill_join({}, build, probe, o, 3, 1000, storage::spill::SpillPlace{ctx_, root_});
        EXPECT_EQ(s->pairs_left(), 1u);
        EXPECT_EQ(spill_names().size(), 2u);
    }
    EXPECT_EQ(join.snapshot().spill_files, 5u);  // four build partitions and one probe partition
    EXPECT_EQ(join.snapshot().spill_rows, 2010u);
    EXPECT_TRUE(spill_names().empty());
}

TEST_F(JoinSpillTest, PartitionFilesHoldWholeRowGroupsBeforeTheirLast) {
    // Input batches of 4096 rows spread over 2 partitions in groups of 100: a file cut at every append
    // would end each append with a short group.
    const join_spill::SpillSide side{types::Schema{kProbe}, {0}, {}};
    std::vector<std::optional<storage::spill::SpillFile>> files =
        join_spill::partition_input(js_input(kProbe, 12288, 5000), nullptr, side, 2, 100,
                                    storage::spill::SpillPlace{ctx_, root_});
    std::uint64_t rows = 0;
    for (const auto& f : files) {
        ASSERT_TRUE(f.has_value());
        const storage::segment::SegmentReader r = f->open_reader();
        for (std::size_t g = 0; g < r.row_group_count(); ++g) {
            const std::size_t n = r.read_all_columns(g).num_rows();
            if (g + 1 < r.row_group_count()) {
                EXPECT_EQ(n, 100u) << "group " << g;
            }
            rows += n;
        }
    }
    EXPECT_EQ(rows, 12288u);
}

// A child that cancels the running query once it has handed out its first batch.
class CancellingChild final : public operators::Operator {
  public:
    CancellingChild(std::vector<RecordBatch> batches, std::shared_ptr<common::query_cancel::CancelToken> token)
        : batches_(std::move(batches)), token_(std::move(token)) {}
    std::optional<RecordBatch> next_batch() override {
        if (next_ == 1) token_->cancel("cancelled while partitioning");
        if (next_ < batches_.size()) return std::move(batches_[next_++]);
        return std::nullopt;
    }

  private:
    std::vector<RecordBatch> batches_;
    std::shared_ptr<common::query_cancel::CancelToken> token_;
    std::size_t next_ = 0;
};

TEST_F(JoinSpillTest, CancellingWhilePartitioningLeavesNoFile) {
    auto token = common::query_cancel::CancelToken::create(0);
    const common::query_cancel::ScopedCurrent registered(token);
    auto j = join(JoinType::Inner, js_on(), kBuild, jt_child(js_input(kBuild, 60000, 7000)), kProbe,
                  std::make_unique<CancellingChild>(js_input(kProbe, 20000, 9000), token), js_settings(1, 4, 1000));
    try {
        (void)j->next_batch();
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "cancelled while partitioning");
    }
    EXPECT_TRUE(spill_names().empty());
}

}  // namespace
}  // namespace korvel::sql::execution::testing
