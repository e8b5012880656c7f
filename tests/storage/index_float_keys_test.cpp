// A unique index over a float column holds one key per value under key equality: a key written by one
// statement is found by a later statement's probe of another spelling of it (-0.0 for 0.0, any NaN for
// any NaN), from the state in memory and from the files after a reload, and through the base file an
// index build writes.

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "index_manager_test_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;
using types::ScalarValue;

ScalarValue float_keys_f64(std::uint64_t bits) { return ScalarValue::float64(std::bit_cast<double>(bits)); }

class IndexFloatKeysTest : public IndexManagerTest {
  protected:
    // An index "f" over FLOAT64 score, current with the table (which has no segments).
    void create_float_index(std::vector<InitialEntry> entries = {}) {
        manager_->create_index("db", "t", "f", {"score"}, std::move(entries), segments_->flush_epoch("db", "t"),
                               std::map<std::string, std::uint64_t>{});
    }
    // What a later statement asks before it inserts `v`.
    void expect_taken(const ScalarValue& v, bool taken) {
        const KeyTuple key{v};
        EXPECT_EQ(manager_->contains_key("db", "t", "f", key), taken);
        EXPECT_EQ(manager_->contains_any_key("db", "t", "f", std::vector<KeyTuple>{key}), taken);
        EXPECT_EQ(manager_->check_bulk_keys("db", "t", "f", std::vector<KeyTuple>{key}), taken);
    }
};

TEST_F(IndexFloatKeysTest, ALaterStatementFindsAnotherSpellingOfAStoredKey) {
    struct Case {
        const char* name;
        ScalarValue stored, probed;
    };
    const Case cases[] = {
        {"0.0 then -0.0", ScalarValue::float64(0.0), ScalarValue::float64(-0.0)},
        {"-0.0 then 0.0", ScalarValue::float64(-0.0), ScalarValue::float64(0.0)},
        {"NaN payloads", float_keys_f64(0x7FF8000000000001ull), float_keys_f64(0xFFF8000000000000ull)},
        {"float32 zeros", ScalarValue::float32(0.0f), ScalarValue::float32(-0.0f)},
        {"vector zeros", ScalarValue::vector(std::vector<float>{0.0f, 1.0f}),
         ScalarValue::vector(std::vector<float>{-0.0f, 1.0f})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Statement one: the key goes to the delta file and the cached state.
        create_float_index();
        ASSERT_TRUE(manager_->append_index_entries(
            "db", "t", "f", make_insert_entries(std::vector<InitialEntry>{{{c.stored}, {"", 0}}})));
        // Statement two probes the other spelling: in memory, then read back from the files.
        expect_taken(c.probed, true);
        expect_taken(ScalarValue::float64(1.0), false);
        manager_->evict_table_states("db", "t");
        expect_taken(c.probed, true);
        manager_->remove_index_files("db", "t", "f");
        manager_->evict_table_states("db", "t");
    }
}

// A key a build puts in the base file meets a probe of the other sign of zero too.
TEST_F(IndexFloatKeysTest, BaseFileKeysMeetEitherSignOfZero) {
    create_float_index({{{ScalarValue::float64(-0.0)}, {"", 0}}});
    manager_->evict_table_states("db", "t");
    expect_taken(ScalarValue::float64(0.0), true);
    expect_taken(ScalarValue::float64(-0.0), true);
}

}  // namespace
}  // namespace korvel::storage::index
