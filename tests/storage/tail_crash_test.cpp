// Crash safety of the durable tail: a child process writes a sidecar, judges a guard, consolidates sidecars
// or cleans up after a flush and is killed at a named step; the parent then recovers the table as start-up
// does and checks that every memtable holds its rows from before or after, never both, never neither.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/statement_guard.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

// A child half's act over a context whose file layer kills it at a step, and the table directory.
using TailAct = void (*)(const segment::StorageContext& cx, const fs::path& table, const korvel::test::ChildArgs& rest);

// The common part of the child halves: args are the step, the table directory, then the act's own. Ends
// with 2 when the act throws, 0 when it returns.
int tail_child(const korvel::test::ChildArgs& args, TailAct act) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->kill_at(args.at(0));
    segment::StorageContextPtr child = make_context(false, faults);
    try {
        act(*child, args.at(1), korvel::test::ChildArgs(args.begin() + 2, args.end()));
    } catch (...) {
        return 2;
    }
    return 0;
}

// rest: how many rows the other leg's tail must hold for the deletion to count.
KORVEL_TEST_CHILD(tail_sidecar_write) {
    return tail_child(args, [](const segment::StorageContext& cx, const fs::path& table, const korvel::test::ChildArgs& rest) {
        const std::vector<GuardLeg> legs = {{mid(2), "p", std::stoull(rest.at(0))}};
        sidecar::write_delete_sidecar(cx, table, mid(1), std::vector<std::uint32_t>{0, 4}, legs);
    });
}

KORVEL_TEST_CHILD(tail_recover) {
    return tail_child(args, [](const segment::StorageContext& cx, const fs::path& table, const korvel::test::ChildArgs&) {
        recovery::recover_table_tails(cx, table, id_columns());
    });
}

// rest: the flush intents of memtables 1 and 2.
KORVEL_TEST_CHILD(tail_flush_cleanup) {
    return tail_child(args, [](const segment::StorageContext& cx, const fs::path& table, const korvel::test::ChildArgs& rest) {
        generations::remove_flushed_generations(cx, table, {{rest.at(0), mid(1)}, {rest.at(1), mid(2)}});
    });
}

