// The test primary over a real engine, as a standby meets it on the wire: the replication requests'
// checks, the pushed events in sequence order with the seq file never behind them, segment fetches, a
// standby too far behind, and the TRUNCATE and DROP PARTITION removals a standby must see.

#include "support/test_primary.h"

#include <set>

#include <gtest/gtest.h>

#include "common/config/settings.h"
#include "net/wire_client_util.h"
#include "protocol/wire_bytes.h"
#include "sql/execution/engine/engine.h"
#include "storage/replication/replication.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
namespace config = common::config;
namespace message_type = protocol::codec::message_type;
namespace repl = storage::replication;
using net::testing::WireClient;
using net::testing::wire_strings;
using sql::execution::engine::Engine;
using Bytes = std::vector<std::uint8_t>;

// Drives a primary over a real engine through client connections and checks its answers frame by
// frame. The free functions build request payloads; the fixture starts the engine, then
// TestPrimary on top of it, runs SQL as root straight on the engine and logs clients in on the
// primary's port. Events get their numbers on a commit thread, so a test calls settle() before it
// relies on last_seq() or the backlog. A standby connection sends its hello, takes the backlog
// after the number it named, then live events on the same stream.
Bytes login(const std::string& user, const std::string& password) {
    Bytes b = wire_strings({user, password, "main"});
    b.insert(b.end(), {0, 0, 0, 0, 0});
    return b;
}

// from_seq is the last number the standby already holds, not the first it wants: a hello with 6 is
// followed by event 7.
Bytes hello(const std::string& user, const std::string& password, std::uint64_t from_seq) {
    Bytes b = wire_strings({user, password});
    protocol::wire::put_u64(b, from_seq);
    return b;
}

// The three names come first, then a 64-bit offset and a 32-bit length. The order and widths
// matter, as the payload carries no field tags.
Bytes fetch(std::string_view db, std::string_view table, std::string_view file, std::uint64_t offset,
            std::uint32_t max_len) {
    Bytes b = wire_strings({db, table, file});
    protocol::wire::put_u64(b, offset);
    protocol::wire::put_u32(b, max_len);
    return b;
}

std::string text_of(const protocol::codec::Frame& f) {
    const auto s = f.payload.span();
    return std::string(s.begin(), s.end());
}

// The number travels in the frame header, outside the encoded event, so the two are kept side by
// side here.
struct Pushed {
    std::uint64_t seq = 0;
    repl::ReplicationEvent event;
};

