// The four caches on their own: keys by components, the reader cache's byte bound and recency, the
// active-reader bound, the footer cache's recency and the zone cache's batch eviction.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/segment/reader.h"
#include "storage/segment_manager/helpers.h"
#include "storage/segment_manager/reader_cache.h"
#include "segment_test_util.h"

namespace korvel::storage::segment_manager {
namespace {

namespace segtest = segment::test;
using segment::SegmentReader;

// Each row normalises two spellings and compares the resulting texts. Repeated slashes, "."
// components, a trailing slash and backslashes leave no trace in a key, while letter case, a
// leading slash and ".." do. The last row keeps ".." as an ordinary component, so
// "/data/db/t/../t" stays a different key from "/data/db/t".
TEST(SmCacheKey, ComparesPathsByComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/data/db/t/seg_00001.dat", "/data//db/./t/seg_00001.dat", true},
        {"\\data\\db\\t\\seg_00001.dat", "/data/db/t/seg_00001.dat", true},
        {"/data/db/t/", "/data/db/t", true},
        {"./db/t", "db/t", true},
        {"data/db/t", "/data/db/t", false},  // relative and absolute are two keys
        {"/data/db/T", "/data/db/t", false},
        {"/data/db/t/../t", "/data/db/t", false},
    };
    for (const Case& c : cases) {
        const CacheKey a{std::string_view(c.a)}, b{std::string_view(c.b)};
        EXPECT_EQ(a.text() == b.text(), c.same) << c.a << " vs " << c.b;
        // Hashes are compared only for equal keys, since two different texts may share a hash
        // without breaking a map.
        if (c.same) {
            EXPECT_EQ(a.hash(), b.hash()) << c.a;
        }
        // The output of normalisation must itself pass the form check; otherwise a key built from
        // a stored key text could differ from it.
        EXPECT_TRUE(is_key_form(a.text())) << a.text();
    }
    // The two shortest results differ: the root keeps its single slash, while a path of nothing
    // but "." becomes the empty text. That keeps absolute and relative paths apart even with no
    // component left.
    EXPECT_EQ(CacheKey(std::string_view("//")).text(), "/");
    EXPECT_EQ(CacheKey(std::string_view(".")).text(), "");
}

// Every text over a small alphabet, also shifted across the sixteen-byte steps of the form check (and
// into its overlapping last step), against the component list the rest of the manager compares.
TEST(SmCacheKey, AgreesWithTheComponentKeyOnEveryShortText) {
    const char alphabet[] = {'a', '/', '.', '\\'};
    std::vector<std::string> texts;
    for (int len = 0; len <= 6; ++len) {
        int total = 1;
        // There are 4^len texts of each length, so lengths 0 to 6 give 1 + 4 + 16 + 64 + 256 +
        // 1024 + 4096 = 5461 texts.
        for (int i = 0; i < len; ++i) total *= 4;
        for (int code = 0; code < total; ++code) {
            std::string t;
            // The digits of code in base 4 pick the letters, lowest digit first: for len 2, code 6
            // gives digit 2 and then digit 1, which is "./".
            for (int i = 0, c = code; i < len; ++i, c /= 4) t.push_back(alphabet[c % 4]);
            texts.push_back(t);
        }
    }
    // The loop walks a copy because its body appends to texts: growing the vector would invalidate
    // the iterators, and the prefixes would be applied again to texts that already have one.
    for (const std::string& base : std::vector<std::string>(texts)) {
        // The prefixes are 6, 12, 14, 15, 17, 29 and 44 bytes long. With up to six bytes after
        // them, the separators and dots under test fall on both sides of offsets 16, 32 and 48.
        for (const char* prefix : {"abcde/", "/abcdefgh/ij", "abcdefghijklmn", "/abcdefghijklm/",
                                   "/abcdefghijklmnop", "/abcdefghijklmnopqrstuvwxyz/a",
                                   "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopq/"})
            texts.push_back(prefix + base);
    }
    for (const std::string& t : texts) {
        // path_key is the reference here: text, form check, hash and file name are all judged
        // against its result, so a change to the normalising rules has to be made in both places.
        const std::string expected = path_key(fs::path(t));
        const CacheKey key{std::string_view(t)};
        ASSERT_EQ(key.text(), expected) << "'" << t << "'";
        // A text is in key form exactly when normalising would leave it as it is. A wrong yes
        // would let two spellings of one path become two keys.
        ASSERT_EQ(is_key_form(t), expected == t) << "'" << t << "'";
        // The maps hash their stored texts; a lookup uses the key's own hash.
        ASSERT_EQ(key.hash(), CacheKeyHash{}(expected)) << "'" << t << "'";
        // The file name is what follows the last slash, or the whole text when there is none. For
        // the root "/" it is empty.
        const std::size_t slash = expected.rfind('/');
        ASSERT_EQ(key.file_name(), slash == std::string::npos ? expected : expected.substr(slash + 1))
            << "'" << t << "'";
    }
    // Rewritten texts around and past what a key holds in itself.
    for (std::size_t size : {CacheKey::kInlineBytes - 1, CacheKey::kInlineBytes, CacheKey::kInlineBytes + 1,
                             std::size_t{400}}) {
        // The fixed pieces take 2 + 3 + 40 + 1 = 46 bytes and the run of x fills the rest, so size
        // must be at least 46 or the subtraction wraps. The doubled slash, the "." component and
        // the trailing slash force a rewrite, whose result is four bytes shorter than the input.
        const std::string t = "//" + std::string(size - 46, 'x') + "/./" + std::string(40, 'y') + "/";
        ASSERT_EQ(t.size(), size);
        EXPECT_EQ(CacheKey(std::string_view(t)).text(), path_key(fs::path(t))) << size;
        EXPECT_EQ(CacheKey(std::string_view(t)).file_name(), std::string(40, 'y')) << size;
    }
    // The bytes outside ASCII end a 5-byte text here and a 25-byte text on the next line, where
    // they lie beyond the first sixteen bytes.
    EXPECT_FALSE(CacheKey(std::string_view("/d/\xc3\xa9")).ascii());
    EXPECT_FALSE(CacheKey(std::string_view("/abcdefghijklmnopqrstu/\xc3\xa9")).ascii());
    EXPECT_TRUE(CacheKey(std::string_view("/d/e")).ascii());
}

// A directory counts as under itself, and a match must end at a component boundary, so
// "/data/db/t2" is not under "/data/db/t". The directory "/" takes in absolute keys, and the empty
// directory takes in relative keys but not absolute ones.
TEST(SmCacheKey, UnderADirectoryByComponents) {
    struct Case {
        const char* key;
        const char* dir;
        bool under;
    };
    const Case cases[] = {
        {"/data/db/t", "/data/db/t", true},
        {"/data/db/t/seg_00001.dat", "/data/db/t", true},
        {"/data/db/t/sub/x.dat", "/data/db/t", true},
        {"/data/db/t2/seg_00001.dat", "/data/db/t", false},
        {"/data/db", "/data/db/t", false},
        {"/data/db/t/seg_00001.dat", "/", true},
        {"db/t/seg_00001.dat", "", true},
        {"/db/t/seg_00001.dat", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(key_under(c.key, c.dir), c.under) << c.key << " under " << c.dir;
}

// Readers of one small segment file; the caches only hold and count them.
class SmReaderCacheTest : public segtest::SegmentFiles {
  protected:
    // The base set-up runs first, then the segment is written and sealed, because reader() opens
    // the finished file in the tests. Its single column holds ten rows, the count that the later
    // reads expect.
    void SetUp() override {
        SegmentFiles::SetUp();
        file_ = file("seg_00001.dat");
        auto w = segment::SegmentWriter::create(segment::ctx(), file_,
                                                {types::ColumnDef::make("a", types::DataType::Int64)}, 64, {}, 1);
        w.append_batch(segtest::batch({types::ColumnDef::make("a", types::DataType::Int64)},
                                      {segtest::int64_range(0, 10)}));
        std::move(w).seal({}, 0);
    }
    // Each call opens a new reader, so comparing pointers tells which insertion a cached reader
    // came from, although all of them read the same file.
    SharedReader reader() const {
        return std::make_shared<const SegmentReader>(SegmentReader::open(segment::ctx(), file_, true));
    }
    static std::string key_of(int i) { return "/data/db/t/seg_" + std::to_string(i) + ".dat"; }
    // The charge is given by the caller and not measured from the file, which lets a test reach
    // the byte limit with a tiny segment. The key views a temporary string that lives only until
    // insert returns, so this is correct only while the cache keeps its own copy of the text.
    SharedReader put(ReaderCache& cache, int i, std::uint64_t charge) const {
        return cache.insert(CacheKey(std::string_view(key_of(i))), reader(), charge);
    }
    // Expected orders are written oldest first, the order in which keys_by_recency reports.
    static std::vector<std::string> keys(std::initializer_list<int> ids) {
        std::vector<std::string> out;
        for (int i : ids) out.push_back(key_of(i));
        return out;
    }

    fs::path file_;
};

// Each unit of reader capacity is worth 262144 bytes, so 1024 units give 268435456. Zero is raised
// to one unit; a limit of zero bytes would leave every charged reader uncached.
TEST_F(SmReaderCacheTest, CapacityZeroActsAsOne) {
    EXPECT_EQ(ReaderCache(0).byte_limit(), 262144u);
    EXPECT_EQ(ActiveReaderMap(0).bound(), 4u);
    EXPECT_EQ(ReaderCache(1024).byte_limit(), 268435456u);
}

TEST_F(SmReaderCacheTest, SecondMappedReaderEvictsTheFirstWhoseHolderReadsOn) {
    ReaderCache cache(1);
    SharedReader first = put(cache, 1, ReaderCache::kUnitBytes);
    SharedReader second = put(cache, 2, ReaderCache::kUnitBytes);
    EXPECT_EQ(cache.keys_by_recency(), keys({2}));
    EXPECT_EQ(cache.bytes_used(), ReaderCache::kUnitBytes);
    // A count of one shows that the cache gave up its reference on eviction and the caller is now
    // the sole owner. The read that follows must still work, since eviction may not close a reader
    // that is in use.
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(first->read_all_columns(0).num_rows(), 10u);
    EXPECT_EQ(cache.get(CacheKey(std::string_view(key_of(2)))), second);
}

TEST_F(SmReaderCacheTest, AChargeOfTheWholeLimitEvictsAllAndOneByteMoreIsNotCached) {
    ReaderCache cache(4);
    for (int i = 1; i <= 3; ++i) put(cache, i, 1000);
    // At one byte over the limit the caller still gets its reader, but nothing is evicted for it:
    // the three entries of 1000 bytes stay, in their old order.
    SharedReader big = put(cache, 9, cache.byte_limit() + 1);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(cache.keys_by_recency(), keys({1, 2, 3}));
    EXPECT_EQ(cache.bytes_used(), 3000u);

    // A charge equal to the limit does fit, though only in an otherwise empty cache, so all three
    // smaller entries have to go.
    put(cache, 8, cache.byte_limit());
    EXPECT_EQ(cache.keys_by_recency(), keys({8}));
    EXPECT_EQ(cache.bytes_used(), cache.byte_limit());
}

TEST_F(SmReaderCacheTest, HitsMoveToTheNewestEnd) {
    ReaderCache cache(1);
    for (int i = 1; i <= 3; ++i) put(cache, i, 1000);
    // Key 3 is already the newest, so this hit leaves the order alone. The hit on key 1 then gives
    // 2, 3, 1, and touching key 2 gives 3, 1, 2.
    ASSERT_NE(cache.get(CacheKey(std::string_view(key_of(3)))), nullptr);
    EXPECT_EQ(cache.keys_by_recency(), keys({1, 2, 3}));
    ASSERT_NE(cache.get(CacheKey(std::string_view(key_of(1)))), nullptr);
    EXPECT_EQ(cache.keys_by_recency(), keys({2, 3, 1}));
    cache.touch(CacheKey(std::string_view(key_of(2))));
    // Touching an absent key is a no-op: it neither fails nor creates an entry, as the order and
    // the null result below confirm.
    cache.touch(CacheKey(std::string_view(key_of(7))));
    EXPECT_EQ(cache.keys_by_recency(), keys({3, 1, 2}));
    EXPECT_EQ(cache.get(CacheKey(std::string_view(key_of(7)))), nullptr);
}

// Memos of cached readers are trusted while the count stands: it must move whenever a cached reader
// leaves or is replaced, and only then.
TEST_F(SmReaderCacheTest, TheChangeCountMovesExactlyWhenACachedReaderLeavesOrIsReplaced) {
    ReaderCache cache(1);
    put(cache, 1, 1000);
    put(cache, 2, 1000);
    struct Step {
        const char* what;
        std::function<void()> run;
        bool moves;
    };
    // Keys view their text: the texts outlive them.
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back(key_of(i));
    const auto key = [&](int i) { return CacheKey(std::string_view(texts[static_cast<std::size_t>(i)])); };
    // The steps share one cache and depend on their order. By the eviction step keys 1 and 2
    // remain with 2000 bytes, and key 4 brings the total to 1000 over the limit, so exactly the
    // oldest, key 1, leaves.
    const Step steps[] = {
        {"a new key", [&] { put(cache, 3, 1000); }, false},
        {"a hit", [&] { (void)cache.get(key(1)); }, false},
        {"a peek and a touch", [&] { (void)cache.peek(key(2)); cache.touch(key(2)); }, false},
        {"a reader too large to cache", [&] { put(cache, 9, cache.byte_limit() + 1); }, false},
        {"removing an absent key", [&] { cache.remove(key(7)); }, false},
        {"replacing a reader", [&] { put(cache, 1, 1000); }, true},
        {"removing a key", [&] { cache.remove(key(3)); }, true},
        {"an eviction", [&] { put(cache, 4, cache.byte_limit() - 1000); }, true},
        {"removing under a directory", [&] { cache.remove_under("/data/db/t"); }, true},
        {"removing under it again, empty", [&] { cache.remove_under("/data/db/t"); }, false},
    };
    for (const Step& step : steps) {
        const std::uint64_t before = cache.changes();
        step.run();
        // Only whether the count moved is checked, not by how much, so an operation that drops
        // several readers may raise it once or several times.
        EXPECT_EQ(cache.changes() != before, step.moves) << step.what;
    }
    // Two caches that exist together have different ids, so a change count can be tied to the
    // cache it was read from.
    EXPECT_NE(ReaderCache(1).id(), cache.id());
    put(cache, 5, 1000);
    EXPECT_EQ(cache.peek(key(5)), cache.get(key(5)));
    EXPECT_EQ(cache.peek(key(6)), nullptr);
}

TEST_F(SmReaderCacheTest, ReinsertingKeepsThePlaceAndCanEvictItselfAtOnce) {
    ReaderCache cache(1);
    put(cache, 1, 100000);
    put(cache, 2, 100000);
    // Replacing an entry swaps its charge instead of adding to it: the total stays at 200000
    // bytes, where adding would give 300000 and exceed the limit of 262144.
    SharedReader again = put(cache, 1, 100000);
    EXPECT_EQ(cache.keys_by_recency(), keys({1, 2}));
    EXPECT_EQ(cache.bytes_used(), 200000u);

    // Key 1 is still the oldest, so growing its charge past the limit evicts it.
    SharedReader grown = put(cache, 1, 200000);
    EXPECT_EQ(cache.keys_by_recency(), keys({2}));
    EXPECT_EQ(cache.bytes_used(), 100000u);
    EXPECT_EQ(grown->read_all_columns(0).num_rows(), 10u);
}

TEST_F(SmReaderCacheTest, RemovalsLeaveTheRestAndFreedSlotsServeAgain) {
    ReaderCache cache(1);
    put(cache, 1, 1000);
    // Removing an absent key must not change the byte total, which would drift from the entries
    // actually held.
    cache.remove(CacheKey(std::string_view(key_of(5))));
    EXPECT_EQ(cache.bytes_used(), 1000u);
    cache.remove(CacheKey(std::string_view(key_of(1))));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes_used(), 0u);
    EXPECT_TRUE(cache.keys_by_recency().empty());
    // Insertions after the cache has been emptied must link up in the right order again, with
    // nothing left of the removed entry.
    put(cache, 2, 1000);
    put(cache, 3, 1000);
    EXPECT_EQ(cache.keys_by_recency(), keys({2, 3}));
}

TEST_F(SmReaderCacheTest, RemoveUnderSparesASiblingWithTheSamePrefix) {
    ReaderCache cache(8);
    ActiveReaderMap active(8);
    // The first two paths lie under the directory, one of them a level deeper. The third shares
    // its leading characters but is a different component, so both maps must keep it.
    for (const char* p : {"/data/db/t/seg_00001.dat", "/data/db/t/sub/x.dat", "/data/db/t2/seg_00001.dat"}) {
        cache.insert(CacheKey(std::string_view(p)), reader(), 1000);
        active.insert(CacheKey(std::string_view(p)), reader());
    }
    cache.remove_under("/data/db/t");
    active.remove_under("/data/db/t");
    EXPECT_EQ(cache.keys_by_recency(), std::vector<std::string>{"/data/db/t2/seg_00001.dat"});
    EXPECT_EQ(cache.bytes_used(), 1000u);
    EXPECT_EQ(active.size(), 1u);
    EXPECT_NE(active.get(CacheKey(std::string_view("/data/db/t2/seg_00001.dat"))), nullptr);
}

TEST_F(SmReaderCacheTest, ActiveMapStaysWithinItsBound) {
    ActiveReaderMap active(1);
    // Capacity 1 gives a bound of four readers, so the fifth and sixth insertions must each push
    // something out. Which older reader goes is left open; only the newest is required to remain.
    for (int i = 1; i <= 6; ++i) {
        active.insert(CacheKey(std::string_view(key_of(i))), reader());
        EXPECT_LE(active.size(), 4u);
    }
    EXPECT_NE(active.get(CacheKey(std::string_view(key_of(6)))), nullptr);
    // A replacement of a present key in a full map keeps the bound too.
    active.insert(CacheKey(std::string_view(key_of(6))), reader());
    EXPECT_LE(active.size(), 4u);
    active.remove(CacheKey(std::string_view(key_of(6))));
    EXPECT_EQ(active.get(CacheKey(std::string_view(key_of(6)))), nullptr);
}

// The label is what lets a test tell which footer a lookup returned.
SharedFooter smc_footer_labelled(const std::string& label) {
    auto f = std::make_shared<segment::SegmentFooter>();
    f->label = label;
    return f;
}

TEST(SmMetaCache, AHitKeepsAKeyFromEviction) {
    SegmentMetaCache meta(2);
    auto k = [](const char* p) { return CacheKey(std::string_view(p)); };
    meta.insert(k("/d/a"), smc_footer_labelled("a"));
    meta.insert(k("/d/b"), smc_footer_labelled("b"));
    // The hit makes b the oldest of the two entries, so inserting c into this cache of two evicts
    // b and not a.
    ASSERT_NE(meta.get(k("/d/a")), nullptr);
    meta.insert(k("/d/c"), smc_footer_labelled("c"));
    EXPECT_EQ(meta.keys_by_recency(), (std::vector<std::string>{"/d/a", "/d/c"}));
    EXPECT_EQ(meta.get(k("/d/b")), nullptr);

    // A replacement keeps the place: a stays the oldest and goes next.
    meta.insert(k("/d/a"), smc_footer_labelled("a2"));
    // The lookup uses another spelling of "/d/a" and must reach the same entry, now holding the
    // replacement.
    EXPECT_EQ(meta.get(k("//d/./a"))->label, "a2");
    meta.insert(k("/d/e"), smc_footer_labelled("e"));
    meta.insert(k("/d/f"), smc_footer_labelled("f"));
    EXPECT_EQ(meta.keys_by_recency(), (std::vector<std::string>{"/d/e", "/d/f"}));
    meta.remove_under("/d");
    EXPECT_EQ(meta.size(), 0u);
}

TEST(SmZoneCache, EvictsInOneBatchAtTheHighWaterMark) {
    ZoneMapCache zones;
    const std::string path = "/data/db/t/seg_00001.dat";
    const CacheKey key{std::string_view(path)};
    // An empty zone is stored as a value of its own: get returns an outer optional that tells
    // whether the column is cached and an inner one that tells whether it has a zone.
    for (std::uint64_t c = 0; c < ZoneMapCache::kHighWater - 1; ++c) zones.insert(key, c, std::nullopt);
    zones.insert(key, ZoneMapCache::kHighWater - 1, std::nullopt);
    // Reaching the mark evicts nothing yet; the batch goes only when a further key arrives.
    EXPECT_EQ(zones.size(), 16384u);
    EXPECT_TRUE(zones.get(key, 0).has_value());

    // This insertion drops the oldest half, columns 0 to 8191, and then adds one: 16384 - 8192 + 1
    // = 8193. Column 0 goes although it was read just before, because eviction follows insertion
    // age and a read does not refresh it.
    zones.insert(key, 100000, std::nullopt);
    EXPECT_EQ(zones.size(), 8193u);
    EXPECT_FALSE(zones.get(key, 8191).has_value());
    EXPECT_TRUE(zones.get(key, 8192).has_value());
    EXPECT_TRUE(zones.get(key, 100000).has_value());
    EXPECT_EQ(zones.keys_by_age().front().second, 8192u);
}

TEST(SmZoneCache, RemovingASegmentDropsAllItsColumnsAndKeepsTheOrder) {
    ZoneMapCache zones;
    const CacheKey a{std::string_view("/d/db/t/a.dat")}, b{std::string_view("/d/db/t/b.dat")},
        c{std::string_view("/d/db/t2/c.dat")};
    ColumnZone z{types::ScalarValue::int64(1), types::ScalarValue::int64(9), 0, 9};
    zones.insert(a, 0, z);
    zones.insert(b, 0, std::nullopt);
    zones.insert(a, 1, z);
    zones.insert(c, 0, z);
    zones.insert(b, 0, z);  // replaced in place
    // The ages run a0, b0, a1, c0, so the two entries of a are not neighbours. Both must go while
    // b0 stays ahead of c0.
    zones.remove(a);
    using Keys = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(zones.keys_by_age(), (Keys{{"/d/db/t/b.dat", 0}, {"/d/db/t2/c.dat", 0}}));
    ASSERT_TRUE(zones.get(b, 0).has_value());
    // The replacement changed the value from an empty zone to z while b0 kept its first position.
    EXPECT_TRUE(zones.get(b, 0)->has_value());
    EXPECT_FALSE(zones.get(a, 1).has_value());
    // Only b.dat lies under "/d/db/t"; the entry under "/d/db/t2" stays, by the same component
    // rule as in the other caches.
    zones.remove_under("/d/db/t");
    EXPECT_EQ(zones.keys_by_age(), (Keys{{"/d/db/t2/c.dat", 0}}));
}

}  // namespace
}  // namespace korvel::storage::segment_manager
