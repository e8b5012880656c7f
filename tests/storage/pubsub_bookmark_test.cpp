// Bookmark files of named reliable subscriptions: their path and content, the write interval, writes on
// removal, failures that keep the previous file, and a crash before the rename.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "pubsub_test_util.h"
#include "storage/pubsub/reliable_pubsub.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::storage::pubsub {
namespace {

using namespace std::chrono_literals;
using testing::int_batch;
using testing::session;

// Drives a reliable hub over a scratch root and checks the bookmark file that each named
// subscription leaves there. A subscribe may resume from the file, an ack may rewrite it, and
// removing the subscription writes what the interval held back. The time of an ack is an argument,
// so most tests step from this fixed instant by milliseconds and need no sleeping. Failures are
// injected into the file layer, and the crash case runs in a child process that shares the root
// with its parent.
const WallClock::time_point kT(1700000000123ms);

// Files are compared byte for byte, so this has the members in alphabetical order, without blanks
// or a final newline. The time is in milliseconds, 1700000000123 for kT.
std::string feed_json(std::uint64_t acked, WallClock::time_point at) {
    return R"({"db":"shop","last_acked":)" + std::to_string(acked) + R"(,"name":"feed","table":"orders","updated_at":)" +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()) + "}";
}

// The helpers that need no fixture are public and static because the child half further down,
// which is not a member, opens its hub and builds its request with them.
class PubSubBookmarkTest : public testing::PubSubDirTest {
  public:
    // Each call makes a new hub, so opening the same root again acts as a restart: only what is in
    // the files carries over.
    static std::shared_ptr<ReliablePubSub> open_at(const fs::path& root, std::shared_ptr<platform::FaultInjector> faults = {}) {
        return ReliablePubSub::open({}, root, platform::FileLayer(std::move(faults)), ReliablePubSub::Publisher::Manual);
    }
    // No start sequence is set, which leaves the start to the bookmark or, without a usable one,
    // to the end of the table's log.
    static ReliableSubscribeRequest request(std::string name = "feed", std::string db = "shop",
                                            std::string table = "orders") {
        ReliableSubscribeRequest r;
        r.db = std::move(db);
        r.table = std::move(table);
        r.name = std::move(name);
        r.owner = session(1);
        return r;
    }

  protected:
    std::shared_ptr<ReliablePubSub> open(std::shared_ptr<platform::FaultInjector> faults = {}) {
        return open_at(root_, std::move(faults));
    }
    fs::path feed_file() const { return root_ / "shop" / "orders" / "feed" / "bookmark.json"; }
    // A missing file gives nullopt and an empty one gives an empty string, so a test can tell the
    // two apart.
    static std::optional<std::string> read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST(BookmarkPathTest, SanitisesEachCharacterOfEachComponent) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Replacement goes by character and not by byte: the two-byte letter after caf becomes one
    // underscore, and a three-byte and a four-byte character before x become two. A byte that is
    // not valid UTF-8 counts as one character. Hyphens and underscores stay, dots do not.
    const Case cases[] = {
        {"orders", "orders"}, {"Shop-EU-2", "Shop-EU-2"}, {"shop.eu", "shop_eu"}, {"feed 1", "feed_1"},
        {"order_items", "order_items"}, {"../..", "_____"}, {"a/b\\c", "a_b_c"},
        {"caf\xc3\xa9", "caf_"}, {"\xe2\x82\xac\xf0\x9f\x98\x80x", "__x"}, {"\xff", "_"}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_path_component(c.in), c.out);
    }
    EXPECT_EQ(bookmark_directory("/r", "shop.eu", "order_items", "feed 1"), fs::path("/r/shop_eu/order_items/feed_1"));
    // An empty component gives no directory at all; joining it would drop a level and name a
    // different place.
    EXPECT_EQ(bookmark_directory("/r", "shop", "", "feed"), std::nullopt);
}