// True when the child half `name` reached `step` and died there.
bool killed_at(std::string_view name, const std::string& step, const fs::path& table, korvel::test::ChildArgs rest = {}) {
    korvel::test::ChildArgs args{step, table.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    const pid_t pid = korvel::test::spawn_child(name, args);
    if (pid < 0) return false;
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class TailCrash : public TailTable {
  protected:
    // Start-up: the rows each memtable recovers with, by memtable.
    std::map<MemtableId, std::vector<std::int64_t>> start_up() const {
        std::map<MemtableId, std::vector<std::int64_t>> out;
        for (const LiveTailRecord& r : recovery::recover_table_tails(ctx(), table_, id_columns())) {
            auto spilled = memtable::read_spilled_tail(ctx(), table_, r.memtable_id, id_columns());
            EXPECT_TRUE(spilled);
            if (spilled) out[r.memtable_id] = ids_of(spilled->second);
        }
        // A second start finds the same memtables: recovery finished what the crash left.
        std::set<MemtableId> again;
        for (const LiveTailRecord& r : recovery::recover_table_tails(ctx(), table_, id_columns())) {
            again.insert(r.memtable_id);
        }
        std::set<MemtableId> first;
        for (const auto& [id, rows] : out) first.insert(id);
        EXPECT_EQ(again, first);
        return out;
    }
    bool guards_left() const {
        for (const std::string& f : listing()) {
            if (f.ends_with(".guard")) return true;
        }
        return false;
    }
    void reset() const {
        fs::remove_all(tails_);
        for (const auto& e : fs::directory_iterator(table_)) fs::remove_all(e.path());
    }
};

TEST_F(TailCrash, SidecarWriteLeavesTheRowsBeforeOrAfter) {
    struct Case {
        std::string step;
        std::uint64_t required;  // of the other leg, whose tail holds 3 rows
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"tail.sidecar.after_guard", 3, false},
        {"tail.sidecar.before_rename", 3, false},
        {"tail.sidecar.after_rename", 3, true},
        {"tail.sidecar.after_rename", 4, false},  // the statement's other rows never became durable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + " required " + std::to_string(c.required));
        reset();
        write_tail(mid(1), 10, {range(0, 5)});
        write_tail(mid(2), 11, {range(100, 103)});
        ASSERT_TRUE(killed_at("tail_sidecar_write", c.step, table_, {std::to_string(c.required)}));
        const auto rows = start_up();
        EXPECT_EQ(rows.at(mid(1)), c.deleted ? range(1, 4) : range(0, 5));
        EXPECT_EQ(rows.at(mid(2)), range(100, 103));
        EXPECT_FALSE(guards_left());
    }
}

TEST_F(TailCrash, VerdictCrashNeverAppliesARolledBackDeletion) {
    write_tail(mid(1), 10, {range(0, 5)});
    const std::uint64_t unique = api::next_unique();
    sidecar::write_statement_guard(ctx(), tails_, mid(1), unique, std::vector<GuardLeg>{{mid(2), "p", 1}});
    write(name(mid(1), unique, "del"), format::encode_delete_sidecar(std::vector<std::uint32_t>{0}));
    ASSERT_TRUE(killed_at("tail_recover", "tail.guard.after_sidecar_removed", table_));
    EXPECT_EQ(start_up().at(mid(1)), range(0, 5));
    EXPECT_FALSE(guards_left());
}

TEST_F(TailCrash, ConsolidationAppliesEachSidecarExactlyOnce) {
    for (const std::string& step : std::vector<std::string>{"tail.consolidate.before_rewrite", "tail.rewrite.before_rename",
                                   "tail.rewrite.after_rename", "tail.retire.after_remove",
                                   "tail.consolidate.after_rewrite"}) {
        SCOPED_TRACE(step);
        reset();
        write_tail(mid(1), 10, {range(10, 13), range(13, 15)});
        write(name(mid(1), 11, "del"), format::encode_delete_sidecar(std::vector<std::uint32_t>{0}));
        write(name(mid(1), 12, "del"), format::encode_delete_sidecar(std::vector<std::uint32_t>{0}));
        ASSERT_TRUE(killed_at("tail_recover", step, table_));
        EXPECT_EQ(start_up().at(mid(1)), range(12, 15));
    }
}

TEST_F(TailCrash, FlushCleanupNeverReplaysRowsThatAreInTheSegment) {
    for (const std::string& step : std::vector<std::string>{"tail.flush_cleanup.after_remove", "tail.flush_cleanup.after_sync",
                                   "tail.flush_cleanup.after_intent", "tail.flushed.after_retire"}) {
        SCOPED_TRACE(step);
        reset();
        write_tail(mid(1), 10, {range(0, 3)});
        write_tail(mid(2), 11, {range(3, 5)});
        write_tail(mid(3), 12, {range(50, 52)});  // not in the flush
        std::vector<FlushIntent> intents = {flush_intent::write(ctx(), table_, mid(1), "seg.dat", 3),
                                            flush_intent::write(ctx(), table_, mid(2), "seg.dat", 5)};
        write_segment("seg.dat", 5);
        const bool in_recovery = step == "tail.flushed.after_retire";
        ASSERT_TRUE(in_recovery ? killed_at("tail_recover", step, table_)
                                : killed_at("tail_flush_cleanup", step, table_,
                                            {intents[0].path.string(), intents[1].path.string()}));
        const auto rows = start_up();
        EXPECT_FALSE(rows.contains(mid(1)));
        EXPECT_FALSE(rows.contains(mid(2)));
        EXPECT_EQ(rows.at(mid(3)), range(50, 52));
    }
}

TEST_F(TailCrash, FlushThatNeverWroteItsSegmentKeepsTheTails) {
    write_tail(mid(1), 10, {range(0, 3)});
    flush_intent::write(ctx(), table_, mid(1), "seg.dat", 3);
    write_segment("seg.dat", 2);  // the segment as it stood before the flush's rows
    EXPECT_EQ(start_up().at(mid(1)), range(0, 3));
}

}  // namespace
}  // namespace korvel::storage::durable_tail
