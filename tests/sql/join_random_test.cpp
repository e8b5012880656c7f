// The hash join against a nested loop over the same rows: random inputs with NULL and repeated keys, empty
// sides and many probe batches, for inner (either build side), left, right, full, semi and anti joins, with
// and without a condition beside the key, probed one batch at a time, eight at once, and inside the probe
// side's row-group tasks.

#include <algorithm>
#include <random>
#include <utility>
#include <tuple>

#include "join_exec_test_util.h"
#include "support/bounded_wait.h"

namespace korvel::sql::execution::testing {
namespace {

using join_hashtable::JoinHashTable;
using operators::testing::FeedingChild;

struct RjShape {
    const char* name;
    JoinType type;
    bool build_left;
    bool batched_residual;  // a condition beside the key is judged over gathered batches
};

const RjShape kShapes[] = {
    {"InnerBuildLeft", JoinType::Inner, true, true},
    {"InnerBuildRight", JoinType::Inner, false, true},
    {"Left", JoinType::Left, true, true},
    {"Right", JoinType::Right, false, false},
    {"Full", JoinType::Full, false, false},
    {"Semi", JoinType::Semi, true, true},
    {"Anti", JoinType::Anti, true, true},
};

void PrintTo(const RjShape& s, std::ostream* os) { *os << s.name; }

// One side: rows of (k, v), either may be NULL, split into batches of random sizes (some empty).
struct RjSide {
    std::vector<std::optional<std::int64_t>> k;
    std::vector<std::optional<std::int64_t>> v;
    std::vector<std::size_t> cuts;  // batch ends
};

RjSide rj_side(std::mt19937& rng, std::size_t rows, std::int64_t key_range, std::int64_t key_step) {
    RjSide s;
    std::uniform_int_distribution<std::int64_t> key(0, key_range);
    std::uniform_int_distribution<std::int64_t> val(0, 20);
    std::uniform_int_distribution<int> pct(0, 99);
    for (std::size_t i = 0; i < rows; ++i) {
        s.k.push_back(pct(rng) < 10 ? std::nullopt : std::optional<std::int64_t>(key(rng) * key_step));
        s.v.push_back(pct(rng) < 5 ? std::nullopt : std::optional<std::int64_t>(val(rng)));
    }
    std::uniform_int_distribution<std::size_t> step(0, 40);
    for (std::size_t at = 0; at < rows;) {
        at = std::min(rows, at + step(rng));
        s.cuts.push_back(at);
    }
    if (s.cuts.empty()) s.cuts.push_back(0);
    return s;
}

// A side whose keys are 0..rows-1 in a random order, each once: a build side of it has unique keys.
RjSide rj_unique_side(std::mt19937& rng, std::size_t rows) {
    RjSide s = rj_side(rng, rows, 0, 1);
    for (std::size_t i = 0; i < rows; ++i) s.k[i] = static_cast<std::int64_t>(i);
    std::shuffle(s.k.begin(), s.k.end(), rng);
    return s;
}

std::string rj_text(const std::optional<std::int64_t>& x) { return x ? std::to_string(*x) : "NULL"; }

// The side's batches; `text_keys` stores each key as its decimal text instead.
std::vector<RecordBatch> rj_batches(const RjSide& s, const std::vector<ColumnDef>& defs, bool text_keys) {
    std::vector<RecordBatch> out;
    std::size_t from = 0;
    for (std::size_t to : s.cuts) {
        std::vector<std::optional<std::int64_t>> k(s.k.begin() + from, s.k.begin() + to);
        std::vector<std::optional<std::int64_t>> v(s.v.begin() + from, s.v.begin() + to);
        ColumnArray kc = sc_int64s(k);
        if (text_keys) {
            std::vector<std::optional<std::string>> t;
            for (const auto& x : k) t.push_back(x ? std::optional<std::string>(std::to_string(*x)) : std::nullopt);
            kc = scan::testing::sc_texts(t);
        }
        out.push_back(sc_batch(defs, {std::move(kc), sc_int64s(v)}));
        from = to;
    }
    return out;
}

// What the join must answer, by a loop over every pair: keys equal and not NULL, and with `residual`
// l.v < r.v (NULL there fails).
std::vector<std::string> rj_reference(JoinType type, const RjSide& l, const RjSide& r, bool residual) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < l.k.size(); ++i) {
        std::size_t matches = 0;
        for (std::size_t j = 0; j < r.k.size(); ++j) {
            if (!l.k[i] || !r.k[j] || *l.k[i] != *r.k[j]) continue;
            if (residual && (!l.v[i] || !r.v[j] || !(*l.v[i] < *r.v[j]))) continue;
            ++matches;
            if (type == JoinType::Inner || type == JoinType::Left || type == JoinType::Right ||
                type == JoinType::Full) {
                out.push_back(rj_text(l.k[i]) + "|" + rj_text(l.v[i]) + "|" + rj_text(r.k[j]) + "|" + rj_text(r.v[j]));
            }
        }
        const std::string left_only = rj_text(l.k[i]) + "|" + rj_text(l.v[i]) + "|NULL|NULL";
        if ((type == JoinType::Left || type == JoinType::Full) && matches == 0) out.push_back(left_only);
        if (type == JoinType::Semi && matches > 0) out.push_back(left_only);
        if (type == JoinType::Anti && matches == 0) out.push_back(left_only);
    }
    if (type == JoinType::Right || type == JoinType::Full) {
        for (std::size_t j = 0; j < r.k.size(); ++j) {
            bool met = false;
            for (std::size_t i = 0; i < l.k.size() && !met; ++i) {
                met = l.k[i] && r.k[j] && *l.k[i] == *r.k[j] &&
                      (!residual || (l.v[i] && r.v[j] && *l.v[i] < *r.v[j]));
            }
            if (!met) out.push_back("NULL|NULL|" + rj_text(r.k[j]) + "|" + rj_text(r.v[j]));
        }
    }
    return jt_sorted(std::move(out));
}

