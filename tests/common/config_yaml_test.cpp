/*
 * Checks how YAML text becomes a ServerConfig and which error comes out when it cannot. Tests hand
 * short documents to parse_server_config, or to read_error, which makes the same call and turns a
 * ReadError into its text. Two table tests carry the bulk of the rules: one pairs a document with
 * a check on the resulting config, the other with a part of the expected message. The remaining
 * tests pin the defaults, the exact form of an error, the secrecy of the password and the nesting
 * limit. No state is shared, so the tests can run in any order.
 */
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/config/server_config.h"
#include "common/config/yaml_reader.h"

namespace korvel::common::config {
namespace {

// An empty result means that the document was read without error. Exceptions other than ReadError
// are not caught here, so they reach the test and fail it.
std::string read_error(const std::string& text) {
    try {
        parse_server_config(text);
    } catch (const yaml::ReadError& e) {
        return e.what();
    }
    return "";
}

// A host is required once the `server` key is present, so this is about the smallest server
// section that reads. Comparing the whole struct catches a change to any compared field, not just
// to the port.
TEST(ConfigYaml, ServerHostAloneKeepsEveryOtherDefault) {
    ServerConfig c = parse_server_config("server:\n  host: 127.0.0.1\n");
    ServerConfig expected;
    expected.server.host = "127.0.0.1";
    EXPECT_EQ(c, expected);
    EXPECT_EQ(c.server.port, 5151);
    EXPECT_EQ(c.server.listen_addr(), "127.0.0.1:5151");
    EXPECT_EQ(ServerConfig::defaults().server.listen_addr(), "0.0.0.0:5151");
}

TEST(ConfigYaml, DocumentsWithoutSectionsGiveTheDefaults) {
    // The last document shows that unknown keys are passed over and that key names are
    // case-sensitive: neither `servr` nor `Port` reaches a setting. Leaving the server section out
    // is fine, whereas an empty `server:` is refused for its missing host.
    for (const char* text : {"", "# nothing but a comment\n", "---\n", "{}\n", "servr: 1\nPort: [1, 2]\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_server_config(text), ServerConfig::defaults());
    }
}

TEST(ConfigYaml, DefaultsMatchTheDocumentedValues) {
    ServerConfig c;
    EXPECT_EQ(c.server.host, "0.0.0.0");
    EXPECT_GE(c.server.max_concurrent_requests, 4u);
    EXPECT_LE(c.server.max_concurrent_requests, 8u);
    EXPECT_EQ(c.server.statement_timeout_secs, 0u);
    EXPECT_FALSE(c.tls.enabled);
    EXPECT_TRUE(c.compression.enabled);
    EXPECT_EQ(c.compression.bulk_zstd_level, 3);
    EXPECT_EQ(c.storage.data_dir, "./data");
    EXPECT_EQ(c.storage.default_database, "main");
    EXPECT_FALSE(c.storage.tail_async_fsync);
    EXPECT_FALSE(c.storage.tail_archive);
    EXPECT_EQ(c.log.level, "info");
    EXPECT_FALSE(c.log.file);
    EXPECT_EQ(c.replication.role, "none");
    EXPECT_EQ(c.buffer.execution_threads, processor_count());
    // The default follows the processor count up to 16: 8 processors give 8 permits, 32 give 16.
    // The expectation is computed at run time so that the test holds on machines of different
    // sizes.
    EXPECT_EQ(c.buffer.global_io_permits, std::min<std::uint64_t>(processor_count(), 16));
}

// Documents that read, with the field that shows the rule.
TEST(ConfigYaml, ValuesReadByTheCoreSchema) {
    struct Case {
        const char* text;
        // Each check is a generic lambda, and storing it under this signature fixes its parameter
        // to a const ServerConfig.
        std::function<void(const ServerConfig&)> check;
    };
    const Case cases[] = {
        {"server:\n  host: h\n  port: 65535\n", [](auto& c) { EXPECT_EQ(c.server.port, 65535); }},
        {"server:\n  host: h\n  port: 0x1F90\n", [](auto& c) { EXPECT_EQ(c.server.port, 8080); }},
        {"server:\n  host: h\n  port: 0o17\n", [](auto& c) { EXPECT_EQ(c.server.port, 15); }},
        {"server:\n  host: h\n  port: +80\n", [](auto& c) { EXPECT_EQ(c.server.port, 80); }},
        {"server:\n  host: 8080\n", [](auto& c) { EXPECT_EQ(c.server.host, "8080"); }},
        {"server:\n  host: true\n", [](auto& c) { EXPECT_EQ(c.server.host, "true"); }},
        {"server:\n  host: ~\n", [](auto& c) { EXPECT_EQ(c.server.host, "~"); }},
        {"server:\n  host: h\n  Port: 9\n  comment: {a: [1, {b: 2}]}\n",
         [](auto& c) { EXPECT_EQ(c.server.port, 5151); }},
        {"server:\n  \"port\": 7\n  host: h\n", [](auto& c) { EXPECT_EQ(c.server.port, 7); }},
        {"tls:\n  enabled: True\n  cert_path: c.pem\n  key_path: k.pem\n",
         [](auto& c) {
             EXPECT_EQ(c.tls, (TlsConfigYaml{true, "c.pem", "k.pem"}));
         }},
        {"log:\n", [](auto& c) { EXPECT_EQ(c.log, LogSettings{}); }},
        {"log: {}\n", [](auto& c) { EXPECT_EQ(c.log, LogSettings{}); }},
        {"log:\n  file: ~\n  query_file: null\n", [](auto& c) { EXPECT_EQ(c.log, LogSettings{}); }},
        {"log:\n  file: ''\n", [](auto& c) { EXPECT_EQ(c.log.file, std::optional<std::string>("")); }},
        {"compression:\n  enabled: FALSE\n  bulk_zstd_level: -5\n",
         [](auto& c) {
             // `FALSE` counts as a boolean, like `True` in the tls case, while the error table
             // shows `yes`, `on` and `1` being refused.
             EXPECT_EQ(c.compression, (CompressionSettings{false, -5}));
         }},
        {"compression:\n  enabled: true\n  bulk_zstd_level: -2147483648\n",
         [](auto& c) { EXPECT_EQ(c.compression.bulk_zstd_level, -2147483647 - 1); }},
        {"storage:\n", [](auto& c) { EXPECT_EQ(c.storage, StorageSettings{}); }},
        {"storage:\n  data_dir: /srv/db\n",
         [](auto& c) {
             StorageSettings s;
             // Starting from a default StorageSettings and changing one field shows that the other
             // settings keep their defaults when the section is given in part.
             s.data_dir = "/srv/db";
             EXPECT_EQ(c.storage, s);
         }},
        {"storage:\n  delete_bitmap_cleanup_interval_secs: ~\n",
         [](auto& c) { EXPECT_FALSE(c.storage.delete_bitmap_cleanup_interval_secs); }},
        {"storage:\n  delete_bitmap_cleanup_interval_secs: 30\n",
         [](auto& c) { EXPECT_EQ(c.storage.delete_bitmap_cleanup_interval_secs, 30u); }},
        {"storage:\n  flush_threshold_rows: 4294967295\n  max_segment_size_mb: 0\n",
         [](auto& c) {
             // 4294967295 is the largest value a u32 holds. The error table has the next one,
             // 4294967296, which is refused.
             EXPECT_EQ(c.storage.flush_threshold_rows, 4294967295u);
             EXPECT_EQ(c.storage.max_segment_size_mb, 0u);
         }},
        {"storage:\n  fragmentation_max_overhead_ratio: 3\n  batch_size: 1\n",
         [](auto& c) {
             // An integer is accepted where a floating-point value is expected, so `3` reads as
             // 3.0. The `batch_size` key belongs to `buffer`; under `storage` it is an unknown key
             // and leaves the buffer default of 4096 alone.
             EXPECT_EQ(c.storage.fragmentation_max_overhead_ratio, 3.0);
             EXPECT_EQ(c.buffer.batch_size, 4096u);
         }},
        {"performance:\n  ewma_alpha: .NaN\n  elapsed_regression_ratio: -.Inf\n  spill_regression_ratio: 1.\n"
         "  row_error_regression_min: .5e1\n",
         [](auto& c) {
             // NaN compares unequal even to itself, so this field needs isnan where the others can
             // use EXPECT_EQ.
             EXPECT_TRUE(std::isnan(c.performance.ewma_alpha));
             EXPECT_EQ(c.performance.elapsed_regression_ratio, -INFINITY);
             EXPECT_EQ(c.performance.spill_regression_ratio, 1.0);
             EXPECT_EQ(c.performance.row_error_regression_min, 5.0);
         }},
        {"performance:\n  version_label: null\n  environment: ~\n",
         [](auto& c) {
             // `null` leaves the label unset, while `~` in `environment` stays as literal text,
             // just as it does for `server.host`.
             EXPECT_FALSE(c.performance.version_label);
             EXPECT_EQ(c.performance.environment, "~");
         }},
        {"buffer:\n  execution_threads: 0\n  bogus: 1\n",
         [](auto& c) {
             BufferSettings b;
             // A zero is stored as written and is not replaced by the processor count, which is
             // the default when the key is absent.
             b.execution_threads = 0;
             EXPECT_EQ(c.buffer, b);
         }},
        {"pubsub:\n", [](auto& c) { EXPECT_EQ(c.pubsub, PubSubSettings{}); }},
        {"replication:\n", [](auto& c) { EXPECT_EQ(c.replication.role, ""); }},
        {"replication:\n  user: u\n", [](auto& c) { EXPECT_EQ(c.replication.role, ""); }},
        {"replication:\n  role: Standby\n  ring_capacity: 5\n",
         [](auto& c) {
             // The role keeps its spelling, capital letter included. Once the section is present,
             // absent strings come out empty, so a role left out reads as "" and not as the
             // default "none".
             EXPECT_EQ(c.replication, (ReplicationSettings{"Standby", "", "", "", 5}));
         }},
        {"base: &b\n  host: a\n  port: 7\nserver: *b\n",
         [](auto& c) {
             EXPECT_EQ(c.server.host, "a");
             EXPECT_EQ(c.server.port, 7);
         }},
        {"h: &h 10.0.0.1\nserver:\n  host: *h\n", [](auto& c) { EXPECT_EQ(c.server.host, "10.0.0.1"); }},
        // Nested values before and between the keys are stepped over whole.
        {"server:\n  skip: {a: [1, {b: [2, []]}], c: {}}\n  host: h\n  more: [[x], {y: z}]\n  port: 9\n",
         [](auto& c) {
             // The host is found after one nested value and the port after another. If skipping
             // stopped a level too early or too late, one of the two keys would be lost or
             // misread.
             EXPECT_EQ(c.server.host, "h");
             EXPECT_EQ(c.server.port, 9);
         }},
        {"base: &b {host: a, port: 7, extra: [1, 2]}\nserver: *b\nagain: *b\nlog: {level: debug}\n",
         [](auto& c) {
             // The anchor is used twice, once for a known section and once under an unknown key.
             // Reading the log level afterwards shows that skipping an alias resumes at the right
             // place in the outer mapping.
             EXPECT_EQ(c.server.port, 7);
             EXPECT_EQ(c.log.level, "debug");
         }},
        {"k: &k host\nserver:\n  *k : h2\n", [](auto& c) { EXPECT_EQ(c.server.host, "h2"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServerConfig config;
        // The text is parsed a second time only when the assertion fails, to put the reader's
        // message into the test output.
        ASSERT_NO_THROW(config = parse_server_config(c.text)) << read_error(c.text);
        c.check(config);
    }
}

TEST(ConfigYaml, MalformedDocumentsFailWithTheirMessage) {
    struct Case {
        const char* text;
        const char* message;  // a part of the error text
    };
    // For integers, the wording depends on how the value misses: 65536 for a u16 is an `invalid
    // value`, being too large, whereas -1 is an `invalid type`. 18446744073709551616, which is 2
    // to the 64th and fits no 64-bit integer, is also reported as an `invalid type`.
    const Case cases[] = {
        {"server:\n", "missing field `host`"},
        {"server:\n  port: 7000\n", "missing field `host`"},
        {"tls:\n  enabled: false\n", "missing field `cert_path`"},
        {"tls:\n  enabled: false\n  cert_path: c\n", "missing field `key_path`"},
        {"tls:\n", "missing field `enabled`"},
        {"compression:\n  bulk_zstd_level: 9\n", "missing field `enabled`"},
        {"server:\n  host: h\n  port: 65536\n", "invalid value: integer `65536`, expected u16"},
        {"server:\n  host: h\n  port: -1\n", "invalid type: integer `-1`, expected u16"},
        {"server:\n  host: h\n  port: \"5151\"\n", "invalid type: string \"5151\", expected u16"},
        {"server:\n  host: h\n  port: 5151.0\n", "invalid type: floating point `5151.0`, expected u16"},
        {"server:\n  host: h\n  port: 1\n  port: 2\n", "duplicate field `port`"},
        {"server:\n  host: h\nserver:\n  host: i\n", "duplicate field `server`"},
        {"server: ~\n", "invalid type: unit value, expected struct ServerSettings"},
        {"server: 5\n", "invalid type: integer `5`, expected struct ServerSettings"},
        {"server: [a]\n", "invalid type: sequence, expected struct ServerSettings"},
        {"server: \"\"\n", "invalid type: string \"\", expected struct ServerSettings"},
        {"- a\n", "invalid type: sequence, expected struct ServerConfig"},
        {"~\n", "invalid type: unit value, expected struct ServerConfig"},
        {"storage: null\n", "expected struct StorageSettings"},
        {"pubsub: [1]\n", "expected struct PubSubSettings"},
        {"? [a]\n: 1\n", "expected field identifier"},
        {"tls:\n  enabled: yes\n  cert_path: c\n  key_path: k\n",
         "invalid type: string \"yes\", expected a boolean"},
        {"tls:\n  enabled: 1\n  cert_path: c\n  key_path: k\n", "expected a boolean"},
        {"storage:\n  flush_threshold_rows: 4294967296\n",
         "invalid value: integer `4294967296`, expected u32"},
        {"storage:\n  max_segment_size_mb: -1\n", "invalid type: integer `-1`, expected u32"},
        {"storage:\n  tail_archive: on\n", "expected a boolean"},
        {"storage:\n  fragmentation_max_overhead_ratio: 1e400\n", "expected f64"},
        {"storage:\n  fragmentation_max_overhead_ratio: fast\n", "expected f64"},
        {"compression:\n  enabled: true\n  bulk_zstd_level: 2147483648\n", "invalid value"},
        {"pubsub:\n  event_channel_capacity: -1\n", "invalid type"},
        {"buffer:\n  batch_size: 18446744073709551616\n", "invalid type"},
        {"server:\n  host: [a]\n", "invalid type: sequence, expected a string"},
        {"server: *missing\n", "unknown anchor"},
        {"a: 1\n---\nb: 2\n", "single YAML document"},
        {"server: [\n", "line"},
        {"server:\n  host: a\n   port: 1\n", "line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A document that is wrongly accepted fails here too, because read_error then returns an
        // empty string, in which none of the expected parts can be found.
        EXPECT_NE(read_error(c.text).find(c.message), std::string::npos) << read_error(c.text);
    }
}

TEST(ConfigYaml, ErrorsNameTheKeyPathAndPlace) {
    // The place is that of the offending value, counted from 1: two spaces and `port: ` fill
    // columns 1 to 8 of the third line, so `x` stands at column 9.
    EXPECT_EQ(read_error("server:\n  host: h\n  port: x\n"),
              "server.port: invalid type: string \"x\", expected u16 at line 3 column 9");
    EXPECT_EQ(read_error("server:\n  port: 1\n"), "server: missing field `host` at line 2 column 3");
}

TEST(ConfigYaml, ReplicationPasswordNeverAppearsInErrors) {
    // The four documents fail in different ways: at a neighbouring field, with the password as a
    // sequence, with it as a mapping key, and with the field given twice. Error texts elsewhere
    // quote the offending string, so these paths must leave it out.
    for (const char* text :
         {"replication:\n  password: s3cret\n  ring_capacity: x\n", "replication:\n  password: [s3cret]\n",
          "replication:\n  password: {s3cret: 1}\n",
          "replication:\n  password: s3cret\n  password: s3cret\n"}) {
        SCOPED_TRACE(text);
        std::string error = read_error(text);
        // Without this check a document that reads successfully would pass the search below, as an
        // empty text cannot contain the password.
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

TEST(ConfigYaml, DeepNestingIsRefused) {
    // The brackets are balanced, so depth is what gets the text refused, not a missing end. The
    // key `a` is unknown, which shows that the limit also holds for values that are merely
    // skipped.
    std::string text = "a: " + std::string(1000, '[') + std::string(1000, ']') + "\n";
    EXPECT_NE(read_error(text).find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace korvel::common::config
