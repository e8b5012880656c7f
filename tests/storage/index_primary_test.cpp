// The pending primary-key sets: tables without a set, membership by encoded bytes, table keys, and the
// profile line of the append.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/config/settings.h"
#include "index_manager_test_util.h"
#include "profile_child_util.h"

namespace korvel::storage::index {
namespace {

using namespace testing;

// A key of one INT64 column. Type and column count are part of the encoded key, so the cases below
// vary them on purpose.
KeyTuple index_primary_int(std::int64_t v) {
    return {types::ScalarValue::int64(v)};
}

class IndexPrimaryTest : public IndexManagerTest {};

TEST_F(IndexPrimaryTest, ATableWithoutASetIsNeverAnError) {
    const std::vector<KeyTuple> keys = {index_primary_int(1)};
    // Runs once with no keys and once with one, since an empty list must not turn a missing set
    // into a success.
    for (const auto& list : {std::vector<KeyTuple>{}, keys}) {
        // The lookup has three answers: absent without a set, false when the set holds none of the
        // keys, true when it holds one. EXPECT_FALSE checks for absent here, while a comparison
        // with false elsewhere asks for an existing set.
        EXPECT_FALSE(manager_->find_pending_primary_keys("db", "t", list));
        EXPECT_FALSE(manager_->append_primary_key_inserts("db", "t", list));
        EXPECT_FALSE(manager_->remove_pending_primary_keys("db", "t", list));
    }
    // The failed append created no set.
    EXPECT_FALSE(manager_->find_pending_primary_keys("db", "t", keys));
}

TEST_F(IndexPrimaryTest, ASetAnswersByEncodedBytes) {
    manager_->start_pending_primary_keys("db", "t");
    // Once the set exists, an empty list finds nothing but is still answered, and the empty append
    // and removal succeed.
    EXPECT_EQ(manager_->find_pending_primary_keys("db", "t", {}), false);
    EXPECT_TRUE(manager_->append_primary_key_inserts("db", "t", {}));
    EXPECT_TRUE(manager_->remove_pending_primary_keys("db", "t", {}));

    const std::vector<KeyTuple> one = {index_primary_int(1)};
    ASSERT_TRUE(manager_->append_primary_key_inserts("db", "t", one));
    // Adding a key that is already held also answers true, so the result does not tell a caller
    // whether the key was new.
    ASSERT_TRUE(manager_->append_primary_key_inserts("db", "t", one));
    struct Case {
        const char* what;
        std::vector<KeyTuple> keys;
        bool found;
    };
    const Case cases[] = {
        {"the key", one, true},
        {"INT32 1 is not INT64 1", {{types::ScalarValue::int32(1)}}, false},
        {"two columns are another key", {{types::ScalarValue::int64(1), types::ScalarValue::int64(1)}}, false},
        {"NULL of the type", {{types::ScalarValue::null(types::DataType::Int64)}}, false},
        {"any of several", {index_primary_int(7), index_primary_int(1)}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(manager_->find_pending_primary_keys("db", "t", c.keys), c.found) << c.what;

    // Added twice, held once: one removal clears it; removing what is not there is fine; the set stays.
    EXPECT_TRUE(manager_->remove_pending_primary_keys("db", "t", std::vector<KeyTuple>{index_primary_int(1), index_primary_int(9)}));
    EXPECT_EQ(manager_->find_pending_primary_keys("db", "t", one), false);
}

TEST_F(IndexPrimaryTest, TableKeysSeparateDatabaseAndTableByNul) {
    // Joined by a dot, "a.b" with "c" and "a" with "b.c" would both read a.b.c and share one set.
    // The NUL keeps them apart.
    manager_->start_pending_primary_keys("a.b", "c");
    const std::vector<KeyTuple> one = {index_primary_int(1)};
    ASSERT_TRUE(manager_->append_primary_key_inserts("a.b", "c", one));
    EXPECT_FALSE(manager_->find_pending_primary_keys("a", "b.c", one));
    EXPECT_FALSE(manager_->append_primary_key_inserts("a", "b.c", one));
    EXPECT_FALSE(manager_->find_pending_primary_keys("A.b", "c", one));  // no case folding
    manager_->drop_pending_primary_keys("a.b", "c");
    // After the drop the answer is absent again, not false: the set itself is gone, not just its
    // keys.
    EXPECT_FALSE(manager_->find_pending_primary_keys("a.b", "c", one));
}

// The fixture over the parent's directory in a fresh process, outside any test.
class IndexPrimaryChild : public IndexPrimaryTest {
  public:
    // No test runner calls SetUp on this object, so the constructor fills the members itself. The
    // order is fixed: the segment manager's context takes the fault injector, and the index
    // manager takes the segment manager.
    explicit IndexPrimaryChild(const fs::path& dir) {
        dir_ = dir;
        faults_ = std::make_shared<platform::FaultInjector>();
        segments_ = segment_manager::SegmentManager::create(index_test_context(faults_), dir_);
        manager_ = std::make_unique<IndexManager>(dir_, segments_);
    }
    // Test declares this as pure virtual, so the class could not be instantiated without a body,
    // even though it is not run as a test.
    void TestBody() override {}
    // Appends before and after the table's set is started: 0, or 4 when an answer is wrong.
    int appends() {
        const std::vector<KeyTuple> two = {index_primary_int(1), index_primary_int(2)};
        // With no set yet this append must be refused, and it must print nothing. The two that
        // succeed below account for the two expected lines, with rows=0 and rows=2.
        if (manager_->append_primary_key_inserts("db", "t", two)) return 4;
        manager_->start_pending_primary_keys("db", "t");
        if (!manager_->append_primary_key_inserts("db", "t", {})) return 4;
        if (!manager_->append_primary_key_inserts("db", "t", two)) return 4;
        return 0;
    }
};

// args: the directory.
KORVEL_PROFILED_CHILD(profiled_primary_appends) { return IndexPrimaryChild(args.at(0)).appends(); }

TEST_F(IndexPrimaryTest, AppendPrintsItsProfileLineOnlyWithASet) {
    const fs::path out = dir_ / "stdout.txt";
    const storage::testing::ProfiledChild child =
        storage::testing::run_profiled_child(out, "profiled_primary_appends", {dir_.string()});
    // A wrong answer makes appends() return 4, so this check covers the answers and the checks
    // below cover the printed text.
    ASSERT_EQ(child.exit_code, 0);
    std::stringstream text(child.printed);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Three appends but two lines, as the refused one prints none. It is an ASSERT because the
    // loop below indexes both lines.
    ASSERT_EQ(lines.size(), 2u) << text.str();
    const std::string head[] = {"[insert-profile] stage=index_append_pk_insert rows=0 elapsed_us=",
                                "[insert-profile] stage=index_append_pk_insert rows=2 elapsed_us="};
    for (int i = 0; i < 2; ++i) {
        // rfind from position 0 is a prefix test. It has to stop the test on failure, since substr
        // throws when the line is shorter than the prefix.
        ASSERT_EQ(lines[i].rfind(head[i], 0), 0u) << lines[i];
        const std::string us = lines[i].substr(head[i].size());
        EXPECT_FALSE(us.empty());
        // The time differs from run to run, so just its form is checked. An empty string would
        // pass this search too, hence the separate check before it.
        EXPECT_EQ(us.find_first_not_of("0123456789"), std::string::npos) << lines[i];
    }
}

}  // namespace
}  // namespace korvel::storage::index
