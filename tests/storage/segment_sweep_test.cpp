// Hostile footers, sidecars and journals of segment files: every prefix, byte flips and count stamps of a
// few valid seeds, each also run with its checksums recomputed, so that a mutation gets past them to the
// checks behind. Parsers end in a result or a clean error; a journal is applied only when it fits, so the
// segment it names holds, afterwards, either the bytes it had or the ones the seed's journal would give.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "segdir_test_util.h"
#include "segment_test_util.h"
#include "storage/codec/crc32.h"
#include "storage/segment/delete_bitmap.h"
#include "storage/segment/delete_journal.h"
#include "storage/segment/footer_ext.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"
#include "storage/segment/replace_journal.h"
#include "storage/segment/statement_journal.h"
#include "storage/segment/store.h"
#include "storage/segment_manager/seq.h"
#include "support/sweep.h"

namespace korvel::storage::segment {
namespace {

namespace sweep = korvel::test::sweep;
using sweep::Stamp;
using Bytes = std::vector<std::uint8_t>;
using types::ColumnArray;
using types::ColumnDef;
using types::DataType;

// The footer's own errors: content is `Storage`, a short read `Io`, and a column tag the type's own error.
bool clean(const DbError& e) {
    return e.kind() == ErrorKind::Storage || e.kind() == ErrorKind::Io ||
           (e.kind() == ErrorKind::Protocol && e.message().starts_with("unknown DataType"));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
}
std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
    return get_u32(b, at) | static_cast<std::uint64_t>(get_u32(b, at + 4)) << 32;
}
void put_u32_at(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Recomputes a footer's trailing checksum when it still ends in its marker.
void reseal_footer(std::span<std::uint8_t> f) {
    if (f.size() < 8 || get_u32(f, f.size() - 8) != kFooterCrcMarker) return;
    put_u32_at(f, f.size() - 4, codec::crc32(f.first(f.size() - 8)));
}
// A footer of `len` bytes at `at`, when it lies inside `b`.
void reseal_footer_at(Bytes& b, std::uint64_t at, std::uint64_t len) {
    if (at <= b.size() && len <= b.size() - at) reseal_footer(std::span(b).subspan(at, len));
}
// A journal's checksum over everything between its 8-byte magic and the last four bytes.
void reseal_journal(Bytes& b) {
    if (b.size() >= 12) put_u32_at(b, b.size() - 4, codec::crc32(std::span(b).subspan(8, b.size() - 12)));
}

struct Tallies {
    sweep::Tally raw;
    sweep::Tally resealed;
};

// Runs the sweep on the mutations as they come, then with `reseal` applied to each first.
Tallies sweep_both(const std::vector<sweep::Seed>& seeds,
                   const std::function<void(std::span<const std::uint8_t>)>& decode,
                   const std::function<void(Bytes&)>& reseal, const sweep::Limits& limits = {}) {
    Tallies out;
    {
        SCOPED_TRACE("as mutated");
        out.raw = sweep::run<DbError>(seeds, decode, clean, limits);
    }
    SCOPED_TRACE("checksums recomputed");
    out.resealed = sweep::run<DbError>(
        seeds,
        [&](std::span<const std::uint8_t> in) {
            Bytes b(in.begin(), in.end());
            reseal(b);
            decode(b);
        },
        clean, limits);
    return out;
}

// Drops log events: the journal sweeps warn on most of their inputs.
struct QuietLog {
    QuietLog() : previous(common::log::set_sink(nullptr)) {}
    ~QuietLog() { common::log::set_sink(previous); }
    std::shared_ptr<common::log::Sink> previous;
};

// The count and length fields of a footer found at `base` in a seed: the fixed part, the label and column
// counts, each row group's offset, row count, first chunk length and first value-set count, and the delete
// section.
std::vector<Stamp> footer_stamps(const Bytes& f, std::size_t base = 0) {
    const SegmentFooter p = reader::parse_footer(f);
    std::vector<Stamp> s = {{base + 12, 8}, {base + 20, 4}, {base + 44, 4}};
    const std::size_t columns_at = 48 + get_u32(f, 44);
    s.push_back({base + columns_at, 4});
    s.push_back({base + columns_at + 4, 4});  // the first column's name length
    const std::uint64_t deleted_at = reader::find_deleted_count_offset(f);
    // Row-group entries end where the delete section begins; their sizes follow from encoding one more
    // at a time.
    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k <= p.row_groups.size(); ++k) {
        std::vector<RowGroupMeta> first(p.row_groups.begin(),
                                        p.row_groups.begin() + static_cast<std::ptrdiff_t>(k));
        sizes.push_back(meta::encode_footer(p.columns, p.total_rows, first, p.delete_bitmap, p.deleted_count,
                                            p.label, p.segment_stats)
                            .size());
    }
    std::size_t at = deleted_at - (sizes.back() - sizes.front());
    for (std::size_t g = 0; g < p.row_groups.size(); ++g) {
        s.push_back({base + at, 8});
        s.push_back({base + at + 16, 8});
        s.push_back({base + at + 24, 8});
        const std::size_t next = at + sizes[g + 1] - sizes[g];
        const Bytes marker = {'X', 'I', 'T', 'S'};
        auto it = std::search(f.begin() + static_cast<std::ptrdiff_t>(at),
                              f.begin() + static_cast<std::ptrdiff_t>(next), marker.begin(), marker.end());
        if (it != f.begin() + static_cast<std::ptrdiff_t>(next) && it[4] == 1) {
            s.push_back({base + static_cast<std::size_t>(it - f.begin()) + 5, 4});
        }
        // A small bloom filter's body: its length field and its bit count.
        const Bytes bloom_head = {64, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
        auto b =
            std::search(f.begin() + static_cast<std::ptrdiff_t>(at),
                        f.begin() + static_cast<std::ptrdiff_t>(next), bloom_head.begin(), bloom_head.end());
        if (b != f.begin() + static_cast<std::ptrdiff_t>(next)) {
            const std::size_t body = static_cast<std::size_t>(b - f.begin());
            s.push_back({base + body - 4, 4});
            s.push_back({base + body, 8});
        }
        at = next;
    }
    s.push_back({base + deleted_at, 8});
    s.push_back({base + deleted_at + 8, 4});
    return s;
}

const std::vector<ColumnDef>& three_columns() {
    static const std::vector<ColumnDef> cols = {ColumnDef::make("id", DataType::Int64),
                                                ColumnDef::make("name", DataType::VarChar),
                                                ColumnDef::make("price", DataType::Float64)};
    return cols;
}

// The small bloom filter the seeds carry in place of the writer's 9816-byte one, so that they stay short.
BloomFilter small_bloom() {
    BloomFilter f;
    f.num_bits = 64;
    f.num_hashes = 3;
    f.bits = {0x11, 0x22, 0x44, 0x88, 0x11, 0x22, 0x44, 0x88};
    return f;
}

// Two row groups (3 and 2 rows) of id, name and price with NULLs, a small bloom filter on id, row 1
// deleted.
void write_three_column_segment(const fs::path& path) {
    auto w = SegmentWriter::create(ctx(), path, three_columns(), 3, std::vector<std::uint64_t>{0}, 1);
    types::Float64Array price;
    price.values = {1.5, 0, -2.25, 8, 9};
    price.nulls = types::Bitmap::from_bool_bytes(std::vector<std::uint8_t>{0, 1, 0, 0, 0});
    w.append_batch(
        test::batch(three_columns(), {test::int64_range(100, 5), test::strings({"a", "bb", "", "ccc", "a"}),
                                      ColumnArray(std::move(price))}));
    std::move(w).seal(Bytes{0x02}, 1);
    const EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx(), path);
    SegmentFooter f = reader::parse_footer(e.footer);
    for (RowGroupMeta& g : f.row_groups) g.blooms[0] = small_bloom();
    Bytes file = testing::read_bytes(path);
    file.resize(static_cast<std::size_t>(e.footer_offset));
    append_bytes(file, meta::encode_footer(f.columns, f.total_rows, f.row_groups, f.delete_bitmap,
                                           f.deleted_count, f.label, f.segment_stats));
    append_u64(file, e.footer_offset);
    testing::write_bytes(path, file);
}

// A scratch directory in memory where there is one, since the journal sweeps write files per input.
class SegmentSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::error_code ec;
        fs::path root = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
        dir_ = root / ("korvel-sweep-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Empties `d` (created when missing).
    static void fresh(const fs::path& d) {
        fs::remove_all(d);
        fs::create_directories(d);
    }
    fs::path dir_;
    QuietLog quiet_;
};

TEST_F(SegmentSweep, FootersParseOrFailCleanly) {
    const fs::path seg = dir_ / "seg_00001.dat";
    write_three_column_segment(seg);
    const Bytes real = reader::read_embedded_footer_bytes(ctx(), seg).footer;
    // The same footer with tail entries, as a foreign writer might leave them.
    Bytes tailed(real.begin(),
                 real.begin() + static_cast<std::ptrdiff_t>(reader::find_deleted_count_offset(real)) + 13);
    append_bytes(tailed, footer_ext::encode_tail_entries({{7, {1, 2}}, {9, {}}}));
    append_u32(tailed, kFooterCrcMarker);
    append_u32(tailed, codec::crc32(std::span(tailed).first(tailed.size() - 4)));
    const Bytes empty = meta::encode_footer({ColumnDef::make("id", DataType::Int64)}, 0, {}, {}, 0, "", {});
    const std::vector<sweep::Seed> seeds = {
        {"empty segment", empty, footer_stamps(empty)},
        {"two row groups", real, footer_stamps(real)},
        {"tail entries", tailed, footer_stamps(tailed)},
    };
    const Tallies tally = sweep_both(
        seeds,
        [](std::span<const std::uint8_t> in) {
            const SegmentFooter f = reader::parse_footer(in);
            std::uint64_t rows = 0;
            for (const RowGroupMeta& g : f.row_groups) {
                ASSERT_LE(g.row_count, kMaxRowGroupRows);
                ASSERT_EQ(g.chunk_lens.size(), f.columns.size());
                rows += g.row_count;
            }
            ASSERT_EQ(rows, f.total_rows);
            // The delete path walks and rewrites whatever parses: what it writes parses as the same footer.
            const Bytes bitmap(static_cast<std::size_t>((f.total_rows + 7) / 8), 0xFF);
            const SegmentFooter re =
                reader::parse_footer(footer_ext::replace_delete_section(in, f.total_rows, bitmap));
            EXPECT_EQ(re.row_groups, f.row_groups);
            EXPECT_EQ(re.tail_entries, f.tail_entries);
            EXPECT_EQ(re.delete_bitmap, bitmap);
        },
        [](Bytes& b) { reseal_footer(b); });
    EXPECT_GT(tally.raw.results, 0u);
    EXPECT_GT(tally.raw.errors, 0u);
    EXPECT_GT(tally.resealed.errors, 0u);
}

// The footer of a real segment file, mutated in place: the open fails cleanly, or every row group it
// describes reads with the rows it claims.
TEST_F(SegmentSweep, SegmentsWithHostileFootersOpenOrFailCleanly) {
    const fs::path seg = dir_ / "seg_00001.dat";
    write_three_column_segment(seg);
    const EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx(), seg);
    Bytes data = testing::read_bytes(seg);
    data.resize(static_cast<std::size_t>(e.footer_offset));
    const sweep::Limits limits{.flips = 96, .max_prefixes = 128};
    const Tallies tally = sweep_both(
        {{"two row groups", e.footer, footer_stamps(e.footer)}},
        [&](std::span<const std::uint8_t> in) {
            Bytes file = data;
            append_bytes(file, in);
            append_u64(file, e.footer_offset);
            testing::write_bytes(seg, file);
            for (bool in_memory : {false, true}) {
                SegmentReader r = SegmentReader::open(ctx(), seg, in_memory);
                for (std::size_t g = 0; g < r.row_groups().size(); ++g) {
                    ASSERT_LE(r.row_groups()[g].row_count, kMaxRowGroupRows);
                    EXPECT_EQ(r.read_all_columns(g).num_rows(), r.row_groups()[g].row_count);
                }
            }
        },
        [](Bytes& b) { reseal_footer(b); }, limits);
    EXPECT_GT(tally.raw.errors, 0u);
    EXPECT_GT(tally.resealed.errors, 0u);
}

