/*
 * Follows a configuration from file and command line to the StartupMode the program starts in.
 * Most tests go through load_from_args, which reads the file, falls back to defaults with a
 * warning when that fails, applies the overrides and picks the mode. Others call
 * ServerConfig::load, resolve_config_path or apply_overrides directly to look at one stage alone.
 * Warnings are checked twice over, as stderr text and as the strings kept in the mode for the log.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/config/load.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/fault.h"
#include "platform/fs.h"

namespace korvel::common::config {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own with an empty conf inside, and removes it afterwards.
class ConfigLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run in parallel processes out
        // of each other's files.
        dir_ = fs::temp_directory_path() / ("korvel-config-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left after ending without
        // TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "conf");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The name is relative to the test directory, its parent must exist already, and an existing
    // file is replaced. The temporary stream closes at the end of its statement, so the text is on
    // file before the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    // Loads through the command line as the entry routine does, capturing what goes to stderr.
    StartupMode load(const cli::Args& args, std::string* err = nullptr) {
        ::testing::internal::CaptureStderr();
        StartupMode mode = load_from_args(args);
        std::string text = ::testing::internal::GetCapturedStderr();
        // Callers that do not care about stderr pass nothing; the output is captured all the same.
        if (err) *err = text;
        return mode;
    }

    // std::get throws when the mode is not Server, so a wrong mode fails the test. The reference
    // points into m, which must outlive it.
    static const ServerConfig& server_config(const StartupMode& m) {
        return std::get<StartupMode::Server>(m.mode).config;
    }

    fs::path dir_;
};

// A missing file is a normal start and stays silent. With no file there is no directory to resolve
// against, so data_dir remains "./data"; an existing but empty file would turn it into a path
// under its own directory.
TEST_F(ConfigLoad, MissingFileGivesDefaultsWithoutWarning) {
    cli::Args args;
    args.config = (dir_ / "conf" / "absent.yaml").string();
    std::string err;
    StartupMode mode = load(args, &err);
    EXPECT_EQ(server_config(mode), ServerConfig::defaults());
    EXPECT_EQ(server_config(mode).storage.data_dir, "./data");
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_TRUE(mode.warnings.empty());
}

TEST_F(ConfigLoad, BrokenFileGivesDefaultsAndSaysSoOnStderr) {
    cli::Args args;
    // The server section has a port but no host. One bad section rejects the whole file: neither
    // port 7000 nor the enabled TLS survives into the result.
    args.config = write("conf/config.yaml", "server:\n  port: 7000\ntls:\n  enabled: true\n");
    std::string err;
    StartupMode mode = load(args, &err);
    EXPECT_EQ(server_config(mode), ServerConfig::defaults());
    EXPECT_EQ(server_config(mode).server.port, 5151);
    std::string prefix = "Config load error: Failed to parse config file " + args.config + ": ";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_NE(err.find("missing field `host`"), std::string::npos) << err;
    EXPECT_NE(err.find(", using defaults\n"), std::string::npos) << err;
    ASSERT_EQ(mode.warnings.size(), 1u);
    EXPECT_EQ(mode.warnings[0] + "\n", err);

    // The capture begins after the load, so the one event seen comes from log_startup_warnings
    // replaying the stored warning.
    log::ScopedCapture capture;
    log_startup_warnings(mode);
    auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "korvel::common::config");
    EXPECT_EQ(events[0].message, mode.warnings[0]);
}

// Both cases count as read errors and not parse errors. In the second, byte E9 opens a three-byte
// UTF-8 sequence but a newline follows it.
TEST_F(ConfigLoad, UnreadableFilesFallBackWithTheReadError) {
    struct Case {
        std::string path;
    };
    const Case cases[] = {
        {(dir_ / "conf").string()},                                 // a directory
        {write("conf/latin1.yaml", "server:\n  host: caf\xe9\n")},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        cli::Args args;
        args.config = c.path;
        std::string err;
        StartupMode mode = load(args, &err);
        EXPECT_EQ(server_config(mode), ServerConfig::defaults());
        EXPECT_EQ(err.rfind("Config load error: Failed to read config file " + c.path + ": ", 0), 0u) << err;
    }
}

TEST_F(ConfigLoad, RelativePathsFollowTheFileDirectory) {
    std::string conf = (dir_ / "conf").string();
    struct Case {
        std::string text;
        std::string data_dir;
        std::optional<std::string> log_file;
        std::optional<std::string> query_file;
    };
    // With the file in conf, "./data" becomes conf/data and "../data" its sibling. An absolute
    // path stays, and a data_dir that is not given still has its default resolved. A log file
    // without a query_file puts korvel-query.log beside it, whereas a query_file alone leaves the
    // log file unset.
    const Case cases[] = {
        {"storage:\n  data_dir: ./data\n", conf + "/data", {}, {}},
        {"storage:\n  data_dir: ../data\n", dir_.string() + "/data", {}, {}},
        {"storage:\n  data_dir: /srv/db\n", "/srv/db", {}, {}},
        {"storage:\n  flush_threshold_rows: 10\n", conf + "/data", {}, {}},
        {"", conf + "/data", {}, {}},
        {"log:\n  file: logs/server.log\n", conf + "/data", conf + "/logs/server.log",
         conf + "/logs/korvel-query.log"},
        {"log:\n  file: logs/server.log\n  query_file: q/query.log\n", conf + "/data",
         conf + "/logs/server.log", conf + "/q/query.log"},
        {"log:\n  query_file: /var/log/q.log\n", conf + "/data", {}, "/var/log/q.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Called directly, so a file that fails to load would throw here instead of quietly giving
        // the defaults.
        ServerConfig config = ServerConfig::load(write("conf/config.yaml", c.text));
        EXPECT_EQ(config.storage.data_dir, c.data_dir);
        EXPECT_EQ(config.log.file, c.log_file);
        EXPECT_EQ(config.log.query_file, c.query_file);
    }
}

// These directories need not exist, since the expected results follow from the text of the two
// paths. Hence this is a plain TEST without the fixture.
TEST(ConfigPaths, ResolveAgainstTheConfigDirectory) {
    struct Case {
        const char* dir;
        const char* path;
        const char* resolved;
    };
    // Each ".." removes one part while there is one to remove and is kept otherwise: "cfg" with
    // "../../x" loses cfg and keeps the second "..", giving "../x". The same holds under the root,
    // where "/svc/conf" with three of them gives "/../x". Nothing left at all is written ".", and
    // an absolute path replaces the directory.
    const Case cases[] = {
        {"conf", "./data", "conf/data"},
        {"conf", "../data", "data"},
        {"conf", "data", "conf/data"},
        {"cfg", "../../x", "../x"},
        {"cfg", "logs/server.log", "cfg/logs/server.log"},
        {"cfg", "./logs/./a.log", "cfg/logs/a.log"},
        {"", "./data", "data"},
        {"", "../../x", "../../x"},
        {"a//b/", "c//d/", "a/b/c/d"},
        {"conf", "..", "."},
        {"conf", "/db", "/db"},
        {"/svc/conf", "data", "/svc/conf/data"},
        {"/svc/conf", "../data", "/svc/data"},
        {"/svc/conf", "../../../x", "/../x"},
        {"/", "x", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.path);
        EXPECT_EQ(resolve_config_path(c.dir, c.path), c.resolved);
    }
}

TEST(ConfigOverrides, CommandLineWinsOverTheFile) {
    ServerConfig file;
    // Differs from the default 5151 so that the cases can tell a port kept from the file from one
    // reset to the default.
    file.server.port = 7000;
    file.compression.enabled = true;
    struct Case {
        const char* name;
        cli::Args args;
        std::function<void(const ServerConfig&)> check;
        std::size_t warnings;
    };
    // Starts from default arguments and changes only what f sets, so the options a case does not
    // name stay unset.
    auto with = [](std::function<void(cli::Args&)> f) {
        cli::Args a;
        f(a);
        return a;
    };
    auto host_port = [](std::string host, int port) {
        // Captures by value because the returned check is run long after the parameters of
        // host_port are gone.
        return [=](const ServerConfig& c) {
            EXPECT_EQ(c.server.host, host);
            EXPECT_EQ(c.server.port, port);
        };
    };
    // An address without a colon keeps the file's port 7000. A malformed port does not: "host:abc"
    // takes the new host, falls back to 5151 and warns once. 70000 is above 65535 and counts as
    // malformed, as does a lone "+", while "+80" reads as 80. The brackets of an IPv6 host stay
    // part of it, and an empty host is passed on without a warning.
    const Case cases[] = {
        {"addr with port", with([](auto& a) { a.addr = "0.0.0.0:6000"; }), host_port("0.0.0.0", 6000), 0},
        {"addr without port", with([](auto& a) { a.addr = "localhost"; }), host_port("localhost", 7000), 0},
        {"ipv6", with([](auto& a) { a.addr = "[::1]:7000"; }), host_port("[::1]", 7000), 0},
        {"empty port", with([](auto& a) { a.addr = "host:"; }), host_port("host", 5151), 1},
        {"letters", with([](auto& a) { a.addr = "host:abc"; }), host_port("host", 5151), 1},
        {"too large", with([](auto& a) { a.addr = "host:70000"; }), host_port("host", 5151), 1},
        {"sign alone", with([](auto& a) { a.addr = "host:+"; }), host_port("host", 5151), 1},
        {"plus sign", with([](auto& a) { a.addr = "host:+80"; }), host_port("host", 80), 0},
        {"empty host", with([](auto& a) { a.addr = ":9000"; }), host_port("", 9000), 0},
        {"data dir and database", with([](auto& a) {
             a.data_dir = "data2";
             a.database = "sales";
         }),
         [](const ServerConfig& c) {
             EXPECT_EQ(c.storage.data_dir, "data2");
             EXPECT_EQ(c.storage.default_database, "sales");
         },
         0},
        {"both tls options", with([](auto& a) {
             // Certificate and key together switch TLS on. Either one alone, as in the two cases
             // after this, leaves the TLS section untouched and gives a warning.
             a.tls_cert = "c.pem";
             a.tls_key = "k.pem";
         }),
         [](const ServerConfig& c) {
             EXPECT_EQ(c.tls, (TlsConfigYaml{true, "c.pem", "k.pem"}));
         },
         0},
        {"lone cert", with([](auto& a) { a.tls_cert = "c.pem"; }),
         [](const ServerConfig& c) { EXPECT_EQ(c.tls, TlsConfigYaml{}); }, 1},
        {"lone key", with([](auto& a) { a.tls_key = "k.pem"; }),
         [](const ServerConfig& c) { EXPECT_EQ(c.tls, TlsConfigYaml{}); }, 1},
        {"no compression", with([](auto& a) { a.no_compression = true; }),
         [](const ServerConfig& c) { EXPECT_FALSE(c.compression.enabled); }, 0},
        {"nothing", cli::Args{}, [&](const ServerConfig& c) { EXPECT_EQ(c, file); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's overrides do not carry into the next.
        ServerConfig config = file;
        auto warnings = apply_overrides(c.args, config);
        c.check(config);
        EXPECT_EQ(warnings.size(), c.warnings);
    }
}

TEST_F(ConfigLoad, ModeFlagsRankClientUninstallInstallService) {
    // A broken file shows whether the configuration was read at all.
    std::string broken = write("conf/broken.yaml", "server: 5\n");
    struct Case {
        const char* name;
        std::function<void(cli::Args&)> set;
        // Index of the alternative held in StartupMode::mode: 0 for the console server, then 1
        // service, 2 install, 3 uninstall and 4 client.
        std::size_t variant;
        bool reads_config;
    };
    const Case cases[] = {
        {"client wins",
         [](auto& a) {
             // install_service is set as well, to show that the client command outranks it.
             a.command = cli::ClientArgs{};
             a.install_service = true;
         },
         4, false},
        {"uninstall", [](auto& a) { a.uninstall_service = a.install_service = a.service = true; }, 3, false},
        {"install over service", [](auto& a) { a.install_service = a.service = true; }, 2, true},
        {"service", [](auto& a) { a.service = true; }, 1, true},
        {"console server", [](auto&) {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli::Args args;
        args.config = broken;
        c.set(args);
        std::string err;
        StartupMode mode = load(args, &err);
        EXPECT_EQ(mode.mode.index(), c.variant);
        // Client and uninstall never touch the broken file, so their stderr stays empty; the other
        // modes read it and complain.
        EXPECT_EQ(!err.empty(), c.reads_config) << err;
    }
}

TEST_F(ConfigLoad, ServiceModesCarryTheUnresolvedConfigPath) {
    cli::Args args;
    // From the file this would resolve to conf/d. The override below replaces it after that step,
    // which is why "data2" stays relative.
    args.config = write("conf/config.yaml", "storage:\n  data_dir: ./d\n");
    args.service = true;
    args.service_name = "Svc";
    args.data_dir = "data2";
    StartupMode mode = load(args);
    // Refers into mode, so it must not be used once mode is assigned again below.
    const auto& service = std::get<StartupMode::Service>(mode.mode);
    EXPECT_EQ(service.config_path, args.config);
    EXPECT_EQ(service.service_name, "Svc");
    // Overrides are not resolved against the file's directory.
    EXPECT_EQ(service.config.storage.data_dir, "data2");

    args.service = false;
    args.install_service = true;
    mode = load(args);
    const auto& install = std::get<StartupMode::InstallService>(mode.mode);
    EXPECT_EQ(install.config_path, args.config);
    // Not set in args, so the command line's default name comes through.
    EXPECT_EQ(install.service_display_name, "Korvel Database");
}

TEST_F(ConfigLoad, OverrideWarningsAreKeptForTheLog) {
    cli::Args args;
    // An absent file gives no warning itself, so the two counted below both come from the
    // overrides.
    args.config = (dir_ / "absent.yaml").string();
    args.addr = "h:x";
    args.tls_key = "k.pem";
    std::string err;
    StartupMode mode = load(args, &err);
    ASSERT_EQ(mode.warnings.size(), 2u);
    // The malformed port still costs only the port: startup goes on with the default.
    EXPECT_EQ(server_config(mode).server.port, 5151);
    // No logger runs yet, so they reach stderr at once, like the configuration warning.
    EXPECT_EQ(err, mode.warnings[0] + "\n" + mode.warnings[1] + "\n");
    EXPECT_NE(err.find("malformed port 'x'"), std::string::npos) << err;
    EXPECT_NE(err.find("--tls-key was given without --tls-cert"), std::string::npos) << err;
}

// Files that could block, exhaust memory or never end are refused before a byte is parsed: one warning line
// each, and the defaults.
TEST_F(ConfigLoad, UnusableFilesAreRefusedWithOneWarning) {
    std::string fifo = (dir_ / "conf" / "fifo.yaml").string();
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // load that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string big = (dir_ / "conf" / "big.yaml").string();
    std::ofstream(big) << "server:\n  host: h\n";
    // Grows the file with zero bytes to 16777217, one byte past the limit, without writing them
    // out from here.
    fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
    struct Case {
        std::string path;
        std::string error;
    };
    // The size refusal has wording of its own, without the path and the "Failed to read" beginning
    // that the others share.
    const Case cases[] = {
        {fifo, "Failed to read config file " + fifo + ": not a regular file"},
        {"/dev/zero", "Failed to read config file /dev/zero: not a regular file"},
        {(dir_ / "conf").string(),
         "Failed to read config file " + (dir_ / "conf").string() + ": Is a directory"},
        {big, "config file is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        cli::Args args;
        args.config = c.path;
        // Set to show that overrides still apply when the file was refused: the result is the
        // defaults with this host and port.
        args.addr = "127.0.0.1:7000";
        std::string err;
        StartupMode mode = load(args, &err);
        // Comparing the whole text, and not a prefix, proves that nothing else was printed.
        EXPECT_EQ(err, "Config load error: " + c.error + ", using defaults\n");
        ASSERT_EQ(mode.warnings.size(), 1u);
        ServerConfig expected = ServerConfig::defaults();
        expected.server.host = "127.0.0.1";
        expected.server.port = 7000;
        EXPECT_EQ(server_config(mode), expected);
    }
}

// Together with the file one byte larger in the previous test, this fixes the limit as inclusive:
// 16777216 bytes pass and 16777217 do not.
TEST_F(ConfigLoad, FileOfExactlySixteenMebibytesIsRead) {
    std::string path = (dir_ / "conf" / "edge.yaml").string();
    std::string text = "server:\n  host: edge\n";
    // The padding comes after the newline that ends the host line, so it makes one long line of
    // blanks that YAML ignores and "edge" is unaffected.
    text.resize(std::size_t{16} << 20, ' ');
    text.back() = '\n';
    write("conf/edge.yaml", text);
    cli::Args args;
    args.config = path;
    std::string err;
    StartupMode mode = load(args, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(server_config(mode).server.host, "edge");
}

// The file is read through the file layer, so its faults reach the load and come back as its read error.
TEST_F(ConfigLoad, FileLayerFaultsFailTheLoadWithTheirError) {
    const std::string path = write("conf/config.yaml", "server:\n  host: h\n");
    struct Case {
        const char* name;
        platform::Fault fault;
        int code;
    };
    const Case cases[] = {
        {"open", {platform::FileOp::Open, EMFILE, "config.yaml"}, EMFILE},
        {"read", {platform::FileOp::Read, EIO, "config.yaml"}, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new injector for each case lets the count checked at the end start from zero.
        auto faults = std::make_shared<platform::FaultInjector>();
        faults->add(c.fault);
        try {
            ServerConfig::load(path, platform::FileLayer(faults));
            // Reached only when load returns normally. An exception other than LoadError is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "loaded despite the fault";
        } catch (const LoadError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to read config file " + path + ": " + DbError::io_errno(c.code).message());
        }
        // Shows that the error really came from the injected fault, and that it struck once.
        EXPECT_EQ(faults->injected(), 1u);
    }
    // The same file loads without the injector, so its contents played no part in the failures
    // above.
    EXPECT_EQ(ServerConfig::load(path).server.host, "h");
}

}  // namespace
}  // namespace korvel::common::config
