// EXPLAIN and EXPLAIN ANALYZE through the engine: only SELECT is explained, unknown names fail before
// planning, the plain report is the tree alone, and ANALYZE adds the scan statistics, the operator metrics
// and the baseline, then the row count and the time; a failed run leaves no trace.

#include "sql/execution/explain/execute_explain.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/query_cancel.h"
#include "common/query_profile.h"
#include "query_road_test_util.h"

namespace korvel::sql::execution::engine {
namespace {

using testing::QueryRoadTest;

// Turns a report into one string per row, so that the tests can check it line by line. The
// statements run over the base fixture's table t, whose largest id is 4, as the folded subquery
// below relies on.
class Explain : public QueryRoadTest {
  protected:
    // The report's lines, the "plan" column checked on the way.
    std::vector<std::string> lines(const std::string& sql) {
        const QueryResult r = run(sql);
        // std::get throws if the statement answered with anything but rows, which ends the test
        // here.
        const auto& rows = std::get<QueryResult::Rows>(r.value);
        EXPECT_EQ(rows.schema.size(), 1u);
        // These checks are EXPECT and not ASSERT because a fatal assertion returns without a
        // value, which a function returning a vector cannot do. The at() call throws on an empty
        // schema instead of reading past it.
        EXPECT_EQ(rows.schema.at(0).name, "plan");
        EXPECT_EQ(rows.schema.at(0).data_type, types::DataType::VarChar);
        EXPECT_EQ(rows.batches.size(), 1u);
        std::vector<std::string> out;
        for (const std::vector<std::string>& row : testing::display_rows(r)) out.push_back(row.at(0));
        return out;
    }
};

// A null error means that the statement must fail but that the wording belongs to the planner. The
// other rows pin the full text, so the refusal of a non-SELECT and the name lookup are told apart
// from planning errors.
TEST_F(Explain, OnlyASelectOverKnownTablesIsExplained) {
    struct Case {
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"EXPLAIN INSERT INTO t VALUES (5, 'x', 1)", "SQL error: EXPLAIN currently supports SELECT only, got: Discriminant(15)"},
        {"EXPLAIN SELECT * FROM nodb.t", "SQL error: database 'nodb' does not exist"},
        {"EXPLAIN ANALYZE SELECT * FROM main.nope", "SQL error: table 'main.nope' does not exist"},
        {"EXPLAIN SELECT nope FROM t", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string got = error_of(c.sql);
        if (c.error != nullptr) {
            EXPECT_EQ(got, c.error);
        } else {
            // error_of gives "ok" for a statement that succeeds, so any other text counts as a
            // failure of the statement.
            EXPECT_NE(got, "ok");  // planning's own error
        }
    }
}

TEST_F(Explain, PlainExplainIsTheTreeAlone) {
    const std::vector<std::string> plan = lines("EXPLAIN SELECT id FROM t WHERE v > 6");
    ASSERT_FALSE(plan.empty());
    for (const std::string& l : plan) {
        EXPECT_FALSE(l.empty());
        // Section headers are the lines with "===", so their absence shows that no ANALYZE section
        // slipped into the plain report.
        EXPECT_EQ(l.find("==="), std::string::npos);
    }
    // The comma after the name keeps a longer table name that starts with t from matching.
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(),
                            [](const std::string& l) { return l.find("Scan: table=t,") != std::string::npos; }));
    // Without FROM nothing is looked up.
    const std::vector<std::string> constant = lines("EXPLAIN SELECT 1 + 2");
    // Must be fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(constant.empty());
    // The last line of the tree is its leaf. The pattern asks for at least one leading space, so
    // Empty has to sit below another operator and cannot be the root.
    EXPECT_TRUE(std::regex_match(constant.back(), std::regex(" +Empty: estimated_rows=[0-9]+"))) << constant.back();
    // Nor is anything without FROM correlated: its subqueries fold to their values before planning, as
    // its own run folds them.
    EXPECT_EQ(lines("EXPLAIN SELECT (SELECT max(id) FROM t) AS m"), lines("EXPLAIN SELECT 4 AS m"));
    const std::vector<std::string> analyzed = lines("EXPLAIN ANALYZE SELECT 1 WHERE EXISTS (SELECT id FROM t)");
    // Guards the index below: size() - 2 is unsigned and would wrap on a shorter report.
    ASSERT_GE(analyzed.size(), 2u);
    // The constant SELECT returns its one row only if EXISTS folded to true, so the count also
    // proves the subquery's value.
    EXPECT_EQ(analyzed.at(analyzed.size() - 2), "rows_returned    : 1");
    // Folding does not skip the name check: a bad database inside the subquery gives the same
    // error as one in a FROM.
    EXPECT_EQ(error_of("EXPLAIN SELECT (SELECT max(id) FROM nodb.t)"), "SQL error: database 'nodb' does not exist");
}

