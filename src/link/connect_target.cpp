#include "link/connect_target.h"

#include <nlohmann/json.hpp>

namespace vantrel::link {

using nlohmann::json;

namespace {

std::string text_field(const json& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json connect_target_to_json(const ConnectTarget& target) {
    return std::visit(
        [](const auto& t) -> json {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, SerialTarget>) {
                return {{"kind", "serial"}, {"port", t.port}};
            } else if constexpr (std::is_same_v<T, TcpTarget>) {
                return {{"kind", "tcp"}, {"host", t.host}, {"port", t.port}};
            } else {
                return {{"kind", "ble"}, {"id", t.id}, {"name", t.name}};
            }
        },
        target);
}

Result<ConnectTarget> connect_target_from_json(const json& v) {
    const std::string kind = text_field(v, "kind");
    if (kind == "serial") return ConnectTarget(SerialTarget{text_field(v, "port")});
    if (kind == "ble") return ConnectTarget(BleTarget{text_field(v, "id"), text_field(v, "name")});
    if (kind != "tcp") return fail("Unknown connection type " + kind);
    TcpTarget t{text_field(v, "host"), kDefaultTcpPort};
    // Parsed text holds non-negative integers as unsigned, built values as signed.
    const auto it = v.find("port");
    const bool non_negative =
        it != v.end() &&
        (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0));
    if (non_negative) {
        const auto port = it->get<std::uint64_t>();
        // Narrowing would silently reach a different port.
        if (port > 65535) return fail("Invalid TCP port " + std::to_string(port));
        t.port = static_cast<std::uint16_t>(port);
    }
    return ConnectTarget(std::move(t));
}

}  // namespace vantrel::link
