/*
 * Pins the JSON form of the performance baseline store and how it is kept on disk. The first tests
 * work on text alone: they compare serialized output, round trips and the exact message and
 * position of each refused document. The later ones run in a scratch directory and save through a
 * file layer, which can be told to fail at a chosen operation. What they protect is that a failed
 * save throws and leaves the earlier file readable. Changing a field's name, order or number
 * format breaks the expected strings here.
 */
#include "common/performance_baseline/baseline_records.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fs.h"

namespace korvel::common::performance_baseline {
namespace {

namespace fs = std::filesystem;

// Turns a parse into a comparable string, so one table can hold successes and failures. Only
// `json::Error` is caught; another exception type would escape and fail the test instead of
// passing as a message.
std::string outcome(std::string_view doc) {
    try {
        PerformanceBaselineState::deserialize(doc);
        return "ok";
    } catch (const json::Error& e) {
        return e.display();
    }
}

// Sample entry whose values stress the number formats. 18446744073709551615 is the largest 64-bit
// unsigned value and has no exact double, so a round trip through floating point would change it;
// 1048576.0 must keep its `.0`, and -1 needs a signed field.
PerformanceBaselineEntry entry() {
    PerformanceBaselineEntry e;
    e.database = "Sales";
    e.environment = "default";
    e.version = "test";
    e.fingerprint = "f1";
    e.query_shape = "Scan(t) -> Filter";
    e.samples = 3;
    e.baseline_elapsed_ms = 12.5;
    e.last_elapsed_ms = 0.0;
    e.baseline_peak_memory_bytes = 1048576.0;
    e.last_peak_memory_bytes = 18446744073709551615ull;
    e.baseline_spill_bytes = 0.0;
    e.last_spill_bytes = 7;
    e.baseline_row_error = 1.25;
    e.last_row_error = 1.0;
    e.status = "regression";
    e.regression_reasons = {"elapsed", "cardinality"};
    e.updated_at = -1;
    return e;
}

// Gives each test its own path, built from the process id and the test name so that parallel runs
// don't collide. The directory is only cleared, not created: a test that writes to it directly has
// to create it first.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvel-baseline-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(JsonBaselineRecords, EmptyStoreAndEntryKeyForms) {
    EXPECT_EQ(PerformanceBaselineState{}.serialize(), "{\n  \"entries\": {}\n}");
    EXPECT_TRUE(PerformanceBaselineState::deserialize("{\n  \"entries\": {}\n}").entries.empty());

