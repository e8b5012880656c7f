// The service host: unit names and text as the manager reads them back, the unit files in a scratch unit
// directory, the readiness datagrams, and the dispatcher in a child process taking SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/service_host/notify_socket.h"
#include "platform/service_host/service_host.h"
#include "platform/service_host/service_manager.h"
#include "platform/service_host/unit_file.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/notify_receiver.h"

namespace korvel::platform::service_host {
namespace {

namespace fs = std::filesystem;

// The DbError a call throws, as kind and text; none when it does not throw.
struct HostFailure {
    ErrorKind kind;
    int os_code;
    std::string message;
};

// Copies the details out before the exception is gone. Callers assert that there is a result
// before they read it, and exceptions of other types pass through.
std::optional<HostFailure> host_failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return HostFailure{e.kind(), e.os_code(), e.message()};
    }
    return std::nullopt;
}

// A file that cannot be opened gives an empty string, since the stream does not throw. Comparing
// with a text that is not empty therefore also proves that the file is there.
std::string host_read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name goes in twice, as the unit's name and as the value after --service-name. The
// configuration path stays last, because the refusal cases spoil it through arguments.back().
ServiceRegistration host_registration(std::string name = "kv1") {
    return {name,
            "Korvel Database",
            "/opt/korvel/bin/korvel",
            {"--service", "--service-name", name, "--config", "/srv/korvel/conf/k.yaml"}};
}

TEST(ServiceUnit, NamesAreUnitNameCharactersOnly) {
    // The name becomes a file name in the unit directory, so a slash or a relative path must not
    // get through. The length limit lies between 248, accepted, and 249, refused. Bytes outside
    // ASCII are refused as well.
    const struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"KorvelDB", true},
        {"kv-1_a.b:c", true},
        {std::string(248, 'k'), true},
        {std::string(249, 'k'), false},
        {"", false},
        {"a/b", false},
        {"../etc", false},
        {"a b", false},
        {"kv@1", false},  // a template instance, not a unit of its own
        {"kv\n1", false},
        {"kv\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_service_name(c.name), c.valid);
    }
}

TEST(ServiceUnit, ExecWordsComeBackUnchanged) {
    // systemd expands % specifiers and $ variables in a command line and reads backslash escapes
    // inside quotes, so % and $ are doubled and quotes and backslashes get a backslash. "100%h"
    // becomes "100%%h". Without its escape the last backslash of the path in the sixth row would
    // swallow the closing quote. A bare ";" would separate two commands, and an empty word would
    // vanish without its quotes.
    const struct Case {
        std::string word;
        std::string quoted;
    } cases[] = {
        {"--config", R"("--config")"},
        {"/srv/my dir/k.yaml", R"("/srv/my dir/k.yaml")"},
        {"100%h", R"("100%%h")"},
        {"$HOME/${X}", R"("$$HOME/$${X}")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\x\)", R"("C:\\x\\")"},
        {";", R"(";")"},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(quote_exec_word(c.word), c.quoted);
    }
}

