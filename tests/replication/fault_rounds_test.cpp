// A primary and a standby, each a fresh process, under a fixed-seed write mix from a few clients, with one
// fault per round: the standby killed, the primary killed, the standby paused until the primary drops it
// (within the ring, or past it) and the standby started late. After each round every table is compared on
// both (SHOW TABLES, DESCRIBE, every row), and every acknowledged STRICT insert is on both exactly once.
//
// One round per kind by default. Locally:
//   KORVEL_REPL_FAULT_ROUNDS=20                rounds per kind
//   KORVEL_REPL_FAULT_KINDS=standby_killed,... the kinds (see `kKinds`)
//   KORVEL_REPL_FAULT_OPS=insert,bulk,...      the mix (see `kOps`); "all" for every operation
//   KORVEL_REPL_FAULT_SEED=7                   the first round's seed
//   KORVEL_REPL_FAULT_CLIENT_OPS=150           statements per client and primary run
// e.g. `KORVEL_REPL_FAULT_ROUNDS=20 build/tests/korvel_replication_tests --gtest_filter='Kinds/FaultKind.*'`.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "common/config/settings.h"
#include "net/standby/standby.h"
#include "net/test_server_util.h"
#include "sql/engine_test_util.h"
#include "sql/execution/engine/engine.h"
#include "storage/replication/replication.h"
#include "storage/replication/seq_files.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
namespace config = common::config;
namespace repl = storage::replication;
using sql::execution::engine::Engine;
using sql::execution::engine::Session;
using sql::execution::engine::testing::display_rows;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

// ---- the mix

// The operations of the mix, all of them by default; "compact" also turns the primary's background
// clean-ups on.
struct OpKind {
    const char* name;
    bool by_default;
};
constexpr OpKind kOps[] = {
    {"insert", true}, {"bulk", true},      {"update", true},  {"delete", true},  {"replace", true},
    {"txn", true},    {"flush", true},     {"alter", true},   {"create", true},  {"drop", true},
    {"truncate", true}, {"optimize", true}, {"compact", true},
};

constexpr const char* kKinds[] = {"standby_killed", "primary_killed", "standby_paused", "standby_late",
                                  "standby_paused_past_ring"};
// The kinds run by default. A standby paused within the ring must then apply the whole backlog (some
// 15,000 events before the primary gives up on it), which takes longer than a test may at the standby's
// present apply rate.
constexpr const char* kDefaultKinds = "standby_killed,primary_killed,standby_late,standby_paused_past_ring";

constexpr int kClients = 3;
// Below the test's time limit (300 s; an hour under the sanitizers), with room for the comparison.
constexpr std::chrono::milliseconds kRoundBudget = kUnderSanitizer ? std::chrono::seconds(3000) : std::chrono::seconds(240);
constexpr std::size_t kSmallRing = 16;

// The tables every round starts with: STRICT and RELAXED, with and without a primary key. `acked` only
// ever gains rows, so each acknowledged id must be found there once.
constexpr const char* kBaseTables[] = {
    "CREATE TABLE acked (id INT64, c INT64) DURABILITY = STRICT",
    "CREATE TABLE s_pk (id INT64 NOT NULL, v INT64, PRIMARY KEY (id)) DURABILITY = STRICT",
    "CREATE TABLE s_plain (id INT64, v INT64) DURABILITY = STRICT",
    "CREATE TABLE r_pk (id INT64 NOT NULL, v INT64, PRIMARY KEY (id)) DURABILITY = RELAXED",
    "CREATE TABLE r_plain (id INT64, v INT64) DURABILITY = RELAXED",
};
constexpr const char* kMixTables[] = {"s_pk", "s_plain", "r_pk", "r_plain"};
constexpr int kExtraTables = 3;  // x0..x2, made and dropped by the mix

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::set<std::string> split_list(const std::string& text) {
    std::set<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.insert(item);
    }
    return out;
}

std::set<std::string> chosen_ops() {
    const std::string text = env_or("KORVEL_REPL_FAULT_OPS", "");
    std::set<std::string> out;
    for (const OpKind& k : kOps) {
        if ((text.empty() && k.by_default) || text == "all") out.insert(k.name);
    }
    for (const std::string& name : split_list(text)) {
        if (name != "all") out.insert(name);
    }
    return out;
}

std::string join(const std::set<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
    return out;
}

