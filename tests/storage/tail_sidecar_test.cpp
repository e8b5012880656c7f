// Update and delete sidecars and their statement guards: the records, the writers, the applier, the guard
// verdict and the replication hook.

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/recovery.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/statement_guard.h"
#include "support/sweep.h"
#include "tail_test_util.h"
#include "support/ignoring_replication_log.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

// Matched word for word against the captured log event, so a change to the message in the code
// under test must be made here as well.
constexpr std::string_view kGuardWarning =
    "statement guard unsatisfied; dropping guarded sidecar (multi-leg statement rolled back by crash)";

// Strips the four checksum bytes that end an encoded record. Tests edit the remaining body and
// pass it through `sealed`, so that the decoder gets past its checksum and reaches the check under
// test. The input must hold at least four bytes.
Bytes unsealed(const Bytes& b) { return Bytes(b.begin(), b.end() - 4); }

// The only file of `kind` in the directory.
fs::path only(const fs::path& dir, std::string_view kind) {
    // Both expectations are non-fatal: with no match the caller gets an empty path, and with
    // several it gets the last one the iterator yields, in no fixed order. Tests that need a
    // particular file therefore call this before they write a second one of the same kind.
    std::optional<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != kind) continue;
        EXPECT_FALSE(found) << "two " << kind << " files";
        found = e.path();
    }
    EXPECT_TRUE(found) << "no " << kind << " file";
    return found.value_or(fs::path());
}

class Sidecars : public TailTable {};

TEST_F(Sidecars, WrittenFilesMatchTheStoredLayout) {
    write_tail(mid(1), 10, {range(0, 5)});
    // Unsorted and with a duplicate on purpose: the stored record holds a count of 2 and then rows
    // 3 and 7, so the writer sorts and removes repeats.
    const std::vector<std::uint32_t> rows = {7, 3, 7};
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), rows, {}));
    // The 20 bytes are a four-byte lead, a little-endian row count, two four-byte rows and a
    // four-byte checksum. Spelling them out pins the format on disk, which a round trip through
    // encoder and decoder would not do if both changed together.
    EXPECT_EQ(read(only(tails_, ".del")), (Bytes{0x44, 0x52, 0x4F, 0x4B, 0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x07, 0, 0, 0,
                                                  0x41, 0x68, 0xE1, 0x82}));

    std::vector<UpdateCell> cells;
    cells.push_back({1, ScalarValue::int64(42)});
    cells.push_back({1, ScalarValue::int64(99)});  // a second cell for the column is dropped
    ASSERT_TRUE(sidecar::write_update_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{2, 0}, cells));
    const Bytes upd = read(only(tails_, ".upd"));
    // One int64 cell and two rows: 8 bytes of lead and cell count, 4 of column index, 2 ahead of
    // the value, 8 of value, 4 of row count, 8 of rows and 4 of checksum make 38.
    ASSERT_EQ(upd.size(), 38u);
    EXPECT_EQ(Bytes(upd.end() - 4, upd.end()), (Bytes{0xD7, 0xE8, 0xB0, 0xFF}));
    auto [decoded_cells, decoded_rows] = format::decode_update_sidecar(upd);
    EXPECT_EQ(decoded_cells, (std::vector<SidecarCell>{{1, ScalarValue::int64(42)}}));
    // The rows went in as {2, 0} and come back ascending, as in the delete sidecar.
    EXPECT_EQ(decoded_rows, (std::vector<std::uint32_t>{0, 2}));
}

