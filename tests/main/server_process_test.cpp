// The `korvel` executable as a user runs it: a configuration file in a scratch directory, the server on a
// free 127.0.0.1 port, raw frames, SIGINT, and the exit status and standard error it leaves; and the end of
// the process, where the log writers write out what they hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "common/log_writer.h"
#include "main/process.h"
#include "net/in_child_test_util.h"
#include "net/query_log.h"
#include "net/wire_client_util.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"

namespace korvel::main {
namespace {

namespace fs = std::filesystem;
namespace message_type = protocol::codec::message_type;
using net::testing::WireBytes;
using net::testing::WireClient;
using net::testing::wire_strings;
using Clock = std::chrono::steady_clock;

constexpr const char* kProcessRootPassword = "process-secret";

WireBytes process_text(const std::string& sql) { return {sql.begin(), sql.end()}; }

// One run of the executable; killed at the end of the test when still running.
class ServerProcess {
  public:
    ServerProcess(const fs::path& config, const fs::path& output) : output_(output) {
        // The environment is built before the fork: between fork and exec the child of a process with threads
        // may only make calls that take no lock, and setenv allocates.
        test::ChildEnvironment env({std::string("KORVEL_BOOTSTRAP_PASSWORD=") + kProcessRootPassword});
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execle(KORVEL_EXECUTABLE, KORVEL_EXECUTABLE, "--config", config.c_str(), static_cast<char*>(nullptr),
                     env.data());
            ::_exit(127);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            korvel::test::bounded_waitpid(pid_, nullptr);
        }
    }

