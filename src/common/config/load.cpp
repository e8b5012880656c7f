#include "common/config/load.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "common/config/yaml_reader.h"
#include "platform/fs.h"

namespace korvel::common::config {

namespace {

constexpr std::string_view kLogTarget = "korvel::common::config";
constexpr std::uint16_t kDefaultPort = 5151;
// A configuration needs a few kilobytes; the bound keeps a runaway file from costing start-up its memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// The directory part of a path: "conf" for conf/config.yaml, empty for a bare file name.
std::string directory_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return fmt::format("{}{}", dir, name);
    return fmt::format("{}/{}", dir, name);
}

// "+80" and "6000" read; empty, a sign alone, other characters and values above 65535 do not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Only a path that is not there counts as absent. Any other failure to look at it (a directory we may not
// search, say) leaves the load to fail and say so, instead of quietly running on the defaults.
bool config_file_absent(const platform::FileLayer& files, const std::string& path) {
    const platform::StatResult st = files.stat_or_error(path);
    return !st.stat && (st.error == ENOENT || st.error == ENOTDIR);
}

[[noreturn]] void fail_read(const std::string& path, std::string_view why) {
    throw LoadError(fmt::format("Failed to read config file {}: {}", path, why));
}

[[noreturn]] void fail_read_errno(const std::string& path, int code) {
    fail_read(path, DbError::io_errno(code).message());
}

// Reads only a regular file of at most kMaxConfigBytes. The open does not block, so a FIFO without a writer
// is refused like a device or a directory instead of stopping start-up; a file that grows while it is read
// is held to the same bound.
std::string read_config_text(const platform::FileLayer& files, const std::string& path) {
    try {
        platform::File f = files.open(path, platform::OpenMode::ReadNoWait);
        const platform::FileStat st = f.stat();
        if (st.kind == platform::FileKind::Directory) fail_read_errno(path, EISDIR);
        if (st.kind != platform::FileKind::Regular) fail_read(path, "not a regular file");
        if (st.size > kMaxConfigBytes) throw LoadError("config file is larger than 16 MiB");
        std::string text(static_cast<std::size_t>(st.size), '\0');
        std::size_t used = 0;
        for (;;) {
            if (used == text.size()) {
                if (text.size() > kMaxConfigBytes) throw LoadError("config file is larger than 16 MiB");
                text.resize(std::min(kMaxConfigBytes + 1, std::max<std::size_t>(text.size() * 2, 4096)));
            }
            const std::size_t n = f.read_some(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + used,
                                                        text.size() - used));
            if (n == 0) break;
            used += n;
        }
        text.resize(used);
        return text;
    } catch (const DbError& e) {
        if (e.kind() != ErrorKind::Io) throw;
        fail_read(path, e.message());
    }
}

}  // namespace

ServerConfig ServerConfig::load(const std::string& path) {
    return load(path, platform::FileLayer());
}

ServerConfig ServerConfig::load(const std::string& path, const platform::FileLayer& files) {
    std::string text;
    try {
        text = read_config_text(files, path);
    } catch (const LoadError&) {
        throw;
    } catch (const std::bad_alloc&) {
        fail_read(path, "out of memory");
    }
    if (!base::is_valid_utf8(text)) {
        throw LoadError(
            fmt::format("Failed to read config file {}: stream did not contain valid UTF-8", path));
    }
    ServerConfig config;
    try {
        config = parse_server_config(text);
    } catch (const yaml::ReadError& e) {
        throw LoadError(fmt::format("Failed to parse config file {}: {}", path, e.what()));
    } catch (const std::bad_alloc&) {
        throw LoadError(fmt::format("Failed to parse config file {}: out of memory", path));
    }
    std::string dir = directory_of(path);
    config.storage.data_dir = resolve_config_path(dir, config.storage.data_dir);
    if (config.log.file) config.log.file = resolve_config_path(dir, *config.log.file);
    if (config.log.query_file) {
        config.log.query_file = resolve_config_path(dir, *config.log.query_file);
    } else if (config.log.file) {
        config.log.query_file = join(directory_of(*config.log.file), "korvel-query.log");
    }
    return config;
}

