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

// Writes the whole span: a short write goes on with the rest, an interrupted one is retried.
// The cause of the failure otherwise.
std::optional<WriteFault> write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return WriteFault{0, "failed to write whole buffer"};
        const int err = errno;
        return WriteFault{err, errno_text(err)};
    }
    return std::nullopt;
}

// A failed write at the end of the copy is the radio restarting only when the drive went away:
// the device answers no more, or it is no longer listed. A full or read-only drive never is.
bool drive_went_away(int err, const std::function<bool()>& drive_listed) {
    if (err == ENOSPC || err == EROFS || err == EDQUOT) return false;
    if (err == EIO || err == ENODEV || err == ENXIO) return true;
    return drive_listed && !drive_listed();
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
            auto listing =
                run_blocking_with(env.run_blocking, [&] { drives = env.list_drives(); });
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
        auto mounting = run_blocking_with(
            env.run_blocking, [&] { mounted.emplace(mounter->mount(block_device)); });
        co_await std::move(mounting);
    } catch (const std::exception& e) {
        co_return fail("Couldn't mount " + block_device + ": the mount task failed", e.what());
    }
    co_return std::move(*mounted);
}

Status uf2_copy(const EventSink& sink, const std::filesystem::path& drive_root,
                std::string_view file_name, const Bytes& bytes,
                const std::function<bool()>& drive_listed) {
    // The name comes from a chosen file or a release's manifest: joined to the drive's root, a
    // separator or ".." would write outside the drive.
    VANTREL_TRY(check_path_component(file_name, "firmware file name"));
    const std::filesystem::path target = drive_root / std::string(file_name);
    if (const auto room = room_on_drive(drive_root, target, bytes.size());
        room && room->first > room->second)
        return fail(fmt::format(
            "The firmware ({} bytes) doesn't fit on the radio's drive at {}, which has room for "
            "{} bytes. Nothing was copied.",
            bytes.size(), drive_root.string(), room->second));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return uf2_write_error(drive_root, errno_text(errno));
    const std::size_t total = bytes.size();
    const float whole = static_cast<float>(total == 0 ? 1 : total);
    std::size_t written = 0;
    while (written < total) {
        const std::size_t chunk = std::min(kUf2CopyChunkBytes, total - written);
        if (auto fault = write_fully(fd, bytes.data() + written, chunk)) {
            ::close(fd);
            if (written + chunk < total || !drive_went_away(fault->err, drive_listed))
                return fail(fmt::format("Copy failed after {} of {} bytes: {}", written, total,
                                        fault->cause));
            uf2_drive_log.info("drive went away during the final write ({}); treating as done",
                               fault->cause);
            return {};
        }
        written += chunk;
        flash_progress(sink, "write", "Copying firmware",
                       static_cast<float>(written) * 100.0f / whole);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        // Data a full drive could not take can surface only here.
        if (err == ENOSPC || err == EROFS || err == EDQUOT) {
            ::close(fd);
            return fail(fmt::format("Copy failed after {} of {} bytes: {}", written, total,
                                    errno_text(err)));
        }
        uf2_drive_log.info("sync after copy failed ({}); the radio has probably rebooted already",
                           errno_text(err));
    }
    ::close(fd);
    return {};
}

Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause) {
    return fail(
        fmt::format("Couldn't write to the radio's drive at {}: {}", drive.string(), cause));
}

}  // namespace vantrel::firmware