    std::string output() const {
        std::ifstream in(output_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // True once `text` is in the output; false when the process ended or `limit` passed first.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            if (poll_exit()) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The exit status, or -1 when it has not ended within `limit`.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (poll_exit()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void interrupt() { ::kill(pid_, SIGINT); }
    pid_t pid() const { return pid_; }

  private:
    bool poll_exit() {
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exited_;
    }

    fs::path output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

class ServerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("korvel-process-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "conf");
        port_ = net::testing::free_port();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The configuration file; the data directory is relative to it, as `make run` has it.
    fs::path write_config(const std::string& extra = "") const {
        const fs::path path = root_ / "conf" / "config.yaml";
        std::ofstream(path) << "server:\n  host: 127.0.0.1\n  port: " << port_ << "\nstorage:\n  data_dir: ../data\n"
                            << extra;
        return path;
    }
    std::unique_ptr<ServerProcess> start(const std::string& extra = "") {
        return std::make_unique<ServerProcess>(write_config(extra), root_ / ("out-" + std::to_string(++runs_) + ".txt"));
    }
    static std::string listening_line(std::uint16_t port) { return "korvel listening on 127.0.0.1:" + std::to_string(port); }

    std::unique_ptr<WireClient> login() const {
        auto c = std::make_unique<WireClient>(port_);
        WireBytes payload = wire_strings({"root", kProcessRootPassword, "main"});
        payload.insert(payload.end(), {0, 0, 0, 0, 0});
        c->send(message_type::LOGIN, payload);
        std::optional<protocol::codec::Frame> r = c->read();
        EXPECT_TRUE(r && r->msg_type == message_type::LOGIN_OK);
        return c;
    }
    static std::optional<protocol::codec::Frame> query(WireClient& c, const std::string& sql) {
        c.send(message_type::QUERY, process_text(sql));
        return c.read();
    }

    fs::path root_;
    std::uint16_t port_ = 0;
    int runs_ = 0;
};

// The result rows without the timing trailer that closes the payload.
std::string rows_of(const protocol::codec::Frame& f) {
    const std::string_view all = f.payload.as_string_view();
    return std::string(all.substr(0, all.size() >= 28 ? all.size() - 28 : 0));
}

TEST_F(ServerProcessTest, ServesUntilSigintAndKeepsItsRowsAcrossARestart) {
    std::string first_rows;
    {
        auto server = start();
        ASSERT_TRUE(server->wait_for_output(listening_line(port_))) << server->output();
        auto c = login();
        auto created = query(*c, "CREATE TABLE t (a INT64, b VARCHAR)");
        ASSERT_TRUE(created);
        EXPECT_EQ(created->msg_type, message_type::OK);
        auto inserted = query(*c, "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
        ASSERT_TRUE(inserted);
        EXPECT_EQ(inserted->msg_type, message_type::OK);
        auto selected = query(*c, "SELECT a, b FROM t ORDER BY a");
        ASSERT_TRUE(selected);
        ASSERT_EQ(selected->msg_type, message_type::BINARY_RESULT);
        first_rows = rows_of(*selected);
        EXPECT_NE(first_rows.find("three"), std::string::npos);

        server->interrupt();
        EXPECT_EQ(server->wait_exit(), 0) << server->output();
        const std::string out = server->output();
        EXPECT_NE(out.find("received Ctrl+C, flushing active segments..."), std::string::npos) << out;
        EXPECT_NE(out.find("shutdown buffers checkpointed"), std::string::npos) << out;
    }
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data directory holds auth.json";

    auto again = start();
    ASSERT_TRUE(again->wait_for_output(listening_line(port_))) << again->output();
    auto c = login();
    auto selected = query(*c, "SELECT a, b FROM t ORDER BY a");
    ASSERT_TRUE(selected);
    ASSERT_EQ(selected->msg_type, message_type::BINARY_RESULT);
    EXPECT_EQ(rows_of(*selected), first_rows);
    again->interrupt();
    EXPECT_EQ(again->wait_exit(), 0);
}

// Port 0 binds a free port; the start-up line must name that one, or nobody can find the server.
TEST_F(ServerProcessTest, PortZeroLogsTheBoundPort) {
    port_ = 0;
    auto server = start();
    const std::string prefix = "korvel listening on 127.0.0.1:";
    ASSERT_TRUE(server->wait_for_output(prefix)) << server->output();
    // The line may still be arriving: wait for its end.
    std::string out = server->output();
    const std::size_t at = out.find(prefix) + prefix.size();
    for (int i = 0; i < 250 && out.find('\n', at) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = server->output();
    }
    const std::string digits = out.substr(at, out.find_first_not_of("0123456789", at) - at);
    ASSERT_FALSE(digits.empty()) << out;
    port_ = static_cast<std::uint16_t>(std::stoul(digits));
    EXPECT_NE(port_, 0) << out;
    auto c = login();
    auto selected = query(*c, "SELECT 1");
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->msg_type, message_type::BINARY_RESULT);
    server->interrupt();
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(ServerProcessTest, BannerAndThreadNames) {
    auto server = start("buffer:\n  execution_threads: 3\n");
    ASSERT_TRUE(server->wait_for_output(listening_line(port_))) << server->output();
    std::multiset<std::string> names;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(server->pid()) / "task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    // The pool names a worker when it first joins in, by the order of joining: whichever have, are
    // korvel-exec-0 up to korvel-exec-2, each once.
    std::size_t exec_threads = 0;
    for (const std::string& name : names) {
        if (!name.starts_with("korvel-exec-")) continue;
        ++exec_threads;
        EXPECT_TRUE(name == "korvel-exec-0" || name == "korvel-exec-1" || name == "korvel-exec-2") << name;
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_LE(exec_threads, 3u);
    EXPECT_EQ(names.count("korvel-console-"), 1u) << "the console log writer, its name cut to 15 bytes";
    server->interrupt();
    EXPECT_EQ(server->wait_exit(), 0);
    const std::string out = server->output();
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO korvel: Korvel "
                                                  "0\\.2\\.7 \\(commit: [0-9a-f]{7}, built: [^)]+\\)\n")))
        << out;
}

TEST_F(ServerProcessTest, TakenPortFailsAfterTheCheckpoint) {
    // A listener of the test's own holds the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto server = start();
    EXPECT_EQ(server->wait_exit(), 1) << server->output();
    ::close(fd);
    const std::string out = server->output();
    EXPECT_NE(out.find("korvel server error: I/O error: Address already in use (os error 98)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("shutdown buffers checkpointed"), std::string::npos) << out;
    EXPECT_EQ(out.find(listening_line(port_)), std::string::npos);
}

// A second server on a data directory in use refuses and names the directory; a killed holder frees it.
TEST_F(ServerProcessTest, ASecondServerOnTheDataDirectoryRefusesUntilTheFirstIsGone) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_output(listening_line(port_))) << first->output();
    auto second = start();
    EXPECT_EQ(second->wait_exit(), 1) << second->output();
    const std::string out = second->output();
    EXPECT_TRUE(std::regex_search(out, std::regex("korvel: data directory \\S*data is in use by another korvel server\n")))
        << out;
    EXPECT_EQ(out.find("shutdown buffers checkpointed"), std::string::npos) << out;

    ::kill(first->pid(), SIGKILL);
    EXPECT_EQ(first->wait_exit(), 128 + SIGKILL);
    auto third = start();
    ASSERT_TRUE(third->wait_for_output(listening_line(port_))) << third->output();
    third->interrupt();
    EXPECT_EQ(third->wait_exit(), 0) << third->output();
}

TEST_F(ServerProcessTest, CertFileWithoutCertificateStopsTheStart) {
    const net::testing::TestCertificate cert = net::testing::make_test_certificate();
    std::ofstream(root_ / "key.pem") << cert.key_pem;
    const std::string key = (root_ / "key.pem").string();
    auto server = start("tls:\n  enabled: true\n  cert_path: " + key + "\n  key_path: " + key + "\n");
    EXPECT_EQ(server->wait_exit(), 1) << server->output();
    const std::string out = server->output();
    EXPECT_NE(out.find("Failed to load TLS configuration: config error: No certificates found in cert file"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(listening_line(port_)), std::string::npos);
}

// The end of the process: a query log whose disk has stalled does not hold back the event log's last line.
TEST(ProcessEnd, StalledQueryLogLeavesTheEventLogItsTime) {
    // Shared with the child, so that the parent removes what the child wrote.
    const fs::path root =
        fs::temp_directory_path() / ("korvel-process-end-" + std::to_string(korvel::test::owner_pid()));
    fs::remove_all(root);
    fs::create_directories(root);
    net::testing::expect_in_child([&]() -> std::string {
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->on_call([](platform::FileOp op, const fs::path&) {
            if (op == platform::FileOp::Write) std::this_thread::sleep_for(std::chrono::seconds(60));
        });
        net::query_log::init_query_log(root / "query.log", 0, platform::FileLayer(faults));
        net::query_log::record("u", "main", "SELECT 1", "ok", std::chrono::nanoseconds(0));
        const fs::path log = root / "korvel.log";
        common::log_writer::start_service_logger(log.string(), "info");
        common::log::info("korvel", "last words");
        std::thread closing([] { close_log_pipelines(); });
        bool written = false;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(600);
        while (!written && Clock::now() < deadline) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            written = text.str().find(" INFO korvel: last words\n") != std::string::npos;
            if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        closing.join();
        return written ? "" : "the event log waited behind the stalled query log";
    });
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The query memory pool is sized from the configuration file: a statement that needs more than the configured
// limit is refused, where the built-in 4 GB would let it through.
TEST_F(ServerProcessTest, TheQueryMemoryLimitOfTheConfigurationBoundsTheServersPool) {
    auto server = start("buffer:\n  query_memory_limit_mb: 1\n");
    ASSERT_TRUE(server->wait_for_output(listening_line(port_))) << server->output();
    auto c = login();
    auto created = query(*c, "CREATE TABLE t (a INT64)");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->msg_type, message_type::OK);
    std::string insert = "INSERT INTO t VALUES (0)";
    for (int a = 1; a < 20000; ++a) insert += ", (" + std::to_string(a) + ")";
    auto inserted = query(*c, insert);
    ASSERT_TRUE(inserted);
    ASSERT_EQ(inserted->msg_type, message_type::OK);
    // 20,000 values of an IN subquery hold several megabytes while the statement runs.
    auto refused = query(*c, "SELECT count(*) FROM t WHERE a IN (SELECT a FROM t)");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->msg_type, message_type::ERROR);
    EXPECT_NE(std::string(refused->payload.as_string_view()).find("IN subquery exceeded the query memory budget"),
              std::string::npos)
        << refused->payload.as_string_view();
    auto small = query(*c, "SELECT count(*) FROM t WHERE a IN (SELECT a FROM t WHERE a < 10)");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->msg_type, message_type::BINARY_RESULT) << small->payload.as_string_view();
    server->interrupt();
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace korvel::main