// One client's statements: a session of its own, its own seeded choices, ids no other client or phase
// uses. Acknowledged inserts into `acked` are written to `ack_fd` as 8-byte ids.
class MixClient {
  public:
    MixClient(Engine& engine, std::set<std::string> ops, std::uint64_t seed, int phase, int client, int ack_fd,
              int most_bulk_rows = 200)
        : engine_(engine), ops_(std::move(ops)), rng_(seed * 1000003 + phase * 101 + client), ack_fd_(ack_fd),
          most_bulk_rows_(most_bulk_rows),
          id_base_((static_cast<std::int64_t>(phase) * 16 + client + 1) * 100000000) {
        for (const std::string& op : ops_) names_.push_back(op);
    }

    void run(int count) {
        for (int i = 0; i < count; ++i) one();
    }

  private:
    bool exec(const std::string& sql) {
        try {
            (void)engine_.execute(session_, sql);
            return true;
        } catch (const DbError&) {
            // A statement the mix made impossible (a table dropped by another client, a key taken): the
            // mix goes on; what counts is that both sides agree on what was done.
            return false;
        }
    }
    std::int64_t pick(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }
    std::string table() {
        if (ops_.count("create") && pick(0, 4) == 0) return fmt::format("x{}", pick(0, kExtraTables - 1));
        return kMixTables[pick(0, std::size(kMixTables) - 1)];
    }
    std::string rows(std::int64_t first, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += fmt::format("{}({}, {})", i ? ", " : "", first + i, (first + i) % 97);
        return out;
    }
    void ack(std::int64_t first, int n) {
        for (int i = 0; i < n; ++i) {
            const std::int64_t id = first + i;
            if (::write(ack_fd_, &id, sizeof id) != sizeof id) ::_exit(4);
        }
    }
    void one() {
        const std::string& op = names_[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(names_.size()) - 1))];
        if (op == "insert" || op == "bulk") {
            const int n = op == "insert" ? 1 : static_cast<int>(pick(20, most_bulk_rows_));
            const std::int64_t first = id_base_ + next_;
            next_ += n;
            // Every other write goes to the table of acknowledged ids.
            if (pick(0, 1) == 0) {
                if (exec("INSERT INTO acked (id, c) VALUES " + rows(first, n))) ack(first, n);
            } else {
                (void)exec(fmt::format("INSERT INTO {} (id, v) VALUES {}", table(), rows(first, n)));
            }
        } else if (op == "update") {
            (void)exec(fmt::format("UPDATE {} SET v = v + 1 WHERE id % 13 = {}", table(), pick(0, 12)));
        } else if (op == "delete") {
            (void)exec(fmt::format("DELETE FROM {} WHERE id % 31 = {}", table(), pick(0, 30)));
        } else if (op == "replace") {
            const char* t = pick(0, 1) == 0 ? "s_pk" : "r_pk";
            // Small keys, so replacements meet rows already there.
            (void)exec(fmt::format("REPLACE INTO {} (id, v) VALUES ({}, {}), ({}, {})", t, pick(0, 300), pick(0, 9),
                                   pick(0, 300), pick(0, 9)));
        } else if (op == "txn") {
            const std::int64_t first = id_base_ + next_;
            next_ += 10;
            const std::string t = pick(0, 1) == 0 ? "s_plain" : "r_plain";
            if (!exec("BEGIN")) return;
            bool ok = exec(fmt::format("INSERT INTO {} (id, v) VALUES {}", t, rows(first, 10)));
            ok = ok && exec(fmt::format("UPDATE {} SET v = 1000 WHERE id >= {} AND id < {}", t, first, first + 5));
            ok = ok && exec(fmt::format("DELETE FROM {} WHERE id = {}", t, first + 9));
            (void)exec(ok && pick(0, 3) != 0 ? "COMMIT" : "ROLLBACK");
        } else if (op == "flush") {
            (void)exec("FLUSH");
        } else if (op == "alter") {
            const char* t = pick(0, 1) == 0 ? "s_plain" : "r_plain";
            (void)exec(fmt::format("ALTER TABLE {} ADD COLUMN a{} INT64", t, id_base_ + next_++));
        } else if (op == "create") {
            const char* durability = pick(0, 1) == 0 ? "STRICT" : "RELAXED";
            (void)exec(fmt::format("CREATE TABLE IF NOT EXISTS x{} (id INT64, v INT64) DURABILITY = {}",
                                   pick(0, kExtraTables - 1), durability));
        } else if (op == "drop") {
            (void)exec(fmt::format("DROP TABLE IF EXISTS x{}", pick(0, kExtraTables - 1)));
        } else if (op == "truncate") {
            (void)exec(fmt::format("TRUNCATE TABLE {}", table()));
        } else if (op == "optimize" || op == "compact") {
            (void)exec(fmt::format("OPTIMIZE TABLE {}", table()));
        }
    }

    Engine& engine_;
    std::set<std::string> ops_;
    std::vector<std::string> names_;
    std::mt19937_64 rng_;
    int ack_fd_;
    int most_bulk_rows_;
    std::int64_t id_base_;
    std::int64_t next_ = 0;
    Session session_{.user = "root", .database = "main"};
};

