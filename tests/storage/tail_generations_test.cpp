// Resolving a memtable's files newest first, the directory queries, the durable row count the segment layer
// asks for, and the standby's writes of replicated frames and sidecars.

#include <cerrno>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/durable_tail/durable_rows.h"
#include "storage/durable_tail/flush_intent.h"
#include "storage/durable_tail/generations.h"
#include "storage/durable_tail/sidecar.h"
#include "storage/durable_tail/tail_files.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;
using Kind = GenerationState::Kind;

// Adds a direct way into the resolution, beside the public queries, so a test can see the deciding
// state itself and the sidecars gathered on the way.
class Generations : public TailTable {
  protected:
    // Lists one memtable's files and sorts them before resolving, since the resolution takes them
    // newest first. Dead intents are dropped, so this const helper can still delete files on disk.
    GenerationState resolve(const MemtableId& id, std::vector<SidecarRef>* sidecars = nullptr) const {
        std::vector<TailFileEntry> entries = generations::list_memtable_files(ctx(), tails_, id);
        generations::sort_newest_first(entries);
        return generations::resolve_generation(ctx(), table_, entries, {.check_headers = true, .drop_dead_intents = true, .sidecars = sidecars});
    }
    // Every intent made here names "seg.dat", so a test decides whether it is satisfied by the
    // segment it writes under that name.
    Bytes intent(std::uint64_t rows) const { return flush_intent::encode("seg.dat", rows); }
};

TEST_F(Generations, NewestDecidingFileWins) {
    const fs::path t10 = write_tail(mid(1), 10, {{1}});
    // 12 is above tail 10, so the clear marker decides, and the memtable is consumed without an
    // intent to name. Tail 13 then lies above the marker and makes the memtable live again.
    write(name(mid(1), 12, "clear"), {'L', 'I', 'A', 'T'});
    EXPECT_EQ(resolve(mid(1)), GenerationState::consumed(std::nullopt));
    const fs::path t13 = write_tail(mid(1), 13, {{2}});
    EXPECT_EQ(resolve(mid(1)), GenerationState::tail(t13));
    EXPECT_EQ(resolve(mid(2)), GenerationState::empty());
    EXPECT_TRUE(fs::exists(t10));  // resolution retires nothing
}

TEST_F(Generations, SatisfiedIntentConsumesAndADeadOneIsDropped) {
    const fs::path t10 = write_tail(mid(1), 10, {{1, 2}});
    const fs::path i20 = name(mid(1), 20, "flush");
    write(i20, intent(2));
    write_segment("seg.dat", 2);
    // The segment holds the 2 rows the intent asks for, so the intent decides and its path is part
    // of the state. Tail 10 is still on disk but no longer current.
    EXPECT_EQ(resolve(mid(1)), GenerationState::consumed(i20));
    EXPECT_EQ(api::current_tail_path(ctx(), table_, mid(1)), std::nullopt);

    // Without the segment the intent proves nothing: the query goes on to tail 10 and deletes the
    // intent on its way, which the last line checks.
    fs::remove(table_ / "seg.dat");
    EXPECT_EQ(api::current_tail_path(ctx(), table_, mid(1)), t10);
    EXPECT_FALSE(fs::exists(i20));
}

