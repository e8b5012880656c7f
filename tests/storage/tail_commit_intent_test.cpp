// Commit intents left by a COMMIT over several memtables, as the next start resolves them: a transaction all
// of whose rows are durable stays, one with a leg short of its rows loses every file of its other legs, an
// anchor's guards go only when the transaction stands, and an intent that does not decode touches nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/durable_tail/commit_intent.h"
#include "storage/durable_tail/statement_guard.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail::testing {
namespace {

using commit_intent::CommitLeg;
using commit_intent::PendingCommit;

class TailCommitIntent : public TailTable {
  protected:
    fs::path data_dir() const { return root_ / "data"; }

    // The intent files of the data directory.
    std::vector<std::string> intents() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(data_dir())) {
            if (e.path().filename().string().starts_with(".korvel-commit")) out.push_back(e.path().filename().string());
        }
        return out;
    }

    // Leaves the intent on disk as a COMMIT killed before its end would.
    void leave_intent(const std::vector<CommitLeg>& legs) {
        PendingCommit intent = PendingCommit::write(ctx(), data_dir(), legs);
        ASSERT_TRUE(intent.active());
        const fs::path kept = root_ / "kept";
        fs::create_directories(kept);
        for (const std::string& n : intents()) fs::copy_file(data_dir() / n, kept / n);
        intent.finish();
        EXPECT_TRUE(intents().empty());
        for (const auto& e : fs::directory_iterator(kept)) fs::rename(e.path(), data_dir() / e.path().filename());
    }
};

TEST_F(TailCommitIntent, AStartKeepsTheTransactionOnlyWhenEveryLegHoldsItsRows) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::int64_t>> b_frames;  // none: no tail of the second leg
        bool stands;
    };
    const std::vector<Case> cases = {
        {"both legs durable", {{10, 11}}, true},
        {"second leg never written", {}, false},
        {"second leg short of its rows", {{10}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tails_);
        write_tail(mid(1), 5, {{1, 2, 3}});
        sidecar::write_statement_guard(ctx(), tails_, mid(1), 6, std::vector<GuardLeg>{{mid(1), "", 3}});
        write(name(mid(1), 6, "del"), sealed({}));
        if (!c.b_frames.empty()) write_tail(mid(2), 7, c.b_frames);
        ASSERT_NO_FATAL_FAILURE(leave_intent({{"db", "t", mid(1), 3}, {"db", "t", mid(2), 2}}));

        commit_intent::resolve_at_start(ctx(), data_dir());
        EXPECT_TRUE(intents().empty());
        const std::vector<std::string> files = listing();
        const auto has = [&](const MemtableId& id) {
            return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.starts_with(id_hex(id)); });
        };
        EXPECT_EQ(has(mid(1)), c.stands);
        EXPECT_EQ(has(mid(2)), c.stands && !c.b_frames.empty());
        // Judged once: a second start changes nothing.
        commit_intent::resolve_at_start(ctx(), data_dir());
        EXPECT_EQ(listing(), files);
    }
}

TEST_F(TailCommitIntent, AnAnchorsGuardGoesOnlyWhenTheTransactionStands) {
    const MemtableId anchor = mid(9);
    for (const bool stands : {true, false}) {
        SCOPED_TRACE(stands ? "stands" : "never was");
        fs::remove_all(tails_);
        write_tail(mid(1), 5, stands ? std::vector<std::vector<std::int64_t>>{{1, 2}} : std::vector<std::vector<std::int64_t>>{});
        write_tail(mid(3), 6, {{7, 8, 9}});
        sidecar::write_statement_guard(ctx(), tails_, mid(3), 8, std::vector<GuardLeg>{{anchor, "", 1}});
        write(name(mid(3), 8, "del"), sealed({}));
        ASSERT_NO_FATAL_FAILURE(leave_intent({{"db", "t", mid(1), 2}, {"other", "u", anchor, 0}, {"db", "t", anchor, 0}}));

        commit_intent::resolve_at_start(ctx(), data_dir());
        EXPECT_TRUE(intents().empty());
        const std::vector<std::string> files = listing();
        const bool guard = std::find(files.begin(), files.end(), file_base(mid(3), 8) + ".guard") != files.end();
        // Standing, the sidecar is unguarded and applies; otherwise its guard names an id no file has.
        EXPECT_EQ(guard, !stands);
        EXPECT_NE(std::find(files.begin(), files.end(), file_base(mid(3), 8) + ".del"), files.end());
    }
}

TEST_F(TailCommitIntent, AnIntentThatDoesNotDecodeIsSetAsideAndItsLegsAreLeftAlone) {
    write_tail(mid(1), 5, {{1}});
    write(data_dir() / ".korvel-commit.12", sealed({'X', 'X', 'X', 'X', 0, 0, 0, 0}));
    write(data_dir() / ".korvel-commit.13.tmp", {1, 2, 3});
    const std::vector<std::string> before = listing();
    commit_intent::resolve_at_start(ctx(), data_dir());
    EXPECT_EQ(intents(), std::vector<std::string>{".korvel-commit.12.corrupt"});
    EXPECT_EQ(listing(), before);
}

TEST_F(TailCommitIntent, AnIntentHoldsItsMemtableLegsUntilItIsFinished) {
    {
        PendingCommit one = PendingCommit::write(ctx(), data_dir(), {{"db", "t", mid(1), 3}});
        EXPECT_FALSE(one.active());
        EXPECT_FALSE(commit_intent::is_held(mid(1)));
        EXPECT_TRUE(intents().empty());
    }
    PendingCommit two = PendingCommit::write(ctx(), data_dir(), {{"db", "t", mid(1), 3}, {"db", "u", mid(2), 1}});
    EXPECT_TRUE(commit_intent::is_held(mid(1)));
    EXPECT_TRUE(commit_intent::is_held(mid(2)));
    EXPECT_EQ(intents().size(), 1u);
    {
        // An anchor alone is written too; it holds nothing.
        PendingCommit anchored = PendingCommit::write(ctx(), data_dir(), {{"db", "t", mid(9), 0}});
        EXPECT_TRUE(anchored.active());
        EXPECT_FALSE(commit_intent::is_held(mid(9)));
        EXPECT_EQ(intents().size(), 2u);
        // Its deletes not settled, it is replaced by the anchors alone.
        anchored.settle(false);
        EXPECT_EQ(intents().size(), 2u);
    }
    two.finish();
    EXPECT_FALSE(commit_intent::is_held(mid(1)));
    EXPECT_FALSE(commit_intent::is_held(mid(2)));
    EXPECT_EQ(intents().size(), 1u);
}

}  // namespace
}  // namespace korvel::storage::durable_tail::testing
