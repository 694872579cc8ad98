/*
 * Builds a plain-text report for support, one fact per line: version, platform, the connected
 * radio and the number of USB devices. The radio's part comes from a single copy of the session's
 * picture, so its lines agree with each other, and facts the radio hasn't sent yet are left out.
 * Without a connection one sentence replaces that part, and the device count still follows.
 */
#include "radio/support_info.h"

#include "proto/names.h"
#include "proto/tables.h"

namespace vantrel::radio {

namespace {

#if defined(__linux__)
// Settled when the program is built, not by asking the running system.
constexpr const char* kOsName = "linux";
#elif defined(__APPLE__)
constexpr const char* kOsName = "macos";
#elif defined(_WIN32)
constexpr const char* kOsName = "windows";
#else
constexpr const char* kOsName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
// Names what the program was built for: an x86_64 build running under emulation still reports
// x86_64.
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
    // The limit holds even if the table knows more names: region 38 gives "?" whatever the table
    // says. A number within the limits but without a name gives "?" as well.
    if (number < 0 || number > last) return "?";
    return std::string(info.name_of(number).value_or("?"));
}

std::string target_description(const std::optional<link::ConnectTarget>& target) {
    if (!target) return "";
    if (const auto* serial = std::get_if<link::SerialTarget>(&*target))
        return "USB " + serial->port;
    if (const auto* tcp = std::get_if<link::TcpTarget>(&*target))
        return "Network " + tcp->host + ":" + std::to_string(tcp->port);
    // Reached when the target is neither serial nor TCP, so the variant must hold the Bluetooth
    // one; `std::get` throws for anything else.
    return "Bluetooth " + std::get<link::BleTarget>(*target).name;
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
        // A copy, so the picture's lock is not held while the text is built or the target is
        // awaited below.
        const radio::RadioInfo info = co_await radio::session_radio_info(*session);
        if (info.metadata) {
            const auto& m = *info.metadata;
            out += "Radio: " + std::string(proto::hw_model_name(m.hw_model).value_or("?")) +
                   ", firmware " + m.firmware_version + ", role " + std::to_string(m.role) + "\n";
        }
        if (info.my_info) out += "Build: " + info.my_info->pio_env + "\n";
        // The sections are searched for the LoRa one by type, since their order isn't relied on.
        // If none has arrived, the report has no LoRa line.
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
        // Asked for after the picture was copied, so the two can be from slightly different
        // moments. If there is no target, the line ends after "Connected via: ".
        auto target = co_await radio::current_target(radio);
        out += "Connected via: " + target_description(target) + "\n";
        out += "Nodes heard: " + std::to_string(info.nodes.size()) + "\n";
    }
    // A null `discovery` is allowed and counts as no devices.
    const std::size_t devices = discovery ? discovery::discovery_devices(*discovery).size() : 0;
    out += "USB devices: " + std::to_string(devices) + "\n";
    co_return out;
}

}  // namespace vantrel::radio
