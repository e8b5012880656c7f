#include "net/client/client.h"

#include <cstdio>

namespace korvel::net::client {

int run_client(const common::cli::ClientArgs& args, const std::string& config_path) {
    (void)config_path;
    std::fprintf(stderr, "Failed to connect to %s: client not available yet\n", args.host.c_str());
    return 1;
}

}  // namespace korvel::net::client
