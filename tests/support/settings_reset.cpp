// Linked into every test executable above the base layers: the settings a test installs are gone before
// the next test of the same process starts, so a test binary run as one process behaves as under CTest.

#include <gtest/gtest.h>

#include "common/config/settings_reset.h"

namespace korvel::test {
namespace {

class SettingsReset final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { common::config::reset_installed_settings(); }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SettingsReset);
    return true;
}();

}  // namespace
}  // namespace korvel::test