// Record checksums, and the footer checksums inside them, recomputed where the stored lengths still fit.
void reseal_sidecar(Bytes& b) {
    std::uint64_t p = 0;
    while (p + kSidecarMinRecord <= b.size()) {
        const std::uint64_t name_len = get_u32(b, p + 32);
        const std::uint64_t footer_len = get_u64(b, p + 24);
        if (footer_len > b.size() || name_len > b.size()) return;
        const std::uint64_t footer_at = p + kSidecarHeaderSize + name_len;
        const std::uint64_t c = footer_at + footer_len;
        if (c + 4 > b.size()) return;
        reseal_footer_at(b, footer_at, footer_len);
        put_u32_at(b, c, codec::crc32(std::span(b).subspan(p, c - p)));
        p = c + 4;
    }
}

// The kind, data end and two lengths of the sidecar record at `p`, and the counts of its footer.
std::vector<Stamp> record_stamps(const Bytes& side, std::size_t p) {
    std::vector<Stamp> s = {{p + 8, 4}, {p + 16, 8}, {p + 24, 8}, {p + 32, 4}};
    const std::size_t footer_at = p + kSidecarHeaderSize + get_u32(side, p + 32);
    s.push_back({footer_at + 12, 8});
    s.push_back({footer_at + 20, 4});
    return s;
}

