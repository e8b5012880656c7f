#include <cstdio>

#include "common/version.h"

int main() {
    // The server itself does not exist yet: the executable identifies itself and exits.
    std::printf("korvel %s\n", std::string(korvel::common::kVersion).c_str());
    return 0;
}