// ---- the two processes

std::shared_ptr<Engine> open_engine(const fs::path& dir, const std::string& role, std::uint64_t ring,
                                    bool background_compaction) {
    config::ServerConfig cfg;
    cfg.replication.role = role;
    cfg.replication.ring_capacity = ring;
    cfg.storage.delete_cleanup_enabled = background_compaction;
    cfg.storage.fragmentation_cleanup_enabled = background_compaction;
    config::EngineStorageSettings s = config::engine_storage_settings(cfg);
    s.data_dir = dir.string();
    s.default_database = "main";
    sql::execution::engine::EngineOptions o;
    o.replication = cfg.replication;
    std::shared_ptr<Engine> e = Engine::open(s, config::PubSubSettings{}, std::move(o));
    if (role == "standby") e->set_read_only();
    return e;
}

void write_text_atomic(const fs::path& path, const std::string& text) {
    const fs::path temp = fs::path(path).concat(".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    fs::rename(temp, path);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// args: data dir, status file, ring, preferred port, seed, phase, ops per client, ops, background
// compaction, then the descriptors: port out, acks out, commands in. Serves as primary, runs the mix
// (phase 0 first makes the user and tables), keeps `status` at "<last seq> <sessions> <mix done>", and
// ends cleanly at the parent's word.
KORVEL_TEST_CHILD(replication_fault_primary) {
    sql::execution::engine::testing::kill_after(std::chrono::seconds(600));
    const fs::path data = args.at(0);
    const fs::path status = args.at(1);
    const std::uint64_t ring = std::stoull(args.at(2));
    const int preferred_port = std::stoi(args.at(3));
    const std::uint64_t seed = std::stoull(args.at(4));
    const int phase = std::stoi(args.at(5));
    const int per_client = std::stoi(args.at(6));
    const std::set<std::string> ops = split_list(args.at(7));
    const bool compaction = args.at(8) == "1";
    const int port_fd = std::stoi(args.at(9));
    const int ack_fd = std::stoi(args.at(10));
    const int cmd_fd = std::stoi(args.at(11));

    std::shared_ptr<Engine> engine = open_engine(data, "primary", ring, compaction);
    std::unique_ptr<net::testing::TestServer> server = net::testing::TestServer::start(
        engine, [&](config::ServerConfig& c) {
            if (preferred_port > 0) c.server.port = static_cast<std::uint16_t>(preferred_port);
        });
    if (phase == 0) {
        Session root{.user = "root", .database = "main"};
        (void)engine->execute(root, "CREATE USER r IDENTIFIED BY 'repl-pw'");
        (void)engine->execute(root, "GRANT REPLICATION TO r");
        for (const char* sql : kBaseTables) (void)engine->execute(root, sql);
    }
    const std::uint16_t port = server->port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) ::_exit(2);
    ::close(port_fd);

    std::atomic<bool> mix_done{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> clients_done{false};
    std::atomic<bool> pressure{false};
    std::thread reporter([&] {
        while (!stopping.load()) {
            const std::shared_ptr<repl::ReplicationLog> log = engine->replication_log();
            write_text_atomic(status, fmt::format("{} {} {}", log->next_seq() - 1, log->session_count(),
                                                  mix_done.load() ? 1 : 0));
            std::this_thread::sleep_for(20ms);
        }
    });
    // 'p': write hard until no standby is left (a paused one is dropped); 's': stop. The pipe's end stops too.
    std::thread commands([&] {
        char word = 0;
        while (::read(cmd_fd, &word, 1) == 1 && word != 's') {
            if (word == 'p') pressure.store(true);
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] { MixClient(*engine, ops, seed, phase, c, ack_fd).run(per_client); });
    }
    std::vector<std::thread> pressing;
    for (int c = 0; c < kClients; ++c) {
        pressing.emplace_back([&, c] {
            while (!pressure.load() && !clients_done.load()) std::this_thread::sleep_for(5ms);
            // Large appends: the paused standby's socket fills sooner, then its queues.
            MixClient writer(*engine, {"bulk"}, seed, phase + 8, c, ack_fd, 400);
            const auto until = std::chrono::steady_clock::now() + 90s;
            while (pressure.load() && engine->replication_log()->session_count() > 0 &&
                   std::chrono::steady_clock::now() < until) {
                writer.run(1);
            }
        });
    }
    for (std::thread& t : clients) t.join();
    clients_done.store(true);
    for (std::thread& t : pressing) t.join();
    ::close(ack_fd);
    // RELAXED rows still only in memory are not the primary's to lose or keep yet: made durable, they are
    // what both sides must hold.
    {
        Session root{.user = "root", .database = "main"};
        (void)engine->execute(root, "FLUSH");
    }
    mix_done.store(true);

    commands.join();
    stopping.store(true);
    reporter.join();
    server->stop();
    server.reset();
    engine->shutdown();
    ::_exit(0);
}

// args: data dir, primary address, then the commands' descriptor. Follows until the parent's word (or
// its end), then leaves at once, as a kill would.
KORVEL_TEST_CHILD(replication_fault_standby) {
    sql::execution::engine::testing::kill_after(std::chrono::seconds(600));
    std::shared_ptr<Engine> engine = open_engine(args.at(0), "standby", 65536, false);
    net::standby::StandbyOptions o;
    // A short back-off keeps the rounds short; the reconnection itself is what is tested.
    o.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(100ms); };
    (void)net::standby::start(engine,
                              {.primary_addr = args.at(1), .user = "r", .password = "repl-pw", .database = "main"},
                              std::move(o));
    char word = 0;
    (void)!::read(std::stoi(args.at(2)), &word, 1);
    ::_exit(0);
}

// ---- the parent's side

// A child process and the write end of its command pipe; killed (and reaped) when dropped still running.
class Child {
  public:
    Child() = default;
    Child(pid_t pid, int cmd_fd) : pid_(pid), cmd_fd_(cmd_fd) {}
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), cmd_fd_(std::exchange(o.cmd_fd_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            kill();
            pid_ = std::exchange(o.pid_, -1);
            cmd_fd_ = std::exchange(o.cmd_fd_, -1);
        }
        return *this;
    }
    ~Child() { kill(); }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            (void)bounded_waitpid(pid_, nullptr);
            pid_ = -1;
        }
        close_cmd();
    }
    void send(char word) {
        if (cmd_fd_ >= 0) (void)!::write(cmd_fd_, &word, 1);
    }
    // Tells the child to stop and waits for a clean exit.
    bool stop() {
        if (pid_ <= 0) return true;
        if (cmd_fd_ >= 0) (void)!::write(cmd_fd_, "s", 1);
        close_cmd();
        int status = 0;
        const bool reaped = bounded_waitpid(pid_, &status) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    void close_cmd() {
        if (cmd_fd_ >= 0) ::close(cmd_fd_);
        cmd_fd_ = -1;
    }
    pid_t pid_ = -1;
    int cmd_fd_ = -1;
};

