// The interface commands of settings backups and the settings export.
#pragma once

#include "app/dispatcher.h"
#include "backup/age.h"
#include "backup/backups.h"

namespace vantrel::app {
// "yaml" or "binary".
template <>
struct ArgReader<backup::ExportFormat> {
    static Result<backup::ExportFormat> read(const Json& v);
};
}  // namespace vantrel::app

namespace vantrel::backup {

// backup_now, list_backups, delete_backup, export_config and read_backup; the radio on the state
// key "radio". Encrypted backups and exports are written at `work_factor` (tests pass a small one).
void register_backup_commands(app::CommandTable& table, int work_factor = kAgeWorkFactor);

}  // namespace vantrel::backup
