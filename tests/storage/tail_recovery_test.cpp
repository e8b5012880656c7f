// Start-up recovery of a table's tails: leftovers, torn and corrupt tails, consumed memtables, sidecar
// consolidation, quarantine, the cut of torn frames, and reading a spilled memtable back.

#include <cstring>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/statement_guard.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

class Recovery : public TailTable {
  protected:
    std::vector<LiveTailRecord> recover(std::span<const ColumnDef> columns) const {
        return recovery::recover_table_tails(ctx(), table_, columns);
    }
    std::vector<LiveTailRecord> recover() const { return recover(id_columns()); }
    fs::path del(const MemtableId& id, std::uint64_t unique, std::vector<std::uint32_t> rows) const {
        fs::path p = name(id, unique, "del");
        write(p, format::encode_delete_sidecar(rows));
        return p;
    }
    std::vector<std::int64_t> spilled(const MemtableId& id) const {
        auto r = memtable::read_spilled_tail(ctx(), table_, id, id_columns());
        return r ? ids_of(r->second) : std::vector<std::int64_t>{-999};
    }
};

TEST_F(Recovery, MissingOrLeftoverOnlyDirectoryRecoversToNothing) {
    EXPECT_TRUE(recover().empty());
    write(tails_ / ("." + file_base(mid(1), 5) + ".del.tmp"), {1});
    EXPECT_TRUE(recover().empty());
    EXPECT_FALSE(fs::exists(tails_));
}

TEST_F(Recovery, TailsWithoutACompleteHeaderAreDiscardedForAnOlderOne) {
    const fs::path older = write_tail(mid(1), 10, {{1, 2}}, "p");
    const std::vector<Bytes> torn = {Bytes{'V', 'O', 'L', 'T', 1},
                                     Bytes{'V', 'O', 'L', 'T', 10, 0, 0, 0, 'a', 'b', 'c', 'd'},
                                     Bytes{'N', 'O', 'P', 'E', 0, 0, 0, 0, 1, 2, 3}};
    for (std::size_t i = 0; i < torn.size(); ++i) write(name(mid(1), 20 + i, "tail"), torn[i]);
    common::log::ScopedCapture capture;
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tail_path, older);
    EXPECT_EQ(r[0].partition_key, "p");
    EXPECT_EQ(r[0].durable_rows, 2u);
    EXPECT_EQ(listing(), std::vector<std::string>{older.filename().string()});
    std::vector<std::string> sizes;
    for (const auto& e : capture.sink().events()) {
        if (e.message == kTornTailWarning) sizes.push_back(e.fields[1].value);
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"11", "12", "5"}));
}

TEST_F(Recovery, TailsAreCountedNotDecodedAndTornFramesCut) {
    const fs::path empty = write_tail(mid(1), 10, {}, "a");
    const fs::path torn = write_tail(mid(2), 11, {{1, 2}, {3, 4, 5}}, "b");
    Bytes b = read(torn);
    const std::size_t whole = b.size();
    b.resize(whole - 1);
    write(torn, b);
    std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 2u);
    std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x.memtable_id < y.memtable_id; });
    EXPECT_EQ(r[0].durable_rows, 0u);
    EXPECT_EQ(r[1].durable_rows, 2u);
    EXPECT_EQ(read(torn).size(), tail_bytes({{1, 2}}, "b").size());
    EXPECT_EQ(spilled(mid(2)), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(Recovery, CorruptTailsStopTheStart) {
    struct Case {
        std::string name;
        bool sidecar;
        bool header_only;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"bad second frame", false, false, "unsupported or corrupt durable tail version"},
        {"bad second frame with a sidecar", true, false, "durable tail log frame checksum mismatch"},
        {"header only with a sidecar", true, true, "durable tail log contains no complete frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tails_);
        Bytes b = c.header_only ? tail_bytes({}) : tail_bytes({{1}, {2}, {3}});
        if (!c.header_only) {
            std::uint64_t first = 0;
            std::memcpy(&first, b.data() + format::kTailHeaderFixed, 8);
            b[format::kTailHeaderFixed + first + format::kFrameOverhead + format::kFrameHeaderSize] ^= 1;
        }
        write(name(mid(1), 10, "tail"), b);
        if (c.sidecar) del(mid(1), 11, {0});
        EXPECT_EQ(error_text([&] { recover(); }), "storage error: " + c.error);
    }
}

TEST_F(Recovery, SidecarsAreFoldedIntoOneNewTailNumberedAboveThem) {
    write_tail(mid(1), 10, {{10, 11, 12}, {13, 14}}, "p");
    del(mid(1), 11, {0, 1});
    del(mid(1), 12, {0});  // the row that was third
    write(name(mid(1), 13, "upd"),
          format::encode_update_sidecar(std::vector<SidecarCell>{{0, ScalarValue::int64(-1)}}, std::vector<std::uint32_t>{1}));
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durable_rows, 2u);
    EXPECT_EQ(r[0].partition_key, "p");
    EXPECT_EQ(generations::parse_file_entry(r[0].tail_path)->unique, 14u);
    EXPECT_EQ(listing(), std::vector<std::string>{r[0].tail_path.filename().string()});
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{13, -1}));
}

