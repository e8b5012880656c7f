// The server as a system service: installing and removing it in a scratch unit directory, the service's
// entry under a fake host (configuration, log, reports, controls), and the `korvel --service` process with
// a notify socket of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "main/service.h"
#include "platform/service_host/service_host.h"
#include "support/bounded_wait.h"
#include "support/notify_receiver.h"

// Three depths of check share these helpers: whole runs of the built executable through
// ServiceChild, service_main in this process between a FakeHost and a FakeServer, and direct calls
// of the setup and control functions. Each fixture makes a scratch directory that holds the
// configs, logs and captured output of one test and is removed after it. Process tests start a
// child, wait for a sign in its log or notify socket where they need one, signal it, and judge the
// final text only after it has exited. In-process tests share the launch arguments, the log sink
// and the exit status of the whole process, so their fixture must set and restore with care.
extern char** environ;

namespace korvel::main::service {
namespace {

namespace fs = std::filesystem;
namespace host = platform::service_host;
using SvcClock = std::chrono::steady_clock;

// A file that can't be opened reads as an empty string, so callers may poll for a log that doesn't
// exist yet.
std::string svc_read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True once `text` is in the file; the service log may be written behind the event.
bool svc_wait_for_text(const fs::path& path, const std::string& text,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The whole file is read again on each round, so text that arrives in pieces is still found
    // once it is complete.
    const SvcClock::time_point deadline = SvcClock::now() + limit;
    while (SvcClock::now() < deadline) {
        if (svc_read(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Works only while a test is running, since the directory takes the test's name. The process id
// keeps parallel test processes apart, and the removal clears what an earlier process with the
// same id left behind.
fs::path svc_scratch(const std::string& what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path root = fs::temp_directory_path() /
                    ("korvel-svc-" + what + "-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// One run of the executable with its own working directory, environment additions and output files;
// killed at the end of the test when still running.
class ServiceChild {
  public:
    // The first initializer raises runs_ and the second reuses it, so the pair shares a number,
    // such as stdout-3 and stderr-3. This relies on out_ being declared before err_, because
    // members are initialized in declaration order.
    ServiceChild(const fs::path& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
        : out_(dir / ("stdout-" + std::to_string(++runs_))), err_(dir / ("stderr-" + std::to_string(runs_))) {
        std::vector<std::string> argv{KORVEL_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        // Everything is built before the fork: between fork and exec the child of a process with threads may
        // only make calls that take no lock, and setenv allocates.
        std::vector<char*> raw;
        // The pointers reach into the strings of argv, which must not grow or change from here to
        // the exec. The null entry after them ends the list for execve.
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        std::vector<std::string> added;
        for (const auto& [name, value] : env) added.push_back(name + "=" + value);
        std::vector<char*> raw_env;
        // An inherited variable that env also sets is left out instead of being listed twice,
        // because with duplicates a lookup may return the inherited one. Names are compared up to
        // the first '='.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            if (!env.contains(std::string(name))) raw_env.push_back(*e);
        }
        for (std::string& a : added) raw_env.push_back(a.data());
        raw_env.push_back(nullptr);
        // Made here so that the child only needs c_str() on strings that already exist.
        const std::string out = out_.string();
        const std::string err = err_.string();
        pid_ = ::fork();
        // The child leaves through _exit, which skips the exit handlers and stdio buffers copied
        // from the test process. A failed chdir shows up in wait_exit as 126 and a failed exec as
        // 127. The output files are opened after the chdir, so dir has to be absolute for parent
        // and child to mean the same files.
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            ::execve(raw[0], raw.data(), raw_env.data());
            ::_exit(127);
        }
    }
    // A copy would kill and reap the same process a second time.
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;
    ~ServiceChild() {
        // Once the process has been reaped its id may belong to another one, so exited_ must keep
        // the kill away from it.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            // Reaping after the kill leaves no zombie, and the child can no longer write into the
            // scratch directory when TearDown removes it.
            korvel::test::bounded_waitpid(pid_, nullptr);
        }
    }

    // The exit status, or -1 when it has not ended within `limit`.
    int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The limit bounds the polling only: a child that outlives it keeps running until the
        // destructor kills it. After a first success further calls return the stored status at
        // once.
        const SvcClock::time_point deadline = SvcClock::now() + limit;
        while (!exited_ && SvcClock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs, and its process id exactly
            // once, when it is reaped.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal maps above the plain codes, as a shell does it: SIGKILL is 9
                // and gives 137. A crash therefore can't pass for an expected 0 or 1.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return exited_ ? status_ : -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return svc_read(out_); }
    std::string err() const { return svc_read(err_); }

  private:
    // Counts across all tests of the process, so several runs in one scratch directory keep
    // separate output files.
    static inline int runs_ = 0;
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    // True means reaped, not merely ended; from then on pid_ must not be signalled or waited for.
    bool exited_ = false;
    int status_ = -1;
};

// ---- install and uninstall

class ServiceInstallTest : public ::testing::Test {
  protected:
    // The units directory has to exist beforehand, because the program reports a missing one as an
    // error instead of creating it.
    void SetUp() override {
        root_ = svc_scratch("install");
        fs::create_directories(root_ / "units");
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The status, stdout and stderr of one run with the scratch unit directory.
    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // An empty unit_dir selects the scratch units directory. The output is read only after the
    // wait, when the child has written all of it; a child that runs out of time gives status -1
    // and whatever it had written so far.
    Run korvel(const std::vector<std::string>& args, const fs::path& unit_dir = {}) {
        ServiceChild child(
            root_, args,
            {{"KORVEL_SERVICE_UNIT_DIR", (unit_dir.empty() ? root_ / "units" : unit_dir).string()}});
        const int status = child.wait_exit();
        return {status, child.out(), child.err()};
    }
    fs::path root_;
};

// Four runs share one unit directory, and each depends on what the previous one left: install, a
// refused second install, uninstall, and an uninstall that finds nothing.
TEST_F(ServiceInstallTest, InstallsOnceAndUninstallsOnce) {
    const std::vector<std::string> install = {"--install-service", "--service-name", "kv1", "--config",
                                              "conf/k.yaml"};
    Run first = korvel(install);
    EXPECT_EQ(first.status, 0) << first.err;
    // Standard output is the console log's too: the version banner is written there before the end.
    EXPECT_NE(first.out.find("service kv1 installed\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(" INFO korvel: Korvel 0.2.7 (commit: "), std::string::npos) << first.out;
    const std::string unit = svc_read(root_ / "units" / "kv1.service");
    EXPECT_NE(unit.find("\nDescription=Korvel Database\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    // The relative conf/k.yaml must come out absolute, resolved against the child's working
    // directory. Only root_ goes through canonical, which resolves a symlinked temp directory but
    // would throw on the config file, as that was never created.
    const std::string exec_tail = "\"--service\" \"--service-name\" \"kv1\" \"--config\" \"" +
                                  (fs::canonical(root_) / "conf" / "k.yaml").string() + "\"\n";
    const std::size_t exec = unit.find("\nExecStart=\"/");
    ASSERT_NE(exec, std::string::npos) << unit;
    // The match at exec begins with a newline, so the search starts one past it to find the end of
    // the ExecStart line. With exec at 100 and the next newline at 220, exec_end is 221, and a
    // tail of 90 characters is compared from 131, its own newline included.
    const std::size_t exec_end = unit.find('\n', exec + 1) + 1;
    EXPECT_EQ(unit.substr(exec_end - exec_tail.size(), exec_tail.size()), exec_tail) << unit;
    // A link in this directory is how systemd starts a unit along with multi-user.target, so the
    // install also has to enable the service.
    EXPECT_TRUE(fs::is_symlink(root_ / "units" / "multi-user.target.wants" / "kv1.service"));

    Run again = korvel(install);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out.find("installed"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find("failed to create service kv1: File exists (os error 17)\n"), std::string::npos)
        << again.err;
    // The refused install must leave the existing unit byte for byte as it was.
    EXPECT_EQ(svc_read(root_ / "units" / "kv1.service"), unit);

    Run removed = korvel({"--uninstall-service", "--service-name", "kv1"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(removed.out.find("service kv1 uninstalled\n"), std::string::npos) << removed.out;
    // symlink_status looks at the entry itself. A plain exists follows links, so a wants link left
    // dangling after its unit was deleted would wrongly count as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "units" / "kv1.service")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "units" / "multi-user.target.wants" / "kv1.service")));

    Run missing = korvel({"--uninstall-service", "--service-name", "kv1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("failed to open service kv1: No such file or directory (os error 2)\n"),
              std::string::npos)
        << missing.err;
}

TEST_F(ServiceInstallTest, RefusesWhatWouldEscapeTheUnit) {
    // Newlines in the display name or the path would add lines of their own to the unit, here an
    // ExecStartPre. The name of 249 letters becomes 257 with ".service", past the 255 bytes that
    // Linux file systems commonly allow for a file name.
    const struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--install-service", "--service-name", "../kv1"},
         "failed to create service ../kv1: invalid service name\n"},
        {{"--install-service", "--service-name", std::string(249, 'k')},
         "failed to create service " + std::string(249, 'k') + ": invalid service name\n"},
        {{"--install-service", "--service-name", "kv1", "--service-display-name",
          "K\nExecStartPre=/bin/false"},
         "failed to create service kv1: invalid display name\n"},
        {{"--install-service", "--service-name", "kv1", "--config", "conf/k\nExecStartPre=/bin/false"},
         "failed to create service kv1: invalid path\n"},
        {{"--uninstall-service", "--service-name", "../units/kv1"},
         "failed to open service ../units/kv1: invalid service name\n"},
    };
    // The marker serves both directions. An install of kv1 that reached the file before checking
    // its arguments would report that it exists, and "../units/kv1" leads back to this very file,
    // so an unchecked uninstall would delete it.
    std::ofstream(root_ / "units" / "kv1.service") << "keep";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        Run run = korvel(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(svc_read(root_ / "units" / "kv1.service"), "keep");
    // The directory for the links must not appear either, so a refusal comes before the first
    // change on disk.
    EXPECT_FALSE(fs::exists(root_ / "units" / "multi-user.target.wants"));
}

// Neither run names a service, and the expected message names none: the unit directory is checked
// for both actions before a particular service matters.
TEST_F(ServiceInstallTest, UnitDirThatIsNotThereFailsToOpenTheManager) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--install-service"}, std::vector<std::string>{"--uninstall-service"}}) {
        SCOPED_TRACE(args[0]);
        Run run = korvel(args, root_ / "missing");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("failed to open service manager: No such file or directory (os error 2)\n"),
                  std::string::npos)
            << run.err;
    }
}

// ---- the service's entry under a fake host

// Records the reports and the handler; sends any control code.
class FakeHost final : public host::ServiceHost {
  public:
    // Called on the service's thread while the test reads from its own, hence the lock here and in
    // every other method.
    void register_control_handler(std::string_view name, host::ControlHandler handler) override {
        std::lock_guard lock(mu_);
        name_ = name;
        handler_ = std::move(handler);
    }
    void report_status(const host::ServiceStatus& status) override {
        std::lock_guard lock(mu_);
        // The throw comes before the push, so a failed report is not recorded.
        if (fail_reports_) throw DbError::io_errno(ECONNREFUSED);
        reports_.push_back(status);
    }
    std::uint32_t send(std::uint32_t control) {
        // The handler is copied under the lock and called without it. A handler that reports a
        // status would otherwise lock mu_ a second time on the same thread and hang.
        host::ControlHandler handler;
        {
            std::lock_guard lock(mu_);
            handler = handler_;
        }
        // Without a registered handler the result is a value of its own, so a control sent too
        // early shows up as a wrong answer.
        return handler ? handler(control, 0, nullptr) : 0xffffffffu;
    }
    // Returns a copy, which stays fixed while the service thread adds further reports.
    std::vector<host::ServiceStatus> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::string name() const {
        std::lock_guard lock(mu_);
        return name_;
    }
    void fail_reports() {
        std::lock_guard lock(mu_);
        fail_reports_ = true;
    }

  private:
    mutable std::mutex mu_;
    std::string name_;
    host::ControlHandler handler_;
    std::vector<host::ServiceStatus> reports_;
    bool fail_reports_ = false;
};

// Stands for the server: keeps the configuration it was given and serves until the stop signal.
class FakeServer {
  public:
    // The callable keeps a pointer to this object, so the FakeServer has to outlive the
    // service_main call that runs it.
    ServerRun run() {
        return [this](net::server::Runtime& runtime, common::config::ServerConfig config,
                      net::server::StopSignal& stop) {
            runtime.start_blocking_pool(2);
            // Armed before the configuration is published, so a test that waits for the start
            // can't send its stop too early. It is also done before mu_ is taken, because the
            // callback locks it and would hang if arm ran it at once.
            stop.arm(runtime, [this] {
                std::lock_guard lock(mu_);
                stopped_ = true;
                cv_.notify_all();
            });
            std::unique_lock lock(mu_);
            config_ = std::move(config);
            cv_.notify_all();
            // stopped_ stays set, so a stop that came before this wait isn't lost. After 30
            // seconds without one the result is 99, which turns a lost stop into a wrong exit
            // status instead of a hang.
            cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_; });
            return stopped_ ? 0 : 99;
        };
    }
    // The configuration, once the service has started the server.
    std::optional<common::config::ServerConfig> wait_started() {
        // Gives nullopt when the server hasn't started in time. Both waits use the same condition
        // variable, and each one's predicate tells it whether the wake-up was meant for it.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return config_.has_value(); });
        return config_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<common::config::ServerConfig> config_;
    bool stopped_ = false;
};

// Every test of the entry shares the launch arguments, which a process sets once: the config file of a
// fixed scratch root, which these tests leave missing.
fs::path svc_launch_root() {
    // Has no test name in it, unlike svc_scratch: the path must be the same for every test because
    // the launch arguments can't change after the first.
    return fs::temp_directory_path() / ("korvel-svc-launch-" + std::to_string(::getpid()));
}

class ServiceMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_service_launch_args({"KorvelLaunch", (svc_launch_root() / "conf" / "windows.yaml").string()});
        // Clears the root and creates conf without windows.yaml, so loading the launch config
        // fails in each test.
        fs::remove_all(svc_launch_root());
        fs::create_directories(svc_launch_root() / "conf");
        root_ = svc_scratch("main");
        previous_sink_ = common::log::current_sink();
    }
    void TearDown() override {
        // The sink goes back before the directories are removed, so later tests don't log through
        // one that belongs to this test's files.
        common::log::set_sink(previous_sink_);
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(svc_launch_root(), ec);
    }
    fs::path root_;
    std::shared_ptr<common::log::Sink> previous_sink_;
};

TEST_F(ServiceMainTest, MissingConfigRunsOnServiceDefaultsUnderItsRoot) {
    const fs::path launch_root = svc_launch_root();
    FakeHost fake;
    FakeServer server;
    // service_main returns only after the stop, so it needs a thread of its own while the test
    // plays the service manager. Its first argument, KorvelDB, is not taken as the name: the host
    // sees KorvelLaunch from the launch arguments.
    std::thread service([&] { service_main(fake, {"KorvelDB"}, server.run()); });
    const std::optional<common::config::ServerConfig> config = server.wait_started();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->storage.data_dir, (launch_root / "data").string());
    EXPECT_EQ(config->log.query_file, (launch_root / "logs" / "korvel-query.log").string());
    EXPECT_EQ(fake.name(), "KorvelLaunch");
    const std::vector<host::ServiceStatus> running = {
        {host::ServiceState::StartPending, 0, 1, 30000},
        {host::ServiceState::Running, host::kAcceptStop | host::kAcceptShutdown, 0, 0},
    };
    // Compared as soon as the server has its configuration, so Running must be reported before the
    // server is entered.
    EXPECT_EQ(fake.reports(), running);

    EXPECT_EQ(fake.send(host::control::kPause), host::kCallNotImplemented);
    EXPECT_EQ(fake.send(host::control::kInterrogate), host::kNoError);
    EXPECT_EQ(fake.reports().size(), 2u) << "nothing but a stop ends the service";
    EXPECT_EQ(fake.send(host::control::kStop), host::kNoError);
    // A repeated stop gets the same answer but no second StopPending: the final list holds just
    // one.
    EXPECT_EQ(fake.send(host::control::kStop), host::kNoError);
    // Joining first makes the list final, with Stopped as its last entry.
    service.join();
    std::vector<host::ServiceStatus> all = running;
    all.push_back({host::ServiceState::StopPending, 0, 1, 30000});
    all.push_back({host::ServiceState::Stopped, 0, 0, 0});
    EXPECT_EQ(fake.reports(), all);
    EXPECT_EQ(service_exit_status(), 0);

    const fs::path log = launch_root / "logs" / "korvel.log";
    const std::string config_path = (launch_root / "conf" / "windows.yaml").string();
    EXPECT_TRUE(svc_wait_for_text(log, "starting Korvel service service_name=KorvelLaunch config_path=" +
                                           config_path + " log_file=" + log.string() + "\n"))
        << svc_read(log);
    // Read once the starting line is there, so the checks below count on the load warning being in
    // the file by then.
    const std::string text = svc_read(log);
    EXPECT_NE(text.find(" WARN korvel: Config load error: Failed to read config file " + config_path + ": "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", using service defaults\n"), std::string::npos) << text;
}

TEST_F(ServiceMainTest, StartArgumentsChooseConfigAndName) {
    const fs::path launch_root = svc_launch_root();
    std::ofstream(root_ / "alt.yaml") << "storage:\n  data_dir: alt-data\n";
    std::ofstream(root_ / "logged.yaml") << "log:\n  file: own.log\n";
    const std::string alt = (root_ / "alt.yaml").string();
    // Paths follow the config file. Relative paths inside a loaded file start at its own
    // directory, so alt-data becomes root_/alt-data. The default log goes one level higher, to the
    // parent of that directory: conf/windows.yaml logs to logs beside conf, and root_/alt.yaml
    // logs beside root_. A log.file setting moves the log, and the query log then lies next to it;
    // a loaded file without that setting has no query log.
    const struct Case {
        std::vector<std::string> args;
        std::string service_name;
        std::string config_path;
        bool loaded;
        std::string data_dir;
        std::optional<std::string> query_file;
        std::string log_path;
    } cases[] = {
        {{"KorvelDB"},
         "KorvelLaunch",
         (launch_root / "conf" / "windows.yaml").string(),
         false,
         (launch_root / "data").string(),
         (launch_root / "logs" / "korvel-query.log").string(),
         (launch_root / "logs" / "korvel.log").string()},
        {{"KorvelDB", "--config", alt, "--service-name", "kv2"},
         "kv2",
         alt,
         true,
         (root_ / "alt-data").string(),
         std::nullopt,
         (root_.parent_path() / "logs" / "korvel.log").string()},
        {{"KorvelDB", "--config", (root_ / "logged.yaml").string()},
         "KorvelLaunch",
         (root_ / "logged.yaml").string(),
         true,
         (root_ / "data").string(),
         (root_ / "korvel-query.log").string(),
         (root_ / "own.log").string()},
        // A trailing flag without its value is no choice.
        {{"KorvelDB", "--service-name", "kv3", "--config"},
         "kv3",
         (launch_root / "conf" / "windows.yaml").string(),
         false,
         (launch_root / "data").string(),
         (launch_root / "logs" / "korvel-query.log").string(),
         (launch_root / "logs" / "korvel.log").string()},
        // A relative path whose root is the empty path: everything relative to the working directory.
        {{"KorvelDB", "--config", "nowhere-conf/config.yaml"},
         "KorvelLaunch",
         "nowhere-conf/config.yaml",
         false,
         "data",
         "logs/korvel-query.log",
         "logs/korvel.log"},
        // A bare file name has no root: the built-in defaults, the log under ".".
        {{"KorvelDB", "--config", "nowhere.yaml"},
         "KorvelLaunch",
         "nowhere.yaml",
         false,
         "./data",
         std::nullopt,
         "./logs/korvel.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Resolved directly, with no host, thread or server, so only the choice of paths and names
        // is tested.
        const ServiceSetup setup = resolve_service_setup(c.args);
        EXPECT_EQ(setup.service_name, c.service_name);
        EXPECT_EQ(setup.config_path, c.config_path);
        EXPECT_EQ(!setup.load_error, c.loaded) << setup.load_error.value_or("");
        EXPECT_EQ(setup.config.storage.data_dir, c.data_dir);
        // Both sides are optional, so this also tells a query log that is off from one with an
        // unexpected path.
        EXPECT_EQ(setup.config.log.query_file, c.query_file);
        EXPECT_EQ(setup.log_path, c.log_path);
    }
}

TEST_F(ServiceMainTest, FailedReportEndsTheServiceBeforeTheServer) {
    FakeHost fake;
    // Set before the start, so the very first report throws.
    fake.fail_reports();
    bool ran = false;
    ::testing::internal::CaptureStderr();
    // Runs on the test's own thread, as it returns without waiting for a stop. The config file
    // doesn't exist, which by itself would not keep the server from starting.
    service_main(fake, {"KorvelDB", "--config", (root_ / "conf" / "none.yaml").string()},
                 [&](net::server::Runtime&, common::config::ServerConfig, net::server::StopSignal&) {
                     ran = true;
                     return 0;
                 });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("service error: Connection refused (os error 111)\n"), std::string::npos) << err;
    EXPECT_EQ(service_exit_status(), 1);
    EXPECT_TRUE(fs::exists(root_ / "logs" / "korvel.log")) << "the log sits under the config file's root";
}

// Calls the handler with no service started here: stop and shutdown are accepted even so, and each
// code in the table beyond those two and interrogate is refused as not implemented.
TEST(ServiceControl, AnswersByControlCode) {
    const struct Case {
        std::uint32_t control;
        std::uint32_t answer;
    } cases[] = {
        {host::control::kStop, host::kNoError},
        {host::control::kShutdown, host::kNoError},
        {host::control::kInterrogate, host::kNoError},
        {host::control::kPause, host::kCallNotImplemented},
        {host::control::kContinue, host::kCallNotImplemented},
        {6, host::kCallNotImplemented},
        {0x0000000F, host::kCallNotImplemented},
        {200, host::kCallNotImplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(service_control_handler(c.control, 0, nullptr), c.answer);
    }
}

// ---- the `korvel --service` process

class ServiceProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = svc_scratch("process");
        fs::create_directories(root_ / "conf");
        // Port 0 lets the system pick a free port, so parallel runs don't collide. The data
        // directory is relative to conf and ends up as root_/data.
        std::ofstream(root_ / "conf" / "k.yaml")
            << "server:\n  host: 127.0.0.1\n  port: 0\nstorage:\n  data_dir: ../data\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // NOTIFY_SOCKET replaces one that the test runner may have inherited from systemd, so the
    // child reports to this test and not to the real manager.
    std::map<std::string, std::string> env(const fs::path& notify) const {
        return {{"NOTIFY_SOCKET", notify.string()}, {"KORVEL_BOOTSTRAP_PASSWORD", "service-secret"}};
    }
    fs::path root_;
};

TEST_F(ServiceProcessTest, ReportsReadyAndStoppingAroundSigterm) {
    // Set up before the child, which exits with an error when the socket isn't there.
    test::NotifyReceiver notify((root_ / "notify.sock").string(), std::chrono::seconds(30));
    ServiceChild child(
        root_, {"--service", "--service-name", "kvs", "--config", (root_ / "conf" / "k.yaml").string()},
        env(root_ / "notify.sock"));
    EXPECT_EQ(notify.next(), "READY=1") << child.err();
    const fs::path log = root_ / "logs" / "korvel.log";
    // Ready alone isn't enough to go on: the signal waits until the log shows the server
    // listening, so the stop meets a running server.
    ASSERT_TRUE(svc_wait_for_text(log, "korvel listening on")) << svc_read(log) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    const std::string text = svc_read(log);
    EXPECT_NE(text.find("starting Korvel service service_name=kvs"), std::string::npos) << text;
    EXPECT_NE(text.find("received service stop signal"), std::string::npos) << text;
    const std::string last = "shutdown buffers checkpointed\n";
    // Without this guard a shorter text would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(text.size(), last.size()) << text;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    EXPECT_TRUE(fs::is_directory(root_ / "data"));
}

TEST_F(ServiceProcessTest, DispatcherFailsWithoutItsNotifySocket) {
    ServiceChild child(root_, {"--service", "--config", (root_ / "conf" / "k.yaml").string()},
                       env(root_ / "missing.sock"));
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_NE(
        child.err().find("failed to start service dispatcher: No such file or directory (os error 2)\n"),
        std::string::npos)
        << child.err();
    // No data directory means the dispatcher failed before the storage was touched.
    EXPECT_FALSE(fs::exists(root_ / "data"));
}

// The console server keeps taking SIGTERM although the runtime's threads leave it to the first thread.
TEST_F(ServiceProcessTest, ConsoleServerStopsOnSigterm) {
    ServiceChild child(root_, {"--config", (root_ / "conf" / "k.yaml").string()},
                       {{"KORVEL_BOOTSTRAP_PASSWORD", "x"}});
    const SvcClock::time_point deadline = SvcClock::now() + std::chrono::seconds(30);
    // Here the log is polled on standard output. If the line never comes, the signal is sent
    // anyway after 30 seconds and the checks below show the failure.
    while (child.out().find("korvel listening on") == std::string::npos && SvcClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
    // The console log is standard output, and its last line is out before the process ends.
    const std::string out = child.out();
    const std::string last = "shutdown buffers checkpointed\n";
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    // The log must go to one stream only, not to standard error as well.
    EXPECT_EQ(child.err().find("shutdown buffers checkpointed"), std::string::npos) << child.err();
}

// A start-up failure ends the process with 1, and the error event before it still reaches standard output.
TEST_F(ServiceProcessTest, ConsoleServerWhoseStartFailsStillLogsWhy) {
    // Each case expects its failure twice: as a log event on standard output and as a plain
    // message on standard error.
    const struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        std::string config_extra;
        std::string out;
        std::string err;
    } cases[] = {
        {"engine",
         // A file where the engine's metadata directory belongs.
         [](const fs::path& root) {
             fs::create_directories(root / "data");
             std::ofstream(root / "data" / "meta") << "not a directory";
         },
         "", "ERROR korvel: failed to initialize engine error=", "korvel: failed to initialize engine: "},
        {"query log",
         [](const fs::path& root) { std::ofstream(root / "blocker") << "not a directory"; },
         "log:\n  query_file: ../blocker/query.log\n",
         "ERROR korvel: failed to initialize query log error=Not a directory (os error 20) query_file=",
         "korvel: failed to initialize query log: Not a directory (os error 20)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the data/meta file of the engine case, which would otherwise stop the next case
        // at the engine before it got to the query log.
        fs::remove_all(root_ / "data");
        c.prepare(root_);
        const fs::path config = root_ / "conf" / "failing.yaml";
        // Opening truncates the file, so settings of the previous case don't carry over, and the
        // temporary stream closes at the end of the statement, before the child reads it. From
        // conf, ../blocker/query.log means root_/blocker/query.log; blocker is a regular file,
        // hence error 20.
        std::ofstream(config) << "server:\n  host: 127.0.0.1\n  port: 0\nstorage:\n  data_dir: ../data\n"
                              << c.config_extra;
        ServiceChild child(root_, {"--config", config.string()}, {{"KORVEL_BOOTSTRAP_PASSWORD", "x"}});
        EXPECT_EQ(child.wait_exit(), 1) << child.err();
        EXPECT_NE(child.out().find(c.out), std::string::npos) << child.out();
        EXPECT_NE(child.err().find(c.err), std::string::npos) << child.err();
    }
}

}  // namespace
}  // namespace korvel::main::service
