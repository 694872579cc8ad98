// A backup's device profile turned into a restore plan: the changes that would make the
// destination match the backup, without those the destination already holds.
#pragma once

#include <span>
#include <string_view>

#include "changes/change.h"
#include "changes/destination.h"
#include "json/json_fwd.h"
#include "proto/codec.h"
#include "util/result.h"

namespace vantrel::backup {

// Owner names, channels (those the backup's link holds, and a disabling change for every other
// active channel of the destination), configuration sections, non-empty module sections, the
// fixed position, canned messages and ringtone, in that order, filtered against `settings`.
// Fails with the channel link decoder's text or a section writer's text.
// With `named` (the fields a configure document names, from `open_backup_file`), each section
// is the destination's own with the file's fields put in, and a field the file names at its
// default cleared: every configure file changes only what it names. Without it (the program's
// own backup document, a binary profile), sections go as the file holds them, whole, and a module
// section at its defaults resets the destination's when it holds that module. Either way an
// enumeration number our tables lack, or a float that is no number, is refused (with its line
// when `named` gives it) unless the destination already holds it in that field.
Result<changes::ChangeSet> backup_to_changes(const proto::DeviceProfile& backup,
                                             const changes::RadioSettings& settings,
                                             const Json* named = nullptr);

// Whether the change would alter the destination as far as `settings` tell; kinds the plan
// doesn't compare (canned messages, ringtone, positions, single fields) always would.
bool change_differs_from_radio(const changes::RadioSettings& settings,
                               const changes::Change& change);

// The destination's module section by its snake_case or camelCase name; an empty object when
// it reported no such section.
Json module_section_json(std::span<const proto::ModuleConfig> sections, std::string_view name);

}  // namespace vantrel::backup