class JoinRandomTest : public JoinTest,
                       public ::testing::WithParamInterface<std::tuple<RjShape, std::uint64_t, bool>> {};

TEST_P(JoinRandomTest, AnswersAsANestedLoopDoes) {
    const auto [shape, width, text_keys] = GetParam();
    const DataType key_type = text_keys ? DataType::VarChar : DataType::Int64;
    const std::vector<ColumnDef> left_defs{sc_def("lk", key_type), sc_def("lv", DataType::Int64)};
    const std::vector<ColumnDef> right_defs{sc_def("rk", key_type), sc_def("rv", DataType::Int64)};
    std::mt19937 rng(20261219u + static_cast<unsigned>(width));
    std::uniform_int_distribution<std::size_t> rows(0, 300);
    std::uniform_int_distribution<std::int64_t> range(0, 60);
    int spilled_rounds = 0;
    // The sizes of the rounds after the random ones, whose keys are unique on both sides: a probe batch of
    // the smaller side meets one build row per row (its key copied, not gathered, for an inner join), of
    // the larger some rows meet none.
    const std::pair<std::size_t, std::size_t> unique_rounds[] = {{500, 500}, {700, 300}, {300, 700}, {5000, 5000}};
    // The sanitizer builds run fewer random rounds, still past every kind the round number picks below.
    const int random_rounds = test::sanitizer_sized(59, 20);
    const int last_round = random_rounds + 5;
    for (int round = 0; round <= last_round; ++round) {
        // Every tenth round leaves one side empty; the key range is sometimes tiny, so keys repeat a lot.
        // Integer keys close together are looked up by value, spread ones (every third round) in the
        // map, and the first and last rounds after the random ones are large and spread enough that the
        // map gets a probe filter: one bit per value of the keys' range for the first, hashed bits for the
        // last, whose keys are a million apart.
        const bool large = round == random_rounds || round == last_round;
        const bool unique = round > random_rounds && round < last_round;
        const std::size_t u = static_cast<std::size_t>(round - random_rounds - 1);
        const std::size_t nl = unique ? unique_rounds[u].first : large ? 6000 : round % 10 == 3 ? 0 : rows(rng);
        const std::size_t nr = unique ? unique_rounds[u].second : large ? 6000 : round % 10 == 7 ? 0 : rows(rng);
        const std::int64_t key_range = large ? 40000 : round % 4 == 0 ? 2 : range(rng);
        const std::int64_t key_step = round % 3 == 1 ? 1000003 : 1;
        const RjSide l = unique ? rj_unique_side(rng, nl) : rj_side(rng, nl, key_range, key_step);
        const RjSide r = unique ? rj_unique_side(rng, nr) : rj_side(rng, nr, key_range, key_step);
        for (const bool residual : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << (residual ? " with l.v < r.v" : " keys only")
                                              << ", " << nl << " x " << nr << " rows, keys 0.." << key_range);
            const auto on = [&] {
                PlanExpr e = sc_bin(sc_col(0), Op::Eq, sc_col(2));
                return residual ? sc_and(std::move(e), sc_bin(sc_col(1), Op::Lt, sc_col(3))) : e;
            };
            const std::vector<std::string> expected = rj_reference(shape.type, l, r, residual);
            JoinSettings settings;
            settings.probe_width = width;
            auto j = join(shape.type, on(), left_defs, jt_child(rj_batches(l, left_defs, text_keys)),
                          right_defs, jt_child(rj_batches(r, right_defs, text_keys)), settings);
            j->set_build_left(shape.build_left);
            const std::vector<RecordBatch> out = drain(*j);
            // Keys alone take the fast road; the condition beside them is judged over gathered batches
            // (right and full joins judge it row by row).
            ASSERT_EQ(j->fast_path(), !residual);
            ASSERT_EQ(j->batched_residual(), residual && shape.batched_residual);
            // Only the large round's spread integer keys are many enough for the bit filter.
            ASSERT_EQ(j->probe_filtered(), large && !text_keys);
            if (large && !text_keys) {
                ASSERT_EQ(j->probe_filter(), round == random_rounds ? JoinHashTable::ProbeFilter::RangeBits
                                                                    : JoinHashTable::ProbeFilter::HashBits);
            }
            for (const RecordBatch& b : out) ASSERT_LE(b.num_rows(), JoinExec::kMaxBatchRows);
            ASSERT_EQ(jt_sorted(jt_rows(out)), expected);
            // The same join fed inside its probe side's row-group tasks: the first half of each side's
            // batches go through tasks (if that side is probed), the rest through `next_batch`. Right and
            // full joins with a condition beside the key keep the row road and refuse, and so does a join
            // probed at one thread whose map has a probe filter.
            bool left_fed = false;
            bool right_fed = false;
            const auto feeding = [](std::vector<RecordBatch> batches, bool* fed) {
                const std::size_t n = batches.size();
                return std::make_unique<FeedingChild>(std::move(batches), (n + 1) / 2, fed);
            };
            auto f = join(shape.type, on(), left_defs, feeding(rj_batches(l, left_defs, text_keys), &left_fed),
                          right_defs, feeding(rj_batches(r, right_defs, text_keys), &right_fed), settings);
            f->set_build_left(shape.build_left);
            CollectingSink sink;
            const bool in_tasks = f->drain_row_groups(sink);
            const bool filtered_alone = width == 1 && j->probe_filtered();
            ASSERT_EQ(in_tasks, (!residual || shape.batched_residual) && !filtered_alone);
            ASSERT_FALSE(left_fed && right_fed);
            std::vector<RecordBatch> fed_out = std::move(sink.batches);
            for (RecordBatch& b : drain(*f)) fed_out.push_back(std::move(b));
            // A probe side that went through its tasks with rows there probed them there.
            ASSERT_EQ(left_fed || right_fed, in_tasks);
            const auto fed_rows = [](const RjSide& s) { return s.cuts[(s.cuts.size() + 1) / 2 - 1]; };
            const bool probe_rows_fed = (left_fed && fed_rows(l) > 0) || (right_fed && fed_rows(r) > 0);
            ASSERT_EQ(f->probed_in_tasks() > 0, probe_rows_fed);
            for (const RecordBatch& b : fed_out) ASSERT_LE(b.num_rows(), JoinExec::kMaxBatchRows);
            ASSERT_EQ(jt_sorted(jt_rows(fed_out)), expected);
            if (shape.type != JoinType::Inner) continue;
            // Under a memory limit a few build batches reach, an inner join spills both sides to
            // partition files and answers the same.
            JoinSettings tight = settings;
            tight.memory_limit = 2048;
            tight.spill_partitions = 4;
            tight.spill_batch_rows = 50;
            auto s = join(shape.type, on(), left_defs, jt_child(rj_batches(l, left_defs, text_keys)), right_defs,
                          jt_child(rj_batches(r, right_defs, text_keys)), tight);
            s->set_build_left(shape.build_left);
            const std::vector<RecordBatch> spilled_out = drain(*s);
            spilled_rounds += s->spilled() ? 1 : 0;
            ASSERT_EQ(jt_sorted(jt_rows(spilled_out)), expected);
            // Asked to probe in the tasks, a join that spilled refuses and answers through `next_batch`.
            bool fed_left = false;
            bool fed_right = false;
            auto t = join(shape.type, on(), left_defs, feeding(rj_batches(l, left_defs, text_keys), &fed_left),
                          right_defs, feeding(rj_batches(r, right_defs, text_keys), &fed_right), tight);
            t->set_build_left(shape.build_left);
            CollectingSink tight_sink;
            std::vector<RecordBatch> tight_out;
            if (t->drain_row_groups(tight_sink)) {
                ASSERT_FALSE(t->spilled());
                tight_out = std::move(tight_sink.batches);
            } else {
                ASSERT_TRUE(t->spilled());
                ASSERT_TRUE(tight_sink.batches.empty());
            }
            for (RecordBatch& b : drain(*t)) tight_out.push_back(std::move(b));
            ASSERT_EQ(jt_sorted(jt_rows(tight_out)), expected);
        }
    }
    // Most runs of an inner join spill: more than 40 of the 130 the plain build makes.
    if (shape.type == JoinType::Inner) {
        EXPECT_GT(spilled_rounds * 13, (last_round + 1) * 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, JoinRandomTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::Values(std::uint64_t{1}, std::uint64_t{8}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "Threads" +
                                    (std::get<2>(info.param) ? "_TextKeys" : "_IntKeys");
                         });

}  // namespace
}  // namespace korvel::sql::execution::testing