TEST_F(Explain, AnalyzeReportsTheScanTheOperatorsAndTheRun) {
    run("CREATE TABLE three (id INT64)");
    run("INSERT INTO three VALUES (1), (2), (3)");
    // The scan figures below count one segment and one row group, so the rows have to be flushed
    // out of memory before the reports are taken.
    run("FLUSH");
    const std::vector<std::string> plan = lines("EXPLAIN SELECT id FROM three");
    const std::vector<std::string> got = lines("EXPLAIN ANALYZE SELECT id FROM three");
    // After the tree come eleven fixed lines and at least one operator line. The check is fatal so
    // that the walk below starts on a report long enough to hold them.
    ASSERT_GT(got.size(), plan.size() + 12);
    // ANALYZE must repeat the plain report line for line, estimates included, before it adds its
    // own sections.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(plan.size())), plan);
    // A cursor over the report. Each check that advances it consumes one line, so the order of the
    // statements below is the order of the report, and a new line in the report needs its check at
    // the same place.
    std::size_t at = plan.size();
    const std::vector<std::string> scan = {"",
                                           "=== ANALYZE ===",
                                           "Scan three:",
                                           // A table the hot store does not hold declines its shortcut.
                                           "  fast_path     : declined by resident_hot",
                                           "  segments      : 1",
                                           "  row_groups    : 1 total, 1 read, 0 pruned (0.0%)",
                                           "  rows          : 3 scanned, 0 filtered by delete bitmap"};
    for (const std::string& want : scan) EXPECT_EQ(got.at(at++), want);
    // The size depends on the storage encoding, so only its form is checked.
    EXPECT_TRUE(std::regex_match(got.at(at++), std::regex("  bytes_read    : [0-9.]+ [KMG]?B")));
    EXPECT_EQ(got.at(at++), "");
    EXPECT_EQ(got.at(at++), "=== OPERATOR METRICS ===");
    EXPECT_EQ(got.at(at++), "elapsed_ms includes child calls; Scan also includes storage read time; peak_memory is an "
                            "operator estimate");
    // Operator #0 stands unindented at the root, and its actual_rows is the row count of the
    // statement. The cursor stays on this line, and the loop below then skips however many
    // operators the plan has, up to the blank line that opens the next section.
    ASSERT_TRUE(std::regex_match(got.at(at), std::regex("#0 [A-Za-z]+.*: estimated_rows=[0-9]+, actual_rows=3, .*")))
        << got.at(at);
    while (at < got.size() && !got[at].empty()) ++at;
    // From that blank line on there are exactly 13 lines: the 11 patterns below and the two
    // closing lines. This also proves that a first run prints no regressions line, which would
    // make it 14.
    ASSERT_EQ(got.size(), at + 13);
    // Stops two lines short, leaving the row count and the time for the last checks.
    const std::vector<std::string> baseline(got.begin() + static_cast<std::ptrdiff_t>(at), got.end() - 2);
    const char* const patterns[] = {
        "",
        "=== PERFORMANCE BASELINE ===",
        "fingerprint      : [0-9a-f]{16}",
        "environment      : .*",
        "version          : .*",
        "samples          : 1",
        "status           : warming",
        "elapsed          : [0-9]+\\.[0-9]{3} ms baseline, [0-9]+\\.[0-9]{3} ms current",
        "peak_memory      : [0-9.]+ [KMG]?B baseline, [0-9.]+ [KMG]?B current",
        "spill_bytes      : 0 B baseline, 0 B current",
        "row_error        : [0-9]+\\.[0-9]{2}x baseline, [0-9]+\\.[0-9]{2}x current",
    };
    // Fatal because the loop indexes both sequences with the same i.
    ASSERT_EQ(baseline.size(), std::size(patterns));
    for (std::size_t i = 0; i < baseline.size(); ++i) {
        EXPECT_TRUE(std::regex_match(baseline[i], std::regex(patterns[i]))) << baseline[i];
    }
    EXPECT_EQ(got.at(got.size() - 2), "rows_returned    : 3");
    EXPECT_TRUE(std::regex_match(got.back(), std::regex("execution_time   : [0-9]+\\.[0-9]{3} ms"))) << got.back();
}