TEST_F(SegmentSweep, SidecarsFoldOrFailCleanly) {
    const fs::path seg = dir_ / "seg_00001.dat";
    write_three_column_segment(seg);
    const auto [footer, offset] = reader::read_footer(ctx(), seg);
    const fs::path side = meta::sidecar_path(seg);

    meta::write_sidecar(ctx(), seg, kSidecarKindFull, offset,
                        reader::read_embedded_footer_bytes(ctx(), seg).footer);
    const Bytes one = testing::read_bytes(side);
    meta::remove_sidecar(ctx(), seg);
    const auto& g = footer.row_groups;
    meta::write_sidecar(ctx(), seg, kSidecarKindFull, g[1].offset,
                        meta::encode_footer(footer.columns, g[0].row_count, {g[0]}, {}, 0, "t", {}));
    meta::write_sidecar_delta(ctx(), seg, offset, footer.columns, footer.total_rows, {g[1]}, "t");
    const Bytes two = testing::read_bytes(side);
    meta::remove_sidecar(ctx(), seg);

    std::vector<Stamp> two_stamps = record_stamps(two, 0);
    // The delta record begins where the full record's checksum ends.
    const std::size_t delta_at = kSidecarHeaderSize + get_u32(two, 32) + get_u64(two, 24) + 4;
    for (const Stamp& s : record_stamps(two, delta_at)) two_stamps.push_back(s);
    const std::uint64_t size = fs::file_size(seg);
    const sweep::Limits limits{.flips = 96, .max_prefixes = 128};
    const Tallies tally = sweep_both(
        {{"one full record", one, record_stamps(one, 0)}, {"full record and delta", two, two_stamps}},
        [&](std::span<const std::uint8_t> in) {
            testing::write_bytes(side, Bytes(in.begin(), in.end()));
            // The open folds the sidecar and takes its footer when it fits the file.
            SegmentReader r = SegmentReader::open(ctx(), seg, true);
            ASSERT_GE(r.data_end(), kHeaderSize);
            ASSERT_LE(r.data_end(), size);
            for (std::size_t k = 0; k < r.row_groups().size(); ++k) {
                EXPECT_EQ(r.read_all_columns(k).num_rows(), r.row_groups()[k].row_count);
            }
        },
        reseal_sidecar, limits);
    EXPECT_GT(tally.resealed.errors, 0u);  // damaged records are skipped, footers that do not parse fail
}