class Primary : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("korvel-primary-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        open();
    }
    void TearDown() override {
        close();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void open() {
        config::EngineStorageSettings s = config::engine_storage_settings(config::ServerConfig{});
        s.data_dir = (root_ / "data").string();
        s.default_database = "main";
        config::ReplicationSettings r;
        r.role = "primary";
        // A small ring lets a test overrun it with a few inserts. It also bounds how far back a
        // hello or backlog_since can reach.
        r.ring_capacity = 16;
        engine_ = Engine::open(s, config::PubSubSettings{}, {.replication = r});
        root_session_.user = "root";
        root_session_.database = "main";
        primary_ = TestPrimary::start(engine_);
    }
    // Reverse of open(): the primary is stopped while its engine is still alive, then the engine
    // is shut down. The null checks let TearDown run after an open() that failed halfway.
    void close() {
        if (primary_) primary_->stop();
        primary_.reset();
        if (engine_) engine_->shutdown();
        engine_.reset();
    }
    void sql(const std::string& text) {
        try {
            (void)engine_->execute(root_session_, text);
        } catch (const DbError& e) {
            ADD_FAILURE() << text << ": " << e.display();
        }
    }
    fs::path data() const { return root_ / "data"; }

    // A client logged in as `user`.
    std::unique_ptr<WireClient> connect(const std::string& user, const std::string& password) {
        auto c = std::make_unique<WireClient>(primary_->port());
        c->send(message_type::LOGIN, login(user, password));
        std::optional<protocol::codec::Frame> r = c->read();
        // ASSERT macros need a void function, so a refused login is only recorded here and the
        // client is returned all the same.
        EXPECT_TRUE(r && r->msg_type == message_type::LOGIN_OK);
        return c;
    }
    void make_users() {
        sql("CREATE USER r IDENTIFIED BY 'pw'");
        sql("CREATE USER s IDENTIFIED BY 'pw'");
        sql("GRANT REPLICATION ON *.* TO s");
    }
    // The next frame, which must be ERROR: its text.
    static std::string error_reply(WireClient& c) {
        // Silence and a wrong frame type come back as placeholder text, so the caller's comparison
        // fails and prints what arrived instead.
        std::optional<protocol::codec::Frame> r = c.read();
        if (!r) return "<no reply>";
        if (r->msg_type != message_type::ERROR) return "<frame " + std::to_string(r->msg_type) + ">";
        return text_of(*r);
    }
    // REPL_EVENT frames until `seq` arrived or nothing came for two seconds.
    static std::vector<Pushed> events_until(WireClient& c, std::uint64_t seq) {
        std::vector<Pushed> out;
        // out.empty() is tested first because back() on an empty vector is undefined. The
        // two-second limit applies to each read, not to the whole loop, and on silence the list is
        // returned short, so callers check its last number.
        while (out.empty() || out.back().seq < seq) {
            std::optional<protocol::codec::Frame> f = c.read(std::chrono::milliseconds(2000));
            if (!f) break;
            if (f->msg_type != message_type::REPL_EVENT) continue;
            const auto p = f->payload.span();
            const std::uint64_t s = protocol::wire::load_le(p.data(), 8);
            const std::uint32_t n = protocol::wire::load_u32(p.data() + 8);
            // The header holds the number in bytes 0 to 7 and the event's length from byte 8.
            // Header and length together must account for the whole payload, with nothing
            // trailing.
            EXPECT_EQ(p.size(), repl::kReplEventHeaderBytes + n);
            out.push_back({s, repl::ReplicationEvent::decode(p.subspan(repl::kReplEventHeaderBytes, n))});
        }
        return out;
    }
    // next_seq() is the number not yet given out, so the last one used is one below it.
    std::uint64_t last_seq() const { return engine_->replication_log()->next_seq() - 1; }
    // Waits for the commit thread to number what the statements before queued.
    void settle() {
        // Settled means that the number stood still for one 20 ms pause and is above 0, so the
        // quiet before the first event does not count. After 200 rounds, about four seconds, it
        // returns without a failure and leaves the verdict to the caller's checks.
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t before = last_seq();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (last_seq() == before && before > 0) return;
        }
    }

    fs::path root_;
    std::shared_ptr<Engine> engine_;
    sql::execution::engine::Session root_session_;
    std::unique_ptr<TestPrimary> primary_;
};

