// Hostile configuration documents: every one is read or refused with a reading error, within bounded memory.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/load.h"
#include "common/config/server_config.h"
#include "common/config/yaml_reader.h"
#include "support/alloc_probe.h"
#include "support/sweep.h"

namespace korvel::common::config {
namespace {

namespace sweep = test::sweep;

// The sweep test needs this document to parse as it stands, since it reads the text unchanged
// first and expects `*h` to bring back the anchored host. Four of its keys are also looked up by
// name for decimal stamps, so renaming `port:` or `bulk_zstd_level:` here means changing the seed
// list too.
constexpr std::string_view kFull = R"(# every section, block and flow forms, anchors and quoting
server:
  host: &h "127.0.0.1"
  port: 6000
  max_message_size: 0x4000000
  statement_timeout_secs: 30
storage:
  data_dir: './data dir'
  flush_threshold_rows: 65536
  delete_cleanup_min_deleted_ratio: 0.25
  delete_bitmap_cleanup_interval_secs: ~
buffer: {batch_size: 4096, execution_threads: 4, extra: [1, {a: b}]}
compression:
  enabled: true
  bulk_zstd_level: -5
tls:
  enabled: false
  cert_path: |
    cert.pem
  key_path: >-
    key.pem
log: &log
  level: debug
  file: logs/k.log
performance:
  ewma_alpha: .5
  version_label: !!str 12
pubsub:
  enabled: True
replication:
  role: none
  primary_addr: *h
  ring_capacity: 0o777
unknown: *log
)";

// The bytes go on with their length, so a zero byte in the middle of an input does not cut it
// short here. The parsed config is dropped: the sweep only needs to see whether the call returns
// or throws.
void parse(std::span<const std::uint8_t> in) {
    parse_server_config({reinterpret_cast<const char*>(in.data()), in.size()});
}

TEST(ConfigYamlSweep, HostileDocumentsGiveReadErrors) {
    const std::string full(kFull);
    const std::string flow =
        "{server: {host: h, port: 7}, storage: {row_group_target_rows: 8192}, x: [[], {}]}";
    std::vector<sweep::Seed> seeds = {
        sweep::text_seed(
            "full", full,
            {sweep::decimal_stamp(full, "port:"), sweep::decimal_stamp(full, "flush_threshold_rows:"),
             sweep::decimal_stamp(full, "bulk_zstd_level:"),
             sweep::decimal_stamp(full, "statement_timeout_secs:")}),
        sweep::text_seed("flow", flow, {sweep::decimal_stamp(flow, "port:")}),
    };
    // The address is written once in the document, under `server`, so finding it in `primary_addr`
    // shows that the alias was resolved and that reading got as far as the replication section.
    ASSERT_EQ(parse_server_config(full).replication.primary_addr, "127.0.0.1");
    auto tally = sweep::run<yaml::ReadError>(seeds, parse);
    // Both outcomes have to occur. If no input were read, or none refused, the sweep would have
    // exercised just one side of the reader.
    EXPECT_GT(tally.results, 0u);
    EXPECT_GT(tally.errors, 0u);
}

// A load that runs out of memory part way falls back to the defaults with the usual warning.
TEST(ConfigYamlSweep, OutOfMemoryWhileLoadingGivesTheWarning) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvel-config-oom-" + std::to_string(::getpid()) + ".yaml");
    {
        // The inner scope closes the stream, which flushes the text to disk before the load opens
        // the file.
        std::ofstream out(path);
        out << "server:\n  host: h\nx: [";
        // 200000 items of two bytes make 400000 bytes, well over the probe's limit of 256 << 10 =
        // 262144, so reading the text in one request must be refused. Shrinking the loop below
        // about 131000 rounds would let the load succeed.
        for (int i = 0; i < 200000; ++i) out << "1,";
        out << "1]\n";
    }
    cli::Args args;
    args.config = path.string();
    StartupMode mode;
    ::testing::internal::CaptureStderr();
    {
        // The whole text is one request of 400 kB; the tree needs only small blocks.
        test::AllocationProbe probe(256 << 10);
        mode = load_from_args(args);
        EXPECT_GT(probe.refused(), 0u);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    std::filesystem::remove(path);
    EXPECT_EQ(err, "Config load error: Failed to read config file " + path.string() +
                       ": out of memory, using defaults\n");
    // The file sets the host to `h`, so equality with the defaults also shows that nothing from
    // the file was kept. std::get throws if the fallback chose a mode other than Server.
    EXPECT_EQ(std::get<StartupMode::Server>(mode.mode).config, ServerConfig::defaults());
}

}  // namespace
}  // namespace korvel::common::config