TEST_F(Sidecars, WritersNeedALiveTail) {
    const std::vector<std::uint32_t> rows = {1};
    std::vector<UpdateCell> cells;
    cells.push_back({0, ScalarValue::int64(1)});
    // An empty row list succeeds even though memtable 1 has no tail yet, so success does not prove
    // that a tail exists or that a file was written.
    EXPECT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), {}, {}));  // nothing to record
    EXPECT_FALSE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), rows, {}));
    EXPECT_FALSE(sidecar::write_update_sidecar(ctx(), table_, mid(1), rows, cells));
    write_tail(mid(1), 10, {{1, 2}});
    // The clear marker carries unique 11, above the tail's 10, so the tail counts as gone although
    // its file is still in the directory.
    write(name(mid(1), 11, "clear"), {'L', 'I', 'A', 'T'});
    EXPECT_FALSE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), rows, {}));
    EXPECT_FALSE(sidecar::write_update_sidecar(ctx(), table_, mid(1), rows, cells));
    // Just the tail and the clear marker: the refused writers left no file behind.
    EXPECT_EQ(listing().size(), 2u);

    std::vector<UpdateCell> wide;
    // 2^32 is the first column index that does not fit the four-byte field. Cut down to 32 bits it
    // would become column 0 and update the wrong column, so the writer has to throw.
    wide.push_back({std::uint64_t{1} << 32, ScalarValue::int64(1)});
    write_tail(mid(2), 12, {{1}});
    EXPECT_EQ(error_text([&] { sidecar::write_update_sidecar(ctx(), table_, mid(2), rows, wide); }),
              "storage error: update sidecar column index overflows u32");
    // The one new file is the tail of memtable 2; the overflow is found before a sidecar reaches
    // the directory.
    EXPECT_EQ(listing().size(), 3u);
}

TEST(SidecarRecords, DecodersCheckTheirBytes) {
    const Bytes del = format::encode_delete_sidecar(std::vector<std::uint32_t>{2, 5, 9});
    // Lead 4, count 4, three rows of 4 and checksum 4 make 24.
    ASSERT_EQ(del.size(), 24u);
    Bytes flipped = del;
    // Byte 9 lies inside the first row, and the record is not sealed again, so the checksum is
    // what must catch it.
    flipped[9] ^= 1;
    Bytes promise = unsealed(del);
    // Byte 4 is the low byte of the little-endian row count.
    promise[4] = 4;  // four rows promised, three present
    const Bytes upd = format::encode_update_sidecar(std::vector<SidecarCell>{{0, ScalarValue::varchar("x")}},
                                                    std::vector<std::uint32_t>{1});
    Bytes upd_extra = unsealed(upd);
    upd_extra.push_back(0);
    Bytes upd_short = unsealed(upd);
    // The body ends with a single four-byte row, so cutting two bytes leaves half of it.
    upd_short.resize(upd_short.size() - 2);  // inside the rows
    Bytes bad_text = unsealed(upd);
    // The text starts after the 8-byte header, the 4-byte column index, 2 bytes of tag and null
    // state, and the 4-byte text length, at offset 18. The byte 0xFF can't occur in UTF-8.
    bad_text[8 + 4 + 2 + 4] = 0xFF;
    Bytes bad_tag = unsealed(upd);
    // Offset 12, right after the first cell's column index, holds its type tag.
    bad_tag[8 + 4] = 200;
    struct Case {
        std::string name;
        Bytes bytes;
        bool update;
        std::string error;
    };
    // Cases wrapped in `sealed` have a valid checksum and so test the structural checks. The two
    // that swap the record kinds are whole, valid records, which must be told apart by their
    // content. The 13-byte cut ends just after the type tag of the first cell.
    const std::vector<Case> cases = {
        {"3 bytes", Bytes{1, 2, 3}, false, "durable tail record is truncated"},
        {"flipped", flipped, false, "durable tail checksum mismatch"},
        {"count beyond the rows", sealed(promise), false, "durable tail delete sidecar length mismatch"},
        {"update as delete", upd, false, "durable tail delete sidecar is corrupt"},
        {"delete as update", del, true, "durable tail update sidecar is corrupt"},
        {"byte after the rows", sealed(upd_extra), true, "durable tail update sidecar length mismatch"},
        {"cut inside the cells", sealed(Bytes(upd.begin(), upd.begin() + 13)), true,
         "durable tail update sidecar is truncated"},
        {"rows cut short", sealed(upd_short), true, "durable tail update sidecar length mismatch"},
        {"text not utf-8", sealed(bad_text), true, "update sidecar VarChar is not UTF-8"},
        // Stored bytes, not a peer's message: a `Storage` error with the tag parser's words.
        {"unknown type tag", sealed(bad_tag), true, "unknown DataType: 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text([&] {
                      if (c.update) {
                          format::decode_update_sidecar(c.bytes);
                      } else {
                          format::decode_delete_sidecar(c.bytes);
                      }
                  }),
                  "storage error: " + c.error);
    }
}