// A journal whose checksums are all recomputed may say anything about deleted rows, but whatever it puts in
// place keeps the data region as it was and is a whole footer at the same offset; or the segment is left
// exactly as it was.
void expect_data_kept(const fs::path& seg, const Bytes& was, std::uint64_t footer_offset) {
    const Bytes now = testing::read_bytes(seg);
    if (now == was) return;
    ASSERT_GE(now.size(), footer_offset) << "the segment was cut into its data";
    EXPECT_TRUE(
        std::equal(was.begin(), was.begin() + static_cast<std::ptrdiff_t>(footer_offset), now.begin()));
    auto whole = reader::embedded_footer_if_whole(ctx(), seg);
    ASSERT_TRUE(whole.has_value()) << "the segment of " << now.size() << " bytes has no whole footer";
    EXPECT_EQ(whole->footer_offset, footer_offset);
}

// A segment cut short during its delete-footer rewrite and the plain journal that finishes it.
struct TornSegment {
    Bytes torn;      // the segment as the crash left it
    Bytes repaired;  // the segment once the journal is applied
    Bytes journal;   // the journal file
    std::uint64_t footer_offset = 0;
};

TornSegment torn_segment(const fs::path& seg, const std::function<void(const fs::path&)>& write) {
    write(seg);
    const EmbeddedFooter e = reader::read_embedded_footer_bytes(ctx(), seg);
    const SegmentFooter f = reader::parse_footer(e.footer);
    Bytes bitmap(static_cast<std::size_t>((f.total_rows + 7) / 8), 0);
    bitmap[0] = 0x05;
    const Bytes footer = footer_ext::replace_delete_section(e.footer, 2, bitmap);
    TornSegment out;
    out.footer_offset = e.footer_offset;
    out.torn = testing::read_bytes(seg);
    out.torn.resize(static_cast<std::size_t>(e.footer_offset));
    out.repaired = out.torn;
    append_bytes(out.repaired, footer);
    append_u64(out.repaired, e.footer_offset);
    out.torn.insert(out.torn.end(), footer.begin(), footer.begin() + 5);
    const Bytes payload = encode_delete_journal_payload(e.footer_offset, footer);
    out.journal.assign(kDeleteJournalMagic.begin(), kDeleteJournalMagic.end());
    append_bytes(out.journal, payload);
    append_u32(out.journal, codec::crc32(payload));
    return out;
}

