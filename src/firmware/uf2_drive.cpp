#include "firmware/uf2_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "firmware/firmware.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace vantrel::firmware {

namespace {

const log::Target uf2_drive_log{"vantrel_zozi_lib::uf2"};

std::string errno_text(int err) {
    return std::system_category().message(err);
}

struct WriteFault {
    int err = 0;  // 0 for a write that took nothing
    std::string cause;
};

int system_open(const std::filesystem::path& target) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd < 0 ? -errno : fd;
}
long system_write(int fd, const std::uint8_t* data, std::size_t size) {
    const ssize_t n = ::write(fd, data, size);
    return n < 0 ? -errno : static_cast<long>(n);
}
int system_sync_data(int fd) {
    return ::fdatasync(fd) != 0 ? -errno : 0;
}
int system_sync_all(int fd) {
    return ::fsync(fd) != 0 ? -errno : 0;
}
int system_close(int fd) {
    return ::close(fd) != 0 ? -errno : 0;
}

// The test's calls where it gave them, the system's for the rest.
DriveFileCalls with_system_calls(DriveFileCalls calls) {
    if (!calls.open) calls.open = system_open;
    if (!calls.write) calls.write = system_write;
    if (!calls.sync_data) calls.sync_data = system_sync_data;
    if (!calls.sync_all) calls.sync_all = system_sync_all;
    if (!calls.close) calls.close = system_close;
    return calls;
}

// Writes the whole span: a short write goes on with the rest, an interrupted one is retried.
// The cause of the failure otherwise.
std::optional<WriteFault> write_fully(const DriveFileCalls& calls, int fd, const std::uint8_t* data,
                                      std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const long n = calls.write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -EINTR) continue;
        if (n == 0) return WriteFault{0, "failed to write whole buffer"};
        return WriteFault{static_cast<int>(-n), errno_text(static_cast<int>(-n))};
    }
    return std::nullopt;
}

// A drive that is full, read-only or refuses the file's size is there and said no: never the
// radio restarting.
bool drive_refused(int err) {
    return err == ENOSPC || err == EROFS || err == EDQUOT || err == EFBIG;
}

Error copy_failed(std::size_t written, std::size_t total, std::string_view cause, bool still_open) {
    return fail(fmt::format("Copy failed after {} of {} bytes: {}. {}", written, total, cause,
                            written == 0 ? kUf2NothingCopied
                            : still_open ? kUf2DriveStillOpen
                                         : kUf2RadioState));
}

// The bytes a file of `size` takes on the drive at `root`, and the room for it there (the free
// space plus what the file it replaces takes); nothing when the drive can't tell.
std::optional<std::pair<std::uint64_t, std::uint64_t>> room_on_drive(
    const std::filesystem::path& root, const std::filesystem::path& target, std::uint64_t size) {
    struct statvfs fs {};
    if (::statvfs(root.c_str(), &fs) != 0 || fs.f_frsize == 0) return std::nullopt;
    const std::uint64_t block = fs.f_frsize;
    const auto blocks = [block](std::uint64_t n) { return (n + block - 1) / block * block; };
    std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * block;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        room += blocks(static_cast<std::uint64_t>(st.st_size));
    return std::pair{blocks(size), room};
}

}  // namespace

std::string_view chip_family_text(ChipFamily family) {
    switch (family) {
        case ChipFamily::esp32:
            return "Esp32";
        case ChipFamily::nrf52:
            return "Nrf52";
        case ChipFamily::rp2040:
            return "Rp2040";
        case ChipFamily::unknown:
            break;
    }
    return "Unknown";
}

runtime::Task<void> run_blocking_with(const BlockingRunner& runner, std::function<void()> work) {
    if (runner) {
        auto running = runner(std::move(work));
        co_await std::move(running);
    } else {
        co_await runtime::run_blocking(std::move(work));
    }
}

runtime::Task<Result<DriveSnapshot>> drive_snapshot(const DriveEnv& env) {
    std::vector<discovery::Uf2Drive> drives;
    try {
        auto listing = run_blocking_with(env.run_blocking, [&] { drives = env.list_drives(); });
        co_await std::move(listing);
    } catch (const std::exception& e) {
        co_return fail("Couldn't list the drives: the listing task failed", e.what());
    }
    DriveSnapshot keys;
    for (const auto& d : drives) keys.insert(d.key);
    co_return keys;
}

runtime::Task<std::optional<discovery::Uf2Drive>> wait_for_new_uf2_drive(const DriveEnv& env,
                                                                         runtime::Duration limit,
                                                                         DriveSnapshot before) {
    const runtime::TimePoint deadline = env.clock->now() + limit;
    while (env.clock->now() < deadline) {
        std::vector<discovery::Uf2Drive> drives;
        try {
            auto listing = run_blocking_with(env.run_blocking, [&] { drives = env.list_drives(); });
            co_await std::move(listing);
        } catch (const std::exception& e) {
            uf2_drive_log.debug("a drive listing failed: {}", e.what());
            drives.clear();
        }
        for (auto& d : drives)
            if (before.empty() || !before.contains(d.key))
                co_return std::optional<discovery::Uf2Drive>(std::move(d));
        co_await runtime::sleep_for(*env.clock, env.listing_pause);
    }
    co_return std::nullopt;
}

