/*
 * Mounts a block device after finding its name among the UF2 drives discovered so far. The check
 * comes first and ends the task on a mismatch, so the mounter sees only listed names; the mount
 * then runs on the blocking pool and its folder or error becomes the task's result.
 */
#include "discovery/mount_drive.h"

#include "log/log.h"
#include "runtime/runtime.h"

namespace vantrel::discovery {

namespace {

const log::Target mount_drive_log{"vantrel_zozi_lib::app"};

}  // namespace

Result<std::string> listed_uf2_block_device(const std::vector<DeviceEntry>& devices,
                                            const std::string& block_device) {
    for (const auto& e : devices) {
        const auto* drive = std::get_if<Uf2Drive>(&e.value);
        // A drive without a block device never matches, as an empty optional is unequal to any
        // string, even "".
        if (drive && drive->blockDevice == block_device) return block_device;
    }
    return fail("Only a UF2 drive from the device list can be mounted.",
                "not a listed UF2 drive: " + block_device);
}

runtime::Task<Result<std::string>> mount_drive(std::shared_ptr<Discovery> d,
                                               std::shared_ptr<platform::DriveMounter> mounter,
                                               std::string block_device) {
    auto listed = listed_uf2_block_device(discovery_devices(*d), block_device);
    if (!listed) {
        mount_drive_log.warn("mount_drive refused: {}", listed.error().cause);
        co_return std::move(listed).error();
    }
    std::string device = std::move(*listed);
    // Captured by value, so the mounter and the name live as long as the blocking call needs them.
    auto mounting = runtime::run_blocking([mounter, device] { return mounter->mount(device); });
    Result<std::string> folder = co_await std::move(mounting);
    if (!folder) mount_drive_log.warn("mount_drive {}: {}", device, folder.error().cause);
    co_return folder;
}

}  // namespace vantrel::discovery