TEST_F(Primary, RefusesReplicationRequestsThatFailTheirChecks) {
    make_users();
    {
        // Both requests go over one connection that never logs in; the second answer shows that a
        // refusal leaves the connection open.
        WireClient anonymous(primary_->port());
        anonymous.send(message_type::REPL_HELLO, hello("s", "pw", 0));
        EXPECT_EQ(error_reply(anonymous), "REPL_HELLO requires LOGIN first");
        anonymous.send(message_type::REPL_SEGMENT_FETCH, fetch("main", "t", "seg_00001.dat", 0, 10));
        EXPECT_EQ(error_reply(anonymous), "REPL_SEGMENT_FETCH requires LOGIN first");
    }
    // User r has a valid password but no REPLICATION grant, so login succeeds and the privilege
    // check alone refuses the requests.
    auto r = connect("r", "pw");
    r->send(message_type::REPL_HELLO, hello("r", "pw", 0));
    EXPECT_EQ(error_reply(*r), "access denied for user 'r' to REPLICATION");
    r->send(message_type::REPL_SEGMENT_FETCH, fetch("main", "t", "seg_00001.dat", 0, 10));
    EXPECT_EQ(error_reply(*r), "access denied for user 'r' to REPLICATION");

    auto s = connect("s", "pw");
    // The strings are complete but the eight bytes of from_seq are absent.
    s->send(message_type::REPL_HELLO, wire_strings({"s", "pw"}));
    EXPECT_EQ(error_reply(*s), "REPL_HELLO payload truncated");
    // r's real password is sent over s's connection, so the mismatch of names is the only reason
    // left to refuse.
    s->send(message_type::REPL_HELLO, hello("r", "pw", 0));
    EXPECT_EQ(error_reply(*s), "REPL_HELLO user 'r' does not match the logged-in user 's'");
    s->send(message_type::REPL_HELLO, hello("s", "wrong", 0));
    EXPECT_EQ(error_reply(*s), "REPL_HELLO credentials for user 's' are invalid");
    // A parent step, both kinds of slash and a colon, each placed in the table name while the
    // database and file names stay ordinary.
    for (const char* name : {"../x", "a/b", "a\\b", "c:d"}) {
        SCOPED_TRACE(name);
        s->send(message_type::REPL_SEGMENT_FETCH, fetch("main", name, "seg_00001.dat", 0, 10));
        EXPECT_EQ(error_reply(*s), "REPL_SEGMENT_FETCH: unsafe path");
    }
    // REPL_ACK is never answered: the next request is.
    s->send(message_type::REPL_ACK, Bytes{1, 0, 0});
    // This acknowledgement has the full eight bytes of a sequence number, the one before it only
    // three. An answer to either would be read in place of the PONG below.
    s->send(message_type::REPL_ACK, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
    s->send(message_type::PING);
    std::optional<protocol::codec::Frame> pong = s->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->msg_type, message_type::PONG);
    // None of the refused hellos may have counted as a started session.
    EXPECT_EQ(primary_->sessions_started(), 0u);
}

