// The streaming index build: budget and spills, run files, the install over an index's old files, and
// what a failing build leaves behind.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "common/config/settings.h"
#include "common/query_cancel.h"
#include "index_stream_build_test.h"
#include "platform/buffered_writer.h"
#include "storage/index/rebuild_scan.h"
#include "storage/memtable/store.h"
#include "storage/segment/path_text.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using stream_build::BuildBudget;
using stream_build::BuildEntry;
using stream_build::IndexBuildSorter;

// Runs f, checks the kind of the DbError it throws and returns the bare message. If f throws
// nothing, the test is marked failed and the result is empty; exceptions of other types pass
// through.
std::string error_message(const std::function<void()>& f, ErrorKind kind) {
    try {
        f();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), kind) << e.display();
        return e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Drives the sorter without an index build around it, over a pool of its own, so the reserved
// bytes seen are the sorter's alone.
class StreamBuildSorterTest : public StreamBuildTest {
  protected:
    // The directory is made before the sorter takes it over; from then on the sorter removes it
    // when destroyed.
    IndexBuildSorter sorter(BuildBudget budget) {
        const fs::path dir = paths().dir / ".build-test";
        fs::create_directories(dir);
        return IndexBuildSorter(manager_->files(), dir, budget, pool_);
    }
    static std::vector<BuildEntry> read_run(const platform::FileLayer& files, const fs::path& run) {
        stream_build::RunReader reader(files, run);
        std::vector<BuildEntry> out;
        while (auto e = stream_build::read_run_record(reader)) out.push_back(std::move(*e));
        return out;
    }
    // The limit of 2^40 bytes is far above what these tests push, so it is the sorter's own budget
    // that forces spills and refusals.
    common::QueryMemoryPool pool_{std::uint64_t{1} << 40};
};

