#include "radio/commands/support_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "proto/names.h"
#include "proto/tables.h"
#include "runtime/runtime.h"

namespace vantrel::radio {

namespace {

namespace fs = std::filesystem;

#if defined(__linux__)
constexpr const char* kOsName = "linux";
#elif defined(__APPLE__)
constexpr const char* kOsName = "macos";
#elif defined(_WIN32)
constexpr const char* kOsName = "windows";
#else
constexpr const char* kOsName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchName = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArchName = "x86";
#elif defined(__arm__)
constexpr const char* kArchName = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArchName = "riscv64";
#else
constexpr const char* kArchName = "unknown";
#endif

// The schema names for regions 0 to 37 and presets 0 to 16; "?" beyond them.
constexpr std::int32_t kLastRegion = 37;
constexpr std::int32_t kLastPreset = 16;

std::string enum_name_or_unknown(const proto::EnumInfo& info, std::int32_t number,
                                 std::int32_t last) {
    if (number < 0 || number > last) return "?";
    return std::string(info.name_of(number).value_or("?"));
}

std::string target_description(const std::optional<link::ConnectTarget>& target) {
    if (!target) return "";
    if (const auto* serial = std::get_if<link::SerialTarget>(&*target))
        return "USB " + serial->port;
    if (const auto* tcp = std::get_if<link::TcpTarget>(&*target))
        return "Network " + tcp->host + ":" + std::to_string(tcp->port);
    return "Bluetooth " + std::get<link::BleTarget>(*target).name;
}

Error os_error(int err) {
    return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Status write_all(int fd, const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return fail("failed to write whole buffer");
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::string temporary_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 8; ++i) out += kDigits[rng() % (sizeof kDigits - 1)];
    return out;
}

}  // namespace

runtime::Task<std::string> support_info(std::shared_ptr<Radio> radio,
                                        std::shared_ptr<discovery::Discovery> discovery) {
    std::string out = "Vantrel " VANTREL_VERSION "\n";
    out += std::string("OS: ") + kOsName + " " + kArchName + "\n";
    auto connected = radio::connected_session(radio);
    auto session = co_await std::move(connected);
    if (!session) {
        out += "No radio connected\n";
    } else {
        const radio::RadioInfo info = co_await radio::session_radio_info(*session);
        if (info.metadata) {
            const auto& m = *info.metadata;
            out += "Radio: " + std::string(proto::hw_model_name(m.hw_model).value_or("?")) +
                   ", firmware " + m.firmware_version + ", role " + std::to_string(m.role) + "\n";
        }
        if (info.my_info) out += "Build: " + info.my_info->pio_env + "\n";
        for (const auto& section : info.config) {
            const auto* lora = std::get_if<proto::Config::lora>(&section.payload_variant);
            if (!lora) continue;
            out +=
                "LoRa: " +
                enum_name_or_unknown(proto::enum_info_of<proto::Config::LoRaConfig::RegionCode>(),
                                     lora->region, kLastRegion) +
                ", " +
                enum_name_or_unknown(proto::enum_info_of<proto::Config::LoRaConfig::ModemPreset>(),
                                     lora->modem_preset, kLastPreset) +
                ", hop limit " + std::to_string(lora->hop_limit) + "\n";
        }
        auto target = co_await radio::current_target(radio);
        out += "Connected via: " + target_description(target) + "\n";
        out += "Nodes heard: " + std::to_string(info.nodes.size()) + "\n";
    }
    const std::size_t devices = discovery ? discovery::discovery_devices(*discovery).size() : 0;
    out += "USB devices: " + std::to_string(devices) + "\n";
    co_return out;
}

Status write_text_file(const fs::path& path, const std::string& text) {
    // Every failure names the user's path, never the temporary beside it.
    const auto failed = [&](Error error) {
        return fail("Couldn't save " + path.string() + ": " + error.message, error.cause);
    };
    if (path.native().find('\0') != std::string::npos)
        return fail("Couldn't save the file: its name holds a NUL character, which no file name "
                    "can hold");
    // Written here rather than with the storage folder's replace_file: the file is the user's,
    // so it keeps the usual permissions, and failures carry the system's own words.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        // The file the link names is replaced, as a write through the link would.
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) target = resolved;
    }
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return failed(os_error(EISDIR));
    // A rename would put a plain file where a FIFO or device was, or part a hard-linked file
    // from its other names.
    if (exists && !S_ISREG(existing.st_mode))
        return fail("Couldn't save " + path.string() + ": it isn't a regular file");
    if (exists && existing.st_nlink > 1)
        return fail("Couldn't save " + path.string() +
                    ": it has other names (hard links) that a replacement would part from it");

    Fd file;
    fs::path temporary;
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        // Short, so that a name near the file system's limit still has room beside it.
        temporary = folder / (".vantrel." + temporary_suffix() + ".tmp");
        file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && errno != EEXIST) return failed(os_error(errno));
    }
    if (file.fd < 0) return failed(os_error(EEXIST));
    auto discard = [&](Error error) {
        ::unlink(temporary.c_str());
        return failed(std::move(error));
    };
    if (exists) (void)::fchmod(file.fd, existing.st_mode & 07777);
    if (auto written = write_all(file.fd, text); !written)
        return discard(std::move(written).error());
    if (::fsync(file.fd) != 0) return discard(os_error(errno));
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return discard(os_error(errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(os_error(errno));
    return {};
}

runtime::Task<Status> save_text(std::string path, std::string text) {
    // Named first: g++ 12 destroys an owning lambda twice when it is a temporary of the
    // co_await expression.
    auto write = [path = std::move(path), text = std::move(text)] {
        return write_text_file(path, text);
    };
    auto job = runtime::run_blocking(std::move(write));
    std::optional<Status> done;
    try {
        done.emplace(co_await std::move(job));
    } catch (...) {
    }
    if (!done) co_return fail("background task failed");
    co_return std::move(*done);
}

void register_support_commands(app::CommandTable& table) {
    table.async(
        "support_info",
        [](app::App& app, std::shared_ptr<Radio> radio) {
            return support_info(std::move(radio), app.states.get<discovery::Discovery>());
        },
        app::AppHandle{}, app::State<Radio>{"radio"});
    table.async("save_text", save_text, app::Arg<std::string>{"path"},
                app::Arg<std::string>{"text"});
}

}  // namespace vantrel::radio
