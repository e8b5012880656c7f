// Flush intents: the record, its writer and decoder, the satisfaction test against the segment, and the
// cleanup after a group flush.

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "storage/codec/crc32.h"
#include "storage/durable_tail/flush_intent.h"
#include "support/sweep.h"
#include "tail_test_util.h"

namespace korvel::storage::durable_tail {
namespace {

using namespace testing;

// `body` followed by its CRC-32, so the checks behind the checksum are reached.
Bytes sealed_intent(std::uint32_t magic, std::string_view target, std::uint64_t rows, std::size_t extra = 0) {
    // Layout: magic at 0, name length at 4, the name at 8, the row count straight after it, then
    // `extra` zero bytes. The extra bytes lie inside the checksummed part, so they can be rejected
    // by the length check and not by the checksum.
    Bytes out(8 + target.size() + 8 + extra);
    const auto n = static_cast<std::uint32_t>(target.size());
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &n, 4);
    std::memcpy(out.data() + 8, target.data(), target.size());
    std::memcpy(out.data() + 8 + target.size(), &rows, 8);
    return sealed(std::move(out));
}

// Adds nothing to TailTable; it gives these tests a suite name of their own over the shared table
// directory, context and helpers.
class FlushIntents : public TailTable {};

TEST_F(FlushIntents, RecordMatchesTheStoredLayout) {
    // The expected 33 bytes are 8 of magic and name length, 13 for the name, 8 for the row count
    // and 4 for the CRC. 5000 is 0x1388, so the row count starts with 0x88, 0x13 in little-endian
    // order.
    const Bytes b = flush_intent::encode("seg_00001.dat", 5000);
    ASSERT_EQ(b.size(), 33u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{'S', 'U', 'L', 'F', 13, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.end() - 12, b.end()), (Bytes{0x88, 0x13, 0, 0, 0, 0, 0, 0, 0x74, 0x11, 0x7B, 0x92}));
    EXPECT_EQ(flush_intent::decode(b), (FlushIntentRecord{"seg_00001.dat", 5000}));
}

TEST_F(FlushIntents, WriterRefusesTargetsThatAreNotFileNames) {
    for (const std::string& target : std::vector<std::string>{"../seg_1.dat", "sub/seg_1.dat", "/abs", "..", ".", "", "\xff\xfe"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(error_text([&] { flush_intent::write(ctx(), table_, mid(1), target, 1); }),
                  "storage error: durable tail flush target must be a file name");
        // `written` is an output parameter, so it must still be empty after a refusal: a caller
        // that cleans up by this list would otherwise act on intents that were not written.
        std::vector<FlushIntent> written;
        const std::vector<flush_intent::IntentSpec> specs = {{mid(1), 1}, {mid(2), 2}};
        EXPECT_EQ(error_text([&] { flush_intent::write_group(ctx(), table_, specs, target, written); }),
                  "storage error: durable tail flush target must be a file name");
        EXPECT_TRUE(written.empty());
    }
    // Not even the directory was created, so the name is checked before the writer touches the
    // disk.
    EXPECT_FALSE(fs::exists(tails_));
}

TEST_F(FlushIntents, DecoderChecksInOrder) {
    Bytes flipped = flush_intent::encode("seg.dat", 1);
    // Byte 9 is the second character of the name, behind the 8 fixed bytes. The CRC no longer
    // fits, and the checksum error must come before any judgement on the name.
    flipped[9] ^= 1;
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    // The rows follow the order of the checks, and each record passes the ones before it. From the
    // third row on the records are sealed with a valid CRC, since otherwise they would all end at
    // the checksum mismatch.
    const std::vector<Case> cases = {
        {"three bytes", Bytes{1, 2, 3}, "durable tail record is truncated"},
        {"flipped byte", flipped, "durable tail checksum mismatch"},
        {"short body", sealed({'S', 'U', 'L', 'F'}), "flush intent is truncated"},
        {"wrong magic", sealed_intent(0x12345678, "seg.dat", 1), "invalid flush intent magic"},
        {"extra byte", sealed_intent(flush_intent::kFlushIntentMagic, "seg.dat", 1, 1), "invalid flush intent length"},
        {"not utf-8", sealed_intent(flush_intent::kFlushIntentMagic, "\xff", 1), "invalid flush intent target"},
        {"directory part", sealed_intent(flush_intent::kFlushIntentMagic, "../seg.dat", 1), "unsafe flush intent target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text([&] { flush_intent::decode(c.bytes); }), "storage error: " + c.error);
        // The same bytes that make decode throw make is_satisfied answer false: an intent that
        // does not decode proves nothing about the segment, so it must not hide a tail.
        EXPECT_FALSE(flush_intent::is_satisfied(ctx(), table_, c.bytes));
    }
}

TEST_F(FlushIntents, SatisfiedOnlyByAReadableSegmentHoldingTheRows) {
    // One real segment of 5000 rows, one file that is no segment, and a directory under a
    // segment-like name. The cases compare the count as a minimum: 4999 and 5000 are satisfied,
    // 5001 is not.
    write_segment("seg_00001.dat", 5000);
    write(table_ / "junk.dat", Bytes(64, 7));
    fs::create_directories(table_ / "dir.dat");
    struct Case {
        std::string target;
        std::uint64_t rows;
        std::optional<platform::Fault> fault;
        std::string outcome;  // "true", "false" or the start of the error
    };
    const std::vector<Case> cases = {
        {"seg_00001.dat", 5000, std::nullopt, "true"},
        {"seg_00001.dat", 4999, std::nullopt, "true"},
        {"seg_00001.dat", 5001, std::nullopt, "false"},
        {"missing.dat", 1, std::nullopt, "false"},
        {"dir.dat", 1, std::nullopt, "false"},
        // Neither proves the rows absent: the tail replayed beside a segment holding them doubles them.
        {"junk.dat", 1, std::nullopt, "storage error: invalid segment header magic"},
        {"seg_00001.dat", 1, platform::Fault(platform::FileOp::Open, EMFILE, "seg_00001"), "I/O error: Too many open files"},
        {"seg_00001.dat", 1, platform::Fault(platform::FileOp::Open, EIO, "seg_00001"), "I/O error: Input/output error"},
        {"seg_00001.dat", 1, platform::Fault(platform::FileOp::Read, 0, "seg_00001"), "I/O error: failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.rows) + (c.fault ? " faulted" : ""));
        // A fresh injector for each case keeps the count below to this case's own fault.
        auto faults = std::make_shared<platform::FaultInjector>();
        if (c.fault) faults->add(*c.fault);
        segment::StorageContextPtr files = make_context(false, faults);
        std::string outcome;
        try {
            outcome = flush_intent::is_satisfied(*files, table_, flush_intent::encode(c.target, c.rows)) ? "true" : "false";
        } catch (const DbError& e) {
            outcome = e.display();
        }
        // Compared by its start, as the table holds just the beginning of an error text; the rest
        // is printed if the comparison fails.
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        if (c.fault) {
            // Shows that the fault was really met. Without this a renamed path could let the case
            // run without its fault.
            EXPECT_EQ(faults->injected(), 1u);
        }
    }
}

TEST_F(FlushIntents, WrittenIntentIsNewestAndRemovable) {
    write_tail(mid(1), 10, {{1}});
    FlushIntent intent = flush_intent::write(ctx(), table_, mid(1), "seg.dat", 7);
    std::optional<TailFileEntry> e = generations::parse_file_entry(intent.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, TailFileKind::Flush);
    // The tail has number 10, and files are resolved newest first, so an intent numbered 10 or
    // lower would not stand in front of the tail it is meant to retire.
    EXPECT_GT(e->unique, 10u);
    EXPECT_EQ(flush_intent::decode(read(intent.path)), (FlushIntentRecord{"seg.dat", 7}));
    flush_intent::remove(ctx(), intent);
    EXPECT_FALSE(fs::exists(intent.path));
    // Removing an intent that is already gone is no error, so a cleanup can be repeated after it
    // stopped halfway.
    EXPECT_NO_THROW(flush_intent::remove(ctx(), intent));
}

TEST_F(FlushIntents, GroupWriterLeavesOneNewestIntentPerMemtable) {
    write_tail(mid(1), 10, {{1}});
    write_tail(mid(2), 11, {{2}});
    // The third memtable has no file on disk, yet it gets its intent as well. `written` keeps the
    // order of the specs, which the loop below relies on when it pairs them by index.
    const std::vector<flush_intent::IntentSpec> specs = {{mid(1), 4}, {mid(2), 9}, {mid(3), 12}};
    std::vector<FlushIntent> written;
    flush_intent::write_group(ctx(), table_, specs, "seg.dat", written);
    ASSERT_EQ(written.size(), specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].memtable_id, specs[i].id);
        std::optional<TailFileEntry> e = generations::parse_file_entry(written[i].path);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, specs[i].id);
        EXPECT_EQ(e->kind, TailFileKind::Flush);
        // 11 is the highest number in the directory, so the bound holds for the first memtable
        // too, whose own tail has only 10.
        EXPECT_GT(e->unique, 11u);
        EXPECT_EQ(flush_intent::decode(read(written[i].path)), (FlushIntentRecord{"seg.dat", specs[i].expected_rows}));
    }
}

TEST_F(FlushIntents, CleanupRetiresTheFlushedMemtablesAndTheIntentsLast) {
    write_segment("seg.dat", 3);
    write_tail(mid(1), 10, {{1}});
    write(name(mid(1), 11, "del"), {});
    write_tail(mid(2), 12, {{2, 3}});
    const fs::path other = write_tail(mid(3), 13, {{4}});
    // The expected rows grow along the group: 1 for the first memtable, then 1 + 2 = 3 with the
    // second, which is the size of the segment.
    std::vector<FlushIntent> intents = {flush_intent::write(ctx(), table_, mid(1), "seg.dat", 1),
                                        flush_intent::write(ctx(), table_, mid(2), "seg.dat", 3)};
    // The intents are still there when the last tail goes: every crash in between leaves them in front.
    auto faults = std::make_shared<platform::FaultInjector>();
    std::vector<std::size_t> intents_at_removal;
    faults->on_crash_point([&](std::string_view step) {
        if (step != "tail.flush_cleanup.after_remove") return;
        std::size_t n = 0;
        // exists gives a bool, which adds 1 for an intent still on disk. The hook borrows
        // `intents` and `intents_at_removal`, so both must outlive the cleanup call.
        for (const FlushIntent& i : intents) n += fs::exists(i.path);
        intents_at_removal.push_back(n);
    });
    auto c = make_context(false, faults);
    generations::remove_flushed_generations(*c, table_, intents);
    EXPECT_EQ(listing(), std::vector<std::string>{other.filename().string()});
    // Three entries for three removals: tail 10, sidecar 11 and tail 12, each with both intents
    // still present. Removing the intents themselves adds no entry.
    EXPECT_EQ(intents_at_removal, (std::vector<std::size_t>{2, 2, 2}));

    // With the whole directory gone the same call must still return quietly, as everything it
    // would remove is already absent.
    fs::remove_all(tails_);
    EXPECT_NO_THROW(generations::remove_flushed_generations(ctx(), table_, intents));
}

TEST(FlushIntentSweep, HostileIntentsGiveCleanErrors) {
    // The two marked fields are the name length at offset 4 and the row count at 21, which is 8
    // fixed bytes plus the 13 of the name.
    std::vector<korvel::test::sweep::Seed> seeds = {
        {"intent", flush_intent::encode("seg_00001.dat", 5000), {{.offset = 4, .width = 4}, {.offset = 21, .width = 8}}},
    };
    korvel::test::sweep::run<DbError>(
        seeds, [](std::span<const std::uint8_t> in) { flush_intent::decode(in); },
        [](const DbError& e) { return e.kind() == ErrorKind::Storage; });
}

}  // namespace
}  // namespace korvel::storage::durable_tail
