/*
 * Checks the step that sits between a stream of stored key entries and the index builder: an entry
 * whose key is in the set of new keys raises a duplicate error, and others go on to the next
 * stage. The tests of the step connect it to a recording `Builder`, push entries through, and look
 * at both the error and what was recorded, so a conflict that still leaks an entry is caught. A
 * last test fixes how key values are written in the duplicate message.
 */
#include <limits>

#include <gtest/gtest.h>

#include "storage/index/stream_build.h"

namespace korvel::storage::index::stream_build {
namespace {

using types::DataType;
using types::ScalarValue;

// Records what reaches the index builder.
struct Builder {
    std::vector<KeyEntry> entries;
    // When set, the stage throws this before recording, so `entries` stays as it was.
    std::optional<DbError> fail_with;

    NextStage stage() {
        // The stage captures `this`, so the builder must stay in place and outlive the step; the
        // tests declare it first for that reason to hold.
        return [this](KeyEntry&& e) {
            if (fail_with) throw *fail_with;
            entries.push_back(std::move(e));
        };
    }
};

// The defaults serve tests that look only at the key; source and position matter where forwarding
// itself is checked.
KeyEntry entry(KeyTuple key, std::string source = "seg-1.kseg", std::uint64_t position = 3) {
    return KeyEntry{std::move(key), std::move(source), position};
}

// With no new keys nothing can conflict, so even a NULL key with an empty source and position 0
// must pass.
TEST(UniqueConflictStep, EmptySetForwardsEveryEntryUnchanged) {
    const KeySet none;
    Builder builder;
    auto step = unique_conflict_step(none, "t", "uk_a", builder.stage());
    step(entry({ScalarValue::int64(7)}, "seg-9.kseg", 41));
    step(entry({ScalarValue::null(DataType::Int64)}, "", 0));
    // Stops the test here on a wrong count, since the checks below index into the vector.
    ASSERT_EQ(builder.entries.size(), 2u);
    EXPECT_EQ(builder.entries[0].key, (KeyTuple{ScalarValue::int64(7)}));
    EXPECT_EQ(builder.entries[0].source, "seg-9.kseg");
    EXPECT_EQ(builder.entries[0].position, 41u);
    EXPECT_EQ(builder.entries[1].source, "");
}

TEST(UniqueConflictStep, StoredKeyAmongTheNewKeysIsADuplicate) {
    struct Case {
        const char* name;
        KeyTuple key;
        const char* display;
    };
    const Case cases[] = {
        {"single", {ScalarValue::int64(7)}, "SQL error: duplicate unique key 'uk_a' for table 't': (7)"},
        {"composite",
         {ScalarValue::int64(7), ScalarValue::varchar("x")},
         "SQL error: duplicate unique key 'uk_a' for table 't': (7, x)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second key makes the set larger than the one under test, so a match has to pick the
        // right member.
        const KeySet keys{c.key, KeyTuple{ScalarValue::int64(100)}};
        Builder builder;
        auto step = unique_conflict_step(keys, "t", "uk_a", builder.stage());
        // 8 is not in the set and goes through, which accounts for the single entry counted at the
        // end.
        step(entry({ScalarValue::int64(8)}));
        try {
            step(entry(c.key));
            // Records the failure without leaving the test, so the count below and the remaining
            // cases still run.
            ADD_FAILURE() << "expected a duplicate";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
            EXPECT_EQ(e.display(), c.display);
        }
        EXPECT_EQ(builder.entries.size(), 1u);  // the duplicate never reaches the builder
    }
}

// Each case puts `new_key` in the set and sends `stored` through the step. Equality is neither
// bitwise nor purely numeric: -0.0 matches 0.0, also inside a vector, yet INT32 7 does not match
// INT64 7. NULL matches NULL of the same type while NaN does not match itself, and (7) is no match
// for (7, 1) because the lengths differ.
TEST(UniqueConflictStep, KeysMatchByVariantAndValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        KeyTuple new_key;
        KeyTuple stored;
        bool duplicate;
    };
    const Case cases[] = {
        {"NaN matches nothing, not even itself",
         {ScalarValue::float64(nan)},
         {ScalarValue::float64(nan)},
         false},
        {"-0.0 equals 0.0", {ScalarValue::float64(0.0)}, {ScalarValue::float64(-0.0)}, true},
        {"other variant", {ScalarValue::int32(7)}, {ScalarValue::int64(7)}, false},
        {"NULL of the same type",
         {ScalarValue::null(DataType::Int64)},
         {ScalarValue::null(DataType::Int64)},
         true},
        {"shorter tuple", {ScalarValue::int64(7), ScalarValue::int64(1)}, {ScalarValue::int64(7)}, false},
        {"bytes",
         {ScalarValue::blob(ScalarValue::Bytes{1, 2})},
         {ScalarValue::blob(ScalarValue::Bytes{1, 2})},
         true},
        {"vectors by element",
         {ScalarValue::vector(std::vector<float>{0.0f, 1.0f})},
         {ScalarValue::vector(std::vector<float>{-0.0f, 1.0f})},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeySet keys{c.new_key};
        Builder builder;
        auto step = unique_conflict_step(keys, "t", "__korvel_primary_location", builder.stage());
        bool duplicate = false;
        try {
            step(entry(c.stored));
        } catch (const DbError& e) {
            duplicate = true;
            // A `DbError` counts as a duplicate above, so the kind is checked to tell a conflict
            // from other errors.
            EXPECT_EQ(e.kind(), ErrorKind::Sql);
        }
        EXPECT_EQ(duplicate, c.duplicate);
        // Either the step threw and the builder got nothing, or it passed and the builder got
        // exactly one entry.
        EXPECT_EQ(builder.entries.size(), c.duplicate ? 0u : 1u);
    }
}

TEST(UniqueConflictStep, BuilderErrorsPassUnchanged) {
    // The set holds 1 and the entry sent is 2, so it passes the conflict check and reaches the
    // builder, whose error must come back with kind and message intact.
    const KeySet keys{KeyTuple{ScalarValue::int64(1)}};
    Builder builder;
    builder.fail_with =
        DbError::resource_busy("one unique index entry exceeds the index build memory budget");
    auto step = unique_conflict_step(keys, "t", "uk_a", builder.stage());
    try {
        step(entry({ScalarValue::int64(2)}));
        FAIL() << "expected the builder's error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
        EXPECT_EQ(e.message(), "one unique index entry exceeds the index build memory budget");
    }
}

// Covers values whose text could easily differ: the largest UINT64 would read as -1 if treated as
// signed, and 0.1f must not show the extra digits it gains when widened to double. Decimals and
// dates appear as their raw integers, text is unquoted, and blobs list their bytes as numbers.
TEST(KeyValuesText, WritesEachValueAsTheDuplicateMessageShowsIt) {
    const KeyTuple key{
        ScalarValue::null(DataType::VarChar),
        ScalarValue::boolean(true),
        ScalarValue::uint64(18446744073709551615ull),
        ScalarValue::decimal(-1234),
        ScalarValue::date(19000),
        ScalarValue::float64(1.5),
        ScalarValue::float32(0.1f),
        ScalarValue::varchar("a b"),
        ScalarValue::blob(ScalarValue::Bytes{0, 255}),
        ScalarValue::vector(std::vector<float>{1.5f, -2.0f}),
    };
    EXPECT_EQ(key_values_text(key),
              "NULL, true, 18446744073709551615, -1234, 19000, 1.5, 0.1, a b, [0, 255], [1.5, -2]");
    // An empty tuple still gets its parentheses, which the error adds around the joined values.
    // `message()` lacks the "SQL error: " prefix that `display()` puts in front.
    EXPECT_EQ(duplicate_unique_key_error("t", "i", KeyTuple{}).message(),
              "duplicate unique key 'i' for table 't': ()");
}

}  // namespace
}  // namespace korvel::storage::index::stream_build