// A streaming statement holds a batch at a time, and its EXPLAIN ANALYZE runs that same tree: it answers
// wherever the statement does, over inputs far beyond the result memory limit (32 MiB here), with the
// scan's figures. A result over that limit is refused on every try, so the refusal is not retryable.
TEST_F(Explain, AnalyzeRunsTheStreamingTreeOfItsStatement) {
    run("CREATE TABLE big (k INT64, s VARCHAR)");
    // 36 texts of 1,000,000 bytes are 36,000,000 bytes, above the limit of 33,554,432. The keys
    // run through 0, 1 and 2, so each group gets 12 rows and the answer stays tiny while the input
    // does not fit.
    for (int i = 0; i < 36; ++i) run("INSERT INTO big VALUES (" + std::to_string(i % 3) + ", repeat('x', 1000000))");
    run("FLUSH");
    const std::string sql = "SELECT k, max(length(s)) FROM big GROUP BY k ORDER BY k";
    // The plain statement runs first, to show that it answers at all; without that the ANALYZE run
    // below would have nothing to match.
    const std::vector<std::vector<std::string>> answer = testing::display_rows(run(sql));
    ASSERT_EQ(answer.size(), 3u);
    // ORDER BY k puts key 2 last.
    EXPECT_EQ(answer[2], (std::vector<std::string>{"2", "1000000"}));

    const std::vector<std::string> got = lines("EXPLAIN ANALYZE " + sql);
    // Compares whole lines, so leading spaces and the padding before the colon count.
    const auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
    EXPECT_TRUE(has("Scan big:"));
    EXPECT_TRUE(has("  rows          : 36 scanned, 0 filtered by delete bitmap"));
    EXPECT_TRUE(has("rows_returned    : 3"));
    // The scan line must be indented, which places it below the root, and must report all 36 rows
    // even though the statement returns 3.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) {
        return std::regex_match(l, std::regex("  +#[0-9]+ Scan big: .*actual_rows=36, .*"));
    }));
    // An aggregate that folds the table itself names the shortcut that answered it, and the row groups it
    // read (here every one of the segment, decoded for its keys). Without the condition, at several
    // threads, the scan's tasks would group them instead.
    const std::vector<std::string> folded = lines("EXPLAIN ANALYZE SELECT k, count(*) FROM big WHERE k >= 0 GROUP BY k");
    const std::vector<std::string> fold_block = {"Scan big:", "  fast_path     : answered by folded_aggregate",
                                                 "  segments      : 1"};
    // Searches for the three lines in a row, so the fast_path line found is the one that belongs
    // to this scan.
    const auto at = std::search(folded.begin(), folded.end(), fold_block.begin(), fold_block.end());
    ASSERT_NE(at, folded.end());
    // The line after the block is read next, and std::search only promises that the block itself
    // is inside the report.
    ASSERT_LT(at + 3, folded.end());
    // The back reference \1 requires the number read to equal the total, whatever number of row
    // groups the segment was written with.
    EXPECT_TRUE(std::regex_match(*(at + 3), std::regex("  row_groups    : ([0-9]+) total, \\1 read, 0 pruned \\(0\\.0%\\)")))
        << *(at + 3);

    struct Case {
        const char* name;
        bool in_transaction;
        std::string sql;
        std::string message;
    };
    // The second row is the very statement that succeeded above. Inside a transaction the table is
    // materialized first, so the limit applies to the 36 MB of input and not to the three result
    // rows.
    const Case cases[] = {
        {"a result over the limit", false, "SELECT s FROM big",
         "query result exceeded memory limit of 32 MB; add filters or LIMIT"},
        {"a transaction's input over the limit", true, "EXPLAIN ANALYZE " + sql,
         "query input exceeded memory limit of 32 MB while materializing table 'big'; add filters or LIMIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.in_transaction) run("BEGIN");
        try {
            run(c.sql);
            // Reached only when the statement succeeds; without it a missing refusal would pass
            // silently.
            ADD_FAILURE() << "no refusal";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::ResourceBusy);
            EXPECT_EQ(e.message(), c.message);
            // The error kind alone does not settle this: a ResourceBusy error can still be marked
            // as not retryable, so both are checked.
            EXPECT_FALSE(e.is_retryable());
            EXPECT_EQ(e.client_text(), "resource busy: " + c.message);
        }
        // Closes the transaction after the refused statement, so that it does not outlast its
        // case.
        if (c.in_transaction) run("ROLLBACK");
    }
}