TEST_F(PubSubBookmarkTest, AnAckWritesOneLineAndAcksCloserThanHalfASecondWriteOnce) {
    auto hub = open();
    SubscribeGrant g = hub->subscribe(request());
    EXPECT_FALSE(fs::exists(feed_file()));
    hub->ack("shop", "orders", g.id, 42, session(1), kT);
    EXPECT_EQ(read(feed_file()), feed_json(42, kT));
    EXPECT_FALSE(fs::exists(feed_file().parent_path() / "bookmark.json.tmp"));
    EXPECT_EQ(hub->read_bookmark("shop", "orders", "feed"), 42u);

    // Only 100 ms after the last write, so 43 is held in memory and the file still says 42. At 600
    // ms the next ack writes its own number, 44, and 43 is never on disk.
    hub->ack("shop", "orders", g.id, 43, session(1), kT + 100ms);
    EXPECT_EQ(read(feed_file()), feed_json(42, kT));
    hub->ack("shop", "orders", g.id, 44, session(1), kT + 600ms);
    EXPECT_EQ(read(feed_file()), feed_json(44, kT + 600ms));
    // A clock that went back writes nothing until it passes the last write again.
    hub->ack("shop", "orders", g.id, 45, session(1), kT);
    EXPECT_EQ(read(feed_file()), feed_json(44, kT + 600ms));

    // Removal writes the acknowledged sequence whatever the interval.
    EXPECT_TRUE(hub->unsubscribe("shop", "orders", g.id, session(1)));
    EXPECT_EQ(hub->read_bookmark("shop", "orders", "feed"), 45u);

    SubscribeGrant again = hub->subscribe(request());
    // Whether or not the second ack falls within the interval of the first, the release has to
    // leave 47 in the file.
    hub->ack("shop", "orders", again.id, 46, session(1), WallClock::now());
    hub->ack("shop", "orders", again.id, 47, session(1), WallClock::now());
    EXPECT_EQ(hub->release_session(session(1)), 1u);
    EXPECT_EQ(hub->read_bookmark("shop", "orders", "feed"), 47u);
}

TEST_F(PubSubBookmarkTest, ASubscriptionThatLeftThroughAGapHasItsBookmarkWrittenAtTheNextRelease) {
    auto hub = open();
    SubscribeGrant g = hub->subscribe(request());
    hub->ack("shop", "orders", g.id, 1, session(1), kT);
    // Too close to the first ack to be written, so 3 is known only in memory when the subscription
    // is lost.
    hub->ack("shop", "orders", g.id, 3, session(1), kT + 100ms);
    g.table_log->mark_reset_pending();
    g.table_log->append(int_batch(1));
    // Taking the gap ends the subscription, but the file is not touched at this point and still
    // says 1.
    ASSERT_TRUE(std::holds_alternative<TakeGap>(g.table_log->take_batches(*g.subscription, 32)));
    EXPECT_EQ(hub->read_bookmark("shop", "orders", "feed"), 1u);

    // Session 2 owns nothing, hence the count of 0, yet the call also writes bookmarks left over
    // from subscriptions that are already gone.
    EXPECT_EQ(hub->release_session(session(2)), 0u);
    EXPECT_EQ(hub->read_bookmark("shop", "orders", "feed"), 3u);
    // Written once and forgotten.
    std::ofstream(feed_file(), std::ios::trunc) << "{}";
    EXPECT_EQ(hub->release_session(session(2)), 0u);
    EXPECT_EQ(read(feed_file()), "{}");
}