// The plain journal's checksum and that of the footer inside it, where its stored length still fits.
void reseal_delete_journal(Bytes& b) {
    if (b.size() >= kDeleteJournalMinSize) reseal_footer_at(b, 20, get_u32(b, 16));
    reseal_journal(b);
}

std::vector<Stamp> delete_journal_stamps(const Bytes& journal) {
    std::vector<Stamp> s = {{8, 8}, {16, 4}};
    const Bytes footer(journal.begin() + 20, journal.end() - 4);
    for (const Stamp& f : footer_stamps(footer, 20)) s.push_back(f);
    return s;
}

TEST_F(SegmentSweep, DeleteJournalsRepairOnlyWhenTheyFit) {
    const fs::path seg = dir_ / "seg_00001.dat";
    const fs::path journal = delete_journal_path(seg);
    const TornSegment ids = torn_segment(seg, [](const fs::path& p) { testing::write_id_segment(p, 0, 16); });
    const TornSegment mixed = torn_segment(seg, write_three_column_segment);
    const sweep::Limits limits{.flips = 64, .max_prefixes = 128};
    for (const TornSegment* t : {&ids, &mixed}) {
        SCOPED_TRACE(t == &ids ? "one row group" : "two row groups");
        const Tallies tally = sweep_both(
            {{"torn rewrite", t->journal, delete_journal_stamps(t->journal)}},
            [&](std::span<const std::uint8_t> in) {
                if (auto j = decode_delete_journal(in)) {
                    EXPECT_LE(j->footer.size(), in.size());
                }
                testing::write_bytes(seg, t->torn);
                testing::write_bytes(journal, Bytes(in.begin(), in.end()));
                fs::remove(path_text::with_suffix(journal, ".corrupt"));
                std::optional<DbError> failed;
                try {
                    (void)reader::repair_from_delete_journal(ctx(), seg);
                } catch (const DbError& e) {
                    failed = e;
                }
                if (std::equal(in.begin(), in.end(), t->journal.begin(), t->journal.end())) {
                    EXPECT_EQ(testing::read_bytes(seg), t->repaired);
                }
                expect_data_kept(seg, t->torn, t->footer_offset);
                if (failed) throw *failed;
            },
            reseal_delete_journal, limits);
        EXPECT_GT(tally.resealed.errors, 0u);  // set aside
    }
}