TEST(SidecarRecords, CellsRoundTripEveryType) {
    const std::vector<ScalarValue> values = {
        ScalarValue::boolean(true), ScalarValue::int8(-3), ScalarValue::uint8(250), ScalarValue::int16(-300),
        ScalarValue::uint16(60000), ScalarValue::int32(-70000), ScalarValue::uint32(4000000000u),
        ScalarValue::date(19000), ScalarValue::float32(1.5f), ScalarValue::int64(-1), ScalarValue::uint64(~0ull),
        ScalarValue::decimal(12345), ScalarValue::time(1), ScalarValue::timestamp(-5), ScalarValue::interval(7),
        ScalarValue::float64(-2.25), ScalarValue::varchar("hé"), ScalarValue::blob(ScalarValue::Bytes{0, 1, 2}),
        ScalarValue::vector(ScalarValue::FloatList{1.0f, -2.0f}), ScalarValue::null(types::DataType::Int64)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        const ScalarValue& v = values[i];
        Bytes b;
        format::encode_cell(b, v);
        if (v.is_null()) {
            // A null still stores its type but no value bytes, so it takes two bytes whatever the
            // type.
            EXPECT_EQ(b.size(), 2u);
        }
        auto [back, end] = format::decode_cell(b, 0);
        EXPECT_EQ(back, v);
        // Cells are stored back to back, so the decoder must report exactly where each one ends;
        // an end that is off by one would misread the next cell.
        EXPECT_EQ(end, b.size());
    }
}

TEST(SidecarApply, OpsApplyInOrderOverShiftingPositions) {
    // Deleting {1, 3} of five rows, then updating position 1, changes the row that was third.
    std::vector<SidecarOp> ops = {SidecarOp::remove({3, 1, 3}),
                                  SidecarOp::update({{0, ScalarValue::int64(-1)}}, {1}),
                                  SidecarOp::remove({7, 9})};  // beyond the rows: nothing
    const types::RecordBatch out = sidecar::apply_sidecars(int64_batch({10, 11, 12, 13, 14}), ops);
    EXPECT_EQ(ids_of(out), (std::vector<std::int64_t>{10, -1, 14}));

    struct Case {
        std::string name;
        SidecarOp op;
        std::string error;
    };
    // Updates are stricter than deletes: a delete beyond the rows is ignored, while an update
    // there is an error. The batch has five rows and one column, so row 5 and column 1 are each
    // the first index outside.
    const std::vector<Case> cases = {
        {"row outside", SidecarOp::update({{0, ScalarValue::int64(1)}}, {5}),
         "durable tail update sidecar references a row outside the tail"},
        {"column outside", SidecarOp::update({{1, ScalarValue::int64(1)}}, {0}),
         "durable tail update sidecar references column 1 outside the tail"},
        {"wrong type", SidecarOp::update({{0, ScalarValue::varchar("x")}}, {0}),
         "durable tail update sidecar value type does not match the tail column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text([&] { sidecar::apply_sidecars(int64_batch(range(0, 5)), std::vector{c.op}); }),
                  "storage error: " + c.error);
    }
}

TEST(SidecarApply, SpliceKeepsUnmarkedRowsAndNulls) {
    types::Int64Array a;
    a.values = {1, 2, 3, 4};
    // A byte of 1 marks a null, so row 1 is null before the splice although the array holds 2 for
    // it.
    a.nulls = types::Bitmap::from_bool_bytes(std::vector<std::uint8_t>{0, 1, 0, 0});
    const types::ColumnArray col(std::move(a));
    // Rows 2 and 3 take the new value, here a null. Row 0 must keep its 1 and row 1 its old null,
    // which gives 1, null, null, null.
    const std::vector<std::uint8_t> marks = {0, 0, 1, 1};
    const types::ColumnArray out = dml_update::splice_updated_values(col, ScalarValue::null(types::DataType::Int64),
                                                                     marks, 4);
    ASSERT_EQ(out.len(), 4u);
    EXPECT_EQ(out.scalar(0), ScalarValue::int64(1));
    EXPECT_TRUE(out.scalar(1).is_null());
    EXPECT_TRUE(out.scalar(2).is_null());
    EXPECT_TRUE(out.scalar(3).is_null());
    EXPECT_THROW(dml_update::splice_updated_values(col, ScalarValue::varchar("x"), marks, 4), DbError);
}

