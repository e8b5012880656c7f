#include "common/thread_memo.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

namespace korvel::common {
namespace {

using Memo = ThreadMemo<struct ThreadMemoTestTag, std::tuple<std::string, std::string>, std::shared_ptr<int>, 2>;

std::tuple<std::string_view, std::string_view> memo_key(std::string_view a, std::string_view b) { return {a, b}; }

// An entry is used only under the owner and generation it was kept at; another owner, even one whose
// generation happens to match, never sees it.
TEST(ThreadMemoTest, AnEntryHoldsOnlyForItsOwnerAtItsGeneration) {
    const std::uint64_t owner = next_memo_owner_id();
    const std::uint64_t other = next_memo_owner_id();
    Memo::put(owner, 3, memo_key("db", "t"), std::make_shared<int>(7));
    struct Case {
        std::uint64_t owner;
        std::uint64_t generation;
        std::string_view table;
        bool found;
    };
    const Case cases[] = {
        {owner, 3, "t", true},
        {owner, 4, "t", false},
        {owner, 3, "u", false},
        {other, 3, "t", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " at " + std::to_string(c.generation));
        std::shared_ptr<int>* v = Memo::find(c.owner, c.generation, memo_key("db", c.table));
        ASSERT_EQ(v != nullptr, c.found);
        if (v) {
            EXPECT_EQ(**v, 7);
        }
    }
}

// A new generation lets go of what the owner's old entries pinned; a repeat keeps one entry per key, and a
// full memo gives up its oldest slot.
TEST(ThreadMemoTest, StaleEntriesLetGoAndSlotsAreReusedInTurn) {
    const std::uint64_t owner = next_memo_owner_id();
    auto pinned = std::make_shared<int>(1);
    Memo::put(owner, 1, memo_key("db", "a"), pinned);
    Memo::put(owner, 1, memo_key("db", "a"), pinned);
    EXPECT_EQ(pinned.use_count(), 2);
    Memo::drop_stale(owner, 2);
    EXPECT_EQ(pinned.use_count(), 1);
    EXPECT_EQ(Memo::find(owner, 1, memo_key("db", "a")), nullptr);

    Memo::put(owner, 2, memo_key("db", "a"), std::make_shared<int>(1));
    Memo::put(owner, 2, memo_key("db", "b"), std::make_shared<int>(2));
    Memo::put(owner, 2, memo_key("db", "c"), std::make_shared<int>(3));
    int found = 0;
    for (std::string_view t : {"a", "b", "c"}) found += Memo::find(owner, 2, memo_key("db", t)) != nullptr;
    EXPECT_EQ(found, 2);
    EXPECT_NE(Memo::find(owner, 2, memo_key("db", "c")), nullptr);
}

TEST(ThreadMemoTest, EachThreadHasItsOwnEntries) {
    const std::uint64_t owner = next_memo_owner_id();
    Memo::put(owner, 0, memo_key("db", "t"), std::make_shared<int>(1));
    bool seen_elsewhere = true;
    std::thread([&] { seen_elsewhere = Memo::find(owner, 0, memo_key("db", "t")) != nullptr; }).join();
    EXPECT_FALSE(seen_elsewhere);
    EXPECT_NE(Memo::find(owner, 0, memo_key("db", "t")), nullptr);
}

}  // namespace
}  // namespace korvel::common
