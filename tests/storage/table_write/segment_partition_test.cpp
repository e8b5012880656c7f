// The partition a segment's file name is for, as every statement that prunes or routes by it reads it:
// an odd name must never pass for a partition's, or a row would be routed to it or pruned away.

#include <gtest/gtest.h>

#include "storage/table_write/table_writer.h"

namespace korvel::storage::table_write {
namespace {

TEST(SegmentPartitionKey, ReadsRawKeysAndRefusesOddNames) {
    struct Case {
        std::string name;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"p2024_0001.dat", "2024"},
        {"p_0001.dat", ""},
        {"p..%2Fx_0001.dat", "../x"},
        {"pEU_12345.dat", "EU"},
        {"seg_00001.dat", std::nullopt},
        {"p2024_001.dat", std::nullopt},
        {"p%zz_0001.dat", std::nullopt},
        {"p2024_0001.dat.del", std::nullopt},
        {"peu.dat", std::nullopt},
        // Not UTF-8: no name this system writes, so no partition's.
        {std::string("p\xff\xfe_0001.dat"), std::nullopt},
        {std::string("p%FF_0001.dat"), std::string("\xff")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segment_partition_key(std::filesystem::path("/data/db/t") / c.name), c.key);
    }
}

}  // namespace
}  // namespace korvel::storage::table_write
