#include <cstdio>

#include "common/config/load.h"
#include "common/version.h"

int main(int argc, char** argv) {
    // Help, version and a malformed command line end the process inside the loader.
    korvel::common::config::StartupMode mode = korvel::common::config::load_from_command_line(argc, argv);
    (void)mode;
    // The server itself does not exist yet: the executable identifies itself and exits.
    std::printf("korvel %s\n", std::string(korvel::common::kVersion).c_str());
    return 0;
}
