/*
 * Checks how a list of command-line words becomes a ParseOutcome. The outcome either holds parsed
 * arguments or leaves them empty and gives an exit code, with answers such as help in out and
 * complaints in err. The tests go from those early exits to the defaults, then to a full set of
 * top-level options and to the client sub-command, which has options of its own.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/cli.h"

namespace korvel::common::cli {
namespace {

// The program name goes in front because parse takes the whole argument vector, in which the first
// word is not an option.
ParseOutcome run(std::vector<std::string> words) {
    words.insert(words.begin(), "korvel");
    return parse(words);
}

TEST(ConfigCli, VersionPrintsAndExitsWithoutReadingTheConfiguration) {
    // A directory as --config would fail to load; the version answer comes first.
    ParseOutcome o = run({"--config", "/", "--version"});
    // Empty args tell the caller to stop with exit_code instead of starting anything.
    EXPECT_FALSE(o.args);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "korvel 0.2.7\n");
}

TEST(ConfigCli, HelpListsTheOptionsAndSucceeds) {
    ParseOutcome o = run({"--help"});
    EXPECT_FALSE(o.args);
    EXPECT_EQ(o.exit_code, 0);
    for (const char* text : {"A columnar database server", "--config", "CONFIG", "conf/config.yaml",
                             "--service-display-name", "SERVICE_DISPLAY_NAME", "client"}) {
        EXPECT_NE(o.out.find(text), std::string::npos) << text;
    }
}

// The cases are an unknown option, an option without its value, a stray word, a short name that
// does not exist, and the first two again behind client.
TEST(ConfigCli, MalformedCommandLinesFailWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--addr"}, {"extra"}, {"-c", "x"}, {"client", "--nope"}, {"client", "-H"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[0]);
        ParseOutcome o = run(words);
        EXPECT_FALSE(o.args);
        EXPECT_NE(o.exit_code, 0);
        // Matches both "Usage" and "usage".
        EXPECT_NE(o.err.find("sage"), std::string::npos) << o.err;
    }
}

TEST(ConfigCli, NoOptionsGiveTheDefaults) {
    ParseOutcome o = run({});
    ASSERT_TRUE(o.args);
    // Comparing with Args{} shows that nothing else was set, but both sides would move together if
    // a default changed. The literals below pin the values themselves.
    EXPECT_EQ(*o.args, Args{});
    EXPECT_EQ(o.args->config, "conf/config.yaml");
    EXPECT_EQ(o.args->service_name, "KorvelDB");
    EXPECT_EQ(o.args->service_display_name, "Korvel Database");
}

TEST(ConfigCli, EveryTopLevelOptionIsRead) {
    ParseOutcome o = run({"--config",
                          "c.yaml",
                          "--addr",
                          "h:1",
                          "--data-dir",
                          "d",
                          "--database",
                          "db",
                          "--tls-cert",
                          "c.pem",
                          "--tls-key",
                          "k.pem",
                          "--no-compression",
                          "--service",
                          "--install-service",
                          "--uninstall-service",
                          "--service-name",
                          "S",
                          "--service-display-name",
                          "Display"});
    ASSERT_TRUE(o.args) << o.err;
    // The three service flags are accepted side by side here; which of them wins is settled later,
    // when the startup mode is chosen.
    Args expected;
    expected.config = "c.yaml";
    expected.addr = "h:1";
    expected.data_dir = "d";
    expected.database = "db";
    expected.tls_cert = "c.pem";
    expected.tls_key = "k.pem";
    expected.no_compression = expected.service = expected.install_service = expected.uninstall_service = true;
    expected.service_name = "S";
    expected.service_display_name = "Display";
    EXPECT_EQ(*o.args, expected);
}

TEST(ConfigCli, ClientSubCommandWithDefaultsAndShortNames) {
    ParseOutcome o = run({"client"});
    ASSERT_TRUE(o.args && o.args->command);
    EXPECT_EQ(*o.args->command, ClientArgs{});
    EXPECT_EQ(o.args->command->host, "127.0.0.1:5151");
    EXPECT_EQ(o.args->command->user, "root");
    EXPECT_EQ(o.args->command->database, "main");
    EXPECT_FALSE(o.args->command->password);

    // The same option name belongs to two levels: --database before client sets the server's
    // "top", while -d after it sets the client's "sales".
    o = run({"--database", "top", "client", "-H", "db:1", "-u", "ann", "-p", "pw", "-d", "sales", "-q",
             "SELECT 1"});
    ASSERT_TRUE(o.args && o.args->command) << o.err;
    EXPECT_EQ(*o.args->command, (ClientArgs{"db:1", "ann", "pw", "sales", "SELECT 1"}));
    EXPECT_EQ(o.args->database, "top");

    // An empty --password is a password that is present and empty, unlike the absent one in the
    // first part of this test.
    o = run({"client", "--host", "h:2", "--user", "u", "--password", "", "--database", "d", "--query", "q"});
    ASSERT_TRUE(o.args && o.args->command) << o.err;
    EXPECT_EQ(*o.args->command, (ClientArgs{"h:2", "u", "", "d", "q"}));
}

}  // namespace
}  // namespace korvel::common::cli
