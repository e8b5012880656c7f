/*
 * Works out which password the client logs in with, trying its sources in order and stopping at
 * the first that applies. The file comes last: password_data_dir supplies the directory, and
 * password_first_line cuts the text down to one line. A file that is absent, unreadable or not
 * regular gives an empty password instead of an exception.
 */
#include "net/client/password.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "common/config/server_config.h"
#include "platform/fs.h"
#include "storage/catalog/auth/auth_manager.h"

namespace korvel::net::client {
namespace {

namespace auth = storage::catalog::auth;

std::string password_data_dir(const std::string& config_path) {
    try {
        return common::config::ServerConfig::load(config_path).storage.data_dir;
    } catch (const std::exception&) {
        // The server runs on its defaults when its file is absent or broken; so does the lookup.
        return common::config::ServerConfig::defaults().storage.data_dir;
    }
}

// "\n" or "\r\n" ends the password.
std::string password_first_line(std::string text) {
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

std::string resolve_password(const std::optional<std::string>& given, const std::string& config_path) {
    // An empty string counts as given here, while an empty environment variable below falls
    // through to the file.
    if (given) return *given;
    if (const char* env = std::getenv(std::string(auth::kBootstrapPasswordEnv).c_str());
        env != nullptr && *env != '\0') {
        return env;
    }
    const platform::FileLayer files;
    const std::filesystem::path file =
        std::filesystem::path(password_data_dir(config_path)) / "meta" / auth::kBootstrapPasswordFile;
    // The link itself is examined, not its target, so a symbolic link is not Regular and is not
    // read.
    const platform::StatResult status = files.symlink_stat(file);
    if (!status.stat || status.stat->kind != platform::FileKind::Regular) return {};
    try {
        return password_first_line(files.read_file_text(file));
    } catch (const DbError&) {
        return {};
    }
}

}  // namespace korvel::net::client
