/*
 * Tests the metadata sidecar kept beside a segment file, plus the checks on the footer embedded in
 * the segment itself. Each test gets its own scratch directory and segment path; `full` and
 * `delta` append records through the real writers, and `folded` reads them back as one parsed
 * footer. Tests of damage bypass the writers by taking the raw sidecar bytes, editing them and
 * putting them back. Order matters throughout, because a full record discards what came before it,
 * a delta adds to it, and the first bad record hides what follows.
 */
#include "storage/segment/meta.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/segment/format.h"
#include "storage_context_util.h"

namespace korvel::storage::segment {
namespace {

namespace fs = std::filesystem;
using types::ColumnDef;
using types::DataType;
using types::ScalarValue;
using Bytes = std::vector<std::uint8_t>;

class SegmentMeta : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time in separate processes
        // out of each other's directory. The removal that follows clears what an aborted run with
        // a reused id may have left.
        dir_ = fs::temp_directory_path() / ("korvel-meta-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        seg_ = dir_ / "seg_00001.dat";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Builds a group of one column, so each per-column list has one entry to match `cols_`. The
    // minimum statistic equals the offset, which lets a test tell from merged statistics which
    // groups went in. With a length of 10, a group at 32 ends at 42, where the next one starts.
    static RowGroupMeta group(std::uint64_t offset, std::uint64_t rows) {
        RowGroupMeta g;
        g.offset = offset;
        g.byte_len = 10;
        g.row_count = rows;
        g.chunk_lens = {10};
        g.compressed_lens = {10};
        g.uncompressed_lens = {10};
        g.stats = {
            {ScalarValue::int64(static_cast<std::int64_t>(offset)), ScalarValue::int64(1000), 0, rows}};
        g.blooms = {std::nullopt};
        g.value_sets = {std::nullopt};
        g.sums = {0};
        g.crcs = {0};
        return g;
    }
    const std::vector<ColumnDef> cols_ = {ColumnDef::make("id", DataType::Int64)};

    // Derives the footer's row total from the groups, so it agrees with them, unlike `delta`,
    // whose caller passes the total.
    void full(std::vector<RowGroupMeta> groups, std::uint64_t data_end, Bytes bitmap = {},
              std::uint64_t del = 0) {
        std::uint64_t rows = 0;
        for (auto& g : groups) rows += g.row_count;
        auto f = meta::encode_footer(cols_, rows, groups, bitmap, del, "tbl", {});
        meta::write_sidecar(ctx(), seg_, kSidecarKindFull, data_end, f);
    }
    // `total_rows` is the running total for the whole segment, not the rows in this delta: 6 new
    // rows after 5 are passed as 11.
    void delta(std::vector<RowGroupMeta> groups, std::uint64_t total_rows, std::uint64_t data_end) {
        meta::write_sidecar_delta(ctx(), seg_, data_end, cols_, total_rows, groups, "tbl");
    }
    Bytes sidecar_bytes() { return platform::read_file(meta::sidecar_path(seg_)); }
    // Replaces the whole sidecar. The stream is a temporary, so it is flushed and closed when the
    // statement ends, before a test reads the file again.
    void put_sidecar(const Bytes& b) {
        std::ofstream(meta::sidecar_path(seg_), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Returns nothing when the sidecar yields no footer, and then leaves `data_end` untouched. A
    // `DbError` passes through to the test.
    std::optional<SegmentFooter> folded(std::uint64_t* data_end = nullptr) {
        auto r = meta::read_sidecar(ctx(), seg_);
        if (!r) return std::nullopt;
        if (data_end) *data_end = r->data_end;
        return reader::parse_footer(r->footer);
    }

    fs::path dir_;
    fs::path seg_;
};

TEST_F(SegmentMeta, NamesFollowTheSegment) {
    EXPECT_EQ(meta::sidecar_path("d/seg_00001.dat"), fs::path("d/seg_00001.meta"));
    EXPECT_EQ(meta::sidecar_path("d/p7_0003.dat"), fs::path("d/p7_0003.meta"));
    EXPECT_EQ(meta::sidecar_path("d/plain"), fs::path("d/plain.meta"));
    // A leading dot is part of the name and does not start an extension, so the suffix is added
    // and `.hidden` is kept.
    EXPECT_EQ(meta::sidecar_path("d/.hidden"), fs::path("d/.hidden.meta"));
    EXPECT_EQ(meta::compact_tmp_path("d/seg_00001.dat"), fs::path("d/seg_00001.meta.compact.tmp"));
    // The byte 0xFF is not valid UTF-8 and comes back as the three-byte replacement character
    // U+FFFD.
    EXPECT_EQ(meta::segment_file_name("d/seg\xFF.dat"), "seg\xEF\xBF\xBD.dat");
    EXPECT_EQ(meta::segment_file_name("d/"), "");
}

TEST_F(SegmentMeta, MissingSidecarReadsNoneAndCompactsNothing) {
    EXPECT_FALSE(meta::read_sidecar(ctx(), seg_));
    // Both thresholds are 1, the lowest useful value, so the refusal comes from the missing file
    // and not from a bound that was not reached.
    EXPECT_FALSE(meta::compact_sidecar(ctx(), seg_, 32, {}, 1, 1));
    EXPECT_FALSE(fs::exists(meta::sidecar_path(seg_)));
    EXPECT_FALSE(fs::exists(meta::compact_tmp_path(seg_)));
    meta::remove_sidecar(ctx(), seg_);
}

// Only a sidecar that is not there reads as none: the embedded footer a reader falls back to may be older
// than the sidecar (fewer rows, no deletes) or not written yet, so a look-up that failed must fail the read.
TEST_F(SegmentMeta, SidecarThatCannotBeLookedAtIsAnErrorNotAbsence) {
    full({group(32, 5)}, 42);
    struct Case {
        const char* name;
        platform::Fault fault;
        std::string outcome;  // the rows read, or the error
    };
    // The first case is the control: its fault names a suffix that the sidecar path lacks, so the
    // read succeeds with 5 rows. The short read carries no errno, hence a message of its own.
    const Case cases[] = {
        {"none", {platform::FileOp::Stat, EIO, ".nothing"}, "5 rows"},
        {"stat EIO", {platform::FileOp::Stat, EIO, ".meta"}, "I/O error: Input/output error"},
        {"stat EMFILE", {platform::FileOp::Stat, EMFILE, ".meta"}, "I/O error: Too many open files"},
        {"open EIO", {platform::FileOp::Open, EIO, ".meta"}, "I/O error: Input/output error"},
        {"open EMFILE", {platform::FileOp::Open, EMFILE, ".meta"}, "I/O error: Too many open files"},
        {"short read", {platform::FileOp::Read, 0, ".meta"}, "I/O error: failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new injector for each case keeps one case's fault from reaching the next.
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        const StorageContextPtr faulted = make_test_context({}, faults);
        std::string outcome;
        try {
            const std::optional<FooterBytes> side = meta::read_sidecar(*faulted, seg_);
            outcome = side ? std::to_string(reader::parse_footer(side->footer).total_rows) + " rows" : "none";
        } catch (const DbError& e) {
            outcome = e.display();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST_F(SegmentMeta, FoldsFullRecordAndDeltas) {
    full({group(32, 5)}, 42, {0x01}, 1);
    delta({group(42, 6)}, 11, 52);
    delta({group(52, 7), group(62, 8)}, 26, 72);
    delta({}, 99, 99);  // no new groups: nothing is appended
    std::uint64_t data_end = 0;
    auto f = folded(&data_end);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->row_groups.size(), 4u);
    // The groups come back in the order they were appended, with 5, 6, 7 and 8 rows, 26 in total.
    // The empty delta passed 99 for both total and data end, so either value would show up here
    // had it been written.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(f->row_groups[i].row_count, 5 + i);
    EXPECT_EQ(f->total_rows, 26u);
    EXPECT_EQ(data_end, 72u);
    // Deltas carry no delete bitmap, so the one from the full record must survive the fold.
    EXPECT_EQ(f->delete_bitmap, Bytes{0x01});
    EXPECT_EQ(f->deleted_count, 1u);
    // A freshly encoded footer: no label, statistics merged from every group.
    EXPECT_EQ(f->label, "");
    ASSERT_EQ(f->segment_stats.size(), 1u);
    // 32 is the lowest of the group minimums 32, 42, 52 and 62.
    EXPECT_EQ(f->segment_stats[0].min, ScalarValue::int64(32));
    EXPECT_EQ(f->segment_stats[0].row_count, 26u);

    full({group(32, 9)}, 80);  // a full record replaces everything before it
    f = folded(&data_end);
    ASSERT_EQ(f->row_groups.size(), 1u);
    EXPECT_EQ(f->row_groups[0].row_count, 9u);
    EXPECT_TRUE(f->delete_bitmap.empty());
    EXPECT_EQ(data_end, 80u);
}

TEST_F(SegmentMeta, DeltaFirstStandsAlone) {
    delta({group(32, 3)}, 3, 42);
    auto f = folded();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->row_groups.size(), 1u);
    EXPECT_TRUE(f->delete_bitmap.empty());
}

TEST_F(SegmentMeta, TornAndCorruptRecordsEndTheWalk) {
    full({group(32, 5)}, 42);
    // Must be taken before the delta is appended: it is the offset at which the second record
    // starts, and the edits below use it to hit fields of that record.
    const std::size_t first_len = sidecar_bytes().size();
    delta({group(42, 6)}, 11, 52);
    const Bytes both = sidecar_bytes();

    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        std::optional<std::size_t> groups;  // none: no footer at all
    };
    // Damage to the second record leaves the one group of the first. Damage to the first leaves no
    // footer at all, although the second is intact, since the walk does not skip ahead. The
    // version and kind edits leave the stored checksum as it was; the next test writes kind 3 with
    // a matching one.
    const Case cases[] = {
        {"cut inside the last record", [](Bytes& b) { b.resize(b.size() - 3); }, 1},
        {"flipped byte in the last record", [&](Bytes& b) { b[first_len + 50] ^= 0x10; }, 1},
        {"flipped byte in the first record", [](Bytes& b) { b[40] ^= 0x10; }, std::nullopt},
        {"version 2", [&](Bytes& b) { b[first_len + 4] = 2; }, 1},
        {"kind 3", [&](Bytes& b) { b[first_len + 8] = 3; }, 1},
        {"garbage after the records", [](Bytes& b) { b.insert(b.end(), 64, 0xAA); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = both;
        c.edit(b);
        put_sidecar(b);
        auto f = folded();
        ASSERT_EQ(f.has_value(), c.groups.has_value());
        if (f) {
            EXPECT_EQ(f->row_groups.size(), *c.groups);
        }
    }
}

TEST_F(SegmentMeta, KindThreeEndsTheWalkAndUnparsableFooterFails) {
    // Kind 3 with a matching checksum still ends the walk; a record whose checksum passes but whose footer
    // does not parse fails the read.
    full({group(32, 5)}, 42);
    meta::write_sidecar(ctx(), seg_, 3, 52, meta::encode_footer(cols_, 0, {}, {}, 0, "", {}));
    // This valid full record lies behind the kind 3 record. If the walk stepped over that one, the
    // result would be 7 rows instead of 5.
    full({group(32, 7)}, 62);
    auto f = folded();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->row_groups[0].row_count, 5u);

    meta::remove_sidecar(ctx(), seg_);
    full({group(32, 5)}, 42);
    meta::write_sidecar(ctx(), seg_, kSidecarKindFull, 52, Bytes{1, 2, 3, 4, 5});
    EXPECT_THROW(meta::read_sidecar(ctx(), seg_), DbError);
}

TEST_F(SegmentMeta, CompactionThresholds) {
    full({group(32, 1)}, 42);
    const Bytes one = sidecar_bytes();
    // Writes `n` identical valid records, then zero bytes up to `pad_to`, so the record count and
    // the file size can be varied separately.
    auto copies = [&](std::size_t n, std::size_t pad_to = 0) {
        Bytes b;
        for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), one.begin(), one.end());
        if (pad_to > b.size()) b.resize(pad_to, 0);
        put_sidecar(b);
    };
    const Bytes footer = meta::encode_footer(cols_, 2, {group(32, 2)}, {}, 0, "", {});

    // One below both bounds: 255 records of 256, and 4194303 bytes of 4194304. Reaching either
    // bound exactly is enough, as the next two compactions show.
    copies(255, 4194303);
    EXPECT_FALSE(meta::compact_sidecar(ctx(), seg_, 99, footer, 256, 4194304));
    copies(256);
    EXPECT_TRUE(meta::compact_sidecar(ctx(), seg_, 99, footer, 256, 4194304));
    std::uint64_t data_end = 0;
    auto f = folded(&data_end);
    EXPECT_EQ(data_end, 99u);
    EXPECT_EQ(f->row_groups.at(0).row_count, 2u);
    // Exactly one record is left: 40 bytes of fixed fields, the 13-byte segment name and the
    // footer.
    EXPECT_EQ(sidecar_bytes().size(), 40 + std::string("seg_00001.dat").size() + footer.size());
    EXPECT_FALSE(fs::exists(meta::compact_tmp_path(seg_)));

    copies(255, 4194304);  // the byte bound alone
    EXPECT_TRUE(meta::compact_sidecar(ctx(), seg_, 99, footer, 256, 4194304));

    // Records after a corrupt one are not counted.
    Bytes b;
    for (int i = 0; i < 300; ++i) b.insert(b.end(), one.begin(), one.end());
    // Damages the eleventh record, so only 10 of the 300 count towards the bound of 256.
    b[one.size() * 10 + 40] ^= 1;
    put_sidecar(b);
    EXPECT_FALSE(meta::compact_sidecar(ctx(), seg_, 99, footer, 256, 4194304));
    // A leftover temporary file does not block a compaction.
    copies(256);
    std::ofstream(meta::compact_tmp_path(seg_)) << "old";
    EXPECT_TRUE(meta::compact_sidecar(ctx(), seg_, 99, footer, 256, 4194304));
}

TEST_F(SegmentMeta, NewSidecarHasItsNameSynced) {
    auto faults = std::make_shared<platform::FaultInjector>();
    faults->add({platform::FileOp::SyncDir, EIO, "", 0, 0});
    StorageContextPtr c = make_test_context({}, faults);
    auto f = meta::encode_footer(cols_, 1, {group(32, 1)}, {}, 0, "tbl", {});
    // The record is synced, but a reader may not rely on a name whose directory entry is not.
    EXPECT_THROW(meta::write_sidecar(*c, seg_, kSidecarKindFull, 42, f), DbError);
    // Shows that the exception came from the failed directory sync and not from an earlier step.
    EXPECT_EQ(faults->injected(), 1u);
    // Appending to an existing sidecar adds no name.
    meta::write_sidecar(*c, seg_, kSidecarKindFull, 43, f);
    EXPECT_EQ(faults->injected(), 1u);
    std::uint64_t data_end = 0;
    ASSERT_TRUE(folded(&data_end));
    EXPECT_EQ(data_end, 43u);
}

TEST_F(SegmentMeta, RemoveSidecar) {
    full({group(32, 1)}, 42);
    meta::remove_sidecar(ctx(), seg_);
    EXPECT_FALSE(fs::exists(meta::sidecar_path(seg_)));
    // Removing a sidecar that is already gone must not throw.
    meta::remove_sidecar(ctx(), seg_);
}

TEST_F(SegmentMeta, EmbeddedFooterChecks) {
    // Builds a file of zeros with the magic and version at the front and the footer offset in the
    // last 8 bytes, both little-endian. The footer is what lies between that offset and the
    // trailing 8 bytes.
    auto file_with = [&](std::size_t size, std::uint64_t offset, std::uint32_t version = 2) {
        Bytes b(size, 0);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(kSegmentMagic >> (8 * i));
        b[4] = static_cast<std::uint8_t>(version);
        for (int i = 0; i < 8; ++i) b[size - 8 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
        std::ofstream(seg_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    auto error = [&]() -> std::string {
        try {
            (void)reader::read_embedded_footer_bytes(ctx(), seg_);
        } catch (const DbError& e) {
            return e.message();
        }
        return "ok";
    };
    const std::string p = seg_.string();
    // One byte short of the 40 needed for a 32-byte header and the 8-byte offset.
    file_with(39, 32);
    EXPECT_EQ(error(), "missing embedded segment footer for " + p);
    // For 100 bytes the offset may run from 32, just past the header, to 92, where the trailing
    // offset field starts. 31 and 93 are the nearest values outside.
    file_with(100, 31);
    EXPECT_EQ(error(), "invalid embedded footer offset 31 (file size 100, file: " + p + ")");
    file_with(100, 93);
    EXPECT_EQ(error(), "invalid embedded footer offset 93 (file size 100, file: " + p + ")");
    file_with(100, 50, 3);
    EXPECT_EQ(error(), "invalid segment header for " + p);
    // The upper limit itself is accepted and gives an empty footer; this function does not parse
    // it.
    file_with(100, 92);
    auto e = reader::read_embedded_footer_bytes(ctx(), seg_);
    EXPECT_TRUE(e.footer.empty());
    EXPECT_EQ(e.footer_offset, 92u);
    // Version 1 is accepted as well as 2. The footer spans bytes 40 to 92, hence 52 bytes.
    file_with(100, 40, 1);
    EXPECT_EQ(reader::read_embedded_footer_bytes(ctx(), seg_).footer.size(), 52u);
}

}  // namespace
}  // namespace korvel::storage::segment