TEST_F(Recovery, ConsumedMemtablesYieldNoRecord) {
    write_tail(mid(1), 10, {{1}});
    const fs::path clear = name(mid(1), 11, "clear");
    write(clear, {'L', 'I', 'A', 'T'});
    write_segment("seg.dat", 4);
    write_tail(mid(2), 20, {{1, 2}});
    del(mid(2), 21, {0});
    write(name(mid(2), 22, "flush"), flush_intent::encode("seg.dat", 4));
    EXPECT_TRUE(recover().empty());
    EXPECT_EQ(listing(), (std::vector<std::string>{name(mid(1), 10, "tail").filename().string(), clear.filename().string(),
                                                   name(mid(2), 21, "del").filename().string()}));
}

TEST_F(Recovery, UnsatisfiedIntentIsDroppedAndTheTailReplays) {
    const fs::path tail = write_tail(mid(1), 10, {{1, 2}});
    write_segment("seg.dat", 1);
    write(name(mid(1), 11, "flush"), flush_intent::encode("seg.dat", 2));
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tail_path, tail);
    EXPECT_EQ(listing(), std::vector<std::string>{tail.filename().string()});
}

TEST_F(Recovery, TailOfAnOlderColumnLayoutIsQuarantinedOnlyWhenItMustBeDecoded) {
    const std::vector<ColumnDef> two = {ColumnDef::make("id", DataType::Int64), ColumnDef::make("v", DataType::Int64)};
    write_tail(mid(1), 10, {{1, 2}});
    common::log::ScopedCapture capture;
    EXPECT_EQ(recover(two).size(), 1u);  // counted only
    del(mid(1), 11, {0});
    const std::vector<std::string> before = listing();
    EXPECT_TRUE(recover(two).empty());
    EXPECT_EQ(listing(), before);
    bool quarantined = false;
    for (const auto& e : capture.sink().events()) {
        quarantined = quarantined || (e.level == common::log::Level::Error &&
                                      e.fields[1].value.find("column count mismatch") != std::string::npos);
    }
    EXPECT_TRUE(quarantined);
}

TEST_F(Recovery, LaterFilesAreNumberedAboveEverythingFound) {
    const std::uint64_t far = api::next_unique() + 7'200'000'000'000ull;  // as after the clock went back
    write_tail(mid(1), far, {{1, 2}});
    write(tails_ / (file_base(mid(2), far + 5) + ".guard"), {});
    ASSERT_EQ(recover().size(), 1u);
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0}, {}));
    std::uint64_t newest = 0;
    for (const TailFileEntry& e : generations::list_memtable_files(ctx(), tails_, mid(1))) {
        if (e.kind == TailFileKind::Del) newest = e.unique;
    }
    EXPECT_GT(newest, far);
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{2}));
}

TEST_F(Recovery, OrphanGuardsGoAndGuardedSidecarsAreJudged) {
    write_tail(mid(1), 10, {{1, 2, 3}});
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 11, std::vector<GuardLeg>{{mid(9), "p", 1}});
    del(mid(1), 11, {0});
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 12, {});  // its sidecar never came
    const std::vector<LiveTailRecord> r = recover();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].durable_rows, 3u);
    EXPECT_EQ(listing(), std::vector<std::string>{r[0].tail_path.filename().string()});
}

TEST_F(Recovery, SpilledReadSeesTheSameResolutionWithoutRewriting) {
    write_tail(mid(1), 10, {{1, 2, 3}});
    del(mid(1), 11, {1});
    const std::vector<std::string> before = listing();
    EXPECT_EQ(spilled(mid(1)), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(memtable::read_spilled_tail(ctx(), table_, mid(2), id_columns()));
}

}  // namespace
}  // namespace korvel::storage::durable_tail
