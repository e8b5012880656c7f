// The kill sweep: a server process on a scratch data directory takes a fixed-seed mix of every write
// statement from four sessions and is killed, at a chosen crash point of the storage or at a random moment;
// a fresh server then has to start on the directory and hold exactly what the sessions were told: every
// acknowledged row, no acknowledged delete undone, no statement or transaction half applied, nothing an
// error answer refused. Rounds follow one another on the same directory, so what a round leaves behind is
// what the next one recovers. KORVEL_KILL_SWEEP_ROUNDS sets the round count for a long run;
// KORVEL_KILL_SWEEP_SEED the seed; KORVEL_KILL_SWEEP_MIX=settled the narrower mix (see `kWholeMix`).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "main/process.h"
#include "net/wire_client_util.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "protocol/result_decode.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::main {
namespace {

namespace fs = std::filesystem;
namespace message_type = protocol::codec::message_type;
using net::testing::WireBytes;
using net::testing::WireClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kSweepPassword = "sweep-secret";
constexpr int kSessions = 4;
// The default keeps the sweep near two minutes on two cores.
constexpr int kDefaultRounds = 16;
constexpr std::uint64_t kDefaultSeed = 20261219;
// Whether the default run takes the whole mix: ALTER TABLE of every shared table beside its writers, and
// every transaction over several statements and tables. KORVEL_KILL_SWEEP_MIX=settled leaves out what a
// fault of its own kept out until it was mended: ALTERs of the memtable-road tables, and half of the
// transactions.
constexpr bool kWholeMix = true;
// A session's ids: its own stretch, never reused.
constexpr std::int64_t kIdStride = 1'000'000'000'000LL;

// The storage steps a crash-point round kills the server at, on one of their first hits.
const std::vector<std::string>& crash_steps() {
    static const std::vector<std::string> steps = {
        "tail.commit.before_write",
        "tail.commit.after_write",
        "tail.commit.after_sync",
        "tail.commit.after_rename",
        "tail.rewrite.before_rename",
        "tail.flush_cleanup.after_intent",
        "tail.flush_cleanup.after_remove",
        "tail.sidecar.after_guard",
        "tail.sidecar.after_rename",
        "batch_writer.group.after_intents",
        "batch_writer.group.after_append",
        "batch_writer.group.after_temp_segment",
        "batch_writer.group.after_rename",
        "active_segment.meta.after_footer_sync",
        "active_segment.meta.after_sidecar",
        "active_segment.seal.after_sync",
        "active_segment.resume.after_cut",
        "direct_bulk.after_locked_append",
        "compact.tmp_sealed",
        "publish.after_journal",
        "publish.after_rename",
        "retire.after_journal",
        "retire.after_segment_delete",
        "delete.after_journal",
        "delete.after_rewrite",
        "segment_deletes.active_after_footer_rewrite",
        "insert.after_write",
        "insert.after_durable_wait",
        "update.after_new_versions",
        "update.after_segment_deletes",
        "update.after_commit",
        "txn_update.after_new_versions",
        "commit.after_commit_txn",
        "commit.after_durable_wait",
        "alter_table.saved",
        "create_table.dir_made",
        "drop_table.staged",
        "drop_table.committed",
        "engine.checkpoint.after_memtables",
    };
    return steps;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- the server process

// The server with a fault armed, in a fresh process of this binary, which runs the server's main over a file
// layer whose injector holds the fault. args: config, output, then the arm's own (SweepServer::Arm).
KORVEL_TEST_CHILD(sweep_server_armed) {
    const int fd = ::open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("KORVEL_BOOTSTRAP_PASSWORD", kSweepPassword, 1);
    auto faults = std::make_shared<platform::FaultInjector>();
    const std::string& kind = args.at(2);
    if (kind == "crash") {
        // Killed at the `hit`th time (from 0) it reaches `step`.
        const std::string step = args.at(3);
        auto left = std::make_shared<std::atomic<std::int64_t>>(std::stoll(args.at(4)));
        faults->on_crash_point([step, left](std::string_view reached) {
            if (reached == step && left->fetch_sub(1) == 0) ::kill(::getpid(), SIGKILL);
        });
    } else if (kind == "ctrl_c_at_open") {
        // The signal arrives at the first file the open looks at.
        auto sent = std::make_shared<std::atomic<bool>>(false);
        faults->on_call([sent](platform::FileOp, const fs::path&) {
            if (!sent->exchange(true)) ::kill(::getpid(), SIGINT);
        });
    } else if (kind == "hold_write") {
        // The first write is held before it writes: `held` is made, and it goes on once `release` exists.
        const fs::path held = args.at(3);
        const fs::path release = args.at(4);
        auto reached = std::make_shared<std::atomic<bool>>(false);
        faults->on_crash_point([held, release, reached](std::string_view step) {
            if (step != "insert.before_write" || reached->exchange(true)) return;
            std::ofstream(held) << "held\n";
            (void)korvel::test::wait_until([&] { return fs::exists(release); }, "the test to let the write go");
        });
    } else {
        std::fprintf(stderr, "no sweep server arm is named %s\n", kind.c_str());
        return 125;
    }
    std::string exe = KORVEL_EXECUTABLE;
    std::string flag = "--config";
    std::string cfg = args.at(0);
    char* argv[] = {exe.data(), flag.data(), cfg.data(), nullptr};
    process_main(3, argv, platform::FileLayer(faults));
}

// One server on the sweep's directory: the executable itself, or a fresh process of this binary running the
// same server sequence with a crash point armed. Killed at the end when still running.
class SweepServer {
  public:
    // A fault the server runs with: the kind and its arguments, as the child half above takes them.
    struct Arm {
        std::vector<std::string> args;
    };
    // `arm` empty: the executable; else this binary's child half above. `user`: the executable runs as that
    // user and group instead of this process's.
    SweepServer(const fs::path& config, const fs::path& output, const std::optional<Arm>& arm,
                std::optional<unsigned> user = std::nullopt)
        : output_(output) {
        if (arm) {
            korvel::test::ChildArgs args{config.string(), output.string()};
            args.insert(args.end(), arm->args.begin(), arm->args.end());
            pid_ = korvel::test::spawn_child("sweep_server_armed", args);
            return;
        }
        // Everything is built before the fork: between fork and exec the child of a process with threads may
        // only make calls that take no lock.
        test::ChildEnvironment env({std::string("KORVEL_BOOTSTRAP_PASSWORD=") + kSweepPassword});
        std::string exe = KORVEL_EXECUTABLE;
        std::string flag = "--config";
        std::string cfg = config.string();
        char* argv[] = {exe.data(), flag.data(), cfg.data(), nullptr};
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
        ::execve(KORVEL_EXECUTABLE, argv, env.data());
        ::_exit(127);
    }
    // Killed at the `hit`th time (from 0) it reaches `step`.
    static Arm crash_at(const std::string& step, std::uint32_t hit) { return Arm{{"crash", step, std::to_string(hit)}}; }
    // SIGINT at the first file the engine's open looks at.
    static Arm ctrl_c_at_open() { return Arm{{"ctrl_c_at_open"}}; }
    // The first write waits before it writes: `held` appears, and the write goes on once `release` exists.
    static Arm hold_write(const fs::path& held, const fs::path& release) {
        return Arm{{"hold_write", held.string(), release.string()}};
    }
    SweepServer(const SweepServer&) = delete;
    SweepServer& operator=(const SweepServer&) = delete;
    ~SweepServer() { kill(); }

    // The bound port once the server listens; none when it ended or did not within the bound.
    std::optional<std::uint16_t> wait_listening(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const std::string prefix = "korvel listening on 127.0.0.1:";
        const Clock::time_point deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::string out = read_text(output_);
            if (const std::size_t at = out.find(prefix); at != std::string::npos) {
                const std::size_t start = at + prefix.size();
                const std::size_t end = out.find('\n', start);
                if (end != std::string::npos) return static_cast<std::uint16_t>(std::stoul(out.substr(start, end - start)));
            }
            if (ended()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    bool ended() {
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return exited_;
    }
    // Waits up to `limit` for the process to end by itself; true when it did.
    bool wait_end(std::chrono::milliseconds limit) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (ended()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ended();
    }
    void kill() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        korvel::test::bounded_waitpid(pid_, &status);
        exited_ = true;
        status_ = status;
    }
    // The exit status once it ends by itself, -1 when it had to be killed or died of a signal.
    int wait_exit() {
        if (!wait_end(std::chrono::seconds(60))) kill();
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // SIGINT and the ordinary end.
    int interrupt_and_wait() {
        if (pid_ > 0 && !exited_) ::kill(pid_, SIGINT);
        return wait_exit();
    }
    bool killed_by_sigkill() const { return exited_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }
    pid_t pid() const { return pid_; }
    std::string output() const { return read_text(output_); }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// ---- one connection

struct Answer {
    enum class Kind { Ok, Rows, Error, Lost } kind = Kind::Lost;
    std::string error;
    std::vector<types::RecordBatch> batches;
};

class Connection {
  public:
    explicit Connection(std::uint16_t port) : client_(port) {
        WireBytes payload = net::testing::wire_strings({"root", kSweepPassword, "main"});
        payload.insert(payload.end(), {0, 0, 0, 0, 0});
        client_.send(message_type::LOGIN, payload);
        std::optional<protocol::codec::Frame> r = client_.read();
        if (!r || r->msg_type != message_type::LOGIN_OK) throw std::runtime_error("login failed");
    }
    // The statement's answer; `Lost` when the connection ended (or the server went quiet) first.
    Answer query(const std::string& sql) {
        Answer a;
        try {
            client_.send(message_type::QUERY, WireBytes(sql.begin(), sql.end()));
            for (;;) {
                std::optional<protocol::codec::Frame> f = client_.read(std::chrono::milliseconds(60000));
                if (!f) return a;
                switch (f->msg_type) {
                    case message_type::OK: a.kind = Answer::Kind::Ok; return a;
                    case message_type::ERROR:
                        a.kind = Answer::Kind::Error;
                        a.error = std::string(f->payload.as_string_view());
                        return a;
                    case message_type::BINARY_RESULT: {
                        protocol::result::DecodedResult d = protocol::result::decode_binary_result(f->payload.span());
                        for (types::RecordBatch& b : d.batches) a.batches.push_back(std::move(b));
                        a.kind = Answer::Kind::Rows;
                        return a;
                    }
                    case message_type::RESULT_CHUNK: {
                        protocol::result::DecodedResult d = protocol::result::decode_binary_result(f->payload.span());
                        for (types::RecordBatch& b : d.batches) a.batches.push_back(std::move(b));
                        continue;
                    }
                    case message_type::RESULT_END: a.kind = Answer::Kind::Rows; return a;
                    default: continue;
                }
            }
        } catch (const std::exception&) {
            a.kind = Answer::Kind::Lost;
            return a;
        }
    }

  private:
    WireClient client_;
};

// ---- the model

// A row as a session knows it: its value, or gone (an acknowledged delete).
using RowState = std::optional<std::int64_t>;

struct Effect {
    std::string table;
    std::int64_t id = 0;
    RowState before;
    RowState after;
    // The part of its statement that is all or nothing: an INSERT outside a transaction stores each
    // partition's rows on their own (a failure keeps the partitions written before it), so each partition
    // is a part of its own there; everything else is one part.
    int part = 0;
};

// A session's private table: whether it exists, and its rows when it does.
struct PrivateTable {
    bool exists = false;
};

// What a statement whose answer never came may have done: all of `effects` or none. A pending CREATE or
// DROP of the private table leaves its existence open as well.
struct Pending {
    std::string sql;
    std::vector<Effect> effects;
    std::optional<bool> private_exists_after;
};

constexpr const char* kSharedTables[] = {"st", "kt", "pt", "rx"};

std::string create_statement(const std::string& table) {
    if (table == "st") return "CREATE TABLE st (id INT64, s INT64, v INT64)";
    if (table == "kt") return "CREATE TABLE kt (id INT64 PRIMARY KEY, s INT64, v INT64)";
    if (table == "pt") return "CREATE TABLE pt (id INT64, s INT64, k INT64, v INT64) PARTITION BY k";
    return "CREATE TABLE rx (id INT64, s INT64, v INT64) DURABILITY = RELAXED";
}

struct SessionModel {
    int session = 0;
    std::int64_t next_id = 0;
    // table -> id -> state, for the rows this session wrote
    std::map<std::string, std::map<std::int64_t, RowState>> rows;
    PrivateTable priv;
    std::optional<Pending> pending;

    std::string private_name() const { return "d" + std::to_string(session); }
    std::int64_t new_id() { return static_cast<std::int64_t>(session + 1) * kIdStride + next_id++; }
    // Live ids of `table`, ascending.
    std::vector<std::int64_t> live(const std::string& table) const {
        std::vector<std::int64_t> out;
        if (auto it = rows.find(table); it != rows.end()) {
            for (const auto& [id, st] : it->second)
                if (st) out.push_back(id);
        }
        return out;
    }
    RowState state(const std::string& table, std::int64_t id) const {
        auto t = rows.find(table);
        if (t == rows.end()) return std::nullopt;
        auto r = t->second.find(id);
        return r == t->second.end() ? std::nullopt : r->second;
    }
    void apply(const std::vector<Effect>& effects) {
        for (const Effect& e : effects) rows[e.table][e.id] = e.after;
    }
};

struct Figures {
    std::uint64_t rounds = 0;
    std::uint64_t crash_point_rounds = 0;
    std::uint64_t crash_points_reached = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t error_answers = 0;
    std::uint64_t unanswered = 0;
    std::uint64_t rows_checked = 0;
    std::uint64_t violations = 0;
    std::map<std::string, std::uint64_t> violation_classes;
    std::map<std::string, std::string> first_of_class;
    std::map<std::string, std::uint64_t> errors;
    std::set<std::pair<std::string, std::int64_t>> duplicates;
};

// ---- the workload of one session in one round

class SessionRun {
  public:
    // `all`: the whole mix; otherwise the settled one (see `kWholeMix`).
    SessionRun(SessionModel& model, std::uint64_t seed, std::uint16_t port, Figures& figures, std::mutex& figures_mu,
               bool all)
        : m_(model), rng_(seed), port_(port), figures_(figures), figures_mu_(figures_mu), all_(all) {}

    void run(int max_ops) {
        std::optional<Connection> c;
        try {
            c.emplace(port_);
        } catch (const std::exception&) {
            return;
        }
        conn_ = &*c;
        for (int i = 0; i < max_ops; ++i) {
            if (!step()) return;
        }
    }

  private:
    std::int64_t value() { return static_cast<std::int64_t>(rng_() % 1'000'000'000); }
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

    void count_error(const std::string& sql, const std::string& error) {
        std::lock_guard lock(figures_mu_);
        ++figures_.error_answers;
        std::string key = error.substr(0, 90);
        // Numbers make every message its own class.
        for (char& ch : key)
            if (ch >= '0' && ch <= '9') ch = '#';
        if (figures_.errors[key]++ == 0) {
            std::fprintf(stderr, "kill sweep: error answer: %s\n  to: %.200s\n", error.c_str(), sql.c_str());
        }
    }
    void count_ack() {
        std::lock_guard lock(figures_mu_);
        ++figures_.acknowledged;
    }

    // Sends one statement; false when the answer was lost (the round is over for this session). An
    // answer of `Lost` leaves `pending` set for the verification.
    bool statement(const std::string& sql, std::vector<Effect> effects, Answer* out = nullptr,
                   std::optional<bool> private_after = std::nullopt) {
        m_.pending = Pending{sql, effects, private_after};
        Answer a = conn_->query(sql);
        if (a.kind == Answer::Kind::Lost) return false;
        m_.pending.reset();
        if (a.kind == Answer::Kind::Error) {
            count_error(sql, a.error);
        } else {
            count_ack();
            m_.apply(effects);
            if (private_after) m_.priv.exists = *private_after;
        }
        if (out) *out = std::move(a);
        return true;
    }

    // "(id, s, v), ..." for new rows of `table`; the effects of inserting them.
    std::string new_rows(const std::string& table, int n, std::vector<Effect>& effects, bool partition = false) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            const std::int64_t id = m_.new_id();
            const std::int64_t v = value();
            if (i) text += ", ";
            int part = 0;
            if (partition) {
                const auto k = static_cast<int>(pick(4));
                text += fmt::format("({}, {}, {}, {})", id, m_.session, k, v);
                part = 1 + k;
            } else {
                text += fmt::format("({}, {}, {})", id, m_.session, v);
            }
            effects.push_back({table, id, std::nullopt, v, part});
        }
        return text;
    }
    std::optional<std::int64_t> some_live(const std::string& table) {
        const std::vector<std::int64_t> ids = m_.live(table);
        if (ids.empty()) return std::nullopt;
        // The newest rows most often: they are the ones still in memtables and tails.
        const std::uint64_t back = pick(4) == 0 ? pick(ids.size()) : pick(std::min<std::size_t>(ids.size(), 16));
        return ids[ids.size() - 1 - back];
    }

    // One statement or transaction of the mix; false once the connection is gone.
    bool step() {
        const std::uint64_t r = pick(100);
        std::vector<Effect> e;
        if (r < 14) {
            const std::string rows = new_rows("st", 1, e);
            return statement("INSERT INTO st (id, s, v) VALUES " + rows, e);
        }
        if (r < 24) {
            const std::string rows = new_rows("st", 2 + static_cast<int>(pick(40)), e);
            return statement("INSERT INTO st (id, s, v) VALUES " + rows, e);
        }
        if (r < 34) {
            const std::string rows = new_rows("kt", 1 + static_cast<int>(pick(5)), e);
            return statement("INSERT INTO kt (id, s, v) VALUES " + rows, e);
        }
        if (r < 42) {
            const std::optional<std::int64_t> id = some_live("kt");
            if (!id) return true;
            const std::int64_t v = value();
            e.push_back({"kt", *id, m_.state("kt", *id), v});
            return statement(fmt::format("UPDATE kt SET v = {} WHERE id = {}", v, *id), e);
        }
        if (r < 48) {
            // A key replaced or brought in.
            const std::optional<std::int64_t> live = some_live("kt");
            const std::int64_t id = live && pick(2) == 0 ? *live : m_.new_id();
            const std::int64_t v = value();
            e.push_back({"kt", id, m_.state("kt", id), v});
            return statement(fmt::format("REPLACE INTO kt (id, s, v) VALUES ({}, {}, {})", id, m_.session, v), e);
        }
        if (r < 53) {
            const std::optional<std::int64_t> id = some_live("kt");
            if (!id) return true;
            e.push_back({"kt", *id, m_.state("kt", *id), std::nullopt});
            return statement(fmt::format("DELETE FROM kt WHERE id = {}", *id), e);
        }
        if (r < 58) {
            // A stretch of the session's own rows.
            const std::optional<std::int64_t> from = some_live("st");
            if (!from) return true;
            const std::int64_t to = *from + static_cast<std::int64_t>(pick(30));
            for (std::int64_t id : m_.live("st"))
                if (id >= *from && id <= to) e.push_back({"st", id, m_.state("st", id), std::nullopt});
            return statement(fmt::format("DELETE FROM st WHERE id >= {} AND id <= {}", *from, to), e);
        }
        if (r < 62) {
            const std::optional<std::int64_t> id = some_live("st");
            if (!id) return true;
            const std::int64_t v = value();
            e.push_back({"st", *id, m_.state("st", *id), v});
            return statement(fmt::format("UPDATE st SET v = {} WHERE id = {}", v, *id), e);
        }
        if (r < 70) {
            const std::string rows = new_rows("pt", 1 + static_cast<int>(pick(12)), e, true);
            return statement("INSERT INTO pt (id, s, k, v) VALUES " + rows, e);
        }
        if (r < 73) {
            const std::optional<std::int64_t> id = some_live("pt");
            if (!id) return true;
            e.push_back({"pt", *id, m_.state("pt", *id), std::nullopt});
            return statement(fmt::format("DELETE FROM pt WHERE id = {}", *id), e);
        }
        if (r < 76) {
            // The direct road from 1,024 rows on, the batch writer below.
            const int n = pick(3) == 0 ? 1024 + static_cast<int>(pick(64)) : 1 + static_cast<int>(pick(8));
            const std::string rows = new_rows("rx", n, e);
            return statement("INSERT INTO rx (id, s, v) VALUES " + rows, e);
        }
        if (r < 86) {
            // Half the default mix's transactions span statements, tables and partitions; the rest insert once.
            if (all_ || pick(2) == 0) return transaction();
            Answer a;
            if (!statement("BEGIN", {}, &a)) return false;
            if (a.kind == Answer::Kind::Error) return statement("ROLLBACK", {});
            std::vector<Effect> staged;
            const std::string rows = new_rows("st", 1 + static_cast<int>(pick(5)), staged);
            const Answer s = conn_->query("INSERT INTO st (id, s, v) VALUES " + rows);
            if (s.kind == Answer::Kind::Lost) return false;
            if (s.kind == Answer::Kind::Error) {
                count_error("INSERT in a transaction", s.error);
                return statement("ROLLBACK", {});
            }
            count_ack();
            Answer commit;
            if (!statement("COMMIT", staged, &commit)) return false;
            if (commit.kind == Answer::Kind::Error) return statement("ROLLBACK", {});
            return true;
        }
        if (r < 89) return statement(fmt::format("FLUSH TABLE {}", kSharedTables[pick(4)]), {});
        if (r < 90) return statement(fmt::format("OPTIMIZE TABLE {}", kSharedTables[pick(3)]), {});
        if (r < 92) {
            // Columns come and go beside the writers, the direct road's table too; the statements name theirs.
            const char* table = all_ ? kSharedTables[pick(4)] : "rx";
            const std::string column = "c" + std::to_string(m_.session);
            return statement(pick(2) == 0 ? fmt::format("ALTER TABLE {} ADD COLUMN {} INT64", table, column)
                                          : fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column),
                             {});
        }
        return private_table();
    }

    // BEGIN, one to four statements over the plain and the partitioned table, then COMMIT or (one in five) ROLLBACK. The
    // statements' effects count only once COMMIT is acknowledged; a COMMIT unanswered is all or nothing.
    bool transaction() {
        Answer a;
        if (!statement("BEGIN", {}, &a)) return false;
        if (a.kind == Answer::Kind::Error) {
            (void)conn_->query("ROLLBACK");
            return true;
        }
        std::vector<Effect> staged;
        std::set<std::pair<std::string, std::int64_t>> touched;
        const int n = 1 + static_cast<int>(pick(4));
        bool failed = false;
        for (int i = 0; i < n && !failed; ++i) {
            std::vector<Effect> e;
            std::string sql;
            // Keyed tables take no DML inside a transaction: the plain and the partitioned one do.
            const std::uint64_t k = pick(4);
            if (k == 0) {
                sql = "INSERT INTO st (id, s, v) VALUES " + new_rows("st", 1 + static_cast<int>(pick(5)), e);
            } else if (k == 1) {
                sql = "INSERT INTO pt (id, s, k, v) VALUES " + new_rows("pt", 1 + static_cast<int>(pick(5)), e, true);
            } else {
                const char* table = k == 2 ? "st" : "pt";
                const std::optional<std::int64_t> id = some_live(table);
                if (!id || touched.contains({table, *id})) {
                    sql = fmt::format("INSERT INTO st (id, s, v) VALUES {}", new_rows("st", 1, e));
                } else if (k == 2) {
                    const std::int64_t v = value();
                    e.push_back({table, *id, m_.state(table, *id), v});
                    sql = fmt::format("UPDATE st SET v = {} WHERE id = {}", v, *id);
                } else {
                    e.push_back({table, *id, m_.state(table, *id), std::nullopt});
                    sql = fmt::format("DELETE FROM pt WHERE id = {}", *id);
                }
            }
            for (const Effect& x : e) touched.insert({x.table, x.id});
            // Inside the transaction nothing is durable yet: a lost answer here leaves nothing pending.
            Answer s = conn_->query(sql);
            if (s.kind == Answer::Kind::Lost) {
                m_.pending.reset();
                return false;
            }
            if (s.kind == Answer::Kind::Error) {
                count_error(sql, s.error);
                failed = true;
            } else {
                count_ack();
                // A COMMIT is all or nothing over every table and partition.
                for (Effect& x : e) x.part = 0;
                staged.insert(staged.end(), e.begin(), e.end());
            }
        }
        if (failed || pick(5) == 0) {
            Answer rb = conn_->query("ROLLBACK");
            if (rb.kind == Answer::Kind::Lost) return false;
            if (rb.kind == Answer::Kind::Error) count_error("ROLLBACK", rb.error);
            return true;
        }
        Answer commit;
        if (!statement("COMMIT", staged, &commit)) return false;
        if (commit.kind == Answer::Kind::Error) {
            // A refused COMMIT leaves the transaction open: it goes, or the statements after it would join it.
            Answer rb = conn_->query("ROLLBACK");
            if (rb.kind == Answer::Kind::Lost) return false;
        }
        return true;
    }

    // The session's own table: created, written, altered and dropped.
    bool private_table() {
        const std::string name = m_.private_name();
        if (!m_.priv.exists) {
            return statement(fmt::format("CREATE TABLE {} (id INT64, s INT64, v INT64)", name), {}, nullptr, true);
        }
        const std::uint64_t k = pick(10);
        if (k < 6) {
            std::vector<Effect> e;
            const std::string rows = new_rows(name, 1 + static_cast<int>(pick(20)), e);
            return statement(fmt::format("INSERT INTO {} (id, s, v) VALUES {}", name, rows), e);
        }
        if (k < 8) return statement(fmt::format("ALTER TABLE {} ADD COLUMN x{} INT64", name, m_.next_id++), {});
        // Its rows go with it.
        std::vector<Effect> e;
        for (std::int64_t id : m_.live(name)) e.push_back({name, id, m_.state(name, id), std::nullopt});
        return statement(fmt::format("DROP TABLE {}", name), e, nullptr, false);
    }

    SessionModel& m_;
    std::mt19937_64 rng_;
    std::uint16_t port_;
    Figures& figures_;
    std::mutex& figures_mu_;
    Connection* conn_ = nullptr;
    bool all_ = true;
};

// ---- the check after a restart

class Checker {
  public:
    Checker(Connection& c, std::vector<SessionModel>& models, Figures& figures, std::string round_text)
        : c_(c), models_(models), figures_(figures), round_(std::move(round_text)) {}

    // False when the server could not answer the reads (counted as a violation). A shared table that can
    // no longer be read is made anew, so that one broken table does not end the sweep.
    bool check() {
        for (const char* table : kSharedTables) {
            if (!check_table(table, nullptr)) remake(table);
        }
        for (SessionModel& m : models_) {
            if (!check_table(m.private_name(), &m)) {
                (void)c_.query("DROP TABLE " + m.private_name());
                m.priv.exists = false;
                m.rows.erase(m.private_name());
                m.pending.reset();
            }
        }
        // An unanswered statement or COMMIT holds over every table it wrote: all of it, or nothing.
        for (SessionModel& m : models_) {
            for (const auto& [key, t] : tally_) {
                if (key.first != m.session || !m.pending || t.before == 0 || t.after == 0) continue;
                violation("statement or transaction half applied",
                          fmt::format("{} of {} effects applied; statement {:.240}", t.after, t.total, m.pending->sql));
            }
            m.pending.reset();
        }
        return true;
    }

  private:
    void remake(const std::string& table) {
        (void)c_.query("DROP TABLE " + table);
        (void)c_.query(create_statement(table));
        for (SessionModel& m : models_) {
            m.rows.erase(table);
            if (m.pending) {
                std::erase_if(m.pending->effects, [&](const Effect& e) { return e.table == table; });
            }
        }
    }

    void violation(const std::string& kind, const std::string& detail) {
        ++figures_.violations;
        if (figures_.violation_classes[kind]++ < 3) {
            std::fprintf(stderr, "kill sweep VIOLATION [%s] %s: %s\n", kind.c_str(), round_.c_str(), detail.c_str());
        }
        figures_.first_of_class.try_emplace(kind, round_ + ": " + detail);
    }

    // Every row of `table` as (id -> [s, v] per copy); none when the table is missing.
    std::optional<std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>> read(
        const std::string& table, bool& failed) {
        const Answer a = c_.query(fmt::format("SELECT id, s, v FROM {}", table));
        std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> out;
        if (a.kind == Answer::Kind::Error) {
            if (a.error.find("does not exist") != std::string::npos || a.error.find("not found") != std::string::npos)
                return std::nullopt;
            violation("read failed after restart", table + ": " + a.error);
            failed = true;
            return std::nullopt;
        }
        if (a.kind != Answer::Kind::Rows) {
            violation("read failed after restart", table + ": no answer");
            failed = true;
            return std::nullopt;
        }
        for (const types::RecordBatch& b : a.batches) {
            for (std::size_t i = 0; i < b.num_rows(); ++i) {
                const std::int64_t id = b.columns()[0].scalar(i).as_i64();
                const std::int64_t s = b.columns()[1].scalar(i).as_i64();
                const std::int64_t v = b.columns()[2].scalar(i).as_i64();
                out[id].push_back({s, v});
            }
        }
        return out;
    }

    static std::string text(const RowState& s) { return s ? std::to_string(*s) : std::string("absent"); }

    bool check_table(const std::string& table, SessionModel* owner) {
        bool failed = false;
        const auto seen = read(table, failed);
        if (failed) return false;
        if (owner) {
            const std::optional<Pending>& p = owner->pending;
            const bool exists = seen.has_value();
            if (p && p->private_exists_after) {
                // A CREATE or DROP unanswered: either side.
                owner->priv.exists = exists;
                if (!exists && *p->private_exists_after) {
                    // The CREATE did not happen.
                } else if (!exists) {
                    // The DROP happened: its rows are gone with it.
                    owner->apply(p->effects);
                    owner->pending.reset();
                }
            } else if (exists != owner->priv.exists) {
                violation(owner->priv.exists ? "acknowledged table lost" : "dropped table came back", table);
                owner->priv.exists = exists;
            }
            if (!exists) {
                for (std::int64_t id : owner->live(table)) owner->rows[table][id] = std::nullopt;
                return true;
            }
        }
        std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> rows = seen ? *seen : decltype(rows){};
        for (const auto& [id, copies] : rows) {
            figures_.rows_checked += copies.size();
            // A duplicate stays from one restart to the next: it counts once.
            if (copies.size() > 1 && figures_.duplicates.insert({table, id}).second) {
                violation("duplicated row", fmt::format("{} id {} seen {} times", table, id, copies.size()));
            }
        }
        auto observed = [&](std::int64_t id) -> RowState {
            auto it = rows.find(id);
            return it == rows.end() ? std::nullopt : RowState(it->second.front().second);
        };
        std::set<std::int64_t> settled;
        // Unanswered statements first: all of their effects on this table, or none.
        for (SessionModel& m : models_) {
            if (!m.pending) continue;
            for (const Effect& e : m.pending->effects) {
                if (e.table != table) continue;
                Tally& t = tally_[{m.session, e.part}];
                ++t.total;
                const RowState o = observed(e.id);
                const bool is_before = o == e.before;
                const bool is_after = o == e.after;
                if (is_before && !is_after) ++t.before;
                if (is_after && !is_before) ++t.after;
                if (!is_before && !is_after) {
                    violation("neither the old nor the new value",
                              fmt::format("{} id {}: seen {}, before {}, after {}; statement {:.160}", table, e.id,
                                          text(o), text(e.before), text(e.after), m.pending->sql));
                }
            }
            for (const Effect& e : m.pending->effects) {
                if (e.table != table) continue;
                m.rows[table][e.id] = observed(e.id);
                settled.insert(e.id);
            }
        }
        // Then every row a session knows of.
        std::set<std::int64_t> known;
        for (SessionModel& m : models_) {
            auto t = m.rows.find(table);
            if (t == m.rows.end()) continue;
            for (auto& [id, state] : t->second) {
                known.insert(id);
                if (settled.contains(id)) continue;
                const RowState o = observed(id);
                if (o == state) continue;
                if (state && !o) {
                    violation("acknowledged row lost", fmt::format("{} id {} (value {})", table, id, *state));
                } else if (!state && o) {
                    violation("acknowledged delete undone", fmt::format("{} id {} (value {})", table, id, *o));
                } else {
                    violation("acknowledged update lost",
                              fmt::format("{} id {}: seen {}, acknowledged {}", table, id, text(o), text(state)));
                }
                state = o;
            }
        }
        // And rows nobody was told of: an error answer that was applied after all, or a rolled-back write.
        for (const auto& [id, copies] : rows) {
            if (known.contains(id) || settled.contains(id)) continue;
            violation("row nobody was told of", fmt::format("{} id {} (s {}, value {})", table, id, copies.front().first,
                                                            copies.front().second));
            const std::int64_t s = id / kIdStride - 1;
            if (s >= 0 && s < static_cast<std::int64_t>(models_.size()))
                models_[static_cast<std::size_t>(s)].rows[table][id] = copies.front().second;
        }
        return true;
    }

    struct Tally {
        std::size_t before = 0;
        std::size_t after = 0;
        std::size_t total = 0;
    };

    Connection& c_;
    std::vector<SessionModel>& models_;
    Figures& figures_;
    std::string round_;
    std::map<std::pair<int, int>, Tally> tally_;  // by session and part
};

// ---- the sweep

class KillSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("korvel-kill-sweep-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        config_ = root_ / "config.yaml";
        write_config("info");
    }
    // Small memtables and segments, so that flushes, seals and compaction run inside short rounds.
    void write_config(const std::string& log_level) const {  // the start-up line is at INFO
        std::ofstream(config_) << "server:\n  host: 127.0.0.1\n  port: 0\n"
                               << "storage:\n  data_dir: " << (root_ / "data").string() << "\n"
                               << "  flush_threshold_rows: 300\n  row_group_target_rows: 256\n"
                               << "  max_segment_size_mb: 1\n  fragmentation_scan_interval_secs: 1\n"
                               << "  fragmentation_cooldown_secs: 1\n  delete_cleanup_interval_ms: 500\n"
                               << "  low_rate_memtable_max_age_secs: 1\n"
                               << "log:\n  level: " << log_level << "\n";
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(root_, ec);
    }

    std::unique_ptr<SweepServer> start(const std::optional<SweepServer::Arm>& arm = std::nullopt) {
        return std::make_unique<SweepServer>(config_, root_ / fmt::format("out-{}.txt", ++starts_), arm);
    }

    fs::path root_;
    fs::path config_;
    int starts_ = 0;
};

TEST_F(KillSweep, AcknowledgedWritesSurviveKillsAtCrashPointsAndRandomMoments) {
    const std::uint64_t rounds = env_number("KORVEL_KILL_SWEEP_ROUNDS", kDefaultRounds);
    const std::uint64_t seed = env_number("KORVEL_KILL_SWEEP_SEED", kDefaultSeed);
    const char* mix = std::getenv("KORVEL_KILL_SWEEP_MIX");
    const bool whole_mix = mix != nullptr && *mix != '\0' ? std::string(mix) != "settled" : kWholeMix;
    std::mt19937_64 rng(seed);
    Figures figures;
    std::mutex figures_mu;
    std::vector<SessionModel> models(kSessions);
    for (int s = 0; s < kSessions; ++s) models[static_cast<std::size_t>(s)].session = s;

    {
        auto server = start();
        const std::optional<std::uint16_t> port = server->wait_listening();
        ASSERT_TRUE(port) << server->output();
        Connection c(*port);
        for (const char* table : kSharedTables) {
            const std::string ddl = create_statement(table);
            const Answer a = c.query(ddl);
            ASSERT_EQ(a.kind, Answer::Kind::Ok) << ddl << ": " << a.error;
        }
        server->kill();
    }

    const Clock::time_point began = Clock::now();
    // The check at the top of a round judges what the round before left: it is named after that one.
    std::string previous = "setup";
    for (std::uint64_t round = 0; round < rounds; ++round) {
        // Every third round dies at a crash point, the others at a random moment.
        const bool at_step = round % 3 == 1;
        std::optional<std::string> step;
        std::uint32_t hit = 0;
        if (at_step) {
            step = crash_steps()[rng() % crash_steps().size()];
            hit = static_cast<std::uint32_t>(rng() % 3);
        }
        const std::uint64_t kill_after_ms = 150 + rng() % 900;
        const std::string round_text =
            fmt::format("round {} (seed {}, {})", round, seed,
                        step ? fmt::format("killed at {} hit {}", *step, hit + 1) : fmt::format("killed after {} ms", kill_after_ms));

        // What the last kill left, before a recovery changes it: kept beside the logs when the check finds
        // a violation, since the rounds after it write over the data directory.
        const fs::path left = root_ / "left-by-last-round";
        {
            std::error_code ec;
            fs::remove_all(left, ec);
            fs::copy(root_ / "data", left, fs::copy_options::recursive, ec);
        }
        const std::uint64_t violations_before = figures.violations;
        // The check: an unarmed server must start on what the last round left and hold what it was told.
        {
            auto server = start();
            const std::optional<std::uint16_t> port = server->wait_listening();
            if (!port) {
                ADD_FAILURE() << "the server did not start after " << previous << ":\n" << server->output();
                break;
            }
            try {
                Connection c(*port);
                Checker checker(c, models, figures, "after " + previous);
                checker.check();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "no connection after " << previous << ": " << e.what();
                break;
            }
            if (figures.violations > violations_before) {
                const fs::path kept = root_ / fmt::format("left-before-round-{}", round);
                std::error_code ec;
                fs::rename(left, kept, ec);
                std::fprintf(stderr, "kill sweep: the data directory as %s left it: %s (server logs: %s)\n",
                             previous.c_str(), ec ? "not kept" : kept.c_str(), root_.c_str());
            }
            previous = round_text;
            if (!at_step) {
                // The same server takes the round's writes.
                std::vector<std::thread> sessions;
                for (int s = 0; s < kSessions; ++s) {
                    sessions.emplace_back([&, s] {
                        SessionRun(models[static_cast<std::size_t>(s)], seed * 1000003 + round * kSessions + s, *port,
                                   figures, figures_mu, whole_mix)
                            .run(4000);
                    });
                }
                server->wait_end(std::chrono::milliseconds(kill_after_ms));
                server->kill();
                for (std::thread& t : sessions) t.join();
                ++figures.rounds;
                continue;
            }
            server->kill();
        }
        ++figures.crash_point_rounds;
        auto server = start(SweepServer::crash_at(*step, hit));
        const std::optional<std::uint16_t> port = server->wait_listening();
        if (port) {
            std::vector<std::thread> sessions;
            for (int s = 0; s < kSessions; ++s) {
                sessions.emplace_back([&, s] {
                    SessionRun(models[static_cast<std::size_t>(s)], seed * 1000003 + round * kSessions + s, *port,
                               figures, figures_mu, whole_mix)
                        .run(4000);
                });
            }
            // Up to 4 s for the step; the round ends with a kill either way.
            if (server->wait_end(std::chrono::milliseconds(4000)) && server->killed_by_sigkill()) {
                ++figures.crash_points_reached;
            } else {
                // A violation found after it belongs to an ordinary kill, not to the step.
                previous += ", step not reached: killed after 4 s";
            }
            server->kill();
            for (std::thread& t : sessions) t.join();
        } else if (server->killed_by_sigkill()) {
            // The step came during the recovery itself.
            ++figures.crash_points_reached;
        } else {
            ADD_FAILURE() << "the armed server did not start in " << round_text << ":\n" << server->output();
            break;
        }
        ++figures.rounds;
    }
    {
        auto server = start();
        const std::optional<std::uint16_t> port = server->wait_listening();
        ASSERT_TRUE(port) << "the server did not start after the last round:\n" << server->output();
        Connection c(*port);
        Checker(c, models, figures, "after the last round").check();
        EXPECT_EQ(server->interrupt_and_wait(), 0) << server->output();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("kill sweep (%s): seed %llu, %llu rounds (%llu at crash points, %llu reached), %llu acknowledged "
                "statements, %llu error answers, %llu rows checked, %llu violations, %.1f s\n",
                whole_mix ? "whole mix" : "settled mix", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(figures.rounds),
                static_cast<unsigned long long>(figures.crash_point_rounds),
                static_cast<unsigned long long>(figures.crash_points_reached),
                static_cast<unsigned long long>(figures.acknowledged),
                static_cast<unsigned long long>(figures.error_answers),
                static_cast<unsigned long long>(figures.rows_checked),
                static_cast<unsigned long long>(figures.violations), seconds);
    for (const auto& [kind, n] : figures.violation_classes) {
        std::printf("  violation class [%s] x%llu, first: %s\n", kind.c_str(), static_cast<unsigned long long>(n),
                    figures.first_of_class[kind].c_str());
    }
    for (const auto& [text, n] : figures.errors) {
        std::printf("  error answer x%llu: %s\n", static_cast<unsigned long long>(n), text.c_str());
    }
    std::fflush(stdout);
    EXPECT_GT(figures.acknowledged, 0u);
    EXPECT_EQ(figures.violations, 0u);
}

// A Ctrl+C while the engine opens lets the open finish, then stops the server with its checkpoint: the
// signal arrives at the first file the open looks at.
TEST_F(KillSweep, ACtrlCWhileTheEngineOpensStillEndsWithTheCheckpoint) {
    auto server = start(SweepServer::ctrl_c_at_open());
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
    const std::string out = server->output();
    EXPECT_NE(out.find("received Ctrl+C, flushing active segments..."), std::string::npos) << out;
    EXPECT_NE(out.find("shutdown buffers checkpointed"), std::string::npos) << out;
}

// A write running when the stop begins: the stop waits for it before its checkpoint, so the write is
// answered ok and a restart finds its row. The write is held before it writes anything until the stop has
// begun and the listener refuses new connections.
// Under load the reply was lost in about one run in three while the row was kept: the write handed its
// slots back before its reply left, and a drain that counted only slots let the process exit first.
TEST_F(KillSweep, AWriteRunningWhenTheStopBeginsIsAnsweredAndKept) {
    {
        auto server = start();
        const std::optional<std::uint16_t> port = server->wait_listening();
        ASSERT_TRUE(port) << server->output();
        Connection c(*port);
        ASSERT_EQ(c.query("CREATE TABLE d (id INT64, v INT64)").kind, Answer::Kind::Ok);
        ASSERT_EQ(server->interrupt_and_wait(), 0) << server->output();
    }
    const fs::path held = root_ / "write-held";
    const fs::path release = root_ / "write-release";
    auto server = start(SweepServer::hold_write(held, release));
    const std::optional<std::uint16_t> port = server->wait_listening();
    ASSERT_TRUE(port) << server->output();
    Answer answer;
    std::thread writing([&] {
        try {
            Connection c(*port);
            answer = c.query("INSERT INTO d VALUES (1, 10)");
        } catch (const std::exception& e) {
            answer.error = e.what();
        }
    });
    const bool was_held = korvel::test::wait_until([&] { return fs::exists(held); }, "the write to be held");
    if (was_held) {
        ::kill(server->pid(), SIGTERM);
        EXPECT_TRUE(korvel::test::wait_until(
            [&] {
                try {
                    WireClient probe(*port);
                    return false;
                } catch (const std::exception&) {
                    return true;
                }
            },
            "the listener to close"));
    }
    std::ofstream(release) << "go\n";
    writing.join();
    ASSERT_TRUE(was_held) << server->output();
    EXPECT_EQ(answer.kind, Answer::Kind::Ok) << answer.error;
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
    EXPECT_NE(server->output().find("shutdown buffers checkpointed"), std::string::npos) << server->output();

    auto again = start();
    const std::optional<std::uint16_t> again_port = again->wait_listening();
    ASSERT_TRUE(again_port) << again->output();
    Connection c(*again_port);
    const Answer rows = c.query("SELECT id, v FROM d");
    ASSERT_EQ(rows.kind, Answer::Kind::Rows) << rows.error;
    std::size_t count = 0;
    for (const types::RecordBatch& b : rows.batches) {
        for (std::size_t i = 0; i < b.num_rows(); ++i) {
            ++count;
            EXPECT_EQ(b.columns()[0].scalar(i).as_i64(), 1);
            EXPECT_EQ(b.columns()[1].scalar(i).as_i64(), 10);
        }
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(again->interrupt_and_wait(), 0) << again->output();
}

// Inserts of 500 rows each until `refusals` statements were answered with an error (or `statements` were
// sent); `between(i)` runs after statement i. The ids of the acknowledged and of the refused statements.
struct InsertOutcome {
    std::set<std::int64_t> acknowledged;
    std::set<std::int64_t> refused;
    std::map<std::string, int> errors;
    std::string error_texts() const {
        std::string out;
        for (const auto& [text, n] : errors) out += fmt::format("\n  {} x {}", n, text);
        return out;
    }
};

void insert_until_refused(Connection& c, int statements, int refusals, const std::function<void(int)>& between,
                          InsertOutcome& out) {
    // Text that does not compress, so that the disk fills.
    std::mt19937_64 noise(7);
    auto pad = [&] {
        std::string text;
        while (text.size() < 200) text += fmt::format("{:016x}", noise());
        return text;
    };
    std::int64_t next = static_cast<std::int64_t>(out.acknowledged.size() + out.refused.size());
    int refused = 0;
    for (int statement = 0; statement < statements && refused < refusals; ++statement) {
        std::string sql = "INSERT INTO f VALUES ";
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 500; ++i) {
            ids.push_back(next++);
            sql += fmt::format("{}({}, '{}')", i ? ", " : "", ids.back(), pad());
        }
        const Answer a = c.query(sql);
        ASSERT_NE(a.kind, Answer::Kind::Lost);
        (a.kind == Answer::Kind::Ok ? out.acknowledged : out.refused).insert(ids.begin(), ids.end());
        if (a.kind == Answer::Kind::Error) {
            ++refused;
            ++out.errors[a.error.substr(0, 120)];
        }
        if (between) between(statement);
    }
}

// After the restart: every acknowledged row once, none of the refused ones.
void expect_exactly_the_acknowledged(Connection& c, const InsertOutcome& o, const std::string& what) {
    const Answer a = c.query("SELECT id FROM f");
    ASSERT_EQ(a.kind, Answer::Kind::Rows) << a.error;
    std::map<std::int64_t, int> seen;
    for (const types::RecordBatch& b : a.batches)
        for (std::size_t i = 0; i < b.num_rows(); ++i) ++seen[b.columns()[0].scalar(i).as_i64()];
    std::size_t lost = 0, applied_refused = 0, duplicated = 0;
    for (std::int64_t id : o.acknowledged) lost += seen.contains(id) ? 0 : 1;
    for (const auto& [id, n] : seen) {
        duplicated += n > 1 ? 1 : 0;
        applied_refused += o.refused.contains(id) ? 1 : 0;
    }
    EXPECT_EQ(lost, 0u) << o.acknowledged.size() << " acknowledged" << o.error_texts();
    EXPECT_EQ(applied_refused, 0u) << o.refused.size() << " refused" << o.error_texts();
    EXPECT_EQ(duplicated, 0u);
    std::printf("%s: %zu rows acknowledged, %zu refused, %zu seen after the restart (%zu lost, %zu refused but "
                "applied)%s\n",
                what.c_str(), o.acknowledged.size(), o.refused.size(), seen.size(), lost, applied_refused,
                o.error_texts().c_str());
}

// A data directory on a 64 MiB file system filled by inserts: every statement answered with an error
// applied nothing, every acknowledged one is there once after a restart on the still full disk. Needs the
// right to mount (root); skipped without it.
TEST(FullDisk, ErrorAnswersApplyNothingAndAcknowledgedRowsSurviveARestart) {
    const fs::path root = fs::temp_directory_path() / ("korvel-full-disk-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "mnt");
    if (::mount("tmpfs", (root / "mnt").c_str(), "tmpfs", 0, "size=64m") != 0) {
        fs::remove_all(root);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path root;
        ~Unmount() {
            ::umount2((root / "mnt").c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } unmount{root};
    const fs::path config = root / "config.yaml";
    std::ofstream(config) << "server:\n  host: 127.0.0.1\n  port: 0\nstorage:\n  data_dir: " << (root / "mnt" / "data").string()
                          << "\n  flush_threshold_rows: 20000\nlog:\n  level: info\n";
    int starts = 0;
    auto start = [&] { return std::make_unique<SweepServer>(config, root / fmt::format("out-{}.txt", ++starts), std::nullopt); };

    InsertOutcome outcome;
    {
        auto server = start();
        const std::optional<std::uint16_t> port = server->wait_listening();
        ASSERT_TRUE(port) << server->output();
        Connection c(*port);
        ASSERT_EQ(c.query("CREATE TABLE f (id INT64, pad VARCHAR)").kind, Answer::Kind::Ok);
        // 64 MiB take about 200,000 such rows.
        ASSERT_NO_FATAL_FAILURE(insert_until_refused(c, 2000, 20, [&](int i) {
            if (i % 20 == 19) (void)c.query("FLUSH TABLE f");
        }, outcome));
        ASSERT_GT(outcome.refused.size(), 0u) << "the disk never filled";
        server->kill();
    }
    auto server = start();
    const std::optional<std::uint16_t> port = server->wait_listening();
    ASSERT_TRUE(port) << "no start on the full disk:\n" << server->output();
    Connection c(*port);
    expect_exactly_the_acknowledged(c, outcome, "full disk");
    server->kill();
}

// The server runs as an ordinary user; its data directories turn read-only under it, so that every file
// it would create is refused ("Permission denied"), and writable again before the restart.
TEST(ReadOnlyDataDirectory, ErrorAnswersApplyNothingAndAcknowledgedRowsSurviveARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    constexpr unsigned kNobody = 65534;
    const fs::path root = fs::temp_directory_path() / ("korvel-read-only-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    struct Remove {
        fs::path root;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } remove{root};
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((root / "data").c_str(), kNobody, kNobody), 0);
    const fs::path config = root / "config.yaml";
    std::ofstream(config) << "server:\n  host: 127.0.0.1\n  port: 0\nstorage:\n  data_dir: " << (root / "data").string()
                          << "\n  flush_threshold_rows: 2000\nlog:\n  level: info\n";
    int starts = 0;
    auto start = [&] {
        return std::make_unique<SweepServer>(config, root / fmt::format("out-{}.txt", ++starts), std::nullopt, kNobody);
    };
    // Every directory below the data directory, read-only or writable again.
    auto set_directories = [&](fs::perms mode) {
        fs::permissions(root / "data", mode);
        for (const auto& e : fs::recursive_directory_iterator(root / "data"))
            if (e.is_directory()) fs::permissions(e.path(), mode);
    };
    InsertOutcome outcome;
    {
        auto server = start();
        const std::optional<std::uint16_t> port = server->wait_listening();
        ASSERT_TRUE(port) << server->output();
        Connection c(*port);
        ASSERT_EQ(c.query("CREATE TABLE f (id INT64, pad VARCHAR)").kind, Answer::Kind::Ok);
        ASSERT_NO_FATAL_FAILURE(insert_until_refused(c, 10, 100, {}, outcome));
        set_directories(fs::perms::owner_read | fs::perms::owner_exec);
        ASSERT_NO_FATAL_FAILURE(insert_until_refused(c, 40, 20, [&](int i) {
            if (i % 10 == 9) (void)c.query("FLUSH TABLE f");
        }, outcome));
        set_directories(fs::perms::owner_all);
        ASSERT_GT(outcome.refused.size(), 0u) << "nothing was refused";
        server->kill();
    }
    auto server = start();
    const std::optional<std::uint16_t> port = server->wait_listening();
    ASSERT_TRUE(port) << server->output();
    Connection c(*port);
    expect_exactly_the_acknowledged(c, outcome, "read-only directories");
    server->kill();
}

}  // namespace
}  // namespace korvel::main
