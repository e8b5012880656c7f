// Folding a delta image and merging it with a base into a new base: what survives, in which order.

#include <gtest/gtest.h>

#include "index_test_util.h"
#include "storage/index/state_ops.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using index_codec::DeltaRecord;

// A delta image of the given records, as the appenders write it.
Bytes index_merge_delta_image(const platform::FileLayer& files, const fs::path& path,
                              const std::vector<DeltaRecord>& records) {
    // The value each append returns is handed to the next one. It starts at 0, so the path must
    // not hold a file yet.
    std::optional<std::uint64_t> known = 0;
    // Records go out one per call because append_delete_records takes locations and keys as
    // separate spans, and a batch could not keep a mixed order. The order matters: a key withdrawn
    // before its insert folds differently from one withdrawn after it.
    for (const DeltaRecord& r : records) {
        if (auto* ins = std::get_if<DeltaRecord::Insert>(&r.value)) {
            known = index_codec::append_insert_records_synced(files, path, std::span(ins, 1), known);
        } else if (auto* loc = std::get_if<DeltaRecord::DeleteLocation>(&r.value)) {
            known = index_codec::append_delete_records(files, path, std::span(&loc->location, 1), {}, known);
        } else {
            const auto& key = std::get<DeltaRecord::DeleteKey>(r.value).key;
            known = index_codec::append_delete_records(files, path, {}, std::span(&key, 1), known);
        }
    }
    // An empty list makes no append and so leaves no file. The empty image returned for it folds
    // to an empty delta.
    return fs::exists(path) ? files.read_file(path) : Bytes{};
}

DeltaRecord merge_insert(std::uint32_t k, RowLocation loc) { return {DeltaRecord::Insert{ordered_key(k), {}, std::move(loc)}}; }
// Takes the encoded bytes as given, for cases whose keys must differ at a chosen byte.
DeltaRecord merge_insert_key(EncodedKey k, RowLocation loc) { return {DeltaRecord::Insert{std::move(k), {}, std::move(loc)}}; }
DeltaRecord merge_delete_key(std::uint32_t k) { return {DeltaRecord::DeleteKey{ordered_key(k)}}; }
DeltaRecord merge_delete_location(RowLocation loc) { return {DeltaRecord::DeleteLocation{std::move(loc)}}; }

class IndexMergeTest : public ScratchDir {
  protected:
    // Merges the base entries with the delta records and reads the new base back in file order.
    Entries merged(const Entries& base, const std::vector<DeltaRecord>& records) {
        write_base(files_, dir_ / "b.keys.kvi", base);
        const auto reader = BaseFileReader::open(files_, dir_ / "b.keys.kvi");
        // The cases of one test share the directory, so the delta of the previous call has to go
        // first. Otherwise its records would still be in the image.
        fs::remove(dir_ / "d.delta.kvi");
        const Bytes image = index_merge_delta_image(files_, dir_ / "d.delta.kvi", records);
        auto fold = state_ops::fold_delta_file(image, {}, {});
        // The new base reuses the old header but goes to another path, because the merge reads the
        // old file while the writer runs. The fold is moved into the merge and is spent
        // afterwards, so the sorted pass below starts again from the image.
        write_base_file(files_, dir_ / "n.keys.kvi", reader->header(), [&](BaseFileWriter& w) {
            state_ops::merge_base_and_delta(w, *reader, std::move(fold));
            return IndexWatermark{};
        });
        const auto out = BaseFileReader::open(files_, dir_ / "n.keys.kvi");
        Entries got;
        // Blocks and their entries are read in stored order without sorting, so the caller's
        // comparison also checks the order the merge wrote.
        for (std::uint32_t b = 0; b < out->block_count(); ++b) {
            const auto block = out->block(b);
            for (std::size_t i = 0; i < block->size(); ++i) got.emplace_back(block->key(i), block->location(i));
        }
        EXPECT_EQ(out->total(), got.size());
        // Compaction's sorted fold writes the same entries.
        auto sorted = state_ops::sort_delta_file(image, {}, {});
        write_base_file(files_, dir_ / "m.keys.kvi", reader->header(), [&](BaseFileWriter& w) {
            state_ops::merge_sorted_delta(w, *reader, sorted);
            return IndexWatermark{};
        });
        // Both files get the same header and the same default watermark, so the two merges must
        // agree byte for byte, not just entry by entry.
        EXPECT_EQ(files_.read_file(dir_ / "m.keys.kvi"), files_.read_file(dir_ / "n.keys.kvi"));
        return got;
    }
    platform::FileLayer files_;
};