runtime::Task<Result<std::string>> mount_uf2_drive(const DriveEnv& env, std::string block_device) {
    if (!env.mounter) co_return fail(platform::kNoDiskServiceText);
    std::optional<Result<std::string>> mounted;
    try {
        auto mounter = env.mounter;
        auto mounting = run_blocking_with(env.run_blocking,
                                          [&] { mounted.emplace(mounter->mount(block_device)); });
        co_await std::move(mounting);
    } catch (const std::exception& e) {
        co_return fail("Couldn't mount " + block_device + ": the mount task failed", e.what());
    }
    co_return std::move(*mounted);
}

Result<Uf2Copied> uf2_copy(const EventSink& sink, const std::filesystem::path& drive_root,
                           std::string_view file_name, const Bytes& bytes,
                           const DriveFileCalls& given) {
    // The name comes from a chosen file or a release's manifest: joined to the drive's root, a
    // separator or ".." would write outside the drive.
    VANTREL_TRY(check_path_component(file_name, "firmware file name"));
    const DriveFileCalls calls = with_system_calls(given);
    const std::filesystem::path target = drive_root / std::string(file_name);
    if (const auto room = room_on_drive(drive_root, target, bytes.size());
        room && room->first > room->second)
        return fail(fmt::format(
            "The firmware ({} bytes) doesn't fit on the radio's drive at {}, which has room for "
            "{} bytes. Nothing was copied.",
            bytes.size(), drive_root.string(), room->second));
    const int fd = calls.open(target);
    if (fd < 0) return uf2_write_error(drive_root, errno_text(-fd));
    const std::size_t total = bytes.size();
    const float whole = static_cast<float>(total == 0 ? 1 : total);
    // The last block goes alone, once everything before it is on the device: the bootloader
    // restarts only when it holds every block, so until that final sync neither a restart nor a
    // pull can be mistaken for the other.
    const std::size_t final_from = total - std::min(kUf2FinalBlockBytes, total);
    // Bytes the device has taken: each piece is synced before it counts, so neither the
    // progress nor a failure's count includes what only reached the page cache.
    std::size_t written = 0;
    std::optional<WriteFault> fault;
    bool at_final_sync = false;
    // Writes and syncs [written, end); whether it went.
    const auto piece = [&](std::size_t end) {
        fault = write_fully(calls, fd, bytes.data() + written, end - written);
        if (fault) return false;
        // The final sync takes the file's size to the device as well.
        const bool final = end == total;
        const int synced = final ? calls.sync_all(fd) : calls.sync_data(fd);
        if (synced < 0) {
            fault = WriteFault{-synced, errno_text(-synced)};
            at_final_sync = final;
            return false;
        }
        written = end;
        return true;
    };
    for (;;) {
        const std::size_t chunk_end = std::min(written + kUf2CopyChunkBytes, total);
        const std::size_t start = written;
        if (chunk_end == total && final_from > written && !piece(final_from)) break;
        if (!piece(chunk_end)) break;
        if (chunk_end > start)
            flash_progress(sink, "write", "Copying firmware",
                           static_cast<float>(written) * 100.0f / whole);
        if (chunk_end == total) break;
    }
    (void)calls.close(fd);
    if (!fault) return Uf2Copied{};
    if (at_final_sync && !drive_refused(fault->err)) {
        uf2_drive_log.info("the final sync failed ({}); looking whether the drive went away",
                           fault->cause);
        return Uf2Copied{fault->cause};
    }
    const bool still_open = written > 0 && calls.drive_still_open && calls.drive_still_open();
    return copy_failed(written, total, fault->cause, still_open);
}

bool drive_listed(const DriveEnv& env, const std::string& key, const std::string& root) {
    // A radio that restarted can leave its mount behind until the system cleans it up, with its
    // INFO_UF2.TXT still read from the cache: the block device's going counts as leaving.
    const auto present = [&env](const std::string& device) {
        if (env.device_present) return env.device_present(device);
        std::error_code ec;
        return std::filesystem::exists(device, ec) || ec;
    };
    try {
        const auto drives = env.list_drives();
        return std::any_of(drives.begin(), drives.end(), [&](const discovery::Uf2Drive& d) {
            return (d.key == key || (d.mount && *d.mount == root)) &&
                   !(d.blockDevice && !present(*d.blockDevice));
        });
    } catch (const std::exception& e) {
        uf2_drive_log.debug("a drive listing failed: {}", e.what());
        return true;
    }
}

runtime::Task<bool> drive_leaves(const DriveEnv& env, std::string key, std::string root) {
    const runtime::TimePoint deadline = env.clock->now() + env.leave_limit;
    for (;;) {
        bool listed = true;
        try {
            auto listing =
                run_blocking_with(env.run_blocking, [&] { listed = drive_listed(env, key, root); });
            co_await std::move(listing);
        } catch (const std::exception& e) {
            uf2_drive_log.debug("a drive listing failed: {}", e.what());
        }
        if (!listed) co_return true;
        if (env.clock->now() >= deadline) co_return false;
        co_await runtime::sleep_for(*env.clock, env.listing_pause);
    }
}

Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause) {
    return fail(
        fmt::format("Couldn't write to the radio's drive at {}: {}", drive.string(), cause));
}

}  // namespace vantrel::firmware
