// A standby's requests to a real server, as bytes on a socket: REPL_HELLO's checks and its push thread,
// REPL_SEGMENT_FETCH's chunks and the paths it refuses, REPL_ACK's silence; and REPL_HELLO under the
// LOGIN back-off, on a handler whose clock the test moves.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "net/server_test_util.h"
#include "platform/fs.h"
#include "protocol/wire_bytes.h"
#include "storage/replication/replication.h"
#include "storage/replication/seq_files.h"
#include "storage/segment/footer.h"
#include "storage/segment/format.h"
#include "storage/segment/meta.h"
#include "support/bounded_wait.h"
#include "support/replication_settle.h"

namespace korvel::net::testing {
namespace {

namespace fs = std::filesystem;
namespace repl = storage::replication;

Bytes hello_payload(const std::string& user, const std::string& password, std::uint64_t from_seq) {
    Bytes b = wire_strings({user, password});
    protocol::wire::put_u64(b, from_seq);
    return b;
}

Bytes fetch_payload(std::string_view db, std::string_view table, std::string_view file, std::uint64_t offset,
                    std::uint32_t max_len) {
    Bytes b = wire_strings({db, table, file});
    protocol::wire::put_u64(b, offset);
    protocol::wire::put_u32(b, max_len);
    return b;
}

// A segment file of `size` bytes that passes the primary's check of a whole copy: header, `fill` bytes of
// data, an empty footer and its offset.
Bytes whole_segment(std::size_t size, std::uint8_t seed = 7) {
    namespace seg = storage::segment;
    const std::vector<std::uint8_t> footer = seg::meta::encode_footer(
        {types::ColumnDef::make("id", types::DataType::Int64)}, 0, {}, {}, 0, "", {});
    Bytes out;
    seg::append_u32(out, seg::kSegmentMagic);
    seg::append_u32(out, seg::kSegmentVersion);
    out.resize(seg::kHeaderSize, 0);
    const std::size_t data = size - seg::kHeaderSize - footer.size() - seg::kFooterOffsetSize;
    for (std::size_t i = 0; i < data; ++i) out.push_back(static_cast<std::uint8_t>(i * seed));
    const std::uint64_t footer_at = out.size();
    seg::append_bytes(out, footer);
    seg::append_u64(out, footer_at);
    return out;
}

std::string next_reply(WireClient& c) {
    std::optional<Frame> r = c.read();
    return r ? describe(*r) : "no reply";
}

class ReplicationServer : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        common::config::ReplicationSettings r;
        r.role = "primary";
        r.ring_capacity = 16;
        open({.replication = r});
    }
    // Users: r may not replicate, s may.
    void make_users() {
        run("CREATE USER r IDENTIFIED BY 'pw'");
        run("CREATE USER s IDENTIFIED BY 'pw'");
        run("GRANT REPLICATION ON *.* TO s");
    }
    std::unique_ptr<WireClient> connect(const std::string& user, const std::string& password) {
        auto c = client();
        c->send(message_type::LOGIN, login_payload(user, password, "main"));
        std::optional<Frame> r = c->read();
        EXPECT_TRUE(r && r->msg_type == message_type::LOGIN_OK) << (r ? describe(*r) : "no reply");
        return c;
    }
    std::uint64_t last_seq() const { return test::replication_last_seq(*engine_->replication_log()); }
    void settle() { test::settle_replication(*engine_->replication_log()); }
    fs::path table_dir() const { return data_ / "main" / "t"; }
};

TEST_F(ServerTest, ReplicationRequestsNeedAPrimary) {
    start();
    auto c = logged_in_client();
    c->send(message_type::REPL_HELLO, hello_payload("root", kRootPassword, 0));
    EXPECT_EQ(next_reply(*c), "ERROR: server is not a replication primary");
    c->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", "seg_00001.dat", 0, 10));
    EXPECT_EQ(next_reply(*c), "ERROR: server is not a replication primary");
}