// ---- statement guards

class Guards : public TailTable {
  protected:
    // The ops recovery's resolution lets take effect on memtable 1.
    std::vector<SidecarOp> resolved_ops() const {
        // This runs the real resolution, with its effects on disk: judged guards are removed, and
        // so are sidecars whose guard fails. A second call may therefore start from a different
        // directory.
        std::optional<ResolvedMemtable> r = recovery::resolve_live_tail(
            ctx(), tails_, table_, mid(1), generations::list_memtable_files(ctx(), tails_, mid(1)));
        EXPECT_TRUE(r);
        return r ? r->ops : std::vector<SidecarOp>{};
    }
    // One leg: the statement stands if memtable `id` has at least `rows` durable rows.
    static std::vector<GuardLeg> leg(const MemtableId& id, std::uint64_t rows) { return {{id, "p", rows}}; }
};

TEST_F(Guards, UnsatisfiedGuardDropsItsSidecarAndTheNewerPlainOneApplies) {
    write_tail(mid(1), 10, {range(0, 5)});
    // Nothing was ever written for memtable 2, so the one row the leg asks for is missing and the
    // guard can't be satisfied.
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0},
                                              leg(mid(2), 1)));
    EXPECT_TRUE(sidecar::has_pending_statement_guard(ctx(), table_, mid(1)));
    const fs::path guarded = only(tails_, ".del");
    // Taken now because the resolution deletes the file, and the log event is checked against this
    // number.
    const std::uint64_t unique = generations::parse_file_entry(guarded)->unique;
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{4}, {}));

    common::log::ScopedCapture capture;
    // Each sidecar is judged on its own: dropping the guarded delete of row 0 doesn't hold back
    // the later, unguarded delete of row 4.
    EXPECT_EQ(resolved_ops(), std::vector<SidecarOp>{SidecarOp::remove({4})});
    EXPECT_FALSE(fs::exists(guarded));
    EXPECT_FALSE(sidecar::has_pending_statement_guard(ctx(), table_, mid(1)));
    const auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kGuardWarning);
    EXPECT_EQ(events[0].fields[0].value, id_hex(mid(1)));
    EXPECT_EQ(events[0].fields[1].value, std::to_string(unique));
}

// Flushes and reloads ask before they go ahead of a running statement: a tail directory that cannot be
// listed may hide its guard, only one that is not there holds none.
TEST_F(Guards, AListingThatFailsMayHideAGuard) {
    write_tail(mid(1), 10, {range(0, 5)});
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"I/O error", EIO}, {"out of descriptors", EMFILE}, {"permission", EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto faults = std::make_shared<platform::FaultInjector>();
        // The fault matches the tail directory by name and fails the listing itself, so the check
        // cannot tell whether a guard is there and must answer true.
        faults->add({platform::FileOp::List, c.error, tails_.filename().string()});
        auto faulty = make_context(false, faults);
        EXPECT_TRUE(sidecar::has_pending_statement_guard(*faulty, table_, mid(1)));
    }
    // The same directory listed without a fault gives false, which shows that the true answers
    // above came from the failure and not from a real guard.
    EXPECT_FALSE(sidecar::has_pending_statement_guard(ctx(), table_, mid(1)));
    EXPECT_FALSE(sidecar::has_pending_statement_guard(ctx(), table_.parent_path() / "absent", mid(1)));
}