    PerformanceBaselineState s;
    const std::string key = entry_key("Sales", "default", "test", "f1");
    // The explicit length is needed because the key holds NUL separators: 5 + 1 + 7 + 1 + 4 + 1 +
    // 2 = 21 bytes. Without it the literal would end after `sales`.
    EXPECT_EQ(key, std::string("sales\0default\0test\0f1", 21));
    // The database part is compared without regard to case, so both spellings must reach the same
    // entry, while the entry itself keeps `Sales` as written.
    EXPECT_EQ(entry_key("SALES", "default", "test", "f1"), key);
    s.entries[key] = entry();
    const std::string text = s.serialize();
    EXPECT_NE(text.find("{\n  \"entries\": {\n    \"sales\\u0000default\\u0000test\\u0000f1\": {\n"
                        "      \"database\": \"Sales\",\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"baseline_peak_memory_bytes\": 1048576.0,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"updated_at\": -1\n    }\n  }\n}")) << text;
    EXPECT_EQ(PerformanceBaselineState::deserialize(text), s);
}

TEST(JsonBaselineRecords, ReaderMessages) {
    // This prefix is exactly 100 bytes long, which makes the columns below easy to check: adding
    // `"samples":-1` brings the reader to column 112, where the refused number ends.
    const std::string e =
        R"({"entries":{"k":{"database":"d","environment":"e","version":"v","fingerprint":"f",)"
        R"("query_shape":"q",)";
    struct Case {
        std::string doc;
        std::string want;
    };
    const Case cases[] = {
        {R"({"entries":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
        {R"({"other":1})", "missing field `entries` at line 1 column 11"},
        {R"({"entries":{},"entries":{}})", "duplicate field `entries` at line 1 column 23"},
        {"[]",
         "invalid length 0, expected struct PerformanceBaselineState with 1 element at line 1 column 2"},
        {R"([{},{}])", "trailing characters at line 1 column 5"},
        {"5", "invalid type: integer `5`, expected struct PerformanceBaselineState at line 1 column 1"},
        {e + R"("samples":-1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 112"},
        {e + R"("baseline_elapsed_ms":null}}})", "invalid type: null, expected f64 at line 1 column 126"},
        {e + R"("last_peak_memory_bytes":1.5}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 128"},
        {e + R"("status":"s"}}})", "missing field `samples` at line 1 column 113"},
        {R"({"entries":{"k":["d","e","v","f","q",1,1,1,1,1,1,1,1,1,"s",[]]}})",
         "invalid length 16, expected struct PerformanceBaselineEntry with 17 elements at line 1 column 62"},
        {R"({"entries":{"k":5}})",
         "invalid type: integer `5`, expected struct PerformanceBaselineEntry at line 1 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(outcome(c.doc), c.want);
    }
    // Three rules in one document: the unknown key `x` is skipped, an entry may be an array of its
    // 17 fields in order, and a repeated map key replaces the earlier entry, so `d2` wins. A
    // repeated `entries` field, by contrast, is an error in the table above.
    auto s = PerformanceBaselineState::deserialize(
        R"({"x":[1],"entries":{"k":["d","e","v","f","q",0,1,1,1048576,1,1,1,1,1,"s",[],-5],)"
        R"("k":["d2","e","v","f","q",0,1,1,1,1,1,1,1,1,"s",[],-5]}})");
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries.at("k").database, "d2");
}

// JSON has no form for NaN, so serializing must throw and name the field. `ADD_FAILURE` covers the
// case where no exception comes, which would otherwise let the test pass silently.
TEST(JsonBaselineRecords, NonFiniteFloatsAreRefusedBeforeTheyReachTheFile) {
    PerformanceBaselineState s;
    s.entries["k"] = entry();
    s.entries["k"].baseline_row_error = std::nan("");
    try {
        s.serialize();
        ADD_FAILURE() << "a NaN baseline was written";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_EQ(e.message(),
                  "serialize baselines: `baseline_row_error` is NaN, which the baseline file cannot hold");
    }
}

using JsonBaselineFile = TempDir;

// The first save also has to create the missing `meta` directory. The second writes a shorter text
// over a longer one, so leftovers of the old content would show in the exact comparison.
TEST_F(JsonBaselineFile, SaveReplacesTheFileAndLeavesNoBackupOrTemporary) {
    const fs::path file = dir_ / "meta" / "performance_baselines.json";
    PerformanceBaselineState s;
    s.entries["k"] = entry();
    save_file(platform::FileLayer(), file, s);
    EXPECT_EQ(PerformanceBaselineState::read_file(file), s);
    s.entries.clear();
    save_file(platform::FileLayer(), file, s);
    EXPECT_EQ(platform::read_file_text(file), "{\n  \"entries\": {}\n}");
    EXPECT_FALSE(fs::exists(dir_ / "meta" / "performance_baselines.json.bak"));
    EXPECT_FALSE(fs::exists(dir_ / "meta" / "performance_baselines.json.tmp"));
}

// Unlike `deserialize`, which throws for the same `{"entries":[]}`, `read_file` reports both cases
// as an empty optional, so a caller can't tell a missing file from a malformed one.
TEST_F(JsonBaselineFile, ReadFileGivesNothingForAMissingOrMalformedFile) {
    fs::create_directories(dir_);
    EXPECT_EQ(PerformanceBaselineState::read_file(dir_ / "missing.json"), std::nullopt);
    std::ofstream(dir_ / "bad.json") << R"({"entries":[]})";
    EXPECT_EQ(PerformanceBaselineState::read_file(dir_ / "bad.json"), std::nullopt);
}

TEST_F(JsonBaselineFile, FailedWriteKeepsThePreviousFile) {
    const fs::path file = dir_ / "performance_baselines.json";
    fs::create_directories(dir_);
    save_file(platform::FileLayer(), file, PerformanceBaselineState{});
    // A directory in place of the temporary name makes the write fail before the old file moves.
    fs::create_directories(dir_ / "performance_baselines.json.tmp" / "x");
    PerformanceBaselineState s;
    s.entries["k"] = entry();
    EXPECT_THROW(save_file(platform::FileLayer(), file, s), DbError);
    // An empty store differs from `nullopt`, so this also proves that the old file still exists
    // and parses.
    EXPECT_EQ(PerformanceBaselineState::read_file(file), PerformanceBaselineState{});
}

TEST_F(JsonBaselineFile, FailedSaveLeavesThePreviousFileAndNothingElse) {
    const fs::path file = dir_ / "performance_baselines.json";
    fs::create_directories(dir_);
    save_file(platform::FileLayer(), file, PerformanceBaselineState{});
    PerformanceBaselineState s;
    s.entries["k"] = entry();
    // The rounds share one file: each must leave it untouched for the next to start from the same
    // state. A fresh injector per round keeps the faults apart.
    for (platform::FileOp op : {platform::FileOp::Write, platform::FileOp::Sync, platform::FileOp::Rename}) {
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add({op, op == platform::FileOp::Write ? ENOSPC : EIO});
        EXPECT_THROW(save_file(platform::FileLayer(faults), file, s), DbError);
        // Shows that the save really reached the planned operation, so the exception above comes
        // from that fault and not from an earlier failure.
        EXPECT_EQ(faults->injected(), 1u);
        EXPECT_EQ(PerformanceBaselineState::read_file(file), PerformanceBaselineState{});
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().native());
        // Listing the whole directory catches a leftover under whatever name, not just the
        // temporary or backup ones.
        EXPECT_EQ(names, std::vector<std::string>{"performance_baselines.json"});
    }
}

}  // namespace
}  // namespace korvel::common::performance_baseline