// Whatever is pushed, the seq file holds a number at least as high: a restart cannot number it again.
TEST_F(Primary, PushesEveryEventOnceInOrderWithTheSeqFileAhead) {
    make_users();
    sql("CREATE TABLE t (id INT64)");
    for (int i = 0; i < 5; ++i) sql("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    settle();
    // The lower bound keeps before - 3 well above zero, so the hello below names a real earlier
    // event.
    const std::uint64_t before = last_seq();
    ASSERT_GE(before, 8u);

    auto s = connect("s", "pw");
    // Three events are left to catch up on. With before at 9 the hello says 6, and 7, 8 and 9 come
    // from the backlog ahead of the live ones.
    s->send(message_type::REPL_HELLO, hello("s", "pw", before - 3));
    std::optional<protocol::codec::Frame> ok = s->read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->msg_type, message_type::OK);
    for (int i = 5; i < 10; ++i) sql("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    settle();
    // last_seq() is read after settling, so the target covers the five new inserts and the loop
    // does not stop early.
    const std::vector<Pushed> got = events_until(*s, last_seq());
    ASSERT_FALSE(got.empty());
    // The first number is before - 2 and each next one is one higher, so a gap, a repeat or a swap
    // where backlog meets live events fails at its index.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, before - 2 + i);
    EXPECT_EQ(got.back().seq, last_seq());
    // A missing or unreadable seq file counts as 0 and so fails, since the last pushed number is
    // above 0.
    EXPECT_GE(repl::read_seq_file(platform::FileLayer(), repl::seq_file_path(data())).value_or(0), got.back().seq);
    std::size_t appends = 0;
    for (const Pushed& p : got) appends += std::holds_alternative<repl::TailAppendEvent>(p.event.body);
    EXPECT_GE(appends, 5u);

    // Closing the standby's connection ends its session in the log.
    s.reset();
    sql("INSERT INTO t VALUES (99)");
    // Each round inserts a row, so the log has a fresh event for the closed session while its
    // count is polled, for up to 200 rounds of 10 ms.
    for (int i = 0; i < 200 && engine_->replication_log()->session_count() > 0; ++i) {
        sql("INSERT INTO t VALUES (100)");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(engine_->replication_log()->session_count(), 0u);
    // The counter records sessions started, so it stays at 1 after the session has ended.
    EXPECT_EQ(primary_->sessions_started(), 1u);
}

TEST_F(Primary, AStandbyBehindTheRingIsToldToReBootstrap) {
    make_users();
    sql("CREATE TABLE t (id INT64)");
    for (int i = 0; i < 20; ++i) sql("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    settle();
    // The number the refusal must quote, ring_capacity below the last one: with last_seq at 24 it
    // is 8. The twenty inserts take the log past the ring, so a standby at 1 cannot be continued.
    const std::uint64_t oldest = last_seq() - 16;
    auto s = connect("s", "pw");
    s->send(message_type::REPL_HELLO, hello("s", "pw", 1));
    EXPECT_EQ(error_reply(*s), "storage error: standby at seq 1 is behind the replication ring (oldest " +
                                   std::to_string(oldest) + "); re-bootstrap from a backup is required");
    // A refused standby must not stay registered in the log.
    EXPECT_EQ(engine_->replication_log()->session_count(), 0u);
}

TEST_F(Primary, FetchesSegmentsInChunksAndTellsASupersededOneFromALostOne) {
    make_users();
    // No table is created through SQL: the directory and file are made by hand, so the fetch is
    // answered from the path and raw bytes alone.
    const fs::path dir = data() / "main" / "t";
    fs::create_directories(dir);
    Bytes content(10 << 20);
    // As 7 is odd, the byte pattern repeats only every 256 bytes, so a chunk read from a slightly
    // wrong offset compares unequal.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    platform::FileLayer().replace_atomic(dir / "seg_00001.dat", content);
    auto s = connect("s", "pw");
    struct Case {
        std::uint64_t offset;
        std::uint32_t max_len;
        std::uint64_t expect;
    };
    // A chunk is capped at 4 MiB whatever is asked. Of the 10 MiB file, offsets 0 and 4 MiB give 4
    // MiB each and offset 8 MiB gives the last 2 MiB. A max_len of 0 still yields one byte, and an
    // offset at the very end yields an empty chunk, not an error.
    for (const Case& c : {Case{0, 10u << 20, 4u << 20}, Case{4194304, 10u << 20, 4u << 20},
                          Case{8388608, 10u << 20, 2u << 20}, Case{5, 0, 1}, Case{10u << 20, 100, 0}}) {
        SCOPED_TRACE(c.offset);
        s->send(message_type::REPL_SEGMENT_FETCH, fetch("main", "t", "seg_00001.dat", c.offset, c.max_len));
        std::optional<protocol::codec::Frame> r = s->read();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->msg_type, message_type::REPL_SEGMENT_CHUNK);
        const auto p = r->payload.span();
        // Sixteen bytes precede the data: the file's total size, then the offset served. This must
        // be an ASSERT, because the comparison below trusts the length to stay inside content.
        ASSERT_EQ(p.size(), 16 + c.expect);
        EXPECT_EQ(protocol::wire::load_le(p.data(), 8), content.size());
        EXPECT_EQ(protocol::wire::load_le(p.data() + 8, 8), c.offset);
        EXPECT_TRUE(std::equal(p.begin() + 16, p.end(), content.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
    // This file was never written and the log knows of no removal, so the answer is a plain error.
    s->send(message_type::REPL_SEGMENT_FETCH, fetch("main", "t", "seg_00002.dat", 0, 10));
    EXPECT_EQ(error_reply(*s), "segment fetch failed for main.t/seg_00002.dat: No such file or directory (os error 2)");
    // The removal is put into the log directly and no file changes. The identical request now gets
    // REPL_SEGMENT_GONE, so it is the log's record that tells the two cases apart.
    engine_->replication_log()->append({repl::SegmentsRemovedEvent{"main", "t", {"seg_00002.dat"}}});
    s->send(message_type::REPL_SEGMENT_FETCH, fetch("main", "t", "seg_00002.dat", 0, 10));
    std::optional<protocol::codec::Frame> gone = s->read();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->msg_type, message_type::REPL_SEGMENT_GONE);
    EXPECT_TRUE(gone->payload.span().empty());
}

// TRUNCATE TABLE and TRUNCATE / DROP PARTITION publish the files they removed: otherwise a standby keeps
// serving the rows.
TEST_F(Primary, TruncationsPublishTheRemovedSegmentsAndTails) {
    auto removals = [&](const std::string& table) {
        settle();
        std::vector<std::string> names;
        std::size_t events = 0;
        // Starts 16 numbers back, the ring's capacity, or at 0 when fewer exist; without the
        // comparison the unsigned subtraction would wrap to a huge start.
        for (const repl::SequencedEvent& e : engine_->replication_log()->backlog_since(last_seq() > 16 ? last_seq() - 16 : 0)) {
            if (const auto* r = std::get_if<repl::SegmentsRemovedEvent>(&e.event->body); r && r->table == table) {
                ++events;
                names.insert(names.end(), r->segments.begin(), r->segments.end());
            }
        }
        // All files of one statement must arrive in a single event; splitting them over two fails
        // even if the names are complete.
        EXPECT_EQ(events, 1u) << table;
        return names;
    };
    auto files_of = [&](const fs::path& dir, std::string_view ext) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ext) out.insert(e.path().filename().string());
        }
        return out;
    };

    sql("CREATE TABLE t (id INT64)");
    sql("INSERT INTO t VALUES (1), (2)");
    sql("FLUSH TABLE t");
    sql("INSERT INTO t VALUES (3)");
    settle();
    // Listed before the truncation, as the files are gone from the directories afterwards. The
    // flush and the later insert leave both a segment and a tail to remove, which the two ASSERTs
    // confirm.
    std::set<std::string> expected = files_of(data() / "main" / "t", ".dat");
    const std::set<std::string> tails = files_of(data() / "main" / "t" / "memtable_tail", ".tail");
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(tails.empty());
    expected.insert(tails.begin(), tails.end());
    sql("TRUNCATE TABLE t");
    const std::vector<std::string> truncated = removals("t");
    EXPECT_EQ(std::set<std::string>(truncated.begin(), truncated.end()), expected);

    sql("CREATE TABLE y (ts TIMESTAMP, v INT64) PARTITION BY YEAR(ts)");
    sql("INSERT INTO y (ts, v) VALUES ('2023-03-01 00:00:00', 1), ('2024-03-01 00:00:00', 2)");
    sql("FLUSH TABLE y");
    sql("INSERT INTO y (ts, v) VALUES ('2024-05-01 00:00:00', 3)");
    settle();
    // Holds segments of both years, so the checks below can tell the truncated partition's files
    // from those that must stay.
    const std::set<std::string> before = files_of(data() / "main" / "y", ".dat");
    sql("ALTER TABLE y TRUNCATE PARTITION p2024");
    const std::vector<std::string> partition = removals("y");
    ASSERT_FALSE(partition.empty());
    // No published name may fall outside partition p2024, and each file must already be off the
    // disk when its removal is announced.
    for (const std::string& name : partition) {
        EXPECT_TRUE(name.starts_with("p2024_") && name.ends_with(".dat")) << name;
        EXPECT_FALSE(fs::exists(data() / "main" / "y" / name)) << name;
    }
    // Every earlier p2024_ segment must be among the published names; p2023_ files are passed over
    // here, and the loop above rejects them if published.
    for (const std::string& name : before) {
        if (name.starts_with("p2024_")) {
            EXPECT_NE(std::find(partition.begin(), partition.end(), name), partition.end()) << name;
        }
    }
}

}  // namespace
}  // namespace korvel::test