TEST_F(IndexMergeTest, SurvivingEntriesFollowTheProbeRules) {
    // The two empty-path locations differ in their row, which shows that the one-per-key rule
    // looks at the empty path and not at the row.
    const RowLocation a{"s1", 1}, b{"s1", 2}, c{"s2", 3}, empty1{"", 1}, empty2{"", 2};
    struct Case {
        const char* name;
        Entries base;
        std::vector<DeltaRecord> delta;
        Entries want;
    };
    // Order counts within a key too: base 3a, 3b with delta 3c gives 3a, 3c, 3b, so the delta's
    // location comes after the first equal base entry and not after the last. In the withdrawn-key
    // case, deleting key 1 drops a and b from the base, and the insert that follows leaves just
    // 1c.
    const std::vector<Case> cases = {
        {"empty delta copies the base", {{ordered_key(1), a}, {ordered_key(2), b}}, {}, {{ordered_key(1), a}, {ordered_key(2), b}}},
        {"withdrawn key without delta entries disappears", {{ordered_key(1), a}, {ordered_key(2), b}}, {merge_delete_key(1)},
         {{ordered_key(2), b}}},
        {"withdrawn key keeps only the delta's locations", {{ordered_key(1), a}, {ordered_key(1), b}},
         {merge_delete_key(1), merge_insert(1, c)}, {{ordered_key(1), c}}},
        {"delta keys land before, between and after the base", {{ordered_key(5), a}, {ordered_key(7), b}},
         {merge_insert(9, c), merge_insert(1, c), merge_insert(6, c)},
         {{ordered_key(1), c}, {ordered_key(5), a}, {ordered_key(6), c}, {ordered_key(7), b}, {ordered_key(9), c}}},
        {"a delta key after the first of equal base entries", {{ordered_key(3), a}, {ordered_key(3), b}},
         {merge_insert(3, c)}, {{ordered_key(3), a}, {ordered_key(3), c}, {ordered_key(3), b}}},
        {"one empty-path location per key, the base's", {{ordered_key(4), empty1}}, {merge_insert(4, empty2)},
         {{ordered_key(4), empty1}}},
        {"a withdrawn location goes from both sides", {{ordered_key(1), a}, {ordered_key(2), b}},
         {merge_insert(3, a), merge_delete_location(a)}, {{ordered_key(2), b}}},
        {"keys sharing their first eight bytes", {},
         {merge_insert_key("abcdefghZ", a), merge_insert_key("abcdefgh", b), merge_insert_key("abcdefghA", c),
          merge_insert_key("abcdefg", a), merge_insert_key("abcdefgh", c)},
         {{"abcdefg", a}, {"abcdefgh", b}, {"abcdefgh", c}, {"abcdefghA", c}, {"abcdefghZ", a}}},
        {"a withdrawn location matches by file name", {{ordered_key(1), {"C:/x/seg_1.dat", 4}}},
         {merge_delete_location({"D:\\y\\seg_1.dat", 4})}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(merged(c.base, c.delta), c.want) << c.name;
}

TEST_F(IndexMergeTest, FoldingKeepsTheSeedsAndRejectsForeignImages) {
    state_ops::KeySetBytes keys = {ordered_key(1)};
    state_ops::LocationSet locations = {{"s", 1}};
    // An image of the magic alone is valid and has no records, so whatever the fold holds
    // afterwards came from the seeds.
    const auto header_only = state_ops::fold_delta_file(Bytes(index_codec::kDeltaMagic.begin(), index_codec::kDeltaMagic.end()),
                                                        keys, locations);
    EXPECT_TRUE(header_only.inserted.empty());
    EXPECT_EQ(header_only.deleted_keys, keys);
    EXPECT_EQ(header_only.deleted_locations, locations);
    // The seed names the file "s" and the probe "other/s": the directory is ignored, while the
    // row, 1 in both, has to match.
    EXPECT_TRUE(state_ops::is_deleted_location(header_only.withdrawn, {"other/s", 1}));

    // Key 2 is withdrawn and then inserted, key 3 the other way round, so the two keys differ only
    // in the order of their records.
    const Bytes image = index_merge_delta_image(files_, dir_ / "f.delta.kvi",
                                                {merge_delete_key(2), merge_insert(2, {"s", 5}), merge_insert(3, {"s", 6}),
                                                 merge_delete_key(3)});
    const auto fold = state_ops::fold_delta_file(image, {}, {});
    // Re-inserted after its withdrawal: in both; withdrawn after its insert: only withdrawn.
    EXPECT_EQ(fold.inserted.size(), 1u);
    EXPECT_TRUE(fold.inserted.contains(ordered_key(2)));
    // A later insert does not take key 2 out of the withdrawn set. The merge still needs it there
    // to drop the base's older entries for that key.
    EXPECT_EQ(fold.deleted_keys, (state_ops::KeySetBytes{ordered_key(2), ordered_key(3)}));
    EXPECT_EQ(fold.inserted_count, 1u);

    EXPECT_EQ(error_of([] { state_ops::fold_delta_file(bytes_of("KVIUK"), {}, {}); }), kTruncated);
    // The length is spelled out because a view built from the bare literal would stop at its NUL
    // and lose the eighth byte. Too few bytes and wrong bytes give different errors.
    EXPECT_EQ(error_of([] { state_ops::fold_delta_file(bytes_of(std::string_view("KVIUKD1\0", 8)), {}, {}); }),
              "Storage: invalid unique index delta file");
    // An image of no bytes is accepted, unlike the five-byte one above, which counts as truncated.
    EXPECT_TRUE(state_ops::fold_delta_file({}, {}, {}).inserted.empty());

    // Compaction's sorted fold fails where the full fold does.
    const Bytes bad_path = index_merge_delta_image(files_, dir_ / "bad.delta.kvi", {merge_insert(1, {"s\xff", 1})});
    // The byte 0xff cannot occur in UTF-8. The append writes the path as it is, and the error
    // comes when the fold decodes it.
    const std::string full = error_of([&] { state_ops::fold_delta_file(bad_path, {}, {}); });
    EXPECT_TRUE(full.starts_with("Storage: decode unique index string")) << full;
    EXPECT_EQ(error_of([&] { state_ops::sort_delta_file(bad_path, {}, {}); }), full);
}

}  // namespace
}  // namespace korvel::storage::index