TEST_F(Guards, LegsAreSatisfiedByDurableRows) {
    write_segment("seg.dat", 8);
    // Memtable 3 has no tail; its rows count as durable through the flush intent, which names a
    // segment of 8 rows.
    write(name(mid(3), 30, "flush"), flush_intent::encode("seg.dat", 8));
    write_tail(mid(2), 20, {range(0, 3)});
    struct Case {
        std::string name;
        std::vector<GuardLeg> legs;
        bool applies;
    };
    // The needed count is a minimum: 3 rows in the tail satisfy a leg of 3 but not one of 4. A
    // guard with no legs holds, and with several legs one failure is enough to drop the sidecar,
    // as with memtable 4, which has nothing on disk.
    const std::vector<Case> cases = {
        {"tail holds exactly the rows", leg(mid(2), 3), true},
        {"tail one row short", leg(mid(2), 4), false},
        {"flushed with enough rows", leg(mid(3), 8), true},
        {"no legs", {}, true},
        {"second leg fails", {{mid(2), "p", 1}, {mid(4), "q", 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_tail(mid(1), 10, {range(0, 5)});
        const std::uint64_t unique = api::next_unique();
        // The guard and the sidecar belong together through the same memtable and unique number.
        // Here both are written by hand so that a guard without legs can be tested too.
        sidecar::write_statement_guard(ctx(), tails_, mid(1), unique, c.legs);
        const fs::path del = name(mid(1), unique, "del");
        write(del, format::encode_delete_sidecar(std::vector<std::uint32_t>{0}));
        EXPECT_EQ(resolved_ops().size(), c.applies ? 1u : 0u);
        EXPECT_EQ(fs::exists(del), c.applies);
        // Either verdict uses up the guard; an accepted sidecar stays on as a plain one.
        EXPECT_FALSE(sidecar::has_pending_statement_guard(ctx(), table_, mid(1)));
        // An accepted delete would otherwise remain and be counted in the next case. Removing one
        // that is already gone does nothing.
        fs::remove(del);
    }
}

TEST_F(Guards, ALegThatCannotBeReadJudgesNothing) {
    // Counted as no durable rows, the leg dropped a change that stands.
    write_tail(mid(2), 20, {range(0, 3)});
    write_tail(mid(1), 10, {range(0, 5)});
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0}, leg(mid(2), 3)));
    const fs::path del = only(tails_, ".del");
    const fs::path guard = only(tails_, ".guard");
    auto faults = std::make_shared<platform::FaultInjector>();
    // The fault names the tail of memtable 2, so the guard itself can be read and the failure
    // comes while its leg is being counted.
    faults->add({platform::FileOp::Read, EIO, file_base(mid(2), 20), 0, 0});
    auto c = make_context(false, faults);
    EXPECT_EQ(error_text([&] {
                  sidecar::judge_guarded_sidecar(*c, tails_, table_, mid(1), generations::parse_file_entry(del)->unique, del);
              }),
              "I/O error: Input/output error");
    // An unknown count is neither verdict: both files must stay, so that a later resolution can
    // still decide.
    EXPECT_TRUE(fs::exists(del));
    EXPECT_TRUE(fs::exists(guard));
    // With the fault gone, the same leg finds its 3 rows and the delete applies.
    EXPECT_EQ(resolved_ops().size(), 1u);
}

TEST_F(Guards, VerdictRemovesTheSidecarDurablyBeforeTheGuard) {
    write_tail(mid(1), 10, {range(0, 5)});
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0},
                                              leg(mid(2), 1)));
    const fs::path del = only(tails_, ".del");
    const fs::path guard = only(tails_, ".guard");
    auto faults = std::make_shared<platform::FaultInjector>();
    bool seen = false;
    // The hook looks at the disk between the two removals. Were the guard to go first, a crash at
    // this point would leave a sidecar without one, which the next resolution would apply as an
    // ordinary change.
    faults->on_crash_point([&](std::string_view step) {
        if (step != "tail.guard.after_sidecar_removed") return;
        seen = true;
        EXPECT_FALSE(fs::exists(del));
        EXPECT_TRUE(fs::exists(guard));
    });
    auto c = make_context(false, faults);
    EXPECT_FALSE(sidecar::judge_guarded_sidecar(*c, tails_, table_, mid(1),
                                                generations::parse_file_entry(del)->unique, del));
    // Without this, the test would pass even if the step were renamed or skipped and the checks in
    // the hook never ran.
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fs::exists(guard));
}

