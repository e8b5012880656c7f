#pragma once
// The settings cells are set once per process; a test process that runs many tests empties them before
// each, so that every test starts as a process of its own would.

namespace korvel::common::config {

// Empties every settings cell, as in a fresh process. Only while no other thread reads them.
void reset_installed_settings();

}  // namespace korvel::common::config