TEST_F(ReplicationServer, RefusesRequestsThatFailTheirChecks) {
    make_users();
    start();
    {
        auto anonymous = client();
        anonymous->send(message_type::REPL_HELLO, hello_payload("s", "pw", 0));
        EXPECT_EQ(next_reply(*anonymous), "ERROR: REPL_HELLO requires LOGIN first");
        anonymous->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", "seg_00001.dat", 0, 10));
        EXPECT_EQ(next_reply(*anonymous), "ERROR: REPL_SEGMENT_FETCH requires LOGIN first");
    }
    auto root = logged_in_client();
    root->send(message_type::REPL_HELLO, hello_payload("rep", "pw", 0));
    EXPECT_EQ(next_reply(*root), "ERROR: REPL_HELLO user 'rep' does not match the logged-in user 'root'");

    auto r = connect("r", "pw");
    r->send(message_type::REPL_HELLO, hello_payload("r", "pw", 0));
    EXPECT_EQ(next_reply(*r), "ERROR: access denied for user 'r' to REPLICATION");
    r->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", "seg_00001.dat", 0, 10));
    EXPECT_EQ(next_reply(*r), "ERROR: access denied for user 'r' to REPLICATION");

    auto s = connect("s", "pw");
    s->send(message_type::REPL_HELLO, wire_strings({"s", "pw"}));
    EXPECT_EQ(next_reply(*s), "ERROR: REPL_HELLO payload truncated");
    // Another user's own password does not make the hello theirs.
    s->send(message_type::REPL_HELLO, hello_payload("r", "pw", 0));
    EXPECT_EQ(next_reply(*s), "ERROR: REPL_HELLO user 'r' does not match the logged-in user 's'");
    s->send(message_type::REPL_HELLO, hello_payload("s", "wrong", 0));
    EXPECT_EQ(next_reply(*s), "ERROR: REPL_HELLO credentials for user 's' are invalid");
    s->send(message_type::REPL_SEGMENT_FETCH, wire_strings({"main", "t", "seg_00001.dat"}));
    EXPECT_EQ(next_reply(*s), "ERROR: REPL_SEGMENT_FETCH payload truncated");
    EXPECT_EQ(engine_->replication_log()->session_count(), 0u);
}

// Never answered, before LOGIN or after, short or whole: the next request is.
TEST_F(ReplicationServer, AcksAreNeverAnswered) {
    make_users();
    start();
    auto anonymous = client();
    anonymous->send(message_type::REPL_ACK, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
    anonymous->send(message_type::PING);
    EXPECT_EQ(next_reply(*anonymous), "PONG");
    auto s = connect("s", "pw");
    s->send(message_type::REPL_ACK, Bytes{1, 0, 0});
    s->send(message_type::REPL_ACK, Bytes{1, 0, 0, 0, 0, 0, 0, 0});
    s->send(message_type::PING);
    EXPECT_EQ(next_reply(*s), "PONG");
}

TEST_F(ReplicationServer, FetchesChunksNoLargerThanTheFileLeftOrFourMegabytes) {
    make_users();
    fs::create_directories(table_dir());
    const Bytes content = whole_segment(10 << 20);
    platform::FileLayer().replace_atomic(table_dir() / "seg_00001.dat", content);
    start();
    auto s = connect("s", "pw");
    struct Case {
        std::uint64_t offset;
        std::uint32_t max_len;
        std::uint64_t expect;
    };
    for (const Case& c : {Case{0, 10u << 20, 4u << 20}, Case{8388608, 10u << 20, 2u << 20}, Case{5, 0, 1},
                          Case{7, 3, 3}, Case{10u << 20, 100, 0}, Case{(10u << 20) + 9, 100, 0}}) {
        SCOPED_TRACE(c.offset);
        s->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", "seg_00001.dat", c.offset, c.max_len));
        std::optional<Frame> r = s->read();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->msg_type, message_type::REPL_SEGMENT_CHUNK) << describe(*r);
        const auto p = r->payload.span();
        ASSERT_EQ(p.size(), 16 + c.expect);
        EXPECT_EQ(protocol::wire::load_le(p.data(), 8), content.size());
        EXPECT_EQ(protocol::wire::load_le(p.data() + 8, 8), c.offset);
        EXPECT_TRUE(std::equal(p.begin() + 16, p.end(), content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, content.size()))));
    }
}

