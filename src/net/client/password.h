#pragma once
// The password the client sends when none is given: the bootstrap password of the server's "root", found
// where the server finds it, read only (the client never creates one).

#include <optional>
#include <string>

namespace korvel::net::client {

// `given` (-p), else `KORVEL_BOOTSTRAP_PASSWORD` when set and not empty, else the first line of
// `meta/bootstrap_password` in the data directory of the configuration file `config_path` (read as the server
// reads it; its defaults when it cannot be read), else empty.
std::string resolve_password(const std::optional<std::string>& given, const std::string& config_path);

}  // namespace korvel::net::client
