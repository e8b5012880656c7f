// The footer index an open reader keeps and the full row-group entries it parses on first use: the index
// accepts and refuses exactly what the full parse does, the entries match the full parse, an entry whose
// bytes changed after open fails on the read that needs it, and concurrent first uses share one entry.

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/codec/crc32.h"
#include "segment_test_util.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/footer.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"

namespace korvel::storage::segment {
namespace {

using test::Bytes;
using types::ColumnDef;
using types::DataType;

// Three groups of (id with a bloom filter, a category with a value set).
class LazyEntryTest : public test::SegmentFiles {
  protected:
    fs::path sealed() {
        const fs::path path = file("seg_00001.dat");
        const std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64),
                                             ColumnDef::make("cat", DataType::VarChar)};
        const std::uint64_t blooms[] = {0};
        auto w = SegmentWriter::create(ctx(), path, cols, 100, blooms, 1);
        std::vector<std::string> cats;
        for (int i = 0; i < 300; ++i) cats.push_back("c" + std::to_string(i % 7));
        w.append_batch(test::batch(cols, {test::int64_range(0, 300), test::strings(cats)}));
        std::move(w).seal({}, 0);
        return path;
    }
    static SegmentFooter full_parse(const fs::path& path) {
        return reader::parse_footer(reader::read_embedded_footer_bytes(ctx(), path).footer);
    }
    // The file offset of a byte inside group g's bloom body.
    static std::uint64_t bloom_byte(const fs::path& path, std::size_t g) {
        const EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx(), path);
        const FooterIndex index = reader::index_footer(e.footer);
        // Three words, six lengths, two stats entries of 34 and at least 22 bytes, then flag and length.
        const std::uint64_t at = index.groups.at(g).entry_at;
        for (std::uint64_t p = at; p + 16 < e.footer.size(); ++p) {
            if (e.footer[p] == 1 && test::le64_at(e.footer, p + 5) == bloom::kDefaultNumBits)
                return e.footer_offset + p + 5 + 16 + 100;
        }
        ADD_FAILURE() << "no bloom body in group " << g;
        return 0;
    }
    // In place, as a mapped reader's file must be changed.
    static void flip(const fs::path& path, std::uint64_t at) {
        std::uint8_t byte = platform::read_file(path).at(at);
        byte ^= 0x40;
        platform::File f = ctx().files().open(path, platform::OpenMode::WriteExisting);
        f.pwrite_all(std::span<const std::uint8_t>(&byte, 1), at);
    }
};

struct Outcome {
    std::optional<FooterIndex> index;
    std::optional<SegmentFooter> full;
    std::string error;  // kind and message of the failure
};

std::string describe(const DbError& e) { return std::to_string(static_cast<int>(e.kind())) + " " + e.message(); }

void expect_same_entries(std::span<const std::uint8_t> footer, const FooterIndex& index,
                         const SegmentFooter& full) {
    ASSERT_EQ(index.groups.size(), full.row_groups.size());
    const std::size_t n = full.columns.size();
    for (std::size_t g = 0; g < index.groups.size(); ++g) {
        const RowGroupMeta& want = full.row_groups[g];
        const FooterIndex::Group& got = index.groups[g];
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.row_count, want.row_count);
        EXPECT_EQ(std::vector<std::uint64_t>(index.chunk_lens.begin() + g * n, index.chunk_lens.begin() + (g + 1) * n),
                  want.chunk_lens);
        EXPECT_EQ(got.has_crcs != 0, !want.crcs.empty());
        const std::uint64_t end = g + 1 < index.groups.size() ? index.groups[g + 1].entry_at : index.groups_end;
        const auto entry = footer.subspan(got.entry_at, end - got.entry_at);
        EXPECT_EQ(reader::parse_row_group_entry(entry, n), want) << "group " << g;
        EXPECT_EQ(codec::crc32_update(got.entry_crc, entry), got.end_crc);
    }
}