TEST(StreamBuildBudget, FollowsTheQueryMemoryLimit) {
    struct Case {
        std::uint64_t mb;
        BuildBudget budget;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // A limit of 0 means no limit. The buffer gets a quarter of the limit, at most 4 MiB: 1 MB
    // gives 262144 bytes, while 16 MB and 4096 MB both give 4194304. 2^44 MB would be 2^64 bytes,
    // so it is held at the maximum instead of wrapping to 0.
    for (const Case& c : {Case{0, {max, 4194304}}, Case{1, {1048576, 262144}}, Case{16, {16777216, 4194304}},
                          Case{4096, {4294967296ull, 4194304}}, Case{std::uint64_t{1} << 44, {max, 4194304}}}) {
        SCOPED_TRACE(c.mb);
        EXPECT_EQ(stream_build::build_budget(c.mb), c.budget);
    }
    // An entry costs 128 bytes plus twice the key length plus the path length: 128 + 20 + 3 = 151.
    EXPECT_EQ(stream_build::entry_cost(10, 3), 151u);
    // Twice this key length is 2^64, so the cost stays at the maximum. A wrapped cost would look
    // tiny and slip under any budget.
    EXPECT_EQ(stream_build::entry_cost(max / 2 + 1, 0), max);
}

TEST_F(StreamBuildSorterTest, AnEntryCostingTheWholeBudgetSpillsFirstAndOneByteMoreIsRefused) {
    IndexBuildSorter s = sorter(stream_build::build_budget(1));
    const std::uint64_t budget = s.buffer_budget();
    s.push("small", {"seg", 1});
    EXPECT_EQ(s.next_run_number(), 0u);
    const std::string key(100000, 'k');
    // Chosen so that the cost is exactly the buffer budget: with 262144 bytes, the path gets
    // 262144 - 128 - 200000 = 62016.
    const std::string path(budget - 128 - 2 * key.size(), 'p');
    s.push(key, {path, 2});
    EXPECT_EQ(s.next_run_number(), 1u);  // "small" went to 0.run first
    EXPECT_EQ(s.buffered_entries(), 1u);
    EXPECT_EQ(s.buffered_bytes(), budget);
    // The reservation is twice the cost of the buffered entries, so it can be above the buffer
    // budget.
    EXPECT_EQ(s.reservation().reserved_bytes(), 2 * budget);
    // One more path byte makes the entry cost more than even an empty buffer may hold, so no spill
    // could make room for it.
    EXPECT_EQ(error_message([&] { s.push(key, {path + "p", 3}); }, ErrorKind::ResourceBusy),
              "one unique index entry exceeds the index build memory budget");
    // The refusal comes before any spill, so the entry buffered earlier is still there.
    EXPECT_EQ(s.buffered_entries(), 1u);
}

// A new run enters at level 0. If that level is occupied, the two are merged and the result moves
// up one level, like a carry, so few runs are open at a time.
TEST_F(StreamBuildSorterTest, SpillsCarryLikeABinaryCounterAndTheFoldMergesUpwards) {
    IndexBuildSorter s = sorter(stream_build::build_budget(1));
    const fs::path dir = s.build_dir();
    // Equal keys in different runs: the merge keeps the earlier run's record first.
    const std::vector<std::vector<std::pair<std::string, std::uint64_t>>> spills = {
        {{"m", 0}, {"c", 1}}, {{"m", 2}, {"a", 3}}, {{"z", 4}, {"b", 5}}};
    for (const auto& spill : spills) {
        for (const auto& [key, row] : spill) s.push(key, {"seg", row});
        // The first spill writes 0.run. The second writes 1.run, which merges with it into 2.run
        // at level 1. The third writes 3.run at the free level 0, so the next number is 4.
        s.spill_run();
    }
    ASSERT_EQ(s.run_levels().size(), 2u);
    EXPECT_EQ(s.run_levels()[0], dir / "3.run");
    EXPECT_EQ(s.run_levels()[1], dir / "2.run");
    // The inputs of a merge are deleted once the merged run stands for them.
    EXPECT_FALSE(fs::exists(dir / "0.run"));
    EXPECT_FALSE(fs::exists(dir / "1.run"));
    EXPECT_EQ(s.next_run_number(), 4u);
    s.spill_run();  // nothing buffered: no run
    EXPECT_EQ(s.next_run_number(), 4u);

    // The fold goes from level 0 upwards and leaves a single run, here 3.run merged with 2.run
    // under the next free number.
    const std::optional<fs::path> run = s.fold_runs();
    EXPECT_EQ(run, dir / "4.run");
    EXPECT_FALSE(fs::exists(dir / "2.run"));
    EXPECT_FALSE(fs::exists(dir / "3.run"));
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const BuildEntry& e : read_run(manager_->files(), *run)) got.emplace_back(e.key, e.location.row);
    // 3.run is the first input of the fold, so its "b" and "z" come before 2.run's on ties (none here).
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"a", 3}, {"b", 5}, {"c", 1}, {"m", 0}, {"m", 2}, {"z", 4}}));
    // The first fold emptied the levels, so there is nothing left to hand out.
    EXPECT_FALSE(s.fold_runs());
}

