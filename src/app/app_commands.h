// The application's own commands: app_info, tray_set and qr_svg.
#pragma once

#include <filesystem>
#include <optional>

#include "app/dispatcher.h"

namespace vantrel::app {

void register_app_commands(CommandTable& table);

// The data folder joined with "backups"; nothing when there is no data folder (the folder is
// not created here).
std::optional<std::filesystem::path> backups_dir(App& app);

// {"backupsDir", "dataDir", "os", "version"}.
Json app_info(App& app);

// Creates the tray icon (on) or removes it unless a background script runs (off).
bool tray_set(App& app, bool on);

}  // namespace vantrel::app
