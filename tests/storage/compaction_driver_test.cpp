// The compaction driver: partition selection by name, skipped tables, the cluster key, and partitions
// committed one at a time.

#include <functional>
#include <new>

#include <gtest/gtest.h>

#include "compaction_test_util.h"
#include "storage/compaction/compactor.h"
#include "storage/segment_manager/services.h"

namespace korvel::storage::compaction::testing {
namespace {

class CompactionDriverPin : public segment_manager::TxnMutations {
  public:
    // Every table counts as pinned, whatever its name, so a compaction has to skip it.
    bool is_table_pinned(std::string_view, std::string_view) const override { return true; }
};

class CompactionDriverTest : public CompactionTableTest {
  protected:
    // Two under-full segments per key, so each partition has something to rewrite.
    void partitions(const std::vector<std::string>& keys) {
        // Ids run on across partitions so that a lost or doubled row shows: for the keys b and a,
        // b gets 0 to 19 and a gets 20 to 39.
        std::int64_t id = 0;
        for (const auto& k : keys) {
            for (int s = 1; s <= 2; ++s, id += 10) put("p" + k + "_000" + std::to_string(s) + ".dat", {compaction_seq(id, id + 10)});
        }
    }

  public:
    // A manager over the same directory whose context says an open transaction pins every table.
    void pin_table() {
        // Can be called after the segments are written, since the new manager works on the same
        // directory. The context is rebuilt as well, because the old one is tied to the replaced
        // manager.
        manager_ = segment_manager::testing::make_manager(data_, {.txns = std::make_shared<CompactionDriverPin>()});
        ctx_ = std::make_unique<CompactionContext>(data_, manager_);
    }
};

TEST_F(CompactionDriverTest, RequestedPartitionIsMatchedByTrimmedTextOrWithoutItsLetter) {
    // p2024 also yields 2024, while px and a bare p yield only themselves, so a key that really
    // starts with p is not cut short.
    EXPECT_EQ(compactor::partition_selector("p2024"), (std::vector<std::string>{"p2024", "2024"}));
    // The leading bytes are an em space, so trimming covers more than ASCII blanks.
    EXPECT_EQ(compactor::partition_selector("\xe2\x80\x83 7 \t"), (std::vector<std::string>{"7"}));
    EXPECT_EQ(compactor::partition_selector("px"), (std::vector<std::string>{"px"}));
    EXPECT_EQ(compactor::partition_selector("p"), (std::vector<std::string>{"p"}));
    struct Case {
        const char* requested;
        std::string compacted;  // the key whose files were rewritten
    };
    // P7 shows that the letter may be upper case, and px that a key may itself begin with p.
    for (const Case& c : {Case{"P7", "7"}, Case{" 7 ", "7"}, Case{"px", "px"}}) {
        SCOPED_TRACE(c.requested);
        TearDown();
        SetUp();
        partitions({"7", "px"});
        CompactionStats s = compactor::optimize_partition(*ctx_, "d", "t", compaction_meta({}, true), c.requested);
        EXPECT_EQ(s.segments_written, 1u);
        EXPECT_EQ(s.segments_read, 2u);
        // The output takes the next number after the two inputs. For the key px the name is
        // ppx_0003.dat, as the file prefix p comes before the key.
        EXPECT_TRUE(fs::exists(dir_ / ("p" + c.compacted + "_0003.dat")));
        EXPECT_EQ(ctx_->take_stats(), s);
    }
}

TEST_F(CompactionDriverTest, ReportsUnknownPartitionsColumnsAndUnpartitionedTables) {
    partitions({"a", "b"});
    // An unpartitioned segment beside the partitions must not appear in the list of available
    // ones.
    put("seg_00001.dat", {{1}});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"partition missing", [&] { compactor::optimize_partition(*ctx_, "d", "t", compaction_meta({}, true), "c"); },
         "partition 'c' not found for table 'd.t'; available partitions: a, b"},
        {"cluster key missing", [&] { compactor::optimize_table(*ctx_, "d", "t", compaction_meta({"x"}), true, false); },
         "cluster key column 'x' not found"},
        {"not partitioned", [&] { compactor::optimize_partition(*ctx_, "d", "t", compaction_meta(), "a"); },
         "table 'd.t' is not partitioned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // FAIL returns from the test, so a call that does not throw also ends the remaining
            // cases.
            FAIL();
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(CompactionDriverTest, SkippedTablesGiveZeroStatistics) {
    struct Case {
        const char* name;
        std::function<void(CompactionDriverTest&)> setup;
        // An empty text means that no event is looked for in this case.
        std::string event;
    };
    const std::vector<Case> cases = {
        {"no directory", [](CompactionDriverTest& t) { fs::remove_all(t.dir_); }, "table directory does not exist, skipping"},
        {"no sealed segment", [](CompactionDriverTest&) {}, ""},
        {"pinned by a transaction",
         [](CompactionDriverTest& t) {
             t.put("seg_00001.dat", {{1}});
             t.put("seg_00002.dat", {{2}});
             t.pin_table();
         },
         "table pinned by an open transaction, skipping compaction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Runs before the capture starts, so events from preparing the case are not counted.
        c.setup(*this);
        common::log::ScopedCapture cap;
        EXPECT_EQ(compactor::optimize_table(*ctx_, "d", "t", compaction_meta(), true, true), CompactionStats{});
        const auto events = cap.sink().events();
        if (!c.event.empty()) {
            EXPECT_EQ(compaction_events(events, c.event).size(), 1u);
        }
        // A skipped table must not look optimized: neither the start nor the completion events may
        // appear.
        for (const char* m : {"starting table optimization", "table optimization partition workers completed",
                              "optimization completed"}) {
            EXPECT_TRUE(compaction_events(events, m).empty()) << m;
        }
    }
}

TEST_F(CompactionDriverTest, CompactsEveryPartitionInKeyOrder) {
    // The keys are given as b, a so that the order checked below cannot come from the order of
    // creation.
    partitions({"b", "a"});
    put("seg_00001.dat", {{100}});
    put("seg_00002.dat", {{101}});
    common::log::ScopedCapture cap;
    CompactionStats s = compactor::optimize_table(*ctx_, "d", "t", compaction_meta({"id"}), true, true);
    // Two inputs for each of three partitions make 6 read and 3 written; the rows are 4 * 10 plus
    // the 2 unpartitioned ones.
    EXPECT_EQ(s, (CompactionStats{6, 3, 42, 0, 0}));
    std::vector<std::string> order;
    for (const auto& e : compaction_events(cap.sink().events(), "compact partition completed")) {
        order.push_back(segment_manager::testing::field(e, "partition_key"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"<unpartitioned>", "a", "b"}));
    auto done = compaction_events(cap.sink().events(), "table optimization partition workers completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(segment_manager::testing::field(done[0], "partitions"), "3");
    EXPECT_EQ(ids().size(), 42u);
}

TEST_F(CompactionDriverTest, ErrorInTheThirdPartitionLeavesTheFirstTwoCommitted) {
    partitions({"a", "b"});
    // id is INT32 here but INT64 in the table, so the rewrite of partition c fails. That partition
    // comes last in key order, after a and b.
    const std::vector<ColumnDef> narrow = {ColumnDef::make("id", DataType::Int32), ColumnDef::make("ts", DataType::Timestamp),
                                           ColumnDef::make("name", DataType::VarChar)};
    write_compaction_segment(*manager_, dir_ / "pc_0001.dat", {{1, 2}}, narrow);
    write_compaction_segment(*manager_, dir_ / "pc_0002.dat", {{3}}, narrow);
    try {
        compactor::optimize_table(*ctx_, "d", "t", compaction_meta(), false, true);
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "column type mismatch while compacting: dst=INT64 src=INT32");
    }
    // The two commits before the error stay counted in the context although `optimize_table`
    // threw.
    EXPECT_EQ(ctx_->take_stats().segments_written, 2u);
    EXPECT_TRUE(fs::exists(dir_ / "pa_0003.dat"));
    EXPECT_TRUE(fs::exists(dir_ / "pb_0003.dat"));
    EXPECT_TRUE(fs::exists(dir_ / "pc_0001.dat"));
    EXPECT_TRUE(compaction_leftovers(dir_).empty());
}

// A rewrite that an internal fault or an allocation failure ends leaves no temporary output beside the
// inputs, which still hold every row.
TEST_F(CompactionDriverTest, ARewriteEndedByAnyFailureLeavesNoTemporaryOutput) {
    const std::pair<const char*, std::function<void()>> failures[] = {
        {"internal fault", [] { throw InternalFault("injected into a compaction write"); }},
        {"allocation failure", [] { throw std::bad_alloc(); }},
    };
    for (const auto& [name, fail] : failures) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto faults = std::make_shared<platform::FaultInjector>();
        // The manager is rebuilt for each case because the injector is handed over when it is
        // made.
        manager_ = segment_manager::testing::make_manager(data_, {.faults = faults});
        ctx_ = std::make_unique<CompactionContext>(data_, manager_);
        put("seg_00001.dat", {{1, 2}});
        put("seg_00002.dat", {{3}});
        bool failed = false;
        faults->on_call([&](platform::FileOp op, const fs::path& p) {
            // Only the first sync of a compaction temporary file fails; `failed` lets later syncs
            // go through. It is set before `fail` is called, because that call throws and nothing
            // after it would run.
            if (op == platform::FileOp::Sync && !failed && p.filename().string().find("compact_tmp") != std::string::npos) {
                failed = true;
                fail();
            }
        });
        common::log::ScopedCapture quiet;
        // bad_alloc is not a DbError, so the exception type is left open.
        EXPECT_ANY_THROW(compactor::optimize_table(*ctx_, "d", "t", compaction_meta({"id"}), true, true));
        // The hook refers to `failed`, which ends with this iteration, so it is removed first.
        faults->on_call(nullptr);
        // Without this check the test could pass on an exception from elsewhere.
        EXPECT_TRUE(failed);
        EXPECT_TRUE(compaction_leftovers(dir_).empty());
        EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3}));
    }
}

}  // namespace
}  // namespace korvel::storage::compaction::testing