// A statement journal's two footers and its own checksum, where the stored lengths still fit.
void reseal_statement_journal(Bytes& b) {
    if (b.size() >= kDeleteJournalMinSize) {
        const std::uint64_t l1 = get_u32(b, 16);
        reseal_footer_at(b, 20, l1);
        if (32 + l1 <= b.size()) reseal_footer_at(b, 32 + l1, get_u32(b, 28 + l1));
    }
    reseal_journal(b);
}

std::vector<Stamp> statement_journal_stamps(const Bytes& j) {
    const std::size_t l1 = get_u32(j, 16);
    const std::size_t l0 = get_u32(j, 28 + l1);
    std::vector<Stamp> s = {{8, 8}, {16, 4}, {20 + l1, 8}, {28 + l1, 4}};
    for (const Stamp& f :
         footer_stamps(Bytes(j.begin() + 20, j.begin() + 20 + static_cast<std::ptrdiff_t>(l1)), 20))
        s.push_back(f);
    const std::size_t entries = 32 + l1 + l0;
    s.push_back({entries, 4});           // entry count
    s.push_back({entries + 4 + 16, 4});  // first label length
    const std::size_t label = get_u32(j, entries + 20);
    s.push_back({entries + 24 + label, 8});  // first min_durable
    return s;
}

// Start-up decides a statement journal beside a 16-row segment: whatever its bytes, the segment ends
// with the footer from before the statement or the one after it, and nothing else.
TEST_F(SegmentSweep, StatementJournalsApplyOnlyWhenTheyFit) {
    const fs::path table = dir_ / "db" / "t";
    fresh(table);
    const fs::path seg = table / "seg_00001.dat";
    const fs::path journal = delete_journal_path(seg);
    testing::write_id_segment(seg, 0, 16);
    const Bytes before = testing::read_bytes(seg);
    const StatementJournalEntry entry{"update", {}, 5};
    reader::write_delete_bitmap(ctx(), seg, Bytes{0x12, 0x00}, 2,
                                std::vector<StatementJournalEntry>{entry, entry});
    const Bytes after = testing::read_bytes(seg);
    const Bytes seed = testing::read_bytes(journal);
    const std::uint64_t footer_offset = reader::read_embedded_footer_bytes(ctx(), seg).footer_offset;
    auto durable = make_test_context([](const fs::path&, const MemtableId&) { return std::uint64_t{5}; });
    const sweep::Limits limits{.flips = 64, .max_prefixes = 96};
    struct Setup {
        const char* name;
        const Bytes* segment;  // what the segment holds when the journal is decided
    };
    for (const Setup& s : {Setup{"rewrite done", &after}, Setup{"rewrite never ran", &before}}) {
        SCOPED_TRACE(s.name);
        std::size_t applied = 0, set_aside = 0;
        const Tallies tally = sweep_both(
            {{"two entries", seed, statement_journal_stamps(seed)}},
            [&](std::span<const std::uint8_t> in) {
                if (auto j = decode_statement_journal(journal, in)) {
                    EXPECT_LE(j->new_footer.size() + j->old_footer.size() + 28 * j->entries.size(),
                              in.size());
                }
                fresh(table);
                testing::write_bytes(seg, *s.segment);
                testing::write_bytes(journal, Bytes(in.begin(), in.end()));
                reader::resolve_statement_journals(*durable, table);
                expect_data_kept(seg, *s.segment, footer_offset);
                if (testing::read_bytes(seg) != *s.segment) ++applied;
                if (fs::exists(path_text::with_suffix(journal, ".corrupt"))) ++set_aside;
            },
            reseal_statement_journal, limits);
        EXPECT_EQ(tally.raw.failures + tally.resealed.failures, 0u);
        EXPECT_GT(applied, 0u);
        EXPECT_GT(set_aside, 0u);
    }
}