// With Type=notify systemd counts the service as started only after it has sent READY=1, which is
// why the dispatcher needs a working notify socket.
TEST(ServiceUnit, RendersNotifyUnitWithQuotedCommandLine) {
    ServiceRegistration reg = host_registration();
    // A trailing backslash is the hard case: in a unit file it would join the next line to this
    // one.
    reg.display_name = R"(Korvel 100% \)";
    // The description is not quoted, but its % and backslash are doubled. The four backslashes in
    // the C++ literal are two in the file.
    EXPECT_EQ(render_unit(reg),
              "[Unit]\n"
              "Description=Korvel 100%% \\\\\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/korvel/bin/korvel\" \"--service\" \"--service-name\" \"kv1\" \"--config\" "
              "\"/srv/korvel/conf/k.yaml\"\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
}

// These texts are refused rather than escaped. A line feed would end the line, and what follows,
// such as ExecStartPre=, would be read as a setting of its own.
TEST(ServiceUnit, RefusesTextsThatWouldChangeTheUnit) {
    const struct Case {
        const char* what;
        // Spoils one field of a registration that is otherwise valid, so the refusal can come only
        // from that field. quote_exec_word can double a $, yet an executable path containing one
        // is refused.
        std::function<void(ServiceRegistration&)> change;
        std::string message;
    } cases[] = {
        {"name", [](ServiceRegistration& r) { r.name = "kv1\nExecStartPre=/bin/x"; }, "invalid service name"},
        {"display line feed", [](ServiceRegistration& r) { r.display_name = "K\nExecStartPre=/bin/x"; },
         "invalid display name"},
        {"display carriage return", [](ServiceRegistration& r) { r.display_name = "K\r"; },
         "invalid display name"},
        {"display tab", [](ServiceRegistration& r) { r.display_name = "K\tDB"; }, "invalid display name"},
        {"argument line feed", [](ServiceRegistration& r) { r.arguments.back() = "/srv/k\n.yaml"; },
         "invalid path"},
        {"argument DEL", [](ServiceRegistration& r) { r.arguments.back() = "/srv/k\x7f.yaml"; },
         "invalid path"},
        {"relative executable", [](ServiceRegistration& r) { r.executable = "bin/korvel"; }, "invalid path"},
        {"executable with $", [](ServiceRegistration& r) { r.executable = "/opt/$x/korvel"; },
         "invalid path"},
        {"executable line feed", [](ServiceRegistration& r) { r.executable = "/opt/k\n/korvel"; },
         "invalid path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registration for each case, so the changes do not add up.
        ServiceRegistration reg = host_registration();
        c.change(reg);
        const std::optional<HostFailure> failure = host_failure_of([&] { (void)render_unit(reg); });
        ASSERT_TRUE(failure);
        // Config rather than Io: the registration is wrong and no file operation has failed.
        EXPECT_EQ(failure->kind, ErrorKind::Config);
        EXPECT_EQ(failure->message, c.message);
    }
}

// The unit directory is one level below root_, which leaves room beside it for sockets and for
// files that the manager must not touch.
class ServiceUnitDir : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("korvel-units-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "units");
    }
    void TearDown() override {
        // With an error code the clean-up does not throw, so a directory that cannot be removed
        // does not fail a test that has passed.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path units() const { return root_ / "units"; }
    fs::path unit(const std::string& name = "kv1") const { return units() / (name + ".service"); }
    // The link that makes systemd start the unit at boot. Its directory belongs to the target
    // named by WantedBy= in the rendered unit.
    fs::path wants(const std::string& name = "kv1") const {
        return units() / "multi-user.target.wants" / (name + ".service");
    }

    fs::path root_;
};

TEST_F(ServiceUnitDir, CreateWritesUnitAndBootLinkWhateverTheUmask) {
    const ServiceManager manager = ServiceManager::connect_to(units());
    // Under this mask a file created with mode 0644 would end up as 0600, so the mode has to be
    // set explicitly. The mask belongs to the whole process and is put back right after the call.
    const mode_t old_mask = ::umask(077);
    manager.create_service(host_registration());
    ::umask(old_mask);

    EXPECT_EQ(host_read_text(unit()), render_unit(host_registration()));
    struct stat st {};
    ASSERT_EQ(::stat(unit().c_str(), &st), 0);
    // Masks out the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Asserted first because read_symlink throws on anything that is not a link.
    ASSERT_TRUE(fs::is_symlink(wants()));
    EXPECT_EQ(fs::read_symlink(wants()), unit());
    EXPECT_NO_THROW(manager.open_service("kv1"));
}

TEST_F(ServiceUnitDir, SecondCreateFailsAndKeepsTheFirst) {
    const ServiceManager manager = ServiceManager::connect_to(units());
    manager.create_service(host_registration());
    ServiceRegistration other = host_registration();
    // Changes the rendered text, so an overwritten unit would show in the comparison below.
    other.display_name = "Other";
    const std::optional<HostFailure> failure = host_failure_of([&] { manager.create_service(other); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->os_code, EEXIST);
    EXPECT_EQ(host_read_text(unit()), render_unit(host_registration()));
    // The failed call may undo only what it made itself, and this link belongs to the first
    // service.
    EXPECT_TRUE(fs::is_symlink(wants()));
}

TEST_F(ServiceUnitDir, FailedLinkLeavesNoUnitBehind) {
    fs::create_directories(wants().parent_path());
    // A plain file takes the link's name, so the link cannot be made. create_service must then
    // fail as a whole, leaving neither a unit without its boot link nor damage to the file that
    // was in the way.
    std::ofstream(wants()) << "someone else's";
    const ServiceManager manager = ServiceManager::connect_to(units());
    const std::optional<HostFailure> failure =
        host_failure_of([&] { manager.create_service(host_registration()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->os_code, EEXIST);
    EXPECT_FALSE(fs::exists(unit()));
    EXPECT_EQ(host_read_text(wants()), "someone else's");
}

TEST_F(ServiceUnitDir, DeleteRemovesBothAndThenTheServiceIsGone) {
    const ServiceManager manager = ServiceManager::connect_to(units());
    manager.create_service(host_registration());
    // Throws when the service is missing, so returning is the check.
    manager.open_service("kv1");
    manager.stop_service("kv1");  // not the system directory: nothing to tell
    manager.delete_service("kv1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(unit())));
    // symlink_status does not follow the link. With the unit gone, fs::exists on the bare path
    // would report a leftover link as absent, because its target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wants())));
    const std::optional<HostFailure> failure = host_failure_of([&] { manager.open_service("kv1"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->os_code, ENOENT);
    // A unit whose boot link an administrator already removed still goes.
    manager.create_service(host_registration());
    fs::remove(wants());
    manager.delete_service("kv1");
    EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServiceUnitDir, NamesThatLeaveTheDirectoryAreRefused) {
    // The file that "../victim" would reach from the unit directory once ".service" is added.
    // Because it exists, a name that slipped through would open or delete it instead of failing
    // with ENOENT.
    std::ofstream(root_ / "victim.service") << "keep";
    const ServiceManager manager = ServiceManager::connect_to(units());
    for (const auto& step : {std::function<void()>([&] { manager.open_service("../victim"); }),
                             std::function<void()>([&] { manager.delete_service("../victim"); })}) {
        const std::optional<HostFailure> failure = host_failure_of(step);
        ASSERT_TRUE(failure);
        // The refusal concerns the name itself, before any look at the file system.
        EXPECT_EQ(failure->message, "invalid service name");
    }
    EXPECT_TRUE(fs::exists(root_ / "victim.service"));
}

TEST_F(ServiceUnitDir, UnitDirMustBeADirectory) {
    std::ofstream(root_ / "plain") << "x";
    const struct Case {
        fs::path dir;
        int code;
    } cases[] = {{root_ / "missing", ENOENT}, {root_ / "plain", ENOTDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.string());
        // connect_to checks the directory straight away, so a wrong path is reported before any
        // service is created in it.
        const std::optional<HostFailure> failure =
            host_failure_of([&] { (void)ServiceManager::connect_to(c.dir); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->os_code, c.code);
    }
}

TEST_F(ServiceUnitDir, EnvironmentNamesTheUnitDir) {
    ::setenv("KORVEL_SERVICE_UNIT_DIR", (units().string() + "/").c_str(), 1);
    // The directory is taken from the variable here and kept in the manager, so the variable can
    // be removed at once and does not reach later tests in this process.
    const ServiceManager manager = ServiceManager::connect();
    ::unsetenv("KORVEL_SERVICE_UNIT_DIR");
    // The variable ended in a slash. fs::path treats "units/" and "units" as different, so
    // equality shows that the slash was dropped.
    EXPECT_EQ(manager.unit_dir(), units());
}

TEST_F(ServiceUnitDir, NotifyReachesPathAndAbstractSockets) {
    // A leading "@" stands for the zero byte that starts a Linux abstract socket address. Such a
    // name has no file in the scratch directory, so the process id keeps parallel runs apart.
    for (const std::string& address :
         {(root_ / "notify.sock").string(), "@korvel-notify-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(address);
        // Has to be bound before check(), which fails when nothing is at the address.
        test::NotifyReceiver receiver(address, std::chrono::seconds(10));
        const NotifySocket socket(address);
        // Sends no text of its own: the first message the receiver returns is READY=1.
        socket.check();
        socket.send("READY=1");
        socket.send("STOPPING=1");
        EXPECT_EQ(receiver.next(), "READY=1");
        EXPECT_EQ(receiver.next(), "STOPPING=1");
    }
}

TEST_F(ServiceUnitDir, NotifyAddressesThatCannotBeReached) {
    // A missing path gives the system's own ENOENT. An address that starts with neither "/" nor
    // "@" is refused as an unsupported family. The last path is 121 bytes long, more than the 108
    // that a Unix socket address holds on Linux.
    const struct Case {
        std::string address;
        int code;
    } cases[] = {
        {(root_ / "missing.sock").string(), ENOENT},
        {"vsock:2:1234", EAFNOSUPPORT},
        {"relative.sock", EAFNOSUPPORT},
        {"/" + std::string(120, 'x'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Construction is inside the call as well, so it does not matter which of the two steps
        // throws.
        const std::optional<HostFailure> failure = host_failure_of([&] { NotifySocket(c.address).check(); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->os_code, c.code);
    }
}

TEST_F(ServiceUnitDir, DispatcherDoesNotStartWithoutItsNotifySocket) {
    ::setenv("NOTIFY_SOCKET", (root_ / "missing.sock").c_str(), 1);
    bool ran = false;
    // The socket is checked before the entry is called. Otherwise the service could do its work
    // while the manager waited for a readiness message that cannot arrive.
    const std::optional<HostFailure> failure = host_failure_of(
        [&] { run_dispatcher("kv1", [&](ServiceHost&, const std::vector<std::string>&) { ran = true; }); });
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->os_code, ENOENT);
    EXPECT_FALSE(ran);
}

// The child's exit codes: what its entry saw.
constexpr int kChildStoppedTwice = 0;
// The parent sees only an exit status, so each expectation that can fail in the child has its own
// code.
constexpr int kChildBadArguments = 10;
constexpr int kChildEarlyStopLost = 11;
constexpr int kChildNoSecondStop = 12;

// args: the notify socket's address, the ready pipe's write end, the go pipe's read end.
KORVEL_TEST_CHILD(dispatcher_stopped_by_sigterm) {
    ::setenv("NOTIFY_SOCKET", args.at(0).c_str(), 1);
    // The pipe ends arrive as plain numbers, which works because descriptors from pipe() stay open
    // in a child.
    const int ready = std::stoi(args.at(1));
    const int go = std::stoi(args.at(2));
    // Atomic because the handler can run on the dispatcher's side while the entry polls the count.
    std::atomic<int> stops{0};
    int code = kChildStoppedTwice;
    // The entry writes these locals by reference, so run_dispatcher must not return before the
    // entry has finished.
    run_dispatcher("kv1", [&](ServiceHost& host, const std::vector<std::string>& service_args) {
        if (service_args != std::vector<std::string>{"kv1"}) code = kChildBadArguments;
        host.report_status({ServiceState::StartPending, 0, 1, 30000});
        (void)::write(ready, "r", 1);  // the signals are blocked now
        char byte = 0;
        (void)::read(go, &byte, 1);  // the parent has sent the first SIGTERM
        // Until the dispatcher's sigwait has taken it.
        for (;;) {
            sigset_t pending;
            // A blocked signal stays pending until sigwait takes it. Once it is no longer pending,
            // the dispatcher has received the stop although no handler is registered yet.
            sigpending(&pending);
            if (!sigismember(&pending, SIGTERM)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taking the signal and noting the stop are separate steps, so this gives the dispatcher
        // time for the second before the handler appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The stop held back so far must be delivered during this call: the count is compared with
        // 1 right after it returns.
        host.register_control_handler("kv1", [&](std::uint32_t control, std::uint32_t, const void*) {
            if (control == control::kStop) ++stops;
            return kNoError;
        });
        if (stops.load() != 1) code = kChildEarlyStopLost;
        // Must come after the check above. This report leads to READY=1, on which the parent sends
        // the second SIGTERM, and an earlier report could let the count reach 2 before it was
        // compared with 1.
        host.report_status({ServiceState::Running, kAcceptStop | kAcceptShutdown, 0, 0});
        // Bounds the wait, so a lost second stop ends in an exit code instead of a child that
        // never finishes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stops.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Does not overwrite the code of an earlier failure.
        if (code == kChildStoppedTwice && stops.load() != 2) code = kChildNoSecondStop;
        // Leads to the STOPPING=1 that the parent waits for.
        host.report_status({ServiceState::StopPending, 0, 1, 30000});
    });
    return code;
}

// The dispatcher in a child: the entry reports running, a SIGTERM sent before its handler exists reaches
// the handler at registration, and a second SIGTERM reaches it from the signal loop.
TEST_F(ServiceUnitDir, DispatcherTurnsSigtermIntoStopControls) {
    const std::string address = (root_ / "notify.sock").string();
    // Bound before the child starts, since the dispatcher refuses to run when its socket is
    // missing.
    test::NotifyReceiver receiver(address, std::chrono::seconds(10));
    // ready carries one byte from the child to the parent, go carries one byte back.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = korvel::test::spawn_child("dispatcher_stopped_by_sigterm",
                                                {address, std::to_string(ready[1]), std::to_string(go[0])});
    ASSERT_GT(pid, 0);
    char byte = 0;
    // Waits until the child has its signals blocked. A SIGTERM sent earlier would kill it by the
    // default action.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(pid, SIGTERM);
    // Sent only after the signal, so when the child reads this byte the SIGTERM is either pending
    // or already taken.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // By now the handler is registered and the child reports running, so the next SIGTERM takes
    // the route through the signal loop.
    EXPECT_EQ(receiver.next(), "READY=1");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(receiver.next(), "STOPPING=1");
    int status = 0;
    ASSERT_EQ(korvel::test::bounded_waitpid(pid, &status), pid);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    // A child ended by SIGTERM itself would mean that the signal was not blocked, and the message
    // then gives its number.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kChildStoppedTwice);
}

}  // namespace
}  // namespace korvel::platform::service_host