struct PrimaryStatus {
    std::uint64_t last_seq = 0;
    std::uint64_t sessions = 0;
    bool mix_done = false;
};

class FaultRounds : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("korvel-repl-fault-" + std::to_string(::getpid()));
        ops_ = chosen_ops();
        per_client_ = std::stoi(env_or("KORVEL_REPL_FAULT_CLIENT_OPS", "150"));
    }
    void TearDown() override {
        standby_.kill();
        primary_.kill();
        join_acks();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path primary_dir() const { return root_ / "primary"; }
    fs::path standby_dir() const { return root_ / "standby"; }
    fs::path status_file() const { return root_ / "primary.status"; }

    void fresh_round() {
        standby_.kill();
        primary_.kill();
        join_acks();
        acked_.clear();
        port_ = 0;
        phase_ = 0;
        fs::remove_all(root_);
        fs::create_directories(primary_dir());
        fs::create_directories(standby_dir());
    }

    // A primary incarnation running the next phase of the mix.
    void start_primary() {
        int port_pipe[2], ack_pipe[2], cmd_pipe[2];
        ASSERT_EQ(::pipe(port_pipe), 0);
        ASSERT_EQ(::pipe(ack_pipe), 0);
        ASSERT_EQ(::pipe(cmd_pipe), 0);
        std::error_code ec;
        fs::remove(status_file(), ec);
        const pid_t pid = spawn_child(
            "replication_fault_primary",
            {primary_dir().string(), status_file().string(), std::to_string(ring_), std::to_string(port_),
             std::to_string(seed_), std::to_string(phase_), std::to_string(per_client_), join(ops_),
             ops_.count("compact") ? "1" : "0", std::to_string(port_pipe[1]), std::to_string(ack_pipe[1]),
             std::to_string(cmd_pipe[0])});
        ::close(port_pipe[1]);
        ::close(ack_pipe[1]);
        ::close(cmd_pipe[0]);
        ASSERT_GT(pid, 0);
        primary_ = Child(pid, cmd_pipe[1]);
        ++phase_;
        const int ack_fd = ack_pipe[0];
        ack_readers_.emplace_back([this, ack_fd] {
            std::int64_t id = 0;
            while (::read(ack_fd, &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
                std::lock_guard lock(acked_mu_);
                acked_.push_back(id);
            }
            ::close(ack_fd);
        });
        std::uint16_t port = 0;
        const ssize_t got = ::read(port_pipe[0], &port, sizeof port);
        ::close(port_pipe[0]);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof port)) << "the primary did not come up";
        ASSERT_TRUE(port_ == 0 || port == port_) << "the restarted primary could not take its port again";
        port_ = port;
    }
    void start_standby() {
        int cmd_pipe[2];
        ASSERT_EQ(::pipe(cmd_pipe), 0);
        const pid_t pid = spawn_child("replication_fault_standby",
                                      {standby_dir().string(), fmt::format("127.0.0.1:{}", port_),
                                       std::to_string(cmd_pipe[0])});
        ::close(cmd_pipe[0]);
        ASSERT_GT(pid, 0);
        standby_ = Child(pid, cmd_pipe[1]);
    }
    void join_acks() {
        for (std::thread& t : ack_readers_) t.join();
        ack_readers_.clear();
    }
    std::size_t acked_count() {
        std::lock_guard lock(acked_mu_);
        return acked_.size();
    }

    PrimaryStatus status() const {
        PrimaryStatus s;
        int done = 0;
        std::istringstream in(read_text(status_file()));
        in >> s.last_seq >> s.sessions >> done;
        s.mix_done = done == 1;
        return s;
    }
    std::uint64_t standby_applied() const {
        return repl::read_seq_file({}, repl::applied_file_path(standby_dir())).value_or(0);
    }
    // Until the mix has written `acks` acknowledged ids (or ended).
    bool wait_acks(std::size_t acks) {
        return wait_until([&] { return acked_count() >= acks || status().mix_done; }, "the mix to get going",
                          within(kWaitLimit));
    }
    bool wait_mix_done() {
        return wait_until([&] { return status().mix_done; }, "the mix to end", within(kWaitLimit));
    }
    // The standby holds everything the primary numbered, twice in a row (the primary's background work may
    // still number events in between).
    bool wait_caught_up() {
        int equal = 0;
        return wait_until(
            [&] {
                const std::uint64_t last = status().last_seq;
                equal = last > 0 && standby_applied() == last ? equal + 1 : 0;
                if (equal < 2) std::this_thread::sleep_for(50ms);
                return equal >= 2;
            },
            "the standby to catch up", within(std::chrono::seconds(150)));
    }

    // A wait's limit, cut to what is left of the round's budget: a slow round fails with its step named
    // before the test's own time limit ends the process with nothing said.
    std::chrono::milliseconds within(std::chrono::milliseconds limit) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            round_start_ + kRoundBudget - std::chrono::steady_clock::now());
        return std::max(std::chrono::milliseconds(1), std::min(limit, left));
    }

    // Each step of a round as it is reached, flushed at once: a round that runs into the test's time limit
    // shows where it stood.
    void note(const std::string& what) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - round_start_).count();
        std::printf("[ step ] %s +%.1fs: %s\n", round_.c_str(), s, what.c_str());
        std::fflush(stdout);
    }

    // The fault of `kind`, while the mix runs; the mix then ends.
    void run_fault(const std::string& kind) {
        fault_done_ = false;
        run_fault_steps(kind);
    }
    void run_fault_steps(const std::string& kind) {
        const std::size_t early = static_cast<std::size_t>(per_client_) * 4;
        if (kind == "standby_late") {
            start_primary();
            ASSERT_TRUE(wait_mix_done());
            note("mix done; standby started");
            start_standby();
            fault_done_ = true;
            return;
        }
        start_primary();
        start_standby();
        note("primary and standby started");
        ASSERT_TRUE(wait_acks(early));
        if (kind == "standby_killed") {
            standby_.kill();
            note("standby killed");
            ASSERT_TRUE(wait_acks(early * 2));
            start_standby();
        } else if (kind == "primary_killed") {
            primary_.kill();
            join_acks();
            note("primary killed");
            start_primary();
        } else if (kind == "standby_paused" || kind == "standby_paused_past_ring") {
            // A standby paused before its session is listed, or while it still takes its first snapshot,
            // would test a plain reconnection.
            ASSERT_TRUE(wait_until([&] { return status().sessions > 0 && standby_applied() > 0; },
                                   "the standby to follow the primary", within(kWaitLimit)));
            ASSERT_EQ(::kill(standby_.pid(), SIGSTOP), 0);
            primary_.send('p');
            note("standby paused");
            // Paused until the primary gives up on it: its queue fills and the session is dropped.
            const bool dropped = wait_until([&] { return status().sessions == 0 || status().mix_done; },
                                            "the primary to drop the paused standby", within(kWaitLimit));
            ::kill(standby_.pid(), SIGCONT);
            note(fmt::format("standby resumed at seq {} of {}", standby_applied(), status().last_seq));
            ASSERT_TRUE(dropped);
        }
        ASSERT_TRUE(wait_mix_done());
        note(fmt::format("mix done at seq {}; standby at {}", status().last_seq, standby_applied()));
        fault_done_ = true;
    }

    Rows query(Engine& e, const std::string& sql) {
        Session s{.user = "root", .database = "main"};
        return display_rows(e.execute(s, sql));
    }
    // A whole answer ordered by `order`, whose first column is `id`, in pages, each within the per-query
    // result limit. A page starts at the last id taken and skips the rows of that id already taken, so no
    // page sorts again the rows before it, as an OFFSET into the whole table would (quadratic in its
    // size); rows without an id come first, in pages of their own.
    Rows query_all(Engine& e, const std::string& select, const std::string& table, const std::string& order) {
        constexpr std::size_t kPage = 50000;
        Rows out;
        const auto page = [&](const std::string& where, std::size_t skip) {
            Rows rows = query(e, fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT {} OFFSET {}", select,
                                             table, where, order, kPage, skip));
            const std::size_t n = rows.size();
            out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            return n;
        };
        for (std::size_t skip = 0; page("id IS NULL", skip) == kPage; skip += kPage) {
        }
        if (page("id IS NOT NULL", 0) < kPage) return out;
        for (;;) {
            const std::string last = out.back().at(0);
            std::size_t taken = 0;
            for (auto it = out.rbegin(); it != out.rend() && it->at(0) == last; ++it) ++taken;
            if (page("id >= " + last, taken) < kPage) return out;
        }
    }
    // Every table of both sides, and the acknowledged ids on each.
    void compare(const std::string& round) {
        SCOPED_TRACE(round);
        std::vector<std::int64_t> acked;
        {
            std::lock_guard lock(acked_mu_);
            acked = acked_;
        }
        std::shared_ptr<Engine> p = open_engine(primary_dir(), "none", ring_, false);
        std::shared_ptr<Engine> s = open_engine(standby_dir(), "standby", 65536, false);
        const Rows tables = query(*p, "SHOW TABLES");
        EXPECT_EQ(tables, query(*s, "SHOW TABLES"));
        std::uint64_t rows = 0;
        for (const std::vector<std::string>& t : tables) {
            const std::string& name = t.at(0);
            SCOPED_TRACE(name);
            const Rows described = query(*p, "DESCRIBE TABLE " + name);
            EXPECT_EQ(described, query(*s, "DESCRIBE TABLE " + name));
            // The columns by name: a position in ORDER BY stands for a column only of a select list that
            // names it; under `*` it is a constant, which leaves the rows in no order at all.
            std::string columns, order;
            for (std::size_t i = 0; i < described.size(); ++i) {
                columns += (i > 0 ? ", " : "") + described[i].at(0);
                order += (i > 0 ? ", " : "") + std::to_string(i + 1);
            }
            const Rows on_primary = query_all(*p, columns, name, order);
            const Rows on_standby = query_all(*s, columns, name, order);
            rows += on_primary.size();
            EXPECT_EQ(on_primary.size(), on_standby.size());
            if (on_primary != on_standby) {
                Rows a = on_primary, b = on_standby, missing, extra;
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
                std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
                ADD_FAILURE() << missing.size() << " rows missing on the standby, " << extra.size() << " extra";
            }
        }
        for (Engine* e : {p.get(), s.get()}) {
            std::map<std::int64_t, int> seen;
            for (const std::vector<std::string>& r : query_all(*e, "id", "acked", "id")) ++seen[std::stoll(r.at(0))];
            std::size_t lost = 0, twice = 0;
            for (std::int64_t id : acked) {
                const auto it = seen.find(id);
                lost += it == seen.end();
                twice += it != seen.end() && it->second > 1;
            }
            EXPECT_EQ(lost, 0u) << (e == p.get() ? "primary" : "standby") << ": acknowledged ids missing";
            EXPECT_EQ(twice, 0u) << (e == p.get() ? "primary" : "standby") << ": acknowledged ids seen twice";
        }
        std::printf("[ %s ] %zu tables, %llu rows, %zu acknowledged STRICT ids, last seq %llu\n", round.c_str(),
                    tables.size(), static_cast<unsigned long long>(rows), acked.size(),
                    static_cast<unsigned long long>(standby_applied()));
        std::fflush(stdout);
        s->shutdown();
        p->shutdown();
    }

    void one_round(const std::string& kind, std::uint64_t seed) {
        fresh_round();
        seed_ = seed;
        ring_ = kind == "standby_paused_past_ring" ? kSmallRing : 65536;
        const std::string round = fmt::format("{} seed {}", kind, seed);
        round_ = round;
        round_start_ = std::chrono::steady_clock::now();
        run_fault(kind);
        if (!fault_done_) {
            ADD_FAILURE() << round << ": the fault did not run its course";
            return;
        }
        const bool caught_up = wait_caught_up();
        const std::uint64_t last = status().last_seq;
        note(fmt::format("standby at {} of {}", standby_applied(), last));
        EXPECT_TRUE(primary_.stop()) << round << ": the primary did not stop cleanly";
        join_acks();
        standby_.kill();
        if (!caught_up) {
            ADD_FAILURE() << round << ": the standby stayed at " << standby_applied() << " of " << last;
            return;
        }
        compare(round);
    }

    fs::path root_;
    std::set<std::string> ops_;
    int per_client_ = 150;
    std::uint64_t seed_ = 0;
    std::uint64_t ring_ = 65536;
    int phase_ = 0;
    bool fault_done_ = false;
    std::uint16_t port_ = 0;
    std::string round_;
    std::chrono::steady_clock::time_point round_start_;
    Child primary_;
    Child standby_;
    std::vector<std::thread> ack_readers_;
    std::mutex acked_mu_;
    std::vector<std::int64_t> acked_;
};

class FaultKind : public FaultRounds, public ::testing::WithParamInterface<const char*> {};

// Each kind its own test, so each gets the whole time limit; a kind left out is skipped.
TEST_P(FaultKind, EveryTableIsEqualOnBothSidesAfterEachRound) {
    const std::string kind = GetParam();
    if (!split_list(env_or("KORVEL_REPL_FAULT_KINDS", kDefaultKinds)).count(kind)) {
        GTEST_SKIP() << kind << " is not in KORVEL_REPL_FAULT_KINDS";
    }
    const int rounds = std::stoi(env_or("KORVEL_REPL_FAULT_ROUNDS", "1"));
    const std::uint64_t first_seed = std::stoull(env_or("KORVEL_REPL_FAULT_SEED", "7"));
    std::printf("[ mix ] %s, %d clients x %d statements\n", join(ops_).c_str(), kClients, per_client_);
    int passed = 0;
    for (int r = 0; r < rounds; ++r) {
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        one_round(kind, first_seed + static_cast<std::uint64_t>(r));
        passed += ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == before;
    }
    std::printf("[ tally ] %s: %d of %d rounds equal\n", kind.c_str(), passed, rounds);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace korvel::test