TEST_F(PubSubBookmarkTest, NamesAreSanitisedInThePathAndKeptInTheFile) {
    auto hub = open();
    SubscribeGrant g = hub->subscribe(request("feed 1", "shop.eu", "order_items"));
    hub->ack("shop.eu", "order_items", g.id, 3, session(1), kT);
    EXPECT_EQ(read(root_ / "shop_eu" / "order_items" / "feed_1" / "bookmark.json"),
              R"({"db":"shop.eu","last_acked":3,"name":"feed 1","table":"order_items","updated_at":1700000000123})");

    // Nothing leaves the root, whatever the names hold.
    SubscribeGrant escape = hub->subscribe(request("../../x", "..", "/etc"));
    hub->ack("..", "/etc", escape.id, 3, session(1), kT);
    // Every dot and slash became an underscore, so the two parent steps in the name are six
    // underscores before x and the path stays below the root.
    EXPECT_TRUE(fs::exists(root_ / "__" / "_etc" / "______x" / "bookmark.json"));
    // An unnamed subscription has no bookmark.
    ReliableSubscribeRequest unnamed = request();
    unnamed.name.reset();
    SubscribeGrant plain = hub->subscribe(unnamed);
    hub->ack("shop", "orders", plain.id, 3, session(1), kT);
    EXPECT_TRUE(hub->unsubscribe("shop", "orders", plain.id, session(1)));
    // The named subscriptions above used other directories, so shop would exist only if the
    // unnamed one had written there.
    EXPECT_FALSE(fs::exists(root_ / "shop"));
}

// Names that sanitise to the same directory share a file: a bookmark left by one subscription must not
// move another's start, or it is handed events it never asked for.
TEST_F(PubSubBookmarkTest, ABookmarkOfAnotherSubscriptionSharingItsDirectoryIsIgnored) {
    struct Case {
        std::string db;
        std::string name;
        std::uint64_t start;
    };
    // Without a usable bookmark a subscription starts at the log's end, which is 10 after the ten
    // appends. A start of 4 therefore means that the file was accepted.
    const Case cases[] = {
        {"shop.eu", "feed.1", 4},   // its own bookmark
        {"shop.eu", "feed_1", 10},  // another name
        {"shop_eu", "feed.1", 10},  // another database
    };
    auto hub = open();
    // The two databases have separate logs although their bookmark directories are the same.
    for (const char* db : {"shop.eu", "shop_eu"}) {
        TableLogPtr log = hub->table_log_or_create(db, "orders");
        for (int k = 0; k < 10; ++k) log->append(int_batch(1));
    }
    ReliableSubscribeRequest first = request("feed.1", "shop.eu");
    first.from_sequence = true;
    first.sequence = 3;
    SubscribeGrant g = hub->subscribe(first);
    hub->ack("shop.eu", "orders", g.id, 4, session(1), kT);
    ASSERT_EQ(hub->release_session(session(1)), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db + " " + c.name);
        EXPECT_EQ(hub->subscribe(request(c.name, c.db)).start, c.start);
        // Released without an ack: the file keeps 4 under the first subscription's names.
        ASSERT_EQ(hub->release_session(session(1)), 1u);
        // Put back after each case, so that the next one meets the first subscription's bookmark
        // whatever this release did to the file.
        std::ofstream(root_ / "shop_eu" / "orders" / "feed_1" / "bookmark.json", std::ios::trunc)
            << bookmark_json("shop.eu", 4, "feed.1", "orders", kT);
    }
}

