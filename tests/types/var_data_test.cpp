/*
 * Exercises a store of variable-length values kept as one byte buffer plus a list of 32-bit
 * offsets. Value i spans the bytes from offsets[i] up to offsets[i + 1], so n values need n + 1
 * offsets, the first being 0. The tests append single values and ranges, then damage the offsets
 * by hand to show that reads check them before touching the bytes.
 */
#include "types/var_data.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace korvel::types {
namespace {

VarData of(std::initializer_list<std::string_view> values) {
    VarData d;
    for (auto v : values) d.push_str(v);
    return d;
}

TEST(VarData, ExtendFromRangeRebasesOffsets) {
    VarData other;
    // Describes three values: "abc", "de" and "fghi".
    other.offsets = {0, 3, 5, 9};
    other.bytes = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    VarData own = of({"wxyz"});

    // The range is half-open, so 2 to 2 appends nothing.
    own.extend_from_range(other, 2, 2);
    EXPECT_EQ(own.len(), 1u);

    own.extend_from_range(other, 1, 3);
    // The copied bytes start at 3 in the source and at 4 here, so source ends 5 and 9 become 5 - 3
    // + 4 = 6 and 9 - 3 + 4 = 10.
    EXPECT_EQ(own.offsets, (std::vector<std::uint32_t>{0, 4, 6, 10}));
    EXPECT_EQ(std::string(own.bytes.begin(), own.bytes.end()), "wxyzdefghi");
    EXPECT_EQ(own.string_at(1), "de");
    EXPECT_EQ(own.string_at(2), "fghi");
}

TEST(VarData, ExtendFromAppendsEveryValue) {
    VarData own = of({"a"});
    own.extend_from(of({"", "bc", "d"}));
    EXPECT_EQ(own.len(), 4u);
    EXPECT_EQ(own.string_at(0), "a");
    EXPECT_EQ(own.string_at(1), "");
    EXPECT_EQ(own.string_at(2), "bc");
    EXPECT_EQ(own.string_at(3), "d");
    // A source without even the leading 0 offset counts as empty.
    own.extend_from(VarData{{}, {}});
    EXPECT_EQ(own.len(), 4u);
}

TEST(VarData, BrokenIndexOrOffsetsAreInternalFaults) {
    const VarData d = of({"ab"});
    EXPECT_THROW(d.string_at(1), InternalFault);
    VarData broken;
    broken.offsets = {0, 5};
    broken.bytes = {'a'};
    EXPECT_THROW(broken.bytes_at(0), InternalFault);
    // The start lies after the end; an unchecked unsigned 1 - 3 would wrap to a huge length.
    broken.offsets = {3, 1};
    EXPECT_THROW(broken.string_at(0), InternalFault);
    VarData own;
    // Value 0 exists and value 1 does not, so the length check below shows that the range is
    // rejected before anything is appended.
    EXPECT_THROW(own.extend_from_range(d, 0, 2), InternalFault);
    EXPECT_EQ(own.len(), 0u);
}

TEST(VarData, GrowthBeyondU32OffsetsFailsBeforeAppending) {
    struct Case {
        std::uint64_t current;
        std::uint64_t added;
        bool fits;
    };
    // The limit itself still fits, one byte more does not. Passing sizes alone lets the boundary
    // be tested without allocating gigabytes.
    const Case cases[] = {
        {0, kVarDataMaxBytes, true},   {kVarDataMaxBytes, 0, true},  {kVarDataMaxBytes - 1, 1, true},
        {kVarDataMaxBytes, 1, false},  {1, kVarDataMaxBytes, false}, {0, kVarDataMaxBytes + 1, false},
        {0, ~std::uint64_t{0}, false},  // no wrap in the check itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        SCOPED_TRACE(c.added);
        if (c.fits) {
            EXPECT_NO_THROW(VarData::check_growth(c.current, c.added));
            continue;
        }
        try {
            VarData::check_growth(c.current, c.added);
            // Without this, a check that throws nothing would let the row pass.
            FAIL() << "accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Internal);
            EXPECT_EQ(e.message(), "VarData would exceed 4294967295 bytes");
        }
    }
}

TEST(VarData, EmptyOffsetsListRestartsAtZero) {
    VarData d;
    d.offsets.clear();
    // Computing size() - 1 on the empty list would wrap instead of giving 0.
    EXPECT_EQ(d.len(), 0u);
    d.push_str("ab");
    EXPECT_EQ(d.len(), 1u);
    EXPECT_EQ(d.string_at(0), "ab");
}

TEST(VarData, PushBytesTakesTheValue) {
    VarData d;
    std::vector<std::uint8_t> v = {1, 2, 3};
    d.push_bytes(std::move(v));
    std::vector<std::uint8_t> w = {4};
    d.push_bytes(std::move(w));
    EXPECT_EQ(d.offsets, (std::vector<std::uint32_t>{0, 3, 4}));
    EXPECT_EQ(d.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(VarData, CapacityReservesOffsetsOnly) {
    // Ten values need eleven offsets. Byte sizes are not known yet, so no byte storage is
    // reserved.
    const VarData d = VarData::with_capacity(10);
    EXPECT_EQ(d.offsets, std::vector<std::uint32_t>{0});
    EXPECT_GE(d.offsets.capacity(), 11u);
    EXPECT_EQ(d.bytes.capacity(), 0u);
}

}  // namespace
}  // namespace korvel::types