std::vector<Stamp> replace_journal_stamps(const Bytes& j) {
    std::vector<Stamp> s = {{8, 4}};
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < get_u32(j, 8); ++i) {
        s.push_back({at, 4});
        at += 4 + get_u32(j, at);
    }
    return s;
}

// seg_00003.dat replaced seg_00001.dat and seg_00002.dat. Whatever its journal holds, a listing that
// succeeds counts the replacement, and start-up never retires it.
TEST_F(SegmentSweep, ReplaceJournalsNeverRetireTheirTarget) {
    const char* names[] = {"seg_00001.dat", "seg_00002.dat", "seg_00003.dat"};
    const fs::path target = dir_ / "seg_00003.dat";
    const Bytes committed =
        manager_core::encode_replace_journal(std::vector<fs::path>{dir_ / names[0], dir_ / names[1]});
    const Bytes plain = manager_core::encode_replace_journal(std::vector<fs::path>{dir_ / names[1]});
    const Bytes empty = manager_core::encode_replace_journal({});
    const sweep::Limits limits{.flips = 64, .max_prefixes = 96};
    struct Setup {
        const char* journal;
        Bytes seed;
        bool replaces;  // a plain retirement may name any segment
    };
    const Setup setups[] = {{"seg_00003.dat.replace", committed, true},
                            {"0b7e2c1a-4f5d-4c3b-9a8e-1d2c3b4a5f60.retire", plain, false},
                            {"seg_00003.dat.replace", empty, true}};
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.journal);
        const fs::path journal = dir_ / s.journal;
        const Tallies tally = sweep_both(
            {{"journal", s.seed, replace_journal_stamps(s.seed)}},
            [&](std::span<const std::uint8_t> in) {
                if (auto listed = manager_core::decode_replace_journal(in)) {
                    EXPECT_LE(listed->size(), in.size() / 4);
                }
                fresh(dir_);
                for (const char* n : names) testing::touch(dir_ / n);
                testing::write_bytes(journal, Bytes(in.begin(), in.end()));
                std::optional<DbError> failed;
                try {
                    auto listed = store::scan_segment_dir(ctx(), dir_);
                    if (s.replaces) {
                        // The replacement is counted, and what it hides is there to hide.
                        EXPECT_NE(std::find(listed.begin(), listed.end(), target), listed.end());
                        const auto hidden = manager_core::decode_replace_journal(in);
                        ASSERT_TRUE(hidden.has_value());
                        for (const fs::path& p : *hidden) EXPECT_TRUE(fs::exists(dir_ / p.filename())) << p;
                    }
                } catch (const DbError& e) {
                    failed = e;
                }
                segment_manager::recover_replace_journals(ctx(), dir_);
                if (s.replaces) {
                    EXPECT_TRUE(fs::exists(target));
                }
                if (failed) throw *failed;
            },
            reseal_journal, limits);
        EXPECT_GT(tally.raw.errors, 0u);
        if (s.replaces) {
            EXPECT_GT(tally.resealed.errors, 0u);
        }
    }
}

}  // namespace
}  // namespace korvel::storage::segment