TEST_F(PubSubBookmarkTest, FailedWritesAreIgnoredAndKeepThePreviousFile) {
    struct Case {
        const char* what;
        platform::Fault fault;
        bool counts_as_written;  // the next ack within the interval writes nothing
    };
    // A failed mkdir leaves the interval unstarted and the next ack tries again at once. A failure
    // from the open onwards counts as an attempt, so the ack 100 ms later writes nothing and the
    // file still says 1.
    const Case cases[] = {
        {"mkdir", {platform::FileOp::Mkdir, EACCES, "feed"}, false},
        {"open", {platform::FileOp::Open, EMFILE, "bookmark.json.tmp"}, true},
        {"write", {platform::FileOp::Write, ENOSPC, "bookmark.json.tmp"}, true},
        {"rename", {platform::FileOp::Rename, EIO, "bookmark.json.tmp"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto faults = std::make_shared<platform::FaultInjector>();
        // A new hub has no write time from the round before, so its ack at kT is written over the
        // file which that round left behind.
        auto hub = open(faults);
        SubscribeGrant g = hub->subscribe(request());
        hub->ack("shop", "orders", g.id, 1, session(1), kT);
        ASSERT_EQ(read(feed_file()), feed_json(1, kT));
        faults->add(c.fault);
        // One second after the last write, so the interval allows a write and the fault is met.
        hub->ack("shop", "orders", g.id, 2, session(1), kT + 1s);
        EXPECT_EQ(read(feed_file()), feed_json(1, kT));
        EXPECT_EQ(faults->injected(), 1u);
        hub->ack("shop", "orders", g.id, 3, session(1), kT + 1100ms);
        EXPECT_EQ(read(feed_file()), c.counts_as_written ? feed_json(1, kT) : feed_json(3, kT + 1100ms));
        EXPECT_EQ(hub->release_session(session(1)), 1u);
    }

    // A name the file system refuses is a failed write, not a failed ack.
    auto hub = open();
    // 300 characters are more than common file systems accept in one path component.
    SubscribeGrant g = hub->subscribe(request(std::string(300, 'n')));
    EXPECT_NO_THROW(hub->ack("shop", "orders", g.id, 9, session(1), kT));
    EXPECT_EQ(hub->read_bookmark("shop", "orders", std::string(300, 'n')), std::nullopt);
    EXPECT_TRUE(hub->unsubscribe("shop", "orders", g.id, session(1)));
}

// args: the hub's root; the feed's ack of 50 dies before its bookmark's rename.
KORVEL_TEST_CHILD(bookmark_ack_killed_before_rename) {
    auto faults = std::make_shared<platform::FaultInjector>();
    // The process is killed when the hub reaches this point, so the ack below does not return.
    // Results 2 and 3 are ordinary exits, for an exception and for a kill that did not happen, and
    // the parent takes neither for the crash.
    faults->kill_at(std::string(ReliablePubSub::kBookmarkBeforeRename));
    try {
        auto hub = PubSubBookmarkTest::open_at(args.at(0), faults);
        SubscribeGrant g = hub->subscribe(PubSubBookmarkTest::request());
        hub->ack("shop", "orders", g.id, 50, session(1), kT + 1s);
    } catch (...) {
        return 2;
    }
    return 3;
}

TEST_F(PubSubBookmarkTest, AKillBeforeTheRenameKeepsThePreviousBookmarkForTheNextSubscribe) {
    {
        // This hub is destroyed at the end of the block, before the child opens the same root.
        auto hub = open();
        SubscribeGrant g = hub->subscribe(request());
        hub->ack("shop", "orders", g.id, 42, session(1), kT);
    }
    ASSERT_EQ(read(feed_file()), feed_json(42, kT));

    const pid_t pid = korvel::test::spawn_child("bookmark_ack_killed_before_rename", {root_.string()});
    ASSERT_GE(pid, 0);
    // Zero reads as a normal exit, so a wait that gives up without a status fails the signal check
    // below.
    int status = 0;
    korvel::test::bounded_waitpid(pid, &status);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_EQ(read(feed_file()), feed_json(42, kT));
    // The temporary file is already complete, which shows that the rename alone makes a bookmark
    // count.
    EXPECT_EQ(read(feed_file().parent_path() / "bookmark.json.tmp"), feed_json(50, kT + 1s));

    auto hub = open();
    TableLogPtr log = hub->table_log_or_create("shop", "orders");
    // With 60 events each possible source gives its own start: 60 from the log's end, 50 from the
    // leftover temporary file and 42 from the bookmark.
    for (int k = 0; k < 60; ++k) log->append(int_batch(1));
    SubscribeGrant g = hub->subscribe(request());
    EXPECT_EQ(g.start, 42u);
    // The start is the last sequence already acknowledged, so delivery goes on with the one after
    // it.
    EXPECT_EQ(g.subscription->next_seq.load(), 43u);
}

}  // namespace
}  // namespace korvel::storage::pubsub