TEST_F(Generations, UnreadableFilesFailTheResolutionAndStay) {
    // Passed over, the intent would be deleted and its tail replayed beside the segment that holds its rows.
    const fs::path t10 = write_tail(mid(1), 10, {{1, 2}});
    const fs::path i20 = name(mid(1), 20, "flush");
    write(i20, intent(2));
    write_segment("seg.dat", 2);
    struct Case {
        platform::Fault fault;
        std::string error;
    };
    // Two faults hit the intent itself and two the segment it points to. In each case it stays
    // unknown whether the rows were flushed, so the error has to reach the caller.
    const std::vector<Case> cases = {
        {{platform::FileOp::Read, EIO, ".flush"}, "I/O error: Input/output error"},
        {{platform::FileOp::Open, EMFILE, ".flush"}, "I/O error: Too many open files"},
        {{platform::FileOp::Open, EIO, "seg.dat"}, "I/O error: Input/output error"},
        {{platform::FileOp::Read, EIO, "seg.dat"}, "I/O error: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.path_contains);
        auto faults = std::make_shared<platform::FaultInjector>();
        // The same fault must strike in all three queries below, as each is expected to fail with
        // the same error on the same context.
        faults->add(platform::Fault(c.fault.op, c.fault.error, c.fault.path_contains, 0, 0));
        segment::StorageContextPtr faulty = make_context(false, faults);
        EXPECT_EQ(error_text([&] { api::current_tail_path(*faulty, table_, mid(1)); }), c.error);
        EXPECT_EQ(error_text([&] { api::tail_is_current(*faulty, table_, mid(1)); }), c.error);
        EXPECT_EQ(error_text([&] { api::max_durable_rows(*faulty, table_, mid(1)); }), c.error);
        EXPECT_TRUE(fs::exists(i20));
    }
    // With readable files the answer is clear again: the intent is satisfied, so no tail is
    // current, and the 2 durable rows are those of the segment.
    EXPECT_EQ(api::current_tail_path(ctx(), table_, mid(1)), std::nullopt);
    EXPECT_EQ(api::max_durable_rows(ctx(), table_, mid(1)), 2u);
    EXPECT_TRUE(fs::exists(t10));
}

TEST_F(Generations, TailWithoutACompleteHeaderIsCorruptionWhenChecked) {
    const fs::path t10 = write_tail(mid(1), 10, {{1}});
    const fs::path torn = name(mid(1), 11, "tail");
    // The magic is complete, but just one of the four key length bytes is there.
    write(torn, Bytes{'V', 'O', 'L', 'T', 10});
    // This query and the one for groups do not look into the file, so they still name the torn
    // tail. A caller that needs a readable log has to use current_tail_path, which checks the
    // header.
    EXPECT_TRUE(api::has_current_tail(ctx(), table_, mid(1)));
    EXPECT_EQ(api::current_tail_paths(ctx(), table_, std::vector{mid(1)})[mid(1)], torn);
    // The older tail 10 is readable, but falling back to it would silently lose the newer
    // generation. The resolution throws, and the file keeps its bytes.
    EXPECT_EQ(error_text([&] { api::current_tail_path(ctx(), table_, mid(1)); }),
              "storage error: unsupported or corrupt durable tail version: " + torn.string() +
                  ": the log header does not parse");
    EXPECT_EQ(read(torn), (Bytes{'V', 'O', 'L', 'T', 10}));
}

TEST_F(Generations, TailThatCannotBeOpenedIsNeverTakenForTorn) {
    // The commit thread and the sidecar writers resolve with the header check: one EMFILE deleted the tail.
    const fs::path t10 = write_tail(mid(1), 10, {{1}});
    const fs::path t11 = write_tail(mid(1), 11, {{1, 2}});
    // One fault stops the open, the other gives a short read. A short read looks like a torn
    // header, so it has to be told apart from a file that really is short.
    for (const platform::Fault& f : {platform::Fault(platform::FileOp::Open, EMFILE, ".tail", 0, 0),
                                     platform::Fault(platform::FileOp::Read, 0, ".tail", 0, 0)}) {
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(f);
        segment::StorageContextPtr faulty = make_context(false, faults);
        EXPECT_TRUE(error_text([&] { api::current_tail_path(*faulty, table_, mid(1)); }).starts_with("I/O error: "));
        // Writing a sidecar first needs the current tail, so it fails with the same kind of error.
        EXPECT_TRUE(error_text([&] {
                        sidecar::write_delete_sidecar(*faulty, table_, mid(1), std::vector<std::uint32_t>{0}, {});
                    }).starts_with("I/O error: "));
        EXPECT_TRUE(fs::exists(t11));
    }
    // Once the files can be read, tail 11 is current again, which shows that the failed attempts
    // changed nothing.
    EXPECT_EQ(api::current_tail_path(ctx(), table_, mid(1)), t11);
    EXPECT_TRUE(fs::exists(t10));
}

TEST_F(Generations, OnlySidecarsNewerThanTheDecidingFileAreCollected) {
    // Older than tail 20, so it belongs to an earlier generation; applied to the new tail, it
    // would change rows it was not written for.
    write(name(mid(1), 15, "upd"), {});
    const fs::path t20 = write_tail(mid(1), 20, {{1}});
    write(name(mid(1), 25, "upd"), {});
    write(name(mid(1), 30, "del"), {});
    std::vector<SidecarRef> sidecars;
    EXPECT_EQ(resolve(mid(1), &sidecars), GenerationState::tail(t20));
    // Newest first, as the files were walked: 30, then 25. The flag is true for an update and
    // false for a deletion.
    EXPECT_EQ(sidecars, (std::vector<SidecarRef>{{name(mid(1), 30, "del"), false, 30},
                                                 {name(mid(1), 25, "upd"), true, 25}}));
    // Tail 20 is the deciding file but does not tell the whole state while sidecars 25 and 30 lie
    // above it. Tail 31 is newer than both and so is current; a memtable without files counts as
    // current too.
    EXPECT_FALSE(api::tail_is_current(ctx(), table_, mid(1)));
    write_tail(mid(1), 31, {{1}});
    EXPECT_TRUE(api::tail_is_current(ctx(), table_, mid(1)));
    EXPECT_TRUE(api::tail_is_current(ctx(), table_, mid(9)));
}

TEST_F(Generations, GroupQueriesAndCounts) {
    const fs::path a = write_tail(mid(1), 10, {{1}});
    write_tail(mid(2), 11, {{1}});
    write(name(mid(2), 12, "clear"), {});
    write(name(mid(3), 13, "flush"), intent(1));
    // Neither a temporary file nor a foreign name parses as a tail file, so the counts below must
    // leave both out.
    write(tails_ / ("." + file_base(mid(3), 14) + ".tmp"), {});
    write(tails_ / "notes.txt", {});
    const std::vector<MemtableId> ids = {mid(1), mid(2), mid(4)};
    // Memtable 4 has no files and still gets an entry, so the caller can look up each id it asked
    // for. Memtable 2 is false because marker 12 lies above its tail 11.
    EXPECT_EQ(api::tails_present(ctx(), table_, ids),
              (std::map<MemtableId, bool>{{mid(1), true}, {mid(2), false}, {mid(4), false}}));
    EXPECT_EQ(api::current_tail_paths(ctx(), table_, ids)[mid(1)], a);
    // Four files carry a kind here: two tails, a clear marker and an intent. The 3 is therefore
    // not the sum of the counts by kind below.
    EXPECT_EQ(api::count_tail_files(ctx(), table_), 3u);
    const auto by_kind = api::count_files_by_kind(ctx(), table_);
    EXPECT_EQ(by_kind[0], (std::pair<std::string_view, std::uint64_t>{"tail", 2}));
    EXPECT_EQ(by_kind[1].second, 1u);
    EXPECT_EQ(by_kind[2].second, 1u);
    fs::remove_all(tails_);
    // A directory that does not exist counts as no files and is not an error.
    EXPECT_EQ(api::count_tail_files(ctx(), table_), 0u);
}

TEST_F(Generations, DurableRowsAnswerTheSegmentLayerThroughTheInstalledContext) {
    // The tails of one memtable are compared, not added: of 5 and 12 intact rows the answer is 12,
    // not 17. The 40 rows of the newest tail do not count, since the flipped last byte belongs to
    // its frame's CRC.
    write_tail(mid(1), 10, {range(0, 5)});
    write_tail(mid(1), 11, {range(0, 12)});
    write(name(mid(1), 12, "tail"), [&] {
        Bytes b = tail_bytes({range(0, 40)});
        b[b.size() - 1] ^= 1;  // not intact: vouches for nothing
        return b;
    }());
    write_segment("seg.dat", 20);
    write(name(mid(2), 13, "flush"), intent(20));
    // This intent is the newer one but asks for 21 rows of a segment with 20. It adds nothing, and
    // intent 13 still vouches for its 20.
    write(name(mid(2), 14, "flush"), intent(21));  // unsatisfied

    segment::StorageContext::Parts parts;
    parts.txn_mutations = std::make_shared<segment::NoOpenTransactions>();
    parts.replication = std::make_shared<segment::ReplicationSink>();
    parts.settings = segment::StorageSettings::installed();
    // The queries below go through the context that was installed, the way the segment layer
    // reaches them, and not through the fixture's own.
    segment::StorageContextPtr installed = install(std::move(parts));
    EXPECT_EQ(installed->durable_rows().unflushed_tails_with_prefix(table_, mid(1)), 12u);
    EXPECT_EQ(installed->durable_rows().unflushed_tails_with_prefix(table_, mid(2)), 20u);
    EXPECT_EQ(installed->durable_rows().unflushed_tails_with_prefix(table_, mid(3)), 0u);
    // A table directory that does not exist gives 0 and no error.
    EXPECT_EQ(installed->durable_rows().unflushed_tails_with_prefix(root_ / "nowhere", mid(1)), 0u);
}

// ---- the standby

TEST_F(Generations, ReplicatedFramesMustBeWholeAndChecksummed) {
    const Bytes frames = [] {
        Bytes a = format::encode_batch_frame(int64_batch({1, 2}));
        Bytes b = format::encode_batch_frame(int64_batch({3}));
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }();
    Bytes flipped = frames;
    // A delivery has no log header, so the first payload starts at the frame header size; this
    // flips its second byte.
    flipped[format::kFrameHeaderSize + 1] ^= 1;
    Bytes torn(frames.begin(), frames.end() - 1);
    Bytes trailing = frames;
    // A zero behind the last frame would be cut from a log on disk, but a delivery has to end
    // exactly with a frame.
    trailing.push_back(0);
    for (const Bytes& bad : {Bytes{}, flipped, torn, trailing, Bytes(10, 0)}) {
        EXPECT_EQ(error_text([&] { api::write_replicated_tail(ctx(), table_, mid(1), "p", bad); })
                      .find("storage error: "),
                  0u);
    }
    // Either there is no directory or it is empty: the frames are checked before a tail is
    // created, so a refusal leaves no file that could become current.
    EXPECT_TRUE(!fs::exists(tails_) || listing().empty());

    api::write_replicated_tail(ctx(), table_, mid(1), "p", frames);
    const std::optional<fs::path> tail = api::current_tail_path(ctx(), table_, mid(1));
    ASSERT_TRUE(tail);
    EXPECT_EQ(ids_of(format::decode_tail_log(ctx(), *tail, id_columns()).batch), range(1, 4));
    // The partition key is not part of the frames; the call passes it along, and it goes into the
    // header of the new tail.
    EXPECT_EQ(format::read_tail_key(ctx(), *tail), "p");
}

TEST_F(Generations, ReplicatedFramesGoBehindATornTailAfterItsCut) {
    const fs::path p = write_tail(mid(1), 10, {{1}, {2}});
    Bytes b = read(p);
    // Takes 2 bytes of the second frame's CRC, so only the row with id 1 is still whole.
    b.resize(b.size() - 2);
    write(p, b);
    api::write_replicated_tail(ctx(), table_, mid(1), "", format::encode_batch_frame(int64_batch({3})));
    // Two rows are left, ids 1 and 3. Had the new frame gone behind the torn bytes, they would
    // stand in the middle of the log, where they no longer pass for a torn end.
    EXPECT_EQ(format::scan_tail_log(read(p)), std::pair(true, std::uint64_t{2}));
    EXPECT_EQ(ids_of(format::decode_tail_log(ctx(), p, id_columns()).batch), (std::vector<std::int64_t>{1, 3}));
}

// A delivery seen before, whole or from any of its frames on, would double the rows it holds.
TEST_F(Generations, ReplicatedFramesDeliveredTwiceAreRefused) {
    Bytes two = format::encode_batch_frame(int64_batch({1, 2}));
    const Bytes second = format::encode_batch_frame(int64_batch({3}));
    two.insert(two.end(), second.begin(), second.end());
    api::write_replicated_tail(ctx(), table_, mid(1), "", two);
    const std::optional<fs::path> tail = api::current_tail_path(ctx(), table_, mid(1));
    ASSERT_TRUE(tail);
    const Bytes once = read(*tail);
    // Once the delivery as a whole, once just its last frame. Both must leave the file byte for
    // byte as it was, so the sequence is tested before anything is written.
    for (const Bytes& again : {two, second}) {
        EXPECT_EQ(error_text([&] { api::write_replicated_tail(ctx(), table_, mid(1), "", again); }),
                  "storage error: durable tail replication received a frame whose sequence the tail already holds");
        EXPECT_EQ(read(*tail), once);
    }
    // A frame with a new sequence is still accepted after the refusals, so they did not block the
    // tail.
    api::write_replicated_tail(ctx(), table_, mid(1), "", format::encode_batch_frame(int64_batch({4})));
    EXPECT_EQ(ids_of(format::decode_tail_log(ctx(), *tail, id_columns()).batch), range(1, 5));
}

// Frames whose write or sync failed would otherwise read as held, and their redelivery would skip the
// write and the sync the standby acknowledges on.
TEST_F(Generations, AFailedReplicatedAppendIsTakenBackForItsRedelivery) {
    struct Case {
        const char* name;
        platform::Fault fault;
    };
    const Case cases[] = {
        {"sync", platform::Fault(platform::FileOp::Sync, EIO, ".tail")},
        {"short write", platform::Fault(platform::FileOp::Write, 0, ".tail")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty directory and a context without faults, so the first
        // append succeeds and gives the bytes to compare with.
        fs::remove_all(tails_);
        ctx_ = make_context();
        api::write_replicated_tail(ctx(), table_, mid(1), "", format::encode_batch_frame(int64_batch({1})));
        const std::optional<fs::path> tail = api::current_tail_path(ctx(), table_, mid(1));
        ASSERT_TRUE(tail);
        const Bytes before = read(*tail);
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        ctx_ = make_context(false, faults);
        const Bytes next = format::encode_batch_frame(int64_batch({2, 3}));
        EXPECT_NE(error_text([&] { api::write_replicated_tail(ctx(), table_, mid(1), "", next); }), "<no error>");
        // The failed frames are gone from the file. Had they stayed, their sequence would be held,
        // and the same frames sent again would be refused as repeated.
        EXPECT_EQ(read(*tail), before);
        // Sends the same bytes through the same context, where the fault has already been used up,
        // and this time they are kept.
        api::write_replicated_tail(ctx(), table_, mid(1), "", next);
        EXPECT_EQ(ids_of(format::decode_tail_log(ctx(), *tail, id_columns()).batch), range(1, 4));
    }
}

TEST_F(Generations, ReplicatedFramesAreNotAppendedToAnOlderVersionLog) {
    // A header without frames, turned into the older version by its first letter. Frames of that
    // version have 16-byte headers, so a current frame behind it could not be read back.
    Bytes legacy = tail_bytes({});
    legacy[0] = 'H';
    const fs::path p = name(mid(1), 10, "tail");
    write(p, legacy);
    EXPECT_EQ(error_text([&] {
                  api::write_replicated_tail(ctx(), table_, mid(1), "", format::encode_batch_frame(int64_batch({1})));
              }),
              "storage error: unsupported durable tail version");
    EXPECT_EQ(read(p), legacy);
}

// The standby's next append goes by what its last one left, reading and listing nothing, only while the file
// is exactly that; any other state is read again, so torn bytes are cut and a retired tail takes no frame.
TEST_F(Generations, ReplicatedAppendsGoByTheTailTheyLeftWhileItStands) {
    using api::ReplicatedTail;
    auto append = [&](const segment::StorageContext& c, const Bytes& frames,
                      const std::optional<ReplicatedTail>& current) {
        return api::append_replicated_tail(c, table_, mid(1), "", frames, current);
    };
    auto frame = [](const std::vector<std::int64_t>& ids) {
        return format::encode_batch_frame(int64_batch(ids));
    };
    // No tail exists yet and nothing is remembered, so the append creates one. What it returns is
    // the state the next append may go by: path, end, last sequence and rows.
    const ReplicatedTail made =
        append(ctx(), frame({1, 2}), api::replicated_tail(ctx(), table_, mid(1), nullptr));
    EXPECT_EQ(api::current_tail_path(ctx(), table_, mid(1)), made.path);
    EXPECT_EQ(made.end, fs::file_size(made.path));
    EXPECT_EQ(made.last_sequence, api::tail_last_sequence(ctx(), made.path));
    EXPECT_EQ(made.rows, 2u);
    // Read afresh from disk, the state equals the one the append returned, so the two ways of
    // getting it are interchangeable.
    EXPECT_EQ(api::replicated_tail(ctx(), table_, mid(1), nullptr), made);

    auto faults = std::make_shared<platform::FaultInjector>();
    // Listing and reading fail in this context while opening and writing do not. An append that
    // succeeds here has used the remembered state alone.
    faults->add(platform::Fault(platform::FileOp::List, EIO, "", 0, 0));
    faults->add(platform::Fault(platform::FileOp::Read, EIO, "", 0, 0));
    segment::StorageContextPtr blind = make_context(false, faults);
    ASSERT_EQ(api::replicated_tail(*blind, table_, mid(1), &made), made);
    const Bytes third = frame({3});
    const ReplicatedTail grown = append(*blind, third, made);
    // Neither fault was triggered, so no read or listing was even tried and then passed over.
    EXPECT_EQ(faults->injected(), 0u);
    EXPECT_EQ(grown.end, fs::file_size(made.path));
    EXPECT_EQ(grown.rows, 3u);
    // The repeated sequence is found by the remembered last sequence, again without a read, and
    // the file keeps its length.
    EXPECT_EQ(
        error_text([&] { append(*blind, third, grown); }),
        "storage error: durable tail replication received a frame whose sequence the tail already holds");
    EXPECT_EQ(grown.end, fs::file_size(made.path));

    // A crash in mid-append left part of a frame behind.
    Bytes torn = read(made.path);
    const Bytes next = frame({9});
    // 20 bytes are less than a frame header of 32, so not even the length of this frame can be
    // relied on.
    torn.insert(torn.end(), next.begin(), next.begin() + 20);
    write(made.path, torn);
    // The file is now longer than the remembered end, so the state has to be read again, and that
    // fails in the blind context instead of trusting the old numbers.
    EXPECT_EQ(error_text([&] { api::replicated_tail(*blind, table_, mid(1), &grown); }),
              "I/O error: Input/output error");
    const std::optional<ReplicatedTail> seen = api::replicated_tail(ctx(), table_, mid(1), &grown);
    ASSERT_TRUE(seen);
    // The end is that of the whole frames, without the 20 torn bytes, though the file itself is
    // longer. The append takes it as the point to cut to before it writes.
    EXPECT_EQ(seen->end, grown.end);
    EXPECT_EQ(seen->rows, 3u);
    const ReplicatedTail after = append(ctx(), frame({4}), seen);
    // 2 + 1 + 1 rows. Frame 9 was never whole, so its row does not appear.
    EXPECT_EQ(format::scan_tail_log(read(made.path)), std::pair(true, std::uint64_t{4}));
    EXPECT_EQ(after.end, fs::file_size(made.path));
    EXPECT_EQ(ids_of(format::decode_tail_log(ctx(), made.path, id_columns()).batch), range(1, 5));

    api::write_clear_marker(ctx(), table_, mid(1));
    // The remembered tail was correct until the marker, but it is no longer the current
    // generation, so the next append has to start a new one.
    EXPECT_EQ(api::replicated_tail(ctx(), table_, mid(1), &after), std::nullopt);
}

// The primary's clock may be behind the standby's: a sidecar keeps the primary's number, so the standby's own
// tail must sort below it for the deletion to show.
TEST_F(Generations, StandbyTailSortsBelowThePrimarysLaterSidecars) {
    write(name(mid(1), 40, "clear"), {'L', 'I', 'A', 'T'});
    api::write_replicated_tail(ctx(), table_, mid(1), "", format::encode_batch_frame(int64_batch({1, 2, 3})));
    const std::optional<fs::path> tail = api::current_tail_path(ctx(), table_, mid(1));
    ASSERT_TRUE(tail);
    // One above the clear marker's 40: high enough to be newer than the marker, low enough to stay
    // below the sidecar with number 50.
    EXPECT_EQ(generations::parse_file_entry(*tail)->unique, 41u);

    const Bytes del = format::encode_delete_sidecar(std::vector<std::uint32_t>{0});
    api::write_replicated_sidecar(ctx(), table_, mid(1), false, 50, del);
    // The same sidecar again is accepted without an error, and there is still one file with the
    // same bytes, so a delivery can be repeated.
    api::write_replicated_sidecar(ctx(), table_, mid(1), false, 50, del);  // a re-delivery
    EXPECT_EQ(read(name(mid(1), 50, "del")), del);
    std::vector<SidecarRef> sidecars;
    std::vector<TailFileEntry> entries = generations::list_memtable_files(ctx(), tails_, mid(1));
    generations::sort_newest_first(entries);
    generations::resolve_generation(ctx(), table_, entries, {.check_headers = true, .drop_dead_intents = true, .sidecars = &sidecars});
    // Sidecar 50 is newer than tail 41, so it is gathered for it, and just once in spite of the
    // second delivery.
    EXPECT_EQ(sidecars.size(), 1u);

    // A received number lifts this server's numbers above it.
    api::raise_unique(0);
    // Placed far above the current number, so the comparison below could not hold by ordinary
    // counting alone.
    const std::uint64_t far = api::next_unique() + 1'000'000'000'000ull;
    api::write_replicated_sidecar(ctx(), table_, mid(2), false, far, del);
    EXPECT_GT(api::next_unique(), far);
}

TEST_F(Generations, ReplicatedSidecarThatDoesNotDecodeWritesNothing) {
    Bytes del = format::encode_delete_sidecar(std::vector<std::uint32_t>{1});
    // Byte 5 is covered by the trailing checksum, so this record fails before its content is
    // looked at.
    del[5] ^= 1;
    EXPECT_EQ(error_text([&] { api::write_replicated_sidecar(ctx(), table_, mid(1), false, 7, del); }),
              "storage error: durable tail checksum mismatch");
    // An undamaged delete record sent as an update: its checksum holds, so the check of the
    // record's kind has to refuse it.
    EXPECT_EQ(error_text([&] {
                  api::write_replicated_sidecar(ctx(), table_, mid(1), true, 7,
                                                format::encode_delete_sidecar(std::vector<std::uint32_t>{1}));
              }),
              "storage error: durable tail update sidecar is corrupt");
    // Both refusals came before the directory was created, so a record is decoded before anything
    // is written.
    EXPECT_FALSE(fs::exists(tails_));
}

}  // namespace
}  // namespace korvel::storage::durable_tail