// The data directory holds the user store and the logs beside the tables: nothing but a table's own
// regular files may leave by this road.
TEST_F(ReplicationServer, RefusesPathsOutsideATablesFiles) {
    make_users();
    fs::create_directories(table_dir() / "sub");
    const Bytes segment = whole_segment(200);
    platform::FileLayer().replace_atomic(table_dir() / "seg_00001.dat", segment);
    fs::create_symlink(data_ / "meta" / "auth.json", table_dir() / "link.dat");
    // Linked directories lead out of the tables as well, whichever component the link is.
    fs::create_directories(data_ / "outside" / "t");
    platform::FileLayer().replace_atomic(data_ / "outside" / "t" / "seg_00001.dat", std::string_view("secret"));
    fs::create_symlink(data_ / "outside", data_ / "linkdb");
    fs::create_symlink(data_ / "outside" / "t", data_ / "main" / "linkt");
    ASSERT_EQ(::mkfifo((table_dir() / "pipe.dat").c_str(), 0600), 0);
    start();
    auto s = connect("s", "pw");
    struct Case {
        std::string db, table, file;
    };
    const std::vector<Case> cases{
        {".", "meta", "auth.json"}, {"meta", "catalogs", "main.json"}, {"wal", "t", "x"}, {".hidden", "t", "x"},
        {"", "t", "seg_00001.dat"}, {"main", "", "seg_00001.dat"}, {"main", "t", ""}, {"main", ".", "seg_00001.dat"},
        {"main", "t", "."}, {"main", "..", "x"}, {"main", "t", "../x"}, {"main", "a/b", "x"}, {"main", "a\\b", "x"},
        {"main", "c:d", "x"}, {"main", "t", "seg\n1"}, {"main", "t", "link.dat"}, {"main", "t", "pipe.dat"},
        {"main", "t", "sub"}, {"linkdb", "t", "seg_00001.dat"}, {"main", "linkt", "seg_00001.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db + "/" + c.table + "/" + c.file);
        s->send(message_type::REPL_SEGMENT_FETCH, fetch_payload(c.db, c.table, c.file, 0, 100));
        EXPECT_EQ(next_reply(*s), "ERROR: REPL_SEGMENT_FETCH: unsafe path");
    }
    s->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", "seg_00001.dat", 0, 100));
    EXPECT_EQ(next_reply(*s), "type 115, 116 bytes");
}

// A fetch is served from one copy of the file taken at its first chunk, so a file rewritten between two
// requests is never joined from two versions; a copy that is no whole segment (a file caught in the middle
// of a write) is refused rather than shipped.
TEST_F(ReplicationServer, ServesAFetchFromOneWholeCopy) {
    make_users();
    fs::create_directories(table_dir());
    const Bytes first = whole_segment(5000, 3);
    platform::FileLayer().replace_atomic(table_dir() / "seg_00001.dat", first);
    Bytes torn = whole_segment(5000, 5);
    torn.resize(4000);
    platform::FileLayer().replace_atomic(table_dir() / "seg_00002.dat", torn);
    start();
    auto s = connect("s", "pw");
    const auto chunk = [&](std::string_view file, std::uint64_t offset) {
        s->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", file, offset, 1000));
        std::optional<Frame> r = s->read();
        EXPECT_TRUE(r && r->msg_type == message_type::REPL_SEGMENT_CHUNK) << (r ? describe(*r) : "no reply");
        const auto p = r ? r->payload.span() : std::span<const std::uint8_t>();
        EXPECT_GE(p.size(), 16u);
        if (p.size() < 16) return std::pair<std::uint64_t, Bytes>{0, {}};
        return std::pair<std::uint64_t, Bytes>{protocol::wire::load_le(p.data(), 8), Bytes(p.begin() + 16, p.end())};
    };
    EXPECT_EQ(chunk("seg_00001.dat", 0).second, Bytes(first.begin(), first.begin() + 1000));
    platform::FileLayer().replace_atomic(table_dir() / "seg_00001.dat", whole_segment(9000, 11));
    const auto [total, bytes] = chunk("seg_00001.dat", 4000);
    EXPECT_EQ(total, first.size());
    EXPECT_EQ(bytes, Bytes(first.begin() + 4000, first.end()));
    // The last chunk ended that copy: the next fetch sees the file as it is now.
    EXPECT_EQ(chunk("seg_00001.dat", 0).first, 9000u);

    s->send(message_type::REPL_SEGMENT_FETCH, fetch_payload("main", "t", "seg_00002.dat", 0, 1000));
    EXPECT_EQ(next_reply(*s), "ERROR: segment fetch failed for main.t/seg_00002.dat: invalid embedded footer "
                              "offset " +
                                  std::to_string(protocol::wire::load_le(torn.data() + 3992, 8)) +
                                  " (file size 4000, file: seg_00002.dat)");
}

// Compaction, TRUNCATE and the DROPs remove files the standby may not have fetched yet: whichever part of
// the path is missing, the standby hears that the file is gone and does not ask again; a file that cannot
// be opened for another reason stays an error.
TEST_F(ReplicationServer, AnswersGoneForAnyMissingFileAndAnErrorOtherwise) {
    make_users();
    fs::create_directories(table_dir());
    platform::FileLayer().replace_atomic(data_ / "main" / "plain", std::string_view("x"));
    start();
    auto s = connect("s", "pw");
    struct Case {
        std::string db, table, file, reply;
    };
    const std::string too_long(300, 'a');
    const std::vector<Case> cases{
        {"main", "t", "seg_00002.dat", "type 117, 0 bytes"},
        {"main", "dropped", "seg_00001.dat", "type 117, 0 bytes"},
        {"gone_db", "t", "seg_00001.dat", "type 117, 0 bytes"},
        {"main", "plain", "seg_00001.dat", "type 117, 0 bytes"},
        {"main", "t", too_long,
         "ERROR: segment fetch failed for main.t/" + too_long + ": File name too long (os error 36)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db + "/" + c.table + "/" + c.file.substr(0, 20));
        s->send(message_type::REPL_SEGMENT_FETCH, fetch_payload(c.db, c.table, c.file, 0, 10));
        EXPECT_EQ(next_reply(*s), c.reply);
    }
}

// The ring no longer holds what the standby needs: it gets the primary's whole state (events numbered 0:
// the catalogs, the user store, the table's tail), then the live run from right after the snapshot, which
// the snapshot starts itself, so the standby learns where it stands even on an idle primary.
TEST_F(ReplicationServer, AStandbyBehindTheRingGetsASnapshotThenTheLiveRun) {
    make_users();
    run("CREATE TABLE t (id INT64)");
    for (int i = 0; i < 20; ++i) run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    settle();
    start();
    const std::uint64_t last = last_seq();
    auto s = connect("s", "pw");
    s->send(message_type::REPL_HELLO, hello_payload("s", "pw", 1));
    std::size_t oks = 0;
    std::set<std::string> kinds;
    std::uint64_t tail_frames = 0;
    std::optional<std::uint64_t> live;
    while (!live) {
        std::optional<Frame> f = s->read(std::chrono::milliseconds(20000));
        ASSERT_TRUE(f) << "the snapshot ended before a live event";
        if (f->msg_type == message_type::OK) {
            ++oks;
            continue;
        }
        ASSERT_EQ(f->msg_type, message_type::REPL_EVENT) << describe(*f);
        const auto p = f->payload.span();
        const std::uint64_t seq = protocol::wire::load_le(p.data(), 8);
        const repl::ReplicationEvent e = repl::ReplicationEvent::decode(p.subspan(repl::kReplEventHeaderBytes));
        if (seq != 0) {
            live = seq;
            EXPECT_TRUE(std::holds_alternative<repl::UserStoreEvent>(e.body));
            break;
        }
        if (std::holds_alternative<repl::CatalogEvent>(e.body)) kinds.insert("catalog");
        if (std::holds_alternative<repl::UserStoreEvent>(e.body)) kinds.insert("users");
        if (const auto* a = std::get_if<repl::TailAppendEvent>(&e.body)) {
            EXPECT_EQ(a->table, "t");
            for (std::size_t at = 0; at + 32 <= a->frames.size(); ++tail_frames) {
                at += 32 + protocol::wire::load_le(a->frames.data() + at, 8) + 4;
            }
        }
    }
    EXPECT_EQ(oks, 1u);
    EXPECT_EQ(kinds, (std::set<std::string>{"catalog", "users"}));
    EXPECT_EQ(tail_frames, 20u) << "one frame per insert";
    EXPECT_EQ(live, last + 1);
    // Its push thread ends at its next send, not one live wait after this test.
    s.reset();
    EXPECT_TRUE(korvel::test::wait_until(
        [&] {
            run("INSERT INTO t VALUES (100)");
            return engine_->replication_log()->session_count() == 0;
        },
        "the snapshot standby's session to leave the log"));
}

// A position beyond what the primary numbered (plus what a stale seq file can lag) is no standby's: taken, it
// would renumber the log so that every later standby is behind its ring.
TEST_F(ReplicationServer, RefusesPositionsThePrimaryNeverGaveOut) {
    make_users();
    run("CREATE TABLE t (id INT64)");
    run("INSERT INTO t VALUES (1)");
    settle();
    start();
    const std::uint64_t last = last_seq();
    const std::uint64_t persisted = engine_->replication_log()->persisted_seq();
    auto s = connect("s", "pw");
    for (const std::uint64_t seq : {std::numeric_limits<std::uint64_t>::max(), last + 257}) {
        SCOPED_TRACE(seq);
        s->send(message_type::REPL_HELLO, hello_payload("s", "pw", seq));
        EXPECT_EQ(next_reply(*s), fmt::format("ERROR: REPL_HELLO sequence {} is beyond the primary's replication "
                                              "sequence {}",
                                              seq, last));
        Bytes ack;
        protocol::wire::put_u64(ack, seq);
        s->send(message_type::REPL_ACK, ack);
        s->send(message_type::PING);
        EXPECT_EQ(next_reply(*s), "PONG");
    }
    EXPECT_EQ(last_seq(), last);
    EXPECT_EQ(engine_->replication_log()->persisted_seq(), persisted);
    EXPECT_EQ(engine_->replication_log()->session_count(), 0u);
}

// The push thread sends what the standby lacks, backlog then live, each once in order, the seq file never
// behind; closing the connection ends the thread and its session in the log.
TEST_F(ReplicationServer, PushesEveryEventOnceInOrderUntilTheStandbyGoes) {
    make_users();
    run("CREATE TABLE t (id INT64)");
    for (int i = 0; i < 5; ++i) run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    settle();
    start();
    const std::uint64_t before = last_seq();
    ASSERT_GE(before, 8u);
    auto s = connect("s", "pw");
    s->send(message_type::REPL_HELLO, hello_payload("s", "pw", before - 3));
    for (int i = 5; i < 10; ++i) run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    settle();

    std::vector<std::uint64_t> got;
    std::size_t oks = 0;
    std::size_t appends = 0;
    while (oks == 0 || got.empty() || got.back() < last_seq()) {
        std::optional<Frame> f = s->read(std::chrono::milliseconds(5000));
        if (!f) break;
        if (f->msg_type == message_type::OK) {
            ++oks;
            continue;
        }
        ASSERT_EQ(f->msg_type, message_type::REPL_EVENT) << describe(*f);
        const auto p = f->payload.span();
        got.push_back(protocol::wire::load_le(p.data(), 8));
        const repl::ReplicationEvent e = repl::ReplicationEvent::decode(p.subspan(repl::kReplEventHeaderBytes));
        appends += std::holds_alternative<repl::TailAppendEvent>(e.body);
    }
    EXPECT_EQ(oks, 1u);
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], before - 2 + i);
    EXPECT_EQ(got.back(), last_seq());
    EXPECT_GE(appends, 5u);
    EXPECT_GE(repl::read_seq_file(platform::FileLayer(), repl::seq_file_path(data_)).value_or(0), got.back());
    EXPECT_EQ(sql::execution::engine::testing::engine_thread_names().count("korvel-repl-pus"), 1u);

    // The thread learns of the closed connection at its next send.
    s.reset();
    for (int i = 0; i < 200 && engine_->replication_log()->session_count() > 0; ++i) {
        run("INSERT INTO t VALUES (100)");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(engine_->replication_log()->session_count(), 0u);
    (void)korvel::test::wait_until(
        [] { return sql::execution::engine::testing::engine_thread_names().count("korvel-repl-pus") == 0; },
        "the push thread to end");
    EXPECT_EQ(sql::execution::engine::testing::engine_thread_names().count("korvel-repl-pus"), 0u);
}

// A second password check must not be a way around LOGIN's back-off: its failures count, and it is
// refused while the address backs off.
class ReplicationHandler : public HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        common::config::ReplicationSettings r;
        r.role = "primary";
        open({.replication = r});
        run("CREATE USER r IDENTIFIED BY 'pw'");
    }
};

TEST_F(ReplicationHandler, HelloPasswordChecksShareTheLoginBackOff) {
    auto h = handler();
    ASSERT_EQ(answer(*h, message_type::LOGIN, login_payload("r", "pw", "main")).substr(0, 4), "type");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(answer(*h, message_type::REPL_HELLO, hello_payload("r", "wrong", 0)),
                  "ERROR: REPL_HELLO credentials for user 'r' are invalid");
    }
    // The right password now is refused as a wrong one, and so is a LOGIN from the same address.
    EXPECT_EQ(answer(*h, message_type::REPL_HELLO, hello_payload("r", "pw", 0)),
              "ERROR: REPL_HELLO credentials for user 'r' are invalid");
    EXPECT_EQ(answer(*handler(), message_type::LOGIN, login_payload("r", "pw", "main")),
              "LOGIN_FAILED: invalid username or password");
    now_ += std::chrono::seconds(2);
    // Past the back-off the check runs: r passes it and meets the privilege check.
    EXPECT_EQ(answer(*h, message_type::REPL_HELLO, hello_payload("r", "pw", 0)),
              "ERROR: access denied for user 'r' to REPLICATION");
}

}  // namespace
}  // namespace korvel::net::testing