std::string resolve_config_path(std::string_view dir, std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::string joined = dir.empty() ? std::string(path) : join(dir, path);
    bool rooted = !joined.empty() && joined[0] == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        // A ".." takes away the name before it; with none left (nothing, only the root, or ".." already) it
        // stays, so ../../x keeps both steps up.
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::vector<std::string> apply_overrides(const cli::Args& args, ServerConfig& config) {
    std::vector<std::string> warnings;
    if (args.addr) {
        const std::string& addr = *args.addr;
        std::size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            config.server.host = addr;
        } else {
            config.server.host = addr.substr(0, colon);
            std::string_view port_text = std::string_view(addr).substr(colon + 1);
            if (auto port = parse_port(port_text)) {
                config.server.port = *port;
            } else {
                config.server.port = kDefaultPort;
                warnings.push_back(fmt::format("--addr {}: malformed port '{}', using port {}", addr,
                                               port_text, kDefaultPort));
            }
        }
    }
    if (args.data_dir) config.storage.data_dir = *args.data_dir;
    if (args.database) config.storage.default_database = *args.database;
    if (args.tls_cert && args.tls_key) {
        config.tls.cert_path = *args.tls_cert;
        config.tls.key_path = *args.tls_key;
        config.tls.enabled = true;
    } else if (args.tls_cert) {
        warnings.push_back("--tls-cert was given without --tls-key; both TLS options are ignored");
    } else if (args.tls_key) {
        warnings.push_back("--tls-key was given without --tls-cert; both TLS options are ignored");
    }
    if (args.no_compression) config.compression.enabled = false;
    return warnings;
}

StartupMode load_from_args(const cli::Args& args) {
    if (args.command) return StartupMode{StartupMode::Client{*args.command}, {}};
    if (args.uninstall_service) return StartupMode{StartupMode::UninstallService{args.service_name}, {}};

    std::vector<std::string> warnings;
    // No logger exists yet: each warning goes to stderr now and to the log once logging is up.
    auto warn = [&](std::string warning) {
        std::fprintf(stderr, "%s\n", warning.c_str());
        std::fflush(stderr);
        warnings.push_back(std::move(warning));
    };
    ServerConfig config;
    if (!config_file_absent(platform::FileLayer(), args.config)) {
        // Whatever goes wrong while loading, the process runs on the defaults and says why.
        std::optional<std::string> error;
        try {
            config = ServerConfig::load(args.config);
        } catch (const LoadError& e) {
            error = e.what();
        } catch (const std::bad_alloc&) {
            error = fmt::format("Failed to read config file {}: out of memory", args.config);
        } catch (const std::exception& e) {
            error = fmt::format("Failed to read config file {}: {}", args.config, e.what());
        }
        if (error) {
            config = ServerConfig::defaults();
            warn(fmt::format("Config load error: {}, using defaults", *error));
        }
    }
    for (auto& w : apply_overrides(args, config)) warn(std::move(w));

    if (args.install_service) {
        return StartupMode{
            StartupMode::InstallService{args.service_name, args.service_display_name, args.config},
            std::move(warnings)};
    }
    if (args.service) {
        return StartupMode{StartupMode::Service{std::move(config), args.service_name, args.config},
                           std::move(warnings)};
    }
    return StartupMode{StartupMode::Server{std::move(config)}, std::move(warnings)};
}

StartupMode load_from_command_line(int argc, const char* const* argv) {
    cli::ParseOutcome outcome = cli::parse(argc, argv);
    if (!outcome.args) {
        std::fputs(outcome.out.c_str(), stdout);
        std::fputs(outcome.err.c_str(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(outcome.exit_code);
    }
    return load_from_args(*outcome.args);
}

void log_startup_warnings(const StartupMode& mode) {
    for (const auto& w : mode.warnings) log::warn(kLogTarget, w);
}

}  // namespace korvel::common::config