// The fingerprint ignores literals: v > 1 and v > 8 add two samples to one entry. Only an ANALYZE
// run that completes may change the stored entries.
TEST_F(Explain, RunsDifferingInLiteralsShareAnEntryAndAKilledRunLeavesIt) {
    for (const char* sql : {"EXPLAIN ANALYZE SELECT id FROM t WHERE v > 1", "EXPLAIN ANALYZE SELECT id FROM t WHERE v > 8"}) {
        (void)lines(sql);
    }
    // This is a copy, taken so that the later lists can be compared with the state before the
    // killed run and the plain EXPLAIN.
    const std::vector<common::performance_baseline::PerformanceBaselineEntry> before = engine_->baselines()->list("main");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].samples, 2u);
    EXPECT_NE(before[0].query_shape.find("Scan(t;"), std::string::npos);
    {
        // The token is cancelled before it is installed, so the statement meets the cancellation
        // without any race on timing. The inner block ends the scope of the current token;
        // otherwise the statements after it would run under the cancelled token as well.
        const auto token = common::query_cancel::CancelToken::create(0);
        token->cancel("killed by the test");
        const common::query_cancel::ScopedCurrent current(token);
        EXPECT_NE(error_of("EXPLAIN ANALYZE SELECT id FROM t WHERE v > 3"), "ok");
    }
    EXPECT_EQ(engine_->baselines()->list("main"), before);
    // A plain EXPLAIN records nothing.
    (void)lines("EXPLAIN SELECT id FROM t WHERE v > 4");
    EXPECT_EQ(engine_->baselines()->list("main"), before);
}

// Follows one entry through its life: three runs make it stable, a reset removes it, and the next
// run starts again at one sample.
TEST_F(Explain, BaselineStatementsListTheRunsAndResetStartsTheWarmUpAgain) {
    std::string fingerprint;
    for (const char* sql : {"EXPLAIN ANALYZE SELECT count(*) FROM t WHERE id > 1",
                            "EXPLAIN ANALYZE SELECT count(*) FROM t WHERE id > 2",
                            "EXPLAIN ANALYZE SELECT count(*) FROM t WHERE id > 3"}) {
        for (const std::string& l : lines(sql)) {
            // The prefix is 19 characters long: 11 for the word, 6 spaces, then a colon and a
            // space. Each run overwrites the value, and the single row checked below proves that
            // all three runs had the same one.
            if (l.starts_with("fingerprint      : ")) fingerprint = l.substr(19);
        }
    }
    ASSERT_EQ(fingerprint.size(), 16u);

    const QueryResult shown = run("SHOW PERFORMANCE BASELINES");
    // A reference into the result, so shown has to stay a named object for as long as the schema
    // is read.
    const auto& schema = std::get<QueryResult::Rows>(shown.value).schema;
    std::vector<std::string> names;
    for (const types::ColumnDef& c : schema) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Fingerprint", "Environment", "Version", "QueryShape", "Samples",
                                               "Status", "RegressionReasons", "BaselineElapsedMs", "LastElapsedMs",
                                               "ElapsedRatio", "BaselinePeakMemory", "LastPeakMemory",
                                               "BaselineSpillBytes", "LastSpillBytes", "BaselineRowError",
                                               "LastRowError", "UpdatedAt"}));
    const std::vector<std::vector<std::string>> rows = testing::display_rows(shown);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at(0), fingerprint);
    EXPECT_EQ(rows[0].at(4), "3");
    // A single sample reports "warming" and the third has ended the warm-up, so three is the
    // smallest number of runs this test may use only if the threshold is not above it.
    EXPECT_EQ(rows[0].at(5), "stable");
    EXPECT_EQ(rows[0].at(6), "");

    // The affected count is the number of entries dropped, here the one shared by the three runs.
    EXPECT_EQ(run("RESET PERFORMANCE BASELINES").affected_count(), 1u);
    const std::vector<std::string> again = lines("EXPLAIN ANALYZE SELECT count(*) FROM t WHERE id > 4");
    EXPECT_NE(std::find(again.begin(), again.end(), "samples          : 1"), again.end());
    EXPECT_NE(std::find(again.begin(), again.end(), "status           : warming"), again.end());
    // The fingerprint comes from the statement and not from the stored entry, so it is the same
    // after the reset although the samples start over.
    EXPECT_NE(std::find(again.begin(), again.end(), "fingerprint      : " + fingerprint), again.end());
}

