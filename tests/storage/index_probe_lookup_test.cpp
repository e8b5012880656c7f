// Row-location lookups: which stored locations are handed out, in what order, and when the whole answer is
// absent because a location no longer reads.

#include <gtest/gtest.h>

#include "index_manager_test_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

KeyTuple index_lookup_key(const std::string& email) {
    return {types::ScalarValue::varchar(email)};
}

class IndexLookupTest : public IndexManagerTest {
  protected:
    // Segment 1 has rows 0..2 and segment 2 rows 0..1; the base names them, one row past segment 2's end and
    // a segment that was never written, and a row not yet in a segment.
    void SetUp() override {
        IndexManagerTest::SetUp();
        write_index_segment(seg(1), {idx_rows(0, 3)});
        write_index_segment(seg(2), {idx_rows(10, 2)});
        create({email_entry("a@x", {seg(2).string(), 1}), email_entry("a@x", {seg(1).string(), 2}),
                email_entry("b@x", {seg(1).string(), 0}), email_entry("pending@x", {"", 3}),
                email_entry("end@x", {seg(2).string(), 2}), email_entry("lost@x", {seg(7).string(), 0})},
               segments_->flush_epoch("db", "t"));
    }
    std::optional<std::vector<RowLocation>> lookup(std::initializer_list<const char*> emails) {
        std::vector<KeyTuple> keys;
        for (const char* e : emails) keys.push_back(index_lookup_key(e));
        return manager_->lookup_locations("db", "t", "u", keys);
    }
};

TEST_F(IndexLookupTest, LocationsComeSortedOnceAndReadable) {
    ASSERT_TRUE(manager_->append_index_entries(
        "db", "t", "u",
        make_insert_entries(std::vector<InitialEntry>{email_entry("b@x", {seg(1).string(), 0}),
                                                      email_entry("b@x", {seg(2).string(), 0})})));
    const std::vector<RowLocation> all = {{seg(1).string(), 0}, {seg(1).string(), 2}, {seg(2).string(), 0},
                                          {seg(2).string(), 1}};
    struct Case {
        std::initializer_list<const char*> keys;
        std::optional<std::vector<RowLocation>> want;
    };
    const Case cases[] = {
        {{"a@x", "b@x"}, all},          // inserted and base share one location: it comes once
        {{"b@x", "a@x", "b@x"}, all},   // a key given twice
        {{"pending@x"}, std::vector<RowLocation>{}},
        {{"nobody@x"}, std::vector<RowLocation>{}},
        {{}, std::vector<RowLocation>{}},
        {{"end@x"}, std::nullopt},      // row equal to the row count
        {{"a@x", "lost@x"}, std::nullopt},  // one gone segment spoils the answer
    };
    for (const Case& c : cases) {
        const std::string what = c.keys.size() ? *c.keys.begin() : "no keys";
        EXPECT_EQ(lookup(c.keys), c.want) << what << " of " << c.keys.size();
    }
    EXPECT_EQ(manager_->lookup_row_locations("db", "t", "u", index_lookup_key("b@x")),
              (std::vector<RowLocation>{{seg(1).string(), 0}, {seg(2).string(), 0}}));
}

TEST_F(IndexLookupTest, WithdrawnLocationsAreSkippedAsThePathIsWritten) {
    std::string backslashed = seg(1).string();
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    ASSERT_TRUE(manager_->apply_delete_tombstones("db", "t", "u", std::vector<RowLocation>{{backslashed, 2}}));
    EXPECT_EQ(lookup({"a@x"}), (std::vector<RowLocation>{{seg(2).string(), 1}}));
    // A withdrawn key alone does not hide its base locations.
    ASSERT_TRUE(manager_->append_delete_entries("db", "t", "u", std::vector<KeyTuple>{index_lookup_key("b@x")}));
    EXPECT_EQ(lookup({"b@x"}), (std::vector<RowLocation>{{seg(1).string(), 0}}));
}

TEST_F(IndexLookupTest, ADeletedSegmentFileMakesTheAnswerAbsent) {
    ASSERT_TRUE(lookup({"a@x"}));
    fs::remove(seg(2));
    EXPECT_FALSE(lookup({"a@x"}));
    EXPECT_EQ(lookup({"b@x"}), (std::vector<RowLocation>{{seg(1).string(), 0}}));
}

TEST_F(IndexLookupTest, AnIndexWithoutStateIsAbsentWithOrWithoutKeys) {
    for (const std::optional<KeyTuple>& key : {std::optional<KeyTuple>{}, std::optional(index_lookup_key("a@x"))}) {
        EXPECT_FALSE(manager_->lookup_row_locations("db", "t", "never", key));
    }
    manager_->mark_invalid("db", "t", "u");
    EXPECT_FALSE(manager_->lookup_row_locations("db", "t", "u", std::nullopt));
}

TEST_F(IndexLookupTest, NoKeysBringTheStateCurrentFirst) {
    segments_->advance_flush_epoch("db", "t");
    EXPECT_EQ(manager_->lookup_row_locations("db", "t", "u", std::nullopt), std::vector<RowLocation>{});
    EXPECT_EQ(loaded()->flush_epoch(), segments_->flush_epoch("db", "t"));
}

}  // namespace
}  // namespace korvel::storage::index
