#pragma once
// A rename that never replaces: the target name must be free. Any thread.

#include <filesystem>

namespace korvel::platform {

// Renames `from` to `to`; false, with nothing changed, when `to` exists. Other failures throw `Io`.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvel::platform