// Every flipped byte and every cut of a footer with filters, value sets, sums and checksums: the index
// gives the full parse's error, or agrees with it entry by entry.
TEST_F(LazyEntryTest, IndexRefusesAndAcceptsWhatTheFullParseDoes) {
    const Bytes footer = reader::read_embedded_footer_bytes(ctx(), sealed()).footer;
    std::vector<Bytes> cases;
    for (std::size_t at = 0; at < footer.size(); at += std::max<std::size_t>(1, footer.size() / 600)) {
        for (std::uint8_t mask : {0x01, 0x80}) {
            Bytes b = footer;
            b[at] ^= mask;
            cases.push_back(std::move(b));
        }
        cases.emplace_back(footer.begin(), footer.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Without the checksum the footer parses again, so a flip past the fixed part reaches the structure.
    const Bytes bare(footer.begin(), footer.end() - 8);
    for (std::size_t at = 44; at < bare.size(); at += 37) {
        Bytes b = bare;
        b[at] ^= 0xFF;
        cases.push_back(std::move(b));
    }
    cases.push_back(bare);
    std::size_t accepted = 0;
    for (const Bytes& b : cases) {
        Outcome full, index;
        try {
            full.full = reader::parse_footer(b);
        } catch (const DbError& e) {
            full.error = describe(e);
        }
        try {
            index.index = reader::index_footer(b);
        } catch (const DbError& e) {
            index.error = describe(e);
        }
        ASSERT_EQ(index.error, full.error);
        if (!full.full) continue;
        ++accepted;
        const FooterIndex& ix = *index.index;
        EXPECT_EQ(ix.columns, full.full->columns);
        EXPECT_EQ(ix.segment_stats, full.full->segment_stats);
        EXPECT_EQ(ix.delete_bitmap, full.full->delete_bitmap);
        EXPECT_EQ(ix.total_rows, full.full->total_rows);
        EXPECT_EQ(ix.deleted_count, full.full->deleted_count);
        expect_same_entries(b, ix, *full.full);
    }
    EXPECT_GT(accepted, 2u);
}

// A footer checksummed on several threads gets the same index, and refuses the same flipped byte.
TEST_F(LazyEntryTest, ThreadedChecksumMatchesTheSerialOne) {
    const fs::path path = file("wide.dat");
    const std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64)};
    const std::uint64_t blooms[] = {0};
    auto w = SegmentWriter::create(ctx(), path, cols, 50, blooms, 1);
    w.append_batch(test::batch(cols, {test::int64_range(0, 50 * 120)}));  // 120 filters: past 1 MiB
    std::move(w).seal({}, 0);
    Bytes footer = reader::read_embedded_footer_bytes(ctx(), path).footer;
    ASSERT_GT(footer.size(), 1u << 20);
    const reader::ParallelFor threads = [](std::size_t n, const std::function<void(std::size_t)>& task) {
        std::vector<std::thread> t;
        for (std::size_t i = 0; i < n; ++i) t.emplace_back([&task, i] { task(i); });
        for (auto& x : t) x.join();
    };
    const FooterIndex serial = reader::index_footer(footer);
    const FooterIndex threaded = reader::index_footer(footer, reader::RowTotal::Checked, threads);
    ASSERT_EQ(threaded.groups.size(), serial.groups.size());
    for (std::size_t g = 0; g < serial.groups.size(); ++g) {
        const std::uint64_t end = g + 1 < serial.groups.size() ? serial.groups[g + 1].entry_at : serial.groups_end;
        const auto entry = std::span<const std::uint8_t>(footer).subspan(serial.groups[g].entry_at,
                                                                          end - serial.groups[g].entry_at);
        EXPECT_EQ(codec::crc32_update(threaded.groups[g].entry_crc, entry), threaded.groups[g].end_crc);
    }
    footer[footer.size() / 2] ^= 0x04;  // inside some filter's bits: only the checksum can tell
    for (const reader::ParallelFor* run : {static_cast<const reader::ParallelFor*>(nullptr), &threads}) {
        try {
            (void)reader::index_footer(footer, reader::RowTotal::Checked, run ? *run : reader::ParallelFor{});
            ADD_FAILURE() << "flipped filter bit accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.message(), "segment footer checksum mismatch");
        }
    }
}

