#include "firmware/uf2_drive.h"

#include <fcntl.h>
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

// Writes the whole span: a short write goes on with the rest, an interrupted one is retried.
// The cause of the failure otherwise.
std::optional<std::string> write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0 ? std::string("failed to write whole buffer") : errno_text(errno);
    }
    return std::nullopt;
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
                std::string_view file_name, const Bytes& bytes) {
    // The name comes from a chosen file or a release's manifest: joined to the drive's root, a
    // separator or ".." would write outside the drive.
    VANTREL_TRY(check_path_component(file_name, "firmware file name"));
    const std::filesystem::path target = drive_root / std::string(file_name);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return uf2_write_error(drive_root, errno_text(errno));
    const std::size_t total = bytes.size();
    const float whole = static_cast<float>(total == 0 ? 1 : total);
    std::size_t written = 0;
    while (written < total) {
        const std::size_t chunk = std::min(kUf2CopyChunkBytes, total - written);
        if (auto cause = write_fully(fd, bytes.data() + written, chunk)) {
            ::close(fd);
            if (written + chunk < total)
                return fail(fmt::format("Copy failed after {} of {} bytes: {}", written, total,
                                        *cause));
            uf2_drive_log.info("drive went away during the final write ({}); treating as done",
                               *cause);
            return {};
        }
        written += chunk;
        flash_progress(sink, "write", "Copying firmware",
                       static_cast<float>(written) * 100.0f / whole);
    }
    if (::fsync(fd) != 0)
        uf2_drive_log.info("sync after copy failed ({}); the radio has probably rebooted already",
                           errno_text(errno));
    ::close(fd);
    return {};
}

Error uf2_write_error(const std::filesystem::path& drive, std::string_view cause) {
    return fail(
        fmt::format("Couldn't write to the radio's drive at {}: {}", drive.string(), cause));
}

}  // namespace vantrel::firmware
