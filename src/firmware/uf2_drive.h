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

// The calls the copy makes on the image's file on the drive, each giving a negative errno on
// failure; empty members are the system's (open, write, fdatasync, fsync, close). Tests put a
// drive in their place whose writes or syncs fail.
struct DriveFileCalls {
    std::function<int(const std::filesystem::path&)> open;  // the descriptor
    std::function<long(int fd, const std::uint8_t* data, std::size_t size)> write;  // bytes taken
    std::function<int(int fd)> sync_data;  // what was written so far is on the device
    std::function<int(int fd)> sync_all;   // the data and the file's size too
    std::function<int(int fd)> close;
    // After a failed write: whether the drive is still there, which tells what the user can do
    // next. Empty: not known.
    std::function<bool()> drive_still_open;
};

// How the drive pieces reach the machine; tests give a folder lister and a fake mounter.
struct DriveEnv {
    std::shared_ptr<runtime::Clock> clock;
    BlockingRunner run_blocking;
    DriveLister list_drives;
    std::shared_ptr<platform::DriveMounter> mounter;
    DriveFileCalls files;
    // Whether the block device a listed drive is mounted from is still there; empty: whether
    // its device node exists.
    std::function<bool(const std::string& block_device)> device_present;
    runtime::Duration listing_pause = 500ms;  // from the end of one listing to the next
    // After an error at the very end of a copy: how long the drive has to leave the listing for
    // the error to count as the radio restarting.
    runtime::Duration leave_limit = 5s;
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
inline constexpr std::size_t kUf2FinalBlockBytes = 512;  // written and synced alone, at the end

// What a failed copy has left on the radio, said after the copy's own error.
inline constexpr std::string_view kUf2RadioState =
    "The radio may hold part of the new firmware, but its bootloader is intact: open its drive "
    "again (press RESET twice quickly, or hold BOOTSEL while plugging it in) and copy the "
    "firmware again.";

// The same, when the drive is still there after the failure: nothing to do by hand.
inline constexpr std::string_view kUf2DriveStillOpen =
    "The radio may hold part of the new firmware, but its bootloader is intact and its drive is "
    "still open: start the flash again.";

// What a copy that failed before the device took a byte has left: nothing.
inline constexpr std::string_view kUf2NothingCopied =
    "Nothing reached the radio, so its firmware is as it was. To try again, open its drive if "
    "it has closed (press RESET twice quickly, or hold BOOTSEL while plugging it in) and start "
    "the flash again.";

// "Couldn't write to the radio's drive at {drive}: {cause}".
Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause);

// How a copy that handed every byte over ended.
struct Uf2Copied {
    // The final sync, of the last block alone, failed with this cause, as it does when the radio
    // restarts the moment the image lands and as it does when the cable is pulled then: the copy
    // is done only if the drive then leaves the listing. None: the device holds it all.
    std::optional<std::string> final_fault;
};

// Writes `bytes` as `file_name` in `drive_root` in 65,536-byte chunks, each synced to the
// device before its "write" event, so the progress and the count of a failure are what the
// device holds; the last 512-byte block is written and synced on its own after the rest.
// Blocking. A drive without room for the image is refused before anything is written. A failed
// write fails wherever it happens (saying that the drive is still open when `calls` can tell), and
// so does a full, read-only or size-limited drive; another error at the final sync is handed back
// as its final fault. The name must be one plain path component.
Result<Uf2Copied> uf2_copy(const EventSink& sink, const std::filesystem::path& drive_root,
                           std::string_view file_name, const Bytes& bytes,
                           const DriveFileCalls& calls = {});

// Whether the drive (by its key, or its folder `root`) is listed now, its block device still
// there. Blocking; a failed listing counts as the drive still there.
bool drive_listed(const DriveEnv& env, const std::string& key, const std::string& root);

// Whether the drive (by its key, or its folder `root`) leaves the listing within
// `env.leave_limit`. A failed listing counts as the drive still there.
runtime::Task<bool> drive_leaves(const DriveEnv& env, std::string key, std::string root);

}  // namespace vantrel::firmware