// A statement takes back only the sidecars it wrote itself, each before its guard; one that will not go
// keeps its guard, so the change stays judged.
TEST_F(Guards, AStatementTakesBackOnlyItsOwnGuardedSidecars) {
    write_tail(mid(1), 10, {range(0, 5)});
    // Stands for another statement: its leg names memtable 3, while the statement under test uses
    // a leg on memtable 2.
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0},
                                              leg(mid(3), 1)));
    const fs::path other_del = only(tails_, ".del");
    const fs::path other_guard = only(tails_, ".guard");
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{1},
                                              leg(mid(2), 1)));
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{2}, {}));
    const std::vector<std::string> before = listing();

    auto faults = std::make_shared<platform::FaultInjector>();
    // Unlinking a `.del` file fails, so the sidecar cannot go. Its guard must then stay too, and
    // the directory is left as it was.
    faults->add({platform::FileOp::Unlink, EIO, ".del", 0, 0});
    EXPECT_FALSE(sidecar::retire_guarded_sidecars(*make_context(false, faults), table_, mid(1), leg(mid(2), 1)));
    EXPECT_EQ(listing(), before);

    // An empty leg list matches no sidecar, not even the unguarded one.
    EXPECT_FALSE(sidecar::retire_guarded_sidecars(ctx(), table_, mid(1), {}));
    // Ownership is decided by comparing the legs, row count included: 2 rows instead of 1 makes it
    // a different statement.
    EXPECT_FALSE(sidecar::retire_guarded_sidecars(ctx(), table_, mid(1), leg(mid(2), 2)));
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(sidecar::retire_guarded_sidecars(ctx(), table_, mid(1), leg(mid(2), 1)));
    // The two files gone are the sidecar deleting row 1 and its guard.
    EXPECT_EQ(listing().size(), before.size() - 2);
    EXPECT_TRUE(fs::exists(other_del));
    EXPECT_TRUE(fs::exists(other_guard));
    // The result says whether something was taken back, so a repeated call finds nothing and
    // returns false.
    EXPECT_FALSE(sidecar::retire_guarded_sidecars(ctx(), table_, mid(1), leg(mid(2), 1)));
    // The other statement's guard is now judged and fails, since memtable 3 has no rows, which
    // leaves the plain delete of row 2.
    EXPECT_EQ(resolved_ops(), std::vector<SidecarOp>{SidecarOp::remove({2})});
}

TEST_F(Guards, BrokenGuardStopsTheResolution) {
    write_tail(mid(1), 10, {range(0, 5)});
    const std::uint64_t unique = api::next_unique();
    sidecar::write_statement_guard(ctx(), tails_, mid(1), unique, leg(mid(2), 1));
    write(name(mid(1), unique, "del"), format::encode_delete_sidecar(std::vector<std::uint32_t>{0}));
    const fs::path guard = tails_ / (file_base(mid(1), unique) + ".guard");
    Bytes body = unsealed(read(guard));
    // The last nine bytes are the one-letter partition and the eight-byte row count. What is left
    // ends right after the partition length at offset 24, behind 8 bytes of header and 16 of
    // memtable id.
    body.resize(body.size() - 9);  // inside the partition and the rows
    body[4 + 4 + 16] = 1;          // partition length 1 still claims more than is there
    write(guard, sealed(body));
    // A guard that can't be decoded raises an error and is not taken as satisfied or failed, since
    // either guess could apply or drop the wrong change. The guard also stays on disk, which the
    // next step relies on.
    EXPECT_EQ(error_text([&] { resolved_ops(); }), "storage error: durable tail guard is corrupt: truncated partition");
    Bytes flipped = read(guard);
    // Changed without sealing again, so this time the checksum fails before the body is parsed.
    flipped[2] ^= 1;
    write(guard, flipped);
    EXPECT_EQ(error_text([&] { resolved_ops(); }), "storage error: durable tail checksum mismatch");
}

TEST_F(Guards, NamesAndOrphans) {
    const std::string id = id_hex(mid(1));
    EXPECT_EQ(sidecar::parse_guard_file_name(id + ".5.guard"), (std::pair{mid(1), std::uint64_t{5}}));
    // A hidden temporary name, a unique that is not a number, another extension and trailing text
    // must all be refused, or cleanup could take a foreign or half-written file for a guard.
    for (const std::string& n : {"." + id + ".5.guard.tmp", id + ".x.guard", id + ".5.del", id + ".5.guard.x"}) {
        EXPECT_FALSE(sidecar::parse_guard_file_name(n)) << n;
    }
    // No tail is written in this test, so the directory has to be made first.
    fs::create_directories(tails_);
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 5, {});
    sidecar::write_statement_guard(ctx(), tails_, mid(1), 6, {});
    // Guard 6 gets a partner and guard 5 stays alone. The sidecar is empty, which shows that the
    // orphan check goes by file name and does not decode it.
    write(name(mid(1), 6, "upd"), {});
    sidecar::remove_orphan_guards(ctx(), tails_);
    EXPECT_EQ(listing(), (std::vector<std::string>{id + ".6.guard", id + ".6.upd"}));
    // Unlike the orphan cleanup, this removes a guard whose sidecar is still there, and leaves the
    // sidecar.
    sidecar::remove_statement_guards(ctx(), table_, mid(1));
    EXPECT_EQ(listing(), (std::vector<std::string>{id + ".6.upd"}));
}

