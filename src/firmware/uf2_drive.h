// The drive half of the UF2 road: the set of UF2 drives present, the wait for a new one, the
// mount of a drive shown without a folder, the copy of the image onto the drive with its
// progress, and the "manual" step event.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/uf2_drives.h"
#include "firmware/flash_events.h"
#include "firmware/release_zip.h"
#include "platform/drive_mount.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"
#include "util/result.h"

namespace vantrel::firmware {

using namespace std::chrono_literals;

// "Esp32", "Nrf52", "Rp2040" or "Unknown", as messages print a chip family.
std::string_view chip_family_text(ChipFamily family);

// Runs blocking work off the runtime's threads; an exception it throws comes back out of the
// await. The shared blocking pool when empty.
using BlockingRunner = std::function<runtime::Task<void>(std::function<void()>)>;
runtime::Task<void> run_blocking_with(const BlockingRunner& runner, std::function<void()> work);

// Lists the UF2 drives now (blocking).
using DriveLister = std::function<std::vector<discovery::Uf2Drive>()>;

// How the drive pieces reach the machine; tests give a folder lister and a fake mounter.
struct DriveEnv {
    std::shared_ptr<runtime::Clock> clock;
    BlockingRunner run_blocking;
    DriveLister list_drives;
    std::shared_ptr<platform::DriveMounter> mounter;
    runtime::Duration listing_pause = 500ms;  // from the end of one listing to the next
};

using DriveSnapshot = std::set<std::string>;

// The keys of the drives listed now; the listing task's failure as an error.
runtime::Task<Result<DriveSnapshot>> drive_snapshot(const DriveEnv& env);

// The first drive, in listing order, whose key is not in `before` (any drive when `before` is
// empty); nothing once `limit` has passed. A failed listing counts as a pass without one.
runtime::Task<std::optional<discovery::Uf2Drive>> wait_for_new_uf2_drive(const DriveEnv& env,
                                                                         runtime::Duration limit,
                                                                         DriveSnapshot before);

// Mounts the drive's block device off the runtime's threads: the folder, or the mount's error
// (a failure of the mount task too).
runtime::Task<Result<std::string>> mount_uf2_drive(const DriveEnv& env, std::string block_device);

inline constexpr std::size_t kUf2CopyChunkBytes = 65536;

// "Couldn't write to the radio's drive at {drive}: {cause}".
Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause);

// Writes `bytes` as `file_name` in `drive_root` in 65,536-byte chunks, one "write" event per
// chunk. Blocking. A drive without room for the image is refused before anything is written.
// A failure in the chunk holding the last byte counts as done (the radio restarts as soon as
// the image lands) when the drive went away: the device stopped answering, or `drive_listed`
// (when given) says it is no longer listed; a full or read-only drive is a failure. A failed
// flush counts as done too, unless the drive was full. The name must be one plain path
// component.
Status uf2_copy(const EventSink& sink, const std::filesystem::path& drive_root,
                std::string_view file_name, const Bytes& bytes,
                const std::function<bool()>& drive_listed = {});

}  // namespace vantrel::firmware