// At the end of the block the sorter has both a run on disk and an entry in memory, so the
// directory and the reservation each have something to give back.
TEST_F(StreamBuildSorterTest, DestroyingTheSorterRemovesItsDirectoryAndReservation) {
    fs::path dir;
    {
        IndexBuildSorter s = sorter(stream_build::build_budget(1));
        dir = s.build_dir();
        s.push("a", {"seg", 1});
        s.spill_run();
        s.push("b", {"seg", 2});
        EXPECT_GT(pool_.used_bytes(), 0u);
        // Both objects are destroyed at the end of the block, so a moved-from sorter that still
        // held the directory or the reservation would release it a second time.
        IndexBuildSorter moved(std::move(s));  // the moved-from sorter owns nothing
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(pool_.used_bytes(), 0u);
}

TEST_F(StreamBuildSorterTest, RunFilesEndOnlyAtARecordBoundary) {
    // Builds a record byte by byte: key length in four bytes, key, path length in four bytes,
    // path, row in eight bytes. The low byte comes first on any host.
    auto record = [](std::string key, std::string path, std::uint64_t row) {
        std::vector<std::uint8_t> out;
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        u32(static_cast<std::uint32_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
        u32(static_cast<std::uint32_t>(path.size()));
        out.insert(out.end(), path.begin(), path.end());
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(row >> (8 * i)));
        return out;
    };
    // The record takes 4 + 3 + 4 + 3 + 8 = 22 bytes, and the torn cases cut it to 2 and 21.
    const std::vector<std::uint8_t> good = record("key", "seg", 7);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t records;
        std::optional<ErrorKind> error;
        std::string message;
    };
    // An end of file before the first byte of a record is a normal end, but inside a record it is
    // an Io error. The path has to be valid UTF-8: 0xff fails at index 1, after the "s", and an
    // encoded surrogate fails at its first byte.
    std::vector<Case> cases = {
        {"empty", {}, 0, std::nullopt, ""},
        {"one record", good, 1, std::nullopt, ""},
        {"torn length", {good.begin(), good.begin() + 2}, 0, ErrorKind::Io, "failed to fill whole buffer"},
        {"torn row", {good.begin(), good.end() - 1}, 0, ErrorKind::Io, "failed to fill whole buffer"},
        {"bad path", record("key", "s\xff", 1), 0, ErrorKind::Storage, "invalid utf-8 sequence of 1 bytes from index 1"},
        {"surrogate", record("key", "\xed\xa0\x80", 1), 0, ErrorKind::Storage,
         "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    // A record crossing the read buffer's end.
    std::vector<std::uint8_t> big = record(std::string(8190, 'k'), "seg", 1);
    // The first record takes 4 + 8190 + 4 + 3 + 8 = 8209 bytes, so this one starts well into the
    // file. Its path is one valid two-byte character, which the check has to accept.
    const std::vector<std::uint8_t> second = record("z", "\xc3\xa9", 2);
    big.insert(big.end(), second.begin(), second.end());
    cases.push_back({"across buffers", big, 2, std::nullopt, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir_ / "case.run";
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            // The data pointer of an empty vector may be null, so that case writes nothing and
            // leaves a file of zero length.
            if (!c.bytes.empty()) std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            // Closing flushes the bytes to the file, which has to happen before the reader below
            // opens it.
            std::fclose(f);
        }
        std::size_t n = 0;
        auto read_all = [&] {
            stream_build::RunReader reader(manager_->files(), path);
            // One entry is reused for all reads, so each read has to replace what the record
            // before it left.
            BuildEntry e;
            while (reader.read(e)) ++n;
        };
        if (c.error) {
            EXPECT_EQ(error_message(read_all, *c.error), c.message);
        } else {
            read_all();
            EXPECT_EQ(n, c.records);
        }
    }
}

TEST_F(StreamBuildSorterTest, ManySpillsBuildOneEntryPerKeyInKeyOrder) {
    IndexBuildSorter s = sorter(stream_build::build_budget(1));
    // A fixed seed gives the same rows on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::map<std::string, std::set<std::uint64_t>> want;
    for (std::uint64_t row = 0; row < 60000; ++row) {
        const std::string email = "e" + std::to_string(rng() % 20000);
        // 60000 rows share at most 20000 emails, about three rows to a key, so equal keys end up
        // in different runs and have to be reduced to one entry.
        want[email_key(email)].insert(row);
        const types::ScalarValue v[] = {types::ScalarValue::varchar(email)};
        stream_build::push_entry(s, v, {"seg", row});
    }
    // Merged runs take numbers too, so this counts spills and merges together.
    EXPECT_GT(s.next_run_number(), 20u);
    stream_build::build_unique_index(*manager_, "db", "t", "u", {"email"}, std::move(s));
    const StatePtr state = loaded();
    ASSERT_TRUE(state);
    const BaseFileReader& base = state->base();
    EXPECT_EQ(base.total(), want.size());
    std::string previous;
    std::uint64_t seen = 0;
    for (std::uint32_t b = 0; b < base.block_count(); ++b) {
        const KeyBlockPtr block = base.block(b);
        for (std::size_t i = 0; i < block->size(); ++i, ++seen) {
            const EncodedKey key = block->key(i);
            // The previous key is carried across blocks, so the strict comparison finds a repeated
            // or misplaced key at a block border as well.
            EXPECT_LT(previous, key);
            const auto it = want.find(key);
            ASSERT_NE(it, want.end());
            // Which of a key's rows is kept is left open; it only has to be one that was pushed
            // with that key.
            EXPECT_TRUE(it->second.contains(block->row(i)));
            previous = key;
        }
    }
    EXPECT_EQ(seen, want.size());
    EXPECT_TRUE(build_dirs().empty());
    EXPECT_EQ(pool_.used_bytes(), 0u);
}

TEST_F(StreamBuildTest, ARebuildReplacesAnInvalidIndexWithTheStoredRows) {
    // Two row groups count through as one segment: rows 0 to 2 hold u0 to u2 with u1 deleted, row
    // 3 has no email, and "dup@x" is row 4.
    write_index_segment(seg(1), {idx_rows(0, 3), {{3, std::nullopt}, {4, "dup@x"}}}, {1});
    write_index_segment(seg(2), {{{5, "dup@x"}, {6, "u6@x"}}});
    create({email_entry("old@x", {"", 0})}, 1);
    ASSERT_TRUE(manager_->append_index_entries("db", "t", "u",
                                               make_insert_entries(std::vector{email_entry("delta@x", {"", 1})})));
    { std::FILE* f = std::fopen(paths().progress().c_str(), "wb"); std::fclose(f); }
    // The index now has a delta, a progress file and a marker, so the rebuild has old files of
    // each kind to remove.
    manager_->mark_invalid("db", "t", "u");
    const std::uint64_t used = segments_->ctx().query_memory().used_bytes();

    rebuild({memtable_of({{7, "mem@x"}, {8, std::nullopt}, {9, "u0@x"}})});

    for (const fs::path& gone : {paths().delta(), paths().progress(), paths().marker()}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_TRUE(build_dirs().empty());
    EXPECT_EQ(segments_->ctx().query_memory().used_bytes(), used);
    const auto cached = manager_->cached_state("db", "t", "u");
    ASSERT_TRUE(cached);
    // The published state is what the files say.
    manager_ = std::make_unique<IndexManager>(dir_, segments_);
    // The state published in memory and one read from the files by a new manager go through the
    // same checks, so a difference between the two shows up.
    for (const StatePtr& s : {*cached, loaded()}) {
        ASSERT_TRUE(s);
        struct Case {
            std::string email;
            std::vector<RowLocation> at;
        };
        const std::string s1 = segment::path_text::of(seg(1)), s2 = segment::path_text::of(seg(2));
        for (const Case& c : std::vector<Case>{{"u0@x", {}},  // in a segment and a memtable: one of the two
                                               {"u1@x", {}},          // deleted
                                               {"u2@x", {{s1, 2}}},
                                               {"dup@x", {}},  // in two segments: one of the two
                                               {"u6@x", {{s2, 1}}},
                                               {"mem@x", {{"", 0}}},
                                               {"old@x", {}},
                                               {"delta@x", {}}}) {
            SCOPED_TRACE(c.email);
            // Asks the base directly, without the liveness check, so a deleted row that had been
            // written into it would be seen.
            const std::vector<RowLocation> at = s->base().lookup(email_key(c.email));
            if (c.email == "dup@x" || c.email == "u0@x") {
                EXPECT_EQ(at.size(), 1u);
            } else {
                EXPECT_EQ(at, c.at);
            }
        }
        // The five keys are u0, u2, dup, u6 and mem. Rows with a null email give no entry.
        EXPECT_EQ(s->base().total(), 5u);
        EXPECT_EQ(s->flush_epoch(), segments_->flush_epoch("db", "t"));
        // Coverage counts stored rows, not entries: segment 1 has 5 although one row is deleted
        // and one has no key. Rows from the memtable are not listed.
        EXPECT_EQ(s->segment_rows(), (UniqueIndexState::SegmentRows{{segment::path_text::of(seg(1)), 5},
                                                                      {segment::path_text::of(seg(2)), 2}}));
    }
}

TEST_F(StreamBuildTest, AnEmptyTableGivesAnEmptyBaseWithItsEpochAndCoverage) {
    rebuild();
    const StatePtr s = loaded();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->base().total(), 0u);
    EXPECT_EQ(s->flush_epoch(), segments_->flush_epoch("db", "t"));
    EXPECT_TRUE(s->segment_rows().empty());
    // The header names the key columns even when there is no entry to take them from.
    EXPECT_EQ(s->base().header().columns, std::vector<std::string>{"email"});
}

// The new keys are compared with the stored rows during the build, so a clash has to end it before
// the install.
TEST_F(StreamBuildTest, AStoredKeyAmongTheNewKeysFailsValidationAndPublishesNothing) {
    write_index_segment(seg(1), {idx_rows(4, 3)});
    const auto store = memtable::MemtableStore::create(1000, 60, 1000, 60);
    const std::uint64_t used = segments_->ctx().query_memory().used_bytes();
    KeySet new_keys;
    // The stored ids are 4, 5 and 6, so 9 is new and 5 clashes; the message has to name the 5.
    new_keys.insert(KeyTuple{types::ScalarValue::int64(9)});
    new_keys.insert(KeyTuple{types::ScalarValue::int64(5)});
    EXPECT_EQ(error_message([&] {
                  stream_build::build_for_key_validation(*manager_, *store, "db", "t", "uk_a", {"id"}, new_keys);
              },
              ErrorKind::Sql),
              "duplicate unique key 'uk_a' for table 't': (5)");
    EXPECT_FALSE(fs::exists(paths("uk_a").base()));
    EXPECT_FALSE(manager_->cached_state("db", "t", "uk_a"));
    EXPECT_TRUE(build_dirs().empty());
    EXPECT_EQ(segments_->ctx().query_memory().used_bytes(), used);

    new_keys.erase(KeyTuple{types::ScalarValue::int64(5)});
    stream_build::build_for_key_validation(*manager_, *store, "db", "t", "uk_a", {"id"}, new_keys);
    // The finished index holds the stored rows, so id 5 is found although it is no longer among
    // the new keys.
    EXPECT_EQ(manager_->contains_key("db", "t", "uk_a", std::vector{types::ScalarValue::int64(5)}), true);
}

// Each case makes the build fail at a different point, then checks that only the old, still
// invalid index is left and that the pool is back where it was.
TEST_F(StreamBuildTest, FailedBuildsLeaveTheOldFilesNoBuildDirectoryAndNoReservation) {
    write_index_segment(seg(1), {idx_rows(0, 1500)});
    create({email_entry("old@x", {"", 0})}, 1);
    manager_->mark_invalid("db", "t", "u");
    common::QueryMemoryPool& pool = segments_->ctx().query_memory();
    const std::uint64_t limit = stream_build::build_budget(segments_->ctx().settings().limits.query_memory_limit_mb).limit;
    // The first entry alone asks for twice its cost, and the message of the small pool case quotes
    // that amount.
    const std::uint64_t first_cost = stream_build::entry_cost(email_key("u0@x").size(), segment::path_text::of(seg(1)).size());

    struct Case {
        const char* what;
        std::function<void()> arrange;
        ErrorKind kind;
        std::string message;
    };
    // These live outside the cases because the lambdas fill them by reference and the effect has
    // to last through the rebuild; the loop resets them afterwards.
    std::optional<common::MemoryReservation> hog;
    std::shared_ptr<common::query_cancel::CancelToken> token;
    std::optional<common::query_cancel::ScopedCurrent> current;
    const std::vector<Case> cases = {
        {"small pool",
         [&] {
             hog.emplace("hog", std::numeric_limits<std::uint64_t>::max(), pool);
             // Leaves 100 bytes free. An entry costs at least 128 and reserves twice that, so the
             // very first one is refused.
             hog->try_resize(pool.limit_bytes() - pool.used_bytes() - 100);
         },
         ErrorKind::ResourceBusy,
         "index build exceeded the query memory budget (" + std::to_string(2 * first_cost) + " bytes, local limit " +
             std::to_string(limit) + " bytes)"},
        {"cancelled",
         [&] {
             token = common::query_cancel::CancelToken::create(0);
             // The token is cancelled before the build starts, so the build meets it at a check of
             // its own and passes on the given text.
             token->cancel("stop here");
             current.emplace(token);
         },
         ErrorKind::Sql, "stop here"},
        {"base file open",
         [&] {
             faults_->add({platform::FileOp::Open, EIO, "base.tmp"});
         },
         ErrorKind::Io, ""},
        {"build directory",
         [&] {
             faults_->add({platform::FileOp::Mkdir, ENOSPC, ".build-"});
         },
         ErrorKind::Io, DbError::io_errno(ENOSPC).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t used = pool.used_bytes();
        c.arrange();
        // Measured after the arrangement, since the hog's own reservation stays in the pool while
        // the build runs and must not be taken for a leak.
        const std::uint64_t arranged = pool.used_bytes();
        const std::string message = error_message([&] { rebuild(); }, c.kind);
        if (!c.message.empty()) {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
        EXPECT_TRUE(build_dirs().empty());
        EXPECT_EQ(pool.used_bytes(), arranged);
        EXPECT_TRUE(fs::exists(paths().marker()));
        EXPECT_FALSE(manager_->load_state("db", "t", "u"));
        hog.reset();
        current.reset();
        faults_->clear();
        EXPECT_EQ(pool.used_bytes(), used);
    }
    // The same manager can still rebuild after all these failures; u1499@x is the last of the 1500
    // rows, so the scan reached the end.
    rebuild();
    EXPECT_EQ(manager_->contains_key("db", "t", "u", std::vector{types::ScalarValue::varchar("u1499@x")}), true);
}

}  // namespace
}  // namespace korvel::storage::index

namespace korvel::storage::index {
namespace {

using namespace testing;

TEST_F(StreamBuildTest, TheStatementEntryPointsReadTheTablesLiveMemtables) {
    write_index_segment(seg(1), {idx_rows(0, 2)});
    const auto store = memtable::MemtableStore::create(1000, 60, 1000, 60);
    const auto m = store->get_or_create("db", "t", "", stream_build_rows({}).schema().columns, 0);
    m->append(segments_->ctx(), stream_build_rows({{10, "mem@x"}}));
    const auto other = store->get_or_create("db", "other", "", stream_build_rows({}).schema().columns, 0);
    other->append(segments_->ctx(), stream_build_rows({{11, "elsewhere@x"}}));
    using Build = void (*)(IndexManager&, const memtable::MemtableStore&, std::string_view, std::string_view,
                           std::string_view, const std::vector<std::string>&);
    // Both entry points have the same signature, so a plain function pointer lets one loop check
    // them, each building an index under its own name.
    for (const auto& [name, build] : {std::pair<const char*, Build>{"rebuild", stream_build::build_for_rebuild_statement},
                                      {"replace", stream_build::build_for_replace_bootstrap}}) {
        SCOPED_TRACE(name);
        build(*manager_, *store, "db", "t", name, {"email"});
        const auto s = manager_->load_state("db", "t", name);
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->base().lookup(email_key("mem@x")), (std::vector<RowLocation>{{"", 0}}));
        EXPECT_TRUE(taken(*s, "u1@x"));
        // The store also holds a memtable of another table, whose rows must stay out of this
        // index.
        EXPECT_FALSE(taken(*s, "elsewhere@x"));
        EXPECT_EQ((*s)->base().total(), 3u);
    }
}

TEST_F(StreamBuildTest, AFailedDirectorySyncOfTheInstallMarksTheIndexInvalid) {
    write_index_segment(seg(1), {idx_rows(0, 3)});
    // The install syncs the index directory after the rename and again before the marker goes.
    for (const std::string_view armed_at : {stream_build::kBuildBaseSynced, stream_build::kBuildProgressRemoved}) {
        SCOPED_TRACE(armed_at);
        // Starts each round from a usable index, which also repairs the one the round before left
        // invalid.
        rebuild();
        ASSERT_FALSE(fs::exists(paths().marker()));
        ASSERT_TRUE(manager_->cached_state("db", "t", "u"));
        const std::uint64_t injected = faults_->injected();
        faults_->on_crash_point([&](std::string_view step) {
            // The fault is added only when the step is reached, so directory syncs earlier in the
            // same rebuild still succeed.
            if (step == armed_at) faults_->add({platform::FileOp::SyncDir, EIO});
        });
        EXPECT_EQ(error_message([&] { rebuild(); }, ErrorKind::Io), "Input/output error");
        // The hook would arm the fault again in the next rebuild if it stayed in place.
        faults_->on_crash_point({});
        EXPECT_EQ(faults_->injected() - injected, 1u);
        faults_->clear();
        // New files may already be in place when the sync fails, so the marker has to be there to
        // keep the index from being loaded.
        EXPECT_TRUE(fs::exists(paths().marker()));
        EXPECT_FALSE(manager_->cached_state("db", "t", "u"));
        EXPECT_FALSE(manager_->load_state("db", "t", "u"));
        EXPECT_TRUE(build_dirs().empty());
    }
    rebuild();
    EXPECT_EQ(manager_->contains_key("db", "t", "u", std::vector{types::ScalarValue::varchar("u2@x")}), true);
}

}  // namespace
}  // namespace korvel::storage::index