// Reduces a run's operators to one sample: the worst row error, the largest peak and the sum of
// the spills.
TEST(ExplainReport, ARunsSampleTakesTheLargestErrorAndPeakAndAllSpills) {
    const auto op = [](std::uint64_t est, std::uint64_t actual, std::uint64_t peak, std::uint64_t spill) {
        common::OperatorProfileSnapshot s;
        s.estimated_rows = est;
        s.actual_rows = actual;
        s.peak_memory = peak;
        s.spill_bytes = spill;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<common::OperatorProfileSnapshot> ops;
        double row_error;
    };
    const std::uint64_t top = ~std::uint64_t{0};
    // The error is the larger count divided by the smaller, so it is at least 1 in either
    // direction: 40 / 10 is 4 and 50 / 10 is 5, and the worst, 5, is kept. When one count is 0 the
    // error is the other plus 1, as in 5 + 1 = 6. That addition saturates, because at the largest
    // count it would wrap to 0.
    const Case cases[] = {
        {"no operators", {}, 1.0},
        {"both counts 0", {op(0, 0, 0, 0)}, 1.0},
        {"estimate 0, 5 rows", {op(0, 5, 0, 0)}, 6.0},
        {"no rows, estimate 9", {op(9, 0, 0, 0)}, 10.0},
        {"over and under", {op(10, 40, 0, 0), op(50, 10, 0, 0)}, 5.0},
        {"saturating + 1", {op(0, top, 0, 0)}, static_cast<double>(top)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(explain::summarize_run({0, 0}, c.ops).row_error, c.row_error);
    }
    // 2 s and 500,000,000 ns make 2500 ms. The peak is the largest of 300, 900 and 100, not their
    // sum. The spills 7, top and 5 stay at top, where plain unsigned addition would wrap round to
    // 11.
    const common::performance_baseline::RunSummary s =
        explain::summarize_run({2, 500'000'000}, {op(1, 1, 300, 7), op(1, 1, 900, top), op(1, 1, 100, 5)});
    EXPECT_DOUBLE_EQ(s.elapsed_ms, 2500.0);
    EXPECT_EQ(s.peak_memory_bytes, 900u);
    EXPECT_EQ(s.spill_bytes, top);
}

// The stored averages are doubles, but the report shows whole bytes scaled by 1024: 1535.5 prints
// as 1.50 KB, and the negative spill average prints as 0 B. The reasons are joined by a comma
// without a space, on a line that a run without regressions does not have.
TEST(ExplainReport, TheBaselineSectionRoundsStoredFiguresAndListsRegressions) {
    common::performance_baseline::PerformanceBaselineEntry e;
    e.fingerprint = "7fe5e0d4c13ec8ac";
    e.environment = "prod";
    e.version = "v1";
    e.samples = 4;
    e.status = "regressed";
    e.baseline_elapsed_ms = 20.4;
    e.last_elapsed_ms = 30.5;
    e.baseline_peak_memory_bytes = 1535.5;
    e.last_peak_memory_bytes = 2048;
    e.baseline_spill_bytes = -3.0;
    e.last_spill_bytes = 1;
    e.baseline_row_error = 1.0;
    e.last_row_error = 6.0;
    e.regression_reasons = {"elapsed", "memory"};
    std::string report;
    explain::render_baseline(e, report);
    EXPECT_EQ(report,
              "\n=== PERFORMANCE BASELINE ===\n"
              "fingerprint      : 7fe5e0d4c13ec8ac\n"
              "environment      : prod\n"
              "version          : v1\n"
              "samples          : 4\n"
              "status           : regressed\n"
              "elapsed          : 20.400 ms baseline, 30.500 ms current\n"
              "peak_memory      : 1.50 KB baseline, 2.00 KB current\n"
              "spill_bytes      : 0 B baseline, 1 B current\n"
              "row_error        : 1.00x baseline, 6.00x current\n"
              "regressions      : elapsed,memory\n");
}

// Unlike the row error, the ratio has a direction: actual over estimated, so 5 of 10 is 0.50x. An
// estimate of 0 gives inf when rows came and 1.00x when none did.
TEST(ExplainReport, OperatorLinesCarryTheirRatioAndIndent) {
    struct Case {
        std::uint64_t estimated;
        std::uint64_t actual;
        std::uint64_t depth;
        const char* line;
    };
    const Case cases[] = {
        {0, 5, 0, "#0 Scan t: estimated_rows=0, actual_rows=5, row_ratio=inf, batches=2, elapsed_ms=1500.250, "
                  "peak_memory=1.50 KB, spill_files=1, spill_rows=7, spill_bytes=0 B"},
        {0, 0, 1, "  #0 Scan t: estimated_rows=0, actual_rows=0, row_ratio=1.00x, batches=2, elapsed_ms=1500.250, "
                  "peak_memory=1.50 KB, spill_files=1, spill_rows=7, spill_bytes=0 B"},
        {10, 5, 2, "    #0 Scan t: estimated_rows=10, actual_rows=5, row_ratio=0.50x, batches=2, elapsed_ms=1500.250, "
                   "peak_memory=1.50 KB, spill_files=1, spill_rows=7, spill_bytes=0 B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        common::OperatorProfileSnapshot s;
        s.name = "Scan t";
        // 1 s and 500,250,000 ns are 1500.250 ms.
        s.elapsed = {1, 500'250'000};
        // Each level indents the line by two spaces. The number after # stays 0 at every depth
        // here, so it does not come from the depth.
        s.depth = c.depth;
        s.estimated_rows = c.estimated;
        s.actual_rows = c.actual;
        s.batches = 2;
        // 1535 / 1024 is 1.499, which two decimals show as 1.50 KB.
        s.peak_memory = 1535;
        s.spill_files = 1;
        s.spill_rows = 7;
        std::string report;
        // spill_bytes is not set above, so the expected 0 B relies on the snapshot's default.
        explain::render_operator_metrics({s}, report);
        EXPECT_EQ(report, std::string("\n=== OPERATOR METRICS ===\nelapsed_ms includes child calls; Scan also includes "
                                      "storage read time; peak_memory is an operator estimate\n") +
                              c.line + "\n");
    }
}

// The text splits at line feeds, and a carriage return goes only when it stands right before one,
// so the one inside "c\rd" stays. The empty line is kept as a row, while the final line feed ends
// the last row and does not start a fifth.
TEST(ExplainReport, EachLineIsARowAndACarriageReturnBeforeTheBreakGoes) {
    const QueryResult r = explain::report_rows("a\r\nb\n\nc\rd\n");
    const auto& rows = std::get<QueryResult::Rows>(r.value);
    ASSERT_EQ(rows.batches.size(), 1u);
    std::vector<std::string> got;
    for (const std::vector<std::string>& row : testing::display_rows(r)) got.push_back(row.at(0));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c\rd"}));
    // All four rows are non-null, so the empty line is an empty text and not a NULL, which the
    // displayed strings alone might not tell apart.
    EXPECT_EQ(rows.batches[0].columns().at(0).non_null_count(), 4u);
}

}  // namespace
}  // namespace korvel::sql::execution::engine