TEST(GuardRecords, RoundTripAndHostileBytes) {
    // The second leg has an empty partition and zero rows, so that both edge values are covered by
    // the round trip.
    const std::vector<GuardLeg> legs = {{mid(1), "east", 3}, {mid(2), "", 0}};
    const Bytes b = sidecar::encode_guard(legs);
    EXPECT_EQ(sidecar::decode_guard(b), legs);
    const auto storage = [](const DbError& e) { return e.kind() == ErrorKind::Storage; };
    // The listed fields are the leg count at offset 4 and the first partition length at offset 24,
    // numbers a decoder must not believe before checking them against the bytes it has. The
    // predicate accepts errors of the `Storage` kind.
    korvel::test::sweep::run<DbError>({{"guard", b, {{.offset = 4, .width = 4}, {.offset = 24, .width = 4}}}},
                              [](std::span<const std::uint8_t> in) { sidecar::decode_guard(in); }, storage);
    korvel::test::sweep::run<DbError>(
        {{"delete sidecar", format::encode_delete_sidecar(std::vector<std::uint32_t>{1, 2}), {{.offset = 4, .width = 4}}}},
        [](std::span<const std::uint8_t> in) { format::decode_delete_sidecar(in); }, storage);
    const Bytes upd = format::encode_update_sidecar(
        std::vector<SidecarCell>{{0, ScalarValue::varchar("ab")}, {1, ScalarValue::vector(ScalarValue::FloatList{1.0f})}},
        std::vector<std::uint32_t>{3});
    // Offset 4 is the cell count; offset 14 is the text length of the first cell, after the 8-byte
    // header, the column index and two bytes of tag and null state.
    korvel::test::sweep::run<DbError>({{"update sidecar", upd, {{.offset = 4, .width = 4}, {.offset = 14, .width = 4}}}},
                              [](std::span<const std::uint8_t> in) { format::decode_update_sidecar(in); }, storage);
}

// ---- replication

class RecordingSink : public korvel::test::IgnoringReplicationLog {
  public:
    // Delete bitmap events play no part in this test and are dropped, so the count of recorded
    // events is a count of sidecars.
    void submit_event(segment::DeleteBitmapEvent) override {}
    void submit_sidecar(SidecarReplicationEvent event) override { events.push_back(std::move(event)); }
    std::vector<SidecarReplicationEvent> events;
};

TEST_F(Sidecars, PrimaryHandsEveryNewSidecarToTheContextsLog) {
    write_tail(mid(1), 10, {range(0, 5)});
    // Nothing attached: written, not replicated.
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{0}, {}));
    // Attached after the first write, so the single event expected below also shows that earlier
    // sidecars are not sent later.
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(ctx().replication().attach_once(sink));
    ASSERT_TRUE(sidecar::write_delete_sidecar(ctx(), table_, mid(1), std::vector<std::uint32_t>{1},
                                              std::vector<GuardLeg>{{mid(2), "p", 0}}));
    ASSERT_EQ(sink->events.size(), 1u);
    const SidecarReplicationEvent& e = sink->events[0];
    EXPECT_EQ(e.database, "db");
    EXPECT_EQ(e.table, "t");
    EXPECT_EQ(e.memtable_id, mid(1));
    EXPECT_EQ(e.kind, 0);
    // The event carries the complete stored file, checksum included, and the same unique number as
    // its file name.
    EXPECT_EQ(e.bytes, read(name(mid(1), e.unique, "del")));  // the guard is not replicated
}

}  // namespace
}  // namespace korvel::storage::durable_tail