// What `row_groups()` gives, for a mapped reader, one read whole and one whose footer came from a sidecar,
// is the full parse's entry.
TEST_F(LazyEntryTest, EntriesOnFirstUseEqualTheFullParse) {
    const fs::path path = sealed();
    const SegmentFooter want = full_parse(path);
    for (bool in_memory : {false, true}) {
        const auto r = SegmentReader::open(ctx(), path, in_memory);
        ASSERT_EQ(r.row_groups().size(), want.row_groups.size());
        for (std::size_t g = want.row_groups.size(); g-- > 0;) {
            EXPECT_EQ(r.row_groups()[g], want.row_groups[g]) << "group " << g << " in memory " << in_memory;
            EXPECT_EQ(r.row_group_rows(g), want.row_groups[g].row_count);
            EXPECT_EQ(&r.row_group(g), &r.row_groups()[g]);
        }
        ASSERT_TRUE(r.row_group(0).blooms[0]);
        EXPECT_TRUE(bloom::might_contain(*r.row_group(0).blooms[0], types::ScalarValue::int64(7)));
        ASSERT_TRUE(r.row_group(2).value_sets[1]);
        EXPECT_EQ(r.row_group(2).value_sets[1]->size(), 7u);
    }
    const EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx(), path);
    meta::write_sidecar(ctx(), path, 1, e.footer_offset, e.footer);
    const auto r = SegmentReader::open(ctx(), path, false);
    for (std::size_t g = 0; g < want.row_groups.size(); ++g) {
        RowGroupMeta got = r.row_group(g);
        EXPECT_EQ(got, want.row_groups[g]);
    }
}

// A mapped reader reads an entry's bytes again on first use: changed bytes fail that read with a
// `Storage` error, and only it; bytes that are right again read. A reader that holds its bytes, and a
// reader that already parsed the entry, do not see the change. A corrupted filter before open fails the
// open.
TEST_F(LazyEntryTest, ChangedEntryBytesFailTheFirstUse) {
    const fs::path path = sealed();
    const SegmentFooter want = full_parse(path);
    const std::uint64_t at = bloom_byte(path, 1);
    const auto mapped = SegmentReader::open(ctx(), path, false);
    const auto whole = SegmentReader::open(ctx(), path, true);
    const RowGroupMeta& parsed = mapped.row_group(2);
    flip(path, at);
    try {
        (void)mapped.row_group(1);
        ADD_FAILURE() << "changed filter accepted";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_NE(e.message().find("segment footer checksum mismatch at row group 1"), std::string::npos)
            << e.message();
    }
    EXPECT_EQ(mapped.row_group(0), want.row_groups[0]);
    EXPECT_EQ(&mapped.row_group(2), &parsed);
    EXPECT_EQ(whole.row_group(1), want.row_groups[1]);
    // Chunks stay readable: their checksums are their own.
    EXPECT_EQ(mapped.read_all_columns(1).num_rows(), 100u);
    try {
        (void)SegmentReader::open(ctx(), path, false);
        ADD_FAILURE() << "open accepted a corrupted filter";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "segment footer checksum mismatch");
    }
    flip(path, at);
    EXPECT_EQ(mapped.row_group(1), want.row_groups[1]);
}

// A delete-footer rewrite after open keeps every byte before the delete section, so first uses still
// read; the reader keeps the delete bitmap it opened with.
TEST_F(LazyEntryTest, EntriesReadAfterAFooterRewrite) {
    const fs::path path = sealed();
    const SegmentFooter want = full_parse(path);
    const auto r = SegmentReader::open(ctx(), path, false);
    const Bytes bitmap(40, 0xFF);
    reader::write_delete_bitmap(ctx(), path, bitmap, 300, std::nullopt);
    for (std::size_t g = 0; g < want.row_groups.size(); ++g) EXPECT_EQ(r.row_group(g), want.row_groups[g]);
    EXPECT_EQ(r.deleted_count(), 0u);
    EXPECT_EQ(SegmentReader::open(ctx(), path, false).deleted_count(), 300u);
}

// Many threads asking for the same entries at once: each entry is parsed into one object that all of
// them see whole.
TEST_F(LazyEntryTest, ConcurrentFirstUsesShareOneEntry) {
    const fs::path path = sealed();
    const SegmentFooter want = full_parse(path);
    for (bool in_memory : {false, true}) {
        const auto r = SegmentReader::open(ctx(), path, in_memory);
        constexpr int kThreads = 8;
        std::vector<std::vector<const RowGroupMeta*>> seen(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                for (std::size_t g = 0; g < r.row_groups().size(); ++g) {
                    const std::size_t k = (g + static_cast<std::size_t>(t)) % r.row_groups().size();
                    const RowGroupMeta& m = r.row_group(k);
                    if (m.value_sets.size() != 2) std::abort();
                    seen[t].resize(r.row_groups().size());
                    seen[t][k] = &m;
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
        for (std::size_t g = 0; g < want.row_groups.size(); ++g) EXPECT_EQ(*seen[0][g], want.row_groups[g]);
    }
}

}  // namespace
}  // namespace korvel::storage::segment
